#pragma once
// Overlap-add runner: the chunk -> network -> blend loop shared by the engines.
//
// The input (any leading axes, time last) is padded with zeros (virtually: it is never
// copied whole), cut into chunks of `chunk_frames` every `hop_frames`, the chunks go
// through the engine's model `batch_size` at a time, and every output chunk is blended,
// as soon as its batch returns, into one accumulator that spans the input, weighted by
// a window. At the end the accumulator is divided by the summed weights (or by a fixed
// divisor). Only the accumulator, the summed weights and one batch of chunks are held
// in memory, whatever the input's length.
//
// How an engine uses it (the MDX-Net engine in mdx_demix.cpp is a complete example):
//
//     OverlapAddParams p;
//     p.chunk_frames = C;                       // what the network takes
//     p.hop_frames = S;                         // step between chunk starts
//     p.pad_before = trim;                      // zeros before the input ...
//     p.pad_after = pad;                        // ... and after it
//     p.window = WindowKind::HannFitted;        // or Rectangular, Hann, Triangular, Tensor
//     p.batch_size = 4;
//     OverlapAddHooks hooks;
//     hooks.progress = [&](std::int64_t done, std::int64_t total) { bar(done, total); };
//     at::Tensor out = overlap_add(mix /* 2 x L */, p,
//         [&](const at::Tensor& batch /* B x 2 x C */) {
//             return inverse(net(transform(batch)));  // B x stems x 2 x C, or B x 2 x C
//         },
//         hooks);                                   // out: stems x 2 x L, or 2 x L
//
// The engine supplies: the chunk length, hop, padding and batch size its model needs;
// the window and how to normalise (summed weights, or a fixed divisor such as an overlap
// count); where in the chunk its model's output starts when the model crops its input
// (`output_offset`); the model as a callable on a batch of chunks; optionally progress
// and stop hooks, and shift passes (overlap_add_shifted) for shift averaging or a second,
// offset pass. The result always covers exactly the input's own samples, whatever the
// padding.
//
// Thread safety: no shared state; the model callable is called on the calling thread.

#include <cstdint>
#include <functional>
#include <string>
#include <random>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx {

enum class WindowKind {
    // Weight 1 everywhere: plain sums (divided by the count of chunks at each sample).
    Rectangular,
    // Symmetric Hann of the model output's length; a shorter last chunk takes the
    // window's first samples.
    Hann,
    // Symmetric Hann of each chunk's own length: a shorter last chunk gets a whole, shorter
    // window (the MDX-Net engine's blend).
    HannFitted,
    // Triangle 1, 2, .. n/2, n - n/2, .., 1 scaled to a peak of 1 and raised to
    // `transition_power`; a shorter last chunk takes the first samples.
    Triangular,
    // `window_tensor`, 1-D, as long as the model's output; a shorter last chunk takes the
    // first samples.
    Tensor,
};

// Which chunks run.
enum class ChunkCover {
    // Starts 0, hop, 2 hop, ... while the chunk's output starts inside the padded input;
    // the last chunks may reach past its end (zeros fed, only the part inside is blended).
    ToEnd,
    // Only chunks that lie wholly inside the padded input.
    WholeChunks,
};

enum class Normalise {
    WeightSum,  // divide by the summed window weights at each sample
    Divisor,    // divide every sample by `divisor` (e.g. the overlap count)
};

// Samples whose summed weight is 0 (with WeightSum).
enum class ZeroWeight {
    // 0 / 0 is taken as 0.
    Zero,
    // Windows that vanish at their ends (Hann) give a sample weight 0 where two chunks
    // meet by a single sample: such a sample takes the plain mean of the chunk outputs
    // whose first or last (zero-weighted) sample lies on it. Others come out 0.
    EdgeMean,
};

struct OverlapAddParams {
    std::int64_t chunk_frames = 0;   // C: frames per chunk fed to the model
    std::int64_t hop_frames = 0;     // frames between chunk starts, > 0
    std::int64_t pad_before = 0;     // zero frames before the input
    std::int64_t pad_after = 0;      // zero frames after the input
    std::int64_t batch_size = 1;     // chunks per model call
    ChunkCover cover = ChunkCover::ToEnd;
    // Frame of the chunk at which the model's output starts (a model that crops a context
    // of `output_offset` frames off its input); the output's length is the model's.
    std::int64_t output_offset = 0;

    WindowKind window = WindowKind::Rectangular;
    double transition_power = 1.0;   // Triangular only, >= 0
    at::Tensor window_tensor;        // Tensor only; weights must not be negative

    Normalise normalise = Normalise::WeightSum;
    double divisor = 1.0;            // Divisor only, > 0
    ZeroWeight zero_weight = ZeroWeight::Zero;

    // Chunks with context (models that see past their chunk's ends, as Demucs' apply
    // does). When set, a chunk starting at s covers `inside` = min(chunk_frames,
    // padded - s) frames; the model is fed context(inside) >= inside frames centred on
    // them (starting (context - inside) / 2 frames before s; input frames where they
    // exist, zeros elsewhere) and its output is centre-trimmed back to `inside` frames
    // (it must not be shorter). A short last chunk is thus fed at its own length when
    // context(n) = n, or filled from the frames before it when context is constant.
    // Requires batch_size 1 and output_offset 0.
    std::function<std::int64_t(std::int64_t inside)> context;
};

// batch: B x (input's leading axes) x C, float32 on the CPU, B <= batch_size (the last
// batch may be smaller). The tensor is a buffer reused for the next batch: the model must
// not keep it. Returns B x (output axes) x frames on any device; the output axes (for
// example stems x channels) and the frame count must be the same for every batch.
using ChunkModel = std::function<at::Tensor(const at::Tensor& batch)>;

struct OverlapAddHooks {
    // Called before every batch; throws to stop (StopRequested). Unset: snx::stop_point(),
    // the stop flag of the calling thread.
    std::function<void()> stop;
    // Called before every batch with its number (1-based) and the number of batches of
    // the whole call (all shift passes together).
    std::function<void(std::int64_t batch, std::int64_t total)> progress;
    // When set, every model output is checked for NaN and infinities (one reduction per
    // batch): a network computing garbage from damaged weights fails the run with an error
    // naming this model instead of blending into silent or noisy stems.
    std::string finite_check_model;
};

// The arithmetic of one pass over an input of `length` frames.
struct OverlapAddPlan {
    std::int64_t padded = 0;   // pad_before + length + pad_after
    std::int64_t chunks = 0;
    std::int64_t batches = 0;
};

// Throws InvalidInputError for parameters that cannot work (chunk, hop or batch size
// below 1, negative padding, an output offset outside the chunk, a missing window tensor,
// a divisor <= 0).
OverlapAddPlan overlap_add_plan(const OverlapAddParams& p, std::int64_t length);

// input: (leading axes) x L, any dtype or device (converted to float32 on the CPU).
// Returns (output axes) x L, float32 on the CPU. Throws InvalidInputError for bad
// parameters, for WholeChunks when no chunk fits, and for model outputs of the wrong
// batch size or of changing shape; whatever the hooks or the model throw passes through.
at::Tensor overlap_add(const at::Tensor& input, const OverlapAddParams& p, const ChunkModel& model,
                       const OverlapAddHooks& hooks = {});

// One pass of a shifted run: `before` and `after` zero frames more than the parameters'
// padding; the pass's output again covers exactly the input.
struct ShiftPass {
    std::int64_t before = 0;
    std::int64_t after = 0;
};

// The mean of one overlap_add pass per entry of `passes` (at least one). Progress counts
// the batches of all passes together.
at::Tensor overlap_add_shifted(const at::Tensor& input, const OverlapAddParams& p, std::span<const ShiftPass> passes,
                               const ChunkModel& model, const OverlapAddHooks& hooks = {});

// Streamed runs: the input is read in order from `read` and only the frames the chunks in
// flight need are held; every output region becomes final as soon as no later chunk can
// add to it, and is handed to `sink` then (in order, without gaps, covering the whole
// input). The regions hold exactly the values overlap_add_shifted returns for them.

// Fills up to `frames` frames of each channel into rows[c][0 .. n) and returns n, which
// is > 0 until the input's end.
using InputReader = std::function<std::int64_t(float* const* rows, std::int64_t frames)>;
// Output frames [start, start + n): the run's output as (output axes) x n and the input's
// frames of the same span as channels x n. Both are valid only during the call.
using RegionSink = std::function<void(std::int64_t start, const at::Tensor& output, const at::Tensor& input)>;

// `channels` x `length` frames of input (the length must be known: it sets the padding and
// the chunk count). Throws like overlap_add_shifted, and InvalidInputError when `read`
// ends early; whatever `read` or `sink` throw passes through.
void overlap_add_stream(std::int64_t channels, std::int64_t length, const InputReader& read,
                        const OverlapAddParams& p, std::span<const ShiftPass> passes, const ChunkModel& model,
                        const RegionSink& sink, const OverlapAddHooks& hooks = {});

// Several networks over the same input in lockstep (a bag of models): each group is a set
// of shift passes with its own model; a region's output is the mean of each group's passes,
// and with more than one group, sum over groups of (group mean x its weight) / summed
// weights, per entry of the output's first axis (the sources) — a source whose weights
// sum to 0 keeps the plain weighted sum. Groups with no weights weigh 1 per source. All
// groups must give outputs of the same shape.
struct PassGroup {
    OverlapAddParams params;
    std::vector<ShiftPass> passes;  // at least one
    ChunkModel model;
    std::vector<double> weights;    // per entry of the output's first axis; empty: all 1
};

// As above, for every group at once; progress counts the batches of all groups. Throws
// InvalidInputError for no group or a group without passes, and like overlap_add_stream.
void overlap_add_stream(std::int64_t channels, std::int64_t length, const InputReader& read,
                        std::span<const PassGroup> groups, const RegionSink& sink, const OverlapAddHooks& hooks = {});

// `count` passes, each shifted by a whole number of frames drawn uniformly from
// 0 .. max_shift (both included), `after` 0: random shifts to average over.
std::vector<ShiftPass> random_shift_passes(int count, std::int64_t max_shift, std::mt19937_64& rng);

}  // namespace snx
