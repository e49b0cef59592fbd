/*
 * Shows and edits the input paths kept in settings under "input_paths", and checks them on a
 * worker thread. Every change writes settings, tells the main window, then refresh rebuilds the
 * list from settings, so the list never holds its own copy. "Verify Inputs" and sample creation
 * run verify_inputs on one thread per run; progress and the result come back to the UI thread as
 * queued calls tagged with a generation number, and those of a stopped or superseded run are
 * dropped. Removing, clearing and checking are refused while the main process runs, and closing or
 * destroying the window sets the worker's stop flag.
 */
#include "gui/inputs_window.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "core/constants.h"
#include "core/startup.h"
#include "gui/main_window.h"
#include "gui/setting_bindings.h"
#include "gui/window_coordinator.h"
#include "ui/context_menus.h"
#include "ui/drop.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace fs = std::filesystem;

namespace snx::gui {

using ui::FontSize;

namespace {

// Reads the window's text constants as UTF-8.
QString text_of(const char* s) { return QString::fromUtf8(s); }

// list size in characters by rows, normal and widened
constexpr int LIST_CHARS = 110, LIST_ROWS = 17;
// The widened list takes 230 characters by 25 rows.
constexpr int WIDE_LIST_CHARS = 230, WIDE_LIST_ROWS = 25;
// what a window manager's frame may add to each side of the window
constexpr int WINDOW_FRAME_ALLOWANCE = 16;

// The error_code overload keeps an unreadable or missing path from throwing; such a path simply
// counts as absent.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool folder_exists(const std::string& path) {
    std::error_code ec;
    // An empty path never counts as an existing folder.
    return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

InputsWindow::InputsWindow(MainWindow& main)
    : ChildWindow(main, {text_of(INPUTS_TITLE), true, false, true, nullptr}) {
    setAcceptDrops(true);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(15, 10, 15, 10);
    col->setSpacing(6);
    col->addWidget(make_title(text_of(INPUTS_TITLE), this));

    total_ = new QLabel(this);
    total_->setObjectName(QStringLiteral("total"));
    total_->setFont(ui::main_font(FontSize::S2));
    total_->setAlignment(Qt::AlignCenter);
    col->addWidget(total_);

    // The select button is added on every platform but Linux; after the main window's picker runs,
    // the list is read back from settings.
    if (platform().os != OsKind::Linux) {
        auto* select = new QPushButton(ui::qstr(SELECT_INPUTS_BUTTON), this);
        select->setObjectName(QStringLiteral("select-inputs"));
        connect(select, &QPushButton::clicked, this, [this] {
            main_window().select_input();
            refresh();
        });
        col->addWidget(select, 0, Qt::AlignHCenter);
    }

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("inputs"));
    list_->setProperty("role", QStringLiteral("file-list"));
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setFont(ui::main_font(FontSize::S1));
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setStyleSheet(QStringLiteral("QListWidget { background-color: #101414; }"));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter takes Delete and Backspace on the list before the list itself sees them.
    list_->installEventFilter(this);
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { open_row(list_->row(item)); });
    connect(list_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { show_context_menu(list_->viewport()->mapToGlobal(p)); });
    col->addWidget(list_, 0, Qt::AlignHCenter);

    info_ = new QLabel(this);
    info_->setObjectName(QStringLiteral("info"));
    info_->setFont(ui::main_font(FontSize::S2));
    info_->setAlignment(Qt::AlignCenter);
    info_->setFixedHeight(info_->fontMetrics().height() + 4);
    col->addWidget(info_);

    widen_ = new QCheckBox(text_of(WIDEN_BOX_TEXT), this);
    widen_->setObjectName(QStringLiteral("widen"));
    connect(widen_, &QCheckBox::toggled, this, [this](bool on) { set_widened(on); });
    col->addWidget(widen_, 0, Qt::AlignHCenter);

    verify_ = new QPushButton(text_of(VERIFY_INPUTS_TEXT), this);
    verify_->setObjectName(QStringLiteral("verify"));
    connect(verify_, &QPushButton::clicked, this, &InputsWindow::verify_button_pressed);
    col->addWidget(verify_, 0, Qt::AlignHCenter);

    auto* close = new QPushButton(text_of(CLOSE_WINDOW_TEXT), this);
    close->setObjectName(QStringLiteral("close"));
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });
    col->addWidget(close, 0, Qt::AlignHCenter);
    equal_widths({verify_, close});

    size_list();
    refresh();
}

InputsWindow::~InputsWindow() {
    // stop_ stays null until a first run starts.
    if (stop_) stop_->store(true);
    // the worker finishes the file in hand; it touches nothing of the window itself
    join_worker();
}

// ---- the list ------------------------------------------------------------------------------

std::vector<std::string> InputsWindow::inputs() const {
    // Anything but a list stored under "input_paths" reads as no inputs.
    const SettingValue& v = main_window().settings().get("input_paths");
    return v.is_list() ? v.list() : std::vector<std::string>{};
}

void InputsWindow::set_inputs(const std::vector<std::string>& paths) {
    // Settings are written first, so the main window's update reads the new paths.
    main_window().settings().set("input_paths", PathList(paths));
    main_window().update_inputPaths();
}

// Rebuilds the whole list from settings, dropping any selection; with three paths the total line
// ends in "3", and the info line is cleared.
void InputsWindow::refresh() {
    const auto paths = inputs();
    list_->clear();
    for (const auto& p : paths) list_->addItem(QString::fromStdString(p));
    total_->setText(text_of(AUDIO_INPUT_TOTAL_TEXT) + QString::number(paths.size()));
    set_info({});
}

void InputsWindow::size_list() {
    const QFontMetrics fm(list_->font());
    const int chars = widened_ ? WIDE_LIST_CHARS : LIST_CHARS;
    const int rows = widened_ ? WIDE_LIST_ROWS : LIST_ROWS;
    // Width is the '0' width times the character count plus the scroll bar and both frames; height
    // is line spacing times rows plus both frames and 4 pixels.
    int width = fm.horizontalAdvance(QLatin1Char('0')) * chars + list_->verticalScrollBar()->sizeHint().width() +
                2 * list_->frameWidth();
    const int height = fm.lineSpacing() * rows + 2 * list_->frameWidth() + 4;
    // the window stays on the screen it opened on: the list gives up what does not fit
    // (long paths then scroll sideways)
    if (const QScreen* screen = main_window().screen()) {
        const QRect room = screen->availableGeometry();
        const QMargins m = layout() ? layout()->contentsMargins() : QMargins();
        // The width is capped at the screen's free width less the layout's side margins and 16
        // pixels per side for the frame, but never below 200. With an 800-pixel free width and
        // 15-pixel margins the cap is 800 - 30 - 32 = 738.
        width = std::min(width, std::max(200, room.width() - m.left() - m.right() - 2 * WINDOW_FRAME_ALLOWANCE));
    }
    list_->setFixedSize(width, height);
}

void InputsWindow::set_widened(bool widened) {
    // Given a state the box does not show, it only sets the box; toggled then calls back in with
    // matching state, and that call does the work, so it runs once.
    if (widen_->isChecked() != widened) {
        widen_->setChecked(widened);  // comes back here through toggled
        return;
    }
    widened_ = widened;
    size_list();
    set_info({});
    // the window takes the list's new size and is centred again
    refit();
}

std::vector<int> InputsWindow::selected_rows() const {
    std::vector<int> rows;
    for (QListWidgetItem* item : list_->selectedItems()) rows.push_back(list_->row(item));
    // selectedItems follows selection order; sorting gives ascending rows, so samples are made in
    // list order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void InputsWindow::set_info(const QString& text) { info_->setText(text); }
QString InputsWindow::info_text() const { return info_->text(); }
QString InputsWindow::total_text() const { return total_->text(); }
QString InputsWindow::verify_button_text() const { return verify_->text(); }

void InputsWindow::remove_selected(bool keep) {
    if (main_window().is_process_running()) {
        set_info(text_of(REMOVE_DURING_PROCESS_TEXT));
        return;
    }
    auto paths = inputs();
    // keep is passed on unchanged: Backspace and "Keep Selected" pass true, Delete and "Remove
    // Selected" pass false. The info line counts what remove_input_rows reports removed.
    const auto removed = remove_input_rows(paths, selected_rows(), keep);
    set_inputs(paths);
    refresh();
    set_info(text_of(INPUTS_REMOVED_TEXT).arg(removed.size()));
}

void InputsWindow::clear_all_inputs() {
    // clearing removes inputs too: not while a run uses them
    if (main_window().is_process_running()) {
        set_info(text_of(REMOVE_DURING_PROCESS_TEXT));
        return;
    }
    // The count is taken before clearing, so the message reports how many went.
    const std::size_t removed = inputs().size();
    set_inputs({});
    refresh();
    set_info(text_of(INPUTS_REMOVED_TEXT).arg(removed));
}

void InputsWindow::open_row(int row) {
    const auto paths = inputs();
    // Out-of-range rows and paths that are no longer regular files are ignored.
    if (row < 0 || row >= static_cast<int>(paths.size())) return;
    const std::string& file = paths[static_cast<std::size_t>(row)];
    if (!file_exists(file)) return;
    // open_file_ picks the file itself, otherwise the folder holding it.
    const std::string target = open_file_ ? file : fs::path(file).parent_path().string();
    if (main_window().services().open_in_system) main_window().services().open_in_system(QString::fromStdString(target));
}

void InputsWindow::drop_paths(const QStringList& paths) {
    main_window().drop_inputs(paths);
    refresh();
}

void InputsWindow::dragEnterEvent(QDragEnterEvent* e) {
    // Any drag carrying URLs or text is accepted here; dropEvent turns it into paths using the
    // platform's drop prefixes.
    if (e->mimeData()->hasUrls() || e->mimeData()->hasText()) e->acceptProposedAction();
}

void InputsWindow::dropEvent(QDropEvent* e) {
    // The main window decides which dropped paths join the inputs; the list is then read back.
    drop_paths(ui::dropped_paths(e->mimeData(), platform().drop_path_prefixes));
    e->acceptProposedAction();
}

bool InputsWindow::eventFilter(QObject* obj, QEvent* ev) {
    if (obj == list_ && ev->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(ev)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            remove_selected(key == Qt::Key_Backspace);
            // Returning true keeps the list from handling the key as well.
            return true;
        }
    }
    return ChildWindow::eventFilter(obj, ev);
}

namespace {

// The context menu's entries, filled for the window's state.
void fill_inputs_menu(QMenu* menu, InputsWindow* w) {
    QObject::connect(menu->addAction(text_of(REMOVE_SELECTED_TEXT)), &QAction::triggered, w,
                     [w] { w->remove_selected(false); });
    QObject::connect(menu->addAction(text_of(KEEP_SELECTED_TEXT)), &QAction::triggered, w,
                     [w] { w->remove_selected(true); });
    QObject::connect(menu->addAction(text_of(CLEAR_ALL_INPUTS_TEXT)), &QAction::triggered, w,
                     [w] { w->clear_all_inputs(); });
    menu->addSeparator();
    QObject::connect(menu->addAction(text_of(VERIFY_AND_SAMPLE_TEXT)), &QAction::triggered, w,
                     [w] { w->create_samples(); });
    // The cascade holds a single entry naming the other behaviour and switching to it: while
    // double-click opens the file it offers the folder, and the reverse.
    QMenu* cascade = menu->addMenu(text_of(DOUBLE_CLICK_ACTION_TEXT));
    cascade->setFont(menu->font());
    const bool open_file = w->open_file_on_double_click();
    QObject::connect(cascade->addAction(text_of(open_file ? OPEN_AUDIO_DIRECTORY_TEXT : OPEN_AUDIO_FILE_TEXT)),
                     &QAction::triggered, w, [w, open_file] { w->set_open_file_on_double_click(!open_file); });
}

}  // namespace

void InputsWindow::show_context_menu(const QPoint& global_pos) {
    QMenu* menu = ui::make_menu(this);
    fill_inputs_menu(menu, this);
    menu->popup(global_pos);
}

QStringList InputsWindow::context_menu_entries() const {
    QMenu menu;
    // A throwaway menu filled the same way gives the entry texts without showing anything; the
    // const_cast is needed because the filler connects actions to the window.
    fill_inputs_menu(&menu, const_cast<InputsWindow*>(this));
    return ui::menu_entry_texts(&menu);
}

// ---- verification ----------------------------------------------------------------------------

void InputsWindow::verify_button_pressed() {
    // While a check runs, the same button stops it.
    if (running_) {
        stop_verification();
        return;
    }
    if (main_window().is_process_running()) {
        set_info(text_of(VERIFY_DURING_PROCESS_TEXT));
        return;
    }
    auto files = inputs();
    if (files.empty()) {
        set_info(text_of(NO_FILES_DETECTED_TEXT));
        return;
    }
    start(InputCheckMode::Verify, std::move(files));
}

void InputsWindow::create_samples() {
    if (running_) return;
    if (main_window().is_process_running()) {
        set_info(text_of(VERIFY_DURING_PROCESS_TEXT));
        return;
    }
    const auto paths = inputs();
    std::vector<std::string> files;
    // Selected rows past the end of the current inputs are skipped.
    for (int row : selected_rows())
        if (row < static_cast<int>(paths.size())) files.push_back(paths[static_cast<std::size_t>(row)]);
    if (files.empty()) {
        set_info(text_of(NO_FILES_SELECTED_TEXT));
        return;
    }
    Settings& settings = main_window().settings();
    // Without an existing export folder the user is asked for one through pick_folder; a missing
    // service, a cancel or a path that is not a folder ends with a message, and a valid choice
    // becomes the stored export folder.
    if (!folder_exists(settings.text("export_path"))) {
        const WindowServices& s = main_window().services();
        const QString folder = s.pick_folder ? s.pick_folder(text_of(SELECT_EXPORT_FOLDER_TITLE), QString()) : QString();
        if (folder.isEmpty() || !folder_exists(ui::to_std(folder))) {
            set_info(text_of(NO_EXPORT_DIRECTORY_TEXT));
            return;
        }
        settings.set("export_path", ui::to_std(folder));
    }
    start(InputCheckMode::Samples, std::move(files));
}

void InputsWindow::start(InputCheckMode mode, std::vector<std::string> files) {
    // A stopped worker may still be finishing its file; it must be joined before worker_ is
    // reassigned, since assigning over a joinable std::thread calls std::terminate.
    join_worker();
    InputCheckRequest request;
    request.files = std::move(files);
    request.mode = mode;
    if (mode == InputCheckMode::Samples) {
        Settings& settings = main_window().settings();
        request.sample_folder = settings.text("export_path");
        try {
            // A duration that cannot be read as an integer falls back to the default settings'
            // value.
            request.sample_seconds = static_cast<int>(settings.get("model_sample_mode_duration").integer());
        } catch (const std::exception&) {
            request.sample_seconds = static_cast<int>(DEFAULT_DATA().at("model_sample_mode_duration").integer());
        }
    }
    // Each run gets a fresh shared flag, so stopping an older run cannot stop this one and the
    // worker keeps its own flag alive.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    // The generation ties every message posted by this worker to this run; a later start raises
    // it, so messages from an earlier worker are ignored.
    const std::uint64_t generation = ++generation_;
    running_ = true;
    list_->setEnabled(false);
    verify_->setText(text_of(STOP_PROGRESS_TEXT));
    set_info({});

    const QString progress_text = text_of(mode == InputCheckMode::Samples ? CREATING_SAMPLE_TEXT : VERIFYING_FILE_TEXT);
    // The worker holds copies of the request, flag, generation, text and hook, so changing
    // on_worker_file after the start does not reach a running check.
    worker_ = std::thread([this, request = std::move(request), stop = stop_, generation, progress_text,
                           hook = on_worker_file] {
        const auto progress = [&](std::size_t k, std::size_t n) {
            if (hook) hook(k, n);
            const QString text = progress_text.arg(k).arg(n);
            // Progress is queued to the UI thread and shown only while this run is still current;
            // a report of (2, 5) fills the text with 2 and then 5.
            QMetaObject::invokeMethod(
                this,
                [this, generation, text] {
                    if (running_ && generation == generation_) set_info(text);
                },
                Qt::QueuedConnection);
        };
        // Runs on the worker until every file is checked or the stop flag is seen.
        InputCheckResult result = verify_inputs(request, *stop, progress);
        QMetaObject::invokeMethod(
            this, [this, generation, result = std::move(result)] { finished(generation, result); },
            Qt::QueuedConnection);
    });
}

void InputsWindow::stop_verification() {
    if (!running_) return;
    // no further file is tested; whatever the worker still reports is ignored
    stop_->store(true);
    // The window returns to idle at once; the worker is joined later, at the next start or in the
    // destructor.
    end_running_state();
    set_info(text_of(PROCESS_STOPPED_TEXT));
}

void InputsWindow::end_running_state() {
    running_ = false;
    list_->setEnabled(true);
    verify_->setText(text_of(VERIFY_INPUTS_TEXT));
}

void InputsWindow::join_worker() {
    if (worker_.joinable()) worker_.join();
}

void InputsWindow::finished(std::uint64_t generation, const InputCheckResult& result) {
    // a stopped or replaced verification ends without a word
    if (!running_ || generation != generation_ || result.stopped || closing()) return;
    // The result is the worker's last post, so this join waits at most for the thread to end.
    join_worker();
    end_running_state();
    if (result.broken.empty()) {
        set_info(text_of(NO_ERRORS_FOUND_TEXT));
        return;
    }
    auto paths = inputs();
    // Broken paths leave the inputs, the check's report replaces the error log, and the info line
    // counts the removed files.
    remove_input_paths(paths, result.broken);
    set_inputs(paths);
    main_window().error_log().set(result.report);
    refresh();
    set_info(text_of(BROKEN_FILES_REMOVED_TEXT).arg(result.broken.size()));
}

// Only flags the worker: clearing running_ makes finished ignore the result, and the destructor
// does the join.
void InputsWindow::on_close() {
    if (running_) {
        stop_->store(true);
        running_ = false;
    }
}

ChildWindow* menu_view_inputs(MainWindow& main, WindowCoordinator&) {
    auto* w = new InputsWindow(main);
    w->menu_placement({w});
    return w;
}

}  // namespace snx::gui
