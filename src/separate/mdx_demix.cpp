// Chunked spectrogram pipeline of the MDX-Net engine (see mdx_demix.h).
#include "separate/mdx_demix.h"

#include <cmath>
#include <string>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "separate/mdx_backend.h"
#include "separate/overlap_add.h"

namespace snx {

MdxChunkPlan mdx_chunk_plan(const MdxSettings& s, std::int64_t mix_len, bool is_match_mix) {
    MdxChunkPlan p;
    p.trim = s.n_fft / 2;
    const std::int64_t chunk_size = s.hop * (s.mdx_segment_size - 1);
    std::optional<double> overlap = s.overlap_mdx;
    if (is_match_mix) {
        p.chunk = s.hop * 255;
        overlap = 0.02;
    } else {
        p.chunk = chunk_size;
    }
    if (overlap && !(*overlap >= 0.0 && *overlap < 1.0))
        throw InvalidInputError("MDX-Net overlap " + std::to_string(*overlap) + " is outside 0 to 1 (exclusive)");
    p.gen_size = p.chunk - 2 * p.trim;
    if (p.gen_size <= 0)
        throw InvalidInputError("MDX-Net segment size " + std::to_string(s.mdx_segment_size) + " gives chunks of " +
                                std::to_string(p.chunk) + " samples, not longer than the transform size " +
                                std::to_string(s.n_fft));
    p.pad = p.gen_size + p.trim - (mix_len % p.gen_size);
    p.padded = p.trim + mix_len + p.pad;
    if (!overlap) p.step = chunk_size - s.n_fft;
    else p.step = static_cast<std::int64_t>((1.0 - *overlap) * static_cast<double>(p.chunk));
    if (p.step <= 0)
        throw InvalidInputError("MDX-Net overlap " + (overlap ? std::to_string(*overlap) : std::string("Default")) +
                                " leaves a step of " + std::to_string(p.step) +
                                " samples between chunks; choose a smaller overlap");
    p.chunks = (p.padded + p.step - 1) / p.step;
    p.windowed = !(overlap && *overlap == 0.0);
    return p;
}

MdxDemixer::MdxDemixer(const MdxSettings& settings, MdxBackend* backend, c10::Device device)
    : s_(settings), backend_(backend), device_(device), stft_(settings.n_fft, settings.hop, settings.dim_f) {}

at::Tensor MdxDemixer::run_model(const at::Tensor& chunk, bool is_match_mix) {
    c10::InferenceMode guard;
    at::Tensor spec = stft_(chunk.to(device_));
    if (s_.adjust != 1.0) spec.mul_(s_.adjust);
    spec.slice(2, 0, 3).zero_();  // the three lowest frequency rows carry no music
    at::Tensor pred;
    if (is_match_mix) {
        pred = spec;
    } else {
        if (!backend_) throw InvalidInputError("MDX-Net demix without a loaded network");
        if (s_.is_denoise) {
            // The odd part of the network: whatever it adds regardless of the input's
            // sign (noise) cancels.
            at::Tensor pos = backend_->run(spec).to(device_);
            at::Tensor neg = backend_->run(-spec).to(device_);
            pred = pos.mul_(0.5).sub_(neg, 0.5);
        } else {
            pred = backend_->run(spec).to(device_);
        }
    }
    return stft_.inverse(pred);
}

at::Tensor MdxDemixer::demix(const at::Tensor& mix_in, bool is_match_mix, const MdxHooks& hooks) {
    c10::InferenceMode guard;
    at::Tensor mix = mix_in.to(at::kCPU, at::kFloat).contiguous();
    if (mix.dim() != 2 || mix.size(0) != 2)
        throw InvalidInputError("MDX-Net demix expects a two-channel mix");
    return overlap_add(
        mix, overlap_params(mix.size(1), is_match_mix),
        [&](const at::Tensor& chunk) { return run_model(chunk, is_match_mix); }, overlap_hooks(hooks, is_match_mix));
}

OverlapAddParams MdxDemixer::overlap_params(std::int64_t mix_len, bool is_match_mix) const {
    const MdxChunkPlan p = mdx_chunk_plan(s_, mix_len, is_match_mix);
    // The padded mixture is trim zeros, the mix and pad zeros; chunks start every step while
    // inside it, one at a time, and the last ones are cut at its end. Each chunk is blended
    // with a symmetric Hann window of its own length (none with overlap 0); a sample that two
    // chunks share only at their zero-weighted edges takes the mean of their predictions.
    OverlapAddParams oa;
    oa.chunk_frames = p.chunk;
    oa.hop_frames = p.step;
    oa.pad_before = p.trim;
    oa.pad_after = p.pad;
    oa.batch_size = 1;
    oa.cover = ChunkCover::ToEnd;
    oa.window = p.windowed ? WindowKind::HannFitted : WindowKind::Rectangular;
    oa.normalise = Normalise::WeightSum;
    oa.zero_weight = ZeroWeight::EdgeMean;
    return oa;
}

OverlapAddHooks MdxDemixer::overlap_hooks(const MdxHooks& hooks, bool is_match_mix) const {
    OverlapAddHooks oa_hooks;
    oa_hooks.stop = hooks.check_stop;
    if (!is_match_mix) oa_hooks.finite_check_model = hooks.model_name.empty() ? "MDX-Net model" : hooks.model_name;
    if (!is_match_mix && hooks.on_chunk)
        oa_hooks.progress = [on_chunk = hooks.on_chunk](std::int64_t, std::int64_t total) { on_chunk(total); };
    return oa_hooks;
}

}  // namespace snx
