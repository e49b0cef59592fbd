#pragma once
// Small, stateless helpers on waves: peak normalisation, cutting and padding to a common
// length, blending and summing, spectral inversion, the resampling pitch change and the
// hand-off of an in-memory wave to the decoder.
//
// Waves are float tensors. Channel-major = channels × samples (decoded audio, network
// input); sample-major = samples × channels (what the file writer takes, finished stems).
// Errors: InvalidInputError for shapes an operation cannot take.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx::dsp {

// If the largest absolute sample exceeds 1.0 and `is_normalize` is set, writes "Above
// clipping threshold." to the diagnostic output and divides the wave by that peak, in
// place. Returns the wave.
at::Tensor normalize(at::Tensor wave, bool is_normalize = false);

// Zero-pads every axis at its end up to `shape`; a smaller target on any axis (or a
// different rank) is an error.
at::Tensor to_shape(const at::Tensor& x, at::IntArrayRef shape);

// array_1 cut or zero-padded along the sample axis to array_2's length on that axis.
// The sample axis is the last one, or with `is_swap` the first (sample-major waves).
at::Tensor match_array_shapes(const at::Tensor& array_1, const at::Tensor& array_2, bool is_swap = false);

// The same for 1-D arrays.
at::Tensor match_mono_array_shapes(const at::Tensor& array_1, const at::Tensor& array_2);

// wav_2 (channels × L2) made exactly as long as wav_1 (channels × L1); with fewer channels
// than wav_1 it is zero-padded to wav_1's channel count.
at::Tensor reshape_sources(const at::Tensor& wav_1, const at::Tensor& wav_2);

// wav_1 · w + wav_2 · (1 − w), the shorter zero-padded to the longer.
at::Tensor average_dual_sources(const at::Tensor& wav_1, const at::Tensor& wav_2, double w);

// Sum of the waves, each cut or padded to the length of the one with most elements (the
// first such on ties); `is_swap` for sample-major waves. An empty list is an error.
at::Tensor combine_arrarys(const std::vector<at::Tensor>& waves, bool is_swap = false);

// [mixture spectrogram X, stem spectrogram y] → y − max(|X|, |y|) · e^(i·angle(X)).
at::Tensor invert_audio(const at::Tensor& mixture_spec, const at::Tensor& stem_spec);

// The mixture's remainder after taking out the stem (both channel-major), sample-major.
at::Tensor invert_stem(const at::Tensor& mixture, const at::Tensor& stem);

// ---- resampling -------------------------------------------------------------------------

// Resampling methods: "sinc_fastest" (libsamplerate's fastest sinc converter),
// "kaiser_best" (best-quality windowed sinc: soxr very high quality) and "polyphase"
// (rational-ratio polyphase FIR: soxr high quality). Unknown names are an error.
bool is_resample_method(std::string_view method);

// Resamples a channel-major wave (or a 1-D wave) from `sr_in` to `sr_out` Hz (rates may be
// fractional); the result has ceil(L · sr_out / sr_in) samples.
at::Tensor resample(const at::Tensor& wave, double sr_in, double sr_out, std::string_view method);

// An ARM processor: the processor name equals "arm" or the platform text contains "arm".
bool is_arm_processor(std::string_view processor, std::string_view platform);

// The method chosen at start-up for the pitch change: "sinc_fastest", or "kaiser_best" on
// macOS with an ARM processor.
std::string wav_resolution_float_resampling();

// factor = 2^(s/12); each channel resampled from sr to sr · factor. Returns the wave and
// the new rate. `method` defaults to wav_resolution_float_resampling().
std::pair<at::Tensor, double> change_pitch_semitones(const at::Tensor& wave, double sr, double semitone_shift,
                                                     std::string_view method = {});

// ---- in-memory hand-off -----------------------------------------------------------------

// A mix for the decoder: a file, or a WAV stream in memory.
using AudioSource = std::variant<std::filesystem::path, std::vector<std::uint8_t>>;

// A sample-major wave becomes a WAV stream at 44,100 Hz with the given sample encoding,
// held in memory; a path is returned unchanged.
AudioSource write_array_to_mem(const at::Tensor& wave_sample_major, std::string_view subtype);
AudioSource write_array_to_mem(const std::filesystem::path& path, std::string_view subtype);

}  // namespace snx::dsp
