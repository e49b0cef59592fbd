// MDX-Net networks (ConvTDF, TFC-TDF v3) and their spectrogram transform, checked
// against reference outputs of the same small networks in PyTorch
// (tools/make_net_fixtures.py writes tests/fixtures/nets).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "core/errors.h"
#include "formats/torch_container.h"
#include "nets/buffer_pool.h"
#include "nets/conv_tdf.h"
#include "nets/low_precision.h"
#include "nets/mdx_kernels.h"
#include "nets/mdx_layers.h"
#include "nets/stft.h"
#include "nets/tfc_tdf_v3.h"

namespace fs = std::filesystem;
using namespace snx::nets;

namespace {

const fs::path kDir = fs::path(SONARIS_FIXTURES) / "nets";

// Reads the raw tensor files of the fixture generator (.snxr).
std::map<std::string, at::Tensor> read_snxr(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    auto u32 = [&] {
        std::uint32_t v = 0;
        in.read(reinterpret_cast<char*>(&v), 4);
        return v;
    };
    char magic[4];
    in.read(magic, 4);
    if (std::memcmp(magic, "SNXR", 4) != 0) throw std::runtime_error("not a tensor file");
    std::map<std::string, at::Tensor> out;
    for (std::uint32_t n = u32(), i = 0; i < n; ++i) {
        std::string name(u32(), '\0');
        in.read(name.data(), static_cast<std::streamsize>(name.size()));
        std::vector<std::int64_t> shape(u32());
        in.read(reinterpret_cast<char*>(shape.data()),
                static_cast<std::streamsize>(shape.size() * 8));
        at::Tensor t = at::empty(shape, at::kFloat);
        in.read(reinterpret_cast<char*>(t.data_ptr<float>()),
                static_cast<std::streamsize>(t.numel() * 4));
        if (!in) throw std::runtime_error("truncated tensor file " + file.string());
        out[name] = t;
    }
    return out;
}

// Largest deviation relative to the reference's largest magnitude.
double rel_error(const at::Tensor& got, const at::Tensor& want) {
    EXPECT_EQ(got.sizes(), want.sizes());
    if (got.sizes() != want.sizes()) return 1e9;
    const double scale = want.abs().max().item<double>();
    return (got - want).abs().max().item<double>() / std::max(scale, 1e-12);
}

std::vector<std::pair<std::string, at::Tensor>> state_of(const fs::path& file) {
    snx::pt::Value v = snx::pt::load(file);
    if (const snx::pt::Value* s = v.dict().find("state_dict")) return snx::pt::tensors_of(*s);
    return snx::pt::tensors_of(v);
}

template <class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const snx::ModelFileError& e) {
        return e.what();
    }
    return "<no ModelFileError>";
}

}  // namespace

// ---- ConvTDF --------------------------------------------------------------------------

struct ConvCase {
    const char* name;
    const char* optimizer;
    std::optional<std::int64_t> bn;
    bool bias;
    std::int64_t stages;
};

class ConvTDFFixture : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvTDFFixture, MatchesReferenceOutput) {
    const ConvCase& c = GetParam();
    const fs::path ckpt = kDir / (std::string(c.name) + ".ckpt");
    ConvTDFNet net = ConvTDFNet::from_checkpoint(ckpt);
    EXPECT_EQ(net.params().optimizer, c.optimizer);
    EXPECT_EQ(net.params().bn, c.bn);
    EXPECT_EQ(net.params().bias, c.bias);
    EXPECT_EQ(net.num_stages(), c.stages);
    auto io = read_snxr(kDir / (std::string(c.name) + ".io.snxr"));
    at::Tensor y = net.forward(io["input"]);
    EXPECT_LT(rel_error(y, io["output"]), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoints, ConvTDFFixture,
    ::testing::Values(ConvCase{"convtdf_rmsprop_bn8", "rmsprop", 8, false, 2},
                      ConvCase{"convtdf_adamw_bn0", "adamw", 0, true, 1},
                      ConvCase{"convtdf_rmsprop_notdf", "rmsprop", std::nullopt, true, 2},
                      ConvCase{"convtdf_adamw_bn4_k1", "adamw", 4, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConvTDF, HyperParametersDriveTheEngine) {
    // The engine takes dim_c and hop_length, the parameter dialog dim_f, dim_t, n_fft
    // and target_name from the checkpoint (here stored as an attribute-dict object).
    ConvTDFCheckpoint ck = read_conv_tdf_checkpoint(kDir / "convtdf_rmsprop_bn8.ckpt");
    EXPECT_EQ(ck.params.target_name, "vocals");
    EXPECT_EQ(ck.params.dim_c, 4);
    EXPECT_EQ(ck.params.hop_length, 16);
    EXPECT_EQ(ck.params.dim_f, 32);
    EXPECT_EQ(ck.params.dim_t, 16);
    EXPECT_EQ(ck.params.n_fft, 64);
    EXPECT_DOUBLE_EQ(ck.params.lr, 0.0001);
}

TEST(ConvTDF, FullSizeLayoutHasElevenBlocks) {
    ConvTDFParams p;
    p.optimizer = "rmsprop";
    p.dim_f = 3072;
    p.dim_t = 256;
    p.n_fft = 6144;
    p.num_blocks = 11;
    p.l = 3;
    p.g = 48;
    p.k = 3;
    p.bn = 8;
    ConvTDFNet net(p);
    EXPECT_EQ(net.num_stages(), 5);
    // 5 encoding + bottleneck + 5 decoding blocks: the deepest names exist, a sixth does not.
    const std::string msg = error_of([&] { net.load_state_dict({}, "empty"); });
    EXPECT_NE(msg.find("missing parameter"), std::string::npos) << msg;
    std::vector<std::pair<std::string, at::Tensor>> w{
        {"decoding_blocks.5.tfc.H.0.0.weight", at::zeros({48, 48, 3, 3})}};
    const std::string surplus = error_of([&] { net.load_state_dict(w, "x.ckpt"); });
    EXPECT_NE(surplus.find("decoding_blocks.5.tfc.H.0.0.weight"), std::string::npos) << surplus;
}

TEST(ConvTDF, RejectsWhatCannotBeBuiltOrRun) {
    ConvTDFParams p;
    p.optimizer = "sgd";
    p.dim_f = 32;
    p.dim_t = 16;
    p.n_fft = 64;
    p.num_blocks = 5;
    p.l = 1;
    p.g = 4;
    p.k = 3;
    EXPECT_NE(error_of([&] { ConvTDFNet{p}; }).find("sgd"), std::string::npos);
    p.optimizer = "adamw";
    p.k = 4;  // even kernels would change the size
    EXPECT_THROW(ConvTDFNet{p}, snx::ModelFileError);
    p.k = 3;
    p.dim_f = 30;  // not divisible by 2^2
    EXPECT_THROW(ConvTDFNet{p}, snx::ModelFileError);

    ConvTDFNet net = ConvTDFNet::from_checkpoint(kDir / "convtdf_rmsprop_bn8.ckpt");
    EXPECT_THROW(net.forward(at::zeros({1, 4, 32, 10})), snx::InvalidInputError);  // 10 % 4
    EXPECT_THROW(net.forward(at::zeros({1, 2, 32, 16})), snx::InvalidInputError);
    // Any frame count divisible by 2^n runs, not only dim_t.
    EXPECT_EQ(net.forward(at::zeros({1, 4, 32, 8})).sizes(), (std::vector<std::int64_t>{1, 4, 32, 8}));
}

// ---- strict loading (both networks) -----------------------------------------------------

struct Tamper {
    const char* what;
    const char* expect_in_message;
};

TEST(StrictLoading, MissingSurplusAndMisshapedParametersAreNamed) {
    const fs::path ckpt = kDir / "convtdf_adamw_bn0.ckpt";
    const fs::path pth = kDir / "tfc_instancenorm_relu_k4_s4.pth";
    ConvTDFCheckpoint ck = read_conv_tdf_checkpoint(ckpt);
    auto tfc_state = state_of(pth);
    TfcTdfConfig cfg = TfcTdfConfig::load(kDir / "tfc_instancenorm_relu_k4_s4.yaml");

    auto tamper = [](std::vector<std::pair<std::string, at::Tensor>> w, const std::string& kind,
                     std::size_t i) {
        const std::string name = w[i].first;
        if (kind == "missing") w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
        if (kind == "surplus") w.push_back({name + "_extra", at::zeros({1})});
        if (kind == "shape") w[i].second = at::zeros({w[i].second.numel() + 1});
        return std::pair{w, kind == "surplus" ? name + "_extra" : name};
    };
    for (const std::string kind : {"missing", "surplus", "shape"}) {
        for (std::size_t i : {std::size_t{3}, ck.state_dict.size() - 1}) {
            auto [w, name] = tamper(ck.state_dict, kind, i);
            ConvTDFNet net(ck.params);
            const std::string msg = error_of([&] { net.load_state_dict(w, ckpt.string()); });
            EXPECT_NE(msg.find("\"" + name + "\""), std::string::npos) << kind << ": " << msg;
            EXPECT_NE(msg.find(ckpt.string()), std::string::npos) << msg;
        }
        for (std::size_t i : {std::size_t{0}, tfc_state.size() / 2, tfc_state.size() - 1}) {
            auto [w, name] = tamper(tfc_state, kind, i);
            TFC_TDF_net net(cfg);
            const std::string msg = error_of([&] { net.load_state_dict(w, pth.string()); });
            EXPECT_NE(msg.find("\"" + name + "\""), std::string::npos) << kind << ": " << msg;
        }
    }
    // A weight file of another configuration does not fit.
    TFC_TDF_net other(TfcTdfConfig::load(kDir / "tfc_batchnorm_gelu_k1_s1.yaml"));
    EXPECT_THROW(other.load(pth), snx::ModelFileError);
}

// ---- TFC-TDF v3 ------------------------------------------------------------------------

struct TfcCase {
    const char* name;
    std::int64_t S;
};

class TfcTdfFixture : public ::testing::TestWithParam<TfcCase> {};

TEST_P(TfcTdfFixture, MatchesReferenceOutput) {
    const TfcCase& c = GetParam();
    TFC_TDF_net net(TfcTdfConfig::load(kDir / (std::string(c.name) + ".yaml")));
    net.load(kDir / (std::string(c.name) + ".pth"));
    EXPECT_EQ(net.num_target_instruments(), c.S);
    EXPECT_EQ(static_cast<std::int64_t>(net.config().stems().size()), c.S);
    auto io = read_snxr(kDir / (std::string(c.name) + ".io.snxr"));
    const at::Tensor& x = io["input"];
    at::Tensor y = net.forward(x);
    // B x 2 x T for one instrument, B x S x 2 x T for several; T kept exactly.
    if (c.S == 1) {
        EXPECT_EQ(y.sizes(), x.sizes());
    } else {
        EXPECT_EQ(y.sizes(), (std::vector<std::int64_t>{x.size(0), c.S, 2, x.size(2)}));
    }
    EXPECT_LT(rel_error(y, io["output"]), 1e-4);
    EXPECT_LT(rel_error(net.forward_spec(io["spec"]), io["spec_out"]), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Configurations, TfcTdfFixture,
                         ::testing::Values(TfcCase{"tfc_batchnorm_gelu_k1_s1", 1},
                                           TfcCase{"tfc_instancenorm_relu_k4_s4", 4},
                                           TfcCase{"tfc_groupnorm_elu_k2_s2", 2},
                                           TfcCase{"tfc_nonorm_relu_k1_s1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TfcTdf, ConfigurationErrorsAreReported) {
    TfcTdfConfig cfg = TfcTdfConfig::load(kDir / "tfc_groupnorm_elu_k2_s2.yaml");
    EXPECT_EQ(cfg.norm, "GroupNorm4");
    EXPECT_EQ(cfg.act, "elu0.5");
    EXPECT_EQ(cfg.scale, (std::array<std::int64_t, 2>{2, 4}));
    EXPECT_FALSE(cfg.target_instrument.has_value());

    struct Bad {
        const char* field;
        std::function<void(TfcTdfConfig&)> change;
    };
    const std::vector<Bad> bad{
        {"unknown activation", [](TfcTdfConfig& c) { c.act = "swish"; }},
        {"elu without alpha", [](TfcTdfConfig& c) { c.act = "elu"; }},
        {"group count missing", [](TfcTdfConfig& c) { c.norm = "GroupNorm"; }},
        {"groups do not divide channels", [](TfcTdfConfig& c) { c.norm = "GroupNorm3"; }},
        {"bottleneck factor 0", [](TfcTdfConfig& c) { c.bottleneck_factor = 0; }},
        {"no instruments", [](TfcTdfConfig& c) { c.instruments.clear(); }},
        {"dim_f not divisible by sub-bands", [](TfcTdfConfig& c) { c.num_subbands = 3; }},
    };
    for (const auto& b : bad) {
        TfcTdfConfig c = cfg;
        b.change(c);
        EXPECT_THROW(TFC_TDF_net{c}, snx::ConfigError) << b.field;
    }
    EXPECT_THROW(TfcTdfConfig::load(kDir / "no_such.yaml"), snx::FileMissingError);

    TFC_TDF_net net(cfg);
    net.load(kDir / "tfc_groupnorm_elu_k2_s2.pth");
    EXPECT_EQ(net.frame_multiple(), 2);
    const std::int64_t hop = cfg.hop_length;
    // 12 frames run; 11 frames cannot be down-sampled by 2.
    EXPECT_NO_THROW(net.forward(at::zeros({1, 2, hop * 11})));
    EXPECT_THROW(net.forward(at::zeros({1, 2, hop * 10})), snx::InvalidInputError);
}

// ---- STFT ------------------------------------------------------------------------------

TEST(Stft, MatchesReferenceAndKeepsTheChunkLength) {
    TfcTdfConfig cfg = TfcTdfConfig::load(kDir / "tfc_instancenorm_relu_k4_s4.yaml");
    STFT stft(cfg.n_fft, cfg.hop_length, cfg.dim_f);
    auto io = read_snxr(kDir / "tfc_instancenorm_relu_k4_s4.io.snxr");
    const at::Tensor& x = io["input"];  // 1 x 2 x hop * 7
    at::Tensor spec = stft(x);
    EXPECT_EQ(spec.sizes(), (std::vector<std::int64_t>{1, 4, cfg.dim_f, 8}));
    EXPECT_LT(rel_error(spec, io["spec"]), 1e-5);
    EXPECT_LT(rel_error(stft.inverse(spec), io["spec_inverse"]), 1e-5);

    // Channel layout: plane 2 is channel 1's real part.
    at::Tensor only_right = x.clone();
    only_right.select(1, 0).zero_();
    at::Tensor s2 = stft(only_right);
    EXPECT_EQ(s2.narrow(1, 0, 2).abs().max().item<float>(), 0.0f);
    EXPECT_GT(s2.select(1, 2).abs().max().item<float>(), 0.0f);

    // Round trip with every row kept: hop * (frames - 1) samples, the signal itself
    // (reflection padding needs more than n_fft / 2 samples).
    for (std::int64_t frames : {4, 9, 33}) {
        STFT full(64, 16, 33);
        at::Tensor w = at::randn({3, 2, 16 * (frames - 1)});
        at::Tensor back = full.inverse(full(w));
        ASSERT_EQ(back.sizes(), w.sizes()) << frames;
        EXPECT_LT((back - w).abs().max().item<double>(), 1e-5) << frames;
    }
    // Leading axes are kept: S x B x planes x rows x frames.
    at::Tensor multi = at::randn({2, 3, 4, 20, 6});
    EXPECT_EQ(stft.inverse(multi).sizes(), (std::vector<std::int64_t>{2, 3, 2, 5 * cfg.hop_length}));

    EXPECT_THROW(STFT(64, 16, 40), snx::InvalidInputError);  // more rows than n_fft/2+1
}

// The fused CPU kernels against ATen's own layers, on sizes the fixtures do not reach:
// two batch items, channel counts that are no multiple of the vector width, pixel counts
// that cross the kernels' row blocks, and every norm and activation kind.
TEST(FusedKernels, NormAndActivationMatchATen) {
    using namespace snx::nets::detail;
    struct Case {
        NormKind kind;
        std::int64_t channels, groups, h, w;
        ActKind act;
        bool has_act;
    };
    const Case cases[] = {
        {NormKind::group, 12, 3, 37, 29, ActKind::gelu, true},
        {NormKind::group, 13, 13, 5, 7, ActKind::elu, true},  // instance norm
        {NormKind::group, 6, 1, 64, 9, ActKind::relu, true},
        {NormKind::batch, 11, 1, 33, 3, ActKind::gelu, true},
        {NormKind::batch, 8, 1, 4, 4, ActKind::relu, false},
        {NormKind::none, 9, 1, 17, 5, ActKind::elu, true},
    };
    at::manual_seed(3);
    for (const Case& c : cases) {
        SCOPED_TRACE("channels " + std::to_string(c.channels) + ", groups " +
                     std::to_string(c.groups) + ", " + std::to_string(c.h) + " x " +
                     std::to_string(c.w));
        Norm norm;
        norm.kind = c.kind;
        norm.channels = c.channels;
        norm.groups = c.groups;
        norm.weight = at::randn({c.channels});
        norm.bias = at::randn({c.channels});
        norm.mean = at::randn({c.channels});
        norm.var = at::rand({c.channels}) + 0.5;
        norm.scale = norm.weight / at::sqrt(norm.var + 1e-5);
        norm.shift = norm.bias - norm.mean * norm.scale;
        const Activation act{c.act, 0.7};
        // An offset mean makes the one-pass variance work for its precision.
        const at::Tensor x = (at::randn({2, c.channels, c.h, c.w}) * 2.0 + 3.0)
                                 .contiguous(at::MemoryFormat::ChannelsLast);
        at::Tensor want = x;
        if (c.kind == NormKind::group)
            want = at::group_norm(x.contiguous(), c.groups, norm.weight, norm.bias, 1e-5);
        else if (c.kind == NormKind::batch)
            want = at::batch_norm(x.contiguous(), norm.weight, norm.bias, norm.mean, norm.var,
                                  false, 0.0, 1e-5, false);
        if (c.has_act) {
            if (c.act == ActKind::gelu) want = at::gelu(want);
            else if (c.act == ActKind::elu) want = at::elu(want, 0.7);
            else want = at::relu(want);
        }
        const at::Tensor got = norm.norm_act(x, c.has_act ? &act : nullptr);
        EXPECT_TRUE(got.is_contiguous(at::MemoryFormat::ChannelsLast));
        EXPECT_LT((got - want).abs().max().item<double>(), 2e-5);
        // The activation alone, in place, on plain contiguous memory.
        at::Tensor in_place = x.contiguous();
        act.apply_(in_place);
        const at::Tensor ref = c.act == ActKind::gelu ? at::gelu(x)
                               : c.act == ActKind::elu ? at::elu(x, 0.7)
                                                       : at::relu(x);
        EXPECT_LT((in_place - ref).abs().max().item<double>(), 2e-5);
    }
}

TEST(FusedKernels, MatrixProductHonoursStridesAndAccumulation) {
    using namespace snx::nets::detail;
    at::manual_seed(4);
    // Sub-matrices of wider storage: row strides differ from the column counts.
    const at::Tensor a = at::randn({7, 20}), b = at::randn({9, 30}), c0 = at::randn({7, 25});
    const at::Tensor as = a.narrow(1, 0, 9), bs = b.narrow(1, 0, 11);
    at::Tensor c = c0.clone();
    sgemm(7, 11, 9, as.data_ptr<float>(), 20, bs.data_ptr<float>(), 30, c.data_ptr<float>(), 25);
    EXPECT_LT((c.narrow(1, 0, 11) - at::mm(as, bs)).abs().max().item<double>(), 1e-4);
    EXPECT_TRUE(at::equal(c.narrow(1, 11, 14), c0.narrow(1, 11, 14)));  // untouched
    c = c0.clone();
    sgemm(7, 11, 9, as.data_ptr<float>(), 20, bs.data_ptr<float>(), 30, c.data_ptr<float>(), 25,
          /*accumulate=*/true);
    EXPECT_LT((c.narrow(1, 0, 11) - (c0.narrow(1, 0, 11) + at::mm(as, bs))).abs().max().item<double>(),
              1e-4);
}

TEST(BufferPool, ReusesLargeBlocksInsideForwardScopesOnly) {
    using snx::nets::detail::BufferPool;
    const std::int64_t n = static_cast<std::int64_t>(BufferPool::kMinBytes / 4) + 1000;
    const std::size_t before = BufferPool::cached_bytes();
    {
        BufferPool::User user;
        void* first = nullptr;
        {
            BufferPool::ForwardScope scope;
            at::Tensor t = at::ones({n});
            first = t.data_ptr();
        }
        EXPECT_GE(BufferPool::cached_bytes(), before + static_cast<std::size_t>(n) * 4);
        {
            BufferPool::ForwardScope scope;
            at::Tensor again = at::zeros({n});  // the same block, and filled as asked
            EXPECT_EQ(again.data_ptr(), first);
            EXPECT_EQ(again.sum().item<double>(), 0.0);
            at::Tensor other = at::empty({n});  // the cached block is taken: a new one
            EXPECT_NE(other.data_ptr(), first);
        }
        EXPECT_GE(BufferPool::cached_bytes(), before + 2 * static_cast<std::size_t>(n) * 4);
        const std::size_t held = BufferPool::held_bytes();
        EXPECT_EQ(BufferPool::cached_bytes(), held);
        at::Tensor outside = at::empty({n});  // outside a scope: the ordinary allocator
        EXPECT_EQ(BufferPool::cached_bytes(), held);
    }
    // The last user gone (when no network is alive in this test), the cache is emptied.
    EXPECT_EQ(BufferPool::cached_bytes(), 0u);
}

// Pooled buffers come back holding an earlier pass's values: a layer that reads any part
// of one before writing it makes its output depend on what ran before. With every pooled
// block handed out full of NaN, whole passes must give the bits of an ordinary pass, on
// inputs large enough that their activations come from the pool (group norm, batch norm
// folded into the convolutions, and the TFC-TDF v3 blocks with sub-bands).
TEST(BufferPool, PassesWriteEveryPooledBufferBeforeReadingIt) {
    using snx::nets::detail::BufferPool;
    at::manual_seed(11);
    std::vector<std::pair<std::string, std::function<at::Tensor()>>> passes;
    ConvTDFNet gn = ConvTDFNet::from_checkpoint(kDir / "convtdf_adamw_bn0.ckpt");
    ConvTDFNet bn = ConvTDFNet::from_checkpoint(kDir / "convtdf_rmsprop_bn8.ckpt");
    for (const ConvTDFNet* net : {&gn, &bn}) {
        const auto& p = net->params();
        const at::Tensor x = at::randn({2, p.dim_c, p.dim_f, 8192});
        passes.push_back({"ConvTDF g " + std::to_string(p.g), [net, x] { return net->forward(x); }});
    }
    TFC_TDF_net tfc(TfcTdfConfig::load(kDir / "tfc_groupnorm_elu_k2_s2.yaml"));
    tfc.load(kDir / "tfc_groupnorm_elu_k2_s2.pth");
    const at::Tensor spec = at::randn({2, tfc.config().num_channels * 2, tfc.config().dim_f,
                                       256 * tfc.frame_multiple()});
    passes.push_back({"TFC-TDF", [&] { return tfc.forward_spec(spec); }});
    for (const auto& [name, pass] : passes) {
        SCOPED_TRACE(name);
        const at::Tensor want = pass();
        ASSERT_GT(BufferPool::cached_bytes(), 0u);  // the pass's buffers came from the pool
        BufferPool::poison_blocks(true);
        const at::Tensor got = pass();
        BufferPool::poison_blocks(false);
        ASSERT_TRUE(at::isfinite(want).all().item<bool>());
        EXPECT_TRUE(at::equal(got, want));
    }
}

// Blocks of many sizes, freed in another order than taken: freed neighbours merge, so a
// larger block takes their place, and passes that repeat the same requests place them the
// same way every time, so only the first one makes the pool grow.
TEST(BufferPool, RepeatedPassesOfManySizesNeedNoNewMemory) {
    using snx::nets::detail::BufferPool;
    ASSERT_EQ(BufferPool::held_bytes(), 0u);
    const std::int64_t n = static_cast<std::int64_t>(BufferPool::kMinBytes / 4) + 1000;
    const std::size_t bytes = static_cast<std::size_t>(n) * 4;
    at::Tensor kept;
    std::size_t after_one = 0;
    {
        BufferPool::User user;
        void* first = nullptr;
        {
            BufferPool::ForwardScope scope;
            at::Tensor a = at::empty({n}), b = at::empty({n});
            first = a.data_ptr();
        }
        const std::size_t two = BufferPool::held_bytes();
        EXPECT_GE(two, 2 * bytes);
        {
            BufferPool::ForwardScope scope;
            at::Tensor ab = at::empty({2 * n});  // where the two were
            EXPECT_EQ(ab.data_ptr(), first);
            EXPECT_EQ(BufferPool::held_bytes(), two);
        }
        auto pass = [n] {
            BufferPool::ForwardScope scope;
            at::Tensor x = at::ones({3 * n});
            at::Tensor h = at::empty({5 * n});
            x = at::empty({n});
            at::Tensor g = at::empty({2 * n});
            h.reset();
            at::Tensor y = at::empty({4 * n});
            at::Tensor z = at::empty({7 * n});
            g.reset();
            return at::empty({6 * n}).fill_(1.0f).sum().item<double>() + y.numel() + z.numel();
        };
        const double once = pass();
        after_one = BufferPool::held_bytes();
        // At most 18n are in use at once: the pool holds little beyond that.
        EXPECT_LE(after_one, 24 * bytes);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pass(), once);
            EXPECT_EQ(BufferPool::held_bytes(), after_one);
            EXPECT_EQ(BufferPool::cached_bytes(), after_one);
        }
        BufferPool::ForwardScope scope;
        kept = at::empty({n});
    }
    // A block still in use when the last network goes keeps the pool until it is freed.
    EXPECT_EQ(BufferPool::held_bytes(), after_one);
    kept.reset();
    EXPECT_EQ(BufferPool::held_bytes(), 0u);
}

namespace {

// Restores float arithmetic and the processor's own feature detection after a test.
struct FastPrecisionScope {
    ~FastPrecisionScope() {
        snx::nets::detail::set_fast_precision(false);
        snx::nets::detail::override_fast_precision_support(std::nullopt);
    }
};

double snr_db(const at::Tensor& test, const at::Tensor& ref) {
    const double err = (test - ref).pow(2).sum().item<double>();
    return 10.0 * std::log10(ref.pow(2).sum().item<double>() / std::max(err, 1e-300));
}

}  // namespace

TEST(FastPrecision, ProcessorWithoutTheFeatureKeepsFloatResults) {
    using namespace snx::nets::detail;
    FastPrecisionScope scope;
    override_fast_precision_support(false);
    EXPECT_FALSE(fast_precision_supported());
    EXPECT_FALSE(set_fast_precision(true));
    EXPECT_FALSE(fast_precision());
    at::manual_seed(5);
    const at::Tensor x = at::randn({1, 6, 17, 9}), w = at::randn({5, 6, 3, 3}), b = at::randn({5});
    EXPECT_TRUE(at::equal(conv2d(x, w, b, 1, 1), at::conv2d(x, w, b, 1, 1)));
    const at::Tensor a = at::randn({33, 40}), m = at::randn({40, 12});
    at::Tensor c = at::empty({33, 12});
    sgemm(33, 12, 40, a.data_ptr<float>(), 40, m.data_ptr<float>(), 12, c.data_ptr<float>(), 12);
    EXPECT_LT((c - at::mm(a, m)).abs().max().item<double>(), 1e-4);
    // a network run asked for the fast path gives exactly the float output
    ConvTDFNet net = ConvTDFNet::from_checkpoint(kDir / "convtdf_rmsprop_bn8.ckpt");
    auto io = read_snxr(kDir / "convtdf_rmsprop_bn8.io.snxr");
    const at::Tensor full = net.forward(io["input"]);
    set_fast_precision(true);
    EXPECT_TRUE(at::equal(net.forward(io["input"]), full));
}

TEST(FastPrecision, ProductsConvolutionsAndNetworksStayCloseToFloat) {
    using namespace snx::nets::detail;
    if (!fast_precision_supported()) GTEST_SKIP() << "this processor has no bfloat16 arithmetic";
    FastPrecisionScope scope;
    at::manual_seed(6);
    const at::Tensor a = at::randn({64, 96}), m = at::randn({96, 40}), c0 = at::randn({64, 50});
    const at::Tensor x = at::randn({2, 8, 30, 20}).contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor w = at::randn({6, 8, 3, 3}), b = at::randn({6});
    ConvTDFNet net = ConvTDFNet::from_checkpoint(kDir / "convtdf_rmsprop_bn8.ckpt");
    auto io = read_snxr(kDir / "convtdf_rmsprop_bn8.io.snxr");
    const at::Tensor net_full = net.forward(io["input"]);

    ASSERT_TRUE(set_fast_precision(true));
    // strided product accumulated into a wider matrix: bfloat16 operands, float sums
    at::Tensor c = c0.clone();
    sgemm(64, 40, 96, a.data_ptr<float>(), 96, m.data_ptr<float>(), 40, c.data_ptr<float>(), 50, true);
    const at::Tensor want = c0.narrow(1, 0, 40) + at::mm(a, m);
    EXPECT_GT(snr_db(c.narrow(1, 0, 40), want), 40.0);
    EXPECT_FALSE(at::allclose(c.narrow(1, 0, 40), want, 0, 1e-6));  // really the lower precision
    EXPECT_TRUE(at::equal(c.narrow(1, 40, 10), c0.narrow(1, 40, 10)));
    const at::Tensor y = conv2d(x, w, b, 1, 1);
    EXPECT_EQ(y.scalar_type(), at::kFloat);
    EXPECT_GT(snr_db(y, at::conv2d(x, w, b, 1, 1)), 40.0);
    // transposed convolutions (libtorch has none in bfloat16): kernels that overlap, that
    // abut, taller than the stride, batches, a bias or none
    struct Transposed {
        std::vector<std::int64_t> x, w, stride;
        bool bias;
    };
    for (const Transposed& t : {Transposed{{2, 12, 7, 9}, {12, 5, 8, 1}, {4, 1}, true},
                                Transposed{{1, 6, 3, 4}, {6, 4, 3, 2}, {3, 2}, false},
                                Transposed{{2, 10, 33}, {10, 7, 8}, {4}, true},
                                Transposed{{1, 4, 16}, {4, 3, 5}, {5}, false}}) {
        const at::Tensor tx = at::randn(t.x), tw = at::randn(t.w);
        const at::Tensor tb = t.bias ? at::randn({t.w[1]}) : at::Tensor();
        set_fast_precision(false);
        const at::Tensor ref = t.x.size() == 3 ? at::conv_transpose1d(tx, tw, tb, t.stride)
                                               : at::conv_transpose2d(tx, tw, tb, t.stride);
        set_fast_precision(true);
        const at::Tensor got = t.x.size() == 3 ? conv_transpose1d(tx, tw, tb, t.stride)
                                               : conv_transpose2d(tx, tw, tb, t.stride);
        ASSERT_EQ(got.sizes(), ref.sizes()) << "input " << tx.sizes();
        EXPECT_EQ(got.scalar_type(), at::kFloat);
        EXPECT_GT(snr_db(got, ref), 40.0) << "input " << tx.sizes();
        EXPECT_FALSE(at::equal(got, ref));
    }
    const at::Tensor net_fast = net.forward(io["input"]);
    EXPECT_GT(snr_db(net_fast, net_full), 30.0);
    EXPECT_FALSE(at::equal(net_fast, net_full));

    set_fast_precision(false);
    EXPECT_TRUE(at::equal(net.forward(io["input"]), net_full));
}

// Weights are rounded once per network and kept with it; activations sitting on a large
// offset keep their variation (they are centred before rounding).
TEST(FastPrecision, WeightsAreConvertedOnceAndActivationsCentred) {
    using namespace snx::nets::detail;
    if (!fast_precision_supported()) GTEST_SKIP() << "this processor has no bfloat16 arithmetic";
    FastPrecisionScope scope;
    at::manual_seed(7);
    const std::int64_t before = bf16_weight_bytes();
    {
        ConvTDFNet net = ConvTDFNet::from_checkpoint(kDir / "convtdf_rmsprop_bn8.ckpt");
        auto io = read_snxr(kDir / "convtdf_rmsprop_bn8.io.snxr");
        const at::Tensor full = net.forward(io["input"]);
        EXPECT_EQ(bf16_weight_bytes(), before);  // nothing made for float runs
        ASSERT_TRUE(set_fast_precision(true));
        const at::Tensor fast = net.forward(io["input"]);
        const std::int64_t made = bf16_weight_bytes() - before;
        EXPECT_GT(made, 0);
        EXPECT_LE(made, net.prepared_bytes() / 2);  // at most half the float weights
        EXPECT_TRUE(at::equal(net.forward(io["input"]), fast));  // the same copies again
        EXPECT_EQ(bf16_weight_bytes() - before, made);
        EXPECT_GT(snr_db(fast, full), 40.0);
        EXPECT_FALSE(at::equal(fast, full));
        set_fast_precision(false);
    }
    EXPECT_EQ(bf16_weight_bytes(), before);  // released with the network

    // Activations (pixels x channels) on an offset 300 times their spread, times a kept
    // weight: rounding them as they are would leave about 10 dB of the product's variation.
    const std::int64_t m = 600, k = 64, n = 24;
    const at::Tensor a = at::randn({m, k}) + 300.0 * at::rand({1, k}) + 150.0;
    const at::Tensor w = at::randn({k, n}) / 8.0;
    LowPrecisionWeights kept;
    kept.assign({w});
    const at::Tensor want = at::mm(a.to(at::kDouble), w.to(at::kDouble)).to(at::kFloat);
    const at::Tensor variation = want - want.mean(0, true);
    ASSERT_TRUE(set_fast_precision(true));
    for (const bool accumulate : {false, true}) {
        const at::Tensor c0 = accumulate ? at::randn({m, n}) : at::zeros({m, n});
        at::Tensor c = c0.clone();
        sgemm(m, n, k, a.data_ptr<float>(), k, w.data_ptr<float>(), n, c.data_ptr<float>(), n, accumulate);
        const at::Tensor err = c - c0 - want;
        const double snr = 10.0 * std::log10(variation.pow(2).sum().item<double>() / err.pow(2).sum().item<double>());
        EXPECT_GT(snr, 40.0) << "accumulate " << accumulate;
        EXPECT_FALSE(at::allclose(c - c0, want, 0, 1e-6));
    }
    // rounded as they are (no weight kept: both operands converted per call)
    kept.release();
    at::Tensor plain = at::zeros({m, n});
    sgemm(m, n, k, a.data_ptr<float>(), k, w.data_ptr<float>(), n, plain.data_ptr<float>(), n);
    const double plain_snr = 10.0 * std::log10(variation.pow(2).sum().item<double>() /
                                                (plain - want).pow(2).sum().item<double>());
    EXPECT_LT(plain_snr, 30.0);
}
