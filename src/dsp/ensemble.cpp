/*
 * Combines several separated waves, or their spectrograms, into one, and reshapes separation masks
 * in place. Files are decoded by read_two_channels into channel-major two-channel tensors at
 * 44,100 Hz. ensemble_inputs then either averages them through average_audio or passes the waves,
 * or their spectrograms from wave_to_spectrogram_no_mp, to ensembling, which folds the inputs
 * pairwise; the result is padded to the first longest input, normalised and written. ensemble_wav
 * and ensemble_for_align keep the quieter content per segment or per spectral cell, and
 * combine_audio and reduce_mix_bv sum waves through combine_arrarys. No function keeps state
 * between calls.
 */
#include "dsp/ensemble.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "audio/audio_decode.h"
#include "core/errors.h"
#include "dsp/audio_tensor.h"
#include "dsp/spec_utils.h"
#include "dsp/stft.h"
#include "dsp/wave_utils.h"

namespace snx::dsp {

namespace {

// Every file is decoded at this rate and every WAV is written with it, so sample counts from
// different inputs line up.
constexpr int kRate = 44100;

// A file as a channel-major two-channel wave at 44,100 Hz.
at::Tensor read_two_channels(const std::filesystem::path& path) {
    audio::DecodeOptions opt;
    opt.sample_rate = kRate;
    opt.channels = 2;
    return audio::load_audio(path, opt);
}

// Index of the wave with the most samples on its last axis. Only a strictly greater length
// replaces the current best, so the earliest of equals wins: lengths {5, 9, 9} give 1. Callers
// pass a non-empty vector.
std::size_t first_longest(const std::vector<at::Tensor>& waves) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < waves.size(); ++i)
        if (waves[i].size(-1) > waves[best].size(-1)) best = i;
    return best;
}

// Throws with the caller's label and the actual count, so an empty or single-item list fails
// before any tensor is touched.
void require_two(std::size_t n, const char* what) {
    if (n < 2) throw InvalidInputError(std::string(what) + " needs at least two inputs, got " + std::to_string(n));
}

}  // namespace

at::Tensor ensembling(std::string_view algorithm, const std::vector<at::Tensor>& inputs, bool is_wavs) {
    require_two(inputs.size(), "An ensemble");
    // Channel-major waves (2 × L) are trimmed on samples, axis 1; spectrograms (2 × bins × frames)
    // on frames, axis 2.
    const std::int64_t axis = is_wavs ? 1 : 2;
    at::Tensor result = inputs[0];
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        at::Tensor x = inputs[i];
        // Checked for every pair, so a tensor of too low a rank anywhere in the list fails before
        // narrow reads an axis it lacks.
        if (result.dim() <= axis || x.dim() <= axis)
            throw InvalidInputError(std::string("Ensemble inputs must have at least ") + std::to_string(axis + 1) +
                                    " dimensions");
        // The running result only shrinks: with lengths 100, 80 and 120 it is cut to 80 at the
        // second input and stays 80 at the third, so the output has the shortest length.
        const std::int64_t n = std::min(result.size(axis), x.size(axis));
        result = result.narrow(axis, 0, n);
        x = x.narrow(axis, 0, n);
        // For complex spectrograms abs is the magnitude, so where copies the whole complex value,
        // phase included, from the winning side.
        if (algorithm == "Min Spec")
            result = at::where(x.abs() <= result.abs(), x, result);
        else if (algorithm == "Max Spec")
            result = at::where(x.abs() >= result.abs(), x, result);
    }
    // narrow yields views; contiguous gives a dense tensor for the inverse transform or the
    // writer.
    return result.contiguous();
}

at::Tensor average_audio(const std::vector<std::filesystem::path>& audio) {
    if (audio.empty()) throw InvalidInputError("An average needs at least one input file");
    std::vector<at::Tensor> waves;
    waves.reserve(audio.size());
    for (const auto& p : audio) waves.push_back(read_two_channels(p));
    // The first longest file is the template; to_shape pads every other wave to its shape.
    const std::size_t t = first_longest(waves);
    // the template first, then the others in their order: the order of the sum
    at::Tensor sum = waves[t].clone();
    for (std::size_t i = 0; i < waves.size(); ++i)
        if (i != t) sum += to_shape(waves[i], waves[t].sizes());
    // The divisor is the file count, not a per-sample count: with lengths 10, 10 and 6, the last
    // four samples of each channel hold the sum of two waves divided by 3.
    return sum / static_cast<double>(audio.size());
}

void ensemble_inputs(const std::vector<std::filesystem::path>& audio_input, std::string_view algorithm,
                     bool is_normalization, std::string_view wav_type_set, const std::filesystem::path& save_path,
                     bool is_wave) {
    at::Tensor output;
    if (algorithm == "Average") {
        output = average_audio(audio_input);
    } else {
        // "Average" accepts a single file; every other algorithm needs two, and this is checked
        // before any decoding.
        require_two(audio_input.size(), "An ensemble");
        std::vector<at::Tensor> waves;
        for (const auto& p : audio_input) waves.push_back(read_two_channels(p));
        // The target shape is taken before ensembling, because ensembling trims everything to the
        // shortest input; to_shape below restores the longest length. vec copies the sizes, so
        // clearing waves later does not affect them.
        const auto target = waves[first_longest(waves)].sizes().vec();
        if (is_wave) {
            output = ensembling(algorithm, waves, true);
        } else {
            std::vector<at::Tensor> specs;
            specs.reserve(waves.size());
            for (const at::Tensor& w : waves) specs.push_back(wave_to_spectrogram_no_mp(w));
            // The decoded waves are released once their spectrograms exist.
            waves.clear();
            output = spectrogram_to_wave_no_mp(ensembling(algorithm, specs));
        }
        output = to_shape(output, target);
    }
    // The writer takes sample-major data, so the 2 × L output is transposed to L × 2 before
    // normalize.
    audio::write_wav(save_path, normalize(output.t().contiguous(), is_normalization), kRate, wav_type_set);
}

at::Tensor ensemble_wav(const std::vector<at::Tensor>& waveforms, std::int64_t split_size) {
    if (waveforms.empty()) throw InvalidInputError("A segment-wise ensemble needs at least one wave");
    if (split_size < 1) throw InvalidInputError("The number of pieces must be at least 1");
    const std::int64_t L = waveforms[0].size(0);
    for (const at::Tensor& w : waveforms)
        if (w.size(0) != L) throw InvalidInputError("A segment-wise ensemble needs waves of equal length");
    // Example: L = 10 and split_size = 4 give base 2 and extra 2, so the pieces have lengths 3, 3,
    // 2, 2 and start at 0, 3, 6, 8.
    const std::int64_t base = L / split_size, extra = L % split_size;
    std::vector<at::Tensor> pieces;
    std::int64_t start = 0;
    for (std::int64_t k = 0; k < split_size; ++k) {
        const std::int64_t len = base + (k < extra ? 1 : 0);
        // Zero-length pieces appear only when split_size exceeds L; they are skipped, and the
        // lengths still add up to L.
        if (len == 0) continue;
        std::size_t best = 0;
        double best_mean = 0.0;
        for (std::size_t i = 0; i < waveforms.size(); ++i) {
            // The mean absolute value is taken in double precision on a view of the piece.
            const double m = waveforms[i].narrow(0, start, len).abs().to(at::kDouble).mean().item<double>();
            // strictly smaller: the earliest wave keeps a tie
            if (i == 0 || m < best_mean) {
                best = i;
                best_mean = m;
            }
        }
        // narrow gives views into the winning wave; cat copies them into one new tensor.
        pieces.push_back(waveforms[best].narrow(0, start, len));
        start += len;
    }
    // Reached only when L is 0; for L > 0 the first piece always has at least one sample. The
    // first wave is returned as a copy.
    if (pieces.empty()) return waveforms[0].clone();
    return at::cat(pieces, 0);
}

at::Tensor ensemble_for_align(const std::vector<at::Tensor>& waves) {
    require_two(waves.size(), "An alignment ensemble");
    std::vector<at::Tensor> specs;
    specs.reserve(waves.size());
    // The inputs are sample-major (L × 2), so each is transposed to channel-major for the
    // transform, and the result is transposed back.
    for (const at::Tensor& w : waves) specs.push_back(wave_to_spectrogram_no_mp(w.t().contiguous()));
    const at::Tensor wave = spectrogram_to_wave_no_mp(ensembling("Min Spec", specs)).t().contiguous();
    // The output length follows waves[1], not the longest input.
    return match_array_shapes(wave, waves[1], true);
}

bool is_non_accom_stem(std::string_view stem) {
    // Exact, case-sensitive comparison against the fixed list.
    return std::find(std::begin(NON_ACCOM_STEMS), std::end(NON_ACCOM_STEMS), stem) != std::end(NON_ACCOM_STEMS);
}

at::Tensor& adjust_aggr(at::Tensor& mask, bool non_accom, const Aggressiveness& aggr) {
    // value is the setting divided by 100, so a setting of 10 gives a = 0.2.
    double a = aggr.value * 2;
    // A zero setting leaves the mask untouched, even for a non-accompaniment stem, where 1 − a
    // would otherwise be 1.
    if (a == 0) return mask;
    // For example, a = 0.2 becomes 0.8 for a vocal stem.
    if (non_accom) a = 1 - a;
    double ac[2] = {a, a};
    if (aggr.aggr_correction) {
        ac[0] += aggr.aggr_correction->left;
        ac[1] += aggr.aggr_correction->right;
    }
    // Validated after the early return, so a zero setting accepts any shape.
    if (mask.dim() != 3 || mask.size(0) != 2)
        throw InvalidInputError("A mask must have the shape 2 x rows x frames");
    const std::int64_t rows = mask.size(1);
    // A negative split_bin puts every row in the upper region; one past the row count puts every
    // row in the lower region.
    const std::int64_t split = std::clamp<std::int64_t>(aggr.split_bin, 0, rows);
    // the same scalar power for every element, however the frames are cut into spans
    at::Tensor work = mask.device().is_cpu() && mask.scalar_type() == at::kFloat && mask.is_contiguous()
                          ? mask
                          : mask.to(at::kCPU, at::kFloat).contiguous();
    for (std::int64_t c = 0; c < 2; ++c) {
        at::Tensor ch = work[c];
        // With a = 0.2 and no correction, rows below split_bin get exponent about 1.067 and the
        // rest 1.2; for values between 0 and 1, a larger exponent lowers them more.
        if (split > 0) pow_rows(ch, 0, split, 1 + ac[c] / 3);
        if (split < rows) pow_rows(ch, split, rows - split, 1 + ac[c]);
    }
    // copy_ converts the float32 CPU result back to the mask's own type and device. It is skipped
    // when the mask was edited directly.
    if (!work.is_same(mask)) mask.copy_(work);
    return mask;
}

at::Tensor& merge_artifacts(at::Tensor& mask, double thres, std::int64_t min_range, std::int64_t fade_size) {
    // Every exception thrown in here, including the precondition checks, is caught below, so a
    // failed check leaves the mask as it was.
    try {
        if (min_range < fade_size * 2) throw InvalidInputError("min_range must be >= fade_size * 2");
        if (mask.dim() != 3) throw InvalidInputError("A mask must have the shape 2 x rows x frames");
        const std::int64_t F = mask.size(2);
        // frames whose every cell, both channels, exceeds the threshold
        // compared in the mask's own precision
        const at::Tensor loud = (mask.amin({0, 1}) > thres).to(at::kCPU).contiguous();
        const bool* sel = loud.data_ptr<bool>();
        struct Run {
            std::int64_t s, e;
        };
        std::vector<Run> runs;
        for (std::int64_t f = 0; f < F; ++f) {
            if (!sel[f]) continue;
            // A frame next to the previous run's end extends that run; otherwise it starts a new
            // one. Frames 3, 4, 5 and 9 give runs [3, 5] and [9, 9].
            if (!runs.empty() && runs.back().e == f - 1)
                runs.back().e = f;
            else
                runs.push_back({f, f});
        }
        if (runs.empty()) throw InvalidInputError("no frame of the mask exceeds the threshold " + std::to_string(thres));

        at::Tensor weight = at::zeros({F}, at::kFloat);
        float* w = weight.data_ptr<float>();
        // Writes fade_size values running from v0 to v1, both ends included, starting at frame
        // `from` and skipping frames outside 0 … F−1. With fade_size 4, a 0→1 ramp gives 0, 1/3,
        // 2/3, 1.
        auto ramp = [&](std::int64_t from, float v0, float v1) {
            for (std::int64_t k = 0; k < fade_size; ++k) {
                const std::int64_t f = from + k;
                if (f < 0 || f >= F) continue;
                const double t = fade_size == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(fade_size - 1);
                w[f] = static_cast<float>(v0 + (v1 - v0) * t);
            }
        };
        std::optional<std::int64_t> old_e;
        for (Run r : runs) {
            // e − s is the frame count minus one, so with min_range 64 a run needs at least 66
            // frames to be kept.
            if (r.e - r.s <= min_range) continue;
            std::int64_t s = r.s;
            const std::int64_t e = r.e;
            // A kept run that starts within fade_size frames of the previous kept run's end is
            // moved back, so the two fades overlap. With old end 100, start 120 and fade 32, s
            // becomes 36.
            if (old_e && s - *old_e < fade_size) s = *old_e - fade_size * 2;
            // A run starting at frame 0 gets no fade-in; s moves to −fade_size so that the
            // full-weight fill starts at frame 0.
            if (s != 0)
                ramp(s, 0.0f, 1.0f);
            else
                s -= fade_size;
            // The fade-out covers frames e − fade_size to e − 1 and reaches 0 at e − 1.
            ramp(e - fade_size, 1.0f, 0.0f);
            for (std::int64_t f = std::max<std::int64_t>(s + fade_size, 0); f < std::min(e - fade_size, F); ++f)
                w[f] = 1.0f;
            // Only runs that pass the length test become the previous end.
            old_e = e;
        }
        // mask + weight · (1 − mask), the weight the same in every row of both channels
        const at::Tensor wt = weight.to(mask.device(), mask.scalar_type()).view({1, 1, F});
        // Each frame's weight w moves its cells toward 1: w = 0 leaves them, w = 1 sets them to 1,
        // and w = 0.5 turns 0.2 into 0.6.
        mask.add_(wt * (1 - mask));
    } catch (const std::exception& e) {
        // The failure goes only to standard error; the caller still receives the mask.
        std::cerr << "Post Process Failed: " << error_kind_name(e) << ": \"" << e.what() << "\"\n"
                  << error_trace_text(e) << "\"" << std::endl;
    }
    return mask;
}

std::filesystem::path combine_audio(const std::vector<std::filesystem::path>& paths,
                                    const std::filesystem::path& save_path_base, std::string_view wav_type_set,
                                    const FormatConverter& save_format) {
    if (paths.empty()) throw InvalidInputError("Nothing to combine: no input files");
    std::vector<at::Tensor> waves;
    waves.reserve(paths.size());
    for (const auto& p : paths) waves.push_back(read_two_channels(p));
    const at::Tensor sum = combine_arrarys(waves);
    waves.clear();
    std::filesystem::path out = save_path_base;
    // += appends to the file name, so the base /out/song gives /out/song_combined.wav.
    out += "_combined.wav";
    audio::write_wav(out, sum.t().contiguous(), kRate, wav_type_set);
    // An empty std::function is skipped. The path returned is the WAV's, whatever the converter
    // does with that file.
    if (save_format) save_format(out);
    return out;
}

at::Tensor reduce_mix_bv(const at::Tensor& inst_source, const at::Tensor& voc_source, double reduction_rate) {
    // With the default rate of 0.9, the instrumental keeps a tenth of its level before the vocals
    // are added.
    return combine_arrarys({inst_source * (1 - reduction_rate), voc_source}, true);
}

}  // namespace snx::dsp
