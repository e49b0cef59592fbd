#pragma once
// Checks the commands share: settings given on the command line (or stored) that a run
// cannot take are refused before any work, in one line that names what the user typed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings.h"

namespace snx::cli {

// The settings changed by options, in the order given: (key, text).
using SettingChanges = std::vector<std::pair<std::string, std::string>>;

// An option that sets a stored setting.
struct OptionOfSetting {
    std::string_view key, option;
};

// The first setting the run's method reads that holds a value it cannot take, said as the
// user gave it: the option (or --set KEY=VALUE, or the stored settings), the value and what
// is allowed. Nothing when every value can be run.
std::optional<std::string> refused_setting(const SettingsMap& settings, const SettingChanges& changes,
                                           const std::vector<OptionOfSetting>& options);

// Throws InvalidInputError when `base` (from --base) is not a folder: the stored settings
// and models would silently be the defaults and none.
void check_base_folder(const std::filesystem::path& base);

// Throws InvalidInputError when inputs were named but none is kept (`kept`, the inputs the
// selection rules take): says why, instead of the window's "No input is chosen.".
void check_inputs_kept(const std::vector<std::string>& named, const std::vector<std::string>& kept);

// Writes the full report of a failed run to the command line's error log file,
// $XDG_STATE_HOME/sonaris/cli-error.log (else ~/.local/state/sonaris/cli-error.log), replacing
// the one before (written whole under a temporary name, then renamed). Returns the file, or
// nothing when it could not be written.
std::optional<std::filesystem::path> write_error_log(const std::string& report);

}  // namespace snx::cli
