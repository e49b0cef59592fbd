#pragma once
// The settings window ("Settings Guide") with its tabs "Settings Guide", "Additional
// Settings" and "Download Center", and the deletion list of saved items that it shares with
// the ensemble options window. UI thread only.

#include <QPointer>
#include <QStringList>

#include <filesystem>
#include <functional>

#include "gui/child_window.h"
#include "ui/combo_box.h"

class QLabel;
class QPushButton;
class QSlider;
class QTabWidget;

namespace snx::gui {

class DownloadCenterTab;
class WindowCoordinator;

// A read-only drop-down listing the saved items of a folder ("_" shown as spaces) under an
// initial text. Choosing a name asks for confirmation; on yes its file is deleted and the
// name leaves the list, then `deleted` runs. The list is read again each time it opens.
class DeletionList : public ui::ComboBoxMenu {
    Q_OBJECT
public:
    DeletionList(MainWindow& main, QWidget* parent, std::filesystem::path folder, const QString& initial_text,
                 std::function<void()> deleted);

    // deletion_list_fill: the folder's names now.
    void deletion_list_fill();
    // A name chosen from the list.
    void entry_chosen(const QString& name);
    QStringList entries() const;

    void showPopup() override;

private:
    MainWindow& main_;
    std::filesystem::path folder_;
    QString initial_;
    std::function<void()> deleted_;
};

class SettingsWindow : public ChildWindow {
    Q_OBJECT
public:
    enum Tab { GuideTab = 0, AdditionalTab = 1, DownloadTab = 2 };

    SettingsWindow(MainWindow& main, WindowCoordinator& windows);
    ~SettingsWindow() override;

    QTabWidget* tabs() const { return tabs_; }
    void select_tab(Tab tab);

    // What the controls do (reachable for tests).
    void advanced_menu_chosen(const QString& entry);
    void reset_all_settings();
    void set_sample_clip(double position);
    QString sample_clip_text() const;
    DeletionList* saved_settings_list() const { return saved_settings_; }
    QPushButton* update_button() const { return update_button_; }
    QLabel* update_status() const { return update_status_; }
    DownloadCenterTab* download_center() const { return download_center_; }

protected:
    void on_close() override;

private:
    QWidget* build_settings_guide();
    QWidget* build_additional_settings();
    QWidget* build_download_center();
    void show_online_state();

    WindowCoordinator& windows_;
    QTabWidget* tabs_ = nullptr;
    DeletionList* saved_settings_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QLabel* update_status_ = nullptr;
    QSlider* sample_slider_ = nullptr;
    QLabel* sample_label_ = nullptr;
    DownloadCenterTab* download_center_ = nullptr;
    std::vector<QWidget*> frames_;
};

// menu_settings: opens the settings window anew, on "Additional Settings" or "Download
// Center" when asked. Returns it (null when it could not be opened).
SettingsWindow* menu_settings(WindowCoordinator& windows, bool select_tab_2 = false, bool select_tab_3 = false);
// check_is_menu_settings_open: opens the settings window unless it is open.
SettingsWindow* check_is_menu_settings_open(WindowCoordinator& windows);

}  // namespace snx::gui
