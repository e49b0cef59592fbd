#pragma once
// Where the program keeps what it writes (settings, models, presets, temporary folders)
// and where it reads what it ships with (gui_data's fonts, images and chimes, the
// built-in band parameter sets, the model catalogue).
//
// Run from a build or unpacked folder (gui_data beside the executable) both are the
// executable's folder. Installed (the executable in <prefix>/lib/sonaris, its data in
// <prefix>/share/sonaris) the program's folders are read-only: the base folder is the
// user's data folder, $XDG_DATA_HOME/Sonaris, or ~/.local/share/Sonaris when
// XDG_DATA_HOME is unset or not absolute.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/model_data.h"

namespace snx {

struct BaseFolders {
    std::filesystem::path base;       // the application base folder
    std::filesystem::path read_only;  // shipped data; the base folder itself when run from a build
    bool installed = false;
};

// `env` reads an environment variable (null: unset). Throws SonarisError for an installed
// program when neither XDG_DATA_HOME nor HOME names an absolute folder.
BaseFolders resolve_base_folders(const std::filesystem::path& exe_folder,
                                 const std::function<const char*(const char*)>& env);
// The running program's folders, resolved once from its executable and environment.
const BaseFolders& base_folders();
// The default base folder (`--base` on the command line overrides it).
inline const std::filesystem::path& default_base_folder() { return base_folders().base; }

// A shipped file: `rel` below the base folder when present there (the user's own copy
// wins), else below the running program's read-only folder when present there, else
// below the base folder.
std::filesystem::path resource_file(const std::filesystem::path& base, const std::filesystem::path& rel);

// Creates the folders the program writes into below an installed program's base folder
// (models and their tables, presets, saved ensembles, parameter sets). Throws
// SonarisError naming the folder that cannot be made.
void prepare_base_folder(const std::filesystem::path& base);

// The running program's own band parameter sets (lib_v5/tarn_network/modelparams below
// its read-only folder).
std::filesystem::path shipped_model_params();
// A band parameter set file ("<name>.json"): the base folder's own when present, else the
// shipped one when present, else the base folder's (missing).
std::filesystem::path param_set_file(const ModelFolders& folders, const std::string& file_name,
                                     const std::filesystem::path& shipped = shipped_model_params());
// Names of the parameter sets of both folders, each once.
std::vector<std::string> param_set_names(const ModelFolders& folders,
                                         const std::filesystem::path& shipped = shipped_model_params());

}  // namespace snx
