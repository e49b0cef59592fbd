#include "gui/windows.h"

#include "gui/download_center.h"
#include "gui/manual_downloads.h"
#include "gui/window_coordinator.h"

namespace snx::gui {

void register_standard_windows(WindowCoordinator& windows) {
    // one line per window kind: windows.register_window(name, factory)
    windows.register_window(QLatin1String(MANUAL_DOWNLOADS_TITLE), [](MainWindow& m, WindowCoordinator&) {
        auto* w = new ManualDownloads(m);
        w->menu_placement();
        return w;
    });
    windows.fill_services();
}

}  // namespace snx::gui
