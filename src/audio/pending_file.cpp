#include "audio/pending_file.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include "core/errors.h"

namespace snx::audio {

namespace fs = std::filesystem;

namespace {
std::atomic<unsigned long> g_counter{0};
}

PendingFile::PendingFile(fs::path target) : target_(std::move(target)) {
    std::error_code ec;
    const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
        throw AudioWriteError("Could not write \"" + target_.string() +
                              "\": the folder does not exist");
    std::string name(1, '.');
    name.append(target_.filename().string());
    name.append(1, '.');
    name.append(std::to_string(::getpid()));
    name.append(1, '-');
    name.append(std::to_string(g_counter.fetch_add(1)));
    name.append(".part");
    temp_ = folder / name;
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
    committed_ = true;
}

}  // namespace snx::audio
