#pragma once
// Checking the chosen inputs outside a run: every file is decoded at its start (or a
// sample clip of it is cut into a folder); the files that fail are collected with one
// report for the error log. Also the removal rules of the input list.
//
// Threads: verify_inputs is synchronous and touches no shared state; it may run on any
// thread. `stop` is read before each file, so another thread can end a check early: no
// further file is tested and no report is made. `progress` is called on the calling thread.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace snx {

enum class InputCheckMode {
    Verify,   // decode the first seconds of each file
    Samples,  // cut a sample clip of each file into the sample folder
};

struct InputCheckRequest {
    std::vector<std::string> files;
    InputCheckMode mode = InputCheckMode::Verify;
    std::filesystem::path sample_folder;  // Samples only; created when missing
    int sample_seconds = 30;              // Samples only: clip length
};

struct InputCheckResult {
    bool stopped = false;
    std::size_t checked = 0;           // files tested before the end or the stop
    std::vector<std::string> broken;   // the files that failed, in input order
    std::string report;                // the verification report; empty when stopped or none failed
};

// Called before file `k` (from 1) of `n` is tested.
using InputCheckProgress = std::function<void(std::size_t k, std::size_t n)>;

InputCheckResult verify_inputs(const InputCheckRequest& request, const std::atomic<bool>& stop,
                               const InputCheckProgress& progress = {});

// The paths of `paths` at the given rows (out-of-range rows are ignored), or with `keep`
// every path not at those rows, removed from `paths`. Returns the removed paths in order.
std::vector<std::string> remove_input_rows(std::vector<std::string>& paths, const std::vector<int>& rows, bool keep);

// Removes every occurrence of the given paths; returns how many entries went.
std::size_t remove_input_paths(std::vector<std::string>& paths, const std::vector<std::string>& remove);

}  // namespace snx
