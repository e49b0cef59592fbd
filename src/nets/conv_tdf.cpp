/*
 * Builds a ConvTDF network (a U-Net over frequency rows and time frames) from its hyperparameters
 * and runs its forward pass. The constructor checks the sizes, registers two extra tensors with
 * their shapes, then Impl creates every layer by name in the network's parameter order, each bound
 * to the WeightSet. Forward runs the first convolution, then n encoder blocks that each keep a
 * skip tensor and downsample by stride 2, then the bottleneck. It then runs n decoder stages that
 * upsample with a transposed convolution, combined with the matching skip, and a final convolution
 * back to dim_c channels. Where the norm is a batch norm, it is folded into the convolution before
 * it.
 */
#include "nets/conv_tdf.h"

#include <deque>
#include <optional>
#include <string>

#include <ATen/ATen.h>

#include "core/errors.h"
#include "nets/mdx_layers.h"

namespace snx::nets {

using namespace detail;

namespace {

NormKind norm_kind(const ConvTDFParams& hp) {
    // Only two optimizers are accepted (check_sizes rejects the rest): rmsprop selects batch norm,
    // adamw selects group norm with 2 groups.
    return hp.optimizer == "rmsprop" ? NormKind::batch : NormKind::group;
}

const Activation kRelu{ActKind::relu, 1.0};

// `name`: 0 convolution, 1 norm, 2 ReLU. A batch norm is folded into the convolution.
struct ConvNormRelu {
    Conv conv;
    Norm norm;

    ConvNormRelu(WeightSet& net, const std::string& name, const ConvTDFParams& hp,
                 const ConvSpec& spec)
        : conv(net, name + ".0", spec), norm(net, name + ".1", norm_kind(hp), spec.out, 2) {
        conv.fold(norm);
    }

    at::Tensor operator()(const at::Tensor& x) const {
        at::Tensor y = conv(x);
        // The batch norm already lives in the convolution's weights after fold(), so only the ReLU
        // is left, applied in place on the new tensor.
        if (norm.kind == NormKind::batch) return at::relu_(y);
        return norm.norm_act(y, &kRelu);
    }
};

// `tfc` (TFC: l conv-norm-ReLU layers `H`) followed by an optional `tdf` along frequency:
// 0 linear, 1 norm, 2 ReLU and, unless bn is 0, 3 linear, 4 norm, 5 ReLU.
struct TfcTdf {
    std::deque<ConvNormRelu> H;
    std::optional<FreqLinear> lin1, lin2;
    std::optional<Norm> norm1, norm2;

    TfcTdf(WeightSet& net, const std::string& name, const ConvTDFParams& hp, std::int64_t c,
           std::int64_t f) {
        // Each of the l layers keeps c channels and, because k is odd, keeps its size: k = 3 pads
        // by 1.
        for (std::int64_t i = 0; i < hp.l; ++i)
            H.emplace_back(net, name + ".tfc.H." + std::to_string(i), hp,
                           ConvSpec{.in = c, .out = c, .kh = hp.k, .kw = hp.k, .pad_h = hp.k / 2,
                                    .pad_w = hp.k / 2, .has_bias = true, .swap_kernel = true});
        if (!hp.bn) return;
        // With bn unset there is no TDF at all. With bn = 0 there is a single f to f linear.
        // Otherwise the linear narrows to f / bn and a second one widens back: f = 2048 and bn = 8
        // give 256.
        const std::int64_t hidden = *hp.bn == 0 ? f : f / *hp.bn;
        lin1.emplace(net, name + ".tdf.0", f, hidden, hp.bias);
        norm1.emplace(net, name + ".tdf.1", norm_kind(hp), c, 2);
        if (*hp.bn == 0) return;
        lin2.emplace(net, name + ".tdf.3", hidden, f, hp.bias);
        norm2.emplace(net, name + ".tdf.4", norm_kind(hp), c, 2);
    }

    at::Tensor operator()(at::Tensor x) const {
        for (const ConvNormRelu& h : H) x = h(x);
        if (!lin1) return x;
        at::Tensor t = norm1->norm_act((*lin1)(x), &kRelu);
        if (lin2) t = norm2->norm_act((*lin2)(t), &kRelu);
        // Residual: the TDF result is added onto the TFC output. The add happens in place on t,
        // which norm_act has just produced.
        return t.add_(x);
    }
};

// `us.i`: 0 transposed convolution, 1 norm, 2 ReLU; a batch norm is folded in.
struct UpNormRelu {
    ConvTranspose conv;
    Norm norm;

    UpNormRelu(WeightSet& net, const std::string& name, const ConvTDFParams& hp,
               std::int64_t in, std::int64_t out)
        : conv(net, name + ".0",
               {.in = in, .out = out, .kh = 2, .kw = 2, .has_bias = true, .swap_kernel = true}),
          norm(net, name + ".1", norm_kind(hp), out, 2) {
        conv.fold(norm);
    }
};

void check_sizes(const ConvTDFParams& hp) {
    if (hp.optimizer != "rmsprop" && hp.optimizer != "adamw")
        throw ModelFileError("unsupported optimizer \"" + hp.optimizer +
                             "\": no normalisation is defined for it (rmsprop or adamw)");
    if (hp.dim_c < 1 || hp.dim_f < 1 || hp.g < 1 || hp.l < 1 || hp.num_blocks < 1)
        throw ModelFileError("invalid network sizes: dim_c, dim_f, g, l and num_blocks must be "
                             "positive");
    if (hp.k < 1 || hp.k % 2 == 0)
        throw ModelFileError("kernel size k = " + std::to_string(hp.k) +
                             " must be odd (padding k / 2 keeps the size)");
    if (hp.bn && *hp.bn < 0)
        throw ModelFileError("bottleneck factor bn = " + std::to_string(*hp.bn) + " is negative");
    const std::int64_t n = hp.num_blocks / 2;
    // Each of the n downsamplings halves the rows, so dim_f must divide by 2^n: num_blocks = 11
    // gives n = 5, and 2048 / 32 = 64.
    if (hp.dim_f % (std::int64_t{1} << n) != 0)
        throw ModelFileError("dim_f = " + std::to_string(hp.dim_f) + " is not divisible by 2^" +
                             std::to_string(n));
    // Stage channels are g (i + 1). An even g makes every one of them even, as two equal groups
    // need.
    if (hp.optimizer == "adamw" && hp.g % 2 != 0)
        throw ModelFileError("group normalisation with 2 groups needs an even g, got " +
                             std::to_string(hp.g));
    // The narrowest TDF is the bottleneck's, at dim_f / 2^n rows.
    for (std::int64_t i = 0, f = hp.dim_f; i <= n; ++i, f /= 2)
        if (hp.bn && *hp.bn > 0 && f / *hp.bn < 1)
            throw ModelFileError("bottleneck factor " + std::to_string(*hp.bn) +
                                 " leaves no features at " + std::to_string(f) + " rows");
}

}  // namespace

// Stage i works on c_i = g (i + 1) channels and f_i = dim_f / 2^i rows. Layers are built
// in the order of the network's own parameter list.
struct ConvTDFNet::Impl {
    ConvTDFParams hp;
    std::int64_t n = 0;

    ConvNormRelu first_conv;
    std::deque<TfcTdf> encoding_blocks;
    std::deque<ConvNormRelu> ds;
    std::optional<TfcTdf> bottleneck;
    std::deque<TfcTdf> decoding_blocks;
    std::deque<UpNormRelu> us;
    std::optional<Conv> final_conv;

    // n = num_blocks / 2 drops an odd remainder, so 10 and 11 blocks both build 5 stages.
    Impl(WeightSet& net, const ConvTDFParams& p)
        : hp(p),
          n(p.num_blocks / 2),
          first_conv(net, "first_conv", p, {.in = p.dim_c, .out = p.g, .has_bias = true}) {
        const std::int64_t g = hp.g;
        for (std::int64_t i = 0; i < n; ++i)
            encoding_blocks.emplace_back(net, "encoding_blocks." + std::to_string(i), hp,
                                         g * (i + 1), hp.dim_f >> i);
        // Each downsampler goes from g (i + 1) to g (i + 2) channels. Its 2 x 2 kernel at stride 2
        // halves both rows and frames.
        for (std::int64_t i = 0; i < n; ++i)
            ds.emplace_back(net, "ds." + std::to_string(i), hp,
                            ConvSpec{.in = g * (i + 1), .out = g * (i + 2), .kh = 2, .kw = 2,
                                     .stride_h = 2, .stride_w = 2, .has_bias = true,
                                     .swap_kernel = true});
        bottleneck.emplace(net, "bottleneck_block", hp, g * (n + 1), hp.dim_f >> n);
        // Decoder i mirrors encoder n - 1 - i in channels and rows. With g = 32 and n = 2, the
        // encoders have 32 and 64 channels and the bottleneck has 96. The decoders have 64 and
        // then 32.
        for (std::int64_t i = 0; i < n; ++i)
            decoding_blocks.emplace_back(net, "decoding_blocks." + std::to_string(i), hp,
                                         g * (n - i), hp.dim_f >> (n - 1 - i));
        // Upsampler i narrows g (n + 1 - i) to g (n - i), the width decoder i expects: 96 to 64,
        // then 64 to 32 in the example above.
        for (std::int64_t i = 0; i < n; ++i)
            us.emplace_back(net, "us." + std::to_string(i), hp, g * (n + 1 - i), g * (n - i));
        final_conv.emplace(net, "final_conv.0", ConvSpec{.in = g, .out = hp.dim_c, .has_bias = true});
    }
};

ConvTDFNet::ConvTDFNet(const ConvTDFParams& hp) : WeightSet("ConvTDF") {
    check_sizes(hp);
    allow("window", {hp.n_fft});
    // freq_pad spans the frequency bins the network does not see: n_fft = 6144 gives 3073 - 2048 =
    // 1025 rows.
    allow("freq_pad", {1, hp.dim_c, hp.n_fft / 2 + 1 - hp.dim_f, hp.dim_t});
    impl_ = std::make_unique<Impl>(*this, hp);
}

ConvTDFNet::~ConvTDFNet() = default;
ConvTDFNet::ConvTDFNet(ConvTDFNet&&) noexcept = default;
ConvTDFNet& ConvTDFNet::operator=(ConvTDFNet&&) noexcept = default;

const ConvTDFParams& ConvTDFNet::params() const { return impl_->hp; }
std::int64_t ConvTDFNet::num_stages() const { return impl_->n; }

at::Tensor ConvTDFNet::forward(const at::Tensor& input) const {
    const ForwardPass pass = begin_forward("forward");
    const Impl& m = *impl_;
    // Frames must survive n halvings, so they must be a multiple of 2^n: n = 5 needs a multiple of
    // 32.
    const std::int64_t step = std::int64_t{1} << m.n;
    if (input.dim() != 4 || input.size(1) != m.hp.dim_c || input.size(2) != m.hp.dim_f ||
        input.size(3) < 1 || input.size(3) % step != 0)
        throw InvalidInputError("ConvTDF input must be B x " + std::to_string(m.hp.dim_c) + " x " +
                                std::to_string(m.hp.dim_f) + " x frames with frames a multiple of " +
                                std::to_string(step) + ", got " + std::to_string(input.dim()) +
                                " axes" + (input.dim() == 4 ? " of " + std::to_string(input.size(1)) +
                                                                  " x " + std::to_string(input.size(2)) +
                                                                  " x " + std::to_string(input.size(3))
                                                            : std::string()));
    // The input is converted to the network's device and float, in channels-last layout, which the
    // layers below receive.
    at::Tensor x = channels_last(input.to(device(), at::kFloat));
    x = m.first_conv(x);
    std::vector<at::Tensor> skips;
    for (std::int64_t i = 0; i < m.n; ++i) {
        x = m.encoding_blocks[i](x);
        skips.push_back(x);
        x = m.ds[i](x);
    }
    x = (*m.bottleneck)(x);
    for (std::int64_t i = 0; i < m.n; ++i) {
        // The decoder takes its skips in reverse: the last skip saved is used first.
        at::Tensor up = m.us[i].conv.norm_act_mul(x, m.us[i].norm, kRelu, skips[m.n - 1 - i]);
        // Dropping the used skip releases this reference before the decoder block allocates its
        // own buffers, which lowers the pass's peak.
        skips[m.n - 1 - i].reset();
        x = m.decoding_blocks[i](up);
    }
    // contiguous() hands the result back in the default layout rather than channels-last.
    return (*m.final_conv)(x).contiguous();
}

}  // namespace snx::nets
