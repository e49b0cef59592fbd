// sonaris-cli separate with Tarn models, run as a child process on the tiny fixture network.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_decode.h"
#include "audio/audio_write.h"
#include "core/model_data.h"

#include "cli_run.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFix = fs::path(SONARIS_FIXTURES) / "tarn_engine";

struct Result {
    int status = -1;
    std::string out, err;
};

using snx::test::slurp;

using snx::test::q;

class CliTarn : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(SONARIS_TEST_TMP) / "cli_tarn" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        base = root / "base";
        out = root / "out";
        fs::create_directories(base);
        fs::create_directories(out);
        // a short two-tone mix, 16-bit
        const std::int64_t frames = 11025;
        std::vector<float> s(static_cast<std::size_t>(frames * 2));
        for (std::int64_t i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c)
                s[i * 2 + c] = (0.3f - 0.05f * c) * static_cast<float>(std::sin(i * (0.03 + 0.011 * c)));
        snx::audio::write_wav(root / "song.wav", {s.data(), frames, 2}, 44100, "PCM_16");
    }
    Result run(const std::string& args) const {
        const std::string cmd = std::string(SONARIS_CLI) + " separate --base " + q(base) + " --threads 1 --out " +
                                q(out) + " " + args + " >" + q(root / "stdout") + " 2>" + q(root / "stderr");
        const int st = std::system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root / "stdout"), slurp(root / "stderr")};
    }
    fs::path root, base, out;
};

}  // namespace

TEST_F(CliTarn, ModelFileAnywhereWithItsSetAndSettings) {
    const std::string model = "--method 'Tarn Arc' --model " + q(kFix / "v51_tiny.pth") + " --param-set " +
                              q(kFix / "set_4band_v51.json") + " --nout 4 --nout-lstm 8 --window 256 ";
    Result r = run(model + "--tarn-batch 2 --tta --aggression 10 " + q(root / "song.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* f : {"1_song_(Vocals).wav", "1_song_(Instrumental).wav"}) {
        ASSERT_TRUE(fs::exists(out / f)) << f << "\n" << r.out;
        const auto a = snx::audio::decode_audio(out / f);
        EXPECT_EQ(a.channels, 2);
        EXPECT_NEAR(static_cast<double>(a.frames), 11025, 32) << f;  // the top band's hop
    }

    // without the widths: the network's weights say them
    const auto vocals = snx::audio::decode_audio(out / "1_song_(Vocals).wav").samples;
    fs::remove_all(out);
    fs::create_directories(out);
    r = run("--method 'Tarn Arc' --model " + q(kFix / "v51_tiny.pth") + " --param-set " +
            q(kFix / "set_4band_v51.json") + " --window 256 --tarn-batch 2 --tta --aggression 10 " +
            q(root / "song.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(snx::audio::decode_audio(out / "1_song_(Vocals).wav").samples, vocals);

    // the same outputs as FLAC and one stem only, as the window would write them
    fs::remove_all(out);
    fs::create_directories(out);
    r = run(model + "--format FLAC --primary-only " + q(root / "song.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(out / "1_song_(Vocals).flac")) << r.out;
    EXPECT_FALSE(fs::exists(out / "1_song_(Instrumental).flac"));
    EXPECT_FALSE(fs::exists(out / "1_song_(Vocals).wav"));

    // a window the networks cannot take: refused before the model loads
    r = run(model + "--window 128 " + q(root / "song.wav"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--window 128 is refused"), std::string::npos) << r.err;
}

TEST_F(CliTarn, MissingParameterSetIsNamed) {
    // A model of the folder whose table entry names a set that is not installed.
    const snx::ModelFolders folders(base);
    fs::create_directories(folders.tarn_models);
    fs::create_directories(folders.tarn_hash_dir);
    fs::copy_file(kFix / "v51_tiny.pth", folders.tarn_models / "Tiny.pth");
    const std::string hash = snx::md5_file_tail(folders.tarn_models / "Tiny.pth");
    nlohmann::json table;
    table[hash] = {{"tarn_model_param", "4band_custom"}, {"primary_stem", "Vocals"}, {"nout", 4}, {"nout_lstm", 8}};
    std::ofstream(folders.tarn_hash_dir / "model_data.json") << table.dump(4);

    Result r = run("--method 'Tarn Arc' --model Tiny --window 256 " + q(root / "song.wav"));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.err.find("4band_custom"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--param-set"), std::string::npos) << r.err;

    // pointed at a set file of the user's own, the same model runs
    r = run("--method 'Tarn Arc' --model Tiny --window 256 --param-set " + q(kFix / "set_4band_v51.json") + " " +
            q(root / "song.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(out / "1_song_(Vocals).wav"));

    // a file outside the folder without any table entry or set: refused, naming the way out
    fs::copy_file(kFix / "v51_tiny.pth", root / "other.pth");
    std::ofstream(root / "other.pth", std::ios::app) << "x";  // another hash
    r = run("--method 'Tarn Arc' --model " + q(root / "other.pth") + " " + q(root / "song.wav"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no band parameter set"), std::string::npos) << r.err;
}
