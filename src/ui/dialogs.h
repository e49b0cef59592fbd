#pragma once
// Modal message dialogs over a window, and the failure dialog at the end of a run.
// UI thread only.

#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>

#include "core/constants.h"
#include "core/error_report.h"

class QWidget;

namespace snx::ui {

// A yes/no question; true for yes.
bool message_box(QWidget* parent, const Message& message);
bool message_box(QWidget* parent, const QString& title, const QString& text);
// An error message with one button.
void error_dialoge(QWidget* parent, const Message& message);
void error_dialoge(QWidget* parent, const QString& title, const QString& text);

// A file or folder picker (the platform's own where there is one), wide enough that its
// detail view shows every column whole. An empty list is a cancel.
enum class PickKind { Files, File, Folder };
inline constexpr QSize FILE_DIALOG_SIZE{960, 560};
QStringList pick_paths(QWidget* parent, const QString& title, const QString& dir, PickKind kind);

// The failure dialog of a run: yes sets the log's confirm-error flag (the window opens the
// error log on its next tick); a "Model Missing:" text calls `reevaluate_model`. `ask`
// replaces the modal question (tests). Returns the answer.
bool show_failure_dialog(QWidget* parent, const DialogText& dialog, ErrorLog& log,
                         const std::function<void()>& reevaluate_model = {},
                         const std::function<bool(const QString&, const QString&)>& ask = {});

}  // namespace snx::ui
