#pragma once
// The common base of the separation engines. One job object exists per (input file, model)
// run: the driver (or a job starting a secondary, pre-process or vocal-split run) builds it
// from a model record and the job description and calls seperate() once.
//
// The base copies what the engines need from the record, chooses the compute device,
// assigns the job's primary and secondary stems and provides the shared steps: console
// and progress reporting, the per-file source cache, the blend with a secondary model's
// output, writing stems (with the vocal-split and de-reverb hooks), conversion to FLAC or
// MP3, loading the mix and the pitch shift and its reversal.
//
// Threads: a job runs on the run's worker thread only. It reaches the user interface
// through the two callbacks of ProcessData, both thread-safe.
// Errors are not caught here: decode, model, network and write failures propagate.

#include <any>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_data.h"
#include "driver/process_data.h"
#include "separate/engine_services.h"

namespace snx {

const at::Tensor* find_stem(const StemMap& stems, std::string_view name);

// What a job that serves as a secondary or pre-process model returns: its stems
// (sample-major), or for Demucs possibly the full stem array.
struct SeperateResult {
    StemMap stems;
    at::Tensor stem_array;  // stems × 2 × samples; undefined unless a Demucs job returns it
};

// The optional constructor arguments, used by the secondary, pre-process and vocal-split
// runs.
struct SeperateOptions {
    std::optional<std::string> main_model_primary_stem_4_stem;
    std::optional<std::string> main_process_method;
    bool is_return_dual = true;
    std::optional<std::string> main_model_primary;
    // A vocal wave (sample-major) and the base name to use for it.
    std::optional<std::pair<at::Tensor, std::string>> vocal_stem_path;
    at::Tensor master_inst_source;   // sample-major; undefined for none
    at::Tensor master_vocal_source;  // sample-major; undefined for none
    // The services of the run (secondary model, denoiser, vocal-split chain); none set
    // when empty. Jobs started by this job get the same.
    EngineServicesPtr services;
};

class SeperateAttributes {
public:
    SeperateAttributes(ModelDataPtr model_data, const ProcessData& process_data, SeperateOptions options = {});
    virtual ~SeperateAttributes();
    SeperateAttributes(const SeperateAttributes&) = delete;
    SeperateAttributes& operator=(const SeperateAttributes&) = delete;

    // Runs the job. Nothing for a main-model job; the stems for a secondary or pre-process job.
    virtual std::optional<SeperateResult> seperate() = 0;

    // Whether this job needs its stems whole in memory: it serves another job (secondary,
    // pre-process or vocal-split run), or another model or the denoiser works on its
    // stems (a secondary model, per-stem secondary models, a pre-process model, a vocal
    // splitter, the denoise model, de-reverb of saved vocals). A job for which this is
    // false is a plain single-model run whose stems may be produced and written block by
    // block.
    bool needs_whole_stems() const;
    // Whether a stem of this name is de-reverbed when it is saved (beside it, under the
    // de-reverbed and reverb-only suffixes).
    bool deverbs_stem(const std::string& name) const;

    // ---- shared steps --------------------------------------------------------------------
    void check_label_secondary_stem_runs();
    void start_inference_console_write();
    void running_inference_console_write(bool is_no_write = false);
    void running_inference_progress_bar(double length, bool is_match_mix = false);
    void load_cached_sources();
    // Offers the sources (the family's value from cached_sources.h) to the per-file cache.
    void cache_source(std::any sources);
    void process_vocal_split_chain(const StemMap& sources);
    // Runs a secondary or pre-process model through the job's services (an error naming
    // the model when the services have no runner).
    SecondaryResult run_secondary_model(const ModelDataPtr& model, const SecondaryRequest& request);
    // When the job's secondary model is active: runs it with the main method and this job's
    // primary stem and keeps its waves in secondary_source_primary / _secondary.
    void process_secondary_model_pair(const std::string& main_process_method);
    at::Tensor process_secondary_stem(const at::Tensor& stem_source, const at::Tensor& secondary_model_source = {},
                                      std::optional<double> model_scale = std::nullopt);
    StemMap final_process(const std::filesystem::path& stem_path, const at::Tensor& source,
                          const at::Tensor& secondary_source, const std::string& stem_name, int samplerate);
    void write_audio(const std::filesystem::path& stem_path, const at::Tensor& stem_source, int samplerate,
                     const std::string& stem_name);
    at::Tensor pitch_fix(const at::Tensor& source, double sr_pitched, const at::Tensor& org_mix);
    at::Tensor match_frequency_pitch(const at::Tensor& mix);

    // <export_path>/<audio_file_base>_(<stem>).wav
    std::filesystem::path stem_path(const std::string& stem_name) const;
    // Vocal-split names: <export_path>/<audio_file_base without "_(Vocals)">_(<stem>_<split>).wav
    std::filesystem::path audio_file_base_voc_split(const std::string& stem, const std::string& split) const;

    // Writes through write_to_console with the file prefix, or with an empty base text.
    void write_console(const std::string& text) const;
    void write_console_no_prefix(const std::string& text) const;
    void report_progress(double step, double inference_iterations = 0.0) const;

    // ---- from the job description ------------------------------------------------------
    ModelDataPtr model_data;
    ProcessData process_data;
    std::filesystem::path export_path;
    bool is_4_stem_ensemble = false;
    std::vector<std::string> list_all_models;
    // The input: a file, or (vocal-split runs) a sample-major wave.
    std::variant<std::filesystem::path, at::Tensor> audio_file;
    std::string audio_file_base;

    // ---- constructor options -----------------------------------------------------------
    std::optional<std::string> main_model_primary_stem_4_stem;
    std::optional<std::string> main_process_method;
    bool is_return_dual = true;
    std::optional<std::string> main_model_primary;
    std::optional<std::pair<at::Tensor, std::string>> vocal_stem_path;
    at::Tensor master_inst_source;
    at::Tensor master_vocal_source;
    // never null
    EngineServicesPtr services;

    // ---- copied from the record --------------------------------------------------------
    bool is_pitch_change = false;
    double semitone_shift = 0.0;
    bool is_match_frequency_pitch = true;
    double overlap = 0.25;
    std::optional<double> overlap_mdx;
    int overlap_mdx23 = 8;
    bool is_mdx_combine_stems = true;
    bool is_mdx_c = false;
    YAML::Node mdx_c_configs;
    std::string mdxnet_stem_select;
    int model_samplerate = 44100;
    std::pair<int, int> model_capacity{32, 128};
    bool is_tarn_51_model = false;
    bool is_pre_proc_model = false;
    std::string process_method;
    std::filesystem::path model_path;
    std::string model_name;
    std::string model_basename;
    std::string wav_type_set;
    std::string cuda_set;
    std::string mp3_bit_set;
    std::string save_format;
    int is_gpu_conversion = -1;
    bool is_normalization = false;
    bool is_fast_precision = false;
    bool is_ensemble_mode = false;
    ModelDataPtr secondary_model;
    std::optional<std::string> primary_model_primary_stem;
    std::string primary_stem_native;
    std::string primary_stem;
    std::string secondary_stem;
    bool is_invert_spec = false;
    bool is_deverb_vocals = false;
    std::string deverb_vocal_opt;
    std::optional<double> secondary_model_scale;
    bool is_demucs_pre_proc_model_inst_mix = false;
    std::string ensemble_primary_stem;
    bool is_multi_stem_ensemble = false;
    std::filesystem::path DENOISER_MODEL;
    std::filesystem::path DEVERBER_MODEL;
    // The loaded de-reverb model when this job de-reverbs (empty otherwise).
    DeverbRunner deverb_runner;
    ModelDataPtr vocal_split_model;
    bool is_vocal_split_model = false;
    bool is_inst_only_voc_splitter = false;
    bool is_karaoke = false;
    bool is_bv_model = false;
    bool is_sec_bv_rebalance = false;
    bool is_save_vocal_only = false;

    // ---- derived at construction -------------------------------------------------------
    bool is_secondary_model_activated = false;
    // Set by a family whose streamed route blends a secondary model's waves into its stems
    // itself (the main model's stems are then not needed whole for that).
    bool streams_secondary_blend = false;
    bool is_secondary_model = false;
    bool is_primary_stem_only = false;
    bool is_secondary_stem_only = false;
    bool is_save_inst_vocal_splitter = false;
    bool is_bv_model_rebalenced = false;
    std::string device = "cpu";
    bool is_mps = false;
    std::vector<std::string> run_type;  // ONNX Runtime execution providers
    int progress_value = 0;
    at::Tensor primary_source, secondary_source;
    at::Tensor secondary_source_primary, secondary_source_secondary;
    StemMap primary_source_map, secondary_source_map;
    std::optional<std::filesystem::path> master_vocal_path;
    std::optional<std::string> primary_model_name;
    std::any primary_sources;

private:
    void save_audio(const std::filesystem::path& path, const at::Tensor& wave, int samplerate, bool not_ensemble);
    void save_with_message(const std::filesystem::path& path, const std::string& name, const at::Tensor& wave,
                           int samplerate, bool not_ensemble);
};

// A stem's WAV name with its ".wav" replaced by `suffix` (the de-reverb outputs).
std::filesystem::path with_suffix(const std::filesystem::path& wav_path, std::string_view suffix);

// Compute device for a record's GPU setting: "mps" on macOS when the tensor library's
// Apple-GPU back-end is available, else "cuda" / "cuda:<n>" when CUDA is available, else
// "cpu". Also gives the ONNX Runtime providers and whether the device is the Apple GPU.
struct DeviceChoice {
    std::string device = "cpu";
    bool is_mps = false;
    std::vector<std::string> run_type{"CPUExecutionProvider"};
};
DeviceChoice choose_device(int is_gpu_conversion, const std::string& cuda_set);
// Same decision with the availability given (for tests and for platforms we cannot probe).
DeviceChoice choose_device(int is_gpu_conversion, const std::string& cuda_set, bool is_macos, bool mps_available,
                           bool cuda_available);

// ---- free functions -------------------------------------------------------------------

// Releases cached GPU memory (the CUDA caching allocator when CUDA is loaded).
void clear_gpu_cache();

// The mix as a channel-major two-channel wave at 44,100 Hz: a path is decoded to two
// channels (one is duplicated, more are mixed down; an MP3 that decodes to all zeros is
// decoded again with rerun_mp3), and input samples that are not finite numbers become 0,
// which `note` (when set) is told as a console remark; a sample-major wave is transposed;
// one channel is duplicated into two.
at::Tensor prepare_mix(const std::variant<std::filesystem::path, at::Tensor>& mix,
                       const std::function<void(const std::string&)>& note = {});

// Decodes the whole seconds the file's header announces, at `samplerate`, as two channels.
at::Tensor rerun_mp3(const std::filesystem::path& audio_file, int samplerate = 44100);

// Converts a written WAV to "FLAC" or "MP3" (nothing for "WAV") and removes the WAV.
std::filesystem::path save_format(const std::filesystem::path& audio_path, std::string_view save_format,
                                  std::string_view mp3_bit_set);

// (primary wave, secondary wave) from a stem map: an entry becomes the primary when its
// name is the primary name, the secondary when it is the secondary name (whole names, so
// "Drums" and "No Drums" stay apart); later entries override earlier ones. Undefined
// tensors stand for "none found".
std::pair<at::Tensor, at::Tensor> gather_sources(const std::string& primary_stem_name,
                                                 const std::string& secondary_stem_name, const StemMap& sources);

}  // namespace snx
