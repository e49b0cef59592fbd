// Band-split networks of both generations against reference outputs of the same small
// networks in PyTorch (tools/make_tarn_fixtures.py writes tests/fixtures/tarn), loaded from
// real weight files in both containers.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <string>

#include "../support/snxr_reader.h"
#include "../support/tarn_capacity.h"
#include "core/errors.h"
#include "formats/torch_container.h"
#include "nets/mdx_kernels.h"
#include "nets/tarn_nets.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::nets;

namespace {

const fs::path kDir = fs::path(SONARIS_FIXTURES) / "tarn";

// The capacity table the fixture generator uses for its legacy networks.
TarnCapacity tiny_table() { return snx::test::tiny_tarn_capacity(); }

std::vector<std::pair<std::string, at::Tensor>> state_of(const fs::path& file) {
    return pt::tensors_of(pt::load(file));
}

template <class E, class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

struct NetCase {
    const char* name;
    bool v51;
    std::int64_t n_fft, size, nout, nout_lstm;
    const char* file;  // the weight file
};

std::unique_ptr<TarnNet> build(const NetCase& c) {
    if (c.v51) return std::make_unique<CascadedNet>(c.n_fft, c.size, c.nout, c.nout_lstm);
    return std::make_unique<CascadedASPPNet>(c.n_fft, tiny_table(), c.size);
}

}  // namespace

class TarnFixture : public ::testing::TestWithParam<NetCase> {};

TEST_P(TarnFixture, MatchesReferenceOutput) {
    const NetCase& c = GetParam();
    auto net = build(c);
    net->load(kDir / c.file);
    auto io = test::read_snxr(kDir / (std::string(c.name) + ".io.snxr"));
    const at::Tensor y = net->forward(io["input"]);
    EXPECT_LT(test::rel_error(y, io["output"]), 1e-4);
    EXPECT_TRUE(y.is_contiguous());
}

// With the lower precision asked for, both generations still compute in float (bfloat16
// products cost them most of their accuracy for no speed), and the setting survives them.
TEST_P(TarnFixture, FastPrecisionLeavesTheNetworkInFloat) {
    using namespace snx::nets::detail;
    const NetCase& c = GetParam();
    auto net = build(c);
    net->load(kDir / c.file);
    auto io = test::read_snxr(kDir / (std::string(c.name) + ".io.snxr"));
    const at::Tensor full = net->forward(io["input"]);
    override_fast_precision_support(true);
    ASSERT_TRUE(set_fast_precision(true));
    const at::Tensor fast = net->forward(io["input"]);
    const bool still_on = fast_precision();
    set_fast_precision(false);
    override_fast_precision_support(std::nullopt);
    EXPECT_TRUE(at::equal(fast, full));
    EXPECT_TRUE(still_on);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TarnFixture,
    ::testing::Values(NetCase{"legacy_31191", false, 64, 31191, 0, 0, "legacy_31191.pth"},
                      NetCase{"legacy_31191", false, 64, 31191, 0, 0, "legacy_31191_legacy.pth"},
                      NetCase{"legacy_537238", false, 64, 537238, 0, 0, "legacy_537238_legacy.pth"},
                      NetCase{"legacy_129605", false, 128, 129605, 0, 0, "legacy_129605.pth"},
                      NetCase{"legacy_head_bias", false, 64, 123821, 0, 0, "legacy_head_bias.pth"},
                      NetCase{"v51_nout4", true, 64, 51000, 4, 8, "v51_nout4.pth"},
                      NetCase{"v51_nout4", true, 64, 51000, 4, 8, "v51_nout4_legacy.pth"}),
    [](const auto& info) {
        std::string f = info.param.file;
        return f.substr(0, f.size() - 4);
    });

TEST(TarnNets, BothContainersLoadTheSameWeights) {
    for (const NetCase& c : {NetCase{"legacy_31191", false, 64, 31191, 0, 0, "legacy_31191"},
                             NetCase{"v51_nout4", true, 64, 51000, 4, 8, "v51_nout4"}}) {
        SCOPED_TRACE(c.name);
        auto zip = build(c), old = build(c);
        zip->load(kDir / (std::string(c.file) + ".pth"));
        old->load(kDir / (std::string(c.file) + "_legacy.pth"));
        const at::Tensor x = test::read_snxr(kDir / (std::string(c.name) + ".io.snxr"))["input"];
        EXPECT_TRUE(zip->forward(x).equal(old->forward(x)));
    }
}

// A seven-branch pyramid's conv6 and conv7 are one block; the file holds different tensors
// under the two names and the ones under conv7 are computed with.
TEST(TarnNets, Conv7WinsOverConv6) {
    auto state = state_of(kDir / "legacy_537238_legacy.pth");
    const auto io = test::read_snxr(kDir / "legacy_537238.io.snxr");
    CascadedASPPNet net(64, tiny_table(), 537238);
    net.load_state_dict(state, "conv7 values");
    EXPECT_LT(test::rel_error(net.forward(io.at("input")), io.at("output")), 1e-4);

    // The same file with the conv6 values written under conv7 computes something else.
    std::map<std::string, at::Tensor> by_name(state.begin(), state.end());
    for (auto& [name, t] : state) {
        const auto pos = name.find(".aspp.conv7.");
        if (pos != std::string::npos) t = by_name.at(name.substr(0, pos) + ".aspp.conv6." + name.substr(pos + 12));
    }
    CascadedASPPNet swapped(64, tiny_table(), 537238);
    swapped.load_state_dict(state, "conv6 values");
    EXPECT_GT(test::rel_error(swapped.forward(io.at("input")), io.at("output")), 1e-2);
}

TEST(TarnNets, StrictLoading) {
    const auto good = state_of(kDir / "legacy_31191.pth");
    CascadedASPPNet net(64, tiny_table(), 31191);

    auto missing = good;
    missing.erase(missing.begin() + 3);
    EXPECT_NE(error_of<ModelFileError>([&] { net.load_state_dict(missing, "f"); }).find("missing parameter \"" + good[3].first),
              std::string::npos);

    auto surplus = good;
    surplus.emplace_back("stg1_low_band_net.aspp.conv6.conv.0.weight", at::zeros({8, 1, 3, 3}));
    EXPECT_NE(error_of<ModelFileError>([&] { net.load_state_dict(surplus, "f"); }).find("aspp.conv6"), std::string::npos);

    auto misshaped = good;
    misshaped[0].second = misshaped[0].second.narrow(0, 0, 1).repeat({2, 1, 1, 1});
    if (misshaped[0].second.sizes() == good[0].second.sizes()) misshaped[0].second = at::zeros({5, 5});
    EXPECT_NE(error_of<ModelFileError>([&] { net.load_state_dict(misshaped, "f"); }).find(good[0].first), std::string::npos);

    // A seven-branch file does not load into a five-branch network, nor a newer one into a legacy one.
    EXPECT_THROW(net.load(kDir / "legacy_537238_legacy.pth"), ModelFileError);
    EXPECT_THROW(net.load(kDir / "v51_nout4.pth"), ModelFileError);
    EXPECT_FALSE(net.loaded());
    EXPECT_THROW(net.forward(at::zeros({1, 2, 33, 32})), ModelFileError);
}

TEST(TarnNets, WindowsOffsetsAndCrops) {
    CascadedASPPNet legacy(64, tiny_table(), 31191);
    legacy.load(kDir / "legacy_31191.pth");
    CascadedNet newer(64, 51000, 4, 8);
    newer.load(kDir / "v51_nout4.pth");
    EXPECT_EQ(legacy.offset(), 128);
    EXPECT_EQ(newer.offset(), 64);
    at::manual_seed(9);

    // 320 frames: 64 remain after the legacy crop, 192 after the newer one.
    const at::Tensor x = at::rand({1, 2, 33, 320});
    const at::Tensor full = newer.forward(x);
    const at::Tensor m = newer.predict_mask(x);
    ASSERT_EQ(m.sizes(), (std::vector<std::int64_t>{1, 2, 33, 192}));
    EXPECT_TRUE(m.equal(full.narrow(3, 64, 192)));
    EXPECT_TRUE(newer.predict(x).equal(m * x.narrow(3, 64, 192)));
    EXPECT_EQ(legacy.predict_mask(x).size(3), 64);

    // 256 frames at offset 128: an empty result for the legacy network, an error for the newer.
    const at::Tensor w256 = at::rand({2, 2, 33, 256});
    EXPECT_EQ(legacy.predict_mask(w256).sizes(), (std::vector<std::int64_t>{2, 2, 33, 0}));
    EXPECT_THROW(newer.predict_mask(at::rand({1, 2, 33, 128})), InvalidInputError);

    // A window that does not halve cleanly four times.
    for (const TarnNet* net : {static_cast<const TarnNet*>(&legacy), static_cast<const TarnNet*>(&newer)})
        EXPECT_EQ(error_of<InvalidInputError>([&] { net->forward(at::rand({1, 2, 33, 40})); }),
                  "h1_shape[3] must be greater than h2_shape[3]");
    // The top row of the mask repeats the row below it.
    EXPECT_TRUE(full.select(2, 32).equal(full.select(2, 31)));
}

TEST(TarnNets, CapacitiesAndWidths) {
    const TarnCapacity c = legacy_capacity(123812);
    EXPECT_EQ(c.stg2_bridge, (std::array<std::int64_t, 5>{34, 16, 1, 1, 0}));
    EXPECT_EQ(c.stg3_full_band_net, (std::array<std::int64_t, 2>{32, 64}));
    EXPECT_EQ(c.out, (std::array<std::int64_t, 3>{64, 2, 1}));
    EXPECT_EQ(legacy_capacity(537227).stg3_bridge, (std::array<std::int64_t, 5>{130, 64, 1, 1, 0}));
    EXPECT_THROW(legacy_capacity(56817), InvalidInputError);
    EXPECT_EQ(determine_model_capacity(2048, 129605)->frame_multiple(), 32);
    EXPECT_EQ(determine_model_capacity(2048, 33966)->frame_multiple(), 16);

    EXPECT_EQ(CascadedNet(2048, 218409, 32, 128).nout(), 64);
    EXPECT_EQ(CascadedNet(2048, 56817, 32, 128).nout(), 32);
}

// ---- convolution kernels ---------------------------------------------------------------

#include "nets/tarn_kernels.h"

namespace {

using snx::nets::detail::ConvShape;
using snx::nets::detail::ConvSource;

ConvSource source_of(const at::Tensor& cl, std::int64_t col_offset, std::int64_t width) {
    // cl: channels-last N x C x H x W (any strides with channels contiguous)
    return {cl.data_ptr<float>(), cl.size(1), cl.size(2), width, cl.stride(0), cl.stride(2), cl.stride(3), col_offset};
}

}  // namespace

// The tiled convolution against ATen's on the joined, cropped input: every path (patch
// matrix, taps read from padded copies, 1x1 straight from the rows) with several sources,
// crops, strides, dilations, odd sizes and narrow channels.
TEST(TarnKernels, ConvolutionMatchesATen) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> channels;
        std::int64_t crop;  // extra columns of the last source, cut at the centre
        std::int64_t k, stride, dil_h, dil_w;
        std::int64_t h, w, batch, cout;
        bool up_first = false;  // the first source is given at half size and up-sampled 2x
    };
    const std::vector<Case> cases = {
        {"taps, one source", {16}, 0, 3, 1, 1, 1, 12, 10, 2, 24},
        {"taps, two sources, crop", {12, 8}, 3, 3, 1, 1, 1, 9, 7, 2, 5},
        {"taps, dilated, a one-channel source", {16, 1, 3}, 0, 3, 1, 2, 1, 6, 8, 2, 4},
        {"patches, narrow", {2, 1}, 0, 3, 1, 1, 1, 8, 6, 1, 4},
        {"patches, stride 2, odd size", {9}, 0, 3, 2, 1, 1, 9, 11, 2, 7},
        {"patches, dilated pair", {8}, 0, 3, 1, 4, 2, 7, 9, 1, 6},
        {"1x1 rows, three sources", {3, 5, 8}, 0, 1, 1, 1, 1, 6, 5, 2, 9},
        {"taps, up-sampled source and crop", {16, 8}, 2, 3, 1, 1, 1, 10, 8, 2, 6, true},
        {"patches, up-sampled narrow source", {4, 3}, 0, 3, 1, 1, 1, 6, 10, 1, 5, true},
    };
    at::manual_seed(21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<at::Tensor> inputs, visible;
        std::vector<ConvSource> sources;
        for (std::size_t i = 0; i < c.channels.size(); ++i) {
            if (i == 0 && c.up_first) {
                at::Tensor t = at::randn({c.batch, c.channels[i], c.h / 2, c.w / 2}).contiguous(at::MemoryFormat::ChannelsLast);
                inputs.push_back(t);
                visible.push_back(at::upsample_bilinear2d(t, {c.h, c.w}, /*align_corners=*/true));
                ConvSource s = source_of(t, 0, c.w);
                s.height = c.h;
                s.upsample2x = true;
                s.src_height = c.h / 2;
                s.src_width = c.w / 2;
                sources.push_back(s);
                continue;
            }
            const std::int64_t extra = i + 1 == c.channels.size() ? c.crop : 0;
            at::Tensor t = at::randn({c.batch, c.channels[i], c.h, c.w + extra}).contiguous(at::MemoryFormat::ChannelsLast);
            inputs.push_back(t);
            visible.push_back(t.narrow(3, extra / 2, c.w));
            sources.push_back(source_of(t, extra / 2, c.w));
        }
        const std::int64_t cin = at::cat(visible, 1).size(1);
        const at::Tensor w = at::randn({c.cout, cin, c.k, c.k}) * 0.3;
        const at::Tensor b = at::randn({c.cout});
        const at::Tensor wm = w.permute({2, 3, 1, 0}).reshape({c.k * c.k * cin, c.cout}).contiguous();
        const std::int64_t ph = c.dil_h * (c.k / 2), pw = c.dil_w * (c.k / 2);
        const at::Tensor want =
            at::leaky_relu(at::conv2d(at::cat(visible, 1), w, b, {c.stride, c.stride}, {ph, pw}, {c.dil_h, c.dil_w}), 0.01);
        ConvShape g;
        g.batch = c.batch;
        g.out_h = want.size(2);
        g.out_w = want.size(3);
        g.k = c.k;
        g.stride_h = g.stride_w = c.stride;
        g.pad_h = ph;
        g.pad_w = pw;
        g.dil_h = c.dil_h;
        g.dil_w = c.dil_w;
        at::Tensor got = at::full({c.batch, g.out_h, g.out_w, c.cout}, 7.0f);
        snx::nets::detail::conv_gemm(sources, g, wm.data_ptr<float>(), c.cout, b.data_ptr<float>(),
                                     snx::nets::detail::EpilogueAct::leaky_relu, got.data_ptr<float>(), c.cout);
        EXPECT_LT(test::rel_error(got.permute({0, 3, 1, 2}), want), 1e-5);
    }

    // Depthwise with dilation beyond the map (most taps fall outside).
    const at::Tensor x = at::randn({2, 6, 5, 4}).contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor dw = at::randn({6, 1, 3, 3});
    ConvShape g;
    g.batch = 2;
    g.out_h = 5;
    g.out_w = 4;
    g.pad_h = g.pad_w = g.dil_h = g.dil_w = 4;
    at::Tensor got = at::empty({2, 5, 4, 6});
    const at::Tensor wk = dw.reshape({6, 9}).t().contiguous();
    snx::nets::detail::depthwise_conv(source_of(x, 0, 4), g, wk.data_ptr<float>(), got.data_ptr<float>());
    EXPECT_LT(test::rel_error(got.permute({0, 3, 1, 2}), at::conv2d(x, dw, {}, 1, 4, 4, 6)), 1e-5);
}
