/*
 * Implements the Tarn layers on top of ATen and the CPU kernels. Each constructor declares its
 * tensors with their shapes, required through expect and optional through allow. prepare() folds
 * the stored batch-norm statistics into the preceding weights, lays them out as matrices, moves
 * them to the device and hands them to p.keep. prepare() must run before any forward call, because
 * the weight members stay undefined until then. At run time, CPU float32 inputs go to conv_gemm,
 * depthwise_conv, lstm_bidirectional or add_broadcast_act through raw pointers; any other device
 * or type goes through ATen operations on fully joined tensors. convolve is the shared path behind
 * ConvBNAct::run and AsppBottleneck::join.
 */
#include "nets/tarn_layers.h"

#include <ATen/ATen.h>

#include <functional>
#include <stdexcept>
#include <tuple>

#include "core/errors.h"
#include "nets/mdx_kernels.h"
#include "nets/tarn_kernels.h"

namespace snx::nets::detail {

namespace {

// Added to the running variance before the square root in batch_norm_affine.
constexpr double kBnEps = 1e-5;

// Only tensors passing this test are handed to the raw-pointer kernels; everything else takes the
// ATen fallback.
bool cpu_float(const at::Tensor& t) { return t.device().is_cpu() && t.scalar_type() == at::kFloat; }

// The four per-channel vectors are declared required; the scalar counter is declared optional. The
// callback decides how each is registered.
void declare_batch_norm(const std::function<void(const std::string&, std::vector<std::int64_t>, bool)>& declare,
                        const std::string& leaf, std::int64_t channels) {
    for (const char* part : {".weight", ".bias", ".running_mean", ".running_var"})
        declare(leaf + part, {channels}, true);
    declare(leaf + ".num_batches_tracked", {}, false);
}

// Per-channel scale and shift of a stored batch norm: bn(v) = v * scale + shift.
std::pair<at::Tensor, at::Tensor> batch_norm_affine(const Prep& p, const std::string& name) {
    // scale = weight / sqrt(var + eps) and shift = bias - mean * scale, so v * scale + shift
    // equals (v - mean) * scale + bias. For example, with weight 2, var about 4 (scale about 1),
    // bias 0.5 and mean 3, shift is -2.5 and bn(5) = 2.5.
    at::Tensor scale = p.get(name + ".weight") / at::sqrt(p.get(name + ".running_var") + kBnEps);
    at::Tensor shift = p.get(name + ".bias") - p.get(name + ".running_mean") * scale;
    // The optional counter is looked up although its value is not needed; the result is discarded.
    p.find(name + ".num_batches_tracked");
    return {scale, shift};
}

// Applied in place, with slope 0.01 for negative values; TarnAct::none leaves y unchanged.
void activate_(at::Tensor& y, TarnAct act) {
    if (act == TarnAct::relu)
        at::relu_(y);
    else if (act == TarnAct::leaky_relu)
        at::leaky_relu_(y, 0.01);
}

// TarnAct::none breaks out of the switch and maps to EpilogueAct::none.
EpilogueAct epilogue_of(TarnAct act) {
    switch (act) {
        case TarnAct::relu: return EpilogueAct::relu;
        case TarnAct::leaky_relu: return EpilogueAct::leaky_relu;
        case TarnAct::none: break;
    }
    return EpilogueAct::none;
}


// x (logically N x C x H x W) as an (N*H*W) x C matrix; a view when x is channels-last.
at::Tensor pixel_rows(const at::Tensor& x) {
    // In channels-last memory the N,H,W,C permutation is contiguous, so the reshape needs no copy.
    // Rows come out ordered (batch, row, column).
    at::Tensor xc = to_channels_last(x);
    return xc.permute({0, 2, 3, 1}).reshape({xc.size(0) * xc.size(2) * xc.size(3), xc.size(1)});
}

// Strides are read from the logical N,C,H,W view, so t must already have channels at stride 1.
// height and width are the sizes the convolution sees, not necessarily t's own sizes.
ConvSource source_of(const at::Tensor& t, std::int64_t height, std::int64_t width, std::int64_t col_offset) {
    ConvSource s;
    s.data = t.data_ptr<float>();
    s.channels = t.size(1);
    s.height = height;
    s.width = width;
    s.stride_n = t.stride(0);
    s.stride_h = t.stride(2);
    s.stride_w = t.stride(3);
    s.col_offset = col_offset;
    return s;
}

// The rows and columns a convolution sees of one part.
std::pair<std::int64_t, std::int64_t> visible_size(const ConvPart& part) {
    // width -1 means every column from col_offset on: a part 10 columns wide with offset 3 shows
    // 7. An up-sampled part shows twice its rows and columns.
    if (part.upsample) return {2 * part.t.size(2), 2 * part.t.size(3)};
    return {part.t.size(2), part.width < 0 ? part.t.size(3) - part.col_offset : part.width};
}

// The convolution behind ConvBNAct::run, with the weight matrix given.
at::Tensor convolve(const std::string& name, const TarnConvSpec& spec, const std::vector<ConvPart>& parts,
                    TarnAct act, const at::Tensor& weight, const at::Tensor& bias, std::int64_t nin) {
    if (parts.empty()) throw InvalidInputError(name + ": no input");
    const at::Tensor& first = parts.front().t;
    const std::int64_t n = first.size(0);
    const auto [h, w] = visible_size(parts.front());
    std::int64_t channels = 0;
    for (const auto& part : parts) {
        const auto [ph, pw] = visible_size(part);
        // Every part must match the first in batch and visible size, and a crop must fit. Offset 3
        // with width 7 fits 10 columns; width 8 throws.
        if (part.t.size(0) != n || ph != h || pw != w || (!part.upsample && part.col_offset + pw > part.t.size(3)))
            throw InvalidInputError(name + ": inputs to join on channels differ in size");
        channels += part.t.size(1);
    }
    // The joined channel count must equal the layer's declared input channels.
    if (channels != nin)
        throw InvalidInputError(name + " expects " + std::to_string(nin) + " input channels, got " +
                                std::to_string(channels));
    const std::int64_t k = spec.k;
    // Standard convolution output size. With h = 64, pad 1, dilation 1 and k 3, stride 1 gives 64,
    // and stride 2 gives (64 + 2 - 2 - 1) / 2 + 1 = 32.
    const std::int64_t oh = (h + 2 * spec.pad_h - spec.dil_h * (k - 1) - 1) / spec.stride + 1;
    const std::int64_t ow = (w + 2 * spec.pad_w - spec.dil_w * (k - 1) - 1) / spec.stride + 1;

    if (!cpu_float(weight) || !cpu_float(first)) {
        // Other devices: join, convolve with ATen, activate.
        std::vector<at::Tensor> joined;
        for (const auto& part : parts)
            joined.push_back(part.upsample ? upsample2x(part.t) : part.t.narrow(3, part.col_offset, w));
        at::Tensor x = joined.size() == 1 ? joined[0] : at::cat(joined, 1);
        // The matrix rows (ky, kx, channel) are viewed as k x k x nin x nout, then permuted to the
        // nout x nin x k x k kernel layout that ATen convolution takes.
        at::Tensor kernel = weight.view({k, k, nin, spec.nout}).permute({3, 2, 0, 1}).contiguous();
        at::Tensor y = detail::conv2d(x, kernel, bias, {spec.stride, spec.stride}, {spec.pad_h, spec.pad_w},
                                  {spec.dil_h, spec.dil_w});
        activate_(y, act);
        return y;
    }

    // ConvSource holds only raw pointers, so any converted copy must stay alive here until
    // conv_gemm returns.
    std::vector<at::Tensor> keep;  // channels-contiguous copies where a part is not
    std::vector<ConvSource> sources;
    for (const auto& part : parts) {
        at::Tensor t = part.t;
        // Parts whose channels are not contiguous, or that are not float, are copied to
        // channels-last float32.
        if (t.stride(1) != 1 || t.scalar_type() != at::kFloat) {
            t = to_channels_last(t.to(at::kFloat));
            keep.push_back(t);
        }
        // An up-sampled source gets no crop. Its src_height and src_width are the low-resolution
        // sizes, while height and width are the doubled ones.
        ConvSource s = source_of(t, h, w, part.upsample ? 0 : part.col_offset);
        if (part.upsample) {
            s.upsample2x = true;
            s.src_height = t.size(2);
            s.src_width = t.size(3);
        }
        sources.push_back(s);
    }
    ConvShape g;
    g.batch = n;
    g.out_h = oh;
    g.out_w = ow;
    g.k = k;
    g.stride_h = g.stride_w = spec.stride;
    g.pad_h = spec.pad_h;
    g.pad_w = spec.pad_w;
    g.dil_h = spec.dil_h;
    g.dil_w = spec.dil_w;
    // The output is written as plain N x H x W x nout rows with leading dimension nout.
    at::Tensor y = at::empty({n, oh, ow, spec.nout}, first.options().dtype(at::kFloat));
    conv_gemm(sources, g, weight.data_ptr<float>(), spec.nout, bias.defined() ? bias.data_ptr<float>() : nullptr,
              epilogue_of(act), y.data_ptr<float>(), spec.nout);
    // The permutation back to logical N,C,H,W leaves the memory channels-last.
    return y.permute({0, 3, 1, 2});
}

}  // namespace

// contiguous() with ChannelsLast returns x itself when it already has that layout.
at::Tensor to_channels_last(const at::Tensor& x) { return x.contiguous(at::MemoryFormat::ChannelsLast); }

// ---- ConvBNAct --------------------------------------------------------------------------

ConvBNAct::ConvBNAct(WeightSet& net, std::string name, const TarnConvSpec& s) : Layer(net, std::move(name)), spec(s) {
    // Leaf names are relative to the layer's name; folded reads them with the name prefixed.
    expect(net, "conv.0.weight", {spec.nout, spec.nin, spec.k, spec.k});
    declare_batch_norm(
        [&](const std::string& leaf, std::vector<std::int64_t> shape, bool required) {
            if (required)
                expect(net, leaf, std::move(shape));
            else
                allow(net, leaf, std::move(shape));
        },
        "conv.1", spec.nout);
}

std::pair<at::Tensor, at::Tensor> ConvBNAct::folded(const Prep& p) const {
    // Each output filter is scaled by its channel's scale, and the shift becomes the bias, since
    // the convolution itself has none. Permuting to (ky, kx, in, out) gives k*k*nin rows, e.g.
    // 3*3*16 = 144.
    auto [scale, shift] = batch_norm_affine(p, name + ".conv.1");
    const at::Tensor& w = p.get(name + ".conv.0.weight");
    const std::int64_t nout = w.size(0), nin = w.size(1), k = w.size(2);
    // Rows ordered (kernel row, kernel column, input channel), as the patches are gathered.
    at::Tensor m = (w * scale.view({nout, 1, 1, 1})).permute({2, 3, 1, 0}).reshape({k * k * nin, nout});
    return {m.contiguous(), shift.contiguous()};
}

void ConvBNAct::prepare(const Prep& p) {
    // The folded matrices are built on the CPU, then moved to the device and registered with
    // p.keep.
    auto [w, b] = folded(p);
    weight = w.to(p.device);
    bias = b.to(p.device);
    p.keep(weight);
    p.keep(bias);
}

at::Tensor ConvBNAct::run(const std::vector<ConvPart>& parts, TarnAct act) const {
    return convolve(name, spec, parts, act, weight, bias, spec.nin);
}

// ---- AsppBottleneck ---------------------------------------------------------------------

namespace {

// With repeats {1, 1, 3}, this gives 1 + 5 = 6 branches, so the bottleneck's input width is 6 *
// width.
std::int64_t branches(const std::vector<std::int64_t>& repeats) {
    std::int64_t n = 1;  // the pooled branch
    for (std::int64_t r : repeats) n += r;
    return n;
}

}  // namespace

// A 1x1 convolution without padding, whose input is every branch joined on channels.
AsppBottleneck::AsppBottleneck(WeightSet& net, std::string name, std::int64_t width, std::vector<std::int64_t> reps,
                               std::int64_t nout)
    : ConvBNAct(net, std::move(name), TarnConvSpec{width * branches(reps), nout, 1, 1, 0, 0, 1, 1, TarnAct::relu}),
      branch_width(width),
      repeats(std::move(reps)) {}

// Example with width 64 and repeats {1, 2}: rows 0-63 become pooled_weight, rows 64-127 are branch
// one, and rows 128-255 are two 64-row blocks summed. Summing is valid because repeated branches
// carry the same input, and x·W1 + x·W2 = x·(W1 + W2).
void AsppBottleneck::prepare(const Prep& p) {
    auto [w, b] = folded(p);  // (branches * width) x nout, rows in branch order
    pooled_weight = w.narrow(0, 0, branch_width).contiguous().to(p.device);
    std::vector<at::Tensor> rest;
    std::int64_t row = branch_width;
    for (std::int64_t r : repeats) {
        at::Tensor sum = w.narrow(0, row, branch_width).clone();
        for (std::int64_t i = 1; i < r; ++i) sum += w.narrow(0, row + i * branch_width, branch_width);
        rest.push_back(sum);
        row += r * branch_width;
    }
    // The result has width * repeats.size() rows, matching the parts that join() receives, each
    // block once.
    weight = at::cat(rest, 0).contiguous().to(p.device);
    bias = b.to(p.device);
    p.keep(pooled_weight);
    p.keep(weight);
    p.keep(bias);
}

at::Tensor AsppBottleneck::join(const std::vector<ConvPart>& parts, const at::Tensor& pooled) const {
    const std::int64_t n = parts.front().t.size(0), h = parts.front().t.size(2), w = parts.front().t.size(3);
    // pooled is one row high, so pixel_rows gives (n*w) x width. Its product with pooled_weight is
    // a per-column share that is the same for every row.
    at::Tensor share = detail::matmul(pixel_rows(pooled), pooled_weight);  // (n*w) x nout
    // Bias only, with nin taken from the reduced weight; the ReLU is applied after the pooled
    // share is added.
    at::Tensor out = convolve(name, spec, parts, TarnAct::none, weight, bias, weight.size(0));
    const std::int64_t nout = spec.nout;
    // The kernel needs CPU float32 output in N,H,W,C memory and a dense share.
    if (cpu_float(out) && out.is_contiguous(at::MemoryFormat::ChannelsLast) && share.is_contiguous()) {
        add_broadcast_act(out.data_ptr<float>(), n, h, w, nout, share.data_ptr<float>(), EpilogueAct::relu);
        return out;
    }
    // add_ on the permuted view writes through to out's memory. The share, viewed as n x 1 x w x
    // nout, broadcasts over all rows.
    out.permute({0, 2, 3, 1}).add_(share.view({n, 1, w, nout}));
    at::relu_(out);
    return out;
}

// ---- separable blocks ---------------------------------------------------------------------

namespace {

// The depthwise kernel is c x 1 x 3 x 3, the pointwise kernel is c x c x 1 x 1, and the batch norm
// sits under conv.2.
void declare_separable(const Layer& layer, const std::function<void(const std::string&, std::vector<std::int64_t>, bool)>& declare,
                       std::int64_t c) {
    (void)layer;
    declare("conv.0.weight", {c, 1, 3, 3}, true);
    declare("conv.1.weight", {c, c, 1, 1}, true);
    declare_batch_norm(declare, "conv.2", c);
}

}  // namespace

SeparableConvBNAct::SeparableConvBNAct(WeightSet& net, std::string name, std::int64_t c, std::int64_t d)
    : Layer(net, std::move(name)), channels(c), dilation(d) {
    declare_separable(*this, [&](const std::string& leaf, std::vector<std::int64_t> shape, bool required) {
        if (required) expect(net, leaf, std::move(shape));
        else allow(net, leaf, std::move(shape));
    }, c);
}

void SeparableConvBNAct::prepare(const Prep& p) {
    auto [scale, shift] = batch_norm_affine(p, name + ".conv.2");
    // Reshaped to channels x k*k and transposed to the (k*k) x channels layout that depthwise_conv
    // takes.
    depthwise = p.get(name + ".conv.0.weight").reshape({channels, k * k}).t().contiguous().to(p.device);
    // Each output channel's row is scaled by its batch-norm scale, then transposed to the input x
    // output matrix that conv_gemm expects.
    point = (p.get(name + ".conv.1.weight").reshape({channels, channels}) * scale.view({channels, 1}))
                .t()
                .contiguous()
                .to(p.device);
    bias = shift.contiguous().to(p.device);
    p.keep(depthwise);
    p.keep(point);
    p.keep(bias);
}

at::Tensor SeparableConvBNAct::operator()(const at::Tensor& x) const {
    // This padding keeps the size: dilation 2 with k 3 gives padding 2, so the output stays h x w.
    const std::int64_t pad = dilation * (k / 2);
    const std::int64_t n = x.size(0), h = x.size(2), w = x.size(3);
    // The fallback runs the same depthwise and pointwise steps through ATen, then applies ReLU.
    if (!cpu_float(x) || !cpu_float(point)) {
        at::Tensor dw = depthwise.t().reshape({channels, 1, k, k});
        at::Tensor d = detail::conv2d(x, dw, {}, {1, 1}, {pad, pad}, {dilation, dilation}, channels);
        at::Tensor y = detail::conv2d(d, point.t().reshape({channels, channels, 1, 1}), bias);
        at::relu_(y);
        return y;
    }
    // The depthwise source needs channels at stride 1.
    at::Tensor xc = x.stride(1) == 1 ? x : to_channels_last(x);
    ConvShape g;
    g.batch = n;
    g.out_h = h;
    g.out_w = w;
    g.k = k;
    g.pad_h = g.pad_w = pad;
    g.dil_h = g.dil_w = dilation;
    // The intermediate is plain N x H x W x C memory, described by the ConvSource below.
    at::Tensor d = at::empty({n, h, w, channels}, xc.options().memory_format(at::MemoryFormat::Contiguous));
    depthwise_conv(source_of(xc, h, w, 0), g, depthwise.data_ptr<float>(), d.data_ptr<float>());
    ConvShape pg = g;
    pg.k = 1;
    pg.pad_h = pg.pad_w = 0;
    pg.dil_h = pg.dil_w = 1;
    at::Tensor y = at::empty({n, h, w, channels}, d.options());
    // Strides in floats for that plain layout: one image, one row, one pixel; the column offset is
    // 0.
    const ConvSource ds{d.data_ptr<float>(), channels, h, w, h * w * channels, w * channels, channels, 0};
    // The pointwise step runs as a 1x1 conv_gemm with the folded bias and a fixed ReLU.
    conv_gemm({ds}, pg, point.data_ptr<float>(), channels, bias.data_ptr<float>(), EpilogueAct::relu,
              y.data_ptr<float>(), channels);
    return y.permute({0, 3, 1, 2});
}

SupersededSeparable::SupersededSeparable(WeightSet& net, std::string name, std::int64_t c) : Layer(net, std::move(name)) {
    declare_separable(*this, [&](const std::string& leaf, std::vector<std::int64_t> shape, bool required) {
        if (required) expect(net, leaf, std::move(shape));
        else allow(net, leaf, std::move(shape));
    }, c);
}

// Each tensor is read and the optional counter looked up; nothing is stored or moved to the
// device.
void SupersededSeparable::prepare(const Prep& p) {
    for (const char* leaf : {".conv.0.weight", ".conv.1.weight", ".conv.2.weight", ".conv.2.bias",
                             ".conv.2.running_mean", ".conv.2.running_var"})
        p.get(name + leaf);
    p.find(name + ".conv.2.num_batches_tracked");
}

// ---- heads ------------------------------------------------------------------------------

Head::Head(WeightSet& net, std::string name, std::int64_t in_, std::int64_t out_, std::int64_t k_, bool evaluated_)
    : Layer(net, std::move(name)), in(in_), out(out_), k(k_), evaluated(evaluated_) {
    // The weight is required, the bias optional.
    expect(net, "weight", {out, in, k, k});
    allow(net, "bias", {out});
}

void Head::prepare(const Prep& p) {
    const at::Tensor& w = p.get(name + ".weight");
    const at::Tensor* b = p.find(name + ".bias");
    // Heads not evaluated stop after reading, leaving weight undefined, so operator() must not be
    // called on them.
    if (!evaluated) return;
    // A 1x1 head becomes an in x out matrix for matmul_rows; a larger k keeps a channels-last
    // convolution kernel.
    weight = k == 1 ? w.reshape({out, in}).t().contiguous().to(p.device)
                    : w.contiguous(at::MemoryFormat::ChannelsLast).to(p.device);
    // The bias stays undefined when the file carries none.
    bias = b ? b->contiguous().to(p.device) : at::Tensor();
    p.keep(weight);
    p.keep(bias);
}

at::Tensor Head::operator()(const at::Tensor& x) const {
    at::Tensor xc = to_channels_last(x);
    if (k != 1) return detail::conv2d(xc, weight, bias);
    const auto n = xc.size(0), h = xc.size(2), w = xc.size(3);
    // A 1x1 head is one matrix product over pixel rows, viewed back as n x h x w x out.
    at::Tensor y = matmul_rows(pixel_rows(xc), weight, bias);
    return y.view({n, h, w, out}).permute({0, 3, 1, 2});
}

// ---- LSTM ---------------------------------------------------------------------------------

LstmDense::LstmDense(WeightSet& net, std::string name, std::int64_t nin, std::int64_t nout)
    : Layer(net, std::move(name)), nin_lstm(nin), nout_lstm(nout) {
    // Each direction has nout/2 hidden units, and their outputs joined give nout_lstm.
    const std::int64_t hidden = nout_lstm / 2;
    for (const char* suffix : {"", "_reverse"}) {
        const std::string s = suffix;
        expect(net, "lstm.weight_ih_l0" + s, {4 * hidden, nin_lstm});
        expect(net, "lstm.weight_hh_l0" + s, {4 * hidden, hidden});
        expect(net, "lstm.bias_ih_l0" + s, {4 * hidden});
        expect(net, "lstm.bias_hh_l0" + s, {4 * hidden});
    }
    expect(net, "dense.0.weight", {nin_lstm, nout_lstm});
    expect(net, "dense.0.bias", {nin_lstm});
    declare_batch_norm(
        [&](const std::string& leaf, std::vector<std::int64_t> shape, bool required) {
            if (required)
                expect(net, leaf, std::move(shape));
            else
                allow(net, leaf, std::move(shape));
        },
        "dense.1", nin_lstm);
}

void LstmDense::prepare(const Prep& p) {
    // The indices below depend on this order: 0-3 are forward w_ih, w_hh, b_ih and b_hh, and 4-7
    // the reverse ones. Clearing first keeps a repeated prepare from appending.
    lstm_params.clear();
    for (const char* suffix : {"", "_reverse"})
        for (const char* part : {"weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"})
            lstm_params.push_back(p.get(name + ".lstm." + part + suffix).contiguous());
    // For the CPU kernel: one input projection for both directions, biases summed.
    ih_t = at::cat({lstm_params[0], lstm_params[4]}, 0).t().contiguous().to(p.device);
    // Each direction's two biases are summed into one 4h vector, making 8h in all.
    gate_bias = at::cat({lstm_params[2] + lstm_params[3], lstm_params[6] + lstm_params[7]}).contiguous().to(p.device);
    hh_t_forward = lstm_params[1].t().contiguous().to(p.device);
    hh_t_reverse = lstm_params[5].t().contiguous().to(p.device);
    // These per-direction tensors serve only the ATen fallback.
    for (auto& t : lstm_params) {
        t = t.to(p.device);
        p.keep(t);
    }
    auto [scale, shift] = batch_norm_affine(p, name + ".dense.1");
    // The dense weight is scaled per output row and transposed to nout x nin. Its bias becomes
    // bias * scale + shift; bias 1, scale 2 and shift -1 give 1.
    dense_w = (p.get(name + ".dense.0.weight") * scale.view({nin_lstm, 1})).t().contiguous().to(p.device);
    dense_b = (p.get(name + ".dense.0.bias") * scale + shift).contiguous().to(p.device);
    for (at::Tensor* t : {&ih_t, &gate_bias, &hh_t_forward, &hh_t_reverse, &dense_w, &dense_b}) p.keep(*t);
}

at::Tensor LstmDense::operator()(const at::Tensor& seq) const {
    // seq is time-major: T steps of N sequences with f features.
    const std::int64_t t = seq.size(0), n = seq.size(1), f = seq.size(2);
    const std::int64_t hidden = nout_lstm / 2;
    at::Tensor out;
    // pre rows are time-major, so step s holds rows s*n to s*n + n - 1.
    if (cpu_float(seq) && cpu_float(ih_t)) {
        at::Tensor pre = matmul_rows(seq.reshape({t * n, f}), ih_t, gate_bias);  // (t*n) x 8h
        out = at::empty({t * n, nout_lstm}, seq.options());
        lstm_bidirectional(pre.data_ptr<float>(), hh_t_forward.data_ptr<float>(), hh_t_reverse.data_ptr<float>(), t,
                           n, hidden, out.data_ptr<float>());
    } else {
        // Zero hidden and cell states, one per direction.
        at::Tensor h0 = at::zeros({2, n, hidden}, seq.options());
        auto result = at::lstm(seq, {h0, h0}, lstm_params, /*has_biases=*/true, /*num_layers=*/1,
                               /*dropout=*/0.0, /*train=*/false, /*bidirectional=*/true, /*batch_first=*/false);
        // T x N x 2h output, flattened to rows in the same order as the CPU path.
        out = std::get<0>(result).reshape({t * n, nout_lstm});
    }
    at::Tensor dense = matmul_rows(out, dense_w, dense_b);  // (t*n) x nin_lstm
    at::relu_(dense);
    return dense;
}

// ---- helpers ----------------------------------------------------------------------------

at::Tensor concat_freq(const at::Tensor& a, const at::Tensor& b) {
    // Batch, channels and width must agree, while the heights may differ: 32 rows and 64 rows join
    // into 96.
    at::Tensor ac = to_channels_last(a), bc = to_channels_last(b);
    if (ac.size(0) != bc.size(0) || ac.size(1) != bc.size(1) || ac.size(3) != bc.size(3))
        throw InvalidInputError("band outputs to join on frequency differ in size");
    // Both inputs are copied through permuted views into one N x H x W x C buffer, and the result
    // is returned as a channels-last view.
    at::Tensor buf = at::empty({ac.size(0), ac.size(2) + bc.size(2), ac.size(3), ac.size(1)}, ac.options());
    buf.narrow(1, 0, ac.size(2)).copy_(ac.permute({0, 2, 3, 1}));
    buf.narrow(1, ac.size(2), bc.size(2)).copy_(bc.permute({0, 2, 3, 1}));
    return buf.permute({0, 3, 1, 2});
}

at::Tensor upsample2x(const at::Tensor& x) {
    // The target size is taken from x; the channels-last conversion does not change it.
    return at::upsample_bilinear2d(to_channels_last(x), {2 * x.size(2), 2 * x.size(3)}, /*align_corners=*/true);
}

}  // namespace snx::nets::detail
