#pragma once
// The job description that the batch driver hands to every separation job, and that the
// engines pass on unchanged to the secondary, pre-process and vocal-split jobs they start.
// Exactly twelve entries. Header-only and free of tensor types, so that the driver can
// build it without the tensor library: cached sources travel as std::any (the engines
// store and recognise their own family's value, see cached_sources.h).

#include <any>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model_data_fwd.h"

namespace snx {

struct ProcessData {
    // The record of the model to run.
    ModelDataPtr model_data;
    // Folder into which the job writes its stems.
    std::filesystem::path export_path;
    // Base name of the job's output files ("<k>_<input name>" plus prefix/suffix).
    std::string audio_file_base;
    // The input file (or the sample clip made from it).
    std::filesystem::path audio_file;
    // (step, inference_iterations): progress within the current model run; the driver
    // shows step + inference_iterations as the fraction of this run.
    std::function<void(double step, double inference_iterations)> set_progress_bar;
    // (progress_text, base_text): appends base_text then progress_text to the console;
    // base_text nullopt stands for the file prefix "File k/N ", "" continues a line.
    std::function<void(const std::string& progress_text, const std::optional<std::string>& base_text)>
        write_to_console;
    // Adds 1 to the run's model-run count, once for every extra model run a job starts.
    std::function<void()> process_iteration;
    // (process_method, model_name) → (cached model name or none, cached sources or empty).
    std::function<std::pair<std::optional<std::string>, std::any>(const std::string& process_method,
                                                                  const std::string& model_name)>
        cached_source_callback;
    // (process_method, sources, model_name): stores sources in the per-file cache.
    std::function<void(const std::string& process_method, std::any sources, const std::string& model_name)>
        cached_model_source_holder;
    // Base names of every model that runs on each file (entries may be empty).
    std::vector<std::string> list_all_models;
    // Ensemble Mode.
    bool is_ensemble_master = false;
    // Ensemble Mode with the pair "4 Stem Ensemble" or "Multi-stem Ensemble".
    bool is_4_stem_ensemble = false;
};

}  // namespace snx
