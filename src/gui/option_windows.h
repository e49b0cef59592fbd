#pragma once
// Registers the settings window, the advanced option windows and the information guide with
// the window coordinator, and connects the main window's hooks for them (the Download
// Center, "Additional Settings", the save dialogs).

namespace snx::gui {

class WindowCoordinator;

void register_option_windows(WindowCoordinator& windows);

}  // namespace snx::gui
