#pragma once
// Writing audio files: WAV through libsndfile in the six sample encodings (to a file or
// to memory), FLAC and MP3 through libavcodec, and the WAV → FLAC/MP3 conversion of
// finished stems.
//
// Every file is written under a temporary name in the target's folder and renamed onto
// the target when complete, so a target is either absent, the old file, or the whole new
// file. Failures throw AudioWriteError naming the target; a bad encoding name throws
// InvalidInputError.
// Thread safety: every function is reentrant.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_decode.h"

namespace snx::audio {

// Sample-major (interleaved) samples: data[i * channels + c].
struct InterleavedView {
    const float* data = nullptr;
    std::int64_t frames = 0;
    int channels = 0;
};

// True for "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT" and "DOUBLE".
bool is_wav_subtype(std::string_view subtype);

// Writes a WAV file at `sample_rate` with the given sample encoding. PCM encodings clip
// samples outside [-1, 1] (and write NaN as 0); FLOAT and DOUBLE store values as they are.
// Files whose data would exceed the 4 GiB RIFF limit are written as RF64.
void write_wav(const std::filesystem::path& path, InterleavedView samples, int sample_rate,
               std::string_view subtype);

// The same WAV stream, built in memory.
std::vector<std::uint8_t> write_wav_to_memory(InterleavedView samples, int sample_rate,
                                              std::string_view subtype);

// A WAV file written block by block straight to `path` (the caller names a temporary file
// and renames it, see PendingFile). Same encodings, clipping and NaN handling as
// write_wav; RF64 when `expected_frames` would pass the 4 GiB RIFF limit.
class WavBlockWriter {
public:
    WavBlockWriter(const std::filesystem::path& path, int channels, int sample_rate, std::string_view subtype,
                   std::int64_t expected_frames);
    ~WavBlockWriter();
    WavBlockWriter(const WavBlockWriter&) = delete;
    WavBlockWriter& operator=(const WavBlockWriter&) = delete;

    // Channel-planar blocks: channel c at planar[c][0 .. frames).
    void write(const float* const* planar, std::int64_t frames);
    // Completes the header and closes the file; throws AudioWriteError when that fails.
    void close();

private:
    std::filesystem::path path_;
    void* sf_ = nullptr;  // SNDFILE*
    int channels_ = 0;
    bool pcm_ = false;
    std::vector<float> interleaved_;
};

// Encoders for encode_audio_file.
enum class Encoder {
    Flac,        // FFmpeg's "flac"
    Mp3Lame,     // "libmp3lame"
    Mp3Default,  // FFmpeg's default MP3 encoder (another one than LAME when there is one)
};

// A FLAC/MP3 (or other FFmpeg) file written block by block under a temporary name and
// renamed onto `path` by finish(); destroyed before finish(), it leaves nothing behind.
// One or two channels, channel-planar float blocks of any length.
class AudioFileEncoder {
public:
    // `source_bits` (as DecodedAudio::source_bits; 0 for unknown) picks 16- or 24-bit output
    // where the encoder offers both. `bit_rate` in bits per second applies to MP3.
    AudioFileEncoder(const std::filesystem::path& path, int channels, int sample_rate, int source_bits,
                     Encoder encoder, std::int64_t bit_rate = 320000);
    AudioFileEncoder(const std::filesystem::path& path, int channels, int sample_rate, int source_bits,
                     const std::string& muxer, const std::string& encoder_name, std::int64_t bit_rate = 0);
    ~AudioFileEncoder();
    AudioFileEncoder(const AudioFileEncoder&) = delete;
    AudioFileEncoder& operator=(const AudioFileEncoder&) = delete;

    void write(const float* const* planar, std::int64_t frames);
    // Flushes the encoder, closes the file and renames it onto the target.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Encodes decoded audio (any rate; resampled to 44,100 Hz when the encoder does not take
// its rate) into a FLAC or MP3 file. `bit_rate` in bits per second applies to MP3.
void encode_audio_file(const std::filesystem::path& path, const DecodedAudio& audio, Encoder encoder,
                       std::int64_t bit_rate = 320000);

// The general form: any FFmpeg container (muxer name, e.g. "ogg", "ipod", "matroska") and
// encoder name (e.g. "libvorbis", "aac", "libopus"); `bit_rate` 0 keeps the encoder's default.
void encode_audio_file(const std::filesystem::path& path, const DecodedAudio& audio, const std::string& muxer,
                       const std::string& encoder_name, std::int64_t bit_rate = 0);

// "320k" → 320000, "128000" → 128000; nullopt-like 0 for text that is not a bit rate.
std::int64_t parse_bit_rate(std::string_view text);

// The file a conversion to `format` makes of a WAV path: ".wav" replaced by ".flac" or
// ".mp3"; the path itself for "WAV".
std::filesystem::path converted_path(const std::filesystem::path& wav_path, std::string_view format);

// Encodes the WAV file `wav` as `target` in "FLAC" or "MP3" (MP3 with LAME at
// `mp3_bit_rate`, retried once with FFmpeg's default MP3 encoder when LAME fails). The
// WAV stays; `target` appears only complete.
void convert_wav(const std::filesystem::path& wav, const std::filesystem::path& target, std::string_view format,
                 std::string_view mp3_bit_rate = "320k");

// Converts a finished WAV to the chosen output format ("WAV": nothing happens; "FLAC":
// <name>.flac; "MP3": <name>.mp3 with LAME at `mp3_bit_rate`, retried once with FFmpeg's
// default MP3 encoder when LAME fails). After a conversion the WAV is deleted; a failure
// to delete it is ignored. Returns the path of the file that now holds the audio.
// An unrecognised bit-rate text falls back to "320k".
std::filesystem::path save_format(const std::filesystem::path& wav_path, std::string_view format,
                                  std::string_view mp3_bit_rate = "320k");

}  // namespace snx::audio
