#pragma once
// SeperateDemucs: the separation job for Demucs models of every release (demucs_runtime.h
// loads and applies them). The mix is normalised by the mean and standard deviation of its
// mono reference, separated, restored to its level and reordered from the networks'
// drums-first order to our bass-first order; then every stem is written (all-stems mode),
// or a primary stem and a secondary stem built from the others or from the mix.
// A pre-process model may first take the vocals out: every stem but the vocals then comes
// from the de-vocalised mix.
//
// Threads: the run's worker thread (see SeperateAttributes). The network lives only inside
// seperate(). Failures propagate (missing or broken model files, stop requests).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "separate/seperate_attributes.h"

namespace snx {

class SeperateDemucs : public SeperateAttributes {
public:
    SeperateDemucs(ModelDataPtr model_data, const ProcessData& process_data, SeperateOptions options = {});
    ~SeperateDemucs() override;

    std::optional<SeperateResult> seperate() override;

    // Channel-major mix 2 x L at 44,100 Hz -> stems x 2 x L in our stem order.
    at::Tensor demix_demucs(const at::Tensor& mix);

    std::string demucs_version;                 // "v1" .. "v4"
    std::vector<std::string> demucs_source_list;
    std::map<std::string, int> demucs_source_map;
    int demucs_stem_count = 0;
    std::optional<std::string> demucs_stems;    // absent when serving another family's model
    std::string segment = "Default";
    int shifts = 2;
    bool is_split_mode = true;
    bool is_demucs_combine_stems = true;
    ModelDataPtr pre_proc_model;
    std::vector<ModelDataPtr> secondary_model_4_stem;
    std::vector<std::optional<double>> secondary_model_4_stem_scale;
    // Seed of the shift offsets (one per job; the same seed repeats a separation).
    std::uint64_t shift_seed = 0;

private:
    // The network stem the primary stem stands for.
    std::string network_primary_stem() const;
    void save_secondary_stem(const std::string& name, const at::Tensor& source, const at::Tensor& raw_mixture,
                             bool is_inst_mixture);
    bool is_folded_ = false;
    std::map<std::string, int> source_map_;
};

}  // namespace snx
