/*
 * Holds the state of one separation job and the shared steps every engine calls on it: device
 * choice, console and progress reporting, the source cache, secondary-model blending, stem writing
 * with optional de-reverb and format conversion, the vocal-split chain and pitch matching. The
 * constructor copies the model record's settings into members and settles the stem-only flags,
 * device, precision, cached sources and de-reverb runner; the other methods read these members.
 * Writing runs write_audio, then save_with_message, then save_audio, and write_audio notes the
 * vocal path that process_vocal_split_chain later hands to the nested splitter. Free helpers
 * prepare the mix, decode MP3s again and pair stems by name.
 */
#include "separate/seperate_attributes.h"

#include <dlfcn.h>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>

#include "core/constants.h"
#include "core/errors.h"
#include "dsp/wave_utils.h"
#include "audio/audio_decode.h"
#include "dsp/audio_tensor.h"
#include "audio/audio_write.h"
#include "audio/pending_file.h"
#include "nets/mdx_kernels.h"

namespace snx {

namespace fs = std::filesystem;

// Returns the first entry whose name matches exactly, as a pointer into the map that stays valid
// only while the map is unchanged; null when no entry matches.
const at::Tensor* find_stem(const StemMap& stems, std::string_view name) {
    for (const auto& [n, w] : stems)
        if (n == name) return &w;
    return nullptr;
}

// ---- device choice ----------------------------------------------------------------------

DeviceChoice choose_device(int is_gpu_conversion, const std::string& cuda_set, bool is_macos, bool mps_available,
                           bool cuda_available) {
    DeviceChoice d;
    // A nonzero is_gpu_conversion keeps the struct's default choice, whatever the platform
    // reports.
    if (is_gpu_conversion != 0) return d;
    // MPS is tried before CUDA, so a macOS machine with MPS never gets the CUDA device.
    if (is_macos && mps_available) {
        d.device = std::string(MPS_DEVICE);
        d.is_mps = true;
    } else if (cuda_available) {
        d.device = std::string(CUDA_DEVICE);
        // Only a single character from 0 to 8 selects a card: "3" gives the CUDA device plus ":3",
        // while "9", "10" or an empty setting leave the bare device.
        if (cuda_set.size() == 1 && cuda_set[0] >= '0' && cuda_set[0] <= '8') d.device += ":" + cuda_set;
        d.run_type = {std::string(CUDA_EXECUTION_PROVIDER)};
    }
    return d;
}

DeviceChoice choose_device(int is_gpu_conversion, const std::string& cuda_set) {
#if defined(__APPLE__)
    constexpr bool is_macos = true;
#else
    constexpr bool is_macos = false;
#endif
    // Returning early skips the hasMPS and hasCUDA queries when the answer cannot depend on them.
    if (is_gpu_conversion != 0) return {};
    // MPS availability is only queried on Apple builds; elsewhere it is passed as false.
    return choose_device(is_gpu_conversion, cuda_set, is_macos, is_macos && at::hasMPS(), at::hasCUDA());
}

// ---- construction -----------------------------------------------------------------------

SeperateAttributes::SeperateAttributes(ModelDataPtr record, const ProcessData& pd, SeperateOptions options)
    : model_data(std::move(record)), process_data(pd) {
    if (!model_data) throw ModelMissingError("A separation job needs a model record");
    const ModelData& m = *model_data;

    export_path = pd.export_path;
    is_4_stem_ensemble = pd.is_4_stem_ensemble;
    list_all_models = pd.list_all_models;
    main_model_primary_stem_4_stem = std::move(options.main_model_primary_stem_4_stem);
    main_process_method = std::move(options.main_process_method);
    is_return_dual = options.is_return_dual;
    main_model_primary = std::move(options.main_model_primary);
    vocal_stem_path = std::move(options.vocal_stem_path);
    master_inst_source = std::move(options.master_inst_source);
    master_vocal_source = std::move(options.master_vocal_source);
    // Without services from the caller the job gets an empty set, so every service call below
    // finds its function unset and takes its own fallback or error.
    services = options.services ? std::move(options.services) : std::make_shared<const EngineServices>();
    // A handed wave replaces the run's input file, and its base name replaces the file's base, so
    // every stem path derives from it.
    if (vocal_stem_path) {
        audio_file = vocal_stem_path->first;
        audio_file_base = vocal_stem_path->second;
    } else {
        audio_file = pd.audio_file;
        audio_file_base = pd.audio_file_base;
    }

    is_pitch_change = m.is_pitch_change;
    semitone_shift = m.semitone_shift;
    is_match_frequency_pitch = m.is_match_frequency_pitch;
    overlap = m.overlap;
    overlap_mdx = m.overlap_mdx;
    overlap_mdx23 = m.overlap_mdx23;
    is_mdx_combine_stems = m.is_mdx_combine_stems;
    is_mdx_c = m.is_mdx_c;
    mdx_c_configs = m.mdx_c_configs;
    mdxnet_stem_select = m.mdxnet_stem_select;
    model_samplerate = m.model_samplerate;
    model_capacity = m.model_capacity;
    is_tarn_51_model = m.is_tarn_51_model;
    is_pre_proc_model = m.is_pre_proc_model;
    process_method = m.process_method;
    model_path = m.model_path;
    model_name = m.model_name;
    model_basename = m.model_basename.value_or(std::string());
    wav_type_set = m.wav_type_set;
    cuda_set = m.cuda_set;
    mp3_bit_set = m.mp3_bit_set;
    save_format = m.save_format;
    is_gpu_conversion = m.is_gpu_conversion;
    is_normalization = m.is_normalization;
    is_fast_precision = m.is_fast_precision;
    is_ensemble_mode = m.is_ensemble_mode;
    secondary_model = m.secondary_model;
    primary_model_primary_stem = m.primary_model_primary_stem;
    primary_stem_native = m.primary_stem_native;
    primary_stem = m.primary_stem;
    secondary_stem = m.secondary_stem;
    is_invert_spec = m.is_invert_spec;
    is_deverb_vocals = m.is_deverb_vocals;
    deverb_vocal_opt = m.deverb_vocal_opt;
    secondary_model_scale = m.secondary_model_scale;
    is_demucs_pre_proc_model_inst_mix = m.is_demucs_pre_proc_model_inst_mix;
    ensemble_primary_stem = m.ensemble_primary_stem;
    is_multi_stem_ensemble = m.is_multi_stem_ensemble;
    DENOISER_MODEL = m.DENOISER_MODEL;
    DEVERBER_MODEL = m.DEVERBER_MODEL;
    vocal_split_model = m.vocal_split_model;
    is_vocal_split_model = m.is_vocal_split_model;
    is_inst_only_voc_splitter = m.is_inst_only_voc_splitter;
    is_karaoke = m.is_karaoke;
    is_bv_model = m.is_bv_model;
    is_sec_bv_rebalance = m.is_sec_bv_rebalance;
    is_save_vocal_only = m.is_save_vocal_only;

    // A pre-process job is a secondary model without a secondary model of its own.
    is_secondary_model_activated = is_pre_proc_model ? false : m.is_secondary_model_activated;
    is_secondary_model = is_pre_proc_model ? true : m.is_secondary_model;
    // Secondary jobs take the record's stem-only flags for the primary model rather than their
    // own.
    if (is_secondary_model) {
        is_primary_stem_only = m.is_primary_model_primary_stem_only;
        is_secondary_stem_only = m.is_primary_model_secondary_stem_only;
    } else {
        is_primary_stem_only = m.is_primary_stem_only;
        is_secondary_stem_only = m.is_secondary_stem_only;
    }
    // An instrumental-only vocal splitter and a backing-vocal rebalance clear both stem-only
    // flags, whatever the record says.
    if (is_inst_only_voc_splitter || is_sec_bv_rebalance) {
        is_primary_stem_only = false;
        is_secondary_stem_only = false;
    }
    // Saving the split instrumentals needs the main instrumental wave, which save_inst_split mixes
    // with each split stem; without it the option is off.
    is_save_inst_vocal_splitter = m.is_save_inst_vocal_splitter && master_inst_source.defined();
    // Rebalancing counts only for vocal-split jobs with a nonzero rate; write_audio reads this
    // flag to drop the lead stem and rebuild it from the backing stem.
    is_bv_model_rebalenced = m.bv_model_rebalance != 0.0 && is_vocal_split_model;

    const DeviceChoice dc = choose_device(is_gpu_conversion, cuda_set);
    device = dc.device;
    is_mps = dc.is_mps;
    run_type = dc.run_type;

    // The run's precision, set by its main job (the secondary and pre-process jobs of the same
    // run share it): bfloat16 products only where the processor has them, else float with a note.
    if (!is_secondary_model && !is_pre_proc_model && !is_vocal_split_model) {
        const bool fast = nets::detail::set_fast_precision(is_fast_precision);
        if (is_fast_precision && !fast) write_console_no_prefix(std::string(FAST_PRECISION_UNAVAILABLE));
    }

    // In a multi-stem ensemble, a main model primary given by the caller renames this job's
    // primary stem and its pair.
    if (main_model_primary && is_multi_stem_ensemble) {
        primary_stem = *main_model_primary;
        secondary_stem = snx::secondary_stem(primary_stem);
    }

    // The cache holds outputs for the input file: a job whose input is a wave handed to it
    // (the vocal splitter) neither reads nor fills it.
    if (pd.cached_source_callback && !vocal_stem_path) {
        // The model name and the sources both come from the cache callback, keyed by process
        // method and model base name.
        auto [name, sources] = pd.cached_source_callback(process_method, model_basename);
        primary_model_name = std::move(name);
        primary_sources = std::move(sources);
    }

    // A job that will de-reverb its vocals loads the de-reverb model now: a broken file
    // fails the job before its inference, and the stems it de-reverbs share one load.
    // Secondary and pre-process jobs write nothing; ensemble members are not de-reverbed; a
    // vocal splitter (a secondary model that writes) de-reverbs its split vocals.
    if (is_deverb_vocals && (!is_secondary_model || is_vocal_split_model) && (!is_ensemble_mode || is_vocal_split_model) &&
        services->load_deverb)
        deverb_runner = services->load_deverb(DEVERBER_MODEL, process_data);
}

SeperateAttributes::~SeperateAttributes() = default;

// True when a later step needs each stem whole in memory: secondary, pre-process and vocal-split
// jobs, a job given a wave, a secondary blend that cannot stream, pre-process, splitter or denoise
// models, or de-reverb without a streaming runner.
bool SeperateAttributes::needs_whole_stems() const {
    const ModelData& m = *model_data;
    if (is_secondary_model || is_pre_proc_model || is_vocal_split_model || vocal_stem_path) return true;
    if (is_secondary_model_activated && !streams_secondary_blend) return true;  // also the per-stem secondary models
    if (m.pre_proc_model) return true;
    if (vocal_split_model) return true;
    if (m.is_denoise_model) return true;
    // De-reverb reads a stem's file in a second pass when its runner can stream.
    return is_deverb_vocals && !(deverb_runner && deverb_runner.stream);
}

bool SeperateAttributes::deverbs_stem(const std::string& name) const {
    const bool not_ensemble = !is_ensemble_mode || is_vocal_split_model;
    // A stem is de-reverbed when the option names it exactly, or when the option is the all
    // setting and the stem is the vocals, lead vocals or backing vocals label.
    const bool deverb_this = deverb_vocal_opt == name ||
                             (deverb_vocal_opt == DEVERB_ALL &&
                              (name == VOCAL_STEM || name == LEAD_VOCAL_STEM_LABEL || name == BV_VOCAL_STEM_LABEL));
    return is_deverb_vocals && not_ensemble && deverb_this;
}

// ---- console and progress ---------------------------------------------------------------

void SeperateAttributes::write_console(const std::string& text) const {
    if (process_data.write_to_console) process_data.write_to_console(text, std::nullopt);
}

void SeperateAttributes::write_console_no_prefix(const std::string& text) const {
    if (process_data.write_to_console) process_data.write_to_console(text, std::string());
}

void SeperateAttributes::report_progress(double step, double inference_iterations) const {
    if (process_data.set_progress_bar) process_data.set_progress_bar(step, inference_iterations);
}

void SeperateAttributes::check_label_secondary_stem_runs() {
    // In a two-stem ensemble (not 4-stem, not MDX-C) whose primary stem differs from this model's,
    // the ensemble's primary is this model's secondary stem, so the two stem-only flags trade
    // places.
    if (process_data.is_ensemble_master && !is_4_stem_ensemble && !is_mdx_c &&
        ensemble_primary_stem != primary_stem)
        std::swap(is_primary_stem_only, is_secondary_stem_only);
    // Secondary and pre-process jobs always produce both stems, whatever the swap above did.
    if (is_pre_proc_model || is_secondary_model) {
        is_primary_stem_only = false;
        is_secondary_stem_only = false;
    }
}

void SeperateAttributes::start_inference_console_write() {
    const std::string tag = " (" + process_method + ": " + model_basename + ")...";
    // Main jobs write nothing here; only the three kinds of nested job announce their loading.
    if (is_secondary_model && !is_pre_proc_model && !is_vocal_split_model)
        write_console(std::string(LOADING_SECONDARY_MODEL) + tag);
    else if (is_pre_proc_model)
        write_console(std::string(LOADING_PRE_PROC_MODEL) + tag);
    else if (is_vocal_split_model)
        write_console(std::string(LOADING_VOCAL_SPLITTER_MODEL) + tag);
}

void SeperateAttributes::running_inference_console_write(bool is_no_write) {
    // The DONE note and the 0.05 progress close the loading line that
    // start_inference_console_write opened; is_no_write skips both.
    if (!is_no_write) {
        write_console_no_prefix(std::string(DONE));
        report_progress(0.05);
    }
    if (is_secondary_model && !is_pre_proc_model && !is_vocal_split_model)
        write_console(std::string(INFERENCE_SECONDARY));
    else if (is_pre_proc_model)
        write_console(std::string(INFERENCE_PRE_PROC));
    else if (is_vocal_split_model)
        write_console(std::string(INFERENCE_VOCAL_SPLIT));
    else
        write_console(std::string(INFERENCE_MAIN));
}

void SeperateAttributes::running_inference_progress_bar(double length, bool is_match_mix) {
    // Match-mix runs neither count nor report.
    if (is_match_mix) return;
    progress_value += 1;
    // Past the expected count the fraction keeps creeping towards 0.9 without reaching it.
    if (length <= 0 || 0.8 / length * progress_value >= 0.8) length = progress_value + 1;
    // With length 4 the calls report 0.2, 0.4 and 0.6; the fourth would reach 0.8, so length
    // becomes 5 and it reports 0.64, the fifth 0.8 x 5 / 6, about 0.667.
    report_progress(0.1, 0.8 / length * progress_value);
}

void SeperateAttributes::load_cached_sources() {
    const std::string tag = " (" + process_method + ": " + model_basename + ")";
    if (is_secondary_model && !is_pre_proc_model)
        write_console(std::string(SECONDARY_MODEL_CACHE) + tag + std::string(CACHE_LOADED));
    else if (is_pre_proc_model)
        write_console(std::string(PRE_PROC_MODEL_CACHE) + tag + std::string(CACHE_LOADED));
    else
        write_console_no_prefix(std::string(MODEL_CACHE_LOADED));
}

void SeperateAttributes::cache_source(std::any sources) {
    // A job fed a handed wave never stores its sources, as the constructor never reads the cache
    // for such a job.
    if (vocal_stem_path) return;
    // Sources are stored only when this model's base name occurs more than once in the run's list:
    // with {"A", "B", "A"} model A is cached and B is not.
    const auto uses = std::count(list_all_models.begin(), list_all_models.end(), model_basename);
    if (uses > 1 && process_data.cached_model_source_holder)
        process_data.cached_model_source_holder(process_method, std::move(sources), model_basename);
}

// ---- secondary blend and writing ----------------------------------------------------------

SecondaryResult SeperateAttributes::run_secondary_model(const ModelDataPtr& model, const SecondaryRequest& request) {
    // An empty service set makes this throw rather than silently skip the blend.
    if (!services->secondary_model)
        throw InvalidInputError("The secondary model " + (model ? "\"" + model->model_name + "\" " : std::string()) +
                                "cannot be run: no secondary-model runner is available");
    return services->secondary_model(model, process_data, request);
}

void SeperateAttributes::process_secondary_model_pair(const std::string& main_process_method) {
    // Without an activated secondary model the secondary sources stay as they were and no nested
    // job runs.
    if (!is_secondary_model_activated || !secondary_model) return;
    SecondaryRequest request;
    request.main_process_method = main_process_method;
    // The secondary job maps its stems against this job's primary stem, which
    // process_secondary_model uses when the record has no main stem of its own.
    request.main_model_primary = primary_stem;
    const SecondaryResult r = run_secondary_model(secondary_model, request);
    secondary_source_primary = r.primary;
    secondary_source_secondary = r.secondary;
}

at::Tensor SeperateAttributes::process_secondary_stem(const at::Tensor& stem_source,
                                                      const at::Tensor& secondary_model_source,
                                                      std::optional<double> model_scale) {
    // Only a main job with its secondary model switched on blends, and only when the secondary
    // wave exists.
    if (!is_secondary_model && is_secondary_model_activated && secondary_model_source.defined()) {
        // A nonzero explicit scale wins; otherwise the record's scale is used, 0.5 when the record
        // has none.
        const double w = (model_scale && *model_scale != 0.0) ? *model_scale : secondary_model_scale.value_or(0.5);
        return dsp::average_dual_sources(stem_source, secondary_model_source, w);
    }
    return stem_source;
}

StemMap SeperateAttributes::final_process(const fs::path& stem_path, const at::Tensor& source,
                                          const at::Tensor& secondary_source, const std::string& stem_name,
                                          int samplerate) {
    // The returned map holds the blended wave, the same tensor handed to write_audio.
    at::Tensor blended = process_secondary_stem(source, secondary_source, secondary_model_scale);
    write_audio(stem_path, blended, samplerate, stem_name);
    return {{stem_name, blended}};
}

fs::path SeperateAttributes::stem_path(const std::string& stem_name) const {
    // Stem files are named base_(stem).wav in the export folder; other formats are derived from
    // this path when saved.
    return export_path / (audio_file_base + "_(" + stem_name + ").wav");
}

fs::path SeperateAttributes::audio_file_base_voc_split(const std::string& stem, const std::string& split) const {
    std::string base = audio_file_base;
    const std::string tag = "_(" + std::string(VOCAL_STEM) + ")";
    // Removes every occurrence of the vocal tag, so a base named after a written vocals file does
    // not carry it again once the stem and split are appended.
    for (std::size_t p; (p = base.find(tag)) != std::string::npos;) base.erase(p, tag.size());
    return export_path / (base + "_(" + stem + "_" + split + ").wav");
}

fs::path with_suffix(const fs::path& wav_path, std::string_view suffix) {
    std::string s = wav_path.string();
    // A path without the .wav ending keeps its whole name and only gains the suffix.
    if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".wav") == 0) s.resize(s.size() - 4);
    return fs::path(s + std::string(suffix));
}

void SeperateAttributes::save_audio(const fs::path& path, const at::Tensor& wave, int samplerate, bool not_ensemble) {
    // Normalised in place: the callers go on with the wave as written (the vocal-split
    // chain, the split instrumentals, the returned stems). A non-float wave has no storage
    // to share and is normalised as a float copy.
    at::Tensor out = wave;
    if (is_normalization) {
        c10::InferenceMode guard;
        out = dsp::normalize(wave.scalar_type() == at::kFloat ? wave : wave.to(at::kFloat), true);
    }
    // Ensemble members and WAV output are written straight under the final name; only converted
    // formats of non-ensemble jobs go through a temporary WAV.
    if (!not_ensemble || save_format == AUDIO_FORMAT_WAV) {
        audio::write_wav(path, out, samplerate, wav_type_set);
        return;
    }
    // The WAV a conversion reads keeps a hidden temporary name: a conversion that fails (or
    // is killed) leaves no WAV under the stem's name, at most a part that the next run in
    // this folder removes.
    audio::PendingFile wav(path);
    audio::write_wav(wav.temp(), out, samplerate, wav_type_set);
    audio::convert_wav(wav.temp(), audio::converted_path(path, save_format), save_format, mp3_bit_set);
}

void SeperateAttributes::save_with_message(const fs::path& path, const std::string& name, const at::Tensor& wave,
                                           int samplerate, bool not_ensemble) {
    write_console(std::string(SAVING_STEM_PREFIX) + name + std::string(SAVING_STEM_SUFFIX));
    // The de-reverbed and reverb-only waves are written beside the stem before the stem itself; a
    // missing runner fails the job here rather than writing the stem alone.
    if (not_ensemble && deverbs_stem(name)) {
        write_console_no_prefix(std::string(DEVERBING));
        if (!deverb_runner)
            throw InvalidInputError("De-reverb was requested but the de-reverb model runner is not available");
        auto [deverbed, reverb_only] = deverb_runner(wave);
        save_audio(with_suffix(path, DEVERBED_SUFFIX), deverbed, samplerate, not_ensemble);
        save_audio(with_suffix(path, REVERB_ONLY_SUFFIX), reverb_only, samplerate, not_ensemble);
    }
    save_audio(path, wave, samplerate, not_ensemble);
    write_console_no_prefix(std::string(DONE));
}

void SeperateAttributes::write_audio(const fs::path& stem_path, const at::Tensor& stem_source, int samplerate,
                                     const std::string& stem_name) {
    const bool is_lead = stem_name == LEAD_VOCAL_STEM;
    const bool is_backing = stem_name == BV_VOCAL_STEM;
    // With backing-vocal rebalance, the splitter's lead stem is dropped, and a lead is rebuilt
    // from the backing stem below.
    const bool lead_drop = is_vocal_split_model && is_bv_model_rebalenced && is_lead;
    const bool rebalance_lead = is_vocal_split_model && is_bv_model_rebalenced && is_backing;
    const bool no_vocal_save =
        (is_inst_only_voc_splitter && (stem_name == VOCAL_STEM || is_backing || is_lead)) || lead_drop;
    const bool not_ensemble = !is_ensemble_mode || is_vocal_split_model;
    const bool skip_inst = is_save_vocal_only && is_sec_bv_rebalance && stem_name == INST_STEM;

    at::Tensor lead_part;
    if (rebalance_lead) {
        if (!master_vocal_source.defined())
            throw InvalidInputError("Backing-vocal rebalance needs the main vocal wave");
        // The rebuilt lead is the backing stem minus the main vocals matched to the backing stem's
        // shape, so both split outputs come from one network output.
        lead_part = stem_source - dsp::match_array_shapes(master_vocal_source, stem_source, /*is_swap=*/true);
    }

    auto save_voc_split = [&](const std::string& stem, const at::Tensor& wave) {
        const std::string label(stem == LEAD_VOCAL_STEM ? LEAD_VOCAL_STEM_LABEL : BV_VOCAL_STEM_LABEL);
        save_with_message(audio_file_base_voc_split(std::string(VOCAL_STEM), stem), label, wave, samplerate,
                          not_ensemble);
    };
    auto save_inst_split = [&](const std::string& stem, const at::Tensor& wave) {
        const bool lead = stem == LEAD_VOCAL_STEM;
        const std::string split(lead ? LEAD_VOCAL_STEM_I : BV_VOCAL_STEM_I);
        const std::string label(lead ? INST_WITH_LEAD_VOCALS : INST_WITH_BACKING_VOCALS);
        const at::Tensor mixed = dsp::combine_arrarys({master_inst_source, wave}, /*is_swap=*/true);
        save_with_message(audio_file_base_voc_split(std::string(INST_STEM), split), label, mixed, samplerate,
                          not_ensemble);
    };

    // Nothing is written for a dropped lead, a skipped instrumental, or a secondary job that is
    // not a vocal splitter; these still reach the vocal-path line at the end.
    if (!lead_drop && !skip_inst && (is_vocal_split_model || !is_secondary_model)) {
        // Split vocals are named from the vocal tag and the split stem, not from stem_path.
        if (is_vocal_split_model && !is_inst_only_voc_splitter) {
            save_voc_split(stem_name, stem_source);
            if (rebalance_lead) save_voc_split(std::string(LEAD_VOCAL_STEM), lead_part);
        } else if (!no_vocal_save) {
            save_with_message(stem_path, stem_name, stem_source, samplerate, not_ensemble);
        }
        if (is_save_inst_vocal_splitter && !is_save_vocal_only) {
            save_inst_split(stem_name, stem_source);
            // The instrumental mixed with the rebuilt lead takes the negated lead part.
            if (rebalance_lead) save_inst_split(std::string(LEAD_VOCAL_STEM), -lead_part);
        }
        report_progress(0.95);
    }
    // The vocals' path is noted even when no file was written for them; process_vocal_split_chain
    // passes it on as the splitter's naming source.
    if (stem_name == VOCAL_STEM) master_vocal_path = stem_path;
}

void SeperateAttributes::process_vocal_split_chain(const StemMap& sources) {
    const at::Tensor* vocals = find_stem(sources, VOCAL_STEM);
    const at::Tensor* inst = find_stem(sources, INST_STEM);
    // Ensemble, karaoke and backing-vocal jobs never chain a splitter; a missing instrumental is
    // passed on as an undefined tensor.
    if (!vocals || !vocals->defined() || !vocal_split_model || is_ensemble_mode || is_karaoke || is_bv_model) return;
    if (!services->vocal_split_chain)
        throw InvalidInputError("A vocal splitter was chosen but the vocal-split runner is not available");
    // An unnoted vocal path becomes an empty path, for which process_chain_model builds the base
    // name from the input's base.
    services->vocal_split_chain(vocal_split_model, process_data, master_vocal_path.value_or(fs::path()), *vocals,
                                    inst ? *inst : at::Tensor());
}

// ---- pitch ------------------------------------------------------------------------------

at::Tensor SeperateAttributes::pitch_fix(const at::Tensor& source, double sr_pitched, const at::Tensor& org_mix) {
    // Only the shifted wave is kept; its rate is dropped, and the result is matched to the
    // original mix's shape.
    at::Tensor fixed = dsp::change_pitch_semitones(source, sr_pitched, semitone_shift).first;
    return dsp::match_array_shapes(fixed, org_mix);
}

at::Tensor SeperateAttributes::match_frequency_pitch(const at::Tensor& mix) {
    if (is_match_frequency_pitch && is_pitch_change) {
        auto [shifted, rate] = dsp::change_pitch_semitones(mix, audio::DEFAULT_SAMPLE_RATE, -semitone_shift);
        return pitch_fix(shifted, rate, mix);
    }
    return mix;
}

// ---- free functions ---------------------------------------------------------------------

void clear_gpu_cache() {
    // Tensors are freed deterministically here; only the allocator caches need releasing.
    // The CUDA allocator lives in libc10_cuda, present only in CUDA builds of the tensor
    // library: look it up at run time rather than linking it.
    if (!at::hasCUDA()) return;
    using EmptyCache = void (*)();
    // The symbol is looked up by name among the loaded libraries; when it is absent nothing is
    // released and no error is raised.
    if (auto fn = reinterpret_cast<EmptyCache>(dlsym(RTLD_DEFAULT, "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv")))
        fn();
}

at::Tensor prepare_mix(const std::variant<fs::path, at::Tensor>& mix, const std::function<void(const std::string&)>& note) {
    at::Tensor wave;
    if (const auto* path = std::get_if<fs::path>(&mix)) {
        // 44,100 Hz, two channels: one is doubled, more are mixed down as the input check
        // decodes them (the networks take stereo only)
        audio::DecodeOptions opt;
        opt.channels = 2;
        audio::DecodedAudio decoded = audio::decode_audio(*path, opt);
        // The non-finite count is read before the decoded audio is moved into the tensor.
        const std::int64_t non_finite = decoded.non_finite_samples;
        wave = audio::to_tensor(std::move(decoded));
        const std::string name = path->string();
        const bool is_mp3 = name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0;
        // An MP3 that decodes to nothing or to silence is decoded again by rerun_mp3, limited to
        // the header's duration.
        if (is_mp3 && (wave.numel() == 0 || wave.abs().max().item<float>() == 0.0f)) wave = rerun_mp3(*path);
        // One non-finite sample gets its own wording; more put the count inside the note.
        if (non_finite > 0 && note)
            note(non_finite == 1 ? std::string(NON_FINITE_INPUT_NOTE_ONE)
                                 : std::string(NON_FINITE_INPUT_NOTE_PREFIX) + std::to_string(non_finite) +
                                       std::string(NON_FINITE_INPUT_NOTE_MANY));
    } else {
        wave = std::get<at::Tensor>(mix);
        if (!wave.defined()) throw InvalidInputError("No mix to prepare");
        // A two-dimensional wave has its axes swapped, so a samples x channels wave becomes
        // channels x samples.
        wave = wave.dim() == 2 ? wave.transpose(0, 1) : wave;
    }
    // A mono vector gains a channel axis and a single channel is doubled: a wave of L samples
    // leaves as 2 x L float32.
    if (wave.dim() == 1) wave = wave.unsqueeze(0);
    if (wave.size(0) == 1) wave = at::cat({wave, wave}, 0);
    return wave.to(at::kFloat).contiguous();
}

at::Tensor rerun_mp3(const fs::path& audio_file, int samplerate) {
    audio::DecodeOptions opt;
    opt.sample_rate = samplerate;
    opt.channels = 2;
    // A header duration of 183.7 seconds limits decoding to 183 seconds; without a header duration
    // there is no limit.
    if (auto seconds = audio::header_duration_seconds(audio_file)) opt.max_seconds = std::floor(*seconds);
    return audio::load_audio(audio_file, opt);
}

fs::path save_format(const fs::path& audio_path, std::string_view format, std::string_view mp3_bit_set) {
    return audio::save_format(audio_path, format, mp3_bit_set);
}

std::pair<at::Tensor, at::Tensor> gather_sources(const std::string& primary_stem_name,
                                                 const std::string& secondary_stem_name, const StemMap& sources) {
    // Names are matched whole: "No Drums" contains "Drums", and a containment test would
    // hand the drums to both sides.
    at::Tensor primary, secondary;
    // A later entry with the same name overwrites an earlier one; a name not present leaves its
    // side undefined.
    for (const auto& [name, wave] : sources) {
        if (name == primary_stem_name) primary = wave;
        if (name == secondary_stem_name) secondary = wave;
    }
    return {primary, secondary};
}

}  // namespace snx
