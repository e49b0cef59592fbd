// The error log window (snapshot text, copying, reporting, going back), the inputs window
// (removing, keeping, opening, verifying and cutting samples on its worker, stopping it)
// and the dual batch window (moves, drops, pairing by position), on the offscreen platform.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_write.h"
#include "core/settings.h"
#include "gui/dual_batch_window.h"
#include "gui/error_log_window.h"
#include "gui/inputs_window.h"
#include "gui/main_window.h"
#include "gui/window_coordinator.h"
#include "ui/listbox_batch_frame.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;

namespace {

// Converts a path to a QString through its native string form.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Writes a stereo 16-bit WAV at 44100 Hz with the same 440 Hz sine of amplitude 0.3 in both
// channels; 0.5 seconds gives 22050 frames, so 44100 interleaved samples.
void write_tone(const fs::path& file, double seconds) {
    const std::int64_t frames = static_cast<std::int64_t>(seconds * 44100);
    std::vector<float> data(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i)
        data[2 * i] = data[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 44100.0));
    audio::write_wav(file, {data.data(), frames, 2}, 44100, "PCM_16");
}

// A text file with an audio extension, which verification and sample cutting must treat as broken.
void write_garbage(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "this is not audio at all, only text in a file named like audio\n";
}

// What the window services were asked to do during a test; init resets it.
struct Recorded {
    QStringList opened;       // open_in_system
    int settings_windows = 0;
    // Returned by the folder dialog service; empty stands for a cancelled dialog.
    QString folder_to_pick;
};

}  // namespace

class TestLogAndInputWindows : public QObject {
    Q_OBJECT

    fs::path base_;
    Recorded rec_;
    std::unique_ptr<MainWindow> main_;
    std::unique_ptr<WindowCoordinator> windows_;

    // Like the quiet services of a plain run, but file opens, settings-window openings and folder
    // picks go through rec_ so tests can check them.
    WindowServices services() {
        WindowServices s;
        s.screen_height = [] { return std::optional<int>(1080); };
        s.gpu_available = [] { return false; };
        s.show_error = [](const QString&, const QString&) {};
        s.ask_yes_no = [](const QString&, const QString&) { return false; };
        s.open_in_system = [this](const QString& p) { rec_.opened << p; };
        s.pick_folder = [this](const QString&, const QString&) { return rec_.folder_to_pick; };
        s.open_settings_window = [this] { ++rec_.settings_windows; };
        return s;
    }

    // A folder of audio inputs: the good files and the broken ones (named like audio).
    fs::path make_inputs(const std::vector<std::string>& good, const std::vector<std::string>& broken) {
        const fs::path dir = base_ / "inputs";
        fs::create_directories(dir);
        for (const auto& n : good) write_tone(dir / n, 0.5);
        for (const auto& n : broken) write_garbage(dir / n);
        main_->drop_inputs({q(dir)});
        return dir;
    }

    // The stored input_paths setting, which the windows change and the tests compare.
    std::vector<std::string> inputs() const { return main_->settings().get("input_paths").list(); }

    // Opens the named window, or returns the one already open; qobject_cast yields null when it is
    // not a W, which the QVERIFY after each call catches.
    template <class W>
    W* open(const char* name) {
        return qobject_cast<W*>(windows_->check_is_menu_open(QLatin1String(name)));
    }

private slots:
    void init() {
        // The same folder for every test, emptied first so earlier inputs and samples do not
        // remain.
        base_ = fs::path(SONARIS_TEST_TMP) / "gui_log_and_input_windows";
        fs::remove_all(base_);
        fs::create_directories(base_);
        rec_ = {};
        main_ = std::make_unique<MainWindow>(base_, DEFAULT_DATA(), services());
        main_->show();
        windows_ = std::make_unique<WindowCoordinator>(*main_);
        // Detached from any parent so the unique_ptr alone deletes it in cleanup.
        windows_->setParent(nullptr);
        // Each name is tied to the function that builds its window, which open() and
        // check_is_menu_open use.
        windows_->register_window(QLatin1String(window_names::ERROR_LOG), menu_error_log);
        windows_->register_window(QLatin1String(window_names::INPUTS), menu_view_inputs);
        windows_->register_window(QLatin1String(window_names::DUAL_BATCH), menu_batch_dual);
        windows_->fill_services();
    }
    // Closes every window, then runs deferred deletions so windows closed via deleteLater are gone
    // before the coordinator and main window are destroyed.
    void cleanup() {
        windows_->close_all();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        windows_.reset();
        main_.reset();
    }

    // ---- error log window ---------------------------------------------------------------

    void error_log_keeps_its_snapshot_and_copies_without_final_break() {
        main_->error_log().set("Last Error Received:\n\nProcess: MDX-Net\n\nError Time Stamp [2024-01-02 03:04:05]\n");
        main_->error_log().request_open();
        // tick handles the open request: it opens the window with the log's current text and
        // clears the request.
        main_->tick();  // the confirm-error flag opens the window and is cleared
        QVERIFY(!main_->error_log().open_requested());
        // A QPointer, so the test can later see this window deleted.
        QPointer<ErrorLogWindow> w = qobject_cast<ErrorLogWindow*>(windows_->window(QLatin1String(window_names::ERROR_LOG)));
        QVERIFY(w);
        QCOMPARE(w->windowTitle(), QStringLiteral("SNX Error Log"));

        // Copies the box's text without its final line break; the label then reads "Copied!".
        w->copy_all_text();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("Last Error Received:\n\nProcess: MDX-Net\n\nError Time Stamp [2024-01-02 03:04:05]"));
        QCOMPARE(w->copied_label(), QStringLiteral("Copied!"));
        // an edit by the user is what gets copied, still without the final break
        w->text_box()->setPlainText(QStringLiteral("edited\n\n"));
        w->copy_all_text();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("edited"));

        // a second error does not reach the open window ...
        w->text_box()->setPlainText(QStringLiteral("first"));
        // Setting a new report changes the log but not the open window's text.
        main_->error_log().set("second report");
        QCOMPARE(w->text_box()->toPlainText(), QStringLiteral("first"));
        QCOMPARE(windows_->window(QLatin1String(window_names::ERROR_LOG)), w.data());
        // ... but asking for the log again replaces the window, which shows it
        main_->error_log().request_open();
        main_->tick();
        auto* again = qobject_cast<ErrorLogWindow*>(windows_->window(QLatin1String(window_names::ERROR_LOG)));
        QVERIFY(again && again != w.data());
        QCOMPARE(again->text_box()->toPlainText(), QStringLiteral("second report"));
        // The old window is deleted later, so this polls until its pointer clears.
        QTRY_VERIFY(w.isNull());  // at most one
    }

    void error_log_reports_and_goes_back_to_the_settings() {
        // The report link comes from this settings key, not from a fixed address.
        main_->settings().set(ISSUE_REPORT_ADDRESS_KEY, "https://example.org/report-here");
        auto* w = open<ErrorLogWindow>(window_names::ERROR_LOG);
        QVERIFY(w);
        QStringList links;
        // Replaces the link opener so the opened address is recorded instead.
        w->open_link = [&](const QString& a) { links << a; };
        w->report_issue();
        QCOMPARE(links, QStringList{QStringLiteral("https://example.org/report-here")});

        // Closes the log window and asks for the settings window once.
        w->back_to_main_menu();
        QVERIFY(!windows_->is_open(QLatin1String(window_names::ERROR_LOG)));
        QCOMPARE(rec_.settings_windows, 1);
    }

    // ---- inputs window ------------------------------------------------------------------

    // "Widen Box" widens the list only as far as the screen allows: the window stays on the
    // screen the main window is on, widened or not.
    void widened_inputs_window_stays_on_its_screen() {
        auto* w = open<InputsWindow>(window_names::INPUTS);
        QVERIFY(w);
        // The available area of the main window's screen; both frames must fit inside it.
        const QRect room = main_->screen()->availableGeometry();
        const int normal_width = w->width();
        QVERIFY2(room.contains(w->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                    .arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())));
        // The widen check box is found by its object name; widening must not push the window off
        // the screen.
        w->findChild<QCheckBox*>(QStringLiteral("widen"))->click();
        QVERIFY(w->height() > 0 && w->width() >= normal_width);
        QVERIFY2(room.contains(w->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                    .arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())));
    }

    void inputs_remove_keep_clear_and_open() {
        const fs::path dir = make_inputs({"a.wav", "b.wav", "c.wav", "d.wav"}, {});
        auto* w = open<InputsWindow>(window_names::INPUTS);
        QVERIFY(w);
        QCOMPARE(w->windowTitle(), QStringLiteral("Selected Inputs"));
        QCOMPARE(w->total_text(), QStringLiteral("Audio Input Total: 4"));
        QCOMPARE(w->list()->count(), 4);
        // The four stored paths in order, used to tell which ones each key kept.
        const auto before = inputs();

        // Delete removes the selected rows, BackSpace keeps only them
        w->list()->item(0)->setSelected(true);
        w->list()->item(2)->setSelected(true);
        QTest::keyClick(w->list(), Qt::Key_Delete);
        QCOMPARE(inputs(), (std::vector<std::string>{before[1], before[3]}));
        QCOMPARE(w->info_text(), QStringLiteral("2 input(s) removed."));
        QCOMPARE(w->total_text(), QStringLiteral("Audio Input Total: 2"));
        QCOMPARE(w->list()->count(), 2);
        // Row 1 now holds before[3]; BackSpace keeps only the selected rows, so one input is
        // removed.
        w->list()->item(1)->setSelected(true);
        QTest::keyClick(w->list(), Qt::Key_Backspace);
        QCOMPARE(inputs(), (std::vector<std::string>{before[3]}));
        QCOMPARE(w->info_text(), QStringLiteral("1 input(s) removed."));

        // double-click: the folder, or after the menu switch the file itself
        const QString file = QString::fromStdString(before[3]);
        // The menu names the action it would switch to, so by default a double-click opens the
        // file's folder.
        QCOMPARE(w->context_menu_entries().last(),
                 QStringLiteral("Preferred Double Click Action > Enable: Open Audio File"));
        w->open_row(0);
        w->set_open_file_on_double_click(true);
        QCOMPARE(w->context_menu_entries().last(),
                 QStringLiteral("Preferred Double Click Action > Enable: Open Audio File Directory"));
        w->open_row(0);
        // The first open gives the folder, the second after the switch the file itself.
        QCOMPARE(rec_.opened, (QStringList{q(dir), file}));

        w->clear_all_inputs();
        QVERIFY(inputs().empty());
        QCOMPARE(w->list()->count(), 0);
        // With no inputs, verification reports "No Files Detected" and does not start.
        w->verify_button_pressed();
        QCOMPARE(w->info_text(), QStringLiteral("No Files Detected"));
    }

    void verification_removes_exactly_the_broken_files_and_writes_the_report() {
        // good2.flac.wav is a real WAV despite its inner extension; broken2.mp3 is text.
        const fs::path dir = make_inputs({"good1.wav", "good2.flac.wav"}, {"broken1.wav", "broken2.mp3"});
        QCOMPARE(inputs().size(), std::size_t(4));
        auto* w = open<InputsWindow>(window_names::INPUTS);
        QVERIFY(w);
        w->verify_button_pressed();
        // While the worker runs, the button turns into Stop and the list is locked.
        QCOMPARE(w->verify_button_text(), QStringLiteral("Stop Progress"));
        QVERIFY(!w->list()->isEnabled());
        // Polls for up to 20 seconds while the worker tests the files.
        QTRY_VERIFY_WITH_TIMEOUT(!w->verification_running(), 20000);

        QCOMPARE(w->info_text(),
                 QStringLiteral("2 Broken or Incompatible File(s) Removed. Check Error Log for details."));
        QCOMPARE(w->verify_button_text(), QStringLiteral("Verify Inputs"));
        QVERIFY(w->list()->isEnabled());
        auto left = inputs();
        std::sort(left.begin(), left.end());
        QCOMPARE(left, (std::vector<std::string>{(dir / "good1.wav").string(), (dir / "good2.flac.wav").string()}));
        QCOMPARE(w->list()->count(), 2);
        QCOMPARE(w->total_text(), QStringLiteral("Audio Input Total: 2"));

        const std::string log = main_->error_log().text();
        // A starts-with check: rfind at position 0 only matches at the beginning.
        QVERIFY2(log.rfind("Audio Input Verification Report:\n\nRemoved Files:\n\n", 0) == 0, log.c_str());
        for (const char* name : {"broken1.wav", "broken2.mp3"}) {
            const std::string path = (dir / name).string();
            QVERIFY2(log.find("Broken File Removed: \n\n" + path + "\n\nError Details:\n\n") != std::string::npos,
                     log.c_str());
        }
        // Good files are not mentioned in the report.
        QVERIFY(log.find("good1.wav") == std::string::npos);

        // nothing broken left
        w->verify_button_pressed();
        QTRY_VERIFY_WITH_TIMEOUT(!w->verification_running(), 20000);
        QCOMPARE(w->info_text(), QStringLiteral("No errors found!"));
    }

    void stopping_verification_tests_no_further_file_and_writes_no_report() {
        make_inputs({"a.wav", "d.wav"}, {"b.wav", "c.wav"});
        const auto before = inputs();
        main_->error_log().set("earlier report");
        QPointer<InputsWindow> w = open<InputsWindow>(window_names::INPUTS);
        QVERIFY(w);

        std::mutex m;
        std::vector<std::size_t> started;
        std::atomic<bool> release{false};
        // Called on the worker thread before each file with its index; it blocks on the second
        // file until released, so the stop arrives while that file is being tested.
        w->on_worker_file = [&](std::size_t k, std::size_t) {
            {
                std::lock_guard lock(m);
                started.push_back(k);
            }
            while (k == 2 && !release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        w->verify_button_pressed();
        // Waits until the worker has reached the second file, where the hook holds it.
        QTRY_VERIFY([&] {
            std::lock_guard lock(m);
            return started.size() == 2;
        }());
        // Pressing the button again while running stops the worker; the texts change at once,
        // before the worker returns.
        w->verify_button_pressed();  // "Stop Progress"
        // Releases the hook so the worker can see the stop and end.
        release = true;
        QCOMPARE(w->info_text(), QStringLiteral("Process Stopped"));
        QCOMPARE(w->verify_button_text(), QStringLiteral("Verify Inputs"));
        QVERIFY(w->list()->isEnabled());

        // let the worker's last messages arrive, then close: the window waits for its worker
        QTest::qWait(200);
        w->close_window();
        QTRY_VERIFY(w.isNull());
        // Only the first two files were started: the stop was seen before a third one.
        QCOMPARE(started, (std::vector<std::size_t>{1, 2}));
        // A stopped run writes no report, so the earlier log text stays.
        QCOMPARE(main_->error_log().text(), std::string("earlier report"));
        // Nothing is removed, not even a broken file tested before the stop.
        QCOMPARE(inputs(), before);
    }

    void samples_need_an_export_folder_and_go_into_it() {
        const fs::path dir = make_inputs({"tone.wav"}, {"bad.wav"});
        auto* w = open<InputsWindow>(window_names::INPUTS);
        QVERIFY(w);
        // With no rows selected no samples are cut.
        w->create_samples();
        QCOMPARE(w->info_text(), QStringLiteral("No Files Selected"));
        for (int i = 0; i < w->list()->count(); ++i) w->list()->item(i)->setSelected(true);

        // The stored export folder does not exist, so the folder dialog is shown, and its empty
        // answer cancels.
        main_->settings().set("export_path", (base_ / "gone").string());
        rec_.folder_to_pick.clear();  // the folder dialog is cancelled
        w->create_samples();
        QCOMPARE(w->info_text(), QStringLiteral("No export directory selected."));
        QVERIFY(!w->verification_running());

        const fs::path out = base_ / "out";
        fs::create_directories(out);
        // The picked folder is used and stored as the new export path.
        rec_.folder_to_pick = q(out);
        w->create_samples();
        QTRY_VERIFY_WITH_TIMEOUT(!w->verification_running(), 20000);
        QCOMPARE(main_->settings().text("export_path"), out.string());
        // A sample is named after the input's stem with "_sample.wav".
        QVERIFY(fs::exists(out / "tone_sample.wav"));  // shorter than the clip length: the whole track
        // The file that could not be cut is removed from the inputs and reported like a
        // verification.
        QCOMPARE(inputs(), (std::vector<std::string>{(dir / "tone.wav").string()}));
        QCOMPARE(w->info_text(),
                 QStringLiteral("1 Broken or Incompatible File(s) Removed. Check Error Log for details."));
    }

    // ---- dual batch window --------------------------------------------------------------

    void dual_batch_pairs_by_position_the_shorter_list_deciding() {
        // The dual batch window is opened with the Audio Tools method and the Align Inputs tool
        // chosen.
        main_->settings().set("chosen_process_method", "Audio Tools");
        main_->settings().set("chosen_audio_tool", "Align Inputs");
        auto* w = open<DualBatchWindow>(window_names::DUAL_BATCH);
        QVERIFY(w);
        QCOMPARE(w->windowTitle(), QStringLiteral("Dual Audio Batch Processing"));
        // Three files against two: pairs are formed by position up to the shorter list, so
        // /m/three.wav is dropped.
        w->first_list()->select_input({QStringLiteral("/m/one.wav"), QStringLiteral("/m/two.wav"),
                                       QStringLiteral("/m/three.wav")});
        w->second_list()->select_input({QStringLiteral("/i/one_inst.wav"), QStringLiteral("/i/two_inst.wav")});
        w->confirm_entries();
        // Confirming closes the window and stores the pairs on the main window.
        QVERIFY(!windows_->is_open(QLatin1String(window_names::DUAL_BATCH)));
        const std::vector<std::pair<std::string, std::string>> want{{"/m/one.wav", "/i/one_inst.wav"},
                                                                     {"/m/two.wav", "/i/two_inst.wav"}};
        QCOMPARE(main_->dual_batch(), want);
        // The first input entry text then mentions batch mode.
        QVERIFY(QString::fromStdString(main_->settings().text("fileOneEntry")).contains(QStringLiteral("Batch Mode")));

        // opened again, it shows the stored pairs; an empty side stores no pairs
        w = open<DualBatchWindow>(window_names::DUAL_BATCH);
        QCOMPARE(w->first_list()->path_list, (QStringList{QStringLiteral("/m/one.wav"), QStringLiteral("/m/two.wav")}));
        QCOMPARE(w->second_list()->path_list.size(), 2);
        // Clearing the second side and confirming stores no pairs at all.
        w->clear_list(false);
        w->confirm_entries();
        QVERIFY(main_->dual_batch().empty());
    }

    void dual_batch_moves_drops_and_menus() {
        auto* w = open<DualBatchWindow>(window_names::DUAL_BATCH);
        QVERIFY(w);
        auto* left = w->first_list();
        auto* right = w->second_list();
        left->select_input({QStringLiteral("/a/x.wav"), QStringLiteral("/a/y.wav")});
        right->select_input({QStringLiteral("/b/y.wav")});

        // a name the other side already shows stays where it is
        left->select_row(1);
        QVERIFY(!w->move_across(true));
        QCOMPARE(left->path_list.size(), 2);
        // x.wav moves across and is appended after the right side's existing entry.
        left->select_row(0);
        QVERIFY(w->move_across(true));
        QCOMPARE(left->path_list, QStringList{QStringLiteral("/a/y.wav")});
        QCOMPARE(right->path_list, (QStringList{QStringLiteral("/b/y.wav"), QStringLiteral("/a/x.wav")}));

        // drops append what the list does not hold yet
        w->drop_on(false, {QStringLiteral("/a/x.wav"), QStringLiteral("/c/z.wav")});
        // Rows show the 1-based position and the file name without its folder.
        QCOMPARE(right->rows(), (QStringList{QStringLiteral("1: y.wav"), QStringLiteral("2: x.wav"),
                                             QStringLiteral("3: z.wav")}));

        // "Open Location" and "Open File" only with a selected row
        right->list()->clearSelection();
        QCOMPARE(w->context_menu_entries(false), QStringList{QStringLiteral("Clear All")});
        right->select_row(0);
        QCOMPARE(w->context_menu_entries(false),
                 (QStringList{QStringLiteral("Open Location"), QStringLiteral("Open File"), QStringLiteral("Clear All")}));
        w->clear_list(false);
        QVERIFY(right->path_list.isEmpty());
        QCOMPARE(right->list()->count(), 0);
    }
};

QTEST_MAIN(TestLogAndInputWindows)
#include "test_log_and_input_windows.moc"
