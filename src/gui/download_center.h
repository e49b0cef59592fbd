#pragma once
// Models and updates from the remote model repository: the online state (catalogue,
// bulletin, version status, the Download Center's lists and texts, the running download)
// and the Download Center tab of the settings window that shows it.
//
// The state lives as long as the main window (OnlineState::of creates it on first use);
// the tab is a view of it and can come and go with the settings window. UI thread only:
// the online check and the downloads run on threads of their own and post every change
// back here.
//
// The settings window places a DownloadCenterTab as its third tab, disables its first two
// tabs while `download_running_changed(true)` holds, and calls `stop_download()` when it
// closes. Its "Application Updates" section shows `version_status()` in the status label
// and `update_button_text()` on the update button (both follow `changed`), and the update
// button calls `pop_up_update_confirmation()`. The information guide shows `bulletin()`.

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/download_catalogue.h"
#include "gui/net_fetch.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QThread;

namespace snx::ui {
class ComboBoxMenu;
}

namespace snx::gui {

class MainWindow;

// Texts of the Download Center and the update section.
inline constexpr const char* DOWNLOAD_CENTER_TITLE = "Application Download Center";
inline constexpr const char* SELECT_DOWNLOAD_CAPTION = "Select Download";
inline constexpr const char* TARN_ARCH_RADIO = "Tarn Arch";
inline constexpr const char* MDX_ARCH_RADIO = "MDX-Net";
inline constexpr const char* DEMUCS_ARCH_RADIO = "Demucs";
inline constexpr const char* STOP_DOWNLOAD_TEXT = "Stop Download";
inline constexpr const char* REFRESH_LIST_TEXT = "Refresh List";
inline constexpr const char* TRY_MANUAL_DOWNLOAD_TEXT = "Try Manual Download";
inline constexpr const char* NO_MODEL_SELECTED = "No Model Selected";
inline constexpr const char* NO_CONNECTION = "No Internet Connection";
inline constexpr const char* NO_NEW_MODELS = "All Available Models Downloaded";
inline constexpr const char* BULLETIN_UNAVAILABLE = "Information unavailable.";
inline constexpr const char* LOADING_VERSION_INFO = "Loading version information...";
inline constexpr const char* CHECK_FOR_UPDATES = "Check for Updates";
inline constexpr const char* CLICK_TO_UPDATE = "Click Here to Update";
inline constexpr const char* REFRESH_TEXT = "Refresh";
inline constexpr const char* VERSION_CURRENT = "SNX Version Current";
inline constexpr const char* UPDATE_FOUND_PREFIX = "Update Found: ";
inline constexpr const char* VERSION_STATUS_PREFIX = "Version Status: ";
inline constexpr const char* DOWNLOAD_LIST_REFRESHED = "Download List Refreshed!";
inline constexpr const char* FILE_EXISTS = "File already exists!";
inline constexpr const char* DOWNLOADING_UPDATE = "Downloading Update...";
inline constexpr const char* DOWNLOADING_ITEM_FMT = "Downloading Item %1/%2...";
inline constexpr const char* DOWNLOAD_COMPLETE = "Download Complete";
inline constexpr const char* DOWNLOAD_FAILED = "Download Failed";
inline constexpr const char* DOWNLOAD_STOPPED = "Download Stopped";
inline constexpr const char* UPDATE_DOWNLOAD_COMPLETE = "Update Download Complete";
inline constexpr const char* ONLINE_DATA_REFRESH = "Online Data Refresh";
inline constexpr const char* DOWNLOADING_ITEM_PROCESS = "Downloading Item";
inline constexpr const char* MANUAL_DOWNLOADS_TITLE = "Manual Downloads";
inline constexpr const char* CONFIRM_UPDATE_TITLE = "Confirm Update";
inline constexpr const char* UPDATE_FOUND_TITLE = "Update Found";
inline constexpr const char* UPDATE_CONFIRM_TEXT =
    "Are you sure you want to continue?\n\nThe application will need to be restarted.";
inline constexpr const char* DOWNLOAD_UPDATE_IN_APP = "Download Update in Application";

// The answer of the "Confirm Update" window.
struct UpdateChoice {
    bool yes = false;
    bool download_in_app = false;  // the Windows check box
};

// The state behind the Download Center, the update section and the model menus' online
// flag. Owned by the main window.
class OnlineState : public QObject {
    Q_OBJECT
public:
    // The Download Center's lists and controls as the tab shows them.
    struct ListView {
        QStringList entries;     // what the read-only list offers
        QString selection;       // its text ("No Model Selected", a model, ...)
        bool enabled = false;    // selectable
    };

    explicit OnlineState(MainWindow& main);
    ~OnlineState() override;
    // The state of `main`, created on first use.
    static OnlineState& of(MainWindow& main);
    // The state of `main` when it has been created.
    static const OnlineState* find(const MainWindow& main);

    // ---- what others read ---------------------------------------------------------------
    bool is_online() const { return is_online_; }
    const ModelJson& online_data() const { return online_data_; }
    QString bulletin() const { return bulletin_; }
    QString version_status() const { return version_status_; }
    QString update_button_text() const { return update_button_text_; }
    const OnlineAddresses& addresses() const { return addresses_; }

    // Download Center state.
    const ListView& list(ModelArch arch) const { return lists_[static_cast<int>(arch)]; }
    // "Tarn Arc", "MDX-Net", "Demucs" or empty.
    QString selected_arch() const { return selected_arch_; }
    QString progress_text() const { return progress_text_; }
    QString percentage_text() const { return percentage_text_; }
    int progress_value() const { return progress_value_; }
    bool download_button_enabled() const { return download_button_enabled_; }
    bool stop_button_enabled() const { return stop_button_enabled_; }
    bool refresh_button_enabled() const { return refresh_button_enabled_; }
    bool manual_button_enabled() const { return manual_button_enabled_; }
    bool is_download_running() const { return download_running_; }
    // Whether the settings window's first two tabs may be used.
    bool settings_tabs_enabled() const { return settings_tabs_enabled_; }
    // The pending download as chosen in the lists.
    const DownloadPlan& pending_download() const { return pending_; }

    // ---- operations ---------------------------------------------------------------------
    // The online check. With `confirmation_box` it runs at once on this thread and returns
    // whether an update is available; otherwise it starts in the background and returns
    // false.
    bool online_data_refresh(bool user_refresh = true, bool confirmation_box = false,
                             bool refresh_list_Button = false, bool is_start_up = false,
                             bool is_download_complete = false);
    void offline_state_set(bool is_start_up = false);
    // Fetches the four model tables and makes them current; on failure reads the local ones.
    void download_model_settings();
    void download_list_state(bool reset = true, bool disable_only = false);
    // Fills the list of `arch` (all lists when none).
    void download_list_fill(std::optional<ModelArch> arch = std::nullopt);
    void select_arch(const QString& arch);
    void download_model_select(const QString& name, ModelArch arch);
    void download_item(bool is_update_app = false);
    void download_post_action(const QString& action);
    // The stop button; closing the settings window calls it too.
    void stop_download();
    // Settings window opened: bar 0, texts empty, "Try Manual Download" back unless a
    // download runs.
    void reset_download_progress();
    // The update button: the check at once, then the "Confirm Update" window.
    void pop_up_update_confirmation();
    // Opens the manual download window.
    void menu_manual_downloads();

    // Waits until no online check or download runs (tests, closing).
    void wait_idle();

    // ---- configuration (tests) ----------------------------------------------------------
    void set_addresses(OnlineAddresses a) { addresses_ = std::move(a); }
    // TLS settings of every request (certificate verification stays on).
    void set_ssl_configuration(const QSslConfiguration& c) { ssl_ = c; }
    const QSslConfiguration& ssl_configuration() const { return ssl_; }
    // Starts a downloaded installer; the default starts it as a separate process.
    void set_installer_starter(std::function<bool(const QString& path)> fn) { start_installer_ = std::move(fn); }
    // Opens an address in the web browser.
    void set_url_opener(std::function<void(const QString& url)> fn) { open_url_ = std::move(fn); }
    void open_url(const QString& url) const;
    // Answers the "Confirm Update" window (tests); `windows`: the check box is offered.
    void set_update_asker(std::function<UpdateChoice(bool windows)> fn) { ask_update_ = std::move(fn); }
    // The running system's kind (tests choose one).
    void set_os(OsKind os) { os_ = os; }
    OsKind os() const { return os_; }
    // The update download's address and target path once an update was found.
    QString update_address() const { return update_address_; }
    QString update_target() const { return update_target_; }

signals:
    // Any of the texts, lists or flags above changed.
    void changed();
    void online_changed(bool online);
    // A download started (true) or ended (false).
    void download_running_changed(bool running);

private:
    struct CheckResult;
    void apply_check(const std::shared_ptr<CheckResult>& r, bool user_refresh, bool refresh_list_Button,
                     bool is_start_up, bool is_download_complete);
    std::shared_ptr<CheckResult> run_check(bool fetch_tables, bool fetch_configs, const std::atomic<bool>* stop) const;
    void check_failed(const std::exception& e, bool user_refresh, bool is_start_up);
    void set_download_buttons(bool on);
    void run_download(DownloadPlan plan, bool is_update_app);
    void download_failed(const std::exception& e, bool network);
    void clean_up();
    void start_update_installer();
    bool busy() const;
    friend class DownloadCenterTab;
    void notify() { emit changed(); }
    FetchSettings fetch_settings(const std::atomic<bool>* stop = nullptr) const;

    MainWindow& main_;
    OnlineAddresses addresses_;
    QSslConfiguration ssl_;
    OsKind os_;
    std::function<bool(const QString&)> start_installer_;
    std::function<void(const QString&)> open_url_;
    std::function<UpdateChoice(bool)> ask_update_;
    int tabs_alive_ = 0;
    int download_id_ = 0;

    ModelJson online_data_ = ModelJson::object();
    bool is_online_ = false;
    QString bulletin_ = QLatin1String(BULLETIN_UNAVAILABLE);
    QString version_status_ = QLatin1String(LOADING_VERSION_INFO);
    QString update_button_text_ = QLatin1String(CHECK_FOR_UPDATES);
    QString update_address_, update_target_;
    QString update_digest_;

    ListView lists_[3];
    // refused catalogue entries already reported for the catalogue in hand: a list refill
    // (after every download) must not bury a later report under the same warning again
    std::set<std::string> refused_reported_;
    QString selected_arch_;
    QString progress_text_, percentage_text_;
    int progress_value_ = 0;
    bool download_button_enabled_ = false;
    bool stop_button_enabled_ = false;
    bool refresh_button_enabled_ = true;
    bool manual_button_enabled_ = true;
    bool settings_tabs_enabled_ = true;
    bool download_running_ = false;
    DownloadPlan pending_;

    std::vector<QPointer<QThread>> check_threads_;
    QPointer<QThread> download_thread_;
    std::shared_ptr<std::atomic<bool>> download_stop_;
    std::shared_ptr<std::atomic<bool>> check_stop_;
    std::atomic<bool> closing_{false};
};

// The settings window's "Download Center" tab.
class DownloadCenterTab : public QWidget {
    Q_OBJECT
public:
    // Resets the download progress and starts a user-requested online check (the settings
    // window has just opened).
    DownloadCenterTab(MainWindow& main, QWidget* parent = nullptr);
    ~DownloadCenterTab() override;

    OnlineState& state() const { return state_; }
    // Ends a running download (the settings window closes).
    void stop_download();

    // Controls, for the settings window and tests.
    QRadioButton* arch_button(ModelArch arch) const { return radios_[static_cast<int>(arch)]; }
    ui::ComboBoxMenu* model_list(ModelArch arch) const { return lists_[static_cast<int>(arch)]; }
    QPushButton* download_button() const { return download_; }
    QPushButton* stop_button() const { return stop_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* manual_button() const { return manual_; }
    QLabel* progress_label() const { return progress_text_; }
    QLabel* percentage_label() const { return percentage_; }
    QProgressBar* progress_bar() const { return bar_; }

signals:
    // True while a download runs: the settings window disables its first two tabs.
    void download_running_changed(bool running);

private:
    void render();

    MainWindow& main_;
    OnlineState& state_;
    QRadioButton* radios_[3] = {};
    ui::ComboBoxMenu* lists_[3] = {};
    QPushButton* download_ = nullptr;
    QLabel* progress_text_ = nullptr;
    QLabel* percentage_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* manual_ = nullptr;
    bool rendering_ = false;
};

}  // namespace snx::gui
