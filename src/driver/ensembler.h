#pragma once
// Ensemble mode: the outputs of several models for the same stem of one input merged into
// one file. The Ensembler fixes the run's choices when it is created, owns the run's
// ensemble folder (where every model of the run writes), names the merged files and
// converts or deletes the per-model files once they are merged. It also serves the
// manual ensemble of the audio tools.
//
// The signal work comes through an AudioToolOps table (ensemble_inputs, combine_audio)
// filled by the side that links the signal library.
//
// Thread safety: one Ensembler belongs to one run on one worker thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "driver/audio_tools.h"
#include "driver/batch_driver.h"

namespace snx {

// The ensemble choices that are not settings (the main window's menus).
struct EnsembleChoices {
    std::string ensemble_main_stem = "Choose Stem Pair";  // the stem pair
    std::string ensemble_type = "Max Spec/Min Spec";      // the algorithm
    std::string chosen_ensemble = "Choose Option";        // a saved ensemble's name
};

class Ensembler {
public:
    // `base`: the application folder (its ensemble_temps holds the run's folder when the
    // per-model outputs are not kept); `settings`: the run's snapshot; `unix_seconds`:
    // the creation time ({t} of the folder name and of the {t}_ prefix). Unless manual,
    // creates ensemble_folder_name (one level); throws SonarisError when it exists
    // already or its parent is missing.
    Ensembler(const std::filesystem::path& base, const SettingsMap& settings, const EnsembleChoices& choices,
              AudioToolOps ops, std::int64_t unix_seconds, bool is_manual_ensemble = false);

    std::filesystem::path main_export_path;
    bool is_save_all_outputs_ensemble = true;
    std::string chosen_ensemble;  // "_<name>" when the name is appended, else empty
    std::filesystem::path ensemble_folder_name;
    std::string is_testing_audio;  // "{t}_" or empty
    std::string primary_algorithm, secondary_algorithm;
    std::string ensemble_primary_stem, ensemble_secondary_stem;
    std::string ensemble_type;       // the whole algorithm choice (many-stem pairs)
    std::string ensemble_main_stem;  // the whole stem-pair choice
    bool is_normalization = false;
    bool is_wav_ensemble = false;
    std::string wav_type_set;
    std::string mp3_bit_set;
    std::string save_format;
    std::string choose_algorithm;
    std::string audio_tool = "Manual Ensemble";

    // Merges the per-model outputs of one stem of one input found in `export_path`
    // ("<base>..._(<tag>).wav") into main_export_path/<prefix><base><suffix>_(<tag>).wav,
    // then converts (outputs kept) or deletes the per-model files that were merged. With
    // fewer than two inputs nothing is written and the inputs stay as they are. Returns
    // the merged file (converted), or an empty path when nothing was merged.
    std::filesystem::path ensemble_outputs(const std::string& audio_file_base, const std::filesystem::path& export_path,
                                           const std::string& stem, bool is_4_stem = false, bool is_inst_mix = false);
    // The manual ensemble: <prefix><base>_(<choose_algorithm>).wav over all inputs.
    std::filesystem::path ensemble_manual(const std::vector<std::filesystem::path>& audio_inputs,
                                          const std::string& audio_file_base);
    // "Combine Inputs": <prefix><base>_combined.wav (or its conversion).
    std::filesystem::path combine_audio(const std::vector<std::filesystem::path>& audio_inputs,
                                        const std::string& audio_file_base);

    // The driver's view of this object (the hooks call into it; it must outlive the run).
    EnsembleHooks hooks();

private:
    AudioToolOps ops_;
    void convert(const std::filesystem::path& wav) const;
};

// Entries of `folder` whose names start with `prefix` and end with `suffix`, in listing
// order; empty when the folder is missing.
std::vector<std::filesystem::path> get_files_to_ensemble(const std::filesystem::path& folder,
                                                         const std::string& prefix, const std::string& suffix);

// The stem names (the last parenthesised group before ".wav") found in two or more of the
// ".wav" entries of `export_path` whose names start with `audio_file_base`; each once.
std::vector<std::string> extract_stems(const std::string& audio_file_base, const std::filesystem::path& export_path);

}  // namespace snx
