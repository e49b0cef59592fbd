#pragma once
// ConvTDFNet: the network of MDX-Net checkpoint models. A U-Net over a stacked
// real/imaginary spectrogram window (B x dim_c x dim_f x frames) whose skip connections
// multiply, built from the hyper-parameters stored in the checkpoint.
//
// Loading, device moves and the parameter table come from WeightSet (weight_set.h).
// Thread safety: a loaded network is immutable; forward() may run on several threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nets/weight_set.h"

namespace snx::pt {
struct Value;
}

namespace snx::nets {

// The checkpoint's "hyper_parameters" (only the keys the network and the engine use).
struct ConvTDFParams {
    std::string target_name;
    double lr = 0.0;
    double overlap = 0.0;
    std::string optimizer;  // "rmsprop" (batch norm) or "adamw" (group norm, 2 groups)
    std::int64_t dim_c = 4;
    std::int64_t dim_f = 0;
    std::int64_t dim_t = 0;
    std::int64_t n_fft = 0;
    std::int64_t hop_length = 0;
    std::int64_t num_blocks = 0;
    std::int64_t l = 0;
    std::int64_t g = 0;
    std::int64_t k = 0;
    std::optional<std::int64_t> bn;  // empty: no TDF; 0: one full-width linear layer
    bool bias = false;

    // Reads the map stored under "hyper_parameters" (a dict or a dict subclass).
    // Throws ModelFileError naming `source` and the key when a key is missing or mistyped.
    static ConvTDFParams from_hyper_parameters(const pt::Value& hp, const std::string& source);
};

// A checkpoint read from disk: its hyper-parameters and its weights by parameter path.
struct ConvTDFCheckpoint {
    ConvTDFParams params;
    std::vector<std::pair<std::string, at::Tensor>> state_dict;
};

// Reads a ".ckpt" file. Throws ModelFileError when it is unreadable or lacks
// "hyper_parameters" or "state_dict".
ConvTDFCheckpoint read_conv_tdf_checkpoint(const std::filesystem::path& file);

class ConvTDFNet : public WeightSet {
public:
    // Builds the layer graph. Throws ModelFileError for an unsupported optimizer or sizes
    // that cannot form the network (even k, dim_f not divisible by 2^n, ...).
    explicit ConvTDFNet(const ConvTDFParams& params);
    ~ConvTDFNet() override;
    ConvTDFNet(ConvTDFNet&&) noexcept;
    ConvTDFNet& operator=(ConvTDFNet&&) noexcept;

    // Reads the checkpoint, builds the network from its hyper-parameters and loads its
    // weights strictly, on `device`.
    static ConvTDFNet from_checkpoint(const std::filesystem::path& file,
                                      at::Device device = at::kCPU);

    // load_state_dict(), load(), to() and device() as in WeightSet; the stored "window"
    // and "freq_pad" tensors are accepted beside the parameters.

    const ConvTDFParams& params() const;
    // Down-sampling stages n = num_blocks / 2; frames must be divisible by 2^n.
    std::int64_t num_stages() const;

    // x: B x dim_c x dim_f x frames (float32) -> the same shape. Runs without gradients.
    at::Tensor forward(const at::Tensor& x) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace snx::nets
