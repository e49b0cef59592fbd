// A whole run through the driver with a real (small) MDX-Net network file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/model_data.h"
#include "driver/batch_driver.h"
#include "separate/engine_table.h"
#include "audio/audio_decode.h"
#include "audio/audio_write.h"

namespace fs = std::filesystem;
using namespace snx;

// Two seconds of a stereo 16-bit WAV per input go through BatchRun with one MDX-Net model, and
// each input must come back as a Vocals and an Instrumental file of the same shape.
TEST(DriverMdx, RunsAnOnnxModelOverTwoFilesAndWritesBothStems) {
    const fs::path base = fs::path(SONARIS_TEST_TMP) / "driver_mdx";
    // Clearing the folder first keeps files from an earlier run from passing the exists checks
    // below.
    fs::remove_all(base);
    ModelFolders folders(base);
    fs::create_directories(folders.mdx_models);
    fs::create_directories(folders.mdx_hash_dir);
    const fs::path model = folders.mdx_models / "tiny_vocals.onnx";
    // The copy's name without ".onnx" is the value that the "mdx_net_model" setting and the
    // build_records call name below.
    fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx", model);
    // The parameter table is keyed by md5_file_tail of the copied file, so the entry can only be
    // made after the copy exists under mdx_models.
    auto tables = std::make_shared<ModelTables>();
    // the fixture network sees 32 frequency rows of a 2048-point transform
    tables->mdx_hash_data[md5_file_tail(model)] =
        ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 32}, {"mdx_dim_t_set", 4},
                  {"mdx_n_fft_scale_set", 2048}, {"primary_stem", "Vocals"}};

    const fs::path out = base / "out";
    fs::create_directories(out);
    fs::create_directories(base / "in");
    for (const char* name : {"one", "two"}) {
        // 44100 * 2 = 88200 frames, two seconds at 44100 Hz; the output check expects exactly this
        // frame count, so the run must neither pad nor trim the result.
        const std::int64_t frames = 44100 * 2;
        std::vector<float> s(static_cast<std::size_t>(frames) * 2);
        for (std::int64_t i = 0; i < frames; ++i) {
            // Samples are interleaved, left at even indices and right at odd ones, with different
            // amplitudes and frequencies so the two channels differ.
            s[2 * i] = 0.3f * static_cast<float>(std::sin(i * 0.031));
            s[2 * i + 1] = 0.2f * static_cast<float>(std::sin(i * 0.017));
        }
        audio::write_wav(base / "in" / (std::string(name) + ".wav"), {s.data(), frames, 2}, 44100, "PCM_16");
    }

    SettingsMap settings = DEFAULT_DATA();
    settings.set("export_path", out.string());
    settings.set("mdx_net_model", "tiny_vocals");
    settings.set("chosen_process_method", "MDX-Net");
    ModelContext ctx;
    ctx.base = base;
    ctx.tables = tables;
    ctx.settings = settings;

    RunRequest req;
    req.base = base;
    req.settings = settings;
    req.input_paths = {(base / "in/one.wav").string(), (base / "in/two.wav").string()};
    // The lambda holds its own copy of ctx, so the driver builds the records from the settings and
    // tables as they stand here whenever it calls it.
    req.build_records = [ctx] { return assemble_model_data(ctx, std::string("tiny_vocals"), "MDX-Net"); };
    req.run_job = default_job_runner();
    std::string console;
    std::vector<double> progress;
    ErrorLog log;
    RunHooks hooks;
    hooks.write_console = [&](const std::string& s) { console += s; };
    hooks.publish_progress = [&](double v) { progress.push_back(v); };
    hooks.error_log = &log;
    BatchRun run(req, hooks);
    // Every check below reads the run's results right after this call, so the run has finished by
    // the time process_start returns.
    run.process_start();

    ASSERT_EQ(run.ending(), BatchRun::Ending::Completed) << console << "\n" << log.text();
    // Each output name is the input's 1-based position in input_paths, the input's file stem, then
    // the stem name in parentheses, e.g. "2_two_(Vocals).wav" for the second input.
    for (const char* f : {"1_one_(Vocals).wav", "1_one_(Instrumental).wav", "2_two_(Vocals).wav",
                          "2_two_(Instrumental).wav"}) {
        ASSERT_TRUE(fs::exists(out / f)) << f << "\n" << console;
        const auto a = audio::decode_audio(out / f);
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.frames, 44100 * 2) << f;
    }
    EXPECT_NE(console.find("File 1/2 Loading model (tiny_vocals)..."), std::string::npos) << console;
    EXPECT_NE(console.find("\nProcess complete\n"), std::string::npos);
    // the bar rises to 100, then the ending resets it to 0
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.back(), 0.0);
    EXPECT_NEAR(progress[progress.size() - 2], 100.0, 1e-9);
    // Progress must never fall between neighbouring values; the last value is left out because the
    // ending resets it to 0, and 1e-9 absorbs rounding.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_GE(progress[i] + 1e-9, progress[i - 1]) << i;
}
