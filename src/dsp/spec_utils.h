#pragma once
// The multi-band spectrogram codec of the Tarn networks.
//
// A Tarn network looks at a stack of spectrograms taken at several sample rates ("bands"):
// the low frequencies from a low-rate analysis with fine frequency resolution, the high
// ones from the full-rate analysis. A band parameter set (ModelParameters) says, per band,
// the rate `sr`, hop `hl`, `n_fft`, the rows [crop_start, crop_stop) that go into the
// combined spectrogram, the edge-filter ramps and the channel mode.
//
//   analysis:  top-band wave ─resample→ lower-band waves ─wave_to_spectrogram→ band
//              spectrograms ─combine_spectrograms→ combined 2 × (bins+1) × F
//   synthesis: combined ─cmb_spectrogram_to_wave→ per band: rows back in place, edge
//              filters, inverse transform, summed through a chain of resamplers
//
// Arrays: waves are float32 channel-major 2 × L (a 1-D wave is duplicated into two
// channels where stated); spectrograms complex64 channel × bin × frame. Transforms follow
// dsp/stft.h (periodic Hann, zero-padded centred frames, F = 1 + floor(L / hl)).
//
// All functions are stateless and thread-safe. Errors: ConfigError for a parameter set the
// codec cannot use ("Too much bins", a missing key, filter ramps outside the band),
// InvalidInputError for arrays of the wrong shape.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <ATen/core/Tensor.h>

#include "core/model_params.h"

namespace snx::dsp {

// Per-band analysis: a wave (2 × L, or 1-D → duplicated) at the band's rate to the band
// spectrogram 2 × (n_fft/2+1) × (1 + L / hop_length). Older models choose the transform
// inputs by the set's first true flag of reverse, mid_side, mid_side_b2; newer (5.1)
// models transform left and right and then apply the band's `convert_channels`.
at::Tensor wave_to_spectrogram(const at::Tensor& wave, std::int64_t hop_length, std::int64_t n_fft,
                               const ModelParameters& mp, std::int64_t band, bool is_v51_model = false);

// Newer models' channel conversion of a band spectrogram by the band's `convert_channels`
// ("mid_side_c", "mid_side", "stereo_n"; anything else or absent: unchanged).
at::Tensor convert_channels(const at::Tensor& spec, const ModelParameters& mp, std::int64_t band);

// Stacks the bands' crop windows, band 1 first, into a zero combined spectrogram
// 2 × (bins+1) × Fmin (Fmin = the smallest frame count), then applies the pre-filter when
// pre_filter_start > 0. Crop windows adding up to more than `bins` rows throw ConfigError
// "Too much bins". `specs` maps band number 1..N to the band spectrogram.
at::Tensor combine_spectrograms(const std::map<std::int64_t, at::Tensor>& specs, const ModelParameters& mp,
                                bool is_v51_model = false);

// Per-band synthesis: inverse transform of both channels (2 × hop_length·(F−1)), then the
// inverse of the band's (newer) or the set's (older) channel mode.
at::Tensor spectrogram_to_wave(const at::Tensor& spec, std::int64_t hop_length, const ModelParameters& mp,
                               std::int64_t band, bool is_v51_model = false);

// Multi-band synthesis of a combined spectrogram to a wave at the top band's rate. When
// extra_bins_h > 0, the top band's rows [n_fft/2 − extra_bins_h, n_fft/2) are replaced by
// the first extra_bins_h rows of `extra_bins` (2 × h × F', F' ≥ F; its first F frames are
// used). Lower bands' partial sums are resampled up with wav_resolution(); equal rates
// pass unchanged. Bands whose rebuilt lengths disagree throw InvalidInputError.
at::Tensor cmb_spectrogram_to_wave(const at::Tensor& spec_m, const ModelParameters& mp,
                                   std::int64_t extra_bins_h = 0, const at::Tensor& extra_bins = {},
                                   bool is_v51_model = false);

// The pieces the whole-array functions above are made of, for the block-by-block route
// (dsp/band_stream.h), which must give the same samples:
// whether the set reverses time (older sets' `reverse`: no block-by-block analysis);
bool is_time_reversed(const ModelParameters& mp, bool is_v51_model);
// the two transform inputs wave_to_spectrogram takes from a wave (2 × L);
at::Tensor analysis_channels(const at::Tensor& wave, const ModelParameters& mp, bool is_v51_model);
// the channel conversion spectrogram_to_wave applies after the inverse transform;
at::Tensor synthesis_channels(const at::Tensor& wave, const ModelParameters& mp, std::int64_t band,
                              bool is_v51_model);
// ConfigError unless every band's rows fit a combined spectrogram of `combined_rows` rows;
void check_synthesis_bands(const ModelParameters& mp, std::int64_t combined_rows);
// band d's spectrogram as cmb_spectrogram_to_wave rebuilds it from the combined one (rows
// back in place, the high end for the top band, the edge filters), for any span of frames.
at::Tensor synthesis_band_spectrogram(const at::Tensor& spec_m, const ModelParameters& mp, std::int64_t band,
                                      std::int64_t extra_bins_h, const at::Tensor& extra_bins, bool is_v51_model);

// Real n × 1 masks. Low-pass: rows 0 .. bin_start−2 are 1, rows bin_start−1 .. bin_stop−1
// fall linearly from 1 to 0, rows from bin_stop are 0. High-pass (bin_start > bin_stop):
// rows 0 .. bin_stop are 0, rows bin_stop+1 .. bin_start+1 rise from 0 to 1, the rest 1.
// A ramp that does not fit in n rows throws ConfigError.
at::Tensor get_lp_filter_mask(std::int64_t n, std::int64_t bin_start, std::int64_t bin_stop);
at::Tensor get_hp_filter_mask(std::int64_t n, std::int64_t bin_start, std::int64_t bin_stop);

// Stepwise filters of older models, in place on a spectrogram (C × rows × F, or rows × F).
// Low-pass: rows bin_start .. bin_stop−1 scaled by 1 − k/(bin_stop − bin_start), k = 1, 2..
// (the last reaches 0), rows from bin_stop zeroed. High-pass: rows bin_start down to
// bin_stop+1 scaled the same way, rows 0 .. bin_stop zeroed. Returns `spec`.
at::Tensor& fft_lp_filter(at::Tensor& spec, std::int64_t bin_start, std::int64_t bin_stop);
at::Tensor& fft_hp_filter(at::Tensor& spec, std::int64_t bin_start, std::int64_t bin_stop);

// High-end restoration. With h the rows of input_high_end and p = pre_filter_start, the
// magnitudes of rows [p − 10 − h, p − 10) of spec_m, flipped along frequency, form a
// candidate ("mirroring": with the input's phase; "mirroring2": times input · 1.7); each
// element of the result is the input where |input| ≤ |candidate|, else the candidate.
// Uses the first min(F_m, F_in) frames of both; other modes throw InvalidInputError.
at::Tensor mirroring(std::string_view mode, const at::Tensor& spec_m, const at::Tensor& input_high_end,
                     const ModelParameters& mp);

// (magnitude, phase in radians) of a complex spectrogram.
std::pair<at::Tensor, at::Tensor> preprocess(const at::Tensor& X_spec);

// Element-wise |x|, magnitude · e^(i·phase) and x^e (rows [first_row, first_row + rows) of a
// contiguous float rows × frames tensor, in place). These and preprocess and mirroring
// compute every element with the same scalar code wherever it sits in the tensor (a
// vectorised kernel finishes each loop's tail with scalar code that may round differently),
// so that a span of frames comes out bit for bit the same whole or block by block.
at::Tensor magnitude(const at::Tensor& spec);
at::Tensor polar(const at::Tensor& magnitude, const at::Tensor& phase);
void pow_rows(at::Tensor& x, std::int64_t first_row, std::int64_t rows, double exponent);

// Window padding of the network runs: left = offset, roi_size = cropsize − 2·offset
// (cropsize when that is 0), right = roi_size − width mod roi_size + left. A cropsize
// below 2·offset throws InvalidInputError.
struct Padding {
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::int64_t roi_size = 0;
};
Padding make_padding(std::int64_t width, std::int64_t cropsize, std::int64_t offset);

// h1 (N × C × H × W1) cut to the centre W2 = h2's width columns; the same when W1 == W2.
// W1 < W2 throws InvalidInputError "h1_shape[3] must be greater than h2_shape[3]".
at::Tensor crop_center(const at::Tensor& h1, const at::Tensor& h2);
// The same with the target width given.
at::Tensor crop_center(const at::Tensor& h1, std::int64_t width);

// Resampling method of the synthesis chain: "sinc_fastest", "polyphase" on macOS with an
// ARM processor.
std::string wav_resolution();

// The method for producing band `band`'s wave in the analysis: the band's `res_type`
// ("polyphase" on macOS with an ARM processor). Names outside our three methods map to
// "kaiser_best" when they name a Kaiser, soxr or FFT resampler, else to "sinc_fastest".
std::string band_resample_method(const ModelParameters& mp, std::int64_t band);

// The analysis cascade over a parameter set, from the top band's wave (at the top band's
// rate): each lower band is resampled from the band above when their rates differ (with
// `resample_method(band)`; unset: band_resample_method) and every band goes through
// wave_to_spectrogram. Each band's wave is released as soon as the band below has been
// made from it; pass the top wave as an rvalue to let it go too.
using BandResampleMethod = std::function<std::string(std::int64_t band)>;
std::map<std::int64_t, at::Tensor> wave_to_band_spectrograms(at::Tensor top_wave, const ModelParameters& mp,
                                                             bool is_v51_model = false,
                                                             const BandResampleMethod& resample_method = {});

}  // namespace snx::dsp
