/*
 * Connects the live Settings to their stored forms. It loads data.pkl or a preset into the live
 * values and builds the maps written back to data.pkl or to preset files. It also acts on the
 * saved-settings menu. load_saved_vars takes a whole stored map at start-up, while
 * load_saved_settings applies only the key groups of one process method, or every group on a full
 * reset or Ensemble. main_settings is the common base that preset_settings and stored_settings
 * each extend with their own extra keys. Preset names map to .json files in the saved-settings
 * folder by swapping spaces and underscores.
 */
#include "core/settings_ops.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/process_methods.h"
#include "core/startup.h"

namespace fs = std::filesystem;

namespace snx {

namespace {

// Keys that `from` lacks are skipped, so a partial preset leaves those live values as they were.
void apply_keys(Settings& live, const SettingsMap& from, const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (const SettingValue* v = from.find(k)) live.set(k, *v);
}

}  // namespace

void load_saved_vars(Settings& live, SettingsMap loaded) {
    // After fill_gaps every default key exists, so the at() calls below cannot throw out_of_range.
    fill_gaps(loaded);
    // A value of the wrong kind (a list where a flag belongs, ...) cannot become the
    // observable value of its control: refuse the whole map, the caller uses defaults.
    for (const auto& [k, def] : DEFAULT_DATA().items()) {
        const SettingValue& v = loaded.at(k);
        // Kind rule per default: a list default needs a list, a flag default a flag, a none
        // default accepts none or text, and any other default accepts any non-list, non-none
        // value. For example, a default of 5 accepts the text "5" but rejects a path list. The
        // check runs before any live.set, so a rejected map changes nothing live.
        const bool ok = def.is_list()   ? v.is_list()
                        : def.is_flag() ? v.is_flag()
                        : def.is_none() ? (v.is_none() || v.path().has_value())
                                        : !(v.is_list() || v.is_none());
        if (!ok) throw ConfigError("setting '" + k + "' holds " + v.text() + ", of the wrong kind");
    }
    // Forced to false whatever the stored value was.
    loaded.set("is_chunk_mdxnet", false);
    if (auto dir = loaded.at("lastDir").path()) {
        std::error_code ec;
        // A remembered lastDir that is not an existing directory, or whose check fails (ec set),
        // becomes none.
        if (!fs::is_directory(*dir, ec)) loaded.set("lastDir", SettingValue{});
    }
    // Keys beyond DEFAULT_DATA are also copied, because Settings::set adds unknown keys.
    for (const auto& [k, v] : loaded.items()) live.set(k, v);
}

void load_saved_settings(Settings& live, SettingsMap loaded, std::optional<std::string> process_method,
                         bool is_default_reset) {
    fill_gaps(loaded);
    // An explicit process_method overrides the live chosen one.
    const std::string method = process_method ? *process_method : live.text("chosen_process_method");
    const auto chosen = find_process_method(method);
    // Ensemble or a default reset counts as full: the groups of every model-running method are
    // applied, not only the chosen method's.
    const bool full = is_default_reset || chosen == ProcessMethod::Ensemble;
    for (const ProcessMethodInfo& m : process_methods())
        if (m.runs_models() && (full || chosen == m.method)) apply_keys(live, loaded, m.group_keys());
    if (full) {
        apply_keys(live, loaded, full_reset_group_keys());
        // The batch input paths are emptied rather than taken from `loaded`. Setting
        // auto_update_set_by_preset stops main_settings from forcing is_auto_update_model_params
        // to true.
        live.set("DualBatch_inputPaths", PathList{});
        live.auto_update_set_by_preset = true;
    }
    // The always group is applied in every case, after the method groups.
    apply_keys(live, loaded, always_group_keys());
}

SettingsMap main_settings(const Settings& live) {
    SettingsMap out;
    for (const auto& k : main_setting_keys()) out.set(k, live.get(k));
    // Until a preset or full reset sets auto_update_set_by_preset, the value saved is true
    // whatever the live value is.
    if (!live.auto_update_set_by_preset) out.set("is_auto_update_model_params", true);
    return out;
}

SettingsMap preset_settings(const Settings& live) {
    SettingsMap out = main_settings(live);
    for (const auto& k : preset_only_keys()) out.set(k, live.get(k));
    return out;
}

SettingsMap stored_settings(const Settings& live) {
    SettingsMap out = main_settings(live);
    for (const auto& k : data_pkl_only_keys()) out.set(k, live.get(k));
    return out;
}

std::string get_settings_list(const Settings& live) { return settings_list_text(preset_settings(live)); }

SaveResult save_values(const Settings& live, const fs::path& base, const RunState& state, bool app_close,
                       bool is_restart, bool is_auto_save) {
    SaveResult r;
    // On close the settings are written first, even when the close is then refused. A write
    // failure returns at once with only `failure` set.
    if (app_close) {
        try {
            save_data(base, stored_settings(live));
        } catch (const std::exception& e) {
            r.failure = e.what();
            return r;
        }
        if (state.is_download_running) {
            r.refusal = DOWNLOAD_RUNNING_ERROR;
            return r;
        }
        if (state.is_process_running) {
            // A process that is stopped but still running gets the halting message; otherwise it
            // gets the active-process one.
            r.refusal = state.is_process_stopped ? HALTING_PROCESS_ERROR : ACTIVE_PROCESS_EXIT_ERROR;
            return r;
        }
        remove_temp_folders(base, {});
        delete_temps(base, false, [](const std::exception& e) {
            std::cerr << "Temp file deletion: " << e.what() << "\n";
        });
        r.closed = true;
        r.restart = is_restart;
        return r;
    }
    // Exceptions from save_data propagate on this path, unlike the close path; auto_save is what
    // catches them.
    if (is_auto_save) {
        save_data(base, stored_settings(live));
        return r;
    }
    // Neither closing nor auto-saving: nothing is written, and the preset map is handed back.
    r.returned = preset_settings(live);
    return r;
}

void auto_save(const Settings& live, const fs::path& base) {
    try {
        save_values(live, base, {}, false, false, true);
    } catch (const std::exception& e) {
        std::cerr << "Auto-save failed: " << e.what() << "\n";
    }
}

bool is_valid_preset_name(const std::string& name) {
    // Allows 1 to 25 letters, digits, spaces or hyphens. regex_match needs the whole name to
    // match, so "a_b" or an empty name fails.
    static const std::regex pattern("[A-Za-z0-9 \\-]{1,25}");
    return std::regex_match(name, pattern);
}

std::string name_to_file_stem(const std::string& name) {
    std::string s = name;
    // "My Preset" becomes "My_Preset". Valid names hold no underscores, so file_stem_to_name
    // restores them exactly.
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

std::string file_stem_to_name(const std::string& stem) {
    std::string s = stem;
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

fs::path save_preset(const Settings& live, const fs::path& base, const std::string& name) {
    if (!is_valid_preset_name(name)) throw InvalidInputError("invalid preset name \"" + name + "\"");
    const fs::path dir = base / layout::SAVED_SETTINGS;
    fs::create_directories(dir);
    const fs::path file = dir / (name_to_file_stem(name) + ".json");
    write_file_atomic(file, preset_settings(live).to_json().dump(4));
    return file;
}

std::vector<std::string> list_presets(const fs::path& base) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path dir = base / layout::SAVED_SETTINGS;
    if (!fs::is_directory(dir, ec)) return names;
    // An iteration error ends the loop quietly through ec. Only .json files are listed, by display
    // name, sorted.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".json")
            names.push_back(file_stem_to_name(entry.path().stem().string()));
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
// A menu entry names a file directly in `folder`; nothing else.
std::optional<fs::path> entry_file(const fs::path& folder, const std::string& name) {
    const std::string stem = name_to_file_stem(name);
    // Refuses names that would point outside `folder` or at the folder itself.
    if (stem.empty() || stem.find('/') != std::string::npos || stem.find('\\') != std::string::npos ||
        stem == "." || stem == "..")
        return std::nullopt;
    return folder / (stem + ".json");
}
}  // namespace

std::optional<SettingsMap> read_preset(const fs::path& base, const std::string& name) {
    const auto file = entry_file(base / layout::SAVED_SETTINGS, name);
    if (!file) return std::nullopt;
    try {
        std::ifstream in(*file, std::ios::binary);
        // A missing or empty file, or a JSON object with no keys, gives nullopt without a message.
        // A parse error or non-object JSON is logged and also gives nullopt.
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().empty()) return std::nullopt;
        SettingsMap m = SettingsMap::from_json(nlohmann::ordered_json::parse(ss.str()));
        if (m.empty()) return std::nullopt;
        return m;
    } catch (const std::exception& e) {
        std::cerr << "Preset " << file->string() << " not applied: " << e.what() << "\n";
        return std::nullopt;
    }
}

bool deletion_entry(const fs::path& folder, const std::string& name) {
    const auto file = entry_file(folder, name);
    if (!file) return false;
    std::error_code ec;
    // False when the name is refused, the file is absent, or removal fails.
    return fs::remove(*file, ec);
}

MenuOutcome selection_action_saved_settings(Settings& live, const fs::path& base, const std::string& selection,
                                            bool is_process_running, std::optional<std::string> process_method,
                                            const std::function<void()>& open_save_dialog) {
    MenuOutcome out;
    // While a process runs, every selection is refused and the menu is reset.
    if (is_process_running) {
        out.error = SET_TO_ANY_PROCESS_ERROR;
        out.reset_menu = true;
        return out;
    }
    const std::string method = process_method ? *process_method : live.text("chosen_process_method");
    // The fixed menu entries are matched before the preset lookup.
    if (selection == SAVE_SETTINGS) {
        out.reset_menu = true;
        if (open_save_dialog) open_save_dialog();
        return out;
    }
    if (selection == RESET_TO_DEFAULT) {
        out.reset_menu = true;
        load_saved_settings(live, DEFAULT_DATA(), method);
        out.applied = true;
        return out;
    }
    if (selection == MENU_SEPARATOR_LINE || selection == CHOOSE_OPTION) {
        out.reset_menu = true;
        return out;
    }
    // Any other selection is taken as a preset name. When it cannot be read, nothing is applied
    // and reset_menu stays false.
    if (auto preset = read_preset(base, selection)) {
        load_saved_settings(live, *preset, method);
        out.applied = true;
    }
    return out;
}

}  // namespace snx
