#pragma once
// The engine table: for every network family the job class that runs its models. The
// batch driver, the engine module and the command line create jobs only through it.
//
// Adding a family: its Family value (core/process_methods.h), a row here, a job class
// derived from SeperateAttributes and a network derived from nets::WeightSet.

#include <memory>
#include <span>
#include <string_view>

#include "core/process_methods.h"
#include "core/run_checks.h"
#include "driver/batch_driver.h"
#include "separate/engine_services.h"
#include "separate/seperate_attributes.h"

namespace snx {

// Creates the job of a record (options.services is set by the caller).
using JobFactory = std::unique_ptr<SeperateAttributes> (*)(ModelDataPtr record, const ProcessData& process_data,
                                                           SeperateOptions options);

struct EngineRow {
    Family family;
    // null while this version has no engine for the family
    JobFactory make_job;
};

std::span<const EngineRow> engine_table();

// The job for a record, with `services` handed to it. Throws ModelMissingError without a
// record, and SonarisError naming the family and the model when this version cannot run it.
std::unique_ptr<SeperateAttributes> make_job(const ModelDataPtr& record, const ProcessData& process_data,
                                             SeperateOptions options, const EngineServicesPtr& services);

// Runs the job of each description's record: creates it through the table and calls its
// seperate() once.
JobRunner make_job_runner(EngineServicesPtr services);
// The services this build hands its jobs (make_engine_services, one set per process).
EngineServicesPtr default_engine_services();
// make_job_runner with those.
JobRunner default_job_runner();
// What a set of services offers, as the start checks ask it: the start of a run refuses
// settings that call for a service not offered, instead of failing after the inference.
EngineOffer engine_offer(const EngineServices& services);

}  // namespace snx
