#pragma once
// What a separation job may need beyond its own network: the secondary-model run, the
// denoiser in its two modes and the vocal-split chain. The engine table hands one set to
// every job it creates (jobs pass it on to the jobs they start); an unset service makes
// the job fail with a message naming the feature when the settings call for it.
//
// The per-file cache of model outputs travels in the job description (ProcessData).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_data_fwd.h"
#include "driver/process_data.h"

namespace snx {

// Stems in the order they were produced: stem name → wave. Lookups take the first entry.
using StemMap = std::vector<std::pair<std::string, at::Tensor>>;

// The arguments of a secondary-model run beyond the record and the job description.
struct SecondaryRequest {
    // The stem of a Demucs main model's per-stem slot ("Bass", "Drums", "Other", "Vocals").
    std::optional<std::string> main_model_primary_stem_4_stem;
    // Return the engine's raw result (stems or stem array) instead of the stem pair.
    bool is_source_load = false;
    std::optional<std::string> main_process_method;
    // A Demucs pre-process run: no iteration advance, the raw result.
    bool is_pre_proc_model = false;
    bool is_return_dual = true;
    std::optional<std::string> main_model_primary;
};

// What a secondary-model run returns. Normal case: the secondary model's waves for the
// main model's primary stem and for its pair (sample-major; undefined when absent). With
// source loading or pre-process: the engine's raw result, its stems (sample-major) or,
// for a Demucs model in all-stems mode, its stem array (stems x 2 x samples).
struct SecondaryResult {
    at::Tensor primary;
    at::Tensor secondary;
    StemMap stems;
    at::Tensor stem_array;
};

// The de-reverb of a stem with its model loaded. `whole`: a sample-major wave to (de-reverbed,
// reverb only), both sample-major. `stream`, when set: a wave of `length` samples read from
// its start through readers that `open` makes (it is read twice), both parts handed to
// their writers block by block (channel-major, exactly `length` samples each), giving the
// samples `whole` gives. A plain callable converts to a runner without the streamed form.
struct DeverbRunner {
    using Whole = std::function<std::pair<at::Tensor, at::Tensor>(const at::Tensor& wave)>;
    using Reader = std::function<at::Tensor()>;
    using Opener = std::function<Reader()>;
    using Writer = std::function<void(const at::Tensor& block)>;
    using Stream = std::function<void(std::int64_t length, const Opener& open, const Writer& deverbed,
                                      const Writer& reverb_only)>;
    Whole whole;
    Stream stream;

    DeverbRunner() = default;
    DeverbRunner(Whole w, Stream s) : whole(std::move(w)), stream(std::move(s)) {}
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, DeverbRunner> &&
                                                      std::is_constructible_v<Whole, F>>>
    DeverbRunner(F f) : whole(std::move(f)) {}  // NOLINT: a plain callable is a runner

    explicit operator bool() const { return static_cast<bool>(whole); }
    std::pair<at::Tensor, at::Tensor> operator()(const at::Tensor& wave) const { return whole(wave); }
};

struct EngineServices {
    // process_secondary_model (secondary or pre-process record, job description, request).
    std::function<SecondaryResult(const ModelDataPtr& model, const ProcessData& process_data,
                                  const SecondaryRequest& request)>
        secondary_model;
    // The denoise model (the Tarn denoiser with de-reverb off): channel-major wave, model
    // file, device → channel-major wave.
    std::function<at::Tensor(const at::Tensor& wave, const std::filesystem::path& model, const std::string& device)>
        denoise;
    // The de-reverb mode, loaded once per job: model file → a runner taking a sample-major
    // wave to (de-reverbed wave, reverb-only wave), both sample-major. Loading throws as
    // the de-reverb itself would (missing or broken model, unreadable parameter set).
    std::function<DeverbRunner(const std::filesystem::path& model, const ProcessData& process_data)> load_deverb;
    // The vocal-split chain run: (vocal-split record, job description, path of the written
    // vocals, vocal wave, instrumental wave or undefined; both sample-major).
    std::function<void(const ModelDataPtr& record, const ProcessData& process_data,
                       const std::filesystem::path& master_vocal_path, const at::Tensor& vocals,
                       const at::Tensor& inst)>
        vocal_split_chain;
};

using EngineServicesPtr = std::shared_ptr<const EngineServices>;

}  // namespace snx
