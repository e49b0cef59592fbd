#pragma once
// The spectrogram transform of the MDX-Net networks: waveforms to stacked real and
// imaginary channels (channel 0 real, channel 0 imaginary, channel 1 real, ...) of the
// lowest dim_f frequency rows, and back.

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace snx::nets {

class STFT {
public:
    // Periodic Hann window of n_fft samples, centred frames (reflection padding of
    // n_fft / 2 at both ends), one-sided, unnormalised. Throws InvalidInputError for
    // sizes that cannot form a transform (n_fft < 2, hop < 1, dim_f outside 1..n_fft/2+1).
    STFT(std::int64_t n_fft, std::int64_t hop_length, std::int64_t dim_f);

    // x: leading axes x channels x samples (float32) ->
    //    leading axes x (channels * 2) x dim_f x frames, frames = samples / hop + 1.
    at::Tensor operator()(const at::Tensor& x) const;

    // x: leading axes x (channels * 2) x f x frames (f <= n_fft / 2 + 1; missing rows are
    //    zero) -> leading axes x channels x (hop * (frames - 1)) samples.
    at::Tensor inverse(const at::Tensor& x) const;

    std::int64_t n_fft() const { return n_fft_; }
    std::int64_t hop_length() const { return hop_length_; }
    std::int64_t dim_f() const { return dim_f_; }
    std::int64_t n_bins() const { return n_fft_ / 2 + 1; }
    const at::Tensor& window() const { return window_; }

private:
    std::int64_t n_fft_;
    std::int64_t hop_length_;
    std::int64_t dim_f_;
    at::Tensor window_;  // on the CPU; copied to the input's device per call
};

}  // namespace snx::nets
