#pragma once
// The batch driver: one press of "Start Processing" becomes a run over every input file
// and every model record, on one worker thread, with progress, console text, sample
// mode, the per-file cache of model outputs, stop, and the completion and failure
// endings. The driver knows no widgets: everything it shows goes through RunHooks,
// which the GUI (or the command line) fills.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <any>
#include <vector>

#include "core/batch_plan.h"
#include "core/error_report.h"
#include "core/model_data_fwd.h"
#include "core/run_checks.h"
#include "driver/process_data.h"
#include "core/settings.h"

namespace snx {

// ---- input verification and sample clips ------------------------------------------------

struct VerifyResult {
    bool ok = false;
    std::string error_log;  // during a run: the "Error Loading the Following File" text
    std::string report;     // outside a run: the report of the last failure
    std::string cause;      // the last failure in one line: "<kind>: <message>"
};
// Decodes the first 3 seconds of each file (or cuts a sample clip into sample_path).
// True when at least one file succeeded.
VerifyResult verify_audio(const std::vector<std::filesystem::path>& files, bool is_process = true,
                          const std::optional<std::filesystem::path>& sample_path = std::nullopt,
                          int sample_seconds = 30);

// Cuts the sample clip of a file: D seconds from a third of the track in (the whole track
// when shorter), as 16-bit WAV "<name>_<D>_second_sample.wav" (or "<name>_sample.wav").
std::filesystem::path create_sample(const std::filesystem::path& audio_file, const std::filesystem::path& sample_path,
                                    int sample_seconds);

// ---- the per-file cache -----------------------------------------------------------------

class SourceCache {
public:
    // all_models from the run's records (see cached_source_model_list_check).
    void cached_source_model_list_check(const std::vector<ModelDataPtr>& records, bool is_4_stem_ensemble);
    const std::vector<std::string>& all_models() const { return all_models_; }

    void cached_sources_clear();
    std::pair<std::optional<std::string>, std::any> cached_source_callback(const std::string& process_method,
                                                                              const std::string& model_name) const;
    void cached_model_source_holder(const std::string& process_method, const std::any& sources,
                                    const std::string& model_name);

private:
    mutable std::mutex m_;
    std::map<std::string, std::map<std::string, std::any>> maps_;  // family -> name -> sources
    std::vector<std::string> all_models_;
};

// ---- a run -------------------------------------------------------------------------------

// How a run reaches the user. Every function may be called from the worker thread; the
// GUI posts to its own thread. Unset functions do nothing (ask_* answer "No").
struct RunHooks {
    std::function<void(const std::string& text)> write_console;
    std::function<void()> clear_console;
    std::function<void(double progress)> publish_progress;
    std::function<void(const std::string& text)> set_button_text;
    std::function<void(bool enabled)> set_start_enabled;
    // The failure dialog (title, text), answered on the UI thread; true for "Yes".
    std::function<bool(const DialogText& dialog)> ask_error_dialog;
    std::function<void()> request_gpu_release;
    std::function<void()> request_error_log_window;
    std::function<void(const std::filesystem::path& wav)> play_chime;  // returns when played
    std::function<void()> refresh_model_lists;
    std::function<void()> auto_save;
    ErrorLog* error_log = nullptr;
};

// Creates the job of the record's family and calls its seperate().
using JobRunner = std::function<void(ProcessData& process_data)>;

// The ensemble step, when the run is in Ensemble Mode.
struct EnsembleHooks {
    std::filesystem::path ensemble_folder;  // created by the Ensembler
    std::function<std::vector<std::string>(const std::string& base, const std::filesystem::path& folder)> extract_stems;
    std::function<void(const std::string& base, const std::filesystem::path& folder, const std::string& stem,
                       bool is_4_stem, bool is_inst_mix)>
        ensemble_outputs;
};

struct RunRequest {
    std::filesystem::path base;         // the application base folder (chimes, sample clips)
    SettingsMap settings;               // snapshot taken when the run started
    std::vector<std::string> input_paths;
    // The run's records; called on the worker (may ask the user through ModelQuestions).
    std::function<std::vector<ModelDataPtr>()> build_records;
    std::function<int(const std::vector<ModelDataPtr>&)> voc_split_count;  // determine_voc_split
    JobRunner run_job;
    std::optional<EnsembleHooks> ensemble;  // set in Ensemble Mode
    std::string ensemble_main_stem_pair;
    std::function<std::int64_t()> unix_seconds;  // clock for names and elapsed time
    // The computer's memory, against which each input's length is checked before it is
    // separated; 0: physical_memory_bytes().
    std::uint64_t memory_bytes = 0;
    // The number that each input's output names start with ("<number>_<name>"); empty: the
    // input's place in this run (1..N). A share of a larger batch keeps the numbers of the
    // whole batch, so that its outputs are named as one run over everything would name them.
    std::vector<int> file_numbers;
    // Told when an input is finished with (its index in input_paths): an empty reason when
    // all its models ran, else why it was not separated (unreadable, too long, or the
    // error that ended the run while it was being separated).
    std::function<void(std::size_t index, const std::string& reason)> input_finished;
};

class BatchRun {
public:
    BatchRun(RunRequest request, RunHooks hooks);

    // The body of a separation run (on the worker). Never throws: errors end in the
    // failure ending; a stop ends quietly.
    void process_start();

    const RunProgress& progress() const { return progress_; }
    const SourceCache& cache() const { return cache_; }
    // How the run ended.
    enum class Ending { None, Completed, Failed, Stopped };
    Ending ending() const { return ending_; }
    // Inputs that failed verification and were skipped, in run order.
    const std::vector<std::string>& skipped_inputs() const { return skipped_; }
    // Why a failed run failed, in one line ("<kind>: <message>"); empty otherwise.
    const std::string& failure_cause() const { return failure_cause_; }

private:
    void write(const std::string& text) const;
    void update_progress(int total_files, double step);
    void process_end(const std::exception_ptr& error);
    void run_files();
    void ensemble_step(const std::string& prefix, const std::string& base);
    void play(const char* chime) const;

    RunRequest req_;
    RunHooks hooks_;
    RunProgress progress_;
    SourceCache cache_;
    Ending ending_ = Ending::None;
    std::vector<std::string> skipped_;
    std::string failure_cause_;
    std::int64_t start_seconds_ = 0;
    std::optional<std::size_t> current_input_;  // the input being separated
    std::set<std::filesystem::path> swept_;  // output folders cleared of stale parts
    void sweep_stale_parts(const std::filesystem::path& folder);
};

// ---- the start button, the stop button and the tick (UI thread) --------------------------

struct StartDialogs {
    std::function<void(const Message&)> show_error;
    std::function<bool(const Message&)> ask_yes_no;
};

struct StartCheckOptions {
    // Free space; unset: the file system that holds "/".
    std::function<StorageCheck()> storage;
    // The base folder (where the denoise and de-reverb model files are looked for).
    std::filesystem::path base;
    // What the engines offer; unset: settings that call for engine services are not checked.
    std::optional<EngineOffer> offer;
    // The computer's memory for the segment-size bound; 0: physical_memory_bytes().
    std::uint64_t memory_bytes = 0;
};

// The checks of a start, in order: inputs (at least one named input is an existing file),
// the output folder (exists and can be written), the output settings, the MDX-Net settings,
// the other settings that take a choice or a number (check_setting_values),
// free space, the model choice, the features the engines offer and the files those features
// read (see run_checks.h). Shows the failed check's dialog and returns false, or returns true.
bool process_initialize_checks(const SettingsMap& settings, const std::vector<std::string>& input_paths,
                               const std::vector<std::string>& ensemble_selected, const StartDialogs& dialogs,
                               const StartCheckOptions& options = {});

// Whether a file can be created in `folder` (tried with a hidden temporary file that is
// removed at once); none when it can, else the reason.
std::optional<std::string> folder_write_problem(const std::filesystem::path& folder);

class BatchController {
public:
    ~BatchController();

    // Starts the worker running `run` (after the checks passed). Refused (false) while a
    // worker is alive.
    bool start(std::function<void()> body);
    // True while the worker runs.
    bool thread_check() const;
    // The stop button: auto_save, then ask; on yes the worker is told to stop.
    void confirm_stop_process(const RunHooks& hooks, const std::function<bool(const Message&)>& ask);
    // The 600 ms tick's part for runs: finishes a stop.
    void tick(const RunHooks& hooks);

    bool is_process_stopped() const { return is_process_stopped_.load(); }
    const std::atomic<bool>& stop_flag() const { return stop_flag_; }
    void join();

private:
    std::thread worker_;
    std::atomic<bool> alive_{false};
    std::atomic<bool> stop_flag_{false};
    std::atomic<bool> is_process_stopped_{false};
};

}  // namespace snx
