/*
 * Converts stereo waves to and from the stacked multi-band complex spectrograms a band-split model
 * set describes. Analysis starts at the top band's rate, resamples the wave down band by band,
 * takes each band's STFT with the set's channel transform, and combine_spectrograms crops and
 * stacks the bands low band first before a pre-filter roll-off. Synthesis reverses this: it cuts
 * each band's rows back out, applies its edge ramps, inverts the STFT and the channel transform,
 * then sums and resamples upward. The is_v51_model flag chooses per-band convert_channels modes
 * with linear masks over set-wide flags with stepwise ramps.
 */
#include "dsp/spec_utils.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <complex>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/constants.h"
#include "core/errors.h"
#include "dsp/stft.h"
#include "dsp/wave_utils.h"

#if defined(__APPLE__)
#include <sys/utsname.h>
#endif

namespace snx::dsp {

namespace {

// Formats sizes as "(a, b, c)" for error messages; a 0-D tensor gives "()".
std::string shape_text(const at::Tensor& t) {
    std::string s = "(";
    for (std::int64_t i = 0; i < t.dim(); ++i) s += (i ? ", " : "") + std::to_string(t.size(i));
    return s + ")";
}

// Reads keys every band is expected to carry as integers: crop bounds, n_fft, hl, sr and the ramp
// bounds.
std::int64_t band_int(const ModelParameters& mp, std::int64_t band, std::string_view key) {
    return mp.band(band).at(key).as_int();
}

// The top band's high-pass start: sets as shipped leave the keys out, or give -1, when the
// top band is not high-passed.
std::int64_t top_band_hpf_start(const ModelParameters& mp, std::int64_t band) {
    const ParamValue& b = mp.band(band);
    // A missing or null key gives 0, and both 0 and -1 fail the caller's > 0 test, so neither
    // high-passes.
    return b.contains("hpf_start") && !b.at("hpf_start").is_null() ? b.at("hpf_start").as_int() : 0;
}

// A channel flag of the set; files written by hand sometimes use 0/1 for false/true.
bool flag(const ModelParameters& mp, std::string_view key) {
    if (!mp.param.contains(key)) return false;
    const ParamValue& v = mp.param.at(key);
    if (v.is_bool()) return v.as_bool();
    // Any nonzero number counts as true, so 1 and 1.0 both enable the flag; strings and other
    // types count as false.
    if (v.is_number()) return v.as_double() != 0.0;
    return false;
}

// Gives an empty string when the key is absent or not a string, so callers comparing mode names
// fall through to their default branch.
std::string band_text(const ModelParameters& mp, std::int64_t band, std::string_view key) {
    const ParamValue& b = mp.band(band);
    if (!b.contains(key) || !b.at(key).is_string()) return {};
    return b.at(key).as_string();
}

// A 1-D wave as two identical channels; a two-channel wave as float32.
at::Tensor stereo(const at::Tensor& wave) {
    if (!wave.defined() || wave.dim() < 1 || wave.dim() > 2)
        throw InvalidInputError("A wave must have one or two dimensions, not " +
                                (wave.defined() ? shape_text(wave) : std::string("none")));
    at::Tensor w = wave.to(at::kFloat);
    // A 1-D wave of L samples becomes 2 × L by stacking; a 1 × L wave becomes 2 × L by
    // concatenating along dim 0.
    if (w.dim() == 1) return at::stack({w, w});
    if (w.size(0) == 1) return at::cat({w, w});
    if (w.size(0) != 2)
        throw InvalidInputError("Expected a two-channel wave, got shape " + shape_text(wave));
    return w;
}

void check_spec(const at::Tensor& spec, const char* what) {
    // The spectrogram must be complex with three dimensions and exactly two channels; `what` names
    // the caller in the message.
    if (!spec.defined() || spec.dim() != 3 || spec.size(0) != 2 || !spec.is_complex())
        throw InvalidInputError(std::string(what) + " must be a complex 2 × bins × frames spectrogram, got " +
                                (spec.defined() ? shape_text(spec) : std::string("none")));
}

// Resamples unless the rates are equal (then the wave passes unchanged, as the cascade's
// lengths rely on).
at::Tensor resample_band(const at::Tensor& wave, std::int64_t sr_in, std::int64_t sr_out,
                         std::string_view method) {
    // Equal rates return the input tensor itself, so the lengths the synthesis sum compares stay
    // exact.
    if (sr_in == sr_out) return wave;
    return resample(wave, static_cast<double>(sr_in), static_cast<double>(sr_out), method);
}

bool macos_arm() {
#if defined(__APPLE__)
    struct utsname u{};
    // A failed uname call counts as not ARM, which selects the non-ARM resamplers.
    return uname(&u) == 0 && is_arm_processor(u.machine, std::string("macOS-") + u.release + "-" + u.machine);
#else
    return false;
#endif
}

// Ramp gains of the stepwise filters: 1 − k/steps for k = 1 .. count.
std::vector<double> step_gains(std::int64_t count, std::int64_t steps) {
    // Gains go 1 − 1/steps, 1 − 2/steps, and so on; count 4 with steps 4 gives 0.75, 0.5, 0.25, 0,
    // and count 0 gives an empty vector.
    std::vector<double> g(static_cast<std::size_t>(count));
    double v = 1.0;
    for (auto& x : g) {
        v -= 1.0 / static_cast<double>(steps);
        x = v;
    }
    return g;
}

// rows [first, first + gains.size()) of spec multiplied by the gains (one per row).
void scale_rows(at::Tensor& spec, std::int64_t first, const std::vector<double>& gains, bool descending) {
    if (gains.empty()) return;
    const auto n = static_cast<std::int64_t>(gains.size());
    std::vector<float> g(gains.size());
    for (std::size_t i = 0; i < gains.size(); ++i)
        g[i] = static_cast<float>(descending ? gains[gains.size() - 1 - i] : gains[i]);
    // An n × 1 column on the spectrogram's device broadcasts over the frames; narrow returns a
    // view, so mul_ changes spec itself.
    at::Tensor col = at::tensor(g, at::TensorOptions().dtype(at::kFloat)).to(spec.device()).view({n, 1});
    at::Tensor rows = spec.narrow(-2, first, n);
    rows.mul_(col);
}


}  // namespace

// ---- analysis ---------------------------------------------------------------------------

at::Tensor convert_channels(const at::Tensor& spec, const ModelParameters& mp, std::int64_t band) {
    // Example for mid_side: channels (3, 1) become (2, 2), and synthesis_channels maps them back
    // as 2 + 2/2 = 3 and 2 − 2/2 = 1. An empty or unknown mode returns spec unchanged.
    check_spec(spec, "convert_channels");
    const std::string mode = band_text(mp, band, "convert_channels");
    const at::Tensor s0 = spec[0], s1 = spec[1];
    if (mode == "mid_side_c") return at::stack({s0 + s1 * 0.25, s1 - s0 * 0.25});
    if (mode == "mid_side") return at::stack({(s0 + s1) / 2, s0 - s1});
    if (mode == "stereo_n") return at::stack({(s0 + s1 * 0.25) / 0.9375, (s1 + s0 * 0.25) / 0.9375});
    return spec;
}

// True only for sets that are not v5.1 and carry a true reverse flag.
bool is_time_reversed(const ModelParameters& mp, bool is_v51_model) { return !is_v51_model && flag(mp, "reverse"); }

// For v5.1 sets both channels pass unchanged here and convert_channels transforms the spectrogram
// instead; otherwise reverse wins over mid_side, which wins over mid_side_b2.
at::Tensor analysis_channels(const at::Tensor& wave, const ModelParameters& mp, bool is_v51_model) {
    const at::Tensor w = stereo(wave);
    at::Tensor a = w[0], b = w[1];
    if (!is_v51_model) {
        if (flag(mp, "reverse")) {
            a = a.flip(0);
            b = b.flip(0);
        } else if (flag(mp, "mid_side")) {
            at::Tensor m = (w[0] + w[1]) / 2;
            b = w[0] - w[1];
            a = m;
        } else if (flag(mp, "mid_side_b2")) {
            // For inputs L, R the pair is (R + 0.5·L, L − 0.5·R); synthesis_channels undoes it
            // with r/1.25 + 0.4·l = L and l/1.25 − 0.4·r = R.
            a = w[1] + w[0] * 0.5;
            b = w[0] - w[1] * 0.5;
        }
    }
    return at::stack({a, b});
}

at::Tensor wave_to_spectrogram(const at::Tensor& wave, std::int64_t hop_length, std::int64_t n_fft,
                               const ModelParameters& mp, std::int64_t band, bool is_v51_model) {
    // The STFT sees the channels already reversed or mid/side converted, so synthesis must undo
    // the same transform after its inverse STFT.
    at::Tensor spec = dsp::stft(analysis_channels(wave, mp, is_v51_model), n_fft, hop_length);
    if (is_v51_model) spec = convert_channels(spec, mp, band);
    return spec;
}

at::Tensor combine_spectrograms(const std::map<std::int64_t, at::Tensor>& specs, const ModelParameters& mp,
                                bool is_v51_model) {
    const std::int64_t n_bands = mp.band_count();
    const std::int64_t bins = mp.bins();
    // The combined spectrogram takes the shortest band's frame count, so every band can be trimmed
    // to it.
    std::int64_t frames = -1;
    std::int64_t total = 0;
    for (std::int64_t d = 1; d <= n_bands; ++d) {
        auto it = specs.find(d);
        if (it == specs.end())
            throw InvalidInputError("No spectrogram for band " + std::to_string(d) + " of " +
                                    std::to_string(n_bands));
        check_spec(it->second, "A band spectrogram");
        frames = frames < 0 ? it->second.size(2) : std::min(frames, it->second.size(2));
        const std::int64_t start = band_int(mp, d, "crop_start"), stop = band_int(mp, d, "crop_stop");
        if (start < 0 || stop < start || stop > it->second.size(1))
            throw ConfigError("Band " + std::to_string(d) + " crops rows [" + std::to_string(start) + ", " +
                              std::to_string(stop) + ") of a spectrogram of " +
                              std::to_string(it->second.size(1)) + " rows");
        total += stop - start;
    }
    // Rows beyond the stacked total keep the zeros they start with, and row bins always stays zero
    // because out has bins + 1 rows.
    if (total > bins) throw ConfigError("Too much bins");

    const at::Tensor& first = specs.begin()->second;
    at::Tensor out = at::zeros({2, bins + 1, frames}, first.options().dtype(at::kComplexFloat));
    std::int64_t offset = 0;
    for (std::int64_t d = 1; d <= n_bands; ++d) {
        const std::int64_t start = band_int(mp, d, "crop_start"), stop = band_int(mp, d, "crop_stop");
        const std::int64_t h = stop - start;
        // Band d's rows [start, stop) land at [offset, offset + h); with band 1 cropped to 0..100
        // and band 2 to 20..80, they fill rows 0..99 and 100..159.
        out.narrow(1, offset, h).copy_(specs.at(d).narrow(1, start, h).narrow(2, 0, frames));
        offset += h;
    }

    // A pre_filter_start of 0 or less leaves the combined spectrogram unfiltered.
    const std::int64_t pf_start = mp.param.at("pre_filter_start").as_int();
    if (pf_start > 0) {
        const std::int64_t pf_stop = mp.param.at("pre_filter_stop").as_int();
        if (is_v51_model) {
            out.mul_(get_lp_filter_mask(bins + 1, pf_start, pf_stop).to(out.device()));
        } else if (n_bands == 1) {
            fft_lp_filter(out, pf_start, pf_stop);
        } else {
            // Stepwise roll-off whose gain falls faster as it goes: g = 10^(−k·(3.5 − g_prev)/20).
            const std::int64_t first_row = pf_start + 1;
            const std::int64_t last_row = pf_stop - 1;
            // The last scaled row must exist among the bins + 1 rows of out.
            if (last_row > bins)
                throw ConfigError("pre_filter_stop " + std::to_string(pf_stop) + " lies beyond the " +
                                  std::to_string(bins + 1) + " rows of the combined spectrogram");
            std::vector<double> gains;
            double gp = 1.0;
            for (std::int64_t b = first_row; b <= last_row; ++b) {
                const double g = std::pow(10.0, -static_cast<double>(b - pf_start) * (3.5 - gp) / 20.0);
                gp = g;
                gains.push_back(g);
            }
            // When pf_stop is at most pf_start + 1 there are no rows to scale.
            if (first_row <= last_row) scale_rows(out, first_row, gains, false);
        }
    }
    return out;
}

// ---- edge filters -----------------------------------------------------------------------

at::Tensor get_lp_filter_mask(std::int64_t n, std::int64_t bin_start, std::int64_t bin_stop) {
    // Rows 0 to bin_start − 2 keep 1, rows bin_start − 1 to bin_stop − 1 fall linearly from 1 to
    // 0, later rows are 0; n 8, start 3, stop 6 gives 1, 1, 1, 2/3, 1/3, 0, 0, 0.
    if (bin_start < 1 || bin_stop < bin_start || bin_stop > n)
        throw ConfigError("Low-pass ramp " + std::to_string(bin_start) + ".." + std::to_string(bin_stop) +
                          " does not fit " + std::to_string(n) + " rows");
    std::vector<float> m(static_cast<std::size_t>(n), 0.0f);
    for (std::int64_t r = 0; r < bin_start - 1; ++r) m[std::size_t(r)] = 1.0f;
    const std::int64_t count = bin_stop - bin_start + 1;
    for (std::int64_t k = 0; k < count; ++k)
        m[std::size_t(bin_start - 1 + k)] =
            count == 1 ? 1.0f : static_cast<float>(1.0 - static_cast<double>(k) / static_cast<double>(count - 1));
    return at::tensor(m, at::kFloat).view({n, 1});
}

// Rows 0 to bin_stop are 0, rows bin_stop + 1 to bin_start + 1 rise linearly from 0 to 1, later
// rows are 1; n 8, start 4, stop 1 gives 0, 0, 0, 1/3, 2/3, 1, 1, 1, and bin_stop −1 zeroes no
// row.
at::Tensor get_hp_filter_mask(std::int64_t n, std::int64_t bin_start, std::int64_t bin_stop) {
    if (bin_stop < -1 || bin_start < bin_stop || bin_start + 2 > n)
        throw ConfigError("High-pass ramp " + std::to_string(bin_start) + ".." + std::to_string(bin_stop) +
                          " does not fit " + std::to_string(n) + " rows");
    std::vector<float> m(static_cast<std::size_t>(n), 1.0f);
    for (std::int64_t r = 0; r <= bin_stop; ++r) m[std::size_t(r)] = 0.0f;
    const std::int64_t count = bin_start - bin_stop + 1;
    for (std::int64_t k = 0; k < count; ++k)
        m[std::size_t(bin_stop + 1 + k)] =
            count == 1 ? 0.0f : static_cast<float>(static_cast<double>(k) / static_cast<double>(count - 1));
    return at::tensor(m, at::kFloat).view({n, 1});
}

// Rows below bin_start are untouched, rows bin_start to bin_stop − 1 take the step gains and rows
// from bin_stop on are zeroed; start 10, stop 14 scales rows 10 to 13 by 0.75, 0.5, 0.25, 0.
at::Tensor& fft_lp_filter(at::Tensor& spec, std::int64_t bin_start, std::int64_t bin_stop) {
    const std::int64_t rows = spec.size(-2);
    if (bin_start < 0 || bin_stop < bin_start || bin_stop > rows)
        throw ConfigError("Low-pass ramp " + std::to_string(bin_start) + ".." + std::to_string(bin_stop) +
                          " does not fit " + std::to_string(rows) + " rows");
    scale_rows(spec, bin_start, step_gains(bin_stop - bin_start, bin_stop - bin_start), false);
    if (bin_stop < rows) spec.narrow(-2, bin_stop, rows - bin_stop).zero_();
    return spec;
}

// Rows above bin_start are untouched; start 5, stop 1 zeroes rows 0 and 1 and scales rows 2 to 5
// by 0, 0.25, 0.5, 0.75.
at::Tensor& fft_hp_filter(at::Tensor& spec, std::int64_t bin_start, std::int64_t bin_stop) {
    const std::int64_t rows = spec.size(-2);
    if (bin_stop < -1 || bin_start < bin_stop || bin_start >= rows)
        throw ConfigError("High-pass ramp " + std::to_string(bin_start) + ".." + std::to_string(bin_stop) +
                          " does not fit " + std::to_string(rows) + " rows");
    // Rows bin_start, bin_start − 1, .. bin_stop + 1 take the gains in that order.
    scale_rows(spec, bin_stop + 1, step_gains(bin_start - bin_stop, bin_start - bin_stop), true);
    if (bin_stop >= 0) spec.narrow(-2, 0, bin_stop + 1).zero_();
    return spec;
}

// ---- synthesis --------------------------------------------------------------------------

at::Tensor spectrogram_to_wave(const at::Tensor& spec, std::int64_t hop_length, const ModelParameters& mp,
                               std::int64_t band, bool is_v51_model) {
    // The inverse STFT comes first, then the channel transform applied during analysis is undone
    // on the wave.
    check_spec(spec, "spectrogram_to_wave");
    return synthesis_channels(dsp::istft(spec, hop_length), mp, band, is_v51_model);
}

// The wave is 2 × samples. For v5.1 sets the band's convert_channels mode is inverted; otherwise
// the set flags are inverted in the same order of precedence analysis used.
at::Tensor synthesis_channels(const at::Tensor& w, const ModelParameters& mp, std::int64_t band, bool is_v51_model) {
    const at::Tensor l = w[0], r = w[1];
    if (is_v51_model) {
        const std::string mode = band_text(mp, band, "convert_channels");
        // With l = a + 0.25·b and r = b − 0.25·a, l/1.0625 − r/4.25 gives back a and r/1.0625 +
        // l/4.25 gives back b.
        if (mode == "mid_side_c") return at::stack({l / 1.0625 - r / 4.25, r / 1.0625 + l / 4.25});
        if (mode == "mid_side") return at::stack({l + r / 2, l - r / 2});
        if (mode == "stereo_n") return at::stack({l - r * 0.25, r - l * 0.25});
        return w;
    }
    // Flipping along dim 1 reverses time again, restoring the order analysis reversed.
    if (flag(mp, "reverse")) return w.flip(1);
    if (flag(mp, "mid_side")) return at::stack({l + r / 2, l - r / 2});
    if (flag(mp, "mid_side_b2")) return at::stack({r / 1.25 + l * 0.4, l / 1.25 - r * 0.4});
    return w;
}

// Checks every band before any is rebuilt, so the narrows in synthesis_band_spectrogram stay
// inside both the band's n_fft/2 + 1 rows and the combined rows.
void check_synthesis_bands(const ModelParameters& mp, std::int64_t combined_rows) {
    std::int64_t offset = 0;
    for (std::int64_t d = 1; d <= mp.band_count(); ++d) {
        const std::int64_t n_fft = band_int(mp, d, "n_fft");
        const std::int64_t start = band_int(mp, d, "crop_start"), stop = band_int(mp, d, "crop_stop");
        const std::int64_t h = stop - start;
        if (start < 0 || h < 0 || stop > n_fft / 2 + 1 || offset + h > combined_rows)
            throw ConfigError("Band " + std::to_string(d) + " rows [" + std::to_string(start) + ", " +
                              std::to_string(stop) + ") do not fit the combined spectrogram");
        offset += h;
    }
}

at::Tensor synthesis_band_spectrogram(const at::Tensor& spec_m, const ModelParameters& mp, std::int64_t d,
                                      std::int64_t extra_bins_h, const at::Tensor& extra_bins, bool is_v51_model) {
    const std::int64_t n_bands = mp.band_count();
    const std::int64_t frames = spec_m.size(2);
    std::int64_t offset = 0;
    // The offset sums the lower bands' heights, the same stacking combine_spectrograms used.
    for (std::int64_t b = 1; b < d; ++b) offset += band_int(mp, b, "crop_stop") - band_int(mp, b, "crop_start");
    const std::int64_t n_fft = band_int(mp, d, "n_fft");
    const std::int64_t start = band_int(mp, d, "crop_start"), stop = band_int(mp, d, "crop_stop");
    const std::int64_t h = stop - start;
    const std::int64_t rows = n_fft / 2 + 1;
    // Rows outside the band's crop stay zero in the rebuilt full-size band spectrogram.
    at::Tensor spec_s = at::zeros({2, rows, frames}, spec_m.options());
    spec_s.narrow(1, start, h).copy_(spec_m.narrow(1, offset, h));

    // Each ramp key is read only by the band that applies that ramp: band 1 is never
    // high-passed and the top band never low-passed, and real sets leave those keys out.
    auto high_pass = [&] {
        // hpf_stop − 1 is passed as bin_stop, so rows up to and including hpf_stop − 1 are zeroed.
        const std::int64_t hpf_start = band_int(mp, d, "hpf_start");
        const std::int64_t hpf_stop = band_int(mp, d, "hpf_stop");
        if (is_v51_model)
            spec_s.mul_(get_hp_filter_mask(rows, hpf_start, hpf_stop - 1).to(spec_s.device()));
        else
            fft_hp_filter(spec_s, hpf_start, hpf_stop - 1);
    };
    auto low_pass = [&] {
        const std::int64_t lpf_start = band_int(mp, d, "lpf_start"), lpf_stop = band_int(mp, d, "lpf_stop");
        if (is_v51_model)
            spec_s.mul_(get_lp_filter_mask(rows, lpf_start, lpf_stop).to(spec_s.device()));
        else
            fft_lp_filter(spec_s, lpf_start, lpf_stop);
    };

    // The top band takes the extra rows and an optional high-pass, band 1 only a low-pass, middle
    // bands a high-pass then a low-pass.
    if (d == n_bands) {
        if (extra_bins_h > 0) {
            const std::int64_t max_bin = n_fft / 2;
            if (!extra_bins.defined() || extra_bins.dim() != 3 || extra_bins.size(0) != 2 ||
                extra_bins.size(1) < extra_bins_h || extra_bins.size(2) < frames || extra_bins_h > max_bin)
                throw InvalidInputError("Extra high-end rows of shape " +
                                        (extra_bins.defined() ? shape_text(extra_bins) : std::string("none")) +
                                        " do not fit " + std::to_string(extra_bins_h) + " rows × " +
                                        std::to_string(frames) + " frames");
            // The extra rows fill [n_fft/2 − h, n_fft/2), just below the last row, over what the
            // crop copied there; n_fft 2048 and h 100 fill rows 924 to 1023.
            spec_s.narrow(1, max_bin - extra_bins_h, extra_bins_h)
                .copy_(extra_bins.narrow(1, 0, extra_bins_h).narrow(2, 0, frames));
        }
        if (top_band_hpf_start(mp, d) > 0) high_pass();
    } else if (d == 1) {
        low_pass();
    } else {
        high_pass();
        low_pass();
    }
    return spec_s;
}

at::Tensor cmb_spectrogram_to_wave(const at::Tensor& spec_m, const ModelParameters& mp,
                                   std::int64_t extra_bins_h, const at::Tensor& extra_bins,
                                   bool is_v51_model) {
    check_spec(spec_m, "cmb_spectrogram_to_wave");
    const std::int64_t n_bands = mp.band_count();
    // One resampling method serves every upward step of this synthesis.
    const std::string method = wav_resolution();
    check_synthesis_bands(mp, spec_m.size(1));
    at::Tensor wave;

    // Bands are summed sample for sample, so a length mismatch after resampling is reported
    // instead of broadcast.
    auto add = [](const at::Tensor& a, const at::Tensor& b, std::int64_t d) {
        if (a.sizes() != b.sizes())
            throw InvalidInputError("Band " + std::to_string(d) + " rebuilds " + shape_text(b) +
                                    " samples where the lower bands give " + shape_text(a) +
                                    " (the bands' frame durations differ)");
        return a + b;
    };

    for (std::int64_t d = 1; d <= n_bands; ++d) {
        const at::Tensor spec_s = synthesis_band_spectrogram(spec_m, mp, d, extra_bins_h, extra_bins, is_v51_model);
        const std::int64_t hl = band_int(mp, d, "hl");
        at::Tensor part = spectrogram_to_wave(spec_s, hl, mp, d, is_v51_model);
        if (d == n_bands) {
            // The top band's part is added without resampling, so the result is at the top band's
            // rate.
            wave = n_bands == 1 ? part : add(wave, part, d);
        } else {
            const std::int64_t sr = band_int(mp, d, "sr"), sr_next = band_int(mp, d + 1, "sr");
            // Band 1's part starts the running sum; each sum is resampled from this band's rate to
            // the next band's before the next part is added.
            wave = resample_band(d == 1 ? part : add(wave, part, d), sr, sr_next, method);
        }
    }
    return wave;
}

// ---- high end, helpers ------------------------------------------------------------------

namespace {

// Runs f(i) for i in [0, n) over the intra-op threads; every element's value is independent
// of the split.
template <class F>
void for_each_element(std::int64_t n, F f) {
    // Chunks of at least 16384 elements; f must write only element i, since chunks run
    // concurrently.
    at::parallel_for(0, n, 16384, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) f(i);
    });
}

using cfloat = c10::complex<float>;

// hypot avoids the overflow and underflow of squaring each part.
float magnitude_of(cfloat c) { return std::hypot(c.real(), c.imag()); }
cfloat polar_of(float m, float p) { return cfloat(m * std::cos(p), m * std::sin(p)); }

}  // namespace

at::Tensor mirroring(std::string_view mode, const at::Tensor& spec_m, const at::Tensor& input_high_end,
                     const ModelParameters& mp) {
    check_spec(spec_m, "mirroring");
    check_spec(input_high_end, "The input high end");
    if (mode != "mirroring" && mode != "mirroring2")
        throw InvalidInputError("Unknown high-end mode \"" + std::string(mode) + "\"");
    const std::int64_t h = input_high_end.size(1);
    const std::int64_t p = mp.param.at("pre_filter_start").as_int();
    // The source rows are the h rows just below p − 10.
    const std::int64_t first = p - 10 - h;
    if (first < 0 || p - 10 > spec_m.size(1))
        throw ConfigError("Mirroring needs rows [" + std::to_string(first) + ", " + std::to_string(p - 10) +
                          ") of a combined spectrogram of " + std::to_string(spec_m.size(1)) + " rows");
    const std::int64_t frames = std::min(spec_m.size(2), input_high_end.size(2));
    const at::Tensor in = input_high_end.narrow(2, 0, frames).to(at::kCPU, at::kComplexFloat).contiguous();
    // rows first + h − 1 down to first: the mirror image of the rows below the cut
    const at::Tensor src = spec_m.narrow(1, first, h).narrow(2, 0, frames).flip(1).to(at::kCPU, at::kComplexFloat).contiguous();
    at::Tensor out = at::empty_like(in);
    const cfloat* x = in.data_ptr<cfloat>();
    const cfloat* m = src.data_ptr<cfloat>();
    cfloat* y = out.data_ptr<cfloat>();
    // "mirroring" keeps the input phase with the mirror's magnitude; "mirroring2" scales the input
    // by 1.7 times the mirror's magnitude.
    const bool with_phase = mode == "mirroring";
    for_each_element(in.numel(), [&](std::int64_t i) {
        const float mirror = magnitude_of(m[i]);
        const cfloat candidate =
            with_phase ? polar_of(mirror, std::atan2(x[i].imag(), x[i].real()))
                       : cfloat(mirror * (x[i].real() * 1.7f), mirror * (x[i].imag() * 1.7f));
        // Each element keeps whichever of input and candidate has the smaller magnitude; a tie
        // keeps the input.
        y[i] = magnitude_of(x[i]) <= magnitude_of(candidate) ? x[i] : candidate;
    });
    return out.to(spec_m.device());
}

// Splits a spectrogram into magnitude and atan2 phase in (−π, π] on the CPU; polar rebuilds the
// complex values, and both results go back to the input's device.
std::pair<at::Tensor, at::Tensor> preprocess(const at::Tensor& X_spec) {
    const at::Tensor x = X_spec.to(at::kCPU, at::kComplexFloat).contiguous();
    at::Tensor mag = at::empty(x.sizes(), x.options().dtype(at::kFloat));
    at::Tensor phase = at::empty(x.sizes(), x.options().dtype(at::kFloat));
    const cfloat* c = x.data_ptr<cfloat>();
    float* m = mag.data_ptr<float>();
    float* p = phase.data_ptr<float>();
    for_each_element(x.numel(), [&](std::int64_t i) {
        m[i] = magnitude_of(c[i]);
        p[i] = std::atan2(c[i].imag(), c[i].real());
    });
    return {mag.to(X_spec.device()), phase.to(X_spec.device())};
}

at::Tensor magnitude(const at::Tensor& spec) {
    const at::Tensor x = spec.to(at::kCPU, at::kComplexFloat).contiguous();
    at::Tensor mag = at::empty(x.sizes(), x.options().dtype(at::kFloat));
    const cfloat* c = x.data_ptr<cfloat>();
    float* m = mag.data_ptr<float>();
    for_each_element(x.numel(), [&](std::int64_t i) { m[i] = magnitude_of(c[i]); });
    return mag.to(spec.device());
}

// Inverse of preprocess's split; the shapes must match element for element, and the result goes to
// the magnitude's device.
at::Tensor polar(const at::Tensor& magnitude, const at::Tensor& phase) {
    const at::Tensor m = magnitude.to(at::kCPU, at::kFloat).contiguous();
    const at::Tensor p = phase.to(at::kCPU, at::kFloat).contiguous();
    if (m.sizes() != p.sizes()) throw InvalidInputError("polar: magnitude and phase differ in shape");
    at::Tensor out = at::empty(m.sizes(), m.options().dtype(at::kComplexFloat));
    const float* a = m.data_ptr<float>();
    const float* b = p.data_ptr<float>();
    cfloat* y = out.data_ptr<cfloat>();
    for_each_element(m.numel(), [&](std::int64_t i) { y[i] = polar_of(a[i], b[i]); });
    return out.to(magnitude.device());
}

void pow_rows(at::Tensor& x, std::int64_t first_row, std::int64_t rows, double exponent) {
    if (x.dim() != 2 || x.scalar_type() != at::kFloat || !x.is_contiguous() || !x.device().is_cpu())
        throw InvalidInputError("pow_rows takes a contiguous float32 rows × frames tensor on the CPU");
    const std::int64_t frames = x.size(1);
    // Rows are contiguous, so row first_row starts first_row · frames floats into the buffer; the
    // rows are raised to the power in place.
    float* d = x.data_ptr<float>() + first_row * frames;
    const auto e = static_cast<float>(exponent);
    for_each_element(rows * frames, [&](std::int64_t i) { d[i] = std::pow(d[i], e); });
}

// left + width + right is a multiple of roi_size plus 2·offset; width 1000, cropsize 256, offset
// 32 give roi 192, right 192 − 40 + 32 = 184 and 1216 frames in all.
Padding make_padding(std::int64_t width, std::int64_t cropsize, std::int64_t offset) {
    Padding p;
    p.left = offset;
    p.roi_size = cropsize - 2 * offset;
    if (p.roi_size == 0) p.roi_size = cropsize;
    if (p.roi_size <= 0 || width < 0)
        throw InvalidInputError("A window of " + std::to_string(cropsize) + " frames is too small for an offset of " +
                                std::to_string(offset) + " frames");
    // A width already a multiple of roi_size still gets a full roi_size of right padding.
    p.right = p.roi_size - width % p.roi_size + p.left;
    return p;
}

at::Tensor crop_center(const at::Tensor& h1, std::int64_t width) {
    if (!h1.defined() || h1.dim() != 4)
        throw InvalidInputError("crop_center expects a 4-D tensor, got " +
                                (h1.defined() ? shape_text(h1) : std::string("none")));
    const std::int64_t w1 = h1.size(3);
    if (w1 == width) return h1;
    if (w1 < width) throw InvalidInputError("h1_shape[3] must be greater than h2_shape[3]");
    // The start rounds down, so an odd surplus drops one more frame on the right; 10 frames
    // cropped to 7 keep frames 1 to 7.
    return h1.narrow(3, (w1 - width) / 2, width);
}

at::Tensor crop_center(const at::Tensor& h1, const at::Tensor& h2) {
    if (!h2.defined() || h2.dim() != 4)
        throw InvalidInputError("crop_center expects a 4-D tensor, got " +
                                (h2.defined() ? shape_text(h2) : std::string("none")));
    // Crops h1 along dim 3 to h2's width.
    return crop_center(h1, h2.size(3));
}

std::string wav_resolution() {
    // Polyphase on macOS on ARM, otherwise the fastest sinc method.
    return std::string(macos_arm() ? RESAMPLE_POLYPHASE : RESAMPLE_SINC_FASTEST);
}

// macOS on ARM always uses polyphase; otherwise a res_type the resampler accepts is used as is, a
// name containing one of the listed words selects the best Kaiser method, and anything else,
// including a missing key, selects the fastest sinc.
std::string band_resample_method(const ModelParameters& mp, std::int64_t band) {
    if (macos_arm()) return std::string(RESAMPLE_POLYPHASE);
    const std::string res_type = band_text(mp, band, "res_type");
    if (is_resample_method(res_type)) return res_type;
    for (const char* hq : {"kaiser", "soxr", "fft", "scipy"})
        if (res_type.find(hq) != std::string::npos) return std::string(RESAMPLE_KAISER_BEST);
    return std::string(RESAMPLE_SINC_FASTEST);
}

std::map<std::int64_t, at::Tensor> wave_to_band_spectrograms(at::Tensor top_wave, const ModelParameters& mp,
                                                             bool is_v51_model,
                                                             const BandResampleMethod& resample_method) {
    const std::int64_t n_bands = mp.band_count();
    std::map<std::int64_t, at::Tensor> specs;
    at::Tensor wave = stereo(top_wave);
    // Releases this function's own handle on the input; the loop only uses the stereo version.
    top_wave.reset();
    // Bands run from the top down, and each lower band resamples the previous band's wave from its
    // rate rather than the original input.
    for (std::int64_t d = n_bands; d >= 1; --d) {
        if (d < n_bands)
            wave = resample_band(wave, band_int(mp, d + 1, "sr"), band_int(mp, d, "sr"),
                                 resample_method ? resample_method(d) : band_resample_method(mp, d));
        specs[d] = wave_to_spectrogram(wave, band_int(mp, d, "hl"), band_int(mp, d, "n_fft"), mp, d, is_v51_model);
    }
    return specs;
}

}  // namespace snx::dsp
