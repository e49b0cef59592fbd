#pragma once
// Time stretch and pitch change of the audio tools, and the small readers they share.
//
// The stretcher is the Rubber Band library, run in process in offline mode with the
// options its command-line utility uses by default (R2 engine, standard window, crisp
// transients, pitch mode "high speed"); threading is off, since the engine's own threads
// lose frames on a busy machine. The arguments mirror the utility's: "--tempo" (a tempo
// multiple: above 1 faster and shorter), "--time" (a length multiple), "--pitch"
// (semitones) and "--frequency" (a frequency multiple).
//
// Waves: 1-D (one channel) or sample-major (frames × channels) float tensors, results of
// the same layout. Errors: InvalidInputError for a rate that is not strictly positive or
// an argument the stretcher does not take; decoder and writer errors pass through.
// Thread safety: every function is reentrant.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx::dsp {

// One argument of the stretcher: a name as the command-line utility spells it and its value.
struct StretchArg {
    std::string name;
    double value = 0.0;
};

// Faster (rate > 1, shorter) or slower (rate < 1, longer) at the same pitch. Rate 1.0
// returns `samples` itself without running the stretcher. A "--tempo" among `extra_args`
// replaces the rate.
at::Tensor time_stretch(const at::Tensor& samples, int sample_rate, double rate,
                        const std::vector<StretchArg>& extra_args = {});

// Pitch moved by `semitones` at the same length. 0 returns `samples` itself without running
// the stretcher. A "--pitch" among `extra_args` replaces the semitones.
at::Tensor pitch_shift(const at::Tensor& samples, int sample_rate, double semitones,
                       const std::vector<StretchArg>& extra_args = {});

// How many times the stretcher has run in this process (for callers that must know
// whether a call reached it).
std::int64_t stretcher_runs();

// A file decoded at 44,100 Hz, channel-major; a one-channel file becomes two identical
// channels.
at::Tensor load_audio(const std::filesystem::path& path);

// The file's duration as the decoder reports it, truncated to whole seconds.
std::int64_t rerun_mp3(const std::filesystem::path& path);

// The format converter handed to the tools: replaces a finished WAV by the chosen output
// format (may be empty: the WAV stays).
using SaveFormat = std::function<void(const std::filesystem::path& wav)>;

// The Time Stretch / Change Pitch tool for one file. Reads `audio_file` at 44,100 Hz (one
// channel duplicated). Without time correction (pitch only): the resampling pitch change
// by -rate semitones (pitch up by `rate`, length × 2^(-rate/12)). With it: each channel
// through pitch_shift(rate) or time_stretch(rate), the shorter zero-padded to the longer.
// The result is normalised (when `is_normalization`) and written sample-major at 44,100 Hz
// with the sample type `wav_set` to `export_path`, then `save_format` is called on it.
void augment_audio(const std::filesystem::path& export_path, const std::filesystem::path& audio_file, double rate,
                   bool is_normalization, std::string_view wav_set, const SaveFormat& save_format,
                   bool is_pitch = false, bool is_time_correction = true);

}  // namespace snx::dsp
