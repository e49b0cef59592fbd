/*
 * Builds the settings child window as three tabs: a guide page of general controls, a page of
 * audio and process settings, and a download center tab. The constructor builds the pages in
 * order, then ties the download center's online state to the update button and status label, and
 * disables the first two tabs while a download runs. Most controls come from helper makers that
 * take a settings key from the main window's settings store. The sample-clip slider writes its own
 * key and registers a callback through on_settings to re-read it. DeletionList is a combo box that
 * lists saved settings in a folder and deletes a chosen entry after a yes/no question, and the
 * free functions at the end open the window through the window coordinator.
 */
#include "gui/settings_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/constants.h"
#include "core/settings_ops.h"
#include "core/startup.h"
#include "gui/download_center.h"
#include "gui/main_window.h"
#include "gui/model_dialogs.h"
#include "gui/setting_bindings.h"
#include "gui/settings_rules.h"
#include "gui/settings_texts.h"
#include "gui/window_coordinator.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;
using ui::qlist;
using ui::qstr;
using ui::to_std;

namespace {

// Puts a Message's title and text to the user as a yes/no question through the main window's
// services and returns the answer.
bool ask(MainWindow& main, const Message& m) { return main.services().ask_yes_no(qstr(m.title), qstr(m.text)); }

// A tab page: a frame with the windows' 20-pixel border, its controls stacked and centred.
QWidget* page(QWidget* window, QVBoxLayout*& layout) {
    auto* w = new QWidget(window);
    // With auto-fill on, the page paints its palette background instead of letting the tab widget
    // show through.
    w->setAutoFillBackground(true);
    layout = stacked_layout(w);
    return w;
}

}  // namespace

// ---- deletion list -------------------------------------------------------------------------------

DeletionList::DeletionList(MainWindow& main, QWidget* parent, std::filesystem::path folder,
                           const QString& initial_text, std::function<void()> deleted)
    : ui::ComboBoxMenu(parent, {}, {}, {}, 185, false, {}, control_chars(ControlWidth::Combo)),
      main_(main),
      folder_(std::move(folder)),
      initial_(initial_text),
      deleted_(std::move(deleted)) {
    setFont(ui::main_font(FontSize::F2));
    deletion_list_fill();
    // Choosing an entry hands its text to entry_chosen.
    command([this](const QString& name) { entry_chosen(name); });
}

// Rebuilds the items from the names the free function reports for folder_, then shows initial_ so
// the box reads as a prompt rather than as a chosen entry.
void DeletionList::deletion_list_fill() {
    clear();
    // The gui:: qualifier calls the free function of the same name, not this member.
    for (const auto& name : gui::deletion_list_fill(folder_)) addItem(QString::fromStdString(name));
    set_value(initial_);
}

// Returns the current item texts in list order.
QStringList DeletionList::entries() const {
    QStringList out;
    for (int i = 0; i < count(); ++i) out << itemText(i);
    return out;
}

// Empty text and the prompt text are ignored, so returning the box to the prompt never starts a
// deletion.
void DeletionList::entry_chosen(const QString& name) {
    if (name.isEmpty() || name == initial_) return;
    // confirm_deletion_entry asks through ask(). Only when it returns true is the item removed and
    // deleted_ called.
    if (confirm_deletion_entry(folder_, to_std(name), [this](const Message& m) { return ask(main_, m); })) {
        // findText gives -1 when the name is no longer listed, and the removal is then skipped.
        const int i = findText(name, Qt::MatchExactly);
        if (i >= 0) removeItem(i);
        // deleted_ may be an empty std::function, so it is tested before the call.
        if (deleted_) deleted_();
    }
    // Deleted or declined, the box always goes back to the prompt.
    set_value(initial_);
}

void DeletionList::showPopup() {
    // saved items come and go while the window is open
    deletion_list_fill();
    // The base popup opens after the refill, so it shows the fresh list.
    ui::ComboBoxMenu::showPopup();
}

// ---- settings window ------------------------------------------------------------------------------

SettingsWindow::SettingsWindow(MainWindow& main, WindowCoordinator& windows)
    : ChildWindow(main, {qstr(texts::SETTINGS_GUIDE), false, /*help_hints_entry=*/true}), windows_(windows) {
    // The outer layout has no margins, so the tab widget fills the whole window.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setFont(ui::main_font(FontSize::S2));
    outer->addWidget(tabs_);
    tabs_->addTab(build_settings_guide(), qstr(texts::SETTINGS_GUIDE));
    tabs_->addTab(build_additional_settings(), qstr(texts::ADDITIONAL_SETTINGS));
    tabs_->addTab(build_download_center(), qstr(texts::DOWNLOAD_CENTER));
    // frames_ holds the pages in tab order for menu_placement.
    for (int i = 0; i < tabs_->count(); ++i) frames_.push_back(tabs_->widget(i));
    // the first two tabs wait while a download runs
    connect(download_center_, &DownloadCenterTab::download_running_changed, this, [this](bool running) {
        tabs_->setTabEnabled(GuideTab, !running);
        tabs_->setTabEnabled(AdditionalTab, !running);
    });
    // download_center_ is set by build_download_center, and update_button_ and update_status_ by
    // build_settings_guide. The tabs must therefore be built before this point, or the wiring
    // below would use null pointers.
    OnlineState& online = download_center_->state();
    // The signal reports only later changes, so the starting enabled state is read from the online
    // state here.
    tabs_->setTabEnabled(GuideTab, online.settings_tabs_enabled());
    tabs_->setTabEnabled(AdditionalTab, online.settings_tabs_enabled());
    connect(&online, &OnlineState::changed, this, [this] { show_online_state(); });
    // Using &online as the connection context ends the connection if the state object is
    // destroyed, because the lambda holds it by reference.
    connect(update_button_, &QPushButton::clicked, &online, [&online] { online.pop_up_update_confirmation(); });
    // Fills the button and status texts once, before any change signal arrives.
    show_online_state();
    menu_placement(frames_);
}

SettingsWindow::~SettingsWindow() = default;

// Tab is cast straight to an index, so its values must match the order in which the tabs are added
// in the constructor.
void SettingsWindow::select_tab(Tab tab) { tabs_->setCurrentIndex(int(tab)); }

QWidget* SettingsWindow::build_settings_guide() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(this, l);
    MainWindow& main = main_window();
    // All buttons on this page share one width in characters.
    const int button_chars = control_chars(ControlWidth::SettingsButton);

    add_centred(l, make_title(qstr(texts::GENERAL_MENU), w));
    add_centred(l, make_caption(qstr(texts::ADDITIONAL_MENUS), w));
    auto* advanced = new ui::ComboBoxMenu(w, qlist(texts::ADVANCED_MENU_ENTRIES), qstr(texts::CHOOSE_ADVANCED_MENU),
                                          {}, 185, false, {}, control_chars(ControlWidth::Combo));
    advanced->setObjectName(QStringLiteral("advanced_menu"));
    advanced->setFont(ui::main_font(FontSize::F2));
    // The prompt is shown as the value, and advanced_menu_chosen ignores it.
    advanced->set_value(qstr(texts::CHOOSE_ADVANCED_MENU));
    advanced->command([this](const QString& entry) { advanced_menu_chosen(entry); });
    add_centred(l, advanced);

    add_centred(l, make_setting_check(main, w, qstr(texts::ENABLE_HELP_HINTS), "help_hints_var", {},
                                      control_chars(ControlWidth::HelpHintCheck)));

    auto* open_dir = make_button(w, qstr(texts::OPEN_APPLICATION_DIRECTORY), button_chars);
    connect(open_dir, &QPushButton::clicked, this, [this] {
        // Opens the application's base folder with the system's handler.
        main_window().services().open_in_system(QString::fromStdString(main_window().base().string()));
    });
    add_centred(l, open_dir);
    auto* reset = make_button(w, qstr(texts::RESET_ALL_SETTINGS), button_chars);
    reset->setObjectName(QStringLiteral("reset_all"));
    connect(reset, &QPushButton::clicked, this, [this] { reset_all_settings(); });
    add_centred(l, reset);
    // The restart button exists only on platforms whose flag asks for it.
    if (platform().show_restart_button) {
        auto* restart = make_button(w, qstr(texts::RESTART_APPLICATION), button_chars);
        connect(restart, &QPushButton::clicked, this, [this] {
            MainWindow& m = main_window();
            if (!ask(m, RESTART_CONFIRMATION)) return;
            // Saves the values for a restart. A refusal is shown with its own title and text, and
            // a failure string is shown under the restart title. The application exits with code 0
            // only when the save asks for a restart and a new instance starts. Otherwise the
            // current instance keeps running.
            const SaveResult r = save_values(m.settings(), m.base(), m.run_state(), true, /*is_restart=*/true);
            if (r.refusal) {
                m.services().show_error(qstr(r.refusal->title), qstr(r.refusal->text));
                return;
            }
            if (r.failure) {
                m.services().show_error(qstr(texts::RESTART_APPLICATION), QString::fromStdString(*r.failure));
                return;
            }
            if (r.restart && start_new_instance(m.base())) QCoreApplication::exit(0);
        });
        add_centred(l, restart);
    }

    auto* delete_title = make_title(qstr(texts::DELETE_USER_SAVED_SETTING), w);
    window_help_hint(main, delete_title, texts::DELETE_YOUR_SETTINGS_HELP);
    add_centred(l, delete_title);
    // The list covers base/SAVED_SETTINGS. After a deletion the callback refreshes the available
    // models and resets the saved-settings selection to CHOOSE_OPTION.
    saved_settings_ = new DeletionList(main, w, main.base() / layout::SAVED_SETTINGS,
                                       qstr(texts::SELECT_SAVED_SETTING), [this] {
                                           ModelMenus& menus = main_window().menus();
                                           menus.update_available_models();
                                           menus.selection_action_saved_settings(std::string(CHOOSE_OPTION));
                                       });
    saved_settings_->setObjectName(QStringLiteral("saved_settings_list"));
    window_help_hint(main, saved_settings_, texts::DELETE_YOUR_SETTINGS_HELP);
    add_centred(l, saved_settings_);

    add_centred(l, make_title(qstr(texts::APPLICATION_UPDATES), w));
    update_button_ = make_button(w, qstr(texts::CHECK_FOR_UPDATES), button_chars);
    update_button_->setObjectName(QStringLiteral("update_button"));
    add_centred(l, update_button_);
    update_status_ = new QLabel(qstr(texts::LOADING_VERSION_INFO), w);
    update_status_->setObjectName(QStringLiteral("update_status"));
    update_status_->setFont(ui::main_font(FontSize::S4));
    update_status_->setAlignment(Qt::AlignCenter);
    update_status_->setFrameStyle(QFrame::Panel | QFrame::Raised);
    update_status_->setLineWidth(2);
    // The status label's text takes the theme's accent colour, inside a 2-pixel ridge border.
    update_status_->setStyleSheet(QStringLiteral("QLabel { color: %1; border: 2px ridge #3a3a3c; padding: 2px; }")
                                      .arg(QLatin1String(ui::colours::ACCENT)));
    // The minimum width counts widths of the '0' glyph: 35 on Linux, 32 elsewhere. If '0' is 8
    // pixels wide, Linux gets 280 pixels.
    const int status_chars = platform().os == OsKind::Linux ? 35 : 32;
    update_status_->setMinimumWidth(update_status_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * status_chars);
    add_centred(l, update_status_);

    auto* close = make_button(w, qstr(CLOSE_WINDOW_TEXT), button_chars);
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });
    add_centred(l, close);
    // the page's buttons form one column of one width
    std::vector<QWidget*> buttons;
    // Collects the page's QPushButton children, including the restart button when it exists. Combo
    // boxes, labels and checks are not buttons, so equal_widths leaves them alone.
    for (QPushButton* b : w->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) buttons.push_back(b);
    equal_widths(buttons);
    return w;
}

QWidget* SettingsWindow::build_additional_settings() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(this, l);
    MainWindow& main = main_window();
    const int check_chars = control_chars(ControlWidth::GeneralSettings);

    auto* format_title = make_title(qstr(texts::AUDIO_FORMAT_SETTINGS), w);
    // The title is at least 20 widths of '0' wide.
    format_title->setMinimumWidth(format_title->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 20);
    add_centred(l, format_title);
    // The captions sit in row 0 and their menus in row 1. WAV type is column 0 and MP3 bitrate is
    // column 1.
    auto* formats = new QGridLayout;
    formats->addWidget(make_caption(qstr(texts::WAV_TYPE), w), 0, 0);
    formats->addWidget(make_caption(qstr(texts::MP3_BITRATE), w), 0, 1);
    formats->addWidget(make_setting_menu(main, w, qlist(WAVE_TYPE_OPTIONS), "wav_type_set", {},
                                         control_chars(ControlWidth::OptionMenu)),
                       1, 0);
    formats->addWidget(make_setting_menu(main, w, qlist(MP3_BIT_RATES), "mp3_bit_set", {},
                                         control_chars(ControlWidth::OptionMenu)),
                       1, 1);
    l->addLayout(formats);

    add_centred(l, make_title(qstr(texts::GENERAL_PROCESS_SETTINGS), w));
    // Each row holds the check's label, its settings key and its help text. The checks appear in
    // one column in this order.
    const std::tuple<std::string_view, const char*, std::string_view> boxes[] = {
        {texts::SETTINGS_TEST_MODE, "is_testing_audio", texts::IS_TESTING_AUDIO_HELP},
        {texts::MODEL_TEST_MODE, "is_add_model_name", texts::IS_MODEL_TESTING_AUDIO_HELP},
        {texts::GENERATE_MODEL_FOLDER, "is_create_model_folder", texts::IS_CREATE_MODEL_FOLDER_HELP},
        {texts::ACCEPT_ANY_INPUT, "is_accept_any_input", texts::IS_ACCEPT_ANY_INPUT_HELP},
        {texts::NOTIFICATION_CHIMES, "is_task_complete", texts::IS_TASK_COMPLETE_HELP},
        {texts::NORMALIZE_OUTPUT, "is_normalization", texts::IS_NORMALIZATION_HELP},
        {texts::FAST_PRECISION, "is_fast_precision", texts::IS_FAST_PRECISION_HELP}};
    std::vector<QWidget*> checks;
    for (const auto& [text, key, help] : boxes) checks.push_back(make_setting_check(main, w, qstr(text), key, help, check_chars));
    add_check_column(l, checks);

    const int button_chars = control_chars(ControlWidth::SettingsButton);
    auto* defaults = make_button(w, qstr(texts::CHANGE_MODEL_DEFAULTS), button_chars);
    defaults->setObjectName(QStringLiteral("change_model_defaults"));
    connect(defaults, &QPushButton::clicked, this, [this] { pop_up_change_model_defaults(main_window(), this); });
    add_centred(l, defaults);
    auto* splitter = make_button(w, qstr(texts::VOCAL_SPLITTER_OPTIONS), button_chars);
    splitter->setObjectName(QStringLiteral("vocal_splitter_options"));
    connect(splitter, &QPushButton::clicked, this, [this] { pop_up_set_vocal_splitter(main_window(), this); });
    add_centred(l, splitter);
    // Only these two buttons share a width on this page.
    equal_widths({defaults, splitter});

    // The GPU device menu appears only off macOS and only when the main window reports a GPU.
    if (platform().os != OsKind::MacOS && main.gpu_available()) {
        auto* gpu_title = make_title(qstr(texts::GPU_DEVICE), w);
        window_help_hint(main, gpu_title, texts::IS_CUDA_SELECT_HELP);
        add_centred(l, gpu_title);
        add_centred(l, make_setting_menu(main, w, qlist(texts::CUDA_DEVICES), "cuda_set", texts::IS_CUDA_SELECT_HELP,
                                         control_chars(ControlWidth::OptionMenu)));
    }

    add_centred(l, make_title(qstr(texts::MODEL_SAMPLE_MODE_SETTINGS), w));
    add_centred(l, make_caption(qstr(texts::SAMPLE_CLIP_DURATION), w));
    sample_label_ = new QLabel(w);
    sample_label_->setObjectName(QStringLiteral("sample_clip_label"));
    sample_label_->setFont(ui::main_font(FontSize::S2));
    sample_label_->setAlignment(Qt::AlignCenter);
    add_centred(l, sample_label_);
    sample_slider_ = new QSlider(Qt::Horizontal, w);
    sample_slider_->setObjectName(QStringLiteral("sample_clip_slider"));
    sample_slider_->setRange(SAMPLE_CLIP_MIN_S, SAMPLE_CLIP_MAX_S);
    // the keys move by the rounding step: a step of one second would be rounded back
    sample_slider_->setSingleStep(SAMPLE_CLIP_STEP_S);
    // Page Up and Page Down move by two rounding steps.
    sample_slider_->setPageStep(2 * SAMPLE_CLIP_STEP_S);
    sample_slider_->setMinimumWidth(250);
    l->addWidget(sample_slider_);
    // Reads the stored duration and falls back to the minimum if the lookup or integer conversion
    // throws. Slider signals are blocked while it moves the slider, so valueChanged does not write
    // the value straight back through set_sample_clip.
    auto show_duration = [this] {
        int seconds = SAMPLE_CLIP_MIN_S;
        try {
            seconds = int(main_window().settings().get("model_sample_mode_duration").integer());
        } catch (const std::exception&) {
        }
        sample_label_->setText(QString::fromStdString(sample_clip_label(seconds)));
        const QSignalBlocker block(sample_slider_);
        sample_slider_->setValue(seconds);
    };
    // Registers show_duration for changes to the duration key, with the slider as context.
    on_settings(main.settings(), sample_slider_, {"model_sample_mode_duration"}, show_duration);
    // Each slider move goes through set_sample_clip, which rounds and stores the value.
    connect(sample_slider_, &QSlider::valueChanged, this, [this](int v) { set_sample_clip(v); });
    return w;
}

QWidget* SettingsWindow::build_download_center() {
    // resets the download progress and starts a user-requested online check
    download_center_ = new DownloadCenterTab(main_window(), this);
    download_center_->setObjectName(QStringLiteral("download_center"));
    download_center_->setAutoFillBackground(true);
    return download_center_;
}

// Copies the button text and status text from the online state. It runs at construction and on
// each changed signal.
void SettingsWindow::show_online_state() {
    const OnlineState& online = download_center_->state();
    update_button_->setText(online.update_button_text());
    update_status_->setText(online.version_status());
}

void SettingsWindow::advanced_menu_chosen(const QString& entry) {
    // Picking the prompt or an empty entry does nothing.
    if (entry.isEmpty() || entry == qstr(texts::CHOOSE_ADVANCED_MENU)) return;
    // the settings window goes first: the window chosen takes its place
    WindowCoordinator& windows = windows_;
    close_window();
    windows.check_is_menu_open(entry);
}

void SettingsWindow::reset_all_settings() {
    MainWindow& m = main_window();
    // Passes whether a process is running, and a question callback, to the free reset function.
    const ResetOutcome r = gui::reset_all_settings(m.settings(), m.is_process_running(),
                                                   [&m](const Message& q) { return ask(m, q); });
    if (r.refusal) {
        m.services().show_error(qstr(r.refusal->title), qstr(r.refusal->text));
        return;
    }
    // A declined reset leaves the main window untouched. A completed reset refreshes its widget
    // states and checkbox text.
    if (!r.reset) return;
    m.update_main_widget_states();
    m.update_checkbox_text();
}

void SettingsWindow::set_sample_clip(double position) {
    // sample_clip_seconds turns the slider position into rounded seconds. The rounded value is
    // stored, the label is updated, and the slider snaps to it with signals blocked, so the snap
    // does not call this function again.
    const int seconds = sample_clip_seconds(position);
    main_window().settings().set("model_sample_mode_duration", seconds);
    sample_label_->setText(QString::fromStdString(sample_clip_label(seconds)));
    if (sample_slider_->value() != seconds) {
        const QSignalBlocker block(sample_slider_);
        sample_slider_->setValue(seconds);
    }
}

// Returns the label exactly as it is shown.
QString SettingsWindow::sample_clip_text() const { return sample_label_->text(); }

void SettingsWindow::on_close() {
    // closing stops a running download and forgets the chosen list
    download_center_->stop_download();
    // An empty string clears the selected architecture in the online state.
    download_center_->state().select_arch(QString());
}

// ---- opening ---------------------------------------------------------------------------------

SettingsWindow* menu_settings(WindowCoordinator& windows, bool select_tab_2, bool select_tab_3) {
    // Opens the settings window or brings it forward. If the result is not a SettingsWindow the
    // cast yields null and no tab is chosen. When both flags are set, the download tab wins
    // because it is selected last.
    auto* w = qobject_cast<SettingsWindow*>(windows.check_is_menu_open(QLatin1String(window_names::SETTINGS)));
    if (w && select_tab_2) w->select_tab(SettingsWindow::AdditionalTab);
    if (w && select_tab_3) w->select_tab(SettingsWindow::DownloadTab);
    return w;
}

SettingsWindow* check_is_menu_settings_open(WindowCoordinator& windows) {
    // Uses open_unless_open with the settings window name. The cast gives null if the returned
    // window is not a SettingsWindow.
    return qobject_cast<SettingsWindow*>(windows.open_unless_open(QLatin1String(window_names::SETTINGS)));
}

}  // namespace snx::gui
