#include "ui/dialogs.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <QMessageBox>
#include <QPushButton>

#include "ui/widgets_util.h"

namespace snx::ui {

// Message boxes in the flat theme: no stock picture beside the text (the theme keeps the
// buttons plain as well).
bool message_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool message_box(QWidget* parent, const Message& message) {
    return message_box(parent, qstr(message.title), qstr(message.text));
}

void error_dialoge(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

void error_dialoge(QWidget* parent, const Message& message) {
    error_dialoge(parent, qstr(message.title), qstr(message.text));
}

QStringList pick_paths(QWidget* parent, const QString& title, const QString& dir, PickKind kind) {
    QFileDialog dialog(parent, title, dir);
    switch (kind) {
        case PickKind::Files: dialog.setFileMode(QFileDialog::ExistingFiles); break;
        case PickKind::File: dialog.setFileMode(QFileDialog::ExistingFile); break;
        case PickKind::Folder:
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly);
            break;
    }
    // room for the name, size, type and date columns of the detail view: the name takes
    // what the others leave, and they are as wide as their contents (Qt's own dialog
    // otherwise gives them fixed widths that cut the dates short)
    dialog.resize(FILE_DIALOG_SIZE);
    for (QTreeView* view : dialog.findChildren<QTreeView*>()) {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        for (int i = 0; i < header->count(); ++i)
            header->setSectionResizeMode(i, i == 0 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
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
