// sonaris-cli separate, run as a child process on the small ONNX fixture network.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/model_data.h"
#include "audio/audio_decode.h"
#include "audio/audio_write.h"

#include "cli_run.h"

namespace fs = std::filesystem;

namespace {

using Result = snx::test::CliResult;

const auto read_file = snx::test::slurp;

// Runs the program; with `interrupt_at` set, sends it SIGINT once that text has appeared on
// its standard output.
Result run(const std::string& args, const std::string& interrupt_at = {}) {
    snx::test::CliRunOptions o;
    o.signal_at = interrupt_at;
    return snx::test::run_cli(args, o);
}

using snx::test::q;

void write_tone(const fs::path& path, double seconds, int channels = 2) {
    const auto frames = static_cast<std::int64_t>(seconds * 44100);
    std::vector<float> s(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] = (0.3f - 0.04f * c) * static_cast<float>(std::sin(i * (0.031 + 0.007 * c)));
    snx::audio::write_wav(path, {s.data(), frames, channels}, 44100, "PCM_16");
}

// The JSON lines of a --json-progress run; the last one is the end event.
std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(nlohmann::json::parse(out.substr(start, nl - start)));  // every line is JSON
    return lines;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class CliSeparate : public ::testing::Test {
protected:
    void SetUp() override {
        // one folder per test: ctest runs the cases as parallel processes
        root = fs::path(SONARIS_TEST_TMP) / "cli_separate" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        base = root / "base";
        out = root / "out";
        fs::create_directories(base);
        fs::create_directories(out);
        fs::create_directories(root / "in");
        for (const char* name : {"one", "two"}) write_tone(root / "in" / (std::string(name) + ".wav"), 1.0);
        std::ofstream(root / "in" / "broken.wav") << "RIFF....WAVEnot audio at all";
        model = fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx";
    }
    // the fixture network sees 32 frequency rows of a 2048-point transform, 16 frames
    std::string common() const {
        return "separate --base " + q(base) + " --model " + q(model) +
               " --n-fft 2048 --dim-f 32 --dim-t 16 --compensate 1.035 --threads 1 --out " + q(out);
    }
    fs::path root, base, out, model;
};

}  // namespace

TEST_F(CliSeparate, WritesTheSameNamesAsTheWindowAndSaysPartialFailure) {
    const Result r = run(common() + " " + q(root / "in/one.wav") + " " + q(root / "in/broken.wav") + " " +
                         q(root / "in/two.wav"));
    EXPECT_EQ(r.status, 3) << r.out;
    for (const char* f : {"1_one_(Vocals).wav", "1_one_(Instrumental).wav", "3_two_(Vocals).wav",
                          "3_two_(Instrumental).wav"}) {
        ASSERT_TRUE(fs::exists(out / f)) << f << "\n" << r.out;
        EXPECT_EQ(snx::audio::decode_audio(out / f).frames, 44100) << f;
    }
    EXPECT_NE(r.out.find("File 1/3 Loading model (convtdf_gn_op13)..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("File 2/3 \"broken.wav\" is missing or currupted."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nProcess complete\n"), std::string::npos) << r.out;
    // nothing half-written is left behind
    for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().extension(), ".wav") << e.path();
}

TEST_F(CliSeparate, JsonLinesAndExitStatus) {
    struct Case {
        std::string inputs;
        int status;
        std::string result;
    };
    const std::vector<Case> cases = {
        {q(root / "in/one.wav"), 0, "completed"},
        {q(root / "in/broken.wav"), 1, "failed"},
        // nothing done is a failure however many inputs there were
        {q(root / "in/broken.wav") + " " + q(root / "in/broken.wav"), 1, "failed"},
    };
    for (const Case& c : cases) {
        const Result r = run(common() + " --json-progress " + c.inputs);
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::vector<nlohmann::json> lines = json_lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["event"], "end");
        EXPECT_EQ(lines.back()["result"], c.result);
        double top = 0;
        for (const auto& j : lines)
            if (j["event"] == "progress") top = std::max(top, j["percent"].get<double>());
        if (c.status == 0) {
            EXPECT_DOUBLE_EQ(top, 100.0);
        }
    }
}

TEST_F(CliSeparate, RefusesBeforeRunningAndSaysWhy) {
    // a stored number beyond int must not reach the run cut to another value
    const fs::path stored = root / "stored";
    fs::create_directories(stored);
    std::ofstream(stored / "data.pkl") << R"({"mdx_segment_size": 4294967296})";
    const std::string in = " " + q(root / "in/one.wav");
    struct Case {
        std::string args;
        std::string said;  // on standard error
    };
    const std::vector<Case> cases = {
        {common() + " --no-such-option" + in, "unknown option --no-such-option"},
        {"separate --base " + q(base) + " --model " + q(model) + " --out " + q(root / "missing") + in,
         "Invalid Export Directory"},
        {common() + " --set no_such_key=1" + in, "unknown setting no_such_key"},
        {"separate --base " + q(base) + " --model not_installed --out " + q(out) + in, "not_installed"},
        {common() + " --threads abc" + in, "--threads takes a whole number, got \"abc\""},
        {common() + " --threads 0" + in, "--threads takes a number of threads of at least 1, got 0"},
        {common() + " --threads -3" + in, "--threads takes a number of threads of at least 1, got -3"},
        {common() + " --n-fft 2k" + in, "--n-fft takes a whole number, got \"2k\""},
        {common() + " --compensate much" + in, "--compensate takes a number, got \"much\""},
        {common() + " --set mdx_segment_size=99999999999999999999" + in, "is too large"},
        {common() + " --segment 1000000" + in, "A segment size of 1000000 needs about"},
        {common() + " --overlap 0" + in, "Invalid Overlap"},
        {common() + " --denoise Bogus" + in, "\"Bogus\" is not a denoise option"},
        {common() + " --format OGG" + in, "\"OGG\" is not an output format"},
        {common() + " --wav-type PCM_12" + in, "\"PCM_12\" is not a wave type"},
        {"separate --base " + q(stored) + " --model " + q(model) + " --out " + q(out) + in,
         "A segment size of 4294967296 needs about"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("stoi"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(out));
}

// Named inputs that do not exist are skipped and listed like unreadable ones; a file with
// more than two channels is mixed down as the input check decodes it, and the batch goes on.
TEST_F(CliSeparate, MissingInputsAreListedAndManyChannelsAreMixedDown) {
    write_tone(root / "in/six.wav", 1.0, 6);
    const Result r = run(common() + " --json-progress " + q(root / "in/missing.wav") + " " + q(root / "in/six.wav") +
                         " " + q(root / "in/one.wav"));
    EXPECT_EQ(r.status, 3) << r.out;
    const auto lines = json_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["result"], "partial");
    EXPECT_EQ(lines.back()["skipped"], nlohmann::json::array({(root / "in/missing.wav").string()}));
    EXPECT_NE(lines.back()["cause"].get<std::string>().find("\"missing.wav\""), std::string::npos);
    for (const char* f : {"2_six_(Vocals).wav", "2_six_(Instrumental).wav", "3_one_(Vocals).wav"}) {
        ASSERT_TRUE(fs::exists(out / f)) << f;
        const auto a = snx::audio::decode_audio(out / f);
        EXPECT_EQ(a.channels, 2) << f;
        EXPECT_EQ(a.frames, 44100) << f;
    }
}

// A conversion that fails leaves no WAV under the stem's name (nor a hidden part). The cause
// is one line that names the error log file with the full report; --verbose prints the
// report between the cause and its repetition.
TEST_F(CliSeparate, FailedConversionLeavesNoWavAndTheCauseIsOneLine) {
    const fs::path state = root / "state";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    fs::create_directories(out / "1_one_(Vocals).flac");  // the converted file cannot be put in place
    Result r = run(common() + " --format FLAC " + q(root / "in/one.wav"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_one_(Instrumental).flac", "1_one_(Vocals).flac"}));
    EXPECT_TRUE(fs::is_directory(out / "1_one_(Vocals).flac"));
    const std::string first = "sonaris-cli separate: AudioWriteError: Could not write";
    const fs::path log = state / "sonaris" / "cli-error.log";
    EXPECT_EQ(r.err.find(first), 1u) << r.err;
    EXPECT_NE(r.err.find("(full report: " + log.string() + ")\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Full Application Settings:"), std::string::npos) << r.err;
    EXPECT_NE(read_file(log).find("Full Application Settings:"), std::string::npos);
    EXPECT_NE(read_file(log).find("Could not write"), std::string::npos);

    r = run(common() + " --format FLAC --verbose " + q(root / "in/one.wav"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.find(first), 1u) << r.err;
    const std::size_t last = r.err.rfind("\nsonaris-cli separate: ");
    EXPECT_EQ(r.err.compare(last + 1, first.size(), first), 0) << r.err.substr(last);
    EXPECT_GT(last, r.err.find("Full Application Settings:"));
    ::unsetenv("XDG_STATE_HOME");
}

// An interrupt that arrives during the last save, after the last stop point, does not undo
// a run whose every output is written.
TEST_F(CliSeparate, InterruptDuringTheLastSaveReportsTheCompletedRun) {
    write_tone(root / "in/long.wav", 20.0);
    const Result r = run(common() + " --format FLAC " + q(root / "in/long.wav"), "Saving Vocals stem...");
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nProcess complete\n"), std::string::npos) << r.out;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_long_(Instrumental).flac", "1_long_(Vocals).flac"}));
    EXPECT_EQ(snx::audio::decode_audio(out / "1_long_(Vocals).flac").frames, 20 * 44100);
}

// Stored settings the window would use are used here too (any input accepted), "--" ends
// the options, and more threads than cores are cut down with a note.
TEST_F(CliSeparate, AcceptAnyInputEndOfOptionsAndThreadCount) {
    write_tone(root / "in/--take.raw", 1.0);  // a WAV whatever its name says
    const std::string args =
        common() + " --threads 100000 --set is_accept_any_input=true -- " + q(root / "in/--take.raw");
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(out / "1_--take_(Vocals).wav")) << r.out;
    EXPECT_NE(r.err.find("--threads 100000 is more than the"), std::string::npos) << r.err;
    // without the setting the file is not an input
    EXPECT_EQ(run(common() + " -- " + q(root / "in/--take.raw")).status, 2);
}

// Commands that only read never write data.pkl, even when it cannot be read.
TEST_F(CliSeparate, ReadingCommandsLeaveAnUnreadableDataFileAlone) {
    const std::string truncated = "{\"tarn_model\": \"Choose Model\", \"mdx_net_mo";
    std::ofstream(base / "data.pkl") << truncated;
    const Result listing = run("settings --base " + q(base));
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(listing.out.find("mdx_segment_size: 256"), std::string::npos) << listing.out;
    EXPECT_NE(listing.err.find("data.pkl cannot be read"), std::string::npos) << listing.err;
    const Result separated = run(common() + " " + q(root / "in/one.wav"));
    EXPECT_EQ(separated.status, 0) << separated.err;
    EXPECT_EQ(read_file(base / "data.pkl"), truncated);
    EXPECT_FALSE(fs::exists(base / "data.pkl.bad"));
}

// A NaN in a float input is set to 0 at decoding with a note, instead of spreading through
// the transforms into a quarter second of every stem: the stems are those of the same input
// with a 0 in its place.
TEST_F(CliSeparate, NonFiniteInputSamplesAreCleanedWithANote) {
    std::vector<float> s(2 * 44100);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(i * 0.013));
    s[2 * 22050] = 0.0f;
    snx::audio::write_wav(root / "in/zero.wav", {s.data(), 44100, 2}, 44100, "FLOAT");
    s[2 * 22050] = std::numeric_limits<float>::quiet_NaN();
    snx::audio::write_wav(root / "in/nan.wav", {s.data(), 44100, 2}, 44100, "FLOAT");
    const Result r = run(common() + " --wav-type FLOAT " + q(root / "in/nan.wav") + " " + q(root / "in/zero.wav"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("File 1/2 Running inference... (1 input sample was not a finite number and was set to 0) "
                         "Done!"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("File 2/2 Running inference... Done!"), std::string::npos) << r.out;
    for (const char* stem : {"Vocals", "Instrumental"}) {
        snx::audio::DecodeOptions keep;
        keep.sample_rate = 0;
        const auto a = snx::audio::decode_audio(out / ("1_nan_(" + std::string(stem) + ").wav"), keep);
        const auto b = snx::audio::decode_audio(out / ("2_zero_(" + std::string(stem) + ").wav"), keep);
        EXPECT_EQ(a.non_finite_samples, 0) << stem;
        EXPECT_EQ(a.samples, b.samples) << stem;
    }
}

TEST_F(CliSeparate, ModelByMenuNameFromTheBaseFolderWithStoredSettings) {
    const snx::ModelFolders folders(base);
    fs::create_directories(folders.mdx_hash_dir);
    fs::copy_file(model, folders.mdx_models / "tiny_vocals.onnx");
    nlohmann::ordered_json table;
    table[snx::md5_file_tail(folders.mdx_models / "tiny_vocals.onnx")] = {
        {"compensate", 1.035}, {"mdx_dim_f_set", 32}, {"mdx_dim_t_set", 4}, {"mdx_n_fft_scale_set", 2048},
        {"primary_stem", "Vocals"}};
    std::ofstream(folders.mdx_hash_dir / snx::MODEL_DATA_TABLE) << table.dump(4);

    // the output folder and a model-name suffix as the window last saved them
    const Result r = run("separate --base " + q(base) + " --model tiny_vocals --threads 1 --set is_add_model_name=true " +
                         "--out " + q(out) + " " + q(root / "in/one.wav"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(out / "1_one_tiny_vocals_(Vocals).wav")) << r.out;
    EXPECT_TRUE(fs::exists(out / "1_one_tiny_vocals_(Instrumental).wav")) << r.out;
}

// A secondary model and a rebalancing backing-vocal splitter chosen in the settings by
// their menu names: the main stems and the splitter's parts under their file names, the
// extra lead vocal being the backing part less the vocals; models that are not installed,
// and a secondary model that is the main model itself, are skipped and the run goes on.
TEST_F(CliSeparate, SecondaryModelAndVocalSplitterFromTheSettings) {
    const snx::ModelFolders folders(base);
    fs::create_directories(folders.mdx_hash_dir);
    nlohmann::ordered_json table;
    struct Model {
        const char* name;
        const char* file;
        nlohmann::ordered_json extra;
    };
    const std::vector<Model> models = {
        {"tiny_vocals", "convtdf_gn_op13", {{"primary_stem", "Vocals"}}},
        {"tiny_inst", "convtdf_bn_op11", {{"primary_stem", "Instrumental"}}},
        {"tiny_backing", "convtdf_bn_op17",
         {{"primary_stem", "Vocals"}, {"is_bv_model", true}, {"is_bv_model_rebalanced", 0.2}}},
    };
    for (const Model& m : models) {
        const fs::path file = folders.mdx_models / (std::string(m.name) + ".onnx");
        fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / (std::string(m.file) + ".onnx"), file);
        nlohmann::ordered_json entry = {{"compensate", 1.035}, {"mdx_dim_f_set", 32}, {"mdx_dim_t_set", 4},
                                        {"mdx_n_fft_scale_set", 2048}};
        entry.update(m.extra);
        table[snx::md5_file_tail(file)] = entry;
    }
    std::ofstream(folders.mdx_hash_dir / snx::MODEL_DATA_TABLE) << table.dump(4);
    auto separate = [&](const std::string& secondary, const std::string& splitter,
                        const std::string& model = "tiny_vocals") {
        return run("separate --base " + q(base) + " --model " + model + " --threads 1 --wav-type FLOAT --out " + q(out) +
                   " --set mdx_is_secondary_model_activate=true --set 'mdx_voc_inst_secondary_model=MDX-Net: " +
                   secondary + "' --set is_set_vocal_splitter=true --set 'set_vocal_splitter=MDX-Net: " + splitter +
                   "' " + q(root / "in/one.wav"));
    };

    Result r = separate("tiny_inst", "tiny_backing");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_one_(Instrumental).wav", "1_one_(Vocals).wav",
                                                       "1_one_(Vocals_backing_only).wav",
                                                       "1_one_(Vocals_lead_only).wav"}))
        << r.out;
    for (const char* line : {"Loading secondary model (MDX-Net: tiny_inst)... Done!",
                             "Running inference (secondary model)... Done!",
                             "Loading vocal splitter model (MDX-Net: tiny_backing)... Done!",
                             "Saving Backing Vocals stem... Done!", "Saving Lead Vocals stem... Done!"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    snx::audio::DecodeOptions keep;
    keep.sample_rate = 0;
    auto samples = [&](const char* name) { return snx::audio::decode_audio(out / name, keep).samples; };
    const auto vocals = samples("1_one_(Vocals).wav");
    const auto backing = samples("1_one_(Vocals_backing_only).wav");
    const auto lead = samples("1_one_(Vocals_lead_only).wav");
    ASSERT_EQ(vocals.size(), 2u * 44100);
    ASSERT_EQ(backing.size(), vocals.size());
    ASSERT_EQ(lead.size(), vocals.size());
    double worst = 0, loudest = 0;
    for (std::size_t i = 0; i < vocals.size(); ++i) {
        worst = std::max(worst, std::abs(double(lead[i]) - (double(backing[i]) - double(vocals[i]))));
        loudest = std::max(loudest, std::abs(double(backing[i])));
    }
    EXPECT_GT(loudest, 1e-5);
    EXPECT_LT(worst, 1e-3 * loudest);

    // the same model given as a file outside the model folder runs with the same companions
    const fs::path elsewhere = root / "elsewhere" / "my_vocals.onnx";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(folders.mdx_models / "tiny_vocals.onnx", elsewhere);
    fs::remove_all(out);
    fs::create_directories(out);
    r = separate("tiny_inst", "tiny_backing", q(elsewhere));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_one_(Instrumental).wav", "1_one_(Vocals).wav",
                                                       "1_one_(Vocals_backing_only).wav",
                                                       "1_one_(Vocals_lead_only).wav"}))
        << r.out;
    EXPECT_NE(r.out.find("Running inference (secondary model)... Done!"), std::string::npos) << r.out;
    EXPECT_EQ(samples("1_one_(Vocals_lead_only).wav"), lead);

    // models that are not installed, and a secondary model that is the main model itself
    for (const auto& [secondary, splitter] : {std::pair{"not_installed", "not_installed_either"},
                                              std::pair{"tiny_vocals", "not_installed"}}) {
        fs::remove_all(out);
        fs::create_directories(out);
        r = separate(secondary, splitter);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_one_(Instrumental).wav", "1_one_(Vocals).wav"}))
            << r.out;
        EXPECT_EQ(r.out.find("secondary model"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("vocal splitter"), std::string::npos) << r.out;
    }
}

// An MDX23C checkpoint given as a file with its configuration: a four-instrument model
// writes every instrument with "All Stems", a two-instrument model its pair; a method this
// version does not run is refused.
TEST_F(CliSeparate, Mdx23cModelFileWithItsConfiguration) {
    const fs::path nets = fs::path(SONARIS_FIXTURES) / "nets";
    auto mdxc = [&](const std::string& net, const std::string& extra) {
        return "separate --base " + q(base) + " --model " + q(nets / (net + ".pth")) + " --config " +
               q(nets / (net + ".yaml")) + " --segment 32 --threads 1 --out " + q(out) + " " + extra + " " +
               q(root / "in/one.wav");
    };
    Result r = run(mdxc("tfc_instancenorm_relu_k4_s4", "--stems 'All Stems' --overlap-mdx23 4 --batch 2"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* stem : {"Vocals", "Drums", "Bass", "Other"}) {
        const fs::path f = out / ("1_one_(" + std::string(stem) + ").wav");
        ASSERT_TRUE(fs::exists(f)) << stem << "\n" << r.out;
        EXPECT_EQ(snx::audio::decode_audio(f).frames, 44100) << stem;
    }
    fs::remove_all(out);
    fs::create_directories(out);
    r = run(mdxc("tfc_groupnorm_elu_k2_s2", ""));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_one_(Instrumental).wav", "1_one_(Vocals).wav"}));

    r = run(mdxc("tfc_groupnorm_elu_k2_s2", "--method 'Audio Tools'"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--method takes a process method that runs models"), std::string::npos) << r.err;
    r = run("separate --base " + q(base) + " --model " + q(nets / "tfc_groupnorm_elu_k2_s2.pth") + " --config " +
            q(root / "in/missing.yaml") + " --segment 32 --out " + q(out) + " " + q(root / "in/one.wav"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing.yaml"), std::string::npos) << r.err;
}

// Demucs models given as files: a v4 description (.yaml beside its network files) with all
// stems or one stem and its combined pair, a 1.x file; a description naming nothing.
TEST_F(CliSeparate, DemucsModelFiles) {
    const fs::path dir = fs::path(SONARIS_FIXTURES) / "demucs";
    auto demucs = [&](const fs::path& model, const std::string& extra) {
        return "separate --base " + q(base) + " --method Demucs --model " + q(model) + " --threads 1 --out " + q(out) +
               " " + extra + " " + q(root / "in/one.wav");
    };
    Result r = run(demucs(dir / "v3_v4_repo" / "snx_ht_small.yaml", "--shifts 0 --demucs-stems 'All Stems'"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_one_(Bass).wav", "1_one_(Drums).wav", "1_one_(Other).wav",
                                                       "1_one_(Vocals).wav"}));
    EXPECT_EQ(snx::audio::decode_audio(out / "1_one_(Bass).wav").frames, 44100);
    fs::remove_all(out);
    fs::create_directories(out);
    r = run(demucs(dir / "snx_v1_small.gz", "--shifts 1 --demucs-stems Vocals --wav-type PCM_24"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"1_one_(Instrumental).wav", "1_one_(Vocals).wav"}));

    const fs::path repo = root / "repo";
    fs::create_directories(repo);
    std::ofstream(repo / "htdemucs.yaml") << "models: ['0123abcd']\n";
    r = run(demucs(repo / "htdemucs.yaml", "--shifts 0"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Could not find pre-trained model with signature 0123abcd"), std::string::npos) << r.err;
}

// A model that no table describes runs with what its file says about its geometry (the
// ONNX input shape; a checkpoint's hyper-parameters), the options filling the rest, and one
// line says which values were used and where they came from. A model of the folder takes
// the same options.
TEST_F(CliSeparate, ModelInNoTableRunsWithTheGeometryOfItsFile) {
    Result r = run(common() + " " + q(root / "in/one.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto reference = snx::audio::decode_audio(out / "1_one_(Vocals).wav");
    fs::remove_all(out);
    fs::create_directories(out);

    const std::string lean = "separate --base " + q(base) + " --threads 1 --out " + q(out) + " ";
    r = run(lean + "--model " + q(model) + " --n-fft 2048 --compensate 1.035 " + q(root / "in/one.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Model parameters of convtdf_gn_op13.onnx: n_fft 2048 (option), dim_f 32 (the ONNX input "
                         "shape), dim_t 16 (the ONNX input shape), stem Vocals (default)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(snx::audio::decode_audio(out / "1_one_(Vocals).wav").samples, reference.samples);

    // the same file in the model folder, named by its menu name
    const fs::path folder = base / "models" / "MDX_Net_Models";
    fs::create_directories(folder);
    fs::copy_file(model, folder / "mine.onnx");
    fs::remove_all(out);
    fs::create_directories(out);
    r = run(lean + "--set mdx_net_model=mine --n-fft 2048 --compensate 1.035 " + q(root / "in/one.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Model parameters of mine.onnx: n_fft 2048 (option), dim_f 32 (the ONNX input shape)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(snx::audio::decode_audio(out / "1_one_(Vocals).wav").samples, reference.samples);

    r = run(lean + "--model " + q(fs::path(SONARIS_FIXTURES) / "nets" / "convtdf_adamw_bn0.ckpt") + " " +
            q(root / "in/two.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("n_fft 48 (the checkpoint's hyper-parameters), dim_f 16 (the checkpoint's "
                         "hyper-parameters), dim_t 8 (the checkpoint's hyper-parameters), stem Vocals"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(out / "1_two_(Instrumental).wav"));
}

// --fast asks for bfloat16 products; a processor without them runs at full precision and says so.
TEST_F(CliSeparate, FastPrecisionFallsBackWithANoteWithoutTheProcessorFeature) {
    const std::string note(snx::FAST_PRECISION_UNAVAILABLE);
    snx::test::CliRunOptions lacking;
    lacking.env = "SNX_CPU_NO_BF16=1";
    const Result r = snx::test::run_cli(common() + " --fast " + q(root / "in/one.wav"), lacking);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(out / "1_one_(Vocals).wav")) << r.out;
    // not asked for: no note
    const Result plain = snx::test::run_cli(common() + " " + q(root / "in/two.wav"), lacking);
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ(plain.out.find(note), std::string::npos) << plain.out;
}
