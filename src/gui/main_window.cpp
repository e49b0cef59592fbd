/*
 * Builds and runs the application's main window: a fixed-size frame whose height comes from the
 * primary screen's size class, with path rows, an options region on an 11-row, three-column grid,
 * start, stop and settings buttons, a console and a progress bar. Controls are bound two ways to
 * the live settings map, and ModelMenus owns the model-choice rules; the window reaches it through
 * hooks and copies its view into the combo boxes in render_menus. update_main_widget_states moves
 * every registered option control off-view, then puts back only those the chosen process method or
 * audio tool uses. GPU availability is either asked during construction or probed on a
 * low-priority QThread after the first show, with the answer returned to the UI thread by a queued
 * call. Windows registered as followers are re-centred over this one when it moves or resizes, and
 * the destructor stops the worker and deletes child dialogs before the settings they bind to are
 * destroyed.
 */
#include "gui/main_window.h"
#include "gui/download_center.h"
#include "core/base_folders.h"
#include "core/model_data.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>
#include <cstdio>

#include <algorithm>

#include "core/constants.h"
#include "core/process_methods.h"
#include "core/startup.h"
#include "core/version.h"
#include "gui/setting_bindings.h"
#include "ui/combo_box.h"
#include "ui/console.h"
#include "ui/context_menus.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using namespace snx::ui;

namespace {

// Unused controls are moved to (-1000, -1000) instead of being hidden. controls_in_view counts a
// widget as shown when both coordinates are above -500, so a placed widget must never sit that far
// up or left.
constexpr int OFF_VIEW = -1000;
constexpr int ROWS = 11;
// Inset on both sides of a grid cell: a placed widget is 12 pixels narrower than its third of the
// region and starts 6 pixels into it.
constexpr int CELL_PAD = 6;
// A button shows its icon at the icon's own size (the style's button icon size is smaller).
void set_button_icon(QPushButton* b, IconKind kind) {
    b->setIcon(make_icon(kind));
    b->setIconSize(QSize(default_icon_size(kind), default_icon_size(kind)));
}

// Control widths in characters on Linux (the font and widget metrics take care of the rest).
constexpr int DROPDOWN_CHARS = 18;
// Passed as the width in characters to the fixed ComboBoxMenu drop-downs in make_menu; the
// editable drop-downs get DROPDOWN_CHARS in make_editable.
constexpr int OPTION_MENU_CHARS = 12;

// The window icon when its image is not shipped: the banner's colours on a rounded square.
QIcon drawn_window_icon() {
    // The square is inset by one pixel on every side so the antialiased edge of the rounded
    // rectangle stays inside the 64-pixel pixmap.
    constexpr int px = 64;
    QPixmap pm(px, px);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(QLatin1String(colours::BACKGROUND)));
    p.drawRoundedRect(QRectF(1, 1, px - 2, px - 2), 12, 12);
    // The fill was drawn with NoPen; the pen is set again here because QPainter draws text in the
    // pen's colour.
    p.setPen(QPen(QColor(QLatin1String(colours::ACCENT)), 4));
    QFont f(font_families().secondary);
    f.setPixelSize(44);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("S"));
    return QIcon(pm);
}

}  // namespace

MainWindow::MainWindow(std::filesystem::path base, SettingsMap loaded, WindowServices services, QWidget* parent)
    : QMainWindow(parent), base_(std::move(base)), services_(default_services(std::move(services))) {
    // Window size from the size class, centred and 30 pixels above the middle of the screen.
    sizes_ = size_values(size_class_for(services_.screen_height()));
    // Example, normal class: width 680 and height 140+75+262+30+141+25+5×7 = 708. The small class
    // gives 637 and the medium class 682, because their console and spacing values are smaller.
    const int W = sizes_.width, H = sizes_.height();
    setWindowTitle(qstr(APP_TITLE));
    setFixedSize(W, H);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        // Example: a 1920×1080 primary screen with the normal size gives x = 960 − 340 = 620 and y
        // = 540 − 354 − 30 = 156. With no primary screen the window keeps the position Qt gives
        // it.
        move(g.width() / 2 - W / 2, g.height() / 2 - H / 2 - 30);
    }
    const QString icon = QString::fromStdString(resource_file(base_, std::filesystem::path(layout::IMAGES) / "GUI-Icon.png").string());
    // The drawn icon is used only when GUI-Icon.png is missing from the images folder.
    setWindowIcon(QFile::exists(icon) ? QIcon(icon) : drawn_window_icon());

    // The stored settings become the live values; a map that cannot be applied leaves an
    // error log entry and the defaults.
    try {
        load_saved_vars(settings_, std::move(loaded));
    } catch (const std::exception& e) {
        error_log_.report(LOADING_SAVED_VARIABLES, e);
        // The defaults are loaded outside the try block, so an exception from this second load
        // leaves the constructor.
        load_saved_vars(settings_, DEFAULT_DATA());
    }

    // The tables are loaded once from the base folder and handed to ModelMenus through a shared
    // pointer to const, so both read the same data.
    auto tables = std::make_shared<const ModelTables>(ModelTables::load(base_));
    // When background probing is off, the GPU check runs synchronously here and gpu_known_ is set.
    // That makes showEvent skip its probe and leaves the GPU box enabled.
    if (!services_.probe_gpu_in_background) {
        gpu_available_ = services_.gpu_available();
        gpu_known_ = true;
    }

    // Through these hooks ModelMenus reads the window's state and reaches optional services. Each
    // hook that wraps an optional service does nothing, or answers false, when that service is
    // unset.
    ModelMenusHooks mh;
    mh.is_online = [this] { return OnlineState::of(*this).is_online(); };
    // root_ready_ stays false until the last line of the constructor, so the menus can tell set-up
    // calls apart from later ones.
    mh.is_root_ready = [this] { return root_ready_; };
    mh.is_settings_window_open = [this] { return services_.settings_window_open && services_.settings_window_open(); };
    // A process counts as running while the controller's thread check returns true; the destructor
    // polls the same check.
    mh.is_process_running = [this] { return controller_.thread_check(); };
    mh.open_download_center = [this] {
        if (services_.open_download_center) services_.open_download_center();
    };
    mh.open_save_ensemble_dialog = [this] {
        if (services_.open_save_ensemble_dialog) services_.open_save_ensemble_dialog();
    };
    mh.open_save_settings_dialog = [this] {
        if (services_.open_save_settings_dialog) services_.open_save_settings_dialog();
    };
    // ModelMenus is created before fill_main_frame builds the options region, so this hook does
    // nothing until options_ exists.
    mh.update_main_widget_states = [this] {
        if (options_) update_main_widget_states();
    };
    mh.show_error = [this](const Message& m) { services_.show_error(qstr(m.title), qstr(m.text)); };
    // render_menus returns early while options_ is null or a render is already in progress, so
    // this hook is harmless during set-up and cannot recurse.
    mh.changed = [this] { render_menus(); };
    // a model chosen from a menu is asked about when unrecognised, as a run would
    mh.fill_questions = [this](ModelContext& ctx) { ctx.questions = make_questions(); };
    mh.report_refusal = [this](const std::string& text) {
        if (console_) console_->write_line(text);
    };
    // The menus exist before any widget does; every hook above that touches widgets checks for
    // them first.
    menus_ = std::make_unique<ModelMenus>(settings_, base_, tables, mh);

    // fill_main_frame must come before bind_widgets: the bindings find controls in labelled_ and
    // singles_ with at(), which throws for a name that was never registered.
    fill_main_frame();
    bind_widgets();
    // until the background check answers nobody knows whether there is a GPU: the box shows
    // its stored mark but cannot be changed
    if (!gpu_known_) gpu_box_->setEnabled(false);
    menus_->update_available_models();
    update_main_widget_states();
    // tick runs every TICK_MS for the whole life of the window; the destructor stops the timer
    // first.
    tick_timer_.setInterval(TICK_MS);
    connect(&tick_timer_, &QTimer::timeout, this, &MainWindow::tick);
    tick_timer_.start();
    menus_->update_button_states();
    // Temporary files are deleted only when a base folder is set, and a failure goes to the error
    // log instead of stopping construction.
    if (!base_.empty())
        delete_temps(base_, true, [this](const std::exception& e) { error_log_.report(TEMP_FILE_DELETION, e); });
    // The ensemble list starts disabled. render_menus later enables or disables it from the view's
    // ensemble_list_enabled.
    ensemble_list_->setEnabled(false);
    console_->write(QStringLiteral("%1 %2 [%3]")
                        .arg(qstr(APP_TITLE), QString::fromLatin1(VERSION),
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));

    check_dual_paths(true);
    if (services_.online_data_refresh) services_.online_data_refresh();

    update_checkbox_text();
    // Up to here update_main_widget_states only placed the combo boxes; this call fills their
    // items, stem-only captions and ensemble selection from the menus' view.
    render_menus();
    // a click on a control gives it the focus and ends text selections (see eventFilter)
    for (QWidget* region : {static_cast<QWidget*>(banner_), file_paths_, options_, static_cast<QWidget*>(progress_),
                            static_cast<QWidget*>(start_button_), static_cast<QWidget*>(stop_button_),
                            static_cast<QWidget*>(settings_button_), static_cast<QWidget*>(console_)}) {
        // The filter is installed on each region and on every descendant that exists now. A widget
        // created inside these regions later does not get it unless it is installed separately.
        region->installEventFilter(this);
        for (QWidget* child : region->findChildren<QWidget*>()) child->installEventFilter(this);
    }
    // Set last, after every widget, binding and first render exists; the is_root_ready hook
    // reports it to the menus.
    root_ready_ = true;
}

MainWindow::~MainWindow() {
    // Set before the teardown steps below so code that reads closing_ while they run sees that the
    // window is going away.
    closing_ = true;
    tick_timer_.stop();
    // Waits for the probe thread to finish, because deleting a running QThread, which happens when
    // its parent is destroyed, aborts the program in Qt.
    if (gpu_probe_) gpu_probe_->wait();
    // The stop request answers true to every message the controller shows, and the loop handles
    // events in 20 ms slices until the worker ends, so the worker's queued calls to the UI thread
    // can still run.
    if (controller_.thread_check()) {
        // tell the worker to stop at its next stop point; answer whatever it is waiting for
        controller_.confirm_stop_process({}, [](const Message&) { return true; });
        while (controller_.thread_check()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Joined only after the thread check has turned false, so this does not block while the worker
    // still waits for the UI thread.
    controller_.join();
    // The windows opened from this one bind their controls to the live settings. Members go
    // before QWidget deletes the children, so the windows go first, while the settings exist.
    for (QDialog* w : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) delete w;
}

void MainWindow::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Only the first show with an unknown GPU state starts a probe; later shows find gpu_probe_
    // set and return.
    if (gpu_known_ || gpu_probe_) return;
    // after the first frame: the probe loads the engines, which takes seconds
    gpu_probe_ = QThread::create([this] {
        bool available = false;
        try {
            // An exception leaves available false; gpu_probed then disables the box and clears the
            // setting, the same as a real "no GPU" answer.
            available = services_.gpu_available();
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "%s\n", ex.what());
        }
        // The answer reaches the window by a queued call, because gpu_probed changes widgets and
        // settings, which belong to the UI thread.
        QMetaObject::invokeMethod(this, [this, available] { gpu_probed(available); }, Qt::QueuedConnection);
    });
    // Parented to the window so Qt deletes the thread object with it; the destructor waits for the
    // thread before that happens.
    gpu_probe_->setParent(this);
    // The start is delayed 100 ms with the probe as the timer's context object, so a probe deleted
    // before the timer fires is never started.
    QTimer::singleShot(100, gpu_probe_, [probe = gpu_probe_] { probe->start(QThread::LowPriority); });
}

void MainWindow::centre_over(QWidget* window) const { centre_over(window, window->size()); }

void MainWindow::centre_over(QWidget* window, QSize client) const {
    const QRect main = frameGeometry();
    // the window manager's frame around the window, as it is now
    const QSize size = client + (window->frameGeometry().size() - window->geometry().size());
    // Centres the follower's outer frame on the main window's outer frame, so both are measured
    // the same way.
    int x = main.x() + (main.width() - size.width()) / 2;
    int y = main.y() + (main.height() - size.height()) / 2;
    // a window that fits the screen the main window is on is kept on it
    if (const QScreen* s = screen()) {
        const QRect room = s->availableGeometry();
        // right() and bottom() are inclusive, hence the +1. Example: room 0..1919 and width 500
        // keep x between 0 and 1420. A window wider or taller than the screen keeps its centred
        // coordinate on that axis.
        if (size.width() <= room.width()) x = std::clamp(x, room.left(), room.right() + 1 - size.width());
        if (size.height() <= room.height()) y = std::clamp(y, room.top(), room.bottom() + 1 - size.height());
    }
    window->move(x, y);
}

void MainWindow::add_follower(QWidget* window) {
    // A null window is ignored. Windows are kept as QPointer, so one destroyed later turns null
    // and is dropped on the next re-centring.
    if (!window) return;
    followers_.emplace_back(window);
    centre_over(window);
}

void MainWindow::recentre_followers() {
    // On macOS followers are left where they are when the main window moves or resizes.
    if (platform().os == OsKind::MacOS) return;
    // Destroyed windows are dropped before the loop dereferences the pointers.
    std::erase_if(followers_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    for (const auto& w : followers_)
        if (w->isVisible()) centre_over(w);
}

void MainWindow::moveEvent(QMoveEvent* e) {
    QMainWindow::moveEvent(e);
    recentre_followers();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    recentre_followers();
}

void MainWindow::gpu_probed(bool available) {
    // Enabling only makes the box clickable and keeps its tick. Disabling unticks it and also
    // clears is_gpu_conversion.
    gpu_known_ = true;
    gpu_available_ = available;
    if (available) is_gpu_conversion_Enable();
    else is_gpu_conversion_Disable();
}

// ---- construction ------------------------------------------------------------------------

QLabel* MainWindow::make_caption(const QString& text) {
    auto* l = new QLabel(text, options_);
    l->setFont(sec_font(FontSize::F2));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colours::ACCENT)));
    l->setAlignment(Qt::AlignCenter);
    // Every caption is put in movable_ so hide_all_options moves it off-view with its control.
    movable_.push_back(l);
    return l;
}

MainWindow::Labelled MainWindow::labelled(const QString& caption, QWidget* control) {
    Labelled l{make_caption(caption), control};
    // The entry is keyed by the control's object name, so the control must be named before this
    // call. A second control with the same name replaces the first entry, although both stay in
    // movable_.
    labelled_[control->objectName()] = l;
    movable_.push_back(control);
    return l;
}

ComboBoxMenu* MainWindow::make_menu(const QStringList& values, const QString& value, const QString& name) {
    auto* box = new ComboBoxMenu(options_, values, value, name, 185, false, {}, OPTION_MENU_CHARS);
    // The object name set here is the key that labelled and bind_widgets use to find the box.
    box->setObjectName(name);
    box->setFont(main_font(FontSize::F2));
    return box;
}

ComboBoxEditableMenu* MainWindow::make_editable(const EditableField& f, const QString& name) {
    // The box checks typed text against the field's pattern, falls back to the field's fallback
    // value, lists its values, and starts from the stored setting under the field's key.
    auto* box = new ComboBoxEditableMenu(options_, QRegularExpression(QString::fromStdString(f.pattern)),
                                         QString::fromStdString(f.fallback), qlist(f.values),
                                         QString::fromStdString(settings_.text(f.key)), DROPDOWN_CHARS);
    box->setObjectName(name);
    box->setFont(main_font(FontSize::F2));
    box->lineEdit()->setFont(main_font(FontSize::F2));
    return box;
}

QCheckBox* MainWindow::make_check(const QString& text, const QString& name) {
    auto* box = new QCheckBox(text, options_);
    box->setObjectName(name);
    box->setFont(main_font(FontSize::F2));
    // Check boxes are also kept by name in singles_, which controls_in_view and control() search.
    singles_[name] = box;
    movable_.push_back(box);
    return box;
}

void MainWindow::help_hints(QWidget* control, const QString& text) {
    // The help_hints_var flag is read inside a lambda, so the helper sees the setting's current
    // value each time it calls it, not its value at binding time.
    ui::help_hints(
        control, text, [this] { return settings_.flag("help_hints_var"); },
        [this](const QPoint& p) { show_main_context_menu(p); });
}

void MainWindow::fill_main_frame() {
    auto* central = new QWidget(this);
    central->setAutoFillBackground(true);
    setCentralWidget(central);
    setAcceptDrops(true);
    const int W = sizes_.width;
    // Example, normal class: y1 = 140 + 75 + 262 = 477, and sp = 7.
    const int y1 = sizes_.banner + sizes_.file_paths + sizes_.options;
    const int sp = sizes_.spacing;

    banner_ = new QLabel(central);
    banner_->setObjectName(QStringLiteral("banner"));
    const QPixmap banner = draw_banner(W, sizes_.banner);
    banner_->setPixmap(banner);
    // Placed two pixels up and left of the corner, with the pixmap's own size.
    banner_->setGeometry(-2, -2, banner.width(), banner.height());

    file_paths_ = new QWidget(central);
    file_paths_->setGeometry(10, 155, W - 20, sizes_.file_paths);
    build_file_paths(file_paths_);

    options_ = new QWidget(central);
    options_->setObjectName(QStringLiteral("options"));
    options_->setGeometry(10, 250, W - 20, sizes_.options);
    options_->installEventFilter(this);
    build_options(options_);

    // Example: 477 − 8 + 2×7 = 483. The start button spans x 50 to 630, the stop button 635 to 670
    // and the settings button 10 to 45 in a 680-wide window.
    const int button_y = y1 - 8 + 2 * sp;
    start_button_ = new QPushButton(qstr(START_PROCESSING), central);
    start_button_->setObjectName(QStringLiteral("start"));
    start_button_->setGeometry(50, button_y, W - 100, 35);
    connect(start_button_, &QPushButton::clicked, this, [this] { process_initialize(); });
    stop_button_ = new QPushButton(central);
    stop_button_->setObjectName(QStringLiteral("stop"));
    set_button_icon(stop_button_, IconKind::Stop);
    stop_button_->setGeometry(W - 45, button_y, 35, 35);
    connect(stop_button_, &QPushButton::clicked, this, [this] { confirm_stop_process(); });
    help_hints(stop_button_, qstr(STOP_HELP));
    settings_button_ = new QPushButton(central);
    settings_button_->setObjectName(QStringLiteral("settings"));
    set_button_icon(settings_button_, IconKind::Help);
    settings_button_->setGeometry(W - 670, button_y, 35, 35);
    auto* settings_note = new ToolTip(settings_button_);
    connect(settings_button_, &QPushButton::clicked, this, [this, settings_note] {
        if (!services_.open_settings_window) {
            // no settings window in this build: say so instead of doing nothing
            settings_note->showtip(QStringLiteral("The settings window is not available in this version yet."),
                                   true);
            return;
        }
        const bool open = services_.settings_window_open && services_.settings_window_open();
        // Opens the settings window only when it is not already open; a missing open-state service
        // counts as closed.
        if (!open) services_.open_settings_window();
    });
    help_hints(settings_button_, qstr(SETTINGS_HELP));

    auto* console_frame = new QWidget(central);
    // Example, normal class: y = 477 + 30 + 7 + 15 = 529, with height 141 + 7 = 148.
    console_frame->setGeometry(15, y1 + sizes_.button_row + sp + 15, W - 30, sizes_.console + 7);
    console_frame->setStyleSheet(QStringLiteral("background: %1; border: 2px solid %2;")
                                     .arg(QLatin1String(colours::CONSOLE_BG), QLatin1String(colours::CONSOLE_BORDER)));
    console_ = new ThreadSafeConsole(console_frame);
    console_->setObjectName(QStringLiteral("console"));
    console_->setGeometry(0, 0, W - 30, sizes_.console + 7);
    console_->setFont(main_font(FontSize::S4));
    console_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 2px solid %3; }")
                                .arg(QLatin1String(colours::CONSOLE_BG), QLatin1String(colours::CONSOLE_TEXT),
                                     QLatin1String(colours::CONSOLE_BORDER)));

    progress_ = new QProgressBar(central);
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    // Example, normal class: y = 477 + 30 + 141 + 4×7 = 676, so the 25-pixel bar ends at 701
    // inside the 708-pixel window.
    progress_->setGeometry(25, y1 + sizes_.button_row + sizes_.console + 4 * sp, W - 50, sizes_.progress);
}

void MainWindow::build_file_paths(QWidget* region) {
    const int w = region->width();
    // Example: a region 75 high and 660 wide gives rows of 37 pixels and buttons 198 pixels wide,
    // so each entry covers x 198 to 660.
    const int row_h = region->height() / 2;
    const int button_w = w * 30 / 100;
    const int icon = 30;
    auto row = [&](int r, const QString& caption, QPushButton*& button, QLineEdit*& entry, QPushButton*& folder,
                   const QString& name) {
        button = new QPushButton(caption, region);
        button->setObjectName(name + QStringLiteral("_button"));
        button->setGeometry(0, r * row_h + 2, button_w - 6, row_h - 4);
        entry = new QLineEdit(region);
        entry->setObjectName(name + QStringLiteral("_entry"));
        entry->setReadOnly(true);
        entry->setFont(main_font(FontSize::F2));
        entry->setGeometry(button_w, r * row_h + 2, w - button_w, row_h - 4);
        // The right margin keeps the text clear of the 30-pixel folder button drawn over the end
        // of the entry.
        entry->setTextMargins(0, 0, icon, 0);
        // The entry refuses drops, so a drop on it goes up to the window, which accepts drops.
        entry->setAcceptDrops(false);
        entry->installEventFilter(this);
        folder = new QPushButton(region);
        folder->setObjectName(name + QStringLiteral("_folder"));
        set_button_icon(folder, IconKind::Folder);
        folder->setFlat(true);
        // The 26-pixel folder button is centred vertically inside the entry: (37 − 4 − 26) / 2 = 3
        // pixels down in a 37-pixel row.
        folder->setGeometry(w - icon - 2, r * row_h + 2 + (row_h - 4 - 26) / 2, icon, 26);
    };
    row(0, qstr(SELECT_INPUT), select_input_, input_entry_, input_folder_button_, QStringLiteral("input"));
    row(1, qstr(SELECT_OUTPUT), select_output_, output_entry_, output_folder_button_, QStringLiteral("output"));
    input_entry_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(input_entry_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        // The entry's menu opens the inputs window through the service; without that service the
        // menu's action does nothing.
        input_entry_menu(this, [this] {
            if (services_.open_inputs_window) services_.open_inputs_window();
        })->popup(input_entry_->mapToGlobal(p));
    });
    connect(select_input_, &QPushButton::clicked, this, [this] { select_input(); });
    connect(select_output_, &QPushButton::clicked, this, [this] { select_output(); });
    connect(input_folder_button_, &QPushButton::clicked, this, [this] { open_input_folder(); });
    connect(output_folder_button_, &QPushButton::clicked, this, [this] { open_output_folder(); });
    help_hints(select_input_, qstr(INPUT_FOLDER_ENTRY_HELP));
    help_hints(input_entry_, qstr(INPUT_FOLDER_ENTRY_HELP_2));
    help_hints(input_folder_button_, qstr(INPUT_FOLDER_BUTTON_HELP));
    help_hints(select_output_, qstr(OUTPUT_FOLDER_ENTRY_HELP));
    help_hints(output_folder_button_, qstr(OUTPUT_FOLDER_BUTTON_HELP));
    select_output_->installEventFilter(this);
    output_entry_->setText(QString::fromStdString(settings_.text("export_path")));
}

void MainWindow::build_options(QWidget* region) {
    (void)region;
    // Row 0: the output formats at the right end.
    auto* group = new QButtonGroup(this);
    const int fw = 70;
    // The three format buttons, each 70 wide, end at the region's right edge. Example: width 660
    // puts them at x 450, 520 and 590 in row 0.
    int x = options_->width() - fw * 3;
    for (auto fmt : OUTPUT_FORMATS) {
        auto* b = new QRadioButton(qstr(fmt), options_);
        b->setObjectName(QStringLiteral("format_") + qstr(fmt));
        b->setFont(main_font(FontSize::F2));
        b->setGeometry(x, 0, fw, int(options_->height() / double(ROWS)));
        x += fw;
        group->addButton(b);
        format_buttons_.push_back(b);
        help_hints(b, qstr(SAVE_OUTPUTS_AS) + qstr(fmt));
    }

    auto menu = [&](const QString& caption, const QStringList& values, const std::string& key, const QString& name,
                    std::string_view help) {
        auto* box = make_menu(values, key.empty() ? QString() : QString::fromStdString(settings_.text(key)), name);
        labelled(caption, box);
        if (!help.empty()) help_hints(box, qstr(help));
        return box;
    };
    auto editable = [&](const QString& caption, const EditableField& f, const QString& name, std::string_view help) {
        auto* box = make_editable(f, name);
        labelled(caption, box);
        if (!help.empty()) help_hints(box, qstr(help));
        return box;
    };

    auto* method = make_menu(qlist(PROCESS_METHODS), QString::fromStdString(settings_.text("chosen_process_method")),
                             QStringLiteral("process_method"));
    Labelled m{make_caption(qstr(CHOOSE_PROC_METHOD_CAPTION)), method};
    // make_caption appended the method's caption to movable_ and make_menu adds nothing, so after
    // this pop neither the caption nor the menu is in movable_. hide_all_options never moves them,
    // and they stay where place puts them below.
    movable_.pop_back();  // the process method stays where it is
    labelled_[method->objectName()] = m;
    help_hints(method, qstr(CHOSEN_PROCESS_METHOD_HELP));
    // The caption goes in row 2 and the menu in row 3 of the first column; nothing moves them
    // afterwards.
    place(m, 1, 2);

    // Column 1, rows 6-7.
    menu(qstr(CHOOSE_TARN_MODEL_CAPTION), {}, "tarn_model", QStringLiteral("tarn_model"), CHOOSE_MODEL_HELP);
    menu(qstr(CHOOSE_MDX_MODEL_CAPTION), {}, "mdx_net_model", QStringLiteral("mdx_net_model"), CHOOSE_MODEL_HELP);
    menu(qstr(CHOOSE_DEMUCS_MODEL_CAPTION), {}, "demucs_model", QStringLiteral("demucs_model"), CHOOSE_MODEL_HELP);
    menu(qstr(ENSEMBLE_OPTIONS_CAPTION), {}, {}, QStringLiteral("ensemble_options"), CHOSEN_ENSEMBLE_HELP);
    QStringList tools;
    for (const auto& t : platform().audio_tools) tools << QString::fromStdString(t);
    menu(qstr(CHOOSE_AUDIO_TOOL_CAPTION), tools, "chosen_audio_tool", QStringLiteral("audio_tool"), AUDIO_TOOLS_HELP);

    // Column 2, rows 2-3.
    editable(qstr(WINDOW_SIZE_CAPTION), window_size_field(), QStringLiteral("window_size"), WINDOW_SIZE_HELP);
    editable(qstr(SEGMENT_SIZE_CAPTION), mdx_segment_size_field(), QStringLiteral("mdx_segment_size"),
             MDX_SEGMENT_SIZE_HELP);
    // Two boxes share this caption text; their different object names keep them apart in
    // labelled_.
    menu(qstr(CHOOSE_STEMS_CAPTION), {}, "mdx_stems", QStringLiteral("mdx_stems"), DEMUCS_STEMS_HELP);
    menu(qstr(CHOOSE_STEMS_CAPTION), qlist(DEMUCS_4_STEM_OPTIONS), "demucs_stems", QStringLiteral("demucs_stems"),
         DEMUCS_STEMS_HELP);
    menu(qstr(MAIN_STEM_PAIR_CAPTION), qlist(ENSEMBLE_MAIN_STEM), {}, QStringLiteral("main_stem_pair"),
         ENSEMBLE_MAIN_STEM_HELP);
    menu(qstr(CHOOSE_ALGORITHM_CAPTION), qlist(MANUAL_ENSEMBLE_ALGORITHMS), "choose_algorithm",
         QStringLiteral("choose_algorithm"), {});
    editable(qstr(RATE_CAPTION), time_stretch_field(), QStringLiteral("time_stretch_rate"), {});
    editable(qstr(SEMITONES_CAPTION), pitch_field(), QStringLiteral("pitch_rate"), {});

    // Column 3, rows 2-3.
    editable(qstr(AGGRESSION_CAPTION), aggression_field(), QStringLiteral("aggression_setting"),
             AGGRESSION_SETTING_HELP);
    // The two overlap fields share a caption and a cell; lay_out_mdx_slots shows at most one of
    // them.
    editable(qstr(OVERLAP_CAPTION), overlap_mdx_field(), QStringLiteral("overlap_mdx"), MDX_OVERLAP_HELP);
    editable(qstr(OVERLAP_CAPTION), overlap_mdx23_field(), QStringLiteral("overlap_mdx23"), MDX_OVERLAP_HELP);
    editable(qstr(SEGMENT_CAPTION), demucs_segment_field(), QStringLiteral("segment"), SEGMENT_HELP);
    menu(qstr(ENSEMBLE_ALGORITHM_CAPTION), qlist(ENSEMBLE_TYPE), {}, QStringLiteral("ensemble_algorithm"),
         ENSEMBLE_TYPE_HELP);

    // Column 3 from row 5: the ensemble's model list.
    ensemble_list_caption_ = make_caption(qstr(AVAILABLE_MODELS_CAPTION));
    ensemble_list_ = new QListWidget(options_);
    ensemble_list_->setObjectName(QStringLiteral("available_models"));
    ensemble_list_->setSelectionMode(QAbstractItemView::MultiSelection);
    ensemble_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ensemble_list_->setFont(main_font(FontSize::F2));
    ensemble_list_->setStyleSheet(QStringLiteral("QListWidget { background: %1; border: 1px solid %2; }")
                                      .arg(QLatin1String(colours::MODEL_LIST_BG),
                                           QLatin1String(colours::MODEL_LIST_BORDER)));
    // The list is kept in singles_ because its caption is stored in its own member;
    // update_main_widget_states places both.
    singles_[ensemble_list_->objectName()] = ensemble_list_;
    movable_.push_back(ensemble_list_);
    help_hints(ensemble_list_, qstr(ENSEMBLE_LISTBOX_HELP));

    // Column 2 check boxes.
    gpu_box_ = make_check(qstr(GPU_CONVERSION_TEXT), QStringLiteral("gpu_conversion"));
    help_hints(gpu_box_, qstr(platform().os == OsKind::MacOS ? IS_GPU_CONVERSION_HELP_MAC : IS_GPU_CONVERSION_HELP));
    help_hints(make_check(qstr(TIME_CORRECTION_TEXT), QStringLiteral("time_correction")), qstr(IS_TIME_CORRECTION_HELP));
    help_hints(make_check(qstr(ENSEMBLE_WAVFORMS_TEXT), QStringLiteral("wav_ensemble")), qstr(IS_WAV_ENSEMBLE_HELP));
    const std::pair<StemOnlyBox, const char*> stem_boxes[] = {
        {StemOnlyBox::Primary, "primary_stem_only"},
        {StemOnlyBox::Secondary, "secondary_stem_only"},
        {StemOnlyBox::PrimaryDemucs, "primary_stem_only_demucs"},
        {StemOnlyBox::SecondaryDemucs, "secondary_stem_only_demucs"}};
    for (const auto& [which, name] : stem_boxes) {
        // Stem-only boxes start without text; render_menus sets each caption, enabled state and
        // tick from the view.
        QCheckBox* b = make_check({}, QString::fromLatin1(name));
        stem_boxes_[which] = b;
        help_hints(b, qstr(SAVE_STEM_ONLY_HELP));
    }
    sample_mode_box_ = make_check({}, QStringLiteral("sample_mode"));
    help_hints(sample_mode_box_, qstr(MODEL_SAMPLE_MODE_HELP));

    // Column 3, rows 6-7.
    menu(qstr(SELECT_SAVED_SETTINGS_CAPTION), {}, {}, QStringLiteral("saved_settings"), SAVE_CURRENT_SETTINGS_HELP);

    // The two dual inputs of the align and matching tools.
    auto dual = [&](QLabel*& caption, QLineEdit*& entry, QPushButton*& folder, const QString& name, bool primary) {
        caption = make_caption(qstr(primary ? PRIMARY_AUDIO_CAPTION : SECONDARY_AUDIO_CAPTION));
        entry = new QLineEdit(options_);
        entry->setObjectName(name);
        entry->setReadOnly(true);
        entry->setFont(main_font(FontSize::F2));
        entry->installEventFilter(this);
        entry->setAcceptDrops(false);
        entry->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(entry, &QWidget::customContextMenuRequested, this,
                [this, entry, primary](const QPoint& p) { dual_entry_menu(primary, entry->mapToGlobal(p)); });
        folder = new QPushButton(options_);
        folder->setObjectName(name + QStringLiteral("_folder"));
        set_button_icon(folder, IconKind::Folder);
        folder->setFlat(true);
        connect(folder, &QPushButton::clicked, this, [this, primary] { open_dual_folder(primary); });
        singles_[name] = entry;
        movable_.push_back(entry);
        movable_.push_back(folder);
        help_hints(entry, qstr(INPUT_SEC_FIELDS_HELP));
        help_hints(folder, qstr(INPUT_FOLDER_BUTTON_HELP));
    };
    dual(first_caption_, first_entry_, first_folder_, QStringLiteral("first_audio"), true);
    dual(second_caption_, second_entry_, second_folder_, QStringLiteral("second_audio"), false);

    // Rows 7.37 and 8.37: the alignment options and the wave type.
    menu(qstr(TIME_ADJUSTMENT_CAPTION), qlist(TIME_WINDOW_OPTIONS), "time_window", QStringLiteral("time_window"),
         TIME_WINDOW_ALIGN_HELP);
    menu(qstr(INTRO_ANALYSIS_CAPTION), qlist(INTRO_ANALYSIS_OPTIONS), "intro_analysis",
         QStringLiteral("intro_analysis"), INTRO_ANALYSIS_ALIGN_HELP);
    menu(qstr(VOLUME_ADJUSTMENT_CAPTION), qlist(VOLUME_ANALYSIS_OPTIONS), "db_analysis",
         QStringLiteral("db_analysis"), VOLUME_ANALYSIS_ALIGN_HELP);
    menu(qstr(WAVE_TYPE_CAPTION), qlist(WAVE_TYPE_OPTIONS), "wav_type_set", QStringLiteral("wav_type"), {});
}

// ---- bindings ------------------------------------------------------------------------------

void MainWindow::bind_widgets() {
    // Lookups use at() and a static_cast, so each name must belong to a box built by make_menu
    // (combo) or make_editable (edit).
    auto combo = [this](const char* name) { return static_cast<ComboBoxMenu*>(labelled_.at(QString::fromLatin1(name)).control); };
    auto edit = [this](const char* name) {
        return static_cast<ComboBoxEditableMenu*>(labelled_.at(QString::fromLatin1(name)).control);
    };

    // The process method and the audio tool lay the region out again.
    bind_setting_menu(settings_, combo("process_method"), "chosen_process_method");
    bind_setting_menu(settings_, combo("audio_tool"), "chosen_audio_tool");
    settings_.subscribe("chosen_audio_tool", [this](const std::string&, const SettingValue&) {
        // Skipped while render_menus runs, so setting values during a render does not lay the
        // region out again in the middle of it.
        if (!rendering_) update_main_widget_states();
    });
    auto* method = combo("process_method");
    // textActivated fires only on a choice made by the user, so the menus get the new method
    // without seeing programmatic changes.
    connect(method, &QComboBox::textActivated, this,
            [this](const QString& v) { menus_->selection_action_process_method(to_std(v), true); });
    settings_.subscribe("chosen_process_method", [this](const std::string&, const SettingValue&) {
        if (!rendering_) update_main_widget_states();
    });

    // Model menus: the choice goes to the model menus, which write the setting.
    for (const char* key : {"tarn_model", "mdx_net_model", "demucs_model"}) {
        auto* box = combo(key);
        box->set_value(QString::fromStdString(settings_.text(key)));
        // The model boxes do not write their setting; the choice goes to the menus, and the
        // subscription below copies whatever value they store back into the box.
        box->command([this](const QString& v) { menus_->selection_action_models(to_std(v)); });
        settings_.subscribe(key, [box](const std::string&, const SettingValue& v) {
            box->set_value(QString::fromStdString(v.text()));
        });
    }
    combo("mdx_stems")->command([this](const QString& v) { menus_->selection_action_mdx_stems(to_std(v)); });
    // The combo lambda is captured by value and looked up on each call, so the subscription finds
    // the same box every time it fires.
    settings_.subscribe("mdx_stems", [this, combo](const std::string&, const SettingValue& v) {
        combo("mdx_stems")->set_value(QString::fromStdString(v.text()));
    });
    combo("demucs_stems")->command([this](const QString& v) { menus_->selection_action_demucs_stems(to_std(v)); });
    settings_.subscribe("demucs_stems", [this, combo](const std::string&, const SettingValue& v) {
        combo("demucs_stems")->set_value(QString::fromStdString(v.text()));
    });
    combo("main_stem_pair")->command([this](const QString& v) { menus_->selection_action_ensemble_stems(to_std(v)); });
    combo("ensemble_algorithm")->command(
        [this](const QString& v) { menus_->selection_action_ensemble_algorithm(to_std(v)); });
    combo("ensemble_options")->command([this](const QString& v) { menus_->selection_action_chosen_ensemble(to_std(v)); });
    combo("saved_settings")->command([this](const QString& v) { menus_->selection_action_saved_settings(to_std(v)); });
    connect(ensemble_list_, &QListWidget::itemSelectionChanged, this, [this] {
        // render_menus changes the selection in code, which also emits this signal; the guard
        // keeps that from being sent back to the menus as a user choice.
        if (rendering_) return;
        // The selected entries are collected in list order and passed as one list on every change.
        std::vector<std::string> selected;
        for (int i = 0; i < ensemble_list_->count(); ++i)
            if (ensemble_list_->item(i)->isSelected()) selected.push_back(to_std(ensemble_list_->item(i)->text()));
        menus_->selection_action_ensemble_list(selected);
    });

    bind_setting_menu(settings_, combo("choose_algorithm"), "choose_algorithm");
    bind_setting_menu(settings_, combo("time_window"), "time_window");
    bind_setting_menu(settings_, combo("intro_analysis"), "intro_analysis");
    bind_setting_menu(settings_, combo("db_analysis"), "db_analysis");
    bind_setting_menu(settings_, combo("wav_type"), "wav_type_set");
    // Each editable field is bound under the same settings key as its object name.
    for (const char* key : {"window_size", "mdx_segment_size", "time_stretch_rate", "pitch_rate", "aggression_setting",
                            "overlap_mdx", "overlap_mdx23", "segment"})
        bind_setting_field(settings_, edit(key), key);

    bind_setting_check(settings_, gpu_box_, "is_gpu_conversion");
    auto single = [this](const char* name) { return static_cast<QCheckBox*>(singles_.at(QString::fromLatin1(name))); };
    bind_setting_check(settings_, single("time_correction"), "is_time_correction");
    bind_setting_check(settings_, single("wav_ensemble"), "is_wav_ensemble");
    bind_setting_check(settings_, sample_mode_box_, "model_sample_mode");
    auto sample_caption = [this] {
        // Fills the "{}" in the caption format with the stored duration text, for example "30";
        // the subscription below rebuilds the caption whenever the duration changes.
        sample_mode_box_->setText(qstr(SAMPLE_MODE_FMT).replace(
            QStringLiteral("{}"), QString::fromStdString(settings_.text("model_sample_mode_duration"))));
    };
    sample_caption();
    settings_.subscribe("model_sample_mode_duration", [sample_caption](const std::string&, const SettingValue&) {
        sample_caption();
    });

    // Stem-only boxes: ticks go to the model menus, which pair them up.
    for (auto& [which, box] : stem_boxes_) {
        const StemOnlyBox w = which;
        // A click passes the box's kind and new state to the menus; the subscriptions below render
        // the menus again when any of the four stored flags changes.
        connect(box, &QCheckBox::clicked, this, [this, w](bool on) { menus_->stem_only_toggled(w, on); });
    }
    for (const char* key :
         {"is_primary_stem_only", "is_secondary_stem_only", "is_primary_stem_only_Demucs", "is_secondary_stem_only_Demucs"})
        settings_.subscribe(key, [this](const std::string&, const SettingValue&) { render_menus(); });

    // Output format buttons.
    auto sync_format = [this] {
        const QString fmt = QString::fromStdString(settings_.text("save_format"));
        // Ticks the button whose text equals the stored format; if no button matches, none is
        // ticked.
        for (auto* b : format_buttons_) b->setChecked(b->text() == fmt);
    };
    sync_format();
    for (auto* b : format_buttons_)
        connect(b, &QRadioButton::clicked, this, [this, b] { settings_.set("save_format", to_std(b->text())); });
    settings_.subscribe("save_format", [sync_format](const std::string&, const SettingValue&) { sync_format(); });

    // Inputs and the export folder.
    settings_.subscribe("input_paths", [this](const std::string&, const SettingValue&) { update_inputPaths(); });
    settings_.subscribe("export_path", [this](const std::string&, const SettingValue& v) {
        output_entry_->setText(QString::fromStdString(v.text()));
    });
    auto sync_dual = [this] {
        first_entry_->setText(QString::fromStdString(settings_.text("fileOneEntry")));
        second_entry_->setText(QString::fromStdString(settings_.text("fileTwoEntry")));
    };
    sync_dual();
    settings_.subscribe("fileOneEntry", [sync_dual](const std::string&, const SettingValue&) { sync_dual(); });
    settings_.subscribe("fileTwoEntry", [sync_dual](const std::string&, const SettingValue&) { sync_dual(); });
}

// ---- layout ------------------------------------------------------------------------------------

void MainWindow::place(QWidget* w, double col, double row, double rows, int extra_height) {
    // Columns are thirds of the region and col counts from 1. Example: width 660, height 262, col
    // 2, row 2 gives x = 220 + 6 = 226, y = 47, width 208 and height 23. Fractional rows such as
    // 4.5 give half-row positions, and extra_height adds pixels.
    const double cw = options_->width() / 3.0;
    const double rh = options_->height() / double(ROWS);
    w->setGeometry(int((col - 1) * cw) + CELL_PAD, int(row * rh), int(cw) - 2 * CELL_PAD,
                   int(rows * rh) + extra_height);
}

void MainWindow::place(const Labelled& l, int col, int row) {
    // The caption takes the given row and the control the row below it.
    place(l.caption, col, row);
    place(l.control, col, row + 1);
}

void MainWindow::place_across(const Labelled& l, int third, double caption_row, double control_row) {
    place(l.caption, third, caption_row);
    place(l.control, third, control_row);
}

void MainWindow::hide_all_options() {
    // Moves every registered widget off-view; callers then place the ones they need, so a control
    // never registered in movable_ keeps its position.
    for (QWidget* w : movable_) w->move(OFF_VIEW, OFF_VIEW);
}

void MainWindow::lay_out_mdx_slots() {
    // All four MDX-Net controls leave first, because each layout shows only two of them.
    // render_menus also calls this, so the slots follow model changes without a full layout.
    for (const char* name : {"mdx_segment_size", "mdx_stems", "overlap_mdx", "overlap_mdx23"}) {
        const Labelled& l = labelled_.at(QString::fromLatin1(name));
        l.caption->move(OFF_VIEW, OFF_VIEW);
        l.control->move(OFF_VIEW, OFF_VIEW);
    }
    const auto& L = [this](const char* n) -> const Labelled& { return labelled_.at(QString::fromLatin1(n)); };
    // A slot value other than the three listed leaves all four controls hidden.
    switch (menus_->view().mdx_slots) {
        case MdxNetSlots::SegmentSizeMdxOverlap:
            place(L("mdx_segment_size"), 2, 2);
            place(L("overlap_mdx"), 3, 2);
            break;
        case MdxNetSlots::StemsMdx23cOverlap:
            place(L("mdx_stems"), 2, 2);
            place(L("overlap_mdx23"), 3, 2);
            break;
        case MdxNetSlots::SegmentSizeMdx23cOverlap:
            place(L("mdx_segment_size"), 2, 2);
            place(L("overlap_mdx23"), 3, 2);
            break;
    }
}

void MainWindow::lay_out_audio_tool(const std::string& tool) {
    const auto& L = [this](const char* n) -> const Labelled& { return labelled_.at(QString::fromLatin1(n)); };
    auto dual_inputs = [this](std::string_view first, std::string_view second) {
        first_caption_->setText(qstr(first));
        second_caption_->setText(qstr(second));
        place(first_caption_, 2, 2);
        place(first_entry_, 2, 3);
        place(second_caption_, 2, 4.5);
        place(second_entry_, 2, 5.5);
        for (auto [entry, folder] : {std::pair{first_entry_, first_folder_}, std::pair{second_entry_, second_folder_}}) {
            const QRect g = entry->geometry();
            // Each entry loses 30 pixels and the 28-pixel folder button fills the right end of the
            // cell. Example: a 208-wide cell gives a 178-wide entry and a button at x + 180.
            entry->setGeometry(g.x(), g.y(), g.width() - 30, g.height());
            folder->setGeometry(g.x() + g.width() - 28, g.y(), 28, g.height());
        }
    };
    // The tool menu sits right under the process method (rows 4.5 and 5.5, level with the
    // second input), which leaves whole rows for the alignment and wave-type captions and
    // menus, clear of the tool menu above and of the button row below.
    constexpr double caption_row = 7.0, menu_row = 8.0;
    // A tool that matches none of these branches shows only the tool menu.
    if (tool == MANUAL_ENSEMBLE) {
        place(L("choose_algorithm"), 2, 2);
        place(singles_.at(QStringLiteral("wav_ensemble")), 2, 5);
    } else if (tool == TIME_STRETCH) {
        place(L("time_stretch_rate"), 2, 2);
        place(sample_mode_box_, 2, 5);
    } else if (tool == CHANGE_PITCH) {
        place(L("pitch_rate"), 2, 2);
        place(singles_.at(QStringLiteral("time_correction")), 2, 5);
        place(sample_mode_box_, 2, 6);
    } else if (tool == ALIGN_INPUTS) {
        dual_inputs(PRIMARY_AUDIO_CAPTION, SECONDARY_AUDIO_CAPTION);
        place_across(L("time_window"), 1, caption_row, menu_row);
        place_across(L("intro_analysis"), 2, caption_row, menu_row);
        place_across(L("db_analysis"), 3, caption_row, menu_row);
    } else if (tool == MATCH_INPUTS) {
        dual_inputs(TARGET_AUDIO_CAPTION, REFERENCE_AUDIO_CAPTION);
        place_across(L("wav_type"), 1, caption_row, menu_row);
    }
}

void MainWindow::update_main_widget_states() {
    // Every layout starts from all option controls off-view, so switching methods never leaves
    // controls from the old method on screen.
    hide_all_options();
    const auto& L = [this](const char* n) -> const Labelled& { return labelled_.at(QString::fromLatin1(n)); };
    // A method that matches none of the branches below leaves only the process method menu and the
    // format buttons on screen.
    const auto method = find_process_method(settings_.text("chosen_process_method"));
    auto common_boxes = [this](bool demucs) {
        place(gpu_box_, 2, 5);
        place(stem_boxes_.at(demucs ? StemOnlyBox::PrimaryDemucs : StemOnlyBox::Primary), 2, 6);
        place(stem_boxes_.at(demucs ? StemOnlyBox::SecondaryDemucs : StemOnlyBox::Secondary), 2, 7);
        place(sample_mode_box_, 2, 8);
    };
    if (method == ProcessMethod::Tarn) {
        place(L("tarn_model"), 1, 6);
        place(L("window_size"), 2, 2);
        place(L("aggression_setting"), 3, 2);
        common_boxes(false);
        place(L("saved_settings"), 3, 6);
    } else if (method == ProcessMethod::MdxNet) {
        place(L("mdx_net_model"), 1, 6);
        lay_out_mdx_slots();
        common_boxes(false);
        place(L("saved_settings"), 3, 6);
    } else if (method == ProcessMethod::Demucs) {
        place(L("demucs_model"), 1, 6);
        place(L("demucs_stems"), 2, 2);
        place(L("segment"), 3, 2);
        common_boxes(true);
        place(L("saved_settings"), 3, 6);
    } else if (method == ProcessMethod::Ensemble) {
        place(L("ensemble_options"), 1, 6);
        place(L("main_stem_pair"), 2, 2);
        place(L("ensemble_algorithm"), 3, 2);
        place(ensemble_list_caption_, 3, 5);
        // The list starts in row 6 and is one row plus 67 pixels tall.
        place(ensemble_list_, 3, 6, 1, 67);
        common_boxes(false);
    } else if (method == ProcessMethod::AudioTools) {
        place_across(L("audio_tool"), 1, 4.5, 5.5);
        lay_out_audio_tool(settings_.text("chosen_audio_tool"));
    }
    // Checked after every layout, so a GPU found missing keeps its box disabled and the setting
    // cleared whatever the method.
    if (gpu_known_ && !gpu_available_) is_gpu_conversion_Disable();
    // The input entry text is refreshed after each layout.
    update_inputPaths();
}

void MainWindow::render_menus() {
    // Returns when the menus or the options region are missing, or when a render is already
    // running, so subscriptions that fire during a render cannot start another.
    if (!menus_ || !options_ || rendering_) return;
    rendering_ = true;
    const ModelMenusView& v = menus_->view();
    auto combo = [this](const char* name) { return static_cast<ComboBoxMenu*>(labelled_.at(QString::fromLatin1(name)).control); };
    auto fill = [](ComboBoxMenu* box, const std::vector<std::string>& options, const std::string& value) {
        const QStringList items = qlist(options);
        QStringList now;
        for (int i = 0; i < box->count(); ++i) now << box->itemText(i);
        // The items are replaced only when the list has changed, so an unchanged list keeps its
        // items. The value is set on every call.
        if (now != items) {
            box->clear();
            box->addItems(items);
            box->update_dropdown_size(items, box->objectName());
        }
        box->set_value(QString::fromStdString(value));
    };
    fill(combo("tarn_model"), v.tarn_models, settings_.text("tarn_model"));
    fill(combo("mdx_net_model"), v.mdx_models, settings_.text("mdx_net_model"));
    fill(combo("demucs_model"), v.demucs_models, settings_.text("demucs_model"));
    fill(combo("demucs_stems"), v.demucs_stems_options, settings_.text("demucs_stems"));
    fill(combo("mdx_stems"), v.mdx_stems_options, settings_.text("mdx_stems"));
    fill(combo("main_stem_pair"), std::vector<std::string>(ENSEMBLE_MAIN_STEM.begin(), ENSEMBLE_MAIN_STEM.end()),
         v.ensemble_main_stem_pair.empty() ? std::string(CHOOSE_STEM_PAIR) : v.ensemble_main_stem_pair);
    // When the view offers no algorithm options, the box keeps its current items and value.
    if (!v.ensemble_algorithm_options.empty())
        fill(combo("ensemble_algorithm"), v.ensemble_algorithm_options, v.ensemble_algorithm);
    fill(combo("ensemble_options"), v.saved_ensemble_options, v.saved_ensemble_value);
    fill(combo("saved_settings"), v.saved_settings_options, v.saved_settings_value);

    QStringList entries = qlist(v.ensemble_entries), shown;
    for (int i = 0; i < ensemble_list_->count(); ++i) shown << ensemble_list_->item(i)->text();
    if (shown != entries) {
        ensemble_list_->clear();
        ensemble_list_->addItems(entries);
    }
    // Every row's selection is set from the view on every render; rows missing from the view's
    // selection are cleared.
    for (int i = 0; i < ensemble_list_->count(); ++i) {
        const std::string t = to_std(ensemble_list_->item(i)->text());
        const bool sel = std::find(v.ensemble_selected.begin(), v.ensemble_selected.end(), t) != v.ensemble_selected.end();
        ensemble_list_->item(i)->setSelected(sel);
    }
    ensemble_list_->setEnabled(v.ensemble_list_enabled);

    const std::pair<StemOnlyBox, const StemOnlyBoxView*> boxes[] = {
        {StemOnlyBox::Primary, &v.primary_stem_only},
        {StemOnlyBox::Secondary, &v.secondary_stem_only},
        {StemOnlyBox::PrimaryDemucs, &v.primary_stem_only_demucs},
        {StemOnlyBox::SecondaryDemucs, &v.secondary_stem_only_demucs}};
    for (const auto& [which, bv] : boxes) {
        QCheckBox* b = stem_boxes_.at(which);
        b->setText(QString::fromStdString(bv->caption));
        b->setEnabled(bv->enabled);
        // The tick is taken from the setting only when the view names a key; otherwise the box
        // keeps its current tick.
        if (!bv->key.empty()) b->setChecked(settings_.flag(bv->key));
    }

    // the MDX-Net columns follow the model evaluation
    if (settings_.text("chosen_process_method") == MDX_ARCH_TYPE) lay_out_mdx_slots();
    rendering_ = false;
}

void MainWindow::update_checkbox_text() { menus_->update_checkbox_text(); }

void MainWindow::is_gpu_conversion_Disable() {
    gpu_box_->setEnabled(false);
    // The setting is written only when it is currently on; the box is unticked either way.
    if (settings_.flag("is_gpu_conversion")) settings_.set("is_gpu_conversion", false);
    gpu_box_->setChecked(false);
}

// Only makes the box clickable; its tick and the setting stay as they are.
void MainWindow::is_gpu_conversion_Enable() { gpu_box_->setEnabled(true); }

QStringList MainWindow::controls_in_view() const {
    QStringList out;
    // Captions and folder buttons are not listed, only named controls, the single widgets and the
    // format buttons. Names are sorted so the result does not depend on map order.
    auto in_view = [](const QWidget* w) { return w->x() > OFF_VIEW / 2 && w->y() > OFF_VIEW / 2; };
    for (const auto& [name, l] : labelled_)
        if (in_view(l.control)) out << name;
    for (const auto& [name, w] : singles_)
        if (in_view(w)) out << name;
    for (auto* b : format_buttons_)
        if (in_view(b)) out << b->objectName();
    out.sort();
    return out;
}

QWidget* MainWindow::control(const QString& name) const {
    // Search order: labelled controls, then single widgets, then any descendant with that object
    // name; the result is null when nothing matches.
    if (auto it = labelled_.find(name); it != labelled_.end()) return it->second.control;
    if (auto it = singles_.find(name); it != singles_.end()) return it->second;
    return findChild<QWidget*>(name);
}

// These accessors read the widgets' current state and change nothing.
QString MainWindow::first_audio_caption() const { return first_caption_->text(); }
QString MainWindow::second_audio_caption() const { return second_caption_->text(); }
QString MainWindow::sample_mode_caption() const { return sample_mode_box_->text(); }
QString MainWindow::start_button_text() const { return start_button_->text(); }
bool MainWindow::start_button_enabled() const { return start_button_->isEnabled(); }
int MainWindow::progress_value() const { return progress_->value(); }

}  // namespace snx::gui
