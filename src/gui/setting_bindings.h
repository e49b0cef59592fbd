#pragma once
// Binds controls to the main window's live settings, both ways: the user's changes are
// written to the setting, and the control follows the setting when anything else changes
// it (a preset, a reset). The main window, the option windows and the model dialogs all
// bind through these. The factories build the controls the option windows share (check
// boxes, drop-downs, editable fields, buttons) in the windows' fonts and widths, and lay
// out their pages. Build a child window's controls inside it (parented when created):
// their bindings end with the window's close operation. UI thread only.

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "gui/main_options.h"

class QCheckBox;
class QLabel;
class QObject;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace snx::ui {
class ComboBoxMenu;
class ComboBoxEditableMenu;
}  // namespace snx::ui

namespace snx::gui {

class MainWindow;

// Control widths of the option windows, in characters, for the running system.
enum class ControlWidth {
    HelpHintCheck, MdxCheck, TarnCheck, EnsembleCheck, DemucsCheck, GeneralSettings, DropDown,
    OptionMenu, ModelList, SettingsButton, TarnButton, SettingsCheck, Combo
};
int control_chars(ControlWidth w);

// Two-way bindings: the control shows the setting now, writes the user's changes to it
// and follows it when anything else changes it.
void bind_setting_check(Settings& live, QCheckBox* box, const std::string& key);
void bind_setting_menu(Settings& live, ui::ComboBoxMenu* box, const std::string& key);
void bind_setting_field(Settings& live, ui::ComboBoxEditableMenu* box, const std::string& key);
// Calls `fn` now and after every change of one of `keys`, for as long as `owner` lives.
void on_settings(Settings& live, QObject* owner, const std::vector<std::string>& keys, std::function<void()> fn);

// Controls in the style of the option windows, bound to `key` when it is given. `help`
// becomes the control's hover hint (shown while help hints are on).
QCheckBox* make_setting_check(MainWindow& main, QWidget* parent, const QString& text, const std::string& key,
                              std::string_view help = {}, int width_chars = 0);
ui::ComboBoxMenu* make_setting_menu(MainWindow& main, QWidget* parent, const QStringList& values,
                                    const std::string& key, std::string_view help = {}, int width_chars = 0);
ui::ComboBoxEditableMenu* make_setting_field(MainWindow& main, QWidget* parent, const EditableField& field,
                                             std::string_view help = {}, int width_chars = 0);
QPushButton* make_button(QWidget* parent, const QString& text, int width_chars = 0);

// The layout of an option window's page: its controls stacked and centred inside the
// windows' 20-pixel border (`top_offset` pixels more above them).
QVBoxLayout* stacked_layout(QWidget* page, int top_offset = 0);
// Adds a control to such a page, centred.
void add_centred(QVBoxLayout* layout, QWidget* control);
// Adds check boxes to such a page as one column, centred as a whole, so that their boxes
// line up on one left edge. Returns the column.
QWidget* add_check_column(QVBoxLayout* layout, const std::vector<QWidget*>& boxes);
// Makes the controls of one column (buttons) as wide as the widest of them.
void equal_widths(const std::vector<QWidget*>& controls);
// Attaches a hover hint that follows the help-hints switch, leaving the window's own
// context menu alone.
void window_help_hint(MainWindow& main, QWidget* control, std::string_view help);

}  // namespace snx::gui
