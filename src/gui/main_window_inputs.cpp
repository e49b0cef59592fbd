// The main window's inputs: the input list and its display, the dual inputs of the align
// and matching tools, the export folder, the folder buttons, dropped files, the context
// menus, closing, and the native services.

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <cstdio>

#include "core/batch_plan.h"
#include "core/constants.h"
#include "core/startup.h"
#include "gui/engines.h"
#include "gui/main_window.h"
#include "gui/download_center.h"
#include "ui/chime.h"
#include "ui/combo_box.h"
#include "ui/context_menus.h"
#include "ui/dialogs.h"
#include "ui/drop.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace fs = std::filesystem;

namespace snx::gui {

using namespace snx::ui;

namespace {

// True only for a non-empty path naming an existing directory; the error_code overload turns a
// permission or I/O failure into a plain false instead of an exception.
bool folder_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// For a bare file name with no folder part the parent is an empty string, which folder_exists then
// reports as missing.
std::string parent_folder(const std::string& path) { return fs::path(path).parent_path().string(); }

// An entry holding the batch marker anywhere is display text for a batch of pairs, not a real file
// path, so callers must not treat it as one.
bool has_batch_mark(const std::string& s) { return s.find(BATCH_MODE_MARK) != std::string::npos; }

}  // namespace

// ---- input list ----------------------------------------------------------------------------

void MainWindow::update_inputPaths() {
    const SettingValue& v = settings_.get("input_paths");
    // A setting that holds something other than a list is shown as if no inputs were chosen.
    const PathList inputs = v.is_list() ? v.list() : PathList{};
    input_entry_->setText(QString::fromStdString(input_display_text(inputs)));
}

void MainWindow::set_inputs(const std::vector<std::string>& chosen) {
    // An empty choice, as from a cancelled dialog or an empty drop, returns before anything is
    // changed or reported.
    if (chosen.empty()) return;
    const bool accept_any = settings_.flag("is_accept_any_input");
    // each choice on its own, so that the refused ones can be named
    PathList accepted;
    QStringList refused;
    for (const auto& path : chosen) {
        // Each path is passed on its own so that an empty result can be blamed on that one path;
        // results are appended in order, e.g. a song file plus an empty folder keeps the song's
        // entries and names the folder as refused.
        const auto found = process_input_selections({path}, accept_any);
        if (found.empty()) {
            std::error_code ec;
            const QString name = QString::fromStdString(fs::path(path).filename().string());
            // The reason depends on what the refused path is: a directory held no audio files,
            // anything else was not an audio or video file.
            refused << (fs::is_directory(path, ec) ? QStringLiteral("\"%1\": the folder holds no audio files").arg(name)
                                                   : QStringLiteral("\"%1\": not an audio or video file").arg(name));
        }
        accepted.insert(accepted.end(), found.begin(), found.end());
    }
    // nothing usable leaves the inputs as they were
    if (!accepted.empty()) {
        // The accepted paths replace the stored list as a whole; earlier inputs are not kept
        // alongside them.
        settings_.set("input_paths", accepted);
        update_inputPaths();
    }
    if (!refused.isEmpty()) {
        QString text = refused.join(QLatin1Char('\n'));
        // The closing sentence tells the user whether anything was taken, since with nothing
        // accepted the stored inputs above were left untouched.
        text += accepted.empty() ? QStringLiteral("\n\nThe input was left as it was.")
                                 : QStringLiteral("\n\nThe other inputs were taken.");
        text += QStringLiteral(" Sonaris reads WAV, FLAC, MP3, OGG, Opus, M4A/AAC, AIFF and WMA audio and the "
                               "sound of MP4, MOV, MKV and WebM videos.");
        services_.show_error(QStringLiteral("Input Not Accepted"), text);
    }
}

QString MainWindow::start_folder() const {
    const SettingValue& last = settings_.get("lastDir");
    const auto dir = last.path();
    // a remembered folder that is gone is forgotten
    return dir && folder_exists(*dir) ? QString::fromStdString(*dir) : QString();
}

void MainWindow::with_dialog_foreground(const std::function<void()>& fn) {
    // Outside Linux the callback runs unchanged; on Linux the application palette's window-text
    // and text colours are switched to the dialog foreground colour only while fn runs.
    if (platform().os != OsKind::Linux) {
        fn();
        return;
    }
    // The whole palette is kept so that one setPalette call afterwards undoes both colour changes
    // together.
    QPalette saved = QApplication::palette();
    QPalette dim = saved;
    dim.setColor(QPalette::WindowText, QColor(QLatin1String(colours::FOREGROUND_DIALOG)));
    dim.setColor(QPalette::Text, QColor(QLatin1String(colours::FOREGROUND_DIALOG)));
    QApplication::setPalette(dim);
    fn();
    QApplication::setPalette(saved);
}

void MainWindow::select_input() {
    // a remembered folder that is gone is forgotten, not only skipped
    if (settings_.get("lastDir").path() && start_folder().isEmpty()) settings_.set("lastDir", SettingValue{});
    QStringList chosen;
    with_dialog_foreground([&] { chosen = services_.pick_files(qstr(SELECT_AUDIO_FILES_TITLE), start_folder()); });
    // A cancelled dialog returns an empty list and nothing is stored.
    if (chosen.isEmpty()) return;
    std::vector<std::string> paths;
    for (const auto& p : chosen) paths.push_back(to_std(p));
    // Only the first chosen file's folder is remembered as the next start folder, even when files
    // came from several folders.
    settings_.set("lastDir", parent_folder(paths.front()));
    set_inputs(paths);
}

void MainWindow::set_export_path(const QString& folder) {
    // An empty folder, as from a cancelled folder dialog or a failed drop, keeps the current
    // export path.
    if (folder.isEmpty()) return;
    settings_.set("export_path", to_std(folder));
}

void MainWindow::select_output() {
    QString folder;
    with_dialog_foreground([&] { folder = services_.pick_folder(qstr(SELECT_FOLDER_TITLE), start_folder()); });
    set_export_path(folder);
}

void MainWindow::open_input_folder() {
    const SettingValue& v = settings_.get("input_paths");
    const PathList inputs = v.is_list() ? v.list() : PathList{};
    // Only the first input's parent folder is opened; with no inputs, or with that folder gone,
    // the invalid-input error is shown instead.
    if (inputs.empty() || !folder_exists(parent_folder(inputs.front()))) {
        services_.show_error(qstr(INVALID_INPUT.title), qstr(INVALID_INPUT.text));
        return;
    }
    services_.open_in_system(QString::fromStdString(parent_folder(inputs.front())));
}

void MainWindow::open_output_folder() {
    const std::string out = settings_.text("export_path");
    // folder_exists is also false for an empty string, so an unset export path gets the same error
    // as a deleted folder.
    if (!folder_exists(out)) {
        services_.show_error(qstr(INVALID_EXPORT.title), qstr(INVALID_EXPORT.text));
        return;
    }
    services_.open_in_system(QString::fromStdString(out));
}

// ---- dual inputs ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> MainWindow::dual_batch() const {
    // stored flat: first, second, first, second, ...
    std::vector<std::pair<std::string, std::string>> pairs;
    const SettingValue& v = settings_.get("DualBatch_inputPaths");
    if (!v.is_list()) return pairs;
    const PathList& flat = v.list();
    // Consecutive entries form pairs and an odd trailing entry is dropped, e.g. five stored paths
    // give two pairs.
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) pairs.emplace_back(flat[i], flat[i + 1]);
    return pairs;
}

void MainWindow::set_dual_batch(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The pairs are flattened back into the stored order that dual_batch reads; an empty vector
    // stores an empty list and so ends batch mode.
    PathList flat;
    for (const auto& [a, b] : pairs) {
        flat.push_back(a);
        flat.push_back(b);
    }
    settings_.set("DualBatch_inputPaths", flat);
}

void MainWindow::check_dual_paths(bool fill) {
    const auto pairs = dual_batch();
    // With a batch stored, both entries show the first pair's base names in batch display text
    // with the pair count, and the full paths point at the first pair's files.
    if (!pairs.empty()) {
        settings_.set("fileOneEntry", dual_display_text(base_name(pairs.front().first), pairs.size()));
        settings_.set("fileTwoEntry", dual_display_text(base_name(pairs.front().second), pairs.size()));
        settings_.set("fileOneEntry_Full", pairs.front().first);
        settings_.set("fileTwoEntry_Full", pairs.front().second);
        return;
    }
    const std::string one = settings_.text("fileOneEntry_Full"), two = settings_.text("fileTwoEntry_Full");
    // Without a batch, and only when fill is set, two real single files (neither one batch text)
    // become a batch of one pair.
    if (fill && !one.empty() && !two.empty() && !has_batch_mark(one) && !has_batch_mark(two)) {
        set_dual_batch({{one, two}});
        return;
    }
    // Otherwise any entry still showing batch text has no batch behind it, so it is cleared
    // together with its "_Full" path.
    for (const char* side : {"fileOneEntry", "fileTwoEntry"}) {
        if (has_batch_mark(settings_.text(side))) {
            settings_.set(side, "");
            settings_.set(std::string(side) + "_Full", "");
        }
    }
}

void MainWindow::select_audiofile(const QString& path, bool primary) {
    QString chosen = path;
    // An empty path opens the file dialog; a cancelled dialog then leaves both sides unchanged.
    if (chosen.isEmpty())
        with_dialog_foreground([&] { chosen = services_.pick_file(qstr(SELECT_AUDIO_FILE_TITLE), start_folder()); });
    if (chosen.isEmpty()) return;
    const std::string side = primary ? "fileOneEntry" : "fileTwoEntry";
    const std::string other = primary ? "fileTwoEntry" : "fileOneEntry";
    // Each side keeps a display base name under its key and the full path under the same key with
    // "_Full" appended.
    settings_.set(side, base_name(to_std(chosen)));
    settings_.set(side + "_Full", to_std(chosen));
    // Choosing one side by hand ends batch mode: the other side's batch text is cleared, the
    // stored batch is emptied, and check_dual_paths then rebuilds the displayed entries.
    if (has_batch_mark(settings_.text(other))) {
        settings_.set(other, "");
        settings_.set(other + "_Full", "");
    }
    set_dual_batch({});
    check_dual_paths();
}

void MainWindow::open_dual_folder(bool primary) {
    const std::string full = settings_.text(primary ? "fileOneEntry_Full" : "fileTwoEntry_Full");
    // The folder opened is the parent of the side's full path; an empty or vanished folder gives
    // the invalid-input error.
    if (full.empty() || !folder_exists(parent_folder(full))) {
        services_.show_error(qstr(INVALID_INPUT.title), qstr(INVALID_INPUT.text));
        return;
    }
    services_.open_in_system(QString::fromStdString(parent_folder(full)));
}

void MainWindow::dual_entry_clicked(bool) {
    // Both sides open the same batch window, so the side argument is not used; with that service
    // unset the click does nothing.
    if (services_.open_dual_batch_window) services_.open_dual_batch_window();
}

void MainWindow::dual_entry_menu(bool primary, const QPoint& global_pos) {
    const std::string full = settings_.text(primary ? "fileOneEntry_Full" : "fileTwoEntry_Full");
    DualInputMenuActions a;
    a.choose_input = [this, primary] { select_audiofile({}, primary); };
    a.open_input_directory = [this, primary] { open_dual_folder(primary); };
    a.batch_process_menu = [this] {
        if (services_.open_dual_batch_window) services_.open_dual_batch_window();
    };
    // The open-folder entry is enabled only when the side's parent folder exists, and popup shows
    // the menu at the pointer without blocking.
    dual_input_menu(this, !full.empty() && folder_exists(parent_folder(full)), a)->popup(global_pos);
}

// ---- dropped files ---------------------------------------------------------------------------

void MainWindow::drop_inputs(const QStringList& paths) {
    DropTargets t;
    // Only the set_inputs target is supplied for the Files mode, and it converts the dropped paths
    // before handing them to set_inputs.
    t.set_inputs = [this](const QStringList& list) {
        std::vector<std::string> v;
        for (const auto& p : list) v.push_back(to_std(p));
        set_inputs(v);
    };
    drop(paths, DropMode::Files, t);
}

void MainWindow::drop_output(const QStringList& paths) {
    DropTargets t;
    t.set_export_path = [this](const QString& f) { set_export_path(f); };
    // The folder mode also gets an error callback, so a drop that names no usable folder can be
    // reported.
    t.show_error = [this](const QString& title, const QString& text) { services_.show_error(title, text); };
    drop(paths, DropMode::Folder, t);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
    // Drags carrying URLs or plain text are accepted; any other drag is refused and shows no drop
    // cursor.
    if (e->mimeData()->hasUrls() || e->mimeData()->hasText()) e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
    const QStringList paths = dropped_paths(e->mimeData(), platform().drop_path_prefixes);
    // The widget under the drop point picks the target; on accepts that widget or anything inside
    // it, so a drop on a child still counts, and a null target matches nothing.
    QWidget* target = childAt(e->position().toPoint());
    auto on = [target](QWidget* w) { return target && w && (target == w || w->isAncestorOf(target)); };
    // Order matters: the export widgets are checked first, then the dual entries, and a drop
    // anywhere else, empty space included, goes to the main input list.
    if (on(select_output_) || on(output_entry_)) {
        drop_output(paths);
    } else if (on(first_entry_) || on(second_entry_)) {
        DropTargets t;
        t.set_first_input = [this](const QString& p) { select_audiofile(p, true); };
        t.set_second_input = [this](const QString& p) { select_audiofile(p, false); };
        t.clear_dual_batch = [this] {
            set_dual_batch({});
            check_dual_paths();
        };
        // A drop on the first entry uses FirstInput; any other drop reaching this branch was on
        // the second entry and uses SecondInput.
        drop(paths, on(first_entry_) ? DropMode::FirstInput : DropMode::SecondInput, t);
    } else {
        drop_inputs(paths);
    }
    // The proposed action is accepted in all three branches, whether or not any dropped path was
    // usable.
    e->acceptProposedAction();
}

// ---- clicks and context menus ----------------------------------------------------------------

bool MainWindow::eventFilter(QObject* obj, QEvent* ev) {
    // A left press moves keyboard focus to the pressed widget and deselects the text in every
    // editable combo box inside options_, so no stale highlight remains there.
    if (ev->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton) {
        if (auto* w = qobject_cast<QWidget*>(obj)) {
            w->setFocus(Qt::MouseFocusReason);
            for (auto* box : options_->findChildren<ComboBoxEditableMenu*>()) box->lineEdit()->deselect();
        }
        // Presses on the input entry and the dual entries are consumed, so the line edits never
        // receive them, and open the matching window instead.
        if (obj == input_entry_) {
            if (services_.open_inputs_window) services_.open_inputs_window();
            return true;
        }
        if (obj == first_entry_ || obj == second_entry_) {
            dual_entry_clicked(obj == first_entry_);
            return true;
        }
    }
    // A context-menu event on options_ is replaced by the main menu; every other event goes on to
    // the base class.
    if (obj == options_ && ev->type() == QEvent::ContextMenu) {
        show_main_context_menu(static_cast<QContextMenuEvent*>(ev)->globalPos());
        return true;
    }
    return QMainWindow::eventFilter(obj, ev);
}

void MainWindow::show_main_context_menu(const QPoint& global_pos) {
    // The menu is built from the settings and window state as they are when it opens, not as they
    // change while it is shown.
    MainMenuState s;
    s.process_method = QString::fromStdString(settings_.text("chosen_process_method"));
    s.audio_tool = QString::fromStdString(settings_.text("chosen_audio_tool"));
    s.tarn_is_secondary_model_activate = settings_.flag("tarn_is_secondary_model_activate");
    s.mdx_is_secondary_model_activate = settings_.flag("mdx_is_secondary_model_activate");
    s.demucs_is_secondary_model_activate = settings_.flag("demucs_is_secondary_model_activate");
    s.demucs_is_pre_proc_model_activate = settings_.flag("is_demucs_pre_proc_model_activate");
    // With no settings_window_open service the settings window counts as closed.
    s.settings_window_open = services_.settings_window_open && services_.settings_window_open();
    s.help_hints_on = settings_.flag("help_hints_var");
    s.error_log_empty = error_log_.empty();
    for (const auto& name : list_presets(base_)) s.saved_settings << QString::fromStdString(name_to_file_stem(name));
    MainMenuActions a;
    a.open_advanced_settings = [this](const QString& m) {
        if (services_.open_advanced_settings) services_.open_advanced_settings(m);
    };
    a.open_align_settings = [this] {
        if (services_.open_align_settings) services_.open_align_settings();
    };
    a.open_additional_settings = [this] {
        // Without a dedicated additional-settings service the general settings window is opened
        // instead.
        if (services_.open_additional_settings) services_.open_additional_settings();
        else if (services_.open_settings_window) services_.open_settings_window();
    };
    a.toggle_help_hints = [this] { settings_.set("help_hints_var", !settings_.flag("help_hints_var")); };
    a.open_error_log = [this] {
        if (services_.open_error_log_window) services_.open_error_log_window();
    };
    a.saved_settings_action = [this](const QString& method, const QString& entry) {
        // An empty method string is passed on as nullopt, and the current run state from the
        // controller goes along so the preset action can take it into account.
        const MenuOutcome r = selection_action_saved_settings(
            settings_, base_, to_std(entry), controller_.thread_check(),
            method.isEmpty() ? std::nullopt : std::optional<std::string>(to_std(method)), [this] {
                if (services_.open_save_settings_dialog) services_.open_save_settings_dialog();
            });
        // The error and the applied flag are handled independently, so a result can both show an
        // error and refresh the widgets.
        if (r.error) services_.show_error(qstr(r.error->title), qstr(r.error->text));
        if (r.applied) {
            update_main_widget_states();
            update_checkbox_text();
        }
    };
    main_context_menu(this, s, a)->popup(global_pos);
}

// ---- closing -------------------------------------------------------------------------------

RunState MainWindow::run_state() const {
    RunState s;
    s.is_process_running = controller_.thread_check();
    s.is_process_stopped = controller_.is_process_stopped();
    const OnlineState* online = OnlineState::find(*this);
    // When no OnlineState is found for this window, no download is counted as running.
    s.is_download_running = online && online->is_download_running();
    return s;
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (base_.empty()) {  // a window without a base folder keeps nothing
        e->accept();
        return;
    }
    // save_values decides the outcome: a refusal is shown and the close cancelled; a failure is
    // only printed to stderr and also cancels the close; a restart request starts a new instance
    // before this one closes.
    const SaveResult r = save_values(settings_, base_, run_state());
    if (r.refusal) {
        services_.show_error(qstr(r.refusal->title), qstr(r.refusal->text));
        e->ignore();
        return;
    }
    if (r.failure) {
        std::fprintf(stderr, "Settings not saved: %s\n", r.failure->c_str());
        e->ignore();
        return;
    }
    if (r.restart) start_new_instance(base_);
    e->accept();
}

// ---- native services ---------------------------------------------------------------------------

WindowServices default_services(WindowServices s) {
    // The parent is looked up at each call, so a dialog attaches to whichever window is active
    // when it opens; every service below is filled only if the caller left it unset.
    auto parent = [] { return QApplication::activeWindow(); };
    if (!s.pick_files)
        s.pick_files = [parent](const QString& title, const QString& dir) {
            return pick_paths(parent(), title, dir, PickKind::Files);
        };
    if (!s.pick_file)
        s.pick_file = [parent](const QString& title, const QString& dir) {
            // value(0) yields an empty QString when nothing was picked, matching the isEmpty
            // checks in the callers.
            return pick_paths(parent(), title, dir, PickKind::File).value(0);
        };
    if (!s.pick_folder)
        s.pick_folder = [parent](const QString& title, const QString& dir) {
            return pick_paths(parent(), title, dir, PickKind::Folder).value(0);
        };
    if (!s.show_error)
        s.show_error = [parent](const QString& title, const QString& text) { error_dialoge(parent(), title, text); };
    if (!s.ask_yes_no)
        s.ask_yes_no = [parent](const QString& title, const QString& text) { return message_box(parent(), title, text); };
    if (!s.open_in_system)
        s.open_in_system = [](const QString& path) {
            // With no open command configured the desktop's default handler opens the path;
            // otherwise only the command's first element is started, with the path as its single
            // argument.
            const auto& cmd = platform().open_command;
            if (cmd.empty()) {
                QDesktopServices::openUrl(QUrl::fromLocalFile(path));
                return;
            }
            QProcess::startDetached(QString::fromStdString(cmd.front()), {path});
        };
    if (!s.screen_height)
        s.screen_height = []() -> std::optional<int> {
            QScreen* screen = QGuiApplication::primaryScreen();
            // No primary screen, or a non-positive height, gives nullopt rather than a zero
            // height.
            if (!screen || screen->geometry().height() <= 0) return std::nullopt;
            return screen->geometry().height();
        };
    // the engines come from their module, which the GPU probe loads in the background
    if (!s.gpu_available) {
        // probe_gpu_in_background is set only together with this default GPU check.
        s.gpu_available = [] { return engines().gpu_available(); };
        s.probe_gpu_in_background = true;
    }
    if (!s.release_gpu)
        s.release_gpu = [] {
            // The release is skipped while the engine module is not loaded, so a release request
            // does not call engines() before then.
            if (engines_loaded()) engines().release_gpu();
        };
    if (!s.run_job) s.run_job = [](ProcessData& pd) { engines().run_job(pd); };
    if (!s.engine_offer)
        s.engine_offer = []() -> std::optional<EngineOffer> {
            try {
                // An exception from engines() becomes nullopt, so asking for the offer never
                // throws into the caller.
                return engines().offer;
            } catch (const std::exception&) {
                return std::nullopt;  // without the module the run fails and says why
            }
        };
    // The tool operations are fetched from the engine module each time this is called.
    if (!s.audio_tool_ops) s.audio_tool_ops = [] { return engines().tool_ops; };
    if (!s.play_chime) s.play_chime = [](const std::filesystem::path& wav) { play_chime_and_wait(wav); };
    return s;
}

}  // namespace snx::gui
