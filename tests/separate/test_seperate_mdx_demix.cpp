// The MDX-Net chunk pipeline: chunk arithmetic, blending, denoise, back-end choice.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <ATen/ATen.h>

#include "core/error_report.h"
#include "core/errors.h"
#include "separate/mdx_backend.h"
#include "separate/mdx_demix.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using test::max_abs;

namespace {

// A stand-in network: any function of the spectrogram, counting its calls.
class FakeNet final : public MdxBackend {
public:
    explicit FakeNet(std::function<at::Tensor(const at::Tensor&, int)> f) : f_(std::move(f)) {}
    at::Tensor run(const at::Tensor& spec) override { return f_(spec, calls++); }
    MdxBackendKind kind() const override { return MdxBackendKind::OnnxGraph; }
    c10::Device device() const override { return c10::kCPU; }
    int calls = 0;

private:
    std::function<at::Tensor(const at::Tensor&, int)> f_;
};

// Small sizes keep the transforms cheap: 512-point transform, hop 128, 32 frames.
MdxSettings small(std::optional<double> overlap) {
    MdxSettings s;
    s.n_fft = 512;
    s.hop = 128;
    s.dim_f = 256;
    s.dim_t = 32;
    s.mdx_segment_size = 32;
    s.overlap_mdx = overlap;
    return s;
}

// Two sines well inside the kept band (rows 3 .. 255 of 257 at 44.1 kHz: 260 Hz .. 22 kHz).
at::Tensor tones(std::int64_t n) {
    at::Tensor t = at::arange(n, at::kDouble) / 44100.0;
    at::Tensor l = 0.5 * at::sin(2 * M_PI * 1000.0 * t) + 0.2 * at::sin(2 * M_PI * 5000.0 * t);
    at::Tensor r = 0.4 * at::sin(2 * M_PI * 700.0 * t + 0.3);
    return at::stack({l, r}).to(at::kFloat);
}

}  // namespace

TEST(MdxChunkPlan, ArithmeticAndRejectedSettings) {
    MdxSettings d;  // n_fft 6144, hop 1024, segment 256, overlap "Default"
    MdxChunkPlan p = mdx_chunk_plan(d, 441000, false);
    EXPECT_EQ(p.trim, 3072);
    EXPECT_EQ(p.chunk, 261120);
    EXPECT_EQ(p.gen_size, 254976);
    EXPECT_EQ(p.step, 254976);
    EXPECT_EQ(p.pad, 72024);
    EXPECT_EQ(p.padded, 516096);
    EXPECT_EQ(p.chunks, 3);
    EXPECT_TRUE(p.windowed);

    struct Row {
        std::optional<double> overlap;
        bool match;
        std::int64_t step;
        bool windowed;
    };
    for (const Row& r : {Row{0.0, false, 261120, false}, Row{0.5, false, 130560, true},
                         Row{0.99, false, 2611, true}, Row{std::nullopt, true, 255897, true}}) {
        MdxSettings s = d;
        s.overlap_mdx = r.overlap;
        MdxChunkPlan q = mdx_chunk_plan(s, 441000, r.match);
        EXPECT_EQ(q.step, r.step);
        EXPECT_EQ(q.windowed, r.windowed);
        EXPECT_EQ(q.chunks, (q.padded + q.step - 1) / q.step);
    }
    // match-mix chunks are hop x 255 whatever the segment size
    MdxSettings big = d;
    big.mdx_segment_size = 512;
    EXPECT_EQ(mdx_chunk_plan(big, 1000, true).chunk, 1024 * 255);
    EXPECT_EQ(mdx_chunk_plan(big, 1000, false).chunk, 1024 * 511);

    // A step of 0 samples must be an error, not an endless loop; so must overlaps
    // outside [0, 1) and chunks no longer than the transform.
    for (double o : {0.9999999, 1.0, 1.5, -0.1, std::nan("")}) {
        MdxSettings s = d;
        s.overlap_mdx = o;
        EXPECT_THROW(mdx_chunk_plan(s, 441000, false), InvalidInputError) << o;
    }
    MdxSettings tiny = d;
    tiny.mdx_segment_size = 7;  // C = 6144 = n_fft: nothing left between the trims
    EXPECT_THROW(mdx_chunk_plan(tiny, 441000, false), InvalidInputError);
    tiny.mdx_segment_size = 9;  // G > 0 but the default step C - n_fft is 2048 ... fine
    EXPECT_NO_THROW(mdx_chunk_plan(tiny, 441000, false));
}

TEST(MdxDemixer, BlendingReconstructsTheMixWithAnIdentityNetwork) {
    // An identity network turns demix into transform + inverse + blend: the band-limited
    // tones must come back everywhere, for the default step, numeric overlaps, no
    // overlap, and an overlap so small that neighbouring chunks share one sample (both
    // windows are 0 there; 0/0 must not reach the output).
    // Each chunk's edges are reconstructed only approximately (the transform sees a cut
    // signal): overlapping windows hide that (error ~2e-3 here), chunks that meet
    // edge to edge do not (~8e-2), but the output must stay finite and close.
    FakeNet id([](const at::Tensor& s, int) { return s; });
    at::Tensor mix = tones(20000);
    struct Row {
        std::optional<double> overlap;
        double tol;
    };
    for (const Row& r : {Row{std::nullopt, 5e-3}, Row{0.25, 5e-3}, Row{0.75, 5e-3}, Row{0.0, 0.15},
                         Row{1e-4, 0.15}}) {
        MdxDemixer dm(small(r.overlap), &id);
        at::Tensor out = dm.demix(mix);
        ASSERT_EQ(out.sizes(), mix.sizes());
        EXPECT_TRUE(at::isfinite(out).all().item<bool>()) << r.tol;
        EXPECT_LT(max_abs((out - mix).slice(1, 600, -600)), r.tol) << (r.overlap ? *r.overlap : -1);
    }
    // A mix shorter than one chunk, and a single sample.
    MdxDemixer dm(small(std::nullopt), &id);
    EXPECT_LT(max_abs((dm.demix(tones(3000)) - tones(3000)).slice(1, 600, -600)), 5e-3);
    EXPECT_EQ(dm.demix(tones(1)).size(1), 1);
}

TEST(MdxDemixer, OverlapZeroGivesEachChunksRawOutput) {
    // Chunk k is scaled by k + 1: with overlap 0 every output sample comes from exactly
    // one chunk, unwindowed, so out / identity is the chunk's factor, changing exactly at
    // multiples of the step in the padded mixture.
    FakeNet id([](const at::Tensor& s, int) { return s; });
    FakeNet scaled([](const at::Tensor& s, int k) { return s * double(k + 1); });
    at::Tensor mix = tones(12000);
    MdxSettings s = small(0.0);
    MdxChunkPlan p = mdx_chunk_plan(s, mix.size(1), false);
    at::Tensor ref = MdxDemixer(s, &id).demix(mix);
    at::Tensor out = MdxDemixer(s, &scaled).demix(mix);
    EXPECT_EQ(scaled.calls, p.chunks);
    for (std::int64_t k = 0; k < p.chunks; ++k) {
        std::int64_t b = std::max<std::int64_t>(k * p.step - p.trim, 0);
        std::int64_t e = std::min<std::int64_t>((k + 1) * p.step - p.trim, mix.size(1));
        if (e <= b) continue;
        EXPECT_LT(max_abs(out.slice(1, b, e) - ref.slice(1, b, e) * double(k + 1)), 1e-4) << k;
    }
}

TEST(MdxDemixer, StandardDenoiseKeepsOnlyTheOddPartOfTheNetwork) {
    at::Tensor mix = tones(9000);
    MdxSettings s = small(std::nullopt);
    FakeNet odd([](const at::Tensor& x, int) { return at::tanh(x) * 3.0; });
    at::Tensor plain = MdxDemixer(s, &odd).demix(mix);
    s.is_denoise = true;
    FakeNet odd2([](const at::Tensor& x, int) { return at::tanh(x) * 3.0; });
    at::Tensor den = MdxDemixer(s, &odd2).demix(mix);
    EXPECT_EQ(odd2.calls, 2 * odd.calls);  // the network runs on x and on -x
    EXPECT_LT(max_abs(den - plain), 1e-5);

    // An even part (here 0.1 x^2) is removed by the denoise average.
    FakeNet id([](const at::Tensor& x, int) { return x; });
    FakeNet offset([](const at::Tensor& x, int) { return x + x * x * 0.1; });
    s.is_denoise = false;
    at::Tensor clean = MdxDemixer(s, &id).demix(mix);
    EXPECT_GT(max_abs(MdxDemixer(s, &offset).demix(mix) - clean), 1e-2);
    s.is_denoise = true;
    EXPECT_LT(max_abs(MdxDemixer(s, &offset).demix(mix) - clean), 1e-5);
}

TEST(MdxDemixer, StopAndProgressHooksRunBeforeEveryChunk) {
    FakeNet id([](const at::Tensor& s, int) { return s; });
    MdxDemixer dm(small(std::nullopt), &id);
    int checks = 0;
    std::vector<std::int64_t> reported;
    MdxHooks hooks{[&] {
                       if (++checks == 3) throw StopRequested("stop");
                   },
                   [&](std::int64_t n) { reported.push_back(n); },
                   "id-net"};
    EXPECT_THROW(dm.demix(tones(40000), false, hooks), StopRequested);
    EXPECT_EQ(id.calls, 2);
    EXPECT_EQ(reported.size(), 2u);
    // match-mix runs do not report progress and need no network
    reported.clear();
    MdxDemixer none(small(std::nullopt), nullptr);
    hooks.check_stop = nullptr;
    none.demix(tones(5000), true, hooks);
    EXPECT_TRUE(reported.empty());
    EXPECT_THROW(none.demix(tones(5000), false), InvalidInputError);
}

TEST(MdxBackend, ChoiceAndFixtureModels) {
    MdxBackendRequest r;
    r.dim_t = 256;
    r.segment_size = 256;
    EXPECT_EQ(choose_mdx_backend(r), MdxBackendKind::OnnxRuntime);
    r.segment_size = 512;
    EXPECT_EQ(choose_mdx_backend(r), MdxBackendKind::OnnxGraph);
    r.segment_size = 256;
    r.is_mps = true;
    EXPECT_EQ(choose_mdx_backend(r), MdxBackendKind::OnnxGraph);
    r.is_mps = false;
    r.is_mdx_ckpt = true;
    EXPECT_EQ(choose_mdx_backend(r), MdxBackendKind::ConvTDF);

    // The fixture model (dim_f 32, dim_t 16; transform 62 points, hop 16) through the
    // whole pipeline: ONNX Runtime at segment 16, the converter at segment 16 and 32.
    MdxBackendRequest f;
    f.model_path = fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx";
    f.dim_t = 16;
    f.segment_size = 16;
    auto ort = make_mdx_backend(f);
    ASSERT_EQ(ort->kind(), MdxBackendKind::OnnxRuntime);
    f.is_mps = true;  // forces the converter; it still computes on the CPU here
    auto conv = make_mdx_backend(f);
    ASSERT_EQ(conv->kind(), MdxBackendKind::OnnxGraph);
    MdxSettings s;
    s.n_fft = 62;
    s.hop = 16;
    s.dim_f = 32;
    s.dim_t = 16;
    s.mdx_segment_size = 16;
    at::Tensor mix = tones(3000);
    at::Tensor a = MdxDemixer(s, ort.get()).demix(mix);
    at::Tensor b = MdxDemixer(s, conv.get()).demix(mix);
    EXPECT_TRUE(at::isfinite(a).all().item<bool>());
    EXPECT_GT(max_abs(a), 1e-3);
    EXPECT_LT(max_abs(a - b), 1e-4);
    s.mdx_segment_size = 32;  // twice the model's frames: only the converter can do it
    f.is_mps = false;
    f.segment_size = 32;
    auto conv2 = make_mdx_backend(f);
    ASSERT_EQ(conv2->kind(), MdxBackendKind::OnnxGraph);
    at::Tensor c = MdxDemixer(s, conv2.get()).demix(mix);
    EXPECT_TRUE(at::isfinite(c).all().item<bool>());
    EXPECT_EQ(c.sizes(), mix.sizes());
    // a missing model file gets the failure dialog that names the missing MDX-Net model
    try {
        make_mdx_backend({.model_path = "/nonexistent/model.onnx"});
        ADD_FAILURE() << "no error for a missing model";
    } catch (const std::exception& e) {
        EXPECT_NE(error_dialouge(e).text.find(MDX_MODEL_MISSING), std::string::npos) << e.what();
    }
}
