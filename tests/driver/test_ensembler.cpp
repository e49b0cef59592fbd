// Ensemble mode: merged names and folders, what happens to the per-model files, and whole
// runs of two small MDX-Net networks through the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "audio/audio_decode.h"
#include "audio/audio_write.h"
#include "core/model_data.h"
#include "core/startup.h"
#include "driver/batch_driver.h"
#include "driver/ensembler.h"
#include "dsp/tool_ops.h"
#include "separate/engine_table.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// One fixed time is given to every Ensembler and driver run, so folder and file names that carry
// it can be written out in full in the checks, e.g. "Ensembled_Outputs_1700000000".
constexpr std::int64_t kNow = 1700000000;

// The error_code overload turns a missing folder into an empty set instead of an exception; only
// the top level is listed, and subfolder names are included.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// Both channels carry the same sine; the FLOAT format keeps the amplitude exact enough for the
// peak checks, and the default 44100 frames is one second.
void write_sine(const fs::path& path, float amplitude, double step = 0.031, std::int64_t frames = 44100) {
    std::vector<float> s(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = amplitude * static_cast<float>(std::sin(static_cast<double>(i) * step));
    audio::write_wav(path, {s.data(), frames, 2}, 44100, "FLOAT");
}

// Returns the largest absolute sample across all channels, e.g. 0.6 for a sine written with
// amplitude 0.6.
float peak(const fs::path& path) {
    const auto a = audio::decode_audio(path);
    float p = 0;
    for (float v : a.samples) p = std::max(p, std::abs(v));
    return p;
}

// Wipes the named folder, then recreates out and the ensemble temp folder that the Ensembler
// constructor needs.
fs::path fresh(const std::string& name) {
    const fs::path base = fs::path(SONARIS_TEST_TMP) / name;
    fs::remove_all(base);
    fs::create_directories(base / "out");
    fs::create_directories(base / layout::ENSEMBLE_TEMPS);
    return base;
}

}  // namespace

// ---- the Ensembler on prepared per-model files -------------------------------------------

TEST(Ensembler, FieldsAndFolderFollowTheChoices) {
    const fs::path base = fresh("ens_fields");
    SettingsMap st = DEFAULT_DATA();
    st.set("export_path", (base / "out").string());
    st.set("is_save_all_outputs_ensemble", false);
    st.set("is_append_ensemble_name", true);
    st.set("is_testing_audio", true);
    // The choices are the stem pair, the algorithm as "primary/secondary", and the ensemble name;
    // with append on, "Pop Set" becomes "_Pop_Set", and testing audio turns the time into a
    // "1700000000_" prefix.
    Ensembler e(base, st, {"Vocals/Instrumental", "Max Spec/Average", "Pop Set"}, dsp::audio_tool_ops(), kNow);
    EXPECT_EQ(e.chosen_ensemble, "_Pop_Set");
    EXPECT_EQ(e.is_testing_audio, "1700000000_");
    EXPECT_EQ(e.primary_algorithm, "Max Spec");
    EXPECT_EQ(e.secondary_algorithm, "Average");
    EXPECT_EQ(e.ensemble_primary_stem, "Vocals");
    EXPECT_EQ(e.ensemble_secondary_stem, "Instrumental");
    EXPECT_EQ(e.audio_tool, "Manual Ensemble");
    // With kept outputs off, the per-model folder goes under base/ensemble_temps and is named
    // after the ensemble name and the time.
    EXPECT_EQ(e.ensemble_folder_name, base / "ensemble_temps" / "Pop_Set_Outputs_1700000000");
    EXPECT_TRUE(fs::is_directory(e.ensemble_folder_name));
    // the same second again: the folder exists, so a second run cannot start in it
    EXPECT_THROW(Ensembler(base, st, {"Vocals/Instrumental", "Max Spec/Average", "Pop Set"},
                           dsp::audio_tool_ops(), kNow),
                 SonarisError);

    st.set("is_save_all_outputs_ensemble", true);
    st.set("is_append_ensemble_name", false);
    st.set("is_testing_audio", false);
    // With empty choices and kept outputs on, the folder goes under the export path, and both the
    // name field and the time prefix stay empty.
    Ensembler kept(base, st, {}, dsp::audio_tool_ops(), kNow);
    EXPECT_EQ(kept.chosen_ensemble, "");
    EXPECT_EQ(kept.is_testing_audio, "");
    EXPECT_EQ(kept.ensemble_folder_name, base / "out" / "Ensembled_Outputs_1700000000");
    EXPECT_TRUE(fs::is_directory(kept.ensemble_folder_name));

    st.set("export_path", (base / "missing").string());
    // With kept outputs on, the folder must go under the export path, so a missing export path
    // throws.
    EXPECT_THROW(Ensembler(base, st, {}, dsp::audio_tool_ops(), kNow), SonarisError);
    // manual: no folder
    Ensembler manual(base, st, {}, dsp::audio_tool_ops(), kNow + 1, /*is_manual_ensemble=*/true);
    EXPECT_FALSE(fs::exists(manual.ensemble_folder_name));
}

TEST(Ensembler, PairAlgorithmsPickTheirStemsAndPerModelFilesGo) {
    const fs::path base = fresh("ens_pair");
    SettingsMap st = DEFAULT_DATA();
    st.set("export_path", (base / "out").string());
    st.set("is_save_all_outputs_ensemble", false);
    st.set("is_append_ensemble_name", true);
    // "Max Spec/Min Spec" sends the primary stem through Max Spec and the secondary through Min
    // Spec.
    Ensembler e(base, st, {"Vocals/Instrumental", "Max Spec/Min Spec", "Pop Set"}, dsp::audio_tool_ops(), kNow);
    const fs::path f = e.ensemble_folder_name;
    write_sine(f / "1_song_A_(Vocals).wav", 0.2f);
    write_sine(f / "1_song_B_(Vocals).wav", 0.6f);
    write_sine(f / "1_song_A_(Instrumental).wav", 0.2f);
    write_sine(f / "1_song_B_(Instrumental).wav", 0.6f);
    // another input's file and a lone stem
    write_sine(f / "2_song_A_(Vocals).wav", 0.9f);
    // "Vocals Instrumental" matches neither stem exactly, so this file must be left alone.
    write_sine(f / "1_song_A_(Vocals Instrumental).wav", 0.5f);

    // Only files starting with "1_song" and ending in the chosen stem are merged; the result goes
    // to the export path as the prefix, "_Pop_Set", then the stem, e.g.
    // "1_song_Pop_Set_(Vocals).wav".
    const fs::path v = e.ensemble_outputs("1_song", f, "Primary Stem");
    const fs::path i = e.ensemble_outputs("1_song", f, "Secondary Stem");
    // No file fits the instrumental mix, so the call returns an empty path and writes nothing.
    const fs::path mix = e.ensemble_outputs("1_song", f, "Secondary Stem", false, /*is_inst_mix=*/true);
    EXPECT_EQ(v, base / "out" / "1_song_Pop_Set_(Vocals).wav");
    EXPECT_EQ(i, base / "out" / "1_song_Pop_Set_(Instrumental).wav");
    EXPECT_TRUE(mix.empty());  // one input: nothing merged
    // Max Spec of the 0.2 and 0.6 sines keeps the louder, 0.6; Min Spec on the instrumentals keeps
    // 0.2.
    EXPECT_NEAR(peak(v), 0.6f, 0.02f);  // Max Spec
    EXPECT_NEAR(peak(i), 0.2f, 0.02f);  // Min Spec
    EXPECT_EQ(names_in(base / "out"),
              (std::set<std::string>{"1_song_Pop_Set_(Vocals).wav", "1_song_Pop_Set_(Instrumental).wav"}));
    // merged inputs deleted; the other input's file and the unmerged one stay
    EXPECT_EQ(names_in(f), (std::set<std::string>{"2_song_A_(Vocals).wav", "1_song_A_(Vocals Instrumental).wav"}));
}

TEST(Ensembler, ManyStemMergesOnlyStemsOfTwoModelsAndConvertsKeptOutputs) {
    const fs::path base = fresh("ens_four");
    SettingsMap st = DEFAULT_DATA();
    st.set("export_path", (base / "out").string());
    st.set("save_format", "FLAC");
    // "4 Stem Ensemble" has no pair, so one algorithm, "Average", serves every stem.
    Ensembler e(base, st, {"4 Stem Ensemble", "Average", "Choose Option"}, dsp::audio_tool_ops(), kNow);
    const fs::path f = e.ensemble_folder_name;
    // The four-stem model "four" writes at 0.4 and the six-stem model "six (v2)" at 0.2, so an
    // average of 0.3 proves both were merged.
    for (const char* s : {"Vocals", "Drums", "Bass", "Other"}) write_sine(f / ("3_My Song_four_(" + std::string(s) + ").wav"), 0.4f);
    for (const char* s : {"Vocals", "Drums", "Bass", "Other", "Guitar", "Piano"})
        write_sine(f / ("3_My Song_six (v2)_(" + std::string(s) + ").wav"), 0.2f);
    // Only stems found for both models under the prefix come back, so Guitar and Piano are
    // dropped; the list is sorted since its order is not relied on, and a prefix with no files
    // gives an empty list.
    auto stems = extract_stems("3_My Song", f);
    std::sort(stems.begin(), stems.end());
    EXPECT_EQ(stems, (std::vector<std::string>{"Bass", "Drums", "Other", "Vocals"}));
    EXPECT_TRUE(extract_stems("4_", f).empty());

    // Each shared stem is merged into the export path as the prefix and "_(stem)" in the chosen
    // FLAC format, with no ensemble name.
    for (const auto& s : stems) e.ensemble_outputs("3_My Song", f, s, /*is_4_stem=*/true);
    EXPECT_EQ(names_in(base / "out"),
              (std::set<std::string>{"3_My Song_(Bass).flac", "3_My Song_(Drums).flac", "3_My Song_(Other).flac",
                                     "3_My Song_(Vocals).flac", "Ensembled_Outputs_1700000000"}));
    // (0.4 + 0.2) / 2 = 0.3.
    EXPECT_NEAR(peak(base / "out" / "3_My Song_(Vocals).flac"), 0.3f, 0.02f);  // Average
    // kept per-model outputs are converted; the single-model stems stay as they were
    const auto kept = names_in(f);
    EXPECT_TRUE(kept.count("3_My Song_four_(Vocals).flac"));
    EXPECT_TRUE(kept.count("3_My Song_six (v2)_(Bass).flac"));
    EXPECT_TRUE(kept.count("3_My Song_six (v2)_(Guitar).wav"));
    // 4 files from "four" plus 6 from "six (v2)" give 10: the 8 merged ones are now FLAC, and
    // Guitar and Piano stay WAV.
    EXPECT_EQ(kept.size(), 10u);
}

TEST(Ensembler, ManualEnsembleAndCombineNameTheirOutputs) {
    const fs::path base = fresh("ens_manual");
    write_sine(base / "a.wav", 0.2f);
    write_sine(base / "b.wav", 0.6f);
    SettingsMap st = DEFAULT_DATA();
    st.set("export_path", (base / "out").string());
    st.set("choose_algorithm", "Max Spec");
    // Manual mode takes its algorithm from the choose_algorithm setting, since the choices are
    // empty.
    Ensembler e(base, st, {}, dsp::audio_tool_ops(), kNow, true);
    // The merged file is named after the given base name and the algorithm, e.g. "a_(Max
    // Spec).wav", and holds the larger sine, 0.6.
    const fs::path m = e.ensemble_manual({base / "a.wav", base / "b.wav"}, "a");
    EXPECT_EQ(m, base / "out" / "a_(Max Spec).wav");
    EXPECT_NEAR(peak(m), 0.6f, 0.02f);
    // Combining names its output with "_combined" after the base name in the export path.
    const fs::path c = e.combine_audio({base / "a.wav", base / "b.wav"}, "a");
    EXPECT_EQ(c, base / "out" / "a_combined.wav");
    EXPECT_TRUE(fs::exists(c));
}

// ---- whole runs through the driver ----------------------------------------------------------

namespace {

// Sets up two small MDX-Net networks with the same parameters, the input WAVs and Ensemble Mode
// settings; a test may change settings, algorithm or ctx before calling run.
struct EnsembleRun {
    fs::path base;
    SettingsMap settings = DEFAULT_DATA();
    ModelContext ctx;
    std::string algorithm = "Max Spec/Min Spec";
    std::string console;
    ErrorLog log;

    explicit EnsembleRun(const std::string& name, const std::vector<std::string>& inputs = {"one"}) {
        base = fresh(name);
        ModelFolders folders(base);
        fs::create_directories(folders.mdx_models);
        fs::create_directories(folders.mdx_hash_dir);
        auto tables = std::make_shared<ModelTables>();
        // two different small networks of 32 frequency rows of a 2048-point transform
        for (auto [file, model] : {std::pair{"convtdf_gn_op13.onnx", "net_a"}, {"convtdf_bn_op11.onnx", "net_b"}}) {
            // Each copy is named after its model, which is the name used in ensemble_selected and
            // in the per-model output names.
            const fs::path path = folders.mdx_models / (std::string(model) + ".onnx");
            fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / file, path);
            // The parameter entry is keyed by the hash of the copied file, so it must come after
            // the copy.
            tables->mdx_hash_data[md5_file_tail(path)] =
                ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 32}, {"mdx_dim_t_set", 4},
                          {"mdx_n_fft_scale_set", 2048}, {"primary_stem", "Vocals"}};
        }
        fs::create_directories(base / "in");
        // Each input is one second of a 0.3 sine, so merged outputs keep 44100 frames.
        for (const auto& n : inputs) write_sine(base / "in" / (n + ".wav"), 0.3f, 0.031, 44100);
        settings.set("export_path", (base / "out").string());
        settings.set("chosen_process_method", "Ensemble Mode");
        ctx.base = base;
        ctx.tables = tables;
        ctx.ensemble_main_stem_pair = "Vocals/Instrumental";
        // Members are named as "<method>: <model>", which assemble_model_data resolves into one
        // record each.
        ctx.ensemble_selected = {"MDX-Net: net_a", "MDX-Net: net_b"};
    }

    // Settings are copied into ctx only here, so changes a test makes after construction still
    // reach the records; a fresh Ensembler is built for each call at the fixed time.
    BatchRun::Ending run(const std::vector<std::string>& inputs, JobRunner runner = default_job_runner()) {
        ctx.settings = settings;
        Ensembler ens(base, settings, {ctx.ensemble_main_stem_pair, algorithm, "Choose Option"},
                      dsp::audio_tool_ops(), kNow);
        RunRequest req;
        req.base = base;
        req.settings = settings;
        for (const auto& n : inputs) req.input_paths.push_back((base / "in" / (n + ".wav")).string());
        const ModelContext c = ctx;
        // The lambda holds its own copy of the context and passes no model name, so the members
        // come from ensemble_selected.
        req.build_records = [c] { return assemble_model_data(c, std::nullopt, "Ensemble Mode"); };
        req.run_job = std::move(runner);
        req.ensemble = ens.hooks();
        req.ensemble_main_stem_pair = ctx.ensemble_main_stem_pair;
        // The driver gets the same fixed time as the Ensembler, so names made from it agree on
        // both sides.
        req.unix_seconds = [] { return kNow; };
        RunHooks hooks;
        // Capturing this is sound because r is local to this call and done before it returns.
        hooks.write_console = [this](const std::string& s) { console += s; };
        hooks.error_log = &log;
        BatchRun r(req, hooks);
        r.process_start();
        return r.ending();
    }
};

}  // namespace

TEST(EnsembleRunMdx, MaxMinWithoutKeptOutputsLeavesOnlyTheMergedPairAndNoFolder) {
    EnsembleRun t("ens_run_plain");
    t.settings.set("is_save_all_outputs_ensemble", false);
    ASSERT_EQ(t.run({"one"}), BatchRun::Ending::Completed) << t.console << t.log.text();
    EXPECT_EQ(names_in(t.base / "out"), (std::set<std::string>{"1_one_(Vocals).wav", "1_one_(Instrumental).wav"}));
    // With kept outputs off, the temp folder holding the per-model files is emptied once the merge
    // is done.
    EXPECT_TRUE(names_in(t.base / "ensemble_temps").empty());
    EXPECT_NE(t.console.find("Ensembling outputs... Done!\n"), std::string::npos) << t.console;
    // One second in, one second out: the merge keeps the frame count.
    EXPECT_EQ(audio::decode_audio(t.base / "out" / "1_one_(Vocals).wav").frames, 44100);
}

TEST(EnsembleRunMdx, KeptOutputsInTheChosenFormatAndOneTimePrefixOnMergedFiles) {
    EnsembleRun t("ens_run_kept");
    t.settings.set("is_save_all_outputs_ensemble", true);
    t.settings.set("is_testing_audio", true);
    t.settings.set("save_format", "FLAC");
    ASSERT_EQ(t.run({"one"}), BatchRun::Ending::Completed) << t.console << t.log.text();
    EXPECT_EQ(names_in(t.base / "out"),
              (std::set<std::string>{"1700000000_1_one_(Vocals).flac", "1700000000_1_one_(Instrumental).flac",
                                     "Ensembled_Outputs_1700000000"}));
    // per-model names carry no time prefix; no instrumental mix without a pre-process model
    EXPECT_EQ(names_in(t.base / "out" / "Ensembled_Outputs_1700000000"),
              (std::set<std::string>{"1_one_net_a_(Vocals).flac", "1_one_net_a_(Instrumental).flac",
                                     "1_one_net_b_(Vocals).flac", "1_one_net_b_(Instrumental).flac"}));
    EXPECT_TRUE(names_in(t.base / "ensemble_temps").empty());
    // Max Spec of the two vocals is at least as loud as either model's vocals
    const float merged = peak(t.base / "out" / "1700000000_1_one_(Vocals).flac");
    const fs::path kept = t.base / "out" / "Ensembled_Outputs_1700000000";
    // The 0.02 margin allows a small difference between the merged peak and the louder member.
    EXPECT_GE(merged + 0.02f, std::max(peak(kept / "1_one_net_a_(Vocals).flac"), peak(kept / "1_one_net_b_(Vocals).flac")));
}

TEST(EnsembleRunMdx, AFailingModelKeepsEarlierMergesAndFailsTheRun) {
    EnsembleRun t("ens_run_fail", {"one", "two"});
    t.settings.set("is_save_all_outputs_ensemble", false);
    JobRunner real = default_job_runner();
    // Only the second input's net_b job throws; every other job goes through the real runner, so
    // the first input's merges still finish.
    JobRunner failing = [real](ProcessData& pd) {
        if (pd.audio_file.filename() == "two.wav" && pd.model_data && pd.model_data->model_name == "net_b")
            throw ModelFileError("net_b cannot be read");
        real(pd);
    };
    // A thrown ModelFileError ends the run as Failed without undoing merges already written, and
    // its message reaches the error log.
    EXPECT_EQ(t.run({"one", "two"}, failing), BatchRun::Ending::Failed) << t.console;
    const auto out = names_in(t.base / "out");
    EXPECT_TRUE(out.count("1_one_(Vocals).wav")) << t.console;
    EXPECT_TRUE(out.count("1_one_(Instrumental).wav"));
    EXPECT_FALSE(out.count("2_two_(Vocals).wav"));
    EXPECT_NE(t.log.text().find("net_b cannot be read"), std::string::npos) << t.log.text();
}

TEST(EnsembleRunDemucs, FourStemEnsembleOfAFourAndASixStemModelMergesTheSharedStems) {
    EnsembleRun t("ens_run_four");
    // The Demucs models come from the fixture repository, copied file by file into the folder
    // where the newer Demucs models are looked up.
    const fs::path repo = ModelFolders(t.base).demucs_newer_repo;
    fs::create_directories(repo);
    for (const auto& e : fs::directory_iterator(fs::path(SONARIS_FIXTURES) / "demucs" / "v3_v4_repo"))
        fs::copy_file(e.path(), repo / e.path().filename());
    // Changing ctx after construction works because run copies ctx into the records lambda only
    // when it is called.
    t.ctx.ensemble_main_stem_pair = "4 Stem Ensemble";
    t.ctx.ensemble_selected = {"Demucs: snx_ht_small", "Demucs: snx_ht6_small"};
    t.algorithm = "Average";
    t.settings.set("is_save_all_outputs_ensemble", true);
    ASSERT_EQ(t.run({"one"}), BatchRun::Ending::Completed) << t.console << t.log.text();
    EXPECT_EQ(names_in(t.base / "out"),
              (std::set<std::string>{"1_one_(Vocals).wav", "1_one_(Drums).wav", "1_one_(Bass).wav",
                                     "1_one_(Other).wav", "Ensembled_Outputs_1700000000"}))
        << t.console;
    // the six-stem model's own stems are not merged and stay with the kept outputs
    const auto kept = names_in(t.base / "out" / "Ensembled_Outputs_1700000000");
    EXPECT_TRUE(kept.count("1_one_snx_ht6_small_(Guitar).wav")) << ::testing::PrintToString(kept);
    EXPECT_TRUE(kept.count("1_one_snx_ht6_small_(Piano).wav"));
    EXPECT_TRUE(kept.count("1_one_snx_ht_small_(Vocals).wav"));
}
