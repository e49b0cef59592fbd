// Overlap-add runner (see overlap_add.h).
#include "separate/overlap_add.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "core/stop_token.h"
#include "nets/finite_check.h"

namespace snx {

namespace {

// Rejects parameter sets the passes cannot run, each with an InvalidInputError naming the value.
// The `!(x >= 0)` and `!(x > 0)` forms also reject NaN, since any comparison with NaN is false.
void check_params(const OverlapAddParams& p) {
    auto fail = [](const std::string& what) { throw InvalidInputError("overlap-add: " + what); };
    if (p.chunk_frames < 1) fail("chunk length " + std::to_string(p.chunk_frames) + " is below 1 frame");
    if (p.hop_frames < 1) fail("hop " + std::to_string(p.hop_frames) + " is below 1 frame");
    if (p.batch_size < 1) fail("batch size " + std::to_string(p.batch_size) + " is below 1");
    if (p.pad_before < 0 || p.pad_after < 0) fail("negative padding");
    if (p.output_offset < 0 || p.output_offset >= p.chunk_frames)
        fail("output offset " + std::to_string(p.output_offset) + " outside the chunk of " +
             std::to_string(p.chunk_frames) + " frames");
    if (p.window == WindowKind::Tensor && (!p.window_tensor.defined() || p.window_tensor.dim() != 1))
        fail("the window tensor is missing or not one-dimensional");
    if (p.window == WindowKind::Triangular && !(p.transition_power >= 0.0))
        fail("transition power " + std::to_string(p.transition_power) + " is negative");
    if (p.normalise == Normalise::Divisor && !(p.divisor > 0.0))
        fail("divisor " + std::to_string(p.divisor) + " is not positive");
    // run_with_context feeds and blends one chunk per step, hence batches of 1. With that, the
    // progress total, which is counted in batches, equals the chunk count.
    if (p.context && (p.batch_size != 1 || p.output_offset != 0))
        fail("chunks with context take batches of 1 and no output offset");
}

// Symmetric Hann: for n > 1 its first and last weights are 0, which is what gives describe() zero
// edges.
at::Tensor hann(std::int64_t n) { return at::hann_window(n, /*periodic=*/false, at::kFloat); }

// A ramp rising then falling to a peak of 1, with no zero ends. For n = 4 it is 1 2 2 1, scaled to
// 0.5 1 1 0.5; for n = 5 it is 1 2 3 2 1 divided by 3. The power then steepens (above 1) or
// flattens (below 1) the slopes while the peak stays 1.
at::Tensor triangle(std::int64_t n, double power) {
    at::Tensor w = at::cat({at::arange(1, n / 2 + 1, at::kFloat), at::arange(n - n / 2, 0, -1, at::kFloat)});
    w.div_(w.max());
    return power == 1.0 ? w : w.pow_(power);
}

// A window with whether its first and last weights are 0 (only those can leave a
// zero-weight sample where two chunks meet; see ZeroWeight::EdgeMean).
struct ChunkWindow {
    at::Tensor w;  // undefined: rectangular
    bool zero_first = false, zero_last = false;
};

// Reads the weights through a raw float pointer, so `w` must be a contiguous CPU float tensor. A
// window of one weight can only count as zero_first.
ChunkWindow describe(at::Tensor w) {
    ChunkWindow cw;
    cw.w = std::move(w);
    const float* d = cw.w.data_ptr<float>();
    const std::int64_t n = cw.w.numel();
    cw.zero_first = n > 0 && d[0] == 0.0f;
    cw.zero_last = n > 1 && d[n - 1] == 0.0f;
    return cw;
}

// A chunk output's first or last sample where its window is 0.
struct Edge {
    // In input coordinates, so the edges of two neighbouring chunks that meet on one sample share
    // a position.
    std::int64_t pos;          // in output frames
    std::vector<float> value;  // the unweighted output there, all output axes
};

// The input frames the passes read: the whole input, or a window sliding over a stream
// (frames are read as chunks need them and dropped once no chunk and no unfinished output
// region needs them).
class InputWindow {
public:
    // Whole-input mode: the buffer is the input itself, every frame counts as filled and there is
    // no reader, so frames() only narrows.
    explicit InputWindow(const at::Tensor& whole) : buf_(whole), len_(whole.size(-1)), filled_(len_) {
        for (std::int64_t d = 0; d + 1 < whole.dim(); ++d) lead_.push_back(whole.size(d));
    }
    // Streamed mode: the buffer stays undefined until the first frames() call makes room and reads
    // into it.
    InputWindow(std::int64_t channels, std::int64_t length, const InputReader& reader)
        : len_(length), reader_(&reader), lead_{channels} {}

    std::int64_t length() const { return len_; }
    const std::vector<std::int64_t>& leading() const { return lead_; }

    // Input frames [a, b), 0 <= a <= b <= length; a must not lie before a released frame.
    at::Tensor frames(std::int64_t a, std::int64_t b) {
        if (reader_) ensure(b);
        // Column a - start_ of the buffer is input frame a, which is why a frame before start_
        // (one already dropped) cannot be asked for.
        return buf_.narrow(-1, a - start_, b - a);
    }
    // Frames before `before` are no longer needed.
    void release(std::int64_t before) { released_ = std::max(released_, before); }

private:
    // Reads until the buffer reaches input frame b. Each read asks for at least a read block but
    // never past the input's end. The reader may return fewer frames than asked, and the loop then
    // reads again.
    void ensure(std::int64_t b) {
        while (start_ + filled_ < b) {
            const std::int64_t want = std::max<std::int64_t>(b - start_ - filled_, read_block());
            const std::int64_t n = std::min(want, len_ - start_ - filled_);
            make_room(n);
            const std::int64_t cap = buf_.size(-1);
            float* base = buf_.data_ptr<float>();
            std::vector<float*> rows(static_cast<std::size_t>(lead_[0]));
            for (std::size_t c = 0; c < rows.size(); ++c)
                rows[c] = base + static_cast<std::int64_t>(c) * cap + filled_;
            const std::int64_t got = (*reader_)(rows.data(), n);
            // A reader that returns nothing, or more than it was given room for, ends the run here
            // instead of looping forever or writing past the rows.
            if (got <= 0 || got > n)
                throw InvalidInputError("overlap-add: the input ended after " + std::to_string(start_ + filled_) +
                                        " of " + std::to_string(len_) + " frames");
            filled_ += got;
        }
    }
    // Makes room for n more columns after the filled ones. The first call allocates max(n, read
    // block). Otherwise released frames are dropped from the front: in place when that frees
    // enough room, else into a new buffer of at least twice the capacity. Example: capacity 65,536
    // full, 40,000 frames released, n = 65,536. Keeping 25,536 plus n exceeds the capacity, so a
    // buffer of 131,072 columns is made.
    void make_room(std::int64_t n) {
        const std::int64_t rows = lead_[0];
        if (!buf_.defined()) {
            buf_ = at::empty({rows, std::max<std::int64_t>(n, read_block())}, at::kFloat);
            return;
        }
        const std::int64_t cap = buf_.size(-1);
        if (filled_ + n <= cap) return;
        // Only frames that are both released and still in the buffer can go.
        const std::int64_t drop = std::clamp<std::int64_t>(released_ - start_, 0, filled_);
        const std::int64_t keep = filled_ - drop;
        if (keep + n <= cap && drop > 0) {
            float* base = buf_.data_ptr<float>();
            // Each row is moved with memmove because its source and destination ranges overlap.
            for (std::int64_t c = 0; c < rows; ++c)
                std::memmove(base + c * cap, base + c * cap + drop, static_cast<std::size_t>(keep) * sizeof(float));
        } else {
            at::Tensor bigger = at::empty({rows, std::max(keep + n, 2 * cap)}, at::kFloat);
            if (keep > 0) bigger.narrow(-1, 0, keep).copy_(buf_.narrow(-1, drop, keep));
            buf_ = bigger;
        }
        // The dropped frames move the input frame that column 0 stands for forward.
        start_ += drop;
        filled_ = keep;
    }

    // Frames read at a time: 65,536 of a stereo wave; inputs of many channels (the rows of
    // a spectrogram) read as many samples in fewer frames.
    static constexpr std::int64_t kReadSamples = 2 << 16;
    // Frames per read, chosen so that one read moves about kReadSamples values whatever the
    // channel count, and at least 1.
    std::int64_t read_block() const { return std::max<std::int64_t>(1, kReadSamples / std::max<std::int64_t>(1, lead_[0])); }
    at::Tensor buf_;  // (leading axes) x capacity; column 0 is input frame start_
    const std::int64_t len_;
    std::int64_t start_ = 0, filled_ = 0, released_ = 0;
    const InputReader* reader_ = nullptr;
    std::vector<std::int64_t> lead_;
};

// One pass over the padded input; progress numbers continue from `done`. The output is
// blended into an accumulator whose column 0 is input frame acc_start_: the whole input's
// length at once (whole-array runs), or a sliding span from which finished regions are
// taken (streamed runs).
class Pass {
public:
    // The plan is fixed for the whole pass. A pass whose padded input holds no chunk is refused up
    // front.
    Pass(InputWindow& input, const OverlapAddParams& p, const OverlapAddHooks& hooks, std::int64_t& done,
         std::int64_t total, bool sliding)
        : in_(input), p_(p), hooks_(hooks), done_(done), total_(total), len_(input.length()),
          plan_(overlap_add_plan(p, len_)), sliding_(sliding) {
        if (plan_.chunks == 0)
            throw InvalidInputError("overlap-add: no whole chunk of " + std::to_string(p_.chunk_frames) +
                                    " frames fits in " + std::to_string(plan_.padded) + " padded frames");
    }

    // The whole output (whole-array runs).
    at::Tensor run(const ChunkModel& model) {
        // take(len_) at the end normalises the whole accumulator, which in whole-array runs spans
        // exactly the input.
        while (step(model)) {
        }
        return take(len_);
    }

    // Runs the next batch; false when every chunk has run.
    bool step(const ChunkModel& model) {
        if (next_ >= plan_.chunks) return false;
        // The stop check comes before each batch, so a stop leaves the current batch unrun and the
        // accumulator partly filled.
        if (hooks_.stop) hooks_.stop();
        else stop_point();
        // done_ is shared by every pass of a run and total_ counts all their batches, so progress
        // rises once from 1 to the total across passes.
        if (hooks_.progress) hooks_.progress(++done_, total_);
        if (p_.context) {
            run_with_context(model, next_);
            ++next_;
        } else {
            // The batch buffer is made on the first batch and reused. A final short batch passes a
            // narrowed view of its first n rows. Example: 10 chunks in batches of 4 give batches
            // of 4, 4 and 2 on one 4-row buffer.
            if (!buf_.defined()) {
                // a batch larger than the chunks runs them all at once: memory follows the chunks
                std::vector<std::int64_t> shape{std::min(p_.batch_size, plan_.chunks)};
                shape.insert(shape.end(), in_.leading().begin(), in_.leading().end());
                shape.push_back(p_.chunk_frames);
                buf_ = at::zeros(shape, at::kFloat);
            }
            const std::int64_t first = next_;
            const std::int64_t n = std::min(p_.batch_size, plan_.chunks - first);
            fill(first, n);
            at::Tensor out = model(n == buf_.size(0) ? buf_ : buf_.narrow(0, 0, n)).to(at::kCPU, at::kFloat);
            // The model must return one output per chunk, with time as the last axis. Its length
            // may differ from the chunk's; blend() takes the first output's length as the one
            // every later output must have.
            if (out.dim() < 2 || out.size(0) != n || out.size(-1) < 1)
                throw InvalidInputError("overlap-add: the model returned " + sizes_text(out) + " for a batch of " +
                                        std::to_string(n) + " chunks");
            // The output is checked for non-finite values only when a model name is given.
            if (!hooks_.finite_check_model.empty()) nets::check_finite(out, hooks_.finite_check_model);
            for (std::int64_t b = 0; b < n; ++b) blend(first + b, out[b]);
            next_ += n;
        }
        // Returns false right after the last batch runs, not only on a later call; the streamed
        // loop reads it as "chunks left".
        return next_ < plan_.chunks;
    }

    // Output frames before this one are final: no later chunk adds to them.
    std::int64_t frontier() const {
        // The next chunk's first output frame, in input coordinates: no earlier output frame gets
        // anything from it or from any later chunk. Example: hop 1000, offset 200, pad_before 500,
        // next chunk 3 give 3·1000 + 200 − 500 = 2700.
        if (next_ >= plan_.chunks) return len_;
        return std::clamp<std::int64_t>(next_ * p_.hop_frames + p_.output_offset - p_.pad_before, 0, len_);
    }
    // The first input frame the chunks still to run read.
    std::int64_t input_needed() const {
        // With context, the next chunk starts reading (context − inside) / 2 frames before its own
        // start. Example: inside 1000 and context 1400 start 200 frames earlier.
        if (next_ >= plan_.chunks) return len_;
        const std::int64_t s = next_ * p_.hop_frames;
        std::int64_t start = s;
        if (p_.context) {
            const std::int64_t inside = std::min(p_.chunk_frames, plan_.padded - s);
            start = s - (p_.context(inside) - inside) / 2;
        }
        return std::clamp<std::int64_t>(start - p_.pad_before, 0, len_);
    }

    // The finished output frames [emitted, upto) normalised, as (output axes) x n; valid until
    // drop(). upto <= frontier().
    at::Tensor take(std::int64_t upto) {
        // The division is done in place on the accumulator. Each region must therefore be taken
        // once and then dropped; a second take of the same frames would divide them again.
        const std::int64_t a = emitted_;
        const std::int64_t n = upto - a;
        if (!acc_.defined()) throw InvalidInputError("overlap-add: no chunk was blended");
        at::Tensor acc = acc_.narrow(-1, a - acc_start_, n);
        // A fixed divisor needs no weights and leaves zero-weight edges as they are.
        if (p_.normalise == Normalise::Divisor) return acc.div_(p_.divisor);
        at::Tensor weight = weight_.narrow(0, a - acc_start_, n);
        const at::Tensor zero = weight == 0;
        // Samples with weight 0 are divided by 1, so they keep their accumulated value.
        acc.div_(weight.masked_fill(zero, 1.0f));
        auto in_region = [&](const Edge& ed) { return ed.pos < upto; };
        if (std::any_of(edges_.begin(), edges_.end(), in_region)) {
            // With EdgeMean, a zero-weight sample at which chunk edges were recorded gets the
            // plain mean of those edges' unweighted outputs instead. Example: two Hann-windowed
            // chunks whose last and first weights are both 0 on one sample give (end of the first
            // + start of the second) / 2 there.
            if (zero.any().item<bool>()) {
                // Plain mean of the chunk outputs' zero-weighted edges on each zero-weight sample.
                const bool* z = zero.data_ptr<bool>();
                std::map<std::int64_t, std::pair<std::vector<float>, float>> sums;  // value sums, count
                for (const Edge& ed : edges_) {
                    if (ed.pos >= upto || !z[ed.pos - a]) continue;
                    auto& [sum, count] = sums[ed.pos];
                    if (sum.empty()) sum.assign(ed.value.size(), 0.0f);
                    for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += ed.value[j];
                    count += 1.0f;
                }
                // Output axes are flattened into rows, so each edge's values, stored in the same
                // flattened order, go to row j at the sample's column.
                at::Tensor flat = acc_.view({-1, acc_.size(-1)});
                auto f = flat.accessor<float, 2>();
                for (const auto& [pos, sc] : sums)
                    for (std::size_t j = 0; j < sc.first.size(); ++j) f[j][pos - acc_start_] = sc.first[j] / sc.second;
            }
            // The edges of the handed-out region are no longer needed, whether or not they were
            // used.
            edges_.erase(std::remove_if(edges_.begin(), edges_.end(), in_region), edges_.end());
        }
        return acc;
    }
    // The frames before `upto` were handed out.
    void drop(std::int64_t upto) { emitted_ = upto; }

private:
    // One chunk fed with its context (OverlapAddParams::context).
    void run_with_context(const ChunkModel& model, std::int64_t k) {
        // Chunk k covers padded frames s .. s + inside − 1, which is shorter than a chunk only at
        // the padded end. The model is fed `frames` frames centred on it, with zeros outside the
        // input. The middle `inside` frames of its output are kept, measured from the output's own
        // length.
        const std::int64_t s = k * p_.hop_frames;
        const std::int64_t inside = std::min(p_.chunk_frames, plan_.padded - s);
        const std::int64_t frames = p_.context(inside);
        if (frames < inside)
            throw InvalidInputError("overlap-add: a context of " + std::to_string(frames) + " frames for a chunk of " +
                                    std::to_string(inside));
        const std::int64_t start = s - (frames - inside) / 2;  // padded coordinates
        std::vector<std::int64_t> shape{1};
        shape.insert(shape.end(), in_.leading().begin(), in_.leading().end());
        shape.push_back(frames);
        at::Tensor buf = at::zeros(shape, at::kFloat);
        const std::int64_t m0 = std::max<std::int64_t>(start - p_.pad_before, 0);
        const std::int64_t m1 = std::min<std::int64_t>(start + frames - p_.pad_before, len_);
        if (m1 > m0) buf[0].narrow(-1, m0 + p_.pad_before - start, m1 - m0).copy_(in_.frames(m0, m1));
        at::Tensor out = model(buf).to(at::kCPU, at::kFloat);
        if (out.dim() < 2 || out.size(0) != 1 || out.size(-1) < inside)
            throw InvalidInputError("overlap-add: the model returned " + sizes_text(out) + " for a chunk of " +
                                    std::to_string(frames) + " frames");
        at::Tensor pred = out[0].narrow(-1, (out.size(-1) - inside) / 2, inside);
        // blend() takes chunk-long outputs and cuts what lies past the padded end.
        if (inside < p_.chunk_frames) pred = at::constant_pad_nd(pred, {0, p_.chunk_frames - inside});
        blend(k, pred);
    }

    // Formats the sizes as, for example, "[2, 4, 256]" for error messages.
    static std::string sizes_text(const at::Tensor& t) {
        std::string s = "[";
        for (std::int64_t d = 0; d < t.dim(); ++d) s += (d ? ", " : "") + std::to_string(t.size(d));
        return s + "]";
    }

    // Chunk k of the batch starting at chunk `first` into buf_[k - first]: the input frames
    // it covers, zeros elsewhere.
    void fill(std::int64_t first, std::int64_t n) {
        // Each row is zeroed first because a reused buffer still holds the previous batch.
        // Example: pad_before 500, chunk 2000, first chunk (s = 0): input frames 0 .. 1499 go to
        // columns 500 .. 1999, and columns 0 .. 499 stay 0.
        for (std::int64_t b = 0; b < n; ++b) {
            const std::int64_t s = (first + b) * p_.hop_frames;  // padded frame of the chunk start
            at::Tensor dst = buf_[b];
            dst.zero_();
            const std::int64_t m0 = std::max<std::int64_t>(s - p_.pad_before, 0);
            const std::int64_t m1 = std::min<std::int64_t>(s + p_.chunk_frames - p_.pad_before, len_);
            if (m1 > m0) dst.narrow(-1, m0 + p_.pad_before - s, m1 - m0).copy_(in_.frames(m0, m1));
        }
    }

    // The weights for an output of `valid` frames out of a full output of `out_len`.
    const ChunkWindow& window(std::int64_t valid, std::int64_t out_len) {
        // The full window is made once, from the first output length; blend() holds later outputs
        // to that length. A rectangular window stays undefined and is used as such.
        if (!full_.w.defined()) {
            switch (p_.window) {
            case WindowKind::Rectangular: break;
            case WindowKind::Hann:
            case WindowKind::HannFitted: full_ = describe(hann(out_len)); break;
            case WindowKind::Triangular: full_ = describe(triangle(out_len, p_.transition_power)); break;
            case WindowKind::Tensor:
                if (p_.window_tensor.size(0) != out_len)
                    throw InvalidInputError("overlap-add: a window of " + std::to_string(p_.window_tensor.size(0)) +
                                            " weights for model outputs of " + std::to_string(out_len) + " frames");
                full_ = describe(p_.window_tensor.to(at::kCPU, at::kFloat).contiguous());
                break;
            }
        }
        if (valid == out_len || !full_.w.defined()) return full_;
        // A chunk cut at the padded end takes one of two windows. HannFitted refits a Hann window
        // to the valid length, so it still falls to 0 at its own end; the other kinds take the
        // leading part of the full window. part_ is rebuilt on each call, and the returned
        // reference is valid until the next call.
        part_ = describe(p_.window == WindowKind::HannFitted ? hann(valid) : full_.w.narrow(0, 0, valid));
        return part_;
    }

    // Makes the accumulator hold input frames up to `end` (sliding runs move out what was
    // handed out first).
    void reach(std::int64_t end) {
        // `end` is in input coordinates. In whole-array runs the accumulator already spans the
        // whole input, so this returns at once.
        const std::int64_t cap = acc_.size(-1);
        if (end - acc_start_ <= cap) return;
        // Frames before emitted_ were handed out and can go; keep counts the columns after them.
        const std::int64_t drop = emitted_ - acc_start_;
        const std::int64_t keep = cap - drop;
        at::Tensor acc = acc_, weight = weight_;
        // The accumulator grows only when even the kept frames plus the new ones do not fit.
        // Doubling keeps such growth rare.
        if (end - emitted_ > cap) {
            std::vector<std::int64_t> shape = out_axes_;
            shape.push_back(std::max(end - emitted_, 2 * cap));
            acc = at::zeros(shape, at::kFloat);
            if (weight_.defined()) weight = at::zeros({shape.back()}, at::kFloat);
        }
        // Move the unfinished frames to the front, through a copy: the ranges may overlap.
        if (keep > 0) {
            const at::Tensor a = acc_.narrow(-1, drop, keep).clone();
            acc.narrow(-1, 0, keep).copy_(a);
            if (weight_.defined()) {
                const at::Tensor w = weight_.narrow(0, drop, keep).clone();
                weight.narrow(0, 0, keep).copy_(w);
            }
        }
        // The columns after the kept frames are zeroed, since new chunks add into them.
        acc.narrow(-1, keep, acc.size(-1) - keep).zero_();
        if (weight.defined()) weight.narrow(0, keep, weight.size(0) - keep).zero_();
        acc_ = acc;
        weight_ = weight;
        acc_start_ = emitted_;
    }

    // Adds the output of chunk k into the accumulator with its window weights. The output is
    // placed at padded frame k·hop + output_offset, cut at the padded end and then to the input's
    // own frames, so padding never reaches the accumulator.
    void blend(std::int64_t k, const at::Tensor& pred_full) {
        const std::int64_t out_len = pred_full.size(-1);
        if (!acc_.defined()) {
            std::vector<std::int64_t> shape(pred_full.sizes().begin(), pred_full.sizes().end() - 1);
            out_axes_ = shape;
            // In sliding runs the accumulator starts with room for a batch plus one hop and one
            // output. Example: batch 4, hop 1000, output 2000 give 5·1000 + 2000 = 7000 frames;
            // reach() grows it as needed.
            const std::int64_t span =
                sliding_ ? std::min(len_, (p_.batch_size + 1) * p_.hop_frames + std::max(out_len, p_.chunk_frames))
                         : len_;
            shape.push_back(span);
            acc_ = at::zeros(shape, at::kFloat);
            if (p_.normalise == Normalise::WeightSum) weight_ = at::zeros({span}, at::kFloat);
            out_len_ = out_len;
        } else if (out_len != out_len_ || !std::equal(out_axes_.begin(), out_axes_.end(), pred_full.sizes().begin(),
                                                      pred_full.sizes().end() - 1) ||
                   static_cast<std::int64_t>(out_axes_.size()) + 1 != pred_full.dim()) {
            // Every later output must keep the axes and length of the first one.
            throw InvalidInputError("overlap-add: the model's output changed shape to " + sizes_text(pred_full));
        }
        // Output frames of this chunk in padded coordinates: o .. o + valid - 1.
        const std::int64_t o = k * p_.hop_frames + p_.output_offset;
        const std::int64_t valid = std::min(out_len, plan_.padded - o);
        // A chunk whose output starts at or past the padded end adds nothing.
        if (valid <= 0) return;
        const at::Tensor pred = pred_full.narrow(-1, 0, valid);
        const ChunkWindow& cw = window(valid, out_len);
        // The part inside the input's own frames (padded pad_before .. pad_before + L - 1).
        const std::int64_t a = std::max(o, p_.pad_before), e = std::min(o + valid, p_.pad_before + len_);
        // Only the window's zero ends are recorded, each with the unweighted output at that point.
        if (cw.w.defined() && p_.zero_weight == ZeroWeight::EdgeMean) {
            if (cw.zero_first) record_edge(pred, 0, o);
            if (cw.zero_last) record_edge(pred, valid - 1, o);
        }
        if (e <= a) return;
        // reach() may move the accumulator and acc_start_, so the column is computed only after
        // it.
        reach(e - p_.pad_before);
        const at::Tensor pv = pred.narrow(-1, a - o, e - a);
        const std::int64_t at0 = a - p_.pad_before - acc_start_;
        at::Tensor acc = acc_.narrow(-1, at0, e - a);
        if (!cw.w.defined()) {
            acc.add_(pv);
            // A rectangular chunk adds a weight of 1 per frame, so with WeightSum the overlapping
            // frames are averaged.
            if (weight_.defined()) weight_.narrow(0, at0, e - a).add_(1.0);
        } else {
            const at::Tensor wv = cw.w.narrow(0, a - o, e - a);
            acc.add_(pv * wv);
            if (weight_.defined()) weight_.narrow(0, at0, e - a).add_(wv);
        }
    }

    // Positions in the padding are ignored. The value copies every output axis at time index i.
    void record_edge(const at::Tensor& pred, std::int64_t i, std::int64_t o) {
        const std::int64_t pos = o + i - p_.pad_before;
        if (pos < 0 || pos >= len_) return;
        at::Tensor v = pred.select(-1, i).contiguous();
        edges_.push_back({pos, std::vector<float>(v.data_ptr<float>(), v.data_ptr<float>() + v.numel())});
    }

    // The input window, parameters, hooks and progress counter are held by reference; they belong
    // to the caller and must outlive the pass.
    InputWindow& in_;
    const OverlapAddParams& p_;
    const OverlapAddHooks& hooks_;
    std::int64_t& done_;
    const std::int64_t total_;
    const std::int64_t len_;
    const OverlapAddPlan plan_;
    const bool sliding_;
    std::int64_t next_ = 0;       // the next chunk to run
    std::int64_t emitted_ = 0;    // output frames handed out
    std::int64_t acc_start_ = 0;  // input frame of the accumulator's column 0
    at::Tensor buf_, acc_, weight_;
    std::vector<std::int64_t> out_axes_;
    std::int64_t out_len_ = 0;
    ChunkWindow full_, part_;
    std::vector<Edge> edges_;
};

// Every pass reads its frames from this CPU float, contiguous copy.
at::Tensor prepare_input(const at::Tensor& input) {
    if (!input.defined() || input.dim() < 1) throw InvalidInputError("overlap-add: the input has no time axis");
    return input.to(at::kCPU, at::kFloat).contiguous();
}

}  // namespace

// Chunk starts are k·hop in padded coordinates. ToEnd counts every start whose first output frame
// lies before the padded end: padded 10000, offset 0, hop 3000 give ceil(10000 / 3000) = 4 chunks
// (0, 3000, 6000, 9000). Otherwise only whole chunks count: a chunk of 4000 gives (10000 − 4000) /
// 3000 + 1 = 3.
OverlapAddPlan overlap_add_plan(const OverlapAddParams& p, std::int64_t length) {
    check_params(p);
    OverlapAddPlan plan;
    plan.padded = p.pad_before + length + p.pad_after;
    if (p.cover == ChunkCover::ToEnd) {
        // starts s = k hop with s + output_offset < padded
        const std::int64_t room = plan.padded - p.output_offset;
        plan.chunks = room > 0 ? (room + p.hop_frames - 1) / p.hop_frames : 0;
    } else {
        plan.chunks = plan.padded >= p.chunk_frames ? (plan.padded - p.chunk_frames) / p.hop_frames + 1 : 0;
    }
    // Batches round up: 10 chunks in batches of 4 give 3.
    plan.batches = (plan.chunks + p.batch_size - 1) / p.batch_size;
    return plan;
}

at::Tensor overlap_add(const at::Tensor& input, const OverlapAddParams& p, const ChunkModel& model,
                       const OverlapAddHooks& hooks) {
    // Runs one default-constructed shift through the shifted path.
    const ShiftPass none;
    return overlap_add_shifted(input, p, std::span<const ShiftPass>(&none, 1), model, hooks);
}

at::Tensor overlap_add_shifted(const at::Tensor& input_in, const OverlapAddParams& p, std::span<const ShiftPass> passes,
                               const ChunkModel& model, const OverlapAddHooks& hooks) {
    // InferenceMode turns off autograd tracking for every model call of the run.
    c10::InferenceMode guard;
    if (passes.empty()) throw InvalidInputError("overlap-add: no pass to run");
    const at::Tensor input = prepare_input(input_in);
    auto shifted = [&](const ShiftPass& s) {
        if (s.before < 0 || s.after < 0) throw InvalidInputError("overlap-add: negative shift");
        OverlapAddParams q = p;
        q.pad_before += s.before;
        q.pad_after += s.after;
        return q;
    };
    std::int64_t total = 0;
    // Each shift pads extra zeros before and after the input. Every pass is planned first, so the
    // progress total covers all of them.
    for (const ShiftPass& s : passes) total += overlap_add_plan(shifted(s), input.size(-1)).batches;
    std::int64_t done = 0;
    at::Tensor sum;
    InputWindow window(input);
    for (const ShiftPass& s : passes) {
        const OverlapAddParams q = shifted(s);
        at::Tensor out = Pass(window, q, hooks, done, total, false).run(model);
        // The passes run one after another over the same input. Their outputs are summed and
        // divided by the pass count, so two shifts give (A + B) / 2.
        if (!sum.defined()) sum = out;
        else sum.add_(out);
    }
    if (passes.size() > 1) sum.div_(static_cast<double>(passes.size()));
    return sum;
}

void overlap_add_stream(std::int64_t channels, std::int64_t length, const InputReader& read,
                        const OverlapAddParams& p, std::span<const ShiftPass> passes, const ChunkModel& model,
                        const RegionSink& sink, const OverlapAddHooks& hooks) {
    PassGroup g;
    g.params = p;
    g.passes.assign(passes.begin(), passes.end());
    g.model = model;
    overlap_add_stream(channels, length, read, std::span<const PassGroup>(&g, 1), sink, hooks);
}

void overlap_add_stream(std::int64_t channels, std::int64_t length, const InputReader& read,
                        std::span<const PassGroup> groups, const RegionSink& sink, const OverlapAddHooks& hooks) {
    c10::InferenceMode guard;
    if (groups.empty()) throw InvalidInputError("overlap-add: no model to run");
    if (channels < 1 || length < 0) throw InvalidInputError("overlap-add: the input has no frames or channels");
    // One run per (group, shift pass); the parameters are all made before any run keeps a
    // reference to them.
    std::vector<OverlapAddParams> params;
    // group_of[i] is the group of run i.
    std::vector<std::size_t> group_of;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        if (groups[gi].passes.empty()) throw InvalidInputError("overlap-add: no pass to run");
        for (const ShiftPass& s : groups[gi].passes) {
            if (s.before < 0 || s.after < 0) throw InvalidInputError("overlap-add: negative shift");
            OverlapAddParams q = groups[gi].params;
            q.pad_before += s.before;
            q.pad_after += s.after;
            params.push_back(std::move(q));
            group_of.push_back(gi);
        }
    }
    std::int64_t total = 0;
    for (const OverlapAddParams& q : params) total += overlap_add_plan(q, length).batches;
    std::int64_t done = 0;
    InputWindow window(channels, length, read);
    std::vector<std::unique_ptr<Pass>> runs;
    // All runs share one input window, so the window may only release frames that no run still
    // reads.
    for (const OverlapAddParams& q : params) runs.push_back(std::make_unique<Pass>(window, q, hooks, done, total, true));

    // The mean of one group's passes over [emitted, upto) (the arithmetic of
    // overlap_add_shifted: first pass, plus the others in order, divided by the count).
    auto group_mean = [&](std::size_t gi, std::int64_t upto) {
        // The first run's output is a view into its accumulator, so it is copied before a second
        // one is added to it.
        at::Tensor out;
        std::size_t count = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (group_of[i] != gi) continue;
            if (!out.defined()) {
                out = runs[i]->take(upto);
            } else {
                if (count == 1) out = out.clone();
                out.add_(runs[i]->take(upto));
            }
            ++count;
        }
        if (count > 1) out.div_(static_cast<double>(count));
        return out;
    };
    // Groups weighted per source, as a bag of models is.
    auto combined = [&](std::int64_t upto) {
        // A single group is returned as its pass mean, without weights.
        if (groups.size() == 1) return group_mean(0, upto);
        at::Tensor sum;
        std::vector<double> totals;
        for (std::size_t gi = 0; gi < groups.size(); ++gi) {
            // Each group's output has sources on axis 0. Each row is scaled by the group's weight
            // for that source (1 when the group gives none), and the sum is divided by the
            // source's total weight, except where that total is 0. Example: weights {1, 0} and {1,
            // 1} give (A0 + B0) / 2 for source 0 and B1 for source 1.
            at::Tensor out = group_mean(gi, upto).clone();
            const std::int64_t n = out.size(0);
            if (totals.empty()) totals.assign(static_cast<std::size_t>(n), 0.0);
            const std::vector<double>& w = groups[gi].weights;
            if (!w.empty() && static_cast<std::int64_t>(w.size()) != n)
                throw InvalidInputError("overlap-add: " + std::to_string(w.size()) + " weights for " +
                                        std::to_string(n) + " outputs");
            for (std::int64_t k = 0; k < n; ++k) {
                const double wk = w.empty() ? 1.0 : w[static_cast<std::size_t>(k)];
                out[k].mul_(wk);
                totals[static_cast<std::size_t>(k)] += wk;
            }
            if (sum.defined()) sum.add_(out);
            else sum = std::move(out);
        }
        for (std::size_t k = 0; k < totals.size(); ++k)
            if (totals[k] != 0.0) sum[static_cast<std::int64_t>(k)].div_(totals[k]);
        return sum;
    };

    // The runs advance together, the one furthest behind first, so that each holds only
    // the span between the common finished frontier and its own chunks.
    std::int64_t emitted = 0;
    std::vector<bool> more(runs.size(), true);
    for (;;) {
        // Picks the unfinished run with the smallest frontier. When none is left, the loop still
        // makes one last emission before it ends.
        std::size_t pick = runs.size();
        for (std::size_t i = 0; i < runs.size(); ++i)
            if (more[i] && (pick == runs.size() || runs[i]->frontier() < runs[pick]->frontier())) pick = i;
        if (pick < runs.size()) more[pick] = runs[pick]->step(groups[group_of[pick]].model);
        // common is the frame up to which every run is final; needed is the earliest input frame
        // any run still reads.
        std::int64_t common = length, needed = length;
        for (const auto& r : runs) {
            common = std::min(common, r->frontier());
            needed = std::min(needed, r->input_needed());
        }
        if (common > emitted) {
            const at::Tensor out = combined(common);
            // The sink gets the region's start, its combined output and the matching input frames,
            // which are read here before they can be released.
            sink(emitted, out, window.frames(emitted, common));
            for (const auto& r : runs) r->drop(common);
            emitted = common;
        }
        // Frames are released only once they are handed out and no chunk still reads them.
        window.release(std::min(needed, emitted));
        // The break comes after the emission, so the last region, which reaches length once every
        // run is done, is still handed out.
        if (pick == runs.size()) break;
    }
    if (emitted < length) throw InvalidInputError("overlap-add: the output ended before the input's end");
}

// Gives each pass a `before` shift drawn uniformly from 0 .. max_shift inclusive, leaving `after`
// at its default. The same generator state gives the same shifts.
std::vector<ShiftPass> random_shift_passes(int count, std::int64_t max_shift, std::mt19937_64& rng) {
    if (count < 1 || max_shift < 0) throw InvalidInputError("overlap-add: shift count below 1 or negative shift");
    std::uniform_int_distribution<std::int64_t> pick(0, max_shift);
    std::vector<ShiftPass> passes(static_cast<std::size_t>(count));
    for (ShiftPass& s : passes) s.before = pick(rng);
    return passes;
}

}  // namespace snx
