/*
 * Keeps one table of the five process methods, in menu order, and answers lookups against it by
 * enumerator, by name or by model record. For each method, a row gives its display name, its
 * model-reference name, its settings prefix, its model key and folder, the function that lists its
 * preset keys, and the network families its models may have. Name lookups scan the rows in order,
 * and the first match wins. Ensemble and Audio Tools have no model reference, so they can be found
 * only by display name, and model_method_info never returns them. record_family resolves a
 * record's process_method the same way, then splits MDX-Net records into MDX-Net and MDX23C using
 * is_mdx_c.
 */
#include "core/process_methods.h"

#include <array>

#include "core/constants.h"
#include "core/model_data.h"
#include "core/settings.h"
#include "core/startup.h"

namespace snx {

namespace {

// The shared empty key list for methods that take no preset settings. It is static so that the
// returned reference outlives each call.
const std::vector<std::string>& no_keys() {
    static const std::vector<std::string> none;
    return none;
}

constexpr std::array<Family, 1> TARN_FAMILIES{Family::Tarn};
constexpr std::array<Family, 2> MDX_FAMILIES{Family::MdxNet, Family::Mdx23c};
constexpr std::array<Family, 1> DEMUCS_FAMILIES{Family::Demucs};
constexpr std::array<Family, 4> ALL_FAMILIES{Family::Tarn, Family::MdxNet, Family::Mdx23c, Family::Demucs};

// Only the Tarn row has a model reference that differs from its display name. The MDX-Net and
// Demucs rows use one name for both, and Audio Tools has no families.
const std::array<ProcessMethodInfo, 5> METHODS{{
    {ProcessMethod::Tarn, TARN_ARCH_TYPE, TARN_ARCH_REF, "tarn", "tarn_model", layout::TARN_MODELS, &tarn_group_keys,
     TARN_FAMILIES},
    {ProcessMethod::MdxNet, MDX_ARCH_TYPE, MDX_ARCH_TYPE, "mdx", "mdx_net_model", layout::MDX_MODELS, &mdx_group_keys,
     MDX_FAMILIES},
    {ProcessMethod::Demucs, DEMUCS_ARCH_TYPE, DEMUCS_ARCH_TYPE, "demucs", "demucs_model", layout::DEMUCS_MODELS,
     &demucs_group_keys, DEMUCS_FAMILIES},
    {ProcessMethod::Ensemble, ENSEMBLE_MODE, "", "", "", "", &no_keys, ALL_FAMILIES},
    {ProcessMethod::AudioTools, AUDIO_TOOLS, "", "", "", "", &no_keys, {}},
}};

}  // namespace

std::span<const ProcessMethodInfo> process_methods() { return METHODS; }

const ProcessMethodInfo& method_info(ProcessMethod method) {
    for (const auto& m : METHODS)
        if (m.method == method) return m;
    return METHODS.front();  // unreachable: every enumerator has a row
}

std::optional<ProcessMethod> find_process_method(std::string_view name) {
    for (const auto& m : METHODS)
        if (m.display_name == name || (!m.model_ref.empty() && m.model_ref == name)) return m.method;
    return std::nullopt;
}

const ProcessMethodInfo* model_method_info(std::string_view name) {
    const auto method = find_process_method(name);
    if (!method) return nullptr;
    const ProcessMethodInfo& info = method_info(*method);
    // A name that resolves to Ensemble or Audio Tools gives null, as those rows have no model
    // reference.
    return info.runs_models() ? &info : nullptr;
}

std::optional<Family> record_family(const ModelData& record) {
    const auto method = find_process_method(record.process_method);
    if (!method) return std::nullopt;
    switch (*method) {
    case ProcessMethod::Tarn: return Family::Tarn;
    // MDX23C records carry the MDX-Net process method and are told apart only by is_mdx_c.
    case ProcessMethod::MdxNet: return record.is_mdx_c ? Family::Mdx23c : Family::MdxNet;
    case ProcessMethod::Demucs: return Family::Demucs;
    default: return std::nullopt;
    }
}

std::string_view family_name(Family family) {
    switch (family) {
    case Family::Tarn: return "Tarn";
    case Family::MdxNet: return "MDX-Net";
    case Family::Mdx23c: return "MDX23C";
    case Family::Demucs: return "Demucs";
    }
    return "unknown";
}

}  // namespace snx
