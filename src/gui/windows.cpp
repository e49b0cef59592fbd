/*
 * Registers the factory of each standard window with the coordinator and then calls fill_services.
 * fill_services must run last, because it connects hooks only for the names registered by then.
 */
#include "gui/windows.h"

#include "gui/download_center.h"
#include "gui/dual_batch_window.h"
#include "gui/error_log_window.h"
#include "gui/inputs_window.h"
#include "gui/manual_downloads.h"
#include "gui/option_windows.h"
#include "gui/window_coordinator.h"

namespace snx::gui {

void register_standard_windows(WindowCoordinator& windows) {
    // one line per window kind: windows.register_window(name, factory)
    windows.register_window(QLatin1String(MANUAL_DOWNLOADS_TITLE), [](MainWindow& m, WindowCoordinator&) {
        // Like every factory, this one places the window itself with menu_placement before handing
        // it to the coordinator.
        auto* w = new ManualDownloads(m);
        w->menu_placement();
        return w;
    });
    windows.register_window(QLatin1String(window_names::ERROR_LOG), menu_error_log);
    windows.register_window(QLatin1String(window_names::INPUTS), menu_view_inputs);
    windows.register_window(QLatin1String(window_names::DUAL_BATCH), menu_batch_dual);
    register_option_windows(windows);
    // Must follow every register_window call above, including those made by
    // register_option_windows.
    windows.fill_services();
}

}  // namespace snx::gui
