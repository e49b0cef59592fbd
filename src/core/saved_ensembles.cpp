/*
 * Checks ensemble names and writes a saved ensemble as a JSON file named after it. Both name
 * checks share the ASCII-only is_alnum, and save_ensemble refuses any name that
 * is_valid_ensemble_name refuses before it touches the disk.
 */
#include "core/saved_ensembles.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/startup.h"

namespace fs = std::filesystem;

namespace snx {

namespace {
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool ensemble_name_input_ok(std::string_view text) {
    return text.size() <= ENSEMBLE_NAME_MAX &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_alnum(c) || c == ' ' || c == '-'; });
}

bool is_valid_ensemble_name(std::string_view name) {
    return !name.empty() && ensemble_name_input_ok(name) && is_alnum(name.front()) && is_alnum(name.back());
}

fs::path saved_ensemble_path(const fs::path& base, std::string_view name) {
    std::string file(name);
    // Names cannot hold "_", so "My Mix" gives My_Mix.json, and replacing spaces cannot make two
    // valid names spell the same file name.
    std::replace(file.begin(), file.end(), ' ', '_');
    return base / layout::SAVED_ENSEMBLES / (file + ".json");
}

fs::path save_ensemble(const fs::path& base, std::string_view name, const std::string& ensemble_main_stem,
                       const std::string& ensemble_type, const std::vector<std::string>& selected_models) {
    if (!is_valid_ensemble_name(name))
        throw InvalidInputError("invalid ensemble name \"" + std::string(name) + "\"");
    // This is checked after the name, so a bad name is reported first even when there are also too
    // few models.
    if (selected_models.size() < 2) throw InvalidInputError(std::string(NOT_ENOUGH_MODELS_TO_SAVE));
    nlohmann::ordered_json j;
    j["ensemble_main_stem"] = ensemble_main_stem;
    j["ensemble_type"] = ensemble_type;
    j["selected_models"] = selected_models;
    const fs::path path = saved_ensemble_path(base, name);
    fs::create_directories(path.parent_path());
    write_file_atomic(path, j.dump(4));
    return path;
}

}  // namespace snx
