#pragma once
// Context (secondary-button) menus: text boxes, the dual-input entries and the main
// context menu of the options region. The menus are filled from plain state records and
// call back into the window that owns the settings. UI thread only.

#include <QPoint>
#include <QString>
#include <QStringList>
#include <functional>

class QMenu;
class QWidget;

namespace snx::ui {

// "Copy", "Paste", "Delete" on a one-line entry or a multi-line text. Paste first deletes
// (the selection of a multi-line text, the whole text of an entry), then inserts the
// clipboard at the cursor; Delete removes the selection of a multi-line text or the whole
// text of an entry. Other widgets are left alone.
void text_copy(QWidget* box);
void text_paste(QWidget* box);
void text_delete(QWidget* box);
QMenu* text_box_menu(QWidget* box);
// Makes the box open text_box_menu on a secondary-button click.
void install_text_box_menu(QWidget* box);

// "See All Inputs" on the input entry.
QMenu* input_entry_menu(QWidget* parent, std::function<void()> see_all_inputs);

// A dual-input entry: "Choose Input", "Open Input Directory" (when that side's folder
// exists) and "Batch Process Menu".
struct DualInputMenuActions {
    std::function<void()> choose_input;
    std::function<void()> open_input_directory;
    std::function<void()> batch_process_menu;
};
QMenu* dual_input_menu(QWidget* parent, bool input_folder_exists, const DualInputMenuActions& a);

// What the main context menu depends on.
struct MainMenuState {
    QString process_method;  // "Tarn Architecture", "MDX-Net", "Demucs", "Ensemble Mode", "Audio Tools"
    QString audio_tool;
    bool tarn_is_secondary_model_activate = false;
    bool mdx_is_secondary_model_activate = false;
    bool demucs_is_secondary_model_activate = false;
    bool demucs_is_pre_proc_model_activate = false;
    bool settings_window_open = false;
    bool help_hints_on = true;
    bool error_log_empty = true;
    QStringList saved_settings;  // file names without extension ("_" for spaces)
};

struct MainMenuActions {
    std::function<void(const QString& method)> open_advanced_settings;  // incl. "Ensemble Mode"
    std::function<void()> open_align_settings;
    std::function<void()> open_additional_settings;
    std::function<void()> toggle_help_hints;
    std::function<void()> open_error_log;
    // a saved-settings entry chosen: the bound method ("" = the current one) and the entry
    std::function<void(const QString& method, const QString& entry)> saved_settings_action;
};

// Fills `menu` with the main context menu entries for `state`.
void fill_main_context_menu(QMenu* menu, const MainMenuState& state, const MainMenuActions& a);
QMenu* main_context_menu(QWidget* parent, const MainMenuState& state, const MainMenuActions& a);

// Texts of a menu's entries, sub-menus as "<title> > <entry>", separators as "---".
QStringList menu_entry_texts(const QMenu* menu);

}  // namespace snx::ui
