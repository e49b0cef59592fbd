#pragma once
// Small helpers shared by the widgets: text and list conversion and the common menu setup.

#include <QString>
#include <QStringList>

#include <array>
#include <string>
#include <string_view>
#include <vector>

class QMenu;
class QWidget;

namespace snx::ui {

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
inline std::string to_std(const QString& s) { return s.toUtf8().toStdString(); }

// A table of texts (an option list of the constants, a list the core made) as the
// widgets take it.
template <std::size_t N>
QStringList qlist(const std::array<std::string_view, N>& texts) {
    QStringList out;
    for (auto s : texts) out << qstr(s);
    return out;
}
inline QStringList qlist(const std::vector<std::string>& texts) {
    QStringList out;
    for (const auto& s : texts) out << QString::fromStdString(s);
    return out;
}

// A context menu as every window uses it: main font at size 1, no tear-off entry,
// deleted when closed.
QMenu* make_menu(QWidget* parent);

}  // namespace snx::ui
