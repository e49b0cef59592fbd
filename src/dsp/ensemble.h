#pragma once
// Combining and correcting separated audio after a network has run: the ensemble
// algorithms ("Max Spec", "Min Spec", "Average", spectral or wave domain), the segment-wise
// and spectral minimum ensembles of the alignment tool, the Tarn engine's two mask
// post-processes (aggressiveness, artifact merging) and the sums of several inputs.
//
// Waves are float32; channel-major 2 × L unless a function says sample-major (L × 2).
// Spectrograms are complex64 2 × bins × frames. Files are read at 44,100 Hz as two
// channels (a one-channel file becomes two identical channels) and written as WAV at
// 44,100 Hz through the pending-file writer (never half-written).
//
// All functions are stateless and thread-safe. Errors: InvalidInputError for inputs an
// operation cannot take; decoder and writer errors (FileMissingError, AudioDecodeError,
// AudioWriteError) pass through. merge_artifacts never throws for its own conditions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx::dsp {

// Pairwise ensemble of ≥ 2 inputs in order. The running result starts as inputs[0]; each
// further input is cut with it to their common length (frames, axis 2, for spectrograms;
// samples, axis 1, for channel-major waves with `is_wavs`), then "Min Spec" takes the
// input's element where |input| ≤ |result| and "Max Spec" where |input| ≥ |result| (the
// later input wins ties in both); complex values are kept whole. Any other name only cuts.
at::Tensor ensembling(std::string_view algorithm, const std::vector<at::Tensor>& inputs, bool is_wavs = false);

// Reads the files, ensembles them per `algorithm` ("Average": average_audio; otherwise
// spectrally, or with `is_wave` on the waves), zero-pads the result to the longest
// input's length (the first longest on ties) and writes it sample-major to `save_path`
// with the sample encoding `wav_type_set`, after normalize(is_normalization).
void ensemble_inputs(const std::vector<std::filesystem::path>& audio_input, std::string_view algorithm,
                     bool is_normalization, std::string_view wav_type_set, const std::filesystem::path& save_path,
                     bool is_wave = false);

// The mean of the decoded files, channel-major: every shorter wave zero-padded to the
// longest (first on ties), all summed (longest first, then the others in order) and
// divided by the number of files. An empty list is an error.
at::Tensor average_audio(const std::vector<std::filesystem::path>& audio);

// Segment-wise minimum of equal-length sample-major waves: each is split along its first
// axis into `split_size` nearly equal pieces (the first L mod split_size one sample
// longer); per piece index the piece with the smallest mean absolute value wins (the
// earliest wave on ties); the winners are concatenated. Empty pieces contribute nothing.
at::Tensor ensemble_wav(const std::vector<at::Tensor>& waveforms, std::int64_t split_size = 240);

// Spectral "Min Spec" of sample-major waves (plain transform, n_fft 2048, hop 1024),
// returned sample-major, cut or zero-padded to the length of waves[1].
at::Tensor ensemble_for_align(const std::vector<at::Tensor>& waves);

// ---- Tarn mask post-processes --------------------------------------------------------------

struct AggrCorrection {
    double left = 0.0;
    double right = 0.0;
};

// The aggressiveness record the Tarn engine builds.
struct Aggressiveness {
    double value = 0.0;          // the aggression setting / 100
    std::int64_t split_bin = 0;  // first row of the upper region
    std::optional<AggrCorrection> aggr_correction;
};

// Stems for which the aggression is mirrored (a = 1 − a).
inline constexpr std::string_view NON_ACCOM_STEMS[] = {"Vocals",      "Other",   "Bass",      "Drums",
                                                       "Guitar",      "Piano",   "Synthesizer", "Strings",
                                                       "Woodwinds",   "Brass",   "Wind Inst"};
bool is_non_accom_stem(std::string_view stem);

// In place on a real mask 2 × rows × frames: a = 2 · value; nothing when a = 0; a = 1 − a
// for a non-accompaniment stem; per channel c, a_c = a (+ correction left / right); rows
// below split_bin raised to 1 + a_c / 3, the others to 1 + a_c. Returns `mask`.
at::Tensor& adjust_aggr(at::Tensor& mask, bool is_non_accom_stem, const Aggressiveness& aggr);

// In place on a real mask 2 × rows × frames: runs of frames whose every cell exceeds
// `thres` and that are longer than min_range + 1 frames are faded towards 1 (ramps of
// fade_size frames). When min_range < 2 · fade_size or no frame exceeds the threshold,
// writes "Post Process Failed: <error name>: \"<message>\"\n<trace>\"" to the diagnostic
// output and leaves the mask as it was. Returns `mask`.
at::Tensor& merge_artifacts(at::Tensor& mask, double thres = 0.01, std::int64_t min_range = 64,
                            std::int64_t fade_size = 32);

// ---- sums ----------------------------------------------------------------------------------

// Converts a written WAV to the user's output format (and removes the WAV when it does).
using FormatConverter = std::function<void(const std::filesystem::path& wav_path)>;

// Sum of the decoded files (combine_arrarys: the longest first-on-ties sets the length),
// written without normalisation to "<save_path_base>_combined.wav" with `wav_type_set`;
// then the converter (when set) is called with that path. Returns the WAV's path.
std::filesystem::path combine_audio(const std::vector<std::filesystem::path>& paths,
                                    const std::filesystem::path& save_path_base,
                                    std::string_view wav_type_set = "FLOAT", const FormatConverter& save_format = {});

// inst · (1 − reduction_rate) + voc, both sample-major; the result has the longer length
// (the shorter zero-padded).
at::Tensor reduce_mix_bv(const at::Tensor& inst_source, const at::Tensor& voc_source, double reduction_rate = 0.9);

}  // namespace snx::dsp
