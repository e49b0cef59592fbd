#pragma once
// The parts of a batch run that are plain arithmetic and naming: input expansion, the
// output sample encoding, the free-space check, progress, console prefixes, output
// base names and folders, the elapsed-time text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/settings.h"

namespace snx {

// True when the path ends with one of the accepted suffixes, in any letter case.
bool has_accepted_suffix(const std::string& path);

// Expands chosen files and folders into input files: accepted files as they are;
// folders depth first, a folder's own files before those of its subfolders, each in
// natural order (as the window's lists sort names). accept_any takes every file. A chosen
// path that does not exist is kept, so that the run reports it as a missing input.
std::vector<std::string> process_input_selections(const std::vector<std::string>& chosen, bool accept_any);

// "FLOAT", "DOUBLE", "PCM_U8", "PCM_16", "PCM_24", "PCM_32" from wav_type_set/save_format.
std::string process_check_wav_type(const std::string& wav_type_set, const std::string& save_format);

// Free-space check in "GB's" of 1,074,000,000 bytes.
struct StorageCheck {
    enum class Verdict { Refuse, Ask, Pass } verdict;
    std::int64_t total_gb, used_gb, free_gb;
    std::string details;  // "Detected Total Space: T GB's\n..."
    Message dialog;       // the refusal or the question (text includes the details)
};
// `free` is the space the user may fill; `free_with_reserve` adds the blocks the file system
// keeps for itself (counted as free, not used; the same as `free` when not given).
StorageCheck storage_check_from_bytes(std::uint64_t total, std::uint64_t free,
                                      std::optional<std::uint64_t> free_with_reserve = std::nullopt);
// Reads the file system that holds `root` ("/" by default).
StorageCheck process_storage_check(const std::filesystem::path& root = "/");

// "File k/N " or, for the dual inputs, "Files k/N ".
std::string process_get_baseText(int total_files, int file_num, bool is_dual = false);

// Progress of a run: iteration counts model runs started so far over all files.
struct RunProgress {
    int true_model_count = 0;
    int iteration = 0;
    // 100 × (iteration − 1 + step) / (true_model_count × total_files)
    double value(int total_files, double step = 1) const;
    // "Process Progress: N%"
    static std::string button_text(double progress);
};

// Output base name and folder of one model run.
struct OutputTarget {
    std::string audio_file_base;
    std::filesystem::path export_path;
};
struct OutputNaming {
    bool is_ensemble = false;
    bool is_testing_audio = false;
    bool is_add_model_name = false;
    bool is_create_model_folder = false;
    std::int64_t unix_seconds = 0;  // for the testing prefix
};
// B = "<k>_<name>", testing prefix outside ensembles, model-name suffix; the export folder
// (ensemble folder, or <export>/<model>/<name> with the model-folder option, created).
OutputTarget output_target(int file_num, const std::filesystem::path& audio_file, const std::string& model_basename,
                           const std::filesystem::path& export_path, const OutputNaming& naming);

// "Time Elapsed: HH:MM:SS" for whole seconds, hours modulo 24.
std::string time_elapsed_text(std::int64_t seconds);

}  // namespace snx
