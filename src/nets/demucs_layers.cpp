// Demucs building blocks (see demucs_layers.h).
#include "nets/demucs_layers.h"

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>

#include "nets/mdx_kernels.h"

namespace snx::nets::demucs {

// Declares each leaf with its expected shape through expect, in the given order, so that
// operator[](i) later returns leaf i; values_ starts with one undefined tensor per leaf and stays
// so until prepare() runs.
Tensors::Tensors(WeightSet& net, std::string prefix, std::vector<std::pair<std::string, Shape>> leaves)
    : Layer(net, std::move(prefix)), leaves_(std::move(leaves)), values_(leaves_.size()) {
    for (const auto& [leaf, shape] : leaves_) expect(net, leaf, shape);
}

// Looks each leaf up under "<prefix>.<leaf>", moves it to the preparation's device, makes it
// contiguous and hands it to keep; the index order is the constructor's leaf order.
void Tensors::prepare(const Prep& p) {
    for (std::size_t i = 0; i < leaves_.size(); ++i) {
        values_[i] = p.get(name + "." + leaves_[i].first).to(p.device).contiguous();
        p.keep(values_[i]);
    }
}

namespace {
// Fills an empty shape with n copies of fill, e.g. with({}, 2, 1) gives {1, 1}; a shape that was
// given is returned unchanged, whatever its length.
Shape with(Shape s, std::size_t n, std::int64_t fill) {
    if (s.empty()) s.assign(n, fill);
    return s;
}
// Builds a weight shape from two leading sizes and the kernel, e.g. cat(48, 4, {8, 1}) gives {48,
// 4, 8, 1}.
Shape cat(std::int64_t a, std::int64_t b, const Shape& rest) {
    Shape s{a, b};
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
}
}  // namespace

// The weight is out x in x kernel and the bias has out entries; stride, padding and dilation
// default to 1, 0 and 1 on every kernel axis, so passing {} for them gives an unstrided, unpadded
// convolution.
Conv::Conv(WeightSet& net, const std::string& name, std::int64_t in, std::int64_t out, Shape kernel, Shape stride,
           Shape pad, Shape dilation)
    : t_(net, name, {{"weight", cat(out, in, kernel)}, {"bias", {out}}}),
      stride_(with(std::move(stride), kernel.size(), 1)),
      pad_(with(std::move(pad), kernel.size(), 0)),
      dilation_(with(std::move(dilation), kernel.size(), 1)) {}

// The stride's length picks the dimensionality: with() sized it to the kernel, so a kernel {k}
// runs conv1d and a kernel {kf, kt} runs conv2d.
at::Tensor Conv::operator()(const at::Tensor& x) const {
    if (stride_.size() == 1) return detail::conv1d(x, t_[0], t_[1], stride_, pad_, dilation_);
    return detail::conv2d(x, t_[0], t_[1], stride_, pad_, dilation_);
}

// Unlike Conv the weight is in x out x kernel, the transposed-convolution layout, and the stride
// has no default: its length alone picks 1-D or 2-D.
ConvTr::ConvTr(WeightSet& net, const std::string& name, std::int64_t in, std::int64_t out, Shape kernel, Shape stride)
    : t_(net, name, {{"weight", cat(in, out, kernel)}, {"bias", {out}}}), stride_(std::move(stride)) {}

at::Tensor ConvTr::operator()(const at::Tensor& x) const {
    if (stride_.size() == 1) return detail::conv_transpose1d(x, t_[0], t_[1], stride_);
    return detail::conv_transpose2d(x, t_[0], t_[1], stride_);
}

GroupNorm::GroupNorm(WeightSet& net, const std::string& name, std::int64_t groups, std::int64_t channels)
    : t_(net, name, {{"weight", {channels}}, {"bias", {channels}}}), groups_(groups) {}

// Normalises groups of channels along axis 1 with the stored per-channel scale and shift.
at::Tensor GroupNorm::operator()(const at::Tensor& x) const { return at::group_norm(x, groups_, t_[0], t_[1], 1e-5); }

LayerNorm::LayerNorm(WeightSet& net, const std::string& name, std::int64_t dim)
    : t_(net, name, {{"weight", {dim}}, {"bias", {dim}}}), dim_(dim) {}

at::Tensor LayerNorm::operator()(const at::Tensor& x) const { return at::layer_norm(x, {dim_}, t_[0], t_[1], 1e-5); }

// Without a bias only the weight leaf is declared, so t_[1] exists only when bias_ is set.
Linear::Linear(WeightSet& net, const std::string& name, std::int64_t in, std::int64_t out, bool bias)
    : t_(net, name,
         bias ? std::vector<std::pair<std::string, Shape>>{{"weight", {out, in}}, {"bias", {out}}}
              : std::vector<std::pair<std::string, Shape>>{{"weight", {out, in}}}),
      bias_(bias) {}

// An undefined tensor is passed in place of the bias when bias_ is false.
at::Tensor Linear::operator()(const at::Tensor& x) const { return detail::linear(x, t_[0], bias_ ? t_[1] : at::Tensor()); }

// One Tensors group per layer and direction, pushed as l0, l0_reverse, l1, l1_reverse and so on;
// layers above the first take 2 hidden inputs because the two directions' outputs are
// concatenated.
Lstm::Lstm(WeightSet& net, const std::string& name, std::int64_t input, std::int64_t hidden, std::int64_t layers)
    : hidden_(hidden), layers_(layers) {
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::int64_t in = l == 0 ? input : 2 * hidden;
        for (const char* suffix : {"", "_reverse"}) {
            const std::string s = std::to_string(l) + suffix;
            params_.push_back(std::make_unique<Tensors>(
                net, name,
                std::vector<std::pair<std::string, Shape>>{{"weight_ih_l" + s, {4 * hidden, in}},
                                                           {"weight_hh_l" + s, {4 * hidden, hidden}},
                                                           {"bias_ih_l" + s, {4 * hidden}},
                                                           {"bias_hh_l" + s, {4 * hidden}}}));
        }
    }
}

// Flattens the groups in push order, four tensors each (weight_ih, weight_hh, bias_ih, bias_hh),
// the layout at::lstm takes for a bidirectional stack; the zero state of (2 layers) x B x hidden
// serves as both h0 and c0, and only the output sequence is returned.
at::Tensor Lstm::operator()(const at::Tensor& x) const {
    std::vector<at::Tensor> params;
    for (const auto& t : params_)
        for (std::size_t i = 0; i < 4; ++i) params.push_back((*t)[i]);
    const at::Tensor h0 = at::zeros({2 * layers_, x.size(1), hidden_}, x.options());
    return std::get<0>(at::lstm(x, {h0, h0}, params, /*has_biases=*/true, layers_, 0.0, /*train=*/false,
                                /*bidirectional=*/true, /*batch_first=*/false));
}

// in_proj holds the query, key and value projections stacked as rows [0, dim), [dim, 2 dim) and [2
// dim, 3 dim); out_proj is a biased Linear.
Attention::Attention(WeightSet& net, const std::string& name, std::int64_t dim, std::int64_t heads)
    : in_(net, name, {{"in_proj_weight", {3 * dim, dim}}, {"in_proj_bias", {3 * dim}}}),
      out_(net, name + ".out_proj", dim, dim), dim_(dim), heads_(heads) {}

at::Tensor Attention::operator()(const at::Tensor& q_in, const at::Tensor& kv_in) const {
    // D is the per-head width dim / heads, an integer division, so dim is expected to be a
    // multiple of heads; project() narrows the packed weights to one part and reshapes to B x
    // heads x n x D.
    const std::int64_t B = q_in.size(0), Nq = q_in.size(1), Nk = kv_in.size(1), D = dim_ / heads_;
    const at::Tensor& w = in_[0];
    const at::Tensor& b = in_[1];
    auto project = [&](const at::Tensor& x, std::int64_t part, std::int64_t n) {
        return detail::linear(x, w.narrow(0, part * dim_, dim_), b.narrow(0, part * dim_, dim_))
            .view({B, n, heads_, D})
            .transpose(1, 2);
    };
    // Queries are scaled by 1 / sqrt(D) before the products, e.g. by 1/8 for D = 64.
    const at::Tensor q = project(q_in, 0, Nq).div(std::sqrt(static_cast<double>(D)));
    const at::Tensor k = project(kv_in, 1, Nk);
    const at::Tensor v = project(kv_in, 2, Nk);
    // Scores for a few heads at a time: a full-size network's 8 heads over 2688 x 2688
    // positions would hold 231 MB of scores, twice (products and their softmax).
    const std::int64_t per_head = Nq * Nk * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t group = std::clamp<std::int64_t>((std::int64_t{32} << 20) / std::max<std::int64_t>(per_head, 1),
                                                        1, heads_);
    // Every head slice of out is written below, since h steps through all heads.
    at::Tensor out = at::empty({B, heads_, Nq, D}, q.options());
    for (std::int64_t b = 0; b < B; ++b)
        for (std::int64_t h = 0; h < heads_; h += group) {
            // The last group can be short: 8 heads in groups of 3 run as 3, 3 and 2.
            const std::int64_t n = std::min(group, heads_ - h);
            const at::Tensor qh = q[b].narrow(0, h, n), kh = k[b].narrow(0, h, n), vh = v[b].narrow(0, h, n);
            const at::Tensor attn = at::softmax(detail::matmul(qh, kh.transpose(-2, -1)), -1);
            out[b].narrow(0, h, n).copy_(detail::matmul(attn, vh));
        }
    // B x heads x Nq x D becomes B x Nq x heads x D, then B x Nq x dim, before the output
    // projection.
    return out_(out.transpose(1, 2).reshape({B, Nq, dim_}));
}

}  // namespace snx::nets::demucs
