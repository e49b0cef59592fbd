#include "gui/windows.h"

#include "gui/window_coordinator.h"

namespace snx::gui {

void register_standard_windows(WindowCoordinator& windows) {
    // one line per window kind: windows.register_window(name, factory)
    windows.fill_services();
}

}  // namespace snx::gui
