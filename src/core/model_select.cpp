// Main-window operations around model records: which secondary, pre-process and
// vocal-splitter models go with a record, the stem-only checks, assembling the records
// of a run or a check, and clearing the user-defined parameters.

#include <algorithm>

#include "core/constants.h"
#include "core/process_methods.h"
#include "core/errors.h"
#include "core/model_data.h"

namespace snx {

namespace fs = std::filesystem;

namespace {

// Every settings read in this file goes through setting_or_default, so a missing key yields its
// default instead of failing.
const SettingValue& setting(const SettingsMap& s, const std::string& key) { return setting_or_default(s, key); }

// An empty prefix marks a process method that model_method_info does not know, and callers treat
// that as "no secondary model".
std::string family_prefix(std::string_view process_method) {
    const ProcessMethodInfo* info = model_method_info(process_method);
    return info ? std::string(info->settings_prefix) : std::string();
}

// Maps a stem, or its secondary counterpart, to the fragment used in settings keys. Vocals and
// instrumental share voc_inst. Any other stem gives an empty string, which disables the secondary
// lookup.
std::string stem_kind(std::string_view stem) {
    if (stem == VOCAL_STEM || stem == INST_STEM) return "voc_inst";
    if (stem == OTHER_STEM || stem == secondary_stem(OTHER_STEM)) return "other";
    if (stem == DRUM_STEM || stem == secondary_stem(DRUM_STEM)) return "drums";
    if (stem == BASS_STEM || stem == secondary_stem(BASS_STEM)) return "bass";
    return {};
}

// Returns null unless the record reports model_status, so callers can test one pointer instead of
// inspecting the record.
ModelDataPtr build_if_usable(const ModelContext& ctx, const std::string& name, ModelDataOptions opt) {
    auto rec = std::make_shared<const ModelData>(ctx, name, std::move(opt));
    return rec->model_status ? rec : nullptr;
}

}  // namespace

std::string ModelContext::chosen_process_method() const {
    return setting(settings, "chosen_process_method").text();
}

// A list supplied on the context takes precedence. Otherwise the models under base are scanned,
// using default tables when none are given.
std::vector<std::string> ModelContext::available_model_tags() const {
    if (ensemble_model_list) return *ensemble_model_list;
    return scan_available_models(base, tables ? *tables : ModelTables{}).ensemble_model_list();
}

// The setting read is "<prefix>_<kind>_secondary_model", for example
// "<prefix>_voc_inst_secondary_model" for a vocal main model, with its weight in the same key plus
// "_scale". The scale is returned only when the record builds usable. Every other path returns
// both parts empty.
std::pair<ModelDataPtr, std::optional<double>> process_determine_secondary_model(
    const ModelContext& ctx, const std::string& process_method, const std::string& main_model_primary_stem,
    bool is_primary_stem_only, bool is_secondary_stem_only, bool is_dry_check) {
    const std::string prefix = family_prefix(process_method);
    const std::string kind = stem_kind(main_model_primary_stem);
    if (prefix.empty() || kind.empty()) return {nullptr, std::nullopt};
    const std::string key = prefix + "_" + kind + "_secondary_model";
    const std::string model = setting(ctx.settings, key).text();
    if (model == NO_MODEL || model == CHOOSE_MODEL) return {nullptr, std::nullopt};
    const double scale = setting(ctx.settings, key + "_scale").number();
    ModelDataOptions opt;
    opt.is_secondary_model = true;
    opt.primary_model_primary_stem = main_model_primary_stem;
    opt.is_primary_model_primary_stem_only = is_primary_stem_only;
    opt.is_primary_model_secondary_stem_only = is_secondary_stem_only;
    opt.is_dry_check = is_dry_check;
    auto rec = build_if_usable(ctx, model, std::move(opt));
    if (!rec) return {nullptr, std::nullopt};
    return {rec, scale};
}

ModelDataPtr process_determine_demucs_pre_proc_model(const ModelContext& ctx,
                                                     const std::optional<std::string>& primary_stem,
                                                     bool is_dry_check) {
    const std::string model = setting(ctx.settings, "demucs_pre_proc_model").text();
    // Both a chosen model and the activation flag are required. Unchecking the box disables the
    // model without clearing the choice.
    if (model == NO_MODEL || !setting(ctx.settings, "is_demucs_pre_proc_model_activate").flag()) return nullptr;
    ModelDataOptions opt;
    opt.is_pre_proc_model = true;
    opt.primary_model_primary_stem = primary_stem;
    opt.is_dry_check = is_dry_check;
    return build_if_usable(ctx, model, std::move(opt));
}

ModelDataPtr process_determine_vocal_split_model(const ModelContext& ctx, bool is_dry_check) {
    const std::string model = setting(ctx.settings, "set_vocal_splitter").text();
    // Same two-part gate as the pre-process model, using the vocal-splitter settings.
    if (model == NO_MODEL || !setting(ctx.settings, "is_set_vocal_splitter").flag()) return nullptr;
    ModelDataOptions opt;
    opt.is_vocal_split_model = true;
    opt.is_dry_check = is_dry_check;
    return build_if_usable(ctx, model, std::move(opt));
}

bool check_only_selection_stem(const ModelContext& ctx, StemOnlyCheck check) {
    // Demucs keeps its own stem labels and its own pair of stem-only checkboxes, so both are
    // chosen from the active method.
    const bool demucs = ctx.chosen_process_method() == DEMUCS_ARCH_TYPE;
    const StemOnlyLabels& labels = demucs ? ctx.demucs_stem_only_labels : ctx.stem_only_labels;
    const bool p_ticked =
        setting(ctx.settings, demucs ? "is_primary_stem_only_Demucs" : "is_primary_stem_only").flag();
    const bool s_ticked =
        setting(ctx.settings, demucs ? "is_secondary_stem_only_Demucs" : "is_secondary_stem_only").flag();
    const std::string& p = labels.primary;
    const std::string& s = labels.secondary;
    switch (check) {
        case StemOnlyCheck::VocalsOnly:
            // True unless a ticked box names something other than vocals. The primary label must
            // match exactly, while the secondary only has to contain the vocal-only text. With
            // neither box ticked the result is true.
            return !((p_ticked && p != VOCAL_STEM_ONLY) ||
                     (s_ticked && s.find(VOCAL_STEM_ONLY) == std::string::npos));
        case StemOnlyCheck::InstrumentalOnly:
            // Requires a ticked instrumental-only box and also the save-instrumental option with a
            // splitter model chosen.
            return ((p == INST_STEM_ONLY && p_ticked) || (s == INST_STEM_ONLY && s_ticked)) &&
                   setting(ctx.settings, "is_save_inst_set_vocal_splitter").flag() &&
                   setting(ctx.settings, "set_vocal_splitter").text() != NO_MODEL;
        case StemOnlyCheck::SaveVocalOnly:
            return (p == VOCAL_STEM_ONLY && p_ticked) || (s == VOCAL_STEM_ONLY && s_ticked);
        case StemOnlyCheck::SaveInstOnly:
            return (p == INST_STEM_ONLY && p_ticked) || (s == INST_STEM_ONLY && s_ticked);
    }
    // Reached only when check holds a value outside the enumerators.
    return false;
}

// Returns 1 when the vocal splitter should run on this job and 0 otherwise. That needs a splitter
// chosen and enabled, a passing stem-only check, and at least one job record whose model can
// produce vocals.
int determine_voc_split(const ModelContext& ctx, const std::vector<ModelDataPtr>& records) {
    if (setting(ctx.settings, "set_vocal_splitter").text() == NO_MODEL) return 0;
    if (!setting(ctx.settings, "is_set_vocal_splitter").flag()) return 0;
    if (!check_only_selection_stem(ctx, StemOnlyCheck::VocalsOnly) &&
        !check_only_selection_stem(ctx, StemOnlyCheck::InstrumentalOnly))
        return 0;
    std::vector<std::string> vocal_capable;
    // The candidate list comes from the cached stem-check records. Karaoke models, records without
    // a basename, and models not activated for vocal splitting are skipped.
    for (const auto& m : assemble_model_data(ctx, std::nullopt, ENSEMBLE_STEM_CHECK)) {
        if (!m || !m->model_basename || m->is_karaoke || !m->is_vocal_split_model_activated) continue;
        const auto& stems = m->mdx_model_stems;
        const auto& sources = m->demucs_source_list;
        // A model counts as vocal-capable when its primary stem is vocals or instrumental, when
        // its stem list includes vocals, or when its source list has "vocals".
        const bool vocal = m->primary_stem == VOCAL_STEM || m->primary_stem == INST_STEM ||
                           std::find(stems.begin(), stems.end(), VOCAL_STEM) != stems.end() ||
                           std::find(sources.begin(), sources.end(), "vocals") != sources.end();
        if (vocal) vocal_capable.push_back(*m->model_basename);
    }
    for (const auto& r : records) {
        if (r && r->model_basename &&
            std::find(vocal_capable.begin(), vocal_capable.end(), *r->model_basename) != vocal_capable.end())
            return 1;
    }
    return 0;
}

std::pair<std::string, std::string> return_ensemble_stems(std::string_view stem_pair) {
    // Only the first slash splits the text: "a/b/c" gives ("a", "b/c"). Text without a slash gives
    // (whole text, empty).
    const auto slash = stem_pair.find('/');
    if (slash == std::string_view::npos) return {std::string(stem_pair), std::string()};
    return {std::string(stem_pair.substr(0, slash)), std::string(stem_pair.substr(slash + 1))};
}

std::vector<ModelDataPtr> assemble_model_data(const ModelContext& ctx, const std::optional<std::string>& model,
                                              std::string_view arch_type, bool is_dry_check, bool is_change_def,
                                              bool is_get_hash_dir_only) {
    std::vector<ModelDataPtr> out;
    // Only the single-model modes need a model name. Ensemble and stem-check modes ignore it, and
    // this throws InvalidInputError only when a mode that needs one gets none.
    auto need_model = [&]() -> const std::string& {
        if (!model) throw InvalidInputError("no model given for " + std::string(arch_type));
        return *model;
    };
    // Ensemble mode is tested before model_method_info, so it never falls into the single-model
    // branch.
    if (arch_type == ENSEMBLE_MODE) {
        for (const auto& entry : ctx.ensemble_selected) {
            ModelDataOptions opt;
            opt.is_dry_check = is_dry_check;
            out.push_back(std::make_shared<const ModelData>(ctx, entry, opt));
        }
    } else if (const ProcessMethodInfo* info = model_method_info(arch_type)) {
        ModelDataOptions opt;
        opt.selected_process_method = std::string(info->model_ref);
        opt.is_dry_check = is_dry_check;
        opt.is_change_def = is_change_def;
        opt.is_get_hash_dir_only = is_get_hash_dir_only;
        out.push_back(std::make_shared<const ModelData>(ctx, need_model(), opt));
    } else if (arch_type == ENSEMBLE_CHECK) {
        ModelDataOptions opt;
        opt.is_dry_check = is_dry_check;
        opt.is_change_def = is_change_def;
        opt.is_get_hash_dir_only = is_get_hash_dir_only;
        out.push_back(std::make_shared<const ModelData>(ctx, need_model(), opt));
    } else if (arch_type == ENSEMBLE_STEM_CHECK) {
        out = ctx.record_cache ? ctx.record_cache->get() : std::vector<ModelDataPtr>{};
        // The cache is rebuilt when it is empty or holds any null or unusable record. With no
        // available models it stays empty, so the rebuild runs on every call.
        const bool stale = out.empty() || std::any_of(out.begin(), out.end(), [](const ModelDataPtr& r) {
                               return !r || !r->model_status;
                           });
        if (stale) {
            out.clear();
            ModelDataOptions opt;
            // Stem checks always build dry-check records, whatever is_dry_check says, and store
            // the new list back into the cache.
            opt.is_dry_check = true;
            for (const auto& tag : ctx.available_model_tags())
                out.push_back(std::make_shared<const ModelData>(ctx, tag, opt));
            if (ctx.record_cache) ctx.record_cache->set(out);
        }
    } else if (arch_type == KARAOKEE_CHECK) {
        ModelDataOptions opt;
        opt.is_dry_check = true;
        for (const auto& tag : ctx.available_model_tags()) {
            // Only tags with the Tarn or MDX prefix followed by the separator are built. Of those,
            // only usable karaoke or backing-vocal records are kept. These results are not cached.
            if (!tag.starts_with(std::string(TARN_ARCH_REF) + std::string(MODEL_REF_SEPARATOR)) &&
                !tag.starts_with(std::string(MDX_ARCH_TYPE) + std::string(MODEL_REF_SEPARATOR)))
                continue;
            auto rec = std::make_shared<const ModelData>(ctx, tag, opt);
            if (rec->model_status && (rec->is_karaoke || rec->is_bv_model)) out.push_back(rec);
        }
    } else {
        throw InvalidInputError("unknown model assembly mode \"" + std::string(arch_type) + "\"");
    }
    return out;
}

std::vector<std::string> karaoke_model_tags(const ModelContext& ctx) {
    std::vector<std::string> tags;
    for (const auto& r : assemble_model_data(ctx, std::nullopt, KARAOKEE_CHECK)) tags.push_back(r->model_and_process_tag);
    return tags;
}

void clear_cache(const fs::path& base, std::string_view network, Settings* live, ModelRecordCache* record_cache) {
    const ModelFolders folders(base);
    fs::path folder;
    // Names that find_process_method does not recognise fall to AudioTools and so reach the
    // throwing default case, just like methods without a parameter cache.
    switch (find_process_method(network).value_or(ProcessMethod::AudioTools)) {
    case ProcessMethod::Tarn: folder = folders.tarn_hash_dir; break;
    case ProcessMethod::MdxNet: folder = folders.mdx_hash_dir; break;
    default: throw InvalidInputError("no parameter cache for \"" + std::string(network) + "\"");
    }
    std::error_code ec;
    // Paths are collected first and removed afterwards, so the directory is not changed while it
    // is being iterated.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The data table, the name mapper and the MDX config folder are kept, and subdirectories
        // are skipped as well.
        if (name == MODEL_DATA_TABLE || name == MODEL_NAME_MAPPER || name == MDX_C_CONFIG_FOLDER) continue;
        std::error_code ec2;
        if (it->is_directory(ec2)) continue;
        doomed.push_back(it->path());
    }
    for (const auto& p : doomed) {
        std::error_code ec3;
        fs::remove(p, ec3);
        // The first failed removal throws. Files removed before it stay removed.
        if (ec3) throw ConfigError("cannot delete " + p.string() + ": " + ec3.message());
    }
    // Both model choices are reset to the placeholder, because their cached parameters may just
    // have been deleted.
    if (live) {
        live->set("tarn_model", std::string(CHOOSE_MODEL));
        live->set("mdx_net_model", std::string(CHOOSE_MODEL));
    }
    // Clearing the record cache forces the next stem check to rebuild its records from disk.
    if (record_cache) record_cache->clear();
}

}  // namespace snx
