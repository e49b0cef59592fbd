// The settings window, the advanced option windows, the information guide and the save
// dialogs on the offscreen platform: opening by name, the advanced menu list, the controls
// bound to the live settings, the sample-clip slider, the reset, the deletion lists and the
// name rules of the save dialog.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/model_data.h"
#include "core/model_menus.h"
#include "core/settings.h"
#include "core/startup.h"
#include "driver/audio_tools.h"
#include "gui/advanced_windows.h"
#include "gui/download_center.h"
#include "gui/help_window.h"
#include "gui/main_window.h"
#include "gui/option_windows.h"
#include "gui/save_dialogs.h"
#include "gui/settings_rules.h"
#include "gui/settings_window.h"
#include "gui/window_coordinator.h"
#include "ui/combo_box.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;

namespace {

// answer_yes is what ask_yes_no returns, and tests change it between calls. opened collects every
// path passed to open_in_system.
struct Recorded {
    QStringList errors;
    QStringList questions;
    bool answer_yes = true;
    QStringList opened;
};

// A stand-in for a window built elsewhere, opened by name.
class PlainWindow : public ChildWindow {
public:
    // Builds only a title, under the ERROR_LOG name. This gives the advanced menu a real window to
    // open for that entry.
    PlainWindow(MainWindow& main, const QString& title) : ChildWindow(main, {title}) {
        auto* l = new QVBoxLayout(this);
        l->addWidget(make_title(title, this));
    }
};

// The default "{}" is an empty JSON object, so a touched file still parses as JSON.
void touch(const fs::path& file, const std::string& text = "{}") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// qobject_cast gives null for a null pointer or a window of another type, so a QVERIFY on the
// result catches both.
template <class W>
W* as(ChildWindow* w) {
    return qobject_cast<W*>(w);
}

}  // namespace

class TestOptionWindows : public QObject {
    Q_OBJECT

    fs::path base_;
    // Shared with the service lambdas, so they keep writing to the same record the test reads.
    std::shared_ptr<Recorded> rec_;
    // The gate for audio_tool_ops. init makes a fresh one per test, and cleanup sets it so no run
    // stays blocked.
    std::shared_ptr<std::atomic<bool>> release_run_;
    std::unique_ptr<MainWindow> main_;
    // Always reset before main_, in make_main, cleanup and the last test, because the coordinator
    // holds a reference to the main window.
    std::unique_ptr<WindowCoordinator> windows_;

    WindowServices services() {
        WindowServices s;
        auto r = rec_;
        s.show_error = [r](const QString& title, const QString&) { r->errors << title; };
        s.ask_yes_no = [r](const QString& title, const QString&) {
            r->questions << title;
            return r->answer_yes;
        };
        s.open_in_system = [r](const QString& path) { r->opened << path; };
        s.screen_height = [] { return std::optional<int>(1080); };
        s.gpu_available = [] { return false; };
        s.play_chime = [](const fs::path&) {};
        // an audio-tools run that waits until the test lets it go
        auto release = release_run_;
        // Blocks its caller, polling every 5 ms, until the gate opens. An audio-tools run
        // therefore stays in progress as long as a test needs, as the reset test relies on.
        s.audio_tool_ops = [release] {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return AudioToolOps{};
        };
        return s;
    }

    void make_main(SettingsMap settings = DEFAULT_DATA()) {
        // The old coordinator goes first, then the old main window, before a new pair is built.
        windows_.reset();
        main_.reset();
        main_ = std::make_unique<MainWindow>(base_, std::move(settings), services());
        main_->move(100, 50);
        main_->show();
        // the online check of the settings window goes nowhere
        OnlineAddresses dead;
        dead.application_data = "https://127.0.0.1:1/appdata/";
        dead.model_repository = "https://127.0.0.1:1/models/";
        OnlineState::of(*main_).set_addresses(dead);
        windows_ = std::make_unique<WindowCoordinator>(*main_);
        // Detaching from any Qt parent leaves the unique_ptr as the coordinator's only owner, so
        // destroying main_ cannot delete it a second time.
        windows_->setParent(nullptr);
        register_option_windows(*windows_);
        // The error-log window is registered separately, with a PlainWindow factory, so the
        // advanced menu's ERROR_LOG entry has a window to open.
        windows_->register_window(QLatin1String(window_names::ERROR_LOG), [](MainWindow& m, WindowCoordinator&) {
            auto* w = new PlainWindow(m, QLatin1String(window_names::ERROR_LOG));
            w->menu_placement();
            return w;
        });
        // Called after every factory is registered. The tests then use the main window's services,
        // such as open_settings_window and open_download_center, to reach the coordinator.
        windows_->fill_services();
    }

    // check_is_menu_open builds a new window on each call, and the first test shows it marks any
    // earlier window of that name as closing.
    ChildWindow* open(const char* name) { return windows_->check_is_menu_open(QLatin1String(name)); }

private slots:
    // Runs before each test: an empty folder, a new recorder and gate, and a fresh main window
    // with its coordinator.
    void init() {
        base_ = fs::path(SONARIS_TEST_TMP) / "gui_option_windows";
        fs::remove_all(base_);
        fs::create_directories(base_);
        rec_ = std::make_shared<Recorded>();
        release_run_ = std::make_shared<std::atomic<bool>>(false);
        make_main();
    }
    void cleanup() {
        *release_run_ = true;
        if (main_) QTRY_VERIFY_WITH_TIMEOUT(!main_->is_process_running(), 20000);
        if (main_) OnlineState::of(*main_).wait_idle();
        // windows still open go with the main window
        windows_.reset();
        main_.reset();
    }

    void every_window_opens_by_name_and_a_second_opening_replaces_it() {
        for (const char* name : {window_names::SETTINGS, window_names::ADVANCED_TARN, window_names::ADVANCED_MDX,
                                 window_names::ADVANCED_DEMUCS, window_names::ADVANCED_ENSEMBLE,
                                 window_names::ADVANCED_ALIGN, window_names::HELP}) {
            // A QPointer turns null when its window is deleted. This is how the deferred deletion
            // of the replaced window is observed.
            QPointer<ChildWindow> first = open(name);
            QVERIFY2(first, name);
            QVERIFY(first->isVisible());
            QPointer<ChildWindow> second = open(name);
            QVERIFY2(second && second != first, name);
            // The replaced window is only marked closing at once. It is deleted later from the
            // event loop, hence the QTRY wait.
            QVERIFY(first->closing());
            QTRY_VERIFY(first.isNull());
            QCOMPARE(windows_->window(QLatin1String(name)), second.data());
        }
        // Opening and replacing these windows must leave nothing about them in the error log.
        const QString log = QString::fromStdString(main_->error_log().text());
        for (const char* name : {window_names::SETTINGS, window_names::ADVANCED_TARN, window_names::HELP})
            QVERIFY2(!log.contains(QLatin1String(name)), qPrintable(log));
        // the Settings button never opens a second settings window
        ChildWindow* settings = windows_->window(QLatin1String(window_names::SETTINGS));
        // With a settings window already open, the service keeps that window instead of replacing
        // it.
        main_->services().open_settings_window();
        QCOMPARE(windows_->window(QLatin1String(window_names::SETTINGS)), settings);
        QVERIFY(!settings->closing());
    }

    void advanced_menu_list_opens_the_window_and_closes_the_settings_window() {
        for (const char* entry : {window_names::ERROR_LOG, window_names::ADVANCED_DEMUCS}) {
            // A new settings window is opened for each entry, because choosing from its advanced
            // menu closes it.
            auto* settings = as<SettingsWindow>(open(window_names::SETTINGS));
            QVERIFY(settings);
            QPointer<SettingsWindow> guard(settings);
            auto* list = settings->findChild<ui::ComboBoxMenu*>(QStringLiteral("advanced_menu"));
            QVERIFY(list);
            // Nothing is selected at first, so the placeholder shows the prompt.
            QCOMPARE(list->currentText(), QString());
            QCOMPARE(list->placeholderText(), QStringLiteral("Choose Advanced Menu"));
            const int i = list->findText(QLatin1String(entry));
            QVERIFY2(i >= 0, entry);
            list->setCurrentIndex(i);
            // setCurrentIndex does not emit textActivated, so the pick is delivered by hand, as a
            // user's would be.
            emit list->textActivated(list->itemText(i));
            QVERIFY2(windows_->is_open(QLatin1String(entry)), entry);
            QVERIFY(!windows_->is_open(QLatin1String(window_names::SETTINGS)));
            // The settings window is already unregistered; its object goes later, from the event
            // loop.
            QTRY_VERIFY(guard.isNull());
        }
        // "Back to Main Menu" goes the other way
        QPointer<ChildWindow> demucs = windows_->window(QLatin1String(window_names::ADVANCED_DEMUCS));
        auto* back = demucs->findChild<QPushButton*>(QStringLiteral("back_to_main_menu"));
        QVERIFY(back);
        // "Back to Main Menu" opens the settings window and closes the Demucs window.
        back->click();
        QVERIFY(windows_->is_open(QLatin1String(window_names::SETTINGS)));
        QVERIFY(!windows_->is_open(QLatin1String(window_names::ADVANCED_DEMUCS)));
    }

    void download_more_models_and_additional_settings_pick_their_tab() {
        // Opening the Download Center opens the settings window on that tab.
        // open_additional_settings then reuses the same window and only switches tab.
        main_->services().open_download_center();
        auto* settings = as<SettingsWindow>(windows_->window(QLatin1String(window_names::SETTINGS)));
        QVERIFY(settings);
        QCOMPARE(settings->tabs()->tabText(settings->tabs()->currentIndex()), QStringLiteral("Download Center"));
        main_->services().open_additional_settings();
        QCOMPARE(windows_->window(QLatin1String(window_names::SETTINGS)), settings);
        QCOMPARE(settings->tabs()->tabText(settings->tabs()->currentIndex()), QStringLiteral("Additional Settings"));
        QStringList tabs;
        for (int i = 0; i < settings->tabs()->count(); ++i) tabs << settings->tabs()->tabText(i);
        QCOMPARE(tabs, (QStringList{"Settings Guide", "Additional Settings", "Download Center"}));
    }

    void settings_window_follows_the_download() {
        auto* settings = as<SettingsWindow>(open(window_names::SETTINGS));
        OnlineState& online = settings->download_center()->state();
        // Waits for the online state to settle before the tab and text checks.
        online.wait_idle();
        // While a download runs, only the Download Center tab stays enabled. Ending it enables the
        // other tabs again.
        emit settings->download_center()->download_running_changed(true);
        QVERIFY(!settings->tabs()->isTabEnabled(SettingsWindow::GuideTab));
        QVERIFY(!settings->tabs()->isTabEnabled(SettingsWindow::AdditionalTab));
        QVERIFY(settings->tabs()->isTabEnabled(SettingsWindow::DownloadTab));
        emit settings->download_center()->download_running_changed(false);
        QVERIFY(settings->tabs()->isTabEnabled(SettingsWindow::GuideTab));
        // the update section shows the online state's texts
        QCOMPARE(settings->update_status()->text(), online.version_status());
        QCOMPARE(settings->update_button()->text(), online.update_button_text());
        // closing forgets the chosen download list
        online.select_arch(QStringLiteral("Demucs"));
        // Closing the window clears the list chosen in the Download Center.
        settings->close_window();
        QCOMPARE(online.selected_arch(), QString());
    }

    void tarn_window_follows_the_method_and_the_post_process_switch() {
        struct Case {
            const char* method;
            bool main_fields;
        };
        // window_size and aggression_setting appear only when the method is not "Tarn
        // Architecture". batch_size is present in every case.
        for (const Case c : {Case{"Tarn Architecture", false}, Case{"MDX-Net", true}, Case{"Ensemble Mode", true}}) {
            main_->settings().set("chosen_process_method", c.method);
            ChildWindow* w = open(window_names::ADVANCED_TARN);
            QVERIFY(w);
            QCOMPARE(w->findChild<QWidget*>(QStringLiteral("window_size")) != nullptr, c.main_fields);
            QCOMPARE(w->findChild<QWidget*>(QStringLiteral("aggression_setting")) != nullptr, c.main_fields);
            QVERIFY(w->findChild<QWidget*>(QStringLiteral("batch_size")));
        }
        // Each open replaced the previous Tarn window, so this is the one built for "Ensemble
        // Mode".
        auto* w = as<AdvancedTarnWindow>(windows_->window(QLatin1String(window_names::ADVANCED_TARN)));
        // the secondary-model tab is filled the first time it is shown, and only then
        AdvancedTabs* tabs = w->tabs();
        // The secondary-model tab has no children until it is first made current; showing it
        // builds its contents.
        QVERIFY(!tabs->secondary_filled());
        QVERIFY(tabs->secondary_tab()->children().isEmpty());
        tabs->setCurrentWidget(tabs->secondary_tab());
        QVERIFY(tabs->secondary_filled());
        QVERIFY(!tabs->secondary_tab()->findChildren<QWidget*>().isEmpty());
        QVERIFY(!tabs->secondary_tab()->findChild<QWidget*>(QStringLiteral("updating_note")));
        tabs->setCurrentWidget(tabs->settings_tab());
        auto* threshold = w->findChild<ui::ComboBoxMenu*>(QStringLiteral("post_process_threshold"));
        auto* post = w->findChild<QCheckBox*>(QStringLiteral("is_post_process"));
        QVERIFY(threshold && post);
        // a read-only choice of the three strengths: no typing, no "User Input"
        QVERIFY(!threshold->isEditable());
        QCOMPARE(threshold->count(), 3);
        QCOMPARE(threshold->itemText(0), QStringLiteral("0.1"));
        QCOMPARE(threshold->itemText(2), QStringLiteral("0.3"));
        // Picking the third entry stores "0.3" in the live settings at once.
        threshold->setCurrentIndex(2);
        emit threshold->textActivated(threshold->itemText(2));
        QCOMPARE(main_->settings().text("post_process_threshold"), std::string("0.3"));
        // The box is clicked only if unticked, so the test starts from ticked whatever the default
        // is. The threshold is enabled only while post-processing is on.
        if (!post->isChecked()) post->click();
        QVERIFY(main_->settings().flag("is_post_process"));
        QVERIFY(threshold->isEnabled());
        post->click();
        QVERIFY(!main_->settings().flag("is_post_process"));
        QVERIFY(!threshold->isEnabled());
        // a change from elsewhere (a preset) reaches the box and the field
        main_->settings().set("is_post_process", true);
        QVERIFY(post->isChecked());
        QVERIFY(threshold->isEnabled());
    }

    void clear_auto_set_cache_forgets_user_parameters_without_asking() {
        const ModelFolders folders(base_);
        // A per-model file and the shared model_data.json. The clear must delete the first and
        // keep the second.
        touch(folders.tarn_hash_dir / "4567.json");
        touch(folders.tarn_hash_dir / "model_data.json");
        main_->settings().set("tarn_model", "Some Model");
        // A stem pair is chosen, so the test can see the clear also reset the ensemble pair and
        // disable the ensemble list.
        main_->menus().selection_action_ensemble_stems("Vocals/Instrumental");
        QVERIFY(main_->menus().view().ensemble_list_enabled);
        ChildWindow* w = open(window_names::ADVANCED_TARN);
        auto* clear = w->findChild<QPushButton*>(QStringLiteral("clear_cache"));
        QVERIFY(clear);
        clear->click();
        QVERIFY(!fs::exists(folders.tarn_hash_dir / "4567.json"));
        QVERIFY(fs::exists(folders.tarn_hash_dir / "model_data.json"));
        QCOMPARE(main_->settings().text("tarn_model"), std::string("Choose Model"));
        QCOMPARE(main_->menus().view().ensemble_main_stem_pair, std::string("Choose Stem Pair"));
        QVERIFY(!main_->menus().view().ensemble_list_enabled);
        // The cache is cleared without a question or an error.
        QVERIFY(rec_->questions.isEmpty());
        QVERIFY(rec_->errors.isEmpty());
    }

    void denoise_model_is_offered_only_when_installed() {
        auto menu_of = [this] {
            ChildWindow* w = open(window_names::ADVANCED_MDX);
            auto* box = w->findChild<ui::ComboBoxMenu*>(QStringLiteral("denoise_option"));
            QStringList items;
            for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
            return std::pair{items, box->currentText()};
        };
        // Without the denoise model file, a stored "Denoise Model" is replaced by "Standard" in
        // both the menu and the settings.
        main_->settings().set("denoise_option", "Denoise Model");
        auto [items, value] = menu_of();
        QCOMPARE(items, (QStringList{"None", "Standard"}));
        QCOMPARE(value, QStringLiteral("Standard"));
        QCOMPARE(main_->settings().text("denoise_option"), std::string("Standard"));

        touch(base_ / layout::TARN_MODELS / "SNX-DeNoise-Lite.pth", "x");
        // Set again because opening the window above already rewrote the setting to "Standard".
        main_->settings().set("denoise_option", "Denoise Model");
        std::tie(items, value) = menu_of();
        QCOMPARE(items, (QStringList{"None", "Standard", "Denoise Model"}));
        QCOMPARE(value, QStringLiteral("Denoise Model"));
    }

    void editable_fields_keep_valid_input_and_fall_back_on_invalid() {
        struct Case {
            const EditableField& field;
            const char* typed;
            const char* stored;
        };
        // Each case gives typed text and the value that ends up stored. For example, the semitone
        // field keeps "-7.25" and "20.00" but turns "20.5" and "-3.125" into "0". The compensate
        // field keeps "10" but turns "11" into "Auto". shifts turns "-1" into "2".
        const Case cases[] = {
            {semitone_shift_field(), "-7.25", "-7.25"}, {semitone_shift_field(), "20.00", "20.00"},
            {semitone_shift_field(), "20.5", "0"},      {semitone_shift_field(), "-3.125", "0"},
            {compensate_field(), "1.035", "1.035"},     {compensate_field(), "10", "10"},
            {compensate_field(), "11", "Auto"},         {demucs_overlap_field(), "0.999", "0.999"},
            {demucs_overlap_field(), "1", "0.25"},      {post_process_threshold_field(), "0.1234567", "0.2"},
            {batch_size_field(), "16", "16"},           {batch_size_field(), "x", "Default"},
            {shifts_field(), "-1", "2"},
        };
        for (const Case& c : cases) {
            // Text the field accepts is stored as typed. Otherwise the field's fallback is stored.
            const std::string got = field_accepts(c.field, c.typed) ? c.typed : c.field.fallback;
            QVERIFY2(got == c.stored, (c.field.key + " " + c.typed + " -> " + got).c_str());
        }
        // a stored value the field refuses shows as its fallback and is stored so
        main_->settings().set("semitone_shift", "33");
        ChildWindow* w = open(window_names::ADVANCED_DEMUCS);
        auto* pitch = w->findChild<ui::ComboBoxEditableMenu*>(QStringLiteral("semitone_shift"));
        QVERIFY(pitch);
        QCOMPARE(pitch->value(), QStringLiteral("0"));
        QCOMPARE(main_->settings().text("semitone_shift"), std::string("0"));
    }

    void sample_clip_slider_rounds_to_five_seconds() {
        struct Case {
            double position;
            int stored;
        };
        // The cases fit dropping the fraction first and then rounding to the nearest five, capped
        // at 120. For example, 62.9 becomes 62 and then 60, 63 becomes 65, 4 becomes 5, and 500
        // becomes 120.
        for (const Case c : {Case{62, 60}, Case{62.9, 60}, Case{63, 65}, Case{4, 5}, Case{7.9, 5}, Case{119.9, 120},
                             Case{500, 120}})
            QCOMPARE(sample_clip_seconds(c.position), c.stored);

        auto* settings = as<SettingsWindow>(open(window_names::SETTINGS));
        auto* slider = settings->findChild<QSlider*>(QStringLiteral("sample_clip_slider"));
        QVERIFY(slider);
        // Moving the slider to 62 stores 60 and moves the slider itself back to 60. Both captions
        // follow.
        slider->setValue(62);
        QCOMPARE(main_->settings().get("model_sample_mode_duration").integer(), 60);
        QCOMPARE(slider->value(), 60);
        QCOMPARE(settings->sample_clip_text(), QStringLiteral("60 Seconds"));
        QCOMPARE(main_->sample_mode_caption(), QStringLiteral("Sample Mode (60s)"));
        // the arrow keys move by one rounding step (a one-second step would be rounded back)
        QTest::keyClick(slider, Qt::Key_Right);
        QCOMPARE(main_->settings().get("model_sample_mode_duration").integer(), 65);
        QTest::keyClick(slider, Qt::Key_Left);
        QTest::keyClick(slider, Qt::Key_Left);
        QCOMPARE(main_->settings().get("model_sample_mode_duration").integer(), 55);
        QCOMPARE(settings->sample_clip_text(), QStringLiteral("55 Seconds"));
    }

    void save_current_settings_applies_the_name_rules() {
        // A known value is set, so the saved file can be checked for it.
        main_->settings().set("mdx_stems", "Vocals");
        struct Case {
            QString name;
            const char* file;  // null: refused
        };
        // Refused: a leading space, a leading or trailing hyphen, an empty name, a 26-character
        // name and a name with path separators. "My Mix 2" is saved with its spaces turned to
        // underscores.
        const Case cases[] = {{QStringLiteral(" mix"), nullptr},
                              {QStringLiteral("mix-"), nullptr},
                              {QStringLiteral("-mix"), nullptr},
                              {QString(), nullptr},
                              {QStringLiteral("a-name-of-twenty-six-chars"), nullptr},
                              {QStringLiteral("mix/../../x"), nullptr},
                              {QStringLiteral("My Mix 2"), "My_Mix_2.json"}};
        const fs::path dir = base_ / layout::SAVED_SETTINGS;
        for (const Case& c : cases) {
            // A new dialog per case. The QPointer is needed because a successful save closes the
            // dialog and may delete it.
            QPointer<NameDialog> d = make_save_settings_dialog(*main_);
            d->show();
            d->entry()->setText(c.name);
            const bool saved = d->save();
            QCOMPARE(saved, c.file != nullptr);
            // A refused name keeps the dialog open with its tip shown and writes nothing to the
            // saved-settings folder.
            if (!saved) {
                QVERIFY(d && !d->closing());
                QVERIFY(d->tip_shown());
                d->close_window();
                QVERIFY(!fs::exists(dir) || fs::is_empty(dir));
                continue;
            }
            QVERIFY(d.isNull() || d->closing());
            std::ifstream in(dir / c.file);
            QVERIFY2(in.good(), c.file);
            const auto j = nlohmann::json::parse(in);
            QCOMPARE(j.at("mdx_stems").get<std::string>(), std::string("Vocals"));
            QVERIFY(j.contains("demucs_stems"));
            // After the save the saved-settings menu shows the name with spaces, not the file
            // name.
            QCOMPARE(main_->menus().view().saved_settings_value, std::string("My Mix 2"));
        }
    }

    void deleting_a_saved_setting_asks_first() {
        const fs::path dir = base_ / layout::SAVED_SETTINGS;
        touch(dir / "Keep_Me.json");
        touch(dir / "Old_Mix.json");
        // update_available_models makes the menus read the two files. "Old Mix" is then selected,
        // so deleting it must also reset the menu.
        main_->menus().update_available_models();
        main_->menus().show_saved_settings("Old Mix");
        auto* settings = as<SettingsWindow>(open(window_names::SETTINGS));
        DeletionList* list = settings->saved_settings_list();
        // Entries show the file names with underscores turned to spaces and without ".json".
        QCOMPARE(list->entries(), (QStringList{"Keep Me", "Old Mix"}));

        // A "No" keeps both the file and the entry, and the list shows its placeholder again.
        rec_->answer_yes = false;
        list->entry_chosen(QStringLiteral("Old Mix"));
        QCOMPARE(rec_->questions, QStringList{"Confirm Removal"});
        QVERIFY(fs::exists(dir / "Old_Mix.json"));
        QCOMPARE(list->entries(), (QStringList{"Keep Me", "Old Mix"}));
        QCOMPARE(list->placeholderText(), QStringLiteral("Select Saved Setting"));

        rec_->answer_yes = true;
        list->entry_chosen(QStringLiteral("Old Mix"));
        QVERIFY(!fs::exists(dir / "Old_Mix.json"));
        QVERIFY(fs::exists(dir / "Keep_Me.json"));
        QCOMPARE(list->entries(), QStringList{"Keep Me"});
        QCOMPARE(list->currentText(), QString());
        // Deleting the selected entry resets the menu to "Choose Option" and drops the name from
        // its options.
        QCOMPARE(main_->menus().view().saved_settings_value, std::string("Choose Option"));
        const auto& options = main_->menus().view().saved_settings_options;
        QVERIFY(std::find(options.begin(), options.end(), "Old Mix") == options.end());

        // a file gone behind the list's back: the entry still leaves the list
        fs::remove(dir / "Keep_Me.json");
        list->entry_chosen(QStringLiteral("Keep Me"));
        QVERIFY(list->entries().isEmpty());
        QVERIFY(rec_->errors.isEmpty());
    }

    void deleting_a_saved_ensemble_asks_first() {
        const fs::path dir = base_ / layout::SAVED_ENSEMBLES;
        // The file must parse as JSON with a stem pair, since the window lists it as a saved
        // ensemble.
        touch(dir / "Vocal_Blend.json", R"({"ensemble_main_stem": "Vocals/Instrumental"})");
        auto* w = as<EnsembleOptionsWindow>(open(window_names::ADVANCED_ENSEMBLE));
        DeletionList* list = w->saved_ensembles_list();
        QCOMPARE(list->entries(), QStringList{"Vocal Blend"});
        rec_->answer_yes = false;
        list->entry_chosen(QStringLiteral("Vocal Blend"));
        QVERIFY(fs::exists(dir / "Vocal_Blend.json"));
        rec_->answer_yes = true;
        list->entry_chosen(QStringLiteral("Vocal Blend"));
        QVERIFY(!fs::exists(dir / "Vocal_Blend.json"));
        QVERIFY(list->entries().isEmpty());
        QCOMPARE(main_->menus().view().saved_ensemble_value, std::string("Choose Option"));
        // One confirmation per attempt: the refused one and the accepted one.
        QCOMPARE(rec_->questions, (QStringList{"Confirm Removal", "Confirm Removal"}));
    }

    void reset_is_refused_during_a_run_and_asks_otherwise() {
        auto* settings = as<SettingsWindow>(open(window_names::SETTINGS));
        main_->settings().set("is_normalization", true);
        main_->settings().set("mp3_bit_set", "128k");
        // the lower precision is off until chosen, and its box sets the setting
        auto* fast = settings->findChild<QCheckBox*>(QStringLiteral("is_fast_precision"));
        QVERIFY(fast);
        QCOMPARE(fast->text(), QStringLiteral("Fast (lower precision)"));
        QVERIFY(!fast->isChecked());
        fast->click();
        QVERIFY(main_->settings().flag("is_fast_precision"));

        // The run blocks on the gate, so it is still running when reset is clicked.
        QVERIFY(main_->process_tool_initialize(main_->settings().snapshot(), {"input.wav"}));
        QVERIFY(main_->is_process_running());
        settings->findChild<QPushButton*>(QStringLiteral("reset_all"))->click();
        // During a run, reset shows an "Active Process" error without asking, and the settings
        // stay as they were.
        QCOMPARE(rec_->errors, QStringList{"Active Process"});
        QVERIFY(rec_->questions.isEmpty());
        QVERIFY(main_->settings().flag("is_normalization"));
        *release_run_ = true;
        QTRY_VERIFY_WITH_TIMEOUT(!main_->is_process_running(), 20000);
        rec_->errors.clear();
        rec_->questions.clear();

        // Answering "No" leaves the settings unchanged.
        rec_->answer_yes = false;
        settings->reset_all_settings();
        QCOMPARE(rec_->questions, QStringList{"Reset Settings Confirmation"});
        QCOMPARE(main_->settings().text("mp3_bit_set"), std::string("128k"));

        rec_->answer_yes = true;
        // Answering yes restores the defaults, including switching off the fast-precision flag set
        // earlier.
        settings->reset_all_settings();
        QVERIFY(!main_->settings().flag("is_normalization"));
        QVERIFY(!main_->settings().flag("is_fast_precision"));
        QCOMPARE(main_->settings().text("mp3_bit_set"), std::string("320k"));
        QVERIFY(rec_->errors.isEmpty());
    }

    void save_ensemble_needs_two_models() {
        // With no models chosen for an ensemble, the save dialog is refused with an error and
        // nothing is written.
        main_->services().open_save_ensemble_dialog();
        QCOMPARE(rec_->errors, QStringList{"Not Enough Models"});
        QVERIFY(!fs::exists(base_ / layout::SAVED_ENSEMBLES) || fs::is_empty(base_ / layout::SAVED_ENSEMBLES));
    }

    void information_guide_shows_version_and_bulletin() {
        auto* w = as<HelpWindow>(open(window_names::HELP));
        QVERIFY(w);
        QCOMPARE(w->tabs()->count(), 4);
        // The first two lines of the license view give the application and patch versions.
        const QStringList lines = w->license_view()->toPlainText().split(QLatin1Char('\n'));
        QVERIFY(lines.value(0).startsWith(QStringLiteral("Current Application Version: Sonaris ")));
        QVERIFY(lines.value(1).startsWith(QStringLiteral("Current Patch Version: ")));
        QCOMPARE(w->bulletin_view()->toPlainText(), QStringLiteral("Information unavailable."));
        w->set_bulletin(QStringLiteral("News at https://example.org/news"));
        QCOMPARE(w->bulletin_view()->toPlainText(), QStringLiteral("News at https://example.org/news"));
        // license_text depends on the OS kind, and each text names the system that OS needs.
        const std::string linux_text = license_text("v1", "p1", OsKind::Linux);
        QVERIFY(linux_text.find("Linux Ubuntu 18.04+") != std::string::npos);
        QVERIFY(license_text("v1", "p1", OsKind::Windows).find("Windows 10") != std::string::npos);
    }

    void closing_the_main_window_with_windows_open_is_clean() {
        for (const char* name : {window_names::SETTINGS, window_names::ADVANCED_MDX, window_names::ADVANCED_ALIGN})
            QVERIFY(open(name));
        // the settings outlive none of the windows' bindings
        windows_.reset();
        main_.reset();
        make_main();
        QVERIFY(open(window_names::ADVANCED_TARN));
    }
};

// QTEST_MAIN supplies main, creating the application object and running every private slot as a
// test.
QTEST_MAIN(TestOptionWindows)
#include "test_option_windows.moc"
