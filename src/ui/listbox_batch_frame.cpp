/*
 * A widget holding an ordered list of paths, path_list, and the list control that shows it. Every
 * change edits path_list first and then calls update_displayed_index, which rebuilds the rows and
 * the basename_to_path lookup and emits paths_changed. Rows match paths by position, so the
 * selection handlers read selected_row and index path_list. The constructor's buttons call the
 * move, duplicate, delete and optional move-across handlers, and pick_files supplies the file
 * dialog unless replaced.
 */
#include "ui/listbox_batch_frame.h"

#include "ui/dialogs.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/constants.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::ui {

namespace {

// A flat button with no text; the icon size matches the 30 px default of the Up, Down, Copy and
// Clear icons, and the object name identifies each button.
QPushButton* icon_button(QWidget* parent, const QIcon& icon, const QString& name) {
    auto* b = new QPushButton(parent);
    b->setIcon(icon);
    b->setIconSize(QSize(30, 30));
    b->setFlat(true);
    b->setObjectName(name);
    b->setToolTip(QString());
    return b;
}

}  // namespace

ListboxBatchFrame::ListboxBatchFrame(QWidget* parent, const QString& caption,
                                     std::function<void(const QString&)> move_across,
                                     const QIcon& move_icon)
    : QWidget(parent), move_across_(std::move(move_across)) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    caption_ = new QLabel(caption, this);
    caption_->setFont(main_font(FontSize::S5));
    caption_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colours::ACCENT)));
    caption_->setAlignment(Qt::AlignCenter);
    col->addSpacing(10);
    col->addWidget(caption_);
    col->addSpacing(8);

    auto* select = new QPushButton(qstr(SELECT_INPUTS_BUTTON), this);
    select->setObjectName(QStringLiteral("select-inputs"));
    connect(select, &QPushButton::clicked, this, [this] { select_input(); });
    col->addWidget(select, 0, Qt::AlignHCenter);
    col->addSpacing(6);

    list_ = new QListWidget(this);
    list_->setProperty("role", QStringLiteral("file-list"));
    list_->setFont(main_font(FontSize::S4));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    const QFontMetrics fm(list_->font());
    // Sizes come from the width of "0": at least half of 70 characters wide, starting at 70
    // characters by 15 lines, and at least 6 lines tall.
    list_->setMinimumWidth(fm.horizontalAdvance(QLatin1Char('0')) * 70 / 2);
    list_->resize(fm.horizontalAdvance(QLatin1Char('0')) * 70, fm.height() * 15);
    list_->setMinimumHeight(fm.height() * 6);
    col->addWidget(list_, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* up = icon_button(this, make_icon(IconKind::Up), QStringLiteral("up"));
    auto* down = icon_button(this, make_icon(IconKind::Down), QStringLiteral("down"));
    row->addWidget(up);
    row->addWidget(down);
    connect(up, &QPushButton::clicked, this, &ListboxBatchFrame::move_up);
    connect(down, &QPushButton::clicked, this, &ListboxBatchFrame::move_down);
    if (move_across_ && !move_icon.isNull()) {
        auto* across = icon_button(this, move_icon, QStringLiteral("move-across"));
        row->addWidget(across);
        // Does nothing when no row is selected.
        connect(across, &QPushButton::clicked, this, [this] {
            const QString p = selected_path();
            if (!p.isEmpty()) move_across_(p);
        });
    }
    auto* dup = icon_button(this, make_icon(IconKind::Copy), QStringLiteral("duplicate"));
    auto* del = icon_button(this, make_icon(IconKind::Clear), QStringLiteral("delete"));
    row->addWidget(dup);
    row->addWidget(del);
    connect(dup, &QPushButton::clicked, this, &ListboxBatchFrame::duplicate_selected);
    connect(del, &QPushButton::clicked, this, &ListboxBatchFrame::delete_selected);
    row->addStretch(1);
    col->addLayout(row);

    // The default picker; callers may replace pick_files before any selection.
    pick_files = [this] {
        // the program's own file dialog, sized for its date column
        return pick_paths(this, qstr(SELECT_AUDIO_FILES_TITLE), QString(), PickKind::Files);
    };
}

void ListboxBatchFrame::update_displayed_index(const std::optional<QStringList>& new_list,
                                               bool mark_repeats) {
    // Without new_list the current path_list is redisplayed as it is.
    if (new_list) path_list = *new_list;
    QHash<QString, int> count;
    for (const auto& p : path_list) ++count[p];
    basename_to_path.clear();
    QStringList texts;
    for (int i = 0; i < path_list.size(); ++i) {
        const QString& path = path_list[i];
        QString name = QFileInfo(path).fileName();
        // Every copy of a repeated path is numbered, the first included: [a/x.wav, a/x.wav] shows
        // "1: x.wav (1)" and "2: x.wav (2)", since j skips names already added to the lookup.
        if (mark_repeats && count.value(path) > 1) {
            int j = 1;
            while (basename_to_path.contains(QStringLiteral("%1 (%2)").arg(name).arg(j))) ++j;
            name = QStringLiteral("%1 (%2)").arg(name).arg(j);
        }
        // QMap insert replaces an existing key, so each displayed name maps to the last path given
        // that name.
        basename_to_path.insert(name, path);
        texts << QStringLiteral("%1: %2").arg(i + 1).arg(name);
    }
    // Clearing the control also drops the selection; move_by restores it afterwards.
    list_->clear();
    list_->addItems(texts);
    // Emitted on every rebuild, even when the paths did not change.
    emit paths_changed(path_list);
}

void ListboxBatchFrame::select_input(const QStringList& paths) {
    // Given paths take precedence; the dialog runs only for an empty argument and a set
    // pick_files. A cancel returns an empty list and changes nothing.
    const QStringList chosen = paths.isEmpty() && pick_files ? pick_files() : paths;
    if (chosen.isEmpty()) return;
    for (const auto& p : chosen) {
        // Checked against the growing list, so a path repeated within chosen is also added once.
        if (!path_list.contains(p)) path_list << p;
    }
    // Rebuilds without numbering repeats.
    update_displayed_index(std::nullopt, false);
}

int ListboxBatchFrame::selected_row() const {
    const auto sel = list_->selectedItems();
    // The list allows single selection, so at most one item is selected; -1 means none.
    return sel.isEmpty() ? -1 : list_->row(sel.first());
}

void ListboxBatchFrame::select_row(int row) {
    if (row < 0 || row >= list_->count()) return;
    // Both the current row and the selection are set, so selected_row finds the row afterwards.
    list_->setCurrentRow(row);
    list_->item(row)->setSelected(true);
}

QString ListboxBatchFrame::selected_path() const {
    const int r = selected_row();
    // The range check returns empty when the row has no matching path.
    return r >= 0 && r < path_list.size() ? path_list[r] : QString();
}

QStringList ListboxBatchFrame::rows() const {
    QStringList out;
    for (int i = 0; i < list_->count(); ++i) out << list_->item(i)->text();
    return out;
}

void ListboxBatchFrame::delete_selected() {
    const int r = selected_row();
    if (r < 0 || r >= path_list.size()) return;
    path_list.removeAt(r);
    update_displayed_index();
}

void ListboxBatchFrame::duplicate_selected() {
    const int r = selected_row();
    if (r < 0 || r >= path_list.size()) return;
    // The copy goes to the end of the list, and the rebuild numbers both copies.
    path_list << path_list[r];
    update_displayed_index();
}

void ListboxBatchFrame::move_by(int delta) {
    const int r = selected_row();
    const int to = r + delta;
    // With nothing selected or a move past either end, nothing happens. Example: row 0 with delta
    // -1 gives to = -1 and returns.
    if (r < 0 || to < 0 || to >= path_list.size()) return;
    path_list.swapItemsAt(r, to);
    update_displayed_index();
    // Reselects the moved row, since the rebuild cleared the selection.
    select_row(to);
}

void ListboxBatchFrame::move_up() { move_by(-1); }
void ListboxBatchFrame::move_down() { move_by(1); }

}  // namespace snx::ui
