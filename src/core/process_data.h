#pragma once
// The job description the batch driver hands to every separation job (and that jobs
// pass on unchanged to the secondary, pre-process and vocal-split jobs they start).
// Exactly these twelve entries; the callbacks are the driver's.

#include <any>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model_data.h"

namespace snx {

// Sources a job keeps in the per-file cache; the family's engine decides the type.
using CachedSources = std::any;

struct ProcessData {
    ModelDataPtr model_data;
    std::filesystem::path export_path;
    std::string audio_file_base;
    std::filesystem::path audio_file;
    // (step, inference_iterations = 0): progress within the current model run.
    std::function<void(double step, double inference_iterations)> set_progress_bar;
    // (progress_text, base_text): base_text defaults to the file prefix; pass "" to
    // continue a line. Use write() below for the default.
    std::function<void(const std::string& progress_text, const std::optional<std::string>& base_text)>
        write_to_console;
    // One more model run started by the job (secondary, vocal splitter, pre-process).
    std::function<void()> process_iteration;
    // (process_method, model_name) -> (cached model name, sources) or (none, none).
    std::function<std::pair<std::optional<std::string>, CachedSources>(const std::string& process_method,
                                                                       const std::string& model_name)>
        cached_source_callback;
    // (process_method, sources, model_name)
    std::function<void(const std::string& process_method, const CachedSources& sources,
                       const std::string& model_name)>
        cached_model_source_holder;
    std::vector<std::string> list_all_models;
    bool is_ensemble_master = false;
    bool is_4_stem_ensemble = false;

    // Conveniences for jobs; each does nothing when its callback is unset.
    void write(const std::string& text) const {
        if (write_to_console) write_to_console(text, std::nullopt);
    }
    void write_continued(const std::string& text) const {
        if (write_to_console) write_to_console(text, std::string());
    }
    void progress(double step, double inference_iterations = 0) const {
        if (set_progress_bar) set_progress_bar(step, inference_iterations);
    }
};

}  // namespace snx
