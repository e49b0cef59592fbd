// An unrecognised ONNX model met by a window-driven run: the worker asks, the MDX-Net dialog
// opens pre-filled from the file (read by the program's engine module), its answer is
// written as "<hash>.json" and the run goes on with it; cancelling leaves the model unusable.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "audio/audio_write.h"
#include "core/model_data.h"
#include "core/settings.h"
#include "gui/engines.h"
#include "gui/main_window.h"
#include "ui/combo_box.h"
#include "gui_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;
using test::write_tone;
using test::when_shown;

namespace {

struct Recorded {
    QStringList errors;
    QStringList questions;
};

WindowServices test_services(std::shared_ptr<Recorded> r) {
    set_engines_folder(SONARIS_ENGINES_DIR);
    WindowServices s;
    s.show_error = [r](const QString& title, const QString&) { r->errors << title; };
    s.ask_yes_no = [r](const QString& title, const QString&) {
        r->questions << title;
        return title == "Unrecognized Model Detected";  // and "No" to the failure dialog
    };
    s.screen_height = [] { return std::optional<int>(1080); };
    s.gpu_available = [] { return false; };
    s.release_gpu = [] {};
    s.open_in_system = [](const QString&) {};
    s.storage_check = [] { return storage_check_from_bytes(100ull << 30, 50ull << 30); };
    s.play_chime = [](const fs::path&) {};
    s.run_job = [](ProcessData& pd) { engines().run_job(pd); };
    return s;
}

}  // namespace

class TestModelDialogsRun : public QObject {
    Q_OBJECT

    fs::path base_, out_, input_, definition_;

    SettingsMap run_settings() const {
        SettingsMap s = DEFAULT_DATA();
        s.set("chosen_process_method", "MDX-Net");
        s.set("export_path", out_.string());
        s.set("input_paths", PathList{input_.string()});
        return s;
    }

    bool run(MainWindow& w) {
        // the window's own check of the chosen model never asks: it would set the menu back to
        // "Choose Model" at start; the run is what meets the model here
        w.settings().set("mdx_net_model", "own_model");
        if (!w.process_initialize()) return false;
        return QTest::qWaitFor([&] { return !w.is_process_running(); }, 120000);
    }

private slots:
    void initTestCase() {
        base_ = fs::path(SONARIS_TEST_TMP) / "gui_model_dialogs_run";
        fs::remove_all(base_);
        const ModelFolders f(base_);
        fs::create_directories(f.mdx_hash_dir);
        fs::create_directories(f.tarn_models);
        fs::create_directories(f.demucs_models);
        const fs::path model = f.mdx_models / "own_model.onnx";
        fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx", model);
        definition_ = f.mdx_hash_dir / (md5_file_tail(model) + ".json");
        out_ = base_ / "out";
        fs::create_directories(out_);
        input_ = base_ / "song.wav";
        write_tone(input_, 1.5);
    }

    // Cancel: no definition, nothing written, and the run ends without stems.
    void cancel_leaves_model_unusable() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, run_settings(), test_services(r));
        bool shown = false;
        when_shown("mdx_param_dialog", [&](QWidget* d) {
            shown = true;
            d->findChild<QPushButton*>("cancel")->click();
        });
        QVERIFY(run(w));
        QVERIFY(shown);
        QCOMPARE(r->questions.value(0), QString("Unrecognized Model Detected"));
        QVERIFY(!fs::exists(definition_));
        QVERIFY(fs::is_empty(out_));
    }

    // Confirm: the dialog shows the file's geometry (32 rows, 16 frames), the user sets the
    // transform size; the definition is written and the same run separates with it.
    void confirmed_parameters_are_used_at_once() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, run_settings(), test_services(r));
        QStringList prefill;
        when_shown("mdx_param_dialog", [&](QWidget* d) {
            for (const char* name : {"dim_f", "dim_t", "n_fft"})
                prefill << d->findChild<ui::ComboBoxEditableMenu*>(name)->value();
            d->findChild<ui::ComboBoxEditableMenu*>("n_fft")->set_value("2048");
            d->findChild<QPushButton*>("confirm")->click();
        });
        QVERIFY(run(w));
        QCOMPARE(prefill, (QStringList{"32", "4", "6144"}));
        QCOMPARE(r->questions, QStringList{"Unrecognized Model Detected"});
        QVERIFY2(r->errors.isEmpty(), qPrintable(r->errors.join(", ")));
        QVERIFY2(w.error_log().empty(), w.error_log().text().c_str());
        const ModelJson def = load_model_hash_data(definition_);
        QCOMPARE(def["mdx_dim_f_set"].get<int>(), 32);
        QCOMPARE(def["mdx_dim_t_set"].get<int>(), 4);
        QCOMPARE(def["mdx_n_fft_scale_set"].get<int>(), 2048);
        QCOMPARE(QString::fromStdString(def["primary_stem"].get<std::string>()), QString("Vocals"));
        QVERIFY(fs::exists(out_ / "1_song_(Vocals).wav"));
        QVERIFY(fs::exists(out_ / "1_song_(Instrumental).wav"));
    }
};

QTEST_MAIN(TestModelDialogsRun)
#include "test_model_dialogs_run.moc"
