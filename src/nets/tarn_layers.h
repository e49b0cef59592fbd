#pragma once
// Layers of the band-split (Tarn) networks, inference only. Each is a Layer of its network
// (see weight_set.h): built with the network, its member path in the weight file and its
// sizes, it declares its tensors; prepare() folds batch norms into the preceding
// convolution and lays the weights out for the CPU kernels (nets/tarn_kernels.h).
//
// Activations are logically B x C x H x W (frequency rows H, time frames W) and held in
// channels-last memory; layers return channels-last tensors.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nets/weight_set.h"

namespace snx::nets::detail {

enum class TarnAct { relu, leaky_relu, none };

// One input of a convolution whose inputs are joined on channels: a tensor (logically
// B x C x H x W), seen from column `col_offset` on over `width` columns (-1: all), or with
// `upsample` the tensor bilinearly up-sampled 2x (corners aligned), never built in full.
struct ConvPart {
    at::Tensor t;
    std::int64_t col_offset = 0;
    std::int64_t width = -1;
    bool upsample = false;
};

struct TarnConvSpec {
    std::int64_t nin = 0, nout = 0, k = 3, stride = 1;
    std::int64_t pad_h = 1, pad_w = 1, dil_h = 1, dil_w = 1;
    TarnAct act = TarnAct::relu;
};

// Convolution (no bias) + 2-D batch norm + activation: `<name>.conv.0`, `<name>.conv.1`.
class ConvBNAct : public Layer {
public:
    ConvBNAct(WeightSet& net, std::string name, const TarnConvSpec& spec);
    void prepare(const Prep& p) override;

    at::Tensor operator()(const at::Tensor& x) const { return run({{x}}); }
    // The convolution of the parts joined on channels (in order); returns a channels-last
    // tensor. `act` replaces the layer's activation (TarnAct::none: bias only).
    at::Tensor run(const std::vector<ConvPart>& parts) const { return run(parts, spec.act); }
    at::Tensor run(const std::vector<ConvPart>& parts, TarnAct act) const;

    TarnConvSpec spec;
    at::Tensor weight, bias;  // prepared: batch norm folded in; (k*k*nin) x nout, rows (ky, kx, channel)

protected:
    // Folds the batch norm into the weights (CPU, float32, in the layout above).
    std::pair<at::Tensor, at::Tensor> folded(const Prep& p) const;
};

// The 1x1 bottleneck of a pyramid pooling module, split by branch when prepared: the
// pooled branch's rows apart (its input is one row, repeated), and the rows of branches
// that repeat one block summed, so such a block runs once.
class AsppBottleneck final : public ConvBNAct {
public:
    AsppBottleneck(WeightSet& net, std::string name, std::int64_t branch_width, std::vector<std::int64_t> repeats,
                   std::int64_t nout);
    void prepare(const Prep& p) override;
    // act(rest(parts) + pooled share), parts: the non-pooled branches in order (each block
    // once); pooled: the pooled branch, B x width x 1 x W.
    at::Tensor join(const std::vector<ConvPart>& parts, const at::Tensor& pooled) const;

    std::int64_t branch_width;
    std::vector<std::int64_t> repeats;  // per branch after the pooled one
    at::Tensor pooled_weight;           // width x nout
};

// Depthwise convolution + pointwise 1x1 convolution + batch norm + activation:
// `<name>.conv.0`, `.conv.1`, `.conv.2`.
class SeparableConvBNAct final : public Layer {
public:
    SeparableConvBNAct(WeightSet& net, std::string name, std::int64_t channels, std::int64_t dilation);
    void prepare(const Prep& p) override;
    at::Tensor operator()(const at::Tensor& x) const;

    std::int64_t channels, dilation, k = 3;
    at::Tensor depthwise;    // (k*k) x channels
    at::Tensor point, bias;  // channels x channels (batch norm folded), channels
};

// The tensors of a separable block that the file carries under a second name but that are
// not computed with (the legacy pyramid's `conv6` beside `conv7`): checked and read, then
// dropped.
class SupersededSeparable final : public Layer {
public:
    SupersededSeparable(WeightSet& net, std::string name, std::int64_t channels);
    void prepare(const Prep& p) override;
};

// A plain convolution head (`out`, `aux1_out`, ...). The networks define no bias for it; a
// file that carries one is accepted and its bias used. Heads that are not evaluated (the
// auxiliary ones) are read and dropped.
class Head final : public Layer {
public:
    Head(WeightSet& net, std::string name, std::int64_t in, std::int64_t out, std::int64_t k, bool evaluated);
    void prepare(const Prep& p) override;
    at::Tensor operator()(const at::Tensor& x) const;

    std::int64_t in, out, k;
    bool evaluated;
    at::Tensor weight, bias;
};

// The LSTM and the dense layer of an LSTM module (`<name>.lstm`, `<name>.dense.0/1`): a
// bidirectional LSTM over time of each frame's column, then dense + batch norm + ReLU back
// to the column height.
class LstmDense final : public Layer {
public:
    LstmDense(WeightSet& net, std::string name, std::int64_t nin_lstm, std::int64_t nout_lstm);
    void prepare(const Prep& p) override;
    // seq: T x N x nin_lstm -> (T*N) x nin_lstm.
    at::Tensor operator()(const at::Tensor& seq) const;

    std::int64_t nin_lstm, nout_lstm;
    std::vector<at::Tensor> lstm_params;      // other devices: w_ih, w_hh, b_ih, b_hh, then reverse
    at::Tensor ih_t, gate_bias;               // both directions' input weights (nin x 8h), biases
    at::Tensor hh_t_forward, hh_t_reverse;    // recurrent weights transposed (h x 4h)
    at::Tensor dense_w, dense_b;              // nout_lstm x nin_lstm (batch norm folded), nin_lstm
};

// B x C x H x W (any layout) as channels-last memory (no copy when already so).
at::Tensor to_channels_last(const at::Tensor& x);

// Joins two tensors along frequency (axis 2) into channels-last memory.
at::Tensor concat_freq(const at::Tensor& a, const at::Tensor& b);

// Bilinear 2x up-sampling with corners aligned, channels-last.
at::Tensor upsample2x(const at::Tensor& x);

}  // namespace snx::nets::detail
