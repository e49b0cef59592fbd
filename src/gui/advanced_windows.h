#pragma once
// The advanced option windows: "Advanced Tarn Options", "Advanced MDX-Net Options",
// "Advanced Demucs Options", the ensemble options and the align tool options, and the tab
// set the first three share (menu_tab_control). UI thread only.

#include <QTabWidget>

#include <functional>
#include <string>

#include "gui/child_window.h"

class QCheckBox;
class QLabel;

namespace snx::ui {
class ComboBoxMenu;
class ComboBoxEditableMenu;
}  // namespace snx::ui

namespace snx::gui {

class DeletionList;
class WindowCoordinator;

// The tab set of an advanced window: "Settings Guide" and "Secondary Model", plus
// "Pre-process Model" (Demucs) or "MDXNET23 Only Options" (MDX-Net). The model tabs are
// filled the first time they are selected; "Updating model lists..." shows while they fill.
class AdvancedTabs : public QTabWidget {
    Q_OBJECT
public:
    using Filler = std::function<void(QWidget* tab)>;

    AdvancedTabs(QWidget* parent, bool demucs, bool mdx, Filler secondary, Filler pre_proc);

    QWidget* settings_tab() const { return settings_; }
    QWidget* secondary_tab() const { return secondary_; }
    QWidget* pre_proc_tab() const { return pre_proc_; }   // Demucs only
    QWidget* mdx23_tab() const { return mdx23_; }         // MDX-Net only
    bool secondary_filled() const { return secondary_filled_; }
    bool pre_proc_filled() const { return pre_proc_filled_; }

private:
    void fill(QWidget* tab, const Filler& filler, bool& filled);

    QWidget* settings_ = nullptr;
    QWidget* secondary_ = nullptr;
    QWidget* pre_proc_ = nullptr;
    QWidget* mdx23_ = nullptr;
    Filler secondary_filler_, pre_proc_filler_;
    bool secondary_filled_ = false;
    bool pre_proc_filled_ = false;
};

// menu_tab_control: the tab set of `window` for the secondary models of `method`
// ("Tarn Arc", "MDX-Net", "Demucs").
AdvancedTabs* menu_tab_control(ChildWindow& window, const std::string& method, bool demucs, bool mdx);

// Base of the advanced windows: buttons every one of them has.
class AdvancedWindow : public ChildWindow {
    Q_OBJECT
public:
    AdvancedWindow(MainWindow& main, WindowCoordinator& windows, const QString& title);

    // "Back to Main Menu": closes this window and opens the settings window.
    void back_to_main_menu();

protected:
    WindowCoordinator& windows() const { return windows_; }
    QWidget* back_button(QWidget* parent);
    QWidget* close_button(QWidget* parent);
    QWidget* vocal_splitter_button(QWidget* parent);
    QWidget* models_folder_button(QWidget* parent, const char* folder);
    QWidget* clear_cache_button(QWidget* parent, const std::string& network);

private:
    WindowCoordinator& windows_;
};

class AdvancedTarnWindow : public AdvancedWindow {
    Q_OBJECT
public:
    AdvancedTarnWindow(MainWindow& main, WindowCoordinator& windows);
    AdvancedTabs* tabs() const { return tabs_; }

private:
    AdvancedTabs* tabs_ = nullptr;
};

class AdvancedMdxWindow : public AdvancedWindow {
    Q_OBJECT
public:
    AdvancedMdxWindow(MainWindow& main, WindowCoordinator& windows);
    AdvancedTabs* tabs() const { return tabs_; }

private:
    AdvancedTabs* tabs_ = nullptr;
};

class AdvancedDemucsWindow : public AdvancedWindow {
    Q_OBJECT
public:
    AdvancedDemucsWindow(MainWindow& main, WindowCoordinator& windows);
    AdvancedTabs* tabs() const { return tabs_; }

private:
    AdvancedTabs* tabs_ = nullptr;
};

class EnsembleOptionsWindow : public AdvancedWindow {
    Q_OBJECT
public:
    EnsembleOptionsWindow(MainWindow& main, WindowCoordinator& windows);
    DeletionList* saved_ensembles_list() const { return saved_ensembles_; }

private:
    DeletionList* saved_ensembles_ = nullptr;
};

class AlignOptionsWindow : public AdvancedWindow {
    Q_OBJECT
public:
    AlignOptionsWindow(MainWindow& main, WindowCoordinator& windows);
};

}  // namespace snx::gui
