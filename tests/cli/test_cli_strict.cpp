// sonaris-cli refuses values a run cannot take before any work (exit 2, one line, nothing
// written), keeps every output inside the output folder, and honours a stop everywhere.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

const fs::path kFix = SONARIS_FIXTURES;

using Result = snx::test::CliResult;

using snx::test::slurp;

using snx::test::q;

// Runs `sonaris-cli ARGS`; with `signal_at` set, sends `sig` once that text is on its standard
// output. A program still running after `limit` seconds is killed (status -1).
Result run(const std::string& args, const std::string& signal_at = {}, int sig = SIGINT, int limit = 600) {
    snx::test::CliRunOptions o;
    o.signal_at = signal_at;
    o.sig = sig;
    o.limit = limit;
    return snx::test::run_cli(args, o);
}

void write_tone(const fs::path& path, double seconds) {
    const auto frames = static_cast<std::int64_t>(seconds * 44100);
    std::vector<float> s(static_cast<std::size_t>(frames * 2));
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            s[std::size_t(i * 2 + c)] = (0.3f - 0.04f * c) * static_cast<float>(std::sin(i * (0.031 + 0.007 * c)));
    snx::audio::write_wav(path, {s.data(), frames, 2}, 44100, "PCM_16");
}

// Every name in `dir`, hidden ones too.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The non-empty lines of `text`.
int line_count(const std::string& text) {
    int n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) ++n;
        start = end + 1;
    }
    return n;
}

class CliStrict : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(SONARIS_TEST_TMP) / "cli_strict" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        base = root / "base";
        out = root / "deep" / "er" / "out";
        fs::create_directories(base);
        fs::create_directories(out);
        write_tone(root / "a.wav", 0.5);
        write_tone(root / "b.wav", 0.5);
    }
    void TearDown() override { fs::remove_all(root); }

    // The prefix of a run of each family on its fixture network.
    std::string sep(const std::string& family) const {
        const std::string head = "separate --base " + q(base) + " --threads 1 --out " + q(out) + " ";
        if (family == "mdx")
            return head + "--model " + q(kFix / "onnx/convtdf_gn_op13.onnx") +
                   " --n-fft 2048 --dim-f 32 --dim-t 16 --compensate 1.035 ";
        if (family == "mdxc")
            return head + "--model " + q(kFix / "nets/tfc_instancenorm_relu_k4_s4.pth") + " --config " +
                   q(kFix / "nets/tfc_instancenorm_relu_k4_s4.yaml") + " --segment 32 ";
        if (family == "demucs") return head + "--method Demucs --model " + q(kFix / "demucs/v3_v4_repo/snx_ht_small.yaml") + " ";
        if (family == "v1") return head + "--method Demucs --model " + q(kFix / "demucs/snx_v1_small.gz") + " ";
        return head + "--method 'Tarn Arc' --model " + q(kFix / "tarn_engine/v51_tiny.pth") + " --param-set " +
               q(kFix / "tarn_engine/set_4band_v51.json") + " --nout 4 --nout-lstm 8 ";
    }
    std::string tool(const std::string& name) const {
        return "tool " + name + " --base " + q(base) + " --out " + q(out) + " ";
    }
    fs::path root, base, out;
};

}  // namespace

// Every option and setting that takes a choice or a number: each value beyond what the
// window offers or the engine can run is refused before any model runs, in one line that
// names the option and the value, and nothing is written; each boundary value runs.
TEST_F(CliStrict, BadValuesAreRefusedInOneLineAndBoundaryValuesRun) {
    const std::string a = q(root / "a.wav"), ab = a + " " + q(root / "b.wav");
    struct Refused {
        std::string args, said;
    };
    const std::vector<Refused> refused = {
        {sep("demucs") + "--shifts -1 " + a, "--shifts -1 is refused"},
        {sep("demucs") + "--shifts 21 " + a, "--shifts 21 is refused: --shifts (setting shifts) takes a whole number from 0 to 20"},
        {sep("v1") + "--shifts 1000000 " + a, "--shifts 1000000 is refused"},
        {sep("demucs") + "--demucs-segment 0 " + a, "--demucs-segment 0 is refused"},
        {sep("demucs") + "--demucs-segment -1 " + a, "--demucs-segment -1 is refused"},
        {sep("demucs") + "--demucs-segment abc " + a, "--demucs-segment abc is refused"},
        {sep("demucs") + "--demucs-segment 5000 " + a, "from 1 to 200"},
        {sep("demucs") + "--demucs-overlap 1 " + a, "--demucs-overlap 1 is refused"},
        {sep("demucs") + "--demucs-overlap -0.5 --demucs-segment 1 " + a, "--demucs-overlap -0.5 is refused"},
        {sep("demucs") + "--demucs-stems Bogus " + a, "--demucs-stems Bogus is refused"},
        {sep("demucs") + "--demucs-stems Guitar " + a, "--demucs-stems Guitar is refused: the model snx_ht_small has the stems"},
        {sep("mdxc") + "--overlap-mdx23 1 " + a, "--overlap-mdx23 1 is refused"},
        {sep("mdxc") + "--overlap-mdx23 0 " + a, "--overlap-mdx23 0 is refused"},
        {sep("mdxc") + "--overlap-mdx23 51 " + a, "from 2 to 50"},
        {sep("mdxc") + "--batch 0 " + a, "--batch 0 is refused"},
        {sep("mdxc") + "--batch -1 " + a, "--batch -1 is refused"},
        {sep("mdxc") + "--batch 10000 " + a, "\"Default\" or a whole number from 1 to 64"},
        {sep("mdxc") + "--stems Bogus " + a, "--stems Bogus is refused: the model"},
        {sep("tarn") + "--aggression -1 " + a, "--aggression -1 is refused"},
        {sep("tarn") + "--aggression -1000 " + a, "--aggression -1000 is refused"},
        {sep("tarn") + "--aggression 1000000000 " + a, "from 0 to 50"},
        {sep("tarn") + "--window 0 " + a, "--window 0 is refused"},
        {sep("tarn") + "--window 333 " + a, "--window 333 is refused"},
        {sep("tarn") + "--window -512 " + a, "--window -512 is refused"},
        {sep("tarn") + "--window 1500000 " + a, "--window 1500000 is refused"},
        {sep("tarn") + "--tarn-batch 0 " + a, "--tarn-batch 0 is refused"},
        {sep("tarn") + "--tarn-batch 5000 " + a, "--tarn-batch 5000 is refused"},
        {sep("tarn") + "--tarn-batch 1000000000 " + a, "--tarn-batch 1000000000 is refused"},
        {sep("tarn") + "--post-process --threshold 1 " + a, "--threshold 1 is refused"},
        {sep("mdx") + "--n-fft 1000000000 " + a, "--n-fft 1000000000 is refused"},
        {sep("mdx") + "--dim-t 8192 " + a, "--dim-t 8192 is refused"},
        {sep("mdx") + "--compensate 0 " + a, "--compensate 0 is refused"},
        {sep("mdx") + "--sample-mode --set model_sample_mode_duration=1000000000000 " + a,
         "--set model_sample_mode_duration=1000000000000 is refused"},
        {sep("mdx") + "--sample-mode --set model_sample_mode_duration=-5 " + a, "from 5 to 120"},
        {tool("ensemble") + "--algorithm Bogus " + ab, "--algorithm Bogus is refused"},
        {tool("align") + "--window Bogus " + ab, "--window Bogus is refused"},
        {tool("align") + "--intro Bogus " + ab, "--intro Bogus is refused"},
        {tool("align") + "--db Bogus " + ab, "--db Bogus is refused"},
        {tool("align") + "--phase Bogus " + ab, "--phase Bogus is refused"},
        {tool("align") + "--phase-shifts Bogus " + ab, "--phase-shifts Bogus is refused"},
        {tool("pitch") + "--rate -100 " + a, "--rate -100 is refused"},
        {tool("pitch") + "--rate 1e9 " + a, "from -10 to 10"},
        {tool("stretch") + "--rate 0 " + a, "--rate 0 is refused"},
        {tool("stretch") + "--rate 11 " + a, "a number above 0 and up to 10"},
        {tool("stretch") + "--sample-mode --set model_sample_mode_duration=1e30 " + a, "takes a whole number"},
    };
    for (const Refused& c : refused) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(line_count(r.err), 1) << c.args << "\n" << r.err;
        EXPECT_TRUE(fs::is_empty(out)) << c.args;
    }

    struct Accepted {
        std::string args;
        std::string file;  // the end of a name the run writes
    };
    const std::vector<Accepted> accepted = {
        {sep("demucs") + "--shifts 20 --demucs-segment 200 --demucs-overlap 0 " + a, "_(Vocals).wav"},
        {sep("demucs") + "--shifts 0 --demucs-segment 1 --demucs-overlap 0.5 --demucs-stems Bass " + a, "_(Bass).wav"},
        {sep("mdxc") + "--overlap-mdx23 2 --batch 64 " + a, "_(Vocals).wav"},
        {sep("mdxc") + "--overlap-mdx23 50 --batch 1 --stems Drums " + a, "_(Drums).wav"},
        {sep("tarn") + "--aggression 0 --tarn-batch 64 --window 256 " + a, "_(Vocals).wav"},
        {sep("tarn") + "--aggression 50 --tarn-batch 1 --window 1024 --post-process --threshold 0 " + a,
         "_(Vocals).wav"},
        {sep("mdx") + "--n-fft 2048 --sample-mode --set model_sample_mode_duration=5 " + a, "_(Vocals).wav"},
        {tool("pitch") + "--rate -10 " + a, "a_pitch_shifted.wav"},
        {tool("stretch") + "--rate 10 " + a, "a_time_stretched.wav"},
        {tool("ensemble") + "--algorithm Average " + ab, "a_(Average).wav"},
        {tool("align") + "--window 'Shifts: High' --intro 'Shifts: High' --db 'Very High' --phase 'Native Phase' "
                         "--phase-shifts 'Shifts: Maximum' " + ab,
         "a_(Inverted).wav"},
    };
    for (const Accepted& c : accepted) {
        fs::remove_all(out);
        fs::create_directories(out);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out << r.err;
        const std::vector<std::string> names = names_in(out);
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(c.file); }))
            << c.args << "\n" << r.out;
    }
}

// Names that would place outputs outside the output folder are refused before any work:
// an ensemble name with a folder part, stem names from options and from model files.
TEST_F(CliStrict, NamesThatLeaveTheOutputFolderAreRefused) {
    const std::string a = q(root / "a.wav");
    const fs::path config = root / "evil.yaml";
    {
        std::string yaml = slurp(kFix / "nets/tfc_instancenorm_relu_k4_s4.yaml");
        const std::string from = "target_instrument: null";
        const std::size_t at = yaml.find(from);
        ASSERT_NE(at, std::string::npos);
        yaml.replace(at, from.size(), "target_instrument: ../../../evil");
        std::ofstream(config) << yaml;
    }
    const std::string ensemble = "separate --base " + q(base) + " --out " + q(out) +
                                 " --ensemble 'MDX-Net: net_a' 'MDX-Net: net_b' --stem-pair Vocals/Instrumental ";
    struct Case {
        std::string args, said;
    };
    const std::vector<Case> cases = {
        {ensemble + "--ensemble-name ../../../x " + a, "--ensemble-name \"../../../x\" is refused"},
        {ensemble + "--ensemble-name " + q(root / "abs") + " " + a, "is refused"},
        {ensemble + "--ensemble-name 'a/b' " + a, "is refused"},
        {ensemble + "--ensemble-name .. " + a, "is refused"},
        {"separate --base " + q(base) + " --out " + q(out) +
             " --ensemble 'MDX-Net: net_a' 'MDX-Net: net_a' --stem-pair Vocals/Instrumental " + a,
         "names \"MDX-Net: net_a\" twice"},
        {sep("mdx") + "--primary-stem ../../etc/x " + a, "--primary-stem: the stem name \"../../etc/x\" cannot be used"},
        {sep("tarn") + "--primary-stem /tmp/x " + a, "the stem name \"/tmp/x\" cannot be used"},
        {"separate --base " + q(base) + " --threads 1 --out " + q(out) + " --model " +
             q(kFix / "nets/tfc_instancenorm_relu_k4_s4.pth") + " --config " + q(config) + " --segment 32 " + a,
         "(training.target_instrument): the stem name \"../../../evil\" cannot be used"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_TRUE(fs::is_empty(out)) << c.args;
    }
    // nothing appeared next to or above the output folder
    EXPECT_EQ(names_in(root / "deep" / "er"), std::vector<std::string>{"out"});
    EXPECT_EQ(names_in(root / "deep"), std::vector<std::string>{"er"});
    EXPECT_FALSE(fs::exists(root / "abs_Outputs"));
}

// A stop arrives while a network runs (a Demucs 1.x model with many shifts) or while a long
// file is stretched: the run ends at the next stop point with exit 130 and a "stopped" line,
// and no file is left under a final name (nor a hidden part after SIGHUP).
TEST_F(CliStrict, StopIsHonouredDuringInferenceAndStretch) {
    // one 10-second piece of the 1.x network, run 20 times: before, a stop waited for all 20
    write_tone(root / "piece.wav", 10.0);
    write_tone(root / "long.wav", 180.0);
    struct Case {
        std::string args, signal_at;
        int sig;
    };
    const std::vector<Case> cases = {
        {sep("v1") + "--shifts 20 " + q(root / "piece.wav"), "Running inference...", SIGINT},
        {sep("v1") + "--shifts 20 " + q(root / "piece.wav"), "Running inference...", SIGHUP},
        {tool("stretch") + "--rate 0.5 " + q(root / "long.wav"), "long.wav", SIGINT},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        fs::create_directories(out);
        const Result r = run(c.args, c.signal_at, c.sig, 300);
        ASSERT_TRUE(r.signalled) << c.args << "\n" << r.out << r.err;
        EXPECT_EQ(r.status, 130) << c.args << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("stopped"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(out), std::vector<std::string>{}) << c.args;
        std::printf("[ figures  ] signal %d to exit: %.2f s (%s)\n", c.sig, r.seconds_to_end, c.signal_at.c_str());
    }
}

// Numbers in model files beyond what the engines can run, and sums that would write
// garbage, are refused when the file is read, naming the file and the key; nothing is written.
TEST_F(CliStrict, ModelFileNumbersBeyondWhatCanRunAreRefused) {
    const std::string a = q(root / "a.wav");
    auto edited = [&](const fs::path& from, const fs::path& to, const std::string& was, const std::string& is) {
        std::string text = slurp(from);
        const std::size_t at = text.find(was);
        if (at == std::string::npos) return false;
        std::ofstream(to) << text.replace(at, was.size(), is);
        return true;
    };
    ASSERT_TRUE(edited(kFix / "tarn_engine/set_4band_v51.json", root / "huge_hop.json", "\"hl\": 8", "\"hl\": 1000000000"));
    ASSERT_TRUE(edited(kFix / "nets/tfc_instancenorm_relu_k4_s4.yaml", root / "huge_fft.yaml", "n_fft: 128",
                       "n_fft: 1000000000"));
    // a bag beside its network files, with weights that would give silent or clipped stems
    const fs::path repo = root / "repo";
    fs::create_directories(repo);
    for (const char* f : {"aa11bb22-c9b11152.th", "ee55ff66-a050ab72.th"})
        fs::copy_file(kFix / "demucs/v3_v4_repo" / f, repo / f);
    const std::string models = "models: [aa11bb22, ee55ff66]\nsegment: 0.12\n";
    std::ofstream(repo / "zero.yaml") << models << "weights: [[0, 0, 0, 0], [0, 0, 0, 0]]\n";
    std::ofstream(repo / "huge.yaml") << models << "weights: [[1e308, 1, 1, 1], [1, 1, 1, 1]]\n";
    std::ofstream(repo / "negative.yaml") << models << "weights: [[-1, 1, 1, 1], [1, 1, 1, 1]]\n";
    write_tone(root / "loud.wav", 1.0);
    {
        std::vector<float> zeros(44100 * 2, 0.0f);
        snx::audio::write_wav(root / "silent.wav", {zeros.data(), 44100, 2}, 44100, "PCM_16");
    }
    const std::string head = "separate --base " + q(base) + " --threads 1 --out " + q(out) + " ";
    struct Case {
        std::string args, said;
        int status;  // 2: refused before the run; 1: the run fails when the model loads
    };
    const std::vector<Case> cases = {
        {head + "--method 'Tarn Arc' --model " + q(kFix / "tarn_engine/v51_tiny.pth") + " --param-set " +
             q(root / "huge_hop.json") + " --nout 4 --nout-lstm 8 " + a,
         "band 1 \"hl\" is 1e+09, and it takes a whole number from 1 to 32", 2},
        {head + "--model " + q(kFix / "nets/tfc_instancenorm_relu_k4_s4.pth") + " --config " + q(root / "huge_fft.yaml") +
             " --segment 32 " + a,
         "\"audio.n_fft\" is 1000000000, and it takes a whole number from 2 to 32768", 2},
        {head + "--method Demucs --model " + q(repo / "zero.yaml") + " " + a, "is 0, so that source would be silent", 1},
        {head + "--method Demucs --model " + q(repo / "huge.yaml") + " " + a, "is refused; a weight is a number from 0", 1},
        {head + "--method Demucs --model " + q(repo / "negative.yaml") + " " + a, "the bag weight -1.000000 is refused", 1},
        {tool("match") + q(root / "loud.wav") + " " + q(root / "silent.wav"), "The reference audio is silent", 1},
        {tool("match") + q(root / "silent.wav") + " " + q(root / "loud.wav"), "The target audio is silent", 1},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_TRUE(fs::is_empty(out)) << c.args;
    }
}

// What a new user meets: a list of the models the menus show, and a refusal that says what
// to do for a missing base folder, an input of no audio type, an ONNX model whose transform
// size no table names and an MDX23C model without its configuration.
TEST_F(CliStrict, NewUserRefusalsSayWhatToDo) {
    const fs::path mdx = base / "models" / "MDX_Net_Models";
    fs::create_directories(mdx);
    fs::copy_file(kFix / "onnx/convtdf_gn_op13.onnx", mdx / "Mine.onnx");
    Result r = run("models --base " + q(base));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MDX-Net: Mine\n"), std::string::npos) << r.out;
    // no model at all: the list stays empty, and the person is told where models go
    fs::create_directories(root / "bare_base");
    Result bare = run("models --base " + q(root / "bare_base"));
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("no models in " + (root / "bare_base" / "models").string()), std::string::npos) << bare.err;

    std::ofstream(root / "notes.txt") << "not audio";
    const std::string head = "separate --base " + q(base) + " --threads 1 --out " + q(out) + " ";
    struct Case {
        std::string args, said;
    };
    const std::vector<Case> cases = {
        {"models --base " + q(root / "nowhere"), "--base " + (root / "nowhere").string() + " is refused"},
        {head + "--model Mine --n-fft 2048 " + q(root / "notes.txt"), "none of the inputs is an audio file"},
        {"separate --base " + q(root / "nowhere") + " --out " + q(out) + " " + q(root / "a.wav"), "no such folder"},
        {head + "--model Mine " + q(root / "a.wav"), "give it with --n-fft N"},
        {head + "--model " + q(kFix / "nets/tfc_instancenorm_relu_k4_s4.pth") + " --segment 32 " + q(root / "a.wav"),
         "runs with its YAML configuration: --config FILE"},
        // the input after the entries is an input, not a third entry
        {head + "--ensemble 'MDX-Net: Mine' 'MDX-Net: Other' " + q(root / "a.wav") + " --stem-pair Vocals/Instrumental",
         "\" cannot be used: it is missing"},
    };
    for (const Case& c : cases) {
        r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(line_count(r.err), 1) << c.args << "\n" << r.err;
    }
    EXPECT_TRUE(fs::is_empty(out));

    // a 1.x Demucs file placed in the Demucs folder is chosen by its name
    const fs::path demucs = base / "models" / "Demucs_Models";
    fs::create_directories(demucs);
    fs::copy_file(kFix / "demucs/snx_v1_small.gz", demucs / "old_one.gz");
    r = run(head + "--method Demucs --model old_one --shifts 0 --demucs-stems Vocals " + q(root / "a.wav"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(out / "1_a_(Vocals).wav")) << r.out;

    // ... and in an ensemble, beside a model whose parameters a table of the user's gives
    nlohmann::json table;
    table[snx::md5_file_tail(mdx / "Mine.onnx")] = {{"compensate", 1.035}, {"mdx_dim_f_set", 32},
                                                    {"mdx_dim_t_set", 4},   {"mdx_n_fft_scale_set", 2048},
                                                    {"primary_stem", "Vocals"}};
    std::ofstream(root / "mine.json") << table.dump();
    fs::remove_all(out);
    fs::create_directories(out);
    r = run(head + "--ensemble 'Demucs: old_one' 'MDX-Net: Mine' --stem-pair Vocals/Instrumental --model-table " +
            q(root / "mine.json") + " --shifts 0 --set is_save_all_outputs_ensemble=false " + q(root / "a.wav"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* f : {"1_a_(Vocals).wav", "1_a_(Instrumental).wav"}) {
        ASSERT_TRUE(fs::exists(out / f)) << f << "\n" << r.out;
        EXPECT_EQ(snx::audio::decode_audio(out / f).frames, snx::audio::decode_audio(root / "a.wav").frames) << f;
    }

    // a checkpoint that no table describes runs in an ensemble as it runs alone
    fs::copy_file(kFix / "nets/convtdf_adamw_bn0.ckpt", mdx / "net.ckpt");
    fs::remove_all(out);
    fs::create_directories(out);
    r = run(head + "--model " + q(mdx / "net.ckpt") + " " + q(root / "a.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto alone = snx::audio::decode_audio(out / "1_a_(Vocals).wav").samples;
    fs::remove_all(out);
    fs::create_directories(out);
    r = run(head + "--ensemble 'MDX-Net: net.ckpt' 'Demucs: old_one' --stem-pair Vocals/Instrumental --shifts 0 " +
            "--ensemble-name Both " + q(root / "a.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<fs::path> kept;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.path().filename() == "1_a_net_(Vocals).wav") kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << r.out;
    EXPECT_EQ(snx::audio::decode_audio(kept[0]).samples, alone);
}
