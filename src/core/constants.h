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

// ---- model records and stems ----------------------------------------------------------
inline constexpr std::string_view VOCAL_STEM = "Vocals";
inline constexpr std::string_view INST_STEM = "Instrumental";
inline constexpr std::string_view OTHER_STEM = "Other";
inline constexpr std::string_view BASS_STEM = "Bass";
inline constexpr std::string_view DRUM_STEM = "Drums";
inline constexpr std::string_view GUITAR_STEM = "Guitar";
inline constexpr std::string_view PIANO_STEM = "Piano";
inline constexpr std::string_view SYNTH_STEM = "Synthesizer";
inline constexpr std::string_view STRINGS_STEM = "Strings";
inline constexpr std::string_view WOODWINDS_STEM = "Woodwinds";
inline constexpr std::string_view BRASS_STEM = "Brass";
inline constexpr std::string_view WIND_INST_STEM = "Wind Inst";
inline constexpr std::string_view NOISE_STEM = "Noise";
inline constexpr std::string_view REVERB_STEM = "Reverb";
inline constexpr std::string_view NO_STEM = "No ";
inline constexpr std::string_view PRIMARY_STEM = "Primary Stem";
inline constexpr std::string_view SECONDARY_STEM = "Secondary Stem";
inline constexpr std::string_view LEAD_VOCAL_STEM = "lead_only";
inline constexpr std::string_view BV_VOCAL_STEM = "backing_only";
inline constexpr std::string_view LEAD_VOCAL_STEM_LABEL = "Lead Vocals";
inline constexpr std::string_view BV_VOCAL_STEM_LABEL = "Backing Vocals";
inline constexpr std::string_view LEAD_VOCAL_STEM_I = "with_lead_vocals";
inline constexpr std::string_view BV_VOCAL_STEM_I = "with_backing_vocals";
inline constexpr std::string_view STEM_ONLY_SUFFIX = " Only";
inline constexpr std::string_view VOCAL_STEM_ONLY = "Vocals Only";
inline constexpr std::string_view INST_STEM_ONLY = "Instrumental Only";
// Ensemble main stem pairs.
inline constexpr std::string_view VOCAL_PAIR = "Vocals/Instrumental";
inline constexpr std::string_view OTHER_PAIR = "Other/No Other";
inline constexpr std::string_view DRUM_PAIR = "Drums/No Drums";
inline constexpr std::string_view BASS_PAIR = "Bass/No Bass";
inline constexpr std::string_view FOUR_STEM_ENSEMBLE = "4 Stem Ensemble";
inline constexpr std::string_view MULTI_STEM_ENSEMBLE = "Multi-stem Ensemble";
inline constexpr std::string_view CHOOSE_STEM_PAIR = "Choose Stem Pair";
// Model references, Demucs names.
inline constexpr std::string_view MODEL_REF_SEPARATOR = ": ";
inline constexpr std::string_view DEMUCS_V1_TAG = "v1 | ";
inline constexpr std::string_view DEMUCS_V2_TAG = "v2 | ";
inline constexpr std::string_view DEMUCS_V3_TAG = "v3 | ";
inline constexpr std::string_view DEMUCS_V4_TAG = "v4 | ";
inline constexpr std::string_view DEMUCS_2_STEM_MARK = "SNX_Model";
// Options read by model records.
inline constexpr std::string_view NONE_OPTION = "None";
inline constexpr std::string_view DENOISE_MODEL_OPTION = "Denoise Model";
inline constexpr std::string_view DEVERB_MAIN_VOCALS = "Main Vocals Only";
inline constexpr std::string_view DEVERB_LEAD_VOCALS = "Lead Vocals Only";
inline constexpr std::string_view DEVERB_BACKING_VOCALS = "Backing Vocals Only";
inline constexpr std::string_view DEVERB_ALL_VOCALS = "All Vocal Types";
inline constexpr std::string_view HIGH_END_MIRRORING = "mirroring";
// Model tables and files.
inline constexpr std::string_view MODEL_DATA_FOLDER = "model_data";
inline constexpr std::string_view MODEL_DATA_TABLE = "model_data.json";
inline constexpr std::string_view MODEL_NAME_MAPPER = "model_name_mapper.json";
inline constexpr std::string_view MDX_C_CONFIG_FOLDER = "mdx_c_configs";
inline constexpr std::string_view DENOISER_MODEL_FILE = "SNX-DeNoise-Lite.pth";
inline constexpr std::string_view DEVERBER_MODEL_FILE = "SNX-DeEcho-DeReverb.pth";
inline constexpr std::string_view BUILT_IN_TARN_HASH = "0ec76fd9e65f81d8b4fbd13af4826ed8";
inline constexpr std::string_view BUILT_IN_TARN_PARAM = "4band_v3";
inline constexpr std::string_view BUILT_IN_TARN_STEM = "No Wind Inst";
inline constexpr std::string_view UNRECOGNIZED_MODEL_TITLE = "Unrecognized Model Detected";
inline constexpr std::string_view UNRECOGNIZED_MODEL_TEXT =
    " is an unrecognized model.\n\nWould you like to select the correct parameters before "
    "continuing?";

}  // namespace snx
