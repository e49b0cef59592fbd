// Block decoding (see audio_stream.h). The loop is decode_audio's, turned inside out: the
// demuxer and decoder advance only as far as the caller's reads need.
#include "audio/audio_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/decode_internal.h"
#include "audio/ffmpeg_util.h"
#include "core/errors.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace snx::audio {

using namespace detail;

// State of one open stream: the input, the chosen audio stream, the decoder, a resampler rebuilt
// whenever the frame format changes, and a per-channel queue of converted frames. read() calls
// fill(), which runs the demuxer and decoder only until the queue holds what was asked, so memory
// grows with the block size rather than the file length.
struct AudioStream::Impl {
    Input in;
    int want_rate = 0;
    int want_channels = 0;
    int stream_index = -1;
    AVStream* stream = nullptr;
    std::unique_ptr<AVCodecContext, CodecDeleter> dec;
    std::unique_ptr<AVPacket, PacketDeleter> pkt;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<SwrContext, SwrDeleter> swr;
    FrameFormat current;
    int out_rate = 0;
    int conv_channels = 0;  // what the resampler gives (before a mono source is doubled)
    int source_bits = 0;
    std::int64_t non_finite = 0;
    std::int64_t frames_decoded = 0;   // source frames
    std::int64_t produced = 0;         // output frames converted so far
    // Most output frames to keep. setup() may lower it from an AAC stream's duration; commit()
    // trims at it and full() ends decoding once it is reached.
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t position = 0;         // output frames handed out
    // Most recent FFmpeg error from reading or decoding. It is not thrown at once; fill() reports
    // it only if the whole input yields no decoded frame.
    int last_error = 0;
    bool demux_done = false;           // av_read_frame reached the end
    bool flushed = false;              // decoder and resampler drained
    // Converted frames not handed out yet, one vector per resampler channel, from `head`.
    std::vector<std::vector<float>> fifo;
    // Index of the first unread frame, shared by every queue vector, since all of them always have
    // the same length.
    std::size_t head = 0;
    // Per-channel write pointers handed to swr_convert, rebuilt by each reserve(); they point into
    // the queue vectors and are only valid until the next resize.
    std::vector<float*> slots;

    // The copied layout can own allocated channel data, so it is released here.
    ~Impl() { av_channel_layout_uninit(&current.layout); }

    // Channel 0 stands for all channels because every vector is resized together; before setup()
    // the queue is empty and this is 0.
    std::int64_t buffered() const { return fifo.empty() ? 0 : std::int64_t(fifo[0].size() - head); }

    // Read frames are erased only once they make up at least half of a vector, which keeps
    // compaction amortised. For example, with a size of 1000 and head at 600, frames 0 to 599 are
    // erased and head becomes 0. Then each vector grows by n, and its slot points at the new tail.
    float** reserve(int n) {
        if (head > 0 && head >= fifo[0].size() / 2) {
            for (auto& f : fifo) f.erase(f.begin(), f.begin() + std::ptrdiff_t(head));
            head = 0;
        }
        for (std::size_t c = 0; c < fifo.size(); ++c) {
            const std::size_t at = fifo[c].size();
            fifo[c].resize(at + std::size_t(n));
            slots[c] = fifo[c].data() + at;
        }
        return slots.data();
    }
    // Shrinks the reserved tail to what is kept. For example, with asked 1024, got 900 and 500
    // frames left before the limit, keep is 500 and each vector loses 524 of its reserved frames.
    void commit(int asked, int got) {
        // Frames past the limit (the end of an AAC stream's own duration) are dropped.
        const std::int64_t keep = std::max<std::int64_t>(0, std::min<std::int64_t>(got, limit - produced));
        produced += keep;
        for (auto& f : fifo) f.resize(f.size() - std::size_t(asked) + std::size_t(keep));
    }
    bool full() const { return produced >= limit; }

    // Flushes the resampler's delayed output by converting with no input. The loop repeats while
    // the resampler still reports pending frames and stops on zero or an error.
    void drain() {
        if (!swr) return;
        for (;;) {
            const int n = swr_get_out_samples(swr.get(), 0);
            if (n <= 0) break;
            const int got = swr_convert(swr.get(), reinterpret_cast<std::uint8_t**>(reserve(n)), n, nullptr, 0);
            commit(n, std::max(got, 0));
            if (got <= 0) break;
        }
    }

    // Runs for the first frame and whenever the format, layout or rate changes. The old resampler
    // is drained first, so its buffered tail reaches the queue before it is replaced.
    void setup(const AVFrame* f, int rate) {
        drain();
        AVChannelLayout in_layout{};
        if (f->ch_layout.nb_channels <= 0 || f->ch_layout.nb_channels > 64)
            fail(in.name, "a decoded frame has an invalid channel layout");
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in_layout, f->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&in_layout, &f->ch_layout);
        // The output rate and channel count are fixed by the first frame. Later format changes
        // keep them, so the queue's channel count never changes.
        if (conv_channels == 0) {
            out_rate = want_rate > 0 ? want_rate : rate;
            // With two channels requested, a source of more than two channels is mixed to 2.
            // Otherwise the source count stays, and a mono source stays one channel here; read()
            // doubles it.
            conv_channels = (want_channels == 2 && in_layout.nb_channels > 2) ? 2 : in_layout.nb_channels;
            fifo.assign(std::size_t(conv_channels), {});
            slots.assign(std::size_t(conv_channels), nullptr);
            // AAC in MP4/M4A ends with encoder padding that the stream's duration excludes.
            // A damaged header's duration that comes to no frame at all is ignored, as the
            // whole-file decoder ignores it.
            if (stream->codecpar->codec_id == AV_CODEC_ID_AAC && stream->duration != AV_NOPTS_VALUE &&
                stream->duration > 0) {
                // For example, a duration of 441000 in a 1/44100 time base, resampled to 48000 Hz,
                // gives a limit of 480000 frames.
                const std::int64_t frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, out_rate});
                if (frames > 0) limit = frames;
            }
        }
        AVChannelLayout out_layout{};
        // With equal counts the source layout is kept, so nothing is remixed. Otherwise the
        // default layout for conv_channels makes swr mix down.
        if (conv_channels == in_layout.nb_channels)
            av_channel_layout_copy(&out_layout, &in_layout);
        else
            av_channel_layout_default(&out_layout, conv_channels);
        SwrContext* s = nullptr;
        int e = swr_alloc_set_opts2(&s, &out_layout, AV_SAMPLE_FMT_FLTP, out_rate, &in_layout,
                                    static_cast<AVSampleFormat>(f->format), rate, 0, nullptr);
        av_channel_layout_uninit(&out_layout);
        if (e >= 0 && s) e = swr_init(s);
        if (e < 0) {
            swr_free(&s);
            av_channel_layout_uninit(&in_layout);
            fail(in.name, "its sample format cannot be converted", e);
        }
        swr.reset(s);
        av_channel_layout_uninit(&in_layout);
        // Remembers what this resampler was built for, so consume() can detect a change through
        // current.same().
        av_channel_layout_uninit(&current.layout);
        av_channel_layout_copy(&current.layout, &f->ch_layout);
        current.format = f->format;
        current.rate = rate;
    }

    void consume(AVFrame* f) {
        if (f->nb_samples <= 0) return;
        non_finite += clean_non_finite(f);
        // Frames that carry no rate fall back to the decoder's rate.
        const int rate = f->sample_rate > 0 ? f->sample_rate : dec->sample_rate;
        if (rate < kMinSourceRate || rate > kMaxSourceRate)
            fail(in.name, "its sample rate of " + std::to_string(rate) + " Hz is not supported");
        if (!swr || !current.same(f, rate)) setup(f, rate);
        // An upper bound on the output for this input plus the resampler's delay; exactly this
        // much is reserved, and commit() gives back the unused part.
        const int n = swr_get_out_samples(swr.get(), f->nb_samples);
        if (n < 0) fail(in.name, "resampling failed", n);
        // Caps one conversion at 2^28 floats (1 GiB).
        if (std::int64_t(n) * conv_channels > (std::int64_t{1} << 28))
            throw AudioTooLargeError("A block of \"" + in.name + "\" is too large to decode");
        const int got = swr_convert(swr.get(), reinterpret_cast<std::uint8_t**>(reserve(n)), n,
                                    const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
        if (got < 0) fail(in.name, "resampling failed", got);
        // Counts source frames even when the limit drops their output, so a fully trimmed stream
        // still counts as decoded.
        frames_decoded += f->nb_samples;
        commit(n, got);
    }

    // Pulls every frame the decoder has ready. EAGAIN means it needs another packet; errors are
    // recorded in last_error, and the stream goes on.
    void receive() {
        for (;;) {
            const int e = avcodec_receive_frame(dec.get(), frame.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) {
                last_error = e;
                return;
            }
            consume(frame.get());
            av_frame_unref(frame.get());
            // Frames still inside the decoder are left there once the limit is reached.
            if (full()) return;
        }
    }

    // Decodes until `want` frames are buffered or the input ends.
    void fill(std::int64_t want) {
        while (!flushed && buffered() < want) {
            // Reaching the limit ends the stream just like the end of the input: nothing more is
            // read.
            if (full()) {
                flushed = true;
                break;
            }
            if (!demux_done) {
                const int r = av_read_frame(in.fmt, pkt.get());
                if (r < 0) {
                    // End of file, or a read error (truncated file): keep what was decoded.
                    if (r != AVERROR_EOF) last_error = r;
                    demux_done = true;
                    continue;
                }
                // Packets of other streams are dropped unread; the constructor also marks those
                // streams AVDISCARD_ALL.
                if (pkt->stream_index == stream_index) {
                    const int e = avcodec_send_packet(dec.get(), pkt.get());
                    if (e < 0 && e != AVERROR(EAGAIN)) last_error = e;  // a damaged packet is skipped
                    receive();
                }
                av_packet_unref(pkt.get());
                continue;
            }
            // A null packet puts the decoder into draining mode. The resampler's tail is then
            // flushed unless the limit has already been met.
            avcodec_send_packet(dec.get(), nullptr);
            receive();
            if (!full()) drain();
            flushed = true;
        }
        // The failures are raised only at the end. Here nothing was decoded, and the last recorded
        // error is named if there was one.
        if (flushed && frames_decoded == 0) {
            if (last_error != 0) fail(in.name, "no audio could be decoded", last_error);
            fail(in.name, "it contains no audio samples");
        }
        // Source frames were decoded, but resampling gave no output frame.
        if (flushed && produced == 0)
            fail(in.name, "its " + std::to_string(frames_decoded) + " samples are too few to resample to " +
                              std::to_string(out_rate) + " Hz");
    }
};

// Validates the requested rate and channel count, opens the file, picks the best audio stream and
// opens its decoder. No audio is decoded until the first read(), channels() or sample_rate().
AudioStream::AudioStream(const std::filesystem::path& file, int sample_rate, int channels) : d_(new Impl) {
    if (sample_rate < 0 || sample_rate > kMaxSourceRate)
        throw InvalidInputError("Unsupported output sample rate " + std::to_string(sample_rate));
    if (channels < 0 || channels > 2)
        throw InvalidInputError("Unsupported output channel count " + std::to_string(channels));
    Impl& d = *d_;
    d.want_rate = sample_rate;
    d.want_channels = channels;
    d.in.name = file.string();
    open_file(d.in, file);
    int r = avformat_find_stream_info(d.in.fmt, nullptr);
    if (r < 0) fail(d.in.name, "the stream information could not be read", r);
    const AVCodec* codec = nullptr;
    d.stream_index = av_find_best_stream(d.in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (d.stream_index < 0 || !codec) {
        if (d.stream_index == AVERROR_DECODER_NOT_FOUND) fail(d.in.name, "its audio codec is not supported");
        fail(d.in.name, "it contains no audio stream");
    }
    d.stream = d.in.fmt->streams[d.stream_index];
    for (unsigned i = 0; i < d.in.fmt->nb_streams; ++i)
        if (int(i) != d.stream_index) d.in.fmt->streams[i]->discard = AVDISCARD_ALL;
    d.dec.reset(avcodec_alloc_context3(codec));
    if (!d.dec) throw std::bad_alloc();
    r = avcodec_parameters_to_context(d.dec.get(), d.stream->codecpar);
    if (r < 0) fail(d.in.name, "the audio stream parameters are invalid", r);
    // Lets the decoder interpret packet timestamps in the stream's time base.
    d.dec->pkt_timebase = d.stream->time_base;
    r = avcodec_open2(d.dec.get(), codec, nullptr);
    if (r < 0) fail(d.in.name, std::string("the ") + codec->name + " decoder could not be opened", r);
    int src_channels = d.dec->ch_layout.nb_channels;
    if (src_channels <= 0) src_channels = d.stream->codecpar->ch_layout.nb_channels;
    if (src_channels > 64) fail(d.in.name, "it declares " + std::to_string(src_channels) + " channels");
    // The raw sample depth comes first, then the codec's fixed depth (for PCM). Float PCM is
    // reported as 32.
    d.source_bits = d.stream->codecpar->bits_per_raw_sample;
    if (d.source_bits == 0) d.source_bits = av_get_bits_per_sample(d.stream->codecpar->codec_id);
    if (d.stream->codecpar->codec_id == AV_CODEC_ID_PCM_F32LE || d.stream->codecpar->codec_id == AV_CODEC_ID_PCM_F32BE)
        d.source_bits = 32;
    d.pkt.reset(av_packet_alloc());
    d.frame.reset(av_frame_alloc());
    if (!d.pkt || !d.frame) throw std::bad_alloc();
}

AudioStream::~AudioStream() = default;

// dst must hold channels() pointers, each with room for `frames` floats. Fewer frames come back
// only when the input ends, and 0 after that.
std::int64_t AudioStream::read(float* const* dst, std::int64_t frames) {
    Impl& d = *d_;
    if (frames <= 0) return 0;
    d.fill(frames);
    const std::int64_t n = std::min(frames, d.buffered());
    if (n <= 0) return 0;
    const int out = channels();
    for (int c = 0; c < out; ++c) {
        // When two channels are requested from a mono source, c = 1 gets min(1, 0) = 0, so both
        // outputs copy the same queue.
        const auto& src = d.fifo[std::size_t(std::min(c, d.conv_channels - 1))];  // mono: both channels
        std::memcpy(dst[c], src.data() + d.head, std::size_t(n) * sizeof(float));
    }
    d.head += std::size_t(n);
    d.position += n;
    return n;
}

// This is not const: before the first frame is decoded, the channel count is unknown, so it
// decodes one frame and can throw as read() does.
int AudioStream::channels() {
    if (d_->conv_channels == 0) d_->fill(1);
    return d_->want_channels == 2 ? 2 : d_->conv_channels;
}
int AudioStream::sample_rate() {
    if (d_->conv_channels == 0) d_->fill(1);
    return d_->out_rate;
}
int AudioStream::source_bits() const { return d_->source_bits; }
std::int64_t AudioStream::non_finite_samples() const { return d_->non_finite; }
std::int64_t AudioStream::position() const { return d_->position; }
const std::string& AudioStream::name() const { return d_->in.name; }

// Reads the whole file in 65536-frame blocks through one reused buffer. The silence test runs only
// while scan.silent is still set and stops at the first nonzero sample.
StreamScan scan_audio(const std::filesystem::path& file, int sample_rate, int channels) {
    AudioStream s(file, sample_rate, channels);
    constexpr std::int64_t kBlock = 1 << 16;
    // This first call decodes the first frame, so the buffer is sized for the real output channel
    // count.
    const auto count = static_cast<std::size_t>(s.channels());
    std::vector<float> buf(std::size_t(kBlock) * count);
    std::vector<float*> ptrs(count);
    for (std::size_t c = 0; c < count; ++c) ptrs[c] = buf.data() + c * std::size_t(kBlock);
    StreamScan scan;
    for (;;) {
        const std::int64_t n = s.read(ptrs.data(), kBlock);
        if (n <= 0) break;
        scan.frames += n;
        for (int c = 0; c < s.channels() && scan.silent; ++c)
            scan.silent = std::all_of(ptrs[std::size_t(c)], ptrs[std::size_t(c)] + n, [](float v) { return v == 0.0f; });
    }
    scan.channels = s.channels();
    scan.sample_rate = s.sample_rate();
    scan.non_finite_samples = s.non_finite_samples();
    return scan;
}

}  // namespace snx::audio
