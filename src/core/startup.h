#pragma once
// Start-up and close housekeeping of the base folder, platform switches, fonts.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace snx {

enum class OsKind { Windows, MacOS, Linux };

// Decided once at start-up from the operating system.
struct PlatformSwitches {
    OsKind os;
    std::vector<std::string> open_command;    // empty on Windows (shell default action)
    int right_click_button;                   // 3, or 2 on macOS
    std::string update_extension;             // ".exe", ".dmg", ".zip"
    std::string current_patch;
    std::vector<std::string> drop_path_prefixes;
    std::vector<std::string> audio_tools;
    bool show_restart_button;
    bool close_menu_on_next_click;
};
PlatformSwitches platform_switches(OsKind os);
OsKind current_os();
const PlatformSwitches& platform();  // for the running system

// Folder of the running executable (the application base folder).
std::filesystem::path executable_folder();

// Folder layout below the base folder.
namespace layout {
inline constexpr const char* DATA_FILE = "data.pkl";
inline constexpr const char* TARN_MODELS = "models/Tarn_Models";
inline constexpr const char* MDX_MODELS = "models/MDX_Net_Models";
inline constexpr const char* DEMUCS_MODELS = "models/Demucs_Models";
inline constexpr const char* DEMUCS_NEWER_REPO = "models/Demucs_Models/v3_v4_repo";
inline constexpr const char* MODEL_PARAMS = "lib_v5/tarn_network/modelparams";
inline constexpr const char* SAVED_SETTINGS = "gui_data/saved_settings";
inline constexpr const char* SAVED_ENSEMBLES = "gui_data/saved_ensembles";
inline constexpr const char* IMAGES = "gui_data/img";
inline constexpr const char* FONTS = "gui_data/fonts";
inline constexpr const char* OWN_FONT = "gui_data/own_font.json";
inline constexpr const char* COMPLETE_CHIME = "gui_data/complete_chime.wav";
inline constexpr const char* FAIL_CHIME = "gui_data/fail_chime.wav";
inline constexpr const char* ENSEMBLE_TEMPS = "ensemble_temps";
inline constexpr const char* SAMPLE_CLIPS = "temp_sample_clips";
inline constexpr const char* SPLASH_FILE = "tmp/splash.txt";
}  // namespace layout

// Where housekeeping reports things nobody needs to answer (diagnostic output).
using PrintFn = std::function<void(const std::string&)>;

// Start-up steps before the window: delete tmp/splash.txt, migrate old model folders,
// delete *.yaml directly inside models/Demucs_Models, recreate the temporary folders.
// Errors are printed and ignored.
void startup_housekeeping(const std::filesystem::path& base, const PrintFn& print);

// Old folder names moved into the current ones (entries moved, the old folder removed
// once empty). Exposed for tests.
void migrate_old_folders(const std::filesystem::path& base, const PrintFn& print);

// Removes ensemble_temps and temp_sample_clips with their contents (at close).
void remove_temp_folders(const std::filesystem::path& base, const PrintFn& print);

// Deletes the downloaded update file, tmp/splash.txt (unless at start-up) and every
// .aes/.txt/.tmp file directly in the base folder and the model folders. The first
// error stops the step and is handed to on_error.
void delete_temps(const std::filesystem::path& base, bool is_start_up,
                  const std::function<void(const std::exception&)>& on_error,
                  const PlatformSwitches& sw = platform());

// gui_data/own_font.json → (font family or none, font file path or none). Errors are
// printed and give (none, none).
std::pair<std::optional<std::string>, std::optional<std::filesystem::path>> font_checker(
    const std::filesystem::path& own_font_json, const PrintFn& print = {});

// Keeps large freed blocks in the process instead of returning them to the system at
// every free: fresh pages cost more than the arithmetic on them. Called once at start.
void tune_process_memory();

// The physical cores among the processors this process may run on (hyper-threads of one
// core count once): the default number of compute threads, since a second thread on a core
// shares its arithmetic units and only adds waiting. `sysfs`: where the processors'
// topology is read (cpuN/topology/thread_siblings_list); the processor count when unreadable.
int physical_cores(const std::filesystem::path& sysfs = "/sys/devices/system/cpu");

// Starts a new instance of the program: the launcher (SNX_Launcher.exe in the working
// folder) where there is one, else the running executable. Returns whether it started.
bool start_new_instance(const std::filesystem::path& base);

// Writes `data` to `target` through a temporary file in the same folder, then renames.
void write_file_atomic(const std::filesystem::path& target, const std::string& data);

}  // namespace snx
