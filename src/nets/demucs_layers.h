#pragma once
// Building blocks of the Demucs networks (demucs_nets.cpp): plain convolutions of any
// stride and dilation, transposed convolutions, group and layer norms, linear layers,
// LSTMs and multi-head attention, each a Layer of its network (weight_set.h) that declares
// its tensors under its name prefix and keeps them prepared on the network's device.
// Activations stay in the package's layout (B x C x [F x] T); the arithmetic is the
// package's, so that outputs agree with it to float rounding.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nets/weight_set.h"

namespace snx::nets::demucs {

using Shape = std::vector<std::int64_t>;

// A group of tensors under one prefix, prepared as contiguous float32 on the device.
class Tensors final : public Layer {
public:
    Tensors(WeightSet& net, std::string prefix, std::vector<std::pair<std::string, Shape>> leaves);
    void prepare(const Prep& p) override;
    const at::Tensor& operator[](std::size_t i) const { return values_[i]; }

private:
    std::vector<std::pair<std::string, Shape>> leaves_;
    std::vector<at::Tensor> values_;
};

// Convolution over the last axis (kernel {k}) or the last two (kernel {kf, kt}).
class Conv {
public:
    Conv(WeightSet& net, const std::string& name, std::int64_t in, std::int64_t out, Shape kernel,
         Shape stride = {}, Shape pad = {}, Shape dilation = {});
    at::Tensor operator()(const at::Tensor& x) const;

private:
    Tensors t_;
    Shape stride_, pad_, dilation_;
};

// Transposed convolution (weight in x out x kernel), no padding.
class ConvTr {
public:
    ConvTr(WeightSet& net, const std::string& name, std::int64_t in, std::int64_t out, Shape kernel, Shape stride);
    at::Tensor operator()(const at::Tensor& x) const;
    const at::Tensor& bias() const { return t_[1]; }

private:
    Tensors t_;
    Shape stride_;
};

// GroupNorm over axis 1 (eps 1e-5).
class GroupNorm {
public:
    GroupNorm(WeightSet& net, const std::string& name, std::int64_t groups, std::int64_t channels);
    at::Tensor operator()(const at::Tensor& x) const;

private:
    Tensors t_;
    std::int64_t groups_;
};

// LayerNorm over the last axis (eps 1e-5).
class LayerNorm {
public:
    LayerNorm(WeightSet& net, const std::string& name, std::int64_t dim);
    at::Tensor operator()(const at::Tensor& x) const;

private:
    Tensors t_;
    std::int64_t dim_;
};

class Linear {
public:
    Linear(WeightSet& net, const std::string& name, std::int64_t in, std::int64_t out, bool bias = true);
    at::Tensor operator()(const at::Tensor& x) const;

private:
    Tensors t_;
    bool bias_;
};

// nn.LSTM (sequence first), `layers` deep, bidirectional; names "<name>.weight_ih_l0"...
class Lstm {
public:
    Lstm(WeightSet& net, const std::string& name, std::int64_t input, std::int64_t hidden, std::int64_t layers);
    // T x B x input -> T x B x 2 hidden.
    at::Tensor operator()(const at::Tensor& x) const;

private:
    std::vector<std::unique_ptr<Tensors>> params_;
    std::int64_t hidden_, layers_;
};

// nn.MultiheadAttention with packed input projections, batch first.
class Attention {
public:
    Attention(WeightSet& net, const std::string& name, std::int64_t dim, std::int64_t heads);
    // q: B x Nq x C, kv: B x Nk x C -> B x Nq x C.
    at::Tensor operator()(const at::Tensor& q, const at::Tensor& kv) const;

private:
    Tensors in_;
    Linear out_;
    std::int64_t dim_, heads_;
};

}  // namespace snx::nets::demucs
