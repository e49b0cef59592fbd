/*
 * Exercises the batch separation driver: BatchRun takes a RunRequest from request() and runs each
 * input through a job that reports progress 0.05 and 0.95 and writes a "_(Vocals).wav" stem after
 * on_job and stop_point. hooks() collects console text, progress, button text, dialogs and
 * error-window requests under a mutex, because one test runs the batch on BatchController's
 * thread. The tests check endings, skipped inputs, output names, the error log and progress
 * numbers. They also check the start checks in process_initialize_checks, verify_audio,
 * create_sample, the memory limits on input length, which records stream, and the removal of stale
 * part files.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/errors.h"
#include "core/model_data.h"
#include "core/stop_token.h"
#include "driver/batch_driver.h"
#include "audio/audio_decode.h"
#include "audio/audio_write.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Binary mode writes the bytes unchanged, so the text files used as unreadable audio hold exactly
// the given content.
void write_text(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Writes a stereo PCM_16 tone at 44100 Hz lasting the given number of seconds; both channels ramp
// from 0 to 0.099 every 100 frames.
void write_tone(const fs::path& p, double seconds) {
    const std::int64_t frames = static_cast<std::int64_t>(seconds * 44100);
    std::vector<float> s(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = 0.1f * static_cast<float>((i % 100) / 100.0);
    fs::create_directories(p.parent_path());
    audio::write_wav(p, {s.data(), frames, 2}, 44100, "PCM_16");
}

// A run over a temporary base folder with one MDX-Net record and a job that writes
// one stem file per run.
struct DriverFixture : ::testing::Test {
    // A file named voc.onnx is written and its md5_file_tail hash is registered with MDX-Net
    // parameters, so a "MDX-Net: voc" record resolves through the hash alone; the file's content
    // is never run.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = fs::path(SONARIS_TEST_TMP) / (std::string("driver_") + info->name());
        fs::remove_all(base);
        out = base / "out";
        fs::create_directories(out);
        ModelFolders folders(base);
        fs::create_directories(folders.mdx_hash_dir);
        write_text(folders.mdx_models / "voc.onnx", "not a real network, only hashed");
        auto tables = std::make_shared<ModelTables>();
        tables->mdx_hash_data[md5_file_tail(folders.mdx_models / "voc.onnx")] =
            ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 3072}, {"mdx_dim_t_set", 8},
                      {"mdx_n_fft_scale_set", 6144}, {"primary_stem", "Vocals"}};
        ctx.base = base;
        ctx.tables = tables;
        // The hash cache is a fixture member, so it outlives every run the test creates.
        ctx.hash_cache = &hashes;
        settings = DEFAULT_DATA();
        settings.set("export_path", out.string());
        settings.set("mdx_net_model", "voc");
    }

    // Settings and context are copied when the request is built. build_records captures its copy
    // by value and creates a new record each time it is called.
    RunRequest request(std::vector<std::string> inputs) {
        RunRequest r;
        r.base = base;
        r.settings = settings;
        r.input_paths = std::move(inputs);
        ModelContext c = ctx;
        c.settings = settings;
        r.build_records = [c] { return std::vector<ModelDataPtr>{std::make_shared<ModelData>(c, "MDX-Net: voc")}; };
        // stop_point comes after on_job, so a stop requested inside on_job takes effect before the
        // stem is written, as the stop test relies on.
        r.run_job = [this](ProcessData& pd) {
            pd.set_progress_bar(0.05, 0);
            if (on_job) on_job(pd);
            stop_point();
            write_text(pd.export_path / (pd.audio_file_base + "_(Vocals).wav"), "stem");
            pd.set_progress_bar(0.95, 0);
        };
        // A fixed clock makes the testing prefix predictable and the elapsed time "00:00:00".
        r.unix_seconds = [] { return std::int64_t{1700000000}; };
        return r;
    }

    // console, progress and button are guarded by m because a run started through BatchController
    // calls these hooks from another thread; ask_error_dialog always answers true.
    RunHooks hooks() {
        RunHooks h;
        h.write_console = [this](const std::string& s) {
            std::lock_guard l(m);
            console += s;
        };
        h.publish_progress = [this](double v) {
            std::lock_guard l(m);
            progress.push_back(v);
        };
        h.set_button_text = [this](const std::string& s) {
            std::lock_guard l(m);
            button = s;
        };
        h.ask_error_dialog = [this](const DialogText& d) {
            dialogs.push_back(d);
            return true;
        };
        h.request_error_log_window = [this] { ++error_windows; };
        h.error_log = &log;
        return h;
    }

    fs::path base, out;
    ModelHashCache hashes;
    ModelContext ctx;
    SettingsMap settings;
    std::function<void(ProcessData&)> on_job;
    std::mutex m;
    std::string console, button;
    std::vector<double> progress;
    std::vector<DialogText> dialogs;
    int error_windows = 0;
    ErrorLog log;
};

}  // namespace

TEST_F(DriverFixture, UnreadableFirstOfTwoFilesIsSkippedAndTheBarStillFills) {
    write_text(base / "in/bad.wav", "random bytes, not audio at all");
    write_tone(base / "in/song.wav", 1.0);
    // bad.wav holds text, so decoding fails and it is skipped; song.wav is still processed as file
    // 2 of 2.
    BatchRun run(request({(base / "in/bad.wav").string(), (base / "in/song.wav").string()}), hooks());
    run.process_start();
    EXPECT_EQ(run.ending(), BatchRun::Ending::Completed);
    // rfind with start 0 checks that the console begins with this text.
    EXPECT_EQ(console.rfind("\nFile 1/2 \"bad.wav\" is missing or currupted.\n\nFile 2/2 \"song.wav\".\n\n"
                            "File 2/2 Loading model (voc)...",
                            0),
              0u)
        << console;
    EXPECT_NE(console.find("\nProcess complete\nTime Elapsed: 00:00:00"), std::string::npos);
    // The stem name gets the input's place in the batch, "2_", before the stem of the file name.
    EXPECT_TRUE(fs::exists(out / "2_song_(Vocals).wav"));
    // the second file's progress runs from 50 to 100
    ASSERT_GE(progress.size(), 3u);
    // The second of two files owns the range 50 to 100, so the job's 0.05 and 0.95 become 50 +
    // 0.05 * 50 = 52.5 and 50 + 0.95 * 50 = 97.5, followed by 100.
    EXPECT_NEAR(progress[0], 52.5, 1e-9);
    EXPECT_NEAR(progress[1], 97.5, 1e-9);
    EXPECT_NEAR(progress[2], 100.0, 1e-9);
    EXPECT_EQ(button, "Start Processing");
    EXPECT_NE(log.text().find("Error Loading the Following File:\n\n\"bad.wav\""), std::string::npos);
}

// An empty file as the only input ends the run as Failed, and an unreadable input raises no error
// dialog.
TEST_F(DriverFixture, SingleUnreadableFileEndsAsFailure) {
    write_text(base / "in/empty.wav", "");
    BatchRun run(request({(base / "in/empty.wav").string()}), hooks());
    run.process_start();
    EXPECT_EQ(run.ending(), BatchRun::Ending::Failed);
    EXPECT_EQ(console, "File 1/1 \"empty.wav\" is missing or currupted.\n\nProcess failed, please see error log\n"
                       "Time Elapsed: 00:00:00");
    EXPECT_NE(log.text().find("\"empty.wav\""), std::string::npos);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(DriverFixture, JobErrorGivesTheFailureEndingWithSettingsAndDialog) {
    write_tone(base / "in/song.wav", 1.0);
    // An error thrown by the job, unlike an unreadable input, adds the settings dump to the log,
    // asks one dialog and requests the error-log window once.
    on_job = [](ProcessData&) { throw AudioWriteError("disk full while writing"); };
    BatchRun run(request({(base / "in/song.wav").string()}), hooks());
    run.process_start();
    EXPECT_EQ(run.ending(), BatchRun::Ending::Failed);
    EXPECT_NE(console.find("\n\nProcess failed, please see error log\nTime Elapsed: 00:00:00"), std::string::npos);
    EXPECT_NE(log.text().find("Could not write audio file."), std::string::npos);
    EXPECT_NE(log.text().find("Full Application Settings:\n\ntarn_model: Choose Model"), std::string::npos);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Error Occured");
    EXPECT_EQ(error_windows, 1);
    EXPECT_EQ(button, "Start Processing");
}

// The second job asks BatchController to stop, with a confirmer that answers yes, so file 1's stem
// exists and files 2 and 3 produce nothing.
TEST_F(DriverFixture, StopDuringSecondOfThreeFiles) {
    for (const char* n : {"a", "b", "c"}) write_tone(base / "in" / (std::string(n) + ".wav"), 0.5);
    BatchController controller;
    RunHooks h = hooks();
    int job = 0;
    on_job = [&](ProcessData&) {
        if (++job == 2) controller.confirm_stop_process(h, [](const Message&) { return true; });
    };
    auto run = std::make_shared<BatchRun>(
        request({(base / "in/a.wav").string(), (base / "in/b.wav").string(), (base / "in/c.wav").string()}), h);
    ASSERT_TRUE(controller.start([run] { run->process_start(); }));
    // Polls for at most 500 * 10 ms = 5 s for the worker thread to end.
    for (int i = 0; i < 500 && controller.thread_check(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(controller.thread_check());
    EXPECT_EQ(run->ending(), BatchRun::Ending::Stopped);
    EXPECT_TRUE(fs::exists(out / "1_a_(Vocals).wav"));
    EXPECT_FALSE(fs::exists(out / "2_b_(Vocals).wav"));
    EXPECT_FALSE(fs::exists(out / "3_c_(Vocals).wav"));
    EXPECT_EQ(console.find("Process complete"), std::string::npos);
    EXPECT_NE(console.find("\n\nProcess stopped by user."), std::string::npos);
    // After a stop the button is not reset by the run; the next controller.tick does that and
    // clears the stopped state.
    EXPECT_NE(button, "Start Processing");  // process_end did not run
    EXPECT_TRUE(controller.is_process_stopped());
    controller.tick(h);
    EXPECT_EQ(button, "Start Processing");
    EXPECT_FALSE(controller.is_process_stopped());
}

TEST_F(DriverFixture, SampleClipsAndSampleMode) {
    write_tone(base / "in/long.wav", 40.0);
    write_tone(base / "in/short.wav", 20.0);
    const fs::path clips = base / "clips";
    // A 40 s input with a 30 s limit gives a clip named with "_30_second_sample" and expected to
    // last 27 s. The 20 s input is shorter than the limit, so it is kept whole as "_sample".
    const fs::path a = create_sample(base / "in/long.wav", clips, 30);
    EXPECT_EQ(a.filename(), "long_30_second_sample.wav");
    EXPECT_NEAR(audio::decode_audio(a).seconds(), 27.0, 1e-3);
    const fs::path b = create_sample(base / "in/short.wav", clips, 30);
    EXPECT_EQ(b.filename(), "short_sample.wav");
    EXPECT_NEAR(audio::decode_audio(b).seconds(), 20.0, 1e-3);

    settings.set("model_sample_mode", true);
    BatchRun run(request({(base / "in/long.wav").string()}), hooks());
    run.process_start();
    // In sample mode the stem is named after the clip. The clip under temp_sample_clips is gone
    // once the run ends.
    EXPECT_TRUE(fs::exists(out / "1_long_30_second_sample_(Vocals).wav"));
    EXPECT_FALSE(fs::exists(base / "temp_sample_clips/long_30_second_sample.wav"));
}

TEST_F(DriverFixture, TestingPrefixAndModelFolder) {
    write_tone(base / "in/song.wav", 0.5);
    settings.set("is_testing_audio", true);
    settings.set("is_add_model_name", true);
    BatchRun(request({(base / "in/song.wav").string()}), hooks()).process_start();
    // The order in the name is clock prefix, batch number, input stem, then model name before the
    // stem label.
    EXPECT_TRUE(fs::exists(out / "1700000000_1_song_voc_(Vocals).wav"));
    settings.set("is_testing_audio", false);
    settings.set("is_add_model_name", false);
    settings.set("is_create_model_folder", true);
    BatchRun(request({(base / "in/song.wav").string()}), hooks()).process_start();
    // With a model folder, the stem goes into out/<model>/<input stem>/ and keeps its batch
    // number.
    EXPECT_TRUE(fs::exists(out / "voc/song/1_song_(Vocals).wav"));
}

TEST_F(DriverFixture, VerifyAudioReports) {
    // A file of repeated bytes with an .mp3 name, which does not decode as audio.
    write_text(base / "in/bad.mp3", std::string(1000, '\x55'));
    // With true, verify_audio fills error_log with the loading error header. With false, it fills
    // report, which starts with a row of 52 '+' and the "Broken File Removed" entry for the
    // missing file.
    auto during = verify_audio({base / "in/bad.mp3"}, true);
    EXPECT_FALSE(during.ok);
    EXPECT_EQ(during.error_log.rfind("Error Loading the Following File:\n\n\"bad.mp3\"\n\nRaw Error Details:\n\n", 0), 0u);
    auto outside = verify_audio({base / "in/bad.mp3", base / "in/missing.wav"}, false);
    EXPECT_FALSE(outside.ok);
    EXPECT_EQ(outside.report.rfind(std::string(52, '+') + "\n\nBroken File Removed: \n\n" + (base / "in/missing.wav").string(), 0), 0u);
    write_tone(base / "in/ok.wav", 0.2);
    // One readable file among the inputs is enough for ok to be true.
    EXPECT_TRUE(verify_audio({base / "in/bad.mp3", base / "in/ok.wav"}, true).ok);
}

TEST(DriverChecks, StartChecksInOrder) {
    const fs::path dir = fs::path(SONARIS_TEST_TMP) / "driver_checks";
    fs::create_directories(dir);
    write_text(dir / "song.wav", "x");
    // The size unit the storage check is fed with in this test; total space is always 500 of these
    // units.
    constexpr std::uint64_t GB = 1'074'000'000ull;
    auto storage = [](std::uint64_t free) {
        StartCheckOptions o;
        o.storage = [free] { return storage_check_from_bytes(500 * GB, free); };
        return o;
    };
    SettingsMap s = DEFAULT_DATA();
    s.set("export_path", dir.string());
    s.set("mdx_net_model", "voc");
    std::vector<std::string> titles;
    bool answer = false;
    StartDialogs d{[&](const Message& m) { titles.emplace_back(m.title); },
                   [&](const Message& m) {
                       titles.emplace_back(m.title);
                       return answer;
                   }};
    const std::vector<std::string> in = {(dir / "song.wav").string()};

    // Each call stops at its first failing check and shows one dialog, so titles records one title
    // per refused or questioned call. With 2 units free the run is refused, with 8 the user is
    // asked, and with 9 the run passes silently.
    EXPECT_FALSE(process_initialize_checks(s, {(dir / "gone.wav").string()}, {}, d, storage(100 * GB)));
    EXPECT_FALSE(process_initialize_checks(s, in, {}, d, storage(2 * GB)));
    // With 8 units free the user is asked about low storage; answering no refuses the start,
    // answering yes lets it through.
    EXPECT_FALSE(process_initialize_checks(s, in, {}, d, storage(8 * GB)));  // asked, answered no
    answer = true;
    EXPECT_TRUE(process_initialize_checks(s, in, {}, d, storage(8 * GB)));
    EXPECT_TRUE(process_initialize_checks(s, in, {}, d, storage(9 * GB)));
    s.set("mdx_net_model", "Choose Model");
    EXPECT_FALSE(process_initialize_checks(s, in, {}, d, storage(9 * GB)));
    s.set("chosen_process_method", "Ensemble Mode");
    // Ensemble Mode needs more than the one model given here.
    EXPECT_FALSE(process_initialize_checks(s, in, {"MDX-Net: a"}, d, storage(9 * GB)));
    s.set("export_path", (dir / "nope").string());
    // With two models the ensemble passes, so the export path that does not exist is the first
    // failing check.
    EXPECT_FALSE(process_initialize_checks(s, in, {"MDX-Net: a", "MDX-Net: b"}, d, storage(9 * GB)));
    EXPECT_EQ(titles, (std::vector<std::string>{"Invalid Input", "Insufficient Storage", "Available Storage Low",
                                                "Available Storage Low", "No Model Chosen", "Not Enough Models",
                                                "Invalid Export Directory"}));
}

// What a run could not finish is refused at the start, before any work: the window and the
// command line share these checks.
TEST(DriverChecks, StartRefusesWhatTheRunCouldNotFinish) {
    // Each case edits a copy of the defaults and expects either no dialog and a true result, or
    // exactly the named dialog and a false result.
    const fs::path dir = fs::path(SONARIS_TEST_TMP) / "driver_refusals";
    fs::remove_all(dir);
    write_text(dir / "song.wav", "x");
    const std::string song = (dir / "song.wav").string(), gone = (dir / "gone.wav").string();
    // a folder nobody may create files in (permissions do not stop root)
    fs::path locked = dir / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Root ignores permission bits, so /proc is used instead as a folder where files cannot be
    // created.
    if (geteuid() == 0) locked = "/proc";
    // a base folder with the de-reverb model but not the parameter set it reads
    const fs::path no_deverb_set = fs::path(SONARIS_TEST_TMP) / "driver_refusals_base";
    // Only the de-reverb model file is written into this separate base folder.
    write_text(ModelFolders(no_deverb_set).deverber_model, "model");

    using Edit = std::function<void(SettingsMap&, std::vector<std::string>&, StartCheckOptions&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* title;  // nullptr: the run may start
    };
    const Case cases[] = {
        {"a missing input before an existing one", [&](SettingsMap&, std::vector<std::string>& in, StartCheckOptions&) {
             in = {gone, song};
         }, nullptr},
        {"only missing inputs", [&](SettingsMap&, std::vector<std::string>& in, StartCheckOptions&) {
             in = {gone, gone};
         }, "Invalid Input"},
        {"no input chosen", [&](SettingsMap&, std::vector<std::string>& in, StartCheckOptions&) { in.clear(); },
         "No Input Chosen"},
        {"output folder not writable", [&](SettingsMap& s, std::vector<std::string>&, StartCheckOptions&) {
             s.set("export_path", locked.string());
         }, "Export Directory Not Writable"},
        {"unknown output format", [](SettingsMap& s, std::vector<std::string>&, StartCheckOptions&) {
             s.set("save_format", "OGG");
         }, "Invalid Output Format"},
        {"segment size beyond memory", [](SettingsMap& s, std::vector<std::string>&, StartCheckOptions& o) {
             s.set("mdx_segment_size", 1000000);
             // The memory size is given explicitly (16 GiB) so the segment-size check does not
             // depend on the machine running the test.
             o.memory_bytes = 16ull << 30;
         }, "Segment Size Too Large"},
        {"overlap 0", [](SettingsMap& s, std::vector<std::string>&, StartCheckOptions&) { s.set("overlap_mdx", "0"); },
         "Invalid Overlap"},
        {"secondary model the engines do not offer",
         [](SettingsMap& s, std::vector<std::string>&, StartCheckOptions& o) {
             s.set("mdx_is_secondary_model_activate", true);
             s.set("mdx_voc_inst_secondary_model", "MDX-Net: other");
             // An EngineOffer with every flag clear refuses the secondary model. With only its
             // first flag set, the next case accepts the same model.
             o.offer = EngineOffer{};
         }, "Secondary Model Unavailable"},
        {"secondary model offered", [](SettingsMap& s, std::vector<std::string>&, StartCheckOptions& o) {
             s.set("mdx_is_secondary_model_activate", true);
             s.set("mdx_voc_inst_secondary_model", "MDX-Net: other");
             o.offer = EngineOffer{true, false, false, false};
         }, nullptr},
        {"Demucs shifts beyond the menu", [](SettingsMap& s, std::vector<std::string>&, StartCheckOptions&) {
             s.set("chosen_process_method", "Demucs");
             s.set("demucs_model", "htdemucs");
             s.set("shifts", "21");
         }, "Invalid Setting"},
        {"an unknown manual-ensemble algorithm", [](SettingsMap& s, std::vector<std::string>&, StartCheckOptions&) {
             s.set("chosen_process_method", "Audio Tools");
             s.set("chosen_audio_tool", "Manual Ensemble");
             s.set("choose_algorithm", "Bogus");
         }, "Invalid Setting"},
        {"de-reverb without its parameter set", [&](SettingsMap& s, std::vector<std::string>&, StartCheckOptions& o) {
             s.set("is_deverb_vocals", true);
             o.base = no_deverb_set;
             o.offer = EngineOffer{false, false, true, false};
         }, "Deverb Parameter Set Missing"},
    };
    for (const Case& c : cases) {
        SettingsMap s = DEFAULT_DATA();
        s.set("export_path", dir.string());
        s.set("mdx_net_model", "voc");
        std::vector<std::string> in = {song};
        StartCheckOptions o;
        o.storage = [] { return storage_check_from_bytes(500ull << 30, 100ull << 30); };
        c.edit(s, in, o);
        std::vector<std::string> titles;
        StartDialogs d{[&](const Message& m) { titles.emplace_back(m.title); }, [](const Message&) { return true; }};
        EXPECT_EQ(process_initialize_checks(s, in, {}, d, o), c.title == nullptr) << c.name;
        EXPECT_EQ(titles, c.title ? std::vector<std::string>{c.title} : std::vector<std::string>{}) << c.name;
    }
    // the write probe leaves nothing behind
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    // Owner permissions are restored so the folder can be removed by fs::remove_all the next time
    // the test runs.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST_F(DriverFixture, EveryInputUnreadableIsAFailure) {
    write_text(base / "in/a.wav", "not audio");
    write_text(base / "in/b.wav", "not audio either");
    BatchRun run(request({(base / "in/a.wav").string(), (base / "in/b.wav").string()}), hooks());
    run.process_start();
    EXPECT_EQ(run.ending(), BatchRun::Ending::Failed);
    // Both inputs are recorded as skipped. Since none remains, the ending is Failed rather than
    // Completed, and failure_cause names the input count and the decode error type.
    EXPECT_EQ(run.skipped_inputs().size(), 2u);
    EXPECT_EQ(console.find("Process complete"), std::string::npos) << console;
    EXPECT_NE(console.find("\"b.wav\" is missing or currupted.\n\nProcess failed, please see error log\n"),
              std::string::npos)
        << console;
    EXPECT_NE(run.failure_cause().find("none of the 2 inputs could be read"), std::string::npos) << run.failure_cause();
    EXPECT_NE(run.failure_cause().find("AudioDecodeError"), std::string::npos) << run.failure_cause();
}

// An input longer than the computer's memory can separate is skipped before any model
// runs, with the reason; shorter inputs of the same batch still run.
TEST_F(DriverFixture, InputTooLongForTheMemoryIsSkippedWithItsReason) {
    write_tone(base / "in/long.wav", 20.0);
    write_tone(base / "in/short.wav", 0.5);
    int jobs = 0;
    on_job = [&](ProcessData&) { ++jobs; };
    RunRequest r = request({(base / "in/long.wav").string(), (base / "in/short.wav").string()});
    // room for the program and about 10 seconds of audio (the plain MDX-Net run streams)
    r.memory_bytes = estimated_run_bytes(10.0, true);
    BatchRun run(std::move(r), hooks());
    run.process_start();
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(run.ending(), BatchRun::Ending::Completed);
    ASSERT_EQ(run.skipped_inputs().size(), 1u);
    EXPECT_NE(run.skipped_inputs()[0].find("long.wav"), std::string::npos);
    EXPECT_NE(console.find("File 1/2 \"long.wav\" is too long to separate on this computer: it is 20 seconds long, "
                           "which needs about"),
              std::string::npos)
        << console;
    EXPECT_TRUE(fs::exists(out / "2_short_(Vocals).wav"));
    EXPECT_FALSE(fs::exists(out / "1_long_(Vocals).wav"));

    // A memory size of 0 means unknown, and no length is refused.
    EXPECT_EQ(input_length_problem(3600.0, 0), std::nullopt);  // memory unknown: nothing refused
    EXPECT_EQ(input_length_problem(3600.0, 32ull << 30), std::nullopt);
    const auto hours = input_length_problem(6 * 3600.0, 16ull << 30);
    ASSERT_TRUE(hours.has_value());
    EXPECT_NE(hours->find("it is 360 minutes long"), std::string::npos) << *hours;
    // Worked example: 6 * 3600 s is reported as 360 minutes, and 16 << 30 = 17179869184 bytes is
    // printed in decimal gigabytes as 17.2 GB.
    EXPECT_NE(hours->find("this computer has 17.2 GB"), std::string::npos) << *hours;
    // Streamed runs hold no whole stems: six hours fit where whole arrays would not.
    EXPECT_EQ(input_length_problem(6 * 3600.0, 16ull << 30, true), std::nullopt);
    // For one hour, the estimate with whole arrays is more than four times the streamed estimate.
    EXPECT_GT(estimated_run_bytes(3600.0), 4 * estimated_run_bytes(3600.0, true));

    // Which records stream: plain MDX-Net, MDX23C, Tarn and split-mode Demucs runs; anything that
    // needs whole stems not.
    ModelContext c = ctx;
    c.settings = settings;
    const auto plain = std::make_shared<ModelData>(c, "MDX-Net: voc");
    EXPECT_TRUE(record_streams(*plain));
    // The record is copied by value, so each variant below starts from the plain record. v3
    // streams in split mode, and v4 streams even with is_split_mode cleared.
    ModelData demucs = *plain;
    demucs.process_method = "Demucs";
    demucs.demucs_version = "v3";
    demucs.is_split_mode = true;
    EXPECT_TRUE(record_streams(demucs));
    demucs.demucs_version = "v4";
    demucs.is_split_mode = false;  // always split
    EXPECT_TRUE(record_streams(demucs));
    ModelData tarn = *plain;
    tarn.process_method = "Tarn Arc";
    EXPECT_TRUE(record_streams(tarn));
    // de-reverb of the vocals reads the stem's file again, block by block
    tarn.is_deverb_vocals = true;
    EXPECT_TRUE(record_streams(tarn));
    // Each change is applied to a fresh copy of plain, and every one of them makes the record need
    // whole stems.
    for (auto change : std::vector<std::function<void(ModelData&)>>{
             [](ModelData& m) {
                 m.process_method = "Demucs";
                 m.demucs_version = "v2";
                 m.is_split_mode = false;
             },
             [](ModelData& m) {
                 // an older parameter set that reverses time is analysed whole
                 m.process_method = "Tarn Arc";
                 m.tarn_model_param = std::make_shared<const ModelParameters>(ModelParameters::from_text(
                     R"({"bins": 64, "sr": 44100, "reverse": true, "band": {"1": {"sr": 44100}}})", "reversing set"));
             },
             [](ModelData& m) { m.is_pitch_change = true; },
             [](ModelData& m) { m.is_invert_spec = true; },
             [](ModelData& m) { m.is_denoise_model = true; },
             [](ModelData& m) { m.is_secondary_model_activated = true; },
             [&](ModelData& m) { m.vocal_split_model = plain; },
         }) {
        ModelData m = *plain;
        change(m);
        EXPECT_FALSE(record_streams(m));
    }
}

// Parts that writes killed in an earlier run left behind are removed from the folders this
// run writes to, when their process is gone.
TEST_F(DriverFixture, RunRemovesStalePartsOfEndedProcesses) {
    write_tone(base / "in/song.wav", 0.2);
    // The child exits at once and waitpid reaps it, so its pid now names an ended process. The
    // part file built with that pid is stale, while the one built with pid 1 belongs to a running
    // process and must stay.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    const std::string stale = ".1_song_(Vocals).wav." + std::to_string(child) + "-0.part";
    const std::string live = ".1_song_(Vocals).wav.1-0.part";
    fs::create_directories(out / "voc/song");
    for (const fs::path& p : {out / stale, out / live, out / "voc/song" / stale}) write_text(p, "half");
    // The model folder makes out/voc/song one of the folders this run writes to, so the stale part
    // there is removed as well.
    settings.set("is_create_model_folder", true);
    BatchRun run(request({(base / "in/song.wav").string()}), hooks());
    run.process_start();
    EXPECT_EQ(run.ending(), BatchRun::Ending::Completed);
    EXPECT_FALSE(fs::exists(out / stale));
    EXPECT_FALSE(fs::exists(out / "voc/song" / stale));
    EXPECT_TRUE(fs::exists(out / live));
}
