#pragma once
// Pieces of the FFmpeg decoder shared by the whole-file decoder (audio_decode.cpp) and the
// block decoder (audio_stream.cpp). Not a public interface.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace snx::audio::detail {

struct MemoryReader {
    const std::uint8_t* data = nullptr;
    std::int64_t size = 0;
    std::int64_t pos = 0;
};

struct AvioDeleter {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FileIoDeleter {
    void operator()(AVIOContext* io) const { avio_closep(&io); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// An open input (a file or a memory block).
struct Input {
    std::string name;  // for messages
    AVFormatContext* fmt = nullptr;
    std::unique_ptr<AVIOContext, AvioDeleter> io;
    std::unique_ptr<AVIOContext, FileIoDeleter> file_io;
    MemoryReader reader;

    ~Input() {
        if (fmt) avformat_close_input(&fmt);  // custom I/O: the contexts are closed by their owners
    }
};

// Source rates outside real audio (a header claiming 1 Hz, say) would make a tiny file
// resample into an enormous output.
inline constexpr int kMinSourceRate = 1000;
inline constexpr int kMaxSourceRate = 1'536'000;

// Throws AudioDecodeError naming the input, with FFmpeg's error text and last log line.
[[noreturn]] void fail(const std::string& name, const std::string& what, int err = 0);
// Opens a file (FileMissingError when it does not exist) or a memory block; nested opens
// (playlists, concatenation) are refused.
void open_file(Input& in, const std::filesystem::path& file);
void open_memory(Input& in, std::span<const std::uint8_t> bytes);

// Sets NaN and infinite samples of a float or double frame to 0; returns how many there were.
std::int64_t clean_non_finite(AVFrame* f);

// The sample format, rate and layout a resampler was set up for.
struct FrameFormat {
    int format = -1;
    int rate = 0;
    AVChannelLayout layout{};
    bool same(const AVFrame* f, int rate_of_frame) const {
        return f->format == format && rate_of_frame == rate && av_channel_layout_compare(&f->ch_layout, &layout) == 0;
    }
};

}  // namespace snx::audio::detail
