#pragma once
// SeperateMDXC: the separation job for MDX23C models (TFC-TDF v3 networks described by a
// YAML configuration). The whole mix is cut into chunks of hop × (segment − 1) samples,
// N chunks overlapping every sample, run in batches, summed back and divided by N. A
// model yields one target instrument or several named instruments; the job writes every
// instrument (all-stems mode) or a primary stem and its pair.
//
// Threads: the run's worker thread (see SeperateAttributes). The network lives only
// inside seperate().
// Failures propagate: a configuration or weight file that does not fit the network
// (ConfigError, ModelFileError), settings that leave no chunk (InvalidInputError), a stop
// request (StopRequested).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "separate/overlap_add.h"
#include "separate/seperate_attributes.h"

namespace snx::nets {
struct TfcTdfConfig;
}

namespace snx {

// The chunk arithmetic of one run over `length` samples.
struct MdxcChunkPlan {
    std::int64_t chunk = 0;       // C = hop × (segment − 1)
    std::int64_t hop = 0;         // H = C / N
    std::int64_t pad = 0;         // H − ((L − C) mod H), 1 ≤ pad ≤ H
    std::int64_t pad_before = 0;  // C − H zeros before the mix
    std::int64_t pad_after = 0;   // pad + C − H zeros after it
};
// Throws InvalidInputError when the sizes give no chunk or no hop.
MdxcChunkPlan mdxc_chunk_plan(std::int64_t hop_length, std::int64_t segment, std::int64_t overlap,
                              std::int64_t length);

class SeperateMDXC : public SeperateAttributes {
public:
    SeperateMDXC(ModelDataPtr model_data, const ProcessData& process_data, SeperateOptions options = {});
    ~SeperateMDXC() override;

    std::optional<SeperateResult> seperate() override;

    // Channel-major mix (2 × L) → the model's stems, each 2 × L, in its stem order (one
    // entry, named after the target, for a single-target model).
    StemMap demix(const at::Tensor& mix);

    // The model's stems: [target instrument] or the instruments in order.
    std::vector<std::string> stem_list;
    bool is_single_target = false;
    std::int64_t mdx_segment_size = 256;
    bool is_mdx_c_seg_def = false;
    std::int64_t mdx_batch_size = 1;
    bool is_denoise_model = false;
    // Plain runs (can_stream) decode, separate and write block by block; false sends them
    // through the whole-array route (tests compare the two).
    bool is_streamed_allowed = true;
    bool ran_streamed = false;  // the last seperate() took the streamed route
    // When set, runs each batch of waveform chunks (B × channels × samples, on the CPU) in
    // place of the model's network, which is then not loaded, and returns what
    // TFC_TDF_net::forward would: another runtime on the same graph, for benchmarks.
    std::function<at::Tensor(const at::Tensor&)> run_network;

private:
    // run_network when set, else the model's network, loaded here on the job's device.
    std::function<at::Tensor(const at::Tensor&)> chunk_runner(const nets::TfcTdfConfig& cfg) const;
    OverlapAddParams overlap_params(const MdxcChunkPlan& plan) const;
    // The streamed route; false when the job needs the whole-array route after all.
    bool seperate_streamed();
};

}  // namespace snx
