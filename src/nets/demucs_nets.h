#pragma once
// The Demucs networks of every release, inference only, on the weight-set base:
//   - the waveform U-Net of the 1.x files (`demucs.model.Demucs` with an integer source
//     count) and of the 2.x files (the same class with a source list, sinc resampling
//     around the U-Net),
//   - the 3.x waveform U-Net with residual branches (`demucs.demucs.Demucs`),
//   - the hybrid time / spectrogram network (`demucs.hdemucs.HDemucs`, 3.x),
//   - the hybrid transformer network (`demucs.htdemucs.HTDemucs`, 4.x, four or six sources),
//   - Conv-TasNet (`demucs.tasnet.ConvTasNet`) of the 1.x and 2.x files.
// A network is built from the class, positional and keyword arguments a model file stores
// (unknown keywords are ignored, as the package does) and is then loaded strictly from the
// file's state. forward() maps a batch of mixes B x channels x L to B x sources x channels
// x L' (L' = L for the hybrid networks; the waveform U-Nets return their valid output,
// see valid_length()).
//
// Thread safety: as every WeightSet: a loaded network is immutable, forward passes may run
// on several threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nets/weight_set.h"

namespace snx::pt {
struct Value;
}

namespace snx::nets {

enum class DemucsKind {
    WaveV1,       // 1.x waveform U-Net
    WaveV2,       // 2.x waveform U-Net with resampling
    WaveV3,       // 3.x waveform U-Net with residual branches (members of the 3.x bags)
    Hybrid,       // 3.x hybrid network
    Transformer,  // 4.x hybrid transformer network
    TasNetV1,     // Conv-TasNet of the 1.x files (applied as the 1.x files are)
    TasNetV2,     // Conv-TasNet of the 2.x files (applied as the 2.x files are)
};

// A training segment as the files store it: a number of seconds, exact when it came as a
// fraction (`fractions.Fraction`), so that segment x rate rounds as the package rounds.
struct DemucsSegment {
    double seconds = 0.0;
    std::int64_t num = 0, den = 0;  // den > 0: the exact fraction num / den

    // int(segment * samplerate), as the package computes it.
    std::int64_t samples(std::int64_t samplerate) const;
    static DemucsSegment of_seconds(double s) { return {s, 0, 0}; }
};

class DemucsNet : public WeightSet {
public:
    ~DemucsNet() override;

    // Builds the network of `klass` (the class global of the file: module and name) from
    // the stored arguments. Throws ModelFileError naming `source` for an unknown class, an
    // argument of the wrong type, or a variant this runtime does not provide (named in the
    // message).
    static std::unique_ptr<DemucsNet> create(const std::string& module, const std::string& klass,
                                             const pt::Value& args, const pt::Value& kwargs,
                                             const std::string& source);

    // The Conv-TasNet of a bare 2.x state (what the 2.x downloads hold), its sizes read
    // from the state's tensors; nullptr when the state is not a Conv-TasNet's. Throws
    // ModelFileError when the source count disagrees with the state.
    static std::unique_ptr<DemucsNet> tasnet_for_state(const std::vector<std::pair<std::string, at::Tensor>>& state,
                                                       const std::vector<std::string>& sources,
                                                       const std::string& source);

    DemucsKind kind() const { return kind_; }
    const std::vector<std::string>& sources() const { return sources_; }
    std::int64_t samplerate() const { return samplerate_; }
    std::int64_t audio_channels() const { return audio_channels_; }

    // The segment the apply functions cut the mix into (the 2.x file's segment_length is
    // expressed in seconds here). A bag or the segment setting may change it.
    const DemucsSegment& segment() const { return segment_; }
    void set_segment(const DemucsSegment& s) { segment_ = s; }

    // The input length the network wants for `length` samples of mix: the waveform
    // U-Nets' valid length, the transformer's training length (which must not be shorter),
    // `length` for the hybrid network.
    virtual std::int64_t valid_length(std::int64_t length) const = 0;

    // B x audio_channels x L -> B x sources x audio_channels x L'.
    virtual at::Tensor forward(const at::Tensor& mix) const = 0;

protected:
    DemucsNet(std::string family, DemucsKind kind);

    DemucsKind kind_;
    std::vector<std::string> sources_;
    std::int64_t samplerate_ = 44100;
    std::int64_t audio_channels_ = 2;
    DemucsSegment segment_;
};

}  // namespace snx::nets
