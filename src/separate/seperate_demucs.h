#pragma once
// SeperateDemucs: the separation job for Demucs models of every release (demucs_runtime.h
// loads and applies them). The mix is normalised by the mean and standard deviation of its
// mono reference, separated, restored to its level and reordered from the networks'
// drums-first order to our bass-first order; then every stem is written (all-stems mode),
// or a primary stem and a secondary stem built from the others or from the mix.
// A pre-process model may first take the vocals out: every stem but the vocals then comes
// from the de-vocalised mix.
//
// Plain runs of a file (see can_stream) with split mode on take a streamed route: a first
// decoding pass measures the mix's level, a second feeds the normalised mix block by block
// to the networks (a bag's networks in lockstep), and every stem is written region by
// region as it becomes final, so memory does not grow with the input's length. Its files
// are the whole-array route's.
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

// Mean and sample standard deviation of a mix's mono reference (the mean of its two
// channels), summed in double precision frame by frame, so that a mix given whole or in
// blocks of any size gives the same figures.
class MixLevel {
public:
    void add(const float* left, const float* right, std::int64_t frames);
    // 2 x L float32.
    void add(const at::Tensor& mix);
    std::int64_t frames() const { return frames_; }
    // 0 for no frames.
    double mean() const;
    // Divisor frames - 1; NaN below two frames.
    double std() const;

private:
    // Sums of (x - shift) and (x - shift)^2, the shift being the first value: no
    // cancellation for a mix far from 0.
    double shift_ = 0.0, sum_ = 0.0, sum_sq_ = 0.0;
    std::int64_t frames_ = 0;
};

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
    // Plain runs in split mode decode, separate and write block by block; false sends them
    // through the whole-array route (tests compare the two).
    bool is_streamed_allowed = true;
    bool ran_streamed = false;  // the last seperate() took the streamed route

private:
    // The network stem the primary stem stands for.
    std::string network_primary_stem() const;
    // The streamed route; false when the job needs the whole-array route after all.
    bool seperate_streamed();
    // The stems a combined secondary stem sums (map indices): all but the primary stem, and
    // but the vocals for an instrumental mixture; without Guitar and Piano once folded.
    std::vector<int> combined_stems(bool is_inst_mixture) const;
    void save_secondary_stem(const std::string& name, const at::Tensor& source, const at::Tensor& raw_mixture,
                             bool is_inst_mixture);
    bool is_folded_ = false;
    std::map<std::string, int> source_map_;
};

}  // namespace snx
