/*
 * Keeps at most one tracked instance per window name. Factories registered by name create windows
 * on request, and a map of guarded pointers records which ones are open. Each window's closed
 * signal removes its own entry and emits window_closed. check_is_menu_open always closes any
 * tracked instance before creating a new one, while open_unless_open returns a live instance when
 * there is one. fill_services wires the main window's WindowServices hooks to these calls; most
 * hooks are assigned only for names that are registered at the moment it runs.
 */
#include "gui/window_coordinator.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "core/constants.h"
#include "gui/main_window.h"

namespace snx::gui {

namespace {

// The size is passed explicitly, so the view need not be null-terminated.
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The advanced window of a process method (display or reference name).
QString advanced_window_for(const QString& method) {
    // The display name and the reference name of the Tarn method both lead to the same window. Any
    // other method yields an empty name, which open_advanced_settings takes as nothing to open.
    if (method == qstr(TARN_ARCH_TYPE) || method == qstr(TARN_ARCH_REF)) return QLatin1String(window_names::ADVANCED_TARN);
    if (method == qstr(MDX_ARCH_TYPE)) return QLatin1String(window_names::ADVANCED_MDX);
    if (method == qstr(DEMUCS_ARCH_TYPE)) return QLatin1String(window_names::ADVANCED_DEMUCS);
    if (method == qstr(ENSEMBLE_MODE)) return QLatin1String(window_names::ADVANCED_ENSEMBLE);
    return {};
}

}  // namespace

// Parented to the main window, so Qt deletes the coordinator together with it.
WindowCoordinator::WindowCoordinator(MainWindow& main) : QObject(&main), main_(main) {}

WindowCoordinator::~WindowCoordinator() = default;

void WindowCoordinator::register_window(const QString& name, Factory factory) {
    // Registering a name again replaces its factory. A window that is already open under that name
    // stays open.
    factories_[name] = std::move(factory);
}

bool WindowCoordinator::has_window(const QString& name) const { return factories_.count(name) != 0; }

ChildWindow* WindowCoordinator::check_is_menu_open(const QString& name) {
    // Runs before the factory lookup, so a repeated request always ends the current instance and
    // the new one starts fresh.
    close(name);
    const auto f = factories_.find(name);
    if (f == factories_.end()) return nullptr;
    try {
        ChildWindow* w = f->second(main_, *this);
        // A factory that returns null is turned into an exception, so it reaches the same
        // error-log path as a factory that throws.
        if (!w) throw std::runtime_error("the window could not be created");
        open_[name] = w;
        // The lambda captures w and compares it with the map entry. A late closed signal from an
        // older instance therefore cannot erase the entry of a newer window with the same name.
        connect(w, &ChildWindow::closed, this, [this, name, w] {
            const auto it = open_.find(name);
            if (it != open_.end() && it->second == w) open_.erase(it);
            emit window_closed(name);
        });
        emit window_opened(name);
        return w;
    } catch (const std::exception& e) {
        // The failure is filed under the window's name as the process name, and the caller
        // receives null.
        main_.error_log().report(name.toStdString(), e);
        return nullptr;
    }
}

ChildWindow* WindowCoordinator::open_unless_open(const QString& name) {
    // window() skips destroyed and closing windows, so a window that is in the middle of closing
    // is replaced instead of returned.
    if (ChildWindow* w = window(name)) return w;
    return check_is_menu_open(name);
}

bool WindowCoordinator::is_open(const QString& name) const { return window(name) != nullptr; }

ChildWindow* WindowCoordinator::window(const QString& name) const {
    const auto it = open_.find(name);
    // The QPointer becomes null once the window is destroyed. A window whose closing() is true
    // counts as not open even though it is still in the map.
    if (it == open_.end() || it->second.isNull() || it->second->closing()) return nullptr;
    return it->second.data();
}

void WindowCoordinator::close(const QString& name) {
    const auto it = open_.find(name);
    if (it == open_.end()) return;
    // The entry is erased before close_window runs, so the closed handler finds no matching entry
    // and leaves the map alone. The guarded copy avoids calling a window that is already
    // destroyed.
    QPointer<ChildWindow> w = it->second;
    open_.erase(it);
    if (w) w->close_window();
}

// Each close() erases the entry it is given, so every pass removes one entry from the front of the
// map.
void WindowCoordinator::close_all() {
    while (!open_.empty()) close(open_.begin()->first);
}

void WindowCoordinator::fill_services() {
    WindowServices& s = main_.services();
    // Builds a hook that reopens the named window fresh. has_window is checked again each time the
    // hook runs.
    auto opener = [this](const char* name) {
        return [this, name] {
            if (has_window(QLatin1String(name))) check_is_menu_open(QLatin1String(name));
        };
    };
    if (has_window(QLatin1String(window_names::SETTINGS))) {
        // Unlike the opener hooks, the settings hook keeps an open settings window instead of
        // replacing it.
        s.open_settings_window = [this] { open_unless_open(QLatin1String(window_names::SETTINGS)); };
        s.settings_window_open = [this] { return is_open(QLatin1String(window_names::SETTINGS)); };
    }
    // a new request shows the log as it is now: an open window (with an older report) is replaced
    if (has_window(QLatin1String(window_names::ERROR_LOG))) s.open_error_log_window = opener(window_names::ERROR_LOG);
    if (has_window(QLatin1String(window_names::INPUTS))) s.open_inputs_window = opener(window_names::INPUTS);
    if (has_window(QLatin1String(window_names::DUAL_BATCH))) s.open_dual_batch_window = opener(window_names::DUAL_BATCH);
    if (has_window(QLatin1String(window_names::ADVANCED_ALIGN))) s.open_align_settings = opener(window_names::ADVANCED_ALIGN);
    // Always assigned. A method with no mapped window, or whose window is not registered, does
    // nothing.
    s.open_advanced_settings = [this](const QString& method) {
        const QString name = advanced_window_for(method);
        if (!name.isEmpty() && has_window(name)) check_is_menu_open(name);
    };
}

}  // namespace snx::gui
