// The Align Inputs tool: global shift, fine correction, phase candidates, least-energy choice.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "audio/audio_decode.h"
#include "core/align_options.h"
#include "core/errors.h"
#include "core/stop_token.h"
#include "dsp/align.h"
#include "dsp/audio_tensor.h"
#include "../support/snxr_reader.h"

using namespace snx;
using namespace snx::dsp;
namespace fs = std::filesystem;

namespace {

// Music-like test signal: noise bursts under a changing envelope plus two tones, so that
// every lag but the true one correlates poorly. Channel-major C × n.
at::Tensor music(std::int64_t n, int channels = 2, std::uint64_t seed = 7) {
    at::manual_seed(seed);
    const at::Tensor t = at::arange(n, at::kDouble) / 44100.0;
    at::Tensor out = at::empty({channels, n}, at::kFloat);
    for (int c = 0; c < channels; ++c) {
        const at::Tensor env = 0.55 + 0.45 * at::sin(2 * std::numbers::pi * (1.3 + c * 0.4) * t);
        const at::Tensor x = 0.18 * at::randn({n}, at::kDouble) * env + 0.1 * at::sin(2 * std::numbers::pi * 220 * t) +
                             0.08 * at::sin(2 * std::numbers::pi * (331 + 50 * c) * t);
        out[c] = x.to(at::kFloat);
    }
    return out;
}

fs::path tmp_dir(const std::string& name) {
    const fs::path d = fs::path(SONARIS_TEST_TMP) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Writes a channel-major wave as a float WAV.
void write(const fs::path& p, const at::Tensor& cm) { audio::write_wav(p, cm.t().contiguous(), 44100, "FLOAT"); }

at::Tensor read(const fs::path& p) {
    audio::DecodeOptions o;
    o.sample_rate = 44100;
    return audio::load_audio(p, o);  // channel-major
}

double rms_db(const at::Tensor& x) {
    return 10 * std::log10((x.to(at::kDouble).pow(2).mean().item<double>()) + 1e-30);
}

// file 2 = file 1 delayed by `delay` samples and scaled by `gain`.
at::Tensor delayed(const at::Tensor& cm, std::int64_t delay, double gain) {
    return at::constant_pad_nd(cm, {delay, 0}, 0.0).narrow(1, 0, cm.size(1)) * gain;
}

struct Outputs {
    fs::path diff, aligned;
};

Outputs run_align(const fs::path& dir, const at::Tensor& f1, const at::Tensor& f2, AlignRequest rq) {
    rq.file1 = dir / "mix.wav";
    rq.file2 = dir / "inst.wav";
    rq.file_subtracted = dir / "mix_(Inverted).wav";
    rq.file2_aligned = dir / "inst_(Aligned).wav";
    rq.wav_type_set = "FLOAT";
    write(rq.file1, f1);
    write(rq.file2, f2);
    align_audio(rq);
    return {rq.file_subtracted, rq.file2_aligned};
}

}  // namespace

TEST(Align, DelayedQuieterCopyLeavesNearSilence) {
    const fs::path dir = tmp_dir("align_delay");
    const std::int64_t n = 4 * 44100;
    const at::Tensor f1 = music(n);
    const at::Tensor f2 = delayed(f1, 1000, std::pow(10.0, -6.0 / 20));
    const double level = rms_db(f1);

    // Defaults ("3", "Default", "Medium"): the gain search spans −6 … +5 dB around file 2,
    // one dB short of the +6 dB it needs, so the closest step leaves 1 − 10^(−1/20) of
    // file 1: about −18.8 dB below it.
    AlignRequest defaults;
    defaults.is_save_aligned = true;
    std::vector<std::string> console;
    defaults.command_Text = [&](const std::string& t) { console.push_back(t); };
    std::vector<double> steps;
    defaults.set_progress_bar = [&](double base, double step) {
        EXPECT_EQ(base, 0.1);
        steps.push_back(step);
    };
    int converted = 0;
    defaults.save_format = [&](const fs::path&) { ++converted; };
    const Outputs r = run_align(dir, f1, f2, defaults);
    EXPECT_EQ(converted, 2);
    EXPECT_EQ(console, (std::vector<std::string>{"Processing files... \n", "Saving inverted track... "}));
    ASSERT_FALSE(steps.empty());
    for (double s : steps) EXPECT_LT(s, 0.9);
    const at::Tensor diff = read(r.diff);
    ASSERT_EQ(diff.sizes(), f1.sizes());
    const std::int64_t body = n - 44100 / 8;  // windows reach all but the last half window
    const double expected = 20 * std::log10(1 - std::pow(10.0, -1.0 / 20));
    const double residual_defaults = rms_db(diff.narrow(1, 2000, body - 2000)) - level;
    std::cout << "[ residual ] delayed -6 dB copy, default gains: " << residual_defaults << " dB below file 1\n";
    EXPECT_NEAR(residual_defaults, expected, 0.5);
    // the tail no window reaches is silent: windows of 11025 at steps of 5512 start below
    // n − 11025, so the last one ends at 30 · 5512 + 11025
    const std::int64_t reached = 30 * 5512 + 11025;
    ASSERT_GT(n, reached);
    EXPECT_EQ(diff.narrow(1, reached, n - reached).abs().max().item<double>(), 0.0);
    EXPECT_GT(diff.narrow(1, reached - 100, 100).abs().max().item<double>(), 0.0);

    // "High" reaches +6 dB: the difference is near silence and the aligned file is file 1.
    AlignRequest high = defaults;
    high.db_analysis = db_analysis_for("High");
    const Outputs h = run_align(dir, f1, f2, high);
    const at::Tensor diff_h = read(h.diff).narrow(1, 2000, body - 2000);
    const double residual = rms_db(diff_h) - level;
    std::cout << "[ residual ] delayed -6 dB copy, \"High\" gains: " << residual << " dB below file 1\n";
    EXPECT_LT(residual, -60.0);
    const at::Tensor aligned = read(h.aligned).narrow(1, 2000, body - 2000);
    EXPECT_LT(rms_db(aligned - f1.narrow(1, 2000, body - 2000)) - level, -60.0);
}

TEST(Align, PhaseAndChannelHandling) {
    const fs::path dir = tmp_dir("align_phase");
    const std::int64_t n = 3 * 44100;
    const at::Tensor f1 = music(n);
    AlignRequest rq;
    rq.align_window = std::vector<double>{0.25};

    // an inverted copy: "Automatic" finds it, "Positive Phase" keeps it and cannot cancel it
    const Outputs a = run_align(dir, f1, -f1, rq);
    EXPECT_LT(rms_db(read(a.diff).narrow(1, 0, n - 44100 / 8)) - rms_db(f1), -60.0);
    AlignRequest pos = rq;
    pos.phase_option = "Positive Phase";
    const Outputs p = run_align(dir, f1, -f1, pos);
    EXPECT_GT(rms_db(read(p.diff)) - rms_db(f1), 0.0);

    // one-channel file 1 with a two-channel file 2: the run is stereo
    const at::Tensor mono = music(n, 1);
    const at::Tensor two = at::cat({mono, mono}, 0);
    // (a delay of 1200 keeps file 2's first 1000 samples silent: no phase decision)
    const Outputs m = run_align(dir, mono, delayed(two, 1200, 1.0), rq);
    const at::Tensor d = read(m.diff);
    ASSERT_EQ(d.size(0), 2);
    EXPECT_LT(rms_db(d.narrow(1, 1300, n - 44100 / 8 - 1300)) - rms_db(mono), -60.0);

    // two one-channel files: a one-channel difference
    const Outputs mm = run_align(dir, mono, delayed(mono, 1200, 1.0), rq);
    EXPECT_EQ(read(mm.diff).size(0), 1);
}

TEST(Align, NoTimeWindowChoosesAmongTheGainSteps) {
    const fs::path dir = tmp_dir("align_none");
    const std::int64_t n = 2 * 44100;
    const at::Tensor f1 = music(n);
    // file 2 is 3.5 dB louder: with base −6 dB and whole-dB steps the closest totals are
    // −0.5 dB (step 2) and +0.5 dB (step 3); the first leaves less, everywhere.
    const at::Tensor f2 = f1 * std::pow(10.0, 3.5 / 20);
    AlignRequest rq;
    rq.align_window = align_window_for("None");
    rq.db_analysis = db_analysis_for("Medium");
    ASSERT_EQ(rq.db_analysis.steps.size(), 12u);
    const Outputs r = run_align(dir, f1, f2, rq);
    const at::Tensor diff = read(r.diff);
    const at::Tensor expected = f1 * (1 - std::pow(10.0, -0.5 / 20));
    EXPECT_LT((diff - expected).abs().max().item<double>(), 1e-5);
}

TEST(Align, GlobalShiftCandidatesOfAShortSong) {
    const std::int64_t n = 5 * 44100;  // shorter than 10 seconds
    const at::Tensor f1 = music(n, 1)[0];
    const std::vector<int> low = align_intro_for("Shifts: Low");
    ASSERT_EQ(low, (std::vector<int>{1, 10}));

    // one delay throughout: the second second (v = 1) and the first (v = 10) agree
    const at::Tensor f2 = delayed(f1.unsqueeze(0), 250, 1.0)[0];
    const auto one = global_shift_candidates(f1, f2, low, true);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(at::equal(one[0], f2.narrow(0, 250, n - 250)));

    // a delay that changes after the first second: two candidates, in intro order
    at::Tensor f3 = f2.clone();
    f3.narrow(0, 44100, n - 44100).copy_(delayed(f1.unsqueeze(0), 600, 1.0)[0].narrow(0, 44100, n - 44100));
    const auto two = global_shift_candidates(f1, f3, low, true);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].size(0), n - 600);  // v = 1: the second second, delay 600
    EXPECT_EQ(two[1].size(0), n - 250);  // v = 10: k = 0, the first second, delay 250
}

TEST(Align, PhaseCandidates) {
    const at::Tensor x = at::sin(2 * std::numbers::pi * 8 * at::arange(1024, at::kDouble) / 1024).to(at::kFloat);
    struct Case {
        int step;
        std::size_t count;
    };
    for (const Case c : {Case{180, 2}, Case{190, 2}, Case{90, 4}, Case{45, 8}, Case{20, 18}, Case{10, 36}, Case{1, 360}})
        EXPECT_EQ(get_phase_shifted_tracks(x, c.step).size(), c.count) << "step " << c.step;

    const auto c45 = get_phase_shifted_tracks(x, 45);
    EXPECT_TRUE(at::equal(c45[0], x));
    EXPECT_TRUE(at::equal(c45[1], -x));
    // rotations in ascending order, +θ before −θ: sin(ωt) rotated by θ is sin(ωt + θ)
    const double angles[] = {45, -45, 90, -90, 135, -135};
    for (int i = 0; i < 6; ++i) {
        const double th = angles[i] * std::numbers::pi / 180;
        const at::Tensor want =
            at::sin(2 * std::numbers::pi * 8 * at::arange(1024, at::kDouble) / 1024 + th).to(at::kFloat);
        EXPECT_LT((c45[std::size_t(2 + i)] - want).abs().max().item<double>(), 1e-4) << angles[i];
    }
}

TEST(Align, HelpersAndMisuse) {
    // shape guard of the fine correction
    try {
        time_correction(at::zeros({100, 2}), at::zeros({90, 2}), {0.25}, DbAnalysis{});
        FAIL() << "no error";
    } catch (const InvalidInputError& e) {
        EXPECT_NE(std::string(e.what()).find("Audio files must have the same shape - Mix: (100, 2), Inst: (90, 2)"),
                  std::string::npos);
    }
    // a stop request ends the correction at its next batch of windows
    {
        std::atomic<bool> stop{true};
        ScopedStopFlag flag(&stop);
        const at::Tensor x = at::rand({44100, 2}) - 0.5;
        EXPECT_THROW(time_correction(x, x * 0.5, {0.25}, DbAnalysis{}), StopRequested);
    }
    // too short for any window: an all-zero difference
    const at::Tensor tiny = at::rand({1000, 2}) - 0.5;
    EXPECT_EQ(time_correction(tiny, tiny * 0.5, {0.25}, DbAnalysis{}).abs().max().item<double>(), 0.0);

    // inverted start detection on channel means of the first 1000 samples
    const at::Tensor w = music(3000);
    EXPECT_TRUE(check_if_phase_inverted(w, -w, false));
    EXPECT_FALSE(check_if_phase_inverted(w, w * 0.3, false));
    EXPECT_FALSE(check_if_phase_inverted(w, at::zeros_like(w), false));  // silence: no correlation

    // leading silence: judged on the louder channel, in whole frames of 1024
    at::Tensor target = at::zeros({2, 8000});
    target[1].narrow(0, 3000, 5000).fill_(0.5);  // sound from frame 2 (sample 2048)
    at::Tensor reference = at::zeros({2, 8000});
    reference[0].narrow(0, 100, 7900).fill_(0.5);  // sound from frame 0
    const at::Tensor moved = adjust_leading_silence(target, reference);
    EXPECT_EQ(moved.size(1), 8000 - 2048);
    EXPECT_TRUE(at::equal(moved, target.narrow(1, 2048, 8000 - 2048)));
    const at::Tensor padded = adjust_leading_silence(reference, target);
    EXPECT_EQ(padded.size(1), 8000 + 2048);
    EXPECT_EQ(padded.narrow(1, 0, 2048).abs().max().item<double>(), 0.0);
}

// The fine correction against an independent float64 numpy/scipy computation of the same
// steps (tools/make_align_fixtures.py): windows, gains, phase candidates, circular shifts,
// normalisation by the summed windows and the 12-piece choice.
TEST(Align, TimeCorrectionMatchesTheReferenceComputation) {
    const std::int64_t L = 8820;
    auto lcg = [](std::int64_t n, std::uint64_t state) {
        std::vector<double> v(static_cast<std::size_t>(n));
        for (auto& x : v) {
            state = (1103515245ull * state + 12345ull) % (1ull << 31);
            x = double(state) / double(1ull << 31) - 0.5;
        }
        return v;
    };
    at::Tensor mix = at::empty({L, 2}, at::kFloat), inst = at::empty({L, 2}, at::kFloat);
    for (int c = 0; c < 2; ++c) {
        const auto noise = lcg(L, 17 + c), noise2 = lcg(L, 91 + c);
        std::vector<double> m(static_cast<std::size_t>(L));
        for (std::int64_t i = 0; i < L; ++i)
            m[std::size_t(i)] = 0.3 * std::sin(2 * M_PI * (220 + 70 * c) * double(i) / 44100) +
                                0.2 * std::sin(2 * M_PI * 1234 * double(i) / 44100 + c) + 0.1 * noise[std::size_t(i)];
        const std::int64_t delay = 37 + 11 * c;
        for (std::int64_t i = 0; i < L; ++i) {
            mix[i][c] = float(m[std::size_t(i)]);
            const double d = i >= delay ? m[std::size_t(i - delay)] : 0.0;
            inst[i][c] = float(-0.8 * d + 0.01 * noise2[std::size_t(i)]);
        }
    }
    const at::Tensor got = time_correction(mix, inst, {0.0625, 0.125}, db_analysis_for("Low"), 44100, {}, 1, 90);
    const at::Tensor want = snx::test::read_snxr(fs::path(SONARIS_FIXTURES) / "align" / "time_correction.snxr")
                                .at("difference")
                                .t();
    ASSERT_EQ(got.sizes(), want.sizes());
    const at::Tensor err = (got.to(at::kDouble) - want.to(at::kDouble)).abs();
    // Where the summed windows are tiny (the outer halves of the first and last windows)
    // the difference is a small residual divided by a tiny weight and grows far above the
    // signal; there float32 keeps about two digits. Everywhere else it must agree closely.
    const at::Tensor w = want.to(at::kDouble);
    const at::Tensor ordinary = w.abs() < 1.0;
    EXPECT_GT(ordinary.sum().item<std::int64_t>(), L * 2 * 9 / 10);
    EXPECT_LT(err.masked_select(ordinary).max().item<double>(), 1e-3);  // 2.5e-4 seen
    EXPECT_LT((err / w.abs()).masked_select(~ordinary).max().item<double>(), 3e-2);  // 1.4e-2 seen
}

// The figure the alignment is refused by: a 5-minute stereo pair without a time window at
// "Very High" (41 gain steps) keeps 41 differences, about 4.3 GB; with the five intro
// shifts of "Shifts: High" about 22 GB. One window per candidate keeps one.
TEST(Align, MemoryFigureFollowsTheKeptDifferences) {
    const std::int64_t frames = 5 * 60 * 44100;
    const std::size_t very_high = snx::db_analysis_for("Very High").steps.size();
    ASSERT_EQ(very_high, 41u);
    EXPECT_NEAR(double(snx::dsp::align_memory_bytes(frames, 2, 1, very_high)) / 1e9, 4.66, 0.05);
    EXPECT_NEAR(double(snx::dsp::align_memory_bytes(frames, 2, 5, very_high)) / 1e9, 22.0, 0.1);
    EXPECT_NEAR(double(snx::dsp::align_memory_bytes(frames, 2, 5, 1)) / 1e9, 0.85, 0.01);
    EXPECT_EQ(snx::dsp::align_memory_bytes(frames, 1, 1, 1) * 2, snx::dsp::align_memory_bytes(frames, 2, 1, 1));
}
