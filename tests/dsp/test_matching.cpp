// Reference matching: loudness, mid/side frequency response, width and peak follow the reference.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "audio/audio_decode.h"
#include "core/errors.h"
#include "dsp/audio_tensor.h"
#include "dsp/matching.h"

using namespace snx;
using namespace snx::dsp;
namespace fs = std::filesystem;

namespace {

// Sample rate shared by every helper here to turn an FFT bin index into Hz, and the rate at which
// the tests build their waves.
constexpr double kSr = 44100;

// Applies a magnitude response gain(f) to a 1-D wave through one long FFT.
at::Tensor shape(const at::Tensor& x, const std::function<double(double)>& gain) {
    const std::int64_t n = x.size(0);
    at::Tensor X = at::fft_rfft(x);
    at::Tensor g = at::empty({X.size(0)}, at::kDouble);
    auto ga = g.accessor<double, 1>();
    // Bin i of an n-point real FFT lies at i·kSr/n Hz, so for a 12 s wave (n = 529200) bin 1 is at
    // 1/12 Hz; the gain is real, so each bin keeps its phase.
    for (std::int64_t i = 0; i < g.size(0); ++i) ga[i] = gain(double(i) * kSr / double(n));
    // Passing n to the inverse restores the exact input length, which the real inverse could not
    // tell from the half spectrum alone when n is odd.
    return at::fft_irfft(X * g, n);
}

// Amplitude falls as 1/sqrt(f/20), so power falls as 1/f: at 80 Hz the gain is 0.5 and the power a
// quarter of that at 20 Hz; DC and everything below 20 Hz are zeroed.
double pink(double f) { return f < 20 ? 0.0 : 1.0 / std::sqrt(f / 20); }

// Band energy in dB of a 1-D wave over [lo, hi) Hz.
double band_db(const at::Tensor& x, double lo, double hi) {
    const std::int64_t n = x.size(0);
    const at::Tensor p = at::fft_rfft(x).abs().pow(2);
    // First bin at or above lo; e.g. lo = 44.2 Hz on a 12 s wave gives ceil(44.2·12) = 531.
    const auto a = static_cast<std::int64_t>(std::ceil(lo * double(n) / kSr));
    // The top octave's upper edge (16 kHz·√2 ≈ 22.6 kHz) lies above Nyquist, so b is clamped to
    // the spectrum length n/2 + 1.
    const auto b = std::min(p.size(0), static_cast<std::int64_t>(std::ceil(hi * double(n) / kSr)));
    // The tiny offset keeps the logarithm finite for an empty or silent band.
    return 10 * std::log10(p.narrow(0, a, b - a).sum().item<double>() + 1e-30);
}

// Mean power over every sample of both channels, in dB; 10·log10 because the values are already
// squared.
double rms_db(const at::Tensor& x) { return 10 * std::log10(x.pow(2).mean().item<double>()); }

}  // namespace

TEST(Matching, TiltedQuieterNarrowerTargetComesBackToTheReference) {
    // A fixed seed makes the noise, and so the measured deviations, repeat from run to run.
    at::manual_seed(11);
    const auto n = static_cast<std::int64_t>(12 * kSr);
    const at::Tensor t = at::arange(n, at::kDouble) / kSr;
    // music-like loudness changes, pink spectrum, a side channel at about −9 dB
    const at::Tensor env = 0.6 + 0.4 * at::sin(2 * std::numbers::pi * 0.37 * t);
    const at::Tensor mid = shape(at::randn({n}, at::kDouble), pink) * env;
    // 20·log10(0.35) ≈ −9.1 dB, the side level named above.
    const at::Tensor side = shape(at::randn({n}, at::kDouble), pink) * 0.35 * env;
    // Left is mid plus side and right is mid minus side, so halved sums and differences give mid
    // and side back.
    at::Tensor reference = at::stack({mid + side, mid - side}, 1);
    reference = reference * (0.5 / reference.abs().max().item<double>());  // peak 0.5, below the threshold

    // the target: tilted by 1.2 dB per octave around 1 kHz, 10 dB quieter, half as wide
    const auto tilt = [](double f) { return f <= 0 ? 0.0 : std::pow(f / 1000.0, 1.2 / 6.0206); };
    const double quieter = std::pow(10.0, -10.0 / 20);
    const at::Tensor rm = (reference.select(1, 0) + reference.select(1, 1)) * 0.5;
    const at::Tensor rs = (reference.select(1, 0) - reference.select(1, 1)) * 0.5;
    // The extra 0.5 on the side channel lowers side against mid by about 6 dB, the "half as wide"
    // of the target.
    const at::Tensor tm = shape(rm, tilt) * quieter, ts = shape(rs, tilt) * quieter * 0.5;
    const at::Tensor target = at::stack({tm + ts, tm - ts}, 1);

    const MatchingConfig config;
    const at::Tensor result = match_to_reference(target, reference, config);
    ASSERT_EQ(result.sizes(), reference.sizes());

    const at::Tensor res_m = (result.select(1, 0) + result.select(1, 1)) * 0.5;
    const at::Tensor res_s = (result.select(1, 0) - result.select(1, 1)) * 0.5;
    double worst = 0, before = 0;
    // Nine octave centres, 62.5 Hz doubled up to exactly 16 kHz; edges half an octave either side
    // so neighbouring bands meet.
    for (double fc = 62.5; fc <= 16000; fc *= 2) {
        const double lo = fc / std::sqrt(2.0), hi = fc * std::sqrt(2.0);
        for (int c = 0; c < 2; ++c) {
            const double ref_db = band_db(reference.select(1, c).contiguous(), lo, hi);
            const double got = band_db(result.select(1, c).contiguous(), lo, hi) - ref_db;
            EXPECT_LT(std::fabs(got), 1.0) << "channel " << c << ", octave at " << fc << " Hz";
            worst = std::max(worst, std::fabs(got));
            // The target's deviation from the reference, kept to show the matching had work to do:
            // 10 dB of loudness plus up to 4.8 dB of tilt.
            before = std::max(before, std::fabs(band_db(target.select(1, c).contiguous(), lo, hi) - ref_db));
        }
        // stereo width per band: side against mid
        const double width = (band_db(res_s, lo, hi) - band_db(res_m, lo, hi)) - (band_db(rs, lo, hi) - band_db(rm, lo, hi));
        EXPECT_LT(std::fabs(width), 1.0) << "width, octave at " << fc << " Hz";
    }
    EXPECT_GT(before, 8.0);  // the target really started far off
    std::cout << "[ matching ] worst octave band " << worst << " dB (target before: " << before << " dB); loudness "
              << 20 * std::log10(match_rms(result) / match_rms(reference)) << " dB\n";

    // Loudness by the matcher's own measure must agree within 0.1 dB, while plain RMS below is
    // allowed 0.5 dB.
    EXPECT_NEAR(20 * std::log10(match_rms(result) / match_rms(reference)), 0.0, 0.1);
    EXPECT_NEAR(rms_db(result), rms_db(reference), 0.5);
    // The output peak must stay at or under the limiter ceiling even though the level was raised
    // by about 10 dB.
    EXPECT_LE(result.abs().max().item<double>(), config.threshold);
}

TEST(Matching, LimiterIsABrickwallAndLeavesQuietPartsAlone) {
    const auto n = static_cast<std::int64_t>(4 * kSr);
    const at::Tensor t = at::arange(n, at::kDouble) / kSr;
    // Two steady tones at 0.3, both far below the ceiling.
    at::Tensor x = at::stack({0.3 * at::sin(2 * std::numbers::pi * 440 * t), 0.3 * at::sin(2 * std::numbers::pi * 660 * t)}, 1);
    // Samples 44100 to 48509 (1.0 s to 1.1 s) are multiplied sixfold in place, peaking at 1.8.
    x.narrow(0, 44100, 4410).mul_(6.0);  // a burst to 1.8
    const MatchingConfig config;
    const at::Tensor y = limit(x, config);
    EXPECT_LE(y.abs().max().item<double>(), config.threshold);
    EXPECT_GT(y.narrow(0, 44100, 4410).abs().max().item<double>(), 0.9);  // limited, not silenced
    // before the burst's attack and after its release the signal is untouched
    EXPECT_LT((y.narrow(0, 0, 40000) - x.narrow(0, 0, 40000)).abs().max().item<double>(), 1e-9);
    EXPECT_LT((y.narrow(0, n - 4410, 4410) - x.narrow(0, n - 4410, 4410)).abs().max().item<double>(), 1e-3);
    // nothing above the threshold: unchanged
    const at::Tensor quiet = x.narrow(0, 0, 40000) * 1.0;
    // at::equal asks for bit-exact equality, so a signal below the threshold must pass with no
    // gain applied at all.
    EXPECT_TRUE(at::equal(limit(quiet, config), quiet));
}

TEST(Matching, RefusesWhatCannotBeMatchedAndWritesTheFile) {
    // Uniform noise in [−0.5, 0.5), three seconds of stereo.
    const at::Tensor noise = at::rand({3 * 44100, 2}, at::kDouble) - 0.5;
    EXPECT_THROW(match_to_reference(noise, noise), InvalidInputError);                     // the same audio
    // 4000 samples is given as too short to hold one analysis frame.
    EXPECT_THROW(match_to_reference(noise.narrow(0, 0, 4000), noise), InvalidInputError);  // shorter than a frame

    const fs::path dir = fs::path(SONARIS_TEST_TMP) / "matching";
    // Clearing the directory first keeps an output file from an earlier run from passing the
    // checks.
    fs::remove_all(dir);
    fs::create_directories(dir);
    audio::write_wav(dir / "target.wav", (noise * 0.2).to(at::kFloat), 44100, "FLOAT");
    // The reference is independent noise, so it differs from the target and is not refused as the
    // same audio.
    audio::write_wav(dir / "reference.wav", (at::rand({3 * 44100, 2}, at::kDouble) - 0.5).to(at::kFloat), 44100,
                     "FLOAT");
    // File-level entry point: reads both files, matches, and writes the result in the requested
    // 24-bit PCM format.
    matchering(dir / "target.wav", dir / "reference.wav", dir / "target_(Matched).wav", "PCM_24");
    const audio::DecodedAudio out = audio::decode_audio(dir / "target_(Matched).wav");
    EXPECT_EQ(out.frames, 3 * 44100);
    EXPECT_EQ(out.channels, 2);
    // source_bits reports the written sample format, confirming the PCM_24 request was honoured.
    EXPECT_EQ(out.source_bits, 24);
}
