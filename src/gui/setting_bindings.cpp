#include "gui/setting_bindings.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/startup.h"
#include "gui/child_window.h"
#include "gui/main_window.h"
#include "ui/combo_box.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;
using ui::qlist;
using ui::qstr;
using ui::to_std;

namespace {

// Calls `fn` on every change of one of `keys` while `owner` exists. Inside a child window
// the subscriptions end with the window's close operation, which runs before the window
// is deleted while the main window and its settings still exist, or with `owner` when it
// goes first. A control outside the child windows (the main window's own) keeps its
// subscriptions: ending them when the control is destroyed would be too late, as the main
// window's settings are gone before its controls are deleted; the listeners check that
// the control still exists, so those left behind do nothing.
void subscribe_for(Settings& live, QObject* owner, const std::vector<std::string>& keys, Settings::Listener fn) {
    auto alive = std::make_shared<bool>(true);
    auto ids = std::make_shared<std::vector<int>>();
    const QPointer<QObject> guard(owner);
    for (const auto& key : keys)
        ids->push_back(live.subscribe(key, [alive, guard, fn](const std::string& k, const SettingValue& v) {
            if (*alive && guard) fn(k, v);
        }));
    ChildWindow* window = nullptr;
    for (QObject* o = owner; o && !window; o = o->parent()) window = qobject_cast<ChildWindow*>(o);
    if (!window) return;
    auto end = [&live, ids, alive] {
        if (!*alive) return;
        *alive = false;
        for (int id : *ids) live.unsubscribe(id);
    };
    QObject::connect(window, &ChildWindow::closed, end);
    QObject::connect(owner, &QObject::destroyed, end);
}

}  // namespace

int control_chars(ControlWidth w) {
    // macOS / Linux / Windows
    struct Row {
        int mac, lin, windows;
    };
    static constexpr Row rows[] = {
        {13, 15, 15},  // HelpHintCheck
        {14, 16, 14},  // MdxCheck
        {14, 16, 14},  // TarnCheck
        {18, 20, 20},  // EnsembleCheck
        {14, 16, 14},  // DemucsCheck
        {17, 20, 18},  // GeneralSettings
        {16, 18, 16},  // DropDown
        {12, 12, 12},  // OptionMenu
        {35, 40, 35},  // ModelList
        {19, 23, 20},  // SettingsButton
        {16, 18, 16},  // TarnButton
        {12, 13, 13},  // SettingsCheck
        {14, 16, 14},  // Combo
    };
    const Row& r = rows[int(w)];
    switch (platform().os) {
        case OsKind::MacOS: return r.mac;
        case OsKind::Windows: return r.windows;
        default: return r.lin;
    }
}

void bind_setting_check(Settings& live, QCheckBox* box, const std::string& key) {
    box->setChecked(live.flag(key));
    QObject::connect(box, &QCheckBox::clicked, box, [&live, key](bool on) { live.set(key, on); });
    subscribe_for(live, box, {key}, [box](const std::string&, const SettingValue& v) {
        if (box->isChecked() != v.flag()) box->setChecked(v.flag());
    });
}

void bind_setting_menu(Settings& live, ui::ComboBoxMenu* box, const std::string& key) {
    box->set_value(QString::fromStdString(live.text(key)));
    box->command([&live, key](const QString& v) { live.set(key, to_std(v)); });
    subscribe_for(live, box, {key}, [box](const std::string&, const SettingValue& v) {
        const QString t = QString::fromStdString(v.text());
        if (box->currentText() != t) box->set_value(t);
    });
}

void bind_setting_field(Settings& live, ui::ComboBoxEditableMenu* box, const std::string& key) {
    // the box validated the stored value: one that does not fit is the fallback now
    if (live.text(key) != to_std(box->value())) live.set(key, to_std(box->value()));
    QObject::connect(box, &ui::ComboBoxEditableMenu::value_changed, box,
                     [&live, key](const QString& v) { live.set(key, to_std(v)); });
    subscribe_for(live, box, {key}, [box](const std::string&, const SettingValue& v) {
        const QString t = QString::fromStdString(v.text());
        if (box->value() != t) box->set_value(t);
    });
}

void on_settings(Settings& live, QObject* owner, const std::vector<std::string>& keys, std::function<void()> fn) {
    subscribe_for(live, owner, keys, [fn](const std::string&, const SettingValue&) { fn(); });
    fn();
}

void window_help_hint(MainWindow& main, QWidget* control, std::string_view help) {
    if (help.empty()) return;
    // no main-menu fallback: a right-click in these windows opens the window's own menu
    ui::help_hints(control, qstr(help), [&main] { return main.settings().flag("help_hints_var"); });
}

QCheckBox* make_setting_check(MainWindow& main, QWidget* parent, const QString& text, const std::string& key,
                              std::string_view help, int width_chars) {
    auto* box = new QCheckBox(text, parent);
    box->setFont(ui::main_font(FontSize::F2));
    if (!key.empty()) {
        box->setObjectName(QString::fromStdString(key));
        bind_setting_check(main.settings(), box, key);
    }
    if (width_chars > 0) box->setMinimumWidth(box->fontMetrics().horizontalAdvance(QLatin1Char('0')) * width_chars);
    window_help_hint(main, box, help);
    return box;
}

ui::ComboBoxMenu* make_setting_menu(MainWindow& main, QWidget* parent, const QStringList& values,
                                    const std::string& key, std::string_view help, int width_chars) {
    auto* box = new ui::ComboBoxMenu(parent, values, key.empty() ? QString() : QString::fromStdString(main.settings().text(key)),
                                     {}, 185, false, {}, width_chars);
    box->setFont(ui::main_font(FontSize::F2));
    if (!key.empty()) {
        box->setObjectName(QString::fromStdString(key));
        bind_setting_menu(main.settings(), box, key);
    }
    window_help_hint(main, box, help);
    return box;
}

ui::ComboBoxEditableMenu* make_setting_field(MainWindow& main, QWidget* parent, const EditableField& f,
                                             std::string_view help, int width_chars) {
    auto* box = new ui::ComboBoxEditableMenu(parent, QRegularExpression(QString::fromStdString(f.pattern)),
                                             QString::fromStdString(f.fallback), qlist(f.values),
                                             QString::fromStdString(main.settings().text(f.key)), width_chars);
    box->setObjectName(QString::fromStdString(f.key));
    box->setFont(ui::main_font(FontSize::F2));
    box->lineEdit()->setFont(ui::main_font(FontSize::F2));
    // the list holds a long separator line: the width is the field's, not the longest item's
    if (width_chars > 0) box->setFixedWidth(box->minimumWidth());
    bind_setting_field(main.settings(), box, f.key);
    window_help_hint(main, box, help);
    return box;
}

QPushButton* make_button(QWidget* parent, const QString& text, int width_chars) {
    auto* b = new QPushButton(text, parent);
    b->setFont(ui::main_font(FontSize::F2));
    if (width_chars > 0) b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QLatin1Char('0')) * width_chars);
    return b;
}

QVBoxLayout* stacked_layout(QWidget* page, int top_offset) {
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(20, 20 + top_offset, 20, 20);
    l->setSpacing(6);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return l;
}

void add_centred(QVBoxLayout* layout, QWidget* control) { layout->addWidget(control, 0, Qt::AlignHCenter); }

QWidget* add_check_column(QVBoxLayout* layout, const std::vector<QWidget*>& boxes) {
    auto* column = new QWidget(boxes.empty() ? nullptr : boxes.front()->parentWidget());
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(layout->spacing());
    for (QWidget* b : boxes) v->addWidget(b, 0, Qt::AlignLeft);
    add_centred(layout, column);
    return column;
}

void equal_widths(const std::vector<QWidget*>& controls) {
    int widest = 0;
    for (QWidget* c : controls) widest = std::max({widest, c->sizeHint().width(), c->minimumWidth()});
    for (QWidget* c : controls) c->setMinimumWidth(widest);
}

}  // namespace snx::gui
