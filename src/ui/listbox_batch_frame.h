#pragma once
// The ordered file list of the dual batch window: a caption, a "Select Input(s)" button,
// the list with rows "<position>: <displayed name>" and buttons to move, duplicate and
// delete rows. UI thread only.

#include <QIcon>
#include <QMap>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QListWidget;
class QPushButton;

namespace snx::ui {

class ListboxBatchFrame : public QWidget {
    Q_OBJECT
public:
    // `move_across` (with its icon) adds a button that hands the selected path over.
    ListboxBatchFrame(QWidget* parent, const QString& caption,
                      std::function<void(const QString& path)> move_across = {},
                      const QIcon& move_icon = {});

    // The paths in list order (repeats allowed) and the displayed-name lookup.
    QStringList path_list;
    QMap<QString, QString> basename_to_path;

    // Rebuilds the rows (and the lookup) from path_list, optionally replaced first. With
    // mark_repeats, a path listed more than once shows as "<name> (j)".
    void update_displayed_index(const std::optional<QStringList>& new_list = std::nullopt,
                                bool mark_repeats = true);
    // Appends the given paths (or the ones picked in the file dialog) not yet listed.
    void select_input(const QStringList& paths = {});
    void delete_selected();
    void duplicate_selected();
    void move_up();
    void move_down();

    // The path of the selected row (rows map to paths by position, so two different
    // files with the same name stay apart), or empty.
    QString selected_path() const;
    int selected_row() const;
    void select_row(int row);
    QStringList rows() const;
    QListWidget* list() const { return list_; }

    // Replaces the file dialog (tests, other pickers).
    std::function<QStringList()> pick_files;

signals:
    void paths_changed(const QStringList& paths);

private:
    void move_by(int delta);

    QLabel* caption_;
    QListWidget* list_;
    std::function<void(const QString&)> move_across_;
};

}  // namespace snx::ui
