#pragma once
// The Align Inputs tool: the second file (usually an instrumental of the first, offset in
// time, level and possibly phase) is aligned to the first (usually the full mix) and
// subtracted from it, leaving for example the vocals.
//
//   global shift: for each intro excerpt, the lag of the largest cross-correlation of a
//                 one-second excerpt of both files; one candidate per distinct lag
//   fine correction (optional): in overlapping Hann windows, per window the best delay,
//                 gain step and phase rotation of the second file (least mean absolute
//                 difference), overlap-added and normalised by the summed windows
//   choice:       per piece of the song the difference with the least energy (or a
//                 spectral minimum of all differences)
//
// Waves: 1-D (mono runs) or sample-major L × 2 float tensors at 44,100 Hz unless stated.
// Cross-correlations go through the FFT. Errors: InvalidInputError for misuse (shapes),
// decoder and writer errors pass through. One alignment runs at a time (progress_value is
// process-wide).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/align_options.h"
#include "dsp/time_pitch.h"

namespace snx::dsp {

// Progress callback of the fine correction, called with the estimated total.
using AlignProgressCallback = std::function<void(std::int64_t total)>;

// Counter of the alignment's progress reports; reset at the start of every align_audio.
std::int64_t progress_value();

using snx::AlignRequest;

// The whole tool: reads both files, aligns, writes the difference (and the aligned second
// file when asked), each followed by the format converter.
void align_audio(const AlignRequest& request);

// Memory the alignment holds at its peak for inputs of `frames` × `channels`: every kept
// candidate difference (`candidates` global shifts, each giving `per_candidate` differences:
// one with a time window, one per gain step without), the two inputs and the result, as
// float samples. align_audio refuses a pair whose figure exceeds the computer's memory.
std::uint64_t align_memory_bytes(std::int64_t frames, std::int64_t channels, std::size_t candidates,
                                 std::size_t per_candidate);

// Step one of the alignment: for each intro divisor v, the excerpt second k (1 for v = 1,
// else floor(S / v), S the shorter file's whole seconds) of both waves (left channel),
// the lag of their largest cross-correlation, and wav2 shifted by it. Waves are 1-D
// (is_mono) or sample-major; identical candidates are kept once, in order.
std::vector<at::Tensor> global_shift_candidates(const at::Tensor& wav1, const at::Tensor& wav2,
                                                const std::vector<int>& align_intro_val, bool is_mono);

// Fine correction of `inst` against `mix` (same shape, 1-D or L × 2): the difference
// mix − aligned inst, of the mix's shape. `unique_sources` scales the progress estimate.
at::Tensor time_correction(const at::Tensor& mix, const at::Tensor& inst, const std::vector<double>& align_window,
                           const DbAnalysis& db_analysis, int sr = 44100,
                           const AlignProgressCallback& progress_callback = {}, std::int64_t unique_sources = 1,
                           int phase_shifts = 190);

// The aligned candidate of one window pair (1-D each, same length): b after the base gain,
// tried at every gain step and phase candidate, each circularly shifted by its best lag.
at::Tensor align_tracks(const at::Tensor& a, const at::Tensor& b, const DbAnalysis& db_analysis, int phase_shifts);

// True when wav2 looks like wav1 inverted: channel-major waves (or 1-D with is_mono), the
// channel means' Pearson correlation over the first 1000 samples is below 0.
bool check_if_phase_inverted(const at::Tensor& wav1, const at::Tensor& wav2, bool is_mono);

// The target (channel-major or 1-D) with leading silence added or removed so that its
// sound starts where the reference's does.
at::Tensor adjust_leading_silence(const at::Tensor& target, const at::Tensor& reference,
                                  double silence_threshold = 0.01, std::int64_t frame_length = 1024);

// cos θ · x − sin θ · H(x), H the Hilbert transform over the whole (last) axis.
at::Tensor phase_shift_hilbert(const at::Tensor& signal, double degrees);

// [track, −track] and, unless step is 180, rotations ±θ for θ = step, 2·step, … (below 180
// when step divides 180, else up to 180 inclusive).
std::vector<at::Tensor> get_phase_shifted_tracks(const at::Tensor& track, int step);

// The rotation angles get_phase_shifted_tracks uses for `step`, ascending.
std::vector<double> phase_rotation_degrees(int step);

}  // namespace snx::dsp
