// The multi-band spectrogram codec: filters, padding and crop helpers, channel modes,
// band combination, and analysis/synthesis against an independent numpy reference
// (tools/make_tarn_fixtures.py writes tests/fixtures/tarn).
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <string>

#include "../support/snxr_reader.h"
#include "core/errors.h"
#include "core/model_params.h"
#include "dsp/spec_utils.h"
#include "dsp/stft.h"

using namespace snx;
using namespace snx::dsp;
namespace fs = std::filesystem;

namespace {

// Directory of the numpy-generated fixtures: one .json parameter set and one .io.snxr tensor file
// per codec set.
const fs::path kTarn = fs::path(SONARIS_FIXTURES) / "tarn";

std::vector<float> column(const at::Tensor& t) {
    // Flattens in row-major order and forces a contiguous float copy, so the pointer range below
    // covers exactly numel values.
    at::Tensor c = t.reshape({-1}).to(at::kFloat).contiguous();
    return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

// Element-wise comparison against a flat list; the size check is an ASSERT, so a wrong shape stops
// the test instead of reading past the end.
void expect_column(const at::Tensor& got, const std::vector<double>& want, double tol = 1e-6) {
    const auto g = column(got);
    ASSERT_EQ(g.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(g[i], want[i], tol) << "row " << i;
}

// Runs f and returns the message of an exception of type E, or "<no error>" if f returns normally;
// any other exception type propagates to the test.
template <class E, class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// A set of one band with the given flags; rates and sizes are small.
ModelParameters one_band(const std::string& extra, std::int64_t n_fft = 64, std::int64_t hl = 16,
                         std::int64_t pre_start = 0, std::int64_t pre_stop = 0) {
    // rows is n_fft/2, used as bins, crop_stop and lpf_start (32 for n_fft = 64); lpf_stop is
    // n_fft/2 + 1, and both high-pass fields are −1.
    const std::string rows = std::to_string(n_fft / 2);
    // extra is spliced in both at the top level and inside band 1, so a flag such as mid_side is
    // seen wherever the code under test reads it.
    return ModelParameters::from_text(
        "{\"bins\": " + rows + ", \"sr\": 44100, \"pre_filter_start\": " + std::to_string(pre_start) +
            ", \"pre_filter_stop\": " + std::to_string(pre_stop) + extra +
            ", \"band\": {\"1\": {\"sr\": 44100, \"hl\": " + std::to_string(hl) + ", \"n_fft\": " +
            std::to_string(n_fft) + ", \"crop_start\": 0, \"crop_stop\": " + rows +
            ", \"lpf_start\": " + rows + ", \"lpf_stop\": " + std::to_string(n_fft / 2 + 1) +
            ", \"hpf_start\": -1, \"hpf_stop\": -1, \"res_type\": \"sinc_fastest\"" + extra + "}}}",
        "test set");
}

at::Tensor random_wave(std::int64_t n, std::uint64_t seed) {
    at::manual_seed(seed);
    // Channel-major 2 × n samples, uniform in [−0.8, 0.8) and fixed by the seed.
    return at::rand({2, n}, at::kFloat) * 1.6 - 0.8;
}

}  // namespace

// ---- filters, padding, crop --------------------------------------------------------------

TEST(SpecUtilsFilters, MasksAndStepGainsFollowTheirRamps) {
    // Low-pass over rows 4 to 7 steps down by 1/3 per row and is 0 from row 6; the high-pass with
    // start 6 and stop 2 rises by 1/4 per row from row 4 to 1 at row 7.
    expect_column(get_lp_filter_mask(10, 4, 7), {1, 1, 1, 1, 2.0 / 3, 1.0 / 3, 0, 0, 0, 0});
    expect_column(get_hp_filter_mask(10, 6, 2), {0, 0, 0, 0, 0.25, 0.5, 0.75, 1, 1, 1});
    // The mask is a column of shape [n, 1], so it broadcasts across every frame.
    EXPECT_EQ(get_lp_filter_mask(10, 4, 7).sizes(), (std::vector<std::int64_t>{10, 1}));

    // The stepwise filters scale whole rows of both channels in place.
    at::Tensor spec = at::ones({2, 12, 3}, at::kComplexFloat);
    // The filter returns a reference to the tensor it was given, changed in place.
    at::Tensor& same = fft_lp_filter(spec, 4, 8);
    EXPECT_TRUE(same.is_same(spec));
    // Rows 4 to 7 step down by 0.25; rows 7 onward are 0, and every frame and channel gets the
    // same gains.
    expect_column(at::real(spec[1]).select(1, 2), {1, 1, 1, 1, 0.75, 0.5, 0.25, 0, 0, 0, 0, 0});
    // An imaginary input checks that the real gains scale both parts of each bin.
    spec = at::ones({2, 12, 3}, at::kComplexFloat) * c10::complex<float>(0.0f, 2.0f);
    fft_hp_filter(spec, 6, 2);
    // Same ramp shape as the high-pass mask above, scaled by the imaginary value 2.
    expect_column(at::imag(spec[0]).select(1, 0), {0, 0, 0, 0, 0.5, 1.0, 1.5, 2, 2, 2, 2, 2});

    // Ramps that leave the band are refused instead of being cut silently.
    EXPECT_THROW(get_lp_filter_mask(10, 0, 4), ConfigError);
    EXPECT_THROW(get_lp_filter_mask(10, 4, 11), ConfigError);
    EXPECT_THROW(get_hp_filter_mask(10, 9, 2), ConfigError);
    at::Tensor small = at::ones({2, 8, 2}, at::kComplexFloat);
    // Only 8 rows (0 to 7), so a high-pass starting at row 8 lies outside the spectrogram.
    EXPECT_THROW(fft_hp_filter(small, 8, 2), ConfigError);
}

TEST(SpecUtilsHelpers, MakePaddingCropCenterPreprocess) {
    struct Case {
        // Per case roi = cropsize − 2·offset (the crop size when that is 0), left = offset, and
        // right = roi − width % roi + offset; e.g. 1024 % 192 = 64 gives 192 − 64 + 32 = 160.
        std::int64_t width, cropsize, offset, left, right, roi;
    };
    for (const Case c : {Case{1024, 256, 32, 32, 160, 192},
                         Case{768, 256, 32, 32, 224, 192},   // a multiple of roi: a whole extra roi
                         Case{100, 64, 32, 32, 60, 64},      // roi 0 becomes the crop size
                         Case{1000, 512, 128, 128, 152, 256},
                         Case{1000, 256, 128, 128, 152, 256},  // window of 256 at offset 128
                         Case{1000, 320, 64, 64, 216, 192}}) {
        // Encodes width and crop size in one number, e.g. 10240256 for the first case.
        SCOPED_TRACE(c.width * 10000 + c.cropsize);
        const Padding p = make_padding(c.width, c.cropsize, c.offset);
        EXPECT_EQ(p.left, c.left);
        EXPECT_EQ(p.right, c.right);
        EXPECT_EQ(p.roi_size, c.roi);
    }
    // A crop of 200 with offset 128 leaves roi = 200 − 256 = −56, which is refused.
    EXPECT_THROW(make_padding(100, 200, 128), InvalidInputError);

    // Every position along the last axis holds 0 to 9, so a cropped slice shows where the window
    // started.
    const at::Tensor h1 = at::arange(10, at::kFloat).view({1, 1, 1, 10}).expand({2, 3, 4, 10}).contiguous();
    // Equal widths return the input unchanged.
    EXPECT_TRUE(crop_center(h1, at::zeros({2, 3, 4, 10})).equal(h1));
    const at::Tensor cut = crop_center(h1, at::zeros({1, 1, 1, 5}));
    ASSERT_EQ(cut.sizes(), (std::vector<std::int64_t>{2, 3, 4, 5}));
    expect_column(cut[1][2][3], {2, 3, 4, 5, 6});  // start (10 - 5) / 2 = 2
    EXPECT_EQ(error_of<InvalidInputError>([&] { crop_center(h1, at::zeros({1, 1, 1, 11})); }),
              "h1_shape[3] must be greater than h2_shape[3]");

    // preprocess splits a complex tensor into magnitude and angle: |3 + 4i| = 5, |−2i| = 2, and
    // the angle of −2i is −π/2.
    const at::Tensor x = at::tensor({c10::complex<float>(3, 4), c10::complex<float>(0, -2)});
    const auto [mag, phase] = preprocess(x);
    expect_column(mag, {5, 2});
    expect_column(phase, {std::atan2(4.0, 3.0), -std::numbers::pi / 2});
}

// ---- channel modes -----------------------------------------------------------------------

TEST(SpecUtilsAnalysis, MonoInputGivesTwoIdenticalChannels) {
    const at::Tensor mono = random_wave(400, 1)[0];
    // With hop 16 and n_fft 64, 400 samples give 64/2 + 1 = 33 rows and 1 + 400/16 = 26 frames.
    const at::Tensor s = wave_to_spectrogram(mono, 16, 64, one_band(""), 1);
    ASSERT_EQ(s.sizes(), (std::vector<std::int64_t>{2, 33, 26}));
    // A 1-D input is transformed once and used for both channels, each equal to the plain STFT.
    EXPECT_TRUE(s[0].equal(s[1]));
    EXPECT_TRUE(s[0].equal(dsp::stft(mono, 64, 16)));
}

// Every channel mode: the transform inputs are what the mode says (checked on the forward
// transform), and synthesis inverts it.
TEST(SpecUtilsAnalysis, ChannelModesAndTheirInverses) {
    using Pair = std::function<std::pair<at::Tensor, at::Tensor>(const at::Tensor&, const at::Tensor&)>;
    struct Case {
        const char* name;
        std::string flags;
        bool v51;
        Pair expected;  // channel spectrograms from those of left and right
    };
    // stereo_n divides by 0.9375 = 1 − 0.25², and an unknown convert_channels name falls back to
    // plain stereo; the reverse case has no expected pair and is checked only on channel 0.
    const std::vector<Case> cases = {
        {"plain", "", false, [](auto& l, auto& r) { return std::pair{l, r}; }},
        {"mid_side", ", \"mid_side\": true", false,
         [](auto& l, auto& r) { return std::pair{(l + r) / 2, l - r}; }},
        {"mid_side_b2", ", \"mid_side_b2\": true", false,
         [](auto& l, auto& r) { return std::pair{r + l * 0.5, l - r * 0.5}; }},
        {"reverse first", ", \"reverse\": true, \"mid_side\": true", false, nullptr},
        {"v51 ignores old flags", ", \"mid_side\": true", true,
         [](auto& l, auto& r) { return std::pair{l, r}; }},
        {"mid_side_c", ", \"convert_channels\": \"mid_side_c\"", true,
         [](auto& l, auto& r) { return std::pair{l + r * 0.25, r - l * 0.25}; }},
        {"v51 mid_side", ", \"convert_channels\": \"mid_side\"", true,
         [](auto& l, auto& r) { return std::pair{(l + r) / 2, l - r}; }},
        {"stereo_n", ", \"convert_channels\": \"stereo_n\"", true,
         [](auto& l, auto& r) { return std::pair{(l + r * 0.25) / 0.9375, (r + l * 0.25) / 0.9375}; }},
        {"unknown conversion", ", \"convert_channels\": \"stereo_w\"", true,
         [](auto& l, auto& r) { return std::pair{l, r}; }},
    };
    // 640 samples are exactly 40 hops of 16.
    const at::Tensor wave = random_wave(640, 2);  // a multiple of the hop: nothing is cut
    const at::Tensor sl = dsp::stft(wave[0], 64, 16), sr = dsp::stft(wave[1], 64, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelParameters mp = one_band(c.flags);
        const at::Tensor spec = wave_to_spectrogram(wave, 16, 64, mp, 1, c.v51);
        if (c.expected) {
            const auto [a, b] = c.expected(sl, sr);
            EXPECT_LT(test::rel_error(spec[0], a), 1e-5);
            EXPECT_LT(test::rel_error(spec[1], b), 1e-5);
        } else {
            // With reverse set, channel 0 is the transform of the time-flipped wave.
            EXPECT_LT(test::rel_error(spec[0], dsp::stft(wave[0].flip(0), 64, 16)), 1e-5);
        }
        // Each mode's synthesis must undo its own mixing and return the original length and
        // samples.
        const at::Tensor back = spectrogram_to_wave(spec, 16, mp, 1, c.v51);
        ASSERT_EQ(back.sizes(), wave.sizes());
        EXPECT_LT((back - wave).abs().max().item<double>(), 2e-5);
    }
}

// ---- combination -------------------------------------------------------------------------

TEST(SpecUtilsCombine, CropWindowsStackAndTooMuchBins) {
    // Band 1 keeps rows 0 to 199 and band 2 rows 50 to 399, 200 + 350 = 550 rows in all, which
    // must not exceed bins.
    auto two_bands = [](std::int64_t bins) {
        return ModelParameters::from_text(
            "{\"bins\": " + std::to_string(bins) + ", \"sr\": 44100, \"pre_filter_start\": 0, "
            "\"pre_filter_stop\": 0, \"band\": {"
            "\"1\": {\"sr\": 22050, \"hl\": 8, \"n_fft\": 800, \"crop_start\": 0, \"crop_stop\": 200},"
            "\"2\": {\"sr\": 44100, \"hl\": 16, \"n_fft\": 800, \"crop_start\": 50, \"crop_stop\": 400}}}",
            "two bands");
    };
    at::manual_seed(4);
    std::map<std::int64_t, at::Tensor> specs{{1, at::randn({2, 401, 7}, at::kComplexFloat)},
                                             {2, at::randn({2, 401, 6}, at::kComplexFloat)}};
    const at::Tensor c = combine_spectrograms(specs, two_bands(550));
    // 551 rows are bins + 1; band 1 has 7 frames and band 2 has 6, and the shorter count wins.
    ASSERT_EQ(c.sizes(), (std::vector<std::int64_t>{2, 551, 6}));  // the smaller frame count
    EXPECT_TRUE(c.narrow(1, 0, 200).equal(specs[1].narrow(1, 0, 200).narrow(2, 0, 6)));
    EXPECT_TRUE(c.narrow(1, 200, 350).equal(specs[2].narrow(1, 50, 350)));
    // The top row, beyond every band's crop, stays zero.
    EXPECT_EQ(c[0][550].abs().max().item<float>(), 0.0f);
    // With bins = 549 the 550 cropped rows no longer fit.
    EXPECT_EQ(error_of<ConfigError>([&] { combine_spectrograms(specs, two_bands(549)); }), "Too much bins");
    specs.erase(2);
    // A band named in the parameters but missing from the map is refused.
    EXPECT_THROW(combine_spectrograms(specs, two_bands(550)), InvalidInputError);
}

TEST(SpecUtilsCombine, PreFilterPerGeneration) {
    // bins 40 and a pre-filter over rows 30 to 36; with 2 bands the crops are rows 0 to 20 and 20
    // to 40, with 1 band rows 0 to 40, each band having 65 rows from n_fft 128.
    auto set = [](int bands) {
        std::string text = "{\"bins\": 40, \"sr\": 44100, \"pre_filter_start\": 30, \"pre_filter_stop\": 36, \"band\": {";
        for (int d = 1; d <= bands; ++d)
            text += std::string(d > 1 ? "," : "") + "\"" + std::to_string(d) + "\": {\"n_fft\": 128, \"crop_start\": " +
                    std::to_string((d - 1) * 20) + ", \"crop_stop\": " + std::to_string(d * 40 / bands) + "}";
        return ModelParameters::from_text(text + "}}", "pre-filter set");
    };
    // All-ones spectrograms, so the combined values are the gains themselves.
    auto ones = [](int bands) {
        std::map<std::int64_t, at::Tensor> m;
        for (int d = 1; d <= bands; ++d) m[d] = at::ones({2, 65, 2}, at::kComplexFloat);
        return m;
    };
    // Several bands, older generation: gains for rows 31..35 fall faster each row; rows 30
    // and 36 up keep 1.
    at::Tensor c = combine_spectrograms(ones(2), set(2));
    // The window covers rows 29 to 37, so row 29 and rows 36 and 37 bracket the falling gains.
    expect_column(at::real(c[1]).select(1, 1).narrow(0, 29, 9),
                  {1, 1, 0.74989, 0.53088, 0.35862, 0.23542, 0.15269, 1, 1}, 1e-4);
    // One band: the stepwise low-pass (rows 30..35 ramp to 0, rows from 36 zero).
    c = combine_spectrograms(ones(1), set(1));
    // Steps of 1/6 over the six rows from 30, the same gain on every frame.
    expect_column(at::real(c[0]).select(1, 0).narrow(0, 29, 9),
                  {1, 5.0 / 6, 4.0 / 6, 3.0 / 6, 2.0 / 6, 1.0 / 6, 0, 0, 0}, 1e-6);
    // Newer generation: the linear mask (n = bins + 1) whatever the band count.
    c = combine_spectrograms(ones(2), set(2), /*is_v51_model=*/true);
    // The window from row 28 to 40 shows both the untouched rows below the ramp and zeros up to
    // the last of the 41 rows.
    expect_column(at::real(c[0]).select(1, 0).narrow(0, 28, 13),
                  {1, 1, 5.0 / 6, 4.0 / 6, 3.0 / 6, 2.0 / 6, 1.0 / 6, 0, 0, 0, 0, 0, 0}, 1e-6);
}

// ---- synthesis ---------------------------------------------------------------------------

TEST(SpecUtilsSynthesis, SingleBandRoundTripWithoutResampling) {
    // Crop [0, 32) of 33 rows, no pre-filter, no high-pass: only the Nyquist row is lost,
    // which a band-limited signal does not use (except where it starts and stops abruptly,
    // within one window of the ends).
    const ModelParameters mp = one_band("", 64, 16);
    // 800 samples give 51 frames at hop 16, and synthesis yields 16 · (51 − 1) = 800 samples.
    const std::int64_t n = 800;
    at::Tensor t = at::arange(n, at::kDouble) / 44100.0;
    at::Tensor wave = at::stack({at::sin(2 * std::numbers::pi * 1000 * t) * 0.5,
                                 at::sin(2 * std::numbers::pi * 3100 * t + 1.0) * 0.3})
                          .to(at::kFloat);
    const at::Tensor combined = combine_spectrograms({{1, wave_to_spectrogram(wave, 16, 64, mp, 1)}}, mp);
    const at::Tensor back = cmb_spectrogram_to_wave(combined, mp);
    ASSERT_EQ(back.sizes(), (std::vector<std::int64_t>{2, 16 * (combined.size(2) - 1)}));
    // One 64-sample window is skipped at each end, where the abrupt start and stop put energy into
    // the Nyquist row.
    EXPECT_LT((back - wave).narrow(1, 64, n - 128).abs().max().item<double>(), 1e-4);
}

TEST(SpecUtilsSynthesis, BandsOfUnequalFrameDurationFail) {
    // Band 1 lasts 8/11025 s per frame, band 2 16/44100 s: the partial sums cannot meet.
    const ModelParameters mp = ModelParameters::from_text(
        R"({"bins": 40, "sr": 44100, "pre_filter_start": 0, "pre_filter_stop": 0, "band": {
            "1": {"sr": 11025, "hl": 8, "n_fft": 64, "crop_start": 0, "crop_stop": 20, "lpf_start": 16,
                  "lpf_stop": 20, "hpf_start": -1, "hpf_stop": -1},
            "2": {"sr": 44100, "hl": 16, "n_fft": 64, "crop_start": 10, "crop_stop": 30, "lpf_start": 32,
                  "lpf_stop": 33, "hpf_start": 10, "hpf_stop": 7}}})",
        "unequal");
    at::manual_seed(5);
    // 8/11025 s equals 32/44100 s, twice band 2's 16/44100 s per frame.
    EXPECT_THROW(cmb_spectrogram_to_wave(at::randn({2, 41, 10}, at::kComplexFloat), mp), InvalidInputError);
}

// ---- against the numpy reference -----------------------------------------------------------

class CodecFixture : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(CodecFixture, MatchesReference) {
    // Each instance names a fixture set and says whether it is run as the newer generation.
    const auto [name, v51] = GetParam();
    const ModelParameters mp(kTarn / (std::string(name) + ".json"));
    auto io = test::read_snxr(kTarn / (std::string(name) + ".io.snxr"));
    const std::int64_t n = mp.band_count();

    // Analysis: lower bands resampled from the band above, one frame more than the top band
    // for this length; the combination keeps the top band's count.
    const auto bands = wave_to_band_spectrograms(io["wave"], mp, v51);
    const at::Tensor frames = io["frames"];
    // The fixture records the expected frame count per band, band d at index d − 1.
    for (std::int64_t d = 1; d <= n; ++d) EXPECT_EQ(bands.at(d).size(2), frames[d - 1].item<float>());
    EXPECT_EQ(bands.at(1).size(2), bands.at(n).size(2) + 1);
    const at::Tensor combined = combine_spectrograms(bands, mp, v51);
    EXPECT_LT(test::rel_error(combined, test::as_complex(io["combined"])), 1e-5);

    // Synthesis of a masked spectrogram.
    const at::Tensor spec_m = test::as_complex(io["spec_m"]);
    // Synthesis without high-end restoration: row count 0 and an empty high-end tensor.
    EXPECT_LT(test::rel_error(cmb_spectrogram_to_wave(spec_m, mp, 0, {}, v51), io["wave_out"]), 1e-5);

    // High end: both mirroring modes, then synthesis with the restored rows.
    const at::Tensor high = test::as_complex(io["high_end"]);
    const at::Tensor m1 = mirroring("mirroring", spec_m, high, mp);
    EXPECT_LT(test::rel_error(m1, test::as_complex(io["mirroring"])), 1e-5);
    // The mirrored magnitudes may not exceed those of the high end they came from.
    EXPECT_LE((m1.abs() - high.abs()).max().item<float>(), 1e-6f);  // never louder than the input
    EXPECT_LT(test::rel_error(mirroring("mirroring2", spec_m, high, mp), test::as_complex(io["mirroring2"])), 1e-5);
    // Passing the high end's row count and the mirrored result makes synthesis put those rows
    // back.
    const at::Tensor restored = cmb_spectrogram_to_wave(spec_m, mp, high.size(1), m1, v51);
    EXPECT_LT(test::rel_error(restored, io["wave_out_mirror"]), 1e-5);
    // Only the two mirroring modes above are accepted; any other name is refused.
    EXPECT_THROW(mirroring("mirroring3", spec_m, high, mp), InvalidInputError);
}

// Each instance is named after its fixture set, e.g.
// Sets/CodecFixture.MatchesReference/codec_4band_v51.
INSTANTIATE_TEST_SUITE_P(Sets, CodecFixture,
                         ::testing::Values(std::pair{"codec_2band_msb2", false},
                                           std::pair{"codec_4band_v51", true},
                                           std::pair{"codec_4band_ms", false}),
                         [](const auto& info) { return std::string(info.param.first); });

// The sets we ship: analysis and synthesis of a band-limited signal give it back (each band
// keeps its own frequency range; the ramps overlap-add to one across the band edges).
TEST(SpecUtilsShippedSets, AnalysisThenSynthesisKeepsAMidRangeSignal) {
    // The shipped parameter sets, found relative to the fixtures directory.
    const fs::path dir = fs::path(SONARIS_FIXTURES) / ".." / ".." / "data" / "lib_v5" / "tarn_network" / "modelparams";
    for (const auto& name : list_model_params(dir)) {
        SCOPED_TRACE(name);
        const ModelParameters mp(dir / (name + ".json"));
        // The signal runs at the top band's rate, and one second of samples is that rate.
        const double sr = static_cast<double>(mp.band(mp.band_count())["sr"].as_int());
        const std::int64_t n = static_cast<std::int64_t>(sr);  // one second
        at::Tensor t = at::arange(n, at::kDouble) / sr;
        const at::Tensor wave = at::stack({at::sin(2 * std::numbers::pi * 440 * t) * 0.5,
                                           at::sin(2 * std::numbers::pi * 6000 * t) * 0.3})
                                    .to(at::kFloat);
        for (bool v51 : {false, true}) {
            const at::Tensor combined = combine_spectrograms(wave_to_band_spectrograms(wave, mp, v51), mp, v51);
            // Every shipped set must combine to exactly bins + 1 rows in both generations.
            ASSERT_EQ(combined.size(1), mp.bins() + 1);
            const at::Tensor back = cmb_spectrogram_to_wave(combined, mp, 0, {}, v51);
            // Away from the ends (the resamplers' edges), the signal is back within 1 %.
            const std::int64_t m = std::min(back.size(1), n) - 8192;
            const double err = (back.narrow(1, 4096, m - 4096) - wave.narrow(1, 4096, m - 4096)).abs().max().item<double>();
            EXPECT_LT(err, 0.01) << (v51 ? "newer" : "older") << " generation";
        }
    }
}
