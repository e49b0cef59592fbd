#pragma once
// The main window shell: banner, caption, the console and the progress bar on the dark
// theme. The controls of the options region are added by the main window's own code.

#include <QMainWindow>

#include "core/error_report.h"

class QProgressBar;

namespace snx::ui {
class ThreadSafeConsole;
}

namespace snx::app {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    ui::ThreadSafeConsole* console() const { return console_; }
    ErrorLog& error_log() { return error_log_; }

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    ui::ThreadSafeConsole* console_ = nullptr;
    QProgressBar* progress_ = nullptr;
    ErrorLog error_log_;
    bool help_hints_on_ = true;
};

}  // namespace snx::app
