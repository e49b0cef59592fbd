#pragma once
// The Tarn part of sonaris-cli separate: its options and the record of a Tarn model given
// as a file (or given a band parameter set of the user's own).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/model_data.h"

namespace snx::cli {

struct TarnArgs {
    // --param-set: a set file, or the name of a set in the parameter-set folder
    std::optional<std::string> param_set;
    std::optional<int> nout, nout_lstm;
};

// One Tarn option at the current argument. `value` takes the option's value (throws when
// there is none); `set` records a setting change. False when `option` is no Tarn option.
bool parse_tarn_option(const std::string& option, const std::function<std::string()>& value,
                       const std::function<void(const char* key, std::string text)>& set, TarnArgs& args);

// A record for the Tarn weight file `model`, run with the settings of `ctx`: its parameters
// come from the Tarn model table entry of the file's hash (or that of `table`), then from
// the options. `basename` names the outputs when the model comes from the model folder.
// Throws ConfigError naming what is missing: the parameter set (with the way to give one)
// or a set file that cannot be read.
std::shared_ptr<ModelData> tarn_file_record(const std::filesystem::path& model, const TarnArgs& args,
                              const std::optional<std::string>& primary_stem,
                              const std::optional<std::filesystem::path>& table, const ModelContext& ctx);

}  // namespace snx::cli
