// Building one model record.

#include "core/base_folders.h"
#include "core/process_methods.h"
#include "core/model_data.h"
#include "core/run_checks.h"

#include <algorithm>
#include <limits>

#include "core/constants.h"
#include "core/errors.h"

namespace snx {

namespace fs = std::filesystem;

namespace {

// Every reader goes through setting_or_default, so each key is looked up the same way; flag, text
// and number only convert the value found.
const SettingValue& setting(const SettingsMap& s, const std::string& key) { return setting_or_default(s, key); }
bool flag(const SettingsMap& s, const std::string& key) { return setting(s, key).flag(); }
std::string text(const SettingsMap& s, const std::string& key) { return setting(s, key).text(); }
double number(const SettingsMap& s, const std::string& key) { return setting(s, key).number(); }
int integer(const SettingsMap& s, const std::string& key) {
    // Read as 64-bit so that a value outside int is caught before the cast; the InvalidInputError
    // names the key and the stored text.
    const std::int64_t v = setting(s, key).integer();
    // cut to int, a large stored number would become another one (4294967296 became 0)
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw InvalidInputError("setting " + key + " = " + setting(s, key).text() + " is out of range");
    return static_cast<int>(v);
}

// The output sample encoding of a run, from wav_type_set and save_format.
std::string derive_wav_type(const SettingsMap& s) {
    // "32-bit Float" always gives "FLOAT"; "64-bit Float" gives "DOUBLE" only when saving WAV and
    // "FLOAT" for other formats; any other choice is kept as its text.
    const std::string w = text(s, "wav_type_set");
    if (w == "32-bit Float") return "FLOAT";
    if (w == "64-bit Float") return text(s, "save_format") == "WAV" ? "DOUBLE" : "FLOAT";
    return w;
}

// Turns the first three deverb choices into stem labels and the fourth into "ALL"; an unmatched
// text passes through unchanged.
std::string deverb_option(const std::string& opt) {
    if (opt == DEVERB_MAIN_VOCALS) return std::string(VOCAL_STEM);
    if (opt == DEVERB_LEAD_VOCALS) return std::string(LEAD_VOCAL_STEM_LABEL);
    if (opt == DEVERB_BACKING_VOCALS) return std::string(BV_VOCAL_STEM_LABEL);
    if (opt == DEVERB_ALL_VOCALS) return "ALL";
    return opt;
}

bool is_file(const fs::path& p) {
    // The error_code overload makes a path that cannot be checked count as no file instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Reads a key of a parameter object, naming the model when it is missing or mistyped.
const ModelJson& param_entry(const ModelJson& obj, const char* key, const std::string& model) {
    // A missing key throws a ConfigError naming key and model, so a bad table entry stops the
    // build with a readable reason; the returned reference points into obj.
    auto it = obj.find(key);
    if (it == obj.end()) throw ConfigError("parameters of model \"" + model + "\" lack \"" + key + "\"");
    return *it;
}
std::string param_text(const ModelJson& obj, const char* key, const std::string& model) {
    const auto& v = param_entry(obj, key, model);
    if (!v.is_string()) throw ConfigError("parameter \"" + std::string(key) + "\" of model \"" + model + "\" is not text");
    return v.get<std::string>();
}
double param_number(const ModelJson& obj, const char* key, const std::string& model) {
    const auto& v = param_entry(obj, key, model);
    if (v.is_number()) return v.get<double>();
    // Numbers stored as text are accepted through std::stod: "0.5" gives 0.5, "1.5x" gives 1.5
    // because stod stops at the first unusable character, while "abc" falls through to the
    // ConfigError.
    if (v.is_string()) {
        try {
            return std::stod(v.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    throw ConfigError("parameter \"" + std::string(key) + "\" of model \"" + model + "\" is not a number");
}
int param_int(const ModelJson& obj, const char* key, const std::string& model) {
    // The cast drops the fraction toward zero: 3.9 becomes 3, -2.5 becomes -2.
    return static_cast<int>(param_number(obj, key, model));
}
bool param_flag(const ModelJson& obj, const char* key) {
    // Never throws: a missing key or a value that is neither boolean nor number reads false, so
    // the text "true" is false; numbers are true when nonzero.
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    return false;
}

std::string yaml_text(const YAML::Node& n) {
    // Maps, sequences, null and absent nodes all read as empty text; only scalars are converted.
    if (!n || n.IsNull() || !n.IsScalar()) return {};
    return n.as<std::string>();
}

}  // namespace

// Loads the YAML file, requires a "training" map, reads training.target_instrument and
// training.instruments, checks every name, then sets the stem fields. A target wins over the list:
// target "Vocals" gives stems {"Vocals"}, count 1, primary "Vocals". Without a target, two
// instruments make the first one primary and the stem choice; with three or more, primary_stem
// takes the current mdxnet_stem_select, read before the ensemble assignment below replaces it.
void ModelData::read_mdxc_configuration(const std::filesystem::path& cfg_path) {
    try {
        // mdx_c_configs keeps the whole document on the record; only a YAML failure is converted,
        // other exceptions pass on unchanged.
        mdx_c_configs = YAML::LoadFile(cfg_path.string());
    } catch (const YAML::Exception& e) {
        throw ConfigError("MDX23C configuration " + cfg_path.string() + " cannot be read: " + e.what());
    }
    // Read through a const view: indexing a mutable node would add missing keys.
    const YAML::Node& cfg = mdx_c_configs;
    // A root that is not a map yields an empty node, so the check below reports the missing
    // section instead of a YAML error.
    const YAML::Node training = cfg.IsMap() ? cfg["training"] : YAML::Node();
    if (!training || !training.IsMap())
        throw ConfigError("MDX23C configuration " + cfg_path.string() + " has no \"training\" section");
    std::string target;
    std::vector<std::string> instruments;
    // as<std::string>() throws for a list entry that is not a scalar, which the catch turns into a
    // ConfigError naming the file.
    try {
        target = yaml_text(training["target_instrument"]);
        const YAML::Node list = training["instruments"];
        if (list && list.IsSequence())
            for (const auto& e : list) instruments.push_back(e.as<std::string>());
    } catch (const YAML::Exception& e) {
        throw ConfigError("MDX23C configuration " + cfg_path.string() + ": " + e.what());
    }
    if (target.empty() && instruments.empty())
        throw ConfigError("MDX23C configuration " + cfg_path.string() + " names no instruments");
    const std::string source = "MDX23C configuration " + cfg_path.string();
    // Each name goes to require_stem_name before any stem field of the record changes.
    if (!target.empty()) require_stem_name(target, source + " (training.target_instrument)");
    for (const auto& i : instruments) require_stem_name(i, source + " (training.instruments)");
    if (!target.empty()) {
        mdx_model_stems = {target};
        mdx_stem_count = 1;
        primary_stem = target;
    } else {
        mdx_model_stems = instruments;
        mdx_stem_count = static_cast<int>(instruments.size());
        primary_stem = mdx_stem_count == 2 ? instruments[0] : mdxnet_stem_select;
        // A two-instrument model has no stem menu of its own: its choice is always the first instrument.
        if (mdx_stem_count == 2) mdxnet_stem_select = instruments[0];
        if (is_ensemble_mode) mdxnet_stem_select = ensemble_primary_stem;
    }
}

// Builds one record in a fixed order: the options, copy_settings_fields, the name split, the
// family block, then the companion models, each step reading fields the earlier ones set. ctx_
// points at ctx only while the constructor runs; the Reset guard clears it on every exit, an
// exception included, so a finished record holds no pointer to the context.
ModelData::ModelData(const ModelContext& ctx, std::string name, ModelDataOptions opt) {
    ctx_ = &ctx;
    struct Reset {
        const ModelContext** p;
        ~Reset() { *p = nullptr; }
    } reset{&ctx_};

    settings = ctx.settings;
    base = ctx.base;
    // A vocal split model is treated as secondary too, so it gets no secondary or pre-process
    // model of its own and starts no vocal splitter.
    is_secondary_model = opt.is_secondary_model || opt.is_vocal_split_model;
    is_pre_proc_model = opt.is_pre_proc_model;
    is_vocal_split_model = opt.is_vocal_split_model;
    primary_model_primary_stem = opt.primary_model_primary_stem;
    is_primary_model_primary_stem_only = opt.is_primary_model_primary_stem_only;
    is_primary_model_secondary_stem_only = opt.is_primary_model_secondary_stem_only;
    is_dry_check = opt.is_dry_check;
    is_change_def = opt.is_change_def;
    is_get_hash_dir_only = opt.is_get_hash_dir_only;

    // copy_settings_fields reads *ctx_, so it must run after ctx_ is set; demucs_block later reads
    // demucs_stems, which it fills.
    copy_settings_fields(settings);

    // Model name and process method.
    if (opt.selected_process_method == ENSEMBLE_MODE) {
        model_and_process_tag = name;
        const auto sep = name.find(MODEL_REF_SEPARATOR);
        // Without a separator the method stays empty and model_status is cleared, so the record is
        // unusable whichever block the switch picks.
        if (sep == std::string::npos) {
            process_method.clear();
            model_name = name;
            model_status = false;
        } else {
            process_method = name.substr(0, sep);
            model_name = name.substr(sep + MODEL_REF_SEPARATOR.size());
        }
        std::tie(ensemble_primary_stem, ensemble_secondary_stem) = return_ensemble_stems(ctx.ensemble_main_stem_pair);
        // Secondary and pre-process records built for an ensemble are not in ensemble mode
        // themselves, so the non-ensemble rules below, such as the Demucs stem-only boxes, apply
        // to them.
        is_ensemble_mode = !opt.is_secondary_model && !opt.is_pre_proc_model;
        is_4_stem_ensemble = is_ensemble_mode && ctx.ensemble_main_stem_pair == FOUR_STEM_ENSEMBLE;
        // Tests the context's chosen method, not this record's options, so a secondary record of a
        // multi-stem ensemble also gets the flag.
        is_multi_stem_ensemble =
            ctx.ensemble_main_stem_pair == MULTI_STEM_ENSEMBLE && ctx.chosen_process_method() == ENSEMBLE_MODE;
        pre_proc_model_activated =
            flag(settings, "is_demucs_pre_proc_model_activate") && ensemble_primary_stem != VOCAL_STEM;
    } else {
        // The Tarn type is stored as TARN_ARCH_REF, and the tag joins method and name with
        // MODEL_REF_SEPARATOR, the same layout an ensemble name is split by.
        process_method = opt.selected_process_method == TARN_ARCH_TYPE ? std::string(TARN_ARCH_REF)
                                                                       : opt.selected_process_method;
        model_name = std::move(name);
        model_and_process_tag = process_method + std::string(MODEL_REF_SEPARATOR) + model_name;
    }
    if (model_name == CHOOSE_MODEL || model_name == NO_MODEL) model_status = false;

    // Outside an ensemble the Demucs boxes decide the stem-only flags.
    if (process_method == DEMUCS_ARCH_TYPE && !is_ensemble_mode) {
        is_primary_stem_only = flag(settings, "is_primary_stem_only_Demucs");
        is_secondary_stem_only = flag(settings, "is_secondary_stem_only_Demucs");
    }

    // A method find_process_method does not know falls to AudioTools and the default case, so only
    // the three model families can leave model_status set.
    switch (find_process_method(process_method).value_or(ProcessMethod::AudioTools)) {
    case ProcessMethod::Tarn: tarn_block(); break;
    case ProcessMethod::MdxNet: mdx_block(); break;
    case ProcessMethod::Demucs: demucs_block(); break;
    default: model_status = false; break;
    }

    // model_basename is set only for a usable record; secondary_model_data compares it to keep a
    // record from activating itself as its own secondary.
    if (model_status) model_basename = model_path.stem().string();
    if (is_secondary_model) pre_proc_model_activated = false;

    // Runs last because the search needs primary_stem, model_status and model_basename from the
    // block.
    find_companion_models();
}

// The models that run beside this one: its secondary models, the Demucs pre-process model
// and the vocal splitter.
void ModelData::find_companion_models() {
    // Secondary models.
    if (is_secondary_model_activated && model_status) {
        // Per-stem secondaries are wanted for Demucs when all stems are separated outside an
        // ensemble, or in a four-stem or multi-stem ensemble.
        const bool per_stem = process_method == DEMUCS_ARCH_TYPE &&
                              ((!is_ensemble_mode && demucs_stems == ALL_STEMS) || is_4_stem_ensemble ||
                               is_multi_stem_ensemble);
        if (per_stem) {
            int found = 0;
            // The four lists grow by one entry per stem in the same order, so index i of each
            // describes the same stem, with empty entries where no model runs.
            for (const auto& stem : demucs_4_stem_secondary_order()) {
                secondary_model_data(stem);
                // Only a model that will actually run is kept for a stem.
                if (!is_secondary_model_activated) {
                    secondary_model.reset();
                    secondary_model_scale.reset();
                }
                secondary_model_4_stem.push_back(secondary_model);
                secondary_model_4_stem_scale.push_back(secondary_model_scale);
                secondary_model_4_stem_names.push_back(stem);
                secondary_model_4_stem_model_names_list.push_back(
                    secondary_model ? secondary_model->model_basename : std::nullopt);
                if (secondary_model) ++found;
            }
            // The single-model fields are cleared so that only the per-stem lists carry models.
            secondary_model.reset();
            secondary_model_scale.reset();
            // Found 3 gives an added count of 2; found 0 gives 0 and switches both flags off.
            demucs_4_stem_added_count = found > 0 ? found - 1 : 0;
            is_secondary_model_activated = found > 0;
            is_demucs_4_stem_secondaries = found > 0;
        } else {
            // A Demucs record in an ensemble takes the ensemble's primary stem; every other record
            // uses its own primary_stem.
            secondary_model_data(process_method == DEMUCS_ARCH_TYPE && is_ensemble_mode ? ensemble_primary_stem
                                                                                        : primary_stem);
        }
    } else {
        is_secondary_model_activated = false;
    }

    // Pre-process model. A pre-process record never looks for one of its own (that would
    // build records without end when the pre-process model is itself a Demucs model).
    bool pre_proc_found = false;
    // Only a usable main Demucs record with at least three sources asks for a pre-process model,
    // and only when the flag set by demucs_block or the ensemble branch allows it.
    if (process_method == DEMUCS_ARCH_TYPE && !is_secondary_model && !is_pre_proc_model && model_status &&
        demucs_stem_count >= 3 && pre_proc_model_activated) {
        pre_proc_model = process_determine_demucs_pre_proc_model(*ctx_, primary_stem, is_dry_check);
        pre_proc_found = pre_proc_model != nullptr;
        if (pre_proc_found) is_demucs_pre_proc_model_inst_mix = flag(settings, "is_demucs_pre_proc_model_inst_mix");
    }
    // The flag says a pre-process run will happen; the run counts rely on it.
    pre_proc_model_activated = pre_proc_found;

    // A vocal split record first swaps its stems to lead or backing vocals;
    // vocal_splitter_model_data then returns at once for it since it counts as secondary.
    if (is_vocal_split_model && model_status) apply_vocal_splitter_roles();
    vocal_splitter_model_data();
}

// Fills in the companion models of a record built earlier: it re-derives the activation flags the
// family block would set, empties every companion field so no earlier result remains, and searches
// again. The prefix follows the method, e.g. an MDX record reads
// "mdx_is_secondary_model_activate"; any method other than Demucs and MDX reads the "tarn" key.
// ctx_ is set only for the call.
void ModelData::attach_companion_models(const ModelContext& ctx) {
    ctx_ = &ctx;
    struct Reset {
        const ModelContext** p;
        ~Reset() { *p = nullptr; }
    } reset{&ctx_};
    // what the method's block reads from the settings, for a record filled in after it ran
    const std::string prefix = process_method == DEMUCS_ARCH_TYPE ? "demucs"
                               : process_method == MDX_ARCH_TYPE  ? "mdx"
                                                                  : "tarn";
    is_secondary_model_activated = !is_secondary_model && flag(settings, prefix + "_is_secondary_model_activate");
    // Same rule as demucs_block; in ensemble mode the flag keeps the value the previous search
    // left, which is whether a pre-process model was found.
    if (process_method == DEMUCS_ARCH_TYPE && !is_ensemble_mode)
        pre_proc_model_activated = flag(settings, "is_demucs_pre_proc_model_activate") && demucs_stems != VOCAL_STEM &&
                                   demucs_stems != INST_STEM;
    secondary_model.reset();
    secondary_model_scale.reset();
    secondary_model_4_stem.clear();
    secondary_model_4_stem_scale.clear();
    secondary_model_4_stem_names.clear();
    secondary_model_4_stem_model_names_list.clear();
    pre_proc_model.reset();
    vocal_split_model.reset();
    find_companion_models();
}

// Reads *ctx_ for the stem-only checks, so it may run only while ctx_ is set.
void ModelData::copy_settings_fields(const SettingsMap& s) {
    const ModelFolders folders(base);
    // 0 when GPU conversion is on, -1 when it is off.
    is_gpu_conversion = flag(s, "is_gpu_conversion") ? 0 : -1;
    cuda_set = text(s, "cuda_set");
    mp3_bit_set = text(s, "mp3_bit_set");
    save_format = text(s, "save_format");
    wav_type_set = derive_wav_type(s);
    is_normalization = flag(s, "is_normalization");
    is_fast_precision = flag(s, "is_fast_precision");
    is_invert_spec = flag(s, "is_invert_spec");
    is_match_frequency_pitch = flag(s, "is_match_frequency_pitch");
    is_mdx_c_seg_def = flag(s, "is_mdx_c_seg_def");
    is_primary_stem_only = flag(s, "is_primary_stem_only");
    is_secondary_stem_only = flag(s, "is_secondary_stem_only");
    const std::string denoise = text(s, "denoise_option");
    DENOISER_MODEL = folders.denoiser_model;
    DEVERBER_MODEL = folders.deverber_model;
    // is_denoise holds for any option other than NONE_OPTION; the denoise model is used only when
    // that option is chosen and its file exists, and deverbing likewise needs its model file.
    is_denoise = denoise != NONE_OPTION;
    is_denoise_model = denoise == DENOISE_MODEL_OPTION && is_file(DENOISER_MODEL);
    is_deverb_vocals = flag(s, "is_deverb_vocals") && is_file(DEVERBER_MODEL);
    deverb_vocal_opt = deverb_option(text(s, "deverb_vocal_opt"));
    is_save_inst_vocal_splitter = flag(s, "is_save_inst_set_vocal_splitter");
    // A DEFAULT text gives 1; any other text goes through integer, which throws InvalidInputError
    // for values outside int.
    mdx_batch_size = text(s, "mdx_batch_size") == DEFAULT ? 1 : integer(s, "mdx_batch_size");
    mdxnet_stem_select = text(s, "mdx_stems");
    // DEFAULT gives 0.25 for overlap, while overlap_mdx is left empty for DEFAULT rather than
    // given a number.
    overlap = text(s, "overlap") == DEFAULT ? 0.25 : number(s, "overlap");
    if (text(s, "overlap_mdx") == DEFAULT) {
        overlap_mdx.reset();
    } else {
        overlap_mdx = number(s, "overlap_mdx");
    }
    // The number is cut toward zero, e.g. 8.7 becomes 8.
    overlap_mdx23 = static_cast<int>(number(s, "overlap_mdx23"));
    semitone_shift = number(s, "semitone_shift");
    // A shift of 0.0 means no pitch change; any other value, negative included, turns it on.
    is_pitch_change = semitone_shift != 0.0;
    is_mdx_combine_stems = flag(s, "is_mdx23_combine_stems");
    demucs_stems = text(s, "demucs_stems");
    is_demucs_combine_stems = flag(s, "is_demucs_combine_stems");
    is_inst_only_voc_splitter = check_only_selection_stem(*ctx_, StemOnlyCheck::InstrumentalOnly);
    is_save_vocal_only = check_only_selection_stem(*ctx_, StemOnlyCheck::SaveVocalOnly);
}

// ---- families -------------------------------------------------------------------------------

void ModelData::tarn_block() {
    const SettingsMap& s = settings;
    const ModelFolders folders(base);
    // The settings are read before the status check, so even an unusable record carries them.
    is_secondary_model_activated = !is_secondary_model && flag(s, "tarn_is_secondary_model_activate");
    // The stored percentage becomes a fraction: 10 gives 0.1.
    aggression_setting = static_cast<double>(integer(s, "aggression_setting")) / 100.0;
    is_tta = flag(s, "is_tta");
    is_post_process = flag(s, "is_post_process");
    window_size = integer(s, "window_size");
    batch_size = text(s, "batch_size") == DEFAULT ? 1 : integer(s, "batch_size");
    crop_size = integer(s, "crop_size");
    is_high_end_process = flag(s, "is_high_end_process") ? std::string(HIGH_END_MIRRORING) : std::string(NONE_OPTION);
    post_process_threshold = number(s, "post_process_threshold");
    if (!model_status) return;
    // A name rejected by is_safe_model_file_name makes the record unusable before it is used in a
    // path.
    if (!is_safe_model_file_name(model_name)) {
        model_status = false;
        return;
    }
    model_path = folders.tarn_models / (model_name + ".pth");
    get_model_hash();
    // get_model_hash has already cleared model_status when the file is missing.
    if (!model_hash) return;
    model_hash_dir = folders.tarn_hash_dir / (*model_hash + ".json");

    // The built-in model gets fixed parameters without any table or dialog lookup.
    if (*model_hash == BUILT_IN_TARN_HASH) {
        model_data = ModelJson{{"tarn_model_param", std::string(BUILT_IN_TARN_PARAM)},
                               {"primary_stem", std::string(BUILT_IN_TARN_STEM)}};
    } else {
        get_model_data(folders.tarn_hash_dir, ctx_->tables->tarn_hash_data);
    }
    if (!model_status) return;

    // Like the model name, the parameter set name must pass is_safe_model_file_name before
    // "<name>.json" is loaded.
    const std::string set_name = param_text(model_data, "tarn_model_param", model_name);
    if (!is_safe_model_file_name(set_name)) {
        model_status = false;
        return;
    }
    // The parameters are shared as const, so copies of the record point to one set.
    tarn_model_param = std::make_shared<const ModelParameters>(param_set_file(folders, set_name + ".json"));
    primary_stem = param_text(model_data, "primary_stem", model_name);
    require_stem_name(primary_stem, "the Tarn model table's entry for " + model_name + " (primary_stem)");
    secondary_stem = snx::secondary_stem(primary_stem);
    model_samplerate = static_cast<int>(tarn_model_param->sr());
    primary_stem_native = primary_stem;
    // Only when both keys are present does the record get model_capacity and is_tarn_51_model;
    // param_int throws when either value is not a number.
    if (model_data.contains("nout") && model_data.contains("nout_lstm")) {
        model_capacity = {param_int(model_data, "nout", model_name), param_int(model_data, "nout_lstm", model_name)};
        is_tarn_51_model = true;
    }
    check_if_karaokee_model();
}

void ModelData::mdx_block() {
    const SettingsMap& s = settings;
    const ModelFolders folders(base);
    is_secondary_model_activated = !is_secondary_model && flag(s, "mdx_is_secondary_model_activate");
    // Read before the status check, like the secondary flag, so an unusable record still carries
    // it.
    mdx_segment_size = integer(s, "mdx_segment_size");
    if (!model_status) return;
    get_mdx_model_path();
    if (!model_status) return;
    get_model_hash();
    if (!model_hash) return;
    model_hash_dir = folders.mdx_hash_dir / (*model_hash + ".json");
    get_model_data(folders.mdx_hash_dir, ctx_->tables->mdx_hash_data);
    if (!model_status) return;

    // A "config_yaml" entry marks an MDX23C model; an unusable name or a missing file clears
    // model_status quietly, while a malformed file throws from read_mdxc_configuration.
    if (model_data.contains("config_yaml")) {
        is_mdx_c = true;
        const std::string cfg_name = param_text(model_data, "config_yaml", model_name);
        const fs::path cfg_path = folders.mdx_c_config_dir / cfg_name;
        if (!is_safe_model_file_name(cfg_name) || !is_file(cfg_path)) {
            model_status = false;
            return;
        }
        read_mdxc_configuration(cfg_path);
    } else {
        // With AUTO_SELECT the model table's value is used, otherwise the setting's number.
        compensate = text(s, "compensate") == AUTO_SELECT ? param_number(model_data, "compensate", model_name)
                                                          : number(s, "compensate");
        mdx_dim_f_set = param_int(model_data, "mdx_dim_f_set", model_name);
        mdx_dim_t_set = param_int(model_data, "mdx_dim_t_set", model_name);
        mdx_n_fft_scale_set = param_int(model_data, "mdx_n_fft_scale_set", model_name);
        primary_stem = param_text(model_data, "primary_stem", model_name);
        require_stem_name(primary_stem, "the MDX-Net model table's entry for " + model_name + " (primary_stem)");
        primary_stem_native = primary_stem;
        check_if_karaokee_model();
    }
    // Both branches end here, so secondary_stem follows primary_stem whether it came from the
    // table or the MDX23C configuration.
    secondary_stem = snx::secondary_stem(primary_stem);
}

// The mapper's first key whose value contains model_name as a substring gives the file: for key
// "m1" and value "Vocal model (m1)", the name "Vocal model" resolves to "m1.onnx". ".onnx" is
// added unless key or name ends in ".ckpt". Without a match the name itself is the file name.
void ModelData::get_mdx_model_path() {
    const ModelFolders folders(base);
    const bool name_is_ckpt = model_name.ends_with(".ckpt");
    std::optional<std::string> file;
    const ModelJson& mapper = ctx_->tables->mdx_name_select_mapper;
    if (mapper.is_object()) {
        for (auto it = mapper.begin(); it != mapper.end(); ++it) {
            if (!it.value().is_string() || !is_safe_model_file_name(it.key())) continue;
            if (it.value().get<std::string>().find(model_name) == std::string::npos) continue;
            const bool ckpt = it.key().ends_with(".ckpt") || name_is_ckpt;
            file = it.key() + (ckpt ? "" : ".onnx");
            break;
        }
    }
    if (!file) {
        // Entries with an unusable key were skipped above; the name itself must pass the same
        // check.
        if (!is_safe_model_file_name(model_name)) {
            model_status = false;
            return;
        }
        file = model_name + (name_is_ckpt ? "" : ".onnx");
    }
    model_path = folders.mdx_models / *file;
    // A checkpoint is recognised by the file it resolves to, so that a display name
    // without ".ckpt" still loads its checkpoint as one.
    is_mdx_ckpt = name_is_ckpt || model_path.extension() == ".ckpt";
}

void ModelData::demucs_block() {
    const SettingsMap& s = settings;
    is_secondary_model_activated = !is_secondary_model && flag(s, "demucs_is_secondary_model_activate");
    // Outside an ensemble a pre-process model is allowed only when the Demucs stem choice is
    // neither vocals nor instrumental; in an ensemble the constructor's ensemble branch set the
    // flag.
    if (!is_ensemble_mode)
        pre_proc_model_activated = flag(s, "is_demucs_pre_proc_model_activate") && demucs_stems != VOCAL_STEM &&
                                   demucs_stems != INST_STEM;
    shifts = integer(s, "shifts");
    is_split_mode = flag(s, "is_split_mode");
    segment = text(s, "segment");
    is_chunk_demucs = flag(s, "is_chunk_demucs");
    // get_demucs_model_data never clears model_status itself; the check stops a record already
    // unusable, such as a placeholder name, from resolving a path.
    get_demucs_model_data();
    if (!model_status) return;
    get_demucs_model_path();
}

void ModelData::get_demucs_model_data() {
    demucs_version = demucs_version_of(model_name);
    // A name containing DEMUCS_2_STEM_MARK gets the two-source lists; demucs_stem_count is the
    // list size that find_companion_models compares with 3.
    if (model_name.find(DEMUCS_2_STEM_MARK) != std::string::npos) {
        demucs_source_list = demucs_2_source();
        demucs_source_map = demucs_2_source_map();
    } else {
        demucs_source_list = demucs_4_source();
        demucs_source_map = demucs_4_source_map();
    }
    demucs_stem_count = static_cast<int>(demucs_source_list.size());
    if (!is_ensemble_mode) {
        // Outside an ensemble ALL_STEMS makes PRIMARY_STEM the primary stem and any other choice
        // is used as the stem itself; in an ensemble primary_stem is not set here.
        primary_stem = demucs_stems == ALL_STEMS ? std::string(PRIMARY_STEM) : demucs_stems;
        secondary_stem = snx::secondary_stem(primary_stem);
    }
}

void ModelData::get_demucs_model_path() {
    const ModelFolders folders(base);
    // Demucs v3 and v4 files live in the newer repository folder, all others in the Demucs models
    // folder.
    const bool newer = demucs_version == "v3" || demucs_version == "v4";
    const ModelJson& mapper = ctx_->tables->demucs_name_select_mapper;
    if (mapper.is_object()) {
        for (auto it = mapper.begin(); it != mapper.end(); ++it) {
            // Unlike the MDX lookup, the value must equal model_name exactly; the first such entry
            // with a usable key wins.
            if (!it.value().is_string() || it.value().get<std::string>() != model_name) continue;
            if (!is_safe_model_file_name(it.key())) continue;
            model_path = (newer ? folders.demucs_newer_repo : folders.demucs_models) / it.key();
            return;
        }
    }
    if (!is_safe_model_file_name(model_name)) {
        model_status = false;
        return;
    }
    // The default is "<name>.yaml" in the newer repository. When that file is missing and the
    // version is v3 or v4, ".th", ".gz" and ".ckpt" are tried in that order in the Demucs models
    // folder, and the first existing file wins.
    model_path = folders.demucs_newer_repo / (model_name + ".yaml");
    // A 1.x or 2.x file of the Demucs folder that no table names: the menus list it by its
    // file name; its release is read from the file when it loads.
    if (newer && !is_file(model_path))
        for (const char* ext : {".th", ".gz", ".ckpt"})
            if (is_file(folders.demucs_models / (model_name + ext))) {
                model_path = folders.demucs_models / (model_name + ext);
                demucs_version.clear();
                return;
            }
}

// ---- hash and parameters ------------------------------------------------------------------

void ModelData::get_model_hash() {
    // A missing file makes the record unusable and clears any earlier hash, so callers test
    // model_hash before using it.
    if (!is_file(model_path)) {
        model_status = false;
        model_hash.reset();
        return;
    }
    model_hash = ctx_->hash_cache->get(model_path);
}

// Looks for the parameters in order: with is_change_def only the dialog; otherwise the
// "<hash>.json" file in the folder, then the first table entry whose key contains the hash and
// holds an object, then the dialog. Whatever results must be a non-empty object or the record
// becomes unusable. Callers must have a model_hash.
void ModelData::get_model_data(const fs::path& folder, const ModelJson& table) {
    // Starts empty so that no earlier data survives a failed lookup.
    model_data = ModelJson::object();
    if (is_change_def) {
        change_model_data();
    } else {
        const fs::path per_model = folder / (*model_hash + ".json");
        std::error_code ec;
        if (fs::exists(per_model, ec)) {
            model_data = load_model_hash_data(per_model);
        } else {
            bool found = false;
            if (table.is_object()) {
                for (auto it = table.begin(); it != table.end(); ++it) {
                    if (it.key().find(*model_hash) != std::string::npos && it.value().is_object()) {
                        model_data = it.value();
                        found = true;
                        break;
                    }
                }
            }
            if (!found) get_model_data_from_popup();
        }
    }
    if (!model_data.is_object() || model_data.empty()) {
        model_data = ModelJson::object();
        model_status = false;
    }
}

void ModelData::change_model_data() {
    // A hash-directory-only record asks nothing, so model_data stays empty and get_model_data
    // marks the record unusable.
    if (is_get_hash_dir_only) return;
    get_model_data_from_popup();
}

void ModelData::get_model_data_from_popup() {
    // Dry checks never open a dialog; the record is then unusable when no data was found.
    if (is_dry_check) return;
    const ModelQuestions& q = ctx_->questions;
    if (!is_change_def) {
        const std::string question = "\"" + model_name + "\"" + std::string(UNRECOGNIZED_MODEL_TEXT);
        // Without is_change_def the user is first asked whether to set the model up; a missing ask
        // function counts as no.
        if (!q.ask_yes_no || !q.ask_yes_no(std::string(UNRECOGNIZED_MODEL_TITLE), question)) return;
    }
    std::optional<ModelJson> answer;
    const auto method = find_process_method(process_method);
    // Only Tarn and MDX-Net models have a parameter dialog; for any other method model_data stays
    // empty.
    if (method == ProcessMethod::Tarn) {
        if (q.pop_up_tarn_param) answer = q.pop_up_tarn_param(*model_hash);
    } else if (method == ProcessMethod::MdxNet && q.pop_up_mdx_model) {
        try {
            answer = q.pop_up_mdx_model(*model_hash, model_path);
        } catch (const ModelFileError& e) {
            // the dialog has told the user; the record stays unusable and says why
            unreadable_reason = e.what();
        }
    }
    // Only an object answer replaces model_data; anything else leaves it empty for get_model_data
    // to reject.
    if (answer && answer->is_object()) model_data = *answer;
}

void ModelData::check_if_karaokee_model() {
    // Missing flags read false; the rebalance stays 0.0 unless the model is a BV model and gives a
    // value, which may also be stored as numeric text.
    is_karaoke = param_flag(model_data, "is_karaoke");
    is_bv_model = param_flag(model_data, "is_bv_model");
    bv_model_rebalance = 0.0;
    if (is_bv_model && model_data.contains("is_bv_model_rebalanced"))
        bv_model_rebalance = param_number(model_data, "is_bv_model_rebalanced", model_name);
}

// ---- helper models ------------------------------------------------------------------------

void ModelData::secondary_model_data(const std::string& stem) {
    auto [model, scale] = process_determine_secondary_model(*ctx_, process_method, stem, is_primary_stem_only,
                                                            is_secondary_stem_only, is_dry_check);
    secondary_model = std::move(model);
    secondary_model_scale = scale;
    // A found model that is this same model stays in secondary_model but is not activated; the
    // per-stem loop in find_companion_models then drops it.
    is_secondary_model_activated = secondary_model && secondary_model->model_basename != model_basename;
}

void ModelData::apply_vocal_splitter_roles() {
    // A vocal split record never gets secondary models of its own.
    is_secondary_model_activated = false;
    // MDX23C and Demucs records have no native stem from a parameter table: the one the
    // splitter takes from the network is its vocals, or its one target.
    if (primary_stem_native.empty()) {
        const bool has_vocals =
            is_mdx_c ? std::find(mdx_model_stems.begin(), mdx_model_stems.end(), VOCAL_STEM) != mdx_model_stems.end()
                     : demucs_source_map.count(std::string(VOCAL_STEM)) > 0;
        if (has_vocals) primary_stem_native = VOCAL_STEM;
        else if (!mdx_model_stems.empty()) primary_stem_native = mdx_model_stems.front();
    }
    // The roles follow the native stem: on vocals a BV model makes backing vocals primary and any
    // other model lead vocals; with a non-vocal native stem the two swap, e.g. a non-BV model gets
    // BV_VOCAL_STEM.
    const bool native_vocals = primary_stem_native == VOCAL_STEM;
    if (is_bv_model) {
        primary_stem = std::string(native_vocals ? BV_VOCAL_STEM : LEAD_VOCAL_STEM);
    } else {
        primary_stem = std::string(native_vocals ? LEAD_VOCAL_STEM : BV_VOCAL_STEM);
    }
    secondary_stem = snx::secondary_stem(primary_stem);
}

void ModelData::vocal_splitter_model_data() {
    // Only a main model starts the vocal split: a pre-process job writes no files, so a
    // splitter of its own would write a second set of split vocals (from the pre-process
    // model's vocals) and count runs that never happen.
    if (is_secondary_model || is_pre_proc_model || !model_status) return;
    // is_vocal_split_model_activated follows whether a splitter was found; is_sec_bv_rebalance
    // needs a BV splitter with a nonzero rebalance.
    vocal_split_model = process_determine_vocal_split_model(*ctx_, is_dry_check);
    is_vocal_split_model_activated = vocal_split_model != nullptr;
    is_sec_bv_rebalance =
        vocal_split_model && vocal_split_model->is_bv_model && vocal_split_model->bv_model_rebalance != 0.0;
}

}  // namespace snx
