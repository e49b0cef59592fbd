/*
 * Builds and runs the two cascaded band-split mask networks. Each constructor checks its widths
 * and FFT size, then an Impl loads every layer into the owning WeightSet under its dotted
 * parameter name, in the order the members are declared. A forward pass crops the input to max_bin
 * rows and converts it to float channels-last. It runs the low and high halves of the frequency
 * axis through separate U-Nets, then feeds their outputs, joined with the input, into later
 * full-band stages. The last head's logits become a sigmoid mask padded back to max_bin + 1 rows,
 * and predict_mask drops offset frames at each end of the time axis.
 */
#include "nets/tarn_nets.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "core/errors.h"
#include "nets/mdx_kernels.h"
#include "nets/tarn_layers.h"

namespace snx::nets {

using namespace detail;

namespace {

// Joins a prefix and a name with a dot, and gives the bare name for an empty prefix: ("", "enc1")
// gives "enc1", and ("stg1", "enc1") gives "stg1.enc1".
std::string member(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// Padding and dilation are 1 on both axes, so stride 1 keeps height and width, and stride 2 halves
// them (rounding up).
TarnConvSpec conv3(std::int64_t nin, std::int64_t nout, std::int64_t stride = 1, TarnAct act = TarnAct::relu) {
    return {nin, nout, 3, stride, 1, 1, 1, 1, act};
}

// No padding, so only the channel count changes.
TarnConvSpec conv1x1(std::int64_t nin, std::int64_t nout) { return {nin, nout, 1, 1, 0, 0, 1, 1, TarnAct::relu}; }

// The skip tensor as a convolution input cut to the centre `width` columns.
ConvPart skip_of(const at::Tensor& skip, std::int64_t width) {
    // The skip must be at least as wide as the decoder tensor it is joined to.
    if (skip.size(3) < width) throw InvalidInputError("h1_shape[3] must be greater than h2_shape[3]");
    // The start offset centres the cut: a 34-column skip joined to 32 columns starts at column 1.
    return {skip, (skip.size(3) - width) / 2, width};
}

// Decoder: 2x bilinear up-sampling of every part of x, joined on channels with the skip
// tensor cut to the up-sampled width, then the convolution.
at::Tensor decode(const ConvBNAct& conv, const std::vector<at::Tensor>& x, const at::Tensor& skip) {
    std::vector<ConvPart> parts;
    // Every decoder part is flagged for up-sampling, and the skip is appended after them, so its
    // channels follow theirs.
    for (const auto& t : x) parts.push_back({t, 0, -1, /*upsample=*/true});
    // The skip is cut to twice the first part's width, which is the width after 2x up-sampling: a
    // 16-column input takes the 32 centre columns of the skip.
    parts.push_back(skip_of(skip, 2 * x.front().size(3)));
    return conv.run(parts);
}

// sigmoid(mask logits), the top row repeated up to `rows` rows; contiguous N x C x rows x T.
at::Tensor finish_mask(const at::Tensor& logits, std::int64_t rows) {
    at::Tensor m = at::sigmoid(logits).contiguous();
    const std::int64_t have = m.size(2);
    // When the head already yields every row, the mask is returned without a copy.
    if (have == rows) return m;
    // Rows from `have` onward repeat the last computed row: with have = 1024 and rows = 1025, row
    // 1024 copies row 1023.
    at::Tensor out = at::empty({m.size(0), m.size(1), rows, m.size(3)}, m.options());
    out.narrow(2, 0, have).copy_(m);
    out.narrow(2, have, rows - have)
        .copy_(m.narrow(2, have - 1, 1).expand({m.size(0), m.size(1), rows - have, m.size(3)}));
    return out;
}

void check_input(const at::Tensor& x, std::int64_t channels, std::int64_t max_bin, std::int64_t output_bin) {
    // The input must be defined and 4-D, with the given channels and between max_bin and
    // output_bin rows; forward later narrows it to the first max_bin rows.
    if (!x.defined() || x.dim() != 4 || x.size(1) != channels || x.size(2) < max_bin || x.size(2) > output_bin)
        throw InvalidInputError("expected a window of N x " + std::to_string(channels) + " x " +
                                std::to_string(output_bin) + " x T magnitudes");
}

// ---- legacy U-Net (BaseASPPNet) ------------------------------------------------------------

struct LegacyUNet {
    // 4 stages, or 5 for arch 129605; each stage halves both axes once through its stride-2 conv2.
    std::int64_t stages;
    std::deque<ConvBNAct> enc_conv1, enc_conv2;  // enc1 .. enc4 (enc5)
    ConvBNAct pooled, conv2;                     // aspp.conv1.1, aspp.conv2
    std::deque<SeparableConvBNAct> dilated;      // aspp.conv3 .. conv5, and conv6 or conv7
    std::optional<SupersededSeparable> conv6;    // a seven-branch pyramid's conv6
    std::optional<AsppBottleneck> bottleneck;
    std::deque<ConvBNAct> dec;                   // dec5 (five stages) .. dec1

    // Widths double per stage, so with ch = 16 and four stages the encoder yields 16, 32, 64 and
    // 128 channels, and the pyramid works on 128.
    LegacyUNet(WeightSet& net, const std::string& p, std::int64_t arch, std::int64_t nin, std::int64_t ch)
        : stages(arch == 129605 ? 5 : 4),
          pooled(net, member(p, "aspp.conv1.1"), conv1x1(ch << (stages - 1), ch << (stages - 1))),
          conv2(net, member(p, "aspp.conv2"), conv1x1(ch << (stages - 1), ch << (stages - 1))) {
        // The pooled and 1x1 branches are declared first above; the file's order does not
        // matter for loading.
        std::int64_t in = nin;
        for (std::int64_t i = 0; i < stages; ++i) {
            const std::int64_t out = ch << i;
            const std::string e = member(p, "enc" + std::to_string(i + 1));
            // conv1 keeps the size and changes the channels; conv2 keeps the channels and halves
            // the size.
            enc_conv1.emplace_back(net, e + ".conv1", conv3(in, out, 1, TarnAct::leaky_relu));
            enc_conv2.emplace_back(net, e + ".conv2", conv3(out, out, 2, TarnAct::leaky_relu));
            in = out;
        }
        const std::int64_t width = in;  // 8ch, or 16ch with five stages
        const std::string a = member(p, "aspp");
        // One repeat count per feature after the pooled one (conv2, then each dilated branch); it
        // is passed to the bottleneck together with the feature list.
        std::vector<std::int64_t> repeats{1};  // conv2
        for (std::int64_t d : {4, 8, 16}) {
            // Dilations 4, 8 and 16 become aspp.conv3, conv4 and conv5; the suffix comes from the
            // deque's size before insertion.
            dilated.emplace_back(net, a + ".conv" + std::to_string(dilated.size() + 3), width, d);
            repeats.push_back(1);
        }
        if (arch == 129605) {
            // A sixth branch with dilation 16 for the five-stage network.
            dilated.emplace_back(net, a + ".conv6", width, 16);
            repeats.push_back(1);
        } else if (arch == 537238 || arch == 537227 || arch == 33966) {
            // conv6 and conv7 are one block under two names: the tensors stored under conv7,
            // loaded last, are in force for both branches.
            conv6.emplace(net, a + ".conv6", width);
            dilated.emplace_back(net, a + ".conv7", width, 16);
            // The conv7 feature counts twice in the bottleneck's repeats.
            repeats.push_back(2);
        }
        // The bottleneck outputs 2 * width channels, which is the first decoder's up-sampled input
        // width.
        bottleneck.emplace(net, a + ".bottleneck.0", width, repeats, 2 * width);
        std::int64_t up = 2 * width;
        // Each decoder joins the running width with its encoder's skip and outputs the skip width;
        // for ch = 16 and four stages: dec4 256+128->128, dec3 128+64->64, dec2 64+32->32, dec1
        // 32+16->16.
        for (std::int64_t i = stages; i >= 1; --i) {
            const std::int64_t skip = ch << (i - 1);
            dec.emplace_back(net, member(p, "dec" + std::to_string(i)) + ".conv", conv3(up + skip, skip));
            up = skip;
        }
    }

    at::Tensor operator()(const std::vector<ConvPart>& x) const {
        std::vector<at::Tensor> skips;
        at::Tensor h;
        for (std::int64_t i = 0; i < stages; ++i) {
            // The first stage reads the caller's parts directly, and later stages read the
            // previous stage's half-size output.
            at::Tensor skip = h.defined() ? enc_conv1[i](h) : enc_conv1[i].run(x);
            h = enc_conv2[i](skip);
            // The stride-1 output is kept as the skip before conv2 halves it.
            skips.push_back(std::move(skip));
        }
        // Pyramid pooling on the deepest level.
        at::Tensor f1 = pooled(h.mean(2, /*keepdim=*/true));
        std::vector<ConvPart> feats{{conv2(h)}};
        for (const auto& d : dilated) feats.push_back({d(h)});
        h = bottleneck->join(feats, f1);
        feats.clear();
        // Decoders run deepest first, and skips are popped from the back, so each dec_i meets
        // enc_i's skip.
        for (const auto& d : dec) {
            h = decode(d, {h}, skips.back());
            skips.pop_back();
        }
        return h;
    }
};

// ---- newer U-Net (BaseNet) -------------------------------------------------------------------

struct NewUNet {
    ConvBNAct enc1;
    std::deque<ConvBNAct> enc_conv1, enc_conv2;  // enc2 .. enc5
    ConvBNAct pooled, conv2;
    std::deque<ConvBNAct> dilated;               // aspp.conv3 .. conv5
    AsppBottleneck bottleneck;
    ConvBNAct dec4, dec3, dec2;
    ConvBNAct lstm_conv;
    LstmDense lstm;
    ConvBNAct dec1;

    // Encoder widths are nout times 1, 2, 4, 6 and 8. Each decoder's input is its up-sampled width
    // plus the skip: dec4 takes 8+6 = 14 nout and outputs 6 nout. dec1 takes 2 nout, the one LSTM
    // channel and nout.
    NewUNet(WeightSet& net, const std::string& p, std::int64_t nin, std::int64_t nout, std::int64_t nin_lstm,
            std::int64_t nout_lstm)
        : enc1(net, member(p, "enc1"), conv3(nin, nout)),
          pooled(net, member(p, "aspp.conv1.1"), conv1x1(8 * nout, 8 * nout)),
          conv2(net, member(p, "aspp.conv2"), conv1x1(8 * nout, 8 * nout)),
          bottleneck(net, member(p, "aspp.bottleneck"), 8 * nout, {1, 1, 1, 1}, 8 * nout),
          dec4(net, member(p, "dec4.conv1"), conv3(nout * 14, nout * 6)),
          dec3(net, member(p, "dec3.conv1"), conv3(nout * 10, nout * 4)),
          dec2(net, member(p, "dec2.conv1"), conv3(nout * 6, nout * 2)),
          lstm_conv(net, member(p, "lstm_dec2.conv"), conv1x1(nout * 2, 1)),
          lstm(net, member(p, "lstm_dec2"), nin_lstm, nout_lstm),
          dec1(net, member(p, "dec1.conv1"), conv3(nout * 3 + 1, nout)) {
        const std::int64_t widths[5] = {1, 2, 4, 6, 8};
        // enc2..enc5 put the stride-2 convolution first, then a stride-1 one.
        for (int i = 1; i < 5; ++i) {
            const std::string e = member(p, "enc" + std::to_string(i + 1));
            const std::int64_t a = nout * widths[i - 1], b = nout * widths[i];
            enc_conv1.emplace_back(net, e + ".conv1", conv3(a, b, 2, TarnAct::leaky_relu));
            enc_conv2.emplace_back(net, e + ".conv2", conv3(b, b, 1, TarnAct::leaky_relu));
        }
        // Dilations (frequency, time), used as padding too.
        const std::int64_t dil[3][2] = {{4, 2}, {8, 4}, {12, 6}};
        // Padding equal to the dilation keeps each 3x3 output the size of e5.
        for (int i = 0; i < 3; ++i)
            dilated.emplace_back(net, member(p, "aspp.conv" + std::to_string(i + 3)),
                                 TarnConvSpec{8 * nout, 8 * nout, 3, 1, dil[i][0], dil[i][1], dil[i][0], dil[i][1],
                                              TarnAct::relu});
    }

    // The LSTM branch on the decoder's output at half height: N x 1 x F x T.
    at::Tensor lstm_branch(const at::Tensor& h) const {
        const std::int64_t n = h.size(0), f = h.size(2), t = h.size(3);
        // The LSTM's width is fixed at load, so the rows at dec2's half height must match: n_fft /
        // 8 for a band of n_fft / 4 rows, and n_fft / 4 for the full band.
        if (f != lstm.nin_lstm)
            throw InvalidInputError(lstm.name + " expects " + std::to_string(lstm.nin_lstm) + " frequency rows, got " +
                                    std::to_string(f));
        at::Tensor c = lstm_conv(h);                                       // n x 1 x f x t
        // The time axis becomes the LSTM's sequence axis, and the frequency rows become the
        // features of each step.
        at::Tensor seq = c.select(1, 0).permute({2, 0, 1}).contiguous();   // t x n x f: time is the sequence
        at::Tensor dense = lstm(seq);                                      // (t*n) x f
        // (t, n, f) -> n x 1 x f x t, held as (n, f, t): channels-last for one channel.
        return dense.view({t, n, f}).permute({1, 2, 0}).contiguous().unsqueeze(1);
    }

    at::Tensor operator()(const std::vector<ConvPart>& x) const {
        at::Tensor e1 = enc1.run(x);
        std::vector<at::Tensor> e{e1};
        // e holds the outputs of enc1..enc5, each stage feeding on the previous one.
        for (std::size_t i = 0; i < enc_conv1.size(); ++i) e.push_back(enc_conv2[i](enc_conv1[i](e.back())));
        const at::Tensor& e5 = e[4];
        at::Tensor f1 = pooled(e5.mean(2, /*keepdim=*/true));
        std::vector<ConvPart> feats{{conv2(e5)}};
        for (const auto& d : dilated) feats.push_back({d(e5)});
        at::Tensor h = bottleneck.join(feats, f1);
        feats.clear();
        // Popping e5 and later resizing e to one entry drops encoder outputs once their decoder
        // has used them; e1 stays held for dec1.
        e.pop_back();
        h = decode(dec4, {h}, e[3]);
        h = decode(dec3, {h}, e[2]);
        h = decode(dec2, {h}, e[1]);
        e.resize(1);
        // The LSTM output is up-sampled along with dec2's output, so both parts reach e1's height.
        return decode(dec1, {h, lstm_branch(h)}, e1);
    }
};

}  // namespace

// ---- capacity tables ---------------------------------------------------------------------------

TarnCapacity legacy_capacity(std::int64_t nn_architecture) {
    // Every legacy size scales one table by ch. With ch = 32, each band takes 2 channels and gives
    // 32. stg2_bridge takes 34 (2 + 32) and gives 16. stg3_bridge takes 66 (2 + 32 + 32) and gives
    // 32, and the head reads 64.
    auto table = [](std::int64_t ch) {
        TarnCapacity c;
        c.stg1_low_band_net = c.stg1_high_band_net = {2, ch};
        c.stg2_bridge = {ch + 2, ch / 2, 1, 1, 0};
        c.stg2_full_band_net = {ch / 2, ch};
        c.stg3_bridge = {2 * ch + 2, ch, 1, 1, 0};
        c.stg3_full_band_net = {ch, 2 * ch};
        c.out = {2 * ch, 2, 1};
        c.aux1_out = c.aux2_out = {ch, 2, 1};
        return c;
    };
    switch (nn_architecture) {
        case 31191:
        case 33966:
        case 129605: return table(16);
        case 123821:
        case 123812: return table(32);
        case 537238:
        case 537227: return table(64);
        default:
            throw InvalidInputError("no legacy band-split network of size " + std::to_string(nn_architecture));
    }
}

// offset_ is the number of frames predict_mask trims at each end of the time axis.
TarnNet::TarnNet(std::string family, std::int64_t n_fft, std::int64_t offset)
    : WeightSet(std::move(family)), n_fft_(n_fft), offset_(offset) {}

TarnNet::~TarnNet() = default;

// ---- legacy ------------------------------------------------------------------------------------

struct CascadedASPPNet::Impl {
    std::int64_t max_bin;
    TarnCapacity cap;
    LegacyUNet stg1_low, stg1_high;
    ConvBNAct stg2_bridge;
    LegacyUNet stg2_full;
    ConvBNAct stg3_bridge;
    LegacyUNet stg3_full;
    Head out, aux1_out, aux2_out;

    // Each bridge row gives the kernel size and stride, and one padding used on both axes;
    // dilation is 1.
    static TarnConvSpec bridge(const std::array<std::int64_t, 5>& r) {
        return {r[0], r[1], r[2], r[3], r[4], r[4], 1, 1, TarnAct::relu};
    }

    // max_bin leaves out the top row of the n_fft / 2 + 1; finish_mask adds it back.
    Impl(WeightSet& net, std::int64_t n_fft, const TarnCapacity& c, std::int64_t arch)
        : max_bin(n_fft / 2),
          cap(c),
          stg1_low(net, "stg1_low_band_net", arch, c.stg1_low_band_net[0], c.stg1_low_band_net[1]),
          stg1_high(net, "stg1_high_band_net", arch, c.stg1_high_band_net[0], c.stg1_high_band_net[1]),
          stg2_bridge(net, "stg2_bridge", bridge(c.stg2_bridge)),
          stg2_full(net, "stg2_full_band_net", arch, c.stg2_full_band_net[0], c.stg2_full_band_net[1]),
          stg3_bridge(net, "stg3_bridge", bridge(c.stg3_bridge)),
          stg3_full(net, "stg3_full_band_net", arch, c.stg3_full_band_net[0], c.stg3_full_band_net[1]),
          out(net, "out", c.out[0], c.out[1], c.out[2], /*evaluated=*/true),
          aux1_out(net, "aux1_out", c.aux1_out[0], c.aux1_out[1], c.aux1_out[2], /*evaluated=*/false),
          aux2_out(net, "aux2_out", c.aux2_out[0], c.aux2_out[1], c.aux2_out[2], /*evaluated=*/false) {}

    at::Tensor forward(const at::Tensor& input) const {
        at::Tensor x = to_channels_last(input.narrow(2, 0, max_bin).to(at::kFloat));
        const std::int64_t bandw = max_bin / 2;
        // The two bands' outputs are joined back along frequency into one full-height tensor.
        at::Tensor aux1 = concat_freq(stg1_low({{x.narrow(2, 0, bandw)}}), stg1_high({{x.narrow(2, bandw, max_bin - bandw)}}));
        at::Tensor aux2 = stg2_full({{stg2_bridge.run({{x}, {aux1}})}});
        // The bridges concatenate the input with the earlier outputs on channels, in the order
        // whose widths the constructor checks.
        at::Tensor h = stg3_full({{stg3_bridge.run({{x}, {aux1}, {aux2}})}});
        // The intermediate outputs are released before the head runs.
        aux1.reset();
        aux2.reset();
        return finish_mask(out(h), max_bin + 1);
    }
};

CascadedASPPNet::CascadedASPPNet(std::int64_t n_fft, const TarnCapacity& c, std::int64_t nn_architecture)
    : TarnNet("CascadedASPPNet", n_fft, 128), nn_architecture_(nn_architecture) {
    // The bridges join the input with the earlier stages' outputs; the widths must chain.
    const std::int64_t x_ch = c.stg1_low_band_net[0];
    // With the ch = 16 table: stg2_bridge takes 18 = 2 + 16, stg3_bridge takes 34 = 2 + 16 + 16,
    // and stg2_full reads the 8 channels stg2_bridge outputs.
    if (c.stg1_high_band_net != c.stg1_low_band_net || c.stg2_bridge[0] != x_ch + c.stg1_low_band_net[1] ||
        c.stg3_bridge[0] != x_ch + c.stg1_low_band_net[1] + c.stg2_full_band_net[1] ||
        c.stg2_full_band_net[0] != c.stg2_bridge[1] || c.stg3_full_band_net[0] != c.stg3_bridge[1] ||
        c.out[0] != c.stg3_full_band_net[1])
        throw InvalidInputError("the capacity table's widths do not chain");
    // Each band has n_fft / 4 rows, and frame_multiple must divide them: n_fft = 2048 gives 512
    // rows, which divides by 16 and by 32.
    if (n_fft < 2 || (n_fft / 4) % frame_multiple() != 0)
        throw InvalidInputError("FFT size " + std::to_string(n_fft) + " does not halve cleanly " +
                                std::to_string(frame_multiple()) + " times per band");
    // Layers are loaded only after every width and size check has passed.
    impl_ = std::make_unique<Impl>(*this, n_fft, c, nn_architecture);
}

CascadedASPPNet::~CascadedASPPNet() = default;

// Five stride-2 stages give 2^5 = 32; four give 16.
std::int64_t CascadedASPPNet::frame_multiple() const { return nn_architecture_ == 129605 ? 32 : 16; }

at::Tensor CascadedASPPNet::forward(const at::Tensor& x) const {
    ForwardPass pass = begin_forward("forward");
    // float throughout: these networks amplify small changes of their operands (rounding only
    // the weights of the small test networks to bfloat16 in python3-torch already moves their
    // masks to 16-42 dB of the float ones, and bfloat16 operands to 15-40 dB), and bfloat16
    // products gained nothing in speed on a whole run
    detail::FloatPrecisionScope in_float;
    // The channel count expected is the first table row's input width.
    check_input(x, impl_->cap.stg1_low_band_net[0], max_bin(), output_bin());
    return impl_->forward(x);
}

at::Tensor CascadedASPPNet::predict_mask(const at::Tensor& x) const {
    at::Tensor mask = forward(x);
    // With T = 512 and offset 128, frames 128..383 are kept. When T <= 256, keep is 0 and the
    // start is clamped to T, giving an empty time axis instead of an error.
    const std::int64_t keep = std::max<std::int64_t>(mask.size(3) - 2 * offset_, 0);
    return mask.narrow(3, std::min(offset_, mask.size(3)), keep);
}

std::unique_ptr<CascadedASPPNet> determine_model_capacity(std::int64_t n_fft_bins, std::int64_t nn_architecture) {
    return std::make_unique<CascadedASPPNet>(n_fft_bins, legacy_capacity(nn_architecture), nn_architecture);
}

// ---- newer ---------------------------------------------------------------------------------------

struct CascadedNet::Impl {
    std::int64_t max_bin;
    NewUNet stg1_low;
    ConvBNAct stg1_low_tail;
    NewUNet stg1_high, stg2_low;
    ConvBNAct stg2_low_tail;
    NewUNet stg2_high, stg3_full;
    Head out, aux_out;

    // nout sets every width. Stage 1 low works at nout / 2, and its 1x1 tail narrows to nout / 4.
    // Stage 2 adds the 2 input channels, and stage 3 takes 2 + nout / 4 + nout / 2. With nout = 32
    // these are 10 and 26.
    Impl(WeightSet& net, std::int64_t n_fft, std::int64_t nout, std::int64_t nout_lstm)
        : max_bin(n_fft / 2),
          stg1_low(net, "stg1_low_band_net.0", 2, nout / 2, n_fft / 8, nout_lstm),
          stg1_low_tail(net, "stg1_low_band_net.1", conv1x1(nout / 2, nout / 4)),
          stg1_high(net, "stg1_high_band_net", 2, nout / 4, n_fft / 8, nout_lstm / 2),
          stg2_low(net, "stg2_low_band_net.0", nout / 4 + 2, nout, n_fft / 8, nout_lstm),
          stg2_low_tail(net, "stg2_low_band_net.1", conv1x1(nout, nout / 2)),
          stg2_high(net, "stg2_high_band_net", nout / 4 + 2, nout / 2, n_fft / 8, nout_lstm / 2),
          stg3_full(net, "stg3_full_band_net", 3 * nout / 4 + 2, nout, n_fft / 4, nout_lstm),
          out(net, "out", nout, 2, 1, /*evaluated=*/true),
          aux_out(net, "aux_out", 3 * nout / 4, 2, 1, /*evaluated=*/false) {}

    at::Tensor forward(const at::Tensor& input) const {
        at::Tensor x = to_channels_last(input.narrow(2, 0, max_bin).to(at::kFloat));
        const std::int64_t bandw = max_bin / 2;
        at::Tensor l1_in = x.narrow(2, 0, bandw), h1_in = x.narrow(2, bandw, max_bin - bandw);
        at::Tensor l1 = stg1_low_tail(stg1_low({{l1_in}}));
        at::Tensor h1 = stg1_high({{h1_in}});
        // Stage 2 of each band reads that same band's input again, next to its stage-1 output.
        at::Tensor l2 = stg2_low_tail(stg2_low({{l1_in}, {l1}}));
        at::Tensor h2 = stg2_high({{h1_in}, {h1}});
        at::Tensor aux1 = concat_freq(l1, h1), aux2 = concat_freq(l2, h2);
        l1.reset(), h1.reset(), l2.reset(), h2.reset();
        // Stage 3 joins the full input with both stages' full-height outputs on channels.
        return finish_mask(out(stg3_full({{x}, {aux1}, {aux2}})), max_bin + 1);
    }
};

namespace {

// 218409 replaces the requested nout with 64.
std::int64_t arch_nout(std::int64_t nn_arch_size, std::int64_t nout) { return nn_arch_size == 218409 ? 64 : nout; }

}  // namespace

CascadedNet::CascadedNet(std::int64_t n_fft, std::int64_t nn_arch_size, std::int64_t nout, std::int64_t nout_lstm)
    : TarnNet("CascadedNet", n_fft, 64), nout_(arch_nout(nn_arch_size, nout)), nout_lstm_(nout_lstm) {
    // Below 4, nout / 4 would be 0 channels.
    if (nout_ < 4 || nout_lstm_ < 4)
        throw InvalidInputError("band-split network widths " + std::to_string(nout_) + "/" +
                                std::to_string(nout_lstm_) + " are too small");
    // The last stage's input joins the input with both earlier stages' outputs.
    if (2 + nout_ / 4 + nout_ / 2 != 3 * nout_ / 4 + 2)
        throw InvalidInputError("band-split width nout " + std::to_string(nout_) +
                                " does not split into the stages' channels");
    // Each band has n_fft / 4 rows, which must halve cleanly four times.
    if (n_fft < 2 || (n_fft / 4) % frame_multiple() != 0)
        throw InvalidInputError("FFT size " + std::to_string(n_fft) + " does not halve cleanly " +
                                std::to_string(frame_multiple()) + " times per band");
    impl_ = std::make_unique<Impl>(*this, n_fft, nout_, nout_lstm_);
}

CascadedNet::~CascadedNet() = default;

at::Tensor CascadedNet::forward(const at::Tensor& x) const {
    ForwardPass pass = begin_forward("forward");
    // float throughout: these networks amplify small changes of their operands (rounding only
    // the weights of the small test networks to bfloat16 in python3-torch already moves their
    // masks to 16-42 dB of the float ones, and bfloat16 operands to 15-40 dB), and bfloat16
    // products gained nothing in speed on a whole run
    detail::FloatPrecisionScope in_float;
    check_input(x, 2, max_bin(), output_bin());
    return impl_->forward(x);
}

at::Tensor CascadedNet::predict_mask(const at::Tensor& x) const {
    // Checked before the forward pass, so a too-short window fails before any layer runs; with
    // offset 64, T must exceed 128.
    if (x.defined() && x.dim() == 4 && x.size(3) <= 2 * offset_)
        throw InvalidInputError("a window of " + std::to_string(x.size(3)) + " frames leaves no frame after " +
                                std::to_string(offset_) + " frames are cut at both ends");
    at::Tensor mask = forward(x);
    return mask.narrow(3, offset_, mask.size(3) - 2 * offset_);
}

at::Tensor CascadedNet::predict(const at::Tensor& x) const {
    at::Tensor mask = predict_mask(x);
    ForwardPass pass = begin_forward("predict");
    // The input is cropped from offset_ to the mask's length, so mask and input line up frame for
    // frame.
    return mask * x.narrow(3, offset_, mask.size(3)).narrow(2, 0, mask.size(2));
}

}  // namespace snx::nets
