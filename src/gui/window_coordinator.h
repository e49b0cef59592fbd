#pragma once
// Owns the windows opened from the main window and answers the main window's requests
// for them (its WindowServices hooks). Windows are addressed by name: each exists at most
// once, and opening one that is open closes it first and opens it anew. Whether a window
// is open is read through `is_open`.
//
// Each window kind registers a factory under its name (register_window); the coordinator
// creates, tracks and closes it. UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>

#include "gui/child_window.h"

namespace snx::gui {

class MainWindow;

// Names by which windows are opened.
namespace window_names {
inline constexpr const char* SETTINGS = "Settings Guide";
inline constexpr const char* ADVANCED_TARN = "Advanced Tarn Options";
inline constexpr const char* ADVANCED_MDX = "Advanced MDX-Net Options";
inline constexpr const char* ADVANCED_DEMUCS = "Advanced Demucs Options";
inline constexpr const char* ADVANCED_ENSEMBLE = "Ensemble Customization Options";
inline constexpr const char* ADVANCED_ALIGN = "Alignment Tool Options";
inline constexpr const char* HELP = "Open Information Guide";
inline constexpr const char* ERROR_LOG = "Open Error Log";
inline constexpr const char* INPUTS = "Inputs";
inline constexpr const char* DUAL_BATCH = "Dual Batch";
}  // namespace window_names

class WindowCoordinator : public QObject {
    Q_OBJECT
public:
    // Creates the window; it is placed and shown by the factory (menu_placement).
    using Factory = std::function<ChildWindow*(MainWindow& main, WindowCoordinator& windows)>;

    explicit WindowCoordinator(MainWindow& main);
    ~WindowCoordinator() override;

    MainWindow& main_window() const { return main_; }

    void register_window(const QString& name, Factory factory);
    bool has_window(const QString& name) const;

    // check_is_menu_open: opens the named window, closing it first when it is open. A
    // failure while opening becomes the error log's report for a process named after the
    // window. Returns the new window, or null when it could not be opened.
    ChildWindow* check_is_menu_open(const QString& name);
    // Opens the named window unless it is open; returns it either way.
    ChildWindow* open_unless_open(const QString& name);
    bool is_open(const QString& name) const;
    ChildWindow* window(const QString& name) const;
    void close(const QString& name);
    void close_all();

    // Connects the main window's hooks for other windows to the registered windows.
    void fill_services();

signals:
    void window_opened(const QString& name);
    void window_closed(const QString& name);

private:
    MainWindow& main_;
    std::map<QString, Factory> factories_;
    std::map<QString, QPointer<ChildWindow>> open_;
};

}  // namespace snx::gui
