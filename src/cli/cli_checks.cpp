/*
 * Turns failed checks into one-line messages and keeps the report of a failed run. refused_setting
 * asks check_setting_values for the first bad value and words it by where that value came from:
 * the last option that changed it, a --set, or the stored settings. check_base_folder and
 * check_inputs_kept throw InvalidInputError. write_error_log writes under the user's state folder
 * through a temporary file renamed onto cli-error.log, and returns nothing on any failure.
 */
#include "cli/cli_checks.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/errors.h"
#include "core/run_checks.h"

namespace fs = std::filesystem;

namespace snx::cli {

std::optional<std::string> refused_setting(const SettingsMap& settings, const SettingChanges& changes,
                                           const std::vector<OptionOfSetting>& options) {
    const std::optional<SettingProblem> bad = check_setting_values(settings);
    if (!bad) return std::nullopt;
    // the last change of the key decided its value
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (it->first != bad->key) continue;
        // An option of the table that sets this key names the value as the user typed it, e.g.
        // "--shifts 99 is refused: --shifts (setting shifts) takes ...".
        for (const auto& o : options)
            if (o.key == bad->key)
                return std::string(o.option) + " " + it->second + " is refused: " + std::string(o.option) +
                       " (setting " + bad->key + ") takes " + bad->allowed;
        // No option of the table sets this key, so the change came from --set KEY=VALUE.
        return "--set " + bad->key + "=" + it->second + " is refused: " + bad->key + " takes " + bad->allowed;
    }
    // No change touched the key, so the bad value was already in the stored settings.
    return "the stored setting " + bad->key + " is \"" + bad->value + "\", and it takes " + bad->allowed +
           "; change it with --set " + bad->key + "=VALUE";
}

void check_base_folder(const fs::path& base) {
    std::error_code ec;
    if (!fs::is_directory(base, ec))
        throw InvalidInputError("--base " + base.string() + " is refused: there is no such folder");
}

void check_inputs_kept(const std::vector<std::string>& named, const std::vector<std::string>& kept) {
    // Nothing is refused when no input was named, or when at least one was kept.
    if (named.empty() || !kept.empty()) return;
    throw InvalidInputError("none of the inputs is an audio file of a type this program reads (or a folder "
                            "holding one), e.g. \"" + named.front() +
                            "\"; --set is_accept_any_input=true takes files of any type");
}

std::optional<fs::path> write_error_log(const std::string& report) {
    // the user's state folder (a shared temporary folder would let others plant a link there)
    fs::path folder;
    // Only an absolute path is used: an empty or relative XDG_STATE_HOME falls back to HOME, and
    // with neither set nothing is written.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        folder = fs::path(state) / "sonaris";
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        folder = fs::path(home) / ".local" / "state" / "sonaris";
    else
        return std::nullopt;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    const fs::path file = folder / "cli-error.log";
    std::string temp_name(1, '.');
    // The temporary name is ".cli-error.log.<pid>.part", so two runs at once never write the same
    // temporary file.
    temp_name.append(file.filename().string()).append(".").append(std::to_string(::getpid())).append(".part");
    const fs::path temp = folder / temp_name;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << report << "\n";
        // A failed write leaves no half file behind, and the log of the run before stays as it
        // was.
        if (!out.flush()) {
            fs::remove(temp, ec);
            return std::nullopt;
        }
    }
    fs::rename(temp, file, ec);
    if (ec) {
        fs::remove(temp, ec);
        return std::nullopt;
    }
    return file;
}

}  // namespace snx::cli
