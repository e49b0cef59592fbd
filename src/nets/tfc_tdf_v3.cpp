#include "nets/tfc_tdf_v3.h"

#include <cstdlib>
#include <string>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <yaml-cpp/yaml.h>

#include "core/errors.h"
#include "nets/buffer_pool.h"
#include "nets/mdx_layers.h"

namespace snx::nets {

using namespace detail;

// ---- configuration --------------------------------------------------------------------

namespace {

YAML::Node child(const YAML::Node& doc, const std::string& section, const std::string& key,
                 const std::string& source, bool required = true) {
    const YAML::Node s = doc[section];
    if (!s || !s.IsMap()) {
        if (!required) return YAML::Node();
        throw ConfigError(source + ": missing section \"" + section + "\"");
    }
    YAML::Node v = s[key];
    if (!v && required) throw ConfigError(source + ": missing key \"" + section + "." + key + "\"");
    return v;
}

std::int64_t integer(const YAML::Node& doc, const std::string& section, const std::string& key,
                     const std::string& source) {
    const YAML::Node v = child(doc, section, key, source);
    try {
        return v.as<std::int64_t>();
    } catch (const YAML::Exception&) {
        throw ConfigError(source + ": \"" + section + "." + key + "\" is not an integer");
    }
}

std::string text(const YAML::Node& doc, const std::string& section, const std::string& key,
                 const std::string& source) {
    const YAML::Node v = child(doc, section, key, source);
    if (!v.IsScalar()) throw ConfigError(source + ": \"" + section + "." + key + "\" is not a text");
    return v.Scalar();
}

}  // namespace

TfcTdfConfig TfcTdfConfig::from_yaml(const YAML::Node& doc, const std::string& source) {
    if (!doc.IsMap()) throw ConfigError(source + ": not a YAML mapping");
    TfcTdfConfig c;
    const YAML::Node target = child(doc, "training", "target_instrument", source, false);
    if (target && !target.IsNull()) {
        if (!target.IsScalar())
            throw ConfigError(source + ": \"training.target_instrument\" is not a text");
        if (!target.Scalar().empty()) c.target_instrument = target.Scalar();
    }
    const YAML::Node instruments = child(doc, "training", "instruments", source, false);
    if (instruments && !instruments.IsNull()) {
        if (!instruments.IsSequence())
            throw ConfigError(source + ": \"training.instruments\" is not a list");
        for (const auto& i : instruments) c.instruments.push_back(i.as<std::string>());
    }
    c.num_channels = integer(doc, "audio", "num_channels", source);
    c.n_fft = integer(doc, "audio", "n_fft", source);
    c.hop_length = integer(doc, "audio", "hop_length", source);
    c.dim_f = integer(doc, "audio", "dim_f", source);
    c.num_subbands = integer(doc, "model", "num_subbands", source);
    c.num_scales = integer(doc, "model", "num_scales", source);
    const YAML::Node scale = child(doc, "model", "scale", source);
    if (!scale.IsSequence() || scale.size() != 2)
        throw ConfigError(source + ": \"model.scale\" must be a pair (time, frequency)");
    try {
        c.scale = {scale[0].as<std::int64_t>(), scale[1].as<std::int64_t>()};
    } catch (const YAML::Exception&) {
        throw ConfigError(source + ": \"model.scale\" must hold two integers");
    }
    c.num_blocks_per_scale = integer(doc, "model", "num_blocks_per_scale", source);
    c.model_channels = integer(doc, "model", "num_channels", source);
    c.growth = integer(doc, "model", "growth", source);
    c.bottleneck_factor = integer(doc, "model", "bottleneck_factor", source);
    c.norm = text(doc, "model", "norm", source);
    c.act = text(doc, "model", "act", source);
    const YAML::Node dim_t = child(doc, "inference", "dim_t", source, false);
    if (dim_t && !dim_t.IsNull()) c.inference_dim_t = integer(doc, "inference", "dim_t", source);
    return c;
}

TfcTdfConfig TfcTdfConfig::load(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file))
        throw FileMissingError("configuration file not found: " + file.string());
    YAML::Node doc;
    try {
        doc = YAML::LoadFile(file.string());
    } catch (const YAML::Exception& e) {
        throw ConfigError(file.string() + ": " + e.what());
    }
    return from_yaml(doc, file.string());
}

std::vector<std::string> TfcTdfConfig::stems() const {
    if (target_instrument) return {*target_instrument};
    return instruments;
}

// ---- network --------------------------------------------------------------------------

namespace {

struct TFC_TDF_Block {
    Norm tfc1_norm, tdf_norm1, tdf_norm2, tfc2_norm;
    Conv tfc1_conv, tfc2_conv, shortcut;
    FreqLinear lin1, lin2;
};

struct TFC_TDF {
    std::vector<TFC_TDF_Block> blocks;
};

// `conv`: 0 norm, 1 activation, 2 convolution with kernel = stride = scale.
struct Downscale {
    Norm norm;
    Conv conv;
};

// `conv`: 0 norm, 1 activation, 2 transposed convolution with kernel = stride = scale.
struct Upscale {
    Norm norm;
    ConvTranspose conv;
};

// An encoder stage (tfc_tdf, downscale) or a decoder stage (upscale, tfc_tdf).
struct Stage {
    TFC_TDF tfc_tdf;
    Downscale downscale;
    Upscale upscale;
};

}  // namespace

struct TFC_TDF_net::Impl {
    TfcTdfConfig cfg;
    STFT stft;
    std::int64_t S = 1, k = 1, dim_c = 0, n = 0;
    NormKind norm_kind = NormKind::none;
    std::int64_t norm_groups = 0;  // 0: one group per channel (instance norm)
    Activation act;
    ParamTable table;
    at::Device device = at::kCPU;
    BufferPool::User pool_user;  // keeps the pool's freed blocks while this network lives

    Conv first_conv;
    std::vector<Stage> encoder, decoder;
    TFC_TDF bottleneck;
    Conv final0, final2;

    explicit Impl(const TfcTdfConfig& c) : cfg(c), stft(c.n_fft, c.hop_length, c.dim_f) {}

    Norm make_norm(const std::string& name, std::int64_t channels) const {
        Norm nm;
        nm.kind = norm_kind;
        nm.name = name;
        nm.channels = channels;
        nm.groups = norm_groups == 0 ? channels : norm_groups;
        if (nm.kind == NormKind::group && channels % nm.groups != 0)
            throw ConfigError("norm \"" + cfg.norm + "\": " + std::to_string(channels) +
                              " channels cannot be split into " + std::to_string(nm.groups) +
                              " groups");
        return nm;
    }

    TFC_TDF make_tfc_tdf(const std::string& name, std::int64_t in_c, std::int64_t c,
                          std::int64_t f) const {
        if (f / cfg.bottleneck_factor < 1)
            throw ConfigError("bottleneck factor " + std::to_string(cfg.bottleneck_factor) +
                              " leaves no features at " + std::to_string(f) + " rows");
        TFC_TDF t;
        for (std::int64_t i = 0; i < cfg.num_blocks_per_scale; ++i) {
            const std::string b = name + ".blocks." + std::to_string(i);
            const std::int64_t hidden = f / cfg.bottleneck_factor;
            TFC_TDF_Block blk;
            blk.tfc1_norm = make_norm(b + ".tfc1.0", in_c);
            blk.tfc1_conv = Conv{b + ".tfc1.2", in_c, c, 3, 3, 1, 1, 1, 1, false, true, {}, {}};
            blk.tdf_norm1 = make_norm(b + ".tdf.0", c);
            blk.lin1 = FreqLinear{b + ".tdf.2", f, hidden, false, {}, {}};
            blk.tdf_norm2 = make_norm(b + ".tdf.3", c);
            blk.lin2 = FreqLinear{b + ".tdf.5", hidden, f, false, {}, {}};
            blk.tfc2_norm = make_norm(b + ".tfc2.0", c);
            blk.tfc2_conv = Conv{b + ".tfc2.2", c, c, 3, 3, 1, 1, 1, 1, false, true, {}, {}};
            blk.shortcut = Conv{b + ".shortcut", in_c, c, 1, 1, 1, 1, 0, 0, false, false, {}, {}};
            t.blocks.push_back(blk);
            in_c = c;
        }
        return t;
    }

    static void declare(ParamTable& t, const TFC_TDF& x) {
        for (const auto& b : x.blocks) {
            b.tfc1_norm.declare(t);
            b.tfc1_conv.declare(t);
            b.tdf_norm1.declare(t);
            b.lin1.declare(t);
            b.tdf_norm2.declare(t);
            b.lin2.declare(t);
            b.tfc2_norm.declare(t);
            b.tfc2_conv.declare(t);
            b.shortcut.declare(t);
        }
    }

    static void prepare(const Prep& p, TFC_TDF& x) {
        for (auto& b : x.blocks) {
            b.tfc1_norm.prepare(p);
            b.tfc1_conv.prepare(p);
            b.tdf_norm1.prepare(p);
            b.lin1.prepare(p);
            b.tdf_norm2.prepare(p);
            b.lin2.prepare(p);
            b.tfc2_norm.prepare(p);
            b.tfc2_conv.prepare(p);
            b.shortcut.prepare(p);
        }
    }

    std::vector<at::Tensor*> prepared;  // every tensor the forward pass uses

    void prepare() {
        prepared.clear();
        const Prep p{table, device, &prepared};
        first_conv.prepare(p);
        for (auto& s : encoder) {
            prepare(p, s.tfc_tdf);
            s.downscale.norm.prepare(p);
            s.downscale.conv.prepare(p);
        }
        prepare(p, bottleneck);
        for (auto& s : decoder) {
            s.upscale.norm.prepare(p);
            s.upscale.conv.prepare(p);
            prepare(p, s.tfc_tdf);
        }
        final0.prepare(p);
        final2.prepare(p);
    }

    at::Tensor run(const TFC_TDF& t, at::Tensor x) const {
        for (const auto& b : t.blocks) {
            // The shortcut of a block that changes the channel count is taken first, so
            // that its wider input can go; otherwise it is added straight into the output.
            const bool same = b.shortcut.in == b.shortcut.out;
            at::Tensor s = same ? at::Tensor() : b.shortcut(x);
            at::Tensor h = b.tfc1_conv(b.tfc1_norm.norm_act(x, &act));
            if (!same) x.reset();
            at::Tensor d = b.lin1(b.tdf_norm1.norm_act(h, &act));
            b.lin2.add_to(b.tdf_norm2.norm_act(d, &act), h);  // h += tdf(h)
            d.reset();
            at::Tensor y = b.tfc2_conv(b.tfc2_norm.norm_act(h, &act));
            h.reset();
            if (same) b.shortcut.add_to(x, y);
            else y.add_(s);
            x = std::move(y);
        }
        return x;
    }
};

TFC_TDF_net::TFC_TDF_net(const TfcTdfConfig& cfg) : impl_(std::make_unique<Impl>(cfg)) {
    Impl& m = *impl_;
    // Activation.
    if (cfg.act == "gelu") {
        m.act.kind = ActKind::gelu;
    } else if (cfg.act == "relu") {
        m.act.kind = ActKind::relu;
    } else if (cfg.act.rfind("elu", 0) == 0) {
        const std::string rest = cfg.act.substr(3);
        char* end = nullptr;
        const double alpha = rest.empty() ? 0.0 : std::strtod(rest.c_str(), &end);
        if (rest.empty() || end == nullptr || *end != '\0')
            throw ConfigError("activation \"" + cfg.act + "\": elu needs its alpha, e.g. elu1.0");
        m.act.kind = ActKind::elu;
        m.act.alpha = alpha;
    } else {
        throw ConfigError("unknown activation \"" + cfg.act + "\" (gelu, relu or elu<alpha>)");
    }
    // Normalisation.
    if (cfg.norm == "BatchNorm") {
        m.norm_kind = NormKind::batch;
    } else if (cfg.norm == "InstanceNorm") {
        m.norm_kind = NormKind::group;
        m.norm_groups = 0;
    } else if (const auto pos = cfg.norm.find("GroupNorm"); pos != std::string::npos) {
        std::string rest = cfg.norm;
        rest.erase(pos, 9);
        char* end = nullptr;
        const long groups = rest.empty() ? 0 : std::strtol(rest.c_str(), &end, 10);
        if (rest.empty() || end == nullptr || *end != '\0' || groups < 1)
            throw ConfigError("norm \"" + cfg.norm + "\": GroupNorm needs a group count, e.g. GroupNorm4");
        m.norm_kind = NormKind::group;
        m.norm_groups = groups;
    } else {
        m.norm_kind = NormKind::none;
    }
    // Sizes.
    m.S = cfg.target_instrument ? 1 : static_cast<std::int64_t>(cfg.instruments.size());
    if (m.S < 1) throw ConfigError("the configuration names no target instrument and no instruments");
    m.k = cfg.num_subbands;
    if (cfg.num_channels < 1 || m.k < 1 || cfg.num_scales < 0 || cfg.num_blocks_per_scale < 1 ||
        cfg.model_channels < 1 || cfg.growth < 0 || cfg.bottleneck_factor < 1 || cfg.scale[0] < 1 ||
        cfg.scale[1] < 1)
        throw ConfigError("invalid network sizes in the configuration (channels, sub-bands, scales, "
                          "blocks, growth, bottleneck factor and scale must be positive)");
    if (cfg.dim_f % m.k != 0)
        throw ConfigError("audio.dim_f = " + std::to_string(cfg.dim_f) +
                          " is not divisible by model.num_subbands = " + std::to_string(m.k));
    m.dim_c = m.k * cfg.num_channels * 2;
    m.n = cfg.num_scales;
    const std::int64_t g = cfg.growth;
    const std::int64_t s0 = cfg.scale[0], s1 = cfg.scale[1];
    std::int64_t c = cfg.model_channels, f = cfg.dim_f / m.k;

    m.first_conv = Conv{"first_conv", m.dim_c, c, 1, 1, 1, 1, 0, 0, false, false, {}, {}};
    for (std::int64_t i = 0; i < m.n; ++i) {
        const std::string name = "encoder_blocks." + std::to_string(i);
        if (f % s1 != 0)
            throw ConfigError(std::to_string(f) + " frequency rows cannot be down-sampled by " +
                              std::to_string(s1));
        Stage s;
        s.tfc_tdf = m.make_tfc_tdf(name + ".tfc_tdf", c, c, f);
        s.downscale.norm = m.make_norm(name + ".downscale.conv.0", c);
        s.downscale.conv = Conv{name + ".downscale.conv.2", c, c + g, s0, s1, s0, s1, 0, 0, false, true, {}, {}};
        m.encoder.push_back(std::move(s));
        f /= s1;
        c += g;
    }
    m.bottleneck = m.make_tfc_tdf("bottleneck_block", c, c, f);
    for (std::int64_t i = 0; i < m.n; ++i) {
        const std::string name = "decoder_blocks." + std::to_string(i);
        Stage s;
        s.upscale.norm = m.make_norm(name + ".upscale.conv.0", c);
        s.upscale.conv = ConvTranspose{name + ".upscale.conv.2", c, c - g, s0, s1, false, true, {}, {}, {}};
        f *= s1;
        c -= g;
        s.tfc_tdf = m.make_tfc_tdf(name + ".tfc_tdf", 2 * c, c, f);
        m.decoder.push_back(std::move(s));
    }
    m.final0 = Conv{"final_conv.0", c + m.dim_c, c, 1, 1, 1, 1, 0, 0, false, false, {}, {}};
    m.final2 = Conv{"final_conv.2", c, m.S * m.dim_c, 1, 1, 1, 1, 0, 0, false, false, {}, {}};

    ParamTable& t = m.table;
    m.first_conv.declare(t);
    for (const auto& s : m.encoder) {
        Impl::declare(t, s.tfc_tdf);
        s.downscale.norm.declare(t);
        s.downscale.conv.declare(t);
    }
    Impl::declare(t, m.bottleneck);
    for (const auto& s : m.decoder) {
        s.upscale.norm.declare(t);
        s.upscale.conv.declare(t);
        Impl::declare(t, s.tfc_tdf);
    }
    m.final0.declare(t);
    m.final2.declare(t);
}

TFC_TDF_net::~TFC_TDF_net() = default;
TFC_TDF_net::TFC_TDF_net(TFC_TDF_net&&) noexcept = default;
TFC_TDF_net& TFC_TDF_net::operator=(TFC_TDF_net&&) noexcept = default;

void TFC_TDF_net::load_state_dict(const std::vector<std::pair<std::string, at::Tensor>>& weights,
                                  const std::string& source) {
    impl_->table.load(weights, source);
    impl_->prepare();
    impl_->table.release();
}

void TFC_TDF_net::to(at::Device device) {
    impl_->device = device;
    for (at::Tensor* t : impl_->prepared) *t = t->to(device);
}

at::Device TFC_TDF_net::device() const { return impl_->device; }
const TfcTdfConfig& TFC_TDF_net::config() const { return impl_->cfg; }
const STFT& TFC_TDF_net::stft() const { return impl_->stft; }
std::int64_t TFC_TDF_net::num_target_instruments() const { return impl_->S; }

std::int64_t TFC_TDF_net::frame_multiple() const {
    std::int64_t m = 1;
    for (std::int64_t i = 0; i < impl_->n; ++i) m *= impl_->cfg.scale[0];
    return m;
}

at::Tensor TFC_TDF_net::forward(const at::Tensor& x) const {
    BufferPool::ForwardScope pooled;  // large activations reuse freed blocks
    const Impl& m = *impl_;
    if (x.dim() != 3 || x.size(1) != m.cfg.num_channels)
        throw InvalidInputError("TFC-TDF input must be B x " + std::to_string(m.cfg.num_channels) +
                                " x samples");
    c10::InferenceMode guard;
    return m.stft.inverse(forward_spec(m.stft(x.to(m.device, at::kFloat))));
}

at::Tensor TFC_TDF_net::forward_spec(const at::Tensor& spec) const {
    BufferPool::ForwardScope pooled;  // large activations reuse freed blocks
    const Impl& m = *impl_;
    if (!m.table.loaded()) throw ModelFileError("TFC-TDF network used before its weights were loaded");
    const std::int64_t planes = m.cfg.num_channels * 2;
    const std::int64_t mult = frame_multiple();
    if (spec.dim() != 4 || spec.size(1) != planes || spec.size(2) != m.cfg.dim_f ||
        spec.size(3) < 1 || spec.size(3) % mult != 0)
        throw InvalidInputError("TFC-TDF spectrogram must be B x " + std::to_string(planes) + " x " +
                                std::to_string(m.cfg.dim_f) + " x frames with frames a multiple of " +
                                std::to_string(mult));
    c10::InferenceMode guard;
    const std::int64_t b = spec.size(0), t = spec.size(3);
    const std::int64_t fk = m.cfg.dim_f / m.k;
    // cac2cws: each plane's rows split into k consecutive bands, stacked plane-major.
    at::Tensor mix = channels_last(
        spec.to(m.device, at::kFloat).contiguous().view({b, planes * m.k, fk, t}));
    at::Tensor first = m.first_conv(mix);
    at::Tensor x = first;
    std::vector<at::Tensor> skips;
    for (const auto& s : m.encoder) {
        x = m.run(s.tfc_tdf, x);
        skips.push_back(x);
        x = s.downscale.conv(s.downscale.norm.norm_act(x, &m.act));
    }
    x = m.run(m.bottleneck, x);
    for (const auto& s : m.decoder) {
        // upscale, then concatenated with the latest encoder output
        x = s.upscale.conv.concat(s.upscale.norm.norm_act(x, &m.act), skips.back());
        skips.pop_back();
        x = m.run(s.tfc_tdf, x);
    }
    x.mul_(first);
    first.reset();
    x = m.final0(at::cat({mix, x}, 1));
    m.act.apply_(x);
    x = m.final2(x).contiguous();
    // cws2cac, then the instruments on their own axis.
    x = x.view({b, m.S * planes, m.cfg.dim_f, t});
    if (m.S > 1) x = x.view({b, m.S, planes, m.cfg.dim_f, t});
    return x;
}

}  // namespace snx::nets
