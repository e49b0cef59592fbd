#pragma once
// Model records: everything the separation engines need to know about one chosen model
// (family, file, hash, parameters from the model tables, stems, role and the settings
// that shape its run), plus the stem vocabulary, the model folders and model tables
// shared by the rest of the program, and the main-window operations that pick the
// secondary, pre-process and vocal-splitter models that go with a record.
//
// Threads: records are built on the run's worker and on the UI thread. Building a record
// never shows anything itself: the only way it asks the user is through the callbacks in
// `ModelQuestions`, which the GUI fills with functions that run the question on the UI
// thread (and wait for the answer when called from the worker). A dry check never calls
// them. The hash cache is shared by all threads and guarded by a lock.
//
// Path safety: model names and table entries come from users' folders, settings files
// and downloaded tables. A name that would leave its model folder (path separators, "."
// or "..", an empty name) is never joined to a folder: such a model is unusable
// (model_status false) and such a table entry is skipped.
//
// Usage (the driver on its worker):
//   ModelContext ctx;
//   ctx.base = base_folder;
//   ctx.settings = live_settings.snapshot();
//   ctx.tables = tables_as_loaded;           // ModelTables::load(base) at start-up
//   ctx.questions = gui_questions;           // filled by the GUI
//   auto records = assemble_model_data(ctx, std::string("My Model"), "MDX-Net");

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/model_data_fwd.h"
#include "core/model_params.h"
#include "core/settings.h"

namespace snx {

// Model tables and parameter objects keep their keys in file order.
using ModelJson = nlohmann::ordered_json;

// ---- stem vocabulary ------------------------------------------------------------------

// The pair of a stem: "Vocals" <-> "Instrumental", "lead_only" <-> "backing_only",
// "Primary Stem" -> "Secondary Stem", "No X" -> "X", X -> "No X"; empty gives empty.
std::string secondary_stem(std::string_view stem);

// Instrument stems in the order of the parameter dialogs' stem menu.
const std::vector<std::string>& instrument_stems();

// Demucs sources and stem orders.
const std::vector<std::string>& demucs_2_source();          // instrumental, vocals
const std::vector<std::string>& demucs_4_source();          // drums, bass, other, vocals
const std::map<std::string, int>& demucs_2_source_map();    // Instrumental 0, Vocals 1
const std::map<std::string, int>& demucs_4_source_map();    // Bass 0, Drums 1, Other 2, Vocals 3
const std::map<std::string, int>& demucs_6_source_map();    // ... Guitar 4, Piano 5
// Order in which the per-stem secondary models of a Demucs record are taken.
const std::vector<std::string>& demucs_4_stem_secondary_order();  // Bass, Drums, Other, Vocals

// Demucs version from a display name: the last of the tags "v1 | " .. "v4 | " found (in
// that order) decides; "v4" without a tag.
std::string demucs_version_of(std::string_view model_name);

// ---- model folders and tables ---------------------------------------------------------

// True when `name` can be joined to a folder without leaving it: not empty, not "." or
// "..", no '/', '\\' or NUL (and no ':' on Windows).
bool is_safe_model_file_name(std::string_view name);

// Folders below the base folder.
struct ModelFolders {
    std::filesystem::path tarn_models;          // models/Tarn_Models
    std::filesystem::path mdx_models;           // models/MDX_Net_Models
    std::filesystem::path demucs_models;        // models/Demucs_Models
    std::filesystem::path demucs_newer_repo;    // models/Demucs_Models/v3_v4_repo
    std::filesystem::path tarn_hash_dir;        // models/Tarn_Models/model_data
    std::filesystem::path mdx_hash_dir;         // models/MDX_Net_Models/model_data
    std::filesystem::path demucs_hash_dir;      // models/Demucs_Models/model_data
    std::filesystem::path mdx_c_config_dir;     // models/MDX_Net_Models/model_data/mdx_c_configs
    std::filesystem::path model_params;         // lib_v5/tarn_network/modelparams
    std::filesystem::path denoiser_model;       // Tarn_Models/SNX-DeNoise-Lite.pth
    std::filesystem::path deverber_model;       // Tarn_Models/SNX-DeEcho-DeReverb.pth

    explicit ModelFolders(const std::filesystem::path& base);
};

// Parses one model table (a JSON object). Throws FileMissingError when absent and
// ConfigError (naming the file) when unreadable or not a JSON object.
ModelJson load_model_hash_data(const std::filesystem::path& path);
// The same, but a missing or unreadable table is an empty object.
ModelJson load_model_table_or_empty(const std::filesystem::path& path);

// The four tables as loaded at one moment. Records read them as they are when built.
struct ModelTables {
    ModelJson tarn_hash_data = ModelJson::object();            // Tarn model_data.json
    ModelJson mdx_hash_data = ModelJson::object();             // MDX-Net model_data.json
    ModelJson mdx_name_select_mapper = ModelJson::object();    // MDX-Net model_name_mapper.json
    ModelJson demucs_name_select_mapper = ModelJson::object(); // Demucs model_name_mapper.json

    // Missing or unreadable tables load as empty tables.
    static ModelTables load(const std::filesystem::path& base);
};

// Model menu names, as the menus list them: Tarn ".pth" names without extension; MDX-Net
// ".onnx" names without and ".ckpt" names with the extension; Demucs ".ckpt"/".gz"/".th"
// and v3_v4_repo ".yaml" names without their last extension. MDX-Net and Demucs names are
// replaced by the display name of the first mapper entry whose key contains them.
// Only the folders themselves are scanned; each list is sorted by name.
struct AvailableModels {
    std::vector<std::string> tarn, mdx, demucs;
    // "<process method>: <name>" for every model, Tarn, then MDX-Net, then Demucs.
    std::vector<std::string> ensemble_model_list() const;
};
AvailableModels scan_available_models(const std::filesystem::path& base, const ModelTables& tables);

// The model files directly in each model folder (file names sorted by name, no
// subfolders): Tarn ".pth"; MDX-Net ".onnx" and ".ckpt"; Demucs ".ckpt", ".gz", ".th";
// and the ".yaml" files of the newer Demucs repository folder.
struct ModelFiles {
    std::vector<std::string> tarn, mdx, demucs, demucs_yaml;
    bool operator==(const ModelFiles&) const = default;
};
ModelFiles scan_model_files(const std::filesystem::path& base);
// The menu names of those files, in scan order: without extension (MDX-Net ".ckpt" files
// keep theirs); MDX-Net and Demucs names through their name tables.
AvailableModels model_display_names(const ModelFiles& files, const ModelTables& tables);
// Regular files directly in `folder`, sorted by name; none when it is missing.
std::vector<std::string> files_in_folder(const std::filesystem::path& folder);

// ---- model hash -----------------------------------------------------------------------

// Bytes of a model file that the hash covers (the last ones).
inline constexpr std::uintmax_t MODEL_HASH_TAIL_BYTES = 10'240'000;

// MD5, as 32 lower-case hex digits, of the last `tail_bytes` bytes of the file (the
// whole file when shorter). Throws ModelFileError naming the file when unreadable.
std::string md5_file_tail(const std::filesystem::path& path,
                          std::uintmax_t tail_bytes = MODEL_HASH_TAIL_BYTES);

// Path -> hash for the lifetime of the application, shared by all threads. Each path
// is hashed once: a second caller for a path being hashed waits for that result.
class ModelHashCache {
public:
    static ModelHashCache& global();

    // The cached hash, computing it on first use. A failure is not cached.
    std::string get(const std::filesystem::path& path);
    bool contains(const std::filesystem::path& path) const;
    // Records a hash known from elsewhere for a path (replacing a cached one).
    void remember(const std::filesystem::path& path, std::string hash);
    void clear();
    // Number of digests actually computed (not served from the cache).
    std::size_t computed_count() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

// ---- questions to the user ------------------------------------------------------------

// The only way building a record reaches the user. Each function is called on the
// thread that builds the record; the GUI's implementation runs the dialog on the UI
// thread and returns its answer: called from a worker it posts the dialog and waits,
// called on the UI thread itself it runs the dialog directly (posting and waiting there
// would deadlock). Unset functions answer "No" / cancel.
struct ModelQuestions {
    // Yes/no question (title, text); true for "Yes".
    std::function<bool(const std::string& title, const std::string& text)> ask_yes_no;
    // Tarn parameter dialog for a hash: the parameter object, or none when cancelled.
    // On confirm the dialog has written "<hash>.json" into the Tarn model_data folder.
    std::function<std::optional<ModelJson>(const std::string& hash)> pop_up_tarn_param;
    // MDX-Net parameter dialog for a hash and model file; as above for MDX-Net. Throws
    // ModelFileError when the file cannot be read as a model at all.
    std::function<std::optional<ModelJson>(const std::string& hash,
                                           const std::filesystem::path& model_path)>
        pop_up_mdx_model;
};

// ---- context of a build ---------------------------------------------------------------


// Captions of a pair of stem-only check boxes ("Vocals Only", "Instrumental Only").
// Whether a box is ticked is its setting (is_primary_stem_only, is_secondary_stem_only,
// and the _Demucs pair).
struct StemOnlyLabels {
    std::string primary = "Primary Stem Only";
    std::string secondary = "Secondary Stem Only";
};

// Records of all available models (the main window's `model_data_table`), shared by
// the UI thread and the worker.
class ModelRecordCache {
public:
    std::vector<ModelDataPtr> get() const;
    void set(std::vector<ModelDataPtr> records);
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<ModelDataPtr> records_;
};

// What a record is built from: the base folder, a snapshot of the settings, the tables
// as loaded, the question callbacks and the main-window choices that are not settings.
struct ModelContext {
    std::filesystem::path base;
    SettingsMap settings = DEFAULT_DATA();
    std::shared_ptr<const ModelTables> tables = std::make_shared<ModelTables>();
    ModelHashCache* hash_cache = &ModelHashCache::global();
    ModelQuestions questions;

    // Main-window state.
    std::string ensemble_main_stem_pair = "Choose Stem Pair";
    std::vector<std::string> ensemble_selected;   // selected ensemble list entries
    StemOnlyLabels stem_only_labels;              // the boxes of the other methods
    StemOnlyLabels demucs_stem_only_labels;       // the Demucs boxes
    // The tagged names of every available model; scanned from the folders when unset.
    std::optional<std::vector<std::string>> ensemble_model_list;
    // The main window's record cache; a private one is used when unset.
    std::shared_ptr<ModelRecordCache> record_cache = std::make_shared<ModelRecordCache>();

    // Chosen process method (setting chosen_process_method).
    std::string chosen_process_method() const;
    std::vector<std::string> available_model_tags() const;
};

// ---- the record -----------------------------------------------------------------------

// Construction options, as the constructor's optional arguments.
struct ModelDataOptions {
    std::string selected_process_method = "Ensemble Mode";
    bool is_secondary_model = false;
    std::optional<std::string> primary_model_primary_stem = std::nullopt;
    bool is_primary_model_primary_stem_only = false;
    bool is_primary_model_secondary_stem_only = false;
    bool is_pre_proc_model = false;
    bool is_dry_check = false;      // never ask the user
    bool is_change_def = false;     // ask for new parameters even for a known model
    bool is_get_hash_dir_only = false;
    bool is_vocal_split_model = false;
};

// One chosen model. A plain value once built; copies are cheap enough to hand to jobs.
class ModelData {
public:
    // Builds the record. With the default process method "Ensemble Mode" the name must
    // be "<process method>: <model name>". Throws on an unreadable per-model parameter
    // file, a malformed parameter set or an unparsable MDX23C configuration.
    ModelData(const ModelContext& ctx, std::string model_name, ModelDataOptions options = {});

    // General.
    std::string model_name;
    std::string model_and_process_tag;           // also filled for a plain model name
    std::string process_method;                  // "Tarn Arc", "MDX-Net" or "Demucs"
    bool model_status = true;
    // Why the model file could not be read when the parameter dialog was asked for it
    // (empty otherwise); the record is then unusable.
    std::string unreadable_reason;
    std::filesystem::path model_path;
    std::optional<std::string> model_basename;
    std::optional<std::string> model_hash;
    std::filesystem::path model_hash_dir;
    ModelJson model_data = ModelJson::object();  // the parameter object found
    std::string primary_stem;
    std::string secondary_stem;
    std::string primary_stem_native;
    bool is_karaoke = false;
    bool is_bv_model = false;
    double bv_model_rebalance = 0.0;
    int model_samplerate = 44100;
    bool is_ensemble_mode = false;
    std::string ensemble_primary_stem;
    std::string ensemble_secondary_stem;
    bool is_4_stem_ensemble = false;
    bool is_multi_stem_ensemble = false;
    bool is_secondary_model = false;
    bool is_pre_proc_model = false;
    bool is_vocal_split_model = false;
    std::optional<std::string> primary_model_primary_stem;
    bool is_primary_model_primary_stem_only = false;
    bool is_primary_model_secondary_stem_only = false;
    bool is_secondary_model_activated = false;
    ModelDataPtr secondary_model;
    std::optional<double> secondary_model_scale;
    // Per-stem secondary models of a Demucs record, in the order Bass, Drums, Other,
    // Vocals; one entry per stem (none where no model was found).
    std::vector<ModelDataPtr> secondary_model_4_stem;
    std::vector<std::optional<double>> secondary_model_4_stem_scale;
    std::vector<std::string> secondary_model_4_stem_names;
    std::vector<std::optional<std::string>> secondary_model_4_stem_model_names_list;
    int demucs_4_stem_added_count = 0;
    bool is_demucs_4_stem_secondaries = false;
    ModelDataPtr pre_proc_model;
    bool pre_proc_model_activated = false;       // true only when pre_proc_model is set
    bool is_demucs_pre_proc_model_inst_mix = false;
    ModelDataPtr vocal_split_model;
    bool is_vocal_split_model_activated = false;
    bool is_sec_bv_rebalance = false;
    bool is_inst_only_voc_splitter = false;
    bool is_save_vocal_only = false;
    bool is_dry_check = false;
    bool is_change_def = false;
    bool is_get_hash_dir_only = false;

    // Copied from the settings.
    int is_gpu_conversion = -1;                  // 0 when GPU conversion is on, else -1
    std::string cuda_set;
    std::string mp3_bit_set;
    std::string save_format;
    std::string wav_type_set;                    // the derived sample encoding ("PCM_16", "FLOAT", ...)
    bool is_normalization = false;
    bool is_fast_precision = false;              // bfloat16 products where the processor has them
    bool is_invert_spec = false;
    bool is_match_frequency_pitch = true;
    bool is_mdx_c_seg_def = false;
    bool is_primary_stem_only = false;
    bool is_secondary_stem_only = false;
    bool is_denoise = false;
    bool is_denoise_model = false;
    bool is_deverb_vocals = false;
    std::string deverb_vocal_opt;                // "Vocals", "Lead Vocals", "Backing Vocals", "ALL"
    std::filesystem::path DENOISER_MODEL;
    std::filesystem::path DEVERBER_MODEL;
    bool is_save_inst_vocal_splitter = false;
    int mdx_batch_size = 1;
    std::string mdxnet_stem_select;              // "All Stems" or a stem name
    double overlap = 0.25;
    std::optional<double> overlap_mdx;           // none stands for "Default"
    int overlap_mdx23 = 8;
    double semitone_shift = 0.0;
    bool is_pitch_change = false;
    bool is_mdx_combine_stems = true;
    std::string demucs_stems;
    bool is_demucs_combine_stems = true;

    // Tarn.
    double aggression_setting = 0.05;
    bool is_tta = false;
    bool is_post_process = false;
    int window_size = 512;
    int batch_size = 1;
    int crop_size = 256;
    std::string is_high_end_process = "None";    // "mirroring" or "None"
    double post_process_threshold = 0.2;
    std::shared_ptr<const ModelParameters> tarn_model_param;
    std::pair<int, int> model_capacity{32, 128};
    bool is_tarn_51_model = false;

    // MDX-Net.
    int mdx_segment_size = 256;
    bool is_mdx_ckpt = false;
    bool is_mdx_c = false;
    double compensate = 1.0;
    int mdx_dim_f_set = 0;
    int mdx_dim_t_set = 0;
    int mdx_n_fft_scale_set = 0;
    // Null unless MDX23C. YAML nodes are references: copies of a record share this
    // tree, so take YAML::Clone before changing it.
    YAML::Node mdx_c_configs;
    std::vector<std::string> mdx_model_stems;
    int mdx_stem_count = 1;

    // Demucs.
    std::string demucs_version;
    std::vector<std::string> demucs_source_list;
    std::map<std::string, int> demucs_source_map;
    int demucs_stem_count = 0;
    int shifts = 2;
    bool is_split_mode = true;
    std::string segment = "Default";
    bool is_chunk_demucs = false;

    // The settings this record was built with.
    SettingsMap settings;
    // The folders it was built against.
    std::filesystem::path base;

    // Loads an MDX23C YAML configuration into `mdx_c_configs` and sets the model's stems and
    // primary stem from its training section. Throws ConfigError when it cannot be read or
    // names no instrument.
    void read_mdxc_configuration(const std::filesystem::path& cfg_path);

    // Looks up the secondary models, the pre-process model and the vocal splitter the
    // settings ask for. For a record whose model and stems were filled in after it was built
    // (a model given as a file); the constructor does the same for models of the folder.
    void attach_companion_models(const ModelContext& ctx);

private:
    // Construction steps; `ctx_` is only valid while the constructor runs.
    const ModelContext* ctx_ = nullptr;
    void copy_settings_fields(const SettingsMap& s);
    void tarn_block();
    void mdx_block();
    void demucs_block();
    void get_model_hash();
    void get_model_data(const std::filesystem::path& folder, const ModelJson& table);
    void change_model_data();
    void get_model_data_from_popup();
    void get_mdx_model_path();
    void get_demucs_model_path();
    void get_demucs_model_data();
    void check_if_karaokee_model();
    void secondary_model_data(const std::string& primary_stem);
    void vocal_splitter_model_data();
    void apply_vocal_splitter_roles();
    void find_companion_models();
};

// ---- main-window operations -----------------------------------------------------------

// arch_type values of assemble_model_data besides the process methods.
inline constexpr std::string_view ENSEMBLE_CHECK = "Ensemble Check";
inline constexpr std::string_view ENSEMBLE_STEM_CHECK = "Ensemble Stem";
inline constexpr std::string_view KARAOKEE_CHECK = "Karaokee Check";

// Records for a run or a check:
//  "Ensemble Mode": one per entry of ctx.ensemble_selected;
//  "Tarn Arc"/"Tarn Architecture", "MDX-Net", "Demucs": one for `model` of that family;
//  ENSEMBLE_CHECK: one from the ensemble-style name `model`, with is_change_def and
//    is_get_hash_dir_only;
//  ENSEMBLE_STEM_CHECK: the cached records of all available models (rebuilt without
//    asking when the cache is empty or any cached record is unusable);
//  KARAOKEE_CHECK: the records of the usable karaoke or backing-vocal Tarn and MDX-Net
//    models (built without asking); see karaoke_model_tags for their tags.
std::vector<ModelDataPtr> assemble_model_data(const ModelContext& ctx,
                                              const std::optional<std::string>& model = std::nullopt,
                                              std::string_view arch_type = "Ensemble Mode",
                                              bool is_dry_check = false, bool is_change_def = false,
                                              bool is_get_hash_dir_only = false);
// The "<process method>: <model name>" tags of the karaoke mode.
std::vector<std::string> karaoke_model_tags(const ModelContext& ctx);

// The secondary model (and its scale) for a main model's family and primary stem;
// (none, none) when no model is set for that stem or it is unusable. The helper records
// inherit `is_dry_check` from the record that asks for them, so a dry check never asks.
std::pair<ModelDataPtr, std::optional<double>> process_determine_secondary_model(
    const ModelContext& ctx, const std::string& process_method, const std::string& main_model_primary_stem,
    bool is_primary_stem_only = false, bool is_secondary_stem_only = false, bool is_dry_check = false);
// The Demucs pre-process model (setting demucs_pre_proc_model) when activated and usable.
ModelDataPtr process_determine_demucs_pre_proc_model(const ModelContext& ctx,
                                                     const std::optional<std::string>& primary_stem,
                                                     bool is_dry_check = false);
// The vocal-splitter model (setting set_vocal_splitter) when activated and usable.
ModelDataPtr process_determine_vocal_split_model(const ModelContext& ctx, bool is_dry_check = false);

// The stem-only checks.
enum class StemOnlyCheck { VocalsOnly, InstrumentalOnly, SaveVocalOnly, SaveInstOnly };
bool check_only_selection_stem(const ModelContext& ctx, StemOnlyCheck check);

// 1 when a vocal splitter will run for these records, else 0.
int determine_voc_split(const ModelContext& ctx, const std::vector<ModelDataPtr>& records);

// The ensemble main stem pair split at the first "/": (primary, secondary); the
// secondary is empty when there is no "/".
std::pair<std::string, std::string> return_ensemble_stems(std::string_view stem_pair);

// "Clear Auto-Set Cache" for "Tarn Arc"/"Tarn Architecture" or "MDX-Net": deletes every
// file in that family's model_data folder except model_data.json, model_name_mapper.json
// and mdx_c_configs (folders stay); sets tarn_model and mdx_net_model to "Choose Model"
// in `live` and empties `record_cache` when given. The remaining window changes
// (ensemble choice, stem pair, list state, refresh) are the window's.
void clear_cache(const std::filesystem::path& base, std::string_view network, Settings* live = nullptr,
                 ModelRecordCache* record_cache = nullptr);

}  // namespace snx
