/*
 * Drives the application's widgets and helpers through Qt Test and checks what a user would see:
 * console output, drop-down boxes, entry validation, tips, help hints, drag-and-drop parsing,
 * links, file lists, context menus, dialogs, theme colours and the chime. Each private slot of
 * TestUi is one case, and QTEST_MAIN runs them in declaration order. Cases that need real focus,
 * key clicks or pointer events put their widgets into a Host window that has been shown and
 * activated. Callbacks are passed in as lambdas that write to locals (DropTargets,
 * MainMenuActions, dialog answers), so each check reads what was called. Timing checks rest on the
 * components' own constants, such as DRAIN_MS, NO_FLAG_MS and HINT_DELAY_MS, rather than fixed
 * waits.
 */
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QCheckBox>
#include <QClipboard>
#include <QMessageBox>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/error_report.h"
#include "core/startup.h"
#include "ui/chime.h"
#include "ui/combo_box.h"
#include "ui/console.h"
#include "ui/context_menus.h"
#include "ui/dialogs.h"
#include "ui/drop.h"
#include "ui/links.h"
#include "ui/listbox_batch_frame.h"
#include "ui/theme.h"
#include "ui/tooltip.h"

using namespace snx;
using namespace snx::ui;

namespace {

// Takes the list by value, so the caller's copy stays untouched. It lets button texts be compared
// whatever order the message box lists them in.
QStringList sorted_texts(QStringList l) {
    l.sort();
    return l;
}

// Builds the text that invalid-input tips are expected to show. It reads the constant's bytes by
// its size as UTF-8, so no terminator is needed.
QString invalid_tip() { return QString::fromUtf8(INVALID_INPUT_TIP.data(), INVALID_INPUT_TIP.size()); }

// A shown, active window with a second focusable entry to move the focus to.
struct Host {
    // Declared before the members that are parented to it, so it exists when they are built; as
    // their parent it deletes them when the Host goes away.
    QWidget window;
    QVBoxLayout* layout = new QVBoxLayout(&window);
    QLineEdit* other = new QLineEdit(&window);
    // The extra entry gives tests a place to move focus to. Moving focus away from a box is what
    // triggers its validation.
    Host() { layout->addWidget(other); }
    // Returns false if the window never becomes active. Callers wrap it in QVERIFY because key
    // clicks and focus changes need an active window.
    bool show() {
        window.show();
        QApplication::setActiveWindow(&window);
        return QTest::qWaitForWindowActive(&window);
    }
};

}  // namespace

// Each private slot is a test case. drop_path_parsing_data supplies the rows for drop_path_parsing
// through Qt Test's "_data" naming rule.
class TestUi : public QObject {
    Q_OBJECT

private slots:
    void console_clear_marker_and_joined_texts();
    void console_threads_arrive_complete_and_in_order();
    void editable_dropdown_refuses_and_falls_back();
    void entry_validation_refuses_edits();
    void read_only_dropdown();
    void tips_position_and_timing();
    void drop_path_parsing_data();
    void drop_path_parsing();
    void drop_modes();
    void link_finder_marks_each_address();
    void file_list_rows();
    void main_context_menu_entries();
    void failure_dialog_sets_flag_only_on_yes();
    void help_hints_follow_the_switch();
    void editable_list_rows_as_high_as_menu_rows();
    void disabled_check_box_dims_its_text();
    void questions_show_no_stock_picture();
    void text_box_actions();
    void bulletin_text();
    void chime_waits_for_the_sound_or_skips();
};

void TestUi::console_clear_marker_and_joined_texts() {
    // Writes are queued and reach the widget only when drain() runs. That is the rule this case
    // checks, including a clear() queued from another thread.
    ThreadSafeConsole console;
    console.write(QStringLiteral("old line\n"));
    // Drained so that "old line" is already in the widget before the worker's clear is queued.
    console.drain();
    std::thread worker([&] {
        console.write(std::string("a"));
        console.clear();
        console.write(std::string("b"));
    });
    // Joined first, so all three queued operations ("a", clear, "b") are pending before anything
    // is compared.
    worker.join();
    QCOMPARE(console.toPlainText(), QStringLiteral("old line\n"));  // nothing before a drain
    // The clear is applied in queue order: "old line" and "a" both go, and only the "b" written
    // after it stays.
    console.drain();
    QCOMPARE(console.toPlainText(), QStringLiteral("b"));
    // texts are appended unchanged: no line break of their own
    console.write(QStringLiteral("c"));
    console.write(QStringLiteral("d\n"));
    console.drain();
    QCOMPARE(console.toPlainText(), QStringLiteral("bcd\n"));
    QVERIFY(console.isReadOnly());
}

void TestUi::console_threads_arrive_complete_and_in_order() {
    ThreadSafeConsole console;
    // Four threads write 400 lines each, 1600 lines in all, which are counted by their line breaks
    // below.
    constexpr int threads = 4, lines = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&console, t] {
            for (int i = 0; i < lines; ++i) {
                console.write(QStringLiteral("t%1 line %2 of a longer progress text\n").arg(t).arg(i));
                // Yields every 50 lines so the threads take turns more often and their writes mix
                // in the queue.
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
    }
    // the drain timer runs on this thread while the workers write
    QTRY_COMPARE_WITH_TIMEOUT(console.toPlainText().count(QLatin1Char('\n')), threads * lines, 20000);
    for (auto& w : workers) w.join();
    // Waits two drain periods so that any drain tick still due has run; after that nothing may be
    // left pending.
    QTest::qWait(ThreadSafeConsole::DRAIN_MS * 2);
    QCOMPARE(console.pending(), std::size_t(0));

    // next[t] holds the index expected next from thread t. Each line must carry exactly that
    // index, which proves per-thread order and that no line was lost.
    std::vector<int> next(threads, 0);
    const QStringList got = console.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(got.size(), threads * lines);
    // Anchored at both ends, so a line broken or mixed with another thread's text fails to match.
    static const QRegularExpression re(QStringLiteral("^t(\\d) line (\\d+) of a longer progress text$"));
    for (const QString& line : got) {
        const auto m = re.match(line);
        // Prints the line that failed, which shows how it was broken.
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const int t = m.captured(1).toInt();
        QCOMPARE(m.captured(2).toInt(), next[t]);
        ++next[t];
    }
}

void TestUi::editable_dropdown_refuses_and_falls_back() {
    Host host;
    const QStringList values = {QStringLiteral("Default"), QStringLiteral("32"), QStringLiteral("64")};
    // "abc" does not match the pattern, so the box starts on its fallback. The fallback is the
    // first value, "Default".
    auto* box = new ComboBoxEditableMenu(&host.window, QRegularExpression(QStringLiteral("[0-9]+|Default")),
                                         QString(), values, QStringLiteral("abc"));
    host.layout->addWidget(box);
    QVERIFY(host.show());
    // a stored value that no longer fits falls back silently; the first value is the fallback
    QCOMPARE(box->fallback(), QStringLiteral("Default"));
    QCOMPARE(box->value(), QStringLiteral("Default"));
    QVERIFY(!box->tooltip()->tip_window());
    QVERIFY(!box->typing());
    // Five rows: the three values, a separator row and the "User Input" row.
    QCOMPARE(box->count(), 5);
    // The separator row is 65 copies of one character.
    QCOMPARE(box->itemText(3), QString(65, QChar(0x2500)));
    QCOMPARE(box->itemText(4), QStringLiteral("User Input"));

    // setCurrentIndex does not emit activated, so the signal is emitted by hand, as a user's pick
    // would do.
    auto choose = [box](int index) {
        box->setCurrentIndex(index);
        emit box->activated(index);
    };
    choose(1);
    QCOMPARE(box->value(), QStringLiteral("32"));

    // the separator line: fallback, no tip
    choose(3);
    QCOMPARE(box->value(), QStringLiteral("Default"));
    QCOMPARE(box->currentText(), QStringLiteral("Default"));
    QVERIFY(!box->tooltip()->tip_window());

    // Each case gives the keys typed after choosing "User Input", the value expected once focus
    // leaves, and whether the invalid-input tip must show.
    struct Typed {
        QString keys;
        QString value;
        bool tip;
    };
    // "256" passes. "12a" is kept while typing but fails the full pattern, so it falls back with a
    // tip. Empty input also falls back with a tip.
    const Typed cases[] = {{QStringLiteral("256"), QStringLiteral("256"), false},
                           {QStringLiteral("12a"), QStringLiteral("Default"), true},
                           {QString(), QStringLiteral("Default"), true}};
    for (const auto& c : cases) {
        // Hides the tip left by the case before, so the tip check only sees this case.
        box->tooltip()->hidetip();
        choose(4);  // "User Input"
        // Choosing "User Input" turns on typing mode, empties the text and gives the box focus.
        QVERIFY(box->typing());
        QCOMPARE(box->currentText(), QString());
        QVERIFY(box->hasFocus());
        QTest::keyClicks(box, c.keys);
        QCOMPARE(box->currentText(), c.keys);
        host.other->setFocus();  // leaving the box validates
        // Focus changes are delivered through events, so the check polls until the box has lost
        // focus.
        QTRY_VERIFY(!box->hasFocus());
        QCOMPARE(box->value(), c.value);
        QCOMPARE(box->currentText(), c.value);
        QVERIFY(!box->typing());
        QCOMPARE(bool(box->tooltip()->tip_window()), c.tip);
        if (c.tip) {
            QCOMPARE(box->tooltip()->tip_window()->text(), invalid_tip());
            // A tip raised by validation uses the no-flag hide time.
            QCOMPARE(box->tooltip()->auto_hide_ms(), ToolTip::NO_FLAG_MS);
        }
    }

    // the stay-as-configured box keeps its state
    ComboBoxEditableMenu stay(nullptr, QRegularExpression(QStringLiteral("[0-9]+")),
                              QStringLiteral("8"), {}, QStringLiteral("16"), 0, true);
    QCOMPARE(stay.count(), 1);  // only "User Input"
    QCOMPARE(stay.value(), QStringLiteral("16"));
    QVERIFY(stay.typing());
    stay.setEditText(QStringLiteral("x"));
    // "x" fails the pattern, so the value becomes the "8" passed in. The box stays in typing mode
    // rather than leaving it.
    stay.validate(true);
    QCOMPARE(stay.value(), QStringLiteral("8"));
    QVERIFY(stay.typing());
}

void TestUi::entry_validation_refuses_edits() {
    Host host;
    auto* entry = new QLineEdit(&host.window);
    host.layout->addWidget(entry);
    // Installs validation on the entry and returns an operation that shows the tip. It is kept for
    // the end of the case.
    const auto show_tip = invalid_tooltip(entry);
    QVERIFY(host.show());
    entry->setFocus();
    QTest::keyClicks(entry, QStringLiteral("My-Preset 2!x"));
    // Refused characters are dropped one by one. The others in the same key run are kept.
    QCOMPARE(entry->text(), QStringLiteral("My-Preset 2x"));  // "!" refused
    // The tip is looked up as a child of the entry, so the validation parents its ToolTip there.
    auto* tip = entry->findChild<ToolTip*>();
    QVERIFY(tip && tip->tip_window());
    QCOMPARE(tip->tip_window()->text(), invalid_tip());
    // Hidden so that the next check needs a new tip.
    tip->hidetip();

    entry->clear();
    QTest::keyClicks(entry, QString(30, QLatin1Char('a')));
    // Thirty key presses are made and only the first 25 characters stay; the refused extras raise
    // the tip again.
    QCOMPARE(entry->text(), QString(25, QLatin1Char('a')));  // at most 25 characters
    QVERIFY(tip->tip_window());
    tip->hidetip();

    // an emptied entry is accepted; the returned operation shows the tip on demand
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Backspace);
    QCOMPARE(entry->text(), QString());
    // An emptied entry is valid, so no tip comes up.
    QVERIFY(!tip->tip_window());
    show_tip();
    QVERIFY(tip->tip_window());
}

void TestUi::read_only_dropdown() {
    const QStringList values = {QStringLiteral("A"), QStringLiteral("B")};
    // Arguments: no parent, the values, and "B" as the starting value.
    ComboBoxMenu box(nullptr, values, QStringLiteral("B"));
    QCOMPARE(box.value(), QStringLiteral("B"));
    QVERIFY(!box.isEditable());

    QStringList seen;
    box.command([&](const QString& v) { seen << QStringLiteral("first:") + v; });
    box.command([&](const QString& v) { seen << QStringLiteral("second:") + v; });
    box.setCurrentIndex(0);
    emit box.textActivated(QStringLiteral("A"));
    // Only the handler registered first runs on activation. The second command() call does not add
    // a handler.
    QCOMPARE(seen, QStringList{QStringLiteral("first:A")});

    // the wheel never changes the value
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(0, 0), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&box, &wheel);
    QCOMPARE(box.value(), QStringLiteral("A"));

    const QFontMetrics fm(box.font());
    const QString long_name(60, QLatin1Char('W'));
    box.update_dropdown_size({QStringLiteral("x"), long_name}, QStringLiteral("menu"));
    // The extra width is the longest name's pixel width minus 185, and never below zero. Sixty
    // 'W's are wider than that, so the result is positive.
    QCOMPARE(box.dropdown_extra_width(), std::max(0, fm.horizontalAdvance(long_name) - 185));
    QVERIFY(box.dropdown_extra_width() > 0);
    // A list of only short names needs no extra width, so the earlier widening is undone.
    box.update_dropdown_size({QStringLiteral("x")}, QStringLiteral("menu"));
    QCOMPARE(box.dropdown_extra_width(), 0);
    // An empty list with 0 as the third argument also gives no widening.
    box.update_dropdown_size({}, QStringLiteral("menu"), 0);
    QCOMPARE(box.dropdown_extra_width(), 0);
    // boxes with the same style name keep their own widening
    ComboBoxMenu other(nullptr, {long_name}, {}, QStringLiteral("menu"));
    QVERIFY(other.dropdown_extra_width() > 0);
    QCOMPARE(box.dropdown_extra_width(), 0);
    QVERIFY(other.popup_style_name() != box.popup_style_name());
}

void TestUi::tips_position_and_timing() {
    Host host;
    auto* button = new QPushButton(QStringLiteral("Save the current settings"), &host.window);
    host.layout->addWidget(button);
    QVERIFY(host.show());
    // The tip is attached to the button after the window is shown, so the button's global position
    // is final.
    ToolTip tip(button);

    tip.showtip(QStringLiteral("hint"));
    QVERIFY(tip.tip_window());
    // A plain hint sits 25 pixels right of and below the button's top-left corner, in global
    // coordinates.
    QCOMPARE(tip.tip_window()->pos(), button->mapToGlobal(QPoint(0, 0)) + QPoint(25, 25));
    QCOMPARE(tip.auto_hide_ms(), -1);  // a hint stays until hidden

    // With the flag arguments the tip is centred under the button. For a 200-pixel button and a
    // 60-pixel tip, x is g.x() + 100 - 30 = g.x() + 70 and y is the button's bottom edge.
    tip.showtip(QStringLiteral(" Saved! "), true, true);
    QLabel* shown = tip.tip_window();
    const QPoint g = button->mapToGlobal(QPoint(0, 0));
    QCOMPARE(shown->pos(), QPoint(g.x() + button->width() / 2 - shown->width() / 2, g.y() + button->height()));
    QCOMPARE(tip.auto_hide_ms(), ToolTip::SUCCESS_FLAG_MS);
    // A failure flag keeps the success hide time but takes the failure background colour.
    tip.showtip(QStringLiteral("failed"), true, false);
    QCOMPARE(tip.auto_hide_ms(), ToolTip::SUCCESS_FLAG_MS);
    QVERIFY(tip.tip_window()->styleSheet().contains(QLatin1String(colours::TIP_FAILURE_BG)));
    // Passing only the first flag gives the no-flag hide time, still on the failure background.
    tip.showtip(QStringLiteral("no flag"), true);
    QCOMPARE(tip.auto_hide_ms(), ToolTip::NO_FLAG_MS);
    QVERIFY(tip.tip_window()->styleSheet().contains(QLatin1String(colours::TIP_FAILURE_BG)));
    // 300 ms before the hide time the tip must still be up. It must then be gone within the next
    // second.
    QTest::qWait(ToolTip::NO_FLAG_MS - 300);
    QVERIFY(tip.tip_window());
    QTRY_VERIFY_WITH_TIMEOUT(!tip.tip_window(), 1000);
}

void TestUi::drop_path_parsing_data() {
    QTest::addColumn<int>("os");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QStringList>("paths");
    // The OS is stored as an int in each row, and drop_path_parsing casts it back to OsKind.
    const int win = int(OsKind::Windows), mac = int(OsKind::MacOS), lin = int(OsKind::Linux);
    // The braces group a path that contains a space. The unbraced path after them stands alone.
    QTest::newRow("windows braces") << win << "{C:/My Music/a.wav} D:/b.wav"
                                    << QStringList{"C:/My Music/a.wav", "D:/b.wav"};
    // The space before "/usr" splits, but the one inside "c d.wav" does not. The result depends on
    // the platform's prefixes, not on spaces alone.
    QTest::newRow("linux mixed") << lin << "{/home/u/My Song.wav} /home/u/b.wav /usr/share/c d.wav"
                                 << QStringList{"/home/u/My Song.wav", "/home/u/b.wav", "/usr/share/c d.wav"};
    // Only the outer braces are removed; braces inside a file name stay.
    QTest::newRow("braces inside a name")
        << lin << "{/home/u/a {live}.wav} /home/u/x.wav" << QStringList{"/home/u/a {live}.wav", "/home/u/x.wav"};
    QTest::newRow("braced paths elsewhere") << lin << "{/mnt/x y.wav} {/mnt/z w.wav}"
                                            << QStringList{"/mnt/x y.wav", "/mnt/z w.wav"};
    // Without braces or another prefix, a path with a space stays one path.
    QTest::newRow("unbraced elsewhere stays whole") << lin << "/mnt/a b.wav" << QStringList{"/mnt/a b.wav"};
    // On the mac switches the first two paths stay joined. The split falls only before
    // "/Applications".
    QTest::newRow("mac") << mac << "/Users/a/x.wav /Volumes/y.wav /Applications/z.app"
                         << QStringList{"/Users/a/x.wav /Volumes/y.wav", "/Applications/z.app"};
    // Input of only spaces gives no paths.
    QTest::newRow("empty") << lin << "  " << QStringList{};
}

void TestUi::drop_path_parsing() {
    QFETCH(int, os);
    QFETCH(QString, data);
    QFETCH(QStringList, paths);
    // The prefixes come from the chosen platform's switches. The std::string results are turned
    // into a QStringList to compare with the row.
    const auto got = parse_drop_paths(data.toStdString(), platform_switches(OsKind(os)).drop_path_prefixes);
    QStringList got_q;
    for (const auto& p : got) got_q << QString::fromStdString(p);
    QCOMPARE(got_q, paths);
}

void TestUi::drop_modes() {
    QString first, second, exported, error_title;
    QStringList inputs, list;
    bool batch_cleared = false;
    DropTargets t;
    // Each target records its argument in a local, so the checks below see which target a drop
    // reached.
    t.set_first_input = [&](const QString& p) { first = p; };
    t.set_second_input = [&](const QString& p) { second = p; };
    t.clear_dual_batch = [&] { batch_cleared = true; };
    t.set_inputs = [&](const QStringList& p) { inputs = p; };
    t.set_export_path = [&](const QString& p) { exported = p; };
    t.take_list = [&](const QStringList& p) { list = p; };
    t.show_error = [&](const QString& title, const QString&) { error_title = title; };

    // Three files are more than the dual inputs take, so the drop is refused and no target is
    // touched.
    QVERIFY(!drop(QStringList{"/a.wav", "/b.wav", "/c.wav"}, DropMode::FirstInput, t));
    QVERIFY(first.isEmpty() && second.isEmpty() && !batch_cleared);
    // One file dropped on the second input sets only that input.
    QVERIFY(drop(QStringList{"/b.wav"}, DropMode::SecondInput, t));
    QCOMPARE(second, QStringLiteral("/b.wav"));
    QVERIFY(first.isEmpty());
    // Two files dropped on the second input fill both inputs in order and clear the dual batch.
    QVERIFY(drop(QStringList{"/x.wav", "/y.wav"}, DropMode::SecondInput, t));
    QCOMPARE(first, QStringLiteral("/x.wav"));
    QCOMPARE(second, QStringLiteral("/y.wav"));
    QVERIFY(batch_cleared);

    QVERIFY(drop(QStringList{"/x.wav", "/y.wav"}, DropMode::Files, t));
    QCOMPARE(inputs.size(), 2);
    QVERIFY(drop(QStringList{"/z.wav"}, DropMode::SecondList, t));
    QCOMPARE(list, QStringList{"/z.wav"});

    QMimeData urls;
    urls.setUrls({QUrl::fromLocalFile(QStringLiteral("/mnt/a b.wav")), QUrl::fromLocalFile(QStringLiteral("/mnt/{c}.wav"))});
    // Dropped URLs are taken as local paths as they are. Spaces and braces are kept and no prefix
    // splitting happens.
    QCOMPARE(dropped_paths(&urls, {"/home/"}), (QStringList{"/mnt/a b.wav", "/mnt/{c}.wav"}));
    QMimeData text;
    text.setText(QStringLiteral("{/mnt/a b.wav} /home/x.wav"));
    // Dropped text goes through the same brace and prefix parsing as parse_drop_paths.
    QCOMPARE(dropped_paths(&text, {"/home/"}), (QStringList{"/mnt/a b.wav", "/home/x.wav"}));

    QTemporaryDir dir;
    QVERIFY(drop(QStringList{dir.path()}, DropMode::Folder, t));
    QCOMPARE(exported, dir.path());
    QVERIFY(error_title.isEmpty());
    // A folder that does not exist is refused with an "Invalid Folder" error, and the earlier
    // export path stays.
    QVERIFY(!drop(QStringList{dir.path() + "/missing"}, DropMode::Folder, t));
    QCOMPARE(error_title, QStringLiteral("Invalid Folder"));
    QCOMPARE(exported, dir.path());
}

void TestUi::link_finder_marks_each_address() {
    const QString text = QStringLiteral(
        "Get it at http://a.example/x/y and http://a.example now.\n"
        "Docs: https://b.example/p?q=1&r=%20ok\nnot a link: ftp://c.example");
    // Only http and https addresses are found, so the ftp one is skipped and three links come
    // back.
    const auto links = find_links(text);
    QCOMPARE(int(links.size()), 3);
    QCOMPARE(links[0].url, QStringLiteral("http://a.example/x/y"));
    QCOMPARE(links[1].url, QStringLiteral("http://a.example"));
    // the second address sits at its own place, not inside the first one that it prefixes
    QCOMPARE(links[1].offset, int(text.indexOf(QStringLiteral("http://a.example now"))));
    QCOMPARE(links[2].url, QStringLiteral("https://b.example/p?q=1&r=%20ok"));
    // Lines count from 1 and columns from 0. "Docs: " is 6 characters, so the link starts at
    // column 6 and ends at 6 plus its length.
    QCOMPARE(links[2].line, 2);
    QCOMPARE(links[2].column, 6);
    QCOMPARE(links[2].end_line, 2);
    QCOMPARE(links[2].end_column, 6 + int(links[2].url.size()));
    QCOMPARE(links[0].line, 1);
    QCOMPARE(links[0].column, 10);

    Host host;
    auto* edit = new QTextEdit(&host.window);
    edit->setReadOnly(true);
    edit->setPlainText(text);
    host.layout->addWidget(edit);
    QStringList opened;
    // Marks the links in the edit's text. Each click hands its URL to the lambda, which records it
    // instead of opening it.
    auto_hyperlink(edit, [&](const QString& u) { opened << u; });
    QVERIFY(host.show());

    auto format_at = [edit](int pos) {
        QTextCursor c(edit->document());
        // charFormat() gives the format of the character before the cursor, hence pos + 1.
        c.setPosition(pos + 1);  // the format of the character before the cursor
        return c.charFormat();
    };
    for (const auto& l : links) {
        // Checks the first and the last character of each link, so the whole span must carry the
        // anchor, underline and accent colour.
        for (int pos : {l.offset, l.offset + int(l.length) - 1}) {
            const QTextCharFormat f = format_at(pos);
            QVERIFY(f.isAnchor());
            QCOMPARE(f.anchorHref(), l.url);
            QVERIFY(f.fontUnderline());
            QCOMPARE(f.foreground().color(), QColor(colours::ACCENT));
        }
    }
    QVERIFY(!format_at(0).isAnchor());
    // Text around and between the links, including the ftp address, gets no anchor.
    QVERIFY(!format_at(int(text.indexOf(QStringLiteral("ftp")))).isAnchor());

    // a primary-button click on the second link opens exactly that address
    QTextCursor c(edit->document());
    // A position three characters into the second link. The centre of its cursor rectangle is a
    // viewport point inside that link.
    c.setPosition(links[1].offset + 3);
    const QPoint at = edit->cursorRect(c).center();
    QTest::mouseClick(edit->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // Exactly one open happens, with the second link's URL.
    QCOMPARE(opened, QStringList{links[1].url});
}

void TestUi::file_list_rows() {
    ListboxBatchFrame frame(nullptr, QStringLiteral("Input 1"));
    frame.update_displayed_index(QStringList{QStringLiteral("/m/song.wav")});
    // Duplicating the only file adds a second row for the same path.
    frame.select_row(0);
    frame.duplicate_selected();
    // The rows carry "(n)" marks to tell them apart. basename_to_path maps each marked name back
    // to the file.
    QCOMPARE(frame.rows(), (QStringList{"1: song.wav (1)", "2: song.wav (2)"}));
    QCOMPARE(frame.basename_to_path.value(QStringLiteral("song.wav (2)")), QStringLiteral("/m/song.wav"));

    // two different files of one name stay apart: rows map to paths by position
    frame.update_displayed_index(QStringList{"/a/take.wav", "/b/take.wav", "/c/x.wav"});
    // Different files with the same name are listed unmarked. Selection, deletion and moves work
    // by row position in path_list.
    QCOMPARE(frame.rows(), (QStringList{"1: take.wav", "2: take.wav", "3: x.wav"}));
    frame.select_row(1);
    QCOMPARE(frame.selected_path(), QStringLiteral("/b/take.wav"));
    // Deleting row 1 removes "/b/take.wav" and keeps the other "take.wav".
    frame.delete_selected();
    QCOMPARE(frame.path_list, (QStringList{"/a/take.wav", "/c/x.wav"}));

    frame.select_row(1);
    frame.move_up();
    QCOMPARE(frame.path_list, (QStringList{"/c/x.wav", "/a/take.wav"}));
    // The selection follows the moved row.
    QCOMPARE(frame.selected_row(), 0);
    frame.move_up();  // at the top: nothing moves
    QCOMPARE(frame.path_list, (QStringList{"/c/x.wav", "/a/take.wav"}));
    frame.move_down();
    QCOMPARE(frame.path_list, (QStringList{"/a/take.wav", "/c/x.wav"}));

    // selecting inputs appends only new paths and shows repeats unmarked
    frame.select_row(0);
    // The duplicate of row 0 is added to the end of the list.
    frame.duplicate_selected();
    frame.select_input(QStringList{"/c/x.wav", "/d/new.flac"});
    // "/c/x.wav" is already listed, so only "/d/new.flac" is appended. The rows are redrawn
    // without "(n)" marks.
    QCOMPARE(frame.rows(), (QStringList{"1: take.wav", "2: x.wav", "3: take.wav", "4: new.flac"}));

    // pick_files stands in for the file dialog. select_input() with no argument takes its result
    // and appends it.
    frame.pick_files = [] { return QStringList{"/e/picked.mp3"}; };
    frame.select_input();
    QCOMPARE(frame.path_list.last(), QStringLiteral("/e/picked.mp3"));
}

void TestUi::main_context_menu_entries() {
    MainMenuState s;
    s.process_method = QStringLiteral("Tarn Architecture");
    QStringList opened;
    MainMenuActions a;
    a.open_advanced_settings = [&](const QString& m) { opened << m; };

    QMenu menu;
    fill_main_context_menu(&menu, s, a);
    // menu_entry_texts lists the entries of the menu and its submenus. Submenu entries are written
    // as "a > b", and separators appear as "---".
    QCOMPARE(menu_entry_texts(&menu), (QStringList{"Advanced Tarn Architecture Settings",
                                                   "Additional Settings", "Disable Help Hints"}));
    // The first entry calls open_advanced_settings with the current process method's name.
    menu.actions().first()->trigger();
    QCOMPARE(opened, QStringList{"Tarn Architecture"});

    // A non-empty error log adds "Error Log". An open settings window drops "Additional Settings",
    // and hints being off turns the toggle into "Enable Help Hints".
    s.error_log_empty = false;
    s.settings_window_open = true;
    s.help_hints_on = false;
    QMenu menu2;
    fill_main_context_menu(&menu2, s, a);
    QCOMPARE(menu_entry_texts(&menu2),
             (QStringList{"Advanced Tarn Architecture Settings", "Enable Help Hints", "Error Log"}));

    MainMenuState e;
    e.process_method = QStringLiteral("Ensemble Mode");
    e.saved_settings = {QStringLiteral("My_Preset")};
    QMenu menu3;
    fill_main_context_menu(&menu3, e, a);
    const QStringList t = menu_entry_texts(&menu3);
    const QString sep(65, QChar(0x2500));
    // The saved name "My_Preset" is shown as "My Preset". Each load submenu lists the presets,
    // then a separator, a 65-character rule, and the save and reset rows.
    QCOMPARE(t.mid(0, 6), (QStringList{"Select Saved Settings > Load for Tarn Arch > My Preset",
                                        "Select Saved Settings > Load for Tarn Arch > ---",
                                        "Select Saved Settings > Load for Tarn Arch > " + sep,
                                        "Select Saved Settings > Load for Tarn Arch > Save Current Settings",
                                        "Select Saved Settings > Load for Tarn Arch > Reset to Default",
                                        "Select Saved Settings > Load for MDX-Net > My Preset"}));
    QVERIFY(t.contains("Select Saved Settings > Load for Full Application > Reset to Default"));
    // Submenu separators come with a "... > " path, so the first bare "---" is the top-level
    // separator before the advanced entries.
    const int adv = int(t.indexOf("---"));
    QCOMPARE(t.mid(adv), (QStringList{"---", "Advanced Ensemble Mode Settings",
                                       "Advanced Tarn Architecture Settings", "Advanced MDX-Net Settings",
                                       "Advanced Demucs Settings", "Additional Settings",
                                       "Disable Help Hints"}));

    MainMenuState d;
    d.process_method = QStringLiteral("Demucs");
    d.demucs_is_pre_proc_model_activate = true;
    QMenu menu4;
    fill_main_context_menu(&menu4, d, a);
    // The Demucs method with the pre-proc model active also starts with the saved-settings
    // submenus.
    QVERIFY(menu_entry_texts(&menu4).first().startsWith("Select Saved Settings > "));

    MainMenuState tools;
    tools.process_method = QStringLiteral("Audio Tools");
    tools.audio_tool = QStringLiteral("Align Inputs");
    QMenu menu5;
    fill_main_context_menu(&menu5, tools, a);
    // For Audio Tools the advanced entry follows the chosen tool.
    QCOMPARE(menu_entry_texts(&menu5).first(), QStringLiteral("Advanced Align Tool Settings"));
    tools.audio_tool = QStringLiteral("Time Stretch");
    QMenu menu6;
    fill_main_context_menu(&menu6, tools, a);
    // "Time Stretch" has no advanced settings entry, so only the common entries remain.
    QCOMPARE(menu_entry_texts(&menu6), (QStringList{"Additional Settings", "Disable Help Hints"}));
}

void TestUi::failure_dialog_sets_flag_only_on_yes() {
    ErrorLog log;
    int reevaluated = 0;
    const auto reevaluate = [&] { ++reevaluated; };
    QString asked;
    // Answers No and records the title, so the first check can see what was asked.
    const auto no = [&](const QString& title, const QString&) {
        asked = title;
        return false;
    };
    const auto yes = [](const QString&, const QString&) { return true; };

    // On No the result is false, no log window is requested and nothing is reevaluated.
    QVERIFY(!show_failure_dialog(nullptr, error_dialouge(AudioWriteError("x")), log, reevaluate, no));
    QCOMPARE(asked, QStringLiteral("Error Occured"));
    QVERIFY(!log.open_requested());
    QCOMPARE(reevaluated, 0);
    // On Yes the log is asked to open. take_open_request() reports that request, and reevaluate
    // runs once.
    QVERIFY(show_failure_dialog(nullptr, error_dialouge(ModelMissingError("m")), log, reevaluate, yes));
    QVERIFY(log.take_open_request());
    QCOMPARE(reevaluated, 1);
}

void TestUi::help_hints_follow_the_switch() {
    Host host;
    auto* control = new QPushButton(QStringLiteral("Sample Mode"), &host.window);
    host.layout->addWidget(control);
    bool on = true;
    QPoint main_menu_at(-1, -1);
    // Arguments: the control, the hint text, a check for whether hints are on (read each time, so
    // flipping on works later), and the callback for the main context menu.
    ToolTip* tip = help_hints(control, QStringLiteral("Runs a short sample only."), [&] { return on; },
                              [&](const QPoint& at) { main_menu_at = at; });
    QVERIFY(host.show());

    // Local, scene and global positions of the pointer entering the control.
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), control->mapToGlobal(QPointF(3, 3)));
    QEvent leave(QEvent::Leave);
    // the hint waits for the pointer to rest on the control
    QApplication::sendEvent(control, &enter);
    QVERIFY(!tip->tip_window());
    // At half the delay the hint must not be shown yet.
    QTest::qWait(HINT_DELAY_MS / 2);
    QVERIFY(!tip->tip_window());
    // Polls up to one more delay, so the hint shows somewhere between half a delay and one and a
    // half.
    QTRY_VERIFY_WITH_TIMEOUT(tip->tip_window(), HINT_DELAY_MS);
    QCOMPARE(tip->tip_window()->text(), QStringLiteral("Runs a short sample only."));
    QApplication::sendEvent(control, &leave);
    QVERIFY(!tip->tip_window());
    // leaving before the delay shows nothing
    QApplication::sendEvent(control, &enter);
    QApplication::sendEvent(control, &leave);
    // Waits a full delay and more after an early leave, proving the pending hint was cancelled.
    QTest::qWait(HINT_DELAY_MS + 100);
    QVERIFY(!tip->tip_window());

    // a click hides the hint at once, and one that comes before the delay keeps it away
    QApplication::sendEvent(control, &enter);
    QTRY_VERIFY_WITH_TIMEOUT(tip->tip_window(), 2 * HINT_DELAY_MS);
    // The press hides a shown hint at once.
    QTest::mousePress(control, Qt::LeftButton, {}, QPoint(3, 3));
    QVERIFY(!tip->tip_window());
    QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(3, 3));
    QApplication::sendEvent(control, &leave);
    QApplication::sendEvent(control, &enter);
    // A click before the delay ends keeps the hint from showing later, as the wait that follows
    // checks.
    QTest::mousePress(control, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::qWait(HINT_DELAY_MS + 100);
    QVERIFY(!tip->tip_window());
    QApplication::sendEvent(control, &leave);

    // a drop-down list opening hides the hint of any control, and while it is open no
    // hint comes up
    auto* box = new ComboBoxMenu(&host.window, {QStringLiteral("A"), QStringLiteral("B")});
    host.layout->addWidget(box);
    QApplication::sendEvent(control, &enter);
    QTRY_VERIFY_WITH_TIMEOUT(tip->tip_window(), 2 * HINT_DELAY_MS);
    // Opening the popup hides the control's hint at once. While the popup is active, entering the
    // control raises no hint.
    box->showPopup();
    QVERIFY(!tip->tip_window());
    QTRY_VERIFY(QApplication::activePopupWidget());
    QApplication::sendEvent(control, &leave);
    QApplication::sendEvent(control, &enter);
    QTest::qWait(HINT_DELAY_MS + 100);
    QVERIFY(!tip->tip_window());
    box->hidePopup();
    QApplication::sendEvent(control, &leave);

    // the help-text menu copies the hint
    const QPoint at = control->mapToGlobal(QPoint(4, 4));
    QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(4, 4), at);
    // With hints on, a context-menu event opens a child menu with one entry, and that entry copies
    // the hint text to the clipboard.
    QApplication::sendEvent(control, &menu_event);
    QMenu* menu = control->findChild<QMenu*>();
    QVERIFY(menu);
    QCOMPARE(menu_entry_texts(menu), QStringList{QStringLiteral("Copy Help Hint Text")});
    menu->actions().first()->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Runs a short sample only."));
    menu->close();
    // The menu child must go away once closed. The check polls because that happens through the
    // event loop.
    QTRY_VERIFY(!control->findChild<QMenu*>());

    // switch off: no hint, and the secondary button opens the main context menu
    on = false;
    QApplication::sendEvent(control, &enter);
    QTest::qWait(HINT_DELAY_MS + 100);
    QVERIFY(!tip->tip_window());
    QContextMenuEvent menu_event2(QContextMenuEvent::Mouse, QPoint(4, 4), at);
    QApplication::sendEvent(control, &menu_event2);
    // With hints off, the context-menu event goes to the main-menu callback with the global
    // position, and no child menu is made.
    QCOMPARE(main_menu_at, at);
    QVERIFY(!control->findChild<QMenu*>());
}

void TestUi::editable_list_rows_as_high_as_menu_rows() {
    const QStringList values = {QStringLiteral("256"), QStringLiteral("512"), QStringLiteral("1024")};
    ComboBoxEditableMenu editable(nullptr, QRegularExpression(QStringLiteral("[0-9]+")), {}, values);
    ComboBoxMenu menu(nullptr, values);
    // menu_row_height gives the height of a menu-styled row for the box.
    const int row = menu_row_height(&editable);
    const QFontMetrics fm(editable.view()->font());
    // a menu row has room around its text; a plain view row is about the text's height
    QVERIFY2(row >= fm.height() + 4, qPrintable(QStringLiteral("%1 vs %2").arg(row).arg(fm.height())));
    // the read-only list lays its rows out as menu items
    QCOMPARE(menu.view()->sizeHintForRow(0), row);
    // Every row of the editable list must match the menu row height too.
    for (int i = 0; i < editable.count(); ++i) QCOMPARE(editable.view()->sizeHintForRow(i), row);
}

void TestUi::disabled_check_box_dims_its_text() {
    // in the theme a disabled box shows no text in the bright foreground colour
    QWidget host;
    // The theme style sheet is applied to the parent, so both check boxes inherit it.
    host.setStyleSheet(theme_style_sheet());
    auto* layout = new QVBoxLayout(&host);
    auto* enabled = new QCheckBox(QStringLiteral("GPU Conversion"), &host);
    auto* disabled = new QCheckBox(QStringLiteral("GPU Conversion"), &host);
    disabled->setEnabled(false);
    layout->addWidget(enabled);
    layout->addWidget(disabled);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // Counts pixels with lightness above 200, as a measure of how much bright text a grab shows.
    const auto bright_pixels = [](QWidget* w) {
        const QImage img = w->grab().toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (QColor(img.pixel(x, y)).lightness() > 200) ++n;
        return n;
    };
    // More than 20 bright pixels shows the enabled box's text uses the bright colour. The disabled
    // box must have none.
    QVERIFY(bright_pixels(enabled) > 20);
    QCOMPARE(bright_pixels(disabled), 0);
}

void TestUi::questions_show_no_stock_picture() {
    QStringList seen;
    bool picture = true;
    // message_box blocks in its own modal loop. This timer fires inside that loop, finds the open
    // box, notes its buttons and icon, and clicks No.
    QTimer::singleShot(200, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        picture = !box->iconPixmap().isNull() || box->icon() != QMessageBox::NoIcon;
        // The '&' markers for keyboard shortcuts are removed before the texts are compared.
        for (QAbstractButton* b : box->buttons()) seen << b->text().remove(QLatin1Char('&'));
        box->button(QMessageBox::No)->click();
    });
    // No gives false. The box must offer exactly Yes and No and show neither a stock icon nor a
    // picture.
    QVERIFY(!message_box(nullptr, QStringLiteral("Question"), QStringLiteral("Go on?")));
    QCOMPARE(sorted_texts(seen), (QStringList{QStringLiteral("No"), QStringLiteral("Yes")}));
    QVERIFY(!picture);
}

void TestUi::text_box_actions() {
    QLineEdit entry(QStringLiteral("old name"));
    // Installs the entry's validation so the paste below can be refused. The returned operation is
    // not needed here.
    invalid_tooltip(&entry);
    QGuiApplication::clipboard()->setText(QStringLiteral("New Name"));
    text_paste(&entry);  // the whole entry is replaced
    QCOMPARE(entry.text(), QStringLiteral("New Name"));
    QGuiApplication::clipboard()->setText(QStringLiteral("bad/name"));
    text_paste(&entry);  // refused by the entry's validation
    // A refused paste must leave the entry without the pasted text.
    QVERIFY(entry.text() != QStringLiteral("bad/name"));
    text_delete(&entry);
    QCOMPARE(entry.text(), QString());

    QPlainTextEdit text(QStringLiteral("alpha beta gamma"));
    QTextCursor c = text.textCursor();
    // Selects characters 6 to 10 of "alpha beta gamma", which is "beta".
    c.setPosition(6);
    c.setPosition(10, QTextCursor::KeepAnchor);
    text.setTextCursor(c);
    text_copy(&text);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("beta"));
    QGuiApplication::clipboard()->setText(QStringLiteral("BETA"));
    text_paste(&text);  // the selection is replaced
    QCOMPARE(text.toPlainText(), QStringLiteral("alpha BETA gamma"));
    c = text.textCursor();
    c.setPosition(0);
    // Selects "alpha " (characters 0 to 6), so deleting leaves "BETA gamma".
    c.setPosition(6, QTextCursor::KeepAnchor);
    text.setTextCursor(c);
    text_delete(&text);
    QCOMPARE(text.toPlainText(), QStringLiteral("BETA gamma"));

    QMenu* menu = text_box_menu(&text);
    QCOMPARE(menu_entry_texts(menu), (QStringList{"Copy", "Paste", "Delete"}));
    // The returned menu is deleted by the caller here.
    delete menu;
}

void TestUi::bulletin_text() {
    // SONARIS_TEST_TMP is the scratch directory handed in at build time.
    const std::filesystem::path dir = std::filesystem::path(SONARIS_TEST_TMP) / "bulletin";
    std::filesystem::create_directories(dir);
    // The default text is returned with each "~" turned into "•". The file must exist afterwards.
    QCOMPARE(QString::fromStdString(read_bulliten_text_mac(dir / "cr_text.txt", "~ one\n~ two")),
             QStringLiteral("• one\n• two"));
    QVERIFY(std::filesystem::exists(dir / "cr_text.txt"));
    // The parent folder "missing" is never created, so the fallback message comes back.
    QCOMPARE(read_bulliten_text_mac(dir / "missing" / "cr_text.txt", "~ x"),
             std::string("No information available."));
}

// A worker asking for a chime blocks until the sound has played; with no sound device,
// or a file that is no WAV, it returns at once with "nothing played".
void TestUi::chime_waits_for_the_sound_or_skips() {
    QTemporaryDir dir;
    const std::filesystem::path wav = std::filesystem::path(dir.path().toStdString()) / "chime.wav";
    {
        // 0.3 s of 16-bit mono silence at 8 kHz
        const std::uint32_t rate = 8000, n = 2400, data = n * 2;
        std::ofstream f(wav, std::ios::binary);
        auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        // The RIFF size counts the 36 header bytes after the size field plus the data: 36 + 4800 =
        // 4836.
        f.write("RIFF", 4); u32(36 + data); f.write("WAVE", 4);
        // fmt chunk of 16 bytes: PCM format 1, one channel, 8000 Hz, 16000 bytes per second,
        // 2-byte frames, 16 bits per sample.
        f.write("fmt ", 4); u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
        f.write("data", 4); u32(data);
        std::vector<char> zeros(data, 0);
        f.write(zeros.data(), data);
    }
    const std::filesystem::path junk = std::filesystem::path(dir.path().toStdString()) / "junk.wav";
    std::ofstream(junk) << "not a sound";

    // A file that is not a WAV, and a file that does not exist, both return false at once.
    QVERIFY(!snx::ui::play_chime_and_wait(junk));
    QVERIFY(!snx::ui::play_chime_and_wait(wav.parent_path() / "missing.wav"));

    // -1 means not finished yet. Atomics are used because the worker writes these values while
    // this thread polls them.
    std::atomic<int> result{-1};
    std::atomic<qint64> waited{0};
    std::thread worker([&] {
        QElapsedTimer t;
        t.start();
        // The call is given a 1500 ms limit for playing.
        result = snx::ui::play_chime_and_wait(wav, std::chrono::milliseconds(1500)) ? 1 : 0;
        waited = t.elapsed();
    });
    // Polls for up to 5 s while processing this thread's events, until the worker has stored a
    // result.
    QTRY_VERIFY_WITH_TIMEOUT(result.load() != -1, 5000);
    worker.join();
    // The expected result depends on whether the machine has a sound output.
    if (snx::ui::has_sound_output()) {
        QCOMPARE(result.load(), 1);
        // 250 ms leaves slack below the sound's 0.3 s, for timer and clock differences.
        QVERIFY(waited.load() >= 250);  // went on only after the 0.3 s sound
    } else {
        QCOMPARE(result.load(), 0);
        QVERIFY(waited.load() < 1500);  // skipped without waiting for the sound's length
    }
}

// Creates the application object and runs the slots. The moc include below is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestUi)
#include "test_ui.moc"
