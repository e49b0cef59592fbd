// Windows opened from the main window: opening by name (a second opening replaces the
// first), the close operation however the window is closed, placement centred over the
// main window and following it, and a failure while opening going to the error log.
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/settings.h"
#include "gui/child_window.h"
#include "gui/main_window.h"
#include "gui/window_coordinator.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;

namespace {

// A small window whose close operation is counted.
class CountingWindow : public ChildWindow {
public:
    // cleanups points to a counter owned by the test fixture, which outlives every window the test
    // creates.
    CountingWindow(MainWindow& main, int* cleanups) : ChildWindow(main, {QStringLiteral("Counting"), false, true}),
                                                      cleanups_(cleanups) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(make_title(QStringLiteral("A Title"), this));
        layout->addWidget(new QLabel(QStringLiteral("body"), this));
        setMinimumSize(300, 200);
    }

protected:
    // The counter goes up once per close operation, whether the window is replaced, closed by its
    // control or closed by close_all.
    void on_close() override { ++*cleanups_; }

private:
    int* cleanups_;
};

// The dialog hooks return at once, so no modal box blocks the test. The screen height is fixed at
// 1080 so that layout does not depend on the host.
WindowServices quiet_services() {
    WindowServices s;
    s.screen_height = [] { return std::optional<int>(1080); };
    s.gpu_available = [] { return false; };
    s.show_error = [](const QString&, const QString&) {};
    s.ask_yes_no = [](const QString&, const QString&) { return false; };
    return s;
}

}  // namespace

class TestChildWindows : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> main_;
    int cleanups_ = 0;

    // A fresh coordinator is built for each test. setParent(nullptr) drops any parent the
    // constructor set, leaving the unique_ptr as its only owner.
    std::unique_ptr<WindowCoordinator> coordinator() {
        auto w = std::make_unique<WindowCoordinator>(*main_);
        w->setParent(nullptr);
        // This factory makes a CountingWindow wired to the fixture's counter and places it before
        // returning.
        w->register_window(QLatin1String(window_names::ADVANCED_TARN), [this](MainWindow& m, WindowCoordinator&) {
            auto* win = new CountingWindow(m, &cleanups_);
            win->menu_placement();
            return win;
        });
        // The help factory always throws, which exercises the path where a failure while opening
        // goes to the error log.
        w->register_window(QLatin1String(window_names::HELP), [](MainWindow&, WindowCoordinator&) -> ChildWindow* {
            throw std::runtime_error("guide text missing");
        });
        // The later test expects open_advanced_settings to be set in the main window's services
        // after this call.
        w->fill_services();
        return w;
    }

private slots:
    // This runs before each test slot: it gives a fresh temporary directory, a new main window
    // shown at (100, 50), and a reset counter.
    void init() {
        const fs::path base = fs::path(SONARIS_TEST_TMP) / "gui_child_windows";
        fs::remove_all(base);
        fs::create_directories(base);
        main_ = std::make_unique<MainWindow>(base, DEFAULT_DATA(), quiet_services());
        main_->move(100, 50);
        main_->show();
        cleanups_ = 0;
    }
    // This runs after each test slot. The test's coordinator has already been destroyed at the end
    // of the slot, before the main window goes here.
    void cleanup() { main_.reset(); }

    void opening_twice_replaces_the_window() {
        auto windows = coordinator();
        const QString name = QLatin1String(window_names::ADVANCED_TARN);
        // A QPointer becomes null once its window is deleted, which lets the test see when the
        // replaced window is gone.
        QPointer<ChildWindow> first = windows->check_is_menu_open(name);
        QVERIFY(first);
        QVERIFY(windows->is_open(name));
        QPointer<ChildWindow> second = windows->check_is_menu_open(name);
        QVERIFY(second);
        QVERIFY(second != first);
        QCOMPARE(cleanups_, 1);  // the first one went through its close operation
        // The replaced window is deleted later, through the event loop, so this check polls
        // instead of testing once.
        QTRY_VERIFY(first.isNull());
        QCOMPARE(windows->window(name), second.data());
        // the close control runs the same operation and clears the open flag
        second->close();
        QCOMPARE(cleanups_, 2);
        QVERIFY(!windows->is_open(name));
        QTRY_VERIFY(second.isNull());
    }

    void advanced_window_opens_by_process_method() {
        auto windows = coordinator();
        QVERIFY(main_->services().open_advanced_settings);
        main_->services().open_advanced_settings(QStringLiteral("Tarn Arc"));
        QVERIFY(windows->is_open(QLatin1String(window_names::ADVANCED_TARN)));
        // An unknown method name leaves the window that is already open as it is.
        main_->services().open_advanced_settings(QStringLiteral("No Such Method"));
        QVERIFY(windows->is_open(QLatin1String(window_names::ADVANCED_TARN)));
        windows->close_all();
        QVERIFY(!windows->is_open(QLatin1String(window_names::ADVANCED_TARN)));
    }

    void window_is_centred_and_follows_the_main_window() {
        auto windows = coordinator();
        ChildWindow* w = windows->check_is_menu_open(QLatin1String(window_names::ADVANCED_TARN));
        QVERIFY(w);
        auto centred = [&] {
            const QRect m = main_->frameGeometry();
            const QSize s = w->frameGeometry().size();
            // The expected position centres the child's frame over the main frame, using integer
            // division. For example, a main frame 800 wide at x 100 and a child 300 wide gives 100
            // + 250 = 350.
            return w->pos() == QPoint(m.x() + (m.width() - s.width()) / 2, m.y() + (m.height() - s.height()) / 2);
        };
        QVERIFY(centred());
        main_->move(main_->x() + 40, main_->y() + 30);
        // The child follows the moved main window asynchronously, so the check polls.
        QTRY_VERIFY(centred());
    }

    void failure_while_opening_is_reported_in_the_error_log() {
        auto windows = coordinator();
        main_->error_log().clear();
        // When the factory throws, no window is returned and none is marked open. The log must
        // hold both the window name and the exception text.
        QVERIFY(windows->check_is_menu_open(QLatin1String(window_names::HELP)) == nullptr);
        QVERIFY(!windows->is_open(QLatin1String(window_names::HELP)));
        const QString log = QString::fromStdString(main_->error_log().text());
        QVERIFY2(log.contains(QLatin1String(window_names::HELP)), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("guide text missing")), qPrintable(log));
    }
};

// QTEST_MAIN supplies main(), creates the application object and runs every private slot, with
// init and cleanup around each one.
QTEST_MAIN(TestChildWindows)
#include "test_child_windows.moc"
