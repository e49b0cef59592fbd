#pragma once
// The ensemble options of sonaris-cli separate: several models per input, their outputs
// merged per stem as the window's Ensemble Mode does.

#include <memory>
#include <string>
#include <vector>

#include "core/model_data.h"
#include "core/settings.h"
#include "driver/batch_driver.h"
#include "driver/ensembler.h"

namespace snx::cli {

struct EnsembleArgs {
    std::vector<std::string> models;  // "<type label>: <model name>" as the ensemble list shows them
    std::string stem_pair;
    std::string algorithm;            // empty: the pair's default
    std::string name = "Choose Option";  // a saved ensemble's name (for appended names)
    bool active() const { return !models.empty(); }
};

// Reads an ensemble option at argv[i] (advancing i past its values). --ensemble takes every
// following argument up to the next option. False when argv[i] is not one of them.
bool parse_ensemble_option(int argc, char** argv, int& i, EnsembleArgs& args);

extern const char* const kEnsembleUsage;

// Checks the choices (throws InvalidInputError) and fills the ones left to their defaults.
void check_ensemble_args(EnsembleArgs& args);

// The run's records in the order given; throws ModelMissingError naming a model that cannot
// be used.
std::vector<ModelDataPtr> ensemble_records(ModelContext& ctx, const EnsembleArgs& args);

// Creates the run's Ensembler (its folder) and hands its hooks to the request.
std::unique_ptr<Ensembler> start_ensemble(const std::filesystem::path& base, const SettingsMap& settings,
                                          const EnsembleArgs& args, RunRequest& req);

}  // namespace snx::cli
