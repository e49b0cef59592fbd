#pragma once
// Saved ensembles: a stem pair, an algorithm and a model selection remembered under a
// name, one JSON file per ensemble in gui_data/saved_ensembles. Listing, loading and the
// menu live in model_menus.h; deleting is deletion_entry (settings_ops.h).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace snx {

// The save window's texts.
inline constexpr std::string_view SAVE_ENSEMBLE_TITLE = "Save Current Ensemble";
inline constexpr std::string_view ENSEMBLE_NAME_CAPTION = "Ensemble Name";
inline constexpr std::string_view ENSEMBLE_NAME_RULES =
    "1. Only letters, numbers, spaces, and dashes allowed.\n2. No dashes or spaces at the start or end of input.";
inline constexpr std::string_view NOT_ENOUGH_MODELS_TO_SAVE = "You must select 2 or more models to save an ensemble.";
inline constexpr std::string_view ENSEMBLE_PARTITION = ": ";
inline constexpr std::size_t ENSEMBLE_NAME_MAX = 25;

// What the name entry accepts while typing: letters, digits, spaces and dashes, at most 25.
bool ensemble_name_input_ok(std::string_view text);
// What "Save" accepts: 1 to 25 of those characters, starting and ending with a letter or digit.
bool is_valid_ensemble_name(std::string_view name);

// The file a saved ensemble is stored in: <base>/gui_data/saved_ensembles/<name, spaces as "_">.json.
std::filesystem::path saved_ensemble_path(const std::filesystem::path& base, std::string_view name);

// Writes the ensemble (keys "ensemble_main_stem", "ensemble_type", "selected_models" in
// that order, 4-space indentation) through a temporary file, creating the folder when
// missing; returns the file. Throws InvalidInputError for a bad name or fewer than two models.
std::filesystem::path save_ensemble(const std::filesystem::path& base, std::string_view name,
                                    const std::string& ensemble_main_stem, const std::string& ensemble_type,
                                    const std::vector<std::string>& selected_models);

}  // namespace snx
