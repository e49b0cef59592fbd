/*
 * Handles the command-line side of large batch runs: parse_batch_option takes each batch option,
 * finish_batch_args checks them together and appends the listed inputs, number_inputs sorts and
 * numbers the whole batch, and choose_shard with shard_inputs keep one worker's share. With
 * --skip-done, skip_done_problem refuses settings whose output names cannot be predicted, and
 * expected_outputs with outputs_complete decide which inputs are done. RunSummary gathers, under
 * one mutex, what each input wrote and how the run ended, and writes it as JSON under a temporary
 * name that is renamed into place.
 */
#include "cli/batch_shards.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <limits>
#include <system_error>

#include "audio/audio_write.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/part_files.h"
#include "core/version.h"

namespace snx::cli {

namespace fs = std::filesystem;

const char* const kBatchUsage =
    "Large batches (one share per worker of a cluster scheduler):\n"
    "  --shard K/N            separate share K (0 to N-1) of N: the inputs are sorted by path\n"
    "                         and input i goes to share i mod N; outputs keep the numbers of\n"
    "                         the whole batch. Without it, a Slurm array task takes share\n"
    "                         SLURM_ARRAY_TASK_ID of SLURM_ARRAY_TASK_COUNT (an array numbered\n"
    "                         from 0), and a Kubernetes Indexed Job pod share\n"
    "                         JOB_COMPLETION_INDEX of --shard-count\n"
    "  --shard-count N        the number of shares when the index comes from the environment\n"
    "  --inputs-from FILE     more inputs, one path a line (UTF-8; relative paths are taken\n"
    "                         from the working folder); - reads standard input\n"
    "  --skip-done            leave out the inputs whose every output exists under its final\n"
    "                         name (a restarted run finishes the rest); not with a time\n"
    "                         prefix in the names (is_testing_audio), sample mode, ensembles\n"
    "                         or a vocal splitter\n"
    "  --summary FILE         write what the run did as one JSON document: the inputs done,\n"
    "                         skipped as done and failed (with the reason), the outputs with\n"
    "                         their sizes, the wall time, the model and the settings\n";

// The braced placeholders are filled in by shard_line through replace_all.
constexpr std::string_view kShardLine = "Shard {K}/{N} (from {ORIGIN}): {n} of {T} inputs\n";
constexpr std::string_view kSkippedLine = "Done already, skipped: ";
constexpr std::string_view kNothingLeftShard = "Nothing to separate: this shard has no inputs\n";
constexpr std::string_view kNothingLeft = "Nothing to separate: every input is done already\n";

namespace {

// Searches again from the start after each replacement, so every occurrence of the key is
// replaced.
void replace_all(std::string& s, std::string_view key, const std::string& value) {
    for (std::size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
}

// Accepts only a text that is entirely a decimal number from `lowest` up to the int maximum; an
// empty text, spaces, a plus sign or trailing characters throw with `what` naming the source. For
// example "3" with lowest 1 gives 3, while "3x" and "0" throw.
int whole(const std::string& what, std::string_view text, int lowest) {
    long long n = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, n);
    // Parsing into long long lets a value above the int range be reported as out of range rather
    // than wrap.
    if (text.empty() || ec != std::errc() || p != end || n < lowest || n > std::numeric_limits<int>::max())
        throw InvalidInputError(what + " takes a whole number from " + std::to_string(lowest) + ", got \"" +
                                std::string(text) + "\"");
    return static_cast<int>(n);
}

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        // The lead byte gives the number of continuation bytes and the payload bits; for example
        // 0xC3 0xA9 gives n = 1 and cp = (0x03 << 6) | 0x29 = 0xE9, which is accepted.
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the string is refused.
        if (i + static_cast<std::size_t>(n) >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms decode below their length's minimum: 0xC0 0x80 gives cp 0 with n = 1,
        // under 0x80, so it is refused.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(n) + 1;
    }
    return true;
}

// The current time in UTC as YYYY-MM-DDTHH:MM:SSZ; gmtime_r is the POSIX form that writes into the
// caller's struct.
std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Each file with its size in bytes; any file whose size cannot be read is left out of the list.
nlohmann::ordered_json files_json(const std::vector<fs::path>& files) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        if (ec) continue;  // written, then replaced (a WAV converted to FLAC or MP3)
        list.push_back({{"path", f.string()}, {"bytes", size}});
    }
    return list;
}

nlohmann::ordered_json input_json(const NumberedInput& input) {
    return {{"input", input.path}, {"number", input.number}};
}

}  // namespace

// Returns false for an option that is not a batch option, so the caller can try others; `value` is
// called only for options that take one. Empty values for --inputs-from and --summary are refused.
bool parse_batch_option(const std::string& option, const std::function<std::string()>& value, BatchArgs& args) {
    if (option == "--shard") {
        const std::string v = value();
        parse_shard(v);  // refused here, before anything is read
        args.shard = v;
    } else if (option == "--shard-count") {
        // A share count must be at least 1.
        args.shard_count = whole("--shard-count", value(), 1);
    } else if (option == "--inputs-from") {
        const std::string v = value();
        if (v.empty()) throw InvalidInputError("--inputs-from takes a file, or - for standard input");
        // Repeated --inputs-from options accumulate; the files are read only later, in
        // finish_batch_args.
        args.inputs_from.push_back(v);
    } else if (option == "--skip-done") {
        args.skip_done = true;
    } else if (option == "--summary") {
        const std::string v = value();
        if (v.empty()) throw InvalidInputError("--summary takes a file name");
        args.summary = fs::path(v);
    } else {
        return false;
    }
    return true;
}

// Checks what can only be judged once every option is seen, then reads each --inputs-from list in
// the given order and appends its paths to `inputs`. The summary's folder is checked here, before
// any input is read, rather than when the summary is written at the end.
void finish_batch_args(BatchArgs& args, std::vector<std::string>& inputs, std::istream& stdin_stream) {
    if (args.shard && args.shard_count)
        throw InvalidInputError("--shard-count goes with an index from the environment, not with --shard");
    // Standard input can only be read through once.
    if (std::count(args.inputs_from.begin(), args.inputs_from.end(), "-") > 1)
        throw InvalidInputError("--inputs-from - (standard input) can be given once");
    if (args.summary) {
        std::error_code ec;
        const fs::path folder = args.summary->has_parent_path() ? args.summary->parent_path() : fs::path(".");
        // With an error code, is_directory returns false on errors, so an unreadable path is
        // treated as not a folder.
        if (fs::is_directory(*args.summary, ec))
            throw InvalidInputError("--summary " + args.summary->string() + " is a folder; give a file name");
        if (!fs::is_directory(folder, ec))
            throw FileMissingError("--summary " + args.summary->string() + ": no folder " + folder.string());
    }
    for (const std::string& file : args.inputs_from) {
        std::vector<std::string> listed;
        if (file == "-") {
            listed = read_input_list(stdin_stream, "standard input");
        } else {
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) throw FileMissingError("--inputs-from: no file " + file);
            std::ifstream in(file, std::ios::binary);
            if (!in) throw FileMissingError("--inputs-from: cannot read " + file);
            listed = read_input_list(in, file);
        }
        inputs.insert(inputs.end(), listed.begin(), listed.end());
    }
}

// Splits at the first slash: "2/5" gives index 2 of 5, "5/5" throws because shares run from 0 to
// N-1, "2" throws for lack of a slash, and "1/2/3" throws because "2/3" is not a whole number.
Shard parse_shard(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw InvalidInputError("--shard takes K/N (share K of N, K from 0 to N-1), got \"" + text + "\"");
    const std::string_view all(text);
    Shard s;
    s.index = whole("--shard K/N: K", all.substr(0, slash), 0);
    s.count = whole("--shard K/N: N", all.substr(slash + 1), 1);
    if (s.index >= s.count)
        throw InvalidInputError("--shard " + text + ": K must be less than N (shares are numbered from 0)");
    s.origin = "--shard";
    return s;
}

// The share comes from --shard first, then SLURM_ARRAY_TASK_ID, then JOB_COMPLETION_INDEX; with
// none of them the result is nullopt and the whole batch is run, but a --shard-count with no index
// to go with it throws. `env` returns null for an unset variable.
std::optional<Shard> choose_shard(const BatchArgs& args, const std::function<const char*(const char*)>& env) {
    if (args.shard) return parse_shard(*args.shard);
    auto var = [&](const char* name) -> std::optional<std::string> {
        const char* v = env(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    Shard s;
    if (const auto id = var("SLURM_ARRAY_TASK_ID")) {
        s.origin = "SLURM_ARRAY_TASK_ID";
        s.index = whole("SLURM_ARRAY_TASK_ID", *id, 0);
        // A given --shard-count overrides SLURM_ARRAY_TASK_COUNT and skips the check of where the
        // array starts.
        if (args.shard_count) {
            s.count = *args.shard_count;
        } else {
            const auto count = var("SLURM_ARRAY_TASK_COUNT");
            if (!count)
                throw InvalidInputError("SLURM_ARRAY_TASK_ID is set without SLURM_ARRAY_TASK_COUNT; give --shard-count N");
            s.count = whole("SLURM_ARRAY_TASK_COUNT", *count, 1);
            // A task resubmitted on its own is an array of one: its index says nothing about
            // the original array, so the share count must then be given.
            const auto min = var("SLURM_ARRAY_TASK_MIN");
            // For example SLURM_ARRAY_TASK_MIN=1 with a count of 4 throws, suggesting --array=0-3.
            if (min && whole("SLURM_ARRAY_TASK_MIN", *min, 0) != 0)
                throw InvalidInputError("the Slurm array starts at " + *min +
                                        "; number it from 0 (--array=0-" + std::to_string(s.count - 1) +
                                        ") or give --shard-count N");
        }
    } else if (const auto index = var("JOB_COMPLETION_INDEX")) {
        s.origin = "JOB_COMPLETION_INDEX";
        s.index = whole("JOB_COMPLETION_INDEX", *index, 0);
        // For an Indexed Job the count is never taken from the environment.
        if (!args.shard_count)
            throw InvalidInputError("JOB_COMPLETION_INDEX is set; give the job's completions as --shard-count N");
        s.count = *args.shard_count;
    } else {
        if (args.shard_count)
            throw InvalidInputError("--shard-count needs SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX; "
                                    "outside a scheduler give --shard K/N");
        return std::nullopt;
    }
    // Indexes from the environment bypass parse_shard's check, so it is repeated here;
    // SLURM_ARRAY_TASK_ID=4 with 4 shares throws.
    if (s.index >= s.count)
        throw InvalidInputError(s.origin + " is " + std::to_string(s.index) + ", not less than the " +
                                std::to_string(s.count) + " shares (shares are numbered from 0)");
    return s;
}

// One path per line: a trailing carriage return is dropped and blank lines are skipped, while a
// line holding a NUL or invalid UTF-8 throws with its 1-based number, counted with the blank
// lines. A read error (bad, not end of file) throws after the loop.
std::vector<std::string> read_input_list(std::istream& in, const std::string& name) {
    std::vector<std::string> paths;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (n == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);  // a byte-order mark
        if (line.empty()) continue;
        if (line.find('\0') != std::string::npos || !valid_utf8(line))
            throw InvalidInputError("--inputs-from " + name + ": line " + std::to_string(n) + " is not UTF-8 text");
        paths.push_back(line);
    }
    if (in.bad()) throw InvalidInputError("--inputs-from " + name + ": read error");
    return paths;
}

// Normalises each path lexically, so "a/./b.wav" and "a/b.wav" become one input, then sorts,
// removes duplicates and numbers from 1. The numbers depend only on the whole list, so every shard
// gives the same input the same number; {"b.wav", "a.wav", "b.wav"} gives a.wav 1 and b.wav 2.
std::vector<NumberedInput> number_inputs(const std::vector<std::string>& inputs) {
    std::vector<std::string> sorted;
    sorted.reserve(inputs.size());
    for (const auto& p : inputs) sorted.push_back(fs::path(p).lexically_normal().string());
    // byte order: std::string compares its chars as unsigned, which for UTF-8 is code-point order
    std::sort(sorted.begin(), sorted.end());
    // std::unique removes only neighbouring duplicates, which is why it follows the sort.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<NumberedInput> out;
    out.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) out.push_back({sorted[i], static_cast<int>(i + 1)});
    return out;
}

// Takes every count-th entry starting at the index: with 10 inputs, share 1 of 3 gets positions 1,
// 4 and 7, numbered 2, 5 and 8. An index past the end gives an empty share.
std::vector<NumberedInput> shard_inputs(const std::vector<NumberedInput>& batch, const Shard& shard) {
    std::vector<NumberedInput> out;
    for (std::size_t i = static_cast<std::size_t>(shard.index); i < batch.size(); i += static_cast<std::size_t>(shard.count))
        out.push_back(batch[i]);
    return out;
}

// Returns why --skip-done cannot be used with these settings, or nullopt; in the refused cases the
// output names cannot be rebuilt from the settings, so expected_outputs would predict the wrong
// files.
std::optional<std::string> skip_done_problem(const SettingsMap& settings, const std::vector<ModelDataPtr>& records,
                                             bool is_ensemble) {
    if (settings.flag("is_testing_audio"))
        return "--skip-done cannot be used with is_testing_audio: the time prefix makes every run's names new";
    if (settings.flag("model_sample_mode"))
        return "--skip-done cannot be used with sample mode: the names depend on each clip's length";
    // The code below reads records.front(), so exactly one record is required.
    if (is_ensemble || records.size() != 1)
        return "--skip-done cannot be used with an ensemble: give one model";
    const ModelData& r = *records.front();
    if (r.is_vocal_split_model_activated || r.vocal_split_model)
        return "--skip-done cannot be used with a vocal splitter (is_set_vocal_splitter)";
    // With both flags expected_outputs lists no stems, and outputs_complete would then never count
    // an input as done.
    if (r.is_primary_stem_only && r.is_secondary_stem_only)
        return "--skip-done: --primary-only and --secondary-only together write nothing";
    return std::nullopt;
}

// Rebuilds one input's output names as "<number>_<input stem>[_<model>]_(<stem>).wav" in
// export_path, or in export_path/<model>/<input stem> with is_create_model_folder, with ".wav"
// swapped by converted_path for the save format. Input "in/song.mp3" numbered 3, model "M",
// is_add_model_name on and format MP3 give "3_song_M_(X).mp3" for a stem X.
std::vector<fs::path> expected_outputs(const ModelData& r, const SettingsMap& settings, const NumberedInput& input) {
    const fs::path file(input.path);
    const std::string model = r.model_basename.value_or("");
    const std::string name = file.stem().string();
    std::string base = std::to_string(input.number) + "_" + name;
    if (settings.flag("is_add_model_name")) base += "_" + model;
    fs::path folder(settings.text("export_path"));
    if (settings.flag("is_create_model_folder")) folder = folder / model / name;

    std::vector<std::string> stems;
    const bool demucs = r.process_method == DEMUCS_ARCH_TYPE;
    // A multi-stem model writing all stems gives one file per source in its list.
    if (demucs && r.demucs_stems == ALL_STEMS) {
        stems = r.demucs_source_list;
    } else if (r.is_mdx_c && r.mdxnet_stem_select == ALL_STEMS && r.mdx_stem_count > 2) {
        stems = r.mdx_model_stems;
    } else {
        // Otherwise the secondary stem, plus an extra instrumental-mix stem for a Demucs
        // pre-process model, then the primary stem.
        if (!r.is_primary_stem_only) {
            stems.push_back(r.secondary_stem);
            if (demucs && r.is_demucs_pre_proc_model_inst_mix && r.pre_proc_model)
                stems.push_back(r.secondary_stem + " " + std::string(INST_STEM));
        }
        if (!r.is_secondary_stem_only) stems.push_back(r.primary_stem);
    }
    std::vector<fs::path> out;
    for (const std::string& stem : stems) {
        const fs::path wav = folder / (base + "_(" + stem + ").wav");
        const bool deverb = r.is_deverb_vocals && (r.deverb_vocal_opt == stem ||
                                                   (r.deverb_vocal_opt == DEVERB_ALL && stem == VOCAL_STEM));
        // A de-reverbed stem adds two more files, each named from the WAV path without ".wav" plus
        // its suffix.
        if (deverb) {
            const std::string s = wav.string();
            // Dropping 4 characters removes the ".wav" that the path was built with above.
            const std::string stemless = s.substr(0, s.size() - 4);
            out.push_back(audio::converted_path(stemless + std::string(DEVERBED_SUFFIX), r.save_format));
            out.push_back(audio::converted_path(stemless + std::string(REVERB_ONLY_SUFFIX), r.save_format));
        }
        out.push_back(audio::converted_path(wav, r.save_format));
    }
    return out;
}

// An input counts as done only when every expected output is a non-empty regular file; an empty
// list counts as not done, and any error reading a file's status counts as missing.
bool outputs_complete(const std::vector<fs::path>& outputs) {
    if (outputs.empty()) return false;
    for (const auto& p : outputs) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) == 0 || ec) return false;
    }
    return true;
}

// For example share 1 of 3 from --shard with 4 of 10 inputs gives "Shard 1/3 (from --shard): 4 of
// 10 inputs".
std::string shard_line(const Shard& shard, std::size_t inputs_in_shard, std::size_t inputs_listed) {
    std::string line(kShardLine);
    replace_all(line, "{K}", std::to_string(shard.index));
    replace_all(line, "{N}", std::to_string(shard.count));
    replace_all(line, "{ORIGIN}", shard.origin);
    replace_all(line, "{n}", std::to_string(inputs_in_shard));
    replace_all(line, "{T}", std::to_string(inputs_listed));
    return line;
}

std::string skipped_line(const NumberedInput& input) {
    return std::string(kSkippedLine) + "\"" + input.path + "\"\n";
}

// With --skip-done the message says every input is done, even in a shard; the shard wording is
// used only without --skip-done.
std::string nothing_left_line(bool is_shard, bool is_skip_done) {
    return std::string(is_skip_done ? kNothingLeft : is_shard ? kNothingLeftShard : kNothingLeft);
}

// Compares the files expected_outputs predicted with those an input wrote and returns a warning
// for the first difference either way: a predicted file not written makes a restart redo the
// input, and an unpredicted one lets a restart take an unfinished input as done.
std::optional<std::string> expected_outputs_mismatch(const std::vector<fs::path>& expected,
                                                     const std::vector<fs::path>& written) {
    for (const auto& e : expected)
        if (std::find(written.begin(), written.end(), e) == written.end())
            return "--skip-done expected \"" + e.string() +
                   "\", which this run did not write: a restart will separate these inputs again";
    for (const auto& w : written)
        if (std::find(expected.begin(), expected.end(), w) == expected.end())
            return "--skip-done does not check \"" + w.string() +
                   "\", which this run wrote: a restart may take an input as done before it is";
    return std::nullopt;
}

// ---- the summary --------------------------------------------------------------------------

RunSummary::RunSummary() : start_(std::chrono::steady_clock::now()), started_utc_(utc_now()) {}

// A failed hostname lookup is stored as an empty name, "shard" is null when the run is not
// sharded, null records are skipped, and a model without a basename is listed under model_name.
void RunSummary::set_context(std::vector<std::string> arguments, std::optional<Shard> shard, std::size_t inputs_listed,
                             std::size_t inputs_in_shard, const std::vector<ModelDataPtr>& records,
                             const SettingsMap& settings) {
    std::lock_guard lock(m_);
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
    // cut short.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    context_["program"] = std::string("Sonaris ") + VERSION;
    context_["arguments"] = std::move(arguments);
    context_["host"] = host;
    context_["pid"] = static_cast<long long>(::getpid());
    context_["shard"] = shard ? nlohmann::ordered_json{{"index", shard->index}, {"count", shard->count},
                                                       {"from", shard->origin}}
                              : nlohmann::ordered_json();
    context_["inputs_listed"] = inputs_listed;
    context_["inputs_in_shard"] = inputs_in_shard;
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& r : records) {
        if (!r) continue;
        models.push_back({{"process_method", r->process_method},
                          {"name", r->model_basename.value_or(r->model_name)},
                          {"path", r->model_path.string()},
                          {"hash", r->model_hash.value_or("")},
                          {"primary_stem", r->primary_stem},
                          {"secondary_stem", r->secondary_stem}});
    }
    context_["models"] = std::move(models);
    context_["settings"] = settings.to_json();
}

void RunSummary::skipped_as_done(const NumberedInput& input, const std::vector<fs::path>& outputs) {
    std::lock_guard lock(m_);
    nlohmann::ordered_json j = input_json(input);
    j["outputs"] = files_json(outputs);
    skipped_.push_back(std::move(j));
}

// Collects, once each, the files the current input writes until finished or ended takes them, so
// calls for an input must come before its finished.
void RunSummary::written(const fs::path& file) {
    std::lock_guard lock(m_);
    if (std::find(pending_.begin(), pending_.end(), file) == pending_.end()) pending_.push_back(file);
}

// An empty reason files the input as done, any other as failed, with the files gathered since the
// last finish. last_ keeps only those still present as regular files, which drops a WAV replaced
// by its conversion.
void RunSummary::finished(const NumberedInput& input, const std::string& reason) {
    std::lock_guard lock(m_);
    nlohmann::ordered_json j = input_json(input);
    if (!reason.empty()) j["reason"] = reason;
    j["outputs"] = files_json(pending_);
    (reason.empty() ? done_ : failed_).push_back(std::move(j));
    finished_numbers_.insert(input.number);
    last_.clear();
    for (const auto& f : pending_) {
        std::error_code ec;
        if (fs::is_regular_file(f, ec)) last_.push_back(f);
    }
    pending_.clear();
}

std::vector<fs::path> RunSummary::last_outputs() const {
    std::lock_guard lock(m_);
    return last_;
}

// Each input of run_inputs not yet finished is listed as not processed; the first of them in that
// order is taken as the one being separated when the run stopped and gets the files written so
// far. The wall time uses the steady clock, so changes to the system clock do not affect it.
void RunSummary::ended(const std::vector<NumberedInput>& run_inputs, const std::string& result, int exit_status,
                       const std::string& cause) {
    std::lock_guard lock(m_);
    bool first = true;
    for (const auto& input : run_inputs) {
        if (finished_numbers_.count(input.number)) continue;
        nlohmann::ordered_json j = input_json(input);
        // the input being separated when a stop came: what it had written so far
        if (first && !pending_.empty()) j["outputs"] = files_json(pending_);
        first = false;
        not_reached_.push_back(std::move(j));
    }
    pending_.clear();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    end_ = {{"result", result}, {"exit_status", exit_status}, {"cause", cause}, {"started", started_utc_},
            {"finished", utc_now()}, {"wall_seconds", wall}};
}

// ordered_json keeps insertion order, so the end fields come first, then the context, then the
// four input lists.
nlohmann::ordered_json RunSummary::document() const {
    std::lock_guard lock(m_);
    nlohmann::ordered_json j = end_;
    for (const auto& [k, v] : context_.items()) j[k] = v;
    j["done"] = done_;
    j["skipped_as_done"] = skipped_;
    j["failed"] = failed_;
    j["not_processed"] = not_reached_;
    return j;
}

void RunSummary::write(const fs::path& path) const {
    // The replace handler turns invalid UTF-8 in paths or settings into replacement characters
    // instead of throwing during the dump.
    const std::string text = document().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    // The summary is written under a temporary name and renamed, so it appears only complete; on
    // either failure the temporary file is removed before throwing.
    const fs::path part = part_file_path(path);
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(part, ec);
            throw SonarisError("could not write the summary " + path.string());
        }
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) {
        fs::remove(part, ec);
        throw SonarisError("could not write the summary " + path.string() + ": " + ec.message());
    }
}

}  // namespace snx::cli
