#pragma once
// Large batches on a cluster scheduler: one share ("shard") of a batch per worker, input
// lists read from a file, a restart that skips the inputs an earlier run finished, and a
// JSON summary of each run for the driver that checks a whole job array.
//
// A shard is taken from the batch's inputs sorted by their path (bytes, after expansion of
// folders and with duplicates dropped), input i (from 0) going to shard i mod N. Every
// worker sees the same sorted list whatever order its file system lists folders in, so the
// shards are a partition of the batch. Each input keeps the number it has in the whole
// sorted list for its output names, so the outputs of N workers are named as one run over
// everything would name them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model_data.h"
#include "core/settings.h"

namespace snx::cli {

// Shard K of N, K from 0.
struct Shard {
    int index = 0;
    int count = 1;
    std::string origin;  // what gave it: "--shard", "SLURM_ARRAY_TASK_ID" or "JOB_COMPLETION_INDEX"
};

struct BatchArgs {
    std::optional<std::string> shard;       // --shard K/N
    std::optional<int> shard_count;         // --shard-count N
    std::vector<std::string> inputs_from;   // --inputs-from FILE, in the order given
    bool skip_done = false;                 // --skip-done
    std::optional<std::filesystem::path> summary;  // --summary FILE
};

extern const char* const kBatchUsage;

// Reads a batch option `option` (its value through `value`). False when it is not one.
// Throws InvalidInputError for a malformed value.
bool parse_batch_option(const std::string& option, const std::function<std::string()>& value, BatchArgs& args);

// Checks the options that can be checked before anything is read (throws InvalidInputError
// or FileMissingError) and appends the inputs of the --inputs-from lists to `inputs`;
// `stdin_stream` is read for "-".
void finish_batch_args(BatchArgs& args, std::vector<std::string>& inputs, std::istream& stdin_stream);

// "K/N" with 0 <= K < N; throws InvalidInputError.
Shard parse_shard(const std::string& text);

// The shard of this run: --shard, else SLURM_ARRAY_TASK_ID (of an array numbered from 0)
// with --shard-count or SLURM_ARRAY_TASK_COUNT, else JOB_COMPLETION_INDEX with
// --shard-count; none when neither is set. `env` looks a variable up (null when unset).
// Throws InvalidInputError when the variables cannot name a shard.
std::optional<Shard> choose_shard(const BatchArgs& args, const std::function<const char*(const char*)>& env);

// The paths of an input list file: one a line, UTF-8, "\r\n" or "\n" line ends; empty lines
// are left out. Throws InvalidInputError naming the first line that is not UTF-8.
std::vector<std::string> read_input_list(std::istream& in, const std::string& name);

struct NumberedInput {
    std::string path;
    int number = 0;  // from 1, in the sorted batch
};
// The batch sorted by path (byte order), duplicates dropped, numbered from 1.
std::vector<NumberedInput> number_inputs(const std::vector<std::string>& inputs);
// The inputs of one shard, in the batch's order.
std::vector<NumberedInput> shard_inputs(const std::vector<NumberedInput>& batch, const Shard& shard);

// Why outputs cannot be known before the run with these settings (a time in the names, a
// sample clip, several models or a vocal splitter), or none.
std::optional<std::string> skip_done_problem(const SettingsMap& settings, const std::vector<ModelDataPtr>& records,
                                             bool is_ensemble);

// The files a run of `record` writes for `input`: its stems under the names and in the
// folder the driver gives them, in the chosen format, with the de-reverb side outputs.
std::vector<std::filesystem::path> expected_outputs(const ModelData& record, const SettingsMap& settings,
                                                    const NumberedInput& input);

// True when every path is a file of at least one byte (outputs appear under their final
// name only when complete). False for an empty list.
bool outputs_complete(const std::vector<std::filesystem::path>& outputs);

// Console lines: the share this run takes, an input left out as done, a run left with
// nothing to separate.
std::string shard_line(const Shard& shard, std::size_t inputs_in_shard, std::size_t inputs_listed);
std::string skipped_line(const NumberedInput& input);
std::string nothing_left_line(bool is_shard, bool is_skip_done);

// Why a restart would not recognise an input as done, given the outputs expected of it and
// those its run wrote (an expected one missing, or one written that is not expected); none
// when they agree.
std::optional<std::string> expected_outputs_mismatch(const std::vector<std::filesystem::path>& expected,
                                                     const std::vector<std::filesystem::path>& written);

// What a run did, input by input, and its JSON document. Recording methods may be called
// from the run's worker thread.
class RunSummary {
public:
    RunSummary();  // the run's wall time starts here

    void set_context(std::vector<std::string> arguments, std::optional<Shard> shard, std::size_t inputs_listed,
                     std::size_t inputs_in_shard, const std::vector<ModelDataPtr>& records, const SettingsMap& settings);
    void skipped_as_done(const NumberedInput& input, const std::vector<std::filesystem::path>& outputs);
    // A file the run committed (written and renamed onto its name).
    void written(const std::filesystem::path& file);
    // The input the run finished with; its outputs are the files written since the last one.
    void finished(const NumberedInput& input, const std::string& reason);
    // The files written for the input being separated when the run ended, and the inputs
    // it did not reach.
    void ended(const std::vector<NumberedInput>& run_inputs, const std::string& result, int exit_status,
               const std::string& cause);
    // The outputs written for the last finished input (existing files only).
    std::vector<std::filesystem::path> last_outputs() const;

    nlohmann::ordered_json document() const;
    // Writes the document to `path` through a temporary name. Throws AudioWriteError-like
    // SonarisError when it cannot.
    void write(const std::filesystem::path& path) const;

private:
    mutable std::mutex m_;
    std::chrono::steady_clock::time_point start_;
    std::string started_utc_;
    nlohmann::ordered_json context_ = nlohmann::ordered_json::object();
    nlohmann::ordered_json done_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json skipped_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json failed_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json not_reached_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json end_ = nlohmann::ordered_json::object();
    std::vector<std::filesystem::path> pending_;  // written since the last finished input
    std::vector<std::filesystem::path> last_;
    std::set<int> finished_numbers_;
};

}  // namespace snx::cli
