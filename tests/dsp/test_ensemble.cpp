// Ensembles, the Tarn mask post-processes and the sums.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_decode.h"
#include "core/errors.h"
#include "dsp/audio_tensor.h"
#include "dsp/ensemble.h"
#include "dsp/stft.h"

using namespace snx;
using namespace snx::dsp;
namespace fs = std::filesystem;

namespace {

fs::path temp_dir(const std::string& name) {
    fs::path d = fs::path(SONARIS_TEST_TMP) / ("ensemble_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A channel-major wave written as a 32-bit float WAV at 44,100 Hz (exact on reading).
fs::path write_file(const fs::path& dir, const std::string& name, const at::Tensor& channel_major) {
    const fs::path p = dir / name;
    audio::write_wav(p, channel_major.dim() == 1 ? channel_major : channel_major.t().contiguous(), 44100, "FLOAT");
    return p;
}

at::Tensor read_back(const fs::path& p) {
    audio::DecodeOptions o;
    o.sample_rate = 44100;
    return audio::load_audio(p, o);
}

at::Tensor noise(std::int64_t channels, std::int64_t n, double amp, std::uint64_t seed) {
    at::manual_seed(seed);
    return ((at::rand({channels, n}) * 2 - 1) * amp).to(at::kFloat);
}

at::Tensor c(std::vector<float> re, std::vector<float> im) {
    return at::complex(at::tensor(re), at::tensor(im));
}

}  // namespace

TEST(Ensembling, PicksLargestOrSmallestMagnitudeLaterInputWinsTies) {
    // One cell per case: the first input 3+4i (|5|); the second varies. Phases differ so
    // that the chosen input is visible in the complex value.
    struct Case {
        const char* algo;
        float re, im;    // second input
        bool second;     // expected: the second input's value
    };
    const Case cases[] = {
        {"Max Spec", 0, 6, true},  {"Max Spec", 0, 4, false}, {"Max Spec", 0, 5, true},  // tie: later wins
        {"Min Spec", 0, 4, true},  {"Min Spec", 0, 6, false}, {"Min Spec", -5, 0, true},  // tie: later wins
        {"Average", 0, 9, false},  // not a spectral algorithm: only cut
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.algo) + " " + std::to_string(k.re) + "+" + std::to_string(k.im) + "i");
        const at::Tensor a = c({3}, {4}).view({1, 1, 1});
        const at::Tensor b = c({k.re}, {k.im}).view({1, 1, 1});
        const auto got = ensembling(k.algo, {a, b}).item<c10::complex<float>>();
        const auto want = (k.second ? b : a).item<c10::complex<float>>();
        EXPECT_EQ(got, want);
    }
}

TEST(Ensembling, ThreeInputsInOrderCutToShortestOnTheirOwnAxis) {
    // spectrograms: frames are axis 2
    const at::Tensor s0 = at::ones({2, 3, 10}, at::kComplexFloat);
    const at::Tensor s1 = at::full({2, 3, 7}, 2.0, at::kComplexFloat);
    const at::Tensor s2 = at::full({2, 3, 8}, 0.5, at::kComplexFloat);
    const at::Tensor mx = ensembling("Max Spec", {s0, s1, s2});
    ASSERT_EQ(mx.sizes(), (std::vector<std::int64_t>{2, 3, 7}));
    EXPECT_TRUE(at::equal(mx, s1));
    const at::Tensor mn = ensembling("Min Spec", {s0, s1, s2});
    EXPECT_TRUE(at::equal(mn, s2.narrow(2, 0, 7)));

    // waves: samples are axis 1; absolute sample values, the sign kept
    const at::Tensor w0 = at::tensor({1.f, -3.f, 2.f, 9.f}).repeat({2, 1});
    const at::Tensor w1 = at::tensor({-2.f, 1.f, -2.f}).repeat({2, 1});
    EXPECT_TRUE(at::equal(ensembling("Max Spec", {w0, w1}, true), at::tensor({-2.f, -3.f, -2.f}).repeat({2, 1})));
    EXPECT_TRUE(at::equal(ensembling("Min Spec", {w0, w1}, true), at::tensor({1.f, 1.f, -2.f}).repeat({2, 1})));
    EXPECT_THROW(ensembling("Max Spec", {w0}, true), InvalidInputError);
}

TEST(EnsembleInputs, DifferentLengthsAndAMonoFile) {
    const fs::path d = temp_dir("inputs");
    const at::Tensor longest = noise(2, 30000, 0.4, 1);
    const at::Tensor shorter = noise(2, 20000, 0.3, 2);
    const at::Tensor mono = noise(1, 25000, 0.2, 3)[0];
    const fs::path a = write_file(d, "a.wav", shorter), b = write_file(d, "b.wav", longest),
                   m = write_file(d, "m.wav", mono);

    // Average keeps every sample of the longest; after the others end it is heard at 1/n.
    ensemble_inputs({a, b, m}, "Average", false, "FLOAT", d / "avg.wav");
    const at::Tensor avg = read_back(d / "avg.wav");
    ASSERT_EQ(avg.sizes(), (std::vector<std::int64_t>{2, 30000}));
    const at::Tensor want = (longest + at::constant_pad_nd(shorter, {0, 10000}) +
                             at::constant_pad_nd(mono.repeat({2, 1}), {0, 5000})) / 3.0;
    EXPECT_LT((avg - want).abs().max().item<double>(), 1e-6);
    EXPECT_LT((avg.narrow(1, 25000, 5000) - longest.narrow(1, 25000, 5000) / 3).abs().max().item<double>(), 1e-6);

    // Spectral ensembles run over the shortest input, then silence up to the longest.
    for (const char* algo : {"Max Spec", "Min Spec"}) {
        SCOPED_TRACE(algo);
        ensemble_inputs({b, a}, algo, false, "FLOAT", d / "spec.wav");
        const at::Tensor out = read_back(d / "spec.wav");
        ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{2, 30000}));
        const std::int64_t covered = 1024 * (20000 / 1024);
        EXPECT_EQ(out.narrow(1, covered, 30000 - covered).abs().max().item<double>(), 0.0);
        // computed the way the function defines it
        const at::Tensor ref = spectrogram_to_wave_no_mp(
            ensembling(algo, {wave_to_spectrogram_no_mp(longest), wave_to_spectrogram_no_mp(shorter)}));
        EXPECT_LT((out.narrow(1, 0, covered) - ref).abs().max().item<double>(), 1e-5);
    }

    // A mono file is two identical channels; the wave-domain ensemble keeps samples.
    ensemble_inputs({m, a}, "Min Spec", false, "FLOAT", d / "wave.wav", true);
    const at::Tensor w = read_back(d / "wave.wav");
    ASSERT_EQ(w.sizes(), (std::vector<std::int64_t>{2, 25000}));
    EXPECT_TRUE(at::equal(w.narrow(1, 0, 20000),
                          ensembling("Min Spec", {mono.repeat({2, 1}), shorter}, true)));

    EXPECT_THROW(ensemble_inputs({a, d / "gone.wav"}, "Max Spec", false, "FLOAT", d / "x.wav"), FileMissingError);
    EXPECT_FALSE(fs::exists(d / "x.wav"));
}

TEST(EnsembleWav, PicksQuietestPiecesAndKeepsShortLengths) {
    // 10 samples in 4 pieces: lengths 3, 3, 2, 2
    const at::Tensor a = at::tensor({1.f, 1.f, 1.f, 5.f, 5.f, 5.f, 0.f, 0.f, 2.f, 2.f}).view({10, 1}).repeat({1, 2});
    const at::Tensor b = at::tensor({2.f, 2.f, 2.f, -1.f, 1.f, -1.f, 0.f, 0.f, 3.f, 3.f}).view({10, 1}).repeat({1, 2});
    const at::Tensor out = ensemble_wav({a, b}, 4);
    // piece 3 ties (all zeros): the earliest wave
    const at::Tensor want = at::tensor({1.f, 1.f, 1.f, -1.f, 1.f, -1.f, 0.f, 0.f, 2.f, 2.f}).view({10, 1}).repeat({1, 2});
    EXPECT_TRUE(at::equal(out, want));

    // fewer samples than pieces: empty tail pieces, the length is kept
    const at::Tensor s1 = noise(100, 2, 0.5, 4), s2 = noise(100, 2, 0.1, 5);
    const at::Tensor short_out = ensemble_wav({s1, s2});
    ASSERT_EQ(short_out.sizes(), s1.sizes());
    EXPECT_TRUE(at::equal(short_out, at::where((s2.abs().sum(1, true) < s1.abs().sum(1, true)), s2, s1)));
}

TEST(EnsembleForAlign, MinSpecCutOrPaddedToSecondWave) {
    const at::Tensor a = noise(2, 9000, 0.5, 6).t().contiguous();
    const at::Tensor b = noise(2, 6000, 0.5, 7).t().contiguous();
    const at::Tensor out = ensemble_for_align({a, b});
    ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{6000, 2}));
    const at::Tensor ref = spectrogram_to_wave_no_mp(ensembling(
        "Min Spec", {wave_to_spectrogram_no_mp(a.t().contiguous()), wave_to_spectrogram_no_mp(b.t().contiguous())}));
    EXPECT_LT((out.narrow(0, 0, ref.size(1)) - ref.t()).abs().max().item<double>(), 1e-6);
    EXPECT_EQ(out.narrow(0, ref.size(1), 6000 - ref.size(1)).abs().max().item<double>(), 0.0);
}

TEST(AdjustAggr, ExponentsPerRegionStemAndChannel) {
    const at::Tensor base = at::rand({2, 6, 5}, at::kFloat) * 0.9 + 0.05;
    struct Case {
        double value;
        bool non_accom;
        std::optional<AggrCorrection> corr;
        double low_l, high_l, low_r, high_r;
    };
    const Case cases[] = {
        {0.0, true, AggrCorrection{0.3, -0.2}, 1, 1, 1, 1},  // 0 leaves the mask, correction or not
        {0.05, true, std::nullopt, 1.3, 1.9, 1.3, 1.9},      // vocals at the default setting
        {0.05, false, std::nullopt, 1 + 0.1 / 3, 1.1, 1 + 0.1 / 3, 1.1},
        {0.10, true, AggrCorrection{0.3, -0.2}, 1 + 1.1 / 3, 2.1, 1 + 0.6 / 3, 1.6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        at::Tensor m = base.clone();
        Aggressiveness ag{k.value, 4, k.corr};
        at::Tensor& r = adjust_aggr(m, k.non_accom, ag);
        EXPECT_EQ(r.data_ptr(), m.data_ptr());  // in place
        const double ex[2][2] = {{k.low_l, k.high_l}, {k.low_r, k.high_r}};
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_TRUE(at::allclose(m[ch].narrow(0, 0, 4), base[ch].narrow(0, 0, 4).pow(ex[ch][0]), 1e-5, 1e-6));
            EXPECT_TRUE(at::allclose(m[ch].narrow(0, 4, 2), base[ch].narrow(0, 4, 2).pow(ex[ch][1]), 1e-5, 1e-6));
        }
    }
    EXPECT_TRUE(is_non_accom_stem("Wind Inst"));
    EXPECT_FALSE(is_non_accom_stem("Instrumental"));
    EXPECT_FALSE(is_non_accom_stem("No Vocals"));
}

TEST(MergeArtifacts, FadesLongLoudRuns) {
    const std::int64_t F = 300;
    // one loud run over every frame
    {
        at::Tensor m = at::full({2, 3, F}, 0.5f);
        merge_artifacts(m, 0.2);
        const at::Tensor f = m[0][0];
        EXPECT_TRUE(at::equal(f.narrow(0, 0, F - 33), at::ones({F - 33})));
        // ramp 1 → 0 over [F − 33, F − 1): weight k/31 down to 0 applied to 0.5
        for (std::int64_t k = 0; k < 32; ++k)
            EXPECT_NEAR(f[F - 33 + k].item<float>(), 0.5 + 0.5 * (1.0 - k / 31.0), 1e-6) << k;
        EXPECT_EQ(f[F - 1].item<float>(), 0.5f);
        EXPECT_TRUE(at::equal(m[1], m[0]));
    }
    // runs of 65 frames or shorter (e − s ≤ 64) stay as they are
    {
        at::Tensor m = at::full({2, 2, F}, 0.05f);
        m.narrow(2, 10, 65).fill_(0.6f);
        m.narrow(2, 100, 40).fill_(0.6f);
        const at::Tensor before = m.clone();
        merge_artifacts(m, 0.2);
        EXPECT_TRUE(at::equal(m, before));
    }
    // two kept runs closer than the fade: the second ramp lies inside the first plateau
    {
        at::Tensor m = at::full({2, 2, F}, 0.0f);
        m.narrow(2, 10, 80).fill_(0.5f);   // s 10, e 89
        m.narrow(2, 100, 90).fill_(0.5f);  // s 100 (gap 11 < 32): s becomes 89 − 64 = 25
        merge_artifacts(m, 0.2);
        const at::Tensor f = m[0][0];
        // first run: ramp up [10, 42), plateau, its ramp down [57, 89) overwritten by the second
        EXPECT_FLOAT_EQ(f[10].item<float>(), 0.5f);
        EXPECT_NEAR(f[11].item<float>(), 0.5 + 0.5 / 31, 1e-6);
        // second ramp up over [25, 57) sits inside, overwriting the first plateau
        EXPECT_NEAR(f[42].item<float>(), 0.5 + 0.5 * 17 / 31.0, 1e-6);
        EXPECT_FLOAT_EQ(f[25].item<float>(), 0.5f);
        EXPECT_NEAR(f[40].item<float>(), 0.5 + 0.5 * 15 / 31.0, 1e-6);
        // plateau of the second run from 57 covers the first's ramp-down and the gap
        EXPECT_FLOAT_EQ(f[57].item<float>(), 1.0f);
        EXPECT_FLOAT_EQ(f[95].item<float>(), 1.0f);
        EXPECT_FLOAT_EQ(f[157].item<float>(), 1.0f);
        EXPECT_NEAR(f[158].item<float>(), 0.5 + 0.5 * 30 / 31.0, 1e-6);  // ramp down [157, 189)
        EXPECT_NEAR(f[170].item<float>(), 0.5 + 0.5 * (1 - 13 / 31.0), 1e-6);
        EXPECT_FLOAT_EQ(f[189].item<float>(), 0.5f);
        EXPECT_FLOAT_EQ(f[250].item<float>(), 0.0f);
    }
}

TEST(MergeArtifacts, NeverFailsOutwards) {
    struct Case {
        const char* what;
        float level;
        std::int64_t min_range;
        const char* message;
    };
    for (const Case k : {Case{"too small min_range", 0.9f, 10, "min_range must be >= fade_size * 2"},
                         Case{"nothing loud", 0.1f, 64, "exceeds the threshold"}}) {
        SCOPED_TRACE(k.what);
        at::Tensor m = at::full({2, 2, 200}, k.level);
        const at::Tensor before = m.clone();
        testing::internal::CaptureStderr();
        merge_artifacts(m, 0.2, k.min_range);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(at::equal(m, before));
        EXPECT_EQ(err.rfind("Post Process Failed: InvalidInputError: \"", 0), 0u) << err;
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
    }
}

TEST(Sums, CombineAudioAndReduceMixBv) {
    const fs::path d = temp_dir("sums");
    const at::Tensor x = noise(2, 5000, 0.3, 8);
    const at::Tensor mono = noise(1, 7000, 0.3, 9)[0];
    const fs::path a = write_file(d, "a.wav", x), b = write_file(d, "b.wav", mono);
    fs::path converted;
    const fs::path out = combine_audio({a, b}, d / "song", "FLOAT", [&](const fs::path& p) { converted = p; });
    EXPECT_EQ(out, d / "song_combined.wav");
    EXPECT_EQ(converted, out);
    const at::Tensor got = read_back(out);
    ASSERT_EQ(got.sizes(), (std::vector<std::int64_t>{2, 7000}));
    EXPECT_LT((got - (at::constant_pad_nd(x, {0, 2000}) + mono.repeat({2, 1}))).abs().max().item<double>(), 1e-6);

    // sample-major, the longer length wins, the instrumental at a tenth
    const at::Tensor inst = at::ones({8, 2}), voc = at::full({5, 2}, 2.0f);
    at::Tensor r = reduce_mix_bv(inst, voc);
    ASSERT_EQ(r.sizes(), (std::vector<std::int64_t>{8, 2}));
    EXPECT_NEAR(r[0][0].item<float>(), 2.1, 1e-6);
    EXPECT_NEAR(r[7][1].item<float>(), 0.1, 1e-6);
    r = reduce_mix_bv(at::ones({3, 2}), voc, 0.5);
    ASSERT_EQ(r.sizes(), (std::vector<std::int64_t>{5, 2}));
    EXPECT_NEAR(r[4][0].item<float>(), 2.0, 1e-6);
}
