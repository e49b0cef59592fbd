#pragma once
// The dual batch window: two file lists side by side whose entries, paired position by
// position, become the (first, second) input pairs of the two-input audio tools. Modal.
// UI thread only.

#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

#include "gui/child_window.h"

class QDragEnterEvent;
class QDropEvent;

namespace snx::ui {
class ListboxBatchFrame;
}

namespace snx::gui {

class WindowCoordinator;

inline constexpr const char* DUAL_BATCH_TITLE = "Dual Audio Batch Processing";
inline constexpr const char* CONFIRM_ENTRIES_TEXT = "Confirm Entries";
inline constexpr const char* OPEN_LOCATION_TEXT = "Open Location";
inline constexpr const char* OPEN_FILE_TEXT = "Open File";
inline constexpr const char* CLEAR_ALL_TEXT = "Clear All";

// Pairs two lists position by position; the shorter list decides how many pairs.
std::vector<std::pair<std::string, std::string>> pair_by_position(const QStringList& first, const QStringList& second);

class DualBatchWindow : public ChildWindow {
    Q_OBJECT
public:
    explicit DualBatchWindow(MainWindow& main);

    ui::ListboxBatchFrame* first_list() const { return first_; }
    ui::ListboxBatchFrame* second_list() const { return second_; }

    // Moves the selected entry of one list to the end of the other, unless the other
    // already shows an entry of the same name. Returns whether it moved.
    bool move_across(bool from_first);
    // Dropped paths are appended to the list unless it already holds them.
    void drop_on(bool on_first, const QStringList& paths);
    // The secondary-button menu of a list.
    QStringList context_menu_entries(bool first) const;
    void open_selected(bool first, bool folder);
    void clear_list(bool first);
    // "Confirm Entries": stores the pairs, refreshes the dual inputs and closes.
    void confirm_entries();

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    ui::ListboxBatchFrame* frame(bool first) const { return first ? first_ : second_; }
    void fill_menu(QMenu* menu, bool first);

    ui::ListboxBatchFrame* first_ = nullptr;
    ui::ListboxBatchFrame* second_ = nullptr;
};

// Builds, places and shows the window (the factory registered under its name).
ChildWindow* menu_batch_dual(MainWindow& main, WindowCoordinator& windows);

}  // namespace snx::gui
