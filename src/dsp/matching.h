#pragma once
// Reference matching ("Matchering"): the target is mastered so that its loudness, its mid
// and side frequency response, its peak and with them its stereo width follow the
// reference.
//
//   levels:      mid/side of both; each cut into pieces of at most 15 s; the loudest pieces
//                (RMS at or above the RMS of all pieces' RMS) give the loudness to match;
//                the reference is first normalised to the limiter threshold
//   frequencies: averaged magnitude spectra (4096-point frames) of the loudest mid and
//                side pieces; their ratio, smoothed on a logarithmic frequency grid (cubic
//                spline, LOWESS), becomes a linear-phase FIR per mid and side
//   levels again: four passes scaling the result so the clipped mid's loudest pieces
//                match the reference's
//   peak:        a brickwall limiter (attack 1 ms, hold 1 ms, release 3 s) at the
//                threshold, then the reference's normalisation undone
//
// Waves: sample-major L × 2 double tensors at 44,100 Hz. Errors: InvalidInputError for
// inputs that cannot be matched (too short, too long, target equal to reference).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <ATen/core/Tensor.h>

namespace snx::dsp {

struct LimiterConfig {
    double attack_ms = 1;
    double hold_ms = 1;
    double release_ms = 3000;
    double attack_filter_coefficient = -2;
    double hold_filter_coefficient = 7;       // Hz
    double release_filter_coefficient = 800;  // Hz · ms
};

struct MatchingConfig {
    int internal_sample_rate = 44100;
    double max_length_s = 15 * 60;
    double max_piece_size_s = 15;
    double threshold = (32768.0 - 61) / 32768.0;
    double min_value = 1e-6;
    std::int64_t fft_size = 4096;
    int lin_log_oversampling = 4;
    int rms_correction_steps = 4;
    double lowess_frac = 0.0375;
    LimiterConfig limiter;
};

// The matched target (L × 2), limited.
at::Tensor match_to_reference(const at::Tensor& target, const at::Tensor& reference, const MatchingConfig& config = {});

// The brickwall limiter alone: every sample of the result is within ±threshold.
at::Tensor limit(const at::Tensor& wave, const MatchingConfig& config = {});

// Loudness as the matching measures it: RMS over the loudest pieces of the mid channel.
double match_rms(const at::Tensor& wave, const MatchingConfig& config = {});

// Reads both files (44,100 Hz, two channels), matches, writes `output` as WAV with the
// sample type `wav_set` (under a temporary name, renamed when complete).
void matchering(const std::filesystem::path& target, const std::filesystem::path& reference,
                const std::filesystem::path& output, std::string_view wav_set, const MatchingConfig& config = {});

}  // namespace snx::dsp
