/*
 * Turns the choices made in the model-definition dialogs into JSON parameter objects, files and
 * menu lists, and keeps the dialog controls consistent with each other. The option lists are built
 * once, on first call, as function-local statics. StemMarks holds the rules that tie the karaoke,
 * backing-vocal and balance controls to the chosen stem, and the Tarn and MDX-Net choices each
 * carry a StemMarks that the record builders copy into their objects. Text fields are parsed only
 * when a record is built, and any field that does not parse throws a ConfigError that names it.
 * mdx_prefill maps what a model file reports about itself to the dialog's starting choices, and
 * the list builders filter model records and drop repeated tags.
 */
#include "core/model_definitions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <regex>

#include "core/errors.h"
#include "core/startup.h"

namespace snx {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // Lowers byte by byte, ASCII only; the unsigned char cast keeps std::tolower away from
    // negative char values, which it does not accept.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// A whole number from a field; ConfigError naming the field otherwise.
long long whole_number(const std::string& text, std::string_view field) {
    long long v = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading '+' or whitespace; a value too large for long long sets ec to
    // result_out_of_range and is refused like text.
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    // p != end refuses trailing text ("12a" stops at 'a'), and the empty check refuses "" before
    // anything else is looked at.
    if (text.empty() || ec != std::errc() || p != end)
        throw ConfigError(std::string(field) + ": \"" + text + "\" is not a whole number");
    return v;
}

double real_number(const std::string& text, std::string_view field) {
    try {
        std::size_t used = 0;
        // stod skips leading whitespace, so " 1.5" is accepted, while trailing text leaves used
        // short of the size; its invalid_argument and out_of_range exceptions are caught below and
        // become the ConfigError.
        const double v = std::stod(text, &used);
        // isfinite refuses "inf" and "nan", which stod itself would parse.
        if (used == text.size() && std::isfinite(v)) return v;
    } catch (const std::exception&) {
    }
    throw ConfigError(std::string(field) + ": \"" + text + "\" is not a number");
}

void add_marks(ModelJson& j, const StemMarks& m) {
    j["primary_stem"] = m.stem;
    j["is_karaoke"] = m.karaoke;
    j["is_bv_model"] = m.bv;
    // The balance is stored as text in StemMarks and parsed here, so a balance that is not a
    // number throws ConfigError naming "Balance Value".
    j["is_bv_model_rebalanced"] = real_number(m.balance, model_dialog_text::BALANCE_VALUE);
}

}  // namespace

// ---- option lists and patterns ------------------------------------------------------------

const std::vector<std::string>& param_stem_menu() {
    // The lambda runs once, on the first call; the result is the instrument stems followed by the
    // separator line and the "Input Stem Name" entry.
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out = instrument_stems();
        out.emplace_back(MENU_SEPARATOR_LINE);
        out.emplace_back(model_dialog_text::INPUT_STEM_NAME);
        return out;
    }();
    return v;
}

const std::vector<std::string>& unique_stem_name_options() {
    static const std::vector<std::string> v = {"Other",   "Bass",  "Drums",     "Guitar", "Piano",
                                               "Synthesizer", "Strings", "Woodwinds", "Brass",
                                               "Wind Inst", "Noise", "Reverb"};
    return v;
}

const std::vector<std::string>& balance_values() {
    static const std::vector<std::string> v = {"0",   "0.1", "0.2", "0.3", "0.4",
                                               "0.5", "0.6", "0.7", "0.8", "0.9"};
    return v;
}

const std::vector<std::string>& out_channel_options() {
    static const std::vector<std::string> v = {"8", "16", "32", "48", "64"};
    return v;
}
const std::vector<std::string>& out_channel_lstm_options() {
    static const std::vector<std::string> v = {"64", "128"};
    return v;
}
const std::vector<std::string>& dim_t_options() {
    static const std::vector<std::string> v = {"7", "8"};
    return v;
}
const std::vector<std::string>& dim_f_options() {
    static const std::vector<std::string> v = {"2048", "3072", "4096"};
    return v;
}
const std::vector<std::string>& n_fft_options() {
    static const std::vector<std::string> v = {"4096", "5120", "6144", "7680", "8192", "16384"};
    return v;
}
const std::vector<std::string>& compensation_options() {
    static const std::vector<std::string> v = {"1.035", "1.08"};
    return v;
}
const std::vector<std::string>& deverb_vocal_options() {
    static const std::vector<std::string> v = {"Main Vocals Only", "Lead Vocals Only", "Backing Vocals Only",
                                               "All Vocal Types"};
    return v;
}

bool matches_whole(std::string_view pattern, const std::string& text) {
    // The regex is compiled again on each call, and regex_match must cover the whole text: with
    // STEM_NAME_PATTERN, "Wind Inst" matches the first alternative, "Bass2" matches neither.
    return std::regex_match(text, std::regex(std::string(pattern), std::regex::ECMAScript));
}

// ---- stem marks ---------------------------------------------------------------------------

void StemMarks::choose_stem(const std::string& s) {
    stem = s;
    // Only the vocal and instrumental stems allow the karaoke and BV marks, and the balance
    // control then follows the BV mark as it is.
    if (s == VOCAL_STEM || s == INST_STEM) {
        marks_enabled = true;
        balance_enabled = bv;
    } else {
        // Any other stem clears both marks and resets the balance to "0", so a record built
        // afterwards never carries marks for that stem.
        marks_enabled = false;
        karaoke = false;
        bv = false;
        balance = "0";
        balance_enabled = false;
    }
}

void StemMarks::set_karaoke(bool on) {
    // Ignored while the marks are disabled, so a non-vocal stem keeps both marks off.
    if (!marks_enabled) return;
    karaoke = on;
    if (on) {
        // Karaoke and BV exclude each other; turning karaoke off leaves bv and the balance control
        // as they were.
        bv = false;
        balance_enabled = false;
    }
}

void StemMarks::set_bv(bool on) {
    if (!marks_enabled) return;
    bv = on;
    // Turning BV off does not reset the balance text; it only disables the control, and the text
    // is still written into records.
    if (on) karaoke = false;
    balance_enabled = on;
}

// ---- parameter objects --------------------------------------------------------------------

std::optional<ModelJson> tarn_param_record(const TarnParamChoice& c) {
    // An empty choice or "None Selected" yields no record, so nothing is written.
    if (c.model_param.empty() || c.model_param == model_dialog_text::NONE_SELECTED) return std::nullopt;
    ModelJson j = ModelJson::object();
    j["tarn_model_param"] = c.model_param;
    j["primary_stem"] = c.marks.stem;
    // The two channel counts are written only for a 5.1 model; for other models nout and nout_lstm
    // are not parsed at all, even when they do not parse.
    if (c.is_51_model) {
        j["nout"] = whole_number(c.nout, model_dialog_text::OUT_CHANNELS);
        j["nout_lstm"] = whole_number(c.nout_lstm, model_dialog_text::OUT_CHANNELS_LSTM);
    }
    j["is_karaoke"] = c.marks.karaoke;
    j["is_bv_model"] = c.marks.bv;
    j["is_bv_model_rebalanced"] = real_number(c.marks.balance, model_dialog_text::BALANCE_VALUE);
    return j;
}

ModelJson mdx_param_record(const MdxParamChoice& c) {
    ModelJson j = ModelJson::object();
    // Fields are parsed in this order, so the ConfigError names the first bad one: compensation,
    // Dim_f, Dim_t, N_FFT Scale, then the balance inside add_marks.
    j["compensate"] = real_number(c.compensate, model_dialog_text::VOLUME_COMPENSATION);
    j["mdx_dim_f_set"] = whole_number(c.dim_f, model_dialog_text::DIM_F);
    j["mdx_dim_t_set"] = whole_number(c.dim_t, model_dialog_text::DIM_T);
    j["mdx_n_fft_scale_set"] = whole_number(c.n_fft, model_dialog_text::N_FFT_SCALE);
    add_marks(j, c.marks);
    return j;
}

std::optional<ModelJson> mdx_c_param_record(const std::string& config_name) {
    if (config_name.empty() || config_name == model_dialog_text::NONE_SELECTED) return std::nullopt;
    ModelJson j = ModelJson::object();
    // "demo" becomes {"config_yaml": "demo.yaml"}.
    j["config_yaml"] = config_name + ".yaml";
    return j;
}

fs::path write_model_definition(const fs::path& folder, const std::string& hash, const ModelJson& record) {
    // The hash is checked before any directory is created, so a refused hash leaves the disk
    // untouched.
    if (!is_safe_model_file_name(hash)) throw ConfigError("\"" + hash + "\" cannot name a parameter file");
    // create_directories does nothing when the folder exists and throws filesystem_error when it
    // cannot be made.
    fs::create_directories(folder);
    const fs::path target = folder / (hash + ".json");
    write_file_atomic(target, record.dump(4));
    return target;
}

std::vector<std::string> mdx_c_config_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const std::string& f : files_in_folder(folder)) {
        const fs::path p(f);
        // The extension test is case-sensitive (".YAML" is left out), and stem() removes only the
        // last extension: "a.b.yaml" lists as "a.b".
        if (p.extension() == ".yaml") out.push_back(p.stem().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- unique stem name ---------------------------------------------------------------------

std::optional<std::string> unique_stem_name(const std::string& text, bool inverse) {
    // Tested before the pattern, which needs at least one letter and would refuse the empty text.
    if (text.empty()) return std::string(VOCAL_STEM);
    if (!matches_whole(STEM_NAME_PATTERN, text)) return std::nullopt;
    // capitalised as a whole: first letter upper case, all others lower case; the one stem
    // name with two words keeps its vocabulary spelling ("Wind inst" would name no stem)
    std::string name = lower(text);
    // Indexing is in range because a text that matched the pattern has at least one character.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    // "Wind Inst" lowers to "wind inst" and capitalises to "Wind inst", which is mapped back to
    // the stem's own spelling.
    if (name == "Wind inst") name = std::string(WIND_INST_STEM);
    if (name == VOCAL_STEM) return std::string(inverse ? INST_STEM : VOCAL_STEM);
    if (name == INST_STEM) return std::string(inverse ? VOCAL_STEM : INST_STEM);
    // Vocals and Instrumental swap above instead of taking a prefix; every other name gets NO_STEM
    // in front when inverse, e.g. "drums" gives NO_STEM + "Drums".
    return inverse ? std::string(NO_STEM) + name : name;
}

// ---- pre-filling --------------------------------------------------------------------------

std::optional<std::string> stem_of_target(const std::string& target_name) {
    const std::string t = lower(target_name);
    // Checked before the menu entries, so "other" in any case gives Instrumental even if the stem
    // list holds an "Other" entry.
    if (t == "other") return std::string(INST_STEM);
    for (const std::string& s : instrument_stems())
        if (lower(s) == t) return s;
    return std::nullopt;
}

namespace {
// Counts the right shifts until v is 1 or less: 256 gives "8", 255 gives "7", 1 gives "0"; callers
// pass only positive values.
std::string log2_floor(std::int64_t v) {
    int n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return std::to_string(n);
}
}  // namespace

MdxPrefill mdx_prefill(const MdxFileInfo& info) {
    MdxPrefill p;
    // Fields the file does not report keep the MdxParamChoice defaults (3072, 8, 6144, 1.035,
    // Vocals).
    switch (info.kind) {
        case MdxFileInfo::Kind::Unreadable:
            p.dialog = MdxPrefill::Dialog::Invalid;
            return p;
        case MdxFileInfo::Kind::OtherCheckpoint:
            p.dialog = MdxPrefill::Dialog::Mdx23c;
            return p;
        case MdxFileInfo::Kind::Onnx:
            if (info.dim_f && *info.dim_f > 0) p.choice.dim_f = std::to_string(*info.dim_f);
            if (info.dim_t && *info.dim_t > 0) p.choice.dim_t = log2_floor(*info.dim_t);
            // An ONNX file's n_fft is never used: the scale is always set to "6144", and the size
            // fields stay editable.
            p.choice.n_fft = "6144";
            return p;
        case MdxFileInfo::Kind::ConvTdfCheckpoint:
            // A ConvTDF checkpoint fixes the sizes, so Dim_t, Dim_f and N_FFT Scale are shown but
            // disabled; e.g. dim_t 256 pre-fills "8".
            p.sizes_enabled = false;
            if (info.dim_f && *info.dim_f > 0) p.choice.dim_f = std::to_string(*info.dim_f);
            if (info.dim_t && *info.dim_t > 0) p.choice.dim_t = log2_floor(*info.dim_t);
            if (info.n_fft && *info.n_fft > 0) p.choice.n_fft = std::to_string(*info.n_fft);
            if (info.target_name)
                if (auto stem = stem_of_target(*info.target_name)) p.choice.marks.choose_stem(*stem);
            return p;
    }
    // Reached only for a Kind value outside the enumerators, and then returns the default prefill.
    return p;
}

// ---- lists of models ----------------------------------------------------------------------

std::vector<std::string> vocal_splitter_options(const std::vector<std::string>& karaoke_tags) {
    // The tags are taken as given, in their order, with no filtering or removal of repeats.
    std::vector<std::string> out{std::string(NO_MODEL)};
    out.insert(out.end(), karaoke_tags.begin(), karaoke_tags.end());
    return out;
}

const std::array<SecondaryPair, 4>& secondary_pairs() {
    static const std::array<SecondaryPair, 4> pairs = {{
        {"Vocals/Instrumental", VOCAL_STEM, INST_STEM, "voc_inst"},
        {"Other/No Other", OTHER_STEM, "No Other", "other"},
        {"Bass/No Bass", BASS_STEM, "No Bass", "bass"},
        {"Drums/No Drums", DRUM_STEM, "No Drums", "drums"},
    }};
    return pairs;
}

namespace {
std::string tag_of(const ModelData& r) {
    if (!r.model_and_process_tag.empty()) return r.model_and_process_tag;
    // Records without a tag of their own are listed as the method, the separator and the model
    // name.
    return r.process_method + std::string(MODEL_REF_SEPARATOR) + r.model_name;
}
}  // namespace

std::vector<std::string> secondary_model_options(const std::vector<ModelDataPtr>& records, const SecondaryPair& pair) {
    std::vector<std::string> out{std::string(NO_MODEL)};
    const std::string first(pair.first);
    for (const auto& r : records) {
        // Null records and records whose model_status is false are never offered.
        if (!r || !r->model_status) continue;
        bool fits = false;
        if (r->process_method == DEMUCS_ARCH_TYPE) {
            // Demucs records fit by their source list, which holds lower-case names: the Bass pair
            // looks for "bass".
            fits = contains(r->demucs_source_list, lower(first));
        } else {
            // an MDX23C model fits by its primary stem like any other, or by its instruments
            fits = r->primary_stem == pair.first || r->primary_stem == pair.second ||
                   (r->is_mdx_c && contains(r->mdx_model_stems, first));
        }
        // tag_of is checked against the list so that each tag appears once, where it first
        // occurred.
        if (fits && !contains(out, tag_of(*r))) out.push_back(tag_of(*r));
    }
    return out;
}

std::vector<std::string> preproc_model_options(const std::vector<ModelDataPtr>& records) {
    std::vector<std::string> out{std::string(NO_MODEL)};
    for (const auto& r : records) {
        if (!r || !r->model_status || r->process_method == DEMUCS_ARCH_TYPE) continue;
        // An MDX23C model is offered only when it has at most two stems and one of them is Vocals;
        // Demucs records are skipped above.
        const bool fits = r->primary_stem == VOCAL_STEM || r->primary_stem == INST_STEM ||
                          (r->is_mdx_c && r->mdx_model_stems.size() <= 2 && contains(r->mdx_model_stems, VOCAL_STEM));
        if (fits && !contains(out, tag_of(*r))) out.push_back(tag_of(*r));
    }
    return out;
}

std::string scale_percent(double scale) {
    // The 1e-9 nudge keeps floating-point error from dropping a percent: 0.29 * 100 is
    // 28.999999999999996, which floors to 28 without it and to 29 with it.
    return std::to_string(static_cast<long long>(std::floor(scale * 100.0 + 1e-9))) + "%";
}

double slider_scale(double value) {
    // Rounded to two decimals before clamping: 0.004 becomes 0 and then 0.01, and 1.0 becomes
    // 0.99.
    const double v = std::round(value * 100.0) / 100.0;
    return std::clamp(v, 0.01, 0.99);
}

}  // namespace snx
