// libFuzzer target for the audio decoder: any input must either decode to a consistent
// result or fail with AudioDecodeError / AudioTooLargeError; anything else escaping
// (another exception, a sanitizer report, a leak) is a finding. The first byte chooses the
// output rate and channel handling so that the resampler and channel paths are covered.
// Where the options allow it, the same bytes also go through the block decoder, which must
// hand out exactly the whole decode's samples (or fail the same way).
//
//   ./audio_decode_fuzz -max_len=65536 -rss_limit_mb=2048 corpus/

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/errors.h"
#include "audio/audio_decode.h"
#include "audio/audio_stream.h"

namespace {

// The bytes as a file the block decoder can open (it reads files only).
struct MemFile {
    int fd = -1;
    MemFile(const std::uint8_t* data, std::size_t size) {
        fd = memfd_create("fuzz", 0);
        if (fd < 0) std::abort();
        for (std::size_t off = 0; off < size;) {
            const ssize_t n = write(fd, data + off, size - off);
            if (n <= 0) std::abort();
            off += std::size_t(n);
        }
    }
    ~MemFile() { close(fd); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

void check_stream(const std::uint8_t* data, std::size_t size, const snx::audio::DecodeOptions& opt,
                  const snx::audio::DecodedAudio* whole) {
    const MemFile f(data, size);
    // The program decodes files, whole or in blocks; compare the two on the same file (a
    // decode from memory may see a different end in damaged files, where FFmpeg's reader
    // trusts the file size over the header).
    snx::audio::DecodedAudio from_file;
    if (whole) {
        try {
            from_file = snx::audio::decode_audio(f.path(), opt);
            whole = &from_file;
        } catch (const snx::AudioDecodeError&) {
            whole = nullptr;
        } catch (const snx::AudioTooLargeError&) {
            whole = nullptr;
        }
    }
    try {
        snx::audio::AudioStream s(f.path(), opt.sample_rate, opt.channels);
        const int ch = s.channels();
        if (!whole) {
            // The whole decode failed (perhaps only after some frames): the blocks must end
            // cleanly, with an error or not.
            std::vector<float> buf(std::size_t(ch) * 4096);
            std::vector<float*> rows(static_cast<std::size_t>(ch));
            for (int c = 0; c < ch; ++c) rows[std::size_t(c)] = buf.data() + std::size_t(c) * 4096;
            for (std::int64_t total = 0, n; (n = s.read(rows.data(), 4096)) > 0 && total < (std::int64_t{1} << 22);)
                total += n;
            return;
        }
        if (ch != whole->channels || s.sample_rate() != whole->sample_rate) std::abort();
        std::vector<float> buf(std::size_t(ch) * 3001);
        std::vector<float*> rows(static_cast<std::size_t>(ch));
        for (int c = 0; c < ch; ++c) rows[std::size_t(c)] = buf.data() + std::size_t(c) * 3001;
        std::int64_t pos = 0;
        for (std::int64_t n; (n = s.read(rows.data(), 1 + pos % 3000)) > 0; pos += n) {
            if (pos + n > whole->frames) std::abort();
            for (int c = 0; c < ch; ++c)
                for (std::int64_t i = 0; i < n; ++i)
                    if (rows[std::size_t(c)][i] != whole->channel(c)[pos + i]) std::abort();
        }
        if (pos != whole->frames || s.non_finite_samples() != whole->non_finite_samples) std::abort();
    } catch (const snx::AudioDecodeError&) {
        if (whole) std::abort();  // the whole decode succeeded on the same bytes
    } catch (const snx::AudioTooLargeError&) {
        if (whole) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr int kRates[] = {44100, 0, 22050, 48000};
    snx::audio::DecodeOptions opt;
    opt.sample_rate = kRates[data[0] & 3];
    opt.channels = (data[0] >> 2) % 3;
    opt.max_seconds = (data[0] & 0x20) ? 1.0 : -1.0;
    opt.offset_seconds = (data[0] & 0x40) ? 0.01 : 0.0;
    opt.max_frames = std::int64_t{1} << 22;
    // The block decoder has no offset, length limit or mono mix-down.
    const bool streamable = opt.channels != 1 && opt.max_seconds < 0 && opt.offset_seconds == 0.0 && size > 1;
    try {
        const auto a = snx::audio::decode_audio_memory(std::span(data + 1, size - 1), opt, "fuzz input");
        if (streamable) check_stream(data + 1, size - 1, opt, &a);
        // Only a start offset past the end leaves nothing.
        const bool consistent = a.channels > 0 && (a.frames > 0 || opt.offset_seconds > 0) && a.sample_rate > 0 &&
                                a.samples.size() == std::size_t(a.channels) * std::size_t(a.frames) &&
                                (opt.channels == 0 || a.channels == opt.channels);
        if (!consistent) std::abort();
        volatile float sink = 0;
        for (float v : a.samples) sink = sink + v;  // reads every sample
    } catch (const snx::AudioDecodeError&) {
        if (streamable) check_stream(data + 1, size - 1, opt, nullptr);
    } catch (const snx::AudioTooLargeError&) {
    }
    return 0;
}
