#pragma once
// The inputs window: the chosen input files, their total, removing or keeping some of
// them, opening them, and verifying them (or cutting sample clips of them) on a background
// thread that can be stopped. Modal. UI thread only, except the verification worker,
// which reaches the window only through queued calls.

#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/input_verification.h"
#include "gui/child_window.h"

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QListWidget;
class QPushButton;

namespace snx::gui {

class WindowCoordinator;

inline constexpr const char* INPUTS_TITLE = "Selected Inputs";
inline constexpr const char* AUDIO_INPUT_TOTAL_TEXT = "Audio Input Total: ";
inline constexpr const char* WIDEN_BOX_TEXT = "Widen Box";
inline constexpr const char* VERIFY_INPUTS_TEXT = "Verify Inputs";
inline constexpr const char* STOP_PROGRESS_TEXT = "Stop Progress";
inline constexpr const char* REMOVE_SELECTED_TEXT = "Remove Selected Items Only";
inline constexpr const char* KEEP_SELECTED_TEXT = "Keep Selected Items Only";
inline constexpr const char* CLEAR_ALL_INPUTS_TEXT = "Clear All Input(s)";
inline constexpr const char* VERIFY_AND_SAMPLE_TEXT = "Verify and Create Samples of Selected Inputs";
inline constexpr const char* DOUBLE_CLICK_ACTION_TEXT = "Preferred Double Click Action";
inline constexpr const char* OPEN_AUDIO_FILE_TEXT = "Enable: Open Audio File";
inline constexpr const char* OPEN_AUDIO_DIRECTORY_TEXT = "Enable: Open Audio File Directory";
inline constexpr const char* REMOVE_DURING_PROCESS_TEXT = "You cannot remove inputs during an active process.";
inline constexpr const char* VERIFY_DURING_PROCESS_TEXT = "You cannot verify inputs during an active process.";
inline constexpr const char* INPUTS_REMOVED_TEXT = "%1 input(s) removed.";
inline constexpr const char* VERIFYING_FILE_TEXT = "Verifying file %1/%2";
inline constexpr const char* CREATING_SAMPLE_TEXT = "Creating Sample %1/%2";
inline constexpr const char* NO_EXPORT_DIRECTORY_TEXT = "No export directory selected.";
inline constexpr const char* BROKEN_FILES_REMOVED_TEXT =
    "%1 Broken or Incompatible File(s) Removed. Check Error Log for details.";
inline constexpr const char* NO_ERRORS_FOUND_TEXT = "No errors found!";
inline constexpr const char* NO_FILES_SELECTED_TEXT = "No Files Selected";
inline constexpr const char* NO_FILES_DETECTED_TEXT = "No Files Detected";
inline constexpr const char* PROCESS_STOPPED_TEXT = "Process Stopped";
inline constexpr const char* SELECT_EXPORT_FOLDER_TITLE = "Select Folder";

class InputsWindow : public ChildWindow {
    Q_OBJECT
public:
    explicit InputsWindow(MainWindow& main);
    ~InputsWindow() override;

    // Rebuilds the list and the total from the inputs; clears the information line.
    void refresh();
    // Delete / BackSpace and the menu entries.
    void remove_selected(bool keep);
    void clear_all_inputs();
    // The verify button: starts "Verify Inputs", or stops a running verification.
    void verify_button_pressed();
    // "Verify and Create Samples of Selected Inputs".
    void create_samples();
    void stop_verification();
    bool verification_running() const { return running_; }
    // Double-click on a row: its file, or the file's folder (the preferred action).
    void open_row(int row);
    void set_open_file_on_double_click(bool open_file) { open_file_ = open_file; }
    bool open_file_on_double_click() const { return open_file_; }
    void set_widened(bool widened);
    // Files dropped on the window replace the inputs.
    void drop_paths(const QStringList& paths);

    QString info_text() const;
    QString total_text() const;
    QString verify_button_text() const;
    QListWidget* list() const { return list_; }
    QStringList context_menu_entries() const;

    // Called on the verification thread before each file is tested (tests use it to
    // stop at a known file).
    std::function<void(std::size_t k, std::size_t n)> on_worker_file;

protected:
    void on_close() override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    std::vector<std::string> inputs() const;
    void set_inputs(const std::vector<std::string>& paths);
    std::vector<int> selected_rows() const;
    void set_info(const QString& text);
    void start(InputCheckMode mode, std::vector<std::string> files);
    void finished(std::uint64_t generation, const InputCheckResult& result);
    void end_running_state();
    void join_worker();
    void show_context_menu(const QPoint& global_pos);
    void size_list();

    QLabel* total_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* info_ = nullptr;
    QCheckBox* widen_ = nullptr;
    QPushButton* verify_ = nullptr;
    bool open_file_ = false;
    bool widened_ = false;

    // the verification worker: one at a time; a stopped one may still finish its file
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
};

// Builds, places and shows the window (the factory registered under its name).
ChildWindow* menu_view_inputs(MainWindow& main, WindowCoordinator& windows);

}  // namespace snx::gui
