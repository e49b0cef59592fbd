/*
 * Separates a stereo mix with a TFC-TDF network configured from YAML. mdxc_chunk_plan sizes
 * overlapping chunks, overlap_add runs them through the network in batches and divides the sum by
 * the overlap, and the output rows are named after the configured instruments. seperate() first
 * tries seperate_streamed(), which turns each written stem into an extractor over the network's
 * output and lets run_streamed decode, infer and write block by block. When that declines,
 * seperate() decodes the whole mix or reuses cached sources and calls demix(). It forms each
 * secondary stem as mix minus the chosen stem or as the sum of the other instruments, then
 * final_process writes it. The constructor fixes stem_list, is_single_target and, for two-stem
 * ensembles, the stem pair that both routes read.
 */
#include "separate/seperate_mdxc.h"

#include <c10/core/InferenceMode.h>
#include <ATen/ATen.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/stop_token.h"
#include "dsp/wave_utils.h"
#include "nets/tfc_tdf_v3.h"
#include "separate/cached_sources.h"
#include "separate/overlap_add.h"
#include "separate/streamed_run.h"

namespace snx {

namespace {
// Output rate of every stem, and the rate demix() assumes for its input when shifting pitch.
constexpr int kRate = 44100;

// Entries of a come first, then those of b; duplicate names are kept.
StemMap merged(const StemMap& a, const StemMap& b) {
    StemMap out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
}  // namespace

MdxcChunkPlan mdxc_chunk_plan(std::int64_t hop_length, std::int64_t segment, std::int64_t overlap,
                              std::int64_t length) {
    MdxcChunkPlan p;
    // The chunk is C = hop × (segment − 1) samples: hop_length 1024 and segment 256 give 261,120.
    p.chunk = hop_length * (segment - 1);
    if (p.chunk <= 0)
        throw InvalidInputError("The segment size " + std::to_string(segment) + " gives no samples per chunk");
    if (overlap < 1) throw InvalidInputError("The overlap must be at least 1 (got " + std::to_string(overlap) + ")");
    // Chunks start H = C / N apart (integer division), so N = overlap chunks lie over each sample;
    // overlap 2 gives H = 130,560 for the chunk above.
    p.hop = p.chunk / overlap;
    if (p.hop <= 0)
        throw InvalidInputError("An overlap of " + std::to_string(overlap) + " is more than the " +
                                std::to_string(p.chunk) + " samples of a chunk");
    // C++ % keeps the sign of its left operand, so the second modulo keeps the remainder
    // non-negative when the mix is shorter than a chunk: L = 100,000 gives (−161,120 % 130,560 +
    // 130,560) % 130,560 = 100,000.
    const std::int64_t rem = ((length - p.chunk) % p.hop + p.hop) % p.hop;
    // A remainder of 0 still adds a whole hop, so pad is never 0; for L = 1,000,000, rem = 738,880
    // mod 130,560 = 86,080 and pad = 44,480.
    p.pad = p.hop - rem;
    // C − H leading zeros put N chunk starts at or before the first sample, as for any interior
    // sample; in the example 130,560 + 1,000,000 + 175,040 = 1,305,600, ten hops.
    p.pad_before = p.chunk - p.hop;
    p.pad_after = p.pad + p.chunk - p.hop;
    return p;
}

SeperateMDXC::SeperateMDXC(ModelDataPtr md, const ProcessData& pd, SeperateOptions options)
    : SeperateAttributes(md, pd, std::move(options)) {
    const ModelData& m = *model_data;
    mdx_segment_size = m.mdx_segment_size;
    is_mdx_c_seg_def = m.is_mdx_c_seg_def;
    // A batch size below 1 from the model data is raised to 1.
    mdx_batch_size = std::max(1, m.mdx_batch_size);
    is_denoise_model = m.is_denoise_model;
    // The YAML is parsed here only for stem names and the target; demix() and the streamed route
    // parse it again for chunk and network settings.
    const nets::TfcTdfConfig cfg = nets::TfcTdfConfig::from_yaml(mdx_c_configs, model_path.string());
    stem_list = cfg.stems();
    // A configured target instrument means the network yields one stem, which later code uses
    // without indexing by instrument.
    is_single_target = cfg.target_instrument.has_value();
    // A many-instrument member of a two-stem ensemble writes the ensemble's pair (its stem
    // choice is the ensemble's primary stem), not the stem menu's "All Stems".
    if (is_ensemble_mode && !is_4_stem_ensemble && !is_vocal_split_model && !is_secondary_model && !is_single_target &&
        !m.ensemble_secondary_stem.empty()) {
        primary_stem = m.ensemble_primary_stem;
        secondary_stem = m.ensemble_secondary_stem;
    }
    // Runs after primary_stem and secondary_stem may have been replaced above, so it sees the pair
    // this job writes.
    check_label_secondary_stem_runs();
}

SeperateMDXC::~SeperateMDXC() = default;

StemMap SeperateMDXC::demix(const at::Tensor& mix) {
    // Inference mode turns off autograd tracking for every tensor made in this call.
    c10::InferenceMode guard;
    // The unshifted mix is kept: pitch_fix and the denoised instrumental are measured against it,
    // not the shifted input.
    const at::Tensor org_mix = mix;
    at::Tensor input = mix;
    double sr_pitched = kRate;
    if (is_pitch_change) {
        // The input is shifted down by semitone_shift; the rate returned with it is what pitch_fix
        // later needs to undo the shift.
        auto shifted = dsp::change_pitch_semitones(mix, kRate, -semitone_shift);
        input = shifted.first;
        sr_pitched = shifted.second;
    }

    const nets::TfcTdfConfig cfg = nets::TfcTdfConfig::from_yaml(mdx_c_configs, model_path.string());
    const auto run_chunks = chunk_runner(cfg);
    // Outputs expected from the network: one for a single-target model, otherwise one per
    // configured instrument.
    const std::int64_t S = is_single_target ? 1 : static_cast<std::int64_t>(cfg.instruments.size());

    // The configuration's own time dimension or the job's segment size chooses the chunk length.
    const std::int64_t seg = is_mdx_c_seg_def ? cfg.inference_dim_t : mdx_segment_size;
    // The plan is measured on the possibly pitch-shifted input, whose length can differ from the
    // original mix.
    const MdxcChunkPlan plan = mdxc_chunk_plan(cfg.hop_length, seg, overlap_mdx23, input.size(-1));

    const OverlapAddParams p = overlap_params(plan);
    OverlapAddHooks hooks;
    hooks.finite_check_model = model_name;
    // Only the total reaches the progress bar; the first argument is ignored.
    hooks.progress = [this](std::int64_t, std::int64_t total) {
        running_inference_progress_bar(static_cast<double>(total));
    };
    // The network runs in float whatever the mix's dtype.
    at::Tensor estimate = overlap_add(input.to(at::kFloat), p, run_chunks, hooks);

    StemMap out;
    // With one output the estimate is the stem itself, named after stem_list's first entry, and is
    // not indexed.
    if (S == 1) {
        at::Tensor wave = is_pitch_change ? pitch_fix(estimate, sr_pitched, org_mix) : estimate;
        out.emplace_back(stem_list.front(), wave);
        return out;
    }
    // Stems come out in the configuration's instrument order: row i of the estimate is named
    // instruments[i].
    for (std::int64_t i = 0; i < S && i < static_cast<std::int64_t>(cfg.instruments.size()); ++i) {
        at::Tensor wave = estimate[i];
        if (is_pitch_change) wave = pitch_fix(wave, sr_pitched, org_mix);
        out.emplace_back(cfg.instruments[static_cast<std::size_t>(i)], wave);
    }
    // The denoise step needs both a vocal and an instrumental stem; with either missing the stems
    // are returned unchanged.
    if (is_denoise_model) {
        auto voc = std::find_if(out.begin(), out.end(), [](const auto& e) { return e.first == VOCAL_STEM; });
        auto inst = std::find_if(out.begin(), out.end(), [](const auto& e) { return e.first == INST_STEM; });
        if (voc != out.end() && inst != out.end()) {
            if (!services->denoise)
                throw InvalidInputError("The denoise model " + DENOISER_MODEL.string() +
                                        " cannot be run: no denoiser is available");
            // The vocals go through the service's denoiser and the instrumental is rebuilt as the
            // original mix minus them, so the pair still sums to the mix.
            at::Tensor vocals = services->denoise(voc->second, DENOISER_MODEL, device);
            // A denoiser output of another length is fitted to the mix's shape before the
            // subtraction.
            if (vocals.size(-1) != org_mix.size(-1)) vocals = dsp::match_array_shapes(vocals, org_mix);
            voc->second = vocals;
            inst->second = org_mix - vocals;
        }
    }
    return out;
}

bool SeperateMDXC::seperate_streamed() {
    // Gives the frame count the chunk plan needs and whether the file decodes to silence.
    const StreamedInput input = scan_streamed_input(std::get<std::filesystem::path>(audio_file));
    const std::string file = input.path.string();
    // An MP3 that decodes to silence is decoded again from its header's length (prepare_mix).
    if (input.silent && file.size() >= 4 && file.compare(file.size() - 4, 4, ".mp3") == 0) return false;
    const nets::TfcTdfConfig cfg = nets::TfcTdfConfig::from_yaml(mdx_c_configs, model_path.string());
    const std::size_t n_stems = stem_list.size();
    // Every stem is written when the stem menu asks for all stems outside an ensemble, or in a
    // four-stem ensemble, and only for models with more than two stems.
    const bool all_stems = (mdxnet_stem_select == ALL_STEMS && !is_ensemble_mode && n_stems > 2) ||
                           (is_4_stem_ensemble && n_stems > 2);
    // The names of the model's outputs, in order (as demix() names them).
    std::vector<std::string> names;
    // A single-target model, or a configuration without instruments, has one output named after
    // the first stem.
    if (is_single_target || cfg.instruments.empty()) names.push_back(stem_list.front());
    else names = cfg.instruments;
    // Position of a stem among the network's outputs, or −1 when it has none of that name.
    auto index_of = [&](const std::string& name) -> std::int64_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<std::int64_t>(i);
        return -1;
    };

    // What each written stem is made of, as in seperate()'s whole-array route.
    std::vector<StreamedStem> stems;
    const bool single = names.size() == 1;
    // Builds the extractor for output i; a single-output tensor is the stem itself and is not
    // indexed.
    auto pick = [single](std::int64_t i) {
        return [single, i](const at::Tensor& out, const at::Tensor&) { return single ? out : out[i]; };
    };
    if (all_stems) {
        for (const std::string& stem : stem_list) {
            const std::int64_t i = index_of(stem);
            // A listed stem the network does not output sends the job to the whole-array route
            // instead of failing here.
            if (i < 0) return false;
            stems.push_back({stem, pick(i)});
        }
    } else {
        // A single-target model or a two-stem model in a multi-stem ensemble writes its first
        // output; otherwise the stem menu's choice.
        const std::string chosen = (is_single_target || (n_stems == 2 && is_multi_stem_ensemble)) ? names.front()
                                                                                                   : mdxnet_stem_select;
        const std::int64_t src = index_of(chosen);
        // Unlike the all-stems case, an unknown chosen stem is an error here, with the whole-array
        // route's message.
        if (src < 0) throw InvalidInputError("The model \"" + model_name + "\" has no stem \"" + mdxnet_stem_select + "\"");
        if (!is_primary_stem_only) {
            // Combining makes the secondary stem the sum of the outputs other than the primary,
            // not a subtraction from the mix.
            if (is_mdx_combine_stems && n_stems >= 2) {
                std::vector<std::int64_t> others;
                if (n_stems == 2) {
                    // With two stems the secondary is found by name; failing that, the loop keeps
                    // the last output not named primary_stem.
                    std::int64_t k = index_of(secondary_stem);
                    if (k < 0)
                        for (std::size_t i = 0; i < names.size(); ++i)
                            if (names[i] != primary_stem) k = static_cast<std::int64_t>(i);
                    others.push_back(k);
                } else {
                    for (std::size_t i = 0; i < names.size(); ++i)
                        if (names[i] != primary_stem) others.push_back(static_cast<std::int64_t>(i));
                }
                // Falls back to the whole-array route when no other output was found or the
                // network has a single output to index.
                if (others.empty() || others.front() < 0 || single) return false;
                stems.push_back({secondary_stem, [others](const at::Tensor& out, const at::Tensor&) {
                                     at::Tensor sum = out[others.front()];
                                     for (std::size_t i = 1; i < others.size(); ++i) sum = sum + out[others[i]];
                                     return sum;
                                 }});
            } else {
                // Otherwise the secondary stem is the lambda's second tensor minus the chosen
                // output, as seperate() subtracts the stem from the mix.
                stems.push_back({secondary_stem, [single, src](const at::Tensor& out, const at::Tensor& mix) {
                                     return mix - (single ? out : out[src]);
                                 }});
            }
        }
        // The secondary extractor goes before the primary one, the order in which seperate()
        // writes them.
        if (!is_secondary_stem_only) stems.push_back({primary_stem, pick(src)});
    }

    start_inference_console_write();
    running_inference_console_write();
    const auto run_chunks = chunk_runner(cfg);
    const std::int64_t seg = is_mdx_c_seg_def ? cfg.inference_dim_t : mdx_segment_size;
    const MdxcChunkPlan plan = mdxc_chunk_plan(cfg.hop_length, seg, overlap_mdx23, input.frames);
    const OverlapAddParams p = overlap_params(plan);
    OverlapAddHooks hooks;
    hooks.finite_check_model = model_name;
    hooks.progress = [this](std::int64_t, std::int64_t total) {
        running_inference_progress_bar(static_cast<double>(total));
    };
    // One default pass: no shifted passes are averaged for this model.
    const ShiftPass once;
    run_streamed(*this, input, p, std::span<const ShiftPass>(&once, 1), run_chunks, hooks, stems);
    clear_gpu_cache();
    // true tells seperate() the stems are written and the whole-array route is skipped.
    return true;
}

std::function<at::Tensor(const at::Tensor&)> SeperateMDXC::chunk_runner(const nets::TfcTdfConfig& cfg) const {
    // An injected runner stands in for the network, so no weights are loaded.
    if (run_network) return run_network;
    const c10::Device dev(device);
    auto net = std::make_shared<nets::TFC_TDF_net>(cfg);
    net->load(model_path);
    net->to(dev);
    // The lambda shares ownership of the network, keeping it alive while any copy of the function
    // exists; each batch goes to the device and its output back to the CPU.
    return [net, dev](const at::Tensor& batch) { return net->forward(batch.to(dev)).to(at::kCPU); };
}

OverlapAddParams SeperateMDXC::overlap_params(const MdxcChunkPlan& plan) const {
    OverlapAddParams p;
    p.chunk_frames = plan.chunk;
    p.hop_frames = plan.hop;
    p.pad_before = plan.pad_before;
    p.pad_after = plan.pad_after;
    p.batch_size = mdx_batch_size;
    p.cover = ChunkCover::WholeChunks;
    p.window = WindowKind::Rectangular;
    // With N chunks over each sample and a flat window, dividing the sum by the overlap count
    // gives the chunks' mean.
    p.normalise = Normalise::Divisor;
    p.divisor = static_cast<double>(overlap_mdx23);
    return p;
}

std::optional<SeperateResult> SeperateMDXC::seperate() {
    // When streaming is allowed and possible and the streamed route accepts the job, the
    // whole-array steps are skipped and nothing is returned.
    if (is_streamed_allowed && can_stream(*this) && seperate_streamed()) {
        ran_streamed = true;
        return std::nullopt;
    }
    at::Tensor mix;
    StemMap sources;
    const MdxcCachedSources* cached = nullptr;
    // Cached sources are reused only when this job's model produced them; any_cast gives nullptr
    // when the cache holds another type.
    if (primary_model_name && *primary_model_name == model_basename)
        cached = std::any_cast<MdxcCachedSources>(&primary_sources);
    if (cached && cached->mix.defined() && !cached->sources.empty()) {
        mix = cached->mix;
        sources = cached->sources;
        load_cached_sources();
    } else {
        start_inference_console_write();
        running_inference_console_write();
        mix = prepare_mix(audio_file);
        sources = demix(mix);
        // Vocal-splitter runs leave the cache unchanged.
        if (!is_vocal_split_model) cache_source(MdxcCachedSources{mix, sources});
        write_console_no_prefix(std::string(DONE));
    }
    auto source_of = [&sources](const std::string& name) -> at::Tensor {
        const at::Tensor* t = find_stem(sources, name);
        return t ? *t : at::Tensor();
    };
    const std::size_t n_stems = stem_list.size();

    // A vocal splitter names its stems lead_only / backing_only; the network's own stem
    // for its primary one is the native primary stem.
    if ((is_secondary_model || is_pre_proc_model) && !is_vocal_split_model) {
        // As a secondary or pre-processing model the job takes its stem pair from the main model,
        // or its own first stem when pre-processing, and writes both stems.
        const std::string chosen = is_pre_proc_model ? stem_list.front()
                                   : main_model_primary_stem_4_stem ? *main_model_primary_stem_4_stem
                                                                    : main_model_primary.value_or(primary_stem);
        mdxnet_stem_select = chosen;
        primary_stem = chosen;
        secondary_stem = snx::secondary_stem(chosen);
        is_primary_stem_only = false;
        is_secondary_stem_only = false;
    }

    // Same all-stems rule as the streamed route, except that secondary and pre-processing models
    // never write all stems.
    const bool all_stems = (mdxnet_stem_select == ALL_STEMS && !is_ensemble_mode && n_stems > 2 && !is_secondary_model &&
                            !is_pre_proc_model) ||
                           (is_4_stem_ensemble && n_stems > 2 && !is_pre_proc_model);
    if (all_stems) {
        for (const std::string& stem : stem_list) {
            stop_point();
            const at::Tensor wave = source_of(stem).t().contiguous();
            write_audio(stem_path(stem), wave, kRate, stem);
            // Each vocal stem is also passed to the vocal-split chain unless is_sec_bv_rebalance
            // is set.
            if (stem == VOCAL_STEM && !is_sec_bv_rebalance) process_vocal_split_chain({{stem, wave}});
        }
        clear_gpu_cache();
        return std::nullopt;
    }

    at::Tensor source;
    if (is_single_target)
        source = sources.front().second;
    else if (n_stems == 2 && is_multi_stem_ensemble)
        source = sources.front().second;
    else
        source = source_of(is_vocal_split_model ? primary_stem_native : mdxnet_stem_select);
    // The chosen stem's name among the network's outputs, used to exclude it when the other stems
    // are summed.
    const std::string net_primary = is_vocal_split_model ? primary_stem_native : primary_stem;
    if (!source.defined())
        throw InvalidInputError("The model \"" + model_name + "\" has no stem \"" + mdxnet_stem_select + "\"");

    // Runs before the stems are written, whose final_process calls take secondary_source_primary
    // and secondary_source_secondary.
    process_secondary_model_pair(process_method);

    if (!is_primary_stem_only) {
        stop_point();
        if (is_mdx_combine_stems && n_stems >= 2) {
            if (n_stems == 2) {
                secondary_source = source_of(secondary_stem);
                // With no output named after the secondary stem, the last output not named
                // net_primary is used.
                if (!secondary_source.defined())
                    for (const auto& [name, wave] : sources)
                        if (name != net_primary) secondary_source = wave;
            } else {
                std::vector<at::Tensor> others;
                for (const auto& [name, wave] : sources)
                    if (name != net_primary) others.push_back(wave);
                secondary_source = others.front();
                for (std::size_t i = 1; i < others.size(); ++i) secondary_source = secondary_source + others[i];
            }
            // Stems are transposed to samples × channels, the layout final_process receives.
            secondary_source = secondary_source.t().contiguous();
        } else {
            // The mix is matched to the stem's frequency and pitch and the stem fitted to its
            // shape before subtracting; is_invert_spec uses dsp::invert_stem instead.
            const at::Tensor raw_mix = match_frequency_pitch(mix);
            const at::Tensor fitted = dsp::to_shape(source, raw_mix.sizes());
            secondary_source = is_invert_spec ? dsp::invert_stem(raw_mix, fitted)
                                              : (raw_mix - fitted).t().contiguous();
        }
        secondary_source_map = final_process(stem_path(secondary_stem), secondary_source, secondary_source_secondary,
                                             secondary_stem, kRate);
    }
    if (!is_secondary_stem_only) {
        stop_point();
        primary_source = source.t().contiguous();
        primary_source_map = final_process(stem_path(primary_stem), primary_source, secondary_source_primary,
                                           primary_stem, kRate);
    }
    clear_gpu_cache();

    // Primary entries come first in the returned and chained list, though the secondary stem was
    // written first.
    const StemMap written = merged(primary_source_map, secondary_source_map);
    process_vocal_split_chain(written);
    // Only secondary and pre-processing models hand their written stems back to the caller.
    if (is_secondary_model || is_pre_proc_model) return SeperateResult{written, {}};
    return std::nullopt;
}

}  // namespace snx
