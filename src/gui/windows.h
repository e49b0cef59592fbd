#pragma once
// The program's windows beside the main window, registered with a coordinator.

namespace snx::gui {

class WindowCoordinator;

// Registers every window this program has under its name, then connects the main
// window's hooks to them.
void register_standard_windows(WindowCoordinator& windows);

}  // namespace snx::gui
