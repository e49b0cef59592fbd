#include "nets/mdx_layers.h"

#include <sstream>

#include <ATen/ATen.h>

#include "core/errors.h"

namespace snx::nets::detail {

namespace {

std::string shape_text(at::IntArrayRef shape) {
    std::ostringstream s;
    s << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
    s << ']';
    return s.str();
}

constexpr double kNormEps = 1e-5;

}  // namespace

// ---- ParamTable -----------------------------------------------------------------------

void ParamTable::expect(const std::string& name, std::vector<std::int64_t> shape) {
    entries_.push_back({name, std::move(shape), true, {}});
}

void ParamTable::allow(const std::string& name, std::vector<std::int64_t> shape) {
    entries_.push_back({name, std::move(shape), false, {}});
}

void ParamTable::load(const NamedTensors& weights, const std::string& source) {
    std::vector<at::Tensor> values(entries_.size());
    for (const auto& [name, tensor] : weights) {
        std::size_t i = 0;
        while (i < entries_.size() && entries_[i].name != name) ++i;
        if (i == entries_.size())
            throw ModelFileError(source + ": unexpected parameter \"" + name +
                                 "\" (the weights do not fit this network)");
        if (values[i].defined())
            throw ModelFileError(source + ": parameter \"" + name + "\" appears twice");
        if (!tensor.defined() || tensor.sizes() != at::IntArrayRef(entries_[i].shape))
            throw ModelFileError(source + ": parameter \"" + name + "\" has shape " +
                                 (tensor.defined() ? shape_text(tensor.sizes()) : "none") +
                                 ", expected " + shape_text(entries_[i].shape));
        if (!tensor.is_floating_point() && name.find("num_batches_tracked") == std::string::npos)
            throw ModelFileError(source + ": parameter \"" + name +
                                 "\" is not a floating-point tensor");
        values[i] = tensor;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].required && !values[i].defined())
            throw ModelFileError(source + ": missing parameter \"" + entries_[i].name + "\"");
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (values[i].defined() && values[i].is_floating_point())
            entries_[i].value =
                values[i].to(at::kCPU, at::kFloat, /*non_blocking=*/false, /*copy=*/true)
                    .contiguous();
        else
            entries_[i].value = values[i];
    }
    loaded_ = true;
}

void ParamTable::release() {
    for (auto& e : entries_) e.value = at::Tensor();
}

const at::Tensor& ParamTable::get(const std::string& name) const {
    for (const auto& e : entries_)
        if (e.name == name) {
            if (!e.value.defined())
                throw ModelFileError("parameter \"" + name + "\" has not been loaded");
            return e.value;
        }
    throw ModelFileError("parameter \"" + name + "\" is not part of this network");
}

at::Tensor channels_last(const at::Tensor& x) {
    return x.contiguous(at::MemoryFormat::ChannelsLast);
}

// ---- Activation, Norm -----------------------------------------------------------------

void Activation::apply_(at::Tensor& x) const {
    switch (kind) {
        case ActKind::relu: at::relu_(x); break;
        case ActKind::gelu: at::gelu_(x); break;
        case ActKind::elu: at::elu_(x, alpha); break;
    }
}

void Norm::declare(ParamTable& table) const {
    if (kind == NormKind::none) return;
    table.expect(name + ".weight", {channels});
    table.expect(name + ".bias", {channels});
    if (kind == NormKind::batch) {
        table.expect(name + ".running_mean", {channels});
        table.expect(name + ".running_var", {channels});
        table.allow(name + ".num_batches_tracked", {});
    }
}

void Norm::prepare(const Prep& p) {
    if (kind == NormKind::none) return;
    weight = p.table.get(name + ".weight").to(p.device);
    bias = p.table.get(name + ".bias").to(p.device);
    if (kind == NormKind::batch) {
        mean = p.table.get(name + ".running_mean").to(p.device);
        var = p.table.get(name + ".running_var").to(p.device);
    }
    for (at::Tensor* t : {&weight, &bias, &mean, &var}) p.keep(*t);
}

at::Tensor Norm::norm_act(const at::Tensor& x, const Activation* act) const {
    at::Tensor y;
    switch (kind) {
        case NormKind::none:
            if (!act) return x.clone();
            switch (act->kind) {
                case ActKind::relu: return at::relu(x);
                case ActKind::gelu: return at::gelu(x);
                case ActKind::elu: return at::elu(x, act->alpha);
            }
            break;
        case NormKind::batch:
            y = at::batch_norm(x, weight, bias, mean, var, /*training=*/false, 0.0, kNormEps,
                               /*cudnn_enabled=*/true);
            break;
        case NormKind::group:
            y = at::group_norm(x, groups, weight, bias, kNormEps, /*cudnn_enabled=*/true);
            break;
    }
    if (act) act->apply_(y);
    return y;
}

// ---- Conv ----------------------------------------------------------------------------

void Conv::declare(ParamTable& table) const {
    table.expect(name + ".weight", {out, in, kh, kw});
    if (has_bias) table.expect(name + ".bias", {out});
}

void Conv::prepare(const Prep& p, const Norm* fold) {
    at::Tensor w = p.table.get(name + ".weight");
    at::Tensor b = has_bias ? p.table.get(name + ".bias") : at::zeros({out}, w.options());
    if (fold && fold->kind == NormKind::batch) {
        // y = (conv(x) + b - mean) * gamma / sqrt(var + eps) + beta
        const ParamTable& t = p.table;
        at::Tensor scale = t.get(fold->name + ".weight") /
                           at::sqrt(t.get(fold->name + ".running_var") + kNormEps);
        w = w * scale.view({out, 1, 1, 1});
        b = (b - t.get(fold->name + ".running_mean")) * scale + t.get(fold->name + ".bias");
    }
    if (swap_kernel) w = w.transpose(2, 3);
    if (pointwise()) {
        weight = w.reshape({out, in}).t().contiguous().to(p.device);  // in x out
    } else {
        weight = w.contiguous(at::MemoryFormat::ChannelsLast).to(p.device);
    }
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
        at::Tensor rows = xc.permute({0, 2, 3, 1}).reshape({n * h * w, in});
        at::Tensor y = bias.defined() ? at::addmm(bias, rows, weight) : at::mm(rows, weight);
        return y.view({n, h, w, out}).permute({0, 3, 1, 2});
    }
    const std::int64_t sh = swap_kernel ? stride_w : stride_h;
    const std::int64_t sw = swap_kernel ? stride_h : stride_w;
    const std::int64_t ph = swap_kernel ? pad_w : pad_h;
    const std::int64_t pw = swap_kernel ? pad_h : pad_w;
    return at::conv2d(channels_last(x), weight, bias, {sh, sw}, {ph, pw});
}

// ---- ConvTranspose ---------------------------------------------------------------------

void ConvTranspose::declare(ParamTable& table) const {
    table.expect(name + ".weight", {in, out, kh, kw});
    if (has_bias) table.expect(name + ".bias", {out});
}

void ConvTranspose::prepare(const Prep& p, const Norm* fold) {
    at::Tensor w = p.table.get(name + ".weight");  // in x out x kh x kw
    at::Tensor b = has_bias ? p.table.get(name + ".bias") : at::zeros({out}, w.options());
    const bool folded = fold && fold->kind == NormKind::batch;
    if (folded) {
        const ParamTable& t = p.table;
        at::Tensor scale = t.get(fold->name + ".weight") /
                           at::sqrt(t.get(fold->name + ".running_var") + kNormEps);
        w = w * scale.view({1, out, 1, 1});
        b = (b - t.get(fold->name + ".running_mean")) * scale + t.get(fold->name + ".bias");
    }
    if (swap_kernel) w = w.transpose(2, 3);
    const std::int64_t a = w.size(2), c = w.size(3);
    // Column order (a, c, out): each input pixel yields an a x c patch of out channels.
    weight = w.permute({0, 2, 3, 1}).reshape({in, a * c * out}).contiguous().to(p.device);
    bias = (has_bias || folded) ? b.repeat({a * c}).contiguous().to(p.device) : at::Tensor();
    p.keep(weight);
    p.keep(bias);
}

at::Tensor ConvTranspose::operator()(const at::Tensor& x) const {
    const std::int64_t a = swap_kernel ? kw : kh, c = swap_kernel ? kh : kw;
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
    at::Tensor rows = xc.permute({0, 2, 3, 1}).reshape({n * h * w, in});
    at::Tensor y = bias.defined() ? at::addmm(bias, rows, weight) : at::mm(rows, weight);
    // (n, h, w, a, c, out) -> (n, h, a, w, c, out) = channels-last (n, out, h*a, w*c)
    at::Tensor up = y.view({n, h, w, a, c, out}).permute({0, 1, 3, 2, 4, 5}).contiguous();
    return up.view({n, h * a, w * c, out}).permute({0, 3, 1, 2});
}

at::Tensor ConvTranspose::concat(const at::Tensor& x, const at::Tensor& extra) const {
    const std::int64_t a = swap_kernel ? kw : kh, c = swap_kernel ? kh : kw;
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
    const std::int64_t ec = extra.size(1);
    if (extra.size(0) != n || extra.size(2) != h * a || extra.size(3) != w * c)
        throw InvalidInputError("skip connection of " + name + " does not fit the up-sampled size");
    at::Tensor rows = xc.permute({0, 2, 3, 1}).reshape({n * h * w, in});
    at::Tensor y = bias.defined() ? at::addmm(bias, rows, weight) : at::mm(rows, weight);
    // Memory (n, h*a, w*c, out + ec): the up-sampled channels first, then `extra`.
    at::Tensor buf = at::empty({n, h * a, w * c, out + ec}, y.options());
    buf.narrow(3, 0, out).view({n, h, a, w, c, out})
        .copy_(y.view({n, h, w, a, c, out}).permute({0, 1, 3, 2, 4, 5}));
    buf.narrow(3, out, ec).copy_(extra.permute({0, 2, 3, 1}));
    return buf.permute({0, 3, 1, 2});
}

// ---- FreqLinear -----------------------------------------------------------------------

void FreqLinear::declare(ParamTable& table) const {
    table.expect(name + ".weight", {out, in});
    if (has_bias) table.expect(name + ".bias", {out});
}

void FreqLinear::prepare(const Prep& p) {
    weight = p.table.get(name + ".weight").to(p.device);
    bias = has_bias ? p.table.get(name + ".bias").view({out, 1}).to(p.device) : at::Tensor();
    p.keep(weight);
    p.keep(bias);
}

at::Tensor FreqLinear::operator()(const at::Tensor& x) const {
    // Channels-last (B, F, T, C): per batch item an F x (T*C) matrix, so the layer is
    // weight (out x F) times that matrix.
    at::Tensor xc = channels_last(x);
    const auto n = xc.size(0), c = xc.size(1), t = xc.size(3);
    at::Tensor m = xc.permute({0, 2, 3, 1}).reshape({n, in, t * c});
    at::Tensor y;
    if (n == 1) {
        y = bias.defined() ? at::addmm(bias, weight, m[0]) : at::mm(weight, m[0]);
        y = y.unsqueeze(0);
    } else {
        y = at::matmul(weight, m);
        if (bias.defined()) y.add_(bias);
    }
    return y.view({n, out, t, c}).permute({0, 3, 1, 2});
}

}  // namespace snx::nets::detail
