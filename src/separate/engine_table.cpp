/*
 * Maps each record's network family to the job class that runs it, and creates jobs through that
 * mapping. make_job gets the family from record_family and finds its row in ENGINES. It puts the
 * shared services into the options and calls the row's factory. A family with no row, or with a
 * null factory, ends in the same "cannot be run" error. make_job_runner wraps this as a callable
 * that runs one job per description. default_engine_services builds a single service set per
 * process, and engine_offer reports which services are set.
 */
#include "separate/engine_table.h"
#include "core/model_data.h"

#include <array>

#include "core/errors.h"
#include "separate/seperate_demucs.h"
#include "separate/seperate_mdx.h"
#include "separate/seperate_mdxc.h"
#include "separate/seperate_tarn.h"
#include "separate/secondary_runs.h"

namespace snx {

namespace {

// There is one instantiation per job class, so each row holds a plain function pointer that
// matches JobFactory; the record and options are moved into the new job.
template <class Job>
std::unique_ptr<SeperateAttributes> make(ModelDataPtr record, const ProcessData& process_data,
                                         SeperateOptions options) {
    return std::make_unique<Job>(std::move(record), process_data, std::move(options));
}

const std::array<EngineRow, 4> ENGINES{{
    {Family::Tarn, &make<SeperateTarn>},
    {Family::MdxNet, &make<SeperateMDX>},
    {Family::Mdx23c, &make<SeperateMDXC>},
    {Family::Demucs, &make<SeperateDemucs>},
}};

}  // namespace

std::span<const EngineRow> engine_table() { return ENGINES; }

std::unique_ptr<SeperateAttributes> make_job(const ModelDataPtr& record, const ProcessData& process_data,
                                             SeperateOptions options, const EngineServicesPtr& services) {
    if (!record) throw ModelMissingError("the job has no model record");
    const auto family = record_family(*record);
    // A record whose process method maps to no family is refused before the table is searched.
    if (!family) throw SonarisError("\"" + record->process_method + "\" is not a process method that runs models (model \"" +
                                    record->model_name + "\")");
    for (const EngineRow& row : ENGINES) {
        if (row.family != *family) continue;
        // A null factory stops the search, so the family gets the same error as one with no row.
        if (!row.make_job) break;
        // The services are set here rather than in the factories, so every family's job receives
        // the same set.
        options.services = services;
        return row.make_job(record, process_data, std::move(options));
    }
    throw SonarisError(std::string(family_name(*family)) + " models cannot be run by this version of the program (model \"" +
                       record->model_name + "\")");
}

JobRunner make_job_runner(EngineServicesPtr services) {
    // A null pointer becomes an empty set, so a job that needs a feature fails with a message
    // naming it instead of dereferencing null.
    if (!services) services = std::make_shared<const EngineServices>();
    // Each call builds the job from the description's own model record, with default options.
    return [services](ProcessData& pd) { make_job(pd.model_data, pd, {}, services)->seperate(); };
}

EngineServicesPtr default_engine_services() {
    // The function-local static is built once, on the first call, and its initialisation is
    // thread-safe under the language rules.
    static const EngineServicesPtr services = make_engine_services();
    return services;
}

JobRunner default_job_runner() { return make_job_runner(default_engine_services()); }

EngineOffer engine_offer(const EngineServices& services) {
    EngineOffer offer;
    offer.secondary_model = static_cast<bool>(services.secondary_model);
    offer.denoise_model = static_cast<bool>(services.denoise);
    offer.deverb = static_cast<bool>(services.load_deverb);
    offer.vocal_split = static_cast<bool>(services.vocal_split_chain);
    return offer;
}

}  // namespace snx
