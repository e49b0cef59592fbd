// Chunked spectrogram pipeline of the MDX-Net engine (see mdx_demix.h).
#include "separate/mdx_demix.h"

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "separate/mdx_backend.h"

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
    const std::int64_t L = mix.size(1);
    const MdxChunkPlan p = mdx_chunk_plan(s_, L, is_match_mix);
    const std::int64_t C = p.chunk;

    // Accumulators over the padded mixture; the mixture itself is never padded in
    // memory: each chunk copies the part of the mix it covers into one reused buffer.
    at::Tensor result = at::zeros({2, p.padded}, at::kFloat);
    at::Tensor weight = at::zeros({p.padded}, at::kFloat);
    at::Tensor buf = at::zeros({1, 2, C}, at::kFloat);
    at::Tensor full_window = p.windowed ? at::hann_window(C, /*periodic=*/false, at::kFloat) : at::Tensor();

    // A symmetric Hann window is zero at both ends. Where two chunks overlap by a single
    // sample (an overlap just above 0), that sample has weight 0 in both; it then takes
    // the plain mean of the chunks' predictions instead of 0 / 0.
    struct Edge {
        std::int64_t pos;
        float left, right;
    };
    std::vector<Edge> edges;

    for (std::int64_t i = 0; i < p.padded; i += p.step) {
        if (hooks.check_stop) hooks.check_stop();
        const std::int64_t end = std::min(i + C, p.padded);
        const std::int64_t actual = end - i;
        // mixture samples i..end-1 are mix samples i-trim..end-1-trim (zeros outside)
        buf.zero_();
        const std::int64_t m0 = std::max<std::int64_t>(i - p.trim, 0);
        const std::int64_t m1 = std::min<std::int64_t>(end - p.trim, L);
        if (m1 > m0) buf[0].slice(1, m0 + p.trim - i, m1 + p.trim - i).copy_(mix.slice(1, m0, m1));
        if (!is_match_mix && hooks.on_chunk) hooks.on_chunk(p.chunks);

        at::Tensor pred = run_model(buf, is_match_mix).to(at::kCPU)[0].slice(1, 0, actual);
        if (p.windowed) {
            at::Tensor w = actual == C ? full_window : at::hann_window(actual, false, at::kFloat);
            result.slice(1, i, end).add_(pred * w);
            weight.slice(0, i, end).add_(w);
            auto a = pred.accessor<float, 2>();
            edges.push_back({i, a[0][0], a[1][0]});
            if (actual > 1) edges.push_back({end - 1, a[0][actual - 1], a[1][actual - 1]});
        } else {
            result.slice(1, i, end).add_(pred);
            weight.slice(0, i, end).add_(1.0);
        }
    }

    // Keep trim .. trim + L - 1 of result / weight.
    const std::int64_t b = p.trim, e = p.trim + L;
    at::Tensor out = result.slice(1, b, e).clone();
    at::Tensor wk = weight.slice(0, b, e);
    at::Tensor zero = wk == 0;
    out.div_(wk.masked_fill(zero, 1.0f));
    if (p.windowed && zero.any().item<bool>()) {
        auto z = zero.accessor<bool, 1>();
        std::map<std::int64_t, std::array<float, 3>> sums;  // left, right, count
        for (const Edge& ed : edges) {
            std::int64_t k = ed.pos - b;
            if (k < 0 || k >= L || !z[k]) continue;
            auto& v = sums[k];
            v[0] += ed.left, v[1] += ed.right, v[2] += 1.0f;
        }
        auto o = out.accessor<float, 2>();
        for (const auto& [k, v] : sums) o[0][k] = v[0] / v[2], o[1][k] = v[1] / v[2];
    }
    return out;
}

}  // namespace snx
