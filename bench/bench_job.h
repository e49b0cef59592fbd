#pragma once
// The run data of a separation job that a benchmark program builds by hand: the job reads
// INPUT and writes its stems into OUT under names starting with FILE_BASE; console lines,
// progress and the source cache go nowhere.
#include <any>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "driver/process_data.h"

namespace snx_bench {

inline snx::ProcessData quiet_process_data(snx::ModelDataPtr model, const std::filesystem::path& input,
                                           const std::filesystem::path& out, const std::string& file_base) {
    snx::ProcessData pd;
    pd.model_data = std::move(model);
    pd.export_path = out;
    pd.audio_file_base = file_base;
    pd.audio_file = input;
    pd.write_to_console = [](const std::string&, const std::optional<std::string>&) {};
    pd.set_progress_bar = [](double, double) {};
    pd.cached_model_source_holder = [](const std::string&, std::any, const std::string&) {};
    pd.cached_source_callback = [](const std::string&, const std::string&) {
        return std::pair<std::optional<std::string>, std::any>{std::nullopt, std::any()};
    };
    return pd;
}

}  // namespace snx_bench
