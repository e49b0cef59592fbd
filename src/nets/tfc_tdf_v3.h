#pragma once
// TFC_TDF_net: the network of MDX23C models (TFC-TDF v3). Takes a batch of waveform
// chunks and returns the estimated waveform of one target instrument or of every
// instrument the model was trained on. All sizes come from the model's YAML
// configuration.
//
// Loading, device moves and the parameter table come from WeightSet (weight_set.h).
// Thread safety: a loaded network is immutable; forward() may run on several threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nets/stft.h"
#include "nets/weight_set.h"

namespace YAML {
class Node;
}

namespace snx::nets {

// The configuration keys the network reads (dotted paths into the YAML document).
struct TfcTdfConfig {
    std::optional<std::string> target_instrument;  // training.target_instrument
    std::vector<std::string> instruments;          // training.instruments
    std::int64_t num_channels = 2;                 // audio.num_channels
    std::int64_t n_fft = 0;                        // audio.n_fft
    std::int64_t hop_length = 0;                   // audio.hop_length
    std::int64_t dim_f = 0;                        // audio.dim_f
    std::int64_t num_subbands = 1;                 // model.num_subbands (k)
    std::int64_t num_scales = 0;                   // model.num_scales (n)
    std::array<std::int64_t, 2> scale{2, 2};       // model.scale (time, frequency)
    std::int64_t num_blocks_per_scale = 1;         // model.num_blocks_per_scale (l)
    std::int64_t model_channels = 0;               // model.num_channels (c)
    std::int64_t growth = 0;                       // model.growth (g)
    std::int64_t bottleneck_factor = 1;            // model.bottleneck_factor (bn)
    std::string norm;                              // model.norm
    std::string act;                               // model.act
    std::int64_t inference_dim_t = 256;            // inference.dim_t

    // The parsed document; throws ConfigError naming `source` and the key.
    static TfcTdfConfig from_yaml(const YAML::Node& doc, const std::string& source);
    // Reads and parses a YAML file; throws FileMissingError or ConfigError.
    static TfcTdfConfig load(const std::filesystem::path& file);

    // The stems in output order: [target_instrument] when set, else instruments.
    std::vector<std::string> stems() const;
};

class TFC_TDF_net : public WeightSet {
public:
    // Builds the network. Throws ConfigError for an unknown activation, a malformed norm
    // name or sizes that cannot form the network.
    explicit TFC_TDF_net(const TfcTdfConfig& config);
    ~TFC_TDF_net() override;
    TFC_TDF_net(TFC_TDF_net&&) noexcept;
    TFC_TDF_net& operator=(TFC_TDF_net&&) noexcept;

    // load_state_dict(), load() (a plain state dict or a "state_dict" entry), to() and
    // device() as in WeightSet.

    const TfcTdfConfig& config() const;
    const STFT& stft() const;
    // S: 1 when a target instrument is set, else the number of instruments.
    std::int64_t num_target_instruments() const;
    // Frames must be a multiple of this (scale[0] ^ num_scales).
    std::int64_t frame_multiple() const;

    // x: B x channels x T samples, T = hop * (frames - 1). Returns B x channels x T when
    // S is 1, else B x S x channels x T (instruments in configuration order).
    at::Tensor forward(const at::Tensor& x) const;
    // The same on spectrograms: B x (channels*2) x dim_f x frames -> the same shape when
    // S is 1, else B x S x (channels*2) x dim_f x frames.
    at::Tensor forward_spec(const at::Tensor& spec) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace snx::nets
