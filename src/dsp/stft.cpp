/*
 * Implements the library's forward and inverse short-time transforms with ATen operations, plus
 * thin wrappers with fixed or caller-given sizes. The forward transform pads each channel with
 * zeros by hand and runs at::stft with a periodic Hann window. The inverse applies an inverse real
 * FFT to each frame, windows it, overlap-adds the frames with col2im and divides by the
 * overlap-added squared window. It then trims the result so that a forward/inverse pair lines up
 * sample for sample.
 */
#include "dsp/stft.h"

#include <ATen/ATen.h>

#include "core/errors.h"

namespace snx::dsp {

namespace {

// The window is built as float32 on the device of `like`, so multiplying it with the frames never
// mixes devices.
at::Tensor hann(std::int64_t n, const at::Tensor& like) {
    return at::hann_window(n, /*periodic=*/true, at::TensorOptions().dtype(at::kFloat).device(like.device()));
}

}  // namespace

at::Tensor stft(const at::Tensor& wave, std::int64_t nfft, std::int64_t hl) {
    // Odd sizes are rejected because istft rebuilds n_fft as 2·(bins − 1), which is always even;
    // an odd forward size could not be inverted to the same frame length.
    if (nfft < 2 || nfft % 2 != 0 || hl < 1)
        throw InvalidInputError("Invalid transform size: n_fft " + std::to_string(nfft) + ", hop " +
                                std::to_string(hl));
    if (!wave.defined() || wave.dim() < 1 || wave.dim() > 2)
        throw InvalidInputError("A wave must have one or two dimensions");
    at::Tensor x = wave.to(at::kFloat);
    if (x.dim() == 1) x = x.unsqueeze(0);
    // Centring is done here with zeros, so frame k is centred on sample k·hl. For example, L = 10,
    // nfft = 4, hl = 2 gives a padded length of 14 and 1 + (14 − 4)/2 = 6 frames, which equals 1 +
    // floor(10/2).
    const std::int64_t pad = nfft / 2;
    x = at::constant_pad_nd(x, {pad, pad}, 0.0);
    at::Tensor s = at::stft(x, nfft, hl, nfft, hann(nfft, x), /*normalized=*/false, /*onesided=*/true,
                            /*return_complex=*/true);
    return wave.dim() == 1 ? s.squeeze(0) : s;
}

at::Tensor istft(const at::Tensor& spec, std::int64_t hl) {
    if (!spec.defined() || spec.dim() < 2 || spec.dim() > 3 || !spec.is_complex())
        throw InvalidInputError("A spectrogram must be complex with two or three dimensions");
    if (hl < 1) throw InvalidInputError("Invalid hop length " + std::to_string(hl));
    at::Tensor s = spec.dim() == 2 ? spec.unsqueeze(0) : spec;
    const std::int64_t bins = s.size(1);
    const std::int64_t frames = s.size(2);
    // For example, 1025 bins give n_fft 2048.
    const std::int64_t nfft = 2 * (bins - 1);
    if (nfft < 2) throw InvalidInputError("A spectrogram needs at least two frequency bins");
    // A single frame gives out_len 0, so the early return below yields an empty wave instead of
    // running col2im on one frame.
    const std::int64_t out_len = hl * (frames - 1);
    if (frames == 0 || out_len == 0) {
        at::Tensor empty = at::zeros({s.size(0), 0}, s.options().dtype(at::kFloat));
        return spec.dim() == 2 ? empty.squeeze(0) : empty;
    }
    const at::Tensor window = hann(nfft, s);
    // C × n_fft × F windowed frames, overlap-added with col2im.
    at::Tensor frames_t = at::fft_irfft(s.to(at::kComplexFloat), nfft, /*dim=*/1) * window.view({1, nfft, 1});
    const std::int64_t total = nfft + hl * (frames - 1);
    // col2im with a 1 × nfft kernel and a 1 × hl stride adds frame k into samples [k·hl, k·hl +
    // nfft) of one row per channel, which is an overlap-add over total = nfft + hl·(F − 1)
    // samples.
    at::Tensor y = at::col2im(frames_t, {1, total}, {1, nfft}, {1, 1}, {0, 0}, {1, hl}).view({s.size(0), total});
    at::Tensor wsq = (window * window).view({1, nfft, 1}).expand({1, nfft, frames}).contiguous();
    at::Tensor env = at::col2im(wsq, {1, total}, {1, nfft}, {1, 1}, {0, 0}, {1, hl}).view({1, total});
    y = at::where(env > 1e-11, y / env.clamp_min(1e-11), y);
    // The first nfft/2 samples undo the forward padding. For example, nfft 4, hl 2 and F 6 give
    // total 14; the code keeps samples 2..11, which is out_len = 10.
    y = y.narrow(1, nfft / 2, std::min(out_len, total - nfft / 2));
    if (y.size(1) < out_len) y = at::constant_pad_nd(y, {0, out_len - y.size(1)}, 0.0);
    return spec.dim() == 2 ? y.squeeze(0) : y;
}

at::Tensor wave_to_spectrogram_old(const at::Tensor& wave, std::int64_t hop_length, std::int64_t n_fft) {
    return dsp::stft(wave, n_fft, hop_length);
}

at::Tensor spectrogram_to_wave_old(const at::Tensor& spec, std::int64_t hop_length) {
    return dsp::istft(spec, hop_length);
}

at::Tensor wave_to_spectrogram_no_mp(const at::Tensor& wave) { return dsp::stft(wave, 2048, 1024); }

at::Tensor spectrogram_to_wave_no_mp(const at::Tensor& spec, std::int64_t n_fft, std::int64_t hop_length) {
    // The bin count fixes the inverse size, so a mismatching n_fft is refused instead of being
    // silently ignored.
    if (spec.defined() && spec.dim() >= 2 && 2 * (spec.size(-2) - 1) != n_fft)
        throw InvalidInputError("Spectrogram of " + std::to_string(spec.size(-2)) +
                                " bins does not match n_fft " + std::to_string(n_fft));
    at::Tensor w = dsp::istft(spec, hop_length);
    if (w.dim() == 1) w = at::stack({w, w});
    return w;
}

}  // namespace snx::dsp
