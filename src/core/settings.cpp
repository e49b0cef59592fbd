/*
 * Holds the program's settings as typed values in an ordered key map, builds the table of every
 * default and the key groups, and stores the map as JSON in data.pkl. SettingValue converts
 * between its variant alternatives, the text shown in listings, and JSON. SettingsMap keeps keys
 * in insertion order, so a file written from it lists them in that order. The default table is
 * built once on first use, and its main, data.pkl-only and preset-only key lists depend on the
 * order of its set calls. load_data and read_data fall back to the defaults when the file is
 * missing or unreadable, and Settings wraps a map and notifies listeners of each changed value.
 */
#include "core/settings.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/errors.h"
#include "core/startup.h"

namespace snx {

using json = nlohmann::ordered_json;

// ---- SettingValue ---------------------------------------------------------------------

namespace {
// std::to_chars without a precision gives the shortest form that reads back exactly. 2.0 comes out
// as "2" and gets ".0" appended, while "1e+20", "0.25", "inf", "-inf" and "nan" already hold one
// of the searched characters and stay as they are, so a whole-valued double never reads like an
// integer in text.
std::string format_double(double d) {
    // shortest text that reads back to the same value, always with a decimal point
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Accepts only a whole string as a number: surrounding white space is trimmed, one leading '+'
// (which from_chars rejects) is skipped, and any character left after the number makes it fail. "
// 12" and "+1.5 " parse, "1.5x" and "" do not, and "inf" and "nan" parse too.
bool parse_double(const std::string& s, double& out) {
    std::string t = s;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    std::size_t i = 0;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    t = t.substr(i);
    if (t.empty()) return false;
    const char* b = t.data();
    if (*b == '+') ++b;
    auto res = std::from_chars(b, t.data() + t.size(), out);
    // Both the conversion and the full length must succeed; a value outside double's range sets
    // result_out_of_range and fails.
    return res.ec == std::errc() && res.ptr == t.data() + t.size();
}
}  // namespace

// Gives true for a true bool, a nonzero integer or the texts "True", "true" and "1". Every other
// alternative (a double, None or a list) and any other text, such as "yes", gives false.
bool SettingValue::flag() const {
    if (auto b = std::get_if<bool>(&v)) return *b;
    if (auto i = std::get_if<std::int64_t>(&v)) return *i != 0;
    if (auto s = std::get_if<std::string>(&v)) return *s == "True" || *s == "true" || *s == "1";
    return false;
}

// Gives the text settings_list_text shows: None for an empty value, True or False for bools,
// doubles through format_double, texts unquoted, and path lists as ['a', 'b'].
std::string SettingValue::text() const {
    struct {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return format_double(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const PathList& l) const {
            std::string out = "[";
            for (std::size_t i = 0; i < l.size(); ++i) {
                if (i) out += ", ";
                out += "'" + l[i] + "'";
            }
            return out + "]";
        }
    } visit;
    return std::visit(visit, v);
}

// Integers widen to double, and texts must parse in full (" 0.25 " gives 0.25). Bools, None and
// lists throw InvalidInputError rather than being read as 0 or 1.
double SettingValue::number() const {
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto s = std::get_if<std::string>(&v)) {
        double out = 0;
        if (parse_double(*s, out)) return out;
        throw InvalidInputError("\"" + *s + "\" is not a number");
    }
    throw InvalidInputError("setting value " + text() + " is not a number");
}

// An integer is returned as it is. Everything else goes through number() and is truncated toward
// zero, so 2.9 and the text "2.9" give 2, and -2.9 gives -2.
std::int64_t SettingValue::integer() const {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    double d = number();
    // Texts such as "inf" or "nan" pass number(), so they are refused here, before the range check
    // and the cast.
    if (!std::isfinite(d)) throw InvalidInputError("setting value " + text() + " is not finite");
    // 2^63: beyond it the conversion is undefined (and in practice gives a wrong number)
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        throw InvalidInputError("setting value " + text() + " is out of range");
    return static_cast<std::int64_t>(d);
}

// Only a stored PathList is returned, by reference into this value, so it lives only as long as
// the value does. A single text is not wrapped into a one-entry list.
const PathList& SettingValue::list() const {
    if (auto l = std::get_if<PathList>(&v)) return *l;
    throw InvalidInputError("setting value " + text() + " is not a list");
}

// Any text, including the empty one, counts as a path. None, numbers, bools and lists give
// nullopt, so the default lastDir, an empty value, gives nullopt.
std::optional<std::string> SettingValue::path() const {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}

// Maps each alternative to the matching JSON type, with None as null, so from_json reads back the
// same alternative; a whole-valued double such as 2.0 is written as 2.0 and comes back as a
// double.
json SettingValue::to_json() const {
    struct {
        json operator()(std::monostate) const { return nullptr; }
        json operator()(bool b) const { return b; }
        json operator()(std::int64_t i) const { return i; }
        json operator()(double d) const { return d; }
        json operator()(const std::string& s) const { return s; }
        json operator()(const PathList& l) const { return l; }
    } visit;
    return std::visit(visit, v);
}

// Objects and any other unlisted JSON type throw ConfigError, as does an array with a non-text
// entry; an empty array gives an empty PathList.
SettingValue SettingValue::from_json(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return {};
        case json::value_t::boolean: return SettingValue(j.get<bool>());
        case json::value_t::number_integer: return SettingValue(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            // above the signed range a whole number would wrap around to a negative one
            const auto u = j.get<std::uint64_t>();
            // For example, 18446744073709551615 is above 9223372036854775807, so it is stored as a
            // double of about 1.8e19, which integer() later refuses as out of range.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return SettingValue(static_cast<double>(u));
            return SettingValue(static_cast<std::int64_t>(u));
        }
        case json::value_t::number_float: return SettingValue(j.get<double>());
        case json::value_t::string: return SettingValue(j.get<std::string>());
        case json::value_t::array: {
            PathList l;
            for (const auto& e : j) {
                if (!e.is_string()) throw ConfigError("a path list holds a non-text entry");
                l.push_back(e.get<std::string>());
            }
            return SettingValue(std::move(l));
        }
        default: throw ConfigError("unsupported settings value: " + j.dump());
    }
}

// ---- SettingsMap ----------------------------------------------------------------------

SettingsMap::SettingsMap(std::initializer_list<std::pair<std::string, SettingValue>> init) {
    // Entries go through set, so a repeated key keeps its first position and its last value.
    for (const auto& [k, val] : init) set(k, val);
}

// Throws std::out_of_range naming the key; find() is the form that reports absence with nullptr
// instead.
const SettingValue& SettingsMap::at(const std::string& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("unknown setting '" + key + "'");
    return items_[it->second].second;
}

// The pointer stays valid until the next set of a new key or the next erase, since both can move
// the entries of items_.
const SettingValue* SettingsMap::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

// index_ maps each key to its position in items_. A known key is overwritten in place and keeps
// its position, and a new key is appended at the end, which build_tables relies on when it slices
// its key lists by position.
void SettingsMap::set(const std::string& key, SettingValue value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        items_[it->second].second = std::move(value);
        return;
    }
    index_[key] = items_.size();
    items_.emplace_back(key, std::move(value));
}

// Removing an entry shifts every later position down by one, so the whole index is rebuilt, and
// erase costs time in proportion to the map's size. An unknown key returns false and changes
// nothing.
bool SettingsMap::erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_[items_[i].first] = i;
    return true;
}

// Keys come out in items_ order because the ordered_json object keeps insertion order.
json SettingsMap::to_json() const {
    json j = json::object();
    for (const auto& [k, val] : items_) j[k] = val.to_json();
    return j;
}

// A non-object throws ConfigError, and any value of an unsupported type throws from
// SettingValue::from_json, so a document is either converted whole or not at all.
SettingsMap SettingsMap::from_json(const json& j) {
    if (!j.is_object()) throw ConfigError("settings are not a JSON object");
    SettingsMap m;
    for (const auto& [k, val] : j.items()) m.set(k, SettingValue::from_json(val));
    return m;
}

// ---- the table ------------------------------------------------------------------------

namespace {

// The four secondary-model stem kinds, paired by position with kSecondaryScales.
const std::vector<std::string> kSecondaryKinds = {"voc_inst", "other", "bass", "drums"};
const double kSecondaryScales[] = {0.9, 0.7, 0.5, 0.5};

// Adds nine keys for a method prefix: the four model choices set to NO_MODEL, the activation flag
// set to false, and the four scales. For "mdx" the first key is mdx_voc_inst_secondary_model.
void add_secondary(SettingsMap& m, const std::string& prefix) {
    for (const auto& k : kSecondaryKinds)
        m.set(prefix + "_" + k + "_secondary_model", std::string(NO_MODEL));
    m.set(prefix + "_is_secondary_model_activate", false);
    for (std::size_t i = 0; i < kSecondaryKinds.size(); ++i)
        m.set(prefix + "_" + kSecondaryKinds[i] + "_secondary_model_scale", kSecondaryScales[i]);
}

// Lists the same nine keys in the same order as add_secondary, so a group built from it matches
// the default table; the two must change together.
std::vector<std::string> secondary_keys(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& k : kSecondaryKinds) out.push_back(prefix + "_" + k + "_secondary_model");
    out.push_back(prefix + "_is_secondary_model_activate");
    for (const auto& k : kSecondaryKinds) out.push_back(prefix + "_" + k + "_secondary_model_scale");
    return out;
}

// all holds every default, and main, pkl_only and preset_only split its keys into the three
// consecutive runs that build_tables sets.
struct Tables {
    SettingsMap all;
    std::vector<std::string> main, pkl_only, preset_only;
};

// The order of the set calls becomes the order of data.pkl and of the listings. main takes the
// keys set before the data.pkl-only block, and pkl_only takes, by position, the keys appended
// after it. Every key in the later blocks must therefore be new: a key already in the table would
// only overwrite the earlier default and be left out of pkl_only.
Tables build_tables() {
    Tables t;
    SettingsMap& m = t.all;
    // Tarn method
    m.set("tarn_model", std::string(CHOOSE_MODEL));
    m.set("aggression_setting", 5);
    m.set("window_size", 512);
    m.set("mdx_segment_size", 256);
    m.set("batch_size", std::string(DEFAULT));
    m.set("crop_size", 256);
    m.set("is_tta", false);
    m.set("is_output_image", false);
    m.set("is_post_process", false);
    m.set("is_high_end_process", false);
    m.set("post_process_threshold", 0.2);
    add_secondary(m, "tarn");
    // Demucs method
    m.set("demucs_model", std::string(CHOOSE_MODEL));
    m.set("segment", std::string(DEFAULT));
    m.set("overlap", 0.25);
    m.set("overlap_mdx", std::string(DEFAULT));
    m.set("overlap_mdx23", "8");
    m.set("shifts", 2);
    m.set("chunks_demucs", std::string(AUTO_SELECT));
    m.set("margin_demucs", 44100);
    m.set("is_chunk_demucs", false);
    m.set("is_chunk_mdxnet", false);
    m.set("is_primary_stem_only_Demucs", false);
    m.set("is_secondary_stem_only_Demucs", false);
    m.set("is_split_mode", true);
    m.set("is_demucs_combine_stems", true);
    m.set("is_mdx23_combine_stems", true);
    add_secondary(m, "demucs");
    m.set("demucs_pre_proc_model", std::string(NO_MODEL));
    m.set("is_demucs_pre_proc_model_activate", false);
    m.set("is_demucs_pre_proc_model_inst_mix", false);
    // MDX-Net method
    m.set("mdx_net_model", std::string(CHOOSE_MODEL));
    m.set("chunks", std::string(AUTO_SELECT));
    m.set("margin", 44100);
    m.set("compensate", std::string(AUTO_SELECT));
    m.set("denoise_option", "None");
    m.set("is_match_frequency_pitch", true);
    m.set("phase_option", "Automatic");
    m.set("phase_shifts", "None");
    m.set("is_save_align", false);
    m.set("is_match_silence", true);
    m.set("is_spec_match", false);
    m.set("is_mdx_c_seg_def", false);
    m.set("is_invert_spec", false);
    m.set("is_deverb_vocals", false);
    m.set("deverb_vocal_opt", "Main Vocals Only");
    m.set("voc_split_save_opt", "Lead Only");
    m.set("is_mixer_mode", false);
    m.set("mdx_batch_size", std::string(DEFAULT));
    add_secondary(m, "mdx");
    // Ensemble, audio tools and general
    m.set("is_save_all_outputs_ensemble", true);
    m.set("is_append_ensemble_name", false);
    m.set("chosen_audio_tool", std::string(MANUAL_ENSEMBLE));
    m.set("choose_algorithm", "Min Spec");
    m.set("time_stretch_rate", 2.0);
    m.set("pitch_rate", 2.0);
    m.set("is_time_correction", true);
    m.set("is_gpu_conversion", false);
    m.set("is_primary_stem_only", false);
    m.set("is_secondary_stem_only", false);
    m.set("is_testing_audio", false);
    m.set("is_auto_update_model_params", true);
    m.set("is_add_model_name", false);
    m.set("is_accept_any_input", false);
    m.set("is_task_complete", false);
    m.set("is_normalization", false);
    m.set("is_fast_precision", false);
    m.set("is_wav_ensemble", false);
    m.set("is_create_model_folder", false);
    m.set("mp3_bit_set", "320k");
    m.set("semitone_shift", "0");
    m.set("save_format", "WAV");
    m.set("wav_type_set", "PCM_16");
    m.set("cuda_set", std::string(DEFAULT));
    m.set("help_hints_var", true);
    m.set("set_vocal_splitter", std::string(NO_MODEL));
    m.set("is_set_vocal_splitter", false);
    m.set("is_save_inst_set_vocal_splitter", false);
    m.set("model_sample_mode", false);
    m.set("model_sample_mode_duration", 30);
    // Taken at this point, main holds exactly the keys set so far, in order.
    for (const auto& [k, _] : m.items()) t.main.push_back(k);
    // data.pkl only
    m.set("chosen_process_method", std::string(MDX_ARCH_TYPE));
    m.set("input_paths", PathList{});
    m.set("lastDir", SettingValue{});
    m.set("export_path", "");
    // where "Report Issue" of the error log window leads (a placeholder until a real page exists)
    m.set("issue_report_url", "https://example.org/sonaris/report-issue");
    m.set("time_window", "3");
    m.set("intro_analysis", std::string(DEFAULT));
    m.set("db_analysis", "Medium");
    m.set("fileOneEntry", "");
    m.set("fileOneEntry_Full", "");
    m.set("fileTwoEntry", "");
    m.set("fileTwoEntry_Full", "");
    m.set("DualBatch_inputPaths", PathList{});
    // Positions from main.size() onward are exactly the keys just appended, because set puts new
    // keys at the end.
    for (std::size_t i = t.main.size(); i < m.size(); ++i) t.pkl_only.push_back(m.items()[i].first);
    // presets only
    m.set("demucs_stems", std::string(ALL_STEMS));
    m.set("mdx_stems", std::string(ALL_STEMS));
    // Listed by name rather than by position; save_data leaves these two out of data.pkl.
    t.preset_only = {"demucs_stems", "mdx_stems"};
    return t;
}

// Built once on first use; a function-local static is initialized thread-safely, and being const,
// the table is never changed afterward.
const Tables& tables() {
    static const Tables t = build_tables();
    return t;
}

// Concatenates the initializer list with each further container, in order, through a fold over the
// comma operator.
template <typename... Lists>
std::vector<std::string> join(std::initializer_list<std::string> head, const Lists&... rest) {
    std::vector<std::string> out(head);
    (out.insert(out.end(), rest.begin(), rest.end()), ...);
    return out;
}

}  // namespace

const SettingsMap& DEFAULT_DATA() { return tables().all; }
const std::vector<std::string>& main_setting_keys() { return tables().main; }
const std::vector<std::string>& data_pkl_only_keys() { return tables().pkl_only; }
const std::vector<std::string>& preset_only_keys() { return tables().preset_only; }

// The keys grouped under the Tarn method, which include mdx_segment_size and end with the nine
// tarn_ secondary keys.
const std::vector<std::string>& tarn_group_keys() {
    static const auto keys =
        join({"tarn_model", "aggression_setting", "window_size", "mdx_segment_size", "batch_size",
              "crop_size", "is_tta", "is_output_image", "is_post_process", "is_high_end_process",
              "post_process_threshold"},
             secondary_keys("tarn"));
    return keys;
}

// Besides its own keys and the nine demucs_ secondary keys, the Demucs group holds the two
// preset-only stem keys and the three keys of the pre-process model.
const std::vector<std::string>& demucs_group_keys() {
    static const auto keys = join(
        {"demucs_model", "segment", "overlap", "shifts", "chunks_demucs", "margin_demucs",
         "is_chunk_demucs", "is_chunk_mdxnet", "is_primary_stem_only_Demucs",
         "is_secondary_stem_only_Demucs", "is_split_mode", "is_demucs_combine_stems",
         "is_mdx23_combine_stems"},
        secondary_keys("demucs"),
        std::vector<std::string>{"demucs_stems", "mdx_stems", "demucs_pre_proc_model",
                                 "is_demucs_pre_proc_model_activate",
                                 "is_demucs_pre_proc_model_inst_mix"});
    return keys;
}

// The MDX-Net group holds overlap_mdx and overlap_mdx23, which the table sets in its Demucs block.
// It leaves out the phase, alignment, de-reverb and vocal-split keys of the MDX block, which
// belong to the full-reset and always groups instead.
const std::vector<std::string>& mdx_group_keys() {
    static const auto keys =
        join({"mdx_net_model", "chunks", "margin", "compensate", "denoise_option",
              "is_match_frequency_pitch", "overlap_mdx", "overlap_mdx23", "is_mdx_c_seg_def",
              "is_invert_spec", "is_mixer_mode", "mdx_batch_size"},
             secondary_keys("mdx"));
    return keys;
}

// Holds the general keys, the phase and alignment keys of the MDX block, and several data.pkl-only
// analysis and file-entry keys.
const std::vector<std::string>& full_reset_group_keys() {
    static const std::vector<std::string> keys = {
        "is_save_all_outputs_ensemble", "is_append_ensemble_name", "choose_algorithm",
        "time_stretch_rate", "pitch_rate", "is_time_correction", "is_primary_stem_only",
        "is_secondary_stem_only", "is_testing_audio", "is_auto_update_model_params",
        "is_add_model_name", "is_accept_any_input", "is_task_complete", "is_create_model_folder",
        "mp3_bit_set", "semitone_shift", "save_format", "wav_type_set", "cuda_set", "phase_option",
        "phase_shifts", "is_save_align", "time_window", "is_match_silence", "is_spec_match",
        "intro_analysis", "db_analysis", "fileOneEntry", "fileOneEntry_Full", "fileTwoEntry",
        "fileTwoEntry_Full"};
    return keys;
}

// Covers the GPU, precision, vocal-split, de-reverb and sample-mode keys, none of which appears in
// a method group.
const std::vector<std::string>& always_group_keys() {
    static const std::vector<std::string> keys = {
        "is_gpu_conversion", "is_normalization", "is_fast_precision", "is_wav_ensemble", "help_hints_var",
        "set_vocal_splitter", "is_set_vocal_splitter", "is_save_inst_set_vocal_splitter",
        "deverb_vocal_opt", "voc_split_save_opt", "is_deverb_vocals", "model_sample_mode",
        "model_sample_mode_duration"};
    return keys;
}

// A key absent from map falls back to its default; a key the defaults lack too throws
// std::out_of_range from at().
const SettingValue& setting_or_default(const SettingsMap& map, const std::string& key) {
    if (const SettingValue* v = map.find(key)) return *v;
    return DEFAULT_DATA().at(key);
}

// Copies each missing default into map in table order, after map's own keys. When anything was
// missing, batch_size is set to DEFAULT even if map held its own value; a complete map is left
// untouched and the result is false.
bool fill_gaps(SettingsMap& map) {
    bool added = false;
    for (const auto& [k, val] : DEFAULT_DATA().items()) {
        if (!map.contains(k)) {
            map.set(k, val);
            added = true;
        }
    }
    if (added) map.set("batch_size", std::string(DEFAULT));
    return added;
}

// Lists the main keys, then the preset-only keys, as "key: text" lines with no trailing newline.
// Keys absent from map are skipped, and data.pkl-only keys are never shown.
std::string settings_list_text(const SettingsMap& map) {
    std::string out = "\n" + std::string(FULL_APP_SET_TEXT) + ":\n\n";
    bool first = true;
    auto line = [&](const std::string& k) {
        const SettingValue* v = map.find(k);
        if (!v) return;
        if (!first) out += "\n";
        out += k + ": " + v->text();
        first = false;
    };
    for (const auto& k : main_setting_keys()) line(k);
    for (const auto& k : preset_only_keys()) line(k);
    return out;
}

// ---- data.pkl -------------------------------------------------------------------------

void save_data(const std::filesystem::path& base, const SettingsMap& map) {
    // Copies every entry except the preset-only keys, keeping map's order. The file is rewritten
    // whole through write_file_atomic, with 4-space indentation and a final newline.
    SettingsMap out;
    for (const auto& [k, val] : map.items()) {
        bool preset_only = false;
        for (const auto& p : preset_only_keys()) preset_only |= (p == k);
        if (!preset_only) out.set(k, val);
    }
    write_file_atomic(base / layout::DATA_FILE, out.to_json().dump(4) + "\n");
}

namespace {

// Missing means nothing is at the path, Read means the file was parsed into out, and Unreadable
// means it is present but cannot be opened or is not a valid settings object, with the reason in
// why.
enum class Stored { Missing, Read, Unreadable };

// symlink_status makes a dangling link count as present, so it ends up Unreadable rather than
// Missing. Every exception from reading, parsing or converting becomes Unreadable with its
// message, and out is assigned only on success.
Stored read_stored(const std::filesystem::path& file, SettingsMap& out, std::string& why) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return Stored::Missing;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            why = "it cannot be opened";
            return Stored::Unreadable;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        out = SettingsMap::from_json(json::parse(ss.str()));
        return Stored::Read;
    } catch (const std::exception& e) {
        why = e.what();
        return Stored::Unreadable;
    }
}

// A fresh copy of the default table that the caller owns.
SettingsMap default_map() {
    SettingsMap defaults;
    for (const auto& [k, val] : DEFAULT_DATA().items()) defaults.set(k, val);
    return defaults;
}

// A free name beside the file: <name>.bad, else <name>.bad.1, .2, ...
std::filesystem::path backup_name(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::path bad = file;
    bad += ".bad";
    // Checks .bad first, then .bad.1 to .bad.998; after that it stops at .bad.999 and returns that
    // name without checking it.
    for (int i = 1; std::filesystem::exists(std::filesystem::symlink_status(bad, ec)) && i < 1000; ++i) {
        bad = file;
        bad += ".bad." + std::to_string(i);
    }
    return bad;
}

}  // namespace

// Never writes. A missing file silently gives the defaults, and an unreadable one gives them too,
// setting problem (when given) to the path and reason. A file that reads is returned as stored,
// without filling in missing keys.
SettingsMap read_data(const std::filesystem::path& base, std::string* problem) {
    const auto file = base / layout::DATA_FILE;
    SettingsMap map;
    std::string why;
    switch (read_stored(file, map, why)) {
        case Stored::Read: return map;
        case Stored::Unreadable:
            if (problem) *problem = file.string() + " cannot be read (" + why + ")";
            break;
        case Stored::Missing: break;
    }
    return default_map();
}

// Reads data.pkl, or else replaces it with the defaults. An unreadable file is first renamed to a
// free .bad name, then the defaults are written and read back, so the returned map is what the
// file now holds. Messages go to print, or to standard error when print is empty.
SettingsMap load_data(const std::filesystem::path& base, const PrintFn& print) {
    const auto file = base / layout::DATA_FILE;
    auto say = [&](const std::string& text) {
        if (print) print(text);
        else std::cerr << text << "\n";
    };
    SettingsMap map;
    std::string why;
    const Stored stored = read_stored(file, map, why);
    if (stored == Stored::Read) return map;
    if (stored == Stored::Unreadable) {
        // the user's settings are kept beside the new file, never overwritten
        const auto bad = backup_name(file);
        std::error_code ec;
        std::filesystem::rename(file, bad, ec);
        // When the rename fails nothing is written, so the unreadable file is not overwritten by
        // the defaults.
        if (ec) {
            say(file.string() + " cannot be read (" + why + ") nor moved aside (" + ec.message() +
                "); starting with the default settings and leaving it as it is");
            return default_map();
        }
        say(file.string() + " cannot be read (" + why + "); it was moved to " + bad.string() +
            " and the default settings replace it");
    }
    // A missing file also arrives here and is created without any message. If writing throws, or
    // the new file does not read back, the in-memory defaults are returned.
    try {
        save_data(base, default_map());
        SettingsMap written;
        if (read_stored(file, written, why) == Stored::Read) return written;
    } catch (const std::exception&) {
        // a read-only base folder still starts with the defaults
    }
    return default_map();
}

// ---- Settings -------------------------------------------------------------------------

Settings::Settings() : values_(DEFAULT_DATA()) {}
// Takes the map as given; keys it lacks make get() throw.
Settings::Settings(SettingsMap initial) : values_(std::move(initial)) {}

// Throws std::out_of_range for a key the map lacks.
const SettingValue& Settings::get(const std::string& key) const { return values_.at(key); }

// Setting an equal value changes nothing and calls no listener. Otherwise the value is stored, a
// new key being appended, and each listener for this key or for all keys (empty key) is called in
// subscription order with the key and value.
void Settings::set(const std::string& key, SettingValue value) {
    const SettingValue* old = values_.find(key);
    if (old && *old == value) return;
    values_.set(key, value);
    // listeners may subscribe or unsubscribe while we call them: iterate a copy
    auto subs = subs_;
    // Because the copy is taken before the loop, a listener removed during the calls is still
    // called in this round, and one added during them is not.
    for (const auto& s : subs)
        if (s.key.empty() || s.key == key) s.fn(key, value);
}

// Each subscription takes the current next_id_ and raises it by one, so ids are distinct; an empty
// key subscribes to every setting.
int Settings::subscribe(const std::string& key, Listener fn) {
    subs_.push_back({next_id_, key, std::move(fn)});
    return next_id_++;
}

// Removes the listener with that id; an unknown or already removed id changes nothing.
void Settings::unsubscribe(int id) {
    std::erase_if(subs_, [id](const Sub& s) { return s.id == id; });
}

}  // namespace snx
