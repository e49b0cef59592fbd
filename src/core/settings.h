#pragma once
// The settings store: a flat, ordered map from fixed keys to values, persisted in
// data.pkl, plus presets, the observable live settings and their groups.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace snx {

using PathList = std::vector<std::string>;

// One setting: none (a path not set), flag, whole number, number, text or path list.
// Menus and typed numbers are held as text; defaults keep the type they are given in.
struct SettingValue {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, PathList> v;

    SettingValue() = default;
    SettingValue(bool b) : v(b) {}
    SettingValue(int i) : v(static_cast<std::int64_t>(i)) {}
    SettingValue(std::int64_t i) : v(i) {}
    SettingValue(double d) : v(d) {}
    SettingValue(const char* s) : v(std::string(s)) {}
    SettingValue(std::string s) : v(std::move(s)) {}
    SettingValue(PathList l) : v(std::move(l)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(v); }
    bool is_flag() const { return std::holds_alternative<bool>(v); }
    bool is_list() const { return std::holds_alternative<PathList>(v); }

    // Conversions as the readers of a setting do them.
    bool flag() const;                       // flags; "true"/"1" texts
    std::string text() const;                // any value as text ("True"/"False", "5", "0.9")
    double number() const;                   // numbers and numeric texts; throws InvalidInputError
    std::int64_t integer() const;            // whole numbers and numeric texts
    const PathList& list() const;            // path lists; throws for other kinds
    std::optional<std::string> path() const; // none or text

    bool operator==(const SettingValue& o) const { return v == o.v; }

    nlohmann::ordered_json to_json() const;
    static SettingValue from_json(const nlohmann::ordered_json& j);
};

// Ordered map of settings; keeps insertion order (table order for DEFAULT_DATA).
class SettingsMap {
public:
    SettingsMap() = default;
    SettingsMap(std::initializer_list<std::pair<std::string, SettingValue>> init);

    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    const SettingValue& at(const std::string& key) const;  // throws std::out_of_range naming the key
    const SettingValue* find(const std::string& key) const;
    void set(const std::string& key, SettingValue value);  // appends new keys at the end
    bool erase(const std::string& key);
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const std::vector<std::pair<std::string, SettingValue>>& items() const { return items_; }

    // Shorthands used by readers of settings.
    bool flag(const std::string& key) const { return at(key).flag(); }
    std::string text(const std::string& key) const { return at(key).text(); }
    double number(const std::string& key) const { return at(key).number(); }

    nlohmann::ordered_json to_json() const;
    static SettingsMap from_json(const nlohmann::ordered_json& j);  // throws ConfigError if not an object

private:
    std::vector<std::pair<std::string, SettingValue>> items_;
    std::map<std::string, std::size_t> index_;
};

// Every key and default, in table order (the three tables of the store, then the
// preset-only keys last).
const SettingsMap& DEFAULT_DATA();
// Key groups.
const std::vector<std::string>& main_setting_keys();      // method tables + ensemble/general
const std::vector<std::string>& data_pkl_only_keys();     // chosen_process_method ... DualBatch_inputPaths
const std::vector<std::string>& preset_only_keys();       // demucs_stems, mdx_stems
const std::vector<std::string>& tarn_group_keys();
const std::vector<std::string>& demucs_group_keys();
const std::vector<std::string>& mdx_group_keys();
const std::vector<std::string>& full_reset_group_keys();
const std::vector<std::string>& always_group_keys();

// The map's value for `key`, or the key's default when the map lacks it.
const SettingValue& setting_or_default(const SettingsMap& map, const std::string& key);

// Adds every missing key with its default; when one was missing, batch_size becomes
// "Default". Returns whether anything was added.
bool fill_gaps(SettingsMap& map);

// data.pkl (JSON with typed values). Writes go to a temporary file renamed into place.
void save_data(const std::filesystem::path& base, const SettingsMap& map);
// Start-up: the stored settings. A missing file is created with DEFAULT_DATA (written and
// read back); an unreadable or undecodable one is first moved aside to data.pkl.bad (or
// data.pkl.bad.1, ... when that exists) with a note through `print` (standard error when
// unset), so that nothing the user had is lost. When it cannot be moved it is left alone.
SettingsMap load_data(const std::filesystem::path& base, const std::function<void(const std::string&)>& print = {});
// The stored settings for a reader that must not change anything: DEFAULT_DATA when the
// file is missing or unreadable, and then `problem` (when given) says why it was unusable.
SettingsMap read_data(const std::filesystem::path& base, std::string* problem = nullptr);

// "\nFull Application Settings:\n\n<key>: <value>..." over the main settings and the
// preset-only keys of `map`, in table order (the error log's settings listing).
std::string settings_list_text(const SettingsMap& map);

// Observable live settings: one value per key with change notification. Qt-free; the
// GUI binds its controls to it. Not thread-safe for writes: the UI thread owns it.
class Settings {
public:
    using Listener = std::function<void(const std::string& key, const SettingValue& value)>;

    Settings();  // DEFAULT_DATA
    explicit Settings(SettingsMap initial);

    const SettingValue& get(const std::string& key) const;
    bool flag(const std::string& key) const { return get(key).flag(); }
    std::string text(const std::string& key) const { return get(key).text(); }
    // Sets and notifies listeners when the value changed. Unknown keys are added.
    void set(const std::string& key, SettingValue value);
    bool contains(const std::string& key) const { return values_.contains(key); }

    // Listener for one key ("" for every key). Returns an id for unsubscribe.
    int subscribe(const std::string& key, Listener fn);
    void unsubscribe(int id);

    const SettingsMap& map() const { return values_; }
    SettingsMap snapshot() const { return values_; }

    // is_auto_update_model_params is saved as true unless a preset or a full reset
    // set it since the start.
    bool auto_update_set_by_preset = false;

private:
    SettingsMap values_;
    struct Sub {
        int id;
        std::string key;
        Listener fn;
    };
    std::vector<Sub> subs_;
    int next_id_ = 1;
};

}  // namespace snx
