#include "core/part_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace snx {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_counter{0};

// The pid in ".<name>.<pid>-<n>.part", or 0 when the name is not of that form.
pid_t part_owner(const std::string& name) {
    constexpr std::string_view kSuffix = ".part";
    if (name.size() < 2 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) return 0;
    const std::string_view core(name.data() + 1, name.size() - 1 - kSuffix.size());  // "<name>.<pid>-<n>"
    const std::size_t dash = core.rfind('-');
    const std::size_t dot = core.rfind('.', dash == std::string_view::npos ? 0 : dash);
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot == 0 || dot + 1 >= dash ||
        dash + 1 >= core.size())
        return 0;
    for (char c : core.substr(dash + 1))
        if (c < '0' || c > '9') return 0;
    long pid = 0;
    const auto digits = core.substr(dot + 1, dash - dot - 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || p != digits.data() + digits.size() || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

fs::path part_file_path(const fs::path& target) {
    std::string name(1, '.');
    name.append(target.filename().string());
    name.append(1, '.');
    name.append(std::to_string(::getpid()));
    name.append(1, '-');
    name.append(std::to_string(g_counter.fetch_add(1)));
    name.append(".part");
    return (target.has_parent_path() ? target.parent_path() : fs::path(".")) / name;
}

std::vector<fs::path> remove_stale_parts(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code fec;
        if (!entry.is_regular_file(fec)) continue;
        const pid_t pid = part_owner(entry.path().filename().string());
        if (pid == 0 || pid == ::getpid() || process_alive(pid)) continue;
        if (fs::remove(entry.path(), fec)) removed.push_back(entry.path());
    }
    return removed;
}

}  // namespace snx
