#include "nets/conv_tdf.h"

#include <string>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "nets/buffer_pool.h"
#include "nets/mdx_layers.h"

namespace snx::nets {

using namespace detail;

namespace {

// `tfc` (TFC: l conv-norm-ReLU layers `H`) followed by an optional `tdf` along frequency.
struct TFC_TDF {
    std::vector<Conv> convs;       // tfc.H.i.0
    std::vector<Norm> conv_norms;  // tfc.H.i.1
    bool has_tdf = false;
    bool two_linears = false;
    FreqLinear lin1, lin2;
    Norm tdf_norm1, tdf_norm2;

    void declare(ParamTable& t) const {
        for (std::size_t i = 0; i < convs.size(); ++i) {
            convs[i].declare(t);
            conv_norms[i].declare(t);
        }
        if (!has_tdf) return;
        lin1.declare(t);
        tdf_norm1.declare(t);
        if (two_linears) {
            lin2.declare(t);
            tdf_norm2.declare(t);
        }
    }
    void prepare(const Prep& p) {
        for (std::size_t i = 0; i < convs.size(); ++i) {
            convs[i].prepare(p, &conv_norms[i]);
            conv_norms[i].prepare(p);
        }
        if (!has_tdf) return;
        lin1.prepare(p);
        tdf_norm1.prepare(p);
        if (two_linears) {
            lin2.prepare(p);
            tdf_norm2.prepare(p);
        }
    }
};

Norm make_norm(const ConvTDFParams& hp, const std::string& name, std::int64_t channels) {
    Norm n;
    n.name = name;
    n.channels = channels;
    if (hp.optimizer == "rmsprop") {
        n.kind = NormKind::batch;
    } else {
        n.kind = NormKind::group;
        n.groups = 2;
    }
    return n;
}

// Conv followed by norm and ReLU; a batch norm is folded into the convolution.
at::Tensor conv_norm_relu(const Conv& conv, const Norm& norm, const at::Tensor& x) {
    at::Tensor y = conv(x);
    if (norm.kind == NormKind::batch) return at::relu_(y);
    static const Activation relu{ActKind::relu, 1.0};
    return norm.norm_act(y, &relu);
}

}  // namespace

struct ConvTDFNet::Impl {
    ConvTDFParams hp;
    std::int64_t n = 0;
    ParamTable table;
    at::Device device = at::kCPU;
    BufferPool::User pool_user;  // keeps the pool's freed blocks while this network lives

    Conv first_conv;
    Norm first_norm;
    std::vector<TFC_TDF> encoding_blocks;
    std::vector<Conv> ds;
    std::vector<Norm> ds_norms;
    TFC_TDF bottleneck;
    std::vector<ConvTranspose> us;
    std::vector<Norm> us_norms;
    std::vector<TFC_TDF> decoding_blocks;
    Conv final_conv;

    TFC_TDF make_block(const std::string& name, std::int64_t c, std::int64_t f) const {
        TFC_TDF b;
        for (std::int64_t i = 0; i < hp.l; ++i) {
            const std::string h = name + ".tfc.H." + std::to_string(i);
            Conv conv;
            conv.name = h + ".0";
            conv.in = conv.out = c;
            conv.kh = conv.kw = hp.k;
            conv.pad_h = conv.pad_w = hp.k / 2;
            conv.has_bias = true;
            conv.swap_kernel = true;
            b.convs.push_back(conv);
            b.conv_norms.push_back(make_norm(hp, h + ".1", c));
        }
        if (hp.bn) {
            b.has_tdf = true;
            const std::int64_t hidden = *hp.bn == 0 ? f : f / *hp.bn;
            b.lin1 = FreqLinear{name + ".tdf.0", f, hidden, hp.bias, {}, {}};
            b.tdf_norm1 = make_norm(hp, name + ".tdf.1", c);
            if (*hp.bn != 0) {
                b.two_linears = true;
                b.lin2 = FreqLinear{name + ".tdf.3", hidden, f, hp.bias, {}, {}};
                b.tdf_norm2 = make_norm(hp, name + ".tdf.4", c);
            }
        }
        return b;
    }

    at::Tensor run_block(const TFC_TDF& b, at::Tensor x) const {
        for (std::size_t i = 0; i < b.convs.size(); ++i)
            x = conv_norm_relu(b.convs[i], b.conv_norms[i], x);
        if (!b.has_tdf) return x;
        static const Activation relu{ActKind::relu, 1.0};
        at::Tensor t = b.tdf_norm1.norm_act(b.lin1(x), &relu);
        if (b.two_linears) t = b.tdf_norm2.norm_act(b.lin2(t), &relu);
        return t.add_(x);
    }

    std::vector<at::Tensor*> prepared;  // every tensor the forward pass uses

    void prepare() {
        prepared.clear();
        const Prep p{table, device, &prepared};
        first_conv.prepare(p, &first_norm);
        first_norm.prepare(p);
        for (std::int64_t i = 0; i < n; ++i) {
            encoding_blocks[i].prepare(p);
            ds[i].prepare(p, &ds_norms[i]);
            ds_norms[i].prepare(p);
        }
        bottleneck.prepare(p);
        for (std::int64_t i = 0; i < n; ++i) {
            us[i].prepare(p, &us_norms[i]);
            us_norms[i].prepare(p);
            decoding_blocks[i].prepare(p);
        }
        final_conv.prepare(p);
    }
};

ConvTDFNet::ConvTDFNet(const ConvTDFParams& hp) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.hp = hp;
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
    m.n = hp.num_blocks / 2;
    if (hp.dim_f % (std::int64_t{1} << m.n) != 0)
        throw ModelFileError("dim_f = " + std::to_string(hp.dim_f) + " is not divisible by 2^" +
                             std::to_string(m.n));
    if (hp.optimizer == "adamw" && hp.g % 2 != 0)
        throw ModelFileError("group normalisation with 2 groups needs an even g, got " +
                             std::to_string(hp.g));

    m.first_conv = Conv{"first_conv.0", hp.dim_c, hp.g, 1, 1, 1, 1, 0, 0, true, false, {}, {}};
    m.first_norm = make_norm(hp, "first_conv.1", hp.g);
    std::int64_t c = hp.g, f = hp.dim_f;
    for (std::int64_t i = 0; i < m.n; ++i) {
        if (hp.bn && *hp.bn > 0 && f / *hp.bn < 1)
            throw ModelFileError("bottleneck factor " + std::to_string(*hp.bn) +
                                 " leaves no features at " + std::to_string(f) + " rows");
        const std::string idx = std::to_string(i);
        m.encoding_blocks.push_back(m.make_block("encoding_blocks." + idx, c, f));
        m.ds.push_back(Conv{"ds." + idx + ".0", c, c + hp.g, 2, 2, 2, 2, 0, 0, true, true, {}, {}});
        m.ds_norms.push_back(make_norm(hp, "ds." + idx + ".1", c + hp.g));
        f /= 2;
        c += hp.g;
    }
    if (hp.bn && *hp.bn > 0 && f / *hp.bn < 1)
        throw ModelFileError("bottleneck factor " + std::to_string(*hp.bn) +
                             " leaves no features at " + std::to_string(f) + " rows");
    m.bottleneck = m.make_block("bottleneck_block", c, f);
    for (std::int64_t i = 0; i < m.n; ++i) {
        const std::string idx = std::to_string(i);
        m.us.push_back(ConvTranspose{"us." + idx + ".0", c, c - hp.g, 2, 2, true, true, {}, {}, {}});
        m.us_norms.push_back(make_norm(hp, "us." + idx + ".1", c - hp.g));
        f *= 2;
        c -= hp.g;
        m.decoding_blocks.push_back(m.make_block("decoding_blocks." + idx, c, f));
    }
    m.final_conv = Conv{"final_conv.0", c, hp.dim_c, 1, 1, 1, 1, 0, 0, true, false, {}, {}};

    // Declaration order follows the network's own parameter order.
    ParamTable& t = m.table;
    t.allow("window", {hp.n_fft});
    t.allow("freq_pad", {1, hp.dim_c, hp.n_fft / 2 + 1 - hp.dim_f, hp.dim_t});
    m.first_conv.declare(t);
    m.first_norm.declare(t);
    for (std::int64_t i = 0; i < m.n; ++i) m.encoding_blocks[i].declare(t);
    for (std::int64_t i = 0; i < m.n; ++i) {
        m.ds[i].declare(t);
        m.ds_norms[i].declare(t);
    }
    m.bottleneck.declare(t);
    for (std::int64_t i = 0; i < m.n; ++i) m.decoding_blocks[i].declare(t);
    for (std::int64_t i = 0; i < m.n; ++i) {
        m.us[i].declare(t);
        m.us_norms[i].declare(t);
    }
    m.final_conv.declare(t);
}

ConvTDFNet::~ConvTDFNet() = default;
ConvTDFNet::ConvTDFNet(ConvTDFNet&&) noexcept = default;
ConvTDFNet& ConvTDFNet::operator=(ConvTDFNet&&) noexcept = default;

void ConvTDFNet::load_state_dict(const std::vector<std::pair<std::string, at::Tensor>>& weights,
                                 const std::string& source) {
    impl_->table.load(weights, source);
    impl_->prepare();
    impl_->table.release();
}

void ConvTDFNet::to(at::Device device) {
    impl_->device = device;
    for (at::Tensor* t : impl_->prepared) *t = t->to(device);
}

at::Device ConvTDFNet::device() const { return impl_->device; }
const ConvTDFParams& ConvTDFNet::params() const { return impl_->hp; }
std::int64_t ConvTDFNet::num_stages() const { return impl_->n; }

at::Tensor ConvTDFNet::forward(const at::Tensor& input) const {
    BufferPool::ForwardScope pooled;  // large activations reuse freed blocks
    const Impl& m = *impl_;
    if (!m.table.loaded()) throw ModelFileError("ConvTDF network used before its weights were loaded");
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
    c10::InferenceMode guard;
    at::Tensor x = channels_last(input.to(m.device, at::kFloat));
    x = conv_norm_relu(m.first_conv, m.first_norm, x);
    std::vector<at::Tensor> skips;
    for (std::int64_t i = 0; i < m.n; ++i) {
        x = m.run_block(m.encoding_blocks[i], x);
        skips.push_back(x);
        x = conv_norm_relu(m.ds[i], m.ds_norms[i], x);
    }
    x = m.run_block(m.bottleneck, x);
    for (std::int64_t i = 0; i < m.n; ++i) {
        static const Activation relu{ActKind::relu, 1.0};
        at::Tensor up = m.us[i].norm_act_mul(x, m.us_norms[i], relu, skips[m.n - 1 - i]);
        skips[m.n - 1 - i].reset();
        x = m.run_block(m.decoding_blocks[i], up);
    }
    return m.final_conv(x).contiguous();
}

}  // namespace snx::nets
