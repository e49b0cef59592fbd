/*
 * Builds dialog forms one row at a time in a two-column QGridLayout. Each DialogForm method
 * creates a widget parented to the form's frame, sets its font from the theme, places it at the
 * current row and advances `row_`, so controls appear top to bottom in call order. Menus and
 * editable menus go through add_row, which puts a caption in column 0 and the control in column 1,
 * or centres a caption-less control across both columns. Check boxes, headings and notes place
 * themselves. The free `button` function only names and styles a push button, and the caller
 * places it.
 */
#include "gui/model_widgets.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "ui/combo_box.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;
using ui::qlist;
using ui::qstr;

namespace {

// The sizing argument both kinds of form combo box receive, so the menus and editable menus of a
// form line up; the secondary-model tab passes 30 in the same place instead.
constexpr int CONTROL_CHARS = 20;

}  // namespace

// The grid is installed on `frame` and the form adds every widget to it, so a frame can hold only
// one form. The spacing and margins match the secondary-model tab's grid.
DialogForm::DialogForm(QWidget* frame) : frame_(frame), grid_(new QGridLayout(frame)) {
    grid_->setHorizontalSpacing(14);
    grid_->setVerticalSpacing(8);
    grid_->setContentsMargins(16, 10, 16, 10);
}

// Accent-coloured and right-aligned so that it sits against its control in column 1. It is not
// placed here: add_row or heading places it, and a caller can place it itself through grid().
QLabel* DialogForm::caption(std::string_view text) {
    auto* l = new QLabel(qstr(text), frame_);
    l->setFont(ui::sec_font(FontSize::F2));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ui::colours::ACCENT)));
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

// With a caption, the caption goes in column 0 and the control in column 1. Without one, the
// control spans both columns, centred. Either way the row is used up.
void DialogForm::add_row(QLabel* label, QWidget* control) {
    if (label) {
        grid_->addWidget(label, row_, 0);
        grid_->addWidget(control, row_, 1);
    } else {
        grid_->addWidget(control, row_, 0, 1, 2, Qt::AlignHCenter);
    }
    ++row_;
}

// Reuses caption's style but centres it across both columns, unlike the right-aligned captions of
// ordinary rows.
void DialogForm::heading(std::string_view text) {
    auto* l = caption(text);
    l->setAlignment(Qt::AlignCenter);
    grid_->addWidget(l, row_++, 0, 1, 2);
}

// An empty caption gives the centred, full-width row of add_row. `name` becomes both the object
// name and the box's own name argument, and `value` is the initially selected entry.
ui::ComboBoxMenu* DialogForm::menu(std::string_view cap, const std::vector<std::string>& values,
                                   const std::string& value, const char* name) {
    auto* box = new ui::ComboBoxMenu(frame_, qlist(values), QString::fromStdString(value), QString::fromLatin1(name),
                                     185, false, {}, CONTROL_CHARS);
    box->setObjectName(QString::fromLatin1(name));
    box->setFont(ui::main_font(FontSize::F2));
    add_row(cap.empty() ? nullptr : caption(cap), box);
    return box;
}

// `pattern` is handed to the box as a QRegularExpression, and `value` is passed twice, next to the
// option list. The line edit exists only when the box is editable, hence the null check before its
// font is set.
ui::ComboBoxEditableMenu* DialogForm::editable(std::string_view cap, std::string_view pattern,
                                               const std::string& value, const std::vector<std::string>& values,
                                               const char* name, bool always_typing) {
    auto* box = new ui::ComboBoxEditableMenu(frame_, QRegularExpression(qstr(pattern)), QString::fromStdString(value),
                                             qlist(values), QString::fromStdString(value), CONTROL_CHARS,
                                             always_typing);
    box->setObjectName(QString::fromLatin1(name));
    box->setFont(ui::main_font(FontSize::F2));
    if (box->lineEdit()) box->lineEdit()->setFont(ui::main_font(FontSize::F2));
    add_row(caption(cap), box);
    return box;
}

// The check box's own text serves as its caption, so no label is created.
QCheckBox* DialogForm::check(std::string_view text, const char* name) {
    auto* box = new QCheckBox(qstr(text), frame_);
    box->setObjectName(QString::fromLatin1(name));
    box->setFont(ui::main_font(FontSize::F2));
    // in the controls' column, on its left edge: the boxes of a form line up
    grid_->addWidget(box, row_++, 1, Qt::AlignLeft);
    return box;
}

// Notes use the smaller S1 font and wrap, so long text grows the form downwards rather than
// sideways.
QLabel* DialogForm::note(std::string_view text) {
    auto* l = new QLabel(qstr(text), frame_);
    l->setFont(ui::main_font(FontSize::S1));
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    grid_->addWidget(l, row_++, 0, 1, 2);
    return l;
}

// The button has no parent layout; the caller adds it wherever the dialog's buttons go.
QPushButton* button(QWidget* parent, std::string_view text, const char* name) {
    auto* b = new QPushButton(qstr(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFont(ui::main_font(FontSize::F2));
    return b;
}

}  // namespace snx::gui
