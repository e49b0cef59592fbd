/*
 * Every entry is an inline constexpr string_view, Message or std::array, so each file that
 * includes the header shares one definition, fixed at compile time. Other code builds and compares
 * texts from these: has_accepted_suffix walks ACCEPTED_SUFFIXES, and RunProgress::button_text and
 * time_elapsed_text put PROCESS_PROGRESS and TIME_ELAPSED in front of their numbers. The alignment
 * option lists repeat, character for character, the texts that align_options.cpp matches. An
 * edited option text therefore reaches its parser unmatched and silently takes that setting's
 * default.
 */
#pragma once
// The table of interface constants: every message, caption, option list and help text
// the program shows. Sections follow the subsystems; add new texts to your section.

#include <array>
#include <string_view>

namespace snx {

// A dialog message: (title, text).
struct Message {
    // A view into a string literal, which lasts for the whole program, so a Message can be
    // constexpr; copying a Message copies two views, not the text.
    std::string_view title;
    std::string_view text;
};

// ---- process methods, menus ---------------------------------------------------------
inline constexpr std::string_view TARN_ARCH_TYPE = "Tarn Architecture";
// The five process-method texts are repeated, in this order, in PROCESS_METHODS, so a name changed
// here must be changed there too.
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
// Same text as the first entry of DEMUCS_4_STEM_OPTIONS and DEMUCS_6_STEM_OPTIONS.
inline constexpr std::string_view ALL_STEMS = "All Stems";
inline constexpr std::string_view CHOOSE_OPTION = "Choose Option";

// No option array in this header gathers these tool texts; COMBINE_INPUTS reappears as the last
// entry of MANUAL_ENSEMBLE_ALGORITHMS.
inline constexpr std::string_view MANUAL_ENSEMBLE = "Manual Ensemble";
inline constexpr std::string_view TIME_STRETCH = "Time Stretch";
inline constexpr std::string_view CHANGE_PITCH = "Change Pitch";
// The tool an AlignRequest describes; TIME_WINDOW_OPTIONS, INTRO_ANALYSIS_OPTIONS,
// VOLUME_ANALYSIS_OPTIONS and ALIGN_PHASE_SHIFTS_OPTIONS hold the texts its settings are parsed
// from.
inline constexpr std::string_view ALIGN_INPUTS = "Align Inputs";
inline constexpr std::string_view MATCH_INPUTS = "Matchering";
inline constexpr std::string_view COMBINE_INPUTS = "Combine Inputs";

// ---- settings store and start-up ----------------------------------------------------
inline constexpr std::string_view SAVE_SETTINGS = "Save Current Settings";
inline constexpr std::string_view RESET_TO_DEFAULT = "Reset to Default";
inline constexpr std::string_view FULL_APP_SET_TEXT = "Full Application Settings";
inline constexpr Message SET_TO_ANY_PROCESS_ERROR{
    "Active Process", "You cannot reset the application settings during an active process."};
// A constexpr copy of the message above: both view the same literals, so editing
// SET_TO_ANY_PROCESS_ERROR changes both.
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

// ---- error reporting ----------------------------------------------------------------
#define SNX_CONTACT_DEV_TEXT \
    "If this error persists, please contact the developers with the error details."
// SNX_CONTACT_DEV_TEXT is a macro as well as a view because adjacent string literals join at
// compile time, which views cannot do. CUDA_RUNTIME_ERROR, FFMPEG_MISSING_ERROR and
// FILE_MISSING_ERROR end with it that way, so editing the macro changes all three.
inline constexpr std::string_view CONTACT_DEV = SNX_CONTACT_DEV_TEXT;
inline constexpr std::string_view CUDA_MEMORY_ERROR =
    "The application was unable to allocate enough GPU memory to use this model. Please close "
    "any GPU intensive applications and try again.\nIf the error persists, your GPU might not "
    "be supported.";
inline constexpr std::string_view CUDA_RUNTIME_ERROR =
    "Your PC cannot process this audio file with the segment size selected. Please lower the "
    "segment size and try again.\n\n" SNX_CONTACT_DEV_TEXT;
inline constexpr std::string_view DEMUCS_MODEL_MISSING_ERROR =
    "The selected Demucs model is missing. Please download the model or make sure it is in the "
    "correct directory.";
inline constexpr std::string_view ENSEMBLE_MISSING_MODEL_ERROR =
    "The application was unable to locate a model you selected for this ensemble.\n\nPlease do "
    "the following to use all compatible models:\n\n1. Navigate to the \"Updates\" tab in the "
    "Help Guide.\n2. Download and install the model expansion pack.\n3. Then try again.\n\nIf "
    "the error persists, please verify all models are present.";
inline constexpr std::string_view FFMPEG_MISSING_ERROR =
    "The input file type is not supported or FFmpeg is missing. Please select a file type "
    "supported by FFmpeg and try again. If FFmpeg is missing or not installed, you will only be "
    "able to process \".wav\" files until it is available on this system. See the \"More Info\" "
    "tab in the Help Guide.\n\n" SNX_CONTACT_DEV_TEXT;
inline constexpr std::string_view FILE_MISSING_ERROR =
    "Missing file error raised. Please address the error and try again.\n\n" SNX_CONTACT_DEV_TEXT;
inline constexpr std::string_view MDX_MEMORY_ERROR =
    "The application was unable to allocate enough GPU memory to use this model.\n\nPlease do "
    "the following:\n\n1. Close any GPU intensive applications.\n2. Lower the set segment "
    "size.\n3. Then try again.\n\nIf the error persists, your GPU might not be supported.";
inline constexpr std::string_view MDX_MODEL_MISSING =
    "The application could not detect this MDX-Net model on your system. Please make sure all "
    "the models are present in the correct directory.\n\nIf the error persists, please "
    "reinstall application or contact the developers.";
inline constexpr std::string_view WINDOW_SIZE_ERROR =
    "Invalid window size.\n\nThe chosen window size is likely not compatible with this model. "
    "Please select a different size and try again.";
inline constexpr std::string_view SF_WRITE_ERROR =
    "Could not write audio file.\n\nThis could be due to one of the following:\n\n1. Low "
    "storage on target device.\n2. The export directory no longer exists.\n3. A system "
    "permissions issue.";
inline constexpr std::string_view SYSTEM_MEMORY_ERROR =
    "The application was unable to allocate enough system memory to use this model.\n\nPlease "
    "do the following:\n\n1. Restart this application.\n2. Ensure any CPU intensive "
    "applications are closed.\n3. Then try again.\n\nPlease Note: Intel Pentium and Intel "
    "Celeron processors do not work well with this application.\n\nIf the error persists, the "
    "system may not have enough RAM, or your CPU might not be supported.";
// Begins with the same characters as MODEL_MISSING_MARK; editing either one makes the two differ.
inline constexpr std::string_view MODEL_MISSING_ERROR =
    "Model Missing: The application was unable to locate the chosen model.\n\nIf the error "
    "persists, please verify any selected models are present.";
inline constexpr std::string_view GPU_INCOMPATIBLE_ERROR =
    "This process is not compatible with your GPU.\n\nPlease uncheck \"GPU Conversion\" and try "
    "again";
inline constexpr std::string_view SELECT_CORRECT_GPU =
    "Make sure you've chosen the correct GPU.\n\nGo to the \"Settings Guide\", click the "
    "\"Additional Settings\" tab and select the correct GPU device.";
inline constexpr std::string_view CONTACT_DEV_AUDIO_SIZE_ERROR =
    "The application was not able to process the given audiofile. Please convert the audiofile "
    "to another format and try again.";
inline constexpr std::string_view ERROR_DIALOG_TITLE = "Error Occured";
// The trailing space lets the error text follow directly on the same line.
inline constexpr std::string_view ERROR_OCCURED_PREFIX = "An Error Occurred: ";
// Starts with a blank line so that, appended to an error text, the question stands apart; it ends
// with a line break.
inline constexpr std::string_view OPEN_ERROR_LOG_QUESTION =
    "\n\nWould you like to open the error log for more details?\n";
inline constexpr std::string_view MODEL_MISSING_MARK = "Model Missing:";

// ---- shared widgets -----------------------------------------------------------------
inline constexpr std::string_view USER_INPUT = "User Input";
// Each ─ takes three bytes in UTF-8, so size() of this view is three times the number of
// characters shown, and so is MENU_SEPARATOR_LINE's.
inline constexpr std::string_view OPT_SEPARATOR = "─────────────────────────────────────────────────────────────────";
inline constexpr std::string_view INVALID_INPUT_TIP = " Invalid input! ";
inline constexpr std::string_view COPY_HELP_HINT = "Copy Help Hint Text";
inline constexpr std::string_view MENU_COPY = "Copy";
inline constexpr std::string_view MENU_PASTE = "Paste";
inline constexpr std::string_view MENU_DELETE = "Delete";
inline constexpr std::string_view MENU_SELECT_ALL = "Select All";
inline constexpr std::string_view SEE_ALL_INPUTS = "See All Inputs";
inline constexpr std::string_view CHOOSE_INPUT = "Choose Input";
inline constexpr std::string_view OPEN_INPUT_DIR = "Open Input Directory";
inline constexpr std::string_view BATCH_PROCESS_MENU = "Batch Process Menu";
inline constexpr std::string_view SELECT_SAVED_SETTINGS = "Select Saved Settings";
// The name goes into "{}": "Demucs" gives "Advanced Demucs Settings".
inline constexpr std::string_view ADVANCED_SETTINGS_FMT = "Advanced {} Settings";
inline constexpr std::string_view ADVANCED_ALIGN_SETTINGS = "Advanced Align Tool Settings";
inline constexpr std::string_view ADDITIONAL_SETTINGS = "Additional Settings";
inline constexpr std::string_view ENABLE_HELP_HINTS = "Enable Help Hints";
inline constexpr std::string_view DISABLE_HELP_HINTS = "Disable Help Hints";
inline constexpr std::string_view ERROR_LOG_MENU = "Error Log";
// The "Load for" texts name the methods differently from the *_ARCH_TYPE constants ("Tarn Arch"
// against "Tarn Architecture"), so they cannot be built from them.
inline constexpr std::string_view LOAD_FOR_TARN = "Load for Tarn Arch";
inline constexpr std::string_view LOAD_FOR_MDX = "Load for MDX-Net";
inline constexpr std::string_view LOAD_FOR_DEMUCS = "Load for Demucs";
inline constexpr std::string_view LOAD_FOR_FULL_APP = "Load for Full Application";
inline constexpr std::string_view SELECT_INPUTS_BUTTON = "Select Input(s)";
inline constexpr std::string_view SELECT_AUDIO_FILES_TITLE = "Select Audio files";
// Covers an export path that is not a folder; INVALID_EXPORT in the batch-driver section covers
// one that no longer exists.
inline constexpr Message INVALID_FOLDER_ERROR{"Invalid Folder",
                                              "Your given export path is not a valid folder!"};
inline constexpr std::string_view NO_BULLETIN_TEXT = "No information available.";
inline constexpr std::string_view BULLETIN_FILE = "cr_text.txt";

// ---- model records and stems ----------------------------------------------------------
inline constexpr std::string_view VOCAL_STEM = "Vocals";
// Paired with VOCAL_STEM in DEMUCS_2_STEM_OPTIONS; with STEM_ONLY_SUFFIX it gives INST_STEM_ONLY.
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
// NO_STEM followed by this text gives "No Wind Inst", the value of BUILT_IN_TARN_STEM.
inline constexpr std::string_view WIND_INST_STEM = "Wind Inst";
inline constexpr std::string_view NOISE_STEM = "Noise";
inline constexpr std::string_view REVERB_STEM = "Reverb";
// Ends in a space so it can precede a stem name: "No " + DRUM_STEM gives "No Drums", the second
// half of DRUM_PAIR, and OTHER_PAIR and BASS_PAIR follow the same pattern.
inline constexpr std::string_view NO_STEM = "No ";
inline constexpr std::string_view PRIMARY_STEM = "Primary Stem";
inline constexpr std::string_view SECONDARY_STEM = "Secondary Stem";
// The underscore forms differ from the display labels LEAD_VOCAL_STEM_LABEL and
// BV_VOCAL_STEM_LABEL, so comparing a label with one of these never matches.
inline constexpr std::string_view LEAD_VOCAL_STEM = "lead_only";
inline constexpr std::string_view BV_VOCAL_STEM = "backing_only";
inline constexpr std::string_view LEAD_VOCAL_STEM_LABEL = "Lead Vocals";
inline constexpr std::string_view BV_VOCAL_STEM_LABEL = "Backing Vocals";
inline constexpr std::string_view LEAD_VOCAL_STEM_I = "with_lead_vocals";
inline constexpr std::string_view BV_VOCAL_STEM_I = "with_backing_vocals";
// The leading space makes VOCAL_STEM + STEM_ONLY_SUFFIX read "Vocals Only", the text
// VOCAL_STEM_ONLY spells out; INST_STEM_ONLY follows the same rule.
inline constexpr std::string_view STEM_ONLY_SUFFIX = " Only";
inline constexpr std::string_view VOCAL_STEM_ONLY = "Vocals Only";
inline constexpr std::string_view INST_STEM_ONLY = "Instrumental Only";
// Ensemble main stem pairs.
inline constexpr std::string_view VOCAL_PAIR = "Vocals/Instrumental";
// Each pair is "<primary>/<secondary>", with the secondary being NO_STEM plus the primary, except
// in VOCAL_PAIR, whose secondary is INST_STEM.
inline constexpr std::string_view OTHER_PAIR = "Other/No Other";
inline constexpr std::string_view DRUM_PAIR = "Drums/No Drums";
inline constexpr std::string_view BASS_PAIR = "Bass/No Bass";
// Unlike the pairs above, these two texts hold no "/".
inline constexpr std::string_view FOUR_STEM_ENSEMBLE = "4 Stem Ensemble";
inline constexpr std::string_view MULTI_STEM_ENSEMBLE = "Multi-stem Ensemble";
// ENSEMBLE_MAIN_STEM lists this text first, then the four pairs and the two ensemble texts in the
// order declared here.
inline constexpr std::string_view CHOOSE_STEM_PAIR = "Choose Stem Pair";
// Model references, Demucs names.
inline constexpr std::string_view MODEL_REF_SEPARATOR = ": ";
// The version tags differ only in their digit and each ends in " | ", so telling them apart needs
// more than the first character.
inline constexpr std::string_view DEMUCS_V1_TAG = "v1 | ";
inline constexpr std::string_view DEMUCS_V2_TAG = "v2 | ";
inline constexpr std::string_view DEMUCS_V3_TAG = "v3 | ";
inline constexpr std::string_view DEMUCS_V4_TAG = "v4 | ";
inline constexpr std::string_view DEMUCS_2_STEM_MARK = "SNX_Model";
// Options read by model records.
inline constexpr std::string_view NONE_OPTION = "None";
// NONE_OPTION and this text are the first and third denoise choices that INVALID_DENOISE_OPTION
// names.
inline constexpr std::string_view DENOISE_MODEL_OPTION = "Denoise Model";
// The four deverb choices; DEVERB_ALL in the separation section is a separate, upper-case text.
inline constexpr std::string_view DEVERB_MAIN_VOCALS = "Main Vocals Only";
inline constexpr std::string_view DEVERB_LEAD_VOCALS = "Lead Vocals Only";
inline constexpr std::string_view DEVERB_BACKING_VOCALS = "Backing Vocals Only";
inline constexpr std::string_view DEVERB_ALL_VOCALS = "All Vocal Types";
inline constexpr std::string_view HIGH_END_MIRRORING = "mirroring";
// Model tables and files.
inline constexpr std::string_view MODEL_DATA_FOLDER = "model_data";
// MODEL_DATA_FOLDER is the last part of the Tarn, MDX-Net and Demucs model_data folders that
// prepare_base_folder creates.
inline constexpr std::string_view MODEL_DATA_TABLE = "model_data.json";
inline constexpr std::string_view MODEL_NAME_MAPPER = "model_name_mapper.json";
// The last part of the MDX-Net folder prepare_base_folder creates below its model_data.
inline constexpr std::string_view MDX_C_CONFIG_FOLDER = "mdx_c_configs";
inline constexpr std::string_view DENOISER_MODEL_FILE = "SNX-DeNoise-Lite.pth";
inline constexpr std::string_view DEVERBER_MODEL_FILE = "SNX-DeEcho-DeReverb.pth";
// The band parameter set the de-reverb model reads, in the parameter-set folder.
inline constexpr std::string_view DEVERBER_MODEL_PARAMS = "4band_v3.json";
// Stored as text; nothing in this header derives it from, or checks it against,
// BUILT_IN_TARN_PARAM or BUILT_IN_TARN_STEM.
inline constexpr std::string_view BUILT_IN_TARN_HASH = "0ec76fd9e65f81d8b4fbd13af4826ed8";
// Without a suffix: adding ".json" gives "4band_v3.json", the file name in DEVERBER_MODEL_PARAMS
// and the "<name>.json" form param_set_file expects.
inline constexpr std::string_view BUILT_IN_TARN_PARAM = "4band_v3";
inline constexpr std::string_view BUILT_IN_TARN_STEM = "No Wind Inst";
inline constexpr std::string_view UNRECOGNIZED_MODEL_TITLE = "Unrecognized Model Detected";
// Begins with a space because a model name goes before it: "x" followed by this text reads "x is
// an unrecognized model…".
inline constexpr std::string_view UNRECOGNIZED_MODEL_TEXT =
    " is an unrecognized model.\n\nWould you like to select the correct parameters before "
    "continuing?";

// ---- audio files and resampling -------------------------------------------------------
// WAV sample encodings, as chosen by the driver and passed to the WAV writer.
inline constexpr std::array<std::string_view, 6> WAV_SUBTYPES = {"PCM_U8", "PCM_16", "PCM_24",
                                                                 "PCM_32", "FLOAT",  "DOUBLE"};
// Output formats of stems and tool outputs.
inline constexpr std::string_view AUDIO_FORMAT_WAV = "WAV";
// OUTPUT_FORMATS repeats these three texts; process_check_wav_type compares save_format with "WAV"
// exactly, so only that spelling keeps 64-bit samples as DOUBLE.
inline constexpr std::string_view AUDIO_FORMAT_FLAC = "FLAC";
inline constexpr std::string_view AUDIO_FORMAT_MP3 = "MP3";
// Bit rates as text with a "k" suffix, lowest first.
inline constexpr std::array<std::string_view, 6> MP3_BIT_RATES = {"96k",  "128k", "160k",
                                                                  "224k", "256k", "320k"};
// Equals the last, highest entry of MP3_BIT_RATES.
inline constexpr std::string_view MP3_BIT_RATE_DEFAULT = "320k";
// Resampling methods.
inline constexpr std::string_view RESAMPLE_SINC_FASTEST = "sinc_fastest";
inline constexpr std::string_view RESAMPLE_KAISER_BEST = "kaiser_best";
inline constexpr std::string_view RESAMPLE_POLYPHASE = "polyphase";

}  // namespace snx

namespace snx {
// ---- batch driver ---------------------------------------------------------------------
inline constexpr std::array<std::string_view, 29> ACCEPTED_SUFFIXES = {
    ".aac", ".aiff", ".alac", ".flac", ".FLAC", ".mov", ".mp4", ".MP4", ".m4a", ".M4A",
    ".mp2", ".mp3", "MP3",  ".mpc",  ".mpc8", ".mpeg", ".ogg", ".OGG", ".tta", ".wav",
    ".wave", ".WAV", ".WAVE", ".wma", ".webm", ".eac3", ".mkv", ".opus", ".OPUS"};
// Fits the paths process_input_selections keeps in its result though they do not exist.
inline constexpr Message INVALID_INPUT{
    "Invalid Input", "The input is invalid.\n\nPlease verify the input still exists or is valid and try again."};
// Start with no input at all (the message above speaks of inputs that have gone).
inline constexpr Message NO_INPUT_CHOSEN{
    "No Input Chosen", "No input is chosen.\n\nPlease select the audio files or folders to process (\"Select Input\", "
                       "or drop them on the input line) and try again."};
inline constexpr Message INVALID_EXPORT{
    "Invalid Export Directory",
    "You have selected an invalid export directory.\n\nPlease make sure the selected directory still exists."};
// Its "at least 3 GB's" agrees with StorageCheck::Verdict::Refuse, chosen when free_gb ≤ 2 in
// whole units of 1,074,000,000 bytes, so 2,999,999,999 free bytes are refused.
inline constexpr Message INSUFFICIENT_STORAGE{
    "Insufficient Storage",
    "There is not enough storage on main drive to continue. Your main drive must have at least 3 GB's of "
    "storage in order for this application function properly. \n\nPlease ensure your main drive has at "
    "least 3 GB's of storage and try again.\n\n"};
// Agrees with Verdict::Ask, free_gb from 3 to 8, and STORAGE_LOW_QUESTION turns it into a
// question; both storage texts end with a blank line, leaving room for text after them.
inline constexpr Message STORAGE_LOW{
    "Available Storage Low",
    "Your main drive is running low on storage. Your main drive must have at least 3 GB's of storage in "
    "order for this application function properly.\n\n"};
inline constexpr std::string_view STORAGE_LOW_QUESTION = "\nAre you sure you wish to continue?";
inline constexpr Message NOT_ENOUGH_MODELS{"Not Enough Models", "You must select 2 or more models to run ensemble."};
inline constexpr Message NO_MODEL_CHOSEN{"No Model Chosen", "You must select an model to continue."};
inline constexpr Message STOP_PROCESS_CONFIRM{
    "Confirmation", "You are about to stop all active processes.\n\nAre you sure you wish to continue?"};
inline constexpr std::string_view START_PROCESSING = "Start Processing";
inline constexpr std::string_view PLEASE_WAIT = "Please wait...";
// RunProgress::button_text appends the floored percent: 37.9 gives "Process Progress: 37%".
inline constexpr std::string_view PROCESS_PROGRESS = "Process Progress: ";
inline constexpr std::string_view HALTING_PROCESS = "Halting process, please wait...";
// The two leading line breaks set it apart from the console output before it.
inline constexpr std::string_view PROCESS_STOPPED_BY_USER = "\n\nProcess stopped by user.";
inline constexpr std::string_view PROCESS_COMPLETE = "\nProcess complete\n";
inline constexpr std::string_view PROCESS_FAILED = "\n\nProcess failed, please see error log\n";
// PROCESS_FAILED without its two leading line breaks.
inline constexpr std::string_view PROCESS_FAILED_SINGLE = "Process failed, please see error log\n";
// Starts with a space so it can follow a name on the same line, and it ends that line.
inline constexpr std::string_view MISSING_OR_CORRUPTED = " is missing or currupted.\n";
inline constexpr std::string_view LOADING_MODEL = "Loading model ";
inline constexpr std::string_view ENSEMBLING_OUTPUTS = "Ensembling outputs...";
// The leading space and trailing line break let it finish a line begun by another text.
inline constexpr std::string_view DONE = " Done!\n";
// time_elapsed_text appends "HH:MM:SS" to this prefix: 3,725 seconds give "Time Elapsed:
// 01:02:05".
inline constexpr std::string_view TIME_ELAPSED = "Time Elapsed: ";
inline constexpr std::string_view ERROR_LOADING_FILE = "Error Loading the Following File";
inline constexpr std::string_view RAW_ERROR_DETAILS = "Raw Error Details";

// ---- separation jobs ------------------------------------------------------------------
inline constexpr std::string_view CPU_DEVICE = "cpu";
// Device names are all lower case ("cpu", "cuda", "mps"), while the execution-provider names below
// keep their mixed case.
inline constexpr std::string_view CUDA_DEVICE = "cuda";
inline constexpr std::string_view MPS_DEVICE = "mps";
inline constexpr std::string_view CPU_EXECUTION_PROVIDER = "CPUExecutionProvider";
inline constexpr std::string_view CUDA_EXECUTION_PROVIDER = "CUDAExecutionProvider";
inline constexpr std::string_view LOADING_SECONDARY_MODEL = "Loading secondary model";
// Ends with a line break, so it forms a whole console line by itself.
inline constexpr std::string_view FAST_PRECISION_UNAVAILABLE =
    "Fast (lower precision) needs a processor with bfloat16 arithmetic (AVX-512 BF16); running at full "
    "precision.\n";
inline constexpr std::string_view LOADING_PRE_PROC_MODEL = "Loading pre-process model";
inline constexpr std::string_view LOADING_VOCAL_SPLITTER_MODEL = "Loading vocal splitter model";
inline constexpr std::string_view INFERENCE_SECONDARY = "Running inference (secondary model)...";
inline constexpr std::string_view INFERENCE_PRE_PROC = "Running inference (pre-process model)...";
inline constexpr std::string_view INFERENCE_VOCAL_SPLIT = "Splitting vocals...";
inline constexpr std::string_view INFERENCE_MAIN = "Running inference...";
// Followed by CACHE_LOADED it reads "Secondary model cache loaded." with a line break;
// PRE_PROC_MODEL_CACHE forms its line the same way.
inline constexpr std::string_view SECONDARY_MODEL_CACHE = "Secondary model";
inline constexpr std::string_view PRE_PROC_MODEL_CACHE = "Pre-process model";
inline constexpr std::string_view CACHE_LOADED = " cache loaded.\n";
// Added to the inference line when the input held NaN or infinite samples (set to 0).
inline constexpr std::string_view NON_FINITE_INPUT_NOTE_ONE =
    " (1 input sample was not a finite number and was set to 0)";
// A count goes between this and NON_FINITE_INPUT_NOTE_MANY: 3 gives " (3 input samples were not
// finite numbers and were set to 0)". A count of 1 takes the singular NON_FINITE_INPUT_NOTE_ONE
// instead.
inline constexpr std::string_view NON_FINITE_INPUT_NOTE_PREFIX = " (";
inline constexpr std::string_view NON_FINITE_INPUT_NOTE_MANY =
    " input samples were not finite numbers and were set to 0)";
inline constexpr std::string_view MODEL_CACHE_LOADED = " Model cache loaded.\n";
// A stem name goes between prefix and suffix: "Vocals" gives "Saving Vocals stem...".
inline constexpr std::string_view SAVING_STEM_PREFIX = "Saving ";
inline constexpr std::string_view SAVING_STEM_SUFFIX = " stem...";
inline constexpr std::string_view DEVERBING = " Deverbing...";
inline constexpr std::string_view DEVERB_ALL = "ALL";
inline constexpr std::string_view INST_WITH_LEAD_VOCALS = "Instrumental (With Lead Vocals)";
inline constexpr std::string_view INST_WITH_BACKING_VOCALS = "Instrumental (With Backing Vocals)";
// Both suffixes include the ".wav" extension, so appended to an extension-less base name they
// complete a file name: "1_Song" gives "1_Song_deverbed.wav".
inline constexpr std::string_view DEVERBED_SUFFIX = "_deverbed.wav";
inline constexpr std::string_view REVERB_ONLY_SUFFIX = "_reverb_only.wav";

}  // namespace snx

namespace snx {
// ---- model menus and stem controls ------------------------------------------------------
inline constexpr std::string_view DOWNLOAD_MORE = "Download More Models";
inline constexpr std::string_view DOWNLOAD_CENTER = "Download Center";
// The separator line of the model menus and of the saved-ensemble and saved-settings menus.
inline constexpr std::string_view MENU_SEPARATOR_LINE = "─────────────────────────";  // 25 ─
inline constexpr std::string_view SAVE_ENSEMBLE = "Save Ensemble";
inline constexpr std::string_view CLEAR_ENSEMBLE = "Clear Selection(s)";
inline constexpr std::string_view CHOOSE_STEMS_CAPTION = "CHOOSE STEM(S)";
inline constexpr std::string_view SEGMENT_SIZE_CAPTION = "SEGMENT SIZE";
inline constexpr std::string_view OVERLAP_CAPTION = "OVERLAP";
inline constexpr std::string_view MAX_SPEC = "Max Spec";
inline constexpr std::string_view MIN_SPEC = "Min Spec";
inline constexpr std::string_view AVERAGE_SPEC = "Average";
// Equals the first entry of ENSEMBLE_TYPE.
inline constexpr std::string_view MAX_MIN = "Max Spec/Min Spec";
// Every pairing of MAX_SPEC, MIN_SPEC and AVERAGE_SPEC as "<primary>/<secondary>", grouped by
// primary, gives 3 × 3 = 9 entries, the declared size. A sized std::array takes fewer initializers
// and fills the rest with empty views, so an entry removed without lowering the count leaves a
// blank choice instead of a compile error.
inline constexpr std::array<std::string_view, 9> ENSEMBLE_TYPE = {
    "Max Spec/Min Spec", "Max Spec/Max Spec", "Max Spec/Average", "Min Spec/Max Spec", "Min Spec/Min Spec",
    "Min Spec/Average",  "Average/Max Spec",  "Average/Min Spec", "Average/Average"};
// Ordered Max, Min, Average, which is not the order of MANUAL_ENSEMBLE_ALGORITHMS, where Min Spec
// comes first.
inline constexpr std::array<std::string_view, 3> ENSEMBLE_TYPE_4_STEM = {"Max Spec", "Min Spec", "Average"};
inline constexpr std::array<std::string_view, 7> ENSEMBLE_MAIN_STEM = {
    "Choose Stem Pair", "Vocals/Instrumental", "Other/No Other", "Drums/No Drums",
    "Bass/No Bass",     "4 Stem Ensemble",     "Multi-stem Ensemble"};
// ALL_STEMS first, then four stems; the six-stem list keeps these five in the same order and adds
// GUITAR_STEM and PIANO_STEM at the end.
inline constexpr std::array<std::string_view, 5> DEMUCS_4_STEM_OPTIONS = {"All Stems", "Vocals", "Other", "Bass",
                                                                         "Drums"};
inline constexpr std::array<std::string_view, 7> DEMUCS_6_STEM_OPTIONS = {"All Stems", "Vocals", "Other", "Bass",
                                                                          "Drums",     "Guitar", "Piano"};
// Has no ALL_STEMS entry, only VOCAL_STEM and INST_STEM.
inline constexpr std::array<std::string_view, 2> DEMUCS_2_STEM_OPTIONS = {"Vocals", "Instrumental"};
inline constexpr std::string_view DEMUCS_6_STEM_MARK = "htdemucs_6s";
}  // namespace snx

namespace snx {
// ---- main window ------------------------------------------------------------------------
inline constexpr std::string_view APP_TITLE = "Sonaris";
inline constexpr std::string_view SELECT_INPUT = "Select Input";
inline constexpr std::string_view SELECT_OUTPUT = "Select Output";
inline constexpr std::string_view SELECT_FOLDER_TITLE = "Select Folder";
inline constexpr std::string_view SELECT_AUDIO_FILE_TITLE = "Select Audio file";
inline constexpr std::string_view SAVE_OUTPUTS_AS = "Save Outputs As: ";
// The same tail as FILES_BATCH_SUFFIX, which puts " file(s)" before it.
inline constexpr std::string_view BATCH_MODE_MARK = " : Batch Mode";
// Captions of the options region.
inline constexpr std::string_view CHOOSE_PROC_METHOD_CAPTION = "CHOOSE PROCESS METHOD";
inline constexpr std::string_view CHOOSE_TARN_MODEL_CAPTION = "CHOOSE TARN MODEL";
inline constexpr std::string_view CHOOSE_MDX_MODEL_CAPTION = "CHOOSE MDX-NET MODEL";
inline constexpr std::string_view CHOOSE_DEMUCS_MODEL_CAPTION = "CHOOSE DEMUCS MODEL";
inline constexpr std::string_view ENSEMBLE_OPTIONS_CAPTION = "ENSEMBLE OPTIONS";
inline constexpr std::string_view CHOOSE_AUDIO_TOOL_CAPTION = "CHOOSE AUDIO TOOL";
inline constexpr std::string_view WINDOW_SIZE_CAPTION = "WINDOW SIZE";
inline constexpr std::string_view MAIN_STEM_PAIR_CAPTION = "MAIN STEM PAIR";
inline constexpr std::string_view CHOOSE_ALGORITHM_CAPTION = "CHOOSE ALGORITHM";
inline constexpr std::string_view RATE_CAPTION = "RATE";
inline constexpr std::string_view SEMITONES_CAPTION = "SEMITONES";
inline constexpr std::string_view AGGRESSION_CAPTION = "AGGRESSION SETTING";
inline constexpr std::string_view SEGMENT_CAPTION = "SEGMENT";
inline constexpr std::string_view ENSEMBLE_ALGORITHM_CAPTION = "ENSEMBLE ALGORITHM";
inline constexpr std::string_view AVAILABLE_MODELS_CAPTION = "AVAILABLE MODELS";
inline constexpr std::string_view GPU_CONVERSION_TEXT = "GPU Conversion";
inline constexpr std::string_view TIME_CORRECTION_TEXT = "Time Correction";
inline constexpr std::string_view ENSEMBLE_WAVFORMS_TEXT = "Ensemble Wavforms";
// "{}" takes the clip length in seconds, so 30 gives "Sample Mode (30s)"; MODEL_SAMPLE_MODE_HELP
// says where that length is set.
inline constexpr std::string_view SAMPLE_MODE_FMT = "Sample Mode ({}s)";
inline constexpr std::string_view SELECT_SAVED_SETTINGS_CAPTION = "SELECT SAVED SETTINGS";
inline constexpr std::string_view PRIMARY_AUDIO_CAPTION = "PRIMARY AUDIO";
inline constexpr std::string_view SECONDARY_AUDIO_CAPTION = "SECONDARY AUDIO";
inline constexpr std::string_view TARGET_AUDIO_CAPTION = "TARGET AUDIO";
inline constexpr std::string_view REFERENCE_AUDIO_CAPTION = "REFERENCE AUDIO";
inline constexpr std::string_view TIME_ADJUSTMENT_CAPTION = "TIME ADJUSTMENT";
inline constexpr std::string_view INTRO_ANALYSIS_CAPTION = "INTRO ANALYSIS";
inline constexpr std::string_view VOLUME_ADJUSTMENT_CAPTION = "VOLUME ADJUSTMENT";
inline constexpr std::string_view WAVE_TYPE_CAPTION = "WAVE TYPE";
// Option lists.
inline constexpr std::array<std::string_view, 5> PROCESS_METHODS = {"Tarn Architecture", "MDX-Net", "Demucs",
                                                                    "Ensemble Mode", "Audio Tools"};
// The first three are the texts of MIN_SPEC, MAX_SPEC and AVERAGE_SPEC, and the last is
// COMBINE_INPUTS.
inline constexpr std::array<std::string_view, 4> MANUAL_ENSEMBLE_ALGORITHMS = {"Min Spec", "Max Spec", "Average",
                                                                               "Combine Inputs"};
// Parsed by align_window_for: "None" gives no fine correction, "1" 0.0625 s, "7" 2 s, and the
// shift levels two to four windows. "3" has no branch of its own and reaches the fallback, 0.25 s,
// as any text not in this list would.
inline constexpr std::array<std::string_view, 11> TIME_WINDOW_OPTIONS = {
    "None", "1", "2", "3", "4", "5", "6", "7", "Shifts: Low", "Shifts: Medium", "Shifts: High"};
// Parsed by align_intro_for: "1" to "4" give divisors 8, 6, 4 and 2, "Default" and unknown texts
// give 10, and "Shifts: High" gives {1, 10, 8, 6, 4}.
inline constexpr std::array<std::string_view, 8> INTRO_ANALYSIS_OPTIONS = {
    "Default", "1", "2", "3", "4", "Shifts: Low", "Shifts: Medium", "Shifts: High"};
// Parsed by db_analysis_for: "Low" searches 8 whole-dB steps from −4 dB, "High" and "Very High"
// half-dB steps from −6 and −10 dB, and "None" a single step at 0 dB. "Medium" falls through to
// the default, −6 dB with 12 whole steps.
inline constexpr std::array<std::string_view, 5> VOLUME_ANALYSIS_OPTIONS = {"None", "Low", "Medium", "High",
                                                                            "Very High"};
// The four PCM texts pass through process_check_wav_type unchanged and equal the first four
// WAV_SUBTYPES; the float texts become FLOAT, or DOUBLE for 64-bit WAV output.
inline constexpr std::array<std::string_view, 6> WAVE_TYPE_OPTIONS = {"PCM_U8", "PCM_16",       "PCM_24",
                                                                      "PCM_32", "32-bit Float", "64-bit Float"};
inline constexpr std::array<std::string_view, 3> OUTPUT_FORMATS = {"WAV", "FLAC", "MP3"};
inline constexpr std::array<std::string_view, 4> STRETCH_RATES = {"1.0", "2.0", "3.0", "4.0"};
// Held as text, smallest first, while WINDOW_SIZE_HELP describes them from the largest down.
inline constexpr std::array<std::string_view, 3> WINDOW_SIZES = {"320", "512", "1024"};
// The alignment tool's phase choices (its options window offers these).
inline constexpr std::array<std::string_view, 4> ALIGN_PHASE_OPTIONS = {"Automatic", "Positive Phase",
                                                                        "Negative Phase", "Native Phase"};
// Parsed by phase_shifts_for: "Shifts: Very Low" to "Shifts: Maximum" give steps of 180, 90, 45,
// 20, 10 and 1 degrees, and "None" reaches the fallback, 190.
inline constexpr std::array<std::string_view, 7> ALIGN_PHASE_SHIFTS_OPTIONS = {
    "None", "Shifts: Very Low", "Shifts: Low", "Shifts: Medium", "Shifts: High", "Shifts: Very High",
    "Shifts: Maximum"};
// A count goes in front: "1 file" with ONE_FILE_SUFFIX, "3 files" with MANY_FILES_SUFFIX.
inline constexpr std::string_view ONE_FILE_SUFFIX = " file";
inline constexpr std::string_view MANY_FILES_SUFFIX = " files";
inline constexpr std::string_view FILES_BATCH_SUFFIX = " file(s) : Batch Mode";
// A run asked for a driver this build does not have.
inline constexpr Message AUDIO_TOOLS_UNAVAILABLE{
    "Audio Tools Unavailable", "The audio tools cannot run in this version of the application."};
inline constexpr Message ENSEMBLE_MODE_UNAVAILABLE{
    "Ensemble Mode Unavailable", "Ensemble Mode cannot run in this version of the application."};
// Start checks of settings that the window's menus do not produce but stored settings and
// the command line may hold. "{}" stands for a value filled in when the check fails.
inline constexpr Message EXPORT_NOT_WRITABLE{
    "Export Directory Not Writable",
    "The selected export directory cannot be written to:\n\n{}\n\n({})\n\nPlease choose a directory you can write "
    "to and try again."};
// One field, the rejected format; the three formats the text offers are those of OUTPUT_FORMATS.
// EXPORT_NOT_WRITABLE above takes two fields: the folder, then a reason shown in parentheses.
inline constexpr Message INVALID_OUTPUT_FORMAT{
    "Invalid Output Format", "\"{}\" is not an output format of this application.\n\nPlease choose WAV, FLAC or MP3."};
// The six names it offers are WAVE_TYPE_OPTIONS, in the same order.
inline constexpr Message INVALID_WAVE_TYPE{
    "Invalid Wave Type",
    "\"{}\" is not a wave type of this application.\n\nPlease choose PCM_U8, PCM_16, PCM_24, PCM_32, 32-bit Float or "
    "64-bit Float."};
inline constexpr Message INVALID_SEGMENT_SIZE{
    "Invalid Segment Size", "The segment size must be a whole number of at least 32; \"{}\" is not.\n\nThe default is 256."};
// Four fields in order: the chosen size, the memory per chunk in GB, the computer's memory in GB
// and the largest size allowed.
inline constexpr Message SEGMENT_SIZE_TOO_LARGE{
    "Segment Size Too Large",
    "A segment size of {} needs about {} GB of memory for each chunk, and this computer has {} GB.\n\nPlease choose a "
    "segment size of at most {} (the default is 256)."};
inline constexpr Message INVALID_OVERLAP{
    "Invalid Overlap", "The MDX-Net overlap must be \"Default\" or a number above 0 and below 1; \"{}\" is not."};
// A setting that takes a choice or a number holds something else: the key, the value and
// what the setting takes.
inline constexpr Message INVALID_SETTING_VALUE{
    "Invalid Setting", "The setting {} is \"{}\", and it takes {}.\n\nPlease choose one of the values offered."};
// One field, the rejected option. INVALID_SETTING_VALUE above takes three: the key, its value and
// what the setting takes.
inline constexpr Message INVALID_DENOISE_OPTION{
    "Invalid Denoise Option", "\"{}\" is not a denoise option.\n\nPlease choose None, Standard or Denoise Model."};
// A setting asks for a feature whose engine this build does not have yet.
inline constexpr Message SECONDARY_MODEL_UNAVAILABLE{
    "Secondary Model Unavailable",
    "Secondary models cannot run in this version of the application.\n\nPlease turn off \"Activate Secondary "
    "Model\" and try again."};
inline constexpr Message DENOISE_MODEL_UNAVAILABLE{
    "Denoise Model Unavailable",
    "The denoise model cannot run in this version of the application.\n\nPlease choose another \"Denoise Output\" "
    "option and try again."};
inline constexpr Message DEVERB_UNAVAILABLE{
    "Deverb Vocals Unavailable",
    "Vocal de-reverb cannot run in this version of the application.\n\nPlease turn off \"Deverb Vocals\" and try "
    "again."};
// A file a requested feature reads is missing or cannot be read ("{}": the file).
inline constexpr Message DEVERB_PARAMS_MISSING{
    "Deverb Parameter Set Missing",
    "Vocal de-reverb needs its parameter set \"{}\", which is missing.\n\nPlease restore the file or turn off "
    "\"Deverb Vocals\" and try again."};
// Two fields: the file and the reason it cannot be read. DEVERB_PARAMS_MISSING above takes the
// file only.
inline constexpr Message DEVERB_PARAMS_UNREADABLE{
    "Deverb Parameter Set Unreadable",
    "Vocal de-reverb cannot read its parameter set \"{}\": {}\n\nPlease restore the file or turn off \"Deverb "
    "Vocals\" and try again."};
inline constexpr Message VOCAL_SPLIT_UNAVAILABLE{
    "Vocal Split Mode Unavailable",
    "Vocal Split Mode cannot run in this version of the application.\n\nPlease turn off \"Enable Vocal Split Mode\" "
    "and try again."};
// Help texts.
inline constexpr std::string_view CHOSEN_PROCESS_METHOD_HELP =
    "Choose the process method:\n\n"
    "• Tarn Architecture: separates on magnitude spectrograms.\n"
    "• MDX-Net: a hybrid spectrogram network.\n"
    "• Demucs: a hybrid spectrogram and waveform network.\n"
    "• Ensemble Mode: combines the outputs of several models.\n"
    "• Audio Tools: extra utilities for audio files.";
inline constexpr std::string_view CHOOSE_MODEL_HELP =
    "Each process method has its own models and options.\n\nPick the model for the chosen method here.";
inline constexpr std::string_view SAVE_CURRENT_SETTINGS_HELP =
    "Load saved settings into the application, or save the current ones.";
inline constexpr std::string_view WINDOW_SIZE_HELP =
    "The window size trades speed for quality:\n\n"
    "• 1024: quick, lesser quality.\n"
    "• 512: the middle ground.\n"
    "• 320: slower, may give better quality.";
inline constexpr std::string_view AGGRESSION_SETTING_HELP =
    "Sets the strength of the primary stem extraction, from -100 to 100.\n"
    "Larger values extract more deeply.\n\n"
    "• 5 is usual for vocal and instrumental models.\n"
    "• Values above 5 may muddy the output of non-vocal models.";
// Its 256 matches the default named in INVALID_SEGMENT_SIZE and SEGMENT_SIZE_TOO_LARGE.
inline constexpr std::string_view MDX_SEGMENT_SIZE_HELP =
    "Smaller segment sizes need fewer resources; larger ones need more and may sound better.\n\n"
    "The default is 256.";
inline constexpr std::string_view MDX_OVERLAP_HELP =
    "The overlap between prediction windows.\n\n"
    "Higher values give better results and run slower.\n"
    "For models other than MDX23C the range is 0.001 to 0.999.";
inline constexpr std::string_view DEMUCS_STEMS_HELP =
    "Choose the stem(s) to extract:\n\n"
    "• All Stems: extracts every stem the model has.\n"
    "• Vocals, Other, Bass, Drums: extracts only that stem.";
inline constexpr std::string_view SEGMENT_HELP =
    "Segments bound the memory a run uses.\n\n"
    "Smaller segments use less, larger ones more and may sound better.\n"
    "\"Default\" picks the best size.";
inline constexpr std::string_view SAVE_STEM_ONLY_HELP = "Saves only the selected stem.";
inline constexpr std::string_view CHOSEN_ENSEMBLE_HELP =
    "This menu saves the current ensemble, clears the current selection, or loads a saved ensemble.";
inline constexpr std::string_view ENSEMBLE_MAIN_STEM_HELP =
    "Choose the main stem pair:\n\n"
    "• Each pair names its primary and its secondary stem; the secondary stem is the mixture\n"
    "  without the primary stem.\n"
    "• 4 Stem Ensemble: gathers the four-stem Demucs models.\n"
    "• Multi-stem Ensemble: gathers all models and ensembles any related outputs.";
// The single algorithms of the 4 stem ensemble are ENSEMBLE_TYPE_4_STEM; the pairs described first
// are ENSEMBLE_TYPE.
inline constexpr std::string_view ENSEMBLE_TYPE_HELP =
    "A pair names the algorithm for the primary and for the secondary stem.\n\n"
    "• Max Spec: the fullest result, possibly with artefacts.\n"
    "• Min Spec: the cleanest result, possibly with a muddy sound.\n"
    "• Average: the average of the outputs.\n\n"
    "The 4 stem ensemble shows single algorithms.";
inline constexpr std::string_view ENSEMBLE_LISTBOX_HELP = "The models available for the chosen main stem pair.";
// Names five of the audio-tool texts from the process-method section; COMBINE_INPUTS is not among
// them.
inline constexpr std::string_view AUDIO_TOOLS_HELP =
    "Choose an audio tool:\n\n"
    "• Manual Ensemble: ensembles 2 or more chosen files.\n"
    "• Time Stretch: changes the speed of the input.\n"
    "• Change Pitch: changes the pitch of the input.\n"
    "• Align Inputs: aligns two inputs; the primary is usually a mixture, the secondary an instrumental.\n"
    "• Matchering: masters the target to the reference's loudness, frequency response, peak and stereo width.";
inline constexpr std::string_view IS_TIME_CORRECTION_HELP = "The output keeps the tempo of the input.";
inline constexpr std::string_view IS_WAV_ENSEMBLE_HELP =
    "Ensembles on waveforms instead of spectrograms.\n\nFaster, but may add distortion.";
inline constexpr std::string_view IS_GPU_CONVERSION_HELP_MAC =
    "Uses the GPU when one is found, else the CPU, which is much slower.\n\n"
    "GPU processing on macOS works only with Tarn models and only on Macs with M1 chips.";
inline constexpr std::string_view IS_GPU_CONVERSION_HELP =
    "Uses the GPU when one is found, else the CPU, which is much slower.\n\nOnly Nvidia GPUs can be used.";
inline constexpr std::string_view MODEL_SAMPLE_MODE_HELP =
    "Processes only part of each track, to try settings or a model.\n\n"
    "The number in parentheses is the clip length in seconds; set it in the \"Additional Settings\" menu.";
inline constexpr std::string_view INPUT_SEC_FIELDS_HELP = "Right click here to choose your inputs!";
// Its 0.0625 and 2 seconds are the smallest and largest windows align_window_for returns, for "1"
// and "7".
inline constexpr std::string_view TIME_WINDOW_ALIGN_HELP =
    "The window that the alignment analyses, from 0.0625 to 2 seconds.\n\n"
    "The shift settings search several windows; larger searches take longer.";
// Its 1/10 and 1/2 come from align_intro_for's divisors 10 and 2.
inline constexpr std::string_view INTRO_ANALYSIS_ALIGN_HELP =
    "The portion of the intro that the alignment analyses, from 1/10 to 1/2 of the length.\n\n"
    "The shift settings search several portions; larger searches take longer.";
// Its 4 and 10 dB are the sizes of db_analysis_for's base gains for "Low" and "Very High"; 0.5 dB
// is the step of "High" and "Very High".
inline constexpr std::string_view VOLUME_ANALYSIS_ALIGN_HELP =
    "The volume range that the alignment searches, 4 to 10 dB in steps of 1 or 0.5 dB.\n\n"
    "Larger searches take longer.";
inline constexpr std::string_view STOP_HELP = "Stops ongoing tasks.\n• A confirmation pop-up will appear before stopping.";
inline constexpr std::string_view SETTINGS_HELP =
    "Opens the settings guide, with the additional settings and the \"Download Center\".";
inline constexpr std::string_view INPUT_FOLDER_ENTRY_HELP = "Choose the audio files to process.";
inline constexpr std::string_view INPUT_FOLDER_ENTRY_HELP_2 =
    "The chosen inputs.\n\nClick to see all of them; right click for more options.";
inline constexpr std::string_view INPUT_FOLDER_BUTTON_HELP = "Opens the folder of the input in the file browser.";
inline constexpr std::string_view OUTPUT_FOLDER_ENTRY_HELP = "Choose the folder the outputs are saved in.";
inline constexpr std::string_view OUTPUT_FOLDER_BUTTON_HELP = "Opens the output folder in the file browser.";

}  // namespace snx
