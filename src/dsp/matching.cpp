/*
 * Matches a target recording's loudness and spectral balance to a reference, then limits its
 * peaks. Each stereo wave is split into mid and side and cut into equal pieces; the pieces whose
 * mid RMS reaches the overall level are the loudest ones. The target is scaled to the reference's
 * loudest-piece RMS, and mid and side are each filtered by a linear-phase FIR built from the
 * smoothed ratio of the two waves' average spectra. The level is then corrected again over several
 * steps, and limit applies a smoothed gain curve. The spline, lowess and filter helpers work on
 * plain double vectors, and matchering wraps the whole path with decoding and writing.
 */
#include "dsp/matching.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/audio_decode.h"
#include "core/errors.h"
#include "dsp/audio_tensor.h"

namespace fs = std::filesystem;

namespace snx::dsp {

namespace {

using Vec = std::vector<double>;

// contiguous makes the pointer range cover exactly numel values, in row-major order.
Vec to_vec(const at::Tensor& t) {
    const at::Tensor c = t.to(at::kDouble).contiguous();
    return Vec(c.data_ptr<double>(), c.data_ptr<double>() + c.numel());
}

// from_blob only borrows the vector's memory; clone gives the tensor its own storage.
at::Tensor to_tensor(const Vec& v) { return at::from_blob(const_cast<double*>(v.data()), {std::int64_t(v.size())}, at::kDouble).clone(); }

// ---- levels --------------------------------------------------------------------------------

struct Levels {
    // mid = (L + R)/2 and side = (L − R)/2, so L = mid + side and R = mid − side.
    at::Tensor mid, side;                  // 1-D
    // Side uses the pieces chosen by mid's RMS, so both hold the same time spans.
    at::Tensor mid_loudest, side_loudest;  // pieces × piece_size
    double match_rms = 0;
    // Samples past divisions · piece_size belong to no piece.
    std::int64_t divisions = 1, piece_size = 0;
};

// Pieces of at most max_piece samples: divisions = L / max_piece + 1, piece = L / divisions.
std::pair<std::int64_t, std::int64_t> piece_layout(std::int64_t L, double max_piece) {
    const auto divisions = static_cast<std::int64_t>(double(L) / max_piece) + 1;
    return {divisions, L / divisions};
}

// RMS per piece, the RMS of those, and which pieces reach it.
struct PieceRms {
    at::Tensor unfolded, rmses, loudest;
    double match_rms = 0;
};
PieceRms piece_rms(const at::Tensor& x, std::int64_t divisions, std::int64_t piece) {
    PieceRms r;
    r.unfolded = x.narrow(0, 0, divisions * piece).reshape({divisions, piece});
    r.rmses = (r.unfolded * r.unfolded).mean(1).sqrt();
    // Because the pieces are equally long, this equals the RMS of all covered samples. With piece
    // RMS values 0.1 and 0.3 it is about 0.224, so only the 0.3 piece is selected, and match_rms
    // is 0.3.
    const double average = (r.rmses * r.rmses).mean().sqrt().item<double>();
    r.loudest = r.rmses >= average;
    const at::Tensor l = r.rmses.index({r.loudest});
    // With no selected piece, match_rms falls back to 0.
    r.match_rms = l.numel() ? (l * l).mean().sqrt().item<double>() : 0.0;
    return r;
}

Levels analyze_levels(const at::Tensor& wave, const MatchingConfig& c) {
    Levels lv;
    // The wave is sample-major (L × 2); select(1, c) takes channel c.
    lv.mid = ((wave.select(1, 0) + wave.select(1, 1)) * 0.5).contiguous();
    lv.side = ((wave.select(1, 0) - wave.select(1, 1)) * 0.5).contiguous();
    std::tie(lv.divisions, lv.piece_size) =
        piece_layout(wave.size(0), c.max_piece_size_s * c.internal_sample_rate);
    const PieceRms pr = piece_rms(lv.mid, lv.divisions, lv.piece_size);
    lv.mid_loudest = pr.unfolded.index({pr.loudest});
    lv.side_loudest = lv.side.narrow(0, 0, lv.divisions * lv.piece_size)
                          .reshape({lv.divisions, lv.piece_size})
                          .index({pr.loudest});
    lv.match_rms = pr.match_rms;
    return lv;
}

// ---- frequencies ---------------------------------------------------------------------------

// Mean magnitude spectrum over every whole fft_size frame (no overlap, rectangular window,
// scaled by 1 / fft_size) of every piece.
at::Tensor average_fft(const at::Tensor& pieces, std::int64_t fft_size) {
    // Each piece contributes its whole fft_size frames; the tail of each piece shorter than a
    // frame is dropped.
    const std::int64_t frames = pieces.size(1) / fft_size;
    // No loudest pieces, or pieces shorter than one frame, give an all-zero spectrum of fft_size/2
    // + 1 bins.
    if (pieces.size(0) == 0 || frames == 0) return at::zeros({fft_size / 2 + 1}, at::kDouble);
    const at::Tensor f = pieces.narrow(1, 0, frames * fft_size).reshape({-1, fft_size});
    return (at::fft_rfft(f, fft_size, 1).abs() / double(fft_size)).mean(0);
}

// Cubic spline through (x, y) with not-a-knot ends, evaluated at `at_x` (outside the
// knots the end pieces extend).
Vec cubic_spline(const Vec& x, const Vec& y, const Vec& at_x) {
    // x must increase strictly, since every h divides.
    const std::size_t n = x.size();
    Vec h(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) h[i] = x[i + 1] - x[i];
    // second derivatives M; interior rows i = 1 … n−2, M0 and M(n−1) eliminated through the
    // not-a-knot conditions (third derivative continuous at x1 and x(n−2))
    const std::size_t m = n - 2;
    Vec a(m, 0), b(m, 0), cc(m, 0), r(m, 0);
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = k + 1;
        a[k] = h[i - 1];
        b[k] = 2 * (h[i - 1] + h[i]);
        cc[k] = h[i];
        // Six times the change of slope at knot i.
        r[k] = 6 * ((y[i + 1] - y[i]) / h[i] - (y[i] - y[i - 1]) / h[i - 1]);
    }
    const double h0 = h[0], h1 = h[1];
    // Substituting M0 = ((h0 + h1)·M1 − h0·M2)/h1, the not-a-knot condition, into the first row
    // moves its terms onto M1 and M2; the last row gets the mirrored substitution.
    b[0] += h0 * (h0 + h1) / h1;
    cc[0] -= h0 * h0 / h1;
    const double hp = h[n - 3], hl = h[n - 2];
    a[m - 1] -= hl * hl / hp;
    b[m - 1] += hl * (hp + hl) / hp;
    // Thomas algorithm
    for (std::size_t k = 1; k < m; ++k) {
        const double w = a[k] / b[k - 1];
        b[k] -= w * cc[k - 1];
        r[k] -= w * r[k - 1];
    }
    Vec M(n, 0);
    M[m] = r[m - 1] / b[m - 1];
    // Back substitution. Solution row k is M[k + 1], because M[0] is not part of the system.
    for (std::size_t k = m - 1; k-- > 0;) M[k + 1] = (r[k] - cc[k] * M[k + 2]) / b[k];
    // The end values come from the same not-a-knot relations used in the first and last rows.
    M[0] = ((h0 + h1) * M[1] - h0 * M[2]) / h1;
    M[n - 1] = ((hp + hl) * M[n - 2] - hl * M[n - 3]) / hp;

    Vec out(at_x.size());
    std::size_t seg = 0;
    for (std::size_t j = 0; j < at_x.size(); ++j) {
        const double v = at_x[j];
        // For ascending at_x the segment only moves forward; a smaller point restarts the search
        // at the first segment.
        if (v < x[seg]) seg = 0;
        while (seg + 2 < n && v > x[seg + 1]) ++seg;
        const double hi = h[seg];
        const double A = x[seg + 1] - v, B = v - x[seg];
        out[j] = M[seg] * A * A * A / (6 * hi) + M[seg + 1] * B * B * B / (6 * hi) +
                 (y[seg] / hi - M[seg] * hi / 6) * A + (y[seg + 1] / hi - M[seg + 1] * hi / 6) * B;
    }
    return out;
}

// Locally weighted linear regression (tricube weights over the k = frac · n nearest
// points), no robustness iterations, fitted at every point.
Vec lowess(const Vec& x, const Vec& y, double frac) {
    const std::size_t n = x.size();
    // k is frac · n rounded down, at least 2 and at most n. The small addend keeps a product that
    // should be whole from rounding one below. Example: frac 0.25 and 1025 points give 256.
    const auto k = std::clamp<std::size_t>(static_cast<std::size_t>(frac * double(n) + 1e-10), 2, n);
    Vec out(n);
    std::size_t left = 0, right = k - 1;
    for (std::size_t i = 0; i < n; ++i) {
        // With x ascending, the window of k neighbours slides right while the point just past it
        // is closer to x[i] than its leftmost point.
        while (right + 1 < n && x[i] - x[left] > x[right + 1] - x[i]) {
            ++left;
            ++right;
        }
        // The radius is the distance to the farthest point in the window; the tricube weight (1 −
        // d³)³ falls to 0 there.
        const double radius = std::max(x[i] - x[left], x[right] - x[i]);
        double sw = 0, swx = 0, swy = 0;
        Vec w(right - left + 1);
        for (std::size_t j = left; j <= right; ++j) {
            const double d = radius > 0 ? std::fabs(x[j] - x[i]) / radius : 0.0;
            const double t = d < 1 ? 1 - d * d * d : 0.0;
            w[j - left] = t * t * t;
            sw += w[j - left];
            swx += w[j - left] * x[j];
            swy += w[j - left] * y[j];
        }
        if (sw <= 0) {
            out[i] = y[i];
            continue;
        }
        const double xm = swx / sw, ym = swy / sw;
        double sxx = 0, sxy = 0;
        for (std::size_t j = left; j <= right; ++j) {
            sxx += w[j - left] * (x[j] - xm) * (x[j] - xm);
            sxy += w[j - left] * (x[j] - xm) * (y[j] - ym);
        }
        // The slope is used only when the weighted spread of x exceeds (0.001 · radius)² per unit
        // weight; otherwise the fit is the weighted mean.
        const double slope = sxx > (0.001 * radius) * (0.001 * radius) * sw ? sxy / sxx : 0.0;
        out[i] = ym + slope * (x[i] - xm);
    }
    return out;
}

// Ratio smoothed on a logarithmic grid and brought back to the linear one.
Vec smooth_exponentially(const Vec& matching, const MatchingConfig& c) {
    const std::size_t bins = std::size_t(c.fft_size / 2 + 1);
    const double nyq = c.internal_sample_rate * 0.5;
    Vec lin(bins);
    // One point per rfft bin, from 0 to the Nyquist frequency.
    for (std::size_t i = 0; i < bins; ++i) lin[i] = nyq * double(i) / double(bins - 1);
    // The log grid has lin_log_oversampling times as many intervals as the linear one and is even
    // in log10 from nyq · 4/fft_size up to nyq. For fft_size 4096 it starts at the frequency of
    // bin 2.
    const std::size_t nlog = std::size_t(c.fft_size / 2) * std::size_t(c.lin_log_oversampling) + 1;
    const double lo = std::log10(4.0 / double(c.fft_size));
    Vec logg(nlog), unit(nlog);
    for (std::size_t i = 0; i < nlog; ++i) {
        const double e = lo + (0.0 - lo) * double(i) / double(nlog - 1);
        logg[i] = nyq * std::pow(10.0, e);
        // Lowess sees evenly spaced x values, so its span is a fixed share of the log axis.
        unit[i] = double(i) / double(nlog - 1);
    }
    logg.back() = nyq;  // the grid's last point is the last linear bin
    const Vec on_log = cubic_spline(lin, matching, logg);
    const Vec smoothed = lowess(unit, on_log, c.lowess_frac);
    Vec back = cubic_spline(logg, smoothed, lin);
    // Bins 0 and 1 lie below the log grid's first point, so their extrapolated values are
    // replaced: DC gets 0, and bin 1 keeps its unsmoothed ratio.
    back[0] = 0;
    back[1] = matching[1];
    return back;
}

// Linear-phase FIR of fft_size taps from a magnitude response.
at::Tensor fir_from(const Vec& response, std::int64_t fft_size) {
    // The magnitudes form a zero-phase spectrum; irfft gives fft_size real taps, symmetric about
    // tap 0.
    at::Tensor fir = at::fft_irfft(to_tensor(response).to(at::kComplexDouble), fft_size);
    fir = at::roll(fir, fft_size / 2);  // centred (ifftshift)
    // A symmetric Hann window tapers the centred taps.
    return fir * at::hann_window(fft_size, /*periodic=*/false, at::kDouble);
}

at::Tensor get_fir(const at::Tensor& target_pieces, const at::Tensor& reference_pieces, const MatchingConfig& c) {
    // min_value floors the target's spectrum, so the reference/target ratio stays finite at empty
    // bins.
    const at::Tensor t = at::clamp_min(average_fft(target_pieces, c.fft_size), c.min_value);
    const at::Tensor r = average_fft(reference_pieces, c.fft_size);
    // The per-bin gain is reference over target magnitude; a bin where the reference is twice as
    // strong gets 2 before smoothing.
    return fir_from(smooth_exponentially(to_vec(r / t), c), c.fft_size);
}

// The centred part of the full convolution, as long as x.
at::Tensor convolve_same(const at::Tensor& x, const at::Tensor& fir) {
    const std::int64_t n = x.size(0), m = fir.size(0);
    std::int64_t size = 1;
    while (size < n + m - 1) size <<= 1;
    const at::Tensor full = at::fft_irfft(at::fft_rfft(x, size) * at::fft_rfft(fir, size), size);
    // For m = 4096 taps, the first 2047 samples of the full convolution are dropped.
    return full.narrow(0, (m - 1) / 2, n).contiguous();
}

// ---- limiter -------------------------------------------------------------------------------

// Zero-state first-order filter y = b0 x + b1 x[−1] − a1 y[−1].
void first_order(Vec& v, double b0, double b1, double a1, double z) {
    // z is the initial state: filtfilt_one_pole passes a steady-state value and butter_lowpass
    // passes 0.
    for (double& s : v) {
        const double x = s;
        const double y = b0 * x + z;
        z = b1 * x - a1 * y;
        s = y;
    }
}

// Forward and backward one-pole smoothing with odd extension of 6 samples at both ends and
// steady-state initial conditions (zero phase).
Vec filtfilt_one_pole(const Vec& x, double coef) {
    const std::size_t n = x.size();
    // At most 6 samples, fewer for short input; a one-sample input gets no padding.
    const std::size_t pad = std::min<std::size_t>(6, n > 1 ? n - 1 : 0);
    Vec ext;
    ext.reserve(n + 2 * pad);
    // The odd extension reflects samples through x[0] (2·x0 − x[i]), so the edge continues with
    // its local slope.
    for (std::size_t i = pad; i >= 1; --i) ext.push_back(2 * x[0] - x[i]);
    ext.insert(ext.end(), x.begin(), x.end());
    for (std::size_t i = 1; i <= pad; ++i) ext.push_back(2 * x[n - 1] - x[n - 1 - i]);
    // This gives y = (1 − coef)·x + coef·y[−1].
    const double b0 = 1 - coef, a1 = -coef;
    // coef times the first sample is the state left by a constant input of that value, so a flat
    // start produces no transient.
    first_order(ext, b0, 0, a1, coef * ext.front());
    std::reverse(ext.begin(), ext.end());
    first_order(ext, b0, 0, a1, coef * ext.front());
    std::reverse(ext.begin(), ext.end());
    // Only the original n samples are returned, without the padding.
    return Vec(ext.begin() + std::ptrdiff_t(pad), ext.begin() + std::ptrdiff_t(pad + n));
}

// First-order Butterworth low-pass at fc Hz (bilinear, prewarped), zero initial state.
void butter_lowpass(Vec& v, double fc, double fs) {
    // Example: fc = fs/4 gives K = 1, b = 0.5 and a1 = 0, a two-tap average.
    const double K = std::tan(std::numbers::pi * fc / fs);
    const double b = K / (1 + K), a1 = (K - 1) / (1 + K);
    first_order(v, b, b, a1, 0.0);
}

// Maximum over [i − before, i + after], clamped to the signal.
Vec running_max(const Vec& x, std::int64_t before, std::int64_t after) {
    const auto n = static_cast<std::int64_t>(x.size());
    // from_blob borrows x's memory; to_vec copies the result out.
    const at::Tensor t = at::from_blob(const_cast<double*>(x.data()), {1, 1, n}, at::kDouble);
    // gains are ≥ 0, so zero padding equals clamping the window to the signal
    const at::Tensor padded = at::constant_pad_nd(t, {before, after}, 0.0);
    // Pooling with stride 1 over a window of before + after + 1 samples yields exactly n outputs
    // from the padded signal.
    return to_vec(at::max_pool1d(padded, {before + after + 1}, {1}).reshape({n}));
}

}  // namespace

at::Tensor limit(const at::Tensor& wave, const MatchingConfig& c) {
    const at::Tensor w = wave.to(at::kDouble);
    const double thr = c.threshold;
    // Per sample, the larger absolute value of the two channels; the wave is L × 2.
    at::Tensor rect = std::get<0>(w.abs().max(1));
    // rect is 1 where the peak is within the threshold and |x|/thr above it.
    rect = at::clamp_min(rect, thr) / thr;
    // When nothing exceeds the threshold, the double-precision wave is returned unchanged.
    if (at::allclose(rect, at::ones_like(rect))) return w;
    // hard = 1 − thr/|x| is the reduction that brings each sample exactly to the threshold: |x| =
    // 2·thr gives 0.5, and samples below the threshold give 0.
    const Vec hard = to_vec(1.0 - 1.0 / rect);
    const double fs = c.internal_sample_rate;

    // attack: centred maximum over 2·attack − 1 samples (attack made odd), smoothed both ways
    const auto attack = static_cast<std::int64_t>(fs * c.limiter.attack_ms * 1e-3);
    // An even length such as 44 becomes 45, giving 44 samples on each side of every sample.
    const std::int64_t odd = attack % 2 ? attack : attack + 1;
    const Vec slid_attack = running_max(hard, odd - 1, odd - 1);
    const Vec gain_attack = filtfilt_one_pole(slid_attack, std::exp(c.limiter.attack_filter_coefficient / double(attack)));

    // hold and release: trailing maximum over `hold` samples, then two low-passes
    const auto hold = static_cast<std::int64_t>(fs * c.limiter.hold_ms * 1e-3);
    // Trailing window: each output is the maximum of the current sample and the previous hold − 1
    // samples.
    Vec slid_hold = running_max(slid_attack, hold - 1, 0);
    Vec hold_out = slid_hold;
    butter_lowpass(hold_out, c.limiter.hold_filter_coefficient, fs);
    Vec release_out(slid_hold.size());
    // The release curve starts from the larger of the held and once-filtered curves and is
    // low-passed again with cut-off release_filter_coefficient / release_ms.
    for (std::size_t i = 0; i < release_out.size(); ++i) release_out[i] = std::max(slid_hold[i], hold_out[i]);
    butter_lowpass(release_out, c.limiter.release_filter_coefficient / c.limiter.release_ms, fs);

    Vec gain(hard.size());
    for (std::size_t i = 0; i < gain.size(); ++i) {
        const double g_release = std::max(hold_out[i], release_out[i]);
        // The largest reduction among the instantaneous, attack and release curves wins, so the
        // gain is never above 1 − hard, and every over-threshold sample is pulled down to the
        // threshold.
        gain[i] = 1.0 - std::max({hard[i], gain_attack[i], g_release});
    }
    // x · (1 − (1 − thr/|x|)) lands on the threshold only up to rounding: the last ulp is clipped
    return (w * to_tensor(gain).unsqueeze(1)).clamp(-thr, thr);
}

double match_rms(const at::Tensor& wave, const MatchingConfig& c) {
    // The RMS of the loudest mid pieces, the same level match_to_reference aims for.
    return analyze_levels(wave.to(at::kDouble), c).match_rms;
}

at::Tensor match_to_reference(const at::Tensor& target_in, const at::Tensor& reference_in, const MatchingConfig& c) {
    // Both inputs are sample-major (L × 2) and are processed in double precision.
    at::Tensor target = target_in.to(at::kDouble).contiguous();
    at::Tensor reference = reference_in.to(at::kDouble).contiguous();
    for (const auto& [w, name] : {std::pair{&target, "target"}, std::pair{&reference, "reference"}}) {
        if (w->dim() != 2 || w->size(1) != 2) throw InvalidInputError(std::string("The ") + name + " must have two channels");
        if (w->size(0) <= c.fft_size)
            throw InvalidInputError(std::string("The ") + name + " audio is too short to be matched (" +
                                    std::to_string(w->size(0)) + " samples)");
        // The limit is max_length_s at the internal rate; the message rounds it down to whole
        // minutes.
        if (double(w->size(0)) > c.max_length_s * c.internal_sample_rate)
            throw InvalidInputError(std::string("The ") + name + " audio is longer than " +
                                    std::to_string(int(c.max_length_s / 60)) + " minutes");
    }
    // Identical samples count as the same audio, whatever files they came from.
    if (target.sizes() == reference.sizes() && at::equal(target, reference))
        throw InvalidInputError("The target and the reference are the same audio");
    // silence has no level or spectrum to match (or to be matched): the result would be silence
    for (const auto& [w, name] : {std::pair{&target, "target"}, std::pair{&reference, "reference"}})
        if (!(w->abs().max().item<double>() > 0.0))
            throw InvalidInputError(std::string("The ") + name + " audio is silent: there is nothing to match");

    // the reference normalised to the threshold; its coefficient comes back at the end
    double final_coefficient = 1.0;
    const double ref_peak = reference.abs().max().item<double>();
    // A quieter reference is raised to peak at the threshold: a peak of 0.5 with threshold 0.98
    // gives a coefficient of about 0.51. The final multiplication returns the output to the
    // reference's own scale.
    if (ref_peak < c.threshold) {
        final_coefficient = std::max(c.min_value, ref_peak / c.threshold);
        reference = reference / final_coefficient;
    }

    Levels t = analyze_levels(target, c);
    const Levels r = analyze_levels(reference, c);
    // One gain brings the target's loudest-piece RMS to the reference's; min_value keeps the
    // divisor above zero.
    const double gain = r.match_rms / std::max(c.min_value, t.match_rms);
    t.mid = t.mid * gain;
    t.side = t.side * gain;
    t.mid_loudest = t.mid_loudest * gain;
    // The loudest pieces are separate tensors from mid and side, so they are scaled as well.
    t.side_loudest = t.side_loudest * gain;

    // Mid and side get separate filters, each built from the same loudest pieces of both waves.
    const at::Tensor mid_fir = get_fir(t.mid_loudest, r.mid_loudest, c);
    const at::Tensor side_fir = get_fir(t.side_loudest, r.side_loudest, c);
    at::Tensor result_mid = convolve_same(t.mid, mid_fir);
    const at::Tensor result_side = convolve_same(t.side, side_fir);
    // Left = mid + side and right = mid − side, which undoes the split.
    at::Tensor result = at::stack({result_mid + result_side, result_mid - result_side}, 1);

    for (int step = 0; step < c.rms_correction_steps; ++step) {
        // Each step measures the clamped mid with the target's piece layout and rescales both mid
        // and the stereo result toward the reference level.
        const PieceRms pr = piece_rms(result_mid.clamp(-1.0, 1.0), t.divisions, t.piece_size);
        const double g = r.match_rms / std::max(c.min_value, pr.match_rms);
        result_mid = result_mid * g;
        result = result * g;
    }
    // The limiter works at the normalised reference scale; final_coefficient then scales the
    // output back.
    return limit(result, c) * final_coefficient;
}

void matchering(const fs::path& target, const fs::path& reference, const fs::path& output, std::string_view wav_set,
                const MatchingConfig& c) {
    audio::DecodeOptions opt;
    opt.sample_rate = c.internal_sample_rate;
    opt.channels = 2;
    // load_audio returns channel-major 2 × L; the transpose gives the sample-major form that
    // match_to_reference checks.
    const at::Tensor t = audio::load_audio(target, opt).t();
    const at::Tensor r = audio::load_audio(reference, opt).t();
    const at::Tensor result = match_to_reference(t, r, c);
    // Written as float32 at the internal rate, with the encoding named by wav_set.
    audio::write_wav(output, result.to(at::kFloat), c.internal_sample_rate, wav_set);
}

}  // namespace snx::dsp
