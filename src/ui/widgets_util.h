#pragma once
// Small helpers shared by the widgets: text conversion and the common menu setup.

#include <QString>
#include <string>
#include <string_view>

class QMenu;
class QWidget;

namespace snx::ui {

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
inline std::string to_std(const QString& s) { return s.toUtf8().toStdString(); }

// A context menu as every window uses it: main font at size 1, no tear-off entry,
// deleted when closed.
QMenu* make_menu(QWidget* parent);

}  // namespace snx::ui
