#pragma once
// The "Secondary Model" and "Pre-process Model" tabs of the advanced option windows,
// filled into a tab page the window provides (the first time the tab is shown). Their
// controls are bound both ways to the live settings. UI thread only.

#include <string>
#include <string_view>

class QWidget;

namespace snx::gui {

class MainWindow;

// The settings behind one method's secondary-model tab.
struct SecondaryModelSettings {
    // "Tarn Arc", "MDX-Net" or "Demucs" (or their menu names).
    static SecondaryModelSettings of(std::string_view process_method);

    std::string activate;   // <prefix>_is_secondary_model_activate
    // In the order the tab shows them: Vocals/Instrumental, Other/No Other, Bass/No Bass,
    // Drums/No Drums.
    std::string model[4];   // <prefix>_<kind>_secondary_model
    std::string scale[4];   // <prefix>_<kind>_secondary_model_scale
};

// Fills `tab` (an empty page) with the "Secondary Model" groups for one method.
void menu_secondary_model(QWidget* tab, MainWindow& main, const SecondaryModelSettings& settings);

// Fills `tab` (an empty page) with the "Pre-process Model" controls.
void menu_preproc_model(QWidget* tab, MainWindow& main);

}  // namespace snx::gui
