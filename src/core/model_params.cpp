/*
 * Turns JSON parameter-set text into a tree of ParamValue and wraps it in ModelParameters.
 * parse_param_json hands the text to nlohmann::json, then convert walks the result recursively,
 * turning digit-only object keys into integer keys and unsigned numbers too large for int64 into
 * reals. ModelParameters loads from a file or from text, insists on a top-level object, then runs
 * apply_defaults before check_ranges, so a value copied from n_bins is range-checked as bins.
 * Every typed ParamValue reader fails through wrong_kind, which throws ConfigError naming the held
 * kind and the wanted kind.
 */
#include "core/model_params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace snx {

namespace {

// Integer keys print bare and text keys print in single quotes, so error messages tell key 1 apart
// from key '1'.
std::string key_text(const ParamKey& k) {
    if (auto i = std::get_if<std::int64_t>(&k)) return std::to_string(*i);
    return "'" + std::get<std::string>(k) + "'";
}

// The case numbers follow the alternative order of ParamValue::Storage (null, bool, int64, double,
// string, array, object). Reordering that variant would mislabel errors here.
const char* kind_name(const ParamValue::Storage& v) {
    switch (v.index()) {
        case 0: return "null";
        case 1: return "a flag";
        case 2: return "a whole number";
        case 3: return "a number";
        case 4: return "text";
        case 5: return "an array";
        default: return "an object";
    }
}

// Being [[noreturn]] lets each as_* reader end on this call with no return statement after it.
[[noreturn]] void wrong_kind(const ParamValue& p, const char* wanted) {
    throw ConfigError(std::string("parameter value is ") + kind_name(p.v) + ", expected " + wanted);
}

// "12" -> 12; anything that is not all decimal digits (or does not fit) stays text.
ParamKey convert_key(const std::string& key) {
    // Leading zeros are accepted, so "007" becomes 7 and "1" and "01" name the same key. "-3"
    // stays text because '-' is not a digit, and the empty key stays text because of the emptiness
    // test.
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t out = 0;
        auto res = std::from_chars(key.data(), key.data() + key.size(), out);
        // A digit string too long for int64, such as twenty nines, makes from_chars report out of
        // range, and the key stays text.
        if (res.ec == std::errc() && res.ptr == key.data() + key.size()) return out;
    }
    return key;
}

ParamValue convert(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return ParamValue(nullptr);
        case nlohmann::json::value_t::boolean: return ParamValue(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return ParamValue(j.get<std::int64_t>());
        // Unsigned values up to INT64_MAX become whole numbers. Larger ones become doubles, which
        // as_int later refuses because they are at least 9.2e18.
        case nlohmann::json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return ParamValue(static_cast<std::int64_t>(u));
            return ParamValue(static_cast<double>(u));
        }
        case nlohmann::json::value_t::number_float: return ParamValue(j.get<double>());
        case nlohmann::json::value_t::string: return ParamValue(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            ParamArray a;
            a.reserve(j.size());
            for (const auto& e : j) a.push_back(convert(e));
            return ParamValue(std::move(a));
        }
        case nlohmann::json::value_t::object: {
            ParamObject o;
            // Keys that convert to the same ParamKey, such as "1" and "01", collapse into one
            // entry, and the one met later in iteration wins.
            for (auto it = j.begin(); it != j.end(); ++it) o[convert_key(it.key())] = convert(it.value());
            return ParamValue(std::move(o));
        }
        // Any other JSON type becomes null rather than an error.
        default: return ParamValue(nullptr);
    }
}

}  // namespace

// ---- ParamValue -------------------------------------------------------------------------

bool ParamValue::as_bool() const {
    if (auto b = std::get_if<bool>(&v)) return *b;
    wrong_kind(*this, "a flag");
}

std::int64_t ParamValue::as_int() const {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) {
        // A real is accepted only when it is finite and integral: 3.0 gives 3, while 3.5, NaN and
        // infinity throw. The 9.2e18 bound keeps the cast below INT64_MAX (about 9.22e18), where
        // it would otherwise be undefined.
        if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
            return static_cast<std::int64_t>(*d);
    }
    wrong_kind(*this, "a whole number");
}

double ParamValue::as_double() const {
    // Whole numbers widen to double, so values beyond 2^53 may lose precision.
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    wrong_kind(*this, "a number");
}

const std::string& ParamValue::as_string() const {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    wrong_kind(*this, "text");
}

const ParamArray& ParamValue::as_array() const {
    if (auto a = std::get_if<ParamArray>(&v)) return *a;
    wrong_kind(*this, "an array");
}

const ParamObject& ParamValue::as_object() const {
    if (auto o = std::get_if<ParamObject>(&v)) return *o;
    wrong_kind(*this, "an object");
}

ParamObject& ParamValue::as_object() {
    if (auto o = std::get_if<ParamObject>(&v)) return *o;
    wrong_kind(*this, "an object");
}

bool ParamValue::contains(std::int64_t key) const {
    auto o = std::get_if<ParamObject>(&v);
    // Returns false for any non-object instead of throwing, which lets callers probe optional keys
    // safely before calling at.
    return o && o->count(ParamKey(key)) != 0;
}

bool ParamValue::contains(std::string_view key) const {
    auto o = std::get_if<ParamObject>(&v);
    return o && o->count(ParamKey(std::string(key))) != 0;
}

const ParamValue& ParamValue::at(std::int64_t key) const {
    // On a non-object, as_object throws the wrong-kind error before the key is even looked up.
    const auto& o = as_object();
    auto it = o.find(ParamKey(key));
    if (it == o.end()) throw ConfigError("parameter key " + key_text(ParamKey(key)) + " is missing");
    return it->second;
}

const ParamValue& ParamValue::at(std::string_view key) const {
    const auto& o = as_object();
    auto it = o.find(ParamKey(std::string(key)));
    if (it == o.end()) throw ConfigError("parameter key '" + std::string(key) + "' is missing");
    return it->second;
}

const ParamValue& ParamValue::at_index(std::size_t i) const {
    const auto& a = as_array();
    if (i >= a.size())
        throw ConfigError("parameter index " + std::to_string(i) + " is out of range (size " +
                          std::to_string(a.size()) + ")");
    return a[i];
}

// Null, flags, numbers and text all report 0, so size alone cannot tell an empty object from a
// scalar.
std::size_t ParamValue::size() const {
    if (auto o = std::get_if<ParamObject>(&v)) return o->size();
    if (auto a = std::get_if<ParamArray>(&v)) return a->size();
    return 0;
}

void ParamValue::set(ParamKey key, ParamValue value) {
    // Only null is promoted to an empty object. Any other non-object makes as_object throw.
    if (is_null()) v = ParamObject{};
    as_object()[std::move(key)] = std::move(value);
}

ParamValue parse_param_json(std::string_view text, const std::string& source) {
    nlohmann::json j;
    try {
        // JSON parse errors are rethrown as ConfigError carrying the source name, so callers only
        // have to catch one error type.
        j = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError("Tarn parameter set " + source + " is not valid JSON: " + e.what());
    }
    return convert(j);
}

// ---- ModelParameters --------------------------------------------------------------------

ModelParameters::ModelParameters(const std::filesystem::path& path) : config_path(path) {
    // The file is opened in binary mode and read whole into a string before parsing.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("cannot open Tarn parameter set " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    // bad() marks a read failure. Reaching end of file is the normal end of the read.
    if (in.bad()) throw ConfigError("cannot read Tarn parameter set " + path.string());
    param = parse_param_json(ss.str(), path.string());
    // A valid JSON array or scalar at the top level is refused, because every shorthand such as
    // bins() reads object keys.
    if (!param.is_object()) throw ConfigError("Tarn parameter set " + path.string() + " is not a JSON object");
    // Defaults must run first: check_ranges then sees bins already replaced by n_bins.
    apply_defaults();
    check_ranges(path.string());
}

ModelParameters ModelParameters::from_text(std::string_view text, const std::string& source) {
    ModelParameters mp;
    mp.param = parse_param_json(text, source);
    if (!mp.param.is_object()) throw ConfigError("Tarn parameter set " + source + " is not a JSON object");
    mp.apply_defaults();
    mp.check_ranges(source);
    return mp;
}

void ModelParameters::check_ranges(const std::string& source) const {
    // numbers the band codec sizes its transforms and buffers by: a value beyond these asks
    // for more memory than any computer has, or divides the signal into nothing
    auto check = [&](const ParamValue& obj, std::string_view key, std::int64_t lo, std::int64_t hi,
                     const std::string& where) {
        // Missing or non-numeric values are skipped here and fail later, where they are first
        // read.
        if (!obj.contains(key) || !obj.at(key).is_number()) return;
        const double x = obj.at(key).as_double();
        // The bounds are compared as doubles, so a real such as 2.5 inside the range passes this
        // check.
        if (x >= static_cast<double>(lo) && x <= static_cast<double>(hi)) return;
        std::ostringstream value;
        value << x;
        throw ConfigError("Tarn parameter set " + source + ": " + where + "\"" + std::string(key) + "\" is " +
                          value.str() + ", and it takes a whole number from " + std::to_string(lo) + " to " +
                          std::to_string(hi));
    };
    check(param, "sr", 1, MAX_PARAM_SAMPLE_RATE, "");
    // Bins may be at most half the largest transform: 32768 / 2 = 16384.
    check(param, "bins", 1, MAX_PARAM_N_FFT / 2, "");
    if (!param.contains("band") || !param.at("band").is_object()) return;
    for (const auto& [key, band] : param.at("band").as_object()) {
        const std::string where =
            "band " + (std::holds_alternative<std::int64_t>(key) ? std::to_string(std::get<std::int64_t>(key))
                                                                  : std::get<std::string>(key)) + " ";
        check(band, "sr", 1, MAX_PARAM_SAMPLE_RATE, where);
        check(band, "n_fft", 2, MAX_PARAM_N_FFT, where);
        // The hop limit is this band's own transform size, so n_fft 4096 allows hl from 1 to 4096.
        // Without a numeric n_fft, the limit falls back to 32768.
        const std::int64_t n_fft =
            band.contains("n_fft") && band.at("n_fft").is_number() ? band.at("n_fft").as_int() : MAX_PARAM_N_FFT;
        check(band, "hl", 1, n_fft, where);
    }
}

void ModelParameters::apply_defaults() {
    for (auto flag : MODEL_PARAM_FLAGS)
        if (!param.contains(flag)) param.set(std::string(flag), false);
    // The whole n_bins value is copied over bins, whatever kind of value it is.
    if (param.contains("n_bins")) param.set(std::string("bins"), param.at("n_bins"));
}

std::vector<std::string> list_model_params(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads never throw. A missing folder, or any error during the listing,
    // ends the loop and returns the names gathered so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // This check writes to the same ec that the loop condition tests, so an error reading a
        // file's type also ends the listing.
        if (!it->is_regular_file(ec)) continue;
        // The size test rejects a file named exactly ".json". "a.json" yields "a".
        if (name.size() > 5 && name.ends_with(".json")) names.push_back(name.substr(0, name.size() - 5));
    }
    return names;
}

}  // namespace snx
