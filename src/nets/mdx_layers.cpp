/*
 * Runs the MDX-Net layers for inference on tensors held in channels-last memory. Each layer's
 * constructor declares the tensors it expects, and prepare() reads them from the parameter table.
 * prepare() also folds a batch norm given through fold() into the weight and bias, reshapes
 * weights for the matrix-product paths and moves them to the device. The call operators read only
 * these prepared tensors, so prepare() must run before any call. Float32 CPU tensors in the
 * expected layout take kernels that fuse normalisation, activation, bias and products in one pass;
 * anything else falls back to the equivalent ATen operations.
 */
#include "nets/mdx_layers.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "core/errors.h"
#include "nets/mdx_kernels.h"
#include "nets/tarn_kernels.h"

namespace snx::nets::detail {

namespace {

// Used both when folding batch norms at preparation and in the group statistics, and passed as eps
// to the ATen fallbacks, so every path normalises with the same epsilon.
constexpr double kNormEps = 1e-5;

// The hand-written kernels read raw float pointers from data_ptr<float>(), so they need CPU memory
// holding float32 values.
bool cpu_float(const at::Tensor& t) {
    return t.device().is_cpu() && t.scalar_type() == at::kFloat;
}

// Dense float memory on the CPU in either layout: element-wise kernels can run over it flat.
bool flat_cpu_float(const at::Tensor& t) {
    return cpu_float(t) &&
           (t.is_contiguous() || (t.dim() == 4 && t.is_contiguous(at::MemoryFormat::ChannelsLast)));
}

// A null activation maps to none, so the fused kernels apply no activation at all. The elu alpha
// is passed to the kernels separately.
FusedAct fused(const Activation* act) {
    if (!act) return FusedAct::none;
    switch (act->kind) {
        case ActKind::relu: return FusedAct::relu;
        case ActKind::gelu: return FusedAct::gelu;
        case ActKind::elu: return FusedAct::elu;
    }
    // Reached only for a kind outside the three handled above.
    return FusedAct::none;
}


// Per-channel scale and shift of a group norm from per-channel sums over `count` values
// each: norm(x)[c] = x[c] * sc[c] + sh[c].
void group_affine(const std::vector<double>& sum, const std::vector<double>& sumsq, double count,
                  std::int64_t groups, const float* w, const float* b, float* sc, float* sh) {
    // The channel count comes from the length of the sums, and cg channels form each group; groups
    // is expected to divide c.
    const auto c = static_cast<std::int64_t>(sum.size());
    const std::int64_t cg = c / groups;
    // n is the number of values in one group: count values per channel times cg channels, e.g. hw
    // = 64 and cg = 4 give n = 256.
    const double n = count * static_cast<double>(cg);
    for (std::int64_t g = 0; g < groups; ++g) {
        double s = 0.0, q = 0.0;
        for (std::int64_t j = g * cg; j < (g + 1) * cg; ++j) {
            s += sum[j];
            q += sumsq[j];
        }
        const double mean = s / n;
        // The variance is E[x²] − mean², clamped at zero because rounding can push it slightly
        // below. eps is added before the square root, as group_norm does.
        const double rstd = 1.0 / std::sqrt(std::max(q / n - mean * mean, 0.0) + kNormEps);
        for (std::int64_t j = g * cg; j < (g + 1) * cg; ++j) {
            // Folds the normalisation into one affine map: (x − mean) * rstd * w + b = x * (w *
            // rstd) + (b − mean * w * rstd).
            sc[j] = static_cast<float>(w[j] * rstd);
            sh[j] = static_cast<float>(b[j] - mean * w[j] * rstd);
        }
    }
}

}  // namespace

at::Tensor channels_last(const at::Tensor& x) {
    return x.contiguous(at::MemoryFormat::ChannelsLast);
}

// ---- Activation, Norm -----------------------------------------------------------------

void Activation::apply_(at::Tensor& x) const {
    // Activation is element-wise, so dense memory in either layout can be processed as numel()
    // values in a row, with no need to know the shape.
    if (flat_cpu_float(x)) {
        activate(x.data_ptr<float>(), x.numel(), fused(this), static_cast<float>(alpha));
        return;
    }
    // Other devices, dtypes and strided tensors go through ATen's in-place activations.
    switch (kind) {
        case ActKind::relu: at::relu_(x); break;
        case ActKind::gelu: at::gelu_(x); break;
        case ActKind::elu: at::elu_(x, alpha); break;
    }
}

Norm::Norm(WeightSet& net, std::string name_, NormKind kind_, std::int64_t channels_,
           std::int64_t groups_)
    : Layer(net, std::move(name_)), kind(kind_), channels(channels_), groups(groups_) {
    // A none norm has no parameters, so it expects no tensors in the file.
    if (kind == NormKind::none) return;
    expect(net, "weight", {channels});
    expect(net, "bias", {channels});
    if (kind == NormKind::batch) {
        expect(net, "running_mean", {channels});
        expect(net, "running_var", {channels});
        // allow() rather than expect(): this scalar counter may or may not be present in the file.
        allow(net, "num_batches_tracked", {});
    }
}

void Norm::prepare(const Prep& p) {
    if (kind == NormKind::none) return;
    weight = p.table.get(name + ".weight").to(p.device);
    bias = p.table.get(name + ".bias").to(p.device);
    if (kind == NormKind::batch) {
        mean = p.table.get(name + ".running_mean").to(p.device);
        var = p.table.get(name + ".running_var").to(p.device);
        // Turns inference batch norm into one multiply-add per channel: scale = gamma / sqrt(var +
        // eps), shift = beta − mean * scale. With gamma = 2, var + eps = 4, mean = 1 and beta =
        // 0.5, scale = 1 and shift = −0.5.
        scale = (weight / at::sqrt(var + kNormEps)).contiguous();
        shift = (bias - mean * scale).contiguous();
    }
    for (at::Tensor* t : {&weight, &bias, &mean, &var, &scale, &shift}) p.keep(*t);
}

at::Tensor Norm::norm_act(const at::Tensor& x, const Activation* act) const {
    // The fused path needs a 4-D float CPU input in channels-last memory. A none norm has no
    // weight to check; other kinds need their weight on the CPU as float32, because the kernels
    // read it by pointer.
    if (x.dim() == 4 && cpu_float(x) && x.is_contiguous(at::MemoryFormat::ChannelsLast) &&
        (kind == NormKind::none || cpu_float(weight))) {
        // One pass over channels-last memory (plus one reading pass for group statistics).
        const std::int64_t n = x.size(0), c = x.size(1), hw = x.size(2) * x.size(3);
        at::Tensor y = at::empty_like(x, at::MemoryFormat::ChannelsLast);
        const float* src = x.data_ptr<float>();
        float* dst = y.data_ptr<float>();
        // alpha matters only for elu; 1 is passed when there is no activation.
        const float alpha = act ? static_cast<float>(act->alpha) : 1.0f;
        if (kind == NormKind::none) {
            // A none norm passes no scale or shift, so the pass applies only the fused activation
            // while writing into the new tensor.
            affine_act(src, dst, n * hw, c, nullptr, nullptr, fused(act), alpha);
        } else if (kind == NormKind::batch) {
            affine_act(src, dst, n * hw, c, scale.data_ptr<float>(), shift.data_ptr<float>(),
                       fused(act), alpha);
        } else {
            const float* w = weight.data_ptr<float>();
            const float* b = bias.data_ptr<float>();
            // Double accumulators keep sums over many pixels from losing precision, as float sums
            // would.
            std::vector<double> sum(c), sumsq(c);
            std::vector<float> sc(c), sh(c);
            // Group statistics belong to one batch item, so the sums, scales and shifts are
            // rebuilt for each item before its pass.
            for (std::int64_t i = 0; i < n; ++i) {
                // The sums are cleared for each item so that no item's moments mix with those of
                // the previous one.
                std::fill(sum.begin(), sum.end(), 0.0);
                std::fill(sumsq.begin(), sumsq.end(), 0.0);
                // Item i starts i * hw * c floats into the channels-last buffer.
                channel_moments(src + i * hw * c, hw, c, sum.data(), sumsq.data());
                group_affine(sum, sumsq, static_cast<double>(hw), groups, w, b, sc.data(), sh.data());
                affine_act(src + i * hw * c, dst + i * hw * c, hw, c, sc.data(), sh.data(),
                           fused(act), alpha);
            }
        }
        return y;
    }
    at::Tensor y;
    switch (kind) {
        case NormKind::none:
            // Returns a copy even without an activation, which keeps the promise that x is never
            // modified.
            if (!act) return x.clone();
            switch (act->kind) {
                case ActKind::relu: return at::relu(x);
                case ActKind::gelu: return at::gelu(x);
                case ActKind::elu: return at::elu(x, act->alpha);
            }
            break;
        case NormKind::batch:
            // training = false makes batch_norm use the running mean and variance and leave them
            // unchanged.
            y = at::batch_norm(x, weight, bias, mean, var, /*training=*/false, 0.0, kNormEps,
                               /*cudnn_enabled=*/true);
            break;
        case NormKind::group:
            y = at::group_norm(x, groups, weight, bias, kNormEps, /*cudnn_enabled=*/true);
            break;
    }
    // y is a fresh tensor here, so the activation can run in place on it.
    if (act) act->apply_(y);
    return y;
}

// ---- Conv ----------------------------------------------------------------------------

Conv::Conv(WeightSet& net, std::string name_, const ConvSpec& spec)
    : Layer(net, std::move(name_)), ConvSpec(spec) {
    // The weight is declared as stored in the file (out x in x kh x kw), before any kernel swap.
    expect(net, "weight", {out, in, kh, kw});
    if (has_bias) expect(net, "bias", {out});
}

void Conv::prepare(const Prep& p) {
    // fold_ is set only through fold(), which must be called before prepare() for the fold to take
    // effect.
    const Norm* fold = fold_;
    at::Tensor w = p.table.get(name + ".weight");
    // Without a bias a zero vector stands in, so that a folded batch norm has a bias to be folded
    // into.
    at::Tensor b = has_bias ? p.table.get(name + ".bias") : at::zeros({out}, w.options());
    if (fold && fold->kind == NormKind::batch) {
        // y = (conv(x) + b - mean) * gamma / sqrt(var + eps) + beta
        const ParamTable& t = p.table;
        at::Tensor scale = t.get(fold->name + ".weight") /
                           at::sqrt(t.get(fold->name + ".running_var") + kNormEps);
        // Each output channel's filter is scaled by its batch-norm factor gamma / sqrt(var + eps)
        // along dim 0 of the weight.
        w = w * scale.view({out, 1, 1, 1});
        // Bias folding: ((conv(x) + b) − mean) * scale + beta = conv(x) * scale + ((b − mean) *
        // scale + beta).
        b = (b - t.get(fold->name + ".running_mean")) * scale + t.get(fold->name + ".bias");
    }
    // Puts the kernel in the (frequency, time) order of the activations; operator() swaps strides
    // and paddings to match.
    if (swap_kernel) w = w.transpose(2, 3);
    if (pointwise()) {
        // Stored transposed so that a pixel-rows matrix (pixels x in) times this weight gives
        // pixels x out directly, e.g. in = 48 and out = 96 give a 48 x 96 matrix.
        weight = w.reshape({out, in}).t().contiguous().to(p.device);  // in x out
    } else {
        weight = w.contiguous(at::MemoryFormat::ChannelsLast).to(p.device);
    }
    // The bias stays undefined when it would only hold zeros, so the kernels skip adding it.
    bias = (has_bias || (fold && fold->kind == NormKind::batch)) ? b.contiguous().to(p.device)
                                                                   : at::Tensor();
    p.keep(weight);
    p.keep(bias);
}

at::Tensor Conv::operator()(const at::Tensor& x) const {
    if (pointwise()) {
        // Channels-last: the pixels are rows of an (N*H*W) x C matrix.
        at::Tensor xc = channels_last(x);
        const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
        // x is already channels-last, so the (n, h, w, c) permutation is laid out contiguously and
        // the reshape needs no copy.
        at::Tensor rows = xc.permute({0, 2, 3, 1}).reshape({n * h * w, in});
        // The product's memory is (n, h, w, out), so the final permute gives logical (n, out, h,
        // w) that is already channels-last.
        return matmul_rows(rows, weight, bias).view({n, h, w, out}).permute({0, 3, 1, 2});
    }
    // Strides and paddings were given for the model's own axis order, so they are swapped together
    // with the kernel.
    const std::int64_t sh = swap_kernel ? stride_w : stride_h;
    const std::int64_t sw = swap_kernel ? stride_h : stride_w;
    const std::int64_t ph = swap_kernel ? pad_w : pad_h;
    const std::int64_t pw = swap_kernel ? pad_h : pad_w;
    at::Tensor xc = channels_last(x);
    // The tap kernel handles only square kernels with stride 1 and padding that keeps the size: 2
    // * pad = k − 1, e.g. k = 3 with pad 1. The output is then h x w, and input and weight must be
    // float32 on the CPU with the weight channels-last.
    if (fast_precision() && kh == kw && sh == 1 && sw == 1 && 2 * ph == kh - 1 && 2 * pw == kw - 1 &&
        cpu_float(xc) && cpu_float(weight) && weight.is_contiguous(at::MemoryFormat::ChannelsLast)) {
        // Lower precision: the tap-by-tap kernel centres its input and keeps its bias and
        // results in float (ATen's bfloat16 convolution rounds both to bfloat16).
        const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
        const ConvSource src{xc.data_ptr<float>(), in, h, w, xc.stride(0), xc.stride(2), xc.stride(3), 0};
        ConvShape g;
        g.batch = n;
        g.out_h = h;
        g.out_w = w;
        g.k = kh;
        g.pad_h = ph;
        g.pad_w = pw;
        at::Tensor y = at::empty({n, h, w, out}, xc.options());
        // When conv_taps_bf16 returns false, the code falls through to the general convolution
        // below.
        if (conv_taps_bf16({src}, g, weight.data_ptr<float>(), out, bias.defined() ? bias.data_ptr<float>() : nullptr,
                           EpilogueAct::none, y.data_ptr<float>(), out))
            return y.permute({0, 3, 1, 2});
    }
    // General path: any stride and padding, on any device.
    return detail::conv2d(xc, weight, bias, {sh, sw}, {ph, pw});
}

void Conv::add_to(const at::Tensor& x, at::Tensor& target) const {
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
    // Accumulating in place needs a 1x1 convolution without bias (sgemm only adds the product),
    // float32 CPU tensors, and a channels-last target of exactly the output size. Otherwise the
    // output is computed separately and added.
    if (!pointwise() || bias.defined() || !cpu_float(xc) || !cpu_float(weight) ||
        !cpu_float(target) || !target.is_contiguous(at::MemoryFormat::ChannelsLast) ||
        target.sizes() != at::IntArrayRef({n, out, h, w})) {
        target.add_((*this)(xc));
        return;
    }
    // Rows of x (n*h*w x in) times the in x out weight are added into target, whose channels-last
    // memory is the matching n*h*w x out matrix.
    sgemm(n * h * w, out, in, xc.data_ptr<float>(), in, weight.data_ptr<float>(), out,
          target.data_ptr<float>(), out, /*accumulate=*/true);
}

// ---- ConvTranspose ---------------------------------------------------------------------

ConvTranspose::ConvTranspose(WeightSet& net, std::string name_, const ConvTransposeSpec& spec)
    : Layer(net, std::move(name_)), ConvTransposeSpec(spec) {
    // The stored transposed-convolution weight puts input channels first: in x out x kh x kw.
    expect(net, "weight", {in, out, kh, kw});
    if (has_bias) expect(net, "bias", {out});
}

void ConvTranspose::prepare(const Prep& p) {
    const Norm* fold = fold_;
    at::Tensor w = p.table.get(name + ".weight");  // in x out x kh x kw
    at::Tensor b = has_bias ? p.table.get(name + ".bias") : at::zeros({out}, w.options());
    const bool folded = fold && fold->kind == NormKind::batch;
    if (folded) {
        const ParamTable& t = p.table;
        at::Tensor scale = t.get(fold->name + ".weight") /
                           at::sqrt(t.get(fold->name + ".running_var") + kNormEps);
        // The batch-norm factor scales output channels, which are dim 1 of this weight.
        w = w * scale.view({1, out, 1, 1});
        b = (b - t.get(fold->name + ".running_mean")) * scale + t.get(fold->name + ".bias");
    }
    if (swap_kernel) w = w.transpose(2, 3);
    // a and c are the kernel height and width after the possible swap; since kernel equals stride,
    // they are also the up-sampling factors.
    const std::int64_t a = w.size(2), c = w.size(3);
    // Column order (a, c, out): each input pixel yields an a x c patch of out channels.
    weight = w.permute({0, 2, 3, 1}).reshape({in, a * c * out}).contiguous().to(p.device);
    // The out-channel index varies fastest in the columns, so repeating the bias a * c times gives
    // every column its channel's bias.
    bias = (has_bias || folded) ? b.repeat({a * c}).contiguous().to(p.device) : at::Tensor();
    // The same bias once per channel, for norm_act_mul, which applies the product without bias and
    // adds the bias through the per-channel shift.
    channel_bias = (has_bias || folded) ? b.contiguous().to(p.device) : at::Tensor();
    p.keep(weight);
    p.keep(bias);
    p.keep(channel_bias);
}

at::Tensor ConvTranspose::operator()(const at::Tensor& x) const {
    // operator() does not see the prepared weight's shape, so the swapped factors are recomputed
    // from the spec in the same way as prepare().
    const std::int64_t a = swap_kernel ? kw : kh, c = swap_kernel ? kh : kw;
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
    at::Tensor rows = xc.permute({0, 2, 3, 1}).reshape({n * h * w, in});
    // One row per input pixel, holding its a x c patch of out channels.
    at::Tensor y = matmul_rows(rows, weight, bias);
    // (n, h, w, a, c, out) -> (n, h, a, w, c, out) = channels-last (n, out, h*a, w*c)
    at::Tensor up = y.view({n, h, w, a, c, out}).permute({0, 1, 3, 2, 4, 5}).contiguous();
    // Output pixel (yy * a + ki, xx * c + kj) comes from input pixel (yy, xx) and kernel tap (ki,
    // kj); e.g. a 1x1 input with a = c = 2 becomes a 2x2 output.
    return up.view({n, h * a, w * c, out}).permute({0, 3, 1, 2});
}

at::Tensor ConvTranspose::concat(const at::Tensor& x, const at::Tensor& extra) const {
    const std::int64_t a = swap_kernel ? kw : kh, c = swap_kernel ? kh : kw;
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
    const std::int64_t ec = extra.size(1);
    // The skip tensor must match the up-sampled batch and spatial sizes exactly; nothing is
    // broadcast.
    if (extra.size(0) != n || extra.size(2) != h * a || extra.size(3) != w * c)
        throw InvalidInputError("skip connection of " + name + " does not fit the up-sampled size");
    at::Tensor rows = xc.permute({0, 2, 3, 1}).reshape({n * h * w, in});
    at::Tensor y = matmul_rows(rows, weight, bias);
    // Memory (n, h*a, w*c, out + ec): the up-sampled channels first, then `extra`.
    at::Tensor buf = at::empty({n, h * a, w * c, out + ec}, y.options());
    // The narrowed channel slice is a strided view that can be split into (n, h, a, w, c, out), so
    // copy_ interleaves the patches straight into the shared buffer.
    buf.narrow(3, 0, out).view({n, h, a, w, c, out})
        .copy_(y.view({n, h, w, a, c, out}).permute({0, 1, 3, 2, 4, 5}));
    // extra is read through a permuted view, so any memory format is accepted and copied into the
    // trailing ec channels.
    buf.narrow(3, out, ec).copy_(extra.permute({0, 2, 3, 1}));
    // Logical (n, out + ec, h*a, w*c), in channels-last memory.
    return buf.permute({0, 3, 1, 2});
}

at::Tensor ConvTranspose::norm_act_mul(const at::Tensor& x, const Norm& norm,
                                       const Activation& act, const at::Tensor& mul) const {
    // A batch norm is treated as already folded. This holds only if fold() got this norm before
    // prepare(); otherwise it is skipped without being applied.
    const bool folded = norm.kind == NormKind::batch;  // prepare() folded it
    const std::int64_t a = swap_kernel ? kw : kh, c = swap_kernel ? kh : kw;
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
    // mul must have the exact output shape, because the fused pass indexes it like the output.
    if (mul.dim() != 4 || mul.size(0) != n || mul.size(1) != out || mul.size(2) != h * a ||
        mul.size(3) != w * c)
        throw InvalidInputError("skip connection of " + name + " does not fit the up-sampled size");
    if (!cpu_float(xc) || !cpu_float(weight) || !cpu_float(mul) ||
        (norm.kind == NormKind::group && !cpu_float(norm.weight))) {
        at::Tensor up = (*this)(xc);
        // The norm runs without activation, and the activation and product then run in place on
        // the new tensor.
        if (!folded && norm.kind != NormKind::none) up = norm.norm_act(up, nullptr);
        act.apply_(up);
        return up.mul_(mul);
    }
    // Matrix product without bias; the bias joins the per-channel shift below.
    at::Tensor rows = xc.permute({0, 2, 3, 1}).reshape({n * h * w, in});
    // Leaving the bias out lets group statistics be computed once on y and corrected for the bias
    // by formula below.
    at::Tensor y = matmul_rows(rows, weight, at::Tensor());  // (n, h, w, a, c, out)
    // Output pixels per item: (h*a) * (w*c), each a row of out channels in y's memory.
    const std::int64_t per_item = h * w * a * c;             // out-channel rows per item
    // Scale 1 and shift 0 leave values unchanged when there is neither a norm nor a bias.
    std::vector<float> sc(out, 1.0f), sh(out, 0.0f);
    std::vector<double> sum(out), sumsq(out);
    const float* bias_c = channel_bias.defined() ? channel_bias.data_ptr<float>() : nullptr;
    // Channels-last mul uses the same offsets as the output buffer, so the pass reads it with the
    // destination index.
    at::Tensor m = mul.contiguous(at::MemoryFormat::ChannelsLast);
    at::Tensor result = at::empty({n, h * a, w * c, out}, y.options());
    const float* src = y.data_ptr<float>();
    const float* fac = m.data_ptr<float>();
    float* dst = result.data_ptr<float>();
    const FusedAct fa = fused(&act);
    const float alpha = static_cast<float>(act.alpha);
    for (std::int64_t i = 0; i < n; ++i) {
        const float* item = src + i * per_item * out;
        if (norm.kind == NormKind::group) {
            // Statistics of y + bias from those of y.
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(sumsq.begin(), sumsq.end(), 0.0);
            channel_moments(item, per_item, out, sum.data(), sumsq.data());
            const double cnt = static_cast<double>(per_item);
            if (bias_c)
                for (std::int64_t o = 0; o < out; ++o) {
                    // For y + b: Σ(y+b)² = Σy² + 2bΣy + cnt·b² and Σ(y+b) = Σy + cnt·b. sumsq is
                    // updated first because it needs the old sum. With y = {1, 3} and b = 1, sumsq
                    // 10 becomes 20 and sum 4 becomes 6.
                    sumsq[o] += 2.0 * bias_c[o] * sum[o] + cnt * bias_c[o] * bias_c[o];
                    sum[o] += cnt * bias_c[o];
                }
            group_affine(sum, sumsq, cnt, norm.groups, norm.weight.data_ptr<float>(),
                         norm.bias.data_ptr<float>(), sc.data(), sh.data());
            if (bias_c)
                for (std::int64_t o = 0; o < out; ++o) sh[o] += bias_c[o] * sc[o];
        } else if (bias_c) {
            // Folded batch norm or no norm: scale stays 1 and the shift is the bias, which for a
            // fold already contains the batch-norm shift.
            std::copy(bias_c, bias_c + out, sh.begin());
        }
        // Each (row, column, kernel row) of the input gives c consecutive output pixels.
        at::parallel_for(0, h * w * a, 64, [&](std::int64_t s0, std::int64_t s1) {
            for (std::int64_t s = s0; s < s1; ++s) {
                // s runs over (yy, xx, ki) with ki fastest; with w = 3 and a = 2, s = 7 gives yy =
                // 1, xx = 0, ki = 1.
                const std::int64_t yy = s / (w * a), xx = (s / a) % w, ki = s % a;
                // Input pixel (yy, xx) owns a * c * out values; kernel row ki is its ki-th block
                // of c * out.
                const float* from = item + ((yy * w + xx) * a + ki) * c * out;
                // Its c pixels go to output row yy * a + ki of item i, starting at column xx * c.
                const std::int64_t to = ((i * h * a + yy * a + ki) * (w * c) + xx * c) * out;
                // Writes scale, shift, activation and the product with mul for c consecutive
                // pixels of out channels.
                affine_act_rows(from, dst + to, fac + to, c, out, sc.data(), sh.data(), fa, alpha);
            }
        });
    }
    return result.permute({0, 3, 1, 2});
}

// ---- FreqLinear -----------------------------------------------------------------------

FreqLinear::FreqLinear(WeightSet& net, std::string name_, std::int64_t in_, std::int64_t out_,
                       bool has_bias_)
    : Layer(net, std::move(name_)), in(in_), out(out_), has_bias(has_bias_) {
    // Weight rows are output frequencies and columns input frequencies.
    expect(net, "weight", {out, in});
    if (has_bias) expect(net, "bias", {out});
}

void FreqLinear::prepare(const Prep& p) {
    weight = p.table.get(name + ".weight").to(p.device);
    // The bias is shaped out x 1 so it broadcasts across the columns in addmm and matmul.
    bias = has_bias ? p.table.get(name + ".bias").view({out, 1}).to(p.device) : at::Tensor();
    p.keep(weight);
    p.keep(bias);
}

at::Tensor FreqLinear::operator()(const at::Tensor& x) const {
    // Channels-last (B, F, T, C): per batch item an F x (T*C) matrix, so the layer is
    // weight (out x F) times that matrix.
    at::Tensor xc = channels_last(x);
    // Axis 2 of x holds the frequencies, which must number `in` for the product.
    const auto n = xc.size(0), c = xc.size(1), t = xc.size(3);
    // In channels-last memory, (n, f, t, c) is already contiguous, so each item is an in x (t*c)
    // matrix without a copy.
    at::Tensor m = xc.permute({0, 2, 3, 1}).reshape({n, in, t * c});
    at::Tensor y;
    if (cpu_float(m) && cpu_float(weight) && m.is_contiguous()) {
        // Memory (n, out, t, c) is channels-last for n x c x out x t.
        y = at::empty({n, out, t * c}, m.options());
        // The bias is written first so that sgemm accumulates onto it. Without a bias accumulate
        // is false, and the uninitialised buffer is overwritten.
        if (bias.defined()) y.copy_(bias.view({1, out, 1}).expand({n, out, t * c}));
        // Per item: out x in weight times in x (t*c) input gives out x (t*c).
        for (std::int64_t i = 0; i < n; ++i)
            sgemm(out, t * c, in, weight.data_ptr<float>(), in, m[i].data_ptr<float>(), t * c,
                  y[i].data_ptr<float>(), t * c, /*accumulate=*/bias.defined());
    } else if (n == 1) {
        // For one item a single matrix product suffices, and addmm adds the out x 1 bias across
        // every column.
        y = bias.defined() ? at::addmm(bias, weight, m[0]) : at::mm(weight, m[0]);
        y = y.unsqueeze(0);
    } else {
        // matmul broadcasts the 2-D weight over the batch of n matrices.
        y = at::matmul(weight, m);
        if (bias.defined()) y.add_(bias);
    }
    // The memory is (n, out, t, c), which as logical (n, c, out, t) is channels-last.
    return y.view({n, out, t, c}).permute({0, 3, 1, 2});
}

void FreqLinear::add_to(const at::Tensor& x, at::Tensor& target) const {
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), c = xc.size(1), t = xc.size(3);
    // Accumulating in place needs no bias, float32 CPU tensors, and a channels-last target of
    // exactly (n, c, out, t); otherwise the output is computed separately and added.
    if (bias.defined() || !cpu_float(xc) || !cpu_float(weight) || !cpu_float(target) ||
        !target.is_contiguous(at::MemoryFormat::ChannelsLast) ||
        target.sizes() != at::IntArrayRef({n, c, out, t})) {
        target.add_((*this)(xc));
        return;
    }
    // Per batch item: target (out x T*C) += weight (out x F) * x (F x T*C).
    const float* src = xc.data_ptr<float>();
    float* dst = target.data_ptr<float>();
    // Item i's input starts at i * in * t * c and its target at i * out * t * c, since both are
    // channels-last.
    for (std::int64_t i = 0; i < n; ++i)
        sgemm(out, t * c, in, weight.data_ptr<float>(), in, src + i * in * t * c, t * c,
              dst + i * out * t * c, t * c, /*accumulate=*/true);
}

}  // namespace snx::nets::detail
