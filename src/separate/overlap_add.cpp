// Overlap-add runner (see overlap_add.h).
#include "separate/overlap_add.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "core/stop_token.h"
#include "nets/finite_check.h"

namespace snx {

namespace {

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
    if (p.context && (p.batch_size != 1 || p.output_offset != 0))
        fail("chunks with context take batches of 1 and no output offset");
}

at::Tensor hann(std::int64_t n) { return at::hann_window(n, /*periodic=*/false, at::kFloat); }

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
    std::int64_t pos;          // in output frames
    std::vector<float> value;  // the unweighted output there, all output axes
};

// One pass over the padded input; progress numbers continue from `done`.
class Pass {
public:
    Pass(const at::Tensor& input, const OverlapAddParams& p, const OverlapAddHooks& hooks, std::int64_t& done,
         std::int64_t total)
        : in_(input), p_(p), hooks_(hooks), done_(done), total_(total), len_(input.size(-1)),
          plan_(overlap_add_plan(p, len_)) {}

    at::Tensor run(const ChunkModel& model) {
        if (plan_.chunks == 0)
            throw InvalidInputError("overlap-add: no whole chunk of " + std::to_string(p_.chunk_frames) +
                                    " frames fits in " + std::to_string(plan_.padded) + " padded frames");
        if (p_.context) return run_with_context(model);
        std::vector<std::int64_t> shape{p_.batch_size};
        for (std::int64_t d = 0; d + 1 < in_.dim(); ++d) shape.push_back(in_.size(d));
        shape.push_back(p_.chunk_frames);
        buf_ = at::zeros(shape, at::kFloat);

        for (std::int64_t first = 0; first < plan_.chunks; first += p_.batch_size) {
            if (hooks_.stop) hooks_.stop();
            else stop_point();
            if (hooks_.progress) hooks_.progress(++done_, total_);
            const std::int64_t n = std::min(p_.batch_size, plan_.chunks - first);
            fill(first, n);
            at::Tensor out = model(n == p_.batch_size ? buf_ : buf_.narrow(0, 0, n)).to(at::kCPU, at::kFloat);
            if (out.dim() < 2 || out.size(0) != n || out.size(-1) < 1)
                throw InvalidInputError("overlap-add: the model returned " + sizes_text(out) + " for a batch of " +
                                        std::to_string(n) + " chunks");
            if (!hooks_.finite_check_model.empty()) nets::check_finite(out, hooks_.finite_check_model);
            for (std::int64_t b = 0; b < n; ++b) blend(first + b, out[b]);
        }
        return finish();
    }

private:
    // One chunk per model call, each fed with its context (OverlapAddParams::context).
    at::Tensor run_with_context(const ChunkModel& model) {
        for (std::int64_t k = 0; k < plan_.chunks; ++k) {
            if (hooks_.stop) hooks_.stop();
            else stop_point();
            if (hooks_.progress) hooks_.progress(++done_, total_);
            const std::int64_t s = k * p_.hop_frames;
            const std::int64_t inside = std::min(p_.chunk_frames, plan_.padded - s);
            const std::int64_t frames = p_.context(inside);
            if (frames < inside)
                throw InvalidInputError("overlap-add: a context of " + std::to_string(frames) + " frames for a chunk of " +
                                        std::to_string(inside));
            const std::int64_t start = s - (frames - inside) / 2;  // padded coordinates
            std::vector<std::int64_t> shape{1};
            for (std::int64_t d = 0; d + 1 < in_.dim(); ++d) shape.push_back(in_.size(d));
            shape.push_back(frames);
            at::Tensor buf = at::zeros(shape, at::kFloat);
            const std::int64_t m0 = std::max<std::int64_t>(start - p_.pad_before, 0);
            const std::int64_t m1 = std::min<std::int64_t>(start + frames - p_.pad_before, len_);
            if (m1 > m0) buf[0].narrow(-1, m0 + p_.pad_before - start, m1 - m0).copy_(in_.narrow(-1, m0, m1 - m0));
            at::Tensor out = model(buf).to(at::kCPU, at::kFloat);
            if (out.dim() < 2 || out.size(0) != 1 || out.size(-1) < inside)
                throw InvalidInputError("overlap-add: the model returned " + sizes_text(out) + " for a chunk of " +
                                        std::to_string(frames) + " frames");
            at::Tensor pred = out[0].narrow(-1, (out.size(-1) - inside) / 2, inside);
            // blend() takes chunk-long outputs and cuts what lies past the padded end.
            if (inside < p_.chunk_frames) pred = at::constant_pad_nd(pred, {0, p_.chunk_frames - inside});
            blend(k, pred);
        }
        return finish();
    }

    static std::string sizes_text(const at::Tensor& t) {
        std::string s = "[";
        for (std::int64_t d = 0; d < t.dim(); ++d) s += (d ? ", " : "") + std::to_string(t.size(d));
        return s + "]";
    }

    // Chunk k of the batch starting at chunk `first` into buf_[k - first]: the input frames
    // it covers, zeros elsewhere.
    void fill(std::int64_t first, std::int64_t n) {
        for (std::int64_t b = 0; b < n; ++b) {
            const std::int64_t s = (first + b) * p_.hop_frames;  // padded frame of the chunk start
            at::Tensor dst = buf_[b];
            dst.zero_();
            const std::int64_t m0 = std::max<std::int64_t>(s - p_.pad_before, 0);
            const std::int64_t m1 = std::min<std::int64_t>(s + p_.chunk_frames - p_.pad_before, len_);
            if (m1 > m0) dst.narrow(-1, m0 + p_.pad_before - s, m1 - m0).copy_(in_.narrow(-1, m0, m1 - m0));
        }
    }

    // The weights for an output of `valid` frames out of a full output of `out_len`.
    const ChunkWindow& window(std::int64_t valid, std::int64_t out_len) {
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
        part_ = describe(p_.window == WindowKind::HannFitted ? hann(valid) : full_.w.narrow(0, 0, valid));
        return part_;
    }

    void blend(std::int64_t k, const at::Tensor& pred_full) {
        const std::int64_t out_len = pred_full.size(-1);
        if (!acc_.defined()) {
            std::vector<std::int64_t> shape(pred_full.sizes().begin(), pred_full.sizes().end() - 1);
            out_axes_ = shape;
            shape.push_back(len_);
            acc_ = at::zeros(shape, at::kFloat);
            if (p_.normalise == Normalise::WeightSum) weight_ = at::zeros({len_}, at::kFloat);
            out_len_ = out_len;
        } else if (out_len != out_len_ || !std::equal(out_axes_.begin(), out_axes_.end(), pred_full.sizes().begin(),
                                                      pred_full.sizes().end() - 1) ||
                   static_cast<std::int64_t>(out_axes_.size()) + 1 != pred_full.dim()) {
            throw InvalidInputError("overlap-add: the model's output changed shape to " + sizes_text(pred_full));
        }
        // Output frames of this chunk in padded coordinates: o .. o + valid - 1.
        const std::int64_t o = k * p_.hop_frames + p_.output_offset;
        const std::int64_t valid = std::min(out_len, plan_.padded - o);
        if (valid <= 0) return;
        const at::Tensor pred = pred_full.narrow(-1, 0, valid);
        const ChunkWindow& cw = window(valid, out_len);
        // The part inside the input's own frames (padded pad_before .. pad_before + L - 1).
        const std::int64_t a = std::max(o, p_.pad_before), e = std::min(o + valid, p_.pad_before + len_);
        if (cw.w.defined() && p_.zero_weight == ZeroWeight::EdgeMean) {
            if (cw.zero_first) record_edge(pred, 0, o);
            if (cw.zero_last) record_edge(pred, valid - 1, o);
        }
        if (e <= a) return;
        const at::Tensor pv = pred.narrow(-1, a - o, e - a);
        at::Tensor acc = acc_.narrow(-1, a - p_.pad_before, e - a);
        if (!cw.w.defined()) {
            acc.add_(pv);
            if (weight_.defined()) weight_.narrow(0, a - p_.pad_before, e - a).add_(1.0);
        } else {
            const at::Tensor wv = cw.w.narrow(0, a - o, e - a);
            acc.add_(pv * wv);
            if (weight_.defined()) weight_.narrow(0, a - p_.pad_before, e - a).add_(wv);
        }
    }

    void record_edge(const at::Tensor& pred, std::int64_t i, std::int64_t o) {
        const std::int64_t pos = o + i - p_.pad_before;
        if (pos < 0 || pos >= len_) return;
        at::Tensor v = pred.select(-1, i).contiguous();
        edges_.push_back({pos, std::vector<float>(v.data_ptr<float>(), v.data_ptr<float>() + v.numel())});
    }

    at::Tensor finish() {
        if (p_.normalise == Normalise::Divisor) return acc_.div_(p_.divisor);
        const at::Tensor zero = weight_ == 0;
        acc_.div_(weight_.masked_fill(zero, 1.0f));
        if (!edges_.empty() && zero.any().item<bool>()) {
            // Plain mean of the chunk outputs' zero-weighted edges on each zero-weight sample.
            const bool* z = zero.data_ptr<bool>();
            std::map<std::int64_t, std::pair<std::vector<float>, float>> sums;  // value sums, count
            for (const Edge& ed : edges_) {
                if (!z[ed.pos]) continue;
                auto& [sum, count] = sums[ed.pos];
                if (sum.empty()) sum.assign(ed.value.size(), 0.0f);
                for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += ed.value[j];
                count += 1.0f;
            }
            at::Tensor flat = acc_.view({-1, len_});
            auto f = flat.accessor<float, 2>();
            for (const auto& [pos, sc] : sums)
                for (std::size_t j = 0; j < sc.first.size(); ++j) f[j][pos] = sc.first[j] / sc.second;
        }
        return acc_;
    }

    const at::Tensor& in_;
    const OverlapAddParams& p_;
    const OverlapAddHooks& hooks_;
    std::int64_t& done_;
    const std::int64_t total_;
    const std::int64_t len_;
    const OverlapAddPlan plan_;
    at::Tensor buf_, acc_, weight_;
    std::vector<std::int64_t> out_axes_;
    std::int64_t out_len_ = 0;
    ChunkWindow full_, part_;
    std::vector<Edge> edges_;
};

at::Tensor prepare_input(const at::Tensor& input) {
    if (!input.defined() || input.dim() < 1) throw InvalidInputError("overlap-add: the input has no time axis");
    return input.to(at::kCPU, at::kFloat).contiguous();
}

}  // namespace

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
    plan.batches = (plan.chunks + p.batch_size - 1) / p.batch_size;
    return plan;
}

at::Tensor overlap_add(const at::Tensor& input, const OverlapAddParams& p, const ChunkModel& model,
                       const OverlapAddHooks& hooks) {
    const ShiftPass none;
    return overlap_add_shifted(input, p, std::span<const ShiftPass>(&none, 1), model, hooks);
}

at::Tensor overlap_add_shifted(const at::Tensor& input_in, const OverlapAddParams& p, std::span<const ShiftPass> passes,
                               const ChunkModel& model, const OverlapAddHooks& hooks) {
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
    for (const ShiftPass& s : passes) total += overlap_add_plan(shifted(s), input.size(-1)).batches;
    std::int64_t done = 0;
    at::Tensor sum;
    for (const ShiftPass& s : passes) {
        const OverlapAddParams q = shifted(s);
        at::Tensor out = Pass(input, q, hooks, done, total).run(model);
        if (!sum.defined()) sum = out;
        else sum.add_(out);
    }
    if (passes.size() > 1) sum.div_(static_cast<double>(passes.size()));
    return sum;
}

std::vector<ShiftPass> random_shift_passes(int count, std::int64_t max_shift, std::mt19937_64& rng) {
    if (count < 1 || max_shift < 0) throw InvalidInputError("overlap-add: shift count below 1 or negative shift");
    std::uniform_int_distribution<std::int64_t> pick(0, max_shift);
    std::vector<ShiftPass> passes(static_cast<std::size_t>(count));
    for (ShiftPass& s : passes) s.before = pick(rng);
    return passes;
}

}  // namespace snx
