/*
 * Holds the download centre's shared state in one QObject child of the main window: the catalogue,
 * the online flag, one list view per architecture, the pending download plan, and the enabled
 * state and texts of buttons and progress, with every change ending in notify(). An online check
 * runs run_check, either on a worker thread or inline when a confirmation box needs the answer,
 * and its CheckResult goes to apply_check. apply_check either goes offline through check_failed or
 * stores the catalogue, the update address and digest, and the model tables. A download goes from
 * download_item to run_download on a worker thread, whose progress, completion and failure are
 * posted back to the UI thread. Each post is guarded by a stop flag and a download id, and each
 * download ends in download_post_action, which restores the buttons and deletes temporary files.
 * The destructor raises both stop flags and waits for every thread, because the worker code reads
 * this object's members.
 */
#include "gui/download_center.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QUrl>
#include <QProcess>
#include <QSysInfo>

#include <cmath>
#include <fstream>

#include "core/constants.h"
#include "core/startup.h"
#include "gui/main_window.h"
#include "gui/manual_downloads.h"
#include "gui/window_coordinator.h"
#include "ui/console.h"

namespace snx::gui {

namespace fs = std::filesystem;

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Parses the whole byte range. A syntax error and a valid document whose top level is not an
// object (an array, a number) both become a ConfigError named after `what`, so callers handle both
// as one failure.
ModelJson parse_object(const QByteArray& bytes, const std::string& what) {
    ModelJson j;
    try {
        j = ModelJson::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError(what + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw ConfigError(what + " is not a JSON object");
    return j;
}

// Creates any missing parent folders, then writes the JSON indented by four spaces through
// write_file_atomic.
void write_json(const fs::path& target, const ModelJson& j) {
    fs::create_directories(target.parent_path());
    write_file_atomic(target, j.dump(4));
}

// Goes only by the CPU architecture Qt reports at run time: a name starting with "arm" or "aarch"
// counts. apply_check passes the result to update_target to choose the update file.
bool is_arm_mac() {
    const QString arch = QSysInfo::currentCpuArchitecture();
    return arch.startsWith(QLatin1String("arm")) || arch.startsWith(QLatin1String("aarch"));
}

// Runs `fn` on a new thread; the thread deletes itself when done.
QThread* start_thread(QObject* owner, std::function<void()> fn) {
    // The finished signal is connected to the thread's own deleteLater, so callers must not keep a
    // raw pointer. check_threads_ holds QPointers that turn null once the thread has been deleted.
    QThread* t = QThread::create(std::move(fn));
    QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
    (void)owner;
    t->start();
    return t;
}

}  // namespace

// What the online check found, gathered off the UI thread.
struct OnlineState::CheckResult {
    // The parsed catalogue; it stays empty when the check failed before fetching it.
    ModelJson catalogue;
    QString bulletin;
    std::exception_ptr error;          // the check failed (catalogue, configurations)
    std::optional<ModelTables> tables; // fetched and written
    std::string tables_error;          // raw text of a table failure
    bool shipped = false;              // the catalogue shipped with the program; no tables fetched
};

// The object name is what find and of look for among the main window's direct children. If the
// online addresses cannot be loaded, the error is reported and addresses_ stays
// default-constructed. Each list starts out showing NO_MODEL_SELECTED.
OnlineState::OnlineState(MainWindow& main) : QObject(&main), main_(main), os_(current_os()) {
    setObjectName(QStringLiteral("OnlineState"));
    try {
        addresses_ = load_online_addresses(main.base());
    } catch (const std::exception& e) {
        main_.error_log().report(ONLINE_DATA_REFRESH, e);
    }
    // Kept as callables and reached only through start_update_installer and open_url.
    start_installer_ = [](const QString& path) { return QProcess::startDetached(path, {}); };
    open_url_ = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    for (auto& l : lists_) l.selection = QLatin1String(NO_MODEL_SELECTED);
}

// closing_ is set first, so a queued check answer that runs while this object is being torn down
// returns early. The stop flags are shared with the workers, so storing true reaches threads that
// are still fetching. Waiting here is required because run_check and the download worker read
// through this object.
OnlineState::~OnlineState() {
    closing_ = true;
    if (download_stop_) download_stop_->store(true);
    if (check_stop_) check_stop_->store(true);
    for (const auto& t : check_threads_)
        if (t) t->wait();
    if (download_thread_) download_thread_->wait();
}

// Returns null until of() has created the state; it never creates one.
const OnlineState* OnlineState::find(const MainWindow& main) {
    return main.findChild<const OnlineState*>(QStringLiteral("OnlineState"), Qt::FindDirectChildrenOnly);
}

// Creates the state on first use as a child of the main window, so Qt deletes it together with
// that window.
OnlineState& OnlineState::of(MainWindow& main) {
    if (auto* s = main.findChild<OnlineState*>(QStringLiteral("OnlineState"), Qt::FindDirectChildrenOnly)) return *s;
    return *new OnlineState(main);
}

// The stop pointer is not owned. Synchronous callers pass none (the confirmation-box check and
// download_model_settings); the workers pass their shared flag.
FetchSettings OnlineState::fetch_settings(const std::atomic<bool>* stop) const {
    FetchSettings s;
    s.ssl = ssl_;
    s.stop = stop;
    return s;
}

void OnlineState::open_url(const QString& url) const {
    if (open_url_) open_url_(url);
}

// ---- online check -------------------------------------------------------------------------

std::shared_ptr<OnlineState::CheckResult> OnlineState::run_check(bool fetch_tables, bool fetch_configs,
                                                                  const std::atomic<bool>* stop) const {
    // Both the worker and the queued UI callback hold the result through a shared_ptr, so it
    // outlives whichever side finishes first. Every failure ends up in r->error or
    // r->tables_error, so this function does not throw for std::exception failures.
    auto r = std::make_shared<CheckResult>();
    const FetchSettings fs_ = fetch_settings(stop);
    const fs::path base = main_.base();
    const OnlineAddresses a = addresses_;
    const OsKind os = os_;
    try {
        // No tables, configuration files or bulletin are fetched here, and `shipped` later stops
        // apply_check from touching the model tables.
        if (!a.has_application_data()) {
            // no application-data location: the public sources shipped with the program
            r->catalogue = load_shipped_catalogue(base);
            r->bulletin = QLatin1String(BULLETIN_UNAVAILABLE);
            r->shipped = true;
            return r;
        }
        // A failure here (the network, or a catalogue that is not an object) fails the whole check
        // through the outer catch.
        r->catalogue = parse_object(fetch_bytes(qstr(a.DOWNLOAD_CHECKS()), fs_), "the download catalogue");
        // bulletin
        try {
            QString text = QString::fromUtf8(fetch_bytes(qstr(a.BULLETIN_CHECK()), fs_));
            // On Windows the bulletin is used as fetched, with '~' replaced by a bullet. Other
            // systems round-trip it through a file in gui_data, and any failure there gives
            // NO_BULLETIN_TEXT instead of BULLETIN_UNAVAILABLE.
            if (os == OsKind::Windows) {
                r->bulletin = text.replace(QLatin1Char('~'), QStringLiteral("•"));
            } else {
                try {
                    const fs::path scratch = base / "gui_data" / BULLETIN_FILE;
                    fs::create_directories(scratch.parent_path());
                    write_file_atomic(scratch, text.toStdString());
                    std::ifstream in(scratch, std::ios::binary);
                    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    // Reading to the end sets eof, which counts as success. Only a stream that is
                    // neither good nor at the end is treated as a failed read.
                    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read the bulletin back");
                    r->bulletin = QString::fromStdString(back).replace(QLatin1Char('~'), QStringLiteral("•"));
                } catch (const std::exception&) {
                    r->bulletin = qstr(std::string(NO_BULLETIN_TEXT));
                }
            }
        } catch (const DownloadStopped&) {
            // Rethrown so that a stopped check is not mistaken for a missing bulletin; it then
            // reaches the outer catch and ends in r->error.
            throw;
        } catch (const std::exception&) {
            r->bulletin = QLatin1String(BULLETIN_UNAVAILABLE);
        }
        // configuration files of the MDX23C entries the MDX-Net list will offer, only when
        // this check fills the lists: the start-up check fills none, and a configuration
        // missing on the server must not turn it into the offline state
        const ModelFolders folders(base);
        if (fetch_configs) {
            // Unlike the bulletin and the tables, these fetches have no inner catch, so one
            // missing configuration fails the whole check.
            for (const auto& config : snx::download_list_fill(r->catalogue, ModelArch::Mdx, base).configs_missing) {
                const QByteArray yaml = fetch_bytes(qstr(a.MDX23_CONFIG_CHECKS() + config), fs_);
                fs::create_directories(folders.mdx_c_config_dir);
                write_file_atomic(folders.mdx_c_config_dir / config, yaml.toStdString());
            }
        }
        (void)latest_version(r->catalogue, os);  // a catalogue without it is unusable
        if (fetch_tables) {
            // All four tables are fetched and parsed before the first write, so a failed fetch or
            // parse writes none of them. The message goes to tables_error, and r->tables stays
            // empty.
            try {
                ModelTables t;
                t.tarn_hash_data = parse_object(fetch_bytes(qstr(a.TARN_MODEL_DATA_LINK()), fs_), "the Tarn model table");
                t.mdx_hash_data = parse_object(fetch_bytes(qstr(a.MDX_MODEL_DATA_LINK()), fs_), "the MDX-Net model table");
                t.mdx_name_select_mapper =
                    parse_object(fetch_bytes(qstr(a.MDX_MODEL_NAME_DATA_LINK()), fs_), "the MDX-Net name table");
                t.demucs_name_select_mapper =
                    parse_object(fetch_bytes(qstr(a.DEMUCS_MODEL_NAME_DATA_LINK()), fs_), "the Demucs name table");
                write_json(folders.tarn_hash_dir / MODEL_DATA_TABLE, t.tarn_hash_data);
                write_json(folders.mdx_hash_dir / MODEL_DATA_TABLE, t.mdx_hash_data);
                write_json(folders.mdx_hash_dir / MODEL_NAME_MAPPER, t.mdx_name_select_mapper);
                write_json(folders.demucs_hash_dir / MODEL_NAME_MAPPER, t.demucs_name_select_mapper);
                // band parameter sets the new Tarn table names but the program lacks
                for (const auto& name : missing_tarn_params(t.tarn_hash_data, base)) {
                    const ModelJson params = parse_object(
                        fetch_bytes(qstr(a.TARN_MODEL_PARAMS() + name + ".json"), fs_), "parameter set " + name);
                    write_json(folders.model_params / (name + ".json"), params);
                }
                r->tables = std::move(t);
            } catch (const DownloadStopped&) {
                throw;
            } catch (const std::exception& e) {
                r->tables_error = e.what();
            }
        }
    } catch (...) {
        // Captured as an exception_ptr so it can cross to the UI thread inside the result.
        r->error = std::current_exception();
    }
    return r;
}

// Returns true only in confirmation-box mode, when the check succeeded and found an update
// address. The asynchronous mode always returns false at once. Tables are fetched at start-up when
// automatic model-parameter updates are on, and after a completed download; configuration files
// are fetched only for a user refresh.
bool OnlineState::online_data_refresh(bool user_refresh, bool confirmation_box, bool refresh_list_Button,
                                      bool is_start_up, bool is_download_complete) {
    if (closing_) return false;
    if (!is_start_up) {
        // Start-up checks leave the status texts alone; apply_check likewise sets no status text
        // when is_start_up is true.
        version_status_ = QLatin1String(LOADING_VERSION_INFO);
        update_button_text_ = QLatin1String(CHECK_FOR_UPDATES);
        notify();
    }
    const bool fetch_tables =
        (is_start_up && main_.settings().flag("is_auto_update_model_params")) || is_download_complete;
    if (confirmation_box) {
        // Runs on the calling (UI) thread without a stop flag, so the caller blocks until the
        // network answers.
        const auto r = run_check(fetch_tables, user_refresh, nullptr);
        apply_check(r, user_refresh, refresh_list_Button, is_start_up, is_download_complete);
        return !r->error && !update_address_.isEmpty();
    }
    // Only the newest check's result is applied. Example: if two refreshes start in quick
    // succession, the first worker's flag is set, so it returns after run_check or its queued
    // callback drops the result.
    if (check_stop_) check_stop_->store(true);  // an older check's answer is no longer wanted
    auto stop = std::make_shared<std::atomic<bool>>(false);
    check_stop_ = stop;
    QPointer<OnlineState> self(this);
    // Drops the entries whose QPointer became null after their thread deleted itself, so the list
    // does not grow with each refresh.
    std::erase_if(check_threads_, [](const QPointer<QThread>& t) { return t.isNull(); });
    check_threads_.push_back(start_thread(this, [this, self, stop, fetch_tables, user_refresh, refresh_list_Button, is_start_up,
                                        is_download_complete] {
        auto r = run_check(fetch_tables, user_refresh, stop.get());
        // Skipped here to avoid a post, and checked again in the callback, because the flag can be
        // set while the post waits in the queue.
        if (stop->load()) return;
        QMetaObject::invokeMethod(
            self.data(),
            [this, self, stop, r, user_refresh, refresh_list_Button, is_start_up, is_download_complete] {
                // `this` is used only after `self` has shown the object still exists.
                if (!self || stop->load() || closing_) return;
                apply_check(r, user_refresh, refresh_list_Button, is_start_up, is_download_complete);
            },
            Qt::QueuedConnection);
    }));
    return false;
}

void OnlineState::apply_check(const std::shared_ptr<CheckResult>& r, bool user_refresh, bool refresh_list_Button,
                              bool is_start_up, bool is_download_complete) {
    // Cleared first, so a failed or up-to-date check leaves no stale update. download_item(true)
    // and pop_up_update_confirmation both depend on update_address_ being empty in that case.
    update_address_.clear();
    update_target_.clear();
    update_digest_.clear();
    if (r->error) {
        try {
            std::rethrow_exception(r->error);
        } catch (const std::exception& e) {
            check_failed(e, user_refresh, is_start_up);
        }
        return;
    }
    try {
        // Refused names are reported once per catalogue content: an unchanged catalogue keeps the
        // set, and a changed one allows the same names to be reported again.
        if (online_data_ != r->catalogue) refused_reported_.clear();
        online_data_ = r->catalogue;
        const bool was_online = is_online_;
        is_online_ = true;
        bulletin_ = r->bulletin;
        if (!was_online) emit online_changed(true);
        // Only a user refresh fills the lists and turns the download buttons on; the start-up
        // check leaves them untouched.
        if (user_refresh) {
            download_list_state();
            set_download_buttons(true);
        }
        if (refresh_list_Button) progress_text_ = QLatin1String(DOWNLOAD_LIST_REFRESHED);
        const std::string latest = latest_version(online_data_, os_);
        const std::string running = platform_switches(os_).current_patch;
        // Plain string equality: any latest version that differs from the running patch, whether
        // newer or not, is treated as an update.
        if (latest == running) {
            if (!is_start_up) version_status_ = QLatin1String(VERSION_CURRENT);
        } else {
            if (!is_start_up) {
                version_status_ = QLatin1String(UPDATE_FOUND_PREFIX) + qstr(latest);
                update_button_text_ = QLatin1String(CLICK_TO_UPDATE);
            } else if (auto* console = main_.command_Text()) {
                console->write(QStringLiteral("\n\nNew Update Found: %1\n\nClick the update button in the "
                                              "\"Settings\" menu to download and install!")
                                   .arg(qstr(latest)));
            }
            // An empty target leaves update_target_ empty, and download_item(true) then does
            // nothing. The digest is set only when the catalogue publishes one for this version;
            // start_update_installer refuses to run the installer without it.
            const UpdateTarget u = snx::update_target(latest, os_, is_arm_mac(), main_.base(), addresses_);
            update_address_ = qstr(u.address);
            update_target_ = u.target.empty() ? QString() : qstr(u.target.string());
            if (const auto d = published_update_digest(online_data_, latest)) update_digest_ = qstr(*d);
        }
        // Same condition that decided fetch_tables, with shipped catalogues excluded. When neither
        // tables nor an error is present (tables were not fetched), the menus keep what they have.
        // When the fetch failed, the tables on disk are loaded and the error text is recorded.
        if (!r->shipped && ((is_start_up && main_.settings().flag("is_auto_update_model_params")) || is_download_complete)) {
            if (r->tables) {
                main_.menus().set_tables(std::make_shared<const ModelTables>(*r->tables));
            } else if (!r->tables_error.empty()) {
                main_.menus().set_tables(std::make_shared<const ModelTables>(ModelTables::load(main_.base())));
                main_.error_log().set(r->tables_error);
            }
        }
        notify();
    } catch (const std::exception& e) {
        check_failed(e, user_refresh, is_start_up);
    }
}

// For a user refresh, the lists end up disabled and showing NO_CONNECTION, because
// offline_state_set has already cleared is_online_ before download_list_state(true, true) runs.
void OnlineState::check_failed(const std::exception& e, bool user_refresh, bool is_start_up) {
    update_address_.clear();
    offline_state_set(is_start_up);
    if (user_refresh) {
        download_list_state(true, true);
        set_download_buttons(false);
    }
    main_.error_log().report(ONLINE_DATA_REFRESH, e);
    notify();
}

// Runs synchronously on the calling thread with no stop flag. Every path hands the menus a table
// set: either the fetched one or the one loaded from disk. Unlike run_check, it fetches no missing
// Tarn parameter sets.
void OnlineState::download_model_settings() {
    const fs::path base = main_.base();
    if (!addresses_.has_application_data()) {
        // nowhere to fetch newer tables from: the local ones stay
        main_.menus().set_tables(std::make_shared<const ModelTables>(ModelTables::load(base)));
        return;
    }
    try {
        const FetchSettings s = fetch_settings();
        const OnlineAddresses& a = addresses_;
        const ModelFolders folders(base);
        ModelTables t;
        t.tarn_hash_data = parse_object(fetch_bytes(qstr(a.TARN_MODEL_DATA_LINK()), s), "the Tarn model table");
        t.mdx_hash_data = parse_object(fetch_bytes(qstr(a.MDX_MODEL_DATA_LINK()), s), "the MDX-Net model table");
        t.mdx_name_select_mapper = parse_object(fetch_bytes(qstr(a.MDX_MODEL_NAME_DATA_LINK()), s), "the MDX-Net name table");
        t.demucs_name_select_mapper =
            parse_object(fetch_bytes(qstr(a.DEMUCS_MODEL_NAME_DATA_LINK()), s), "the Demucs name table");
        write_json(folders.tarn_hash_dir / MODEL_DATA_TABLE, t.tarn_hash_data);
        write_json(folders.mdx_hash_dir / MODEL_DATA_TABLE, t.mdx_hash_data);
        write_json(folders.mdx_hash_dir / MODEL_NAME_MAPPER, t.mdx_name_select_mapper);
        write_json(folders.demucs_hash_dir / MODEL_NAME_MAPPER, t.demucs_name_select_mapper);
        main_.menus().set_tables(std::make_shared<const ModelTables>(std::move(t)));
    } catch (const std::exception& e) {
        main_.menus().set_tables(std::make_shared<const ModelTables>(ModelTables::load(base)));
        main_.error_log().set(e.what());
    }
}

void OnlineState::offline_state_set(bool is_start_up) {
    // The status and button texts are changed only after start-up and while a settings tab or the
    // settings window is open. The online flag is always cleared, and online_changed is emitted
    // only on a true-to-false transition.
    const bool window_open = tabs_alive_ > 0 ||
                             (main_.services().settings_window_open && main_.services().settings_window_open());
    if (!is_start_up && window_open) {
        version_status_ = QLatin1String(VERSION_STATUS_PREFIX) + QLatin1String(NO_CONNECTION);
        progress_text_ = QLatin1String(NO_CONNECTION);
        update_button_text_ = QLatin1String(REFRESH_TEXT);
        refresh_button_enabled_ = true;
        stop_button_enabled_ = false;
        settings_tabs_enabled_ = true;
    }
    const bool was_online = is_online_;
    is_online_ = false;
    if (was_online) emit online_changed(false);
    notify();
}

// ---- lists ----------------------------------------------------------------------------------

void OnlineState::download_list_state(bool reset, bool disable_only) {
    // Every list is disabled first. A reset while offline shows NO_CONNECTION, disables the
    // download button and returns before anything is enabled. disable_only leaves every list
    // disabled. Otherwise only the list matching selected_arch_ is enabled, and all three lists
    // are refilled.
    for (auto& l : lists_) l.enabled = false;
    if (reset) {
        if (is_online_) {
            for (auto& l : lists_) l.selection = QLatin1String(NO_MODEL_SELECTED);
            pending_ = {};
            download_button_enabled_ = true;
        } else {
            for (auto& l : lists_) l.selection = QLatin1String(NO_CONNECTION);
            pending_ = {};
            download_button_enabled_ = false;
            notify();
            return;
        }
    }
    if (!disable_only) {
        download_button_enabled_ = true;
        if (const auto arch = arch_from_value(selected_arch_.toStdString())) lists_[static_cast<int>(*arch)].enabled = true;
        download_list_fill();
        stop_button_enabled_ = false;
    }
    notify();
}

void OnlineState::download_list_fill(std::optional<ModelArch> arch) {
    const fs::path base = main_.base();
    // With an architecture given, only that list is rebuilt; without one, all three are rebuilt.
    for (ModelArch a : {ModelArch::Tarn, ModelArch::Mdx, ModelArch::Demucs}) {
        if (arch && *arch != a) continue;
        DownloadListFill fill = snx::download_list_fill(online_data_, a, base);
        // These fetches run on the calling (UI) thread. Any failure leaves that architecture's
        // list with no entries at all, not even NO_NEW_MODELS, and moves on to the next
        // architecture.
        if (!fill.configs_missing.empty()) {
            // configuration files that went missing since the online check
            try {
                const ModelFolders folders(base);
                for (const auto& config : fill.configs_missing) {
                    const QByteArray yaml = fetch_bytes(qstr(addresses_.MDX23_CONFIG_CHECKS() + config), fetch_settings());
                    fs::create_directories(folders.mdx_c_config_dir);
                    write_file_atomic(folders.mdx_c_config_dir / config, yaml.toStdString());
                }
            } catch (const std::exception& e) {
                main_.error_log().report(ONLINE_DATA_REFRESH, e);
                lists_[static_cast<int>(a)].entries.clear();
                continue;
            }
        }
        std::vector<std::string> unreported;
        // insert().second is true only the first time a name is seen. Example: refused {"a", "b"}
        // with "a" already reported gives the message the names "\"b\"". With neither reported it
        // gives "\"a\", \"b\"".
        for (const auto& n : fill.refused)
            if (refused_reported_.insert(n).second) unreported.push_back(n);
        if (!unreported.empty()) {
            std::string names;
            for (const auto& n : unreported) names += (names.empty() ? "\"" : ", \"") + n + "\"";
            main_.error_log().report(ONLINE_DATA_REFRESH,
                                     UnsafeCatalogueEntry("catalogue entries refused (unsafe file names or addresses): " +
                                                          names));
        }
        QStringList entries;
        for (const auto& n : fill.names) entries << qstr(n);
        // An empty list shows a single NO_NEW_MODELS entry; download_model_select treats that
        // entry as no choice.
        if (entries.isEmpty()) entries << QLatin1String(NO_NEW_MODELS);
        lists_[static_cast<int>(a)].entries = entries;
    }
    notify();
}

// The choice is recorded even while offline or during a download. The list is enabled and refilled
// only when online and idle. The list's stored selection is then selected again, so pending_
// matches the list now shown.
void OnlineState::select_arch(const QString& arch) {
    selected_arch_ = arch;
    const auto a = arch_from_value(arch.toStdString());
    for (auto& l : lists_) l.enabled = false;
    if (a && is_online_ && !download_running_) {
        lists_[static_cast<int>(*a)].enabled = true;
        download_list_fill(*a);
        // the pending download follows the chosen list
        download_model_select(lists_[static_cast<int>(*a)].selection, *a);
    }
    notify();
}

void OnlineState::download_model_select(const QString& name, ModelArch arch) {
    ListView& l = lists_[static_cast<int>(arch)];
    // The placeholders and an empty name all mean no choice. NO_NEW_MODELS is stored as
    // NO_MODEL_SELECTED, so the placeholder is never kept as a selection.
    const bool nothing = name == QLatin1String(NO_NEW_MODELS) || name == QLatin1String(NO_MODEL_SELECTED) ||
                         name == QLatin1String(NO_CONNECTION) || name.isEmpty();
    l.selection = name == QLatin1String(NO_NEW_MODELS) ? QLatin1String(NO_MODEL_SELECTED) : name;
    // Cleared before it is rebuilt, so a failed or empty choice leaves no plan from the earlier
    // selection. download_item then reports NO_MODEL_SELECTED.
    pending_ = {};
    if (!nothing) {
        try {
            pending_ = snx::download_model_select(online_data_, name.toStdString(), arch, main_.base(), addresses_);
        } catch (const std::exception& e) {
            main_.error_log().report(DOWNLOADING_ITEM_PROCESS, e);
            pending_ = {};
        }
    }
    notify();
}

// ---- downloads ------------------------------------------------------------------------------

void OnlineState::set_download_buttons(bool on) {
    download_button_enabled_ = on;
    notify();
}

void OnlineState::reset_download_progress() {
    // the settings window opens: what no download holds is usable again
    if (!download_running_) manual_button_enabled_ = true;
    progress_value_ = 0;
    progress_text_.clear();
    percentage_text_.clear();
    notify();
}

void OnlineState::download_item(bool is_update_app) {
    // Ignored while a download runs. A model download needs a pending plan. An update needs both a
    // target and an address and otherwise returns without any message.
    if (download_running_) return;
    if (!is_update_app && pending_.empty()) {
        progress_text_ = QLatin1String(NO_MODEL_SELECTED);
        notify();
        return;
    }
    if (is_update_app && (update_target_.isEmpty() || update_address_.isEmpty())) return;
    download_button_enabled_ = false;
    refresh_button_enabled_ = false;
    manual_button_enabled_ = false;
    for (auto& l : lists_) l.enabled = false;
    stop_button_enabled_ = true;
    settings_tabs_enabled_ = false;
    download_running_ = true;
    progress_value_ = 0;
    percentage_text_.clear();
    notify();
    emit download_running_changed(true);

    DownloadPlan plan = pending_;
    // The update replaces the plan's items with one entry whose third field is empty. The
    // installer's digest is checked later, by start_update_installer, before it is started.
    if (is_update_app) plan.items = {{fs::path(update_target_.toStdString()), update_address_.toStdString(), std::nullopt}};
    run_download(std::move(plan), is_update_app);
}

void OnlineState::run_download(DownloadPlan plan, bool is_update_app) {
    // Each download gets a fresh stop flag and a new id. post() drops a callback if this object is
    // gone, the flag is set, a newer download has started or none is running, so late progress
    // after a stop or failure is ignored.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    download_stop_ = stop;
    const int id = ++download_id_;
    QPointer<OnlineState> self(this);
    // posts `fn` to the UI thread for this download only
    auto post = [self, stop, id](std::function<void(OnlineState&)> fn) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, stop, id, fn] {
                if (!self || stop->load() || self->download_id_ != id || !self->download_running_) return;
                fn(*self);
            },
            Qt::QueuedConnection);
    };
    FetchSettings s = fetch_settings(stop.get());
    s.progress = [post](std::int64_t got, std::int64_t total) {
        if (total <= 0) return;
        // Rounded down. Example: 512 of 2048 bytes gives 25, shown as "25 %". A total of zero or
        // less (unknown size) updates nothing.
        const int p = static_cast<int>(std::floor(100.0 * static_cast<double>(got) / static_cast<double>(total)));
        post([p](OnlineState& st) {
            st.progress_value_ = p;
            st.percentage_text_ = QStringLiteral("%1 %").arg(p);
            st.notify();
        });
    };
    auto text = [post](const QString& t) {
        post([t](OnlineState& st) {
            st.progress_text_ = t;
            st.notify();
        });
    };
    // The worker captures no `this`. It reaches OnlineState only through post(), so every state
    // change happens on the UI thread.
    download_thread_ = start_thread(this, [plan = std::move(plan), is_update_app, s, post, text, stop] {
        try {
            const int n = static_cast<int>(plan.items.size());
            if (is_update_app) {
                text(QLatin1String(DOWNLOADING_UPDATE));
            } else if (!plan.queued) {
                // A plan that is not queued shows the item format once, filled with 1 and 1. A
                // queued plan shows k+1 of n before each item.
                text(QString::fromLatin1(DOWNLOADING_ITEM_FMT).arg(1).arg(1));
            }
            for (int k = 0; k < n; ++k) {
                const DownloadItem& item = plan.items[static_cast<std::size_t>(k)];
                if (plan.queued) text(QString::fromLatin1(DOWNLOADING_ITEM_FMT).arg(k + 1).arg(n));
                std::error_code ec;
                // An existing target is skipped without fetching or digest checking. The
                // error_code overload makes a filesystem error count as "does not exist" instead
                // of throwing.
                if (fs::exists(item.target, ec)) {
                    if (!plan.queued) text(QLatin1String(FILE_EXISTS));
                    continue;
                }
                FetchSettings checked = s;
                // Captures the item by reference, which is safe because the plan lives in the
                // worker's own captures until the thread ends.
                checked.verify = [&item](const fs::path& part) {
                    check_download_digest(part, item.target.filename().string(), item.sha256);
                };
                fetch_to_file(qstr(item.address), item.target, checked);
            }
            const QString end = QLatin1String(is_update_app ? UPDATE_DOWNLOAD_COMPLETE : DOWNLOAD_COMPLETE);
            // Posted, so download_post_action runs on the UI thread, and only while this download
            // is still the current one.
            post([end](OnlineState& st) { st.download_post_action(end); });
        } catch (const DownloadStopped&) {
            // the stop button runs the end action
        } catch (const std::exception& e) {
            // The type is tested here, while the exception is still live. It then crosses threads
            // as an exception_ptr and is rethrown on the UI thread to get a std::exception
            // reference.
            const bool network = dynamic_cast<const ConnectionError*>(&e) != nullptr;
            std::exception_ptr error = std::current_exception();
            post([error, network](OnlineState& st) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& ex) {
                    st.download_failed(ex, network);
                }
            });
        }
    });
}

// A non-network failure runs the normal end action, with the error kind shown in the percentage
// field. A network failure goes offline without clean_up and without resetting the lists.
void OnlineState::download_failed(const std::exception& e, bool network) {
    main_.error_log().report(DOWNLOADING_ITEM_PROCESS, e);
    progress_text_ = QLatin1String(DOWNLOAD_FAILED);
    if (!network) {
        percentage_text_ = qstr(error_kind_name(e));
        download_post_action(QLatin1String(DOWNLOAD_FAILED));
        return;
    }
    {
        // offline: no end action; the download buttons come back with the next refresh.
        // The manual download window works from the cached catalogue, so its button is
        // offered at once: a failed connection is exactly when it is wanted.
        download_running_ = false;
        offline_state_set();
        stop_button_enabled_ = false;
        refresh_button_enabled_ = true;
        manual_button_enabled_ = true;
        settings_tabs_enabled_ = true;
        notify();
        emit download_running_changed(false);
    }
}

// Blocks the UI thread until the worker returns. A stopped worker posts nothing, so the end action
// here is the only one, and callbacks queued earlier are dropped once download_running_ is false.
void OnlineState::stop_download() {
    if (!download_running_) return;
    if (download_stop_) download_stop_->store(true);
    if (download_thread_) download_thread_->wait();
    download_post_action(QLatin1String(DOWNLOAD_STOPPED));
}

void OnlineState::download_post_action(const QString& action) {
    // Read before the flags are reset, so download_running_changed(false) is emitted only if a
    // download was actually running.
    const bool was_running = download_running_;
    download_button_enabled_ = true;
    refresh_button_enabled_ = true;
    manual_button_enabled_ = true;
    settings_tabs_enabled_ = true;
    stop_button_enabled_ = false;
    download_running_ = false;
    if (action == QLatin1String(DOWNLOAD_FAILED) || action == QLatin1String(DOWNLOAD_STOPPED)) {
        if (download_stop_) download_stop_->store(true);
        // The wait is skipped when the current thread is the download thread itself, since a
        // thread cannot wait for itself.
        if (download_thread_ && download_thread_ != QThread::currentThread()) download_thread_->wait();
        progress_text_ = action;
        download_list_state(false);
    } else if (action == QLatin1String(DOWNLOAD_COMPLETE)) {
        // The refresh is asynchronous (no confirmation box) and fetches tables because
        // is_download_complete is true. download_list_state(true) therefore first works on the old
        // catalogue, and the refresh's apply_check refills the lists later.
        online_data_refresh(true, false, false, false, true);
        progress_text_ = action;
        download_list_state(true);
    } else if (action == QLatin1String(UPDATE_DOWNLOAD_COMPLETE)) {
        progress_text_ = action;
        start_update_installer();
        download_list_state(true);
    }
    // Runs for every action, including ones that match no branch above.
    clean_up();
    notify();
    if (was_running) emit download_running_changed(false);
}

void OnlineState::start_update_installer() {
    // never on Linux, where the update is a page of instructions
    if (os_ == OsKind::Linux || update_target_.isEmpty()) return;
    const fs::path installer = update_target_.toStdString();
    std::error_code ec;
    if (!fs::is_regular_file(installer, ec)) return;
    try {
        if (update_digest_.isEmpty())
            throw DigestMismatchError("the catalogue publishes no SHA-256 digest for " + installer.filename().string() +
                                      "; the installer was not started");
        const std::string digest = file_sha256(installer);
        // Compared as plain strings, so both digests must be spelled with the same letter case.
        if (digest != update_digest_.toStdString())
            throw DigestMismatchError("SHA-256 of " + installer.filename().string() + " is " + digest + ", the catalogue publishes " +
                                      update_digest_.toStdString() + "; the installer was not started");
        if (start_installer_ && !start_installer_(qstr(installer.string())))
            throw SonarisError("the installer " + installer.string() + " could not be started");
    } catch (const std::exception& e) {
        main_.error_log().report(DOWNLOADING_ITEM_PROCESS, e);
        fs::remove(installer, ec);  // an installer we will not run is not kept
    }
}

void OnlineState::clean_up() {
    delete_temps(
        main_.base(), false, [this](const std::exception& e) { main_.error_log().report(TEMP_FILE_DELETION, e); },
        platform_switches(os_));
}

bool OnlineState::busy() const {
    // Threads already deleted show up as null QPointers and count as finished.
    for (const auto& t : check_threads_)
        if (t && !t->isFinished()) return true;
    return download_thread_ && !download_thread_->isFinished();
}

void OnlineState::wait_idle() {
    // Runs on the UI thread: it pumps events in slices of 20 ms with 5 ms sleeps between them.
    // Once the threads are done, it runs one more full pass so the callbacks they posted last are
    // applied. If those callbacks started new threads, the loop continues.
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!busy()) {
            QCoreApplication::processEvents();  // what the threads posted last
            if (!busy()) break;
        }
        QThread::msleep(5);
    }
}

// ---- update dialog and manual downloads -------------------------------------------------------

void OnlineState::pop_up_update_confirmation() {
    // Checks synchronously and stops on failure or when no update address was found. ask_update_,
    // when set, replaces the confirmation window.
    if (!online_data_refresh(true, true)) return;
    UpdateChoice choice = ask_update_ ? ask_update_(os_ == OsKind::Windows) : confirm_update_window(main_, os_ == OsKind::Windows);
    if (!choice.yes) return;
    // An in-app download is offered only on Windows; otherwise the update address is opened in the
    // browser.
    if (choice.download_in_app && os_ == OsKind::Windows) {
        download_item(true);
    } else {
        open_url(update_address_);
    }
}

void OnlineState::menu_manual_downloads() {
    // If a manual downloads window with this title is already open, it goes to the coordinator
    // instead of a second window being created.
    if (auto* windows = main_.findChild<WindowCoordinator*>()) {
        if (windows->has_window(QLatin1String(MANUAL_DOWNLOADS_TITLE))) {
            windows->check_is_menu_open(QLatin1String(MANUAL_DOWNLOADS_TITLE));
            return;
        }
    }
    // The pointer is not kept here; menu_placement lays the window out and shows it.
    auto* w = new ManualDownloads(main_);
    w->menu_placement();
}

}  // namespace snx::gui
