// The model definition dialogs on the offscreen platform: the Tarn dialog's refusal without a
// parameter set and its file, the MDX-Net dialog's stem rules and the unique stem name, the
// question a model chosen from the menu raises, "Change Model Default", the vocal split
// options and the secondary-model tab.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "core/model_data.h"
#include "core/model_definitions.h"
#include "core/settings.h"
#include "gui/main_window.h"
#include "gui/model_dialogs.h"
#include "gui/model_tabs.h"
#include "ui/combo_box.h"
#include "ui/console.h"
#include "gui_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;
using test::when_shown;

namespace {

struct Recorded {
    QStringList errors;
    QStringList error_texts;
    QStringList questions;
    bool answer_yes = true;
};

// Builds services that record instead of showing anything: errors and questions land in the shared
// Recorded, the screen is fixed at 1080 pixels high, no GPU is reported, and opening files or
// running jobs does nothing. Every lambda captures the same shared_ptr, so the record outlives the
// window that holds the copies.
WindowServices test_services(std::shared_ptr<Recorded> r) {
    WindowServices s;
    s.show_error = [r](const QString& title, const QString& text) {
        r->errors << title;
        r->error_texts << text;
    };
    s.ask_yes_no = [r](const QString& title, const QString&) {
        r->questions << title;
        return r->answer_yes;
    };
    s.screen_height = [] { return std::optional<int>(1080); };
    s.gpu_available = [] { return false; };
    s.release_gpu = [] {};
    s.open_in_system = [](const QString&) {};
    // what the engine module reads from the small ONNX network: 4 x 32 x 16
    s.mdx_file_info = [](const fs::path& p) {
        MdxFileInfo info;
        // Only the extension decides the kind: "some.ckpt" becomes OtherCheckpoint, while
        // "unknown_model.onnx" and "broken.onnx" become Onnx. The dimensions are the same for
        // every path.
        info.kind = p.extension() == ".ckpt" ? MdxFileInfo::Kind::OtherCheckpoint : MdxFileInfo::Kind::Onnx;
        info.dim_f = 32;
        info.dim_t = 16;
        return info;
    };
    s.run_job = [](ProcessData&) {};
    return s;
}

// Looks a descendant up by object name. A miss logs the name it looked for and returns null, so a
// renamed widget shows up in the log by name.
template <class T>
T* child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    if (!c) qWarning("no child %s", name);
    return c;
}

// setCurrentIndex alone does not emit textActivated, because Qt emits that only for user picks.
// The signal is emitted by hand so the dialog reacts as if the user chose the entry. A missing
// entry fails the test, and QVERIFY2 returns from choose only.
void choose(ui::ComboBoxMenu* box, const QString& value) {
    const int i = box->findText(value);
    QVERIFY2(i >= 0, qPrintable(value));
    box->setCurrentIndex(i);
    emit box->textActivated(value);
}

// Goes through the box's own set_value rather than its line edit, so whatever the box does on a
// new value runs as well.
void type_into(ui::ComboBoxEditableMenu* box, const QString& value) {
    box->set_value(value);
}

// Reads the file byte for byte. A file that cannot be opened yields an empty string rather than an
// error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Every test builds its own MainWindow over one folder tree. initTestCase creates the tree once,
// and init empties the definition folders before each test, so no test sees another's definitions.
class TestModelDialogs : public QObject {
    Q_OBJECT

    fs::path base_;
    // MD5 taken by md5_file_tail of the copied fixture. Its definition is stored as this name plus
    // ".json" in mdx_hash_dir.
    std::string unknown_hash_;

    // Recreates the tree from nothing on each run. The two parameter files make the Tarn dialog
    // list exactly two sets, and the YAML gives the MDX23C dialog its "config_vocals" entry. The
    // copied ONNX fixture is the only MDX model, and no definition names it.
    void make_base() {
        base_ = fs::path(SONARIS_TEST_TMP) / "gui_model_dialogs";
        fs::remove_all(base_);
        ModelFolders f(base_);
        for (const auto& d : {f.mdx_hash_dir, f.tarn_hash_dir, f.demucs_models, f.model_params, f.mdx_c_config_dir})
            fs::create_directories(d);
        // The content only has to exist. The menus list these files by name without the extension,
        // as "4band_v3".
        std::ofstream(f.model_params / "4band_v3.json") << "{}";
        std::ofstream(f.model_params / "1band_sr44100_hl512.json") << "{}";
        std::ofstream(f.mdx_c_config_dir / "config_vocals.yaml") << "training:\n  instruments: [Vocals, Instrumental]\n";
        const fs::path model = f.mdx_models / "unknown_model.onnx";
        fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx", model);
        unknown_hash_ = md5_file_tail(model);
    }

    // Only regular files are removed and the folders stay, so unknown_model is unrecognised again
    // at the start of each test.
    void clear_definitions() {
        ModelFolders f(base_);
        for (const auto& d : {f.mdx_hash_dir, f.tarn_hash_dir})
            for (const auto& e : fs::directory_iterator(d))
                if (e.is_regular_file()) fs::remove(e.path());
    }

private slots:
    // Qt runs initTestCase once before all tests and init before each one.
    void initTestCase() { make_base(); }
    void init() { clear_definitions(); }

    // "None Selected" is refused with its message and the dialog stays; a chosen set without
    // "Tarn 5.1 Model" writes no channel counts.
    void tarn_dialog() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        bool checked = false;
        // when_shown arms a callback for the named dialog before the call that opens it.
        // pop_up_tarn_param does not return until the dialog closes, so checked proves the
        // callback ran to its end.
        when_shown("tarn_param_dialog", [&](QWidget* d) {
            QCOMPARE(d->windowTitle(), QString("Choose Model Param"));
            auto* nout = child<ui::ComboBoxEditableMenu>(d, "nout");
            QVERIFY(!nout->isEnabled());
            // Ticking "Tarn 5.1 Model" enables the channel-count field, and ticking it again turns
            // it off. As a result, no channel counts reach the file.
            child<QCheckBox>(d, "tarn_51")->click();
            QVERIFY(nout->isEnabled());
            child<QCheckBox>(d, "tarn_51")->click();
            child<QPushButton>(d, "confirm")->click();
            // The first confirm has no set chosen, so it goes through show_error with this title
            // and text.
            QCOMPARE(r->errors, QStringList{"Select Model Param"});
            QCOMPARE(r->error_texts, QStringList{"Please choose a model param or click 'Cancel'."});
            QVERIFY(d->isVisible());
            auto* params = child<ui::ComboBoxMenu>(d, "model_param");
            QCOMPARE(params->count(), 2);
            choose(params, "4band_v3");
            child<QCheckBox>(d, "bv_model")->click();
            choose(child<ui::ComboBoxMenu>(d, "balance"), "0.2");
            checked = true;
            child<QPushButton>(d, "confirm")->click();
        });
        // The hash is used as the file name, giving tarn_hash_dir/aaaa…dddd.json.
        const auto answer = pop_up_tarn_param(w, "aaaabbbbccccddddaaaabbbbccccdddd");
        QVERIFY(checked);
        QVERIFY(answer);
        const fs::path file = ModelFolders(base_).tarn_hash_dir / "aaaabbbbccccddddaaaabbbbccccdddd.json";
        QVERIFY(fs::exists(file));
        // primary_stem is "Vocals" although no stem was chosen, and the balance pick "0.2" is
        // stored as a number under is_bv_model_rebalanced.
        QCOMPARE(QString::fromStdString(read_all(file)),
                 QString("{\n    \"tarn_model_param\": \"4band_v3\",\n    \"primary_stem\": \"Vocals\",\n"
                         "    \"is_karaoke\": false,\n    \"is_bv_model\": true,\n    \"is_bv_model_rebalanced\": 0.2\n}"));
        // The returned answer and the file read back must be equal.
        QCOMPARE(*answer, load_model_hash_data(file));
    }

    // The stem menu's rules in the widgets, the unique stem name taken into the menu, and a
    // cancel that leaves no definition.
    void mdx_dialog_stems_and_cancel() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        bool checked = false;
        when_shown("mdx_param_dialog", [&](QWidget* d) {
            // dim_f carries the stub's 32. dim_t reads 4, not the stub's 16, and the later
            // definition stores mdx_dim_t_set as 4 too.
            QCOMPARE(child<ui::ComboBoxEditableMenu>(d, "dim_f")->value(), QString("32"));
            QCOMPARE(child<ui::ComboBoxEditableMenu>(d, "dim_t")->value(), QString("4"));
            QCOMPARE(child<ui::ComboBoxEditableMenu>(d, "n_fft")->value(), QString("6144"));
            QCOMPARE(child<ui::ComboBoxEditableMenu>(d, "compensate")->value(), QString("1.035"));
            auto* stem = child<ui::ComboBoxMenu>(d, "primary_stem");
            auto* karaoke = child<QCheckBox>(d, "karaoke");
            auto* bv = child<QCheckBox>(d, "bv_model");
            auto* balance = child<ui::ComboBoxMenu>(d, "balance");
            // Starting state: karaoke can be ticked and the balance is off.
            QVERIFY(karaoke->isEnabled() && !balance->isEnabled());
            bv->click();
            QVERIFY(balance->isEnabled());
            // Karaoke and the backing-vocal option exclude each other: ticking karaoke clears bv
            // and turns the balance off again.
            karaoke->click();
            QVERIFY(karaoke->isChecked() && !bv->isChecked() && !balance->isEnabled());
            // A stem other than Vocals disables both boxes and clears karaoke.
            choose(stem, "Drums");
            QVERIFY(!karaoke->isEnabled() && !bv->isEnabled() && !karaoke->isChecked());

            // "Input Stem Name": "drums" with "Is Inverse Stem" gives "No Drums"
            when_shown("stem_name_dialog", [&](QWidget* s) {
                QCOMPARE(s->windowTitle(), QString("Input Unique Stem Name"));
                auto* name = child<ui::ComboBoxEditableMenu>(s, "stem_name");
                // A name of two words is refused and the dialog stays open.
                name->lineEdit()->setText("two words");
                child<QPushButton>(s, "done")->click();
                QVERIFY(s->isVisible());  // refused
                name->lineEdit()->setText("drums");
                child<QCheckBox>(s, "inverse")->click();
                child<QPushButton>(s, "done")->click();
            });
            choose(stem, "Input Stem Name");
            // The chosen name may show as current text or as placeholder, so either is accepted.
            QCOMPARE(stem->currentText().isEmpty() ? stem->placeholderText() : stem->currentText(),
                     QString("No Drums"));
            checked = true;
            // Cancel gives no answer and writes no file.
            child<QPushButton>(d, "cancel")->click();
        });
        const auto answer = pop_up_mdx_model(w, unknown_hash_, ModelFolders(base_).mdx_models / "unknown_model.onnx");
        QVERIFY(checked);
        QVERIFY(!answer);
        QVERIFY(!fs::exists(ModelFolders(base_).mdx_hash_dir / (unknown_hash_ + ".json")));
    }

    // A checkpoint that is no ConvTDF checkpoint opens the MDX23C dialog in its place; an ONNX
    // file that cannot be read is refused as "Invalid Model" and reported.
    void mdx_c_fallback_and_invalid_file() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        when_shown("mdx_c_param_dialog", [&](QWidget* d) {
            child<QPushButton>(d, "confirm")->click();  // "None Selected": stays
            QVERIFY(d->isVisible());
            choose(child<ui::ComboBoxMenu>(d, "model_param"), "config_vocals");
            child<QPushButton>(d, "confirm")->click();
        });
        // The ".ckpt" path makes the stub report OtherCheckpoint, which opens the MDX23C dialog.
        // Its answer holds only the YAML file name, with its extension.
        const auto c = pop_up_mdx_model(w, "0123456789abcdef0123456789abcdef", base_ / "some.ckpt");
        QVERIFY(c);
        QCOMPARE(QString::fromStdString(c->dump()), QString(R"({"config_yaml":"config_vocals.yaml"})"));

        // services() is assigned through, so the next read of model info fails with this message.
        w.services().mdx_file_info = [](const fs::path&) {
            MdxFileInfo info;
            info.error = "not an ONNX model";
            return info;
        };
        QVERIFY(!pop_up_mdx_model(w, "0123456789abcdef0123456789abcdee", base_ / "broken.onnx"));
        QCOMPARE(r->errors, QStringList{"Invalid Model"});
        // The error log names the dialog and the reason the stub gave.
        QVERIFY(w.error_log().text().find("MDX-Net Model Settings") != std::string::npos);
        QVERIFY(w.error_log().text().find("not an ONNX model") != std::string::npos);
    }

    // Choosing an unrecognised model from the menu asks; "No" refuses it and the console says
    // why; "Yes" opens the pre-filled dialog and its answer makes the model usable.
    void choosing_unrecognised_model_asks() {
        auto r = std::make_shared<Recorded>();
        SettingsMap s = DEFAULT_DATA();
        s.set("chosen_process_method", "MDX-Net");
        MainWindow w(base_, s, test_services(r));
        // Scans the folders so that unknown_model appears in the MDX-Net list.
        w.menus().update_available_models();

        // Answering "No" resets the setting to "Choose Model". QTRY_VERIFY polls the event loop
        // because the console line may arrive later.
        r->answer_yes = false;
        w.menus().selection_action_models("unknown_model");
        QCOMPARE(r->questions, QStringList{"Unrecognized Model Detected"});
        QCOMPARE(w.settings().text("mdx_net_model"), std::string("Choose Model"));
        QTRY_VERIFY(w.command_Text()->toPlainText().contains("unknown_model\" cannot be used: no parameters"));

        r->answer_yes = true;
        bool shown = false;
        when_shown("mdx_param_dialog", [&](QWidget* d) {
            shown = true;
            // n_fft is stored as 2048, while dim_f and dim_t keep the pre-filled 32 and 4, all as
            // integers.
            type_into(child<ui::ComboBoxEditableMenu>(d, "n_fft"), "2048");
            child<QPushButton>(d, "confirm")->click();
        });
        w.menus().selection_action_models("unknown_model");
        QVERIFY(shown);
        QCOMPARE(r->questions.size(), 2);
        QCOMPARE(w.settings().text("mdx_net_model"), std::string("unknown_model"));
        const ModelJson written = load_model_hash_data(ModelFolders(base_).mdx_hash_dir / (unknown_hash_ + ".json"));
        QCOMPARE(written["mdx_dim_f_set"].get<int>(), 32);
        QCOMPARE(written["mdx_dim_t_set"].get<int>(), 4);
        QCOMPARE(written["mdx_n_fft_scale_set"].get<int>(), 2048);
        // known now: choosing it again asks nothing
        w.menus().selection_action_models("unknown_model");
        QCOMPARE(r->questions.size(), 2);
    }

    // A method picked from its menu evaluates its model as if it had just been chosen: an
    // unrecognised one is asked about. The console explains a refusal on a line of its own
    // (the start-up line ends without a break), and for a file that cannot be read says so.
    void method_change_asks_and_console_explains() {
        auto r = std::make_shared<Recorded>();
        SettingsMap s = DEFAULT_DATA();
        s.set("chosen_process_method", "Demucs");
        // The MDX-Net setting names the unrecognised model while Demucs is the method. Building
        // the window and scanning ask nothing.
        s.set("mdx_net_model", "unknown_model");
        MainWindow w(base_, s, test_services(r));
        w.menus().update_available_models();
        QVERIFY(r->questions.isEmpty());

        r->answer_yes = false;
        // Picking the method re-evaluates its model as if chosen. "No" resets it.
        w.menus().selection_action_process_method("MDX-Net");
        QCOMPARE(r->questions, QStringList{"Unrecognized Model Detected"});
        QCOMPARE(w.settings().text("mdx_net_model"), std::string("Choose Model"));
        // The "]\n" shows that the refusal starts on a new line after the start-up line's closing
        // bracket.
        QTRY_VERIFY2(w.command_Text()->toPlainText().contains("]\nThe model \"unknown_model\" cannot be used: no parameters"),
                     qPrintable(w.command_Text()->toPlainText()));
        // re-evaluations that are no choice of the user's ask nothing
        w.settings().set("mdx_net_model", "unknown_model");
        // Restoring the setting and refreshing the checkbox text is no user choice, so the
        // question count stays at 1.
        w.menus().update_checkbox_text();
        QCOMPARE(r->questions.size(), 1);

        w.services().mdx_file_info = [](const fs::path&) {
            MdxFileInfo info;
            info.error = "protobuf parsing failed";
            return info;
        };
        r->answer_yes = true;
        // "Yes" now leads to the unreadable-file path: one more question, then the "Invalid Model"
        // error, and the setting is reset.
        w.menus().selection_action_models("unknown_model");
        QCOMPARE(r->questions.size(), 2);
        QCOMPARE(r->errors, QStringList{"Invalid Model"});
        QCOMPARE(w.settings().text("mdx_net_model"), std::string("Choose Model"));
        QTRY_VERIFY2(w.command_Text()->toPlainText().contains(
                         "\nThe model \"unknown_model\" cannot be used: its file could not be read as a model"),
                     qPrintable(w.command_Text()->toPlainText()));
        QVERIFY(w.command_Text()->toPlainText().contains("protobuf parsing failed"));
        // The "no parameters" explanation appears once. The unreadable file gets its own wording,
        // and the refresh above added none.
        QCOMPARE(w.command_Text()->toPlainText().count("no parameters are known"), 1);
    }

    // "Change Model Default": deleting a definition that exists, then one that does not;
    // changing opens the dialog without the question.
    void change_model_defaults() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        w.menus().update_available_models();
        const fs::path def = ModelFolders(base_).mdx_hash_dir / (unknown_hash_ + ".json");
        QStringList tips;
        // Collects the text of each visible top-level label named "message-tip". It is called
        // after each button so that the short-lived messages are caught in order.
        auto tip_texts = [&] {
            for (QWidget* t : QApplication::topLevelWidgets())
                if (auto* l = qobject_cast<QLabel*>(t); l && l->isVisible() && l->objectName() == "message-tip")
                    tips << l->text();
        };
        int step = 0;
        when_shown("change_model_defaults", [&](QWidget* d) {
            auto* list = child<ui::ComboBoxMenu>(d, "select_model");
            choose(list, "MDX-Net: unknown_model");
            // change: the parameter dialog opens directly
            when_shown("mdx_param_dialog", [&](QWidget* p) {
                type_into(child<ui::ComboBoxEditableMenu>(p, "n_fft"), "2048");
                child<QPushButton>(p, "confirm")->click();
            });
            // Change goes straight to the parameter dialog with no question, and its confirm
            // writes the definition.
            child<QPushButton>(d, "change_parameters")->click();
            QVERIFY(fs::exists(def));
            tip_texts();
            child<QPushButton>(d, "delete_parameters")->click();
            QVERIFY(!fs::exists(def));
            tip_texts();
            // A second delete finds nothing and gives the third tip.
            child<QPushButton>(d, "delete_parameters")->click();
            tip_texts();
            step = 1;
            child<QPushButton>(d, "cancel")->click();
        });
        pop_up_change_model_defaults(w, &w);
        QCOMPARE(step, 1);
        // No path in this dialog asks a question.
        QVERIFY(r->questions.isEmpty());
        QCOMPARE(tips, (QStringList{"Model Parameters Changed", "Defined Parameters Deleted",
                                    "No Defined Parameters Found"}));
    }

    // Vocal split options: no karaoke model resets the choice; the enable box governs the
    // list and the save box; without the de-reverb model its controls are off.
    void vocal_split_options() {
        auto r = std::make_shared<Recorded>();
        SettingsMap s = DEFAULT_DATA();
        // The splitter names a model that is not in the folders, and the save and de-reverb flags
        // start set.
        s.set("set_vocal_splitter", "MDX-Net: gone");
        s.set("is_save_inst_set_vocal_splitter", true);
        s.set("is_deverb_vocals", true);
        MainWindow w(base_, s, test_services(r));
        bool checked = false;
        when_shown("vocal_split_options", [&](QWidget* d) {
            // The missing model is already reset when the dialog first shows, before any click.
            // The save flag is cleared along with it.
            QCOMPARE(w.settings().text("set_vocal_splitter"), std::string("No Model Selected"));
            auto* save = child<QCheckBox>(d, "is_save_inst_set_vocal_splitter");
            auto* enable = child<QCheckBox>(d, "is_set_vocal_splitter");
            QVERIFY(!save->isEnabled() && !save->isChecked());
            QVERIFY(!w.settings().flag("is_save_inst_set_vocal_splitter"));
            enable->click();
            QVERIFY(save->isEnabled() && child<ui::ComboBoxMenu>(d, "set_vocal_splitter")->isEnabled());
            save->click();
            QVERIFY(w.settings().flag("is_save_inst_set_vocal_splitter"));
            // Turning the enable box off clears the save flag again.
            enable->click();
            QVERIFY(!w.settings().flag("is_save_inst_set_vocal_splitter"));
            // make_base puts no de-reverb model in place, so the flag is cleared and its box and
            // menu stay disabled.
            QVERIFY(!w.settings().flag("is_deverb_vocals"));
            QVERIFY(!child<QCheckBox>(d, "is_deverb_vocals")->isEnabled());
            QVERIFY(!child<ui::ComboBoxMenu>(d, "deverb_vocal_opt")->isEnabled());
            checked = true;
            child<QPushButton>(d, "close_window")->click();
        });
        pop_up_set_vocal_splitter(w, &w);
        QVERIFY(checked);
    }

    // The secondary-model tab: lists per pair, activation, and the scale label and slider
    // bound to the settings.
    void secondary_model_tab() {
        auto r = std::make_shared<Recorded>();
        const fs::path def = ModelFolders(base_).mdx_hash_dir / (unknown_hash_ + ".json");
        // With primary_stem "Drums", unknown_model counts as recognised and is offered in the list
        // at index 3 only.
        write_model_definition(def.parent_path(), unknown_hash_,
                               ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 32}, {"mdx_dim_t_set", 4},
                                         {"mdx_n_fft_scale_set", 2048}, {"primary_stem", "Drums"}});
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        w.menus().update_available_models();
        QWidget tab;
        menu_secondary_model(&tab, w, SecondaryModelSettings::of("MDX-Net"));
        auto* voc = tab.findChild<ui::ComboBoxMenu*>("secondary_model_0");
        auto* drums = tab.findChild<ui::ComboBoxMenu*>("secondary_model_3");
        QVERIFY(voc && drums);
        // The list at index 0 has a single entry, while the one at index 3 also offers the model
        // at position 1.
        QCOMPARE(voc->count(), 1);
        QCOMPARE(drums->count(), 2);
        QCOMPARE(drums->itemText(1), QString("MDX-Net: unknown_model"));
        // The lists stay disabled until the activate box sets mdx_is_secondary_model_activate.
        QVERIFY(!drums->isEnabled());
        tab.findChild<QCheckBox*>("activate_secondary_model")->click();
        QVERIFY(w.settings().flag("mdx_is_secondary_model_activate"));
        QVERIFY(drums->isEnabled());
        choose(drums, "MDX-Net: unknown_model");
        QCOMPARE(w.settings().text("mdx_drums_secondary_model"), std::string("MDX-Net: unknown_model"));
        auto* label = tab.findChild<QLabel*>("secondary_scale_label_3");
        // The scale starts at 50%. The slider value is the scale times 100, so 29 stores 0.29 and
        // the label shows 29%.
        QCOMPARE(label->text(), QString("50%"));
        tab.findChild<QSlider*>("secondary_scale_3")->setValue(29);
        QCOMPARE(w.settings().get("mdx_drums_secondary_model_scale").number(), 0.29);
        QCOMPARE(label->text(), QString("29%"));
        // The binding also runs back: a setting of 0.75 moves the slider to 75.
        w.settings().set("mdx_drums_secondary_model_scale", 0.75);
        QCOMPARE(tab.findChild<QSlider*>("secondary_scale_3")->value(), 75);
    }
};

// QTEST_MAIN creates the QApplication and runs the private slots in order. The moc include is
// needed because the Q_OBJECT class lives in this .cpp.
QTEST_MAIN(TestModelDialogs)
#include "test_model_dialogs.moc"
