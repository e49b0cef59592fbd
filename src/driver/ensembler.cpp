/*
 * Runs ensemble mode for one run or for the audio tools. The constructor reads the settings
 * snapshot and menu choices into public fields and, unless manual, creates the run's ensemble
 * folder. For each stem, ensemble_outputs collects the per-model files by name prefix and suffix
 * and merges them through ops_.ensemble_inputs when there are two or more. It then converts the
 * merged file and either converts or deletes the inputs. hooks() hands the driver lambdas that
 * capture this, so the Ensembler must outlive the run. extract_stems finds the stem tags that
 * appear in at least two files.
 */
#include "driver/ensembler.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <system_error>

#include "audio/audio_write.h"
#include "core/batch_plan.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/startup.h"

namespace fs = std::filesystem;

namespace snx {

namespace {

// Splits only at the first slash: "Max Spec/Min Spec" gives {"Max Spec", "Min Spec"}, "a/b/c"
// gives {"a", "b/c"}, and text with no slash gives the whole text and an empty second part.
std::pair<std::string, std::string> split_at_slash(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return {text, std::string()};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

std::string spaces_to_underscores(std::string s) {
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

}  // namespace

Ensembler::Ensembler(const fs::path& base, const SettingsMap& settings, const EnsembleChoices& choices,
                     AudioToolOps ops, std::int64_t unix_seconds, bool is_manual_ensemble)
    : ops_(std::move(ops)) {
    auto text = [&](const char* key) { return setting_or_default(settings, key).text(); };
    auto flag = [&](const char* key) { return setting_or_default(settings, key).flag(); };
    main_export_path = text("export_path");
    is_save_all_outputs_ensemble = flag("is_save_all_outputs_ensemble");
    // The placeholder "Choose Option" or an empty choice becomes "Ensembled"; a saved name "My
    // Set" becomes "My_Set".
    const std::string name = choices.chosen_ensemble == CHOOSE_OPTION || choices.chosen_ensemble.empty()
                                 ? std::string("Ensembled")
                                 : spaces_to_underscores(choices.chosen_ensemble);
    // the name becomes a folder inside the output folder and a part of file names
    if (!is_safe_model_file_name(name))
        throw InvalidInputError("the ensemble name \"" + choices.chosen_ensemble +
                                "\" cannot be used: it would place the outputs outside the output folder");
    // The folder always carries the name, but file names carry it, as "_My_Set", only when
    // is_append_ensemble_name is set.
    chosen_ensemble = flag("is_append_ensemble_name") ? "_" + name : std::string();
    // Kept per-model outputs live beside the final files; otherwise they go to a temporary folder
    // under base. For example, name "Ensembled" at 1000 seconds gives "Ensembled_Outputs_1000".
    const fs::path folder_parent =
        is_save_all_outputs_ensemble ? main_export_path : base / layout::ENSEMBLE_TEMPS;
    ensemble_folder_name = folder_parent / (name + "_Outputs_" + std::to_string(unix_seconds));
    is_testing_audio = flag("is_testing_audio") ? std::to_string(unix_seconds) + "_" : std::string();
    ensemble_type = choices.ensemble_type;
    ensemble_main_stem = choices.ensemble_main_stem;
    // When ensemble_type has no slash, secondary_algorithm is empty; the same holds for the stem
    // pair.
    std::tie(primary_algorithm, secondary_algorithm) = split_at_slash(choices.ensemble_type);
    std::tie(ensemble_primary_stem, ensemble_secondary_stem) = split_at_slash(choices.ensemble_main_stem);
    is_normalization = flag("is_normalization");
    is_wav_ensemble = flag("is_wav_ensemble");
    save_format = text("save_format");
    wav_type_set = process_check_wav_type(text("wav_type_set"), save_format);
    mp3_bit_set = text("mp3_bit_set");
    choose_algorithm = text("choose_algorithm");

    // A manual ensemble creates no folder, so its ensemble_folder_name is only a name.
    if (!is_manual_ensemble) {
        std::error_code ec;
        if (!fs::is_directory(folder_parent, ec))
            throw FileMissingError("the folder for the ensemble outputs does not exist: " + folder_parent.string());
        // create_directory reports an existing folder as "not created" without an error
        if (!fs::create_directory(ensemble_folder_name, ec) || ec)
            throw SonarisError("cannot create the ensemble folder " + ensemble_folder_name.string() +
                               (ec ? ": " + ec.message() : std::string(": it exists already")));
    }
}

void Ensembler::convert(const fs::path& wav) const { audio::save_format(wav, save_format, mp3_bit_set); }

fs::path Ensembler::ensemble_outputs(const std::string& audio_file_base, const fs::path& export_path,
                                     const std::string& stem, bool is_4_stem, bool is_inst_mix) {
    std::string algorithm, tag;
    // For the pair "Vocals/Instrumental", the secondary stem uses secondary_algorithm and the tag
    // "Instrumental". A 4-stem run instead takes the whole ensemble_type and the stem itself as
    // the tag.
    if (is_4_stem) {
        algorithm = ensemble_type;
        tag = stem;
    } else if (is_inst_mix) {
        algorithm = secondary_algorithm;
        tag = ensemble_secondary_stem + " Instrumental";
    } else if (stem == PRIMARY_STEM) {
        algorithm = primary_algorithm;
        tag = ensemble_primary_stem;
    } else {
        algorithm = secondary_algorithm;
        tag = ensemble_secondary_stem;
    }
    const std::vector<fs::path> inputs = get_files_to_ensemble(export_path, audio_file_base, "_(" + tag + ").wav");
    // With prefix "1000_", base "song", chosen "_My_Set" and tag "Vocals", the result is
    // main_export_path/"1000_song_My_Set_(Vocals).wav".
    const fs::path output =
        main_export_path / (is_testing_audio + audio_file_base + chosen_ensemble + "_(" + tag + ").wav");

    fs::path merged;
    // With zero or one input nothing is written and merged stays empty, which tells the loop below
    // not to delete anything.
    if (inputs.size() >= 2) {
        if (!ops_.ensemble_inputs) throw InvalidInputError("this build cannot ensemble outputs");
        ops_.ensemble_inputs(inputs, algorithm, is_normalization, wav_type_set, output, is_wav_ensemble);
        merged = audio::save_format(output, save_format, mp3_bit_set);
    }
    // Kept outputs are converted whether or not a merge happened. A failed delete is only printed
    // to stderr, so the run goes on.
    for (const auto& input : inputs) {
        if (is_save_all_outputs_ensemble) {
            convert(input);
        } else if (!merged.empty()) {
            // a single output is not merged: deleting it would lose the model's stem
            std::error_code ec;
            // remove returns false without an error when the file is already gone, and that case
            // is not reported.
            if (!fs::remove(input, ec) && ec)
                std::cerr << "Could not delete " << input.string() << ": " << ec.message() << "\n";
        }
    }
    return merged;
}

fs::path Ensembler::ensemble_manual(const std::vector<fs::path>& audio_inputs, const std::string& audio_file_base) {
    if (!ops_.ensemble_inputs) throw InvalidInputError("this build cannot ensemble inputs");
    // The inputs are passed as given, with no check of their count.
    const fs::path output = main_export_path / (is_testing_audio + audio_file_base + "_(" + choose_algorithm + ").wav");
    ops_.ensemble_inputs(audio_inputs, choose_algorithm, is_normalization, wav_type_set, output, is_wav_ensemble);
    return audio::save_format(output, save_format, mp3_bit_set);
}

fs::path Ensembler::combine_audio(const std::vector<fs::path>& audio_inputs, const std::string& audio_file_base) {
    if (!ops_.combine_audio) throw InvalidInputError("this build cannot combine inputs");
    // Copies of the format and bit rate go into the converter, so it does not depend on this
    // object.
    const std::string format = save_format, bit_rate = mp3_bit_set;
    const FormatConverterFn converter = [format, bit_rate](const fs::path& wav) {
        audio::save_format(wav, format, bit_rate);
    };
    const fs::path wav =
        ops_.combine_audio(audio_inputs, main_export_path / (is_testing_audio + audio_file_base), wav_type_set, converter);
    // Returns the name that the combined WAV takes after conversion to save_format.
    return audio::converted_path(wav, save_format);
}

EnsembleHooks Ensembler::hooks() {
    EnsembleHooks h;
    h.ensemble_folder = ensemble_folder_name;
    // extract_stems needs no state; ensemble_outputs captures this, and its returned path is
    // discarded.
    h.extract_stems = [](const std::string& base, const fs::path& folder) { return extract_stems(base, folder); };
    h.ensemble_outputs = [this](const std::string& base, const fs::path& folder, const std::string& stem,
                                bool is_4_stem, bool is_inst_mix) {
        ensemble_outputs(base, folder, stem, is_4_stem, is_inst_mix);
    };
    return h;
}

std::vector<fs::path> get_files_to_ensemble(const fs::path& folder, const std::string& prefix,
                                            const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code form makes a missing folder yield an empty list; listing stops at the first
    // error.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length check keeps the prefix and suffix from overlapping inside a short name.
        if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
            out.push_back(it->path());
    }
    return out;
}

std::vector<std::string> extract_stems(const std::string& audio_file_base, const fs::path& export_path) {
    std::map<std::string, int> counts;
    std::vector<std::string> order;
    std::error_code ec;
    for (fs::directory_iterator it(export_path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(audio_file_base) || !name.ends_with(".wav")) continue;
        // Strips ".wav": "song_1_(Vocals).wav" becomes "song_1_(Vocals)".
        const std::string head = name.substr(0, name.size() - 4);
        // the group closed last, with no other parenthesis after it
        const auto close = head.rfind(')');
        // A '(' after the last ')' means the name does not end in a closed group, so it is
        // skipped.
        if (close == std::string::npos || head.find('(', close) != std::string::npos) continue;
        const auto open = head.rfind('(', close);
        if (open == std::string::npos) continue;
        const std::string stem = head.substr(open + 1, close - open - 1);
        // For a head ending in "(a)b)", open is the '(' before "a", and the would-be stem "a)b" is
        // rejected.
        if (stem.find(')') != std::string::npos) continue;
        // Counts each tag and records where it first appears, so the output follows the listing
        // order.
        if (counts[stem]++ == 0) order.push_back(stem);
    }
    std::vector<std::string> out;
    // Only tags found in two or more files are returned, since a single file has nothing to merge.
    for (const auto& s : order)
        if (counts[s] >= 2) out.push_back(s);
    return out;
}

}  // namespace snx
