/*
 * Builds a modal name prompt and its two uses: saving the current settings as a preset and saving
 * the current ensemble selection. The dialog holds a Saver callback. Save or Enter checks the
 * typed name against is_valid_ensemble_name, then passes it to the Saver, which writes through the
 * core and refreshes the model menus. An error string returned by the Saver is shown and keeps the
 * dialog open; an empty one closes it. The pop_up functions build a dialog and wait in run_modal.
 */
#include "gui/save_dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/model_menus.h"
#include "core/saved_ensembles.h"
#include "core/settings_ops.h"
#include "gui/main_window.h"
#include "gui/setting_bindings.h"
#include "gui/settings_texts.h"
#include "ui/context_menus.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;
using ui::qstr;
using ui::to_std;

inline constexpr std::string_view NOT_ENOUGH_MODELS_TITLE = "Not Enough Models";

// Stacks the title, caption, name entry, rule text and a Save/Cancel row; focus goes to the entry
// last so typing starts there.
NameDialog::NameDialog(MainWindow& main, const QString& title, const QString& caption, Saver saver)
    : ChildWindow(main, {title, /*pop_up=*/true, false, true}), saver_(std::move(saver)) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 20, 20, 20);
    l->setSpacing(8);
    l->addWidget(make_title(title, this), 0, Qt::AlignHCenter);
    l->addWidget(make_caption(caption, this), 0, Qt::AlignHCenter);
    entry_ = new QLineEdit(this);
    entry_->setObjectName(QStringLiteral("name_entry"));
    entry_->setFont(ui::main_font(FontSize::S2));
    entry_->setAlignment(Qt::AlignCenter);
    // Leaves room for 25 digit widths plus 12 pixels: with a digit 8 pixels wide, 8 × 25 + 12 =
    // 212.
    entry_->setFixedWidth(entry_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 25 + 12);
    // keystrokes outside letters, digits, spaces and dashes (or past 25) are refused with the tip
    invalid_tip_ = ui::invalid_tooltip(entry_);
    ui::install_text_box_menu(entry_);
    l->addWidget(entry_, 0, Qt::AlignHCenter);
    auto* rules = new QLabel(qstr(texts::NAME_RULES), this);
    rules->setFont(ui::main_font(FontSize::S1));
    rules->setStyleSheet(QStringLiteral("color: %1;").arg(qstr(texts::NAME_RULES_COLOUR)));
    rules->setAlignment(Qt::AlignCenter);
    l->addWidget(rules, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout;
    auto* save_button = make_button(this, qstr(texts::SAVE));
    save_button->setObjectName(QStringLiteral("save"));
    auto* cancel = make_button(this, qstr(texts::CANCEL));
    cancel->setObjectName(QStringLiteral("cancel"));
    row->addWidget(save_button);
    row->addWidget(cancel);
    l->addLayout(row);
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close_window(); });
    connect(entry_, &QLineEdit::returnPressed, this, [this] { save(); });
    entry_->setFocus();
}

bool NameDialog::save() {
    const QString name = entry_->text();
    // Both dialogs apply this one rule, so saved-settings names follow the ensemble-name rule too;
    // tip_shown_ records the rejection for callers.
    if (!is_valid_ensemble_name(to_std(name))) {
        tip_shown_ = true;
        invalid_tip_();
        return false;
    }
    // Without a Saver the name counts as saved and the dialog just closes.
    const QString error = saver_ ? saver_(name) : QString();
    if (!error.isEmpty()) {
        // nothing was written: the dialog stays with the name typed
        main_window().services().show_error(windowTitle(), error);
        return false;
    }
    close_window();
    return true;
}

NameDialog* make_save_settings_dialog(MainWindow& main) {
    return new NameDialog(main, qstr(texts::SAVE_CURRENT_SETTINGS), qstr(texts::NAME_SETTINGS),
                          [&main](const QString& name) -> QString {
                              // save_preset signals failure by throwing; the exception text
                              // becomes the error shown, and the menus are left untouched.
                              try {
                                  save_preset(main.settings(), main.base(), to_std(name));
                              } catch (const std::exception& e) {
                                  return QString::fromUtf8(e.what());
                              }
                              ModelMenus& menus = main.menus();
                              menus.update_available_models();
                              menus.show_saved_settings(to_std(name));
                              return {};
                          });
}

void pop_up_save_current_settings(MainWindow& main) {
    NameDialog* d = make_save_settings_dialog(main);
    d->run_modal();
}

NameDialog* make_save_ensemble_dialog(MainWindow& main) {
    return new NameDialog(main, qstr(SAVE_ENSEMBLE_TITLE), qstr(ENSEMBLE_NAME_CAPTION),
                          [&main](const QString& name) -> QString {
                              ModelMenus& menus = main.menus();
                              // The lambda reads the menus' view when Save is pressed, so it
                              // stores the stem pair, algorithm and models selected at that
                              // moment.
                              const ModelMenusView& v = menus.view();
                              try {
                                  save_ensemble(main.base(), to_std(name), v.ensemble_main_stem_pair,
                                                v.ensemble_algorithm, v.ensemble_selected);
                              } catch (const std::exception& e) {
                                  return QString::fromUtf8(e.what());
                              }
                              menus.update_available_models();
                              menus.selection_action_chosen_ensemble(to_std(name));
                              return {};
                          });
}

void pop_up_save_ensemble(MainWindow& main) {
    // With 0 or 1 selected models only the error appears and no dialog is built; the Saver itself
    // does not check the count again.
    if (main.menus().view().ensemble_selected.size() < 2) {
        main.services().show_error(qstr(NOT_ENOUGH_MODELS_TITLE), qstr(NOT_ENOUGH_MODELS_TO_SAVE));
        return;
    }
    NameDialog* d = make_save_ensemble_dialog(main);
    d->run_modal();
}

}  // namespace snx::gui
