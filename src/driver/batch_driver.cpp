/*
 * Runs a separation batch on a worker thread and decides whether a run may start at all.
 * BatchRun::process_start wraps run_files, which builds the model records, sizes the progress bar
 * and the memory budget, then for each input verifies it, may cut a sample clip, and hands one
 * ProcessData per model to the request's run_job before the ensemble step. process_end puts the
 * window back after a completed or failed run. SourceCache holds the sources that model jobs share
 * through callbacks, behind its mutex, and is emptied before every input.
 * process_initialize_checks vets the settings before a run; BatchController owns the worker
 * thread, the stop flag it installs, and the stop and tick exchange with the window.
 */
#include "driver/batch_driver.h"
#include "core/base_folders.h"
#include "core/model_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>

#include "core/constants.h"
#include "core/errors.h"
#include "core/process_methods.h"
#include "core/startup.h"
#include "core/stop_token.h"
#include "audio/audio_decode.h"
#include "audio/audio_write.h"
#include "audio/pending_file.h"

namespace fs = std::filesystem;

namespace snx {

namespace {

// After the quoted file name of an input too long for the computer's memory.
constexpr std::string_view TOO_LONG_FOR_MEMORY = " is too long to separate on this computer: ";


// Wall-clock seconds since the epoch; the default clock when a request brings none.
std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// ---- input verification and sample clips ------------------------------------------------

fs::path create_sample(const fs::path& audio_file, const fs::path& sample_path, int sample_seconds) {
    // Length in seconds. The header is tried first because it is cheap; a missing file is rethrown
    // so it is reported as missing and not decoded again.
    double length = 0;
    bool have_length = false;
    try {
        if (auto d = audio::header_duration_seconds(audio_file)) {
            length = *d;
            have_length = true;
        }
    } catch (const FileMissingError&) {
        throw;
    } catch (const std::exception&) {
        // fall back to decoding the whole file below
    }
    // Fallback when the header gives no length or fails: decode the whole file and measure it.
    if (!have_length) {
        audio::DecodeOptions all;
        all.channels = 2;
        length = audio::decode_audio(audio_file, all).seconds();
    }
    // Whole seconds, so the offset below is an integer. Example: a 100.7 s file with a 30 s clip
    // gives L = 100, an offset of 33 s and a 30 s clip.
    const std::int64_t L = static_cast<std::int64_t>(std::floor(length));
    const int D = sample_seconds;
    audio::DecodeOptions opt;
    opt.channels = 2;
    opt.sample_rate = audio::DEFAULT_SAMPLE_RATE;
    std::string tag;
    // Inputs shorter than the clip length are copied whole and get no "<D>_second_" tag, so a 20 s
    // song with D = 30 becomes "song_sample.wav" while a longer one becomes
    // "song_30_second_sample.wav".
    if (L >= D) {
        opt.offset_seconds = static_cast<double>(L / 3);
        opt.max_seconds = D;
        tag = std::to_string(D) + "_second_";
    }
    const audio::DecodedAudio clip = audio::decode_audio(audio_file, opt);
    // Interleaved stereo for the WAV writer; a single decoded channel is written to both sides.
    std::vector<float> interleaved(static_cast<std::size_t>(clip.frames) * 2);
    for (std::int64_t i = 0; i < clip.frames; ++i) {
        interleaved[2 * i] = clip.channel(0)[i];
        interleaved[2 * i + 1] = clip.channel(clip.channels > 1 ? 1 : 0)[i];
    }
    fs::create_directories(sample_path);
    const fs::path out = sample_path / (audio_file.stem().string() + "_" + tag + "sample.wav");
    audio::write_wav(out, {interleaved.data(), clip.frames, 2}, audio::DEFAULT_SAMPLE_RATE, "PCM_16");
    return out;
}

// Each file is either cut into a sample clip or test-decoded for its first 3 seconds; any
// exception is a failed read.
VerifyResult verify_audio(const std::vector<fs::path>& files, bool is_process,
                          const std::optional<fs::path>& sample_path, int sample_seconds) {
    VerifyResult r;
    for (const auto& file : files) {
        try {
            // A path that is not a file is a failure too: the decoder reports it missing.
            if (sample_path) {
                create_sample(file, *sample_path, sample_seconds);
            } else {
                audio::DecodeOptions opt;
                opt.channels = 2;
                opt.max_seconds = 3;
                audio::decode_audio(file, opt);
            }
            // With several files, ok stays true once any file decodes, while cause, error_log and
            // report keep the last failure; run_files passes one file at a time.
            r.ok = true;
        } catch (const std::exception& e) {
            const ErrorDescription d = describe_error(e);
            r.cause = d.type_name + ": " + d.message;
            // A processing run gets the error-log text; otherwise a framed report naming the
            // removed file is built.
            if (is_process) {
                r.error_log = file_loading_error_text(file.filename().string(), d);
            } else {
                const std::string rule(52, '+');
                r.report = rule + "\n\nBroken File Removed: \n\n" + file.string() + "\n\nError Details:\n\n" +
                           raw_error_details(d) + "\n" + rule;
            }
        }
    }
    return r;
}

// ---- the per-file cache -----------------------------------------------------------------

void SourceCache::cached_source_model_list_check(const std::vector<ModelDataPtr>& records, bool is_4_stem_ensemble) {
    // Records with no model or no basename contribute an empty name, keeping every group one entry
    // per record.
    auto name_of = [](const ModelDataPtr& m) { return m && m->model_basename ? *m->model_basename : std::string(); };
    // groups: the main models of each method, then their secondary models, in the order
    // Tarn, MDX-Net, Demucs
    std::vector<std::string> groups[7];
    // Groups 0 to 2 hold each record's own model and groups 3 to 5 its secondary model, one method
    // per group; a record of another method leaves an empty slot, so positions line up. Example:
    // records [MDX-Net A, Demucs B] give group 1 = ["A", ""] and group 2 = ["", "B"].
    const ProcessMethod methods[3] = {ProcessMethod::Tarn, ProcessMethod::MdxNet, ProcessMethod::Demucs};
    auto is_of = [](const ModelData& r, ProcessMethod m) { return find_process_method(r.process_method) == m; };
    for (int f = 0; f < 3; ++f)
        for (const auto& r : records) groups[f].push_back(is_of(*r, methods[f]) ? name_of(r) : "");
    for (int f = 0; f < 3; ++f)
        for (const auto& r : records) {
            const bool active = r->is_secondary_model_activated && r->secondary_model;
            groups[3 + f].push_back(active && is_of(*r->secondary_model, methods[f]) ? name_of(r->secondary_model)
                                                                                      : "");
        }
    // Demucs records with per-stem secondary models name all of them.
    for (const auto& r : records) {
        // Only Demucs records that use per-stem secondaries reach here; their names replace group
        // 5.
        if (!is_of(*r, ProcessMethod::Demucs) || !r->is_demucs_4_stem_secondaries) continue;
        std::vector<std::string> names;
        for (const auto& n : r->secondary_model_4_stem_model_names_list) names.push_back(n.value_or(""));
        // Outside a 4-stem ensemble the first such record's names replace group 5 and the loop
        // stops; in a 4-stem ensemble each record's names are appended.
        if (!is_4_stem_ensemble) {
            groups[5] = names;
            break;
        }
        groups[5].insert(groups[5].end(), names.begin(), names.end());
    }
    for (const auto& r : records) groups[6].push_back(r->pre_proc_model ? name_of(r->pre_proc_model) : "");
    // The flattened list is read by all_models for each job, so it is swapped in under the same
    // lock that guards the source maps.
    std::lock_guard lock(m_);
    all_models_.clear();
    for (auto& g : groups) all_models_.insert(all_models_.end(), g.begin(), g.end());
}

void SourceCache::cached_sources_clear() {
    std::lock_guard lock(m_);
    maps_.clear();
}

// Returns the model name with its stored sources, or no name and an empty value when the method or
// model has nothing stored.
std::pair<std::optional<std::string>, std::any> SourceCache::cached_source_callback(
    const std::string& process_method, const std::string& model_name) const {
    std::lock_guard lock(m_);
    auto fam = maps_.find(process_method);
    if (fam == maps_.end()) return {std::nullopt, {}};
    auto it = fam->second.find(model_name);
    if (it == fam->second.end()) return {std::nullopt, {}};
    return {model_name, it->second};
}

// Stores or replaces the sources of one model under its method; a later call for the same pair
// wins.
void SourceCache::cached_model_source_holder(const std::string& process_method, const std::any& sources,
                                             const std::string& model_name) {
    std::lock_guard lock(m_);
    maps_[process_method][model_name] = sources;
}

// ---- a run -------------------------------------------------------------------------------

BatchRun::BatchRun(RunRequest request, RunHooks hooks) : req_(std::move(request)), hooks_(std::move(hooks)) {
    // A request without a clock falls back to the system clock, so names and elapsed times always
    // have one.
    if (!req_.unix_seconds) req_.unix_seconds = system_seconds;
}

void BatchRun::write(const std::string& text) const {
    if (hooks_.write_console) hooks_.write_console(text);
}

// The same value goes to the progress bar and to the button text.
void BatchRun::update_progress(int total_files, double step) {
    const double value = progress_.value(total_files, step);
    if (hooks_.publish_progress) hooks_.publish_progress(value);
    if (hooks_.set_button_text) hooks_.set_button_text(RunProgress::button_text(value));
}

void BatchRun::play(const char* chime) const {
    // Chimes play only when the task-complete setting is on and the window supplied a player.
    if (req_.settings.flag("is_task_complete") && hooks_.play_chime) hooks_.play_chime(resource_file(req_.base, chime));
}

void BatchRun::process_start() {
    start_seconds_ = req_.unix_seconds();
    // Keeps the run's stop flag installed on this thread for the whole body, so stop_point calls
    // inside run_files see the stop button.
    ScopedStopFlag keep(thread_stop_flag());  // the controller installed the run's flag
    try {
        progress_ = {};
        // process_button_init
        if (hooks_.auto_save) hooks_.auto_save();
        if (hooks_.set_button_text) hooks_.set_button_text(std::string(PLEASE_WAIT));
        if (hooks_.set_start_enabled) hooks_.set_start_enabled(false);
        if (hooks_.clear_console) hooks_.clear_console();
        run_files();
    } catch (const StopRequested&) {
        // A stop skips process_end; BatchController::tick restores the buttons and progress once
        // the worker has ended.
        ending_ = Ending::Stopped;  // quietly: the stop button already said so
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        ending_ = Ending::Failed;
        // Building the report may itself throw; that is swallowed so the failure line, chime and
        // process_end still happen.
        try {
            const ErrorDescription d = describe_error(error);
            failure_cause_ = d.type_name + ": " + d.message;
            // Only set while an input is being processed, so the failure is charged to that input
            // and not to one skipped earlier.
            if (current_input_ && req_.input_finished) req_.input_finished(*current_input_, failure_cause_);
            if (hooks_.error_log)
                hooks_.error_log->set(
                    error_text_with_settings(req_.settings.text("chosen_process_method"), d, req_.settings));
        } catch (...) {
            // a report never fails the ending
        }
        write(std::string(PROCESS_FAILED) + time_elapsed_text(req_.unix_seconds() - start_seconds_));
        play(layout::FAIL_CHIME);
        process_end(error);
    }
}

void BatchRun::run_files() {
    const std::vector<std::string>& inputs = req_.input_paths;
    const int N = static_cast<int>(inputs.size());
    const bool sample_mode = req_.settings.flag("model_sample_mode");
    const int sample_seconds = static_cast<int>(req_.settings.at("model_sample_mode_duration").integer());
    const bool is_ensemble = req_.ensemble.has_value();
    const bool is_4_stem_ensemble = is_ensemble && (req_.ensemble_main_stem_pair == FOUR_STEM_ENSEMBLE ||
                                                    req_.ensemble_main_stem_pair == MULTI_STEM_ENSEMBLE);
    // Every record must exist before anything runs: one missing model fails the run before any
    // input is touched.
    const std::vector<ModelDataPtr> records = req_.build_records ? req_.build_records() : std::vector<ModelDataPtr>{};
    for (const auto& r : records)
        if (!r) throw ModelMissingError("a chosen model has no record");
    cache_.cached_source_model_list_check(records, is_4_stem_ensemble);

    // Counts the model passes of one input for the progress bar: 1 per record, 1 more for an
    // active secondary, each added Demucs stem model, and 2 for a pre-process model. Example: a
    // record with a secondary and a pre-process model counts 4.
    int count = 0;
    for (const auto& r : records) {
        count += r->is_secondary_model_activated ? 2 : 1;
        if (record_family(*r) == Family::Demucs) count += r->demucs_4_stem_added_count;
        count += r->pre_proc_model_activated ? 2 : 0;
    }
    if (req_.voc_split_count) count += req_.voc_split_count(records);
    progress_.true_model_count = count;
    progress_.iteration = 0;
    // Runs that decode, separate and write block by block need far less memory per
    // minute of input (a model used twice keeps its sources whole for the second use).
    std::set<std::string> basenames;
    // Streaming is assumed only when there is at least one record, every record streams, and no
    // model basename repeats.
    bool streamed = !records.empty();
    for (const auto& r : records)
        streamed = streamed && record_streams(*r) && basenames.insert(r->model_basename.value_or("")).second;
    // The networks run one after another: the largest sets the run's fixed memory.
    std::uint64_t base_bytes = MDX_RUN_BASE_BYTES;
    {
        // Walks each record and every model hanging off it; the largest run_base_bytes, never
        // below MDX_RUN_BASE_BYTES, becomes the fixed memory. A model file whose size cannot be
        // read counts as size 0.
        std::function<void(const ModelDataPtr&)> visit = [&](const ModelDataPtr& m) {
            if (!m) return;
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(m->model_path, ec);
            base_bytes = std::max(base_bytes, run_base_bytes(*m, ec ? 0 : static_cast<std::uint64_t>(size)));
            visit(m->secondary_model);
            for (const auto& s : m->secondary_model_4_stem) visit(s);
            visit(m->pre_proc_model);
            visit(m->vocal_split_model);
        };
        for (const auto& r : records) visit(r);
    }

    OutputNaming naming;
    naming.is_ensemble = is_ensemble;
    naming.is_testing_audio = req_.settings.flag("is_testing_audio");
    naming.is_add_model_name = req_.settings.flag("is_add_model_name");
    naming.is_create_model_folder = req_.settings.flag("is_create_model_folder");
    const fs::path export_root =
        is_ensemble ? req_.ensemble->ensemble_folder : fs::path(req_.settings.text("export_path"));

    // Each folder is swept once per run, so an input's finished parts are never removed by a later
    // sweep.
    sweep_stale_parts(export_root);

    std::string single_failure;
    int unreadable = 0;
    const int M = static_cast<int>(records.size());
    for (int k = 1; k <= N; ++k) {
        stop_point();
        // Cached sources live only for one input: they belong to that input's audio.
        cache_.cached_sources_clear();
        const std::string P = process_get_baseText(N, k);
        const fs::path file = inputs[k - 1];
        // Display numbers come from the request only when it gives one per input; otherwise the
        // 1-based position is used.
        const int number = req_.file_numbers.size() == inputs.size() ? req_.file_numbers[k - 1] : k;
        // Marks the input done and tells the request whether it failed; an empty reason means
        // success.
        const auto finished = [&](const std::string& reason) {
            current_input_.reset();
            if (req_.input_finished) req_.input_finished(static_cast<std::size_t>(k - 1), reason);
        };
        const VerifyResult v = verify_audio({file}, true);
        if (!v.ok) {
            skipped_.push_back(inputs[k - 1]);
            ++unreadable;
            if (hooks_.error_log && !v.error_log.empty()) hooks_.error_log->set(v.error_log);
            failure_cause_ = quoted(file.filename().string()) + " could not be read: " + v.cause;
            // With several inputs the failure is printed at once; with one it is kept and printed
            // as the final failure line.
            const std::string E = P + quoted(file.filename().string()) + std::string(MISSING_OR_CORRUPTED);
            if (N >= 2) write("\n" + E);
            if (N == 1) single_failure = E;
            // A skipped input still advances the bar by its full share of model passes, so later
            // inputs land where they would have.
            progress_.iteration += progress_.true_model_count;
            finished(failure_cause_);
            continue;
        }
        // Sample clips are short, so the length check only applies to full inputs; a header that
        // cannot be read leaves the length unknown and the check is skipped.
        if (!sample_mode) {
            // An input longer than this computer can hold is refused here rather than
            // killed for want of memory half-way through.
            std::optional<double> seconds;
            try {
                seconds = audio::header_duration_seconds(file);
            } catch (const std::exception&) {
            }
            // The request may fix the memory size; zero means the machine's physical memory.
            const std::uint64_t memory = req_.memory_bytes ? req_.memory_bytes : physical_memory_bytes();
            if (const auto why = seconds ? input_length_problem(*seconds, memory, streamed, base_bytes) : std::nullopt) {
                skipped_.push_back(inputs[k - 1]);
                ++unreadable;
                failure_cause_ = quoted(file.filename().string()) + " is too long: " + *why;
                const std::string E = P + quoted(file.filename().string()) + std::string(TOO_LONG_FOR_MEMORY) + *why + "\n";
                if (N >= 2) write("\n" + E);
                if (N == 1) single_failure = E;
                progress_.iteration += progress_.true_model_count;
                finished(failure_cause_);
                continue;
            }
        }
        // Set only after both checks pass, so a later failure is reported against this input.
        current_input_ = static_cast<std::size_t>(k - 1);
        fs::path audio_file = file;
        // In sample mode the clip replaces the input for every model and is deleted once they are
        // done.
        if (sample_mode) audio_file = create_sample(file, req_.base / layout::SAMPLE_CLIPS, sample_seconds);
        write((k > 1 ? "\n" : "") + P + quoted(audio_file.filename().string()) + ".\n\n");

        for (int j = 1; j <= M; ++j) {
            stop_point();
            const ModelDataPtr& record = records[j - 1];
            const std::string model_name = record->model_basename.value_or("");
            // One step per model here; further steps come from the job through process_iteration.
            progress_.iteration += 1;
            if (is_ensemble)
                write("Ensemble Mode - " + model_name + " - Model " + std::to_string(j) + "/" + std::to_string(M) +
                      "\n\n");
            std::string loading = P;
            loading.append(LOADING_MODEL);
            if (!is_ensemble) loading.append("(").append(model_name).append(")");
            loading.append("...");
            write(loading);
            // The clock is read per model, so each output's time prefix reflects when that model
            // started.
            naming.unix_seconds = req_.unix_seconds();
            const OutputTarget target = output_target(number, audio_file, model_name, export_root, naming);
            sweep_stale_parts(target.export_path);

            ProcessData pd;
            pd.model_data = record;
            pd.export_path = target.export_path;
            pd.audio_file_base = target.audio_file_base;
            pd.audio_file = audio_file;
            // The job's own step and inference count are added to the run's position before the
            // overall value is computed.
            pd.set_progress_bar = [this, N](double step, double inference_iterations) {
                update_progress(N, step + inference_iterations);
            };
            // Jobs may pass their own prefix; without one the "file k of N" prefix of this input
            // is used.
            pd.write_to_console = [this, P](const std::string& text, const std::optional<std::string>& base_text) {
                write(base_text.value_or(P) + text);
            };
            pd.process_iteration = [this] { progress_.iteration += 1; };
            pd.cached_source_callback = [this](const std::string& method, const std::string& name) {
                return cache_.cached_source_callback(method, name);
            };
            pd.cached_model_source_holder = [this](const std::string& method, std::any sources,
                                                   const std::string& name) {
                cache_.cached_model_source_holder(method, std::move(sources), name);
            };
            pd.list_all_models = cache_.all_models();
            pd.is_ensemble_master = is_ensemble;
            pd.is_4_stem_ensemble = is_4_stem_ensemble;
            // A missing engine is thrown as a missing model and so takes the failure path with its
            // dialog.
            if (!req_.run_job) throw ModelMissingError("no engine for " + record->process_method);
            req_.run_job(pd);
            if (is_ensemble) write("\n");
        }
        // Ensembling runs after all models of this input, on files named from the input number and
        // stem.
        if (is_ensemble) ensemble_step(P, std::to_string(number) + "_" + audio_file.stem().string());
        if (sample_mode) {
            std::error_code ec;
            fs::remove(audio_file, ec);
        }
        if (hooks_.request_gpu_release) hooks_.request_gpu_release();
        finished({});
    }

    // An ensemble folder left empty, for example because no input could be read, is removed.
    if (is_ensemble) {
        std::error_code ec;
        if (fs::is_directory(req_.ensemble->ensemble_folder, ec) && fs::is_empty(req_.ensemble->ensemble_folder, ec))
            fs::remove(req_.ensemble->ensemble_folder, ec);
    }
    const std::string elapsed = time_elapsed_text(req_.unix_seconds() - start_seconds_);
    // Endings: a single unreadable input fails with its kept message; several inputs fail only
    // when none could be read; anything else, including an empty input list, completes and leaves
    // the skipped ones in skipped_. These failures call process_end without an error, so no dialog
    // appears.
    if (N == 1 && !single_failure.empty()) {
        ending_ = Ending::Failed;
        write(single_failure + "\n" + std::string(PROCESS_FAILED_SINGLE) + elapsed);
        play(layout::FAIL_CHIME);
    } else if (N >= 2 && unreadable == N) {
        // nothing was done: a failure, however many inputs there were
        ending_ = Ending::Failed;
        // Example: 3 unreadable inputs give "none of the 3 inputs could be read; the last: "
        // followed by the last input's cause.
        failure_cause_ = "none of the " + std::to_string(N) + " inputs could be read; the last: " + failure_cause_;
        write("\n" + std::string(PROCESS_FAILED_SINGLE) + elapsed);
        play(layout::FAIL_CHIME);
    } else {
        failure_cause_.clear();
        ending_ = Ending::Completed;
        update_progress(N, 1.0);
        write(std::string(PROCESS_COMPLETE) + elapsed);
        play(layout::COMPLETE_CHIME);
    }
    process_end(nullptr);
}

void BatchRun::sweep_stale_parts(const fs::path& folder) {
    // what writes killed in an earlier run left behind, in the folders this run writes to
    if (!swept_.insert(folder).second) return;
    audio::remove_stale_parts(folder);
}

void BatchRun::ensemble_step(const std::string& prefix, const std::string& base) {
    stop_point();
    const EnsembleHooks& e = *req_.ensemble;
    write(prefix + std::string(ENSEMBLING_OUTPUTS));
    const bool four = req_.ensemble_main_stem_pair == FOUR_STEM_ENSEMBLE ||
                      req_.ensemble_main_stem_pair == MULTI_STEM_ENSEMBLE;
    // 4-stem and multi-stem ensembles merge each extracted stem; pair ensembles merge the primary
    // and secondary stems as the only-stem settings allow.
    if (four) {
        if (e.extract_stems)
            for (const auto& stem : e.extract_stems(base, e.ensemble_folder))
                e.ensemble_outputs(base, e.ensemble_folder, stem, true, false);
    } else if (e.ensemble_outputs) {
        if (!req_.settings.flag("is_secondary_stem_only"))
            e.ensemble_outputs(base, e.ensemble_folder, "Primary Stem", false, false);
        if (!req_.settings.flag("is_primary_stem_only")) {
            e.ensemble_outputs(base, e.ensemble_folder, "Secondary Stem", false, false);
            // The secondary stem is merged twice, the second time with the last flag set.
            e.ensemble_outputs(base, e.ensemble_folder, "Secondary Stem", false, true);
        }
    }
    write(std::string(DONE));
}

void BatchRun::process_end(const std::exception_ptr& error) {
    // Runs after every completed or failed run: saves settings, drops cached sources, asks for the
    // GPU, resets the buttons and the bar, and only then turns to the error.
    if (hooks_.auto_save) hooks_.auto_save();
    cache_.cached_sources_clear();
    if (hooks_.request_gpu_release) hooks_.request_gpu_release();
    if (hooks_.set_button_text) hooks_.set_button_text(std::string(START_PROCESSING));
    if (hooks_.set_start_enabled) hooks_.set_start_enabled(true);
    if (hooks_.publish_progress) hooks_.publish_progress(0);
    if (!error) return;
    const DialogText dialog = error_dialouge(describe_error(error));
    // Answering yes asks for the error log window; a dialog about a missing model also refreshes
    // the model lists.
    const bool yes = hooks_.ask_error_dialog && hooks_.ask_error_dialog(dialog);
    if (yes && hooks_.request_error_log_window) hooks_.request_error_log_window();
    if (dialog_reports_missing_model(dialog) && hooks_.refresh_model_lists) hooks_.refresh_model_lists();
}

// ---- start checks and the controller -----------------------------------------------------

std::optional<std::string> folder_write_problem(const fs::path& folder) {
    try {
        // The probe goes through a temporary name inside the export folder; O_EXCL makes open fail
        // instead of reusing an existing file.
        audio::PendingFile probe(folder / ".write_check");
        const int fd = ::open(probe.temp().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The errno text becomes the reason shown in the not-writable message.
        if (fd < 0) return std::string(std::strerror(errno));
        ::close(fd);
        return std::nullopt;  // the probe's destructor removes the file
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// Checks run in a fixed order and the first problem found is the only one shown; true means the
// run may start.
bool process_initialize_checks(const SettingsMap& settings, const std::vector<std::string>& input_paths,
                               const std::vector<std::string>& ensemble_selected, const StartDialogs& dialogs,
                               const StartCheckOptions& options) {
    auto refuse = [&](const Message& m) {
        if (dialogs.show_error) dialogs.show_error(m);
        return false;
    };
    auto refuse_text = [&](const DialogText& d) { return refuse(Message{d.title, d.text}); };
    const std::string method = settings.text("chosen_process_method");
    const std::string tool = settings.text("chosen_audio_tool");
    std::error_code ec;
    // Align Inputs and Matchering read their two files from the entry fields, so those alone let
    // the run start.
    const bool dual_ok = method == AUDIO_TOOLS && (tool == ALIGN_INPUTS || tool == MATCH_INPUTS) &&
                         !settings.text("fileOneEntry").empty() && !settings.text("fileTwoEntry").empty();
    // Inputs that are gone are reported by the run as missing; a run with none left to do is refused.
    const bool list_ok = std::any_of(input_paths.begin(), input_paths.end(),
                                     [&ec](const std::string& p) { return fs::is_regular_file(p, ec); });
    if (!dual_ok && !list_ok) {
        // An empty list counts as nothing chosen, as does a list of empty strings; names that are
        // not files give the invalid-input message.
        const bool nothing_chosen =
            std::all_of(input_paths.begin(), input_paths.end(), [](const std::string& p) { return p.empty(); });
        return refuse(nothing_chosen ? NO_INPUT_CHOSEN : INVALID_INPUT);
    }
    const std::string export_path = settings.text("export_path");
    if (!fs::is_directory(export_path, ec)) return refuse(INVALID_EXPORT);
    if (const auto why = folder_write_problem(export_path))
        return refuse_text(fill_message(EXPORT_NOT_WRITABLE, {export_path, *why}));
    if (const auto bad = check_output_settings(settings)) return refuse_text(*bad);
    const std::uint64_t memory = options.memory_bytes ? options.memory_bytes : physical_memory_bytes();
    if (const auto bad = check_mdx_settings(settings, memory)) return refuse_text(*bad);
    if (const auto bad = check_setting_values(settings))
        return refuse_text(fill_message(INVALID_SETTING_VALUE, {bad->key, bad->value, bad->allowed}));

    // A low-storage question that is declined, or that cannot be asked, refuses without a further
    // message.
    const StorageCheck sc = options.storage ? options.storage() : process_storage_check("/");
    if (sc.verdict == StorageCheck::Verdict::Refuse) {
        const std::string text = std::string(INSUFFICIENT_STORAGE.text) + sc.details;
        return refuse(Message{INSUFFICIENT_STORAGE.title, text});
    }
    if (sc.verdict == StorageCheck::Verdict::Ask) {
        const std::string text = std::string(STORAGE_LOW.text) + sc.details + std::string(STORAGE_LOW_QUESTION);
        if (!dialogs.ask_yes_no || !dialogs.ask_yes_no(Message{STORAGE_LOW.title, text})) return false;
    }
    // An unknown method name is checked as MDX-Net.
    const ProcessMethodInfo& info = method_info(find_process_method(method).value_or(ProcessMethod::MdxNet));
    if (info.method == ProcessMethod::Ensemble) {
        // An ensemble needs at least two chosen models; other methods that run models need one
        // picked.
        if (ensemble_selected.size() <= 1) return refuse(NOT_ENOUGH_MODELS);
    } else if (info.runs_models()) {
        if (settings.text(std::string(info.model_key)) == CHOOSE_MODEL) return refuse(NO_MODEL_CHOSEN);
    }
    if (options.offer)
        if (const auto missing = check_engine_features(settings, options.base, *options.offer))
            return refuse_text(*missing);
    if (const auto missing = check_feature_files(settings, options.base)) return refuse_text(*missing);
    return true;
}

// Joining here keeps a running worker from outliving the controller it points to.
BatchController::~BatchController() { join(); }

void BatchController::join() {
    if (worker_.joinable()) worker_.join();
}

bool BatchController::thread_check() const { return alive_.load(); }

bool BatchController::start(std::function<void()> body) {
    // alive_ is set before the thread starts, so a second start right after this one is refused.
    if (alive_.load()) return false;
    // Reaps a worker that has already finished before a new one replaces it.
    join();
    stop_flag_ = false;
    is_process_stopped_ = false;
    alive_ = true;
    worker_ = std::thread([this, body = std::move(body)] {
        // Installs this run's stop flag on the worker thread, where stop points read it.
        ScopedStopFlag flag(&stop_flag_);
        try {
            body();
        } catch (...) {
            // the run's body reports its own failures; nothing may escape a thread
        }
        // Cleared only after the body returns, so tick can tell when a stop has taken effect.
        alive_ = false;
    });
    return true;
}

void BatchController::confirm_stop_process(const RunHooks& hooks, const std::function<bool(const Message&)>& ask) {
    if (hooks.auto_save) hooks.auto_save();
    // With no run alive, a stop just releases the GPU.
    if (!thread_check()) {
        if (hooks.request_gpu_release) hooks.request_gpu_release();
        return;
    }
    if (ask && ask(STOP_PROCESS_CONFIRM)) {
        // The worker notices the flag at its next stop point; tick then follows the halt.
        stop_flag_ = true;
        is_process_stopped_ = true;
        if (hooks.write_console) hooks.write_console(std::string(PROCESS_STOPPED_BY_USER));
    }
}

// Polled by the window after a stop: while the worker is alive the button shows the halting text,
// and once it has ended the thread is joined and the window restored.
void BatchController::tick(const RunHooks& hooks) {
    if (!is_process_stopped_) return;
    if (alive_.load()) {
        if (hooks.set_button_text) hooks.set_button_text(std::string(HALTING_PROCESS));
        if (hooks.set_start_enabled) hooks.set_start_enabled(false);
        return;
    }
    join();
    if (hooks.set_button_text) hooks.set_button_text(std::string(START_PROCESSING));
    if (hooks.set_start_enabled) hooks.set_start_enabled(true);
    if (hooks.publish_progress) hooks.publish_progress(0);
    if (hooks.request_gpu_release) hooks.request_gpu_release();
    is_process_stopped_ = false;
}

}  // namespace snx
