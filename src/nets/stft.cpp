/*
 * Implements the spectrogram transform and its inverse. Both fold every leading axis and the
 * channel axis into one batch for at::stft or at::istft, then restore the shape. The Hann window
 * is built once on the CPU by the constructor and moved to the input's device on each call. Inputs
 * on the Apple GPU go through the CPU and come back.
 */
#include "nets/stft.h"

#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "core/errors.h"

namespace snx::nets {

namespace {

// The Apple GPU lacks these transforms: compute on the CPU and move the result back.
bool off_device(const at::Tensor& x) { return x.device().type() == at::kMPS; }

}  // namespace

STFT::STFT(std::int64_t n_fft, std::int64_t hop_length, std::int64_t dim_f)
    : n_fft_(n_fft), hop_length_(hop_length), dim_f_(dim_f) {
    // A one-sided transform has n_fft / 2 + 1 frequency rows; for example, n_fft 4096 gives 2049,
    // the most dim_f may be.
    if (n_fft < 2 || hop_length < 1 || hop_length > n_fft || dim_f < 1 || dim_f > n_fft / 2 + 1)
        throw InvalidInputError("invalid spectrogram transform: n_fft " + std::to_string(n_fft) +
                                ", hop " + std::to_string(hop_length) + ", dim_f " +
                                std::to_string(dim_f));
    window_ = at::hann_window(n_fft, /*periodic=*/true, at::TensorOptions().dtype(at::kFloat));
}

at::Tensor STFT::operator()(const at::Tensor& input) const {
    if (input.dim() < 2)
        throw InvalidInputError("spectrogram transform needs channels x samples, got " +
                                std::to_string(input.dim()) + " axes");
    if (off_device(input)) return (*this)(input.cpu()).to(input.device());
    const auto sizes = input.sizes();
    std::vector<std::int64_t> lead(sizes.begin(), sizes.end() - 2);
    const std::int64_t channels = sizes[sizes.size() - 2];
    const std::int64_t samples = sizes.back();
    // Centred frames reflect n_fft / 2 samples at each end, and reflection padding needs more
    // samples than that.
    if (samples <= n_fft_ / 2)
        throw InvalidInputError("spectrogram transform: " + std::to_string(samples) +
                                " samples are too few for n_fft " + std::to_string(n_fft_));
    // For example, (2, 2, 44100) becomes (4, 44100).
    at::Tensor mono = input.reshape({-1, samples}).to(at::kFloat);
    at::Tensor spec = at::stft(mono, n_fft_, hop_length_, n_fft_, window_.to(input.device()),
                               /*center=*/true, "reflect", /*normalized=*/false,
                               /*onesided=*/true, /*return_complex=*/true);
    // (N, bins, frames) complex -> (N, 2, bins, frames) real
    at::Tensor ri = at::view_as_real(spec).permute({0, 3, 1, 2});
    const std::int64_t frames = ri.size(3);
    std::vector<std::int64_t> shape = lead;
    // Row N = item * channels + channel sits outside the real/imaginary axis. So for 2 channels
    // this yields planes in the order ch0 real, ch0 imaginary, ch1 real, ch1 imaginary.
    shape.insert(shape.end(), {channels * 2, ri.size(2), frames});
    // narrow gives a view, so contiguous copies out only the lowest dim_f rows.
    return ri.reshape(shape).narrow(-2, 0, dim_f_).contiguous();
}

at::Tensor STFT::inverse(const at::Tensor& input) const {
    if (input.dim() < 3)
        throw InvalidInputError("inverse spectrogram transform needs planes x rows x frames");
    if (off_device(input)) return inverse(input.cpu()).to(input.device());
    const auto sizes = input.sizes();
    std::vector<std::int64_t> lead(sizes.begin(), sizes.end() - 3);
    const std::int64_t planes = sizes[sizes.size() - 3];
    const std::int64_t rows = sizes[sizes.size() - 2];
    const std::int64_t frames = sizes.back();
    // Planes must come in real/imaginary pairs.
    if (planes % 2 != 0 || rows > n_bins() || frames < 1)
        throw InvalidInputError("inverse spectrogram transform: " + std::to_string(planes) +
                                " planes of " + std::to_string(rows) + " rows do not fit n_fft " +
                                std::to_string(n_fft_));
    at::Tensor x = input.to(at::kFloat);
    // The pad list starts at the last axis: frames get nothing, and the missing high-frequency
    // rows are added as zeros below.
    if (rows < n_bins()) x = at::constant_pad_nd(x, {0, 0, 0, n_bins() - rows}, 0.0);
    // (N, 2, bins, frames) -> (N, bins, frames, 2) -> complex
    x = x.reshape({-1, 2, n_bins(), frames}).permute({0, 2, 3, 1}).contiguous();
    // For example, hop 1024 and 256 frames give 261120 samples, the length of a forward input of
    // that many frames whose sample count is a multiple of hop.
    at::Tensor wave = at::istft(at::view_as_complex(x), n_fft_, hop_length_, n_fft_,
                                window_.to(input.device()), /*center=*/true,
                                /*normalized=*/false, /*onesided=*/true,
                                /*length=*/hop_length_ * (frames - 1));
    std::vector<std::int64_t> shape = lead;
    shape.insert(shape.end(), {planes / 2, wave.size(-1)});
    return wave.reshape(shape);
}

}  // namespace snx::nets
