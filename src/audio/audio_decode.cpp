/*
 * Decodes an audio file or an in-memory byte span with FFmpeg into channel-major float samples.
 * Both entry points fill an Input, through a file-only I/O context or through read and seek
 * callbacks over the bytes, and forbid the demuxer any nested open; decode_input then picks the
 * best audio stream, decodes its packets, zeroes non-finite samples and resamples each frame to
 * planar float at the requested rate into a Sink that applies the offset, the length limit and a
 * memory cap. After decoding, channels are averaged to mono or duplicated to stereo as asked.
 * Every failure becomes an exception whose message carries FFmpeg's error text and its last log
 * line; header_duration_seconds reads only the headers.
 */
#include "audio/audio_decode.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <sys/mman.h>

#include "core/errors.h"
#include "audio/decode_internal.h"
#include "audio/ffmpeg_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace snx::audio {

namespace fs = std::filesystem;

// Requests of at least 4 MiB are rounded up to a multiple of 2 MiB and aligned to 2 MiB so the
// kernel may back them with huge pages; smaller ones use malloc. Both kinds are released with
// free.
template <class T>
void* SampleAllocator<T>::allocate_bytes(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    void* p = nullptr;
    if (bytes >= 2 * kHuge) {
        // aligned_alloc needs a size that is a multiple of the alignment: 5 MiB gives (5 + 2 - 1)
        // / 2 = 3 units, so 6 MiB is allocated.
        const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
        p = std::aligned_alloc(kHuge, rounded);
        if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
    } else {
        // A zero-byte request asks for one byte, so a null return can only mean the allocation
        // failed.
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

template <class T>
void SampleAllocator<T>::free_bytes(void* p) noexcept {
    std::free(p);
}

// The float instantiation is the one this file provides.
template struct SampleAllocator<float>;

bool DecodedAudio::is_silent() const {
    // Only exact zeros count as silence; an empty buffer also counts as silent, since all_of is
    // true on an empty range.
    return std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
}

namespace detail {

// ---- in-memory input --------------------------------------------------------------------


int memory_read(void* opaque, std::uint8_t* buf, int n) {
    // Copies up to n bytes from the current position and advances it; at the end it returns
    // AVERROR_EOF, not 0. With size 100, pos 90 and n 64 it returns 10.
    auto* r = static_cast<MemoryReader*>(opaque);
    const std::int64_t left = r->size - r->pos;
    if (left <= 0) return AVERROR_EOF;
    const int count = static_cast<int>(std::min<std::int64_t>(left, n));
    std::memcpy(buf, r->data + r->pos, static_cast<std::size_t>(count));
    r->pos += count;
    return count;
}

std::int64_t memory_seek(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    // AVSEEK_SIZE asks only for the total size and leaves the position unchanged; the AVSEEK_FORCE
    // bit is stripped before the origin is read.
    if (whence & AVSEEK_SIZE) return r->size;
    whence &= ~AVSEEK_FORCE;
    std::int64_t target;
    switch (whence) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = r->pos + offset; break;
        case SEEK_END: target = r->size + offset; break;
        default: return AVERROR(EINVAL);
    }
    // A target past either end is rejected; seeking exactly to the size is allowed, and the next
    // read then returns end of file.
    if (target < 0 || target > r->size) return AVERROR(EINVAL);
    r->pos = target;
    return target;
}


// ---- an open input ----------------------------------------------------------------------


// Inputs are read through an I/O context we open ourselves, and the demuxer may not open
// anything else: a playlist or concatenation file (HLS, DASH, concat) named like an audio
// file must not make the decoder read other local files or network addresses.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    // Installed as the format context's io_open, so every nested open the demuxer tries fails with
    // EPERM.
    return AVERROR(EPERM);
}



// The message always names the input; the FFmpeg error text is added only for a nonzero code, and
// the last captured log line only when there is one.
[[noreturn]] void fail(const std::string& name, const std::string& what, int err) {
    std::string msg = "Could not decode \"" + name + "\": " + what;
    if (err != 0) msg += " (" + ffmpeg::error_text(err) + ")";
    const std::string detail = ffmpeg::last_log_line();
    if (!detail.empty()) msg += " [" + detail + "]";
    throw AudioDecodeError(msg);
}

void open_file(Input& in, const fs::path& file) {
    std::error_code ec;
    // A missing file throws its own error type, separate from the decode errors raised through
    // fail.
    if (!fs::exists(file, ec)) throw FileMissingError("No such file: \"" + file.string() + "\"");
    if (fs::is_directory(file, ec)) fail(in.name, "it is a folder, not an audio file");
    // The log line is cleared before each open so that fail reports a line from this input, not
    // from an earlier one.
    ffmpeg::install_log_capture();
    ffmpeg::clear_log_line();
    // "file:" keeps names with a colon (or that look like URLs) plain local paths.
    AVDictionary* opts = nullptr;
    // The protocol whitelist lets avio_open2 use only the file protocol.
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    AVIOContext* pb = nullptr;
    int r = avio_open2(&pb, ("file:" + file.string()).c_str(), AVIO_FLAG_READ, nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) fail(in.name, "the file cannot be read", r);
    // in.file_io owns the I/O context; AVFMT_FLAG_CUSTOM_IO tells libavformat not to close it when
    // the format context is closed.
    in.file_io.reset(pb);
    in.fmt = avformat_alloc_context();
    if (!in.fmt) throw std::bad_alloc();
    in.fmt->pb = pb;
    in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    in.fmt->io_open = refuse_nested_open;
    // The path is passed only as the name used for probing; all reading goes through pb.
    r = avformat_open_input(&in.fmt, file.c_str(), nullptr, nullptr);
    if (r < 0) {
        in.fmt = nullptr;  // freed by avformat_open_input on failure
        fail(in.name, "the file type is not recognised or the file is unreadable", r);
    }
}

void open_memory(Input& in, std::span<const std::uint8_t> bytes) {
    ffmpeg::install_log_capture();
    ffmpeg::clear_log_line();
    // Empty data is rejected before anything is allocated; the reader keeps a pointer into
    // `bytes`, which must stay valid for as long as in is used.
    if (bytes.empty()) fail(in.name, "the data is empty");
    in.reader = {bytes.data(), static_cast<std::int64_t>(bytes.size()), 0};
    constexpr int kBuf = 1 << 16;
    // The 64 KiB buffer comes from av_malloc because the I/O context takes it over; if the context
    // cannot be made, the buffer is freed here by hand.
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kBuf));
    if (!buf) throw std::bad_alloc();
    in.io.reset(avio_alloc_context(buf, kBuf, 0, &in.reader, memory_read, nullptr, memory_seek));
    if (!in.io) {
        av_free(buf);
        throw std::bad_alloc();
    }
    in.fmt = avformat_alloc_context();
    if (!in.fmt) throw std::bad_alloc();
    in.fmt->pb = in.io.get();
    in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    in.fmt->io_open = refuse_nested_open;
    int r = avformat_open_input(&in.fmt, nullptr, nullptr, nullptr);
    if (r < 0) {
        in.fmt = nullptr;  // freed by avformat_open_input on failure
        fail(in.name, "the data is not in a recognised audio format", r);
    }
}


}  // namespace detail

namespace {

using namespace detail;

// Collects converted output in one channel-major buffer (channel c at c * stride), so that
// the resampler writes straight into place and the result needs no further copy. Applies
// the start offset and the length limit.
class Sink {
public:
    // name_ is a reference, so the string passed in, in.name, must outlive the Sink.
    Sink(int channels, std::int64_t skip, std::int64_t limit, std::int64_t max_frames, const std::string& name)
        : channels_(channels), skip_(skip), limit_(limit), max_frames_(max_frames), name_(name),
          ptrs_(static_cast<std::size_t>(channels)) {}

    void reserve(std::int64_t frames) {
        // The reservation is capped by the limit, the memory cap and 2^27 frames, so a header that
        // claims a huge duration cannot preallocate a huge buffer.
        frames = std::min<std::int64_t>({frames, limit_, max_frames_, std::int64_t{1} << 27});
        if (frames > stride_) grow(frames);
    }

    // Where the next `n` frames go, one pointer per channel.
    float** slots(std::int64_t n) {
        // Growth goes to the largest of what is needed, twice the stride and 65536 frames, so
        // repeated small blocks cost amortised constant copying; the pointers are recomputed on
        // every call because grow moves the buffer and changes the stride.
        if (kept_ + n > stride_) grow(std::max({kept_ + n, 2 * stride_, std::int64_t{1} << 16}));
        for (int c = 0; c < channels_; ++c) ptrs_[std::size_t(c)] = buf_.data() + c * stride_ + kept_;
        return ptrs_.data();
    }

    // `n` frames were written at slots(): drop what falls before the offset or after the limit.
    void commit(std::int64_t n) {
        // The offset is taken from the start of the newly written block and the rest is shifted
        // down: with 1000 frames still to skip and n = 1024, 1000 are dropped and 24 are moved to
        // position kept_.
        if (skip_ > 0 && n > 0) {
            const std::int64_t drop = std::min(skip_, n);
            skip_ -= drop;
            n -= drop;
            if (n > 0)
                for (int c = 0; c < channels_; ++c) {
                    float* p = buf_.data() + c * stride_ + kept_;
                    std::memmove(p, p + drop, std::size_t(n) * sizeof(float));
                }
        }
        // Frames past the limit are written but not counted: with kept_ 990, limit 1000 and 24 new
        // frames, only 10 are kept. The memory cap is checked after counting.
        kept_ += std::max<std::int64_t>(0, std::min(n, limit_ - kept_));
        if (kept_ > max_frames_)
            throw AudioTooLargeError("The audio of \"" + name_ + "\" is too long to be held in memory");
    }

    std::int64_t kept() const { return kept_; }
    bool full() const { return kept_ >= limit_; }
    // truncate can only shorten the kept length, never lengthen it.
    void truncate(std::int64_t frames) { kept_ = std::min(kept_, frames); }

    // The kept frames, channel-major and contiguous (compacted in place).
    SampleBuffer take() {
        // Channel 0 is already in place; channel c moves from c * stride to c * kept, which never
        // lies after its source, so walking upward from channel 1 with memmove does not overwrite
        // frames still to be moved.
        for (int c = 1; c < channels_; ++c)
            std::memmove(buf_.data() + c * kept_, buf_.data() + c * stride_, std::size_t(kept_) * sizeof(float));
        buf_.resize(std::size_t(channels_) * std::size_t(kept_));
        stride_ = kept_;
        return std::move(buf_);
    }

private:
    // The kept frames of each channel are copied to their new place at the new stride; the old
    // buffer is swapped out and freed.
    void grow(std::int64_t stride) {
        SampleBuffer bigger(std::size_t(channels_) * std::size_t(stride));
        for (int c = 0; c < channels_; ++c)
            std::copy_n(buf_.data() + c * stride_, kept_, bigger.data() + c * stride);
        buf_.swap(bigger);
        stride_ = stride;
    }

    int channels_;
    std::int64_t skip_, limit_, max_frames_;
    const std::string& name_;
    SampleBuffer buf_;
    std::int64_t stride_ = 0;
    std::int64_t kept_ = 0;
    std::vector<float*> ptrs_;
};

}  // namespace

namespace detail {

// Sets NaN and infinite samples of a float frame to 0; returns how many there were.
template <class T>
std::int64_t zero_non_finite(T* p, std::size_t n) {
    std::int64_t bad = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) {
            p[i] = T(0);
            ++bad;
        }
    return bad;
}

std::int64_t clean_non_finite(AVFrame* f) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    // Only float and double formats can hold NaN or infinity; integer formats return 0 at once.
    const bool is_float = fmt == AV_SAMPLE_FMT_FLT || fmt == AV_SAMPLE_FMT_FLTP;
    const bool is_double = fmt == AV_SAMPLE_FMT_DBL || fmt == AV_SAMPLE_FMT_DBLP;
    if (!is_float && !is_double) return 0;
    const int channels = f->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(fmt);
    const int planes = planar ? channels : 1;
    // A planar frame has one plane per channel of nb_samples values; an interleaved frame has one
    // plane of nb_samples times channels values.
    const std::size_t per_plane = static_cast<std::size_t>(f->nb_samples) * (planar ? 1 : channels);
    // a quick look first: nearly every frame is clean and stays untouched
    std::int64_t found = 0;
    for (int p = 0; p < planes && found == 0; ++p) {
        if (is_float) {
            const float* d = reinterpret_cast<const float*>(f->extended_data[p]);
            found = std::any_of(d, d + per_plane, [](float x) { return !std::isfinite(x); });
        } else {
            const double* d = reinterpret_cast<const double*>(f->extended_data[p]);
            found = std::any_of(d, d + per_plane, [](double x) { return !std::isfinite(x); });
        }
    }
    if (found == 0) return 0;
    // The frame's buffers may be shared with the decoder, so they are made writable before any
    // sample is changed.
    if (av_frame_make_writable(f) < 0) throw std::bad_alloc();
    std::int64_t bad = 0;
    for (int p = 0; p < planes; ++p)
        bad += is_float ? zero_non_finite(reinterpret_cast<float*>(f->extended_data[p]), per_plane)
                        : zero_non_finite(reinterpret_cast<double*>(f->extended_data[p]), per_plane);
    return bad;
}


}  // namespace detail

namespace {

using namespace detail;

DecodedAudio decode_input(Input& in, const DecodeOptions& opt) {
    // A rate or channel count of 0 keeps the source value; a mono or stereo request is applied
    // after decoding.
    if (opt.sample_rate < 0 || opt.sample_rate > 1'536'000)
        throw InvalidInputError("Unsupported output sample rate " + std::to_string(opt.sample_rate));
    if (opt.channels < 0 || opt.channels > 2)
        throw InvalidInputError("Unsupported output channel count " + std::to_string(opt.channels));

    int r = avformat_find_stream_info(in.fmt, nullptr);
    if (r < 0) fail(in.name, "the stream information could not be read", r);

    const AVCodec* codec = nullptr;
    // A stream whose decoder is missing is reported differently from a file with no audio stream
    // at all.
    const int index = av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || !codec) {
        if (index == AVERROR_DECODER_NOT_FOUND) fail(in.name, "its audio codec is not supported");
        fail(in.name, "it contains no audio stream");
    }
    AVStream* stream = in.fmt->streams[index];
    // Other streams are discarded so the demuxer drops their packets; the stream index is still
    // checked in the read loop.
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
        if (int(i) != index) in.fmt->streams[i]->discard = AVDISCARD_ALL;

    std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
    if (!dec) throw std::bad_alloc();
    r = avcodec_parameters_to_context(dec.get(), stream->codecpar);
    if (r < 0) fail(in.name, "the audio stream parameters are invalid", r);
    dec->pkt_timebase = stream->time_base;
    r = avcodec_open2(dec.get(), codec, nullptr);
    if (r < 0) fail(in.name, std::string("the ") + codec->name + " decoder could not be opened", r);

    // When the decoder leaves the channel count unset, the stream parameters supply it; more than
    // 64 channels is refused.
    int src_channels = dec->ch_layout.nb_channels;
    if (src_channels <= 0) src_channels = stream->codecpar->ch_layout.nb_channels;
    if (src_channels > 64) fail(in.name, "it declares " + std::to_string(src_channels) + " channels");

    DecodedAudio out;
    // The bit depth falls back to the codec's nominal bits per sample, and float PCM is reported
    // as 32 bits.
    out.source_bits = stream->codecpar->bits_per_raw_sample;
    if (out.source_bits == 0) out.source_bits = av_get_bits_per_sample(stream->codecpar->codec_id);
    if (stream->codecpar->codec_id == AV_CODEC_ID_PCM_F32LE ||
        stream->codecpar->codec_id == AV_CODEC_ID_PCM_F32BE)
        out.source_bits = 32;

    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!pkt || !frame) throw std::bad_alloc();

    std::unique_ptr<SwrContext, SwrDeleter> swr;
    FrameFormat current;
    int out_rate = 0;
    int out_channels = 0;
    std::unique_ptr<Sink> sink;
    std::int64_t frames_decoded = 0;
    // The most recent error is kept so that a file from which nothing decodes can report its
    // cause.
    int last_error = 0;
    std::int64_t bad_packets = 0;

    // Flushes the samples the resampler still holds into the sink; it runs before the resampler is
    // replaced and at the end of the stream.
    auto drain = [&] {
        if (!swr) return;
        for (;;) {
            const int n = swr_get_out_samples(swr.get(), 0);
            if (n <= 0) break;
            const int got = swr_convert(swr.get(), reinterpret_cast<std::uint8_t**>(sink->slots(n)), n, nullptr, 0);
            if (got <= 0) break;
            sink->commit(got);
        }
    };
    // The old resampler is drained first so its buffered output is not lost. The sink is created
    // once, on the first frame, which fixes the output rate and channel count; later format
    // changes only rebuild the resampler.
    auto setup = [&](const AVFrame* f, int rate) {
        drain();
        AVChannelLayout in_layout{};
        if (f->ch_layout.nb_channels <= 0 || f->ch_layout.nb_channels > 64)
            fail(in.name, "a decoded frame has an invalid channel layout");
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in_layout, f->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&in_layout, &f->ch_layout);
        if (!sink) {
            out_rate = opt.sample_rate > 0 ? opt.sample_rate : rate;
            // Mono requests are averaged by hand after decoding; stereo requests are only
            // mixed down here when the source has more than two channels.
            out_channels = (opt.channels == 2 && in_layout.nb_channels > 2) ? 2 : in_layout.nb_channels;
            // The offset and limit are counted in output frames: an offset of 1.5 s at 44100 Hz
            // skips 66150 frames.
            const std::int64_t skip = std::llround(std::max(0.0, opt.offset_seconds) * out_rate);
            const std::int64_t limit = opt.max_seconds < 0
                                           ? std::numeric_limits<std::int64_t>::max()
                                           : std::llround(opt.max_seconds * out_rate);
            sink = std::make_unique<Sink>(out_channels, skip, limit, opt.max_frames, in.name);
            // The container duration, scaled to output frames plus 4096 frames of slack minus the
            // offset, sizes the first reservation.
            if (in.fmt->duration > 0 && in.fmt->duration != AV_NOPTS_VALUE)
                sink->reserve(av_rescale(in.fmt->duration, out_rate, AV_TIME_BASE) + 4096 - skip);
        }
        AVChannelLayout out_layout{};
        // The input layout is kept when the count is unchanged; otherwise the only change is a mix
        // down to the default stereo layout.
        if (out_channels == in_layout.nb_channels)
            av_channel_layout_copy(&out_layout, &in_layout);
        else
            av_channel_layout_default(&out_layout, out_channels);
        SwrContext* s = nullptr;
        // The output is always planar float, so each channel lands in its own region of the sink.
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
        av_channel_layout_uninit(&current.layout);
        // The frame's own layout is recorded, not the default-filled one, so later frames are
        // compared against what they themselves report.
        av_channel_layout_copy(&current.layout, &f->ch_layout);
        current.format = f->format;
        current.rate = rate;
    };
    // Empty frames are skipped; non-finite samples are zeroed before resampling; a frame without a
    // rate takes the decoder's.
    auto consume = [&](AVFrame* f) {
        if (f->nb_samples <= 0) return;
        out.non_finite_samples += clean_non_finite(f);
        const int rate = f->sample_rate > 0 ? f->sample_rate : dec->sample_rate;
        // Rates outside real audio (a header claiming 1 Hz, say) would make a tiny file
        // resample into an enormous output.
        if (rate < kMinSourceRate || rate > kMaxSourceRate)
            fail(in.name, "its sample rate of " + std::to_string(rate) + " Hz is not supported");
        if (!swr || !current.same(f, rate)) setup(f, rate);
        // n is an upper bound on the output for this frame; a block above 2^28 samples is refused
        // before the sink grows for it.
        const int n = swr_get_out_samples(swr.get(), f->nb_samples);
        if (n < 0) fail(in.name, "resampling failed", n);
        if (std::int64_t(n) * out_channels > (std::int64_t{1} << 28))
            throw AudioTooLargeError("A block of \"" + in.name + "\" is too large to decode");
        const int got = swr_convert(swr.get(), reinterpret_cast<std::uint8_t**>(sink->slots(n)), n,
                                    const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
        if (got < 0) fail(in.name, "resampling failed", got);
        // frames_decoded counts source frames, not output frames.
        frames_decoded += f->nb_samples;
        sink->commit(got);
    };
    auto receive = [&] {
        for (;;) {
            int e = avcodec_receive_frame(dec.get(), frame.get());
            // EAGAIN and EOF both mean no further frame is available for now; any other error is
            // counted and ends this round.
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) {
                last_error = e;
                ++bad_packets;
                return;
            }
            consume(frame.get());
            av_frame_unref(frame.get());
            if (sink && sink->full()) return;
        }
    };

    try {
        for (;;) {
            r = av_read_frame(in.fmt, pkt.get());
            if (r < 0) {
                // End of file, or a read error (truncated file): keep what was decoded.
                if (r != AVERROR_EOF) last_error = r;
                break;
            }
            if (pkt->stream_index == index) {
                r = avcodec_send_packet(dec.get(), pkt.get());
                if (r < 0 && r != AVERROR(EAGAIN)) {
                    // A damaged packet: skip it, as players do.
                    last_error = r;
                    ++bad_packets;
                }
                receive();
            }
            av_packet_unref(pkt.get());
            // Reading stops as soon as the limit is reached, so a short excerpt does not decode
            // the whole file.
            if (sink && sink->full()) break;
        }
        if (!(sink && sink->full())) {
            // A null packet puts the decoder into draining mode so it releases its last frames;
            // then the resampler is drained too.
            avcodec_send_packet(dec.get(), nullptr);
            receive();
            if (!(sink && sink->full())) drain();
        }
    } catch (...) {
        // current.layout may own memory, so it is released before rethrowing; the other FFmpeg
        // objects are freed by their unique_ptrs.
        av_channel_layout_uninit(&current.layout);
        throw;
    }
    av_channel_layout_uninit(&current.layout);

    // Nothing decoded reports the last error when there was one, otherwise a file with no samples.
    if (!sink || frames_decoded == 0) {
        if (last_error != 0) fail(in.name, "no audio could be decoded", last_error);
        fail(in.name, "it contains no audio samples");
    }
    // A few dozen source frames can resample to none at all: no audio, not an empty result.
    if (sink->kept() == 0 && !(opt.offset_seconds > 0.0))
        fail(in.name, "its " + std::to_string(frames_decoded) + " samples are too few to resample to " +
                          std::to_string(out_rate) + " Hz");

    // AAC in MP4/M4A ends with up to one frame of encoder padding that the container's
    // duration excludes: cut the output to the stream duration.
    if (stream->codecpar->codec_id == AV_CODEC_ID_AAC && stream->duration != AV_NOPTS_VALUE &&
        stream->duration > 0 && !sink->full()) {
        // The expected length is the stream duration in output frames minus the offset: 441000
        // ticks at 1/44100 and 48000 Hz output give 480000 frames, or 432000 after a 1 s offset.
        const std::int64_t expected = av_rescale_q(stream->duration, stream->time_base, AVRational{1, out_rate}) -
                                      std::llround(std::max(0.0, opt.offset_seconds) * out_rate);
        if (expected > 0) sink->truncate(expected);
    }

    out.sample_rate = out_rate;
    out.frames = sink->kept();
    out.samples = sink->take();
    out.channels = out_channels;
    const std::size_t frames = static_cast<std::size_t>(out.frames);
    // The mean is written in place into channel 0's region: sample i is overwritten only after
    // every channel's sample i has been read, and the later samples of channel 0 are not yet
    // touched. Channels of 0.5 and 0.3 give 0.4.
    if (opt.channels == 1 && out_channels > 1) {
        // Mono is the mean of the channels.
        const float scale = 1.0f / float(out_channels);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < out_channels; ++c) sum += out.samples[std::size_t(c) * frames + i];
            out.samples[i] = sum * scale;
        }
        out.samples.resize(frames);
        out.channels = 1;
    } else if (opt.channels == 2 && out_channels == 1) {
        // Two identical full-level channels.
        out.samples.resize(2 * frames);
        // The buffer grows to two channel regions and the first region is copied into the second.
        std::copy_n(out.samples.begin(), frames, out.samples.begin() + std::ptrdiff_t(frames));
        out.channels = 2;
    }
    (void)bad_packets;
    return out;
}

}  // namespace

using namespace detail;

DecodedAudio decode_audio(const fs::path& file, const DecodeOptions& options) {
    Input in;
    in.name = file.string();
    open_file(in, file);
    return decode_input(in, options);
}

// The byte span is read during this call only; it must stay valid until the call returns.
DecodedAudio decode_audio_memory(std::span<const std::uint8_t> bytes, const DecodeOptions& options,
                                 const std::string& name) {
    Input in;
    in.name = name;
    open_memory(in, bytes);
    return decode_input(in, options);
}

std::optional<double> header_duration_seconds(const fs::path& file) {
    Input in;
    in.name = file.string();
    open_file(in, file);
    int r = avformat_find_stream_info(in.fmt, nullptr);
    if (r < 0) fail(in.name, "the stream information could not be read", r);
    const int index = av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) fail(in.name, "it contains no audio stream");
    const AVStream* st = in.fmt->streams[index];
    // The stream duration in its own time base is preferred: 441000 ticks at 1/44100 give 10.0 s.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return double(st->duration) * av_q2d(st->time_base);
    // The container duration is in AV_TIME_BASE units; when neither duration is known, no value is
    // returned rather than an error.
    if (in.fmt->duration != AV_NOPTS_VALUE && in.fmt->duration > 0)
        return double(in.fmt->duration) / AV_TIME_BASE;
    return std::nullopt;
}

}  // namespace snx::audio
