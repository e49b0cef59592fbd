// The MDX-Net separation job (see seperate_mdx.h).
#include "separate/seperate_mdx.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "core/constants.h"
#include "core/errors.h"
#include "core/stop_token.h"
#include "dsp/wave_utils.h"
#include "nets/conv_tdf.h"
#include "separate/cached_sources.h"
#include "separate/streamed_run.h"

namespace snx {

namespace {
constexpr int kRate = 44100;
}

// The constructor copies the model's settings. The hop starts at 1024 and dim_c at 4; load_model
// replaces both when the network is a checkpoint that carries its own parameters.
SeperateMDX::SeperateMDX(ModelDataPtr md, const ProcessData& pd, SeperateOptions options)
    : SeperateAttributes(md, pd, std::move(options)) {
    const ModelData& m = *model_data;
    is_mdx_ckpt = m.is_mdx_ckpt;
    n_fft = m.mdx_n_fft_scale_set;
    hop = 1024;
    dim_f = m.mdx_dim_f_set;
    // dim_t is a power of two taken from the model's exponent, for example 8 gives 256. The
    // exponent is clamped to 0..30 so the 64-bit shift stays in range for any stored value.
    dim_t = std::int64_t{1} << std::clamp(m.mdx_dim_t_set, 0, 30);
    dim_c = 4;
    adjust = 1.0;
    mdx_segment_size = m.mdx_segment_size;
    compensate = m.compensate;
    is_denoise = m.is_denoise;
    is_denoise_model = m.is_denoise_model;
    check_label_secondary_stem_runs();
}

SeperateMDX::~SeperateMDX() = default;

// Derived from the current fields, so it has to run after load_model has set hop. For example,
// n_fft 6144 gives trim 3072, and segment size 256 with hop 1024 gives chunk_size 1024 * 255 =
// 261120.
void SeperateMDX::initialize_model_settings() {
    trim = n_fft / 2;
    chunk_size = hop * (mdx_segment_size - 1);
}

// Copies the transform fields into the value MdxDemixer is built from. trim and chunk_size are not
// part of it.
MdxSettings SeperateMDX::settings() const {
    MdxSettings s;
    s.n_fft = n_fft;
    s.hop = hop;
    s.dim_f = dim_f;
    s.dim_t = dim_t;
    s.dim_c = dim_c;
    s.adjust = adjust;
    s.mdx_segment_size = mdx_segment_size;
    s.overlap_mdx = overlap_mdx;
    s.is_denoise = is_denoise;
    return s;
}

// The CUDA provider is requested only when run_type lists "CUDAExecutionProvider". A device index
// is passed only for a CUDA device that has one.
void SeperateMDX::load_model() {
    MdxBackendRequest r;
    r.model_path = model_path;
    r.is_mdx_ckpt = is_mdx_ckpt;
    r.segment_size = mdx_segment_size;
    r.dim_t = dim_t;
    r.device = c10::Device(device);
    r.is_mps = is_mps;
    r.threads = at::get_num_threads();  // ONNX Runtime sizes its own pool to the run's threads
    r.use_cuda_provider = std::find(run_type.begin(), run_type.end(), "CUDAExecutionProvider") != run_type.end();
    if (r.device.is_cuda() && r.device.has_index()) r.cuda_device = r.device.index();
    model_run = make_mdx_backend(r);
    // Recorded here because backend_kind outlives model_run, which seperate() resets once
    // inference ends.
    backend_kind = model_run->kind();
    if (const nets::ConvTDFParams* p = model_run->checkpoint_params()) {
        dim_c = p->dim_c;
        hop = p->hop_length;
    }
}

// InferenceMode turns off autograd tracking for every tensor made while separating.
at::Tensor SeperateMDX::demix(const at::Tensor& mix, bool is_match_mix) {
    c10::InferenceMode guard;
    initialize_model_settings();
    const at::Tensor org_mix = mix;
    at::Tensor input = mix;
    double sr_pitched = kRate;
    // The pitch shift lowers the input by semitone_shift. sr_pitched keeps the rate it returns, so
    // pitch_fix can bring the prediction back against the unshifted mix.
    if (!is_match_mix && is_pitch_change) {
        auto shifted = dsp::change_pitch_semitones(mix, kRate, -semitone_shift);
        input = shifted.first;
        sr_pitched = shifted.second;
    }
    MdxDemixer demixer(settings(), model_run.get(), c10::Device(device));
    MdxHooks hooks;
    hooks.check_stop = [] { stop_point(); };
    hooks.model_name = model_name;
    hooks.on_chunk = [this](std::int64_t n) { running_inference_progress_bar(static_cast<double>(n)); };
    at::Tensor source = demixer.demix(input, is_match_mix, hooks);
    // A match-mix call returns the demixer's output as it is, with no pitch fix, compensation or
    // denoising.
    if (is_match_mix) return source;

    if (is_pitch_change) source = pitch_fix(source, sr_pitched, org_mix);
    if (compensate != 1.0) source = source * compensate;
    if (is_denoise_model) {
        auto& denoise = services->denoise;
        if (!denoise) throw InvalidInputError("the denoise model " + DENOISER_MODEL.string() + " cannot be run: no denoiser is installed");
        // For a "No ..." or Instrumental primary stem, the denoiser is run on the mix minus the
        // stem, and that result is subtracted from the mix. The stem is first fitted to the mix's
        // shape so the subtraction lines up.
        const bool is_inverse = primary_stem_native.find("No ") != std::string::npos || primary_stem_native == "Instrumental";
        if (is_inverse) {
            at::Tensor fitted = dsp::match_array_shapes(source, org_mix);
            source = org_mix - denoise(org_mix - fitted, DENOISER_MODEL, device);
        } else {
            source = denoise(source, DENOISER_MODEL, device);
        }
    }
    return source;
}

bool SeperateMDX::seperate_streamed() {
    const StreamedInput input = scan_streamed_input(std::get<std::filesystem::path>(audio_file));
    const std::string name = input.path.string();
    // An MP3 that decodes to silence is decoded again from its header's length (prepare_mix).
    if (input.silent && name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0) return false;
    start_inference_console_write();
    load_model();
    running_inference_console_write();
    // The note has a singular form for one non-finite sample and a counted form for more.
    if (input.non_finite_samples > 0)
        write_console_no_prefix(input.non_finite_samples == 1
                                    ? std::string(NON_FINITE_INPUT_NOTE_ONE)
                                    : std::string(NON_FINITE_INPUT_NOTE_PREFIX) +
                                          std::to_string(input.non_finite_samples) +
                                          std::string(NON_FINITE_INPUT_NOTE_MANY));
    initialize_model_settings();
    MdxDemixer demixer(settings(), model_run.get(), c10::Device(device));
    MdxHooks hooks;
    hooks.check_stop = [] { stop_point(); };
    hooks.model_name = model_name;
    hooks.on_chunk = [this](std::int64_t n) { running_inference_progress_bar(static_cast<double>(n)); };
    // The same stems as the whole-array route: the compensated prediction, and the mix
    // minus it.
    const double comp = compensate;
    // comp is captured by value, so each block's stems use the compensation read when the run
    // started.
    auto primary = [comp](const at::Tensor& out) { return comp != 1.0 ? out * comp : out; };
    std::vector<StreamedStem> stems;
    // The secondary stem is added before the primary stem. It is built per block from that block's
    // mix and prediction.
    if (!is_primary_stem_only)
        stems.push_back({secondary_stem, [primary](const at::Tensor& out, const at::Tensor& mix) {
                             return mix - primary(out);
                         }});
    if (!is_secondary_stem_only)
        stems.push_back({primary_stem, [primary](const at::Tensor& out, const at::Tensor&) { return primary(out); }});
    // A single default ShiftPass: the mix is run through the network once.
    const ShiftPass once;
    run_streamed(*this, input, demixer.overlap_params(input.frames), std::span<const ShiftPass>(&once, 1),
                 [&](const at::Tensor& chunk) { return demixer.run_model(chunk); }, demixer.overlap_hooks(hooks),
                 stems);
    model_run.reset();
    clear_gpu_cache();
    return true;
}

// When seperate_streamed declines the input, control falls through to the whole-array route below.
// A streamed run always returns nullopt.
std::optional<SeperateResult> SeperateMDX::seperate() {
    if (is_streamed_allowed && can_stream(*this) && seperate_streamed()) {
        ran_streamed = true;
        return std::nullopt;
    }
    at::Tensor mix, source;
    const MdxCachedSources* cached = nullptr;
    // Cached sources are reused only when this model is the recorded primary model. any_cast on a
    // pointer yields null when primary_sources holds another type, and both tensors must be
    // defined.
    if (primary_model_name && *primary_model_name == model_basename)
        cached = std::any_cast<MdxCachedSources>(&primary_sources);
    if (cached && cached->mix.defined() && cached->source.defined()) {
        mix = cached->mix;
        source = cached->source;
        load_cached_sources();
    } else {
        start_inference_console_write();
        load_model();
        running_inference_console_write();
        mix = prepare_mix(audio_file, [this](const std::string& note) { write_console_no_prefix(note); });
        source = demix(mix);
        // Not cached for a vocal-split model.
        if (!is_vocal_split_model) cache_source(MdxCachedSources{mix, source});
        write_console_no_prefix(std::string(DONE));
    }
    // Released before the stems are written. The later demix(reference, true) call does not run
    // the network.
    model_run.reset();  // the network lives only for the inference

    const bool is_match_mix = (primary_stem == "Vocals" || primary_stem == "Instrumental") && is_match_frequency_pitch;

    process_secondary_model_pair(std::string(MDX_ARCH_TYPE));

    if (!is_primary_stem_only) {
        stop_point();
        const auto path = stem_path(secondary_stem);
        if (is_invert_spec) {
            at::Tensor reference = match_frequency_pitch(mix);
            if (is_match_mix) reference = demix(reference, true);
            // The inverse transform returns whole hops only (up to hop - 1 samples short):
            // keep the stem as long as the mix, like the subtraction does.
            secondary_source = dsp::match_array_shapes(dsp::invert_stem(reference, source), mix.t(), true);
        } else {
            // The prediction is fitted to the mix's shape, subtracted, then transposed to frames
            // by channels and made contiguous for final_process.
            secondary_source = (mix - dsp::match_array_shapes(source, mix)).t().contiguous();
        }
        secondary_source_map = final_process(path, secondary_source, secondary_source_secondary, secondary_stem, kRate);
    }
    if (!is_secondary_stem_only) {
        stop_point();
        primary_source = source.t().contiguous();
        primary_source_map = final_process(stem_path(primary_stem), primary_source, secondary_source_primary,
                                           primary_stem, kRate);
    }
    clear_gpu_cache();

    // The primary stem's entries come first, then the secondary stem's entries.
    StemMap written = primary_source_map;
    written.insert(written.end(), secondary_source_map.begin(), secondary_source_map.end());
    process_vocal_split_chain(written);
    // Only secondary-model and pre-process jobs hand their written stems back to the caller.
    if (is_secondary_model || is_pre_proc_model) return SeperateResult{written, {}};
    return std::nullopt;
}

}  // namespace snx
