/*
 * Runs the band-split denoiser network in its two modes, denoise and de-reverb, both on a whole
 * wave and as streamed passes over blocks of a wave. The whole-array steps (run_denoise,
 * run_deverb) make the wave stereo, append zeros, analyse it into a spectrogram, take the mask
 * from denoiser_mask and rebuild from the masked magnitude with the original phase. The streamed
 * steps open the input twice through a WaveOpener: the first reader feeds spectrogram_peak, the
 * second feeds tarn_mask_stream. Its callback gets each mask with its spectrogram and pushes the
 * rebuilt blocks through FittedOutput, which hands out exactly `length` samples. tarn_denoiser and
 * Deverber::operator() hold the wave in memory but still take the streamed route, copying each
 * block into tensors allocated up front.
 */
#include "separate/tarn_denoiser.h"

#include <c10/core/InferenceMode.h>
#include <ATen/ATen.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/constants.h"
#include "core/errors.h"
#include "dsp/band_stream.h"
#include "dsp/spec_utils.h"
#include "dsp/stft.h"
#include "dsp/wave_utils.h"
#include "nets/tarn_nets.h"
#include "separate/overlap_add.h"
#include "separate/seperate_tarn.h"

namespace snx {

namespace fs = std::filesystem;

namespace {

// The networks of both modes carry the default size marker: no width override.
constexpr std::int64_t kDefaultSizeMarker = 51000;

std::unique_ptr<nets::CascadedNet> load_network(std::int64_t n_fft, std::int64_t nout, const fs::path& model_path,
                                                const std::string& device) {
    // Checked before building the network, so a missing path gives FileMissingError rather than a
    // failure inside load().
    if (!fs::is_regular_file(model_path))
        throw FileMissingError("The denoiser model " + model_path.string() + " does not exist");
    // Only nout differs between the modes; the size marker and the LSTM width are the same in
    // both.
    auto net = std::make_unique<nets::CascadedNet>(n_fft, kDefaultSizeMarker, nout, DENOISER_NOUT_LSTM);
    net->to(at::Device(device));
    net->load(model_path);
    return net;
}

// Two channels, channel-major: one is doubled.
at::Tensor stereo(const at::Tensor& wave) {
    // A 1-D wave becomes one row and one row is duplicated; anything that is still not two rows
    // afterwards (e.g. three channels) throws.
    at::Tensor w = wave.to(at::kFloat);
    if (w.dim() == 1) w = w.unsqueeze(0);
    if (w.size(0) == 1) w = at::cat({w, w}, 0);
    if (w.dim() != 2 || w.size(0) != 2)
        throw InvalidInputError("The denoiser takes a one- or two-channel wave");
    return w.contiguous();
}

std::int64_t band_sr(const ModelParameters& mp, std::int64_t d) { return mp.band(d).at("sr").as_int(); }

std::string deverb_resample_method(const ModelParameters& mp, std::int64_t band) {
#if defined(__APPLE__) && !defined(__aarch64__)
    return dsp::band_resample_method(mp, band);
#else
    (void)mp;
    (void)band;
    return std::string(RESAMPLE_POLYPHASE);
#endif
}

// Zeros appended to the input before the analysis, cut off again after the rebuild. The
// centred transforms rebuild hop x (frames - 1) samples, i.e. the input less its last
// partial hop: without these zeros the last (up to a hop of) samples of both outputs
// would come back silent. One window of the widest band (in the input's samples) covers
// every band's hop.
std::int64_t tail_pad(const ModelParameters& mp) {
    // The top band (index n) runs at the input's rate. Each band's window is converted to that
    // rate and rounded up: n_fft 2048 at 11025 Hz under a 44100 Hz top band gives (2048 x 44100 +
    // 11024) / 11025 = 8192 samples. The largest value over all bands is kept.
    const std::int64_t n = mp.band_count();
    std::int64_t pad = 0;
    for (std::int64_t d = 1; d <= n; ++d) {
        const std::int64_t n_fft = mp.band(d).at("n_fft").as_int();
        pad = std::max(pad, (n_fft * band_sr(mp, n) + band_sr(mp, d) - 1) / band_sr(mp, d));
    }
    return pad;
}

}  // namespace

at::Tensor denoiser_mask(const nets::TarnNet& net, const at::Tensor& magnitude, std::int64_t crop_size,
                         std::int64_t batch_size, const std::string& device, const DenoiserHooks& hooks) {
    // Only the hooks that are set are copied, so unset ones keep OverlapAddHooks' defaults; is_tta
    // false means a single pass.
    OverlapAddHooks oh;
    oh.finite_check_model = "denoiser";
    if (hooks.progress) oh.progress = hooks.progress;
    if (hooks.stop) oh.stop = hooks.stop;
    return tarn_mask(net, magnitude, crop_size, batch_size, /*is_tta=*/false, device, oh);
}

at::Tensor run_denoise(const nets::TarnNet& net, const at::Tensor& wave, const std::string& device, std::int64_t hop,
                       std::int64_t n_fft, std::int64_t crop_size, const DenoiserHooks& hooks) {
    // No autograd state is recorded for anything in this pass.
    c10::InferenceMode guard;
    const at::Tensor mix = stereo(wave);
    // A window of zeros after the end: the rebuild then reaches the input's last sample.
    const at::Tensor spec = dsp::wave_to_spectrogram_old(at::constant_pad_nd(mix, {0, n_fft}), hop, n_fft);
    auto [mag, phase] = dsp::preprocess(spec);
    const at::Tensor mask = denoiser_mask(net, mag, crop_size, DENOISER_BATCH_SIZE, device, hooks);
    // The mask marks the noise, so its complement scales the magnitude that is kept.
    const at::Tensor cleaned = dsp::polar((1 - mask) * mag, phase);
    const at::Tensor out = dsp::spectrogram_to_wave_old(cleaned, hop);
    return dsp::match_array_shapes(out, mix).contiguous();
}

at::Tensor deverb_loading_mix(const at::Tensor& wave_channel_major, const ModelParameters& mp) {
    const auto specs = dsp::wave_to_band_spectrograms(wave_channel_major, mp, /*is_v51_model=*/true,
                                                      [&mp](std::int64_t d) { return deverb_resample_method(mp, d); });
    return dsp::combine_spectrograms(specs, mp, /*is_v51_model=*/false);
}

DeverbResult run_deverb(const nets::TarnNet& net, const at::Tensor& wave, const ModelParameters& mp,
                        const std::string& device, std::int64_t crop_size, const DenoiserHooks& hooks) {
    c10::InferenceMode guard;
    // The wave is sample-major here: 1-D input, or zero or more than two columns, is rejected
    // before it is transposed for stereo().
    if (wave.dim() != 2 || wave.size(1) > 2 || wave.size(1) < 1)
        throw InvalidInputError("The de-reverb model takes a sample-major wave of one or two channels");
    const at::Tensor mix = stereo(wave.t());
    const at::Tensor spec = deverb_loading_mix(at::constant_pad_nd(mix, {0, tail_pad(mp)}), mp);
    auto [mag, phase] = dsp::preprocess(spec);
    const at::Tensor mask = denoiser_mask(net, mag, crop_size, DENOISER_BATCH_SIZE, device, hooks);
    // Both outputs reuse the same magnitude, phase and mask; only the factor differs. Each is
    // transposed back to sample-major and fitted to the mix's length.
    auto rebuild = [&](const at::Tensor& m) {
        const at::Tensor w = dsp::cmb_spectrogram_to_wave(dsp::polar(m * mag, phase), mp, 0, {}, /*is_v51_model=*/true);
        return dsp::match_array_shapes(w.t(), mix.t(), /*is_swap=*/true).contiguous();
    };
    DeverbResult r;
    r.deverbed = rebuild(mask);
    r.reverb_only = rebuild(1 - mask);
    return r;
}

// ---- streamed runs ----------------------------------------------------------------------

namespace {

// The same mapping of DenoiserHooks as in denoiser_mask, for the streamed mask pass.
OverlapAddHooks mask_hooks(const DenoiserHooks& hooks) {
    OverlapAddHooks oh;
    oh.finite_check_model = "denoiser";
    if (hooks.progress) oh.progress = hooks.progress;
    if (hooks.stop) oh.stop = hooks.stop;
    return oh;
}

// The input as the whole-array route pads it: two channels, `pad` zeros after its end.
class PaddedInput {
public:
    // open() is called here, so every PaddedInput reads from the wave's start; a null reader
    // counts as an empty input.
    PaddedInput(const WaveOpener& open, std::int64_t pad) : read_(open()), pad_(pad) {}
    // The next block, or nothing after the padding.
    std::optional<at::Tensor> next() {
        if (done_) return std::nullopt;
        at::Tensor b = read_ ? read_() : at::Tensor();
        // The first undefined or empty block ends the input. Exactly one block of pad zeros
        // follows, then nullopt on every later call.
        if (b.defined() && b.numel() > 0) return stereo(b);
        done_ = true;
        return at::zeros({2, pad_}, at::kFloat);
    }

private:
    WaveReader read_;
    std::int64_t pad_;
    bool done_ = false;
};

// The output cut (or filled with zeros) to the input's length, as match_array_shapes does.
class FittedOutput {
public:
    // Only a reference to the writer is kept, so the writer must outlive this object.
    FittedOutput(const WaveWriter& out, std::int64_t length) : out_(out), length_(length) {}
    void write(const at::Tensor& block) {
        // Samples past `length` are dropped. For example, with length 10 and 8 written, a block of
        // 5 writes only its first 2.
        const std::int64_t k = std::min(block.size(1), length_ - written_);
        if (k <= 0) return;
        out_(block.narrow(1, 0, k));
        written_ += k;
    }
    void finish() {
        // A rebuild shorter than the input is filled with zeros, so exactly `length` samples reach
        // the writer in all cases.
        if (written_ < length_) out_(at::zeros({2, length_ - written_}, at::kFloat));
        written_ = length_;
    }

private:
    const WaveWriter& out_;
    std::int64_t length_;
    std::int64_t written_ = 0;
};

// The denoise analysis of one pass: the stereo transform of the padded input.
SpecReader denoise_spec_reader(const WaveOpener& open, std::int64_t length, std::int64_t hop, std::int64_t n_fft) {
    struct State {
        PaddedInput input;
        dsp::StftStream stft;
        dsp::FrameFifo frames;
        bool ended = false;
    };
    // The state lives in a shared_ptr because the returned std::function must be copyable while
    // its stream state persists between calls. The transform is told the padded length, length +
    // n_fft.
    std::shared_ptr<State> s(new State{PaddedInput(open, n_fft), dsp::StftStream(n_fft, hop, length + n_fft), {}});
    return [s](std::int64_t want) {
        // Blocks are pushed until `want` frames are queued or the input is exhausted. After
        // finish(), take() drains the last frames, so fewer than `want` come back only at the end.
        while (s->frames.size() < want && !s->ended) {
            if (auto block = s->input.next()) {
                s->stft.push(*block);
            } else {
                s->stft.finish();
                s->ended = true;
            }
            const at::Tensor f = s->stft.take();
            if (f.defined() && f.size(-1) > 0) s->frames.push(f);
        }
        return s->frames.pop(std::min(want, s->frames.size()));
    };
}

// The de-reverb analysis of one pass (deverb_loading_mix, block by block).
SpecReader deverb_spec_reader(const WaveOpener& open, std::int64_t length, const ModelParameters& mp) {
    // The same pattern as denoise_spec_reader, with the band analysis and the tail_pad zeros.
    const std::int64_t pad = tail_pad(mp);
    struct State {
        PaddedInput input;
        dsp::BandAnalysis analysis;
        bool ended = false;
    };
    std::shared_ptr<State> s(
        new State{PaddedInput(open, pad),
              dsp::BandAnalysis(mp, /*is_v51_model=*/true, length + pad,
                                [&mp](std::int64_t d) { return deverb_resample_method(mp, d); }, 0,
                                /*combine_as_v51=*/false)});
    return [s](std::int64_t want) {
        while (s->analysis.ready() < want && !s->ended) {
            if (auto block = s->input.next()) {
                s->analysis.push(*block);
            } else {
                s->analysis.finish();
                s->ended = true;
            }
        }
        const std::int64_t k = std::min(want, s->analysis.ready());
        // When nothing is ready, an empty 2 x 0 x 0 complex spectrogram is returned instead of
        // calling pop(0).
        return k > 0 ? s->analysis.pop(k).spec : at::zeros({2, 0, 0}, at::kComplexFloat);
    };
}

}  // namespace

WaveOpener wave_blocks(const at::Tensor& channel_major, std::int64_t block) {
    // A 1-D wave is treated as one channel; stereo() in PaddedInput later doubles it.
    const at::Tensor w = channel_major.dim() == 1 ? channel_major.unsqueeze(0) : channel_major;
    return [w, block]() -> WaveReader {
        // Each call of the opener makes a fresh position, so every reader starts at sample 0. The
        // position is shared through a pointer, so copies of one reader advance together.
        auto at = std::make_shared<std::int64_t>(0);
        return [w, block, at]() {
            const std::int64_t k = std::min(block, w.size(1) - *at);
            if (k <= 0) return at::Tensor();
            // narrow gives a view of the wave, not a copy of its samples.
            at::Tensor b = w.narrow(1, *at, k);
            *at += k;
            return b;
        };
    };
}

void run_denoise_stream(const nets::TarnNet& net, std::int64_t length, const WaveOpener& open, const WaveWriter& out,
                        const std::string& device, std::int64_t hop, std::int64_t n_fft, std::int64_t crop_size,
                        const DenoiserHooks& hooks) {
    c10::InferenceMode guard;
    // The first pass exists only for the magnitude's peak. A second, fresh reader below repeats
    // the same analysis for the masks.
    const float peak = spectrogram_peak(denoise_spec_reader(open, length, hop, n_fft));
    // Frame count of a centred transform over the padded input: length 4096, n_fft 2048 and hop
    // 1024 give 1 + 6144 / 1024 = 7.
    const std::int64_t frames = 1 + (length + n_fft) / hop;
    dsp::IstftStream istft(n_fft, hop, frames);
    FittedOutput fitted(out, length);
    tarn_mask_stream(
        net, n_fft / 2 + 1, frames, peak, denoise_spec_reader(open, length, hop, n_fft), crop_size,
        DENOISER_BATCH_SIZE, /*is_tta=*/false, device,
        [&](const at::Tensor& mask, const at::Tensor& spec) {
            auto [mag, phase] = dsp::preprocess(spec);
            // The callback runs once per finished mask window, and its rebuilt samples are written
            // as soon as the inverse transform releases them.
            fitted.write(istft.push(dsp::polar((1 - mask) * mag, phase)));
        },
        mask_hooks(hooks));
    // finish() flushes the samples still held by the overlap-add; fitted.finish() then tops the
    // output up to `length`.
    fitted.write(istft.finish());
    fitted.finish();
}

void run_deverb_stream(const nets::TarnNet& net, std::int64_t length, const WaveOpener& open,
                       const ModelParameters& mp, const std::string& device, std::int64_t crop_size,
                       const WaveWriter& deverbed, const WaveWriter& reverb_only, const DenoiserHooks& hooks) {
    c10::InferenceMode guard;
    const float peak = spectrogram_peak(deverb_spec_reader(open, length, mp));
    const SpecReader read = deverb_spec_reader(open, length, mp);
    // The frame count the analysis gives (its bands' shortest).
    const std::int64_t frames =
        dsp::BandAnalysis(mp, true, length + tail_pad(mp), [&mp](std::int64_t d) { return deverb_resample_method(mp, d); })
            .frames();
    // Each output needs its own synthesis state, because the two magnitudes differ (mask versus 1
    // - mask) over the same phase.
    dsp::BandSynthesis dry(mp, /*is_v51_model=*/true, frames), wet(mp, /*is_v51_model=*/true, frames);
    FittedOutput dry_out(deverbed, length), wet_out(reverb_only, length);
    tarn_mask_stream(
        net, mp.bins() + 1, frames, peak, read, crop_size, DENOISER_BATCH_SIZE, /*is_tta=*/false, device,
        [&](const at::Tensor& mask, const at::Tensor& spec) {
            auto [mag, phase] = dsp::preprocess(spec);
            // Per window the de-reverbed block is written before the reverb-only one.
            dry_out.write(dry.push(dsp::polar(mask * mag, phase)));
            wet_out.write(wet.push(dsp::polar((1 - mask) * mag, phase)));
        },
        mask_hooks(hooks));
    // Both syntheses are flushed before either output is padded to `length`.
    dry_out.write(dry.finish());
    wet_out.write(wet.finish());
    dry_out.finish();
    wet_out.finish();
}

at::Tensor tarn_denoiser(const at::Tensor& wave, const std::string& device, const fs::path& model_path,
                         std::int64_t hop, std::int64_t n_fft, std::int64_t crop_size) {
    // The network is loaded on every call; Deverber is the type that keeps a loaded network.
    const auto net = load_network(n_fft, DENOISER_NOUT, model_path, device);
    // Streamed over the wave in memory: the stem's spectrogram, magnitude, phase and mask
    // are never held whole (together several times the wave's size), and the samples are
    // run_denoise's.
    if (wave.dim() < 1 || wave.dim() > 2) throw InvalidInputError("The denoiser takes a one- or two-channel wave");
    // The last dimension is the length for both 1-D and 2-D waves; the result always has two rows,
    // even for a mono input.
    const std::int64_t length = wave.size(-1);
    at::Tensor out = at::empty({2, length}, at::kFloat);
    std::int64_t at = 0;
    run_denoise_stream(*net, length, wave_blocks(wave), [&](const at::Tensor& b) {
        // FittedOutput never hands out more than `length` samples in total, so this narrow stays
        // inside `out`.
        out.narrow(1, at, b.size(1)).copy_(b);
        at += b.size(1);
    }, device, hop, n_fft, crop_size);
    return out;
}

Deverber::Deverber(const std::string& device, const fs::path& model_path, ModelParameters mp,
                   std::int64_t crop_size)
    : net_(load_network(2 * mp.bins(), DEVERBER_NOUT, model_path, device)),
      mp_(std::move(mp)),
      device_(device),
      crop_size_(crop_size) {}

Deverber::Deverber(std::unique_ptr<nets::TarnNet> net, const std::string& device, ModelParameters mp,
                   std::int64_t crop_size)
    : net_(std::move(net)), mp_(std::move(mp)), device_(device), crop_size_(crop_size) {
    // A null network is rejected here, so stream() and operator() can dereference net_ without a
    // check.
    if (!net_) throw InvalidInputError("The de-reverb model has no network");
}

Deverber::~Deverber() = default;

void Deverber::stream(std::int64_t length, const WaveOpener& open, const WaveWriter& deverbed,
                      const WaveWriter& reverb_only) const {
    // No hooks are passed, so a streamed de-reverb reports no progress and has no stop check.
    run_deverb_stream(*net_, length, open, mp_, device_, crop_size_, deverbed, reverb_only);
}

DeverbResult Deverber::operator()(const at::Tensor& wave) const {
    // Streamed over the wave in memory (run_deverb's samples, without its whole-stem
    // spectrograms and masks).
    if (wave.dim() != 2 || wave.size(1) > 2 || wave.size(1) < 1)
        throw InvalidInputError("The de-reverb model takes a sample-major wave of one or two channels");
    // Outputs are sample-major, length x 2, and each 2 x n block is transposed into its rows.
    const std::int64_t length = wave.size(0);
    DeverbResult r;
    r.deverbed = at::empty({length, 2}, at::kFloat);
    r.reverb_only = at::empty({length, 2}, at::kFloat);
    std::int64_t dry_at = 0, wet_at = 0;
    // Each writer holds references to its output and its counter; both are locals that outlive the
    // run_deverb_stream call below.
    auto into = [](at::Tensor& out, std::int64_t& at) {
        return [&out, &at](const at::Tensor& b) {
            out.narrow(0, at, b.size(1)).copy_(b.t());
            at += b.size(1);
        };
    };
    run_deverb_stream(*net_, length, wave_blocks(wave.t()), mp_, device_, crop_size_, into(r.deverbed, dry_at),
                      into(r.reverb_only, wet_at));
    return r;
}

}  // namespace snx
