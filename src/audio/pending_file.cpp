/*
 * Builds a PendingFile's temporary name beside its target, removes that file on destruction unless
 * commit() renamed it onto the target, and reports each commit to one process-wide observer.
 */
#include "audio/pending_file.h"

#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/part_files.h"

namespace snx::audio {

namespace fs = std::filesystem;

namespace {
std::function<void(const fs::path&)>& commit_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}
}  // namespace

void set_commit_observer(std::function<void(const fs::path& target)> observer) {
    commit_observer() = std::move(observer);
}

PendingFile::PendingFile(fs::path target) : target_(std::move(target)) {
    std::error_code ec;
    // A bare file name means the working folder; checking the folder here makes the failure name
    // the target before anything is written.
    const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
        throw AudioWriteError("Could not write \"" + target_.string() +
                              "\": the folder does not exist");
    temp_ = part_file_path(target_);
}

PendingFile::~PendingFile() {
    if (!committed_) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}

void PendingFile::commit() {
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec)
        throw AudioWriteError("Could not write \"" + target_.string() + "\": " + ec.message());
    // Set only after the rename succeeds, so a failed rename leaves the temporary file for the
    // destructor to remove.
    committed_ = true;
    // The observer runs after the rename, on the committing thread.
    if (const auto& observer = commit_observer()) observer(target_);
}

}  // namespace snx::audio
