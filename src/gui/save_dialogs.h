#pragma once
// The modal dialogs that save the current settings ("Save Current Settings") and the
// current ensemble selection ("Save Current Ensemble") under a name. The caller waits until
// they close. UI thread only.

#include <QString>

#include <functional>

#include "gui/child_window.h"

class QLineEdit;
class QPushButton;

namespace snx::gui {

class NameDialog : public ChildWindow {
    Q_OBJECT
public:
    // `save` writes under the accepted name and returns an error text, empty on success.
    using Saver = std::function<QString(const QString& name)>;
    NameDialog(MainWindow& main, const QString& title, const QString& caption, Saver saver);

    QLineEdit* entry() const { return entry_; }
    // "Save": a name the rules accept is saved and the dialog closes; any other shows the
    // invalid-input tip and the dialog stays. Returns whether it was saved.
    bool save();
    bool tip_shown() const { return tip_shown_; }

private:
    QLineEdit* entry_ = nullptr;
    Saver saver_;
    std::function<void()> invalid_tip_;
    bool tip_shown_ = false;
};

// pop_up_save_current_settings: asks for a name and saves the current settings as
// gui_data/saved_settings/<name with spaces as _>.json; the saved name becomes the main
// window's saved-settings choice. Returns when the dialog has closed.
void pop_up_save_current_settings(MainWindow& main);
// The dialog itself, placed but not yet run (tests drive it before it closes).
NameDialog* make_save_settings_dialog(MainWindow& main);

// Saving the ensemble selection: with fewer than two models selected says so; otherwise
// asks for a name, writes gui_data/saved_ensembles/<name>.json and chooses it in the
// main window's saved-ensemble menu.
void pop_up_save_ensemble(MainWindow& main);
NameDialog* make_save_ensemble_dialog(MainWindow& main);

}  // namespace snx::gui
