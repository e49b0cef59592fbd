#pragma once
// Tarn band parameter sets: the JSON files in lib_v5/tarn_network/modelparams that say
// how a Tarn model cuts its input into frequency bands.
//
// A set is read into `ModelParameters::param`, a tree of `ParamValue`s whose object
// keys are integers when the JSON key consists only of decimal digits (the bands are
// addressed as param["band"][1] .. [n]) and text otherwise. Loading also fills the six
// channel flags with false when absent and lets `n_bins` replace `bins`, and refuses
// (ConfigError) sizes no computer can run: a sample rate, transform size, hop or bin count
// beyond the limits below. Nothing else is validated on load: a missing key fails
// (ConfigError) where it is first read.
//
// Thread safety: a loaded set is an immutable value; share it freely between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace snx {

class ParamValue;
// Object key: an integer for digit-only JSON keys ("1" -> 1), text otherwise.
// Integer keys order before text keys, and numerically among themselves.
using ParamKey = std::variant<std::int64_t, std::string>;
using ParamObject = std::map<ParamKey, ParamValue>;
using ParamArray = std::vector<ParamValue>;

// One value of a parameter set: null, flag, whole number, real number, text, array or
// object. Readers throw ConfigError (naming the key or the expected kind) on a missing
// key or a value of the wrong kind.
class ParamValue {
public:
    using Storage =
        std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, ParamArray, ParamObject>;

    ParamValue() : v(nullptr) {}
    ParamValue(std::nullptr_t) : v(nullptr) {}
    ParamValue(bool b) : v(b) {}
    ParamValue(int i) : v(static_cast<std::int64_t>(i)) {}
    ParamValue(std::int64_t i) : v(i) {}
    ParamValue(double d) : v(d) {}
    ParamValue(const char* s) : v(std::string(s)) {}
    ParamValue(std::string s) : v(std::move(s)) {}
    ParamValue(ParamArray a) : v(std::move(a)) {}
    ParamValue(ParamObject o) : v(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
    bool is_number() const { return is_int() || std::holds_alternative<double>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    bool is_array() const { return std::holds_alternative<ParamArray>(v); }
    bool is_object() const { return std::holds_alternative<ParamObject>(v); }

    bool as_bool() const;                   // flags only
    std::int64_t as_int() const;            // whole numbers; reals with an integral value
    double as_double() const;               // any number
    const std::string& as_string() const;   // text only
    const ParamArray& as_array() const;
    const ParamObject& as_object() const;
    ParamObject& as_object();

    // Object access. `contains` is false for non-objects.
    bool contains(std::int64_t key) const;
    bool contains(std::string_view key) const;
    const ParamValue& at(std::int64_t key) const;
    const ParamValue& at(std::string_view key) const;
    const ParamValue& operator[](std::int64_t key) const { return at(key); }
    const ParamValue& operator[](std::string_view key) const { return at(key); }
    // Array access.
    const ParamValue& at_index(std::size_t i) const;
    // Number of entries of an object or array; 0 otherwise.
    std::size_t size() const;

    // Sets an object entry (turns a null value into an object first).
    void set(ParamKey key, ParamValue value);

    bool operator==(const ParamValue& o) const { return v == o.v; }

    Storage v;
};

// Parses JSON text into a ParamValue tree, turning digit-only object keys into integer
// keys at every level. Throws ConfigError naming `source` when the text is not JSON.
ParamValue parse_param_json(std::string_view text, const std::string& source);

// The largest transform size and sample rate a set may name.
inline constexpr std::int64_t MAX_PARAM_N_FFT = 32768;
inline constexpr std::int64_t MAX_PARAM_SAMPLE_RATE = 384000;

// One Tarn band parameter set.
class ModelParameters {
public:
    // Reads and parses the file at config_path, then applies the load-time defaults.
    // A missing, unreadable or malformed file throws ConfigError naming the file.
    explicit ModelParameters(const std::filesystem::path& config_path);
    // Same from JSON text; `source` names the text in errors.
    static ModelParameters from_text(std::string_view text, const std::string& source);

    // The parsed object (see the header comment for the key rules).
    ParamValue param;
    // Where the set was read from (empty for from_text).
    std::filesystem::path config_path;

    // Shorthands over `param` for the keys every user reads.
    std::int64_t bins() const { return param.at("bins").as_int(); }
    std::int64_t sr() const { return param.at("sr").as_int(); }
    std::int64_t band_count() const { return static_cast<std::int64_t>(param.at("band").size()); }
    const ParamValue& band(std::int64_t d) const { return param.at("band").at(d); }

private:
    ModelParameters() = default;
    void apply_defaults();
    void check_ranges(const std::string& source) const;
};

// The six channel flags that loading fills with false when absent.
inline constexpr std::string_view MODEL_PARAM_FLAGS[] = {"mid_side",   "mid_side_b", "mid_side_b2",
                                                         "stereo_w",   "stereo_n",   "reverse"};

// Names of the available sets: files in `folder` whose names end in ".json", without
// that extension, in directory-listing order. A missing folder gives an empty list.
std::vector<std::string> list_model_params(const std::filesystem::path& folder);

}  // namespace snx
