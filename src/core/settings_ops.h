#pragma once
// What the main window does with the settings store: applying presets and defaults by
// group, saving and closing, presets on disk and the saved-settings menu.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/settings.h"

namespace snx {

// Start-up: the loaded map, gaps filled, becomes the live settings. is_chunk_mdxnet
// starts false; lastDir becomes none when the folder is gone.
void load_saved_vars(Settings& live, SettingsMap loaded);

// Applies a preset or the defaults by group. process_method defaults to the chosen one;
// "Ensemble Mode" or is_default_reset applies every group.
void load_saved_settings(Settings& live, SettingsMap loaded,
                         std::optional<std::string> process_method = std::nullopt,
                         bool is_default_reset = false);

// Main settings (method tables + ensemble/general), with the auto-update rule applied.
SettingsMap main_settings(const Settings& live);
// Main settings plus the preset-only keys: the content of a preset and of the listing.
SettingsMap preset_settings(const Settings& live);
// Main settings plus the data.pkl-only keys: what data.pkl holds.
SettingsMap stored_settings(const Settings& live);
// The error-log listing of the live settings.
std::string get_settings_list(const Settings& live);

// State of the program that decides whether it may close.
struct RunState {
    bool is_process_running = false;
    bool is_process_stopped = false;  // a stop is under way
    bool is_download_running = false;
};

struct SaveResult {
    bool closed = false;                 // the application may close now
    bool restart = false;                // ... and start a new instance
    std::optional<Message> refusal;      // shown as an error dialog; the window stays open
    std::optional<std::string> failure;  // data.pkl could not be written (window stays open)
    SettingsMap returned;                // the settings, when neither closing nor auto-saving
};

// save_values(app_close, is_restart, is_auto_save) of the main window.
SaveResult save_values(const Settings& live, const std::filesystem::path& base, const RunState& state,
                       bool app_close = true, bool is_restart = false, bool is_auto_save = false);
// Writes data.pkl; errors are printed and ignored.
void auto_save(const Settings& live, const std::filesystem::path& base);

// ---- presets -----------------------------------------------------------------------------
// Preset names: letters, digits, spaces and "-", 1 to 25 characters.
bool is_valid_preset_name(const std::string& name);
std::string name_to_file_stem(const std::string& name);  // spaces → underscores
std::string file_stem_to_name(const std::string& stem);  // underscores → spaces
// Writes gui_data/saved_settings/<name>.json (4-space JSON). Throws InvalidInputError for
// a bad name.
std::filesystem::path save_preset(const Settings& live, const std::filesystem::path& base,
                                  const std::string& name);
// Names of the presets on disk, sorted, underscores shown as spaces.
std::vector<std::string> list_presets(const std::filesystem::path& base);
// The preset's map; none when missing, empty or unparseable.
std::optional<SettingsMap> read_preset(const std::filesystem::path& base, const std::string& name);
// Deletes "<name with underscores>.json" from gui_data/saved_settings or saved_ensembles.
bool deletion_entry(const std::filesystem::path& folder, const std::string& name);

// The saved-settings menu. Returns the error to show (the refusal during a run), or
// none. open_save_dialog is called for "Save Current Settings".
struct MenuOutcome {
    std::optional<Message> error;
    bool reset_menu = false;  // the menu shows "Choose Option" again
    bool applied = false;     // settings changed: refresh the window
};
MenuOutcome selection_action_saved_settings(Settings& live, const std::filesystem::path& base,
                                            const std::string& selection, bool is_process_running,
                                            std::optional<std::string> process_method,
                                            const std::function<void()>& open_save_dialog);

}  // namespace snx
