#pragma once
// Outputs are never half-written: a PendingFile is a temporary name in the target's own
// folder; the data is written there and commit() renames it onto the target. If commit()
// is never reached (an error, an exception) the temporary file is removed.

#include <filesystem>
#include <functional>
#include <vector>

#include "core/part_files.h"

namespace snx::audio {

class PendingFile {
public:
    explicit PendingFile(std::filesystem::path target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Where to write: hidden name beside the target, unique per process and call.
    const std::filesystem::path& temp() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }

    // Renames the temporary file onto the target (replacing it). Throws AudioWriteError
    // naming the target when that fails.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

// Called with the target after each commit, on the thread that committed (so a caller can
// account for the files a run wrote). One observer per process; an empty function removes
// it. Set it before the writes start.
void set_commit_observer(std::function<void(const std::filesystem::path& target)> observer);

// Removes the temporary files that killed processes left in a folder (see part_files.h).
using snx::remove_stale_parts;

}  // namespace snx::audio
