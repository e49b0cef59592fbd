#pragma once
// The rules of the settings window and the advanced option windows, without widgets: the
// editable fields these windows add, the sample-clip slider, the "Denoise Output" choices,
// what the Tarn and Demucs windows show for the chosen process method, the reset of all
// settings and the deletion lists of saved settings and saved ensembles.
//
// Plain functions; the ones taking `Settings` run on the UI thread like every writer of the
// live settings.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/settings.h"
#include "gui/main_options.h"

namespace snx::gui {

// ---- editable fields of the advanced windows --------------------------------------------------
const EditableField& batch_size_field();              // "Batch Size" (Tarn)
const EditableField& post_process_threshold_field();  // "Post-process Threshold"
const EditableField& shifts_field();                  // "Shifts" (Demucs)
const EditableField& demucs_overlap_field();          // "Overlap" (Demucs)
const EditableField& semitone_shift_field();          // "Shift Conversion Pitch"
const EditableField& compensate_field();              // "Volume Compensation"
const EditableField& mdx_batch_size_field();          // "Batch Size" (MDX23C tab)

// Whether `text` is a value the field accepts (full match of its pattern).
bool field_accepts(const EditableField& field, const std::string& text);

// ---- sample clip slider -----------------------------------------------------------------------
inline constexpr int SAMPLE_CLIP_MIN_S = 5;
inline constexpr int SAMPLE_CLIP_MAX_S = 120;
inline constexpr int SAMPLE_CLIP_STEP_S = 5;  // the stored durations are its multiples
// The stored duration for a slider position: truncated to a whole number, then rounded to
// the nearest multiple of 5, within 5 to 120.
int sample_clip_seconds(double position);
// "<N> Seconds".
std::string sample_clip_label(int seconds);

// ---- "Denoise Output" -------------------------------------------------------------------------
// Whether the denoise model file is in the Tarn model folder.
bool denoise_model_installed(const std::filesystem::path& base);
// "None", "Standard" and, when installed, "Denoise Model".
std::vector<std::string> denoise_choices(bool model_installed);
// The value the menu shows for a stored one: "Denoise Model" becomes "Standard" when the
// model is missing; anything not offered becomes "None".
std::string denoise_value_shown(const std::string& stored, bool model_installed);

// ---- what the Tarn and Demucs windows show ----------------------------------------------------
// "Window Size" and "Aggression Setting" show unless the method is "Tarn Architecture"
// (the main window shows them then); the frame moves down 70 pixels in that case.
bool tarn_window_shows_main_fields(std::string_view method);
int tarn_frame_offset(std::string_view method);
// "Segments" shows unless the method is "Demucs"; the frame moves down 55 pixels then.
bool demucs_window_shows_segment(std::string_view method);
int demucs_frame_offset(std::string_view method);

// ---- reset of all settings --------------------------------------------------------------------
struct ResetOutcome {
    std::optional<Message> refusal;  // shown as an error dialog; nothing else happens
    bool reset = false;              // every group of settings is back at its default
};
// During a run: the refusal. Otherwise asks `confirm` the reset question and on yes applies
// the defaults to every group of settings.
ResetOutcome reset_all_settings(Settings& live, bool is_process_running,
                                const std::function<bool(const Message&)>& confirm);

// ---- deletion lists ---------------------------------------------------------------------------
// The names a deletion list shows for a folder of saved items ("_" shown as spaces).
std::vector<std::string> deletion_list_fill(const std::filesystem::path& folder);
// A name chosen from a deletion list: asks `confirm` the removal question; on yes deletes
// "<name with spaces as _>.json" from `folder` when it exists. Returns whether the user
// confirmed (the name then leaves the list even when its file was already gone).
bool confirm_deletion_entry(const std::filesystem::path& folder, const std::string& name,
                            const std::function<bool(const Message&)>& confirm);

}  // namespace snx::gui
