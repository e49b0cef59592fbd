#pragma once
// Short-time Fourier transform conventions of the signal library.
//
// Forward: periodic Hann window of n_fft samples, hop `hl`, centred frames (each channel
// zero-padded by n_fft/2 at both ends), F = 1 + floor(L / hl) frames of n_fft/2 + 1 bins,
// unscaled; channels independently.
// Inverse: n_fft = 2 (B - 1) from the bin count B; windowed inverse DFT of each frame,
// overlap-added at hop `hl`, divided by the overlap-added squared window wherever that sum
// exceeds 1e-11, the first n_fft/2 samples dropped, cut to hl (F - 1) samples.
//
// Waves are float32 (channels × samples, or 1-D); spectrograms complex64 (channels × bins ×
// frames, or bins × frames). Any device; results stay on the input's device.

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace snx::dsp {

// wave: C × L or L (1-D) → C × (nfft/2+1) × F, or (nfft/2+1) × F for a 1-D wave.
at::Tensor stft(const at::Tensor& wave, std::int64_t nfft, std::int64_t hl);
// spec: C × B × F or B × F → C × hl(F-1), or hl(F-1) for a 2-D spectrogram.
at::Tensor istft(const at::Tensor& spec, std::int64_t hl);

at::Tensor wave_to_spectrogram_old(const at::Tensor& wave, std::int64_t hop_length, std::int64_t n_fft);
at::Tensor spectrogram_to_wave_old(const at::Tensor& spec, std::int64_t hop_length = 1024);

// n_fft 2048, hop 1024.
at::Tensor wave_to_spectrogram_no_mp(const at::Tensor& wave);
// Inverse of the above; a one-channel result is duplicated into two channels. `n_fft` is
// implied by the bin count and must agree with it when given.
at::Tensor spectrogram_to_wave_no_mp(const at::Tensor& spec, std::int64_t n_fft = 2048,
                                     std::int64_t hop_length = 1024);

}  // namespace snx::dsp
