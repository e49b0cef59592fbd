// libFuzzer target for the audio decoder: any input must either decode to a consistent
// result or fail with AudioDecodeError / AudioTooLargeError; anything else escaping
// (another exception, a sanitizer report, a leak) is a finding. The first byte chooses the
// output rate and channel handling so that the resampler and channel paths are covered.
//
//   ./audio_decode_fuzz -max_len=65536 -rss_limit_mb=2048 corpus/

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/errors.h"
#include "audio/audio_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr int kRates[] = {44100, 0, 22050, 48000};
    snx::audio::DecodeOptions opt;
    opt.sample_rate = kRates[data[0] & 3];
    opt.channels = (data[0] >> 2) % 3;
    opt.max_seconds = (data[0] & 0x20) ? 1.0 : -1.0;
    opt.offset_seconds = (data[0] & 0x40) ? 0.01 : 0.0;
    opt.max_frames = std::int64_t{1} << 22;
    try {
        const auto a = snx::audio::decode_audio_memory(std::span(data + 1, size - 1), opt, "fuzz input");
        // Only a start offset past the end leaves nothing.
        const bool consistent = a.channels > 0 && (a.frames > 0 || opt.offset_seconds > 0) && a.sample_rate > 0 &&
                                a.samples.size() == std::size_t(a.channels) * std::size_t(a.frames) &&
                                (opt.channels == 0 || a.channels == opt.channels);
        if (!consistent) std::abort();
        volatile float sink = 0;
        for (float v : a.samples) sink = sink + v;  // reads every sample
    } catch (const snx::AudioDecodeError&) {
    } catch (const snx::AudioTooLargeError&) {
    }
    return 0;
}
