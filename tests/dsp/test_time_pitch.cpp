// Time stretch and pitch change through the stretcher, and the Time Stretch / Change Pitch tool.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "audio/audio_decode.h"
#include "core/errors.h"
#include "dsp/audio_tensor.h"
#include "dsp/time_pitch.h"

using namespace snx;
using namespace snx::dsp;
namespace fs = std::filesystem;

namespace {

at::Tensor tone(double freq, std::int64_t n, double amp = 0.4) {
    const at::Tensor t = at::arange(n, at::kDouble);
    return (amp * at::sin(2 * std::numbers::pi * freq / 44100.0 * t)).to(at::kFloat);
}

// The strongest frequency of a 1-D wave, in Hz, from its middle second (edges of a
// stretched signal carry the engine's ramps).
double dominant_hz(const at::Tensor& x) {
    const std::int64_t n = 44100;
    const std::int64_t start = std::max<std::int64_t>(0, (x.size(0) - n) / 2);
    const at::Tensor seg = x.narrow(0, start, std::min(n, x.size(0) - start)).to(at::kDouble);
    const at::Tensor mag = at::fft_rfft(seg * at::hann_window(seg.size(0), at::kDouble)).abs();
    return mag.argmax().item<double>() * 44100.0 / double(seg.size(0));
}

fs::path tmp_dir(const std::string& name) {
    const fs::path d = fs::path(SONARIS_TEST_TMP) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(TimePitch, NeutralRatesReturnTheInputWithoutRunningTheStretcher) {
    const at::Tensor x = tone(440, 8000);
    const std::int64_t before = stretcher_runs();
    EXPECT_TRUE(time_stretch(x, 44100, 1.0).is_same(x));
    EXPECT_TRUE(pitch_shift(x, 44100, 0.0).is_same(x));
    EXPECT_EQ(stretcher_runs(), before);
    EXPECT_THROW(time_stretch(x, 44100, 0.0), InvalidInputError);
    EXPECT_THROW(time_stretch(x, 44100, -2.0), InvalidInputError);
    EXPECT_THROW(pitch_shift(x, 44100, 3.0, {{"--bogus", 1.0}}), InvalidInputError);
    EXPECT_EQ(stretcher_runs(), before);
}

TEST(TimePitch, StretchKeepsPitchAndShiftKeepsLength) {
    const std::int64_t n = 3 * 44100;
    const at::Tensor x = tone(440, n);
    const std::int64_t before = stretcher_runs();

    const at::Tensor fast = time_stretch(x, 44100, 2.0);
    ASSERT_EQ(fast.dim(), 1);
    EXPECT_NEAR(double(fast.size(0)), n / 2.0, n * 0.01);
    EXPECT_NEAR(dominant_hz(fast), 440.0, 3.0);

    const at::Tensor slow = time_stretch(x, 44100, 0.5);
    EXPECT_NEAR(double(slow.size(0)), n * 2.0, n * 0.01);

    const at::Tensor up = pitch_shift(x, 44100, 12.0);
    EXPECT_NEAR(double(up.size(0)), double(n), n * 0.01);
    // the engine's fast pitch mode lands within about a percent of the ideal frequency
    EXPECT_NEAR(dominant_hz(up), 880.0, 880.0 * 0.015);
    EXPECT_GT(up.abs().max().item<double>(), 0.2);  // not silence

    // a caller's own --tempo replaces the rate
    const at::Tensor tempo3 = time_stretch(x, 44100, 2.0, {{"--tempo", 3.0}});
    EXPECT_NEAR(double(tempo3.size(0)), n / 3.0, n * 0.01);

    // sample-major two-channel input keeps its layout and channels
    const at::Tensor st = at::stack({x, tone(660, n)}, 1);
    const at::Tensor st_up = pitch_shift(st, 44100, -12.0);
    ASSERT_EQ(st_up.dim(), 2);
    EXPECT_EQ(st_up.size(1), 2);
    EXPECT_NEAR(dominant_hz(st_up.select(1, 0).contiguous()), 220.0, 220.0 * 0.025);
    EXPECT_NEAR(dominant_hz(st_up.select(1, 1).contiguous()), 330.0, 330.0 * 0.025);
    EXPECT_EQ(stretcher_runs(), before + 5);
}

TEST(TimePitch, AugmentAudioTools) {
    const fs::path dir = tmp_dir("augment_audio");
    const std::int64_t n = 2 * 44100;
    const fs::path in = dir / "mono.wav";
    audio::write_wav(in, tone(440, n), 44100, "FLOAT");  // one channel: duplicated on read

    struct Case {
        const char* name;
        double rate;
        bool is_pitch, is_time_correction;
        double length_factor, hz;
    };
    const Case cases[] = {
        {"pitch_no_correction", 12.0, true, false, 0.5, 880.0},  // resampled: an octave up, half as long
        {"pitch_corrected", 12.0, true, true, 1.0, 880.0},
        {"stretch", 2.0, false, true, 0.5, 440.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / (std::string(c.name) + ".wav");
        int saved = 0;
        augment_audio(out, in, c.rate, false, "FLOAT", [&](const fs::path& p) { saved += p == out; }, c.is_pitch,
                      c.is_time_correction);
        EXPECT_EQ(saved, 1);
        const audio::DecodedAudio got = audio::decode_audio(out);
        ASSERT_EQ(got.channels, 2);
        if (!c.is_time_correction)
            EXPECT_EQ(got.frames, n / 2);
        else
            EXPECT_NEAR(double(got.frames), n * c.length_factor, n * 0.01);
        const at::Tensor left = at::from_blob(const_cast<float*>(got.channel(0)), {got.frames}, at::kFloat).clone();
        EXPECT_NEAR(dominant_hz(left), c.hz, c.hz * 0.015);
        // both channels came from the same mono source
        EXPECT_EQ(std::memcmp(got.channel(0), got.channel(1), sizeof(float) * std::size_t(got.frames)), 0);
    }
}
