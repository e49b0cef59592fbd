/*
 * Compile-time string_view constants, fixed-size arrays and Message pairs that the GUI code
 * converts with qstr, as the save dialogs do. Messages pair a title with a body and reach confirm
 * callbacks or error dialogs, as in reset_all_settings and confirm_deletion_entry. Every array
 * states its count in its type, so adding an entry means raising that count. SECONDS_FMT's {} is
 * filled by a plain find-and-replace in sample_clip_label, and line breaks inside texts are plain
 * \n.
 */
#pragma once
// Texts of the settings window, the advanced option windows, the information guide and
// the save dialogs: titles, captions, button texts, option lists, messages and help texts.

#include <array>
#include <string_view>

#include "core/constants.h"

namespace snx::gui::texts {

// ---- window and tab titles -----------------------------------------------------------------
inline constexpr std::string_view SETTINGS_GUIDE = "Settings Guide";
// Names of the settings window's tabs that the main window's Additional Settings and Download
// Center hooks select through SettingsWindow::select_tab.
inline constexpr std::string_view ADDITIONAL_SETTINGS = "Additional Settings";
inline constexpr std::string_view DOWNLOAD_CENTER = "Download Center";
inline constexpr std::string_view SECONDARY_MODEL_TAB = "Secondary Model";
inline constexpr std::string_view PRE_PROC_MODEL_TAB = "Pre-process Model";
inline constexpr std::string_view MDX23_ONLY_TAB = "MDXNET23 Only Options";
inline constexpr std::string_view UPDATING_MODEL_LISTS = "Updating model lists...";
inline constexpr std::string_view ADVANCED_TARN_TITLE = "Advanced Tarn Options";
inline constexpr std::string_view ADVANCED_MDX_TITLE = "Advanced MDX-Net Options";
inline constexpr std::string_view ADVANCED_MDX23_TITLE = "Advanced MDX-NET23 Options";
inline constexpr std::string_view ADVANCED_DEMUCS_TITLE = "Advanced Demucs Options";
inline constexpr std::string_view ADVANCED_ENSEMBLE_WINDOW = "Advanced Ensemble Options";
inline constexpr std::string_view ADVANCED_ENSEMBLE_TITLE = "Advanced Option Menu";
inline constexpr std::string_view ADVANCED_ALIGN_TITLE = "Advanced Align Tool Options";
inline constexpr std::string_view INFORMATION_GUIDE = "Information Guide";
// Serves as both heading and ChildWindow title of the settings save dialog built in
// make_save_settings_dialog; a failed save reports its error under the dialog's window title.
inline constexpr std::string_view SAVE_CURRENT_SETTINGS = "Save Current Settings";

// ---- settings window: "Settings Guide" tab --------------------------------------------------
inline constexpr std::string_view GENERAL_MENU = "General Menu";
inline constexpr std::string_view ADDITIONAL_MENUS = "Additional Menus & Information";
inline constexpr std::string_view CHOOSE_ADVANCED_MENU = "Choose Advanced Menu";
// Seven entries; the size is part of the array type, so the count changes with the list.
inline constexpr std::array<std::string_view, 7> ADVANCED_MENU_ENTRIES = {
    "Advanced Tarn Options",          "Advanced MDX-Net Options", "Advanced Demucs Options",
    "Ensemble Customization Options", "Alignment Tool Options",   "Open Information Guide",
    "Open Error Log"};
inline constexpr std::string_view ENABLE_HELP_HINTS = "Enable Help Hints";
inline constexpr std::string_view OPEN_APPLICATION_DIRECTORY = "Open Application Directory";
inline constexpr std::string_view RESET_ALL_SETTINGS = "Reset All Settings to Default";
inline constexpr std::string_view RESTART_APPLICATION = "Restart Application";
inline constexpr std::string_view DELETE_USER_SAVED_SETTING = "Delete User Saved Setting";
inline constexpr std::string_view SELECT_SAVED_SETTING = "Select Saved Setting";
inline constexpr std::string_view APPLICATION_UPDATES = "Application Updates";
inline constexpr std::string_view CHECK_FOR_UPDATES = "Check for Updates";
inline constexpr std::string_view LOADING_VERSION_INFO = "Loading version information...";

// ---- settings window: "Additional Settings" tab ---------------------------------------------
inline constexpr std::string_view AUDIO_FORMAT_SETTINGS = "Audio Format Settings";
inline constexpr std::string_view WAV_TYPE = "Wav Type";
inline constexpr std::string_view MP3_BITRATE = "Mp3 Bitrate";
inline constexpr std::string_view GENERAL_PROCESS_SETTINGS = "General Process Settings";
inline constexpr std::string_view SETTINGS_TEST_MODE = "Settings Test Mode";
inline constexpr std::string_view MODEL_TEST_MODE = "Model Test Mode";
inline constexpr std::string_view GENERATE_MODEL_FOLDER = "Generate Model Folder";
inline constexpr std::string_view ACCEPT_ANY_INPUT = "Accept Any Input";
inline constexpr std::string_view NOTIFICATION_CHIMES = "Notification Chimes";
inline constexpr std::string_view NORMALIZE_OUTPUT = "Normalize Output";
inline constexpr std::string_view FAST_PRECISION = "Fast (lower precision)";
inline constexpr std::string_view CHANGE_MODEL_DEFAULTS = "Change Model Defaults";
inline constexpr std::string_view VOCAL_SPLITTER_OPTIONS = "Vocal Splitter Options";
inline constexpr std::string_view GPU_DEVICE = "GPU Device";
// "Default" followed by device indices 0 to 8: ten entries, matching the count in the type.
inline constexpr std::array<std::string_view, 10> CUDA_DEVICES = {"Default", "0", "1", "2", "3",
                                                                  "4",       "5", "6", "7", "8"};
inline constexpr std::string_view MODEL_SAMPLE_MODE_SETTINGS = "Model Sample Mode Settings";
// The duration text uses SECONDS_FMT below: sample_clip_label(60) puts 60 in place of {} to give
// "60 Seconds".
inline constexpr std::string_view SAMPLE_CLIP_DURATION = "Sample Clip Duration";
// "<N> Seconds"
inline constexpr std::string_view SECONDS_FMT = "{} Seconds";

// ---- messages ---------------------------------------------------------------------------------
inline constexpr Message RESET_ALL_ACTIVE_PROCESS{
    "Active Process", "You cannot reset all of the application settings during an active process."};
// During a run, reset_all_settings shows RESET_ALL_ACTIVE_PROCESS as a refusal without asking
// anything. Only outside a run does it put this question to its confirm callback, and a yes loads
// the default data into every group.
inline constexpr Message RESET_CONFIRMATION{
    "Reset Settings Confirmation",
    "All application settings will be set to factory default.\n\nAre you sure you wish to continue?"};
// confirm_deletion_entry asks this through its callback for saved settings and saved ensembles
// alike. A No deletes nothing and returns false; a yes removes the file if present and returns
// true.
inline constexpr Message CONFIRM_REMOVAL{"Confirm Removal", "Are you sure you want to remove this entry?"};

// ---- advanced windows -------------------------------------------------------------------------
inline constexpr std::string_view BATCH_SIZE = "Batch Size";
inline constexpr std::string_view POST_PROCESS_THRESHOLD = "Post-process Threshold";
// This and AGGRESSION_SETTING are what tarn_window_shows_main_fields hides when the method is the
// Tarn architecture; tarn_frame_offset then moves the frame down 70 pixels.
inline constexpr std::string_view WINDOW_SIZE = "Window Size";
inline constexpr std::string_view AGGRESSION_SETTING = "Aggression Setting";
inline constexpr std::string_view ENABLE_TTA = "Enable TTA";
inline constexpr std::string_view POST_PROCESS = "Post-Process";
inline constexpr std::string_view HIGH_END_PROCESS = "High-End Process";
inline constexpr std::string_view CLEAR_AUTO_SET_CACHE = "Clear Auto-Set Cache";
inline constexpr std::string_view OPEN_MODELS_FOLDER = "Open Models Folder";
inline constexpr std::string_view BACK_TO_MAIN_MENU = "Back to Main Menu";
// Hidden when the method is Demucs, per demucs_window_shows_segment; demucs_frame_offset then
// moves the frame down 55 pixels.
inline constexpr std::string_view SEGMENTS = "Segments";
inline constexpr std::string_view SHIFTS = "Shifts";
inline constexpr std::string_view OVERLAP = "Overlap";
inline constexpr std::string_view SHIFT_CONVERSION_PITCH = "Shift Conversion Pitch";
inline constexpr std::string_view SPLIT_MODE = "Split Mode";
inline constexpr std::string_view COMBINE_STEMS = "Combine Stems";
inline constexpr std::string_view SPECTRAL_INVERSION = "Spectral Inversion";
inline constexpr std::string_view VOLUME_COMPENSATION = "Volume Compensation";
inline constexpr std::string_view SEGMENT_SIZE = "Segment Size";
inline constexpr std::string_view DENOISE_OUTPUT = "Denoise Output";
inline constexpr std::string_view MATCH_FREQ_CUT_OFF = "Match Freq Cut-off";
inline constexpr std::string_view SEGMENT_DEFAULT = "Segment Default";
// denoise_choices lists these two first. denoise_value_shown maps a stored "Denoise Model" to
// STANDARD when the model file is missing, and any value not offered to NONE. These texts
// therefore double as stored values.
inline constexpr std::string_view DENOISE_NONE = "None";
inline constexpr std::string_view DENOISE_STANDARD = "Standard";
inline constexpr std::string_view REMOVE_SAVED_ENSEMBLE = "Remove Saved Ensemble";
inline constexpr std::string_view SELECT_SAVED_ENSEMBLE = "Select Saved Ensemble";
inline constexpr std::string_view SAVE_ALL_OUTPUTS = "Save All Outputs";
inline constexpr std::string_view APPEND_ENSEMBLE_NAME = "Append Ensemble Name";
inline constexpr std::string_view ENSEMBLE_WAVFORMS = "Ensemble Wavforms";
inline constexpr std::string_view SECONDARY_PHASE = "Secondary Phase";
// the lists the start checks hold the command line to
inline constexpr const auto& PHASE_OPTIONS = snx::ALIGN_PHASE_OPTIONS;
inline constexpr std::string_view PHASE_SHIFTS = "Phase Shifts";
// Bound by reference to the core list, like PHASE_OPTIONS above, so the menu offers exactly what
// the start checks hold the command line to.
inline constexpr const auto& PHASE_SHIFTS_OPTIONS = snx::ALIGN_PHASE_SHIFTS_OPTIONS;
inline constexpr std::string_view SAVE_ALIGNED_TRACK = "Save Aligned Track";
inline constexpr std::string_view SILENCE_MATCHING = "Silence Matching";
inline constexpr std::string_view SPECTRAL_MATCHING = "Spectral Matching";

// ---- information guide --------------------------------------------------------------------------
inline constexpr std::string_view CREDITS_TAB = "Credits";
inline constexpr std::string_view RESOURCES_TAB = "Resources";
inline constexpr std::string_view LICENSE_TAB = "Application License & Version Information";
inline constexpr std::string_view ADDITIONAL_INFO_TAB = "Additional Information";
inline constexpr std::string_view LICENSE_HEADING = "SNX License Information";
inline constexpr std::string_view ADDITIONAL_INFO_HEADING = "Additional Information";
// This and CURRENT_PATCH_FMT each hold a single {} placeholder, like SECONDS_FMT.
inline constexpr std::string_view CURRENT_VERSION_FMT = "Current Application Version: Sonaris {}";
inline constexpr std::string_view CURRENT_PATCH_FMT = "Current Patch Version: {}";
inline constexpr std::string_view INFORMATION_UNAVAILABLE = "Information unavailable.";
inline constexpr std::string_view RETURN_TO_SETTINGS_MENU = "Return to Settings Menu";
// One array per platform, three lines each, with every line carrying its own bullet character.
inline constexpr std::array<std::string_view, 3> PLATFORM_NOTE_WINDOWS = {
    "• This application is intended for those running Windows 10 or higher.",
    "• Application functionality for systems running Windows 7 or lower is not guaranteed.",
    "• Application functionality for Intel Pentium & Celeron CPUs systems is not guaranteed."};
inline constexpr std::array<std::string_view, 3> PLATFORM_NOTE_MAC = {
    "• This application is intended for those running macOS Big Sur and above.",
    "• Application functionality for systems running macOS Catalina or lower is not guaranteed.",
    "• Application functionality for older or budget Mac systems is not guaranteed."};
inline constexpr std::array<std::string_view, 3> PLATFORM_NOTE_LINUX = {
    "• This application is intended for those running Linux Ubuntu 18.04+.",
    "• Application functionality for systems running other Linux platforms is not guaranteed.",
    "• Application functionality for older or budget systems is not guaranteed."};
// Paragraphs within the single string are separated by blank lines written as \n\n.
inline constexpr std::string_view CREDITS_TEXT =
    "Sonaris is built by its developers and contributors on the work of the open research "
    "community in music source separation.\n\n"
    "Thanks to everyone who trained, shared and tested separation models, to the authors of the "
    "libraries this program is built on (PyTorch, ONNX Runtime, FFmpeg, libsndfile, libsamplerate, "
    "Rubber Band, Qt), and to the users who report problems and suggest improvements.";
// Three views into string literals: the entries own no text and stay valid for the whole program.
struct ResourceLink {
    std::string_view title;
    std::string_view description;
    std::string_view address;
};
// The outer braces initialise std::array and the inner ones its built-in array, with one brace
// group per ResourceLink; the five groups match the count in the type.
inline constexpr std::array<ResourceLink, 5> RESOURCES = {{
    {"PyTorch", "The tensor library the separation networks run on.", "https://pytorch.org/"},
    {"ONNX Runtime", "Runs models stored as ONNX graphs.", "https://onnxruntime.ai/"},
    {"FFmpeg", "Decodes every input format and encodes FLAC and MP3 outputs.", "https://ffmpeg.org/"},
    {"Rubber Band Library", "Time stretching and pitch shifting.", "https://breakfastquay.com/rubberband/"},
    {"Music Demixing research", "Papers and benchmarks on music source separation.",
     "https://paperswithcode.com/task/music-source-separation"},
}};
// Quotes inside are escaped, and paragraphs break on \n\n as in CREDITS_TEXT.
inline constexpr std::string_view LICENSE_TEXT =
    "This program is free software: you may use, copy, modify and distribute it under the terms of "
    "its licence, provided that the copyright notice and this permission notice are kept in all "
    "copies or substantial portions of the software.\n\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING "
    "BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND "
    "NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, "
    "DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT "
    "OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n\n"
    "The models this program runs are the work of their authors and are subject to their own terms.";

// ---- save dialogs ---------------------------------------------------------------------------------
inline constexpr std::string_view NAME_SETTINGS = "Name Settings";
// Shown under the name entry of both save dialogs. The check actually applied is
// is_valid_ensemble_name in NameDialog::save, so this text and that function must change together.
inline constexpr std::string_view NAME_RULES =
    "1. Only letters, numbers, spaces, and dashes allowed.\n2. No dashes or spaces at the start or end of input.";
// A CSS colour inserted into the rules label's style sheet in place of %1, giving "color:
// #868687;".
inline constexpr std::string_view NAME_RULES_COLOUR = "#868687";
// Texts of the NameDialog button row. Save and the Enter key both go to NameDialog::save; Cancel
// closes without saving.
inline constexpr std::string_view SAVE = "Save";
inline constexpr std::string_view CANCEL = "Cancel";

// ---- help texts -----------------------------------------------------------------------------------
inline constexpr std::string_view DELETE_YOUR_SETTINGS_HELP =
    "Lists the settings you saved.\n\nChoosing one deletes it after you confirm.";
// Help texts reach controls as the help argument of make_setting_check, make_setting_menu and
// make_setting_field. window_help_hint skips an empty one and shows the hint only while the
// help_hints_var setting is on.
inline constexpr std::string_view IS_TESTING_AUDIO_HELP =
    "Adds a 10-digit number to the names of saved files so that a new run never overwrites "
    "older outputs.";
inline constexpr std::string_view IS_MODEL_TESTING_AUDIO_HELP =
    "Adds the model's name to each output, for comparing models.";
inline constexpr std::string_view IS_CREATE_MODEL_FOLDER_HELP =
    "Each run creates a folder named after the model in the output folder, and in it a folder "
    "named after the track that holds the outputs.";
inline constexpr std::string_view IS_ACCEPT_ANY_INPUT_HELP =
    "Accepts every kind of input file, also files that are not audio.\n\nExperimental.";
inline constexpr std::string_view IS_TASK_COMPLETE_HELP = "Plays a chime when a run completes or fails.";
inline constexpr std::string_view IS_NORMALIZATION_HELP = "Normalises the outputs so that they do not clip.";
inline constexpr std::string_view IS_FAST_PRECISION_HELP =
    "Runs the networks' products in bfloat16 where the processor has it (AVX-512 BF16): about twice "
    "as fast, with outputs that differ slightly from full precision. Other processors run at full "
    "precision, and Tarn models always do.";
inline constexpr std::string_view IS_CUDA_SELECT_HELP = "Chooses the GPU to use when there are several.";
inline constexpr std::string_view BATCH_SIZE_HELP =
    "How many batches are processed at a time.\n\n"
    "More batches use more memory and run slightly faster; fewer use less memory and run slightly "
    "slower.\nThe quality of the result does not change.";
// Goes with post_process_threshold_field, whose pattern admits 0, or 0 followed by up to six
// decimals, and whose fallback is 0.2.
inline constexpr std::string_view POST_PROCESS_THREASHOLD_HELP =
    "How strong the post-process is.\n\n"
    "Higher values remove more artefacts and may add bleed; lower values remove fewer.";
inline constexpr std::string_view IS_TTA_HELP =
    "Test-time augmentation: improves the separation and takes longer.";
inline constexpr std::string_view IS_POST_PROCESS_HELP =
    "Finds instrumental artefacts left in the vocal output and removes them.\n\n"
    "It may harm some tracks: use it as a last resort.";
inline constexpr std::string_view IS_HIGH_END_PROCESS_HELP =
    "Mirrors the missing high frequency range into the output.";
inline constexpr std::string_view CLEAR_CACHE_HELP =
    "Clears the settings stored for the unrecognised models you set up yourself.";
// shifts_field offers 0 to 20, accepts any run of digits when typed and falls back to 2.
inline constexpr std::string_view SHIFTS_HELP =
    "Runs several predictions on randomly shifted input and averages them.\n\n"
    "More shifts take longer. Not advised without a GPU.";
inline constexpr std::string_view OVERLAP_HELP =
    "The overlap between prediction windows.\n\n"
    "Higher values give better results and run slower.\nThe range is 0.001 to 0.999.";
inline constexpr std::string_view OVERLAP_23_HELP =
    "The overlap between the prediction windows of MDX23C models.\n\n"
    "Higher values give better results and run slower.";
// semitone_shift_field offers -12 to 12 in whole steps and accepts typed values from -20 to 20
// with up to two decimals; its fallback is 0.
inline constexpr std::string_view PITCH_SHIFT_HELP =
    "The pitch, in semitones, the audio is shifted to for processing.\n\n"
    "Raising it may cut off the top of the band and suits deep vocals.\n"
    "Lowering it takes longer and suits high vocals.";
inline constexpr std::string_view IS_SPLIT_MODE_HELP =
    "Processes the audio in segments.\n\nTurn it off only on powerful computers.";
inline constexpr std::string_view IS_DEMUCS_COMBINE_STEMS_HELP =
    "Builds the secondary stem by adding the remaining stems together instead of subtracting the "
    "primary stem from the mixture.";
inline constexpr std::string_view IS_INVERT_SPEC_HELP =
    "Subtracts the primary stem on spectrograms instead of waveforms.\n\n"
    "May improve the secondary stem; slightly slower.";
// compensate_field offers Auto, 1.035 and 1.08; a typed value may be a bare 10, one digit with
// decimals, Auto or None.
inline constexpr std::string_view COMPENSATE_HELP =
    "Compensates the level of the primary stems for a better secondary stem.";
// "Denoise Model" here is the option that denoise_choices adds only when denoise_model_installed
// finds the model file in the Tarn model folder.
inline constexpr std::string_view IS_DENOISE_HELP =
    "\"Standard\" reduces the noise that MDX-Net models other than MDX23C add.\n"
    "\"Denoise Model\" runs the SNX-DeNoise-Lite model on any MDX-Net output; the model must be "
    "installed.\n\nBoth take extra time.";
inline constexpr std::string_view IS_FREQUENCY_MATCH_HELP =
    "Matches the frequency cut-off of the primary stem to that of the secondary stem.";
inline constexpr std::string_view IS_SEGMENT_DEFAULT_HELP =
    "Takes the segment size from the model's YAML configuration.";
inline constexpr std::string_view IS_SAVE_ALL_OUTPUTS_ENSEMBLE_HELP =
    "Keeps the individual outputs of every model of the ensemble.";
inline constexpr std::string_view IS_APPEND_ENSEMBLE_NAME_HELP = "Adds the ensemble's name to the final output.";
inline constexpr std::string_view IS_PHASE_HELP =
    "The phase of the secondary audio.\n\n\"Automatic\" is strongly advised.";
// The counts are written out by hand here, so they do not follow PHASE_SHIFTS_OPTIONS if that core
// list changes.
inline constexpr std::string_view PHASE_SHIFTS_ALIGN_HELP =
    "How many phase positions are searched: none, 2, 4, 8, 18, 36 or all 360.\n\n"
    "Needs time correction; helps with analogue sources.\n\"Maximum\" can take hours.";
inline constexpr std::string_view IS_ALIGN_TRACK_HELP = "Saves the secondary track once it is aligned.";
inline constexpr std::string_view IS_MATCH_SILENCE_HELP =
    "Aligns the leading silence of the secondary audio with that of the primary audio.\n\n"
    "Avoid it when the primary audio starts with vocals only.";
inline constexpr std::string_view IS_MATCH_SPEC_HELP =
    "Aligns the secondary audio on the primary audio's spectrogram.\n\nMay help in some cases.";

}  // namespace snx::gui::texts
