#pragma once
// The information guide: tabs "Credits", "Resources", "Application License & Version
// Information" and "Additional Information" (the bulletin text). Not modal. A right-click
// anywhere offers "Return to Settings Menu" and "Exit Window". UI thread only.

#include <QString>

#include <string>

#include "core/startup.h"
#include "gui/child_window.h"

class QTabWidget;
class QTextEdit;

namespace snx::gui {

class WindowCoordinator;

// The licence tab's text: the version lines, the platform note and the licence.
std::string license_text(const std::string& version, const std::string& patch, OsKind os);

class HelpWindow : public ChildWindow {
    Q_OBJECT
public:
    // `bulletin`: the bulletin text of the online check; empty when there is none.
    HelpWindow(MainWindow& main, WindowCoordinator& windows, const QString& bulletin = {});

    QTabWidget* tabs() const { return tabs_; }
    QTextEdit* license_view() const { return license_; }
    QTextEdit* bulletin_view() const { return bulletin_; }
    void set_bulletin(const QString& text);
    // "Return to Settings Menu".
    void return_to_settings();

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    WindowCoordinator& windows_;
    QTabWidget* tabs_ = nullptr;
    QTextEdit* license_ = nullptr;
    QTextEdit* bulletin_ = nullptr;
};

}  // namespace snx::gui
