/*
 * Resolves the program's writable base folder and its read-only data folder, then looks files up
 * in both. resolve_base_folders takes the executable folder and an environment reader as
 * arguments, so it reads only the file system it is given. base_folders runs it once, on the first
 * call, and every later lookup (resource_file, shipped_model_params, the parameter-set defaults)
 * reads that cached result. Lookups prefer the base folder's copy, so a user's file hides a
 * shipped one of the same name.
 */
#include "core/base_folders.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "core/errors.h"
#include "core/model_params.h"
#include "core/startup.h"

namespace fs = std::filesystem;

namespace snx {

BaseFolders resolve_base_folders(const fs::path& exe_folder, const std::function<const char*(const char*)>& env) {
    std::error_code ec;
    BaseFolders f{exe_folder, exe_folder, false};
    if (fs::is_directory(exe_folder / "gui_data", ec)) return f;
    // <prefix>/lib/sonaris → <prefix>/share/sonaris
    const fs::path shared = (exe_folder / ".." / ".." / "share" / "sonaris").lexically_normal();
    // Any other layout, such as an executable folder with another name or a share folder without
    // gui_data, also returns the executable folder for both rather than failing.
    if (exe_folder.filename() != "sonaris" || !fs::is_directory(shared / "gui_data", ec)) return f;
    fs::path data_home;
    // A null reader counts every variable as unset, so in the installed case it always ends in the
    // throw below.
    const char* xdg = env ? env("XDG_DATA_HOME") : nullptr;
    // An empty or relative XDG_DATA_HOME is passed over for HOME, the same as an unset one.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        data_home = xdg;
    } else {
        const char* home = env ? env("HOME") : nullptr;
        if (!home || !*home || !fs::path(home).is_absolute())
            throw SonarisError("Neither XDG_DATA_HOME nor HOME names a folder for Sonaris's settings and models");
        data_home = fs::path(home) / ".local" / "share";
    }
    f.base = data_home / "Sonaris";
    f.read_only = shared;
    f.installed = true;
    return f;
}

const BaseFolders& base_folders() {
    // The lambda runs once, on the first call, and C++ runs such a static initialisation only once
    // even under concurrent first calls; the throw is caught inside, so the static is always
    // built.
    static const BaseFolders folders = [] {
        try {
            return resolve_base_folders(executable_folder(), [](const char* name) { return std::getenv(name); });
        } catch (const std::exception& e) {
            // no home folder at all: the program's folder, where writes then fail loudly
            std::cerr << e.what() << "\n";
            return BaseFolders{executable_folder(), executable_folder(), false};
        }
    }();
    return folders;
}

fs::path resource_file(const fs::path& base, const fs::path& rel) {
    std::error_code ec;
    const fs::path own = base / rel;
    // An error from exists counts as absent. The own path is the final answer even when nothing is
    // there, so a later failure names the user's path.
    if (fs::exists(own, ec)) return own;
    const fs::path shipped = base_folders().read_only / rel;
    if (fs::exists(shipped, ec)) return shipped;
    return own;
}

void prepare_base_folder(const fs::path& base) {
    // create_directories accepts folders that already exist, so repeated calls succeed; the
    // error_code overload reports failure only through ec, which the check below turns into a
    // throw.
    for (const char* d : {"models/Tarn_Models/model_data", "models/MDX_Net_Models/model_data/mdx_c_configs",
                          "models/Demucs_Models/model_data", layout::DEMUCS_NEWER_REPO, layout::MODEL_PARAMS,
                          layout::SAVED_SETTINGS, layout::SAVED_ENSEMBLES}) {
        std::error_code ec;
        fs::create_directories(base / d, ec);
        if (ec) throw SonarisError("Cannot create the folder " + (base / d).string() + ": " + ec.message());
    }
}

fs::path shipped_model_params() { return base_folders().read_only / layout::MODEL_PARAMS; }

fs::path param_set_file(const ModelFolders& folders, const std::string& file_name, const fs::path& shipped) {
    std::error_code ec;
    const fs::path own = folders.model_params / file_name;
    // When shipped is the model_params folder itself, as in a build run, there is no second place
    // to look.
    if (fs::exists(own, ec) || shipped == folders.model_params) return own;
    const fs::path theirs = shipped / file_name;
    return fs::exists(theirs, ec) ? theirs : own;
}

std::vector<std::string> param_set_names(const ModelFolders& folders, const fs::path& shipped) {
    // The base folder's names come first in their own order. Shipped names are appended only when
    // not already present, so a set in both folders appears once, and param_set_file then picks
    // the user's copy.
    std::vector<std::string> names = list_model_params(folders.model_params);
    if (shipped != folders.model_params) {
        for (auto& n : list_model_params(shipped))
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
    return names;
}

}  // namespace snx
