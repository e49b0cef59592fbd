#pragma once
// The main window shell: banner, caption, the console and the progress bar on the dark
// theme. The controls of the options region are added by the main window's own code.

#include <QMainWindow>

#include <filesystem>

#include "core/error_report.h"
#include "core/settings.h"
#include "core/settings_ops.h"

class QProgressBar;

namespace snx::ui {
class ThreadSafeConsole;
}

namespace snx::app {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `base` is the application base folder; `loaded` the settings read at start-up.
    explicit MainWindow(std::filesystem::path base = {}, SettingsMap loaded = DEFAULT_DATA(),
                        QWidget* parent = nullptr);

    ui::ThreadSafeConsole* console() const { return console_; }
    ErrorLog& error_log() { return error_log_; }
    Settings& settings() { return settings_; }
    // Run and download state, consulted when closing.
    RunState run_state;

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    ui::ThreadSafeConsole* console_ = nullptr;
    QProgressBar* progress_ = nullptr;
    ErrorLog error_log_;
    std::filesystem::path base_;
    Settings settings_;
    bool help_hints_on_ = true;
};

}  // namespace snx::app
