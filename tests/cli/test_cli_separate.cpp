// sonaris-cli separate, run as a child process on the small ONNX fixture network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/model_data.h"
#include "audio/audio_decode.h"
#include "audio/audio_write.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string out;
};

Result run(const std::string& args) {
    const std::string cmd = std::string(SONARIS_CLI) + " " + args + " 2>/dev/null";
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string q(const fs::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.string()).push_back('\'');
    return quoted;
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
        for (const char* name : {"one", "two"}) {
            const std::int64_t frames = 44100;
            std::vector<float> s(static_cast<std::size_t>(frames) * 2);
            for (std::int64_t i = 0; i < frames; ++i) {
                s[2 * i] = 0.3f * static_cast<float>(std::sin(i * 0.031));
                s[2 * i + 1] = 0.2f * static_cast<float>(std::sin(i * 0.017));
            }
            snx::audio::write_wav(root / "in" / (std::string(name) + ".wav"), {s.data(), frames, 2}, 44100, "PCM_16");
        }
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
    };
    for (const Case& c : cases) {
        const Result r = run(common() + " --json-progress " + c.inputs);
        EXPECT_EQ(r.status, c.status) << r.out;
        std::vector<nlohmann::json> lines;
        std::size_t start = 0;
        for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(nlohmann::json::parse(r.out.substr(start, nl - start)));  // every line is JSON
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

TEST_F(CliSeparate, RefusesBeforeRunning) {
    // bad option, missing output folder, unknown setting, model not in the model folder
    EXPECT_EQ(run(common() + " --no-such-option " + q(root / "in/one.wav")).status, 2);
    EXPECT_EQ(run("separate --base " + q(base) + " --model " + q(model) + " --out " + q(root / "missing") + " " +
                  q(root / "in/one.wav"))
                  .status,
              2);
    EXPECT_EQ(run(common() + " --set no_such_key=1 " + q(root / "in/one.wav")).status, 2);
    EXPECT_EQ(run("separate --base " + q(base) + " --model not_installed --out " + q(out) + " " +
                  q(root / "in/one.wav"))
                  .status,
              2);
    EXPECT_TRUE(fs::is_empty(out));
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
