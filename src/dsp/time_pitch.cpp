/*
 * Wraps the Rubber Band stretcher in process for the audio tools. Arguments spelled as the
 * command-line utility spells them are reduced to a time ratio and a pitch scale. The whole wave
 * is first studied, then processed in 1024-frame blocks, and the output is collected per channel
 * after each block. time_stretch and pitch_shift add their own argument only when the caller has
 * not named one, and a process-wide atomic counter records each real stretcher run. augment_audio
 * loads a file at 44,100 Hz, changes its pitch by resampling or stretches each channel separately,
 * then pads, normalises and writes the result.
 */
#include "dsp/time_pitch.h"

#include <rubberband/RubberBandStretcher.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "audio/audio_decode.h"
#include "core/errors.h"
#include "core/stop_token.h"
#include "dsp/audio_tensor.h"
#include "dsp/wave_utils.h"

namespace fs = std::filesystem;

namespace snx::dsp {

namespace {

// Incremented only after the arguments have parsed and at least one channel exists; read by
// stretcher_runs().
std::atomic<std::int64_t> g_runs{0};

constexpr int kSampleRate = 44100;

// The stretch as the command-line utility sets it up from its arguments.
struct StretchSetting {
    double time_ratio = 1.0;
    double pitch_scale = 1.0;
};

// Arguments are applied in order, so a later one for the same quantity wins: "--tempo 2" gives
// time_ratio 0.5, and a following "--time 3" makes it 3. "--pitch 12" gives pitch_scale 2;
// negative semitones are accepted.
StretchSetting setting_from(const std::vector<StretchArg>& args) {
    StretchSetting s;
    for (const StretchArg& a : args) {
        if (!std::isfinite(a.value)) throw InvalidInputError("rubberband argument " + a.name + " needs a finite value");
        if (a.name == "--tempo" || a.name == "-T") {
            if (a.value <= 0) throw InvalidInputError("rate must be strictly positive");
            s.time_ratio = 1.0 / a.value;
        } else if (a.name == "--time" || a.name == "-t") {
            if (a.value <= 0) throw InvalidInputError("rate must be strictly positive");
            s.time_ratio = a.value;
        } else if (a.name == "--pitch" || a.name == "-p") {
            s.pitch_scale = std::pow(2.0, a.value / 12.0);
        } else if (a.name == "--frequency" || a.name == "-f") {
            if (a.value <= 0) throw InvalidInputError("rubberband --frequency must be strictly positive");
            s.pitch_scale = a.value;
        } else {
            throw InvalidInputError("rubberband argument " + a.name + " is not supported");
        }
    }
    return s;
}

bool names(const std::vector<StretchArg>& args, std::string_view a, std::string_view b) {
    return std::any_of(args.begin(), args.end(), [&](const StretchArg& x) { return x.name == a || x.name == b; });
}

// Runs the stretcher over a 1-D or sample-major wave; the result keeps the layout.
at::Tensor run_stretcher(const at::Tensor& samples, int sample_rate, const std::vector<StretchArg>& args) {
    // Parsing comes first, so a bad argument throws before any copy is made or any run is counted.
    const StretchSetting s = setting_from(args);
    if (sample_rate <= 0) throw InvalidInputError("rubberband needs a positive sample rate");
    const bool one_d = samples.dim() == 1;
    if (!one_d && samples.dim() != 2) throw InvalidInputError("rubberband takes a 1-D or 2-D wave");
    // channel-major float copy: one contiguous row per channel
    const at::Tensor cm = (one_d ? samples.unsqueeze(0) : samples.t()).to(at::kCPU, at::kFloat).contiguous();
    const std::int64_t channels = cm.size(0);
    const std::int64_t frames = cm.size(1);
    // A wave without channels is returned as a copy without counting a run.
    if (channels == 0) return samples.clone();
    ++g_runs;

    using RB = RubberBand::RubberBandStretcher;
    // Offline mode needs the whole input studied before process() is called, which is why two
    // passes over the blocks follow.
    const RB::Options options = RB::OptionProcessOffline | RB::OptionEngineFaster | RB::OptionThreadingNever;
    RB ts(static_cast<std::size_t>(sample_rate), static_cast<std::size_t>(channels), options, s.time_ratio,
          s.pitch_scale);
    ts.setExpectedInputDuration(static_cast<std::size_t>(frames));

    constexpr std::int64_t block = 1024;
    std::vector<const float*> in(static_cast<std::size_t>(channels));
    auto point_at = [&](std::int64_t at_frame) {
        for (std::int64_t c = 0; c < channels; ++c)
            in[std::size_t(c)] = cm.data_ptr<float>() + c * frames + at_frame;
    };
    // The `|| f == 0` test gives an empty input one call, so the stretcher still receives its
    // final flag; the break stops the loop there. For 2500 frames the calls carry 1024, 1024 and
    // 452 frames, and only the last has final = true.
    for (std::int64_t f = 0; f < frames || f == 0; f += block) {
        const std::int64_t n = std::min(block, frames - f);
        if (f % (64 * block) == 0) stop_point();  // a long file takes a while: stop between blocks
        point_at(f);
        ts.study(in.data(), static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), f + block >= frames);
        if (frames == 0) break;
    }

    std::vector<std::vector<float>> out(static_cast<std::size_t>(channels));
    std::vector<float> scratch;
    std::vector<float*> rows(static_cast<std::size_t>(channels));
    // The loop repeats while output is available; each round fills a planar scratch buffer of
    // avail × channels and appends the frames actually retrieved to each channel.
    auto drain = [&] {
        int avail = 0;
        while ((avail = ts.available()) > 0) {
            scratch.resize(static_cast<std::size_t>(avail) * std::size_t(channels));
            for (std::int64_t c = 0; c < channels; ++c) rows[std::size_t(c)] = scratch.data() + c * avail;
            const std::size_t got = ts.retrieve(rows.data(), static_cast<std::size_t>(avail));
            for (std::int64_t c = 0; c < channels; ++c)
                out[std::size_t(c)].insert(out[std::size_t(c)].end(), rows[std::size_t(c)],
                                           rows[std::size_t(c)] + got);
        }
    };
    for (std::int64_t f = 0; f < frames || f == 0; f += block) {
        const std::int64_t n = std::min(block, frames - f);
        if (f % (64 * block) == 0) stop_point();
        point_at(f);
        ts.process(in.data(), static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), f + block >= frames);
        drain();  // retrieve after every block, or the offline engine drops output
        if (frames == 0) break;
    }
    // After the final process() call the engine can still hold output, so one more drain collects
    // it.
    drain();

    // Channel 0's length is used for all channels, since every retrieve() call returns the same
    // count for each channel.
    const std::int64_t out_frames = static_cast<std::int64_t>(out[0].size());
    at::Tensor result = at::empty({channels, out_frames}, at::kFloat);
    for (std::int64_t c = 0; c < channels; ++c)
        std::copy(out[std::size_t(c)].begin(), out[std::size_t(c)].end(), result.data_ptr<float>() + c * out_frames);
    return one_d ? result.squeeze(0) : result.t().contiguous();
}

}  // namespace

std::int64_t stretcher_runs() { return g_runs.load(); }

at::Tensor time_stretch(const at::Tensor& samples, int sample_rate, double rate,
                        const std::vector<StretchArg>& extra_args) {
    // The negated test also rejects NaN.
    if (!(rate > 0)) throw InvalidInputError("rate must be strictly positive");
    if (rate == 1.0) return samples;
    std::vector<StretchArg> args = extra_args;
    // The rate is appended after the caller's arguments, so when no "--tempo"/"-T" is present it
    // is applied last and sets the time ratio even if a "--time" came earlier.
    if (!names(args, "--tempo", "-T")) args.push_back({"--tempo", rate});
    return run_stretcher(samples, sample_rate, args);
}

at::Tensor pitch_shift(const at::Tensor& samples, int sample_rate, double semitones,
                       const std::vector<StretchArg>& extra_args) {
    // A non-finite value still reaches setting_from and throws there.
    if (semitones == 0.0) return samples;
    std::vector<StretchArg> args = extra_args;
    if (!names(args, "--pitch", "-p")) args.push_back({"--pitch", semitones});
    return run_stretcher(samples, sample_rate, args);
}

at::Tensor load_audio(const fs::path& path) {
    audio::DecodeOptions opt;
    opt.sample_rate = kSampleRate;
    opt.channels = 0;
    at::Tensor wave = audio::load_audio(path, opt);
    // The single channel is expanded and then made contiguous, so the two rows own separate
    // memory.
    if (wave.size(0) == 1) wave = wave.expand({2, wave.size(1)}).contiguous();
    return wave;
}

std::int64_t rerun_mp3(const fs::path& path) {
    // When the header reports no duration, the file is decoded in full and its decoded length in
    // seconds is used.
    if (auto d = audio::header_duration_seconds(path)) return static_cast<std::int64_t>(std::floor(*d));
    audio::DecodeOptions opt;
    opt.sample_rate = 0;
    return static_cast<std::int64_t>(std::floor(audio::decode_audio(path, opt).seconds()));
}

void augment_audio(const fs::path& export_path, const fs::path& audio_file, double rate, bool is_normalization,
                   std::string_view wav_set, const SaveFormat& save_format, bool is_pitch, bool is_time_correction) {
    const at::Tensor wav = load_audio(audio_file);  // 2 × L
    at::Tensor result;  // channel-major
    if (is_pitch && !is_time_correction) {
        // change_pitch_semitones resamples to 44,100·2^(−rate/12), but the file is still written
        // at 44,100 Hz. For rate 12 this gives 22,050 samples per second of input: half the length
        // at twice the pitch.
        result = change_pitch_semitones(wav, kSampleRate, -rate).first;
    } else {
        std::vector<at::Tensor> channels;
        std::int64_t longest = 0;
        for (std::int64_t c = 0; c < wav.size(0); ++c) {
            // Each channel is passed as its own 1-D wave, so every channel goes through a separate
            // stretcher run.
            const at::Tensor ch = wav[c].contiguous();
            at::Tensor r = is_pitch ? pitch_shift(ch, kSampleRate, rate) : time_stretch(ch, kSampleRate, rate);
            longest = std::max(longest, r.size(0));
            channels.push_back(std::move(r));
        }
        for (auto& r : channels)
            if (r.size(0) < longest) r = at::constant_pad_nd(r, {0, longest - r.size(0)}, 0.0);
        result = at::stack(channels);
    }
    // result is channel-major, so it is transposed to the sample-major layout that the writer
    // receives.
    at::Tensor out = normalize(result.t().contiguous(), is_normalization);
    audio::write_wav(export_path, out, kSampleRate, wav_set);
    if (save_format) save_format(export_path);
}

}  // namespace snx::dsp
