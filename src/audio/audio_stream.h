#pragma once
// Block decoding: a file read through FFmpeg in order, a block at a time, with the same
// conversions as decode_audio (resampling, two-channel output, non-finite samples set to
// 0), so that a long input never has to be held whole. The frames handed out are the
// frames decode_audio returns for the same file and options, sample for sample.
//
// Thread safety: one object serves one thread; separate objects are independent.
// Failures: as decode_audio (FileMissingError, AudioDecodeError naming the file).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace snx::audio {

class AudioStream {
public:
    // Opens `file`. `sample_rate` 0 keeps the file's rate; `channels` 0 keeps the file's
    // channels (at most two), 2 gives two channels (one is duplicated at full level, more
    // than two are mixed down as decode_audio does).
    explicit AudioStream(const std::filesystem::path& file, int sample_rate = 44100, int channels = 2);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Reads up to `frames` frames, channel-planar: channel c goes to dst[c][0 .. n). Returns
    // n; fewer than asked only at the end of the audio, 0 after it.
    std::int64_t read(float* const* dst, std::int64_t frames);

    // Output channels and rate (decodes the first frame when not known yet; a file with no
    // audio throws AudioDecodeError here).
    int channels();
    int sample_rate();
    // Bit depth of the source samples when the codec reports one (see DecodedAudio).
    int source_bits() const;
    // Non-finite source samples set to 0 so far.
    std::int64_t non_finite_samples() const;
    // Frames handed out so far.
    std::int64_t position() const;
    const std::string& name() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Frames, channels and non-finite samples of a whole decode of `file` (decoded and
// dropped block by block).
struct StreamScan {
    std::int64_t frames = 0;
    int channels = 0;
    int sample_rate = 0;
    std::int64_t non_finite_samples = 0;
    bool silent = true;  // every sample exactly 0
};
StreamScan scan_audio(const std::filesystem::path& file, int sample_rate = 44100, int channels = 2);

}  // namespace snx::audio
