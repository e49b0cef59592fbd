#pragma once
// The audio-tools run: "Start Processing" with the process method "Audio Tools". One tool
// ("Manual Ensemble", "Time Stretch", "Change Pitch", "Align Inputs", "Matchering") runs
// over the user's inputs on the worker thread with the console lines, progress, output
// names and endings of a separation run.
//
// The driver knows no signal code: the operations come in an AudioToolOps table that the
// side linking the signal library fills (the command line, the engine module). Every
// operation writes its output under a temporary name and renames it when complete.
//
// Thread safety: an AudioTools or ToolRun object belongs to one run on one thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/align_options.h"
#include "core/batch_plan.h"
#include "core/settings.h"
#include "core/startup.h"
#include "driver/batch_driver.h"

namespace snx {

// The tools offered on a system, in menu order.
std::vector<std::string> audio_tool_list(OsKind os);

using FormatConverterFn = std::function<void(const std::filesystem::path& wav)>;

// The signal operations behind the tools.
struct AudioToolOps {
    // Align Inputs for one pair (writes the difference and, when asked, the aligned file 2).
    std::function<void(const AlignRequest& request)> align_audio;
    // Reference matching: the target mastered to the reference, written at `output` as WAV
    // with the sample type `wav_set`.
    std::function<void(const std::filesystem::path& target, const std::filesystem::path& reference,
                       const std::filesystem::path& output, const std::string& wav_set)>
        matchering;
    // Time Stretch / Change Pitch for one file.
    std::function<void(const std::filesystem::path& output, const std::filesystem::path& input, double rate,
                       bool is_normalization, const std::string& wav_set, const FormatConverterFn& save_format,
                       bool is_pitch, bool is_time_correction)>
        augment_audio;
    // The files merged with "Max Spec", "Min Spec" or "Average" (is_wave: on the waves),
    // written at `output` as WAV.
    std::function<void(const std::vector<std::filesystem::path>& inputs, const std::string& algorithm,
                       bool is_normalization, const std::string& wav_set, const std::filesystem::path& output,
                       bool is_wave)>
        ensemble_inputs;
    // The files summed into "<base>_combined.wav", then the converter; returns the WAV path.
    std::function<std::filesystem::path(const std::vector<std::filesystem::path>& inputs,
                                        const std::filesystem::path& base, const std::string& wav_set,
                                        const FormatConverterFn& save_format)>
        combine_audio;
};

// The tool object of one run: the tool settings fixed at creation and the three
// per-input operations.
class AudioTools {
public:
    // `settings`: the run's snapshot; `unix_seconds`: creation time (the {t}_ prefix).
    AudioTools(std::string audio_tool, const SettingsMap& settings, AudioToolOps ops, std::int64_t unix_seconds);

    std::string audio_tool;
    std::filesystem::path main_export_path;
    std::string wav_type_set;
    bool is_normalization = false;
    std::string is_testing_audio;  // "{t}_" or empty
    FormatConverterFn save_format;
    std::optional<std::vector<double>> align_window;
    std::vector<int> align_intro_val;
    DbAnalysis db_analysis_val;
    int phase_shifts = 190;
    std::string phase_option;
    bool is_save_align = false, is_match_silence = true, is_spec_match = false;
    // the remaining tool settings
    double time_stretch_rate = 2.0, pitch_rate = 2.0;
    bool is_time_correction = true;

    using Pair = std::pair<std::filesystem::path, std::filesystem::path>;
    using Console = std::function<void(const std::string& text)>;
    using Progress = std::function<void(double base, double step)>;

    void align_inputs(const Pair& pair, const std::string& s, const std::string& s2, const Console& console,
                      const Progress& progress) const;
    void match_inputs(const Pair& pair, const std::string& s, const Console& console) const;
    void pitch_or_time_shift(const std::filesystem::path& file, const std::string& s) const;

private:
    AudioToolOps ops_;
};

struct ToolRunRequest {
    std::filesystem::path base;  // application base folder (chimes, sample clips)
    SettingsMap settings;        // snapshot taken when the run started
    std::vector<std::string> input_paths;
    AudioToolOps ops;
    std::function<std::int64_t()> unix_seconds;  // clock for names and elapsed time
};

class ToolRun {
public:
    ToolRun(ToolRunRequest request, RunHooks hooks);

    // The body of an audio-tools run (on the worker). Never throws: errors end in the
    // failure ending; a stop ends quietly.
    void process_tool_start();

    enum class Ending { None, Completed, Failed, Stopped, NotEnoughFiles };
    Ending ending() const { return ending_; }
    const std::vector<std::string>& skipped_inputs() const { return skipped_; }
    const std::string& failure_cause() const { return failure_cause_; }

private:
    void write(const std::string& text) const;
    void set_progress(double value) const;
    void update_progress(int k, int total, double step) const;
    void play(const char* chime) const;
    void end_run(const std::exception_ptr& error);
    void run_inputs();

    ToolRunRequest req_;
    RunHooks hooks_;
    Ending ending_ = Ending::None;
    std::vector<std::string> skipped_;
    std::string failure_cause_;
    std::int64_t start_seconds_ = 0;
};

}  // namespace snx
