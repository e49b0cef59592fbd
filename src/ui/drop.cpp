/*
 * Turns the data of a drop into a list of paths and hands them to the window's callbacks for one
 * drop mode. dropped_paths prefers local file URLs and otherwise parses the text. In that text,
 * parse_drop_paths takes braced paths whole and passes each unbraced stretch to split_unbraced.
 * drop then picks the DropTargets callback by mode and path count; the event overload reads the
 * running platform's path starts and accepts the event.
 */
#include "ui/drop.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include "core/constants.h"
#include "core/startup.h"
#include "ui/widgets_util.h"

namespace snx::ui {

namespace {

// Strips only spaces at either end; a string of spaces alone gives an empty string, which callers
// discard.
std::string trim_spaces(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// An unbraced stretch: a new path begins only at a space followed by a path start.
void split_unbraced(const std::string& run, const std::vector<std::string>& starts,
                    std::vector<std::string>& out) {
    // piece marks where the current path began; a space that is not a boundary stays inside the
    // path. Example with starts {"/"}: "/a b /c" splits only at the space before "/c", giving "/a
    // b" and "/c".
    std::size_t piece = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (run[i] != ' ') continue;
        bool boundary = false;
        for (const auto& s : starts) {
            // An empty start is skipped, since it would match after every space. With i + 1 equal
            // to the size, compare is still in range and just fails to match.
            if (!s.empty() && run.compare(i + 1, s.size(), s) == 0) {
                boundary = true;
                break;
            }
        }
        if (!boundary) continue;
        std::string p = trim_spaces(run.substr(piece, i - piece));
        if (!p.empty()) out.push_back(std::move(p));
        piece = i + 1;
    }
    std::string p = trim_spaces(run.substr(piece));
    if (!p.empty()) out.push_back(std::move(p));
}

}  // namespace

std::vector<std::string> parse_drop_paths(const std::string& data,
                                          const std::vector<std::string>& path_starts) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = data.size();
    while (i < n) {
        while (i < n && (data[i] == ' ' || data[i] == '\n' || data[i] == '\r' || data[i] == '\t')) ++i;
        if (i >= n) break;
        if (data[i] == '{') {
            // a braced path: up to the matching closing brace
            int depth = 1;
            std::size_t j = i + 1;
            // Braces nest, so "{a{b}c}" yields "a{b}c". An unclosed brace takes the rest of the
            // data as the path.
            for (; j < n && depth > 0; ++j) {
                if (data[j] == '{') ++depth;
                else if (data[j] == '}') --depth;
            }
            const std::size_t end = depth == 0 ? j - 1 : n;
            std::string p = data.substr(i + 1, end - (i + 1));
            // "{}" gives an empty path and adds nothing.
            if (!p.empty()) out.push_back(std::move(p));
            i = depth == 0 ? j : n;
            continue;
        }
        // an unbraced stretch runs to the next braced path (a brace after a space)
        std::size_t j = i;
        while (j < n && !(data[j] == '{' && j > i && data[j - 1] == ' ')) ++j;
        // Newlines and tabs become spaces so split_unbraced sees one line; a brace not preceded by
        // a space stays part of the name.
        std::string run = data.substr(i, j - i);
        for (char& c : run) {
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        }
        split_unbraced(run, path_starts, out);
        i = j;
    }
    return out;
}

QStringList dropped_paths(const QMimeData* mime, const std::vector<std::string>& path_starts) {
    QStringList paths;
    if (!mime) return paths;
    if (mime->hasUrls()) {
        for (const QUrl& u : mime->urls()) {
            if (u.isLocalFile()) paths << u.toLocalFile();
        }
        // Non-local URLs are skipped, and the text is parsed only if no URL was local.
        if (!paths.isEmpty()) return paths;
    }
    if (mime->hasText()) {
        for (const auto& p : parse_drop_paths(to_std(mime->text()), path_starts)) paths << QString::fromStdString(p);
    }
    return paths;
}

bool drop(const QStringList& paths, DropMode mode, const DropTargets& t) {
    switch (mode) {
        case DropMode::Folder: {
            // Several paths are joined back with spaces, which rebuilds a folder name that the
            // parser split at its spaces. An empty or non-folder result shows the invalid-folder
            // error.
            const QString folder = paths.size() == 1 ? paths.first() : paths.join(QLatin1Char(' '));
            if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
                if (t.set_export_path) t.set_export_path(folder);
                return true;
            }
            if (t.show_error) t.show_error(qstr(INVALID_FOLDER_ERROR.title), qstr(INVALID_FOLDER_ERROR.text));
            return false;
        }
        case DropMode::Files:
            if (paths.isEmpty() || !t.set_inputs) return false;
            t.set_inputs(paths);
            return true;
        case DropMode::FirstInput:
        case DropMode::SecondInput:
            // Two paths fill both inputs and clear the dual batch whatever the mode, and report a
            // change even when a callback is unset.
            if (paths.size() == 2) {
                if (t.set_first_input) t.set_first_input(paths[0]);
                if (t.set_second_input) t.set_second_input(paths[1]);
                if (t.clear_dual_batch) t.clear_dual_batch();
                return true;
            }
            if (paths.size() == 1) {
                const auto& set = mode == DropMode::FirstInput ? t.set_first_input : t.set_second_input;
                if (set) set(paths[0]);
                // A single path reports a change only when the mode's setter exists.
                return bool(set);
            }
            return false;  // none, or more than two: nothing changes
        case DropMode::FirstList:
        case DropMode::SecondList:
            if (!t.take_list) return false;
            // The list modes pass the paths on even when the list is empty.
            t.take_list(paths);
            return true;
    }
    return false;
}

bool drop(QDropEvent* event, DropMode mode, const DropTargets& targets) {
    const QStringList paths = dropped_paths(event->mimeData(), platform().drop_path_prefixes);
    const bool changed = drop(paths, mode, targets);
    // The event is accepted even when nothing changed; event must be non-null.
    event->acceptProposedAction();
    return changed;
}

}  // namespace snx::ui
