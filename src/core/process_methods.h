#pragma once
// The process methods and the network families behind them, in one table: what the
// window, the settings operations, the model records and the batch driver need to know
// about each method, without the engines (which live in the engine module with the
// tensor library; see separate/engine_table.h, keyed by the same Family).
//
// Adding a family: a Family value and its name here, a row in the method table when it
// brings a new process method, a row in the engine table, a job class and a network class.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snx {

struct ModelData;

enum class ProcessMethod { Tarn, MdxNet, Demucs, Ensemble, AudioTools };

// The network family a model record runs with. MDX23C models are MDX-Net models of the
// process method "MDX-Net" whose record says is_mdx_c.
enum class Family { Tarn, MdxNet, Mdx23c, Demucs };

struct ProcessMethodInfo {
    ProcessMethod method;
    // The value of chosen_process_method and the menu text ("Tarn Architecture").
    std::string_view display_name;
    // The name in model references "<method>: <model name>" and in records' process_method
    // ("Tarn Arc"); empty for methods that run no model of their own.
    std::string_view model_ref;
    // Prefix of the method's own settings keys ("tarn" in tarn_is_secondary_model_activate).
    std::string_view settings_prefix;
    // The settings key of the chosen model ("tarn_model"); empty when none.
    std::string_view model_key;
    // The model folder below the base folder; empty when none.
    std::string_view model_folder;
    // The settings a preset changes for this method (empty for none).
    const std::vector<std::string>& (*group_keys)();
    // The network families its models may have.
    std::span<const Family> families;

    bool runs_models() const { return !model_ref.empty(); }
};

// Every process method, in menu order.
std::span<const ProcessMethodInfo> process_methods();
const ProcessMethodInfo& method_info(ProcessMethod method);
// By display name or model-reference name ("Tarn Architecture" or "Tarn Arc").
std::optional<ProcessMethod> find_process_method(std::string_view name);
// The row of a name that runs models (Tarn, MDX-Net, Demucs), or null.
const ProcessMethodInfo* model_method_info(std::string_view name);

// The family of a model record; none when its process method runs no models.
std::optional<Family> record_family(const ModelData& record);
// "Tarn", "MDX-Net", "MDX23C", "Demucs" (in messages).
std::string_view family_name(Family family);

}  // namespace snx
