/*
 * Runs the audio tools over the chosen inputs: manual ensemble, time stretch, pitch change, and
 * aligning or matching two inputs. AudioTools reads its tool settings once at construction and
 * turns each job into a call of an operation injected through AudioToolOps, refusing when that
 * operation is absent. ToolRun drives one run: process_tool_start saves, disables the start button
 * and calls run_inputs. run_inputs gathers files or pairs, verifies each, processes it, reports
 * progress and picks the ending, and end_run then saves and restores the buttons. A stop ends the
 * run quietly; any other error is logged with the settings and offered in a dialog.
 */
#include "driver/audio_tools.h"

#include <chrono>
#include <cmath>

#include "audio/audio_write.h"
#include "core/base_folders.h"
#include "core/constants.h"
#include "core/error_report.h"
#include "core/errors.h"
#include "core/stop_token.h"
#include "driver/ensembler.h"

namespace fs = std::filesystem;

namespace snx {

namespace {

// Console texts of the audio-tools run.
constexpr std::string_view NOT_ENOUGH_FILES = "Not enough files to process.\n";
constexpr std::string_view PROCESS_STARTING = "Process starting... ";
constexpr std::string_view PROCESSING = "Processing... ";
constexpr std::string_view ARE_THE_SAME = "are the same.";
constexpr std::string_view PAIR_PROCESS_COMPLETE = "Process complete\n";
constexpr std::string_view ALIGN_LABELS[2] = {"File 1", "File 2"};
constexpr std::string_view MATCH_LABELS[2] = {"Target", "Reference"};

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string quoted(const fs::path& p) { return "\"" + p.filename().string() + "\""; }

// Align and match work on pairs of files; the other tools work on single files.
bool is_pair_tool(const std::string& tool) { return tool == ALIGN_INPUTS || tool == MATCH_INPUTS; }

// A missing key falls back to its default; a text that is not a number becomes an
// InvalidInputError naming the key and its text.
double setting_number(const SettingsMap& s, const std::string& key) {
    const SettingValue& v = setting_or_default(s, key);
    try {
        return v.number();
    } catch (const std::exception&) {
        throw InvalidInputError("the setting " + key + " is not a number: \"" + v.text() + "\"");
    }
}

}  // namespace

// The tools offered depend on the system: three on Linux, five elsewhere.
std::vector<std::string> audio_tool_list(OsKind os) { return platform_switches(os).audio_tools; }

// ---- the tool object ------------------------------------------------------------------------

AudioTools::AudioTools(std::string tool, const SettingsMap& settings, AudioToolOps ops, std::int64_t unix_seconds)
    : audio_tool(std::move(tool)), ops_(std::move(ops)) {
    auto text = [&](const std::string& k) { return setting_or_default(settings, k).text(); };
    auto flag = [&](const std::string& k) { return setting_or_default(settings, k).flag(); };
    main_export_path = text("export_path");
    wav_type_set = process_check_wav_type(text("wav_type_set"), text("save_format"));
    is_normalization = flag("is_normalization");
    // With testing audio on, every output name gets the creation time as a prefix: 1000 seconds
    // gives "1000_", so "song_(Matched).wav" becomes "1000_song_(Matched).wav".
    is_testing_audio = flag("is_testing_audio") ? std::to_string(unix_seconds) + "_" : std::string();
    const std::string format = text("save_format"), bit_rate = text("mp3_bit_set");
    // Format and bit rate are copied into the closure, so every later save uses the values read
    // here.
    save_format = [format, bit_rate](const fs::path& wav) { audio::save_format(wav, format, bit_rate); };
    align_window = align_window_for(text("time_window"));
    align_intro_val = align_intro_for(text("intro_analysis"));
    db_analysis_val = db_analysis_for(text("db_analysis"));
    phase_shifts = phase_shifts_for(text("phase_shifts"));
    phase_option = text("phase_option");
    is_save_align = flag("is_save_align");
    is_match_silence = flag("is_match_silence");
    is_spec_match = flag("is_spec_match");
    // the rates are read only by the tools that use them: a stray text there must not stop an alignment
    if (audio_tool == TIME_STRETCH) time_stretch_rate = setting_number(settings, "time_stretch_rate");
    if (audio_tool == CHANGE_PITCH) pitch_rate = setting_number(settings, "pitch_rate");
    is_time_correction = flag("is_time_correction");
}

void AudioTools::align_inputs(const Pair& pair, const std::string& s, const std::string& s2, const Console& console,
                              const Progress& progress) const {
    if (!ops_.align_audio) throw InvalidInputError("this build cannot align inputs");
    AlignRequest rq;
    rq.file1 = pair.first;
    rq.file2 = pair.second;
    // Outputs go to the export folder, named after the stems: a first file "a" and a second file
    // "b" give "a_(Inverted).wav" and "b_(Aligned).wav".
    rq.file_subtracted = main_export_path / (is_testing_audio + s + "_(Inverted).wav");
    rq.file2_aligned = main_export_path / (is_testing_audio + s2 + "_(Aligned).wav");
    rq.wav_type_set = wav_type_set;
    rq.is_save_aligned = is_save_align;
    rq.command_Text = console;
    rq.save_format = save_format;
    rq.align_window = align_window;
    rq.align_intro_val = align_intro_val;
    rq.db_analysis = db_analysis_val;
    rq.set_progress_bar = progress;
    rq.phase_option = phase_option;
    rq.phase_shifts = phase_shifts;
    rq.is_match_silence = is_match_silence;
    rq.is_spec_match = is_spec_match;
    ops_.align_audio(rq);
}

void AudioTools::match_inputs(const Pair& pair, const std::string& s, const Console& console) const {
    if (!ops_.matchering) throw InvalidInputError("this build cannot match inputs");
    if (console) console(std::string(PROCESSING));
    const fs::path out = main_export_path / (is_testing_audio + s + "_(Matched).wav");
    // Matching writes a wav first, and save_format then handles the chosen format.
    ops_.matchering(pair.first, pair.second, out, wav_type_set);
    if (save_format) save_format(out);
}

void AudioTools::pitch_or_time_shift(const fs::path& file, const std::string& s) const {
    if (!ops_.augment_audio) throw InvalidInputError("this build cannot change time or pitch");
    const bool is_pitch = audio_tool == CHANGE_PITCH;
    const double rate = is_pitch ? pitch_rate : time_stretch_rate;
    // Time stretching always passes true for correction; only pitch change follows
    // is_time_correction.
    const bool correction = is_pitch ? is_time_correction : true;
    const fs::path out =
        main_export_path / (is_testing_audio + s + (is_pitch ? "_pitch_shifted.wav" : "_time_stretched.wav"));
    ops_.augment_audio(out, file, rate, is_normalization, wav_type_set, save_format, is_pitch, correction);
}

// ---- the run ----------------------------------------------------------------------------------

ToolRun::ToolRun(ToolRunRequest request, RunHooks hooks) : req_(std::move(request)), hooks_(std::move(hooks)) {
    // Without an injected clock, the system clock in whole seconds is used.
    if (!req_.unix_seconds) req_.unix_seconds = system_seconds;
}

void ToolRun::write(const std::string& text) const {
    if (hooks_.write_console) hooks_.write_console(text);
}

// The bar and the button text both follow each value.
void ToolRun::set_progress(double value) const {
    if (hooks_.publish_progress) hooks_.publish_progress(value);
    if (hooks_.set_button_text) hooks_.set_button_text(RunProgress::button_text(value));
}

// File k of N with one model: (k − 1 + step) / N of the bar.
void ToolRun::update_progress(int k, int total, double step) const {
    // For example, file 2 of 4 halfway through (step 0.5) gives 100 × 1.5 / 4 = 37.5.
    set_progress(100.0 * (k - 1 + step) / total);
}

// Chimes sound only when is_task_complete is set and a player hook exists.
void ToolRun::play(const char* chime) const {
    if (setting_or_default(req_.settings, "is_task_complete").flag() && hooks_.play_chime)
        hooks_.play_chime(resource_file(req_.base, chime));
}

void ToolRun::process_tool_start() {
    start_seconds_ = req_.unix_seconds();
    // Re-installs the flag already on this thread; the guard puts the same pointer back when this
    // method leaves, by any path.
    ScopedStopFlag keep(thread_stop_flag());
    const std::string tool = setting_or_default(req_.settings, "chosen_audio_tool").text();
    try {
        // Settings are saved before the run starts, and again in end_run.
        if (hooks_.auto_save) hooks_.auto_save();
        if (hooks_.set_button_text) hooks_.set_button_text(std::string(PLEASE_WAIT));
        if (hooks_.set_start_enabled) hooks_.set_start_enabled(false);
        if (hooks_.clear_console) hooks_.clear_console();
        run_inputs();
    } catch (const StopRequested&) {
        ending_ = Ending::Stopped;  // quietly: the stop button already said so, the tick restores the buttons
    } catch (...) {
        // The exception is kept as a pointer, so the report and end_run see the same error.
        const std::exception_ptr error = std::current_exception();
        ending_ = Ending::Failed;
        try {
            const ErrorDescription d = describe_error(error);
            failure_cause_ = d.type_name + ": " + d.message;
            if (hooks_.error_log) hooks_.error_log->set(error_text_with_settings(tool, d, req_.settings));
        } catch (...) {
            // a report never fails the ending
        }
        write(std::string(PROCESS_FAILED) + time_elapsed_text(req_.unix_seconds() - start_seconds_));
        play(layout::FAIL_CHIME);
        end_run(error);
    }
}

void ToolRun::run_inputs() {
    const SettingsMap& st = req_.settings;
    const std::string tool = setting_or_default(st, "chosen_audio_tool").text();
    const bool pair_tool = is_pair_tool(tool);
    const bool manual = tool == MANUAL_ENSEMBLE;
    const bool time_or_pitch = tool == TIME_STRETCH || tool == CHANGE_PITCH;
    // Any other tool name fails the run before any input is touched, with the error dialog.
    if (!pair_tool && !manual && !time_or_pitch) throw InvalidInputError("unknown audio tool \"" + tool + "\"");

    // inputs: files, or pairs
    std::vector<AudioTools::Pair> pairs;
    std::vector<fs::path> files;
    if (pair_tool) {
        const SettingValue& dual = setting_or_default(st, "DualBatch_inputPaths");
        if (dual.is_list())
            for (std::size_t i = 0; i + 1 < dual.list().size(); i += 2)
                pairs.emplace_back(dual.list()[i], dual.list()[i + 1]);
        // Without a batch, the two single-entry fields form one pair; if either is empty, the run
        // ends as not enough files.
        if (pairs.empty()) {
            const std::string one = setting_or_default(st, "fileOneEntry_Full").text();
            const std::string two = setting_or_default(st, "fileTwoEntry_Full").text();
            if (one.empty() || two.empty()) {
                write(std::string(NOT_ENOUGH_FILES));
                ending_ = Ending::NotEnoughFiles;
                end_run(nullptr);
                return;
            }
            pairs.emplace_back(one, two);
        }
    } else {
        // Single-file tools take the request's input paths as given.
        for (const auto& p : req_.input_paths) files.emplace_back(p);
    }

    const std::int64_t created = req_.unix_seconds();
    std::optional<AudioTools> tools;
    if (manual) {
        // Manual ensemble needs at least two files; the other tools run with any count, including
        // zero, which ends as completed with nothing done.
        if (files.size() < 2) {
            write(std::string(NOT_ENOUGH_FILES));
            ending_ = Ending::NotEnoughFiles;
            end_run(nullptr);
            return;
        }
    } else {
        // The tool object is built once, so every output of the run shares the creation time in
        // its testing prefix.
        tools.emplace(tool, st, req_.ops, created);
        set_progress(2);
    }

    const int N = static_cast<int>(pair_tool ? pairs.size() : files.size());
    const bool sample_mode = setting_or_default(st, "model_sample_mode").flag();
    const int sample_seconds = static_cast<int>(setting_or_default(st, "model_sample_mode_duration").integer());
    std::string completion(PROCESS_COMPLETE);
    std::string single_failure;
    int processed = 0;

    for (int k = 1; k <= N; ++k) {
        stop_point();
        const fs::path file = pair_tool ? pairs[std::size_t(k - 1)].first : files[std::size_t(k - 1)];
        // Manual ensemble names its output after the first file.
        const std::string s = (manual ? files[0] : file).stem().string();
        // P prefixes each console line with this input's position; manual ensemble passes N as the
        // position, since it handles all files at once.
        const std::string P = process_get_baseText(N, manual ? N : k, pair_tool);

        // verification
        if (pair_tool) {
            const auto& pr = pairs[std::size_t(k - 1)];
            // A pair that fails verification aborts the whole run through the exception, while a
            // single file that fails is only skipped.
            const VerifyResult v = verify_audio({pr.first, pr.second}, true);
            if (!v.ok) {
                if (hooks_.error_log && !v.error_log.empty()) hooks_.error_log->set(v.error_log);
                throw AudioDecodeError("neither file of the pair " + quoted(pr.first) + ", " + quoted(pr.second) +
                                       " could be read: " + v.cause);
            }
        } else {
            const VerifyResult v = verify_audio({file}, true);
            if (!v.ok) {
                // An unreadable single file is recorded and skipped, and its cause is kept for the
                // final message.
                skipped_.push_back(file.string());
                if (hooks_.error_log && !v.error_log.empty()) hooks_.error_log->set(v.error_log);
                failure_cause_ = quoted(file) + " could not be read: " + v.cause;
                const std::string E = P + quoted(file) + std::string(MISSING_OR_CORRUPTED);
                // With two or more inputs the error is shown at once; a single input's error is
                // held for the failure ending.
                if (N >= 2) write("\n" + E);
                if (N == 1) single_failure = E;
                continue;
            }
        }

        fs::path audio_file = file;
        if (time_or_pitch) {
            // In sample mode, the path create_sample returns (made under temp_sample_clips with
            // the sample duration) is processed instead, and its name is what the console shows.
            if (sample_mode) audio_file = create_sample(file, req_.base / layout::SAMPLE_CLIPS, sample_seconds);
            write((k > 1 ? "\n" : "") + P + quoted(audio_file) + ".\n\n");
        }
        if (pair_tool) {
            const auto& [f1, f2] = pairs[std::size_t(k - 1)];
            const auto& labels = tool == ALIGN_INPUTS ? ALIGN_LABELS : MATCH_LABELS;
            std::error_code ec;
            // Two paths count as the same when they are equal or name one file; equivalent() gives
            // false when it fails, for example on a missing file. Such a pair is announced and
            // skipped, counting neither as processed nor as skipped, so a run made only of such
            // pairs still ends as completed.
            const bool same = f1 == f2 || fs::equivalent(f1, f2, ec);
            if (same) {
                write(P + std::string(labels[0]) + " & " + std::string(labels[1]) + " " + std::string(ARE_THE_SAME) +
                      "\n\n");
                continue;
            }
            write(P + std::string(labels[0]) + ":  " + quoted(f1) + "\n");
            write(P + std::string(labels[1]) + ":  " + quoted(f2) + "\n\n");
        }
        if (manual) {
            for (std::size_t i = 0; i < files.size(); ++i)
                write("File " + std::to_string(i + 1) + " " + quoted(files[i]) + "\n");
            write("\n");
        }
        if (!pair_tool) write(P + std::string(PROCESS_STARTING));

        // Manual ensemble handles every file in one pass and leaves the loop after the first
        // iteration.
        if (manual) {
            set_progress(50);
            Ensembler ensembler(req_.base, st, EnsembleChoices{}, req_.ops, created, true);
            // combine_audio serves Combine Inputs, and ensemble_manual serves every other
            // algorithm.
            if (ensembler.choose_algorithm == "Combine Inputs") ensembler.combine_audio(files, s);
            else ensembler.ensemble_manual(files, s);
            set_progress(100);
            write(std::string(DONE));
            ++processed;
            break;
        }
        if (pair_tool) {
            // Pair tools end with their own completion text.
            completion = std::string(PAIR_PROCESS_COMPLETE);
            const auto& pr = pairs[std::size_t(k - 1)];
            const std::string s2 = pr.second.stem().string();
            if (tool == ALIGN_INPUTS) {
                write(P + std::string(PROCESS_STARTING) + "\n");
                tools->align_inputs(pr, s, s2, [this, P](const std::string& t) { write(P + t); },
                                    [this, k, N](double base, double step) { update_progress(k, N, base + step); });
            } else {
                tools->match_inputs(pr, s, [this, P](const std::string& t) { write(P + t); });
            }
            // After each input the bar moves to k / N: input 2 of 4 gives 50.
            set_progress(100.0 * k / N);
            write(std::string(DONE) + "\n");
            ++processed;
            continue;
        }
        tools->pitch_or_time_shift(audio_file, s);
        set_progress(100.0 * k / N);
        write(std::string(DONE));
        ++processed;
    }

    const std::string elapsed = time_elapsed_text(req_.unix_seconds() - start_seconds_);
    // Endings: a single unreadable input fails; a run where every input was unreadable fails with
    // the last cause; anything else completes, even with some files skipped.
    if (N == 1 && !single_failure.empty()) {
        ending_ = Ending::Failed;
        write(single_failure + "\n" + std::string(PROCESS_FAILED_SINGLE) + elapsed);
        play(layout::FAIL_CHIME);
    } else if (processed == 0 && !skipped_.empty()) {
        // every input was unreadable: nothing was done, which is no success
        ending_ = Ending::Failed;
        failure_cause_ = "none of the inputs could be read; the last: " + failure_cause_;
        write("\n" + std::string(PROCESS_FAILED_SINGLE) + elapsed);
        play(layout::FAIL_CHIME);
    } else {
        ending_ = Ending::Completed;
        failure_cause_.clear();
        write(completion + elapsed);
        play(layout::COMPLETE_CHIME);
    }
    end_run(nullptr);
}

// Runs after every ending except a stop: it saves, restores the start button and empties the bar,
// and only for an error asks whether to open the error log.
void ToolRun::end_run(const std::exception_ptr& error) {
    if (hooks_.auto_save) hooks_.auto_save();
    if (hooks_.set_button_text) hooks_.set_button_text(std::string(START_PROCESSING));
    if (hooks_.set_start_enabled) hooks_.set_start_enabled(true);
    if (hooks_.publish_progress) hooks_.publish_progress(0);
    if (!error) return;
    const DialogText dialog = error_dialouge(describe_error(error));
    // A missing dialog hook counts as no, so the log window is not requested.
    const bool yes = hooks_.ask_error_dialog && hooks_.ask_error_dialog(dialog);
    if (yes && hooks_.request_error_log_window) hooks_.request_error_log_window();
}

}  // namespace snx
