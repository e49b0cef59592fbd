#pragma once
// Building blocks shared by the MDX-Net networks (ConvTDF and TFC-TDF v3): a strict
// parameter table and inference-only layers.
//
// Layout used by the layers: tensors are logically B x C x H x W and held in
// channels-last memory (B, H, W, C), which oneDNN convolutions prefer and which turns
// 1x1 convolutions, kernel-equals-stride transposed convolutions and the frequency-wise
// linear layers into plain matrix products. The networks keep frequency on axis 2 and
// time on axis 3 throughout: where the model works on the swapped (time, frequency)
// layout, the kernels are transposed once at load time instead of swapping activations.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx::nets::detail {

using NamedTensors = std::vector<std::pair<std::string, at::Tensor>>;

// The parameters a network expects, by name and shape, and the tensors loaded for them.
class ParamTable {
public:
    // A tensor the weight file must hold with exactly this shape.
    void expect(const std::string& name, std::vector<std::int64_t> shape);
    // A tensor the weight file may hold (stored extras); checked for shape when present.
    void allow(const std::string& name, std::vector<std::int64_t> shape);

    // Strict load: every expected name present with its shape, no other names. Throws
    // ModelFileError naming `source` and the offending parameter. Tensors are stored as
    // 32-bit float on the CPU.
    void load(const NamedTensors& weights, const std::string& source);
    bool loaded() const { return loaded_; }
    // Drops the loaded tensors once the network holds its prepared copies.
    void release();

    // A loaded tensor (float32, on the CPU).
    const at::Tensor& get(const std::string& name) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string name;
        std::vector<std::int64_t> shape;
        bool required = true;
        at::Tensor value;
    };
    std::vector<Entry> entries_;
    bool loaded_ = false;
};

// Where weights are moved when a network is prepared; collects the prepared tensors so
// that they can later be moved to another device without the file's copies.
struct Prep {
    const ParamTable& table;
    at::Device device;
    std::vector<at::Tensor*>* prepared = nullptr;
    void keep(at::Tensor& t) const {
        if (prepared && t.defined()) prepared->push_back(&t);
    }
};

enum class NormKind { none, batch, group };
enum class ActKind { relu, gelu, elu };

struct Activation {
    ActKind kind = ActKind::relu;
    double alpha = 1.0;  // elu
    // In place on a tensor the caller owns.
    void apply_(at::Tensor& x) const;
};

// 2-D batch / group / instance normalisation (instance = group with one channel per group).
struct Norm {
    NormKind kind = NormKind::none;
    std::string name;
    std::int64_t channels = 0;
    std::int64_t groups = 1;
    bool batch_stats = false;  // batch norm: expects running statistics
    at::Tensor weight, bias, mean, var;
    at::Tensor scale, shift;  // batch norm as one affine map per channel

    void declare(ParamTable& table) const;
    void prepare(const Prep& p);
    // Returns a new tensor (never modifies x), then the activation in place.
    at::Tensor norm_act(const at::Tensor& x, const Activation* act) const;
};

// 2-D convolution, optionally with its spatial kernel axes swapped at load time.
struct Conv {
    std::string name;
    std::int64_t in = 0, out = 0, kh = 1, kw = 1;
    std::int64_t stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
    bool has_bias = false;
    bool swap_kernel = false;
    at::Tensor weight, bias;  // prepared: conv weight (channels-last) or matmul weight

    void declare(ParamTable& table) const;
    // Folds a following batch norm into weight and bias when given.
    void prepare(const Prep& p, const Norm* fold = nullptr);
    at::Tensor operator()(const at::Tensor& x) const;
    // target += this(x); for a 1x1 convolution on the CPU the product accumulates into
    // target's memory directly.
    void add_to(const at::Tensor& x, at::Tensor& target) const;

private:
    bool pointwise() const { return kh == 1 && kw == 1 && stride_h == 1 && stride_w == 1; }
};

// Transposed convolution whose kernel equals its stride: a matrix product followed by a
// rearrangement of the result into the upsampled grid.
struct ConvTranspose {
    std::string name;
    std::int64_t in = 0, out = 0, kh = 2, kw = 2;
    bool has_bias = false;
    bool swap_kernel = false;
    at::Tensor weight, bias;  // prepared: in x (kh * kw * out), bias repeated
    at::Tensor channel_bias;  // prepared: the bias once per output channel (or undefined)

    void declare(ParamTable& table) const;
    void prepare(const Prep& p, const Norm* fold = nullptr);
    at::Tensor operator()(const at::Tensor& x) const;
    // The same, followed by `extra` along the channels, written into one channels-last
    // buffer (saves the separate concatenation).
    at::Tensor concat(const at::Tensor& x, const at::Tensor& extra) const;
    // act(norm(this(x))) * mul, the norm skipped when it was folded into the weights (a
    // batch norm given to prepare()). On the CPU the normalisation, activation and
    // product are one pass that writes the up-sampled layout directly.
    at::Tensor norm_act_mul(const at::Tensor& x, const Norm& norm, const Activation& act,
                            const at::Tensor& mul) const;
};

// Linear layer over axis 2 of B x C x H x W (frequency in our layout).
struct FreqLinear {
    std::string name;
    std::int64_t in = 0, out = 0;
    bool has_bias = false;
    at::Tensor weight, bias;

    void declare(ParamTable& table) const;
    void prepare(const Prep& p);
    at::Tensor operator()(const at::Tensor& x) const;
    // target += this(x), accumulated in target's memory on the CPU.
    void add_to(const at::Tensor& x, at::Tensor& target) const;
};

// Channels-last copy of x (no copy when already so).
at::Tensor channels_last(const at::Tensor& x);

}  // namespace snx::nets::detail
