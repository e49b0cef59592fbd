#pragma once
// Audio decoding through the FFmpeg libraries, in process: any container and codec that
// FFmpeg reads (WAV, FLAC, MP3, OGG/Vorbis, Opus, M4A/AAC, ALAC, AIFF, WMA, the audio track
// of MP4/MOV/MKV/WebM videos, ...) becomes 32-bit float samples, channel-major, at the
// requested sample rate.
//
// Thread safety: every function is reentrant; nothing is shared between calls.
// Failures: a path that does not exist throws FileMissingError; anything FFmpeg cannot
// open or decode (no audio stream, unsupported codec, a sample rate outside 1 kHz to
// 1.536 MHz, corrupt or truncated data that yields no audio at all) throws
// AudioDecodeError; audio longer than DecodeOptions::max_frames throws AudioTooLargeError.
// The messages name the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace snx::audio {

inline constexpr int DEFAULT_SAMPLE_RATE = 44100;

struct DecodeOptions {
    // Output rate in Hz; 0 keeps the file's own rate.
    int sample_rate = DEFAULT_SAMPLE_RATE;
    // Channel handling: 0 keeps the file's channels; 1 mixes down to one; 2 gives two
    // channels (a one-channel file is duplicated at full level, more channels are mixed down).
    int channels = 0;
    // Skip this many seconds at the start (decoded and dropped, exact to the sample).
    double offset_seconds = 0.0;
    // Keep at most this many seconds after the offset; negative means everything.
    double max_seconds = -1.0;
    // Refuse outputs longer than this many samples per channel (AudioTooLargeError).
    // The default is about 6.8 hours at 44.1 kHz (8.6 GB as stereo float).
    std::int64_t max_frames = std::int64_t{1} << 30;
};

// Allocator for large sample buffers: no zero-filling of new elements (every sample is
// written by the decoder anyway), and blocks of 4 MiB and more are 2 MiB aligned and
// marked for transparent huge pages, which spares hundreds of thousands of page faults
// on a long file.
template <class T>
struct SampleAllocator {
    using value_type = T;
    SampleAllocator() = default;
    template <class U>
    SampleAllocator(const SampleAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_bytes(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { free_bytes(p); }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const SampleAllocator<U>&) const noexcept { return true; }

private:
    static void* allocate_bytes(std::size_t bytes);
    static void free_bytes(void* p) noexcept;
};

using SampleBuffer = std::vector<float, SampleAllocator<float>>;

// Decoded audio: channel-major, samples[c * frames + i] is sample i of channel c.
struct DecodedAudio {
    SampleBuffer samples;
    int channels = 0;
    std::int64_t frames = 0;
    int sample_rate = 0;
    // Bit depth of the source samples when the codec reports one (16 for 16-bit PCM,
    // 24 for 24-bit FLAC, 32 for float WAV, ...); 0 for lossy codecs.
    int source_bits = 0;
    // Samples of the source that were NaN or infinite (only float sources can hold them) and
    // were set to 0 before any conversion, so that one bad value cannot spread through the
    // resampler, the transforms and the network.
    std::int64_t non_finite_samples = 0;

    const float* channel(int c) const { return samples.data() + static_cast<std::size_t>(c) * frames; }
    float* channel(int c) { return samples.data() + static_cast<std::size_t>(c) * frames; }
    double seconds() const { return sample_rate > 0 ? double(frames) / sample_rate : 0.0; }
    // All samples exactly zero (an empty result counts as silent).
    bool is_silent() const;
};

// Decodes a file.
DecodedAudio decode_audio(const std::filesystem::path& file, const DecodeOptions& options = {});

// Decodes a file held in memory (for instance a WAV made by write_wav_to_memory).
// `name` is used in error messages in place of a file name.
DecodedAudio decode_audio_memory(std::span<const std::uint8_t> bytes,
                                 const DecodeOptions& options = {},
                                 const std::string& name = "<memory>");

// The duration written in the file's header, in seconds, without decoding; nullopt when
// the container does not say. Throws like decode_audio when the file cannot be opened.
std::optional<double> header_duration_seconds(const std::filesystem::path& file);

}  // namespace snx::audio
