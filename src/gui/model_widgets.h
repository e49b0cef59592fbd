#pragma once
// Building blocks of the model dialogs and tabs: a two-column form of captions and
// controls in the windows' style, and buttons. Their controls bind to the live settings
// through gui/setting_bindings.h. UI thread only.

#include <QString>

#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace snx::ui {
class ComboBoxMenu;
class ComboBoxEditableMenu;
}  // namespace snx::ui

namespace snx::gui {

// Rows of "caption | control" in `frame`; check boxes sit on the controls' left edge, notes
// span both columns.
class DialogForm {
public:
    explicit DialogForm(QWidget* frame);
    QWidget* frame() const { return frame_; }

    ui::ComboBoxMenu* menu(std::string_view caption, const std::vector<std::string>& values,
                           const std::string& value, const char* name);
    ui::ComboBoxEditableMenu* editable(std::string_view caption, std::string_view pattern, const std::string& value,
                                       const std::vector<std::string>& values, const char* name,
                                       bool always_typing = false);
    QCheckBox* check(std::string_view text, const char* name);
    QLabel* note(std::string_view text);
    QLabel* caption(std::string_view text);
    // A caption in its own row above the next control.
    void heading(std::string_view text);
    QGridLayout* grid() const { return grid_; }

private:
    void add_row(QLabel* caption, QWidget* control);
    QWidget* frame_;
    QGridLayout* grid_;
    int row_ = 0;
};

QPushButton* button(QWidget* parent, std::string_view text, const char* name);

}  // namespace snx::gui
