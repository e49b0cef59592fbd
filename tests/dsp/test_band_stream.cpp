// The block-by-block pieces of the band codec against their whole-array counterparts:
// equal bit for bit, whatever the block sizes.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "core/constants.h"
#include "dsp/band_stream.h"
#include "dsp/ensemble.h"
#include "dsp/wave_utils.h"

using namespace snx;
using namespace snx::dsp;

namespace {

// Cuts `whole` (time last) into blocks of the given sizes, cycling through them.
std::vector<at::Tensor> blocks_of(const at::Tensor& whole, std::vector<std::int64_t> sizes) {
    std::vector<at::Tensor> out;
    std::size_t i = 0;
    for (std::int64_t pos = 0; pos < whole.size(-1); ++i) {
        const std::int64_t n = std::min(sizes[i % sizes.size()], whole.size(-1) - pos);
        out.push_back(whole.narrow(-1, pos, n).contiguous());
        pos += n;
    }
    return out;
}

}  // namespace

TEST(BandStream, ResamplerGivesTheWholeResampleSampleForSample) {
    at::manual_seed(3);
    const at::Tensor wave = at::randn({2, 30011}, at::kFloat) * 0.3;
    struct Case {
        std::string_view method;
        double sr_in, sr_out;
    };
    for (const Case c : {Case{RESAMPLE_SINC_FASTEST, 44100, 22050}, Case{RESAMPLE_SINC_FASTEST, 22050, 44100},
                         Case{RESAMPLE_KAISER_BEST, 44100, 11025}, Case{RESAMPLE_POLYPHASE, 48000, 44100},
                         Case{RESAMPLE_POLYPHASE, 44100, 44100}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.sr_in) + " -> " + std::to_string(c.sr_out));
        const at::Tensor whole = c.sr_in == c.sr_out ? wave : resample(wave, c.sr_in, c.sr_out, c.method);
        StreamResampler s(c.sr_in, c.sr_out, std::string(c.method), wave.size(1));
        EXPECT_EQ(s.out_length(), whole.size(1));
        std::vector<at::Tensor> parts;
        for (const at::Tensor& b : blocks_of(wave, {1, 7000, 333, 65536})) parts.push_back(s.push(b));
        parts.push_back(s.finish());
        EXPECT_TRUE(at::equal(at::cat(parts, 1), whole));
    }
}

TEST(BandStream, ArtifactMergeMatchesTheWholeMaskAcrossRunsAndGaps) {
    // Frames loud (every cell above the threshold) in runs of many lengths: shorter than
    // min_range, just long enough, following the previous run within fade frames (its start
    // moves back over the earlier run), at frame 0, at the last frame, and one run spanning
    // more than any block; and a mask with no loud frame (left as it is).
    const std::int64_t F = 1200;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs{{0, 70},     {75, 100},  {104, 200}, {230, 294},
                                                            {296, 361},  {400, 420}, {450, 1000}, {1010, 1199}};
    at::manual_seed(5);
    at::Tensor mask = at::rand({2, 9, F}) * 0.05f;
    for (auto [s, e] : runs) mask.narrow(2, s, e - s + 1).add_(0.3f);
    for (double thres : {0.2, 0.5}) {
        SCOPED_TRACE(thres);
        at::Tensor whole = mask.clone();
        merge_artifacts(whole, thres);
        EXPECT_EQ(at::equal(whole, mask), thres > 0.4);  // 0.5: no frame is loud
        for (const std::vector<std::int64_t>& sizes :
             {std::vector<std::int64_t>{1}, std::vector<std::int64_t>{37, 5, 260}, std::vector<std::int64_t>{F}}) {
            ArtifactMerger m(F, thres);
            std::vector<at::Tensor> out;
            for (const at::Tensor& b : blocks_of(mask, sizes)) {
                m.push(b.clone());
                if (m.ready() > 0) out.push_back(m.pop(m.ready()));
            }
            m.finish();
            if (m.ready() > 0) out.push_back(m.pop(m.ready()));
            EXPECT_TRUE(at::equal(at::cat(out, 2), whole)) << "blocks of " << sizes[0];
        }
    }
}
