#include "separate/tarn_denoiser.h"

#include <c10/core/InferenceMode.h>
#include <ATen/ATen.h>

#include <algorithm>
#include <utility>

#include "core/constants.h"
#include "core/errors.h"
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
    if (!fs::is_regular_file(model_path))
        throw FileMissingError("The denoiser model " + model_path.string() + " does not exist");
    auto net = std::make_unique<nets::CascadedNet>(n_fft, kDefaultSizeMarker, nout, DENOISER_NOUT_LSTM);
    net->to(at::Device(device));
    net->load(model_path);
    return net;
}

// Two channels, channel-major: one is doubled.
at::Tensor stereo(const at::Tensor& wave) {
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
    OverlapAddHooks oh;
    oh.finite_check_model = "denoiser";
    if (hooks.progress) oh.progress = hooks.progress;
    if (hooks.stop) oh.stop = hooks.stop;
    return tarn_mask(net, magnitude, crop_size, batch_size, /*is_tta=*/false, device, oh);
}

at::Tensor run_denoise(const nets::TarnNet& net, const at::Tensor& wave, const std::string& device, std::int64_t hop,
                       std::int64_t n_fft, std::int64_t crop_size, const DenoiserHooks& hooks) {
    c10::InferenceMode guard;
    const at::Tensor mix = stereo(wave);
    // A window of zeros after the end: the rebuild then reaches the input's last sample.
    const at::Tensor spec = dsp::wave_to_spectrogram_old(at::constant_pad_nd(mix, {0, n_fft}), hop, n_fft);
    auto [mag, phase] = dsp::preprocess(spec);
    const at::Tensor mask = denoiser_mask(net, mag, crop_size, DENOISER_BATCH_SIZE, device, hooks);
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
    if (wave.dim() != 2 || wave.size(1) > 2 || wave.size(1) < 1)
        throw InvalidInputError("The de-reverb model takes a sample-major wave of one or two channels");
    const at::Tensor mix = stereo(wave.t());
    const at::Tensor spec = deverb_loading_mix(at::constant_pad_nd(mix, {0, tail_pad(mp)}), mp);
    auto [mag, phase] = dsp::preprocess(spec);
    const at::Tensor mask = denoiser_mask(net, mag, crop_size, DENOISER_BATCH_SIZE, device, hooks);
    auto rebuild = [&](const at::Tensor& m) {
        const at::Tensor w = dsp::cmb_spectrogram_to_wave(dsp::polar(m * mag, phase), mp, 0, {}, /*is_v51_model=*/true);
        return dsp::match_array_shapes(w.t(), mix.t(), /*is_swap=*/true).contiguous();
    };
    DeverbResult r;
    r.deverbed = rebuild(mask);
    r.reverb_only = rebuild(1 - mask);
    return r;
}

at::Tensor tarn_denoiser(const at::Tensor& wave, const std::string& device, const fs::path& model_path,
                         std::int64_t hop, std::int64_t n_fft, std::int64_t crop_size) {
    const auto net = load_network(n_fft, DENOISER_NOUT, model_path, device);
    return run_denoise(*net, wave, device, hop, n_fft, crop_size);
}

Deverber::Deverber(const std::string& device, const fs::path& model_path, ModelParameters mp,
                   std::int64_t crop_size)
    : net_(load_network(2 * mp.bins(), DEVERBER_NOUT, model_path, device)),
      mp_(std::move(mp)),
      device_(device),
      crop_size_(crop_size) {}

Deverber::~Deverber() = default;

DeverbResult Deverber::operator()(const at::Tensor& wave) const {
    return run_deverb(*net_, wave, mp_, device_, crop_size_);
}

}  // namespace snx
