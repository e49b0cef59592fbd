#include "core/part_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace snx {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_counter{0};

// This computer's mark in part names: 8 hex digits of a hash of its host name. Output
// folders shared between computers (a cluster's workers) hold the parts of processes that
// run elsewhere; a pid is only meaningful on the computer that wrote the part.
const std::string& host_mark() {
    static const std::string mark = [] {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (const char* c = host; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
        char text[9];
        std::snprintf(text, sizeof text, "%08x", h);
        return std::string(text);
    }();
    return mark;
}

struct PartOwner {
    pid_t pid = 0;           // 0: the name is not a part name
    std::string_view host;   // empty for the names without a host mark (this computer's)
};

// The owner in ".<name>.<pid>-<n>.h<host>.part" or ".<name>.<pid>-<n>.part".
PartOwner part_owner(const std::string& name) {
    constexpr std::string_view kSuffix = ".part";
    if (name.size() < 2 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) return {};
    std::string_view core(name.data() + 1, name.size() - 1 - kSuffix.size());  // "<name>.<pid>-<n>[.h<host>]"
    std::string_view host;
    if (const std::size_t mark = core.rfind(".h"); mark != std::string_view::npos && core.size() - mark == 10 &&
                                                   core.substr(mark + 2).find_first_not_of("0123456789abcdef") ==
                                                       std::string_view::npos) {
        host = core.substr(mark + 2);
        core = core.substr(0, mark);
    }
    const std::size_t dash = core.rfind('-');
    const std::size_t dot = core.rfind('.', dash == std::string_view::npos ? 0 : dash);
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot == 0 || dot + 1 >= dash ||
        dash + 1 >= core.size())
        return {};
    for (char c : core.substr(dash + 1))
        if (c < '0' || c > '9') return {};
    long pid = 0;
    const auto digits = core.substr(dot + 1, dash - dot - 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || p != digits.data() + digits.size() || pid <= 0) return {};
    return {static_cast<pid_t>(pid), host};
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
    name.append(".h").append(host_mark());
    name.append(".part");
    return (target.has_parent_path() ? target.parent_path() : fs::path(".")) / name;
}

std::vector<fs::path> remove_stale_parts(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code fec;
        if (!entry.is_regular_file(fec)) continue;
        const std::string name = entry.path().filename().string();
        const PartOwner owner = part_owner(name);
        const pid_t pid = owner.pid;
        if (pid == 0 || (!owner.host.empty() && owner.host != host_mark())) continue;  // another computer's
        if (pid == ::getpid() || process_alive(pid)) continue;
        if (fs::remove(entry.path(), fec)) removed.push_back(entry.path());
    }
    return removed;
}

}  // namespace snx
