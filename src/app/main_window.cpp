/*
 * Builds the main window shell and keeps its settings across a session. The constructor loads the
 * saved settings into settings_, falling back to the defaults when loading throws, lays out the
 * banner, the version caption, the progress bar and the console, deletes temporary files in the
 * base folder and writes a start line. closeEvent writes the help-hint flag back, saves through
 * save_values and keeps the window open when the save is refused or fails; contextMenuEvent pops
 * the main menu from the window's own state.
 */
#include "app/main_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDateTime>
#include <cstdio>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QVBoxLayout>

#include "core/constants.h"
#include "core/startup.h"
#include "core/version.h"
#include "ui/console.h"
#include "ui/context_menus.h"
#include "ui/dialogs.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::app {

using namespace snx::ui;

MainWindow::MainWindow(std::filesystem::path base, SettingsMap loaded, QWidget* parent)
    : QMainWindow(parent), base_(std::move(base)) {
    // A load that throws is reported to the error log and replaced by the defaults, so a damaged
    // settings file does not stop the window from opening.
    try {
        load_saved_vars(settings_, std::move(loaded));
    } catch (const std::exception& e) {
        error_log_.report(LOADING_SAVED_VARIABLES, e);
        load_saved_vars(settings_, DEFAULT_DATA());
    }
    // Read only after loading, so the flag reflects either the saved or the default settings.
    help_hints_on_ = settings_.flag("help_hints_var");

    setWindowTitle(QStringLiteral("Sonaris"));
    // width 680; height of the "normal" size class
    resize(680, 708);
    auto* central = new QWidget(this);
    central->setAutoFillBackground(true);
    auto* col = new QVBoxLayout(central);
    col->setContentsMargins(0, 0, 0, 10);

    auto* banner = new QLabel(central);
    banner->setPixmap(draw_banner(680, 140));
    col->addWidget(banner);

    auto* options = new QWidget(central);
    options->setMinimumHeight(262);
    auto* ocol = new QVBoxLayout(options);
    auto* caption = new QLabel(QString::fromLatin1(VERSION), options);
    caption->setFont(sec_font(FontSize::F2));
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colours::ACCENT)));
    caption->setAlignment(Qt::AlignCenter);
    ocol->addWidget(caption);
    ocol->addStretch(1);
    col->addWidget(options);

    progress_ = new QProgressBar(central);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(8);
    // The bar counts in percent: 0 to 100.
    progress_->setRange(0, 100);
    col->addWidget(progress_);

    console_ = new ThreadSafeConsole(central);
    console_->setMinimumHeight(141);
    col->addWidget(console_, 1);
    setCentralWidget(central);

    // An empty base folder skips temp deletion; each failed deletion is reported to the error log
    // instead of escaping the constructor.
    if (!base_.empty())
        delete_temps(base_, true, [this](const std::exception& e) { error_log_.report(TEMP_FILE_DELETION, e); });
    console_->write(QStringLiteral("Sonaris %1 [%2]")
                        .arg(QString::fromLatin1(VERSION),
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (base_.empty()) {  // a window without a base folder (tests) keeps nothing
        e->accept();
        return;
    }
    // The flag lives in the window while it runs and is copied into the settings only here, so it
    // is saved with them.
    settings_.set("help_hints_var", help_hints_on_);
    const SaveResult r = save_values(settings_, base_, run_state);
    // A refusal and a failure both ignore the event, leaving the window open; only a failure is
    // also printed to stderr.
    if (r.refusal) {
        error_dialoge(this, *r.refusal);
        e->ignore();
        return;
    }
    if (r.failure) {
        std::fprintf(stderr, "Settings not saved: %s\n", r.failure->c_str());
        error_dialoge(this, QStringLiteral("Settings Not Saved"), QString::fromStdString(*r.failure));
        e->ignore();
        return;
    }
    // A new instance is started only after a save that was neither refused nor failed.
    if (r.restart) start_new_instance(base_);
    e->accept();
}

void MainWindow::contextMenuEvent(QContextMenuEvent* e) {
    MainMenuState s;
    // The process method shown in the menu is fixed to MDX_ARCH_TYPE here rather than read from
    // the settings.
    s.process_method = qstr(MDX_ARCH_TYPE);
    s.help_hints_on = help_hints_on_;
    s.error_log_empty = error_log_.empty();
    MainMenuActions a;
    a.toggle_help_hints = [this] { help_hints_on_ = !help_hints_on_; };
    main_context_menu(this, s, a)->popup(e->globalPos());
}

}  // namespace snx::app
