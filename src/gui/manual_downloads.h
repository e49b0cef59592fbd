#pragma once
// The manual download window: the catalogue's models as links to open in the web browser
// and the folder each model belongs in, for users whose downloads fail inside the program.
// And the "Confirm Update" pop-up of the update button.

#include <QString>

#include <string>
#include <vector>

#include "core/download_catalogue.h"
#include "gui/child_window.h"

class QPushButton;
class QVBoxLayout;

namespace snx::gui {

struct UpdateChoice;

inline constexpr const char* SELECT_MODEL_TEXT = "Select Model";
inline constexpr const char* TARN_MODELS_MENU = "Tarn Models";
inline constexpr const char* MDX_MODELS_MENU = "MDX-Net Models";
inline constexpr const char* DEMUCS_MODELS_MENU = "Demucs Models";
inline constexpr const char* DOWNLOAD_LINKS_CAPTION = "Download Link(s)";
inline constexpr const char* OPEN_LINK_TEXT = "Open Link to Model";
inline constexpr const char* PLACEMENT_CAPTION = "Selected Model Placement Path";
inline constexpr const char* OPEN_MODEL_DIR_TEXT = "Open Model Directory";
inline constexpr const char* NO_CATALOGUE_TEXT = "No model list is available yet: connect once to fetch it.";

class ManualDownloads : public ChildWindow {
    Q_OBJECT
public:
    explicit ManualDownloads(MainWindow& main);

    // The entries offered, in menu order.
    const std::vector<ManualEntry>& entries() const { return entries_; }
    // Shows the links of one entry (as choosing it in the menu does).
    void choose(const QString& name);
    QPushButton* select_button() const { return select_; }
    // The link buttons now shown.
    std::vector<QPushButton*> link_buttons() const;
    QPushButton* folder_button() const { return folder_; }

private:
    std::vector<ManualEntry> entries_;
    QPushButton* select_ = nullptr;
    QWidget* link_area_ = nullptr;
    QVBoxLayout* link_layout_ = nullptr;
    QPushButton* folder_ = nullptr;
};

// The "Confirm Update" pop-up; `windows` adds the "Download Update in Application" box.
UpdateChoice confirm_update_window(MainWindow& main, bool windows);

}  // namespace snx::gui
