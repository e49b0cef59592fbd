// Transform conventions and the shared wave helpers.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "core/errors.h"
#include "dsp/stft.h"
#include "dsp/wave_utils.h"
#include "audio/audio_decode.h"

using namespace snx;
using namespace snx::dsp;

namespace {

at::Tensor sine(double freq, double rate, std::int64_t n, double amp = 0.5) {
    at::Tensor t = at::arange(n, at::kDouble);
    return (amp * at::sin(2 * std::numbers::pi * freq / rate * t)).to(at::kFloat);
}

double max_abs_diff(const at::Tensor& a, const at::Tensor& b) { return (a - b).abs().max().item<double>(); }

double correlation(const at::Tensor& a, const at::Tensor& b) {
    const at::Tensor x = a.to(at::kDouble), y = b.to(at::kDouble);
    return ((x * y).sum() / at::sqrt((x * x).sum() * (y * y).sum())).item<double>();
}

}  // namespace

TEST(Stft, ForwardConventionAndRoundTrip) {
    at::manual_seed(3);
    const at::Tensor wave = at::rand({2, 5000}, at::kFloat) * 2 - 1;
    struct Case {
        std::int64_t nfft, hl;
    };
    for (const Case c : {Case{2048, 1024}, Case{1024, 256}, Case{512, 128}, Case{64, 16}}) {
        SCOPED_TRACE(c.nfft);
        const at::Tensor s = dsp::stft(wave, c.nfft, c.hl);
        // Framing is centred, so there is one frame per hop plus one: for hop 1024 that is 1 +
        // 5000/1024 = 1 + 4 = 5 frames, and for hop 16 it is 1 + 312 = 313.
        const std::int64_t frames = 1 + 5000 / c.hl;
        // The spectrogram has nfft/2 + 1 one-sided frequency bins per channel, for example 1025
        // bins when nfft is 2048.
        ASSERT_EQ(s.sizes(), (std::vector<std::int64_t>{2, c.nfft / 2 + 1, frames}));
        ASSERT_TRUE(s.is_complex());

        // Frame 0 by direct DFT: centred on sample 0, zero padding (not reflection) to the left.
        const at::Tensor x = wave[1].to(at::kDouble);
        // The bins checked are DC, a low bin, and the bin at a quarter of the sample rate, so both
        // the real and imaginary parts get exercised.
        for (std::int64_t bin : {std::int64_t{0}, std::int64_t{3}, c.nfft / 4}) {
            std::complex<double> acc = 0;
            for (std::int64_t m = 0; m < c.nfft; ++m) {
                // Frame 0 is centred on sample 0, so window position m reads sample m - nfft/2.
                // For nfft 64, positions 0 to 31 fall before the signal and add nothing, and
                // position 32 reads sample 0.
                const std::int64_t i = m - c.nfft / 2;
                if (i < 0) continue;
                // This is the periodic Hann window: the denominator is nfft, not nfft - 1.
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(m) / double(c.nfft));
                // The phase is taken from the window position m, not from the sample index i, so
                // frame 0 is treated as starting at the left edge of the window.
                acc += w * x[i].item<double>() * std::polar(1.0, -2 * std::numbers::pi * double(bin * m) / double(c.nfft));
            }
            const auto got = s[1][bin][0].item<c10::complex<float>>();
            // A tolerance of 1e-3 allows for the float32 spectrogram against this double-precision
            // sum over up to 2048 terms.
            EXPECT_NEAR(got.real(), acc.real(), 1e-3);
            EXPECT_NEAR(got.imag(), acc.imag(), 1e-3);
        }

        // The inverse gives hl * (frames - 1) samples. For hop 1024 that is 4096, shorter than the
        // 5000 input, so the comparison below narrows the input to the same length.
        const at::Tensor back = dsp::istft(s, c.hl);
        ASSERT_EQ(back.sizes(), (std::vector<std::int64_t>{2, c.hl * (frames - 1)}));
        EXPECT_LT(max_abs_diff(back, wave.narrow(1, 0, back.size(1))), 1e-5);
    }
    // The named variants: one channel gives one 1025 × F spectrogram; the no_mp inverse
    // duplicates a one-channel result into two channels.
    const at::Tensor mono = wave[0];
    // A 1-D input gives a 2-D spectrogram with 1025 bins, which is the bin count of nfft 2048.
    const at::Tensor s1 = wave_to_spectrogram_no_mp(mono);
    ASSERT_EQ(s1.dim(), 2);
    EXPECT_EQ(s1.size(0), 1025);
    // The old inverse keeps a one-channel spectrogram one-dimensional.
    const at::Tensor w1 = spectrogram_to_wave_old(s1);
    EXPECT_EQ(w1.dim(), 1);
    const at::Tensor w2 = spectrogram_to_wave_no_mp(s1);
    ASSERT_EQ(w2.size(0), 2);
    EXPECT_TRUE(at::equal(w2[0], w2[1]));
    // The duplicated channel must still reconstruct the mono input, which is trimmed to the output
    // length.
    EXPECT_LT(max_abs_diff(w2[0], mono.narrow(0, 0, w2.size(1))), 1e-5);
    // Passing 1024 and 2048 explicitly to the old forward must give exactly the no_mp result.
    EXPECT_TRUE(at::equal(wave_to_spectrogram_old(wave, 1024, 2048), wave_to_spectrogram_no_mp(wave)));
    // A hop length of 0 must be rejected with InvalidInputError.
    EXPECT_THROW(dsp::stft(wave, 2048, 0), InvalidInputError);
}

// Normalisation applies only when its flag is true and the peak is above 1.0: such a wave is
// scaled to a peak of exactly 1.0 and a warning goes to stderr. A quiet wave stays bit for bit the
// same.
TEST(WaveUtils, NormalizeOnlyAboveFullScale) {
    at::Tensor loud = sine(100, 44100, 1000, 1.5);
    // Capture has to start before the call that writes the warning; GetCapturedStderr ends it and
    // returns the text.
    testing::internal::CaptureStderr();
    normalize(loud, true);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Above clipping threshold."), std::string::npos);
    EXPECT_FLOAT_EQ(loud.abs().max().item<float>(), 1.0f);

    at::Tensor off = sine(100, 44100, 1000, 1.5);
    normalize(off, false);
    // A 1.5-amplitude tone sampled at 44.1 kHz peaks close to 1.5, so a bound of 1.4 shows it was
    // not scaled down.
    EXPECT_GT(off.abs().max().item<float>(), 1.4f);

    const at::Tensor quiet = sine(100, 44100, 1000, 0.5);
    at::Tensor q = quiet.clone();
    normalize(q, true);
    EXPECT_TRUE(at::equal(q, quiet));
}

TEST(WaveUtils, ShapeHelpers) {
    const at::Tensor w100 = at::rand({2, 100});
    // The target's sample axis, dim 1, is 80 long, so the first 80 samples are kept.
    const at::Tensor cut = match_array_shapes(w100, at::zeros({2, 80}));
    EXPECT_TRUE(at::equal(cut, w100.narrow(1, 0, 80)));
    // A longer target pads the end with zeros: samples 100 to 119 are zero and the first 100 are
    // unchanged.
    const at::Tensor padded = match_array_shapes(w100, at::zeros({2, 120}));
    ASSERT_EQ(padded.size(1), 120);
    EXPECT_TRUE(at::equal(padded.narrow(1, 0, 100), w100));
    EXPECT_EQ(padded.narrow(1, 100, 20).abs().sum().item<float>(), 0.0f);
    // Sample-major with is_swap: the sample axis is the first; the layout is kept.
    const at::Tensor sm = match_array_shapes(w100.t(), at::zeros({80, 2}), true);
    EXPECT_TRUE(at::equal(sm, w100.t().narrow(0, 0, 80)));
    // The mono variant pads a 100-sample vector to 130.
    EXPECT_EQ(match_mono_array_shapes(w100[0], at::zeros({130})).size(0), 130);

    // The 2x3 block of ones is placed in a 4x5 zero tensor, so the sum stays 6.
    EXPECT_EQ(to_shape(at::ones({2, 3}), {4, 5}).sum().item<float>(), 6.0f);
    // A target smaller than the input in any dimension throws instead of cropping.
    EXPECT_THROW(to_shape(at::ones({2, 3}), {2, 2}), InvalidInputError);

    // reshape_sources gives the second argument the length of the first: it trims 100 to 90, or
    // pads to 150 with the original at the start.
    EXPECT_EQ(reshape_sources(at::zeros({2, 90}), w100).sizes(), (std::vector<std::int64_t>{2, 90}));
    EXPECT_TRUE(at::equal(reshape_sources(at::zeros({2, 150}), w100).narrow(1, 0, 100), w100));

    const at::Tensor w80 = at::rand({2, 80});
    // A weight of 1.0 returns the first source exactly. A weight of 0.0 returns the second source
    // zero-padded to the longer length of 100. allclose allows for rounding in the weighted sum.
    const at::Tensor a1 = average_dual_sources(w100, w80, 1.0);
    EXPECT_TRUE(at::equal(a1, w100));
    const at::Tensor a0 = average_dual_sources(w100, w80, 0.0);
    ASSERT_EQ(a0.size(1), 100);
    EXPECT_TRUE(at::allclose(a0.narrow(1, 0, 80), w80));
    EXPECT_EQ(a0.narrow(1, 80, 20).abs().sum().item<float>(), 0.0f);

    // The sum takes the longest length, 100. Past sample 80 only w100 contributes, because the
    // shorter array counts as zeros there.
    const at::Tensor sum = combine_arrarys({w80, w100});
    ASSERT_EQ(sum.size(1), 100);
    EXPECT_TRUE(at::allclose(sum.narrow(1, 0, 80), w80 + w100.narrow(1, 0, 80)));
    EXPECT_TRUE(at::allclose(sum.narrow(1, 80, 20), w100.narrow(1, 80, 20)));
    // With the swap flag the sample axis is dim 0, so the length is read from size(0).
    EXPECT_EQ(combine_arrarys({w80.t(), w100.t()}, true).size(0), 100);
    // An empty list has no length to work from and must throw.
    EXPECT_THROW(combine_arrarys({}), InvalidInputError);
}

TEST(WaveUtils, InvertStem) {
    const std::int64_t n = 44100;
    const at::Tensor a = at::stack({sine(440, 44100, n), sine(550, 44100, n)});
    const at::Tensor b = at::stack({sine(3000, 44100, n, 0.3), sine(5000, 44100, n, 0.3)});
    const at::Tensor mix = a + b;
    // The output is cut to a whole number of 1024-sample hops: 44100 / 1024 = 43, and 43 * 1024 =
    // 44032 samples.
    const std::int64_t len = 1024 * (n / 1024);

    // The result is sample-major, [len, 2], so the comparisons below transpose it back with t().
    const at::Tensor self = invert_stem(mix, mix);
    ASSERT_EQ(self.sizes(), (std::vector<std::int64_t>{len, 2}));  // sample-major
    EXPECT_LT(self.abs().max().item<float>(), 1e-5f);
    const at::Tensor whole = invert_stem(mix, at::zeros_like(mix));
    EXPECT_LT(max_abs_diff(whole.t(), mix.narrow(1, 0, len)), 1e-5);
    // Taking one part out of the mix leaves (nearly) the other part.
    const at::Tensor rest = invert_stem(mix, a).t();
    const at::Tensor want = b.narrow(1, 0, len);
    // This is the energy of the residual relative to the energy of the wanted part, so 1e-2 is a
    // 20 dB rejection.
    const double err = ((rest - want).pow(2).sum() / want.pow(2).sum()).item<double>();
    EXPECT_LT(err, 1e-2);  // better than 20 dB
}

TEST(WaveUtils, ChangePitchSemitones) {
    const at::Tensor wave = at::stack({sine(441, 44100, 4410), sine(882, 44100, 4410)});
    for (const char* method : {"sinc_fastest", "kaiser_best", "polyphase"}) {
        SCOPED_TRACE(method);
        // Twelve semitones doubles the rate: 44100 becomes 88200 and 4410 samples become 8820.
        auto [up, rate] = change_pitch_semitones(wave, 44100, 12, method);
        EXPECT_DOUBLE_EQ(rate, 88200);
        ASSERT_EQ(up.sizes(), (std::vector<std::int64_t>{2, 8820}));
        // Same tones at the new rate: a band-limited resampling, not a pitch change.
        EXPECT_GT(correlation(up[0].narrow(0, 1000, 6000), sine(441, 88200, 8820).narrow(0, 1000, 6000)), 0.999);
        EXPECT_GT(correlation(up[1].narrow(0, 1000, 6000), sine(882, 88200, 8820).narrow(0, 1000, 6000)), 0.999);

        auto [down, rate2] = change_pitch_semitones(wave, 44100, -7, method);
        // The factor is 2^(-7/12) ≈ 0.6674, giving a rate of about 29433.2. The length is rounded
        // up: 4410 * 0.6674 ≈ 2943.3, so 2944 samples.
        EXPECT_NEAR(rate2, 44100 * std::pow(2.0, -7.0 / 12), 1e-6);
        EXPECT_EQ(down.size(1), std::int64_t(std::ceil(4410 * std::pow(2.0, -7.0 / 12))));
    }
    // "linear" is not an accepted method name, so resample must throw.
    EXPECT_THROW(resample(wave, 44100, 22050, "linear"), InvalidInputError);
    EXPECT_EQ(wav_resolution_float_resampling(), "sinc_fastest");  // not macOS on ARM
}

TEST(WaveUtils, ArmRule) {
    // The rule is true when the processor name equals "arm" exactly, or when the platform string
    // names an arm build as in the second case. Otherwise it is false.
    EXPECT_TRUE(is_arm_processor("arm", "macOS-13.0-x86_64"));
    EXPECT_TRUE(is_arm_processor("", "macOS-13.0-arm64-arm-64bit"));
    EXPECT_FALSE(is_arm_processor("i386", "macOS-13.0-x86_64-i386-64bit"));
    EXPECT_FALSE(is_arm_processor("arm64", "Darwin"));  // the name must equal "arm"
}

TEST(WaveUtils, WriteArrayToMemory) {
    const at::Tensor wave = at::stack({sine(441, 44100, 4410), sine(882, 44100, 4410)}).t();  // sample-major
    // A tensor input is encoded in memory and comes back as a byte vector, not as a path.
    const AudioSource src = write_array_to_mem(wave, "FLOAT");
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(src));
    const auto& bytes = std::get<std::vector<std::uint8_t>>(src);
    const audio::DecodedAudio back = audio::decode_audio_memory(bytes);
    ASSERT_EQ(back.channels, 2);
    ASSERT_EQ(back.frames, 4410);
    // Exact equality is expected: the FLOAT subtype must store the samples without quantisation.
    // The input is sample-major, so the reference sample is indexed [frame][channel].
    EXPECT_FLOAT_EQ(back.channel(1)[123], wave[123][1].item<float>());
    // A path input is passed through unchanged as the path alternative.
    const AudioSource path = write_array_to_mem(std::filesystem::path("x.wav"), "FLOAT");
    EXPECT_EQ(std::get<std::filesystem::path>(path), "x.wav");
}
