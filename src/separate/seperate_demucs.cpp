#include "separate/seperate_demucs.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
#include "separate/streamed_run.h"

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

// The mix as the networks take it: centred and scaled by its mono reference's level.
at::Tensor normalised(const at::Tensor& mix, double mean, double std) { return (mix - mean) / std; }

// A silent input has no spread; its level is left as it is rather than divided by 0.
double usable_std(const MixLevel& level) {
    const double std = level.std();
    return std > 0.0 ? std : 1.0;
}

// The networks' output (sources x channels x n) back at the mix's level and in our stem
// order: the networks' drums-first order -> our bass-first order. In place.
void restore_level_and_order(at::Tensor& sources, double mean, double std) {
    sources.mul_(std).add_(mean);
    if (sources.size(0) >= 2) {
        at::Tensor first = sources[0].clone();
        sources[0].copy_(sources[1]);
        sources[1].copy_(first);
    }
}

// Six stems for an ensemble member or a secondary model: Other holds Other, Guitar and Piano.
at::Tensor fold_six(const at::Tensor& source, const std::map<std::string, int>& map) {
    const int other = map.at(std::string(OTHER_STEM));
    const int guitar = map.at(std::string(GUITAR_STEM));
    const int piano = map.at(std::string(PIANO_STEM));
    at::Tensor out = source.clone();
    out[other].copy_(dsp::combine_arrarys({out[other], out[guitar], out[piano]}));
    return out;
}

// How the job applies its networks: its shifts, overlap and seed, and progress from 10 % to
// 90 % of the file.
demucs::DemucsApply apply_options(const SeperateDemucs& job, const c10::Device& dev, bool split) {
    demucs::DemucsApply a;
    a.shifts = job.shifts;
    a.split = split;
    a.overlap = job.overlap;
    a.seed = job.shift_seed;
    a.device = dev;
    a.progress = [&job](double f) { job.report_progress(0.1, 0.8 * f); };
    return a;
}

bool ends_with_mp3(const fs::path& p) {
    const std::string s = p.string();
    return s.size() >= 4 && s.compare(s.size() - 4, 4, ".mp3") == 0;
}
}  // namespace

void MixLevel::add(const float* left, const float* right, std::int64_t frames) {
    if (frames <= 0) return;
    if (frames_ == 0) shift_ = 0.5 * (static_cast<double>(left[0]) + static_cast<double>(right[0]));
    double sum = sum_, sum_sq = sum_sq_;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double d = 0.5 * (static_cast<double>(left[i]) + static_cast<double>(right[i])) - shift_;
        sum += d;
        sum_sq += d * d;
    }
    sum_ = sum;
    sum_sq_ = sum_sq;
    frames_ += frames;
}

void MixLevel::add(const at::Tensor& mix_in) {
    if (mix_in.dim() != 2 || mix_in.size(0) < 1 || mix_in.size(0) > 2)
        throw InvalidInputError("the mix level needs one or two channels of samples");
    const at::Tensor mix = mix_in.to(at::kCPU, at::kFloat).contiguous();
    const float* left = mix[0].data_ptr<float>();
    const float* right = mix[mix.size(0) - 1].data_ptr<float>();
    add(left, right, mix.size(1));
}

double MixLevel::mean() const {
    return frames_ == 0 ? 0.0 : shift_ + sum_ / static_cast<double>(frames_);
}

double MixLevel::std() const {
    if (frames_ < 2) return std::numeric_limits<double>::quiet_NaN();
    const double n = static_cast<double>(frames_);
    const double var = (sum_sq_ - sum_ * sum_ / n) / (n - 1.0);
    return std::sqrt(std::max(var, 0.0));
}

SeperateDemucs::SeperateDemucs(ModelDataPtr md, const ProcessData& pd, SeperateOptions options)
    : SeperateAttributes(md, pd, std::move(options)) {
    const ModelData& m = *model_data;
    // a file the records know only by its place (a 1.x or 2.x file of the Demucs folder)
    // says its release itself
    demucs_version = !m.demucs_version.empty()          ? m.demucs_version
                     : model_path.extension() != ".yaml" ? demucs::demucs_file_version(model_path)
                                                         : "v4";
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

    // Stem roles of a Demucs job. A member of a two-stem ensemble writes the ensemble's
    // pair (the record has no stems of its own there); many-stem members write every stem.
    if (is_ensemble_mode && !is_vocal_split_model && !is_secondary_model && !m.ensemble_secondary_stem.empty()) {
        primary_stem = m.ensemble_primary_stem;
        secondary_stem = m.ensemble_secondary_stem;
    }
    if (is_secondary_model && !is_ensemble_mode && main_model_primary) {
        if (demucs_stem_count != 2 && *main_model_primary == INST_STEM) {
            primary_stem = VOCAL_STEM;
            secondary_stem = INST_STEM;
        } else {
            primary_stem = *main_model_primary;
            secondary_stem = snx::secondary_stem(primary_stem);
        }
    }
    // A pre-process model takes the vocals out of the mix: its stems are the vocals and
    // the instrumental (the sum of the others), whatever the main model's stem is.
    if (is_pre_proc_model && contains(demucs_source_map, std::string(VOCAL_STEM))) {
        primary_stem = VOCAL_STEM;
        secondary_stem = INST_STEM;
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

    mix = mix.to(at::kFloat).contiguous();
    MixLevel level;
    level.add(mix);
    const double mean = level.mean(), std = usable_std(level);
    mix = normalised(mix, mean, std);

    const demucs::DemucsApply a = apply_options(*this, dev, is_split_mode);
    at::Tensor sources = demucs::apply_demucs(model, mix, a);
    mix = at::Tensor();
    restore_level_and_order(sources, mean, std);
    if (is_pitch_change) {
        std::vector<at::Tensor> fixed;
        for (std::int64_t i = 0; i < sources.size(0); ++i) fixed.push_back(pitch_fix(sources[i], sr_pitched, org_mix));
        sources = at::stack(fixed);
    }
    return sources;
}

std::vector<int> SeperateDemucs::combined_stems(bool is_inst_mixture) const {
    const std::vector<std::pair<std::string, int>> stems = in_order(source_map_);
    std::size_t count = stems.size();
    if (is_folded_ && count >= 2) count -= 2;  // guitar and piano are already in "Other"
    std::vector<int> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& stem = stems[i].first;
        if (stem == network_primary_stem() || (is_inst_mixture && stem == VOCAL_STEM)) continue;
        out.push_back(stems[i].second);
    }
    return out;
}

bool SeperateDemucs::seperate_streamed() {
    // Without split mode the whole mix is one chunk: nothing to stream.
    if (!is_split_mode) return false;
    MixLevel level;
    const StreamedInput input = scan_streamed_input(
        std::get<fs::path>(audio_file), [&](const float* const* rows, std::int64_t n) { level.add(rows[0], rows[1], n); });
    // An MP3 that decodes to silence is decoded again from its header's length (prepare_mix).
    if (input.frames == 0 || (input.silent && ends_with_mp3(input.path))) return false;

    demucs::DemucsModel model = load_model(demucs_version, model_path, demucs_source_list);
    demucs::demucs_segments(segment, model);
    const auto n = static_cast<std::int64_t>(model.sources().size());
    source_map_ = n == 2 ? demucs_2_source_map() : n == 6 ? demucs_6_source_map() : demucs_4_source_map();
    is_folded_ = n == 6 && (is_ensemble_mode || is_secondary_model);

    // What each written stem is made of, as in seperate()'s whole-array route; a region's
    // output is already restored, reordered and folded.
    std::vector<StreamedStem> stems;
    const bool all_stems = (demucs_stems && *demucs_stems == ALL_STEMS && !is_ensemble_mode) ||
                           (is_4_stem_ensemble && !is_return_dual);
    if (all_stems) {
        for (const auto& [stem, index] : in_order(source_map_))
            stems.push_back({stem, [i = index](const at::Tensor& out, const at::Tensor&) { return out[i]; }});
    } else {
        // A stem the model lacks is reported by the whole-array route.
        const auto idx = source_map_.find(network_primary_stem());
        if (idx == source_map_.end()) return false;
        const int primary = idx->second;
        if (!is_primary_stem_only) {
            if (is_demucs_combine_stems) {
                const std::vector<int> parts = combined_stems(false);
                if (parts.empty()) return false;
                stems.push_back({secondary_stem, [parts](const at::Tensor& out, const at::Tensor&) {
                                     std::vector<at::Tensor> waves;
                                     for (const int i : parts) waves.push_back(out[i]);
                                     return dsp::combine_arrarys(waves);
                                 }});
            } else {
                stems.push_back({secondary_stem, [primary](const at::Tensor& out, const at::Tensor& mix) {
                                     return mix - out[primary];
                                 }});
            }
        }
        if (!is_secondary_stem_only)
            stems.push_back({primary_stem, [primary](const at::Tensor& out, const at::Tensor&) { return out[primary]; }});
    }

    start_inference_console_write();
    running_inference_console_write();
    const c10::Device dev(device);
    model.to(dev);
    const double mean = level.mean(), std = usable_std(level);
    const demucs::DemucsApply a = apply_options(*this, dev, true);
    const bool fold = is_folded_;
    run_streamed(
        *this, input,
        [&](const InputReader& read, const RegionSink& sink) {
            const InputReader read_normalised = [&](float* const* rows, std::int64_t frames) {
                const std::int64_t got = read(rows, frames);
                for (int c = 0; c < 2 && got > 0; ++c) {
                    at::Tensor row = at::from_blob(rows[c], {got}, at::kFloat);
                    row.copy_(normalised(row, mean, std));
                }
                return got;
            };
            demucs::apply_demucs_stream(model, input.frames, read_normalised, a,
                                        [&](std::int64_t start, const at::Tensor& out, const at::Tensor& in) {
                                            at::Tensor sources = out.clone();
                                            restore_level_and_order(sources, mean, std);
                                            sink(start, fold ? fold_six(sources, source_map_) : sources, in);
                                        });
        },
        stems);
    clear_gpu_cache();
    return true;
}

void SeperateDemucs::save_secondary_stem(const std::string& name, const at::Tensor& source,
                                         const at::Tensor& raw_mixture, bool is_inst_mixture) {
    stop_point();
    at::Tensor secondary;
    if (is_demucs_combine_stems) {
        std::vector<at::Tensor> parts;
        for (const int index : combined_stems(is_inst_mixture)) parts.push_back(source[index]);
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
            // the mix brought to the primary stem's length: cut or zero-padded
            const at::Tensor fitted = raw.size(-1) == primary.size(-1) ? raw : dsp::match_array_shapes(raw, primary);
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
    ran_streamed = false;
    if (is_streamed_allowed && can_stream(*this) && seperate_streamed()) {
        ran_streamed = true;
        return std::nullopt;
    }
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
            // A band-split model gives a few samples fewer than the mix (its last hop); at
            // the mix's length every stem, and the vocals taken from the full mix, line up
            // with the input.
            if (inst_mix.size(-1) != mix.size(-1)) inst_mix = dsp::match_array_shapes(inst_mix, mix);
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
    // The cache holds the stems as the network gave them: each job that reuses them folds
    // them for itself, so a six-stem array is folded once whichever job ran the network.
    if (!is_vocal_split_model && uncached) cache_source(DemucsCachedSources{source});
    if (n == 6 && (is_ensemble_mode || is_secondary_model)) {
        source = fold_six(source, source_map_);
        is_folded_ = true;
    }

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
