/*
 * Reads a YAML configuration into TfcTdfConfig and builds from it a TFC-TDF U-Net that predicts
 * one spectrogram per instrument. from_yaml checks required keys and bounds. The network
 * constructor turns the activation and norm texts into kinds and derives the sizes, and
 * Impl::build then loads every layer into the WeightSet by parameter name. forward runs raw audio
 * through the STFT, forward_spec and the inverse transform. forward_spec splits the frequency rows
 * into sub-bands stacked on channels, runs encoder stages that save skips, a bottleneck and
 * decoder stages that use them, and maps the result back to the spectrogram layout.
 */
#include "nets/tfc_tdf_v3.h"

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include <ATen/ATen.h>
#include <yaml-cpp/yaml.h>

#include "core/errors.h"
#include "nets/mdx_layers.h"

namespace snx::nets {

using namespace detail;

// ---- configuration --------------------------------------------------------------------

namespace {

// Upper bound for audio.n_fft in from_yaml.
constexpr std::int64_t kMaxConfigNfft = 32768;

// Returns doc[section][key]. Only when `required` is false is a missing section or key given back
// instead of thrown; callers treat an absent or null result as not set.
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

// A missing key throws from child; a value that does not convert is reported as ConfigError.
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
    // Maps and sequences are rejected; only a scalar's text is returned.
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
        // An empty target is left unset, so stems() falls back to the instrument list.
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
    // scale is (time, frequency): frame_multiple uses scale[0], and build divides frequency rows
    // by scale[1].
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
    // Only a present, non-null dim_t is read, and then as an integer.
    if (dim_t && !dim_t.IsNull()) c.inference_dim_t = integer(doc, "inference", "dim_t", source);
    // sizes the transform and the network's tensors follow: beyond these no memory holds them
    auto bound = [&](std::int64_t v, const char* key, std::int64_t lo, std::int64_t hi) {
        if (v < lo || v > hi)
            throw ConfigError(source + ": \"" + std::string(key) + "\" is " + std::to_string(v) +
                              ", and it takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    };
    bound(c.n_fft, "audio.n_fft", 2, kMaxConfigNfft);
    bound(c.hop_length, "audio.hop_length", 1, c.n_fft);
    // dim_f cannot exceed the n_fft / 2 + 1 rows of a one-sided transform: n_fft = 2048 allows up
    // to 1025.
    bound(c.dim_f, "audio.dim_f", 1, c.n_fft / 2 + 1);
    bound(c.num_channels, "audio.num_channels", 1, 8);
    return c;
}

TfcTdfConfig TfcTdfConfig::load(const std::filesystem::path& file) {
    // A missing file is reported as FileMissingError, apart from the ConfigError for bad content.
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
    // A target instrument means a single stem; otherwise the listed instruments, in file order.
    if (target_instrument) return {*target_instrument};
    return instruments;
}

// ---- network --------------------------------------------------------------------------

namespace {

// The norm layers' kind and group count (0: one group per channel, instance norm).
struct NormChoice {
    NormKind kind = NormKind::none;
    std::int64_t groups = 0;
    std::string text;  // model.norm, for messages

    std::int64_t groups_for(std::int64_t channels) const {
        // groups = 0 gives one group per channel: 48 channels give 48 groups. The divisibility
        // check applies only to group norms: GroupNorm4 on 50 channels throws.
        const std::int64_t g = groups == 0 ? channels : groups;
        if (kind == NormKind::group && channels % g != 0)
            throw ConfigError("norm \"" + text + "\": " + std::to_string(channels) +
                              " channels cannot be split into " + std::to_string(g) + " groups");
        return g;
    }
};

// One block of a TFC_TDF: `tfc1` = 0 norm, 1 activation, 2 3x3 convolution in -> c;
// `tdf` = 0 norm, 1 act, 2 linear f -> f / bn, 3 norm, 4 act, 5 linear f / bn -> f;
// `tfc2` = 0 norm, 1 act, 2 3x3 convolution c -> c; `shortcut` = 1x1 convolution in -> c.
struct TfcTdfBlock {
    Norm tfc1_norm;
    Conv tfc1_conv;
    Norm tdf_norm1;
    FreqLinear lin1;
    Norm tdf_norm2;
    FreqLinear lin2;
    Norm tfc2_norm;
    Conv tfc2_conv;
    Conv shortcut;

    // hidden = f / bottleneck_factor, so the TDF maps the frequency axis f -> hidden -> f.
    TfcTdfBlock(WeightSet& net, const std::string& b, const NormChoice& nc, std::int64_t in,
                std::int64_t c, std::int64_t f, std::int64_t hidden)
        : tfc1_norm(net, b + ".tfc1.0", nc.kind, in, nc.groups_for(in)),
          tfc1_conv(net, b + ".tfc1.2", conv3x3(in, c)),
          tdf_norm1(net, b + ".tdf.0", nc.kind, c, nc.groups_for(c)),
          lin1(net, b + ".tdf.2", f, hidden, false),
          tdf_norm2(net, b + ".tdf.3", nc.kind, c, nc.groups_for(c)),
          lin2(net, b + ".tdf.5", hidden, f, false),
          tfc2_norm(net, b + ".tfc2.0", nc.kind, c, nc.groups_for(c)),
          tfc2_conv(net, b + ".tfc2.2", conv3x3(c, c)),
          shortcut(net, b + ".shortcut", ConvSpec{.in = in, .out = c}) {}

    static ConvSpec conv3x3(std::int64_t in, std::int64_t out) {
        // Padding 1 on both axes keeps a 3x3 output the size of its input.
        return {.in = in, .out = out, .kh = 3, .kw = 3, .pad_h = 1, .pad_w = 1, .swap_kernel = true};
    }
};

// TFC_TDF(in_c, c, l, f, bn): l blocks, the first taking in_c channels.
struct TfcTdf {
    std::deque<TfcTdfBlock> blocks;

    TfcTdf(WeightSet& net, const std::string& name, const TfcTdfConfig& cfg, const NormChoice& nc,
           std::int64_t in_c, std::int64_t c, std::int64_t f) {
        // A factor larger than f leaves no hidden features: f = 3 with factor 4 throws.
        if (f / cfg.bottleneck_factor < 1)
            throw ConfigError("bottleneck factor " + std::to_string(cfg.bottleneck_factor) +
                              " leaves no features at " + std::to_string(f) + " rows");
        for (std::int64_t i = 0; i < cfg.num_blocks_per_scale; ++i) {
            blocks.emplace_back(net, name + ".blocks." + std::to_string(i), nc, in_c, c, f,
                                f / cfg.bottleneck_factor);
            // Only the first block takes in_c; later blocks take and give c.
            in_c = c;
        }
    }

    at::Tensor operator()(at::Tensor x, const Activation& act) const {
        for (const auto& b : blocks) {
            // The shortcut of a block that changes the channel count is taken first, so
            // that its wider input can go; otherwise it is added straight into the output.
            const bool same = b.shortcut.in == b.shortcut.out;
            at::Tensor s = same ? at::Tensor() : b.shortcut(x);
            at::Tensor h = b.tfc1_conv(b.tfc1_norm.norm_act(x, &act));
            // Only s still needs the wider input, so x is released before the TDF.
            if (!same) x.reset();
            at::Tensor d = b.lin1(b.tdf_norm1.norm_act(h, &act));
            b.lin2.add_to(b.tdf_norm2.norm_act(d, &act), h);  // h += tdf(h)
            // Each intermediate is released as soon as the next step has read it, which keeps peak
            // memory down.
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

// An encoder stage: `tfc_tdf`, then `downscale.conv` = 0 norm, 1 activation,
// 2 convolution with kernel = stride = scale.
struct EncoderStage {
    TfcTdf tfc_tdf;
    Norm down_norm;
    Conv down_conv;

    // The downscale widens channels from c to c + growth and divides each axis by its scale.
    EncoderStage(WeightSet& net, const std::string& name, const TfcTdfConfig& cfg,
                 const NormChoice& nc, std::int64_t c, std::int64_t f)
        : tfc_tdf(net, name + ".tfc_tdf", cfg, nc, c, c, f),
          down_norm(net, name + ".downscale.conv.0", nc.kind, c, nc.groups_for(c)),
          down_conv(net, name + ".downscale.conv.2",
                    ConvSpec{.in = c, .out = c + cfg.growth, .kh = cfg.scale[0], .kw = cfg.scale[1],
                             .stride_h = cfg.scale[0], .stride_w = cfg.scale[1],
                             .swap_kernel = true}) {}
};

// A decoder stage: `upscale.conv` = 0 norm, 1 activation, 2 transposed convolution with
// kernel = stride = scale, then `tfc_tdf` on the up-sampled and the skip channels.
struct DecoderStage {
    Norm up_norm;
    ConvTranspose up_conv;
    TfcTdf tfc_tdf;

    // The transposed convolution narrows c to c - growth. Its output is joined with an encoder
    // skip of the same width, so tfc_tdf takes 2 (c - growth) channels at f * scale[1] rows.
    DecoderStage(WeightSet& net, const std::string& name, const TfcTdfConfig& cfg,
                 const NormChoice& nc, std::int64_t c, std::int64_t f)
        : up_norm(net, name + ".upscale.conv.0", nc.kind, c, nc.groups_for(c)),
          up_conv(net, name + ".upscale.conv.2",
                  {.in = c, .out = c - cfg.growth, .kh = cfg.scale[0], .kw = cfg.scale[1],
                   .swap_kernel = true}),
          tfc_tdf(net, name + ".tfc_tdf", cfg, nc, 2 * (c - cfg.growth), c - cfg.growth,
                  f * cfg.scale[1]) {}
};

}  // namespace

// Layers are built in the order of the network's own parameter list.
struct TFC_TDF_net::Impl {
    TfcTdfConfig cfg;
    STFT stft;
    // S instruments, k sub-bands, dim_c input channels after sub-band stacking, and n scales; the
    // constructor sets them before build.
    std::int64_t S = 1, k = 1, dim_c = 0, n = 0;
    NormChoice norm;
    Activation act;

    std::optional<Conv> first_conv;
    std::deque<EncoderStage> encoder;
    std::optional<TfcTdf> bottleneck;
    std::deque<DecoderStage> decoder;
    std::optional<Conv> final0, final2;

    explicit Impl(const TfcTdfConfig& c) : cfg(c), stft(c.n_fft, c.hop_length, c.dim_f) {}

    // Example: with dim_f = 1024, k = 4, scale[1] = 2 and n = 2, encoders run at 256 and 128 rows
    // and the bottleneck at 64. Decoders then work at 128 and 256, while channels go c, c+g, c+2g
    // and back to c.
    void build(WeightSet& net) {
        const std::int64_t g = cfg.growth, s1 = cfg.scale[1];
        std::int64_t c = cfg.model_channels, f = cfg.dim_f / k;
        first_conv.emplace(net, "first_conv", ConvSpec{.in = dim_c, .out = c});
        for (std::int64_t i = 0; i < n; ++i) {
            // Each encoder's rows must divide by scale[1], or the skip and the up-sampled tensor
            // would differ in height.
            if (f % s1 != 0)
                throw ConfigError(std::to_string(f) + " frequency rows cannot be down-sampled by " +
                                  std::to_string(s1));
            encoder.emplace_back(net, "encoder_blocks." + std::to_string(i), cfg, norm, c, f);
            f /= s1;
            c += g;
        }
        bottleneck.emplace(net, "bottleneck_block", cfg, norm, c, c, f);
        for (std::int64_t i = 0; i < n; ++i) {
            decoder.emplace_back(net, "decoder_blocks." + std::to_string(i), cfg, norm, c, f);
            f *= s1;
            c -= g;
        }
        // final_conv.0 reads the mix concatenated with the decoder output, hence c + dim_c.
        final0.emplace(net, "final_conv.0", ConvSpec{.in = c + dim_c, .out = c});
        // One full set of dim_c channels per instrument.
        final2.emplace(net, "final_conv.2", ConvSpec{.in = c, .out = S * dim_c});
    }
};

TFC_TDF_net::TFC_TDF_net(const TfcTdfConfig& cfg)
    : WeightSet("TFC-TDF"), impl_(std::make_unique<Impl>(cfg)) {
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
    m.norm.text = cfg.norm;
    if (cfg.norm == "BatchNorm") {
        m.norm.kind = NormKind::batch;
    } else if (cfg.norm == "InstanceNorm") {
        m.norm.kind = NormKind::group;
        m.norm.groups = 0;
    } else if (const auto pos = cfg.norm.find("GroupNorm"); pos != std::string::npos) {
        std::string rest = cfg.norm;
        rest.erase(pos, 9);
        char* end = nullptr;
        const long groups = rest.empty() ? 0 : std::strtol(rest.c_str(), &end, 10);
        if (rest.empty() || end == nullptr || *end != '\0' || groups < 1)
            throw ConfigError("norm \"" + cfg.norm + "\": GroupNorm needs a group count, e.g. GroupNorm4");
        m.norm.kind = NormKind::group;
        m.norm.groups = groups;
    } else {
        // Any other norm text selects no normalisation.
        m.norm.kind = NormKind::none;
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
    // The sub-band split needs dim_f rows to divide evenly into k bands.
    if (cfg.dim_f % m.k != 0)
        throw ConfigError("audio.dim_f = " + std::to_string(cfg.dim_f) +
                          " is not divisible by model.num_subbands = " + std::to_string(m.k));
    // Each audio channel gives two spectrogram planes, and each plane splits into k bands: stereo
    // with k = 4 gives 16 channels.
    m.dim_c = m.k * cfg.num_channels * 2;
    m.n = cfg.num_scales;
    // build runs last, after activation, norm and every size are set.
    m.build(*this);
}

TFC_TDF_net::~TFC_TDF_net() = default;
TFC_TDF_net::TFC_TDF_net(TFC_TDF_net&&) noexcept = default;
TFC_TDF_net& TFC_TDF_net::operator=(TFC_TDF_net&&) noexcept = default;

const TfcTdfConfig& TFC_TDF_net::config() const { return impl_->cfg; }
const STFT& TFC_TDF_net::stft() const { return impl_->stft; }
std::int64_t TFC_TDF_net::num_target_instruments() const { return impl_->S; }

std::int64_t TFC_TDF_net::frame_multiple() const {
    std::int64_t m = 1;
    // Frames must survive n time down-samplings: scale[0] = 2 and n = 4 give 16.
    for (std::int64_t i = 0; i < impl_->n; ++i) m *= impl_->cfg.scale[0];
    return m;
}

at::Tensor TFC_TDF_net::forward(const at::Tensor& x) const {
    const ForwardPass pass = begin_forward("forward");
    const Impl& m = *impl_;
    if (x.dim() != 3 || x.size(1) != m.cfg.num_channels)
        throw InvalidInputError("TFC-TDF input must be B x " + std::to_string(m.cfg.num_channels) +
                                " x samples");
    // The audio moves to the network's device as float, then through the transform, forward_spec
    // and the inverse.
    return m.stft.inverse(forward_spec(m.stft(x.to(device(), at::kFloat))));
}

at::Tensor TFC_TDF_net::forward_spec(const at::Tensor& spec) const {
    const ForwardPass pass = begin_forward("forward_spec");
    const Impl& m = *impl_;
    const std::int64_t planes = m.cfg.num_channels * 2;
    const std::int64_t mult = frame_multiple();
    if (spec.dim() != 4 || spec.size(1) != planes || spec.size(2) != m.cfg.dim_f ||
        spec.size(3) < 1 || spec.size(3) % mult != 0)
        throw InvalidInputError("TFC-TDF spectrogram must be B x " + std::to_string(planes) + " x " +
                                std::to_string(m.cfg.dim_f) + " x frames with frames a multiple of " +
                                std::to_string(mult));
    const std::int64_t b = spec.size(0), t = spec.size(3);
    const std::int64_t fk = m.cfg.dim_f / m.k;
    // cac2cws: each plane's rows split into k consecutive bands, stacked plane-major.
    at::Tensor mix = channels_last(
        spec.to(device(), at::kFloat).contiguous().view({b, planes * m.k, fk, t}));
    // first is kept until the decoder output is multiplied by it.
    at::Tensor first = (*m.first_conv)(mix);
    at::Tensor x = first;
    std::vector<at::Tensor> skips;
    for (const auto& s : m.encoder) {
        x = s.tfc_tdf(x, m.act);
        // The skip is saved before the downscale halves it.
        skips.push_back(x);
        x = s.down_conv(s.down_norm.norm_act(x, &m.act));
    }
    x = (*m.bottleneck)(x, m.act);
    for (const auto& s : m.decoder) {
        // upscale, then concatenated with the latest encoder output
        x = s.up_conv.concat(s.up_norm.norm_act(x, &m.act), skips.back());
        skips.pop_back();
        x = s.tfc_tdf(x, m.act);
    }
    // Both tensors have model_channels channels at fk rows, so the product is element-wise.
    x.mul_(first);
    first.reset();
    // The mix comes first in the concatenation, ahead of the decoder channels.
    x = (*m.final0)(at::cat({mix, x}, 1));
    m.act.apply_(x);
    x = (*m.final2)(x).contiguous();
    // cws2cac, then the instruments on their own axis.
    x = x.view({b, m.S * planes, m.cfg.dim_f, t});
    // With several instruments they get their own axis, B x S x planes x dim_f x T; a single
    // target stays 4-D.
    if (m.S > 1) x = x.view({b, m.S, planes, m.cfg.dim_f, t});
    return x;
}

}  // namespace snx::nets
