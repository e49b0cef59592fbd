/*
 * Aligns a second recording to a first and writes their difference. align_audio reads both files
 * at 44,100 Hz, corrects phase and leading silence on channel-major waves, transposes them to
 * sample-major, then builds one shifted copy of the second file for each distinct coarse lag found
 * by global_shift_candidates. Each candidate yields one difference through time_correction and
 * correct_channel, or one per gain step; these are collected in KeyedDifferences, combined by
 * ensemble_wav or ensemble_for_align, clamped and written. Progress reports go through a callback
 * chain into the process-wide g_progress_value, which align_audio resets first.
 */
#include "dsp/align.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <numbers>

#include "audio/audio_decode.h"
#include "core/errors.h"
#include "core/run_checks.h"
#include "core/stop_token.h"
#include "dsp/audio_tensor.h"
#include "dsp/ensemble.h"
#include "dsp/wave_utils.h"

namespace fs = std::filesystem;

namespace snx::dsp {

namespace {

// Every file is decoded and every output written at this rate. The intro excerpts are kRate
// samples (one second), and the silence log converts samples to milliseconds with it.
constexpr int kRate = 44100;

// Counts the progress reports of the current alignment. It is atomic so that progress_value can
// read it while align_audio runs.
std::atomic<std::int64_t> g_progress_value{0};

// Formats sizes as "(a, b)" for the shape-mismatch error; a 0-D tensor gives "()".
std::string shape_text(const at::Tensor& t) {
    std::string s = "(";
    for (std::int64_t i = 0; i < t.dim(); ++i) s += (i ? ", " : "") + std::to_string(t.size(i));
    return s + ")";
}

// The smallest length ≥ n whose only prime factors are 2, 3 and 5 (fast for the FFT, and
// up to a third shorter than the next power of two).
std::int64_t fft_size_for(std::int64_t n) {
    // Starts at the next power of two, which also bounds both loops: each 3^b·5^c below it is
    // doubled up to n. Example n = 1000: 1024 comes first, then 125 doubled three times gives
    // 1000, which wins.
    std::int64_t best = 1;
    while (best < n) best <<= 1;
    for (std::int64_t p5 = 1; p5 < best; p5 *= 5)
        for (std::int64_t p35 = p5; p35 < best; p35 *= 3) {
            std::int64_t v = p35;
            while (v < n) v <<= 1;
            best = std::min(best, v);
        }
    return best;
}

// Lag of the largest full cross-correlation of e1 with e2 (1-D): argmax − (len(e2) − 1).
// Positive when e1 is e2 delayed.
std::int64_t correlation_lag(const at::Tensor& e1, const at::Tensor& e2) {
    const std::int64_t n1 = e1.size(0), n2 = e2.size(0);
    // An empty excerpt, such as a second beyond the file's end, gives lag 0, so the candidate is
    // the unshifted wave.
    if (n1 == 0 || n2 == 0) return 0;
    // Padding to at least n1 + n2 − 1 keeps the circular correlation from wrapping, so every
    // linear lag appears exactly once; the sums are taken in double.
    const std::int64_t n = fft_size_for(n1 + n2 - 1);
    const at::Tensor a = e1.to(at::kDouble), b = e2.to(at::kDouble);
    const at::Tensor r = at::fft_irfft(at::fft_rfft(a, n) * at::conj(at::fft_rfft(b, n)), n);
    // full order: lags −(n2 − 1) … n1 − 1
    const at::Tensor full = at::cat({r.narrow(0, n - (n2 - 1), n2 - 1), r.narrow(0, 0, n1)});
    // Example n1 = n2 = 3: index 2 of full is lag 0, so an argmax at index 4 gives lag 2.
    return full.argmax().item<std::int64_t>() - (n2 - 1);
}

// d zero samples put in front (d > 0) or the first −d samples dropped (d < 0), along the
// sample axis (0 for sample-major and 1-D waves).
at::Tensor shift_wave(const at::Tensor& x, std::int64_t d, std::int64_t axis) {
    if (d == 0) return x;
    if (d > 0) {
        // constant_pad_nd lists its pads from the last dimension backwards, so slot 2·(dim − 1 −
        // axis) is the leading pad of `axis`. A positive shift therefore lengthens the wave by d.
        std::vector<std::int64_t> pad(static_cast<std::size_t>(2 * x.dim()), 0);
        pad[static_cast<std::size_t>(2 * (x.dim() - 1 - axis))] = d;
        return at::constant_pad_nd(x, pad, 0.0);
    }
    // The drop is capped at the length, so a shift beyond the wave leaves an empty wave rather
    // than a negative size.
    const std::int64_t drop = std::min(-d, x.size(axis));
    return x.narrow(axis, drop, x.size(axis) - drop).contiguous();
}

// Cut or zero-pad along axis 0 to `length`.
at::Tensor fit_rows(const at::Tensor& x, std::int64_t length) {
    // The empty tensor carries only the target shape for the match helpers; the 2-D case keeps the
    // column count.
    if (x.dim() == 1) return match_mono_array_shapes(x, at::empty({length}, x.options()));
    return match_array_shapes(x, at::empty({length, x.size(1)}, x.options()), true);
}

// Differences keyed by their mean absolute value; an equal key replaces the earlier
// difference in its place.
struct KeyedDifferences {
    std::vector<std::pair<double, at::Tensor>> items;
    void add(at::Tensor d) {
        // The key is the exact mean absolute value in double, so two differences merge only when
        // their keys are bit-equal, for example when a gain step is listed twice.
        const double key = d.abs().to(at::kDouble).mean().item<double>();
        for (auto& [k, v] : items)
            if (k == key) {
                // Replacement keeps the first entry's position, so waves() follows the order of
                // first appearance.
                v = std::move(d);
                return;
            }
        items.emplace_back(key, std::move(d));
    }
    std::vector<at::Tensor> waves() const {
        std::vector<at::Tensor> w;
        for (const auto& [k, v] : items) w.push_back(v);
        return w;
    }
};

// Two identical channels, sample-major, from a 1-D wave; sample-major waves unchanged.
at::Tensor as_stereo_rows(const at::Tensor& x) { return x.dim() == 1 ? at::stack({x, x}, 1) : x; }

// Imaginary part of the analytic signal along the last axis (the Hilbert transform), and
// its real part.
std::pair<at::Tensor, at::Tensor> analytic_parts(const at::Tensor& x) {
    const std::int64_t N = x.size(-1);
    // The filter takes the input's options; callers convert to float first, because the float
    // accessor requires it.
    at::Tensor h = at::zeros({N}, x.options());
    if (N > 0) {
        auto ha = h.accessor<float, 1>();
        // These are the frequency weights of the analytic signal: DC kept once, positive bins
        // doubled, the Nyquist bin kept once for even N, negative bins zeroed. N = 4 gives [1, 2,
        // 1, 0] and N = 5 gives [1, 2, 2, 0, 0].
        ha[0] = 1;
        if (N % 2 == 0) {
            for (std::int64_t i = 1; i < N / 2; ++i) ha[i] = 2;
            ha[N / 2] = 1;
        } else {
            for (std::int64_t i = 1; i < (N + 1) / 2; ++i) ha[i] = 2;
        }
    }
    // The real part of the inverse reproduces x, and the imaginary part is its Hilbert transform.
    const at::Tensor z = at::fft_ifft(at::fft_fft(x, N, -1) * h, N, -1);
    return {at::real(z).contiguous(), at::imag(z).contiguous()};
}

// Candidates in the order of get_phase_shifted_tracks, for a batch (rows × N) or one track.
std::vector<at::Tensor> phase_candidates(const at::Tensor& x, int step) {
    // The order is x, −x, then +θ and −θ for each angle in ascending order. Step 90 gives four
    // candidates [x, −x, +90°, −90°] and step 45 gives eight. Rotations are cast back to x's
    // dtype.
    std::vector<at::Tensor> out{x, -x};
    const std::vector<double> angles = phase_rotation_degrees(step);
    if (angles.empty()) return out;
    const auto [re, im] = analytic_parts(x.to(at::kFloat));
    for (double theta : angles) {
        for (double t : {theta, -theta}) {
            const double r = t * std::numbers::pi / 180.0;
            out.push_back((std::cos(r) * re - std::sin(r) * im).to(x.scalar_type()));
        }
    }
    return out;
}

// Sum of |a − g·s| over n samples (eight independent partial sums, so that the compiler
// can keep them in one vector register).
double l1_distance(const float* a, const float* s, float g, std::int64_t n) {
    // The eight lanes accumulate in float, while the lane totals and the tail are added in double.
    // For n = 10, samples 0–7 go through the lanes and samples 8–9 through the tail loop.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (int l = 0; l < 8; ++l) acc[l] += std::fabs(a[j + l] - g * s[j + l]);
    double total = 0;
    for (float v : acc) total += v;
    for (; j < n; ++j) total += std::fabs(a[j] - g * s[j]);
    return total;
}

// Example L = 100, size = 40, step = 20: (60 + 19) / 20 = 3 positions, starting at 0, 20 and 40. A
// window of length L or more, or a zero step, gives none.
std::int64_t window_positions(std::int64_t L, std::int64_t size, std::int64_t step) {
    if (step <= 0 || L - size <= 0) return 0;
    return (L - size + step - 1) / step;  // i = 0, step, … while i < L − size
}

// One channel of one window length: adds every window's a − aligned b into sub, and the
// window into divider. `tick` is called once per window, in order, before its work.
void correct_channel(const at::Tensor& mix, const at::Tensor& inst, at::Tensor& sub, at::Tensor& divider,
                     std::int64_t size, std::int64_t step, const at::Tensor& win, const DbAnalysis& db,
                     int phase_shifts, const std::function<void()>& tick) {
    const std::int64_t L = mix.size(0);
    const std::int64_t P = window_positions(L, size, step);
    // With no position, sub and divider stay untouched, so this channel adds nothing for this
    // window length.
    if (P == 0) return;
    // n ≥ 2·size − 1 holds every linear lag of two windows; size 1000 gives fft_size_for(1999) =
    // 2000.
    const std::int64_t n = fft_size_for(2 * size - 1);
    // K counts the candidates per window: 1 for phase_shifts 190, otherwise x, −x and one pair per
    // angle (4 for step 90).
    const std::int64_t K = phase_shifts == 190 ? 1 : 2 + 2 * std::int64_t(phase_rotation_degrees(phase_shifts).size());
    const std::int64_t budget = std::int64_t{12} << 20;  // floats held per batch
    // B windows share a batch, sized so that about (K + 3)·size + 2n floats per window fit the
    // budget. For size 1000, K = 4 and n = 2000: 12,582,912 / 11,000 = 1143 windows, clamped
    // between 1 and P.
    const std::int64_t B = std::clamp<std::int64_t>(budget / ((K + 3) * size + 2 * n), 1, P);
    // The base gain scales every inst window before the search, and the gain steps multiply on
    // top; −6 dB gives 10^(−6/20) ≈ 0.501.
    const double base = std::pow(10.0, db.base_db / 20.0);
    std::vector<float> gains;
    for (double g_db : db.steps) gains.push_back(static_cast<float>(std::pow(10.0, g_db / 20.0)));
    // unfold gives one row per start i·step. It can hold more rows than P; only the first P are
    // used.
    const at::Tensor mix_w = mix.unfold(0, size, step);
    const at::Tensor inst_w = inst.unfold(0, size, step);
    const at::Tensor lane = at::arange(size, at::kLong);

    for (std::int64_t p0 = 0; p0 < P; p0 += B) {
        // The stop check and the ticks come before a batch's work, so progress runs ahead of the
        // result by at most one batch.
        stop_point();
        const std::int64_t nb = std::min(B, P - p0);
        for (std::int64_t j = 0; j < nb; ++j) tick();
        const at::Tensor A = (mix_w.narrow(0, p0, nb) * win).contiguous();
        const at::Tensor Bw = (inst_w.narrow(0, p0, nb) * win * base).contiguous();
        const std::vector<at::Tensor> cands =
            phase_shifts == 190 ? std::vector<at::Tensor>{Bw} : phase_candidates(Bw, phase_shifts);
        // A's spectrum is computed once per batch and reused for every candidate.
        const at::Tensor FA = at::fft_rfft(A, n, 1);
        // The best lag does not depend on the gain step (the correlation only scales), so
        // each candidate is correlated and shifted once.
        std::vector<at::Tensor> shifted;
        shifted.reserve(cands.size());
        for (const at::Tensor& c : cands) {
            const at::Tensor r = at::fft_irfft(FA * at::conj(at::fft_rfft(c, n, 1)), n, 1);
            const at::Tensor full = at::cat({r.narrow(1, n - (size - 1), size - 1), r.narrow(1, 0, size)}, 1);
            // The argmax is taken over the absolute correlation, so a strongly anti-correlated lag
            // can also win. Each row gets its own delay in −(size − 1)…size − 1.
            const at::Tensor delay = full.abs().argmax(1) - (size - 1);
            // Each row is shifted circularly: output j takes c[(j − delay) mod size], so size 4
            // with delay 1 gives idx [3, 0, 1, 2]. Samples pushed off one end re-enter at the
            // other.
            const at::Tensor idx = at::remainder(lane.unsqueeze(0) - delay.unsqueeze(1), size);
            shifted.push_back(c.gather(1, idx));
        }
        // per window: every gain step (outer) of every candidate (inner); the least mean
        // absolute difference wins, an equal one later in that order replacing it
        std::vector<const float*> rows(shifted.size());
        for (std::size_t k = 0; k < shifted.size(); ++k) {
            // Made contiguous so that the raw row pointers below step by exactly size floats.
            shifted[k] = shifted[k].contiguous();
            rows[k] = shifted[k].data_ptr<float>();
        }
        const at::Tensor contrib = at::empty({nb, size}, at::kFloat);
        const float* a_rows = A.data_ptr<float>();
        float* c_rows = contrib.data_ptr<float>();
        // Windows are independent, so batch rows run in parallel. Each thread writes only its own
        // rows of contrib and only reads the shared pointers.
        at::parallel_for(0, nb, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t p = begin; p < end; ++p) {
                const float* a = a_rows + p * size;
                // key ≤ best_key lets a later equal key win. NaN keys never pass, and an empty
                // gain list tries nothing, so such a window keeps g = 0 and its contribution is a
                // itself.
                double best_key = std::numeric_limits<double>::infinity();
                float best_g = 0;
                std::size_t best_k = 0;
                for (const float g : gains) {
                    for (std::size_t k = 0; k < rows.size(); ++k) {
                        const double key = l1_distance(a, rows[k] + p * size, g, size) / double(size);
                        if (key <= best_key) {
                            best_key = key;
                            best_g = g;
                            best_k = k;
                        }
                    }
                }
                const float* sb = rows[best_k] + p * size;
                float* out = c_rows + p * size;
                // The window's residual a − g·aligned candidate is what gets overlap-added.
                for (std::int64_t j = 0; j < size; ++j) out[j] = a[j] - best_g * sb[j];
            }
        });
        const at::Tensor starts = at::arange(p0, p0 + nb, at::kLong) * step;
        // Each window sample maps to its absolute index; with step 500, lane 10 of row 2 lands at
        // 1010.
        const at::Tensor where = (starts.unsqueeze(1) + lane.unsqueeze(0)).reshape(-1);
        // Overlapping windows add up, and divider collects the summed window weights for the later
        // normalisation. Both are modified in place, so callers must pass the tensors they read
        // back.
        sub.index_add_(0, where, contrib.reshape(-1));
        divider.index_add_(0, where, win.expand({nb, size}).reshape(-1));
    }
}

}  // namespace

std::int64_t progress_value() { return g_progress_value.load(); }

std::vector<double> phase_rotation_degrees(int step) {
    std::vector<double> out;
    // Step 60 gives [60, 120]; step 7, which does not divide 180, gives 7, 14, …, 175; step 180 or
    // ≤ 0 gives none.
    if (step <= 0 || step == 180) return out;
    // 180 itself is never produced: a rotation by 180° equals −x, which is already a candidate.
    const bool divides = 180 % step == 0;
    for (int t = step; divides ? t < 180 : t <= 180; t += step) out.push_back(t);
    return out;
}

at::Tensor phase_shift_hilbert(const at::Tensor& signal, double degrees) {
    // Computed in float whatever the input dtype, since analytic_parts needs float.
    const auto [re, im] = analytic_parts(signal.to(at::kFloat));
    const double r = degrees * std::numbers::pi / 180.0;
    return std::cos(r) * re - std::sin(r) * im;
}

std::vector<at::Tensor> get_phase_shifted_tracks(const at::Tensor& track, int step) {
    return phase_candidates(track, step);
}

bool check_if_phase_inverted(const at::Tensor& wav1, const at::Tensor& wav2, bool is_mono) {
    at::Tensor a = wav1.to(at::kDouble), b = wav2.to(at::kDouble);
    if (!is_mono) {
        // For channel-major input, averaging the rows gives one mono wave; a 1-D wave in a
        // non-mono call is used as it is.
        if (a.dim() == 2) a = a.mean(0);
        if (b.dim() == 2) b = b.mean(0);
    }
    // Only the first 1000 samples at most are used; fewer than two leave no correlation, so the
    // answer is false.
    const std::int64_t n = std::min<std::int64_t>({1000, a.size(-1), b.size(-1)});
    if (n < 2) return false;
    a = a.narrow(-1, 0, n) - a.narrow(-1, 0, n).mean();
    b = b.narrow(-1, 0, n) - b.narrow(-1, 0, n).mean();
    const double den = std::sqrt((a * a).sum().item<double>() * (b * b).sum().item<double>());
    if (!(den > 0)) return false;  // a silent start has no correlation (NaN is not below 0)
    // This is the Pearson correlation: wav2 = −wav1 gives −1 and returns true, while equal waves
    // give +1 and return false.
    return (a * b).sum().item<double>() / den < 0;
}

at::Tensor adjust_leading_silence(const at::Tensor& target, const at::Tensor& reference, double silence_threshold,
                                  std::int64_t frame_length) {
    auto silence_end = [&](const at::Tensor& x) -> std::int64_t {
        at::Tensor s = x;
        // For 2-D waves, the row with the largest summed absolute value decides.
        if (x.dim() == 2) s = x[x.abs().to(at::kDouble).sum(1).argmax().item<std::int64_t>()];
        const at::Tensor loud = at::nonzero(s.abs() > silence_threshold);
        if (loud.size(0) == 0) return s.size(0);
        const std::int64_t j = loud[0][0].item<std::int64_t>();
        // The first loud sample is rounded down to a frame start, so 5000 with frames of 1024
        // gives 4096. A wave that is silent throughout counts its whole length.
        return (j / frame_length) * frame_length;
    };
    // Example: reference 4096 and target 2048 give diff 2048, so the target gets 2048 leading
    // zeros, logged as about 46.4 ms. A negative diff drops samples instead.
    const std::int64_t diff = silence_end(reference) - silence_end(target);
    std::cerr << "silence_difference: " << double(diff) / kRate * 1000 << std::endl;
    // The shift runs along the last axis, which holds the samples of a channel-major wave.
    return shift_wave(target, diff, target.dim() - 1);
}

at::Tensor align_tracks(const at::Tensor& a, const at::Tensor& b, const DbAnalysis& db_analysis, int phase_shifts) {
    if (a.dim() != 1 || b.sizes() != a.sizes()) throw InvalidInputError("align_tracks takes two 1-D tracks of one length");
    const std::int64_t size = a.size(0);
    at::Tensor sub = at::zeros({size}, at::kFloat), divider = at::zeros({size}, at::kFloat);
    // Appending one zero to each track makes the length size + 1, so window_positions gives
    // exactly one window, at 0; at length size it would give none.
    const at::Tensor ones = at::ones({size}, at::kFloat);
    // one window covering the track, window function 1: sub = a − aligned
    correct_channel(at::cat({a.to(at::kFloat), at::zeros({1})}), at::cat({b.to(at::kFloat), at::zeros({1})}), sub,
                    divider, size, size, ones, db_analysis, phase_shifts, [] {});
    // sub holds a − g·aligned b over the track, so a − sub is the scaled, shifted and possibly
    // rotated b.
    return a.to(at::kFloat) - sub;
}

at::Tensor time_correction(const at::Tensor& mix, const at::Tensor& inst, const std::vector<double>& align_window,
                           const DbAnalysis& db_analysis, int sr, const AlignProgressCallback& progress_callback,
                           std::int64_t unique_sources, int phase_shifts) {
    if (mix.sizes() != inst.sizes())
        throw InvalidInputError("Audio files must have the same shape - Mix: " + shape_text(mix) +
                                ", Inst: " + shape_text(inst));
    const bool stereo = mix.dim() == 2;
    const std::int64_t L = mix.size(0);
    // A report comes every 120 windows, or every 320 when there are more than two window lengths.
    const std::int64_t interval = align_window.size() > 2 ? 320 : 120;
    std::int64_t total = 0;
    for (double w : align_window) {
        const auto size = static_cast<std::int64_t>(std::floor(sr * w));
        const auto step = static_cast<std::int64_t>(std::floor(sr * w / 2));
        const std::int64_t pos = window_positions(L, size, step);
        // total estimates the reports over the whole run: windows per length (twice for stereo)
        // divided by interval, times unique_sources. For 10 s stereo with 1 s windows: 18
        // positions, 36 / 120 = 0, so a short file gives total 0, which align_audio's progress
        // lambda handles.
        total += (stereo ? (2 * pos) / interval : pos / interval) * unique_sources;
    }
    const at::Tensor m = mix.to(at::kFloat), s = inst.to(at::kFloat);
    KeyedDifferences diffs;
    for (double w : align_window) {
        const auto size = static_cast<std::int64_t>(std::floor(sr * w));
        const auto step = static_cast<std::int64_t>(std::floor(sr * w / 2));
        // Each window length starts from zero sums, so every length gives its own difference.
        at::Tensor sub = at::zeros(m.sizes(), at::kFloat), divider = at::zeros(m.sizes(), at::kFloat);
        // The symmetric Hann window is 0 at both ends, so the track's first sample gets no weight.
        const at::Tensor win = at::hann_window(size, /*periodic=*/false, at::kFloat);
        std::int64_t counter = 0;
        // counter runs across both channels of one length, so stereo reports keep the same
        // interval.
        auto tick = [&] {
            if (counter % interval == 0 && progress_callback) progress_callback(total);
            ++counter;
        };
        for (std::int64_t c = 0; c < (stereo ? 2 : 1); ++c) {
            // Column views of a sample-major wave are not contiguous, so contiguous() makes
            // copies; correct_channel fills these and they are copied back below. For mono, sub
            // and divider are filled directly.
            at::Tensor sub_c = stereo ? sub.select(1, c).contiguous() : sub;
            at::Tensor div_c = stereo ? divider.select(1, c).contiguous() : divider;
            const at::Tensor mc = stereo ? m.select(1, c).contiguous() : m.contiguous();
            const at::Tensor ic = stereo ? s.select(1, c).contiguous() : s.contiguous();
            correct_channel(mc, ic, sub_c, div_c, size, step, win, db_analysis, phase_shifts, tick);
            if (stereo) {
                sub.select(1, c).copy_(sub_c);
                divider.select(1, c).copy_(div_c);
            }
        }
        const at::Tensor reached = divider > 1e-6;
        // Where the weight sum is above 1e-6 the overlap-add is divided by it; elsewhere the raw
        // sum stays, which is zero where no window reached, such as the tail after the last
        // window.
        sub = at::where(reached, sub / at::where(reached, divider, at::ones_like(divider)), sub);
        // One difference per window length; equal ones merge.
        diffs.add(sub);
    }
    return ensemble_wav(diffs.waves(), 12);
}

std::vector<at::Tensor> global_shift_candidates(const at::Tensor& wav1, const at::Tensor& wav2,
                                                const std::vector<int>& align_intro_val, bool is_mono) {
    // S is the shorter wave's whole seconds, e.g. 200 for files of 200.5 s and 210 s.
    const std::int64_t S = std::min(wav1.size(0) / kRate, wav2.size(0) / kRate);
    auto excerpt = [&](const at::Tensor& w, std::int64_t k) {
        // Takes the left channel (column 0) of sample-major waves.
        const at::Tensor ch = is_mono ? w : w.select(1, 0);
        // The start is clamped to the wave's end, so a late second gives a short or empty excerpt.
        const std::int64_t from = std::min(kRate * k, ch.size(0));
        return ch.narrow(0, from, std::min<std::int64_t>(kRate, ch.size(0) - from));
    };
    std::vector<at::Tensor> candidates;
    for (int v : align_intro_val) {
        // v = 1 uses second 1, v > 1 uses second S / v (S = 200, v = 4 gives second 50), and v ≤ 0
        // uses second 0.
        const std::int64_t k = v == 1 ? 1 : (v > 0 ? S / v : 0);
        // A positive lag means wav1's excerpt is later, so wav2 gets that many leading zeros; a
        // negative lag drops its start.
        const std::int64_t d = correlation_lag(excerpt(wav1, k), excerpt(wav2, k));
        at::Tensor cand = shift_wave(wav2, d, 0);
        // Equality is exact over whole tensors, so intro values that find the same lag give one
        // candidate.
        const bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const at::Tensor& c) {
            return c.sizes() == cand.sizes() && at::equal(c, cand);
        });
        if (!seen) candidates.push_back(std::move(cand));
    }
    return candidates;
}

std::uint64_t align_memory_bytes(std::int64_t frames, std::int64_t channels, std::size_t candidates,
                                 std::size_t per_candidate) {
    // The + 3 covers the two inputs and the result. Example: 2 candidates, 1 each, 180 s stereo
    // (7,938,000 frames) gives 5 · 7,938,000 · 2 · 4 = 317,520,000 bytes.
    const double waves = static_cast<double>(candidates) * static_cast<double>(per_candidate) + 3.0;
    const double bytes = waves * static_cast<double>(std::max<std::int64_t>(frames, 0)) *
                         static_cast<double>(std::max<std::int64_t>(channels, 1)) * sizeof(float);
    // Computed in double and saturated just below 2^64, so the cast never overflows.
    return bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

void align_audio(const AlignRequest& rq) {
    // Reset so that every alignment's report count starts at zero.
    g_progress_value = 0;
    auto say = [&](const std::string& t) {
        if (rq.command_Text) rq.command_Text(t);
    };
    auto read = [](const fs::path& p) {
        audio::DecodeOptions opt;
        opt.sample_rate = kRate;
#if defined(__APPLE__)
        std::string ext = p.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".mp3") opt.max_seconds = double(rerun_mp3(p));
#endif
        // load_audio returns channel-major float samples (channels × frames).
        at::Tensor w = audio::load_audio(p, opt);
        // A file with more than two channels is decoded again with two.
        if (w.size(0) > 2) {
            opt.channels = 2;
            w = audio::load_audio(p, opt);
        }
        return w;
    };
    at::Tensor w1 = read(rq.file1), w2 = read(rq.file2);
    // The run is mono only when both files are mono. A mono file paired with a stereo one becomes
    // two identical channels, so the shapes can match.
    const bool is_mono = w1.size(0) == 1 && w2.size(0) == 1;
    if (is_mono) {
        w1 = w1[0].contiguous();
        w2 = w2[0].contiguous();
    } else {
        if (w1.size(0) == 1) w1 = w1.expand({2, w1.size(1)}).contiguous();
        if (w2.size(0) == 1) w2 = w2.expand({2, w2.size(1)}).contiguous();
    }

    // Phase and silence work on channel-major waves, before the transpose. Any other phase_option
    // leaves w2 as it is.
    if (rq.phase_option == "Automatic") {
        if (check_if_phase_inverted(w1, w2, is_mono)) w2 = -w2;
    } else if (rq.phase_option == "Negative Phase") {
        w2 = -w2;
    }
    if (rq.is_match_silence) w2 = adjust_leading_silence(w2, w1);

    if (!is_mono) {
        // Transposed to sample-major (frames × channels), the layout that every later step and
        // write_wav take.
        w1 = w1.t().contiguous();
        w2 = w2.t().contiguous();
    }
    say("Processing files... \n");

    const std::vector<at::Tensor> candidates = global_shift_candidates(w1, w2, rq.align_intro_val, is_mono);
    const auto N = static_cast<std::int64_t>(candidates.size());
    // every candidate difference is kept at full length until the best pieces are chosen
    const std::uint64_t need = align_memory_bytes(std::max(w1.size(0), w2.size(0)), is_mono ? 1 : w1.size(1),
                                                  candidates.size(), rq.align_window ? 1 : rq.db_analysis.steps.size());
    // A reading of zero for physical memory skips the check.
    if (const std::uint64_t have = physical_memory_bytes(); have > 0 && need > have) {
        char text[160];
        std::snprintf(text, sizeof text, "about %.1f GB of memory, and this computer has %.1f GB", double(need) / 1e9,
                      double(have) / 1e9);
        throw InvalidInputError(std::string("Aligning these files with these settings needs ") + text +
                                "; choose a time window, a lower volume adjustment or fewer intro shifts, or "
                                "shorter files");
    }

    auto progress = [&](std::int64_t total) {
        const std::int64_t p = ++g_progress_value;
        double t = double(total);
        // Keeps the shown fraction below 0.9 even when reports exceed the estimate. Total 50 and p
        // = 10 give 0.1 + 0.18; p = 50 sets t = 51, giving 0.1 + 0.882.
        if (t <= 0 || 0.9 * double(p) / t >= 0.9) t = double(p + 1);
        if (rq.set_progress_bar) rq.set_progress_bar(0.1, 0.9 * double(p) / t);
    };

    KeyedDifferences diffs;
    for (const at::Tensor& c0 : candidates) {
        stop_point();
        // A shifted candidate is longer or shorter than w1 by its lag; fitting it to w1's length
        // lets the two subtract sample by sample.
        const at::Tensor c = fit_rows(c0, w1.size(0));
        if (rq.align_window) {
            // N is passed as unique_sources, so total covers every candidate's correction.
            diffs.add(time_correction(w1, c, *rq.align_window, rq.db_analysis, kRate, progress, N, rq.phase_shifts));
        } else {
            const at::Tensor based = c * std::pow(10.0, rq.db_analysis.base_db / 20.0);
            // Without fine correction, each gain step gives one plain difference w1 − c·base·gain.
            for (double g : rq.db_analysis.steps) diffs.add(w1 - based * std::pow(10.0, g / 20.0));
        }
    }

    at::Tensor difference;
    std::vector<at::Tensor> waves = diffs.waves();
    if (rq.is_spec_match && waves.size() >= 2) {
        // the spectral ensemble takes two channels: a mono run's differences are made
        // two identical channels and the result taken back to one
        for (auto& w : waves) w = as_stereo_rows(w);
        difference = ensemble_for_align(waves);
        // Both channels are identical here, so column 0 restores the mono wave.
        if (is_mono) difference = difference.select(1, 0).contiguous();
    } else {
        difference = ensemble_wav(waves);
    }
    // Samples are clamped to [−1, 1] before writing.
    difference = difference.clamp(-1.0, 1.0);
    say("Saving inverted track... ");

    if (rq.is_save_aligned || rq.is_spec_match) {
        // file1 is fitted to the difference's length so that the two subtract sample by sample.
        at::Tensor file1 = fit_rows(w1, difference.size(0));
        // aligned is what was subtracted from the first file.
        at::Tensor aligned = file1 - difference;
        if (rq.is_spec_match) {
            if (is_mono) {
                file1 = as_stereo_rows(file1);
                aligned = as_stereo_rows(aligned);
            }
            // With spectral matching, the aligned track is matched against file1 once more and the
            // difference is recomputed from that result, so the written difference and aligned
            // file still add up to file1.
            aligned = ensemble_for_align({aligned, file1});
            difference = file1 - aligned;
        }
        if (rq.is_save_aligned) {
            audio::write_wav(rq.file2_aligned, aligned, kRate, rq.wav_type_set);
            if (rq.save_format) rq.save_format(rq.file2_aligned);
        }
    }
    // The difference is always written, after the aligned file, and each file is passed to
    // save_format when it is set.
    audio::write_wav(rq.file_subtracted, difference, kRate, rq.wav_type_set);
    if (rq.save_format) rq.save_format(rq.file_subtracted);
}

}  // namespace snx::dsp
