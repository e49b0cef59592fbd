#pragma once
// The runs one separation job starts on the same material: a secondary model (blended
// into the main model's stems), the Demucs pre-process model, and the vocal-split chain
// (a lead/backing-vocal model run on the vocals just written). Each builds an ordinary
// engine job through the engine table with the caller's job description, so nested jobs
// report to the same console and progress bar and share the per-file source cache: a
// model needed twice on one file runs once when the run's model list names it twice.
//
// make_engine_services() bundles these with the band-split denoiser into the services
// the engine table hands to every job; nested jobs get the same services.
//
// Threads: the run's worker thread, nested inside the calling job. Failures of a nested
// job propagate to the caller.

#include <filesystem>
#include <memory>
#include <optional>

#include <ATen/core/Tensor.h>

#include "core/model_data_fwd.h"
#include "driver/process_data.h"
#include "separate/engine_services.h"

namespace snx {

// Runs a secondary or pre-process model. Advances the run's model count unless it is a
// pre-process run. Normal case: the pair (wave for the record's main primary stem, wave
// for its pair) gathered from the job's stems; with source loading or pre-process on, the
// job's stems or stem array as they are.
SecondaryResult process_secondary_model(const ModelDataPtr& model, const ProcessData& process_data,
                                        const SecondaryRequest& request, const EngineServicesPtr& services);

// The splitter's input: the vocals, or with a rebalancing backing-vocal model (rate r) the
// vocals plus (1 - r) x the instrumental (both sample-major, the shorter zero-padded).
at::Tensor chain_model_input(const ModelData& splitter, const at::Tensor& master_vocal, const at::Tensor& master_inst);

// Runs the vocal splitter on the vocals a job wrote to `vocal_stem_path`: the splitter job
// takes the vocal wave as its input and that file's name (without extension) as its base
// name, and writes the split vocals (and instrumentals) beside it. Advances the run's
// model count. Returns the splitter's stems (none when it returns nothing).
std::optional<StemMap> process_chain_model(const ModelDataPtr& splitter, const ProcessData& process_data,
                                           const std::filesystem::path& vocal_stem_path,
                                           const at::Tensor& master_vocal, const at::Tensor& master_inst,
                                           const EngineServicesPtr& services);

class Deverber;

// The de-reverb runner of a loaded de-reverb model, whole and streamed.
DeverbRunner deverb_runner(std::shared_ptr<const Deverber> deverber);

// The services of this build: secondary and pre-process models, the denoise model, the
// de-reverb of saved vocals and the vocal-split chain. Every call makes a new set whose
// nested jobs get that same set.
EngineServicesPtr make_engine_services();

}  // namespace snx
