/*
 * Runs a description's job without the engine table. Only MDX-Net records with is_mdx_c false get
 * a SeperateMDX job, which is run once. Every other record throws an error naming its family, and
 * MDX-Net records with is_mdx_c set are reported as MDX23C.
 */
#include "separate/job_runner.h"

#include "core/errors.h"
#include "separate/seperate_mdx.h"

namespace snx {

JobRunner default_job_runner() {
    return [](ProcessData& pd) {
        const ModelDataPtr& record = pd.model_data;
        if (!record) throw ModelMissingError("the job has no model record");
        if (record->process_method == "MDX-Net" && !record->is_mdx_c) {
            SeperateMDX job(record, pd);
            job.seperate();
            return;
        }
        const std::string family = record->process_method == "MDX-Net" ? "MDX23C" : record->process_method;
        throw SonarisError(family + " models cannot be run by this version of the program (model \"" +
                           record->model_name + "\")");
    };
}

}  // namespace snx
