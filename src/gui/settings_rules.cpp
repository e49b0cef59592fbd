/*
 * Holds the option windows' logic without widgets. Each editable field is a function-local static
 * built on first call and returned by reference, and field_accepts matches whole strings against a
 * field's pattern. The sample-clip, denoise and layout helpers are pure functions of their
 * arguments. The reset and deletion helpers ask a confirm callback before they touch the settings
 * or the disk.
 */
#include "gui/settings_rules.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "core/model_menus.h"
#include "core/settings_ops.h"
#include "core/startup.h"
#include "gui/settings_texts.h"

namespace snx::gui {

namespace fs = std::filesystem;

namespace {

// Inclusive at both ends: numbers(2, 10) gives nine strings, "2" to "10"; a from above to gives
// none.
std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

}  // namespace

const EditableField& batch_size_field() {
    static const EditableField f = [] {
        std::vector<std::string> v{std::string(DEFAULT)};
        for (const auto& n : numbers(2, 10)) v.push_back(n);
        return EditableField{"batch_size", v, "[0-9]+|Default", std::string(DEFAULT)};
    }();
    return f;
}

const EditableField& post_process_threshold_field() {
    // The fields are key, offered values, pattern and fallback. The pattern takes 0, or 0.
    // followed by one to six digits, so "0.123456" passes and "1" or ".5" fail.
    static const EditableField f{"post_process_threshold", {"0.1", "0.2", "0.3"}, "0|0\\.[0-9]{1,6}", "0.2"};
    return f;
}

const EditableField& shifts_field() {
    static const EditableField f{"shifts", numbers(0, 20), "[0-9]+", "2"};
    return f;
}

const EditableField& demucs_overlap_field() {
    static const EditableField f{"overlap", {"0.25", "0.5", "0.75", "0.99"}, "0|0\\.[0-9]{1,6}|Default", "0.25"};
    return f;
}

const EditableField& semitone_shift_field() {
    static const EditableField f{
        "semitone_shift", numbers(-12, 12), "-?(?:(?:1[0-9]|[0-9])(?:\\.[0-9]{1,2})?|20(?:\\.00)?)", "0"};
    return f;
}

const EditableField& compensate_field() {
    static const EditableField f{
        "compensate", {"Auto", "1.035", "1.08"}, "10|[0-9](?:\\.[0-9]+)?|Auto|None", std::string(AUTO_SELECT)};
    return f;
}

const EditableField& mdx_batch_size_field() {
    static const EditableField f = [] {
        EditableField g = batch_size_field();
        g.key = "mdx_batch_size";
        return g;
    }();
    return f;
}

bool field_accepts(const EditableField& field, const std::string& text) {
    // regex_match requires the whole text to match, and the pattern is compiled anew on each call.
    return std::regex_match(text, std::regex(field.pattern));
}

int sample_clip_seconds(double position) {
    if (!std::isfinite(position)) return SAMPLE_CLIP_MIN_S;
    // Example: 62.9 truncates to 62, and 62 / 5 = 12.4 rounds to 12, giving 60; 63 gives 12.6,
    // then 13, then 65.
    const double whole = std::trunc(std::clamp(position, double(SAMPLE_CLIP_MIN_S), double(SAMPLE_CLIP_MAX_S)));
    // whole numbers divided by 5 never end in .5: no ties to break
    const int rounded = int(std::lround(whole / 5.0)) * 5;
    return std::clamp(rounded, SAMPLE_CLIP_MIN_S, SAMPLE_CLIP_MAX_S);
}

std::string sample_clip_label(int seconds) {
    std::string s(texts::SECONDS_FMT);
    // Replaces the first {} only. SECONDS_FMT must hold one, since find would otherwise return
    // npos and replace would throw.
    return s.replace(s.find("{}"), 2, std::to_string(seconds));
}

bool denoise_model_installed(const fs::path& base) {
    std::error_code ec;
    // The error_code overload turns a missing folder or an unreadable path into false instead of
    // an exception.
    return fs::is_regular_file(base / layout::TARN_MODELS / std::string(DENOISER_MODEL_FILE), ec);
}

std::vector<std::string> denoise_choices(bool model_installed) {
    std::vector<std::string> v{std::string(texts::DENOISE_NONE), std::string(texts::DENOISE_STANDARD)};
    if (model_installed) v.emplace_back(DENOISE_MODEL_OPTION);
    return v;
}

std::string denoise_value_shown(const std::string& stored, bool model_installed) {
    // Checked before the lookup: without the model this option is not among the choices and would
    // otherwise fall to None.
    if (stored == DENOISE_MODEL_OPTION && !model_installed) return std::string(texts::DENOISE_STANDARD);
    const auto choices = denoise_choices(model_installed);
    if (std::find(choices.begin(), choices.end(), stored) == choices.end()) return std::string(texts::DENOISE_NONE);
    return stored;
}

bool tarn_window_shows_main_fields(std::string_view method) { return method != TARN_ARCH_TYPE; }
int tarn_frame_offset(std::string_view method) { return method == TARN_ARCH_TYPE ? 70 : 0; }
bool demucs_window_shows_segment(std::string_view method) { return method != DEMUCS_ARCH_TYPE; }
int demucs_frame_offset(std::string_view method) { return method == DEMUCS_ARCH_TYPE ? 55 : 0; }

ResetOutcome reset_all_settings(Settings& live, bool is_process_running,
                                const std::function<bool(const Message&)>& confirm) {
    ResetOutcome out;
    if (is_process_running) {
        out.refusal = texts::RESET_ALL_ACTIVE_PROCESS;
        return out;
    }
    // A missing callback or a No answer returns with neither refusal nor reset set.
    if (!confirm || !confirm(texts::RESET_CONFIRMATION)) return out;
    load_saved_settings(live, DEFAULT_DATA(), std::nullopt, /*is_default_reset=*/true);
    out.reset = true;
    return out;
}

std::vector<std::string> deletion_list_fill(const fs::path& folder) { return saved_item_names(folder); }

bool confirm_deletion_entry(const fs::path& folder, const std::string& name,
                            const std::function<bool(const Message&)>& confirm) {
    if (!confirm || !confirm(texts::CONFIRM_REMOVAL)) return false;
    // a file already gone is no error: the entry leaves the list all the same
    deletion_entry(folder, name);
    return true;
}

}  // namespace snx::gui
