#include "gui/model_widgets.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <memory>

#include "core/settings.h"
#include "gui/child_window.h"
#include "ui/combo_box.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;
using ui::qstr;

namespace {

QStringList qlist(const std::vector<std::string>& v) {
    QStringList out;
    for (const auto& s : v) out << QString::fromStdString(s);
    return out;
}

constexpr int CONTROL_CHARS = 20;

}  // namespace

DialogForm::DialogForm(QWidget* frame) : frame_(frame), grid_(new QGridLayout(frame)) {
    grid_->setHorizontalSpacing(14);
    grid_->setVerticalSpacing(8);
    grid_->setContentsMargins(16, 10, 16, 10);
}

QLabel* DialogForm::caption(std::string_view text) {
    auto* l = new QLabel(qstr(text), frame_);
    l->setFont(ui::sec_font(FontSize::F2));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ui::colours::ACCENT)));
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

void DialogForm::add_row(QLabel* label, QWidget* control) {
    if (label) {
        grid_->addWidget(label, row_, 0);
        grid_->addWidget(control, row_, 1);
    } else {
        grid_->addWidget(control, row_, 0, 1, 2, Qt::AlignHCenter);
    }
    ++row_;
}

void DialogForm::heading(std::string_view text) {
    auto* l = caption(text);
    l->setAlignment(Qt::AlignCenter);
    grid_->addWidget(l, row_++, 0, 1, 2);
}

ui::ComboBoxMenu* DialogForm::menu(std::string_view cap, const std::vector<std::string>& values,
                                   const std::string& value, const char* name) {
    auto* box = new ui::ComboBoxMenu(frame_, qlist(values), QString::fromStdString(value), QString::fromLatin1(name),
                                     185, false, {}, CONTROL_CHARS);
    box->setObjectName(QString::fromLatin1(name));
    box->setFont(ui::main_font(FontSize::F2));
    add_row(cap.empty() ? nullptr : caption(cap), box);
    return box;
}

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

QCheckBox* DialogForm::check(std::string_view text, const char* name) {
    auto* box = new QCheckBox(qstr(text), frame_);
    box->setObjectName(QString::fromLatin1(name));
    box->setFont(ui::main_font(FontSize::F2));
    add_row(nullptr, box);
    return box;
}

QLabel* DialogForm::note(std::string_view text) {
    auto* l = new QLabel(qstr(text), frame_);
    l->setFont(ui::main_font(FontSize::S1));
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    grid_->addWidget(l, row_++, 0, 1, 2);
    return l;
}

QPushButton* button(QWidget* parent, std::string_view text, const char* name) {
    auto* b = new QPushButton(qstr(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFont(ui::main_font(FontSize::F2));
    return b;
}

void on_settings(Settings& s, QObject* owner, const std::vector<std::string>& keys, std::function<void()> fn) {
    auto alive = std::make_shared<bool>(true);
    auto ids = std::make_shared<std::vector<int>>();
    for (const auto& k : keys)
        ids->push_back(s.subscribe(k, [alive, fn](const std::string&, const SettingValue&) {
            if (*alive) fn();
        }));
    auto end = [&s, ids, alive] {
        if (!*alive) return;
        *alive = false;
        for (int id : *ids) s.unsubscribe(id);
    };
    // the window's close operation ends the binding: the window itself may be deleted only
    // with the main window, whose settings are gone by then
    QWidget* widget = owner->isWidgetType() ? static_cast<QWidget*>(owner) : nullptr;
    if (auto* window = widget ? qobject_cast<ChildWindow*>(widget->window()) : nullptr)
        QObject::connect(window, &ChildWindow::closed, end);
    QObject::connect(owner, &QObject::destroyed, end);
    fn();
}

void bind_menu(Settings& s, ui::ComboBoxMenu* box, const std::string& key) {
    box->command([&s, key](const QString& v) { s.set(key, ui::to_std(v)); });
    on_settings(s, box, {key}, [&s, box, key] {
        const QString t = QString::fromStdString(s.text(key));
        if (box->currentText() != t) box->set_value(t);
    });
}

void bind_check(Settings& s, QCheckBox* box, const std::string& key) {
    QObject::connect(box, &QCheckBox::clicked, box, [&s, key](bool on) { s.set(key, on); });
    on_settings(s, box, {key}, [&s, box, key] {
        if (box->isChecked() != s.flag(key)) box->setChecked(s.flag(key));
    });
}

}  // namespace snx::gui
