/*
 * Registers a factory for the settings window, each advanced option window and the help window
 * under its name, so a window is built only when the coordinator asks for it. It then sets four
 * main-window hooks: two open the settings window on a tab, and two run the save dialogs. The
 * hooks keep the coordinator by pointer and the main window by reference, so both must outlive
 * them.
 */
#include "gui/option_windows.h"

#include "gui/advanced_windows.h"
#include "gui/help_window.h"
#include "gui/main_window.h"
#include "gui/save_dialogs.h"
#include "gui/settings_window.h"
#include "gui/window_coordinator.h"

namespace snx::gui {

namespace {

// The lambda captures nothing, so the returned factory carries no state and can be stored and
// called any number of times.
template <class W>
WindowCoordinator::Factory factory() {
    return [](MainWindow& main, WindowCoordinator& windows) -> ChildWindow* { return new W(main, windows); };
}

}  // namespace

void register_option_windows(WindowCoordinator& windows) {
    windows.register_window(QLatin1String(window_names::SETTINGS), factory<SettingsWindow>());
    windows.register_window(QLatin1String(window_names::ADVANCED_TARN), factory<AdvancedTarnWindow>());
    windows.register_window(QLatin1String(window_names::ADVANCED_MDX), factory<AdvancedMdxWindow>());
    windows.register_window(QLatin1String(window_names::ADVANCED_DEMUCS), factory<AdvancedDemucsWindow>());
    windows.register_window(QLatin1String(window_names::ADVANCED_ENSEMBLE), factory<EnsembleOptionsWindow>());
    windows.register_window(QLatin1String(window_names::ADVANCED_ALIGN), factory<AlignOptionsWindow>());
    windows.register_window(QLatin1String(window_names::HELP), factory<HelpWindow>());

    MainWindow& main = windows.main_window();
    WindowServices& s = main.services();
    WindowCoordinator* w = &windows;
    // "Download More Models": the settings window on its "Download Center" tab (the open
    // one when there is one)
    s.open_download_center = [w] {
        // When check_is_menu_settings_open yields no window, the hook does nothing.
        if (auto* settings = check_is_menu_settings_open(*w)) settings->select_tab(SettingsWindow::DownloadTab);
    };
    s.open_additional_settings = [w] {
        if (auto* settings = check_is_menu_settings_open(*w))
            settings->select_tab(SettingsWindow::AdditionalTab);
    };
    s.open_save_settings_dialog = [&main] { pop_up_save_current_settings(main); };
    s.open_save_ensemble_dialog = [&main] { pop_up_save_ensemble(main); };
}

}  // namespace snx::gui
