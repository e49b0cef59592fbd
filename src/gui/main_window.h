#pragma once
// The main window: banner, input and output choosers, the options region laid out per
// process method, the Start, Stop and Settings buttons, the console and the progress bar.
// It owns the live settings (one observable value per key, bound to its control), the
// model menus, the error log text and the run controller.
//
// Threads: everything here runs on the UI thread. A run's worker reaches the window only
// through the RunHooks it is given, which post to the UI thread (and wait for the answer
// where the worker needs one: the failure dialog and model questions). The worker never
// touches a widget.

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/batch_plan.h"
#include "core/error_report.h"
#include "core/model_definitions.h"
#include "core/model_menus.h"
#include "core/settings.h"
#include "core/settings_ops.h"
#include "driver/audio_tools.h"
#include "driver/batch_driver.h"
#include "gui/main_options.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QThread;

namespace snx::ui {
class ComboBoxMenu;
class ComboBoxEditableMenu;
class ThreadSafeConsole;
}  // namespace snx::ui

namespace snx::gui {

// What the window asks of the system and of windows built elsewhere. Unset members get
// the native behaviour from default_services(); tests replace them (file pickers, dialogs,
// the screen, the GPU).
struct WindowServices {
    // Native dialogs: a multi-file, a single-file and a folder picker (title, start folder);
    // an empty answer is a cancel.
    std::function<QStringList(const QString& title, const QString& dir)> pick_files;
    std::function<QString(const QString& title, const QString& dir)> pick_file;
    std::function<QString(const QString& title, const QString& dir)> pick_folder;
    std::function<void(const QString& title, const QString& text)> show_error;
    std::function<bool(const QString& title, const QString& text)> ask_yes_no;
    // Opens a folder or file with the system's default handler.
    std::function<void(const QString& path)> open_in_system;
    // Height of the primary screen in pixels, none when it cannot be told.
    std::function<std::optional<int>()> screen_height;
    std::function<bool()> gpu_available;
    // Ask gpu_available on a background thread once the window is shown (it may load the
    // engines); until the answer arrives the GPU box is left as stored.
    bool probe_gpu_in_background = false;
    std::function<void()> release_gpu;
    std::function<StorageCheck()> storage_check;
    // Runs one job of a run (on the worker).
    JobRunner run_job;
    // What the engines offer their jobs; none when that cannot be told (the start then
    // leaves the features to the run).
    std::function<std::optional<EngineOffer>()> engine_offer;
    // The operations of the audio tools (on the worker; may load the engines).
    std::function<AudioToolOps()> audio_tool_ops;
    // The parameter dialogs of an unrecognised model (on the UI thread): the confirmed
    // parameter object, none when cancelled. The model dialogs when unset.
    std::function<std::optional<ModelJson>(const std::string& hash)> pop_up_tarn_param;
    std::function<std::optional<ModelJson>(const std::string& hash, const std::filesystem::path& model)>
        pop_up_mdx_model;
    // What an MDX-Net model file says about its geometry; the engine module's reader when
    // unset.
    std::function<MdxFileInfo(const std::filesystem::path& model)> mdx_file_info;
    // Other windows; nothing happens while they are unset.
    std::function<void()> open_error_log_window;
    std::function<void()> open_settings_window;
    // The settings window on its "Additional Settings" tab (the main context menu).
    std::function<void()> open_additional_settings;
    std::function<void()> open_download_center;
    std::function<void(const QString& method)> open_advanced_settings;
    std::function<void()> open_align_settings;
    std::function<void()> open_inputs_window;
    std::function<void()> open_dual_batch_window;
    std::function<void()> open_save_ensemble_dialog;
    std::function<void()> open_save_settings_dialog;
    std::function<bool()> settings_window_open;
    // The online refresh of the model tables at start-up.
    std::function<void()> online_data_refresh;
    // Plays a chime and returns when it has played (called on the worker).
    std::function<void(const std::filesystem::path& wav)> play_chime;
};

// The native behaviour for every member of `s` left unset.
WindowServices default_services(WindowServices s = {});

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int TICK_MS = 600;

    // `base` is the application base folder; `loaded` the settings read at start-up.
    explicit MainWindow(std::filesystem::path base, SettingsMap loaded = DEFAULT_DATA(),
                        WindowServices services = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    Settings& settings() { return settings_; }
    ErrorLog& error_log() { return error_log_; }
    // The hooks to the system and to other windows; the window coordinator fills the
    // latter after construction.
    WindowServices& services() { return services_; }
    const std::filesystem::path& base() const { return base_; }
    ModelMenus& menus() { return *menus_; }
    ui::ThreadSafeConsole* command_Text() const { return console_; }
    const SizeValues& sizes() const { return sizes_; }

    // ---- operations other windows call -----------------------------------------------
    void update_main_widget_states();
    void update_inputPaths();
    void check_dual_paths(bool fill = false);
    // Sets one dual input from `path`, or from a single-file dialog when it is empty.
    void select_audiofile(const QString& path = {}, bool primary = true);
    void conversion_Button_enable();
    void conversion_Button_disable(const QString& text);
    void is_gpu_conversion_Disable();
    void is_gpu_conversion_Enable();
    void help_hints(QWidget* control, const QString& text);
    void update_checkbox_text();

    // ---- buttons and timers ------------------------------------------------------------
    // "Start Processing": the checks, then the worker. Returns whether a run started.
    bool process_initialize();
    // Starts an audio-tools run (the start checks passed).
    bool process_tool_initialize(const SettingsMap& snapshot, const std::vector<std::string>& inputs);
    void confirm_stop_process();
    // The 600 ms tick.
    void tick();
    // "Select Input", "Select Output" and the folder buttons.
    void select_input();
    void select_output();
    void open_input_folder();
    void open_output_folder();
    // Dropped paths (as the drop extension delivers them) on the window or the output area.
    void drop_inputs(const QStringList& paths);
    void drop_output(const QStringList& paths);

    // ---- state -------------------------------------------------------------------------
    bool is_process_running() const { return controller_.thread_check(); }
    bool root_ready() const { return root_ready_; }
    bool gpu_available() const { return gpu_available_; }
    QString start_button_text() const;
    bool start_button_enabled() const;
    int progress_value() const;
    RunState run_state() const;
    // Names of the options-region controls currently in view (captions excluded).
    QStringList controls_in_view() const;
    QWidget* control(const QString& name) const;
    QString first_audio_caption() const;
    QString second_audio_caption() const;
    QString sample_mode_caption() const;
    // The dual batch list as pairs.
    std::vector<std::pair<std::string, std::string>> dual_batch() const;
    void set_dual_batch(const std::vector<std::pair<std::string, std::string>>& pairs);
    // The main context menu's state right now.
    void show_main_context_menu(const QPoint& global_pos);
    // A child window that follows the main window: whenever the main window moves or is
    // resized (not on macOS) it is centred over it again; closed and deleted ones drop out.
    void add_follower(QWidget* window);
    void centre_over(QWidget* window) const;
    // The same for a window just resized to `size` (its frame geometry follows later).
    void centre_over(QWidget* window, QSize size) const;

signals:
    // The Start button's text and the progress value changed (UI thread).
    void start_text_changed(const QString& text);
    void progress_changed(int value);

protected:
    void closeEvent(QCloseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void showEvent(QShowEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    struct Labelled {
        QLabel* caption = nullptr;
        QWidget* control = nullptr;
    };

    // construction (main_window.cpp)
    void fill_main_frame();
    void build_file_paths(QWidget* region);
    void build_options(QWidget* region);
    void bind_widgets();
    ui::ComboBoxEditableMenu* make_editable(const EditableField& f, const QString& name);
    ui::ComboBoxMenu* make_menu(const QStringList& values, const QString& value, const QString& name);
    QLabel* make_caption(const QString& text);
    QCheckBox* make_check(const QString& text, const QString& name);
    Labelled labelled(const QString& caption, QWidget* control);

    // layout (main_window.cpp)
    void hide_all_options();
    void place(QWidget* w, double col, double row, double rows = 1.0, int extra_height = 0);
    void place(const Labelled& l, int col, int row);
    void place_across(const Labelled& l, int third, double caption_row, double control_row);
    void lay_out_audio_tool(const std::string& tool);
    void lay_out_mdx_slots();
    void render_menus();

    // inputs and actions (main_window_inputs.cpp)
    void set_inputs(const std::vector<std::string>& chosen);
    void set_export_path(const QString& folder);
    void dual_entry_clicked(bool primary);
    void dual_entry_menu(bool primary, const QPoint& global_pos);
    void open_dual_folder(bool primary);
    QString start_folder() const;
    void with_dialog_foreground(const std::function<void()>& fn);

    // the run (main_window_run.cpp)
    RunHooks make_hooks();
    ModelQuestions make_questions();
    void post(std::function<void()> fn);
    bool post_and_wait(const std::function<bool()>& fn);
    void set_progress(double value);
    void set_start_text(const QString& text);

    std::filesystem::path base_;
    WindowServices services_;
    SizeValues sizes_;
    Settings settings_;
    ErrorLog error_log_;
    std::unique_ptr<ModelMenus> menus_;
    BatchController controller_;
    QTimer tick_timer_;
    bool gpu_available_ = false;
    bool gpu_known_ = false;
    QThread* gpu_probe_ = nullptr;
    void gpu_probed(bool available);
    bool root_ready_ = false;
    std::atomic<bool> closing_{false};
    std::atomic<bool> clear_gpu_{false};
    bool is_download_running_ = false;
    std::uint64_t rendered_revision_ = ~0ull;
    std::uint64_t rendered_menus_revision_ = ~0ull;
    std::uint64_t rendered_saved_revision_ = ~0ull;
    bool rendering_ = false;

    // regions
    QLabel* banner_ = nullptr;
    QWidget* file_paths_ = nullptr;
    QWidget* options_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* settings_button_ = nullptr;
    ui::ThreadSafeConsole* console_ = nullptr;
    QProgressBar* progress_ = nullptr;
    // file paths
    QPushButton* select_input_ = nullptr;
    QLineEdit* input_entry_ = nullptr;
    QPushButton* input_folder_button_ = nullptr;
    QPushButton* select_output_ = nullptr;
    QLineEdit* output_entry_ = nullptr;
    QPushButton* output_folder_button_ = nullptr;
    // options
    std::vector<QRadioButton*> format_buttons_;
    std::map<QString, Labelled> labelled_;     // by control name
    std::map<QString, QWidget*> singles_;      // check boxes, entries, buttons by name
    std::vector<QWidget*> movable_;            // everything update_main_widget_states moves
    QListWidget* ensemble_list_ = nullptr;
    QLabel* ensemble_list_caption_ = nullptr;
    QLabel* first_caption_ = nullptr;
    QLabel* second_caption_ = nullptr;
    QLineEdit* first_entry_ = nullptr;
    QLineEdit* second_entry_ = nullptr;
    QPushButton* first_folder_ = nullptr;
    QPushButton* second_folder_ = nullptr;
    QCheckBox* gpu_box_ = nullptr;
    QCheckBox* sample_mode_box_ = nullptr;
    std::map<StemOnlyBox, QCheckBox*> stem_boxes_;
    std::vector<QPointer<QWidget>> followers_;
    void recentre_followers();
};

}  // namespace snx::gui
