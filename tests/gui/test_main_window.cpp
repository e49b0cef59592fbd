// The main window on the offscreen platform: the options region per process method, the
// editable fields, the input displays, a whole run on a small MDX-Net network, stopping
// and closing during a run.
#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/constants.h"
#include "core/model_data.h"
#include "core/settings.h"
#include "core/startup.h"
#include "gui/engines.h"
#include "gui/main_options.h"
#include "gui/main_window.h"
#include "audio/audio_decode.h"
#include "audio/audio_write.h"
#include "core/errors.h"
#include "ui/combo_box.h"
#include "ui/tooltip.h"
#include "gui_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;
using test::write_tone;

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// What the window showed or asked through its services.
struct Recorded {
    QStringList errors;  // titles of error dialogs
    QStringList error_texts;
    bool answer_yes = true;
    QStringList questions;
    int gpu_releases = 0;
    int error_log_windows = 0;
    QStringList files_to_pick;
    QString folder_to_pick;
};

// A WAV whose format chunk declares no channels: FFmpeg's decoder refuses it with a
// logged error line.
void write_wav_without_channels(const fs::path& file) {
    auto u32 = [](std::string& b, std::uint32_t v) { for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xff); };
    auto u16 = [](std::string& b, std::uint16_t v) { b += char(v & 0xff); b += char(v >> 8); };
    std::string fmt, body = "WAVE";
    u16(fmt, 1); u16(fmt, 0); u32(fmt, 44100); u32(fmt, 0); u16(fmt, 0); u16(fmt, 16);
    body += "fmt "; u32(body, std::uint32_t(fmt.size())); body += fmt;
    body += "data"; u32(body, 400); body += std::string(400, '\0');
    std::string riff = "RIFF";
    u32(riff, std::uint32_t(body.size()));
    std::ofstream(file, std::ios::binary) << riff << body;
}

// The jobs of a real run: through the program's engine module, as in the program.
JobRunner engine_job_runner() {
    set_engines_folder(SONARIS_ENGINES_DIR);
    return [](ProcessData& pd) { engines().run_job(pd); };
}

WindowServices test_services(std::shared_ptr<Recorded> r, JobRunner job = {}) {
    WindowServices s;
    s.pick_files = [r](const QString&, const QString&) { return r->files_to_pick; };
    s.pick_file = [r](const QString&, const QString&) {
        return r->files_to_pick.isEmpty() ? QString() : r->files_to_pick.front();
    };
    s.pick_folder = [r](const QString&, const QString&) { return r->folder_to_pick; };
    s.show_error = [r](const QString& title, const QString& text) {
        r->errors << title;
        r->error_texts << text;
    };
    s.ask_yes_no = [r](const QString& title, const QString&) {
        r->questions << title;
        return r->answer_yes;
    };
    s.open_in_system = [](const QString&) {};
    s.screen_height = [] { return std::optional<int>(1080); };
    s.gpu_available = [] { return false; };
    s.release_gpu = [r] { ++r->gpu_releases; };
    s.open_error_log_window = [r] { ++r->error_log_windows; };
    s.storage_check = [] { return storage_check_from_bytes(100ull << 30, 50ull << 30); };
    s.play_chime = [](const fs::path&) {};
    s.run_job = job ? std::move(job) : engine_job_runner();
    return s;
}

// The message tips shown now, by their text.
QStringList shown_message_tips() {
    QStringList out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* l = qobject_cast<QLabel*>(w); l && l->isVisible() && l->objectName() == QLatin1String("message-tip"))
            out << l->text();
    return out;
}

QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    fs::path base_;
    fs::path out_;
    std::vector<std::string> inputs_;

    // A base folder with the small MDX-Net network as "tiny_vocals" and its table entry.
    void make_base() {
        base_ = fs::path(SONARIS_TEST_TMP) / "gui_main_window";
        fs::remove_all(base_);
        ModelFolders folders(base_);
        fs::create_directories(folders.mdx_hash_dir);
        fs::create_directories(folders.tarn_models);
        fs::create_directories(folders.demucs_models);
        const fs::path model = folders.mdx_models / "tiny_vocals.onnx";
        fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx", model);
        ModelJson table = ModelJson::object();
        // the fixture network sees 32 frequency rows of a 2048-point transform
        table[md5_file_tail(model)] = ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 32},
                                                {"mdx_dim_t_set", 4},  {"mdx_n_fft_scale_set", 2048},
                                                {"primary_stem", "Vocals"}};
        std::ofstream(folders.mdx_hash_dir / "model_data.json") << table.dump(4);
        out_ = base_ / "out";
        fs::create_directories(out_);
        fs::create_directories(base_ / "in");
        inputs_.clear();
        for (const char* name : {"one", "two"}) {
            const fs::path f = base_ / "in" / (std::string(name) + ".wav");
            write_tone(f, 2.0);
            inputs_.push_back(f.string());
        }
    }

    SettingsMap run_settings() const {
        SettingsMap s = DEFAULT_DATA();
        s.set("chosen_process_method", "MDX-Net");
        s.set("mdx_net_model", "tiny_vocals");
        s.set("export_path", out_.string());
        s.set("input_paths", PathList(inputs_));
        return s;
    }

private slots:
    void initTestCase() { make_base(); }

    // Every method shows exactly its own controls; no GPU keeps the GPU box off each time.
    void layout_per_method_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("expected");
        const QStringList always{"process_method", "format_WAV", "format_FLAC", "format_MP3"};
        const QStringList boxes{"gpu_conversion", "primary_stem_only", "secondary_stem_only", "sample_mode"};
        QTest::newRow("tarn") << "Tarn Architecture" << ""
                              << always + boxes + QStringList{"tarn_model", "window_size", "aggression_setting",
                                                              "saved_settings"};
        QTest::newRow("mdx") << "MDX-Net" << ""
                             << always + boxes + QStringList{"mdx_net_model", "mdx_segment_size", "overlap_mdx",
                                                             "saved_settings"};
        QTest::newRow("demucs") << "Demucs" << ""
                                << always + QStringList{"gpu_conversion", "primary_stem_only_demucs",
                                                        "secondary_stem_only_demucs", "sample_mode", "demucs_model",
                                                        "demucs_stems", "segment", "saved_settings"};
        QTest::newRow("ensemble") << "Ensemble Mode" << ""
                                  << always + boxes + QStringList{"ensemble_options", "main_stem_pair",
                                                                  "ensemble_algorithm", "available_models"};
        QTest::newRow("manual ensemble") << "Audio Tools" << "Manual Ensemble"
                                         << always + QStringList{"audio_tool", "choose_algorithm", "wav_ensemble"};
        QTest::newRow("time stretch") << "Audio Tools" << "Time Stretch"
                                      << always + QStringList{"audio_tool", "time_stretch_rate", "sample_mode"};
        QTest::newRow("change pitch") << "Audio Tools" << "Change Pitch"
                                      << always + QStringList{"audio_tool", "pitch_rate", "time_correction",
                                                              "sample_mode"};
        QTest::newRow("align") << "Audio Tools" << "Align Inputs"
                               << always + QStringList{"audio_tool", "first_audio", "second_audio", "time_window",
                                                       "intro_analysis", "db_analysis"};
        QTest::newRow("matchering") << "Audio Tools" << "Matchering"
                                    << always + QStringList{"audio_tool", "first_audio", "second_audio", "wav_type"};
    }
    void layout_per_method() {
        QFETCH(QString, method);
        QFETCH(QString, tool);
        QFETCH(QStringList, expected);
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        // start from another method so that the switch itself lays the region out
        w.settings().set("chosen_process_method", method == "Demucs" ? "Tarn Architecture" : "Demucs");
        w.settings().set("is_gpu_conversion", true);
        if (!tool.isEmpty()) w.settings().set("chosen_audio_tool", tool.toStdString());
        w.settings().set("chosen_process_method", method.toStdString());
        QCOMPARE(w.controls_in_view(), sorted(expected));
        // what is in view is neither under the button row nor under another control
        const QRect start = w.findChild<QPushButton*>("start")->geometry();
        const QRect buttons(0, start.y(), w.width(), start.height());
        QList<QPair<QString, QRect>> rects;
        for (const auto& name : expected) {
            QWidget* c = w.control(name);
            const QRect g(c->mapTo(&w, QPoint(0, 0)), c->size());
            QVERIFY2(!g.intersects(buttons), qPrintable(name));
            for (const auto& [other, r] : rects)
                QVERIFY2(!g.intersects(r), qPrintable(name + " covers " + other));
            rects.append({name, g});
        }
        QCOMPARE(w.settings().flag("is_gpu_conversion"), false);
        auto* gpu = qobject_cast<QCheckBox*>(w.control("gpu_conversion"));
        QVERIFY(gpu && !gpu->isEnabled() && !gpu->isChecked());
        if (tool == "Matchering") {
            QCOMPARE(w.first_audio_caption(), QString("TARGET AUDIO"));
            QCOMPARE(w.second_audio_caption(), QString("REFERENCE AUDIO"));
        } else if (tool == "Align Inputs") {
            QCOMPARE(w.first_audio_caption(), QString("PRIMARY AUDIO"));
            QCOMPARE(w.second_audio_caption(), QString("SECONDARY AUDIO"));
        }
    }

    void audio_tools_offered_on_this_system() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        auto* box = qobject_cast<QComboBox*>(w.control("audio_tool"));
        QVERIFY(box);
        QStringList tools;
        for (int i = 0; i < box->count(); ++i) tools << box->itemText(i);
        if (platform().os == OsKind::Linux)
            QCOMPARE(tools, (QStringList{"Manual Ensemble", "Align Inputs", "Matchering"}));
        else
            QCOMPARE(tools.size(), 5);
    }

    // A typed entry that does not fit falls back, with the invalid-input tip; one that fits
    // becomes the setting.
    void editable_fields_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char* name, const char* f, const char* t, const char* e) {
            QTest::newRow(name) << QString(f) << QString(t) << QString(e);
        };
        row("mdx23 overlap 150", "overlap_mdx23", "150", "8");
        row("mdx23 overlap 1", "overlap_mdx23", "1", "8");
        row("mdx23 overlap 250", "overlap_mdx23", "250", "250");
        row("mdx23 overlap 15", "overlap_mdx23", "15", "15");
        row("segment size 33", "mdx_segment_size", "33", "256");
        row("segment size 4096", "mdx_segment_size", "4096", "4096");
        row("segment size top", "mdx_segment_size", "1000000", "1000000");
        row("segment size above", "mdx_segment_size", "1000032", "256");
        row("segment size 0", "mdx_segment_size", "0", "256");
        row("window size 5 digits", "window_size", "12345", "512");
        row("window size 0", "window_size", "0", "512");
        row("window size 256", "window_size", "256", "256");
        row("aggression signed", "aggression_setting", "-7", "-7");
        row("aggression text", "aggression_setting", "abc", "5");
        row("overlap six digits", "overlap_mdx", "0.123456", "0.123456");
        row("overlap seven digits", "overlap_mdx", "0.1234567", "Default");
        row("overlap one", "overlap_mdx", "1", "Default");
        row("demucs segment 200", "segment", "200", "200");
        row("demucs segment 201", "segment", "201", "Default");
        row("rate plus", "time_stretch_rate", "+2.5", "+2.5");
        row("rate zero", "time_stretch_rate", "0", "1.0");
        row("rate half", "time_stretch_rate", "0.5", "0.5");
        row("rate 11", "time_stretch_rate", "11", "1.0");
        row("semitones -10", "pitch_rate", "-10", "-10");
        row("semitones -11", "pitch_rate", "-11", "1.0");
    }
    void editable_fields() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        w.show();
        auto* box = qobject_cast<ui::ComboBoxEditableMenu*>(w.control(field));
        QVERIFY(box);
        box->setEditText(typed);
        box->validate(true);
        QCOMPARE(box->value(), expected);
        QCOMPARE(QString::fromStdString(w.settings().text(field.toStdString())), expected);
        const bool refused = expected != typed;
        QCOMPARE(box->tooltip()->tip_window() != nullptr && box->tooltip()->tip_window()->isVisible(), refused);
    }

    // The segment-size pattern accepts exactly the multiples of 32 from 32 to 1,000,000.
    void segment_size_pattern_is_exact() {
        const QRegularExpression re(QRegularExpression::anchoredPattern(q(segment_size_pattern())));
        QVERIFY(re.isValid());
        auto check = [&](long n) {
            const bool want = n >= 32 && n <= 1000000 && n % 32 == 0;
            if (re.match(QString::number(n)).hasMatch() != want) {
                QFAIL(qPrintable(QString("wrong answer for %1").arg(n)));
            }
        };
        for (long n = 0; n <= 20000; ++n) check(n);
        for (long n = 20001; n <= 1001000; n += 7) check(n);
        for (long n = 999000; n <= 1000100; ++n) check(n);
        QVERIFY(!re.match("0256").hasMatch());
        QVERIFY(!re.match("").hasMatch());
    }

    void input_display_and_dual_inputs() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        auto* entry = w.findChild<QLineEdit*>("input_entry");
        QVERIFY(entry);
        const struct {
            PathList paths;
            const char* shown;
        } cases[] = {{{}, ""},
                     {{"/m/a.wav"}, "/m/a.wav"},
                     {{"/m/a.wav", "/m/b.wav"}, "/m/a.wav, +1 file"},
                     {{"/m/a.wav", "/m/b.wav", "/m/c.wav"}, "/m/a.wav, +2 files"}};
        for (const auto& c : cases) {
            w.settings().set("input_paths", c.paths);
            QCOMPARE(entry->text(), QString(c.shown));
        }

        // three pairs show the first base names in batch mode; choosing one side by hand
        // ends the batch and clears the other side's batch text
        w.set_dual_batch({{"/m/mix1.wav", "/m/inst1.wav"}, {"/m/mix2.wav", "/m/inst2.wav"}, {"/m/mix3.wav", "/m/inst3.wav"}});
        w.check_dual_paths();
        auto* one = qobject_cast<QLineEdit*>(w.control("first_audio"));
        auto* two = qobject_cast<QLineEdit*>(w.control("second_audio"));
        QCOMPARE(one->text(), QString("mix1.wav, +2 file(s) : Batch Mode"));
        QCOMPARE(two->text(), QString("inst1.wav, +2 file(s) : Batch Mode"));
        QCOMPARE(w.settings().text("fileOneEntry_Full"), std::string("/m/mix1.wav"));
        w.select_audiofile("/n/song.wav", true);
        QCOMPARE(one->text(), QString("song.wav"));
        QCOMPARE(two->text(), QString(""));
        QCOMPARE(w.settings().text("fileTwoEntry_Full"), std::string(""));
        QVERIFY(w.dual_batch().empty());

        // dropped files become the inputs; a dropped non-folder is no export folder
        w.drop_inputs({QString::fromStdString(inputs_[0]), QString::fromStdString(inputs_[1])});
        QCOMPARE(entry->text(), QString::fromStdString(inputs_[0]) + ", +1 file");
        w.drop_output({QString::fromStdString(inputs_[0])});
        QCOMPARE(r->errors, QStringList{"Invalid Folder"});
        w.drop_output({QString::fromStdString(out_.string())});
        QCOMPARE(w.settings().text("export_path"), out_.string());

        // a remembered input folder that is gone is forgotten, even when the dialog is cancelled
        w.settings().set("lastDir", (base_ / "gone").string());
        w.select_input();
        QVERIFY(w.settings().get("lastDir").is_none());

        // the input folder button with no input names the invalid input
        w.settings().set("input_paths", PathList{});
        w.open_input_folder();
        QCOMPARE(r->errors.last(), QString("Invalid Input"));
        w.settings().set("export_path", (base_ / "gone").string());
        w.open_output_folder();
        QCOMPARE(r->errors.last(), QString("Invalid Export Directory"));
    }

    // A file that is no audio, or a folder without audio, is named with the reason and
    // leaves the inputs as they were; of a mixed choice the readable files are taken.
    void refused_inputs_are_named_and_keep_the_valid_ones() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        auto* entry = w.findChild<QLineEdit*>("input_entry");
        const fs::path notes = base_ / "in" / "notes.txt";
        std::ofstream(notes) << "not audio";
        const fs::path empty = base_ / "no_audio_here";
        fs::create_directories(empty);
        const QString a = QString::fromStdString(inputs_[0]), b = QString::fromStdString(inputs_[1]);
        const QString n = QString::fromStdString(notes.string()), e = QString::fromStdString(empty.string());

        w.drop_inputs({a});
        QVERIFY(r->errors.isEmpty());
        const struct {
            QStringList dropped;
            PathList kept;
            QStringList named;  // what the message says, if any
        } cases[] = {
            {{n}, {inputs_[0]}, {"\"notes.txt\": not an audio or video file", "left as it was"}},
            {{e}, {inputs_[0]}, {"\"no_audio_here\": the folder holds no audio files", "left as it was"}},
            {{n, b}, {inputs_[1]}, {"\"notes.txt\"", "other inputs were taken"}},
            {{a, b}, {inputs_[0], inputs_[1]}, {}},
        };
        for (const auto& c : cases) {
            r->errors.clear();
            r->error_texts.clear();
            w.drop_inputs(c.dropped);
            QCOMPARE(w.settings().get("input_paths").list(), c.kept);
            QCOMPARE(entry->text(), QString::fromStdString(c.kept.front()) +
                                        (c.kept.size() > 1 ? QStringLiteral(", +1 file") : QString()));
            if (c.named.isEmpty()) {
                QVERIFY2(r->errors.isEmpty(), qPrintable(r->error_texts.join('|')));
                continue;
            }
            QCOMPARE(r->errors, QStringList{"Input Not Accepted"});
            for (const auto& part : c.named) QVERIFY2(r->error_texts.front().contains(part), qPrintable(r->error_texts.front()));
        }
        // the file picker goes the same way
        r->errors.clear();
        r->files_to_pick = {n};
        w.select_input();
        QCOMPARE(w.settings().get("input_paths").list(), (PathList{inputs_[0], inputs_[1]}));
        QCOMPARE(r->errors, QStringList{"Input Not Accepted"});
    }

    // Until the background GPU check answers nobody knows whether there is a GPU: the box
    // keeps its stored mark but cannot be changed; the answer enables it.
    void gpu_box_disabled_until_the_check_answers() {
        auto r = std::make_shared<Recorded>();
        std::atomic<bool> answer{false};
        WindowServices s = test_services(r);
        s.gpu_available = [&answer] {
            while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return true;
        };
        s.probe_gpu_in_background = true;
        SettingsMap d = DEFAULT_DATA();
        d.set("chosen_process_method", "MDX-Net");
        d.set("is_gpu_conversion", true);
        MainWindow w(base_, std::move(d), s);
        // the probe thread must be able to end whatever happens below
        struct Answer {
            std::atomic<bool>& a;
            ~Answer() { a = true; }
        } release{answer};
        auto* box = w.findChild<QCheckBox*>("gpu_conversion");
        QVERIFY(box);
        QVERIFY(!box->isEnabled());
        QVERIFY(box->isChecked());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(400);  // the probe has started and is waiting for its answer
        QVERIFY(!box->isEnabled());
        answer = true;
        QTRY_VERIFY(box->isEnabled());
        QVERIFY(box->isChecked());
        QVERIFY(w.settings().flag("is_gpu_conversion"));
    }

    // The Settings button says that there is no settings window instead of doing nothing,
    // and opens the window once there is one.
    void settings_button_answers() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* button = w.findChild<QPushButton*>("settings");
        QVERIFY(button && button->isEnabled());
        QVERIFY(shown_message_tips().isEmpty());
        button->click();
        QCOMPARE(shown_message_tips(), QStringList{"The settings window is not available in this version yet."});

        int opened = 0;
        WindowServices s = test_services(r);
        s.open_settings_window = [&opened] { ++opened; };
        MainWindow with_window(base_, DEFAULT_DATA(), s);
        with_window.findChild<QPushButton*>("settings")->click();
        QCOMPARE(opened, 1);
    }

    // Drop events go where they land: on the output entry a folder becomes the export folder,
    // on a dual-input entry two files fill both sides (three change nothing), anywhere else
    // the files become the inputs.
    void drops_go_where_they_land() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        w.settings().set("chosen_process_method", "Audio Tools");
        w.settings().set("chosen_audio_tool", "Align Inputs");
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto drop_on = [&w](QWidget* target, const QStringList& paths) {
            auto* mime = new QMimeData;
            QList<QUrl> urls;
            for (const auto& p : paths) urls << QUrl::fromLocalFile(p);
            mime->setUrls(urls);
            // as a real drag: entering the control finds the widget that takes drops
            const QPoint at = target->rect().center();
            QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &enter);
            QDropEvent ev(target->mapTo(&w, at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&w, &ev);
            delete mime;
        };
        const QString a = QString::fromStdString(inputs_[0]), b = QString::fromStdString(inputs_[1]);
        auto* first = w.control("first_audio");
        auto* second = w.control("second_audio");

        drop_on(w.findChild<QWidget*>("output_entry"), {QString::fromStdString(out_.string())});
        QCOMPARE(w.settings().text("export_path"), out_.string());
        QCOMPARE(w.settings().get("input_paths").list().size(), std::size_t(0));

        drop_on(second, {a, b, a});
        QCOMPARE(w.settings().text("fileOneEntry_Full"), std::string());
        drop_on(second, {a, b});
        QCOMPARE(w.settings().text("fileOneEntry_Full"), inputs_[0]);
        QCOMPARE(w.settings().text("fileTwoEntry_Full"), inputs_[1]);
        drop_on(first, {b});
        QCOMPARE(w.settings().text("fileOneEntry_Full"), inputs_[1]);
        QCOMPARE(w.settings().text("fileOneEntry"), std::string("two.wav"));
        QCOMPARE(w.settings().get("input_paths").list().size(), std::size_t(0));

        drop_on(w.findChild<QWidget*>("options"), {a, b});
        QCOMPARE(w.settings().get("input_paths").list(), (PathList{inputs_[0], inputs_[1]}));
        QVERIFY(r->errors.isEmpty());
    }

    // Start with "Audio Tools" runs the chosen tool with the engine module's operations:
    // Time Stretch writes a stretched copy of each input.
    void audio_tools_run_from_the_window() {
        auto r = std::make_shared<Recorded>();
        SettingsMap s = run_settings();
        s.set("chosen_process_method", "Audio Tools");
        s.set("chosen_audio_tool", "Time Stretch");
        s.set("time_stretch_rate", 2.0);
        MainWindow w(base_, s, test_services(r));
        for (const auto& f : fs::directory_iterator(out_)) fs::remove_all(f.path());
        QVERIFY(w.process_initialize());
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_process_running() && w.start_button_text() == "Start Processing", 120000);
        QVERIFY2(r->errors.isEmpty(), qPrintable(r->errors.join(", ")));
        QVERIFY2(w.error_log().empty(), w.error_log().text().c_str());
        for (const char* f : {"one_time_stretched.wav", "two_time_stretched.wav"}) {
            QVERIFY2(fs::exists(out_ / f), f);
            // twice as fast: half of the 2-second input
            const auto stretched = audio::decode_audio(out_ / f);
            QVERIFY2(std::abs(stretched.frames - 44100) < 2205, std::to_string(stretched.frames).c_str());
        }
    }

    // Ensemble Mode runs from the window: two models separate each input into the run's
    // ensemble folder and their stems are merged into the output folder.
    void ensemble_mode_run_from_the_window() {
        const fs::path second = base_ / "models" / "MDX_Net_Models" / "tiny_twin.onnx";
        if (!fs::exists(second)) fs::copy_file(base_ / "models" / "MDX_Net_Models" / "tiny_vocals.onnx", second);
        auto r = std::make_shared<Recorded>();
        SettingsMap s = run_settings();
        s.set("chosen_process_method", "Ensemble Mode");
        s.set("is_save_all_outputs_ensemble", false);
        MainWindow w(base_, s, test_services(r));
        w.menus().update_available_models();
        w.menus().selection_action_ensemble_stems("Vocals/Instrumental", true);
        w.menus().selection_action_ensemble_list({"MDX-Net: tiny_vocals", "MDX-Net: tiny_twin"});
        QCOMPARE(w.menus().view().ensemble_selected.size(), std::size_t(2));
        for (const auto& f : fs::directory_iterator(out_)) fs::remove_all(f.path());
        QVERIFY2(w.process_initialize(), qPrintable(r->errors.join(", ") + " " + r->error_texts.join(", ")));
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_process_running() && w.start_button_text() == "Start Processing", 120000);
        QVERIFY2(r->errors.isEmpty(), qPrintable(r->errors.join(", ")));
        QVERIFY2(w.error_log().empty(), w.error_log().text().c_str());
        QStringList written;
        for (const auto& f : fs::directory_iterator(out_)) written << QString::fromStdString(f.path().filename().string());
        written.sort();
        QCOMPARE(written, (QStringList{"1_one_(Instrumental).wav", "1_one_(Vocals).wav", "2_two_(Instrumental).wav",
                                       "2_two_(Vocals).wav"}));
        fs::remove(second);
    }

    // A run over two files with the small network: the Start button shows the driver's
    // texts, the bar rises, and both return to rest at the end.
    void run_on_fixture_model() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, run_settings(), test_services(r));
        QStringList texts;
        QList<int> progress;
        connect(&w, &MainWindow::start_text_changed, this, [&](const QString& t) { texts << t; });
        connect(&w, &MainWindow::progress_changed, this, [&](int v) { progress << v; });
        for (const auto& f : fs::directory_iterator(out_)) fs::remove_all(f.path());

        QVERIFY(w.process_initialize());
        QVERIFY(!w.start_button_enabled());
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_process_running() && w.start_button_text() == "Start Processing", 120000);
        QTRY_VERIFY(w.start_button_enabled());
        QVERIFY2(r->errors.isEmpty(), qPrintable(r->errors.join(", ")));
        QVERIFY2(w.error_log().empty(), w.error_log().text().c_str());
        QCOMPARE(w.progress_value(), 0);
        QVERIFY(texts.contains("Please wait..."));
        QVERIFY2(!texts.filter(QRegularExpression("^Process Progress: [0-9]+%$")).isEmpty(), qPrintable(texts.join("|")));
        QCOMPARE(texts.last(), QString("Start Processing"));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(*std::max_element(progress.begin(), progress.end()), 100);
        QCOMPARE(progress.last(), 0);
        for (const char* f : {"1_one_(Vocals).wav", "1_one_(Instrumental).wav", "2_two_(Vocals).wav",
                              "2_two_(Instrumental).wav"})
            QVERIFY2(fs::exists(out_ / f), f);
        QVERIFY(engines_loaded());

        // The module has decoded the inputs; a decode error in the program itself still
        // quotes FFmpeg's own line (one log hook per process, not one per copy).
        const fs::path broken = base_ / "in" / "no_channels.wav";
        write_wav_without_channels(broken);
        try {
            audio::decode_audio(broken);
            QFAIL("a WAV without channels decoded");
        } catch (const AudioDecodeError& e) {
            const std::string what = e.what();
            QVERIFY2(what.find("[") != std::string::npos && what.find("channel") != std::string::npos, e.what());
        }
    }

    // A stop during a job's inference ends the job at its next stop point: the stems of the
    // file being separated are not written (the job's stop points see the run's flag).
    void stop_reaches_inside_the_job() {
        const fs::path long_input = base_ / "in" / "long.wav";
        if (!fs::exists(long_input)) write_tone(long_input, 40.0);
        SettingsMap s = run_settings();
        s.set("input_paths", PathList{long_input.string()});
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, s, test_services(r));
        for (const auto& f : fs::directory_iterator(out_)) fs::remove_all(f.path());
        bool asked = false;
        connect(&w, &MainWindow::progress_changed, this, [&](int v) {
            // first inference progress: the model is loaded and batches are running
            if (v > 5 && !asked) {
                asked = true;
                w.confirm_stop_process();
            }
        });
        QElapsedTimer t;
        t.start();
        QVERIFY(w.process_initialize());
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_process_running(), 120000);
        QVERIFY(asked);
        QVERIFY2(!fs::exists(out_ / "1_long_(Vocals).wav"), qPrintable(QString("run took %1 ms").arg(t.elapsed())));
        QVERIFY(!fs::exists(out_ / "1_long_(Instrumental).wav"));
        w.tick();
        QCOMPARE(w.start_button_text(), QString("Start Processing"));
    }

    // A start without an export folder is refused before any worker starts.
    void start_refused_without_export_folder() {
        auto r = std::make_shared<Recorded>();
        SettingsMap s = run_settings();
        s.set("export_path", (base_ / "missing").string());
        MainWindow w(base_, s, test_services(r));
        QVERIFY(!w.process_initialize());
        QVERIFY(!w.is_process_running());
        QCOMPARE(r->errors, QStringList{"Invalid Export Directory"});
        QCOMPARE(w.start_button_text(), QString("Start Processing"));
    }

    // While a run is active the window refuses to close but saves the settings; a stop
    // halts, and the tick brings the buttons back once the worker has ended.
    void close_and_stop_during_run() {
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::atomic<bool>>(false);
        // a job that waits to be released
        JobRunner job = [release, started](ProcessData&) {
            started->store(true);
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        auto r = std::make_shared<Recorded>();
        auto w = std::make_unique<MainWindow>(base_, run_settings(), test_services(r, job));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        fs::remove(base_ / "data.pkl");
        w->settings().set("aggression_setting", "7");

        QVERIFY(w->process_initialize());
        QTRY_VERIFY_WITH_TIMEOUT(started->load(), 20000);
        QVERIFY(!w->close());
        QVERIFY(w->isVisible());
        QCOMPARE(r->errors, QStringList{"Active Process"});
        QVERIFY(fs::exists(base_ / "data.pkl"));
        QCOMPARE(load_data(base_).text("aggression_setting"), std::string("7"));

        // stop: confirmed, the tick shows the halting text while the job still runs
        w->confirm_stop_process();
        QCOMPARE(r->questions, QStringList{"Confirmation"});
        w->tick();
        QCOMPARE(w->start_button_text(), QString("Halting process, please wait..."));
        QVERIFY(!w->start_button_enabled());
        QVERIFY(!w->findChild<QPushButton*>("stop")->isEnabled());
        QVERIFY(!w->close());
        QCOMPARE(r->errors.last(), QString("Halting Process"));

        release->store(true);
        QTRY_VERIFY_WITH_TIMEOUT(!w->is_process_running(), 20000);
        w->tick();
        QCOMPARE(w->start_button_text(), QString("Start Processing"));
        QVERIFY(w->start_button_enabled());
        QVERIFY(w->findChild<QPushButton*>("stop")->isEnabled());
        QCOMPARE(w->progress_value(), 0);
        QVERIFY(r->gpu_releases >= 1);
        QVERIFY(w->close());
    }

    // Settings a run could not carry out are refused by Start, before any work: a segment size
    // the field accepts but no chunk of which fits into this computer's memory. (Features the
    // engine module does not offer are refused the same way; the module offers them all now.)
    void start_refuses_what_the_run_could_not_finish() {
        struct Case {
            std::vector<std::pair<std::string, SettingValue>> set;
            QString title;
        };
        const Case cases[] = {
            {{{"mdx_segment_size", "1000000"}}, "Segment Size Too Large"},
        };
        for (const Case& c : cases) {
            SettingsMap s = run_settings();
            for (const auto& [key, value] : c.set) s.set(key, value);
            auto r = std::make_shared<Recorded>();
            MainWindow w(base_, s, test_services(r));  // the engines of the program's module
            for (const auto& f : fs::directory_iterator(out_)) fs::remove_all(f.path());
            QVERIFY(!w.process_initialize());
            QCOMPARE(r->errors, QStringList{c.title});
            QVERIFY(!w.is_process_running());
            QVERIFY(fs::is_empty(out_));
        }
    }

    // A failure ends with the failure dialog; "Yes" opens the error log on the next tick.
    void failure_opens_error_log_on_tick() {
        JobRunner job = [](ProcessData&) { throw std::runtime_error("engine broke"); };
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, run_settings(), test_services(r, job));
        QVERIFY(w.process_initialize());
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_process_running(), 20000);
        QTRY_VERIFY(w.start_button_enabled());
        QCOMPARE(r->questions, QStringList{"Error Occured"});
        QVERIFY(!w.error_log().empty());
        QCOMPARE(r->error_log_windows, 0);
        w.tick();
        QCOMPARE(r->error_log_windows, 1);
        w.tick();
        QCOMPARE(r->error_log_windows, 1);
    }

    // The tick rescans the model folders: a model file added while the window is open is
    // offered after the next tick.
    void tick_rescans_model_folders() {
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, run_settings(), test_services(r));
        auto* menu = qobject_cast<QComboBox*>(w.control("mdx_net_model"));
        QVERIFY(menu);
        auto items = [menu] {
            QStringList l;
            for (int i = 0; i < menu->count(); ++i) l << menu->itemText(i);
            return l;
        };
        QVERIFY2(items().contains("tiny_vocals"), qPrintable(items().join("|")));
        QVERIFY(!items().contains("late_model"));
        const fs::path late = ModelFolders(base_).mdx_models / "late_model.onnx";
        fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx", late);
        w.tick();
        fs::remove(late);
        QVERIFY2(items().contains("late_model"), qPrintable(items().join("|")));
        w.tick();
        QVERIFY(!items().contains("late_model"));
    }

    // Moving the main window centres the child windows that follow it over it again; a
    // deleted one drops out.
    void child_windows_follow_the_main_window() {
        if (platform().os == OsKind::MacOS) QSKIP("child windows stay where they are on macOS");
        auto r = std::make_shared<Recorded>();
        MainWindow w(base_, DEFAULT_DATA(), test_services(r));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* child = new QWidget(&w, Qt::Window);
        child->resize(200, 100);
        child->show();
        auto* gone = new QWidget(&w, Qt::Window);
        gone->show();
        w.add_follower(child);
        w.add_follower(gone);
        delete gone;
        w.move(100, 60);
        QTRY_COMPARE(w.frameGeometry().topLeft(), QPoint(100, 60));
        const QRect m = w.frameGeometry(), c = child->frameGeometry();
        QCOMPARE(c.topLeft(), QPoint(m.x() + (m.width() - c.width()) / 2, m.y() + (m.height() - c.height()) / 2));
    }

    void size_classes() {
        QCOMPARE(size_values(size_class_for(std::nullopt)).height(), 708);
        QCOMPARE(size_values(size_class_for(900)).height(), 708);
        QCOMPARE(size_values(size_class_for(899)).height(), 682);
        QCOMPARE(size_values(size_class_for(721)).height(), 682);
        QCOMPARE(size_values(size_class_for(720)).height(), 637);
        auto r = std::make_shared<Recorded>();
        WindowServices s = test_services(r);
        s.screen_height = [] { return std::optional<int>(700); };
        MainWindow w(base_, DEFAULT_DATA(), s);
        QCOMPARE(w.size(), QSize(680, 637));
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
