#pragma once
// The windows opened from the main window: a common base that places a window centred
// over the main window, lets it follow the main window when that moves, gives it the
// right-click "Help Hints" / "Exit Window" menu and runs one close operation however the
// window is closed (its close control, a "Close Window" button, "Exit Window").
//
// UI thread only. A child window deletes itself when closed; hold it in a QPointer.

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QCloseEvent;
class QContextMenuEvent;
class QMouseEvent;
class QResizeEvent;

namespace snx::gui {

class MainWindow;

struct ChildWindowOptions {
    QString title;
    // Modal: takes all input of the program; `run_modal` returns when it has closed.
    bool pop_up = false;
    // Whether the right-click menu offers "Enable Help Hints"/"Disable Help Hints".
    bool help_hints_entry = false;
    // Whether the right-click menu offers "Exit Window" (windows with a close operation).
    bool exit_entry = true;
    // The window it belongs to; the main window when unset.
    QWidget* parent = nullptr;
};

inline constexpr const char* ENABLE_HELP_HINTS_TEXT = "Enable Help Hints";
inline constexpr const char* DISABLE_HELP_HINTS_TEXT = "Disable Help Hints";
inline constexpr const char* EXIT_WINDOW_TEXT = "Exit Window";
inline constexpr const char* CLOSE_WINDOW_TEXT = "Close Window";

class ChildWindow : public QDialog {
    Q_OBJECT
public:
    ChildWindow(MainWindow& main, ChildWindowOptions options);
    ~ChildWindow() override;

    MainWindow& main_window() const { return main_; }
    const ChildWindowOptions& options() const { return options_; }

    // Lays the window out at its required size, centres it over the main window, shows it
    // and (except on macOS) makes it follow the main window. `frames`: clicking any
    // control inside them gives that control the focus and clears the text selection of
    // their editable drop-downs.
    void menu_placement(const std::vector<QWidget*>& frames = {});
    // Shows the window modally (placing it first) and returns once it has closed.
    int run_modal(const std::vector<QWidget*>& frames = {});
    // Lays the window out again at the size its content now needs (a tab was filled, a
    // list widened) and centres it again.
    void refit();

    // The close operation: runs the window's own clean-up once, tells the listeners and
    // deletes the window. Safe to call more than once.
    void close_window();
    bool closing() const { return closing_; }

    // A caption in the style of these windows (secondary font, underlined, accent colour,
    // centred) and a sub-caption (main font, accent colour).
    static QWidget* make_title(const QString& text, QWidget* parent);
    static QWidget* make_caption(const QString& text, QWidget* parent);

signals:
    // Emitted once, from the close operation, before the window is deleted.
    void closed();

protected:
    // The window's own clean-up (stop a download, clear a selection…), run once by the
    // close operation before `closed` is emitted.
    virtual void on_close() {}

    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void reject() override;
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    // Frames' click handling, fixed size, following the main window.
    void prepare_placement(const std::vector<QWidget*>& frames);

    MainWindow& main_;
    ChildWindowOptions options_;
    std::vector<QPointer<QWidget>> frames_;
    bool closing_ = false;
    bool recentre_on_resize_ = false;  // refit() is waiting for the new size
};

}  // namespace snx::gui
