/*
 * Shows a window with two lists of audio paths, one for the first input and one for the second,
 * which become pairs by position. Entries get into the lists by dropping files on either list, or
 * from the main window's existing batch when the window opens. The arrow button of each list moves
 * its selected entry to the other side. A context menu opens the selected file or its folder, or
 * clears a list. Confirming pairs the two lists row by row, hands the pairs to the main window,
 * has it check the paths, then closes.
 */
#include "gui/dual_batch_window.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/startup.h"
#include "gui/main_window.h"
#include "gui/window_coordinator.h"
#include "ui/context_menus.h"
#include "ui/drop.h"
#include "ui/icons.h"
#include "ui/listbox_batch_frame.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

namespace {

QString text_of(const char* s) { return QString::fromUtf8(s); }

// "PRIMARY AUDIO" -> "Primary Audio"
QString title_case(const QString& text) {
    // Lowers everything, then raises a letter only at the start of a word. A digit ends no word
    // and an apostrophe starts none, so "DON'T STOP" becomes "Don't Stop", not "Don'T Stop", and
    // "2ND MIX" becomes "2nd Mix".
    QString out = text.toLower();
    bool start = true;
    for (QChar& c : out) {
        if (start && c.isLetter()) c = c.toUpper();
        start = !c.isLetterOrNumber() && c != QLatin1Char('\'');
    }
    return out;
}

// The displayed name of a row ("<position>: <name>").
QString displayed_name(const QString& row) {
    // Cuts at the first ": ", so "3: a: b.wav" gives "a: b.wav"; a row with no ": " is returned
    // whole.
    const qsizetype at = row.indexOf(QLatin1String(": "));
    return at < 0 ? row : row.mid(at + 2);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pair_by_position(const QStringList& first, const QStringList& second) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Pairs only as many rows as the shorter list has: three first entries and two second entries
    // give two pairs, and the third first entry is dropped.
    const qsizetype n = std::min(first.size(), second.size());
    for (qsizetype i = 0; i < n; ++i) pairs.emplace_back(ui::to_std(first[i]), ui::to_std(second[i]));
    return pairs;
}

DualBatchWindow::DualBatchWindow(MainWindow& main)
    : ChildWindow(main, {text_of(DUAL_BATCH_TITLE), true, false, true, nullptr}) {
    setAcceptDrops(true);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(15, 10, 15, 10);
    col->setSpacing(6);

    auto* lists = new QHBoxLayout;
    lists->setSpacing(20);
    // Each side's arrow button moves its own selected entry to the other side; the icons point to
    // the side the entry goes to.
    first_ = new ui::ListboxBatchFrame(
        this, title_case(main.first_audio_caption()), [this](const QString&) { move_across(true); },
        ui::make_icon(ui::IconKind::Right));
    second_ = new ui::ListboxBatchFrame(
        this, title_case(main.second_audio_caption()), [this](const QString&) { move_across(false); },
        ui::make_icon(ui::IconKind::Left));
    first_->setObjectName(QStringLiteral("first-list"));
    second_->setObjectName(QStringLiteral("second-list"));
    for (ui::ListboxBatchFrame* f : {first_, second_}) {
        lists->addWidget(f);
        QListWidget* list = f->list();
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        const bool first = f == first_;
        // A fresh menu is built on every request, so its entries follow the selection at that
        // moment.
        connect(list, &QWidget::customContextMenuRequested, this, [this, list, first](const QPoint& p) {
            QMenu* menu = ui::make_menu(this);
            fill_menu(menu, first);
            menu->popup(list->viewport()->mapToGlobal(p));
        });
        // the list keeps its full size (the frame's minimum is half of it)
        list->setMinimumSize(list->size());
    }
    col->addLayout(lists);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* confirm = new QPushButton(text_of(CONFIRM_ENTRIES_TEXT), this);
    confirm->setObjectName(QStringLiteral("confirm"));
    auto* close = new QPushButton(text_of(CLOSE_WINDOW_TEXT), this);
    close->setObjectName(QStringLiteral("close"));
    row->addWidget(confirm);
    row->addWidget(close);
    row->addStretch(1);
    col->addLayout(row);
    connect(confirm, &QPushButton::clicked, this, &DualBatchWindow::confirm_entries);
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });

    // an existing batch list fills both sides
    const auto pairs = main.dual_batch();
    // The stored pairs are split into two columns in order, so row i of each side is pair i again.
    // The same call with an empty list is how `clear_list` empties a side.
    if (!pairs.empty()) {
        QStringList a, b;
        for (const auto& [one, two] : pairs) {
            a << QString::fromStdString(one);
            b << QString::fromStdString(two);
        }
        first_->update_displayed_index(a);
        second_->update_displayed_index(b);
    }
}

bool DualBatchWindow::move_across(bool from_first) {
    ui::ListboxBatchFrame* from = frame(from_first);
    ui::ListboxBatchFrame* to = frame(!from_first);
    const int row = from->selected_row();
    // The bound is checked against `path_list`, since the displayed rows may be fewer.
    if (row < 0 || row >= from->path_list.size()) return false;
    const QStringList rows = from->rows();
    // The name to check comes from the displayed row when there is one, otherwise from the file
    // name of the path.
    const QString name = row < rows.size() ? displayed_name(rows[row]) : QFileInfo(from->path_list[row]).fileName();
    // A move is refused when the other side already holds that name, by displayed name or by file
    // name. Two files with one name could not be told apart on one side.
    if (to->basename_to_path.contains(name) || to->basename_to_path.contains(QFileInfo(from->path_list[row]).fileName()))
        return false;
    // The path leaves the source list before it joins the target; both sides are then renumbered.
    const QString path = from->path_list.takeAt(row);
    from->update_displayed_index();
    to->path_list << path;
    to->update_displayed_index();
    return true;
}

void DualBatchWindow::drop_on(bool on_first, const QStringList& paths) {
    ui::ListboxBatchFrame* f = frame(on_first);
    ui::DropTargets t;
    // Appends the paths in their order and skips any already in the list, so dropping the same
    // file twice leaves one entry.
    t.take_list = [f](const QStringList& list) {
        for (const auto& p : list)
            if (!f->path_list.contains(p)) f->path_list << p;
        f->update_displayed_index();
    };
    ui::drop(paths, on_first ? ui::DropMode::FirstList : ui::DropMode::SecondList, t);
}

void DualBatchWindow::dragEnterEvent(QDragEnterEvent* e) {
    // Anything with addresses or text is accepted here; which list it lands on is settled only on
    // drop.
    if (e->mimeData()->hasUrls() || e->mimeData()->hasText()) e->acceptProposedAction();
}

void DualBatchWindow::dropEvent(QDropEvent* e) {
    QWidget* target = childAt(e->position().toPoint());
    // `childAt` returns the deepest widget under the pointer, so a drop counts for a list when it
    // falls on its frame or on any widget inside it. A drop anywhere else is left unaccepted.
    auto on = [target](QWidget* w) { return target && (target == w || w->isAncestorOf(target)); };
    if (!on(first_) && !on(second_)) return;
    drop_on(on(first_), ui::dropped_paths(e->mimeData(), platform().drop_path_prefixes));
    e->acceptProposedAction();
}

void DualBatchWindow::fill_menu(QMenu* menu, bool first) {
    // The open entries appear only with a selected row; "clear all" is always offered.
    if (frame(first)->selected_row() >= 0) {
        connect(menu->addAction(text_of(OPEN_LOCATION_TEXT)), &QAction::triggered, this,
                [this, first] { open_selected(first, true); });
        connect(menu->addAction(text_of(OPEN_FILE_TEXT)), &QAction::triggered, this,
                [this, first] { open_selected(first, false); });
    }
    connect(menu->addAction(text_of(CLEAR_ALL_TEXT)), &QAction::triggered, this, [this, first] { clear_list(first); });
}

QStringList DualBatchWindow::context_menu_entries(bool first) const {
    QMenu menu;
    // Builds a throwaway menu with the same `fill_menu` just to read its entry texts; the menu and
    // its actions are gone when this returns.
    const_cast<DualBatchWindow*>(this)->fill_menu(&menu, first);
    return ui::menu_entry_texts(&menu);
}

void DualBatchWindow::open_selected(bool first, bool folder) {
    const QString path = frame(first)->selected_path();
    if (path.isEmpty()) return;
    const QFileInfo info(path);
    // For the folder entry the file's containing directory is opened; nothing happens when the
    // path is empty, the target no longer exists, or the main window offers no way to open it.
    const QString target = folder ? info.absolutePath() : path;
    if (!QFileInfo::exists(target)) return;
    const WindowServices& s = main_window().services();
    if (s.open_in_system) s.open_in_system(target);
}

void DualBatchWindow::clear_list(bool first) { frame(first)->update_displayed_index(QStringList{}); }

void DualBatchWindow::confirm_entries() {
    MainWindow& main = main_window();
    // The pairs are stored before `check_dual_paths` runs, and the window closes only after both.
    main.set_dual_batch(pair_by_position(first_->path_list, second_->path_list));
    main.check_dual_paths();
    close_window();
}

ChildWindow* menu_batch_dual(MainWindow& main, WindowCoordinator&) {
    auto* w = new DualBatchWindow(main);
    // The new window is placed as a menu window and returned to the caller.
    w->menu_placement({w});
    return w;
}

}  // namespace snx::gui
