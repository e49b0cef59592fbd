#pragma once
// One table of whole runs: every network family in every role a model can take (main
// model, member of each kind of ensemble, secondary model of each other family,
// pre-process model of Demucs, vocal splitter, with de-reverb and denoise), on tiny
// fixture models installed in a fresh base folder per row. The command-line tests run
// each row through sonaris-cli, the driver tests through the batch driver as the window
// starts it; both check the outputs with check_role_outputs().
//
// Every row names the exact files it writes (with an ensemble: the merged files, and the
// per-model files kept in the ensemble's output folder), and every written file must be
// as long as the input and hold no NaN or infinity. Where the arithmetic makes it exact a
// row also states an invariant: two files that add up to the input (a stem and the mix
// minus it) or to a third file, or two files that are equal (an ensemble of a model with
// an identical copy of itself equals that model's output, over the samples the spectral
// ensemble covers: its transform of hop 1024 rebuilds whole hops, and the samples after
// the last whole hop are silence).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_decode.h"
#include "audio/audio_write.h"
#include "core/constants.h"
#include "core/model_data.h"

namespace snx::test {

namespace role_fs = std::filesystem;

// "out/<name>" for a file of the output folder, "kept/<name>" for a per-model file of an
// ensemble (its kept-outputs folder), "input" for the input file.
struct RoleInvariant {
    enum Kind { Sum, Same } kind;
    std::string a, b, target;  // Sum: a + b == target; Same: a == b
};

struct RoleRow {
    std::string name{};
    std::string method{};                // "Tarn Arc", "MDX-Net", "Demucs" or "Ensemble Mode"
    std::string model{};                 // the main model (not for ensembles)
    std::vector<std::string> members{};  // an ensemble's "<method>: <model>" entries
    std::string pair{}, algorithm{};     // an ensemble's stem pair and algorithm
    std::vector<std::pair<std::string, std::string>> settings{};  // setting key, value text
    std::set<std::string> files{};       // the output folder (ensembles: without the kept folder)
    std::set<std::string> kept{};        // an ensemble's per-model files
    std::vector<RoleInvariant> invariants{};
    std::vector<std::string> console{};  // lines the run's console output must hold
    std::string tarn_set = "set_2band_real";  // the band parameter set of the Tarn model
    bool odd_length = false;  // an input that is not a whole number of the Tarn model's hops
    // Needs the denoise or de-reverb network (full-size files): run through the driver
    // only, with stand-ins for those two networks.
    bool stand_ins = false;
};

// gtest names a failing row by its name.
inline void PrintTo(const RoleRow& row, std::ostream* os) { *os << row.name; }

inline std::string role_stem(const std::string& tag) { return "1_song_(" + tag + ").wav"; }
inline std::string role_side(const std::string& tag, const std::string& suffix) {
    return "1_song_(" + tag + ")_" + suffix + ".wav";
}
inline std::string role_kept(const std::string& model, const std::string& tag) {
    return "1_song_" + model + "_(" + tag + ").wav";
}
inline std::set<std::string> role_stems(std::initializer_list<const char*> tags) {
    std::set<std::string> out;
    for (const char* t : tags) out.insert(role_stem(t));
    return out;
}
inline std::set<std::string> role_kept_stems(const std::string& model, std::initializer_list<const char*> tags) {
    std::set<std::string> out;
    for (const char* t : tags) out.insert(role_kept(model, t));
    return out;
}
inline std::set<std::string> operator+(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The console line of a helper model's loading: "<kind> model (<method>: <file name>)";
// `entry` is the settings entry "<method>: <model name>".
inline std::string role_loading(const std::string& kind, std::string entry) {
    if (entry.ends_with(".ckpt")) entry.resize(entry.size() - 5);
    return "Loading " + kind + " model (" + entry + ")... Done!";
}

// Input length in samples: a whole number of the Tarn sets' top-band hop (32), so that a
// Tarn model gives back exactly the input's length; the odd one is not.
inline constexpr std::int64_t kRoleFrames = 344 * 32;
inline constexpr std::int64_t kRoleOddFrames = 344 * 32 + 13;

inline std::vector<RoleRow> role_rows() {
    using V = std::vector<std::pair<std::string, std::string>>;
    const auto VI = role_stems({"Vocals", "Instrumental"});
    const auto four = role_stems({"Vocals", "Drums", "Bass", "Other"});
    const auto split = role_stems({"Vocals_lead_only", "Vocals_backing_only"});
    const RoleInvariant vi_sum{RoleInvariant::Sum, "out/" + role_stem("Vocals"), "out/" + role_stem("Instrumental"),
                               "input"};
    const RoleInvariant split_sum{RoleInvariant::Sum, "out/" + role_stem("Vocals_lead_only"),
                                  "out/" + role_stem("Vocals_backing_only"), "out/" + role_stem("Vocals")};
    auto secondary = [](const std::string& family_prefix, const std::string& model) {
        return V{{family_prefix + "_is_secondary_model_activate", "true"},
                 {family_prefix + "_voc_inst_secondary_model", model},
                 {family_prefix + "_voc_inst_secondary_model_scale", "0.5"}};
    };
    auto with = [](V a, const V& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const V demucs_vocals{{"demucs_stems", "Vocals"}};
    const V demucs_drums{{"demucs_stems", "Drums"}};
    auto pre_proc = [](const std::string& model) {
        return V{{"demucs_stems", "Drums"}, {"is_demucs_pre_proc_model_activate", "true"}, {"demucs_pre_proc_model", model}};
    };
    const RoleInvariant drums_sum{RoleInvariant::Sum, "out/" + role_stem("Drums"), "out/" + role_stem("No Drums"),
                                  "input"};
    auto splitter = [](const std::string& model) {
        return V{{"is_set_vocal_splitter", "true"}, {"set_vocal_splitter", model}};
    };
    auto same = [](const std::string& merged, const std::string& kept) {
        return RoleInvariant{RoleInvariant::Same, "out/" + merged, "kept/" + kept, ""};
    };

    std::vector<RoleRow> rows;
    auto add = [&rows](RoleRow r) { rows.push_back(std::move(r)); };

    // ---- each family as the main model ----
    add({.name = "TarnMain", .method = "Tarn Arc", .model = "tarn_voc", .files = VI});
    add({.name = "TarnMainOneBandSet", .method = "Tarn Arc", .model = "tarn_voc", .files = VI,
         .tarn_set = "set_1band_real"});
    add({.name = "MdxMain", .method = "MDX-Net", .model = "mdx_voc", .files = VI, .invariants = {vi_sum}});
    add({.name = "Mdx23cTwoMain", .method = "MDX-Net", .model = "mdxc_two.ckpt", .files = VI});
    add({.name = "Mdx23cFourAllStems", .method = "MDX-Net", .model = "mdxc_four.ckpt",
         .settings = {{"mdx_stems", "All Stems"}}, .files = four});
    add({.name = "DemucsAllStems", .method = "Demucs", .model = "snx_ht_small",
         .settings = {{"demucs_stems", "All Stems"}}, .files = four});
    add({.name = "DemucsSixAllStems", .method = "Demucs", .model = "snx_ht6_small",
         .settings = {{"demucs_stems", "All Stems"}}, .files = four + role_stems({"Guitar", "Piano"})});
    add({.name = "DemucsDrumsNotCombined", .method = "Demucs", .model = "snx_ht_small",
         .settings = {{"demucs_stems", "Drums"}, {"is_demucs_combine_stems", "false"}},
         .files = role_stems({"Drums", "No Drums"}), .invariants = {drums_sum}});

    // ---- two-stem ensembles: every member writes the ensemble's pair ----
    const std::string vi_pair = "Vocals/Instrumental";
    const std::string max_min = "Max Spec/Min Spec";
    add({.name = "EnsembleDemucsWithMdx", .method = "Ensemble Mode",
         .members = {"Demucs: snx_ht_small", "MDX-Net: mdx_voc"}, .pair = vi_pair, .algorithm = max_min,
         .files = VI,
         .kept = role_kept_stems("snx_ht_small", {"Vocals", "Instrumental"}) +
                 role_kept_stems("mdx_voc", {"Vocals", "Instrumental"})});
    add({.name = "EnsembleDemucsPrimaryOnly", .method = "Ensemble Mode",
         .members = {"Demucs: snx_ht_small", "MDX-Net: mdx_voc"}, .pair = vi_pair, .algorithm = max_min,
         .settings = {{"is_primary_stem_only", "true"}}, .files = role_stems({"Vocals"}),
         .kept = role_kept_stems("snx_ht_small", {"Vocals"}) + role_kept_stems("mdx_voc", {"Vocals"})});
    add({.name = "EnsembleDemucsWithItsCopy", .method = "Ensemble Mode",
         .members = {"Demucs: snx_ht_small", "Demucs: snx_ht_copy"}, .pair = vi_pair, .algorithm = max_min,
         .files = VI,
         .kept = role_kept_stems("snx_ht_small", {"Vocals", "Instrumental"}) +
                 role_kept_stems("snx_ht_copy", {"Vocals", "Instrumental"}),
         .invariants = {same(role_stem("Vocals"), role_kept("snx_ht_small", "Vocals")),
                        same(role_stem("Instrumental"), role_kept("snx_ht_small", "Instrumental"))}});
    add({.name = "EnsembleMdx23cTwoWithMdx", .method = "Ensemble Mode",
         .members = {"MDX-Net: mdxc_two.ckpt", "MDX-Net: mdx_voc"}, .pair = vi_pair, .algorithm = max_min,
         .files = VI,
         .kept = role_kept_stems("mdxc_two", {"Vocals", "Instrumental"}) +
                 role_kept_stems("mdx_voc", {"Vocals", "Instrumental"})});
    add({.name = "EnsembleMdx23cFourWithMdx", .method = "Ensemble Mode",
         .members = {"MDX-Net: mdxc_four.ckpt", "MDX-Net: mdx_voc"}, .pair = vi_pair, .algorithm = max_min,
         .settings = {{"mdx_stems", "All Stems"}}, .files = VI,
         .kept = role_kept_stems("mdxc_four", {"Vocals", "Instrumental"}) +
                 role_kept_stems("mdx_voc", {"Vocals", "Instrumental"})});
    add({.name = "EnsembleTarnWithMdx", .method = "Ensemble Mode",
         .members = {"Tarn Arc: tarn_voc", "MDX-Net: mdx_voc"}, .pair = vi_pair, .algorithm = max_min, .files = VI,
         .kept = role_kept_stems("tarn_voc", {"Vocals", "Instrumental"}) +
                 role_kept_stems("mdx_voc", {"Vocals", "Instrumental"})});
    add({.name = "EnsembleMdxWithItsCopy", .method = "Ensemble Mode",
         .members = {"MDX-Net: mdx_voc", "MDX-Net: mdx_voc_copy"}, .pair = vi_pair, .algorithm = max_min,
         .files = VI,
         .kept = role_kept_stems("mdx_voc", {"Vocals", "Instrumental"}) +
                 role_kept_stems("mdx_voc_copy", {"Vocals", "Instrumental"}),
         .invariants = {same(role_stem("Vocals"), role_kept("mdx_voc", "Vocals")),
                        same(role_stem("Instrumental"), role_kept("mdx_voc", "Instrumental"))}});
    // a "No Drums" main stem: the Demucs member writes the ensemble's pair as well
    add({.name = "EnsembleDrumsPairDemucsWithMdx23c", .method = "Ensemble Mode",
         .members = {"Demucs: snx_ht_small", "MDX-Net: mdxc_four.ckpt"}, .pair = "Drums/No Drums",
         .algorithm = max_min, .files = role_stems({"Drums", "No Drums"}),
         .kept = role_kept_stems("snx_ht_small", {"Drums", "No Drums"}) +
                 role_kept_stems("mdxc_four", {"Drums", "No Drums"})});

    // ---- many-stem ensembles: every stem of every member; stems of two or more merged ----
    const std::vector<std::string> all_families = {"Demucs: snx_ht6_small", "MDX-Net: mdxc_four.ckpt",
                                                   "Tarn Arc: tarn_voc", "MDX-Net: mdx_voc"};
    const auto many_kept = role_kept_stems("snx_ht6_small", {"Vocals", "Drums", "Bass", "Other", "Guitar", "Piano"}) +
                           role_kept_stems("mdxc_four", {"Vocals", "Drums", "Bass", "Other"}) +
                           role_kept_stems("tarn_voc", {"Vocals", "Instrumental"}) +
                           role_kept_stems("mdx_voc", {"Vocals", "Instrumental"});
    // "4 Stem Ensemble" takes the models of four stems (or more) only, as its list in the window
    add({.name = "FourStemEnsembleOfFourStemModels", .method = "Ensemble Mode",
         .members = {"Demucs: snx_ht6_small", "MDX-Net: mdxc_four.ckpt"}, .pair = "4 Stem Ensemble",
         .algorithm = "Average", .files = four,
         .kept = role_kept_stems("snx_ht6_small", {"Vocals", "Drums", "Bass", "Other", "Guitar", "Piano"}) +
                 role_kept_stems("mdxc_four", {"Vocals", "Drums", "Bass", "Other"})});
    add({.name = "MultiStemEnsembleOfEveryFamily", .method = "Ensemble Mode", .members = all_families,
         .pair = "Multi-stem Ensemble", .algorithm = "Average", .files = four + role_stems({"Instrumental"}),
         .kept = many_kept});

    // ---- each family as a secondary model of each other family ----
    struct Main {
        const char* tag;
        const char* method;
        const char* model;
        const char* prefix;
        V extra;
    };
    const std::vector<Main> mains = {{"Tarn", "Tarn Arc", "tarn_voc", "tarn", {}},
                                     {"Mdx", "MDX-Net", "mdx_voc", "mdx", {}},
                                     {"Mdx23c", "MDX-Net", "mdxc_two.ckpt", "mdx", {}},
                                     {"Demucs", "Demucs", "snx_ht_small", "demucs", demucs_vocals}};
    const std::vector<std::pair<const char*, const char*>> secondaries = {{"Tarn", "Tarn Arc: tarn_voc"},
                                                                          {"Mdx", "MDX-Net: mdx_inst"},
                                                                          {"Mdx23c", "MDX-Net: mdxc_four.ckpt"},
                                                                          {"Demucs", "Demucs: snx_ht6_small"}};
    for (const Main& m : mains)
        for (const auto& [tag, model] : secondaries) {
            if (std::string(tag) == m.tag) continue;
            add({.name = std::string(m.tag) + "WithSecondary" + tag, .method = m.method, .model = m.model,
                 .settings = with(m.extra, secondary(m.prefix, model)), .files = VI,
                 .console = {role_loading("secondary", model)}});
        }
    // "X" main with a "No X" secondary: each side blends with its own side
    add({.name = "MdxDrumsWithNoDrumsSecondary", .method = "MDX-Net", .model = "mdx_drums",
         .settings = {{"mdx_is_secondary_model_activate", "true"},
                      {"mdx_drums_secondary_model", "MDX-Net: mdx_nodrums"},
                      {"mdx_drums_secondary_model_scale", "0.5"}},
         .files = role_stems({"Drums", "No Drums"}), .invariants = {drums_sum},
         .console = {role_loading("secondary", "MDX-Net: mdx_nodrums")}});
    // per-stem secondary models of a Demucs model writing every stem
    add({.name = "DemucsAllStemsPerStemSecondaries", .method = "Demucs", .model = "snx_ht_small",
         .settings = {{"demucs_stems", "All Stems"},
                      {"demucs_is_secondary_model_activate", "true"},
                      {"demucs_voc_inst_secondary_model", "MDX-Net: mdx_voc"},
                      {"demucs_drums_secondary_model", "MDX-Net: mdx_nodrums"},
                      {"demucs_other_secondary_model", "Demucs: snx_ht6_small"}},
         .files = four,
         .console = {role_loading("secondary", "MDX-Net: mdx_voc"), role_loading("secondary", "MDX-Net: mdx_nodrums"),
                     role_loading("secondary", "Demucs: snx_ht6_small")}});

    // ---- each family as the pre-process model of Demucs ----
    for (const auto& [tag, model] : std::vector<std::pair<const char*, const char*>>{
             {"Tarn", "Tarn Arc: tarn_voc"},
             {"Mdx", "MDX-Net: mdx_voc"},
             {"Mdx23c", "MDX-Net: mdxc_two.ckpt"},
             {"Demucs", "Demucs: snx_ht6_small"}})
        add({.name = std::string("DemucsPreProcess") + tag, .method = "Demucs", .model = "snx_ht_small",
             .settings = pre_proc(model), .files = role_stems({"Drums", "No Drums"}),
             .console = {role_loading("pre-process", model)}});
    // a pre-process model shorter than the mix (band-split hops), the mix subtracted
    add({.name = "DemucsPreProcessTarnShorterThanTheMix", .method = "Demucs", .model = "snx_ht_small",
         .settings = with(pre_proc("Tarn Arc: tarn_voc"), {{"is_demucs_combine_stems", "false"}}),
         .files = role_stems({"Drums", "No Drums"}), .invariants = {drums_sum},
         .console = {role_loading("pre-process", "Tarn Arc: tarn_voc")}, .odd_length = true});
    add({.name = "DemucsPreProcessInstrumentalMix", .method = "Demucs", .model = "snx_ht_small",
         .settings = with(pre_proc("MDX-Net: mdx_voc"), {{"is_demucs_pre_proc_model_inst_mix", "true"}}),
         .files = role_stems({"Drums", "No Drums", "No Drums Instrumental"})});
    // the pre-process model starts no vocal split of its own
    add({.name = "DemucsPreProcessWithVocalSplitter", .method = "Demucs", .model = "snx_ht_small",
         .settings = with(pre_proc("MDX-Net: mdx_voc"), splitter("MDX-Net: mdx_inst")),
         .files = role_stems({"Drums", "No Drums"})});

    // ---- the vocal splitter, each family as the splitter ----
    for (const auto& [tag, model] : std::vector<std::pair<const char*, const char*>>{
             {"Mdx", "MDX-Net: mdx_inst"},
             {"Tarn", "Tarn Arc: tarn_voc"},
             {"Mdx23cTwo", "MDX-Net: mdxc_two.ckpt"},
             {"Mdx23cFour", "MDX-Net: mdxc_four.ckpt"},
             {"Demucs", "Demucs: snx_ht_small"}}) {
        // an inverting splitter's two parts add up to the vocals it split
        std::vector<RoleInvariant> sums = {vi_sum};
        if (std::string(tag) == "Mdx") sums.push_back(split_sum);
        add({.name = std::string("Splitter") + tag, .method = "MDX-Net", .model = "mdx_voc",
             .settings = splitter(model), .files = VI + split, .invariants = sums,
             .console = {role_loading("vocal splitter", model)}});
    }
    add({.name = "SplitterWithInstrumentals", .method = "Tarn Arc", .model = "tarn_voc",
         .settings = with(splitter("MDX-Net: mdx_inst"), {{"is_save_inst_set_vocal_splitter", "true"}}),
         .files = VI + split + role_stems({"Instrumental_with_lead_vocals", "Instrumental_with_backing_vocals"})});
    add({.name = "SplitterOfDemucsVocals", .method = "Demucs", .model = "snx_ht_small",
         .settings = with(demucs_vocals, splitter("MDX-Net: mdx_inst")), .files = VI + split});
    add({.name = "SplitterWithDeReverb", .method = "MDX-Net", .model = "mdx_voc",
         .settings = with(splitter("MDX-Net: mdx_inst"),
                          {{"is_deverb_vocals", "true"}, {"deverb_vocal_opt", "All Vocal Types"}}),
         .files = VI + split +
                  std::set<std::string>{role_side("Vocals", "deverbed"), role_side("Vocals", "reverb_only"),
                                        role_side("Vocals_lead_only", "deverbed"),
                                        role_side("Vocals_lead_only", "reverb_only"),
                                        role_side("Vocals_backing_only", "deverbed"),
                                        role_side("Vocals_backing_only", "reverb_only")},
         .invariants = {vi_sum, split_sum},
         .stand_ins = true});
    add({.name = "DeReverbMainVocals", .method = "Demucs", .model = "snx_ht_small",
         .settings = with(demucs_vocals, {{"is_deverb_vocals", "true"}, {"deverb_vocal_opt", "Main Vocals Only"}}),
         .files = VI + std::set<std::string>{role_side("Vocals", "deverbed"), role_side("Vocals", "reverb_only")},
         .stand_ins = true});

    // ---- denoise on the two MDX-Net engines ----
    add({.name = "MdxDenoiseStandard", .method = "MDX-Net", .model = "mdx_voc",
         .settings = {{"denoise_option", "Standard"}}, .files = VI, .invariants = {vi_sum}});
    add({.name = "Mdx23cDenoiseStandard", .method = "MDX-Net", .model = "mdxc_two.ckpt",
         .settings = {{"denoise_option", "Standard"}}, .files = VI});
    add({.name = "MdxDenoiseModel", .method = "MDX-Net", .model = "mdx_voc",
         .settings = {{"denoise_option", "Denoise Model"}}, .files = VI, .invariants = {vi_sum}, .stand_ins = true});
    add({.name = "Mdx23cDenoiseModel", .method = "MDX-Net", .model = "mdxc_two.ckpt",
         .settings = {{"denoise_option", "Denoise Model"}}, .files = VI, .invariants = {vi_sum}, .stand_ins = true});
    return rows;
}

// Settings every row runs with: float output (so that sums are exact and a NaN would
// survive), no level changes, the frequency match of the MDX-Net secondary stem off (the
// secondary stem is then exactly the mix minus the primary), Demucs without random shifts
// and the Tarn window the tiny network takes.
inline std::vector<std::pair<std::string, std::string>> role_common_settings() {
    return {{"wav_type_set", "32-bit Float"}, {"is_normalization", "false"}, {"is_match_frequency_pitch", "false"},
            {"shifts", "0"}, {"window_size", "256"}, {"is_save_all_outputs_ensemble", "true"},
            {"mdx_segment_size", "32"}};
}

inline std::int64_t role_input_frames(const RoleRow& row) { return row.odd_length ? kRoleOddFrames : kRoleFrames; }

// The models of every family in a fresh base folder, and the input "song.wav" (float
// samples) in `input_dir`. With `stand_in_files` the denoise and de-reverb model files
// exist (empty: the driver tests replace those networks).
inline void install_role_models(const role_fs::path& base, const role_fs::path& input_dir, const RoleRow& row,
                                bool stand_in_files) {
    const role_fs::path fix(SONARIS_FIXTURES);
    const ModelFolders folders(base);
    for (const auto& d : {folders.tarn_models, folders.tarn_hash_dir, folders.mdx_models, folders.mdx_hash_dir,
                          folders.mdx_c_config_dir, folders.demucs_newer_repo, folders.model_params})
        role_fs::create_directories(d);
    role_fs::create_directories(input_dir);

    // Tarn: the tiny newer-generation network with a band set shaped like the shipped ones
    role_fs::copy_file(fix / "tarn_engine" / "v51_tiny.pth", folders.tarn_models / "tarn_voc.pth");
    role_fs::copy_file(fix / "tarn_engine" / (row.tarn_set + ".json"), folders.model_params / "tiny_set.json");
    nlohmann::ordered_json tarn;
    tarn[md5_file_tail(folders.tarn_models / "tarn_voc.pth")] = {
        {"tarn_model_param", "tiny_set"}, {"primary_stem", "Vocals"}, {"nout", 4}, {"nout_lstm", 8}};
    std::ofstream(folders.tarn_hash_dir / MODEL_DATA_TABLE) << tarn.dump(4);

    // MDX-Net: small ONNX networks of 32 rows of a 2048-point transform, 16 frames
    nlohmann::ordered_json mdx;
    for (const auto& [file, name, stem] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"convtdf_gn_op13", "mdx_voc", "Vocals"},
             {"convtdf_gn_op13", "mdx_voc_copy", "Vocals"},
             {"convtdf_bn_op11", "mdx_inst", "Instrumental"},
             {"convtdf_gn_op17", "mdx_drums", "Drums"},
             {"convtdf_bn_op17", "mdx_nodrums", "No Drums"}}) {
        const role_fs::path p = folders.mdx_models / (std::string(name) + ".onnx");
        role_fs::copy_file(fix / "onnx" / (std::string(file) + ".onnx"), p);
        mdx[md5_file_tail(p)] = {{"compensate", 1.035}, {"mdx_dim_f_set", 32}, {"mdx_dim_t_set", 4},
                                 {"mdx_n_fft_scale_set", 2048}, {"primary_stem", stem}};
    }
    // MDX23C: a two-instrument (Vocals, Instrumental) and a four-instrument network
    for (const auto& [net, name] : {std::pair{"tfc_groupnorm_elu_k2_s2", "mdxc_two"},
                                    std::pair{"tfc_instancenorm_relu_k4_s4", "mdxc_four"}}) {
        const role_fs::path p = folders.mdx_models / (std::string(name) + ".ckpt");
        role_fs::copy_file(fix / "nets" / (std::string(net) + ".pth"), p);
        role_fs::copy_file(fix / "nets" / (std::string(net) + ".yaml"),
                           folders.mdx_c_config_dir / (std::string(name) + ".yaml"));
        mdx[md5_file_tail(p)] = {{"config_yaml", std::string(name) + ".yaml"}};
    }
    std::ofstream(folders.mdx_hash_dir / MODEL_DATA_TABLE) << mdx.dump(4);

    // Demucs: a four-stem and a six-stem model, and a second description of the four-stem one
    for (const auto& e : role_fs::directory_iterator(fix / "demucs" / "v3_v4_repo"))
        role_fs::copy_file(e.path(), folders.demucs_newer_repo / e.path().filename());
    role_fs::copy_file(folders.demucs_newer_repo / "snx_ht_small.yaml", folders.demucs_newer_repo / "snx_ht_copy.yaml");

    if (stand_in_files) {
        std::ofstream(folders.denoiser_model) << "stand-in";
        std::ofstream(folders.deverber_model) << "stand-in";
    }

    const std::int64_t frames = role_input_frames(row);
    std::vector<float> s(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i);
        s[2 * i] = static_cast<float>(0.3 * std::sin(0.031 * t) + 0.1 * std::sin(0.21 * t));
        s[2 * i + 1] = static_cast<float>(0.25 * std::sin(0.037 * t) + 0.08 * std::sin(0.17 * t + 1.0));
    }
    audio::write_wav(input_dir / "song.wav", {s.data(), frames, 2}, 44100, "FLOAT");
}

inline std::set<std::string> role_names_in(const role_fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : role_fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

// Checks a finished row: the files, their lengths, no NaN, the invariants. `out` is the
// output folder, `input` the input file.
inline void check_role_outputs(const RoleRow& row, const role_fs::path& out, const role_fs::path& input) {
    std::set<std::string> names = role_names_in(out);
    role_fs::path kept_dir;
    for (const auto& n : names)
        if (n.starts_with("Ensembled_Outputs_")) kept_dir = out / n;
    if (!kept_dir.empty()) names.erase(kept_dir.filename().string());
    EXPECT_EQ(names, row.files);
    EXPECT_EQ(role_names_in(kept_dir), row.kept);

    audio::DecodeOptions keep;
    keep.sample_rate = 0;
    const audio::DecodedAudio in = audio::decode_audio(input, keep);
    auto check_file = [&](const role_fs::path& p) {
        const audio::DecodedAudio a = audio::decode_audio(p, keep);
        EXPECT_EQ(a.frames, in.frames) << p.filename();
        EXPECT_EQ(a.channels, 2) << p.filename();
        EXPECT_EQ(a.non_finite_samples, 0) << p.filename();
        double peak = 0;
        for (float v : a.samples) peak = std::max(peak, static_cast<double>(std::abs(v)));
        EXPECT_GT(peak, 1e-6) << p.filename() << " is silent";
    };
    for (const auto& n : names)
        if (n.ends_with(".wav")) check_file(out / n);
    for (const auto& n : role_names_in(kept_dir)) check_file(kept_dir / n);

    auto load = [&](const std::string& ref) -> audio::DecodedAudio {
        if (ref == "input") return in;
        const role_fs::path p = ref.starts_with("kept/") ? kept_dir / ref.substr(5) : out / ref.substr(4);
        return audio::decode_audio(p, keep);
    };
    double input_peak = 0;
    for (float v : in.samples) input_peak = std::max(input_peak, static_cast<double>(std::abs(v)));
    for (const RoleInvariant& inv : row.invariants) {
        const audio::DecodedAudio a = load(inv.a), b = load(inv.b);
        const audio::DecodedAudio t = inv.kind == RoleInvariant::Sum ? load(inv.target) : b;
        ASSERT_EQ(a.frames, b.frames) << inv.a << " " << inv.b;
        ASSERT_EQ(a.frames, t.frames) << inv.a << " " << inv.target;
        ASSERT_EQ(a.channels, 2);
        const std::int64_t covered = inv.kind == RoleInvariant::Sum ? a.frames : 1024 * (a.frames / 1024);
        double worst = 0;
        for (int c = 0; c < 2; ++c)
            for (std::int64_t i = 0; i < covered; ++i) {
                const double got = inv.kind == RoleInvariant::Sum ? double(a.channel(c)[i]) + double(b.channel(c)[i])
                                                                  : double(a.channel(c)[i]);
                worst = std::max(worst, std::abs(got - double(t.channel(c)[i])));
            }
        // float samples: the sums are exact to rounding; a spectral ensemble of two equal
        // waves gives the wave back to the transform's rounding
        const double tol = inv.kind == RoleInvariant::Sum ? 1e-5 : 1e-3;
        EXPECT_LT(worst, tol * input_peak) << (inv.kind == RoleInvariant::Sum ? "sum " : "same ") << inv.a << " "
                                            << inv.b << " " << inv.target;
    }
}

}  // namespace snx::test
