/*
 * Builds Qt context menus and the text actions they run. The text actions find the widget's kind
 * by cast, act only on line entries and plain or rich multi-line texts, leave read-only ones
 * unchanged and swallow any exception. Each menu entry wraps its callback, so an unset callback
 * does nothing. The main menu's entries depend on the process method and the state flags, and
 * menu_entry_texts flattens a built menu into lines.
 */
#include "ui/context_menus.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "core/constants.h"
#include "ui/widgets_util.h"

namespace snx::ui {

namespace {

// Any exception from fn is discarded, so a failing clipboard or text operation never escapes the
// calling slot.
template <class Fn>
void guarded(Fn&& fn) {
    // a failing text action is of no consequence to anything else
    try {
        fn();
    } catch (...) {
    }
}

QString advanced(const QString& method) {
    QString t = qstr(ADVANCED_SETTINGS_FMT);
    // Every {} in the format becomes the method name.
    return t.replace(QStringLiteral("{}"), method);
}

}  // namespace

void text_copy(QWidget* box) {
    guarded([box] {
        QString sel;
        // Any other widget kind leaves sel empty, so nothing is copied.
        if (auto* e = qobject_cast<QLineEdit*>(box)) sel = e->selectedText();
        else if (auto* t = qobject_cast<QPlainTextEdit*>(box)) sel = t->textCursor().selectedText();
        else if (auto* t = qobject_cast<QTextEdit*>(box)) sel = t->textCursor().selectedText();
        if (sel.isEmpty()) return;
        // Multi-line selections mark line breaks with U+2029; they become \n before reaching the
        // clipboard.
        sel.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        QGuiApplication::clipboard()->setText(sel);
    });
}

void text_delete(QWidget* box) {
    guarded([box] {
        if (auto* e = qobject_cast<QLineEdit*>(box)) {
            // An entry loses its whole text, a multi-line text only its selection.
            if (!e->isReadOnly()) e->clear();
        } else if (auto* t = qobject_cast<QPlainTextEdit*>(box)) {
            if (!t->isReadOnly()) t->textCursor().removeSelectedText();
        } else if (auto* t = qobject_cast<QTextEdit*>(box)) {
            if (!t->isReadOnly()) t->textCursor().removeSelectedText();
        }
    });
}

void text_paste(QWidget* box) {
    guarded([box] {
        const QString clip = QGuiApplication::clipboard()->text();
        if (auto* e = qobject_cast<QLineEdit*>(box)) {
            if (e->isReadOnly()) return;
            // The entry's whole text is cleared first, so a paste replaces it instead of adding to
            // it.
            e->clear();
            e->insert(clip);  // goes through the entry's validator, like typing
        } else if (auto* t = qobject_cast<QPlainTextEdit*>(box)) {
            if (t->isReadOnly()) return;
            QTextCursor c = t->textCursor();
            // With no selection, the clipboard text is inserted at the cursor.
            c.removeSelectedText();
            c.insertText(clip);
        } else if (auto* t = qobject_cast<QTextEdit*>(box)) {
            if (t->isReadOnly()) return;
            QTextCursor c = t->textCursor();
            c.removeSelectedText();
            c.insertText(clip);
        }
    });
}

QMenu* text_box_menu(QWidget* box) {
    QMenu* menu = make_menu(box);
    // Each action uses box as its context object, so it is disconnected when the box is destroyed.
    menu->addAction(qstr(MENU_COPY), box, [box] { text_copy(box); });
    menu->addAction(qstr(MENU_PASTE), box, [box] { text_paste(box); });
    menu->addAction(qstr(MENU_DELETE), box, [box] { text_delete(box); });
    return menu;
}

void install_text_box_menu(QWidget* box) {
    box->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(box, &QWidget::customContextMenuRequested, box, [box](const QPoint& at) {
        // scrolling text boxes report the position in their viewport
        QWidget* w = box;
        // Scroll areas report the request in viewport coordinates, so mapping from the viewport
        // puts the menu under the pointer.
        if (auto* t = qobject_cast<QAbstractScrollArea*>(box)) w = t->viewport();
        text_box_menu(box)->popup(w->mapToGlobal(at));
    });
}

QMenu* input_entry_menu(QWidget* parent, std::function<void()> see_all_inputs) {
    QMenu* menu = make_menu(parent);
    menu->addAction(qstr(SEE_ALL_INPUTS), parent, [fn = std::move(see_all_inputs)] {
        if (fn) fn();
    });
    return menu;
}

QMenu* dual_input_menu(QWidget* parent, bool input_folder_exists, const DualInputMenuActions& a) {
    QMenu* menu = make_menu(parent);
    menu->addAction(qstr(CHOOSE_INPUT), parent, [fn = a.choose_input] {
        if (fn) fn();
    });
    // Open Input Directory appears only when the caller reports that folder exists.
    if (input_folder_exists) {
        menu->addAction(qstr(OPEN_INPUT_DIR), parent, [fn = a.open_input_directory] {
            if (fn) fn();
        });
    }
    menu->addAction(qstr(BATCH_PROCESS_MENU), parent, [fn = a.batch_process_menu] {
        if (fn) fn();
    });
    return menu;
}

void fill_main_context_menu(QMenu* menu, const MainMenuState& s, const MainMenuActions& a) {
    const QString tarn = qstr(TARN_ARCH_TYPE), mdx = qstr(MDX_ARCH_TYPE),
                  demucs = qstr(DEMUCS_ARCH_TYPE), ensemble = qstr(ENSEMBLE_MODE);
    // Every entry goes through this wrapper, so an unset action does nothing instead of throwing
    // bad_function_call.
    auto add = [menu](QMenu* into, const QString& text, std::function<void()> fn) {
        into->addAction(text, menu, [fn = std::move(fn)] {
            if (fn) fn();
        });
    };
    auto open_adv = [&a](const QString& m) {
        return [fn = a.open_advanced_settings, m] {
            if (fn) fn(m);
        };
    };

    // Audio Tools offers the align settings only for the align tool. A method outside the five
    // named gets only the closing entries below.
    if (s.process_method == qstr(AUDIO_TOOLS)) {
        if (s.audio_tool == qstr(ALIGN_INPUTS))
            add(menu, qstr(ADVANCED_ALIGN_SETTINGS), a.open_align_settings);
    } else if (s.process_method == ensemble || s.process_method == tarn ||
               s.process_method == mdx || s.process_method == demucs) {
        // True for Ensemble Mode always, and for a model method when its secondary model is
        // active, or for Demucs its pre-process model. Example: MDX-Net with its secondary flag
        // set gives four saved-settings sub-menus and three advanced entries.
        const bool cascade =
            s.process_method == ensemble ||
            (s.process_method == tarn && s.tarn_is_secondary_model_activate) ||
            (s.process_method == mdx && s.mdx_is_secondary_model_activate) ||
            (s.process_method == demucs &&
             (s.demucs_is_secondary_model_activate || s.demucs_is_pre_proc_model_activate));
        if (cascade) {
            QMenu* saved = menu->addMenu(qstr(SELECT_SAVED_SETTINGS));
            saved->setTearOffEnabled(false);
            saved->setFont(menu->font());
            const std::pair<std::string_view, QString> subs[] = {
                {LOAD_FOR_TARN, tarn}, {LOAD_FOR_MDX, mdx}, {LOAD_FOR_DEMUCS, demucs},
                {LOAD_FOR_FULL_APP, QString()}};
            for (const auto& [title, method] : subs) {
                QMenu* sub = saved->addMenu(qstr(title));
                sub->setTearOffEnabled(false);
                sub->setFont(menu->font());
                auto pick = [fn = a.saved_settings_action, m = method](const QString& entry) {
                    return [fn, m, entry] {
                        if (fn) fn(m, entry);
                    };
                };
                for (const auto& name : s.saved_settings) {
                    QString shown = name;
                    // Underscores show as spaces, but the callback gets the name as stored.
                    shown.replace(QLatin1Char('_'), QLatin1Char(' '));
                    add(sub, shown, pick(name));
                }
                sub->addSeparator();
                // A disabled entry showing the separator text follows the rule. Save and Reset
                // then pass their own display texts as the entry.
                sub->addAction(qstr(OPT_SEPARATOR))->setEnabled(false);
                add(sub, qstr(SAVE_SETTINGS), pick(qstr(SAVE_SETTINGS)));
                add(sub, qstr(RESET_TO_DEFAULT), pick(qstr(RESET_TO_DEFAULT)));
            }
            menu->addSeparator();
            // Ensemble Mode gets its own advanced entry ahead of the three model methods' entries.
            if (s.process_method == ensemble) add(menu, advanced(ensemble), open_adv(ensemble));
            for (const auto& m : {tarn, mdx, demucs}) add(menu, advanced(m), open_adv(m));
        } else {
            // Without a cascade, only the current method's advanced settings are offered.
            add(menu, advanced(s.process_method), open_adv(s.process_method));
        }
    }
    // Additional settings appear only while that window is closed. The help entry always shows,
    // worded for the opposite of the current state. The error log entry appears only when the log
    // has content.
    if (!s.settings_window_open) add(menu, qstr(ADDITIONAL_SETTINGS), a.open_additional_settings);
    add(menu, qstr(s.help_hints_on ? DISABLE_HELP_HINTS : ENABLE_HELP_HINTS), a.toggle_help_hints);
    if (!s.error_log_empty) add(menu, qstr(ERROR_LOG_MENU), a.open_error_log);
}

QMenu* main_context_menu(QWidget* parent, const MainMenuState& state, const MainMenuActions& a) {
    QMenu* menu = make_menu(parent);
    fill_main_context_menu(menu, state, a);
    return menu;
}

QStringList menu_entry_texts(const QMenu* menu) {
    QStringList out;
    for (QAction* act : menu->actions()) {
        if (act->isSeparator()) {
            out << QStringLiteral("---");
        } else if (QMenu* sub = act->menu()) {
            // Recursion prefixes each sub-menu line with the sub-menu's title. Two levels give A >
            // B > C, and a separator inside a sub-menu gives A > ---.
            for (const auto& t : menu_entry_texts(sub)) out << act->text() + QStringLiteral(" > ") + t;
        } else {
            out << act->text();
        }
    }
    return out;
}

}  // namespace snx::ui
