#pragma once
// The main window's model menus and stem controls, without widgets: the three model
// menus, the Demucs and MDX23C stems menus, the ensemble list with its stem-pair and
// algorithm menus, the saved-ensemble and saved-settings menus, and the four stem-only
// boxes. `ModelMenus` keeps what the menus offer in a plain `ModelMenusView`; the window
// renders that view and forwards the user's choices to the `selection_action_*`
// operations. Values that persist (the model choices, the stems choices, the stem-only
// flags, the process method) stay in the observable `Settings`; the view carries the
// rest.
//
// Threads: everything runs on the UI thread (the periodic tick included).
//
// Usage (the main window):
//   ModelMenusHooks hooks;
//   hooks.is_online = [&] { return online_; };
//   hooks.changed = [&] { render(menus.view()); };
//   ModelMenus menus(live_settings, base, tables, hooks);
//   menus.update_available_models();               // start-up and every tick
//   menus.selection_action_models(choice);          // a model menu was used
//   menus.stem_only_toggled(StemOnlyBox::Primary, checked);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/model_data_fwd.h"
#include "core/settings.h"

namespace snx {

// What the MDX-Net method shows in column 2 rows 2-3 and column 3 rows 2-3.
enum class MdxNetSlots {
    SegmentSizeMdxOverlap,      // "SEGMENT SIZE" and the MDX-Net "OVERLAP" field
    StemsMdx23cOverlap,         // MDX-Net "CHOOSE STEM(S)" and the MDX23C "OVERLAP" field
    SegmentSizeMdx23cOverlap,   // "SEGMENT SIZE" and the MDX23C "OVERLAP" field
};

// The four stem-only boxes: the ordinary pair and the Demucs pair.
enum class StemOnlyBox { Primary, Secondary, PrimaryDemucs, SecondaryDemucs };

// Caption and state of one stem-only box. Whether it is ticked is the setting `key`
// (is_primary_stem_only, is_secondary_stem_only, and the _Demucs pair).
struct StemOnlyBoxView {
    std::string key;
    std::string caption;
    bool enabled = false;
};

// Everything the window shows that this class decides.
struct ModelMenusView {
    // Model menus: sorted display names, then (online) the separator line and
    // "Download More Models". The menus' values are the settings tarn_model,
    // mdx_net_model and demucs_model; a value that is no longer listed stays as text.
    std::vector<std::string> tarn_models;
    std::vector<std::string> mdx_models;
    std::vector<std::string> demucs_models;
    // Width, in characters, that the pop-up list of each model menu needs (longest name).
    std::size_t tarn_menu_width = 0;
    std::size_t mdx_menu_width = 0;
    std::size_t demucs_menu_width = 0;

    // Demucs "CHOOSE STEM(S)" (value: setting demucs_stems) and MDX-Net "CHOOSE STEM(S)"
    // (value: setting mdx_stems).
    std::vector<std::string> demucs_stems_options;
    std::vector<std::string> mdx_stems_options;
    // MDX-Net columns 2-3, decided by the model evaluation.
    MdxNetSlots mdx_slots = MdxNetSlots::SegmentSizeMdxOverlap;

    // Ensemble mode.
    std::string ensemble_main_stem_pair;                 // "MAIN STEM PAIR" value
    std::vector<std::string> ensemble_algorithm_options; // "ENSEMBLE ALGORITHM" entries
    std::string ensemble_algorithm;                      // its value
    std::vector<std::string> ensemble_entries;           // "AVAILABLE MODELS" entries
    std::vector<std::string> ensemble_selected;          // the selected entries, in list order
    bool ensemble_list_enabled = false;                  // false: visible but not selectable

    // "ENSEMBLE OPTIONS" (saved ensembles) and "SELECT SAVED SETTINGS".
    std::vector<std::string> saved_ensemble_options;
    std::string saved_ensemble_value;
    std::vector<std::string> saved_settings_options;
    std::string saved_settings_value;

    // Stem-only boxes.
    StemOnlyBoxView primary_stem_only;
    StemOnlyBoxView secondary_stem_only;
    StemOnlyBoxView primary_stem_only_demucs;
    StemOnlyBoxView secondary_stem_only_demucs;

    // Raised on every change of the view (any part); the window re-renders when it moved.
    std::uint64_t revision = 0;
    // Raised only when the model menus' option lists were rebuilt.
    std::uint64_t model_menus_revision = 0;
    // Raised only when the saved-ensemble or saved-settings option lists were rebuilt.
    std::uint64_t saved_menus_revision = 0;
};

// What lives outside: window state, other windows and dialogs, record building.
// Unset functions answer false / do nothing; unset build_records uses assemble_model_data.
struct ModelMenusHooks {
    std::function<bool()> is_online;
    std::function<bool()> is_root_ready;           // the window is fully built and shown
    std::function<bool()> is_settings_window_open;
    std::function<bool()> is_process_running;      // a run is active (saved-settings refusal)
    // Opens the settings window on its "Download Center" tab.
    std::function<void()> open_download_center;
    // Save dialogs of saved ensembles and saved settings.
    std::function<void()> open_save_ensemble_dialog;
    std::function<void()> open_save_settings_dialog;
    // Lays the options region out again for the current method (update_main_widget_states).
    std::function<void()> update_main_widget_states;
    // Shows an error dialog (the refusal of the saved-settings menu during a run).
    std::function<void(const Message&)> show_error;
    // Called after each operation that changed the view.
    std::function<void()> changed;
    // Fills the questions of a context for a model the user chose from a model menu: an
    // unrecognised model is then asked about (and its parameter dialog opened) instead of
    // being refused. Unset: such a choice is checked without asking.
    std::function<void(ModelContext& ctx)> fill_questions;
    // Tells the user why a model chosen from a model menu cannot be used (one line).
    std::function<void(const std::string& text)> report_refusal;
    // Builds records as assemble_model_data(ctx, model, arch_type, is_dry_check) does.
    std::function<std::vector<ModelDataPtr>(const ModelContext& ctx, const std::optional<std::string>& model,
                                            std::string_view arch_type, bool is_dry_check)>
        build_records;
};

// Natural order: runs of digits compare by value ("Model 2" < "Model 10"), the rest
// character by character.
bool natural_less(std::string_view a, std::string_view b);
void natural_sort(std::vector<std::string>& names);

// The stem paired with `stem` on the stem-only captions: "Vocals" <-> "Instrumental",
// "Primary Stem" -> "Secondary Stem", lead <-> backing vocals, "No X" -> "X", X -> "No X".
std::string stem_only_pair(std::string_view stem);

// Names of the ".json" files directly in `folder` without extension, underscores shown
// as spaces, naturally sorted; empty when the folder is missing.
std::vector<std::string> saved_item_names(const std::filesystem::path& folder);

class ModelMenus {
public:
    ModelMenus(Settings& live, std::filesystem::path base, std::shared_ptr<const ModelTables> tables,
               ModelMenusHooks hooks = {});
    ~ModelMenus();
    ModelMenus(const ModelMenus&) = delete;
    ModelMenus& operator=(const ModelMenus&) = delete;

    const ModelMenusView& view() const { return view_; }

    // New model tables (after an online refresh or a parameter edit): empties the record
    // cache and rebuilds the model menus at the next update_available_models.
    void set_tables(std::shared_ptr<const ModelTables> tables);
    const std::shared_ptr<const ModelTables>& tables() const { return tables_; }

    // A context for building records from the live settings and the window's state.
    ModelContext context() const;

    // ---- model menus -----------------------------------------------------------------
    // Rescans the model and saved-item folders and rebuilds what changed.
    void update_available_models();
    // Re-evaluates the current method's model without laying out again.
    void update_checkbox_text();

    // A process method was chosen (from_menu: by the user, so the region is laid out
    // and the saved-settings menu reset first).
    void selection_action_process_method(const std::string& method, bool from_menu = true);
    // A model was chosen from the current method's model menu.
    void selection_action_models(const std::string& selection);
    // Evaluates `method`'s current model value as if `selection` had just been chosen.
    void selection_action_models_sub(const std::string& selection, const std::string& method);

    // ---- stem-only boxes and stems menus ----------------------------------------------
    void update_stem_checkbox_labels(const std::string& selection, bool demucs = false,
                                     bool disable_boxes = false, bool disable_demucs_boxes = true);
    // A box was (un)ticked by the user: writes its setting; ticking one unticks and
    // disables the other of its pair, unticking re-enables the other.
    void stem_only_toggled(StemOnlyBox box, bool checked);
    // Refreshes the Demucs stems menu and boxes (runs by itself when a setting it depends
    // on is written; the window calls it for the download-list values).
    void update_button_states();
    // Refreshes the MDX23C stems menu and boxes for a model's stem names.
    void update_button_states_mdx(const std::vector<std::string>& stems);
    // A stem was chosen from the Demucs or MDX-Net "CHOOSE STEM(S)" menu.
    void selection_action_demucs_stems(const std::string& selection);
    void selection_action_mdx_stems(const std::string& selection);

    // ---- ensemble mode ---------------------------------------------------------------
    // The models compatible with a stem pair (tagged names, or base names in the
    // vocal-split variant).
    std::vector<std::string> model_list(const std::string& primary_stem, const std::string& secondary_stem,
                                        bool is_4_stem_check = false, bool is_multi_stem = false,
                                        bool is_dry_check = false, bool is_no_demucs = false,
                                        bool is_check_vocal_split = false);
    // A main stem pair was chosen (auto_update: by loading a saved ensemble, which keeps
    // the saved-ensemble menu's value).
    void selection_action_ensemble_stems(const std::string& selection, bool auto_update = false);
    // Single algorithms (4 stem / multi-stem) or the pair algorithms.
    void update_ensemble_algorithm_menu(bool is_4_stem = false);
    void selection_action_ensemble_algorithm(const std::string& selection);
    // The user changed the list's selection (entries of view().ensemble_entries).
    void selection_action_ensemble_list(const std::vector<std::string>& selected);
    // The saved-ensemble menu ("ENSEMBLE OPTIONS").
    void selection_action_chosen_ensemble(const std::string& selection);
    // The saved-settings menu ("SELECT SAVED SETTINGS").
    void selection_action_saved_settings(const std::string& selection);
    // Shows `name` as the saved-settings menu's value without loading it (the settings were
    // just saved under that name).
    void show_saved_settings(const std::string& name);

    // ---- lists kept for other windows -------------------------------------------------
    const std::vector<std::string>& ensemble_model_list() const { return ensemble_model_list_; }
    const std::vector<std::string>& default_change_model_list() const { return default_change_model_list_; }
    // The record cache shared with records built from context().
    const std::shared_ptr<ModelRecordCache>& model_data_table() const { return model_data_table_; }
    // The raw combined scan of the last update (file names as found, per folder).
    const std::vector<std::string>& last_found_models() const { return last_found_models_; }

private:
    Settings& live_;
    std::filesystem::path base_;
    std::shared_ptr<const ModelTables> tables_;
    ModelMenusHooks hooks_;
    ModelMenusView view_;

    std::vector<std::string> ensemble_model_list_;
    std::vector<std::string> default_change_model_list_;
    std::shared_ptr<ModelRecordCache> model_data_table_;
    std::vector<std::string> last_found_models_;
    std::vector<std::string> last_saved_ensembles_;
    std::vector<std::string> last_saved_settings_;
    std::optional<bool> last_online_;
    bool menus_built_ = false;
    bool saved_built_ = false;
    std::vector<int> subscriptions_;
    int in_update_ = 0;           // nesting of operations that publish once at the end
    bool dirty_ = false;          // the view changed during the current operation
    bool choosing_model_ = false; // inside selection_action_models

    struct Impl;
    friend struct Impl;
};

}  // namespace snx
