#pragma once
// Layers shared by the MDX-Net networks (ConvTDF and TFC-TDF v3), inference only. Each
// is a Layer of its network (see weight_set.h): constructed with the network, its name
// prefix and its sizes, it declares its tensors; prepare() builds the forms the kernels
// use.
//
// Layout used by the layers: tensors are logically B x C x H x W and held in
// channels-last memory (B, H, W, C), which oneDNN convolutions prefer and which turns
// 1x1 convolutions, kernel-equals-stride transposed convolutions and the frequency-wise
// linear layers into plain matrix products. The networks keep frequency on axis 2 and
// time on axis 3 throughout: where the model works on the swapped (time, frequency)
// layout, the kernels are transposed once at load time instead of swapping activations.

#include <cstdint>
#include <string>

#include <ATen/core/Tensor.h>

#include "nets/weight_set.h"

namespace snx::nets::detail {

enum class NormKind { none, batch, group };
enum class ActKind { relu, gelu, elu };

struct Activation {
    ActKind kind = ActKind::relu;
    double alpha = 1.0;  // elu
    // In place on a tensor the caller owns.
    void apply_(at::Tensor& x) const;
};

// 2-D batch / group / instance normalisation (instance = group with one channel per
// group). Kind none declares nothing and normalises nothing.
struct Norm final : Layer {
    NormKind kind = NormKind::none;
    std::int64_t channels = 0;
    std::int64_t groups = 1;
    at::Tensor weight, bias, mean, var;
    at::Tensor scale, shift;  // batch norm as one affine map per channel

    // A free-standing norm filled in by hand.
    Norm() = default;
    // Declares ".weight", ".bias" and for batch norm ".running_mean", ".running_var"
    // (".num_batches_tracked" allowed), all of `channels` values.
    Norm(WeightSet& net, std::string name, NormKind kind, std::int64_t channels,
         std::int64_t groups = 1);

    void prepare(const Prep& p) override;
    // Returns a new tensor (never modifies x), then the activation in place.
    at::Tensor norm_act(const at::Tensor& x, const Activation* act) const;
};

// Sizes of a 2-D convolution as stored (the weight is out x in x kh x kw).
struct ConvSpec {
    std::int64_t in = 0, out = 0, kh = 1, kw = 1;
    std::int64_t stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
    bool has_bias = false;
    // The model runs on (time, frequency) where we keep (frequency, time): the kernel's
    // spatial axes (and strides, paddings) are swapped at load time.
    bool swap_kernel = false;
};

// 2-D convolution; declares ".weight" and, with a bias, ".bias".
struct Conv final : Layer, ConvSpec {
    at::Tensor weight, bias;  // prepared: conv weight (channels-last) or matmul weight

    Conv(WeightSet& net, std::string name, const ConvSpec& spec);
    // A batch norm that follows the convolution is folded into its weight and bias at
    // preparation (other kinds are left to run on their own).
    void fold(const Norm& norm) { fold_ = &norm; }

    void prepare(const Prep& p) override;
    at::Tensor operator()(const at::Tensor& x) const;
    // target += this(x); for a 1x1 convolution on the CPU the product accumulates into
    // target's memory directly.
    void add_to(const at::Tensor& x, at::Tensor& target) const;

private:
    bool pointwise() const { return kh == 1 && kw == 1 && stride_h == 1 && stride_w == 1; }
    const Norm* fold_ = nullptr;
};

// Sizes of a transposed convolution whose kernel equals its stride (the weight is
// in x out x kh x kw).
struct ConvTransposeSpec {
    std::int64_t in = 0, out = 0, kh = 2, kw = 2;
    bool has_bias = false;
    bool swap_kernel = false;  // as in ConvSpec
};

// Transposed convolution whose kernel equals its stride: a matrix product followed by a
// rearrangement of the result into the upsampled grid. Declares ".weight" (and ".bias").
struct ConvTranspose final : Layer, ConvTransposeSpec {
    at::Tensor weight, bias;  // prepared: in x (kh * kw * out), bias repeated
    at::Tensor channel_bias;  // prepared: the bias once per output channel (or undefined)

    ConvTranspose(WeightSet& net, std::string name, const ConvTransposeSpec& spec);
    // As Conv::fold.
    void fold(const Norm& norm) { fold_ = &norm; }

    void prepare(const Prep& p) override;
    at::Tensor operator()(const at::Tensor& x) const;
    // The same, followed by `extra` along the channels, written into one channels-last
    // buffer (saves the separate concatenation).
    at::Tensor concat(const at::Tensor& x, const at::Tensor& extra) const;
    // act(norm(this(x))) * mul, the norm skipped when it was folded into the weights (a
    // batch norm given to prepare()). On the CPU the normalisation, activation and
    // product are one pass that writes the up-sampled layout directly.
    at::Tensor norm_act_mul(const at::Tensor& x, const Norm& norm, const Activation& act,
                            const at::Tensor& mul) const;

private:
    const Norm* fold_ = nullptr;
};

// Linear layer over axis 2 of B x C x H x W (frequency in our layout); declares
// ".weight" (out x in) and, with a bias, ".bias".
struct FreqLinear final : Layer {
    std::int64_t in = 0, out = 0;
    bool has_bias = false;
    at::Tensor weight, bias;

    FreqLinear(WeightSet& net, std::string name, std::int64_t in, std::int64_t out, bool has_bias);

    void prepare(const Prep& p) override;
    at::Tensor operator()(const at::Tensor& x) const;
    // target += this(x), accumulated in target's memory on the CPU.
    void add_to(const at::Tensor& x, at::Tensor& target) const;
};

// Channels-last copy of x (no copy when already so).
at::Tensor channels_last(const at::Tensor& x);

}  // namespace snx::nets::detail
