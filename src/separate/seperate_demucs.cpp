#include "separate/seperate_demucs.h"

#include <algorithm>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/stop_token.h"
#include "dsp/wave_utils.h"
#include "separate/cached_sources.h"
#include "separate/demucs_runtime.h"

namespace fs = std::filesystem;

namespace snx {

namespace {
constexpr int kRate = 44100;

StemMap merged(const StemMap& a, const StemMap& b) {
    StemMap out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Map entries in index order.
std::vector<std::pair<std::string, int>> in_order(const std::map<std::string, int>& map) {
    std::vector<std::pair<std::string, int>> out(map.begin(), map.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

bool contains(const std::map<std::string, int>& map, const std::string& key) { return map.count(key) > 0; }

// The model files of a record, by release.
demucs::DemucsModel load_model(const std::string& version, const fs::path& path,
                               const std::vector<std::string>& source_list) {
    if (version == "v1") return demucs::load_demucs_v1(path);
    if (version == "v2") return demucs::load_demucs_v2(path, source_list);
    // The package names a model by its file name without extension, in the model's folder;
    // a network file given by its path is read on its own.
    if (path.extension() != ".yaml") return demucs::load_demucs_package(path);
    return demucs::load_demucs_repo(path.stem().string(), path.parent_path());
}
}  // namespace

SeperateDemucs::SeperateDemucs(ModelDataPtr md, const ProcessData& pd, SeperateOptions options)
    : SeperateAttributes(md, pd, std::move(options)) {
    const ModelData& m = *model_data;
    demucs_version = m.demucs_version.empty() ? "v4" : m.demucs_version;
    demucs_source_list = m.demucs_source_list;
    demucs_source_map = m.demucs_source_map;
    demucs_stem_count = m.demucs_stem_count;
    if (!main_process_method || *main_process_method == DEMUCS_ARCH_TYPE) demucs_stems = m.demucs_stems;
    segment = m.segment;
    shifts = m.shifts;
    is_split_mode = m.is_split_mode || demucs_version == "v4";
    is_demucs_combine_stems = m.is_demucs_combine_stems;
    if (m.pre_proc_model_activated) pre_proc_model = m.pre_proc_model;
    secondary_model_4_stem = m.secondary_model_4_stem;
    secondary_model_4_stem_scale = m.secondary_model_4_stem_scale;

    // Stem roles of a Demucs job.
    if (is_secondary_model && !is_ensemble_mode && main_model_primary) {
        if (demucs_stem_count != 2 && *main_model_primary == INST_STEM) {
            primary_stem = VOCAL_STEM;
            secondary_stem = INST_STEM;
        } else {
            primary_stem = *main_model_primary;
            secondary_stem = snx::secondary_stem(primary_stem);
        }
    }
    if (is_multi_stem_ensemble && main_model_primary) {
        is_4_stem_ensemble = false;
        const std::string given = *main_model_primary;
        if (contains(demucs_source_map, given)) {
            primary_stem = given;
            secondary_stem = snx::secondary_stem(given);
        } else if (contains(demucs_source_map, snx::secondary_stem(given))) {
            primary_stem = snx::secondary_stem(given);
            secondary_stem = given;
        }
    }
    if ((is_4_stem_ensemble || is_multi_stem_ensemble) && !is_secondary_model) is_return_dual = false;
    // Only the transformer networks run on the Apple GPU.
    if (is_mps && demucs_version != "v4") device = "cpu";
    check_label_secondary_stem_runs();
}

SeperateDemucs::~SeperateDemucs() = default;

std::string SeperateDemucs::network_primary_stem() const {
    // a vocal splitter's stems are lead_only / backing_only; the network's is its native one
    return is_vocal_split_model ? primary_stem_native : primary_stem;
}

at::Tensor SeperateDemucs::demix_demucs(const at::Tensor& mix_in) {
    c10::InferenceMode guard;
    const at::Tensor org_mix = mix_in;
    at::Tensor mix = mix_in;
    double sr_pitched = kRate;
    if (is_pitch_change) std::tie(mix, sr_pitched) = dsp::change_pitch_semitones(mix, kRate, -semitone_shift);

    demucs::DemucsModel model = load_model(demucs_version, model_path, demucs_source_list);
    demucs::demucs_segments(segment, model);
    const c10::Device dev(device);
    model.to(dev);

    mix = mix.to(at::kFloat);
    const at::Tensor ref = mix.mean(0);
    const double mean = ref.mean().item<double>();
    double std = ref.std().item<double>();
    // A silent input has no spread; leave its level as it is rather than divide by 0.
    if (!(std > 0.0)) std = 1.0;
    mix = (mix - mean) / std;

    demucs::DemucsApply a;
    a.shifts = shifts;
    a.split = is_split_mode;
    a.overlap = overlap;
    a.seed = shift_seed;
    a.device = dev;
    a.progress = [this](double f) { report_progress(0.1, 0.8 * f); };
    at::Tensor sources = demucs::apply_demucs(model, mix, a);
    mix = at::Tensor();
    sources.mul_(std).add_(mean);

    // The networks' drums-first order -> our bass-first order.
    if (sources.size(0) >= 2) {
        at::Tensor first = sources[0].clone();
        sources[0].copy_(sources[1]);
        sources[1].copy_(first);
    }
    if (is_pitch_change) {
        std::vector<at::Tensor> fixed;
        for (std::int64_t i = 0; i < sources.size(0); ++i) fixed.push_back(pitch_fix(sources[i], sr_pitched, org_mix));
        sources = at::stack(fixed);
    }
    return sources;
}

void SeperateDemucs::save_secondary_stem(const std::string& name, const at::Tensor& source,
                                         const at::Tensor& raw_mixture, bool is_inst_mixture) {
    stop_point();
    at::Tensor secondary;
    if (is_demucs_combine_stems) {
        std::vector<std::pair<std::string, int>> stems = in_order(source_map_);
        std::vector<at::Tensor> parts;
        std::size_t count = stems.size();
        if (is_folded_ && count >= 2) count -= 2;  // guitar and piano are already in "Other"
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& stem = stems[i].first;
            if (stem == network_primary_stem() || (is_inst_mixture && stem == VOCAL_STEM)) continue;
            parts.push_back(source[stems[i].second]);
        }
        if (parts.empty()) throw InvalidInputError("The model \"" + model_name + "\" has no stem besides " + primary_stem);
        secondary = dsp::combine_arrarys(parts).t().contiguous();
    } else {
        const at::Tensor raw = raw_mixture.defined() ? raw_mixture : prepare_mix(audio_file);
        const auto idx = source_map_.find(network_primary_stem());
        if (idx == source_map_.end())
            throw InvalidInputError("The model \"" + model_name + "\" has no stem \"" + primary_stem + "\"");
        const at::Tensor primary = source[idx->second];
        if (is_invert_spec) {
            secondary = dsp::invert_stem(raw, primary);
        } else {
            const at::Tensor fitted = dsp::to_shape(raw, primary.sizes());
            secondary = (fitted - primary).t().contiguous();
        }
    }
    if (!is_inst_mixture) {
        secondary_source_map = final_process(stem_path(name), secondary, secondary_source_secondary, name, kRate);
        secondary_source = secondary_source_map.front().second;
    } else {
        write_audio(stem_path(name), secondary, kRate, name);
    }
}

std::optional<SeperateResult> SeperateDemucs::seperate() {
    // The separated stems are inference tensors; the steps below update them in place.
    c10::InferenceMode guard;
    at::Tensor source;
    const DemucsCachedSources* cached = nullptr;
    if (primary_model_name && *primary_model_name == model_basename)
        cached = std::any_cast<DemucsCachedSources>(&primary_sources);
    const bool uncached = !(cached && cached->sources.defined() && !pre_proc_model);
    if (!uncached) {
        source = cached->sources;
        load_cached_sources();
    } else {
        start_inference_console_write();
    }
    const at::Tensor mix = prepare_mix(audio_file);
    at::Tensor inst_mix, inst_source;

    if (uncached) {
        if (pre_proc_model && primary_stem != VOCAL_STEM && primary_stem != INST_STEM) {
            write_console_no_prefix(std::string(DONE));
            SecondaryRequest request;
            request.main_process_method = process_method;
            request.is_pre_proc_model = true;
            const SecondaryResult pre = run_secondary_model(pre_proc_model, request);
            const at::Tensor* inst = find_stem(pre.stems, std::string(INST_STEM));
            if (!inst) throw InvalidInputError("The pre-process model gave no \"Instrumental\" stem");
            inst_mix = inst->dim() == 2 && inst->size(0) != 2 ? inst->t().contiguous() : *inst;
            if (process_data.process_iteration) process_data.process_iteration();
            running_inference_console_write(true);
            inst_source = demix_demucs(inst_mix);
            if (process_data.process_iteration) process_data.process_iteration();
        } else if (!pre_proc_model) {
            running_inference_console_write();
        }
        if (cached && cached->sources.defined()) source = cached->sources;
        else source = demix_demucs(mix);
        write_console_no_prefix(std::string(DONE));
        clear_gpu_cache();
    }

    // Every stem but the vocals from the de-vocalised mix.
    if (inst_source.defined()) {
        const int v = demucs_4_source_map().at(std::string(VOCAL_STEM));
        if (source.size(0) > v && inst_source.size(0) > v)
            inst_source[v].copy_(dsp::reshape_sources(inst_source[v], source[v]));
        source = inst_source;
    }

    const std::int64_t n = source.size(0);
    source_map_ = n == 2 ? demucs_2_source_map() : n == 6 ? demucs_6_source_map() : demucs_4_source_map();
    if (n == 6 && (is_ensemble_mode || is_secondary_model)) {
        const int other = source_map_.at(std::string(OTHER_STEM));
        const int guitar = source_map_.at(std::string(GUITAR_STEM));
        const int piano = source_map_.at(std::string(PIANO_STEM));
        source = source.clone();
        source[other].copy_(dsp::combine_arrarys({source[other], source[guitar], source[piano]}));
        is_folded_ = true;
    }
    if (!is_vocal_split_model) cache_source(DemucsCachedSources{source});

    const bool all_stems = (demucs_stems && *demucs_stems == ALL_STEMS && !is_ensemble_mode) ||
                           (is_4_stem_ensemble && !is_return_dual);
    if (all_stems) {
        for (const auto& [stem, index] : in_order(source_map_)) {
            stop_point();
            at::Tensor sec_wave;
            std::optional<double> scale;
            const std::size_t i = static_cast<std::size_t>(index);
            if (is_secondary_model_activated && !is_secondary_model && index < 4 && i < secondary_model_4_stem.size() &&
                secondary_model_4_stem[i]) {
                scale = i < secondary_model_4_stem_scale.size() ? secondary_model_4_stem_scale[i] : std::nullopt;
                SecondaryRequest request;
                request.main_model_primary_stem_4_stem = stem;
                request.is_source_load = true;
                request.is_return_dual = false;
                const SecondaryResult r = run_secondary_model(secondary_model_4_stem[i], request);
                if (r.stem_array.defined()) {
                    // a Demucs model's stems in our order; a two-stem model's second entry
                    const std::int64_t k = r.stem_array.size(0) == 2 ? 1 : index;
                    if (k < r.stem_array.size(0)) sec_wave = r.stem_array[k].t().contiguous();
                } else if (const at::Tensor* t = find_stem(r.stems, stem)) {
                    sec_wave = *t;
                }
            }
            const at::Tensor wave = source[index].t().contiguous();
            const at::Tensor blended = process_secondary_stem(wave, sec_wave, scale);
            write_audio(stem_path(stem), blended, kRate, stem);
            if (stem == VOCAL_STEM && !is_sec_bv_rebalance) process_vocal_split_chain({{stem, blended}});
        }
        if (is_secondary_model) return SeperateResult{{}, source};
        return std::nullopt;
    }

    process_secondary_model_pair(process_method);
    if (!is_primary_stem_only) {
        save_secondary_stem(secondary_stem, source, mix, false);
        if (is_demucs_pre_proc_model_inst_mix && pre_proc_model && !is_4_stem_ensemble)
            save_secondary_stem(secondary_stem + " " + std::string(INST_STEM), source, inst_mix, true);
    }
    if (!is_secondary_stem_only) {
        stop_point();
        const auto idx = source_map_.find(network_primary_stem());
        if (idx == source_map_.end())
            throw InvalidInputError("The model \"" + model_name + "\" has no stem \"" + primary_stem + "\"");
        primary_source = source[idx->second].t().contiguous();
        primary_source_map =
            final_process(stem_path(primary_stem), primary_source, secondary_source_primary, primary_stem, kRate);
    }
    const StemMap written = merged(primary_source_map, secondary_source_map);
    process_vocal_split_chain(written);
    if (is_secondary_model) return SeperateResult{written, {}};
    return std::nullopt;
}

}  // namespace snx
