// The audio-tools run: inputs and pairs, console texts, output names, progress and endings.
// The signal operations are stand-ins that record their calls and write a small file, so
// that what is checked here is the driver's own work.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_write.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/stop_token.h"
#include "driver/audio_tools.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Writes a stereo PCM_16 WAV at 44100 Hz with both channels equal, ramping from 0 to 0.099 every
// 100 frames; 0.5 s gives 22050 frames, so 44100 interleaved floats.
void write_tone(const fs::path& p, double seconds = 0.5) {
    const auto frames = static_cast<std::int64_t>(seconds * 44100);
    std::vector<float> s(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = 0.1f * float((i % 100) / 100.0);
    fs::create_directories(p.parent_path());
    audio::write_wav(p, {s.data(), frames, 2}, 44100, "PCM_16");
}

// Creates or truncates the file with a short body so outputs() lists it; the content is never
// read.
void touch(const fs::path& p) { std::ofstream(p) << "out"; }

struct ToolsFixture : ::testing::Test {
    // Each test gets its own folder under SONARIS_TEST_TMP, named after the test and removed
    // first, so outputs from an earlier run never show up in outputs(). Seven short tones are
    // written under in/. Each op lambda appends one line to calls and creates the output path it
    // is given, so a test can compare the driver's call sequence and file names without any signal
    // work.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = fs::path(SONARIS_TEST_TMP) / (std::string("tools_") + info->name());
        fs::remove_all(base);
        in = base / "in";
        out = base / "out";
        fs::create_directories(out);
        for (const char* n : {"a", "b", "c", "mix", "inst", "mix2", "inst2"}) write_tone(in / (std::string(n) + ".wav"));
        settings = DEFAULT_DATA();
        settings.set("export_path", out.string());
        settings.set("chosen_process_method", std::string(AUDIO_TOOLS));

        // The op reports "Processing files... \n" and one progress step (0.1, 0.45) through the
        // request's own callbacks, so the driver's console prefix and bar scaling become visible.
        // It always writes the difference file, but writes the aligned second file only when
        // is_save_aligned is set.
        ops.align_audio = [this](const AlignRequest& rq) {
            calls.push_back("align " + rq.file1.filename().string() + " " + rq.file2.filename().string());
            align_requests.push_back(rq);
            if (rq.command_Text) rq.command_Text("Processing files... \n");
            if (rq.set_progress_bar) rq.set_progress_bar(0.1, 0.45);
            touch(rq.file_subtracted);
            if (rq.is_save_aligned) touch(rq.file2_aligned);
        };
        // The wav subtype string is recorded exactly as the driver passes it, which lets a test
        // check how the wav_type_set menu text is translated, for example "32-bit Float" to
        // "FLOAT".
        ops.matchering = [this](const fs::path& t, const fs::path& r, const fs::path& o, const std::string& wav) {
            calls.push_back("match " + t.filename().string() + " " + r.filename().string() + " " + wav);
            touch(o);
        };
        // std::to_string prints the rate with six decimals, so 3.0 is recorded as "3.000000" and
        // -2.5 as "-2.500000"; the last flag is recorded as "corrected" or "resampled".
        ops.augment_audio = [this](const fs::path& o, const fs::path& i, double rate, bool, const std::string&,
                                   const FormatConverterFn&, bool is_pitch, bool correction) {
            calls.push_back(std::string(is_pitch ? "pitch " : "stretch ") + i.filename().string() + " " +
                            std::to_string(rate) + (correction ? " corrected" : " resampled"));
            touch(o);
        };
        ops.ensemble_inputs = [this](const std::vector<fs::path>& files, const std::string& alg, bool,
                                     const std::string&, const fs::path& o, bool) {
            calls.push_back("ensemble " + alg + " " + std::to_string(files.size()));
            touch(o);
        };
        // Unlike the other ops, this one gets no output path: it builds base + "_combined.wav"
        // itself and returns that path to the driver.
        ops.combine_audio = [this](const std::vector<fs::path>& files, const fs::path& b, const std::string&,
                                   const FormatConverterFn&) {
            calls.push_back("combine " + std::to_string(files.size()));
            const fs::path o = b.string() + "_combined.wav";
            touch(o);
            return o;
        };
    }

    // Settings and ops are copied into the request at call time, so changes a test makes between
    // two runs apply to the next run. console and progress are appended to and not cleared here,
    // so tests clear them themselves.
    ToolRun::Ending run(const std::string& tool, std::vector<std::string> inputs = {}) {
        settings.set("chosen_audio_tool", tool);
        ToolRunRequest rq;
        rq.base = base;
        rq.settings = settings;
        rq.input_paths = std::move(inputs);
        rq.ops = ops;
        // The run reads the clock through this callback, and its value is the prefix added when
        // is_testing_audio is set.
        rq.unix_seconds = [this] { return clock; };
        RunHooks hooks;
        hooks.write_console = [this](const std::string& t) { console += t; };
        hooks.publish_progress = [this](double p) { progress.push_back(p); };
        hooks.error_log = &log;
        ToolRun r(rq, hooks);
        r.process_tool_start();
        return r.ending();
    }

    std::vector<std::string> outputs() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        // Sorting keeps the comparison independent of directory order; the byte order puts
        // "inst2_" before "inst_" because '2' sorts before '_'.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string file(const char* n) const { return (in / n).string(); }

    fs::path base, in, out;
    SettingsMap settings;
    AudioToolOps ops;
    std::vector<std::string> calls;
    std::vector<AlignRequest> align_requests;
    std::string console;
    std::vector<double> progress;
    ErrorLog log;
    std::int64_t clock = 1700000000;
};

}  // namespace

// The order of the names is checked as well, and the Linux list leaves out Time Stretch and Change
// Pitch.
TEST(AudioToolList, PerPlatform) {
    const std::vector<std::string> all{"Manual Ensemble", "Time Stretch", "Change Pitch", "Align Inputs", "Matchering"};
    EXPECT_EQ(audio_tool_list(OsKind::Windows), all);
    EXPECT_EQ(audio_tool_list(OsKind::MacOS), all);
    EXPECT_EQ(audio_tool_list(OsKind::Linux), (std::vector<std::string>{"Manual Ensemble", "Align Inputs", "Matchering"}));
}

TEST_F(ToolsFixture, ManualEnsembleConsoleAndName) {
    settings.set("choose_algorithm", "Average");
    EXPECT_EQ(run("Manual Ensemble", {file("a.wav"), file("b.wav"), file("c.wav")}), ToolRun::Ending::Completed);
    // Three inputs with Average give a single ensemble call over all three. The output is named
    // after the first input, with the algorithm in parentheses.
    EXPECT_EQ(calls, (std::vector<std::string>{"ensemble Average 3"}));
    EXPECT_EQ(outputs(), (std::vector<std::string>{"a_(Average).wav"}));
    EXPECT_EQ(console,
              "File 1 \"a.wav\"\nFile 2 \"b.wav\"\nFile 3 \"c.wav\"\n\n"
              "File 3/3 Process starting...  Done!\n"
              "\nProcess complete\nTime Elapsed: 00:00:00");
    EXPECT_EQ(progress.front(), 50.0);

    // "Combine Inputs" sums into _combined; the testing prefix is the run's clock
    console.clear();
    calls.clear();
    // With "Combine Inputs", combine_audio is called instead of ensemble_inputs.
    settings.set("choose_algorithm", "Combine Inputs");
    settings.set("is_testing_audio", true);
    EXPECT_EQ(run("Manual Ensemble", {file("a.wav"), file("b.wav")}), ToolRun::Ending::Completed);
    EXPECT_EQ(calls, (std::vector<std::string>{"combine 2"}));
    // The clock value and an underscore are put before the first input's stem, then the op's own
    // "_combined" suffix follows.
    EXPECT_TRUE(fs::exists(out / "1700000000_a_combined.wav"));
}

TEST_F(ToolsFixture, TooFewFiles) {
    // A single file is refused before any op runs: no calls and no output.
    EXPECT_EQ(run("Manual Ensemble", {file("a.wav")}), ToolRun::Ending::NotEnoughFiles);
    EXPECT_EQ(console, "Not enough files to process.\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(outputs().empty());

    console.clear();
    settings.set("fileOneEntry_Full", file("mix.wav"));  // the second entry is empty
    // With no input_paths, Align Inputs reads fileOneEntry_Full and fileTwoEntry_Full. A missing
    // second entry gives the same refusal and writes nothing to the error log.
    EXPECT_EQ(run("Align Inputs"), ToolRun::Ending::NotEnoughFiles);
    EXPECT_EQ(console, "Not enough files to process.\n");
    EXPECT_TRUE(log.text().empty());
}

TEST_F(ToolsFixture, AlignPairsFromTheDualListAndTheEntries) {
    // The dual list is read two by two in order, giving the pairs (mix, inst) and (mix2, inst2),
    // with the first path of each pair as file1.
    settings.set("DualBatch_inputPaths", PathList{file("mix.wav"), file("inst.wav"), file("mix2.wav"), file("inst2.wav")});
    settings.set("is_save_align", true);
    settings.set("time_window", "Shifts: High");
    settings.set("intro_analysis", "Shifts: High");
    settings.set("db_analysis", "High");
    settings.set("phase_shifts", "Shifts: Medium");
    EXPECT_EQ(run("Align Inputs"), ToolRun::Ending::Completed);
    // The first file of a pair gives the "(Inverted)" difference. The second file's "(Aligned)"
    // copy appears because is_save_align is on.
    EXPECT_EQ(outputs(), (std::vector<std::string>{"inst2_(Aligned).wav", "inst_(Aligned).wav", "mix2_(Inverted).wav",
                                                   "mix_(Inverted).wav"}));
    // Every line the pair writes, including the op's own "Processing files... \n", gets the "Files
    // k/n" prefix; " Done!" follows on the next line.
    EXPECT_EQ(console,
              "Files 1/2 File 1:  \"mix.wav\"\nFiles 1/2 File 2:  \"inst.wav\"\n\n"
              "Files 1/2 Process starting... \nFiles 1/2 Processing files... \n Done!\n\n"
              "Files 2/2 File 1:  \"mix2.wav\"\nFiles 2/2 File 2:  \"inst2.wav\"\n\n"
              "Files 2/2 Process starting... \nFiles 2/2 Processing files... \n Done!\n\n"
              "Process complete\nTime Elapsed: 00:00:00");
    // the menu texts became the alignment values
    ASSERT_EQ(align_requests.size(), 2u);
    const AlignRequest& rq = align_requests[0];
    // The menu texts are turned into the numeric lists and values the alignment op receives; these
    // are the expected results for the "High" and "Medium" choices.
    EXPECT_EQ(*rq.align_window, (std::vector<double>{0.0625, 0.125, 0.25, 0.5}));
    EXPECT_EQ(rq.align_intro_val, (std::vector<int>{1, 10, 8, 6, 4}));
    EXPECT_EQ(rq.db_analysis.base_db, -6);
    EXPECT_EQ(rq.db_analysis.steps.size(), 25u);
    EXPECT_EQ(rq.phase_shifts, 45);
    // No subtype was set in this test, so the DEFAULT_DATA value reaches the op.
    EXPECT_EQ(rq.wav_type_set, "PCM_16");
    // progress: 2 for the tool object, then file 1's step 0.1 + 0.45 of half the bar
    ASSERT_GE(progress.size(), 3u);
    // First 2 is published, then pair 1's step: the op's 0.1 + 0.45 = 0.55 of the first half of
    // the bar gives 100 * 0.55 / 2 = 27.5. Then 50 is published when pair 1 ends.
    EXPECT_EQ(progress[0], 2.0);
    EXPECT_DOUBLE_EQ(progress[1], 100.0 * 0.55 / 2);
    EXPECT_DOUBLE_EQ(progress[2], 50.0);

    // without the dual list: the two entries; without is_save_align only the difference
    fs::remove_all(out);
    fs::create_directories(out);
    console.clear();
    settings.set("DualBatch_inputPaths", PathList{});
    settings.set("fileOneEntry_Full", file("mix.wav"));
    settings.set("fileTwoEntry_Full", file("inst.wav"));
    settings.set("is_save_align", false);
    EXPECT_EQ(run("Align Inputs"), ToolRun::Ending::Completed);
    EXPECT_EQ(outputs(), (std::vector<std::string>{"mix_(Inverted).wav"}));
    EXPECT_TRUE(console.starts_with("Files 1/1 File 1:  \"mix.wav\"\n"));
}

// File one is the target and file two the reference, and the "32-bit Float" setting reaches the op
// as "FLOAT".
TEST_F(ToolsFixture, MatcheringAndTheSamePair) {
    settings.set("fileOneEntry_Full", file("mix.wav"));
    settings.set("fileTwoEntry_Full", file("inst.wav"));
    settings.set("wav_type_set", "32-bit Float");
    EXPECT_EQ(run("Matchering"), ToolRun::Ending::Completed);
    EXPECT_EQ(calls, (std::vector<std::string>{"match mix.wav inst.wav FLOAT"}));
    EXPECT_EQ(outputs(), (std::vector<std::string>{"mix_(Matched).wav"}));
    EXPECT_EQ(console,
              "Files 1/1 Target:  \"mix.wav\"\nFiles 1/1 Reference:  \"inst.wav\"\n\n"
              "Files 1/1 Processing...  Done!\n\n"
              "Process complete\nTime Elapsed: 00:00:00");

    console.clear();
    calls.clear();
    // With the same file on both sides, the pair is skipped without calling the op.
    settings.set("fileTwoEntry_Full", file("mix.wav"));
    EXPECT_EQ(run("Matchering"), ToolRun::Ending::Completed);
    EXPECT_TRUE(calls.empty());
    // a skipped pair never reaches the pair tools' completion text: the blank line stays
    EXPECT_EQ(console, "Files 1/1 Target & Reference are the same.\n\n\nProcess complete\nTime Elapsed: 00:00:00");
}

TEST_F(ToolsFixture, TimeAndPitchNamesAndMissingInputs) {
    // The rates are given as text and parsed to doubles. As the expected calls show, the stretch
    // receives the correction flag set even with is_time_correction false, while the pitch change
    // receives it clear.
    settings.set("time_stretch_rate", "3.0");
    settings.set("pitch_rate", "-2.5");
    settings.set("is_time_correction", false);
    // The missing middle input is reported and skipped, and the other two are still processed, so
    // the run ends Completed.
    EXPECT_EQ(run("Time Stretch", {file("a.wav"), file("gone.wav"), file("b.wav")}), ToolRun::Ending::Completed);
    EXPECT_EQ(run("Change Pitch", {file("a.wav")}), ToolRun::Ending::Completed);
    EXPECT_EQ(calls, (std::vector<std::string>{"stretch a.wav 3.000000 corrected", "stretch b.wav 3.000000 corrected",
                                               "pitch a.wav -2.500000 resampled"}));
    // a rate that is not a number fails the run that needs it, and only that one
    settings.set("pitch_rate", "fast");
    // An unparsable rate fails only the Change Pitch run, and the log names the setting. The Time
    // Stretch run that follows uses its own valid rate and completes.
    EXPECT_EQ(run("Change Pitch", {file("a.wav")}), ToolRun::Ending::Failed);
    EXPECT_NE(log.text().find("pitch_rate"), std::string::npos);
    EXPECT_EQ(run("Time Stretch", {file("a.wav")}), ToolRun::Ending::Completed);
    // out is not cleared between these runs, so the outputs of all the successful runs accumulate
    // here.
    EXPECT_EQ(outputs(), (std::vector<std::string>{"a_pitch_shifted.wav", "a_time_stretched.wav", "b_time_stretched.wav"}));
    EXPECT_NE(console.find("File 1/3 \"a.wav\".\n\nFile 1/3 Process starting...  Done!\n"
                           "\nFile 2/3 \"gone.wav\" is missing or currupted.\n"
                           "\nFile 3/3 \"b.wav\".\n\nFile 3/3 Process starting...  Done!\n"
                           "\nProcess complete\n"),
              std::string::npos)
        << console;

    // one input that cannot be read: the failure ending
    console.clear();
    // When the only input cannot be read, the run ends with the failure text and not "Process
    // complete".
    EXPECT_EQ(run("Time Stretch", {file("gone.wav")}), ToolRun::Ending::Failed);
    EXPECT_EQ(console, "File 1/1 \"gone.wav\" is missing or currupted.\n\nProcess failed, please see error log\n"
                       "Time Elapsed: 00:00:00");
}

// In sample mode the op receives a clip from base/SAMPLE_CLIPS, but the output is named from the
// original input, as "a_pitch_shifted.wav".
TEST_F(ToolsFixture, SampleModeProcessesAClipUnderTheInputsName) {
    settings.set("model_sample_mode", true);
    settings.set("model_sample_mode_duration", std::int64_t{30});
    std::vector<fs::path> seen;
    ops.augment_audio = [&](const fs::path& o, const fs::path& i, double, bool, const std::string&,
                            const FormatConverterFn&, bool, bool) {
        seen.push_back(i);
        touch(o);
    };
    EXPECT_EQ(run("Change Pitch", {file("a.wav")}), ToolRun::Ending::Completed);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].parent_path(), base / layout::SAMPLE_CLIPS);
    EXPECT_TRUE(fs::exists(seen[0]));  // clips stay until the folder is cleared
    EXPECT_EQ(outputs(), (std::vector<std::string>{"a_pitch_shifted.wav"}));
}

// An exception thrown by a tool op ends the run as Failed. The log records the tool's name as the
// process together with the exception text.
TEST_F(ToolsFixture, AToolErrorFailsTheRunWithTheToolAsProcess) {
    ops.matchering = [](const fs::path&, const fs::path&, const fs::path&, const std::string&) {
        throw InvalidInputError("the reference is too short");
    };
    settings.set("fileOneEntry_Full", file("mix.wav"));
    settings.set("fileTwoEntry_Full", file("inst.wav"));
    EXPECT_EQ(run("Matchering"), ToolRun::Ending::Failed);
    EXPECT_NE(console.find("\n\nProcess failed, please see error log\nTime Elapsed: 00:00:00"), std::string::npos);
    EXPECT_NE(log.text().find("Matchering"), std::string::npos);
    EXPECT_NE(log.text().find("the reference is too short"), std::string::npos);
}

// ScopedStopFlag installs the stop flag for this scope. Since it is already set, the run ends
// Stopped before the first input, with no op call, no output and no failure text.
TEST_F(ToolsFixture, AStopEndsTheRunQuietlyBeforeTheNextInput) {
    std::atomic<bool> stop{true};
    ScopedStopFlag flag(&stop);
    EXPECT_EQ(run("Time Stretch", {file("a.wav"), file("b.wav")}), ToolRun::Ending::Stopped);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(outputs().empty());
    EXPECT_EQ(console.find("Process failed"), std::string::npos);
}
