/*
 * Builds the nested engine jobs a separation job starts, and the service set that hands them out.
 * Each run function fills a SeperateOptions from its request, builds a job with make_job, calls
 * seperate(), then reshapes the optional result for its caller. make_engine_services stores
 * lambdas that reach these functions with that same service set, so a nested job can start further
 * nested jobs through it. The lambdas hold the set only weakly, and a call made after the set is
 * gone throws.
 */
#include "separate/secondary_runs.h"

#include <ATen/ATen.h>

#include <memory>

#include "core/base_folders.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/model_params.h"
#include "dsp/ensemble.h"
#include "separate/engine_table.h"
#include "separate/seperate_attributes.h"
#include "separate/tarn_denoiser.h"

namespace snx {

namespace fs = std::filesystem;

SecondaryResult process_secondary_model(const ModelDataPtr& model, const ProcessData& process_data,
                                        const SecondaryRequest& request, const EngineServicesPtr& services) {
    if (!model) throw ModelMissingError("a secondary model run has no model record");
    // Pre-process runs leave the run's model count alone; every other secondary run counts as one
    // model.
    if (!request.is_pre_proc_model && process_data.process_iteration) process_data.process_iteration();

    SeperateOptions options;
    options.main_model_primary_stem_4_stem = request.main_model_primary_stem_4_stem;
    options.main_process_method = request.main_process_method;
    options.is_return_dual = request.is_return_dual;
    options.main_model_primary = request.main_model_primary;
    const std::optional<SeperateResult> result = make_job(model, process_data, std::move(options), services)->seperate();

    SecondaryResult out;
    // A job that returns nothing yields a result with every member left empty.
    if (!result) return out;
    // A stem array takes precedence over the stem map: when it is set, the stems are not returned
    // at all.
    if (result->stem_array.defined()) {
        out.stem_array = result->stem_array;
        return out;
    }
    if (request.is_source_load || request.is_pre_proc_model) {
        out.stems = result->stems;
        return out;
    }
    // The record knows the main model's primary stem; a model whose own primary stem is
    // the main model's secondary stem is thus mapped the right way round.
    const std::string main = model->primary_model_primary_stem.value_or(request.main_model_primary.value_or(""));
    // The pair's second name is secondary_stem of the main name; a name missing from the job's
    // stems leaves that side of the pair undefined.
    std::tie(out.primary, out.secondary) = gather_sources(main, secondary_stem(main), result->stems);
    return out;
}

at::Tensor chain_model_input(const ModelData& splitter, const at::Tensor& master_vocal, const at::Tensor& master_inst) {
    // Only a backing-vocal splitter with a nonzero rebalance rate and an instrumental present gets
    // the reduced mix; otherwise the vocals go in unchanged.
    if (splitter.is_bv_model && splitter.bv_model_rebalance != 0.0 && master_inst.defined())
        return dsp::reduce_mix_bv(master_inst, master_vocal, splitter.bv_model_rebalance);
    return master_vocal;
}

std::optional<StemMap> process_chain_model(const ModelDataPtr& splitter, const ProcessData& process_data,
                                           const fs::path& vocal_stem_path, const at::Tensor& master_vocal,
                                           const at::Tensor& master_inst, const EngineServicesPtr& services) {
    if (!splitter) throw ModelMissingError("the vocal-split run has no model record");
    if (!master_vocal.defined()) throw InvalidInputError("the vocal splitter needs the vocals");
    if (process_data.process_iteration) process_data.process_iteration();

    // The base name of the written vocals (e.g. "1_song_(Vocals)"); a vocal stem that was
    // not written under its own name still names the outputs after the input.
    std::string base = vocal_stem_path.stem().string();
    if (base.empty()) base = process_data.audio_file_base + "_(" + std::string(VOCAL_STEM) + ")";

    SeperateOptions options;
    // The splitter's input wave and base name travel as one pair; the job takes a set pair as its
    // input and base name instead of the run's file.
    options.vocal_stem_path = std::make_pair(chain_model_input(*splitter, master_vocal, master_inst), base);
    options.master_vocal_source = master_vocal;
    options.master_inst_source = master_inst;
    const std::optional<SeperateResult> result = make_job(splitter, process_data, std::move(options), services)->seperate();
    if (!result) return std::nullopt;
    return result->stems;
}

DeverbRunner deverb_runner(std::shared_ptr<const Deverber> deverber) {
    if (!deverber) throw InvalidInputError("a de-reverb runner needs its model");
    // Both functions capture the shared pointer, so the loaded model lives as long as either copy
    // of the runner.
    auto whole = [deverber](const at::Tensor& wave) {
        DeverbResult r = (*deverber)(wave);
        return std::make_pair(std::move(r.deverbed), std::move(r.reverb_only));
    };
    auto stream = [deverber](std::int64_t length, const WaveOpener& open, const WaveWriter& deverbed,
                             const WaveWriter& reverb_only) { deverber->stream(length, open, deverbed, reverb_only); };
    return DeverbRunner(std::move(whole), std::move(stream));
}

EngineServicesPtr make_engine_services() {
    auto services = std::make_shared<EngineServices>();
    // Nested jobs get this same set; the functions hold it weakly (it holds them).
    const std::weak_ptr<const EngineServices> self = services;
    // Each call locks the set again; once its last owner has released it, a nested run throws
    // instead of running without services.
    auto shared = [self] {
        EngineServicesPtr s = self.lock();
        if (!s) throw SonarisError("the engine services ended while a job was using them");
        return s;
    };
    services->secondary_model = [shared](const ModelDataPtr& model, const ProcessData& pd,
                                         const SecondaryRequest& request) {
        return process_secondary_model(model, pd, request, shared());
    };
    services->vocal_split_chain = [shared](const ModelDataPtr& splitter, const ProcessData& pd,
                                           const fs::path& vocal_path, const at::Tensor& vocals,
                                           const at::Tensor& inst) {
        // The splitter's returned stems are discarded here, since vocal_split_chain returns
        // nothing to its caller.
        process_chain_model(splitter, pd, vocal_path, vocals, inst, shared());
    };
    services->denoise = [](const at::Tensor& wave, const fs::path& model, const std::string& device) {
        return tarn_denoiser(wave, device, model);
    };
    services->load_deverb = [](const fs::path& model, const ProcessData& pd) -> DeverbRunner {
        // The parameter set lives below the base folder like every other set (with no base
        // folder known: relative to the working folder).
        const fs::path base = pd.model_data ? pd.model_data->base : fs::path();
        const ModelParameters mp(param_set_file(ModelFolders(base), std::string(DEVERBER_MODEL_PARAMS)));
        // Without a model record the de-reverb model runs on the CPU; otherwise it takes the same
        // device choice as the job's record.
        const std::string device = pd.model_data ? choose_device(pd.model_data->is_gpu_conversion,
                                                                 pd.model_data->cuda_set).device
                                                 : std::string("cpu");
        return deverb_runner(std::make_shared<const Deverber>(device, model, mp));
    };
    return services;
}

}  // namespace snx
