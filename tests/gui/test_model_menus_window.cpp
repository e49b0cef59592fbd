// The model menus and stem controls driven through the main window's widgets on the
// offscreen platform: menu contents, the separator and download entries, the Demucs and
// MDX-Net stems menus, the stem-only boxes and the ensemble algorithm menu.
#include <QCheckBox>
#include <QListWidget>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/constants.h"
#include "core/model_data.h"
#include "gui/main_window.h"
#include "ui/combo_box.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;

namespace {

// Converts a std::string_view to QString through UTF-8 with an explicit length, so the view need
// not end in a null byte; the tests use it for the MENU_SEPARATOR_LINE and DOWNLOAD_MORE constants
// that they pass to choose.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Creates the parent folders first, so make_base can drop a file into any folder ModelFolders
// names even if nothing has created that folder yet.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Binary mode writes the text byte for byte. make_base hashes these files with md5_file_tail
    // after writing them, so the table keys always match whatever bytes end up on disk.
    std::ofstream(p, std::ios::binary) << text;
}

// Returns every entry of a drop-down in list order. A control that is not a QComboBox, or is null,
// gives an empty list, so a wrong control fails the comparison instead of crashing.
QStringList items(QWidget* w) {
    auto* box = qobject_cast<QComboBox*>(w);
    QStringList out;
    if (box)
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
}

// The text a drop-down shows: its current entry, or the unlisted value it holds.
QString value(QWidget* w) {
    // A null or non-combo widget reads as an empty string.
    auto* box = qobject_cast<QComboBox*>(w);
    if (!box) return {};
    // An index of -1 means no listed entry is selected. The text then comes from the placeholder,
    // which is where a drop-down shows a value that is not among its entries.
    return box->currentIndex() >= 0 ? box->currentText() : box->placeholderText();
}

// What a user's pick from a drop-down delivers.
void choose(QWidget* w, const QString& text) {
    // Mimics a user's pick. setCurrentIndex alone never emits textActivated, so the signal is
    // emitted by hand. That is what reaches the window's handlers.
    auto* box = qobject_cast<QComboBox*>(w);
    // On failure QVERIFY records the error and returns from choose, so the emit below never runs
    // on a null box.
    QVERIFY(box);
    const int i = box->findText(text);
    // The index moves only when the text is listed. Offline the separator and "Download More
    // Models" entries are not listed (see offline_menus), yet choose still delivers them through
    // the signal.
    if (i >= 0) box->setCurrentIndex(i);
    emit box->textActivated(text);
}

// Null when the named control is missing or is not a check box.
QCheckBox* check(MainWindow& w, const char* name) { return qobject_cast<QCheckBox*>(w.control(name)); }

// download_center counts calls to the open_download_center service. settings_open is what
// settings_window_open reports, and a test can flip it after the window exists.
struct Recorded {
    int download_center = 0;
    bool settings_open = false;
    QStringList errors;
};

// Every yes/no question is answered "No" here. The lambdas read the shared Recorded at call time,
// so a change made mid-test, such as r->settings_open at the later download check, takes effect on
// the next call.
WindowServices services(std::shared_ptr<Recorded> r) {
    WindowServices s;
    s.show_error = [r](const QString& title, const QString&) { r->errors << title; };
    s.ask_yes_no = [](const QString&, const QString&) { return false; };
    s.open_in_system = [](const QString&) {};
    s.screen_height = [] { return std::optional<int>(1080); };
    s.gpu_available = [] { return false; };
    s.release_gpu = [] {};
    s.open_error_log_window = [] {};
    s.play_chime = [](const fs::path&) {};
    s.open_download_center = [r] { ++r->download_center; };
    s.settings_window_open = [r] { return r->settings_open; };
    return s;
}

}  // namespace

class TestModelMenusWindow : public QObject {
    Q_OBJECT

    fs::path base_;

    // MDX-Net: "Vocal One" (ONNX, vocals) and "Quad.ckpt" (MDX23C, four stems); Demucs: a
    // two-stem and a four-stem model.
    void make_base() {
        // Removing the folder first leaves only the fixtures written below, so the menu contents
        // depend on nothing from an earlier run.
        base_ = fs::path(SONARIS_TEST_TMP) / "gui_model_menus";
        fs::remove_all(base_);
        const ModelFolders f(base_);
        // The Tarn folder is created but left empty, which is why the Tarn menu is expected to
        // list nothing.
        fs::create_directories(f.tarn_models);
        write(f.mdx_models / "Vocal One.onnx", "vocal one");
        write(f.mdx_models / "Quad.ckpt", "quad");
        // The instruments list decides the MDX23C stems menu. Its order is kept after "All Stems":
        // Vocals, Drums, Bass, Other.
        write(f.mdx_c_config_dir / "quad.yaml", "training:\n  instruments: [Vocals, Drums, Bass, Other]\n");
        write(f.demucs_newer_repo / "SNX_Model_duo.yaml", "x");
        write(f.demucs_newer_repo / "quad.yaml", "x");
        ModelJson table = ModelJson::object();
        // The hash table is keyed by each file's md5_file_tail. primary_stem "Vocals" is what
        // later turns the stem-only box label into "Vocals Only".
        table[md5_file_tail(f.mdx_models / "Vocal One.onnx")] =
            ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 3072}, {"mdx_dim_t_set", 8},
                      {"mdx_n_fft_scale_set", 6144}, {"primary_stem", "Vocals"}};
        // The Quad entry only names its YAML, so its stems come from quad.yaml.
        table[md5_file_tail(f.mdx_models / "Quad.ckpt")] = ModelJson{{"config_yaml", "quad.yaml"}};
        write(f.mdx_hash_dir / "model_data.json", table.dump(4));
    }

    // Starts from the defaults and changes only the process method, so each test begins with the
    // same settings.
    SettingsMap with_method(const char* method) const {
        SettingsMap s = DEFAULT_DATA();
        s.set("chosen_process_method", method);
        return s;
    }

private slots:
    void initTestCase() { make_base(); }
    void cleanupTestCase() { fs::remove_all(base_); }

    // Offline, the menus list the model names only, naturally sorted.
    void offline_menus() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, with_method("MDX-Net"), services(r));
        // The MDX-Net menu keeps the ".ckpt" extension but drops ".onnx", as the expected list
        // shows.
        QCOMPARE(items(w.control("mdx_net_model")), (QStringList{"Quad.ckpt", "Vocal One"}));
        QCOMPARE(items(w.control("demucs_model")), (QStringList{"SNX_Model_duo", "quad"}));
        QCOMPARE(items(w.control("tarn_model")), QStringList{});
    }

    // The separator line selects "Choose Model" and disables the stem-only boxes;
    // "Download More Models" opens the Download Center only while the settings window
    // is closed and leaves "Choose Model".
    void separator_and_download_entries() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, with_method("MDX-Net"), services(r));
        // A real model is picked first, so the test can see the separator disable a box that was
        // enabled.
        choose(w.control("mdx_net_model"), "Vocal One");
        QCOMPARE(value(w.control("mdx_net_model")), QString("Vocal One"));
        QCOMPARE(check(w, "primary_stem_only")->text(), QString("Vocals Only"));
        QVERIFY(check(w, "primary_stem_only")->isEnabled());

        // The separator resets both the shown value and the stored setting to "Choose Model". The
        // stem-only labels go back to their generic text and are disabled.
        choose(w.control("mdx_net_model"), q(MENU_SEPARATOR_LINE));
        QCOMPARE(value(w.control("mdx_net_model")), QString("Choose Model"));
        QCOMPARE(w.settings().text("mdx_net_model"), std::string("Choose Model"));
        QCOMPARE(check(w, "primary_stem_only")->text(), QString("Primary Stem Only"));
        QVERIFY(!check(w, "primary_stem_only")->isEnabled());
        QVERIFY(!check(w, "secondary_stem_only")->isEnabled());

        // First call with the settings window reported closed: the Download Center opens once and
        // the menu stays on "Choose Model".
        choose(w.control("mdx_net_model"), q(DOWNLOAD_MORE));
        QCOMPARE(r->download_center, 1);
        QCOMPARE(value(w.control("mdx_net_model")), QString("Choose Model"));
        // With the settings window reported open, the same pick must not open it again, so the
        // count stays at 1.
        r->settings_open = true;
        choose(w.control("mdx_net_model"), q(DOWNLOAD_MORE));
        QCOMPARE(r->download_center, 1);
        QCOMPARE(value(w.control("mdx_net_model")), QString("Choose Model"));
    }

    // An MDX23C model with four stems shows the stems menu and the MDX23C overlap; an
    // ordinary model the segment size and the MDX-Net overlap.
    void mdx_slots_follow_the_model() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, with_method("MDX-Net"), services(r));
        choose(w.control("mdx_net_model"), "Quad.ckpt");
        // Holds the names of the controls currently in view. The assertions check both that the
        // MDX23C pair appears and that the ordinary pair is gone.
        QStringList shown = w.controls_in_view();
        QVERIFY(shown.contains("mdx_stems") && shown.contains("overlap_mdx23"));
        QVERIFY(!shown.contains("mdx_segment_size") && !shown.contains("overlap_mdx"));
        QCOMPARE(items(w.control("mdx_stems")), (QStringList{"All Stems", "Vocals", "Drums", "Bass", "Other"}));
        QCOMPARE(value(w.control("mdx_stems")), QString("All Stems"));
        // With "All Stems" there is no single primary stem, so the stem-only box stays disabled
        // until one stem is picked.
        QVERIFY(!check(w, "primary_stem_only")->isEnabled());

        choose(w.control("mdx_stems"), "Drums");
        QCOMPARE(check(w, "primary_stem_only")->text(), QString("Drums Only"));
        QCOMPARE(check(w, "secondary_stem_only")->text(), QString("No Drums Only"));
        QVERIFY(check(w, "primary_stem_only")->isEnabled());

        // Switching back to an ordinary model swaps the two slot pairs back.
        choose(w.control("mdx_net_model"), "Vocal One");
        shown = w.controls_in_view();
        QVERIFY(shown.contains("mdx_segment_size") && shown.contains("overlap_mdx"));
        QVERIFY(!shown.contains("mdx_stems") && !shown.contains("overlap_mdx23"));
    }

    // Ticking one stem-only box unticks and disables the other; unticking re-enables it.
    void stem_only_boxes_exclude_each_other() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, with_method("MDX-Net"), services(r));
        choose(w.control("mdx_net_model"), "Vocal One");
        QCheckBox* primary = check(w, "primary_stem_only");
        QCheckBox* secondary = check(w, "secondary_stem_only");
        // The flag is set in the settings alone, with the box untouched. The click below must
        // therefore clear the stored flag, not just the box.
        w.settings().set("is_secondary_stem_only", true);  // ticked before, e.g. by a preset
        primary->click();
        QVERIFY(primary->isChecked());
        QVERIFY(!secondary->isChecked());
        QVERIFY(!secondary->isEnabled());
        QCOMPARE(w.settings().flag("is_secondary_stem_only"), false);
        // The second click unticks primary, and secondary becomes enabled again but stays
        // unticked.
        primary->click();
        QVERIFY(!primary->isChecked());
        QVERIFY(secondary->isEnabled());
    }

    // A Demucs model named with "SNX_Model" offers only "Vocals" and "Instrumental".
    void demucs_two_stem_model() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, with_method("Demucs"), services(r));
        // The four-stem model is chosen first, so the two-stem model must replace an existing
        // five-entry list, not fill an empty one.
        choose(w.control("demucs_model"), "quad");
        QCOMPARE(items(w.control("demucs_stems")), (QStringList{"All Stems", "Vocals", "Other", "Bass", "Drums"}));
        choose(w.control("demucs_model"), "SNX_Model_duo");
        QCOMPARE(items(w.control("demucs_stems")), (QStringList{"Vocals", "Instrumental"}));
        // The two-stem list has no "All Stems", and its first stem becomes the value.
        QCOMPARE(value(w.control("demucs_stems")), QString("Vocals"));
        QCOMPARE(check(w, "primary_stem_only_demucs")->text(), QString("Vocals Only"));
        QCOMPARE(check(w, "secondary_stem_only_demucs")->text(), QString("Instrumental Only"));
        QVERIFY(check(w, "primary_stem_only_demucs")->isEnabled());
    }

    // "4 Stem Ensemble" sets "Max Spec"; "Vocals/Instrumental" brings "Max Spec/Min Spec"
    // back; the list follows the pair.
    void ensemble_pair_and_algorithm() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, with_method("MDX-Net"), services(r));
        // In Ensemble Mode the model list stays disabled until a stem pair is chosen.
        choose(w.control("process_method"), "Ensemble Mode");
        auto* list = qobject_cast<QListWidget*>(w.control("available_models"));
        QVERIFY(list);
        QVERIFY(!list->isEnabled());

        choose(w.control("main_stem_pair"), "4 Stem Ensemble");
        QCOMPARE(value(w.control("ensemble_algorithm")), QString("Max Spec"));
        QCOMPARE(items(w.control("ensemble_algorithm")), (QStringList{"Max Spec", "Min Spec", "Average"}));
        QVERIFY(list->isEnabled());
        QStringList entries;
        for (int i = 0; i < list->count(); ++i) entries << list->item(i)->text();
        // Only the four-stem models are listed for "4 Stem Ensemble": the MDX23C model and the
        // Demucs "quad". "Vocal One" and the two-stem Demucs model are left out.
        QCOMPARE(entries, (QStringList{"MDX-Net: Quad.ckpt", "Demucs: quad"}));
        QVERIFY(!check(w, "primary_stem_only")->isEnabled());

        choose(w.control("main_stem_pair"), "Vocals/Instrumental");
        QCOMPARE(value(w.control("ensemble_algorithm")), QString("Max Spec/Min Spec"));
        // A two-stem pair offers nine algorithms, against three for the four-stem pair.
        QCOMPARE(items(w.control("ensemble_algorithm")).size(), 9);
        QCOMPARE(check(w, "primary_stem_only")->text(), QString("Vocals Only"));
        QVERIFY(check(w, "primary_stem_only")->isEnabled());

        // Going back to the four-stem pair sets the algorithm to "Max Spec" again, not to the
        // pair's previous value.
        choose(w.control("main_stem_pair"), "4 Stem Ensemble");
        QCOMPARE(value(w.control("ensemble_algorithm")), QString("Max Spec"));
    }
};

QTEST_MAIN(TestModelMenusWindow)
#include "test_model_menus_window.moc"
