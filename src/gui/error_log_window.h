#pragma once
// The error log window: the last error report as it was when the window opened, which the
// user may read, edit, copy whole or report. Not modal; at most one exists (opening it
// again replaces the open one). UI thread only.

#include <QString>

#include <functional>

#include "gui/child_window.h"

class QLabel;
class QPlainTextEdit;

namespace snx::gui {

class WindowCoordinator;

inline constexpr const char* ERROR_LOG_TITLE = "SNX Error Log";
inline constexpr const char* ERROR_CONSOLE_CAPTION = "Error Console";
inline constexpr const char* COPY_ALL_TEXT = "Copy All Text";
inline constexpr const char* COPIED_TEXT = "Copied!";
inline constexpr const char* REPORT_ISSUE_TEXT = "Report Issue";
inline constexpr const char* BACK_TO_MAIN_MENU_TEXT = "Back to Main Menu";
// The settings key holding the address of the issue-report page.
inline constexpr const char* ISSUE_REPORT_ADDRESS_KEY = "issue_report_url";

class ErrorLogWindow : public ChildWindow {
    Q_OBJECT
public:
    explicit ErrorLogWindow(MainWindow& main);

    // The text box's text without its final line breaks, as "Copy All Text" copies it.
    QString copy_text() const;
    void copy_all_text();
    void report_issue();
    void back_to_main_menu();

    QPlainTextEdit* text_box() const { return text_; }
    QString copied_label() const;

    // Opens an address in the browser; tests replace it.
    std::function<void(const QString& address)> open_link;

private:
    QPlainTextEdit* text_ = nullptr;
    QLabel* copied_ = nullptr;
};

// Builds, places and shows the window (the factory registered under its name).
ChildWindow* menu_error_log(MainWindow& main, WindowCoordinator& windows);

}  // namespace snx::gui
