// Decode + resample throughput of the audio decoder against the ffmpeg command line.
//
// Makes a 5-minute stereo MP3 at 48 kHz (so that decoding to 44.1 kHz also resamples),
// then times, in the same run, decode_audio (MP3 → float, 48 → 44.1 kHz, channel-major)
// and `ffmpeg -i <file> -f f32le -ar 44100 <null>` decoding the same file to raw float.
// Prints seconds of audio per second for both and their ratio (ours / ffmpeg; above 1
// means faster). Each side runs `repeats` times (default 3); the median is reported.
//
//   bench_audio_decode [repeats]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio/audio_decode.h"
#include "audio/audio_write.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Chords with a slow vibrato and a little noise: enough content for the encoder to work.
snx::audio::DecodedAudio make_signal(double seconds, int rate) {
    snx::audio::DecodedAudio a;
    a.sample_rate = rate;
    a.channels = 2;
    a.frames = std::llround(seconds * rate);
    a.samples.resize(std::size_t(2 * a.frames));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const double freqs[] = {220.0, 277.2, 329.6, 440.0, 1318.5};
    for (std::int64_t i = 0; i < a.frames; ++i) {
        const double t = double(i) / rate;
        const double bar = std::floor(t / 2.0);
        double l = 0, r = 0;
        for (int k = 0; k < 5; ++k) {
            const double f = freqs[k] * (1.0 + 0.125 * std::fmod(bar * (k + 1), 4.0)) *
                             (1.0 + 0.002 * std::sin(2 * std::numbers::pi * 5 * t));
            const double s = std::sin(2 * std::numbers::pi * f * t) * 0.12;
            l += s * (k % 2 ? 0.6 : 1.0);
            r += s * (k % 2 ? 1.0 : 0.6);
        }
        a.samples[std::size_t(i)] = float(l) + noise(rng);
        a.samples[std::size_t(a.frames + i)] = float(r) + noise(rng);
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const double seconds = 300.0;
    const fs::path dir = fs::temp_directory_path() / ("snx_bench_audio_decode_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path mp3 = dir / "five_minutes.mp3";

    std::printf("machine: %u hardware threads\n", std::thread::hardware_concurrency());
    std::printf("making %.0f s of 48 kHz stereo audio as MP3 (LAME, 192k)...\n", seconds);
    snx::audio::encode_audio_file(mp3, make_signal(seconds, 48000), snx::audio::Encoder::Mp3Lame, 192000);
    std::printf("file: %s (%.1f MB)\n", mp3.c_str(), double(fs::file_size(mp3)) / 1e6);

    const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i '" + mp3.string() +
                            "' -f f32le -acodec pcm_f32le -ar 44100 -y /dev/null";
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "ffmpeg command line not found\n");
        return 1;
    }

    // Warm-up: file cache, libraries.
    (void)snx::audio::decode_audio(mp3);
    (void)std::system(cmd.c_str());

    std::vector<double> ours, theirs;
    std::int64_t frames = 0;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = Clock::now();
        const auto a = snx::audio::decode_audio(mp3);
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        frames = a.frames;

        t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
            return 1;
        }
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    fs::remove_all(dir);

    const double audio_s = double(frames) / 44100.0;
    const double ours_rate = audio_s / median(ours);
    const double ffmpeg_rate = audio_s / median(theirs);
    std::printf("decoded: %lld frames at 44100 Hz (%.2f s of audio), %d runs each, median\n",
                static_cast<long long>(frames), audio_s, repeats);
    std::printf("decode_audio (MP3 48k -> float 44.1k):  %.3f s  %.0f s of audio / s\n", median(ours), ours_rate);
    std::printf("ffmpeg CLI   (same, raw f32le to null): %.3f s  %.0f s of audio / s\n", median(theirs),
                ffmpeg_rate);
    std::printf("ratio (ours / ffmpeg): %.2f\n", ours_rate / ffmpeg_rate);
    return 0;
}
