#pragma once
// A window showing every shared widget at once, for looking at the theme and for
// screenshots (started with --gallery).

#include <QWidget>
#include <atomic>
#include <thread>
#include <vector>

#include "core/error_report.h"

namespace snx::ui {
class ThreadSafeConsole;
class ComboBoxMenu;
class ComboBoxEditableMenu;
class ListboxBatchFrame;
}  // namespace snx::ui

class QLineEdit;
class QPushButton;

namespace snx::app {

class GalleryWindow : public QWidget {
    Q_OBJECT
public:
    explicit GalleryWindow(QWidget* parent = nullptr);
    ~GalleryWindow() override;

    // Shows a hint tip, a message tip, a failure tip and the main context menu, so that a
    // screenshot holds them all.
    void show_overlays();

private:
    void start_writers();

    ui::ThreadSafeConsole* console_ = nullptr;
    ui::ComboBoxMenu* model_menu_ = nullptr;
    ui::ComboBoxEditableMenu* segment_menu_ = nullptr;
    ui::ListboxBatchFrame* files_ = nullptr;
    QLineEdit* name_entry_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QWidget* options_ = nullptr;
    ErrorLog error_log_;
    bool hints_on_ = true;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> writers_;
};

}  // namespace snx::app
