#pragma once
// The table of interface constants: every message, caption, option list and help text
// the program shows. Sections follow the subsystems; add new texts to your section.

#include <array>
#include <string_view>

namespace snx {

// A dialog message: (title, text).
struct Message {
    std::string_view title;
    std::string_view text;
};

// ---- process methods, menus ---------------------------------------------------------
inline constexpr std::string_view TARN_ARCH_TYPE = "Tarn Architecture";
inline constexpr std::string_view MDX_ARCH_TYPE = "MDX-Net";
inline constexpr std::string_view DEMUCS_ARCH_TYPE = "Demucs";
inline constexpr std::string_view ENSEMBLE_MODE = "Ensemble Mode";
inline constexpr std::string_view AUDIO_TOOLS = "Audio Tools";
// Process-method names as written in model references "<method>: <model name>".
inline constexpr std::string_view TARN_ARCH_REF = "Tarn Arc";

inline constexpr std::string_view CHOOSE_MODEL = "Choose Model";
inline constexpr std::string_view NO_MODEL = "No Model Selected";
inline constexpr std::string_view DEFAULT = "Default";
inline constexpr std::string_view AUTO_SELECT = "Auto";
inline constexpr std::string_view ALL_STEMS = "All Stems";
inline constexpr std::string_view CHOOSE_OPTION = "Choose Option";

inline constexpr std::string_view MANUAL_ENSEMBLE = "Manual Ensemble";
inline constexpr std::string_view TIME_STRETCH = "Time Stretch";
inline constexpr std::string_view CHANGE_PITCH = "Change Pitch";
inline constexpr std::string_view ALIGN_INPUTS = "Align Inputs";
inline constexpr std::string_view MATCH_INPUTS = "Matchering";
inline constexpr std::string_view COMBINE_INPUTS = "Combine Inputs";

// ---- settings store and start-up ----------------------------------------------------
inline constexpr std::string_view SAVE_SETTINGS = "Save Current Settings";
inline constexpr std::string_view RESET_TO_DEFAULT = "Reset to Default";
inline constexpr std::string_view FULL_APP_SET_TEXT = "Full Application Settings";
inline constexpr Message SET_TO_ANY_PROCESS_ERROR{
    "Active Process", "You cannot reset the application settings during an active process."};
inline constexpr Message SET_TO_DEFAULT_PROCESS_ERROR = SET_TO_ANY_PROCESS_ERROR;
inline constexpr Message DOWNLOAD_RUNNING_ERROR{
    "Active Download", "Please stop the download or wait for it to complete before you exit."};
inline constexpr Message HALTING_PROCESS_ERROR{
    "Halting Process",
    "Please wait for the application to finish halting the process before exiting."};
inline constexpr Message ACTIVE_PROCESS_EXIT_ERROR{
    "Active Process", "Please stop the active process or wait for it to complete before you exit."};
inline constexpr Message RESTART_CONFIRMATION{
    "Restart Confirmation",
    "This will restart the application and halt any running processes. Your current settings "
    "will be saved. \n\n Are you sure you wish to continue?"};
inline constexpr std::string_view LOADING_SAVED_VARIABLES = "Loading Saved Variables";
inline constexpr std::string_view TEMP_FILE_DELETION = "Temp File Deletion";
inline constexpr std::string_view SPLASH_LAUNCHER = "SNX_Launcher.exe";

// ---- fonts ----------------------------------------------------------------------------
inline constexpr std::string_view MAIN_FONT_NAME = "Montserrat";
inline constexpr std::string_view SEC_FONT_NAME = "Century Gothic";

}  // namespace snx
