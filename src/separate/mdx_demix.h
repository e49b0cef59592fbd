#pragma once
// The chunked spectrogram pipeline of the MDX-Net engine: the mix is cut into
// overlapping chunks, each chunk goes through the transform, the network and the
// inverse transform, and the chunks are blended back with a window. The loop itself is
// the shared overlap-add runner (overlap_add.h); this file holds the engine's arithmetic
// and its network call.
//
// The job (SeperateMDX) adds the pitch shift, volume compensation and the denoise
// model around it.

#include <cstdint>
#include <functional>
#include <string>
#include <optional>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "nets/stft.h"
#include "separate/overlap_add.h"

namespace snx {

class MdxBackend;

struct MdxSettings {
    std::int64_t n_fft = 6144;
    std::int64_t hop = 1024;
    std::int64_t dim_f = 3072;
    std::int64_t dim_t = 256;
    std::int64_t dim_c = 4;
    double adjust = 1.0;
    std::int64_t mdx_segment_size = 256;   // frames per chunk
    std::optional<double> overlap_mdx;     // none: "Default"; else 0 <= overlap < 1
    bool is_denoise = false;               // denoise "Standard": odd part of the network
};

// Sample arithmetic of one demix run.
struct MdxChunkPlan {
    std::int64_t trim = 0;        // n_fft / 2
    std::int64_t chunk = 0;       // C: samples per chunk
    std::int64_t gen_size = 0;    // G = C - 2 trim
    std::int64_t pad = 0;         // zeros after the mix
    std::int64_t padded = 0;      // P = trim + mix length + pad
    std::int64_t step = 0;        // S
    std::int64_t chunks = 0;      // ceil(P / S)
    bool windowed = true;         // false when the overlap is exactly 0
};

// The arithmetic for a mix of `mix_len` samples; with is_match_mix the chunk is
// hop x 255 with overlap 0.02. Throws InvalidInputError for an overlap outside [0, 1)
// and for sizes that give a step or a usable chunk of 0 samples or less (the chunk loop
// would never advance).
MdxChunkPlan mdx_chunk_plan(const MdxSettings& s, std::int64_t mix_len, bool is_match_mix);

struct MdxHooks {
    // Called before each chunk; may throw to stop (StopRequested). Unset: the calling
    // thread's stop flag is checked (stop_point).
    std::function<void()> check_stop;
    // Called once per network chunk with the chunk count (progress).
    std::function<void(std::int64_t chunks)> on_chunk;
    // The model's name, for the error when the network's output is not finite.
    std::string model_name;
};

class MdxDemixer {
public:
    // `backend` may be null when only match-mix runs are made.
    MdxDemixer(const MdxSettings& settings, MdxBackend* backend, c10::Device device = c10::kCPU);

    // mix: 2 x L channel-major float (CPU) -> 2 x L source (CPU). With is_match_mix the
    // network is not run: the mix passes through the transform and its inverse with
    // the model's frequency limit.
    at::Tensor demix(const at::Tensor& mix, bool is_match_mix = false, const MdxHooks& hooks = {});

    // The chunk runner's settings and hooks demix() uses for a mix of `mix_len` samples
    // (streamed runs give them to overlap_add_stream).
    OverlapAddParams overlap_params(std::int64_t mix_len, bool is_match_mix = false) const;
    OverlapAddHooks overlap_hooks(const MdxHooks& hooks, bool is_match_mix = false) const;

    // chunk: B x 2 x C on any device -> B x 2 x C prediction on the transform's device.
    at::Tensor run_model(const at::Tensor& chunk, bool is_match_mix = false);

    const MdxSettings& settings() const { return s_; }

private:
    MdxSettings s_;
    MdxBackend* backend_;
    c10::Device device_;
    nets::STFT stft_;
};

}  // namespace snx
