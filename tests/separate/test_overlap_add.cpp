// The overlap-add runner shared by the engines: reconstruction through an identity model
// for every window, cover and normalisation, batching, shift passes, stopping, progress
// and misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "core/stop_token.h"
#include "separate/overlap_add.h"
#include "job_test_support.h"

using namespace snx;
using test::max_abs;

namespace {

// Noise on two leading axes (2 channels x 3 rows): any misplaced or dropped frame shows.
at::Tensor noise(std::int64_t n, int seed = 1) {
    at::manual_seed(seed);
    return at::rand({2, 3, n}, at::kFloat) * 2 - 1;
}

// Hooks that ignore the thread's stop flag, with an optional progress callback.
OverlapAddHooks hooks(std::function<void(std::int64_t, std::int64_t)> progress = {}) {
    OverlapAddHooks h;
    h.stop = [] {};
    h.progress = std::move(progress);
    return h;
}

ChunkModel identity() {
    return [](const at::Tensor& b) { return b.clone(); };
}

// A model that returns only the middle of its chunk, `crop` frames off each end.
ChunkModel cropping(std::int64_t crop) {
    return [crop](const at::Tensor& b) { return b.narrow(-1, crop, b.size(-1) - 2 * crop).clone(); };
}

}  // namespace

TEST(OverlapAdd, IdentityModelReconstructsTheInput) {
    // Every row is an engine-like arrangement; each runs on inputs shorter than one chunk,
    // an exact multiple of the chunk, and one frame over. The output is sum(x w) / sum(w)
    // (or sum(x) / N) of equal values x, so it differs from x only by float rounding of a
    // few additions and one division (a few 1e-7 on values in [-1, 1]); a frame taken from
    // the wrong place would be off by up to 2.
    struct Row {
        const char* name;
        OverlapAddParams p;
        std::int64_t crop = 0;  // the model returns the chunk without `crop` frames each end
    };
    auto params = [](std::int64_t c, std::int64_t hop, std::int64_t before, std::int64_t after, WindowKind w) {
        OverlapAddParams p;
        p.chunk_frames = c;
        p.hop_frames = hop;
        p.pad_before = before;
        p.pad_after = after;
        p.window = w;
        return p;
    };
    std::vector<Row> rows;
    rows.push_back({"rectangular, chunks edge to edge", params(64, 64, 0, 0, WindowKind::Rectangular)});
    rows.push_back({"rectangular, hop not dividing the chunk", params(64, 24, 5, 7, WindowKind::Rectangular)});
    {
        Row r{"hann, padded past its zero ends, batches of 3", params(64, 32, 32, 32, WindowKind::Hann)};
        r.p.batch_size = 3;
        rows.push_back(r);
    }
    {
        Row r{"hann fitted to each chunk (the MDX-Net blend)", params(64, 48, 16, 20, WindowKind::HannFitted)};
        r.p.zero_weight = ZeroWeight::EdgeMean;
        rows.push_back(r);
    }
    {
        // Chunks share single frames where both windows are 0, and frame 0 has weight 0.
        Row r{"hann fitted, one-frame overlap, no padding", params(64, 63, 0, 0, WindowKind::HannFitted)};
        r.p.zero_weight = ZeroWeight::EdgeMean;
        rows.push_back(r);
    }
    {
        Row r{"triangle, overlap 0.75", params(60, 15, 0, 0, WindowKind::Triangular)};
        rows.push_back(r);
    }
    {
        Row r{"triangle squared, odd chunk", params(61, 40, 0, 0, WindowKind::Triangular)};
        r.p.transition_power = 2.0;
        rows.push_back(r);
    }
    {
        Row r{"window tensor", params(32, 8, 3, 3, WindowKind::Tensor)};
        r.p.window_tensor = 0.2 + at::sin(at::linspace(0, M_PI, 32, at::kFloat));
        rows.push_back(r);
    }
    {
        // Four chunks on every frame, divided by 4 whatever the weights.
        Row r{"whole chunks divided by the overlap count", params(64, 16, 64 - 16, 64, WindowKind::Rectangular)};
        r.p.cover = ChunkCover::WholeChunks;
        r.p.normalise = Normalise::Divisor;
        r.p.divisor = 4;
        r.p.batch_size = 2;
        rows.push_back(r);
    }
    {
        // A model that keeps 32 of 48 frames: windows advance by what it keeps.
        Row r{"cropping model, whole windows", params(48, 32, 8, 32 + 8, WindowKind::Rectangular), 8};
        r.p.cover = ChunkCover::WholeChunks;
        r.p.output_offset = 8;
        rows.push_back(r);
    }

    for (const Row& r : rows) {
        const std::int64_t c = r.p.chunk_frames;
        for (std::int64_t n : {c / 3, 4 * c, 4 * c + 1}) {
            at::Tensor x = noise(n);
            at::Tensor out = overlap_add(x, r.p, r.crop ? cropping(r.crop) : identity(), hooks());
            ASSERT_EQ(out.sizes(), x.sizes()) << r.name << ", " << n << " frames";
            EXPECT_LT(max_abs(out - x), 1e-6) << r.name << ", " << n << " frames";
        }
    }
}

TEST(OverlapAdd, WindowsWeightTheBlendOfDifferingChunks) {
    // Chunk k outputs the constant k + 1, so every frame is the window-weighted mean of the
    // chunk numbers covering it. The expected weights are written out from their formulas
    // (in double): symmetric Hann 0.5 - 0.5 cos(2 pi i / (n - 1)); the triangle 1 .. n/2,
    // n - n/2 .. 1 over its peak, to the transition power. The input ends inside the last
    // chunks, so the shorter windows (cut or fitted) matter too.
    const std::int64_t c = 20, hop = 7, n = 60;
    auto hann_d = [](std::int64_t len, std::int64_t i) {
        return len == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(len - 1));
    };
    auto tri_d = [](std::int64_t len, std::int64_t i, double power) {
        const double v = i < len / 2 ? double(i + 1) : double(len - i);
        return std::pow(v / double(len - len / 2), power);  // the peak is len - len / 2
    };
    struct Row {
        WindowKind kind;
        double power;
        std::function<double(std::int64_t valid, std::int64_t i)> weight;
    };
    const at::Tensor custom = at::linspace(1.0, 3.0, c, at::kDouble);
    const std::vector<Row> rows{
        {WindowKind::Rectangular, 1, [](std::int64_t, std::int64_t) { return 1.0; }},
        {WindowKind::Hann, 1, [&](std::int64_t, std::int64_t i) { return hann_d(c, i); }},
        {WindowKind::HannFitted, 1, [&](std::int64_t valid, std::int64_t i) { return hann_d(valid, i); }},
        {WindowKind::Triangular, 1, [&](std::int64_t, std::int64_t i) { return tri_d(c, i, 1.0); }},
        {WindowKind::Triangular, 3, [&](std::int64_t, std::int64_t i) { return tri_d(c, i, 3.0); }},
        {WindowKind::Tensor, 1, [&](std::int64_t, std::int64_t i) { return custom[i].item<double>(); }},
    };
    for (const Row& r : rows) {
        OverlapAddParams p;
        p.chunk_frames = c;
        p.hop_frames = hop;
        p.pad_before = 3;
        p.window = r.kind;
        p.transition_power = r.power;
        p.window_tensor = custom.to(at::kFloat);
        ChunkModel model = [k = 0](const at::Tensor& b) mutable { return at::full(b.sizes(), double(++k)); };
        at::Tensor out = overlap_add(at::zeros({1, n}), p, model, hooks());
        const std::int64_t padded = p.pad_before + n;
        // (The last frame has weight 0 in both fitted Hann windows that cover it.)
        for (std::int64_t t = 0; t + 1 < n; ++t) {
            const std::int64_t pos = t + p.pad_before;
            double num = 0, den = 0;
            for (std::int64_t k = 0; k * hop < padded; ++k) {
                const std::int64_t i = pos - k * hop, valid = std::min(c, padded - k * hop);
                if (i < 0 || i >= valid) continue;
                num += r.weight(valid, i) * double(k + 1);
                den += r.weight(valid, i);
            }
            ASSERT_GT(den, 0) << t;
            EXPECT_NEAR(out[0][t].item<double>(), num / den, 2e-5) << "window " << int(r.kind) << " power " << r.power
                                                                  << " frame " << t;
        }
    }
}

TEST(OverlapAdd, BatchSizeDoesNotChangeTheResultAndStemsKeepTheirAxes) {
    // A batch-independent model that is not shift-invariant (a ramp over the chunk) and has
    // two output stems; mul and add round alike in any batch layout, so every batch size
    // must give the same bits.
    const std::int64_t c = 40;
    at::Tensor ramp = at::linspace(0.5, 1.5, c, at::kFloat);
    ChunkModel model = [&](const at::Tensor& b) { return at::stack({(b * b + b) * ramp, -b}, 1); };
    OverlapAddParams p;
    p.chunk_frames = c;
    p.hop_frames = 13;
    p.pad_before = 7;
    p.window = WindowKind::HannFitted;
    p.zero_weight = ZeroWeight::EdgeMean;
    at::Tensor x = noise(301);
    at::Tensor one = overlap_add(x, p, model, hooks());
    ASSERT_EQ(one.sizes(), (std::vector<std::int64_t>{2, 2, 3, 301}));
    EXPECT_LT(max_abs(one[1] + x), 1e-6);
    EXPECT_GT(max_abs(one[0] - x), 0.1);  // the ramp shows: not a copy of the input
    for (std::int64_t b : {2, 3, 7, 1000}) {
        p.batch_size = b;
        EXPECT_TRUE(at::equal(overlap_add(x, p, model, hooks()), one)) << "batch size " << b;
    }
}

TEST(OverlapAdd, ZeroWeightFramesWhereChunksMeetTakeTheMeanOfTheirEdges) {
    // Chunk k scales its input by k + 1. With a one-frame overlap the shared frame has
    // weight 0 in both Hann windows: EdgeMean gives the mean of the two chunks' values
    // there, Zero gives 0; frames inside chunks keep their own chunk's factor.
    const std::int64_t c = 16, hop = 15;
    OverlapAddParams p;
    p.chunk_frames = c;
    p.hop_frames = hop;
    p.window = WindowKind::HannFitted;
    at::Tensor x = at::rand({2, 100}, at::kFloat) + 0.5;
    auto scaled = [] {
        return ChunkModel([k = 0](const at::Tensor& b) mutable { return b * double(++k); });
    };
    p.zero_weight = ZeroWeight::EdgeMean;
    at::Tensor mean = overlap_add(x, p, scaled(), hooks());
    p.zero_weight = ZeroWeight::Zero;
    at::Tensor zero = overlap_add(x, p, scaled(), hooks());
    for (std::int64_t k = 0; (k + 1) * hop < 100; ++k) {
        const std::int64_t shared = (k + 1) * hop;
        EXPECT_NEAR(mean[0][shared].item<double>(), x[0][shared].item<double>() * (k + 1.5), 1e-5) << shared;
        EXPECT_EQ(zero[1][shared].item<float>(), 0.0f) << shared;
        EXPECT_NEAR(mean[1][shared - 7].item<double>(), x[1][shared - 7].item<double>() * (k + 1), 1e-5);
    }
    EXPECT_NEAR(mean[0][0].item<double>(), x[0][0].item<double>(), 1e-6);  // frame 0: chunk 0 alone
}

TEST(OverlapAdd, ShiftPassesAverageRunsOnShiftedChunkGrids) {
    // Chunks edge to edge, unwindowed; the model multiplies frame j of its chunk by j + 1.
    // A pass with `before` extra zeros puts input frame t at chunk frame (t + before) mod C,
    // so the average over passes is x[t] times the mean of those factors.
    const std::int64_t c = 24, n = 200;
    ChunkModel model = [c](const at::Tensor& b) { return b * at::arange(1, c + 1, at::kFloat); };
    OverlapAddParams p;
    p.chunk_frames = c;
    p.hop_frames = c;
    at::Tensor x = noise(n, 3)[0];
    const std::vector<ShiftPass> passes{{0, 0}, {5, 0}, {17, 24}};
    std::vector<std::int64_t> seen;
    at::Tensor out = overlap_add_shifted(x, p, passes, model,
                                         hooks([&](std::int64_t, std::int64_t t) { seen.push_back(t); }));
    ASSERT_EQ(out.sizes(), x.sizes());
    at::Tensor expect = at::empty_like(x);
    auto xa = x.accessor<float, 2>();
    auto ea = expect.accessor<float, 2>();
    for (std::int64_t ch = 0; ch < 3; ++ch)
        for (std::int64_t t = 0; t < n; ++t) {
            double f = 0;
            for (const ShiftPass& s : passes) f += double((t + s.before) % c + 1);
            ea[ch][t] = float(xa[ch][t] * f / passes.size());
        }
    EXPECT_LT(max_abs(out - expect), 1e-5);
    // progress counts the batches of all three passes: ceil(200/24), ceil(205/24), ceil(241/24)
    // (the zeros after the input only add a chunk here)
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 9 + 9 + 11);
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), seen.back());

    // Random shifts: reproducible from the generator's seed, within 0 .. max.
    std::mt19937_64 g1(42), g2(42);
    auto r1 = random_shift_passes(20, 7, g1), r2 = random_shift_passes(20, 7, g2);
    ASSERT_EQ(r1.size(), 20u);
    bool varied = false;
    for (std::size_t i = 0; i < r1.size(); ++i) {
        EXPECT_EQ(r1[i].before, r2[i].before);
        EXPECT_TRUE(r1[i].before >= 0 && r1[i].before <= 7) << r1[i].before;
        EXPECT_EQ(r1[i].after, 0);
        varied |= r1[i].before != r1[0].before;
    }
    EXPECT_TRUE(varied);
}

TEST(OverlapAdd, StopsBetweenBatchesAndReportsProgressUpToTheTotal) {
    OverlapAddParams p;
    p.chunk_frames = 32;
    p.hop_frames = 16;
    p.batch_size = 2;
    p.window = WindowKind::Hann;
    at::Tensor x = noise(500);
    int calls = 0;
    ChunkModel counting = [&](const at::Tensor& b) {
        ++calls;
        return b.clone();
    };

    // A stop hook that stops before the third batch: two batches ran.
    int checks = 0;
    OverlapAddHooks stop_third;
    stop_third.stop = [&] {
        if (++checks == 3) throw StopRequested("stop");
    };
    EXPECT_THROW(overlap_add(x, p, counting, stop_third), StopRequested);
    EXPECT_EQ(calls, 2);

    // Without a hook, the thread's stop flag is checked.
    std::atomic<bool> flag{true};
    {
        ScopedStopFlag scope(&flag);
        calls = 0;
        EXPECT_THROW(overlap_add(x, p, counting), StopRequested);
        EXPECT_EQ(calls, 0);
        flag = false;
        EXPECT_NO_THROW(overlap_add(x, p, counting));
    }

    // Progress: every batch once, in order, up to the total the plan gives.
    struct Row {
        std::int64_t hop, batch, before, after;
        ChunkCover cover;
    };
    for (const Row& r : {Row{16, 1, 0, 0, ChunkCover::ToEnd}, Row{16, 3, 9, 0, ChunkCover::ToEnd},
                         Row{32, 4, 0, 31, ChunkCover::WholeChunks}, Row{7, 100, 2, 2, ChunkCover::WholeChunks}}) {
        OverlapAddParams q = p;
        q.hop_frames = r.hop;
        q.batch_size = r.batch;
        q.pad_before = r.before;
        q.pad_after = r.after;
        q.cover = r.cover;
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        calls = 0;
        overlap_add(x, q, counting, hooks([&](std::int64_t i, std::int64_t t) { seen.emplace_back(i, t); }));
        const OverlapAddPlan plan = overlap_add_plan(q, 500);
        ASSERT_EQ(static_cast<std::int64_t>(seen.size()), plan.batches) << r.hop << "/" << r.batch;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, static_cast<std::int64_t>(i) + 1);
            EXPECT_EQ(seen[i].second, plan.batches);
        }
        EXPECT_EQ(calls, plan.batches);
    }
    // chunk starts 0, 16, ... while inside 500 frames: 32 chunks, 16 batches of 2
    EXPECT_EQ(overlap_add_plan(p, 500).chunks, 32);
    EXPECT_EQ(overlap_add_plan(p, 500).batches, 16);
}

TEST(OverlapAdd, DivisorModeDividesByTheCountEvenWhereFewerChunksCover) {
    // Without leading padding the first frames are covered by one chunk of four: they come
    // out at a quarter (a fixed overlap count, not the summed weights).
    OverlapAddParams p;
    p.chunk_frames = 8;
    p.hop_frames = 2;
    p.cover = ChunkCover::WholeChunks;
    p.normalise = Normalise::Divisor;
    p.divisor = 4;
    at::Tensor x = at::ones({1, 40});
    at::Tensor out = overlap_add(x, p, identity(), hooks());
    EXPECT_FLOAT_EQ(out[0][0].item<float>(), 0.25f);
    EXPECT_FLOAT_EQ(out[0][2].item<float>(), 0.5f);
    EXPECT_FLOAT_EQ(out[0][20].item<float>(), 1.0f);
}

TEST(OverlapAdd, RejectsMisuse) {
    OverlapAddParams good;
    good.chunk_frames = 16;
    good.hop_frames = 8;
    at::Tensor x = noise(100);
    auto with = [&](auto change) {
        OverlapAddParams p = good;
        change(p);
        return p;
    };
    const std::vector<OverlapAddParams> bad{
        with([](OverlapAddParams& p) { p.chunk_frames = 0; }),
        with([](OverlapAddParams& p) { p.hop_frames = 0; }),
        with([](OverlapAddParams& p) { p.batch_size = 0; }),
        with([](OverlapAddParams& p) { p.pad_before = -1; }),
        with([](OverlapAddParams& p) { p.output_offset = 16; }),
        with([](OverlapAddParams& p) { p.window = WindowKind::Tensor; }),
        with([](OverlapAddParams& p) { p.window = WindowKind::Triangular, p.transition_power = -1; }),
        with([](OverlapAddParams& p) { p.normalise = Normalise::Divisor, p.divisor = 0; }),
        // no whole chunk of 16 fits in 10 frames
        with([](OverlapAddParams& p) { p.cover = ChunkCover::WholeChunks; }),
        // a window of 12 weights for outputs of 16 frames
        with([](OverlapAddParams& p) { p.window = WindowKind::Tensor, p.window_tensor = at::ones({12}); }),
    };
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_THROW(overlap_add(x.narrow(-1, 0, i == 8 ? 10 : 100), bad[i], identity(), hooks()),
                     InvalidInputError)
            << "row " << i;
    // A model that drops a chunk of its batch, or changes its output's shape.
    good.batch_size = 2;
    EXPECT_THROW(overlap_add(x, good, [](const at::Tensor& b) { return b.narrow(0, 0, 1).clone(); },
                             hooks()),
                 InvalidInputError);
    EXPECT_THROW(overlap_add(x, good,
                             [k = 0](const at::Tensor& b) mutable { return ++k == 1 ? b.clone() : b.narrow(-1, 0, 8).clone(); },
                             hooks()),
                 InvalidInputError);
    EXPECT_THROW(overlap_add_shifted(x, good, {}, identity(), hooks()), InvalidInputError);
    EXPECT_THROW(overlap_add(at::Tensor(), good, identity(), hooks()), InvalidInputError);
}

// A network that computes NaN (damaged weights) fails the run naming the model, once the
// caller asks for the check; a finite output passes it.
TEST(OverlapAdd, NonFiniteModelOutputIsAnErrorNamingTheModel) {
    OverlapAddParams p;
    p.chunk_frames = 16;
    p.hop_frames = 8;
    const at::Tensor x = noise(100);
    OverlapAddHooks h = hooks();
    h.finite_check_model = "Broken-Net";
    const ChunkModel nan_in_third = [k = 0](const at::Tensor& b) mutable {
        at::Tensor out = b.clone();
        if (++k == 3) out.view(-1)[5] = std::numeric_limits<float>::quiet_NaN();
        return out;
    };
    try {
        overlap_add(x, p, nan_in_third, h);
        ADD_FAILURE() << "a NaN output passed";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("Broken-Net"), std::string::npos) << e.what();
    }
    EXPECT_LT(max_abs(overlap_add(x, p, identity(), h) - x), 1e-5);
}

TEST(OverlapAdd, StreamedRunHandsOutTheWholeArrayResultRegionByRegion) {
    // The streamed form reads the input in order and emits each region once no later chunk
    // adds to it; its regions must hold exactly (bit for bit) what the whole-array form
    // returns, for every arrangement the engines use, with regions in order and without
    // gaps, and the input handed to the sink must be the input's own frames.
    struct Row {
        const char* name;
        OverlapAddParams p;
        std::vector<ShiftPass> passes{{0, 0}};
    };
    auto params = [](std::int64_t c, std::int64_t hop, std::int64_t before, std::int64_t after, WindowKind w) {
        OverlapAddParams p;
        p.chunk_frames = c;
        p.hop_frames = hop;
        p.pad_before = before;
        p.pad_after = after;
        p.window = w;
        return p;
    };
    std::vector<Row> rows;
    {
        Row r{"hann fitted with edge means (MDX-Net)", params(640, 500, 160, 300, WindowKind::HannFitted)};
        r.p.zero_weight = ZeroWeight::EdgeMean;
        rows.push_back(r);
    }
    {
        Row r{"hann fitted, one-frame overlap", params(640, 639, 0, 0, WindowKind::HannFitted)};
        r.p.zero_weight = ZeroWeight::EdgeMean;
        rows.push_back(r);
    }
    {
        Row r{"whole chunks divided by the overlap count, batches of 3 (MDX23C)",
              params(512, 128, 384, 512, WindowKind::Rectangular)};
        r.p.cover = ChunkCover::WholeChunks;
        r.p.normalise = Normalise::Divisor;
        r.p.divisor = 4;
        r.p.batch_size = 3;
        rows.push_back(r);
    }
    {
        // Demucs-like: triangle weights, context around each chunk, three shifted passes.
        Row r{"triangle with context and shift passes", params(600, 450, 0, 0, WindowKind::Triangular)};
        r.p.transition_power = 1.0;
        r.p.context = [](std::int64_t inside) { return inside + 40; };
        r.passes = {{0, 0}, {37, 0}, {211, 0}};
        rows.push_back(r);
    }
    // A model whose output depends on neighbouring frames (and, with context, on frames
    // outside its chunk): misplaced input shows as well as misplaced output.
    const ChunkModel plain = [](const at::Tensor& b) {
        return at::stack({b.sin(), b * at::roll(b, 1, -1)}, 1);  // B x 2 outputs x channels x C
    };
    const ChunkModel with_context = [](const at::Tensor& b) {
        const std::int64_t n = b.size(-1) - 40;
        return at::stack({b.narrow(-1, 20, n).sin(), b.narrow(-1, 0, n) * b.narrow(-1, 40, n)}, 1);
    };

    for (const Row& r : rows) {
        for (std::int64_t n : {r.p.chunk_frames / 3, 5 * r.p.chunk_frames + 7, std::int64_t{150000}}) {
            at::Tensor x = noise(n, 5)[0];  // 3 channels x n
            const ChunkModel& model = r.p.context ? with_context : plain;
            const at::Tensor whole = overlap_add_shifted(x, r.p, r.passes, model, hooks());
            std::int64_t pos = 0, emitted = 0, lead = 0;
            const InputReader read = [&](float* const* rows_out, std::int64_t want) {
                const std::int64_t k = std::min<std::int64_t>(want, std::min<std::int64_t>(n - pos, 1000));  // short reads
                for (std::int64_t c = 0; c < 3; ++c)
                    std::memcpy(rows_out[c], x[c].data_ptr<float>() + pos, std::size_t(k) * sizeof(float));
                pos += k;
                lead = std::max(lead, pos - emitted);
                return k;
            };
            bool same = true, input_same = true;
            const RegionSink sink = [&](std::int64_t start, const at::Tensor& out, const at::Tensor& in) {
                EXPECT_EQ(start, emitted) << r.name;
                const std::int64_t k = out.size(-1);
                same = same && at::equal(out, whole.narrow(-1, start, k));
                input_same = input_same && in.size(-1) == k && at::equal(in, x.narrow(-1, start, k));
                emitted = start + k;
            };
            overlap_add_stream(3, n, read, r.p, r.passes, model, sink, hooks());
            EXPECT_EQ(emitted, n) << r.name << ", " << n << " frames";
            EXPECT_TRUE(same) << r.name << ", " << n << " frames";
            EXPECT_TRUE(input_same) << r.name << ", " << n << " frames";
            // Read ahead of the emitted output: one read block and a few chunks at most,
            // whatever the input's length.
            EXPECT_LE(lead, 65536 + 4 * r.p.chunk_frames + 300) << r.name << ", " << n << " frames";
        }
    }
}

TEST(OverlapAdd, StreamedPassGroupsAreWeightedPerOutputAsABagIs) {
    // Two models over the same input in lockstep, one with two shift passes: each region is
    // sum(group mean x weight) / summed weights per output row, bit for bit the arithmetic of
    // whole-array runs combined afterwards; a row whose weights sum to 0 keeps its plain sum.
    OverlapAddParams p;
    p.chunk_frames = 700;
    p.hop_frames = 525;
    p.window = WindowKind::Triangular;
    p.context = [](std::int64_t inside) { return inside + 40; };
    const ChunkModel a = [](const at::Tensor& b) {
        const std::int64_t n = b.size(-1) - 40;
        return at::stack({b.narrow(-1, 20, n).sin(), b.narrow(-1, 0, n) * b.narrow(-1, 40, n),
                          b.narrow(-1, 10, n).cos()}, 1);  // B x 3 outputs x channels x n
    };
    const ChunkModel b = [](const at::Tensor& x) {
        const std::int64_t n = x.size(-1) - 40;
        return at::stack({x.narrow(-1, 20, n) * 3, x.narrow(-1, 5, n).tanh(), x.narrow(-1, 30, n) - 1}, 1);
    };
    std::vector<PassGroup> groups(2);
    groups[0].params = p;
    groups[0].passes = {{0, 0}, {123, 0}};
    groups[0].model = a;
    groups[0].weights = {1.0, 0.25, 0.0};
    groups[1].params = p;
    groups[1].params.chunk_frames = 900;  // networks of a bag may cut other segments
    groups[1].params.hop_frames = 600;
    groups[1].passes = {{57, 0}};
    groups[1].model = b;
    groups[1].weights = {0.5, 2.0, 0.0};

    const std::int64_t n = 80000;
    const at::Tensor x = noise(n, 9)[0];
    c10::InferenceMode guard;  // the runner's outputs are inference tensors
    at::Tensor expect;
    std::vector<double> totals(3, 0.0);
    for (const PassGroup& g : groups) {
        at::Tensor out = overlap_add_shifted(x, g.params, g.passes, g.model, hooks());
        for (std::int64_t k = 0; k < 3; ++k) {
            out[k].mul_(g.weights[static_cast<std::size_t>(k)]);
            totals[static_cast<std::size_t>(k)] += g.weights[static_cast<std::size_t>(k)];
        }
        expect = expect.defined() ? expect.add_(out) : out;
    }
    for (std::int64_t k = 0; k < 2; ++k) expect[k].div_(totals[static_cast<std::size_t>(k)]);

    std::int64_t pos = 0, emitted = 0, batches = 0, total = 0;
    const InputReader read = [&](float* const* rows, std::int64_t want) {
        const std::int64_t k = std::min(want, n - pos);
        for (std::int64_t c = 0; c < 3; ++c)
            std::memcpy(rows[c], x[c].data_ptr<float>() + pos, std::size_t(k) * sizeof(float));
        pos += k;
        return k;
    };
    bool same = true;
    const RegionSink sink = [&](std::int64_t start, const at::Tensor& out, const at::Tensor&) {
        EXPECT_EQ(start, emitted);
        same = same && at::equal(out, expect.narrow(-1, start, out.size(-1)));
        emitted = start + out.size(-1);
    };
    overlap_add_stream(3, n, read, groups, sink, hooks([&](std::int64_t done, std::int64_t all) {
                           batches = done;
                           total = all;
                       }));
    EXPECT_EQ(emitted, n);
    EXPECT_TRUE(same);
    std::int64_t planned = 0;
    for (const PassGroup& g : groups)
        for (const ShiftPass& s : g.passes) {
            OverlapAddParams q = g.params;
            q.pad_before += s.before;
            planned += overlap_add_plan(q, n).batches;
        }
    EXPECT_EQ(total, planned);
    EXPECT_EQ(batches, planned);

    // Weights must give one per output row.
    groups[1].weights = {1.0};
    pos = 0;
    try {
        overlap_add_stream(3, n, read, groups, [](std::int64_t, const at::Tensor&, const at::Tensor&) {}, hooks());
        FAIL() << "no error";
    } catch (const InvalidInputError& e) {
        EXPECT_NE(std::string(e.what()).find("1 weights for 3 outputs"), std::string::npos) << e.what();
    }
}
