/*
 * Prepares and tidies the application base folder around a run, and answers questions about the
 * platform. platform_switches fixes the behaviour for each system, and platform() caches the
 * result for the running one. startup_housekeeping runs before the window: it migrates old model
 * folders through move_entries and resets the temporary folders. delete_temps and
 * remove_temp_folders clean up after downloads and at close. The housekeeping steps report through
 * print_to and carry on, except delete_temps, whose first error ends it. The other helpers read
 * the font choice, tune the allocator, count physical cores, spawn a new instance and replace
 * files through a part file that the start-up cleanup removes when a killed run leaves one.
 */
#include "core/startup.h"
#include "core/part_files.h"

#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/errors.h"
#include "core/version.h"

namespace fs = std::filesystem;

namespace snx {

PlatformSwitches platform_switches(OsKind os) {
    PlatformSwitches sw;
    sw.os = os;
    // The full tool list; Linux keeps only three of these five, dropping time stretch and pitch
    // change.
    const std::vector<std::string> all_tools = {std::string(MANUAL_ENSEMBLE), std::string(TIME_STRETCH),
                                                std::string(CHANGE_PITCH), std::string(ALIGN_INPUTS),
                                                std::string(MATCH_INPUTS)};
    switch (os) {
        case OsKind::Windows:
            sw.open_command = {};
            sw.right_click_button = 3;
            sw.update_extension = ".exe";
            sw.current_patch = PATCH;
            // Drive letters give 26 prefixes, "A:" through "Z:".
            for (char c = 'A'; c <= 'Z'; ++c) sw.drop_path_prefixes.push_back(std::string(1, c) + ":");
            sw.audio_tools = all_tools;
            sw.show_restart_button = true;
            sw.close_menu_on_next_click = false;
            break;
        case OsKind::MacOS:
            sw.open_command = {"open"};
            sw.right_click_button = 2;
            sw.update_extension = ".dmg";
            sw.current_patch = PATCH_MAC;
            sw.drop_path_prefixes = {"/Users/", "/Applications/", "/Library/", "/System/"};
            sw.audio_tools = all_tools;
            sw.show_restart_button = false;
            sw.close_menu_on_next_click = false;
            break;
        case OsKind::Linux:
            sw.open_command = {"xdg-open"};
            sw.right_click_button = 3;
            sw.update_extension = ".zip";
            sw.current_patch = PATCH_LINUX;
            sw.drop_path_prefixes = {"/home/", "/usr/"};
            sw.audio_tools = {std::string(MANUAL_ENSEMBLE), std::string(ALIGN_INPUTS),
                              std::string(MATCH_INPUTS)};
            sw.show_restart_button = false;
            sw.close_menu_on_next_click = true;
            break;
    }
    return sw;
}

OsKind current_os() {
#if defined(_WIN32)
    return OsKind::Windows;
#elif defined(__APPLE__)
    return OsKind::MacOS;
#else
    return OsKind::Linux;
#endif
}

const PlatformSwitches& platform() {
    // Built on the first call only; later calls return the same object, and the language
    // guarantees a single initialisation even when first calls run at the same time.
    static const PlatformSwitches sw = platform_switches(current_os());
    return sw;
}

fs::path executable_folder() {
    std::error_code ec;
    // /proc/self/exe exists only on Linux; where it cannot be read, the working folder stands in
    // as the base.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fs::current_path();
    return exe.parent_path();
}

namespace {

// Without a print function the text goes to standard error, so no report is lost.
void print_to(const PrintFn& print, const std::string& text) {
    if (print)
        print(text);
    else
        std::cerr << text << "\n";
}

void move_entries(const fs::path& from, const fs::path& to, const PrintFn& print) {
    std::error_code ec;
    // A missing old folder means there is nothing to migrate.
    if (!fs::is_directory(from, ec)) return;
    fs::create_directories(to, ec);
    for (const auto& entry : fs::directory_iterator(from, ec)) {
        const fs::path dest = to / entry.path().filename();
        std::error_code mec;
        // An entry whose name already exists at the destination stays in the old folder, so
        // nothing current is overwritten; the old folder is then not empty and is kept.
        if (fs::exists(dest, mec)) {
            print_to(print, "Not moved, already present: " + dest.string());
            continue;
        }
        fs::rename(entry.path(), dest, mec);
        if (mec) print_to(print, "Could not move " + entry.path().string() + ": " + mec.message());
    }
    if (fs::is_empty(from, ec)) fs::remove(from, ec);
}

}  // namespace

void migrate_old_folders(const fs::path& base, const PrintFn& print) {
    move_entries(base / "models/Main_Models", base / layout::TARN_MODELS, print);
    move_entries(base / "models/Demucs_Models/v3_repo", base / layout::DEMUCS_NEWER_REPO, print);
}

void remove_temp_folders(const fs::path& base, const PrintFn& print) {
    for (const char* d : {layout::ENSEMBLE_TEMPS, layout::SAMPLE_CLIPS}) {
        std::error_code ec;
        fs::remove_all(base / d, ec);
        if (ec) print_to(print, std::string("Could not remove ") + d + ": " + ec.message());
    }
}

void startup_housekeeping(const fs::path& base, const PrintFn& print) {
    std::error_code ec;
    fs::remove(base / layout::SPLASH_FILE, ec);
    migrate_old_folders(base, print);

    const fs::path demucs = base / layout::DEMUCS_MODELS;
    if (fs::is_directory(demucs, ec)) {
        for (const auto& entry : fs::directory_iterator(demucs, ec)) {
            std::error_code fec;
            // Only .yaml files directly in the Demucs folder are removed; subfolders such as the
            // repo folder are not entered.
            if (entry.is_regular_file(fec) && entry.path().extension() == ".yaml") {
                fs::remove(entry.path(), fec);
                if (fec) print_to(print, "Could not delete " + entry.path().string() + ": " + fec.message());
            }
        }
    }

    // Removing and then recreating gives each temporary folder an empty start; "img" in the base
    // folder is only removed, not recreated.
    for (const char* d : {layout::ENSEMBLE_TEMPS, layout::SAMPLE_CLIPS, "img"}) {
        std::error_code rec;
        fs::remove_all(base / d, rec);
        if (rec) print_to(print, std::string("Could not remove ") + d + ": " + rec.message());
    }
    for (const char* d : {layout::ENSEMBLE_TEMPS, layout::SAMPLE_CLIPS}) {
        std::error_code cec;
        fs::create_directories(base / d, cec);
        if (cec) print_to(print, std::string("Could not create ") + d + ": " + cec.message());
    }
}

void delete_temps(const fs::path& base, bool is_start_up,
                  const std::function<void(const std::exception&)>& on_error,
                  const PlatformSwitches& sw) {
    try {
        auto remove_file = [](const fs::path& p) {
            // Any failure in these calls jumps to the catch below, so the remaining files and
            // folders are left as they are.
            if (fs::is_regular_file(p)) fs::remove(p);  // throws filesystem_error
        };
        // For example, on Linux the update file is the patch name plus ".zip", directly in the
        // base folder.
        remove_file(base / (sw.current_patch + sw.update_extension));
        if (is_start_up) remove_stale_parts(base);  // a settings file half-written by a killed run
        // Outside start-up the splash file is removed here as well.
        if (!is_start_up) remove_file(base / layout::SPLASH_FILE);
        for (const fs::path& dir : {base, base / layout::TARN_MODELS, base / layout::MDX_MODELS,
                                   base / layout::DEMUCS_MODELS, base / layout::DEMUCS_NEWER_REPO}) {
            if (!fs::is_directory(dir)) continue;
            // Paths are collected first and removed after the iteration, so the folder is not
            // changed while it is being read.
            std::vector<fs::path> doomed;
            for (const auto& entry : fs::directory_iterator(dir)) {
                const auto ext = entry.path().extension();
                if (entry.is_regular_file() && (ext == ".aes" || ext == ".txt" || ext == ".tmp"))
                    doomed.push_back(entry.path());
            }
            for (const auto& p : doomed) fs::remove(p);
        }
    } catch (const std::exception& e) {
        if (on_error) on_error(e);
    }
}

std::pair<std::optional<std::string>, std::optional<fs::path>> font_checker(
    const fs::path& own_font_json, const PrintFn& print) {
    try {
        // No file means no own font: (none, none) is returned without a message.
        if (!fs::is_regular_file(own_font_json)) return {std::nullopt, std::nullopt};
        std::ifstream in(own_font_json, std::ios::binary);
        const auto j = nlohmann::json::parse(in);
        // font_name is required, and at() throws when it is missing, which ends in (none, none);
        // font_file is optional.
        const std::string name = j.at("font_name").get<std::string>();
        const std::string file = j.value("font_file", std::string());
        std::optional<fs::path> path;
        if (!file.empty()) {
            // a font file name, never a path out of the fonts folder
            const fs::path rel(file);
            // For example, "x.ttf" becomes <folder of the json>/fonts/other/x.ttf, while
            // "sub/x.ttf" or "/x.ttf" throws and gives (none, none).
            if (rel.has_parent_path() || rel.is_absolute() || file == "..")
                throw ConfigError("font_file must be a file name: " + file);
            path = own_font_json.parent_path() / "fonts" / "other" / rel;
        }
        return {name, path};
    } catch (const std::exception& e) {
        print_to(print, std::string("Could not read own_font.json: ") + e.what());
        return {std::nullopt, std::nullopt};
    }
}

void tune_process_memory() {
    // Keep freed memory of chunk-sized work in the process (refaulting fresh pages costs
    // more than the work on them), but map blocks of 64 MB and more separately: the
    // network's largest activations and the full-length waves would otherwise fragment
    // the heap, which then grew to twice the live memory over a 3-minute file.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // Freed space at the top of the heap goes back to the system only once it reaches 256 MB.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

int physical_cores(const fs::path& sysfs) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask limits which processors count; when it cannot be read, the hardware
    // concurrency (at least 1) is used and processor numbers are visited in order.
    const bool masked = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0;
    const int logical = masked ? CPU_COUNT(&set) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::set<std::string> cores;
    // Visits processor numbers until `logical` allowed ones are seen; a core's hyper-threads share
    // one siblings text, so the set holds one entry per core. For example, 8 allowed processors
    // whose lists read "0,4", "1,5", "2,6", "3,7" give 4.
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && seen < logical; ++cpu) {
        if (masked && !CPU_ISSET(cpu, &set)) continue;
        ++seen;
        std::ifstream in(sysfs / ("cpu" + std::to_string(cpu)) / "topology" / "thread_siblings_list");
        std::string siblings;
        // A single unreadable or empty siblings file gives up and returns the logical count.
        if (!std::getline(in, siblings) || siblings.empty()) return logical;
        cores.insert(siblings);
    }
    // The result never exceeds the logical count.
    return cores.empty() ? logical : static_cast<int>(std::min<std::size_t>(cores.size(), static_cast<std::size_t>(logical)));
}

extern "C" char** environ;

bool start_new_instance(const fs::path& base) {
    std::error_code ec;
    fs::path program = base / std::string(SPLASH_LAUNCHER);
    // Only Windows uses the launcher, and only when it is present; otherwise the running
    // executable is read from /proc/self/exe, and when that fails nothing starts and false is
    // returned.
    if (current_os() != OsKind::Windows || !fs::is_regular_file(program, ec)) {
        program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return false;
    }
    const std::string p = program.string();
    char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
    pid_t pid = 0;
    // The new process gets this process's environment and is not waited for; true only means that
    // spawning succeeded.
    return posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ) == 0;
}

void write_file_atomic(const fs::path& target, const std::string& data) {
    // named as the audio outputs' temporary files, so that the start-up removes one a
    // killed process left behind
    const fs::path tmp = part_file_path(target);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw AudioWriteError("cannot write " + tmp.string());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        // A failed write or flush removes the partial temporary file, leaving the target as it
        // was.
        if (!out) {
            out.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            throw SonarisError("writing " + target.string() + " failed (disk full?)");
        }
    }
    std::error_code ec;
    // The rename replaces the target in one step, so a reader sees either the old content or the
    // new one.
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code rec;
        fs::remove(tmp, rec);
        throw SonarisError("cannot replace " + target.string() + ": " + ec.message());
    }
}

}  // namespace snx
