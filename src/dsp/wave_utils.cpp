/*
 * Collects the array helpers of the tools: peak normalisation, cutting and zero-padding to shapes,
 * weighted averaging and summing of sources, and inversion of a stem against its mixture through
 * the fixed-size transform. Resampling goes through libsamplerate or soxr according to the method
 * name, and the default float method depends on the platform. change_pitch_semitones resamples and
 * returns the new rate. The in-memory hand-off writes a WAV at the default rate, or passes a path
 * through unchanged.
 */
#include "dsp/wave_utils.h"

#include <samplerate.h>
#include <soxr.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/constants.h"
#include "core/errors.h"
#include "dsp/stft.h"
#include "dsp/audio_tensor.h"

#if defined(__APPLE__)
#include <sys/utsname.h>
#endif

namespace snx::dsp {

namespace {

// Formats a shape such as (2, 1024) for error messages.
std::string shape_text(const at::Tensor& t) {
    std::string s = "(";
    for (std::int64_t i = 0; i < t.dim(); ++i) s += (i ? ", " : "") + std::to_string(t.size(i));
    return s + ")";
}

// Cut or zero-pad `x` along `dim` to `length`.
at::Tensor fit_length(const at::Tensor& x, std::int64_t dim, std::int64_t length) {
    const std::int64_t have = x.size(dim);
    if (have == length) return x;
    if (have > length) return x.narrow(dim, 0, length);
    std::vector<std::int64_t> pad(static_cast<std::size_t>(2 * x.dim()), 0);
    // constant_pad_nd lists pads from the last axis backwards.
    pad[static_cast<std::size_t>(2 * (x.dim() - 1 - dim) + 1)] = length - have;
    return at::constant_pad_nd(x, pad, 0.0);
}

// Both padded with zeros to the element-wise largest shape.
std::pair<at::Tensor, at::Tensor> pad_to_common(const at::Tensor& a, const at::Tensor& b) {
    if (a.dim() != b.dim())
        throw InvalidInputError("Waves of shapes " + shape_text(a) + " and " + shape_text(b) +
                                " cannot be combined");
    std::vector<std::int64_t> shape(static_cast<std::size_t>(a.dim()));
    // For example, shapes (2, 100) and (1, 150) are both padded to (2, 150).
    for (std::int64_t i = 0; i < a.dim(); ++i) shape[std::size_t(i)] = std::max(a.size(i), b.size(i));
    return {to_shape(a, shape), to_shape(b, shape)};
}

}  // namespace

at::Tensor normalize(at::Tensor wave, bool is_normalize) {
    if (!is_normalize || !wave.defined() || wave.numel() == 0) return wave;
    // The division is in place, so the caller's tensor changes too. Only peaks above 1 scale the
    // wave; a peak of 2 halves every sample, and a quieter wave passes unchanged.
    const double peak = wave.abs().max().item<double>();
    if (peak > 1.0) {
        std::cerr << "Above clipping threshold." << std::endl;
        wave.div_(peak);
    }
    return wave;
}

at::Tensor to_shape(const at::Tensor& x, at::IntArrayRef shape) {
    if (std::int64_t(shape.size()) != x.dim())
        throw InvalidInputError("Cannot pad an array of shape " + shape_text(x) + " to a shape of another rank");
    // Padding goes only at the end of each axis, and a shape smaller than the input on any axis is
    // refused, so the function never cuts.
    std::vector<std::int64_t> pad(static_cast<std::size_t>(2 * x.dim()), 0);
    for (std::int64_t i = 0; i < x.dim(); ++i) {
        const std::int64_t extra = shape[std::size_t(i)] - x.size(i);
        if (extra < 0) throw InvalidInputError("Cannot pad an array of shape " + shape_text(x) + " to a smaller shape");
        pad[static_cast<std::size_t>(2 * (x.dim() - 1 - i) + 1)] = extra;
    }
    return at::constant_pad_nd(x, pad, 0.0);
}

at::Tensor match_array_shapes(const at::Tensor& array_1, const at::Tensor& array_2, bool is_swap) {
    if (array_1.dim() < 1 || array_2.dim() < 1) throw InvalidInputError("Cannot match the length of a scalar");
    // is_swap matches the first axis instead of the last. For example, (2, 100) against (2, 80)
    // becomes (2, 80).
    const std::int64_t d1 = is_swap ? 0 : array_1.dim() - 1;
    const std::int64_t d2 = is_swap ? 0 : array_2.dim() - 1;
    return fit_length(array_1, d1, array_2.size(d2));
}

at::Tensor match_mono_array_shapes(const at::Tensor& array_1, const at::Tensor& array_2) {
    if (array_1.dim() != 1 || array_2.dim() != 1) throw InvalidInputError("Expected one-channel (1-D) arrays");
    return fit_length(array_1, 0, array_2.size(0));
}

at::Tensor reshape_sources(const at::Tensor& wav_1, const at::Tensor& wav_2) {
    if (wav_1.dim() != 2 || wav_2.dim() != 2) throw InvalidInputError("Expected channel-major waves");
    at::Tensor out = fit_length(wav_2, 1, wav_1.size(1));
    // Missing channels are added as zero rows; extra channels of wav_2 are kept.
    if (out.size(0) < wav_1.size(0)) out = fit_length(out, 0, wav_1.size(0));
    return out;
}

at::Tensor average_dual_sources(const at::Tensor& wav_1, const at::Tensor& wav_2, double w) {
    auto [a, b] = pad_to_common(wav_1, wav_2);
    // w weights wav_1: 0.5 gives the plain mean, and where one wave was padded its zeros count in
    // the mean.
    return a * w + b * (1.0 - w);
}

at::Tensor combine_arrarys(const std::vector<at::Tensor>& waves, bool is_swap) {
    if (waves.empty()) throw InvalidInputError("No waves to combine");
    std::size_t largest = 0;
    for (std::size_t i = 1; i < waves.size(); ++i)
        if (waves[i].numel() > waves[largest].numel()) largest = i;
    // The sum takes the shape of the wave with the most elements; every other wave is cut or
    // padded along the matched axis to that length before it is added.
    at::Tensor sum = at::zeros_like(waves[largest]);
    for (const auto& w : waves) sum = sum + match_array_shapes(w, sum, is_swap);
    return sum;
}

at::Tensor invert_audio(const at::Tensor& mixture_spec, const at::Tensor& stem_spec) {
    // The subtracted spectrum has the mixture's phase and a magnitude at least as large as both
    // inputs at each bin.
    const at::Tensor m = at::maximum(mixture_spec.abs(), stem_spec.abs());
    return stem_spec - at::polar(m, at::angle(mixture_spec));
}

at::Tensor invert_stem(const at::Tensor& mixture, const at::Tensor& stem) {
    at::Tensor x = wave_to_spectrogram_no_mp(mixture);
    at::Tensor y = wave_to_spectrogram_no_mp(stem);
    // The waves may differ in length, so both spectrograms are cut to the shorter frame count
    // before the element-wise inversion.
    const std::int64_t frames = std::min(x.size(-1), y.size(-1));
    x = x.narrow(-1, 0, frames);
    y = y.narrow(-1, 0, frames);
    const at::Tensor v = invert_audio(x, y);
    // The wave rebuilt from the difference is negated and turned into the sample-major layout.
    return (-spectrogram_to_wave_no_mp(v)).transpose(0, 1);
}

// ---- resampling -------------------------------------------------------------------------

bool is_resample_method(std::string_view method) {
    // Only these three names are accepted; resample() refuses any other before it touches the
    // data.
    return method == RESAMPLE_SINC_FASTEST || method == RESAMPLE_KAISER_BEST || method == RESAMPLE_POLYPHASE;
}

namespace {

void resample_channel(const float* in, std::int64_t n_in, float* out, std::int64_t n_out, double ratio,
                      std::string_view method) {
    if (method == RESAMPLE_SINC_FASTEST) {
        // libsamplerate takes ratios up to 256 each way.
        SRC_DATA d{};
        d.data_in = in;
        d.input_frames = static_cast<long>(n_in);
        d.data_out = out;
        d.output_frames = static_cast<long>(n_out);
        d.src_ratio = ratio;
        d.end_of_input = 1;
        // libsamplerate converts one channel here; output_frames_gen may come out shorter than
        // n_out, and the tail is zeroed on the next line.
        const int err = src_simple(&d, SRC_SINC_FASTEST, 1);
        if (err != 0) throw InvalidInputError(std::string("Resampling failed: ") + src_strerror(err));
        std::fill(out + d.output_frames_gen, out + n_out, 0.0f);
        return;
    }
    // With a single channel the interleaved format is the same as one plain row. kaiser_best maps
    // to very high quality; polyphase maps to high quality.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(method == RESAMPLE_KAISER_BEST ? SOXR_VHQ : SOXR_HQ, 0);
    std::size_t done = 0;
    // The input rate is 1.0 and the output rate is the ratio, so only the ratio matters to soxr.
    const soxr_error_t err = soxr_oneshot(1.0, ratio, 1, in, static_cast<std::size_t>(n_in), nullptr, out,
                                          static_cast<std::size_t>(n_out), &done, &io, &q, nullptr);
    if (err) throw InvalidInputError(std::string("Resampling failed: ") + err);
    std::fill(out + done, out + n_out, 0.0f);
}

}  // namespace

at::Tensor resample(const at::Tensor& wave, double sr_in, double sr_out, std::string_view method) {
    if (!is_resample_method(method))
        throw InvalidInputError("Unknown resampling method \"" + std::string(method) + "\"");
    if (!(sr_in > 0) || !(sr_out > 0) || !std::isfinite(sr_in) || !std::isfinite(sr_out))
        throw InvalidInputError("Invalid sample rates for resampling");
    if (!wave.defined() || wave.dim() < 1 || wave.dim() > 2)
        throw InvalidInputError("A wave must have one or two dimensions");
    const double ratio = sr_out / sr_in;
    if (ratio > 256.0 || ratio < 1.0 / 256.0) throw InvalidInputError("Resampling ratio out of range");
    at::Tensor x = wave.to(at::kCPU, at::kFloat).contiguous();
    if (x.dim() == 1) x = x.unsqueeze(0);
    const std::int64_t n_in = x.size(1);
    // The small tolerance keeps exact products from rounding up through floating error. For
    // example, 3 samples at ratio 0.5 give ceil(1.5) = 2.
    const auto n_out = static_cast<std::int64_t>(std::ceil(double(n_in) * ratio - 1e-9));
    at::Tensor y = at::empty({x.size(0), n_out}, x.options());
    // An empty input, or one too short to yield a sample, returns an empty or
    // all-uninitialised-free zero-length wave without calling either library.
    if (n_in > 0 && n_out > 0)
        for (std::int64_t c = 0; c < x.size(0); ++c)
            resample_channel(x[c].data_ptr<float>(), n_in, y[c].data_ptr<float>(), n_out, ratio, method);
    if (wave.dim() == 1) y = y.squeeze(0);
    // The result stays float32 and goes back to the input's device.
    return y.to(wave.device());
}

bool is_arm_processor(std::string_view processor, std::string_view platform) {
    // Either "arm" as the processor name or "arm" anywhere in the platform text counts, so "arm64"
    // matches through the platform text.
    return processor == "arm" || platform.find("arm") != std::string_view::npos;
}

std::string wav_resolution_float_resampling() {
#if defined(__APPLE__)
    struct utsname u{};
    // Platform text in the form "macOS-<release>-<machine>", e.g. "macOS-22.1.0-arm64".
    if (uname(&u) == 0 && is_arm_processor(u.machine, std::string("macOS-") + u.release + "-" + u.machine))
        return std::string(RESAMPLE_KAISER_BEST);
#endif
    return std::string(RESAMPLE_SINC_FASTEST);
}

std::pair<at::Tensor, double> change_pitch_semitones(const at::Tensor& wave, double sr, double semitone_shift,
                                                     std::string_view method) {
    // An empty method selects the platform default; kaiser_best is chosen on macOS with an ARM
    // processor.
    const std::string chosen = method.empty() ? wav_resolution_float_resampling() : std::string(method);
    const double factor = std::pow(2.0, semitone_shift / 12.0);
    // For example, +12 semitones doubles the rate, so the wave gets twice as many samples; the new
    // rate is returned alongside the wave.
    const double new_sr = sr * factor;
    return {resample(wave, sr, new_sr, chosen), new_sr};
}

// ---- in-memory hand-off -----------------------------------------------------------------

AudioSource write_array_to_mem(const at::Tensor& wave_sample_major, std::string_view subtype) {
    // The WAV is always written at the default sample rate, whatever rate the wave was made at.
    return audio::write_wav_to_memory(wave_sample_major, audio::DEFAULT_SAMPLE_RATE, subtype);
}

// A path is handed on unchanged, and the subtype is ignored.
AudioSource write_array_to_mem(const std::filesystem::path& path, std::string_view) { return path; }

}  // namespace snx::dsp
