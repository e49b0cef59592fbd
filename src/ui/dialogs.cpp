#include "ui/dialogs.h"

#include <QMessageBox>

#include "ui/widgets_util.h"

namespace snx::ui {

bool message_box(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

bool message_box(QWidget* parent, const Message& message) {
    return message_box(parent, qstr(message.title), qstr(message.text));
}

void error_dialoge(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}

void error_dialoge(QWidget* parent, const Message& message) {
    error_dialoge(parent, qstr(message.title), qstr(message.text));
}

bool show_failure_dialog(QWidget* parent, const DialogText& dialog, ErrorLog& log,
                         const std::function<void()>& reevaluate_model,
                         const std::function<bool(const QString&, const QString&)>& ask) {
    const QString title = QString::fromStdString(dialog.title);
    const QString text = QString::fromStdString(dialog.text);
    const bool yes = ask ? ask(title, text) : message_box(parent, title, text);
    if (yes) log.request_open();
    if (dialog_reports_missing_model(dialog) && reevaluate_model) reevaluate_model();
    return yes;
}

}  // namespace snx::ui
