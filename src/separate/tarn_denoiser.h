#pragma once
// The band-split denoiser: a newer-generation band-split network (CascadedNet) of fixed
// widths run straight on a wave, with no model record. Two models use it:
//   - the noise remover (denoise mode): a plain stereo STFT (2048 points, hop 1024), nout
//     16; the network's mask marks the noise, and the kept part is (1 - mask);
//   - the de-echo/de-reverb model (de-reverb mode): the multi-band spectrogram of the
//     "4band_v3" parameter set, nout 64; the mask keeps the dry voice, (1 - mask) is the
//     reverb.
// In both modes the network widths are fixed (nout_lstm 128, the default size marker) and
// the weights are loaded strictly: a file of other widths fails to load.
//
// Windows of `crop_size` frames every crop_size - 2 x 64 frames go through the network
// four at a time (the shared overlap-add runner). The wave is analysed with zeros appended
// after its end, so that the rebuild reaches its last sample (the centred transforms drop
// a partial last hop); outputs are cut to exactly the input's length.
//
// Threads: the calling thread; no shared state. Failures propagate: a missing or broken
// model file (ModelFileError / FileMissingError), a parameter set that cannot be read
// (ConfigError), a network output with NaN or infinities (InvalidInputError).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>

#include "core/model_params.h"

namespace snx {

namespace nets {
class TarnNet;
}

// Network widths of the two modes.
inline constexpr std::int64_t DENOISER_NOUT = 16;
inline constexpr std::int64_t DEVERBER_NOUT = 64;
inline constexpr std::int64_t DENOISER_NOUT_LSTM = 128;
inline constexpr std::int64_t DENOISER_BATCH_SIZE = 4;
// The parameter set of the de-reverb mode is DEVERBER_MODEL_PARAMS (core/constants.h).

// What the de-reverb mode returns: both sample-major (samples x 2), as long as the input.
struct DeverbResult {
    at::Tensor deverbed;
    at::Tensor reverb_only;
};

// The next block of a wave, channels (one or two) x n float, channel-major; an undefined or
// empty block after the last.
using WaveReader = std::function<at::Tensor()>;
// A reader of the wave from its start.
using WaveOpener = std::function<WaveReader()>;
// Receives an output's blocks, 2 x n float, in order.
using WaveWriter = std::function<void(const at::Tensor& block)>;

// Denoise mode: channel-major wave (2 x samples, or one channel) -> the cleaned wave,
// 2 x samples, streamed over the wave (run_denoise_stream).
at::Tensor tarn_denoiser(const at::Tensor& wave, const std::string& device, const std::filesystem::path& model_path,
                         std::int64_t hop = 1024, std::int64_t n_fft = 2048, std::int64_t crop_size = 256);

// De-reverb mode, its network loaded once (FFT size twice the parameter set's bins): a run
// that de-reverbs several stems loads the model when it starts (a broken file then fails
// before any work is spent) and runs it on each stem. Loading throws for a missing or
// broken model file.
class Deverber {
public:
    Deverber(const std::string& device, const std::filesystem::path& model_path, ModelParameters mp,
             std::int64_t crop_size = 256);
    // With a network already loaded (tests run small ones).
    Deverber(std::unique_ptr<nets::TarnNet> net, const std::string& device, ModelParameters mp,
             std::int64_t crop_size = 256);
    ~Deverber();
    Deverber(const Deverber&) = delete;
    Deverber& operator=(const Deverber&) = delete;
    // Sample-major wave (samples x 2) -> (de-reverbed, reverb only), streamed over the wave
    // (run_deverb_stream): no whole-stem spectrogram or mask is held.
    DeverbResult operator()(const at::Tensor& wave) const;
    // The same over a wave too long to hold: run_deverb_stream over the wave `open` reads.
    void stream(std::int64_t length, const WaveOpener& open, const WaveWriter& deverbed,
                const WaveWriter& reverb_only) const;

private:
    std::unique_ptr<nets::TarnNet> net_;
    ModelParameters mp_;
    std::string device_;
    std::int64_t crop_size_;
};

// ---- the steps, with a network given (tests run them on small networks) ---------------

// Hooks of a denoiser run: the per-batch progress (batch, total) and the stop check.
struct DenoiserHooks {
    std::function<void(std::int64_t batch, std::int64_t total)> progress;
    std::function<void()> stop;
};

// The mask of a magnitude spectrogram (2 x bins x frames): the Tarn job's mask pass
// (tarn_mask) with windows of crop_size frames and no second pass. Digital silence gives
// a mask computed on zeros.
at::Tensor denoiser_mask(const nets::TarnNet& net, const at::Tensor& magnitude, std::int64_t crop_size,
                         std::int64_t batch_size, const std::string& device, const DenoiserHooks& hooks = {});

// Denoise mode on a loaded network.
at::Tensor run_denoise(const nets::TarnNet& net, const at::Tensor& wave, const std::string& device,
                       std::int64_t hop, std::int64_t n_fft, std::int64_t crop_size, const DenoiserHooks& hooks = {});

// The de-reverb analysis: the input (channel-major) is the top band's wave as it is; each
// lower band is resampled from the band above ("polyphase"; on Intel macOS the band's
// res_type); every band is analysed as a newer-generation model; the bands are combined
// with the older models' pre-filter rule.
at::Tensor deverb_loading_mix(const at::Tensor& wave_channel_major, const ModelParameters& mp);

// De-reverb mode on a loaded network.
DeverbResult run_deverb(const nets::TarnNet& net, const at::Tensor& wave, const ModelParameters& mp,
                        const std::string& device, std::int64_t crop_size, const DenoiserHooks& hooks = {});

// ---- streamed runs: inputs too long to hold whole --------------------------------------
//
// The same results as run_denoise / run_deverb, sample for sample, holding only a few
// hundred frames: the input is read twice (the magnitude's peak, then the masks), each
// time from its start through a fresh reader, and the outputs are handed out block by
// block as soon as they are final, exactly `length` samples each.

// A channel-major wave in memory as blocks of `block` samples.
WaveOpener wave_blocks(const at::Tensor& channel_major, std::int64_t block = 1 << 16);

// Denoise mode over a wave of `length` samples; `out` gets the cleaned wave.
void run_denoise_stream(const nets::TarnNet& net, std::int64_t length, const WaveOpener& open, const WaveWriter& out,
                        const std::string& device, std::int64_t hop, std::int64_t n_fft, std::int64_t crop_size,
                        const DenoiserHooks& hooks = {});

// De-reverb mode over a wave of `length` samples; `deverbed` and `reverb_only` get the
// two parts, block by block in turn.
void run_deverb_stream(const nets::TarnNet& net, std::int64_t length, const WaveOpener& open,
                       const ModelParameters& mp, const std::string& device, std::int64_t crop_size,
                       const WaveWriter& deverbed, const WaveWriter& reverb_only, const DenoiserHooks& hooks = {});

}  // namespace snx
