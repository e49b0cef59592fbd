#pragma once
// What the main window's controls offer, without widgets: the editable fields with their
// listed values, typed-input patterns and fallbacks, the size classes of the window and
// the texts of the input displays. Plain functions; any thread.

#include <optional>
#include <string>
#include <vector>

namespace snx::gui {

// An editable drop-down: its listed values, the pattern a typed text must match in full,
// and the value an invalid text falls back to.
struct EditableField {
    std::string key;  // settings key
    std::vector<std::string> values;
    std::string pattern;
    std::string fallback;
};

const EditableField& window_size_field();     // "WINDOW SIZE"
const EditableField& aggression_field();      // "AGGRESSION SETTING"
const EditableField& mdx_segment_size_field();// "SEGMENT SIZE"
const EditableField& overlap_mdx_field();     // "OVERLAP" of MDX-Net models
const EditableField& overlap_mdx23_field();   // "OVERLAP" of MDX23C models
const EditableField& demucs_segment_field();  // "SEGMENT"
const EditableField& time_stretch_field();    // "RATE"
const EditableField& pitch_field();           // "SEMITONES"

// The multiples of 32 from 32 to 1,000,000 written without leading zeros, as a regular
// expression (the "SEGMENT SIZE" pattern).
std::string segment_size_pattern();

// Size classes of the window, picked by the primary screen's height.
enum class SizeClass { Normal, Small, Medium };
struct SizeValues {
    int banner, file_paths, options, button_row, console, progress, spacing, width, credits;
    int height() const { return banner + file_paths + options + button_row + console + progress + 5 * spacing; }
};
// Height at most 720: small; at least 900 or unknown: normal; otherwise medium.
SizeClass size_class_for(std::optional<int> screen_height);
SizeValues size_values(SizeClass c);

// The input entry: "" for none, the path for one, "<first>, +1 file", "<first>, +<n-1> files".
std::string input_display_text(const std::vector<std::string>& inputs);
// A dual-input entry for a batch of n pairs whose first base name is `base`:
// the base name for one pair, "<base>, +<n-1> file(s) : Batch Mode" for more.
std::string dual_display_text(const std::string& base, std::size_t pairs);
// The base file name of a path ("" for "").
std::string base_name(const std::string& path);

}  // namespace snx::gui
