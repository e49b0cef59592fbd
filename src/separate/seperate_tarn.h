#pragma once
// SeperateTarn: the separation job for Tarn (band-split) models. The network is chosen by
// the weight file's size; the input is cut into the bands of the model's parameter set
// and combined into one spectrogram; the network runs over windows of its normalised
// magnitude (optionally a second, half-window-shifted pass: TTA) to give a soft mask; the
// mask is bent by the aggression setting and optionally cleaned of isolated artefacts;
// primary = mask × mix and secondary = (1 − mask) × mix are rebuilt as waves (optionally
// with the high end restored by mirroring), resampled to 44,100 Hz and written.
//
// Threads: the run's worker thread (see SeperateAttributes). The network lives only
// inside seperate().
// Failures propagate: a parameter set or weight file that does not fit the network
// (ConfigError, ModelFileError), a window size the network cannot take (InvalidInputError
// with the window-size message, or the network's "h1_shape[3] must be greater than
// h2_shape[3]", which the error reporter maps to it), a stop request (StopRequested).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>

#include "core/model_params.h"
#include "dsp/ensemble.h"
#include "separate/overlap_add.h"
#include "separate/seperate_attributes.h"

namespace snx {

namespace nets {
class TarnNet;
}

// Weight-file size in KiB, rounded up, as the network choice reads it.
std::int64_t tarn_model_size_kib(const std::filesystem::path& model_path);

// The nine network sizes, in the order the choice scans them.
inline constexpr std::int64_t TARN_MODEL_SIZES[] = {31191, 33966, 56817, 123821, 123812,
                                                    129605, 218409, 537238, 537227};
// The size nearest to `model_size_kib` (the earlier in TARN_MODEL_SIZES on a tie).
std::int64_t tarn_network_size(std::int64_t model_size_kib);
// Sizes that only exist in the newer (5.1) family.
bool is_tarn_51_size(std::int64_t size);

// The window arithmetic of one inference over `n_frame` frames.
struct TarnWindowPlan {
    std::int64_t left = 0;     // zero frames before the magnitude (the network's offset)
    std::int64_t right = 0;    // roi − n_frame mod roi + offset
    std::int64_t roi = 0;      // frames each window contributes: window − 2 × offset
    std::int64_t patches = 0;  // windows of the first pass
    std::int64_t total = 0;    // batches counted by the progress bar (both passes with TTA)
};
// Throws InvalidInputError with the window-size message when the window leaves no frame.
TarnWindowPlan tarn_window_plan(std::int64_t n_frame, std::int64_t window_size, std::int64_t offset,
                                std::int64_t batch_size, bool is_tta);

// The soft mask a band-split network gives a magnitude spectrogram (2 × bins × frames),
// shaped like it: the magnitude is divided by its maximum (digital silence stays zeros),
// cut into windows of `window_size` frames as tarn_window_plan lays them out, run
// through predict_mask `batch_size` windows at a time on `device` and joined; with
// `is_tta` a second pass, half a window step earlier, is averaged in. `hooks` go to the
// overlap-add runner (progress, stop, the finite check). Throws InvalidInputError with
// the window-size message when the window leaves the mask no frame.
at::Tensor tarn_mask(const nets::TarnNet& net, const at::Tensor& magnitude, std::int64_t window_size,
                     std::int64_t batch_size, bool is_tta, const std::string& device,
                     const OverlapAddHooks& hooks = {});

// tarn_mask over a complex spectrogram read block by block, for inputs too long to hold
// whole. `read(want)` gives the next frames (2 × rows × k, 0 < k <= want; k == 0 only past
// the last of the `frames` frames); `peak` is the whole magnitude's maximum, from an earlier
// pass (spectrogram_peak). `sink(mask, spec)` gets the masks of consecutive frames in order,
// each with the spectrogram frames it belongs to. The masks are those tarn_mask gives.
using SpecReader = std::function<at::Tensor(std::int64_t want)>;
using MaskSink = std::function<void(const at::Tensor& mask, const at::Tensor& spec)>;
void tarn_mask_stream(const nets::TarnNet& net, std::int64_t rows, std::int64_t frames, float peak,
                      const SpecReader& read, std::int64_t window_size, std::int64_t batch_size, bool is_tta,
                      const std::string& device, const MaskSink& sink, const OverlapAddHooks& hooks = {});
// The largest magnitude of a spectrogram read to its end through `read`.
float spectrogram_peak(const SpecReader& read);

class SeperateTarn : public SeperateAttributes {
public:
    // Throws ConfigError when the record has no band parameter set.
    SeperateTarn(ModelDataPtr model_data, const ProcessData& process_data, SeperateOptions options = {});
    ~SeperateTarn() override;

    std::optional<SeperateResult> seperate() override;

    // The network choice for the weight file: settles `is_tarn_51_model`; with `build` also
    // builds the network, loads the weights on the CPU and moves it to the job's device.
    void choose_network(bool build);
    // The combined complex spectrogram 2 × (bins + 1) × frames of the job's input; keeps
    // the top band's high end when mirroring is on.
    at::Tensor loading_mix();
    // (primary, secondary) complex spectrograms shaped like X_spec. Needs the network.
    std::pair<at::Tensor, at::Tensor> inference_tarn(const at::Tensor& X_spec, const std::string& device,
                                                     const dsp::Aggressiveness& aggressiveness);
    // Stereo wave 2 × samples at the model's rate.
    at::Tensor spec_to_wav(const at::Tensor& spec);

    std::shared_ptr<const ModelParameters> mp;
    std::int64_t window_size = 512;
    std::int64_t batch_size = 1;
    bool is_tta = false;
    bool is_post_process = false;
    double post_process_threshold = 0.2;
    std::string high_end_process = "None";
    dsp::Aggressiveness aggressiveness;
    std::int64_t input_high_end_h = 0;
    at::Tensor input_high_end;  // 2 × h × frames, undefined when none is kept
    // The chosen size (set by choose_network).
    std::int64_t nn_arch_size = 0;

    // Plain runs of a file (see can_stream) take the streamed route: the input is decoded
    // and analysed block by block twice (the first pass only finds the magnitude's peak,
    // which the network's input is divided by), the network runs over its windows as they
    // fill, and the mask's post-processing, the high-end restoration, the band synthesis
    // and the writing follow a few hundred frames behind; the files are the whole-array
    // route's byte for byte. False (the flag) sends the job down the whole-array route.
    bool is_streamed_allowed = true;
    // When set, builds the network in place of the choice by the weight file's size (which
    // still settles the 5.1 flag): small networks of other widths in tests.
    std::function<std::unique_ptr<nets::TarnNet>()> build_network;
    bool ran_streamed = false;  // the last seperate() took the streamed route
    // The streamed route; false when the job needs the whole-array route after all.
    bool seperate_streamed();

private:
    std::int64_t high_end_rows() const;
    at::Tensor band_input(std::int64_t band_sr, const std::string& method) const;
    std::unique_ptr<nets::TarnNet> model_run_;
};

}  // namespace snx
