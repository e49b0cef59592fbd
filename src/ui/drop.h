#pragma once
// Dropped files: parsing the dropped-paths string and applying the paths to their target.
// UI thread only (the parser itself is pure).

#include <QStringList>
#include <functional>
#include <string>
#include <vector>

class QDropEvent;
class QMimeData;

namespace snx::ui {

enum class DropMode { Files, Folder, FirstInput, SecondInput, FirstList, SecondList };

// Splits a dropped-paths string: paths containing spaces come wrapped in braces, paths
// are separated by spaces. A braced path is taken whole (braces inside it kept). Between
// braced paths, a space starts a new path only where one of the platform's path starts
// follows it (see PlatformSwitches::drop_path_prefixes), so unbraced names with spaces
// stay whole.
std::vector<std::string> parse_drop_paths(const std::string& data,
                                          const std::vector<std::string>& path_starts);

// The paths a drop carries: local file URLs as they are, else the text parsed as above.
QStringList dropped_paths(const QMimeData* mime, const std::vector<std::string>& path_starts);

// Where dropped paths go; the window that accepts drops fills in what its modes need.
struct DropTargets {
    std::function<void(const QStringList&)> set_inputs;        // Files
    std::function<void(const QString&)> set_export_path;       // Folder
    std::function<void(const QString&)> set_first_input;       // FirstInput / SecondInput
    std::function<void(const QString&)> set_second_input;
    std::function<void()> clear_dual_batch;
    std::function<void(const QStringList&)> take_list;         // FirstList / SecondList
    std::function<void(const QString& title, const QString& text)> show_error;
};

// Applies dropped paths in `mode`. Returns whether anything was changed.
bool drop(const QStringList& paths, DropMode mode, const DropTargets& targets);
// Same, for a drop event (paths from its data, the running platform's path starts).
bool drop(QDropEvent* event, DropMode mode, const DropTargets& targets);

}  // namespace snx::ui
