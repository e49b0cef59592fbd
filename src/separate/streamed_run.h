#pragma once
// Streamed runs: a plain single-model separation of a long input without holding the mix
// or any stem whole. The input is decoded block by block, the engine's chunk runner
// (overlap_add_stream) hands out each output region once no later chunk can add to it,
// and every stem is written from those regions straight into a temporary file beside
// its target. Stems that need their peak (normalisation) or another format (FLAC, MP3)
// take a second pass over that temporary file; a target appears only complete.
//
// The stems hold exactly what the whole-array route writes for the same job. Runs whose
// stems another step needs whole (see can_stream) keep that route.
//
// Threads: the job's worker thread. Failures: decode, network and write errors as the
// whole-array route; StopRequested leaves no file under a target's name but the stems
// finished before the stop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "separate/overlap_add.h"

namespace snx::audio {
class AudioStream;
}

namespace snx {

class SeperateAttributes;

// Whether the job may take the streamed route: its input is a file, no other model, the
// denoiser or de-reverb works on its stems, it serves no other job, and it has no pitch
// shift, spectral inversion or cached sources of an earlier run.
bool can_stream(const SeperateAttributes& job);

// A stem of a streamed run: its name (for the file name and the console) and how its
// region is made from the run's output region and the mix's region (both frames last;
// the result is channels x n, channel-major).
struct StreamedStem {
    std::string name;
    std::function<at::Tensor(const at::Tensor& output, const at::Tensor& mix)> make;
};

// One output file written from regions in order (see the file comment). Options as the
// job's: WAV encoding, output format, MP3 bit rate, normalisation, and whether the format
// conversion applies (not in ensemble runs, whose stems stay WAV).
struct StemFileOptions {
    std::string wav_type = "PCM_16";
    std::string save_format = "WAV";
    std::string mp3_bit_rate = "320k";
    bool normalise = false;
    bool convert = true;
    int sample_rate = 44100;
    // Writes float samples first (the encoding asked for comes in the second pass), so
    // that samples() can hand them to a step that reads the stem again (de-reverb).
    bool float_first_pass = false;
};

class StemFileStream {
public:
    // `wav_path`: the stem's WAV name (the converted name is derived from it); `frames`:
    // the length that will be written (for the header's size).
    StemFileStream(std::filesystem::path wav_path, const StemFileOptions& options, std::int64_t frames);
    ~StemFileStream();
    StemFileStream(const StemFileStream&) = delete;
    StemFileStream& operator=(const StemFileStream&) = delete;

    // channels x n float samples, channel-major.
    void write(const at::Tensor& region);
    // After the last write, with float_first_pass: the float WAV of the samples as written
    // (the file is not complete yet; finish() still follows).
    std::filesystem::path samples();
    std::int64_t frames() const;
    const StemFileOptions& options() const;
    // After the last write, with float_first_pass: replaces the samples by map(block, start)
    // over [0, frames) in blocks (block: the samples written from `start` on, channels x n,
    // zeros past their end; map returns channels' x n), so the steps after it (de-reverb,
    // normalisation, encoding) see the new samples.
    using BlockMap = std::function<at::Tensor(const at::Tensor& block, std::int64_t start)>;
    void rewrite(const BlockMap& map, std::int64_t frames);
    // Completes the file (the second passes when needed) and returns the path that now holds it.
    std::filesystem::path finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// The options of the job's stem files (float first pass for the stems it de-reverbs).
StemFileOptions stem_file_options(const SeperateAttributes& job, const std::string& stem, int sample_rate);

// Completes a stem of a streamed run as the whole-array route saves it: "Saving <stem>
// stem...", the de-reverbed and reverb-only files first when the job de-reverbs the stem
// (read from its float first pass), the stem's file, " Done!".
void finish_streamed_stem(SeperateAttributes& job, const std::string& stem, StemFileStream& file);

// The next block of up to `max_frames` frames of an audio stream, as a float tensor of
// channels x n; undefined after the end of the audio.
at::Tensor read_stream_block(audio::AudioStream& in, std::int64_t max_frames);

// Frames, non-finite samples and silence of the job's input, decoded once block by block.
struct StreamedInput {
    std::filesystem::path path;
    std::int64_t frames = 0;
    std::int64_t non_finite_samples = 0;
    bool silent = false;
};
StreamedInput scan_streamed_input(const std::filesystem::path& path);
// The same pass, handing every decoded block (two channels, rows[c][0 .. n)) to `each`.
using BlockVisitor = std::function<void(const float* const* rows, std::int64_t n)>;
StreamedInput scan_streamed_input(const std::filesystem::path& path, const BlockVisitor& each);

// Runs the chunk runner over the input and writes `stems` through the job's output
// settings; the console lines "Saving <stem> stem..." and " Done!" are written as each
// file is completed, in the order of `stems`.
void run_streamed(SeperateAttributes& job, const StreamedInput& input, const OverlapAddParams& params,
                  std::span<const ShiftPass> passes, const ChunkModel& model, const OverlapAddHooks& hooks,
                  const std::vector<StreamedStem>& stems);

// The same with the chunk runner given as a call: it reads the decoded input (two channels)
// through `read` and hands every finished region to `sink`, in order; the `input` a stem's
// make() sees is the region's decoded input as `read` gave it, whatever the runner fed its
// model.
using StreamedRunner = std::function<void(const InputReader& read, const RegionSink& sink)>;
void run_streamed(SeperateAttributes& job, const StreamedInput& input, const StreamedRunner& runner,
                  const std::vector<StreamedStem>& stems);

}  // namespace snx
