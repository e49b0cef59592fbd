// sonaris-cli separate --ensemble, run as a child process on two small ONNX networks.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio_write.h"
#include "core/constants.h"
#include "core/model_data.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string out;
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

Result run(const fs::path& root, const std::string& args) {
    const fs::path log = root / "cli_output.txt";
    const std::string cmd = std::string(SONARIS_CLI) + " " + args + " >" + q(log) + " 2>&1";
    Result r;
    const int st = std::system(cmd.c_str());
    // WIFEXITED is false when the child ends on a signal, and that case is recorded as -1 so it
    // can never match an expected exit code of 0 or 2.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // The log sits directly under root rather than under out, so the captured console never shows
    // up among the output names the tests compare.
    std::ifstream in(log);
    r.out.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// The error_code overload returns an empty set for a folder that does not exist instead of
// throwing, which lets a test check that a temporary folder is empty or gone with the same call.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

class CliEnsemble : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(SONARIS_TEST_TMP) / "cli_ensemble" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clearing the per-test folder first means files left by an earlier run cannot satisfy the
        // name checks.
        fs::remove_all(root);
        base = root / "base";
        out = root / "out";
        fs::create_directories(out);
        fs::create_directories(root / "in");
        const snx::ModelFolders folders(base);
        fs::create_directories(folders.mdx_models);
        fs::create_directories(folders.mdx_hash_dir);
        nlohmann::ordered_json table;
        // Two different fixture networks are installed under the menu names net_a and net_b, so
        // the ensemble has two members that give different results.
        for (auto [file, name] : {std::pair{"convtdf_gn_op13.onnx", "net_a"}, {"convtdf_bn_op11.onnx", "net_b"}}) {
            const fs::path p = folders.mdx_models / (std::string(name) + ".onnx");
            fs::copy_file(fs::path(SONARIS_FIXTURES) / "onnx" / file, p);
            // Each table entry is keyed by the hash of the copied file's tail, and both members
            // get the same geometry with Vocals as their primary stem.
            table[snx::md5_file_tail(p)] = {{"compensate", 1.035}, {"mdx_dim_f_set", 32}, {"mdx_dim_t_set", 4},
                                            {"mdx_n_fft_scale_set", 2048}, {"primary_stem", "Vocals"}};
        }
        std::ofstream(folders.mdx_hash_dir / snx::MODEL_DATA_TABLE) << table.dump(4);
        const std::int64_t frames = 44100;
        std::vector<float> s(static_cast<std::size_t>(frames) * 2);
        // At 44100 frames and 44100 Hz the input lasts one second; both channels hold the same
        // sine with peak 0.3.
        for (std::int64_t i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = 0.3f * std::sin(0.031f * i);
        snx::audio::write_wav(root / "in" / "song.wav", {s.data(), frames, 2}, 44100, "PCM_16");
    }
    // The trailing space lets each test append its own options and the input path directly.
    std::string common() const {
        return "separate --base " + q(base) + " --out " + q(out) + " --threads 1 --ensemble 'MDX-Net: net_a' " +
               "'MDX-Net: net_b' --stem-pair Vocals/Instrumental ";
    }
    fs::path root, base, out;
};

TEST_F(CliEnsemble, MergesEachStemAndRemovesItsTemporaryFolder) {
    const Result r = run(root, common() + "--algorithm 'Min Spec/Max Spec' --set is_save_all_outputs_ensemble=false " +
                                   q(root / "in" / "song.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    // With is_save_all_outputs_ensemble=false, only the two merged stems may appear, under the
    // same numbered names a single-model run uses.
    EXPECT_EQ(names_in(out), (std::set<std::string>{"1_song_(Vocals).wav", "1_song_(Instrumental).wav"})) << r.out;
    // The members' stems are written under base/ensemble_temps during the run, and that folder
    // must be empty or absent once merging ends.
    EXPECT_TRUE(names_in(base / "ensemble_temps").empty());
    EXPECT_NE(r.out.find("Ensembling outputs... Done!"), std::string::npos) << r.out;
}

TEST_F(CliEnsemble, AppendedNameAndKeptOutputs) {
    const Result r = run(root, common() + "--ensemble-name 'Pop Set' --set is_append_ensemble_name=true " +
                                   q(root / "in" / "song.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto names = names_in(out);
    EXPECT_TRUE(names.count("1_song_Pop_Set_(Vocals).wav")) << r.out;
    EXPECT_TRUE(names.count("1_song_Pop_Set_(Instrumental).wav"));
    // Three entries are expected: the two merged stems with the appended ensemble name, and one
    // folder whose name starts with Pop_Set_Outputs_.
    ASSERT_EQ(names.size(), 3u);
    const std::string folder = *std::find_if(names.begin(), names.end(),
                                             [](const std::string& n) { return n.starts_with("Pop_Set_Outputs_"); });
    // The kept-outputs folder must hold exactly four files.
    EXPECT_EQ(names_in(out / folder).size(), 4u);
}

TEST_F(CliEnsemble, RefusesBadEnsembleOptions) {
    const std::string in = q(root / "in" / "song.wav");
    const std::string sep = "separate --base " + q(base) + " --out " + q(out) + " ";
    // Exit status 2 is expected for each case: a single member, no stem pair, '4 Stem Ensemble'
    // with that algorithm, a stem pair without --ensemble, a member that is not installed, and a
    // pair neither model yields.
    for (const std::string& args :
         {sep + "--ensemble 'MDX-Net: net_a' --stem-pair Vocals/Instrumental " + in,
          sep + "--ensemble 'MDX-Net: net_a' 'MDX-Net: net_b' " + in,
          sep + "--ensemble 'MDX-Net: net_a' 'MDX-Net: net_b' --stem-pair '4 Stem Ensemble' --algorithm "
                "'Max Spec/Min Spec' " + in,
          sep + "--stem-pair Vocals/Instrumental --model net_a " + in,
          sep + "--ensemble 'MDX-Net: net_a' 'MDX-Net: missing' --stem-pair Vocals/Instrumental " + in,
          // vocal models give no drums: nothing could be merged
          sep + "--ensemble 'MDX-Net: net_a' 'MDX-Net: net_b' --stem-pair 'Drums/No Drums' " + in}) {
        const Result r = run(root, args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    }
    // The out folder must still be empty after all of these runs.
    EXPECT_TRUE(names_in(out).empty());
}

}  // namespace
