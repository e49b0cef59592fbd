#pragma once
// SeperateMDX: the separation job for MDX-Net models stored as ONNX files or as ConvTDF
// checkpoints. The network predicts the primary stem from a spectrogram window; the
// secondary stem is the mix minus the primary stem (by waveform subtraction or by
// spectral inversion).
//
// Threads: a job runs on the run's worker thread; see SeperateAttributes. The network is
// loaded in seperate() and released when it returns.
// Failures propagate: an unreadable model (ModelFileError), a missing file
// (FileMissingError), settings that leave no usable chunk step (InvalidInputError), a
// stop request (StopRequested).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <ATen/core/Tensor.h>

#include "separate/mdx_backend.h"
#include "separate/mdx_demix.h"
#include "separate/seperate_attributes.h"

namespace snx {

class SeperateMDX : public SeperateAttributes {
public:
    SeperateMDX(ModelDataPtr model_data, const ProcessData& process_data, SeperateOptions options = {});
    ~SeperateMDX() override;

    std::optional<SeperateResult> seperate() override;

    // Channel-major mix -> channel-major primary source of the mix's length. With
    // is_match_mix the network is not run (the mix with the model's band limit).
    at::Tensor demix(const at::Tensor& mix, bool is_match_mix = false);
    // Computes trim and chunk_size and the transform settings.
    void initialize_model_settings();
    // Loads the network with the back end the settings call for (model_run).
    void load_model();

    // Plain runs (can_stream) decode, separate and write block by block; false sends them
    // through the whole-array route (tests compare the two).
    bool is_streamed_allowed = true;
    bool ran_streamed = false;  // the last seperate() took the streamed route

    // ---- MDX-Net fields ----------------------------------------------------------------
    bool is_mdx_ckpt = false;
    std::int64_t n_fft = 6144;
    std::int64_t hop = 1024;
    std::int64_t dim_f = 3072;
    std::int64_t dim_t = 256;
    std::int64_t dim_c = 4;
    double adjust = 1.0;
    std::int64_t mdx_segment_size = 256;
    double compensate = 1.0;
    bool is_denoise = false;
    bool is_denoise_model = false;
    std::int64_t trim = 0;
    std::int64_t chunk_size = 0;
    std::unique_ptr<MdxBackend> model_run;
    // The back end the last load_model chose (kept after the network is released).
    std::optional<MdxBackendKind> backend_kind;

private:
    MdxSettings settings() const;
    // The streamed route; false when the input needs the whole-array route after all.
    bool seperate_streamed();
};

}  // namespace snx
