/*
 * Writes audio files: WAV through libsndfile, either a whole buffer to disk or to a byte vector,
 * or block by block with WavBlockWriter, and FLAC, MP3 or any named FFmpeg container and encoder
 * through AudioFileEncoder. The encoder takes planar float blocks, converts them with swresample
 * to the codec's sample format and rate, queues them in an audio FIFO and feeds the codec frames
 * of its required size, sending each packet to the muxer. finish() must be called once after the
 * last write: it drains the resampler and codec, writes the trailer and commits the temp file.
 * convert_wav streams an existing WAV through AudioStream into such an encoder, and save_format
 * removes the WAV after a successful conversion.
 */
#include "audio/audio_write.h"

#include <sndfile.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "core/constants.h"
#include "core/errors.h"
#include "audio/audio_stream.h"
#include "audio/ffmpeg_util.h"
#include "audio/pending_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace snx::audio {

namespace fs = std::filesystem;

namespace {

// Runs first in every WAV writer, so an unknown name throws InvalidInputError before any output is
// prepared.
int subtype_format(std::string_view subtype) {
    if (subtype == "PCM_U8") return SF_FORMAT_PCM_U8;
    if (subtype == "PCM_16") return SF_FORMAT_PCM_16;
    if (subtype == "PCM_24") return SF_FORMAT_PCM_24;
    if (subtype == "PCM_32") return SF_FORMAT_PCM_32;
    if (subtype == "FLOAT") return SF_FORMAT_FLOAT;
    if (subtype == "DOUBLE") return SF_FORMAT_DOUBLE;
    throw InvalidInputError("Unknown WAV sample encoding \"" + std::string(subtype) + "\"");
}

// Used only to estimate the data size for the RF64 choice; FLOAT and PCM_32 both fall to the
// default of 4 bytes.
int subtype_bytes(int sf_subtype) {
    switch (sf_subtype) {
        case SF_FORMAT_PCM_U8: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 4;
    }
}

// A null data pointer passes when frames is 0, which lets WavBlockWriter check only the channel
// count and rate.
void check_view(const InterleavedView& v, int rate, const std::string& name) {
    if (v.channels <= 0 || v.channels > 1024 || v.frames < 0 || (v.frames > 0 && !v.data))
        throw AudioWriteError("Could not write \"" + name + "\": invalid sample buffer");
    if (rate <= 0) throw AudioWriteError("Could not write \"" + name + "\": invalid sample rate");
}

// Writes the samples to an open SNDFILE in blocks; NaN becomes 0 for PCM encodings, where
// the integer conversion of NaN is undefined.
bool write_samples(SNDFILE* sf, const InterleavedView& v, bool pcm) {
    // 32768 frames per call, so `clean` never holds more than one block's samples.
    constexpr std::int64_t kBlock = 1 << 15;
    std::vector<float> clean;
    for (std::int64_t off = 0; off < v.frames; off += kBlock) {
        const std::int64_t n = std::min(kBlock, v.frames - off);
        const float* p = v.data + off * v.channels;
        const std::size_t count = static_cast<std::size_t>(n * v.channels);
        // Only blocks that hold a NaN are copied; others are passed straight from the caller's
        // buffer. Infinities are left to libsndfile's clipping.
        if (pcm && std::any_of(p, p + count, [](float x) { return std::isnan(x); })) {
            clean.assign(p, p + count);
            for (auto& x : clean)
                if (std::isnan(x)) x = 0.0f;
            p = clean.data();
        }
        // sf_writef_float counts frames, not samples; a short count is treated as failure and the
        // caller reads the message with sf_strerror.
        if (sf_writef_float(sf, p, n) != n) return false;
    }
    return true;
}

// Switches to RF64 when the data would pass 4e9 bytes, beyond plain WAV's 32-bit size fields.
// Example: two FLOAT channels at 4 bytes need more than 500 million frames, about 3.15 hours at
// 44100 Hz.
SF_INFO make_info(const InterleavedView& v, int rate, int sf_subtype, bool allow_rf64) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = v.channels;
    // Computed in double so frames times channels times bytes cannot overflow.
    const double bytes = double(v.frames) * v.channels * subtype_bytes(sf_subtype);
    const bool big = allow_rf64 && bytes > 4.0e9;
    info.format = (big ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | sf_subtype;
    return info;
}

void configure(SNDFILE* sf, int sf_subtype) {
    // Integer subtypes get clipping, so out-of-range floats are clamped instead of wrapping when
    // converted.
    if (sf_subtype != SF_FORMAT_FLOAT && sf_subtype != SF_FORMAT_DOUBLE) {
        sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    } else {
        // libsndfile adds a PEAK chunk to float files, stamped with the time of writing in
        // seconds: without it the same samples always give the same bytes.
        sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
}

// ---- libsndfile virtual I/O on a growing byte buffer ---------------------------------

struct MemoryFile {
    // The bytes written so far; pos may sit past the end after a seek.
    std::vector<std::uint8_t> data;
    sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) { return sf_count_t(static_cast<MemoryFile*>(user)->data.size()); }
// Seeking past the end is allowed; only a negative target is refused with -1.
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target = m->pos + offset;
    else if (whence == SEEK_END) target = sf_count_t(m->data.size()) + offset;
    if (target < 0) return -1;
    m->pos = target;
    return m->pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    // A position past the end reads 0 bytes instead of a negative count.
    const sf_count_t left = std::max<sf_count_t>(0, sf_count_t(m->data.size()) - m->pos);
    const sf_count_t n = std::min(count, left);
    if (n > 0) std::memcpy(ptr, m->data.data() + m->pos, static_cast<std::size_t>(n));
    m->pos += n;
    return n;
}
// Writes at the current position: the header is patched in place when the file is closed.
sf_count_t mem_write(const void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    // Growing to pos + count zero-fills any gap left by a seek past the end, since resize
    // value-initialises new bytes.
    const std::size_t end = static_cast<std::size_t>(m->pos + count);
    if (end > m->data.size()) m->data.resize(end);
    std::memcpy(m->data.data() + m->pos, ptr, static_cast<std::size_t>(count));
    m->pos += count;
    return count;
}
sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

// ---- libavcodec encoding ----------------------------------------------------------------

struct OutputDeleter {
    // pb is closed explicitly because avformat_free_context leaves it open; pb stays null until
    // avio_open succeeds.
    void operator()(AVFormatContext* oc) const {
        if (!oc) return;
        if (oc->pb) avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

const AVCodec* find_encoder(Encoder e) {
    switch (e) {
        case Encoder::Flac: return avcodec_find_encoder_by_name("flac");
        case Encoder::Mp3Lame: return avcodec_find_encoder_by_name("libmp3lame");
        // Returns the first registered MP3 encoder other than libmp3lame; only when none exists
        // does it fall back to the default, which may be LAME or null.
        case Encoder::Mp3Default: {
            const AVCodec* first = avcodec_find_encoder(AV_CODEC_ID_MP3);
            if (first && std::strcmp(first->name, "libmp3lame") != 0) return first;
            // The default is LAME itself: a retry is only worth something with another one.
            void* it = nullptr;
            while (const AVCodec* c = av_codec_iterate(&it))
                if (av_codec_is_encoder(c) && c->id == AV_CODEC_ID_MP3 &&
                    std::strcmp(c->name, "libmp3lame") != 0)
                    return c;
            return first;
        }
    }
    return nullptr;
}

// Takes the first preference the codec lists. Float formats lead both lists; high_bits puts 32-bit
// integers before 16-bit. Example: a codec offering only S16 and S32 gets S32 for a 24-bit or
// unknown source and S16 for a 16-bit one. A codec with no list gets planar float; one matching
// nothing gets its first format.
AVSampleFormat pick_format(const AVCodec* codec, bool high_bits) {
    const AVSampleFormat* fmts = codec->sample_fmts;
    if (!fmts) return AV_SAMPLE_FMT_FLTP;
    const AVSampleFormat prefs_high[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32,
                                         AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P};
    const AVSampleFormat prefs_low[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16,
                                        AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P};
    for (AVSampleFormat want : high_bits ? prefs_high : prefs_low)
        for (const AVSampleFormat* f = fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == want) return want;
    return fmts[0];
}

// Keeps the input rate when listed, else DEFAULT_SAMPLE_RATE when listed, else the codec's first
// rate; the resampler set up in open bridges any difference. The list ends with 0.
int pick_rate(const AVCodec* codec, int rate) {
    const int* rates = codec->supported_samplerates;
    if (!rates) return rate;
    for (const int* r = rates; *r; ++r)
        if (*r == rate) return rate;
    for (const int* r = rates; *r; ++r)
        if (*r == DEFAULT_SAMPLE_RATE) return DEFAULT_SAMPLE_RATE;
    return rates[0];
}

}  // namespace

bool is_wav_subtype(std::string_view subtype) {
    return std::find(WAV_SUBTYPES.begin(), WAV_SUBTYPES.end(), subtype) != WAV_SUBTYPES.end();
}

// The subtype and buffer are checked before PendingFile is created; libsndfile writes to its temp
// path, and commit is reached only after sf_close returns 0.
void write_wav(const fs::path& path, InterleavedView samples, int sample_rate, std::string_view subtype) {
    const int sf_subtype = subtype_format(subtype);
    check_view(samples, sample_rate, path.string());
    PendingFile out(path);
    SF_INFO info = make_info(samples, sample_rate, sf_subtype, true);
    SNDFILE* sf = sf_open(out.temp().c_str(), SFM_WRITE, &info);
    if (!sf)
        throw AudioWriteError("Could not write \"" + path.string() + "\": " + sf_strerror(nullptr));
    configure(sf, sf_subtype);
    const bool ok = write_samples(sf, samples, sf_subtype != SF_FORMAT_FLOAT && sf_subtype != SF_FORMAT_DOUBLE);
    // The message is read before sf_close, which frees sf.
    const std::string err = ok ? std::string() : sf_strerror(sf);
    const int close_rc = sf_close(sf);
    if (!ok || close_rc != 0)
        throw AudioWriteError("Could not write \"" + path.string() + "\": " +
                              (ok ? std::string(sf_error_number(close_rc)) : err));
    out.commit();
}

// Opens the target path directly. expected_frames serves only the WAV/RF64 choice in make_info; a
// negative value counts as 0.
WavBlockWriter::WavBlockWriter(const fs::path& path, int channels, int sample_rate, std::string_view subtype,
                               std::int64_t expected_frames)
    : path_(path), channels_(channels) {
    const int sf_subtype = subtype_format(subtype);
    const InterleavedView shape{nullptr, 0, channels};
    check_view(shape, sample_rate, path.string());
    pcm_ = sf_subtype != SF_FORMAT_FLOAT && sf_subtype != SF_FORMAT_DOUBLE;
    SF_INFO info = make_info(InterleavedView{nullptr, std::max<std::int64_t>(expected_frames, 0), channels},
                             sample_rate, sf_subtype, true);
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) throw AudioWriteError("Could not write \"" + path.string() + "\": " + sf_strerror(nullptr));
    configure(sf, sf_subtype);
    sf_ = sf;
}

// Errors from sf_close are dropped here; close() reports them.
WavBlockWriter::~WavBlockWriter() {
    if (sf_) sf_close(static_cast<SNDFILE*>(sf_));
}

// Interleaves the planar input into a member buffer reused between calls; planar needs channels_
// pointers of `frames` samples each. Example: two channels, three frames give L0 R0 L1 R1 L2 R2.
void WavBlockWriter::write(const float* const* planar, std::int64_t frames) {
    if (!sf_) throw AudioWriteError("Could not write \"" + path_.string() + "\": the file is closed");
    if (frames <= 0) return;
    interleaved_.resize(std::size_t(frames) * std::size_t(channels_));
    for (int c = 0; c < channels_; ++c) {
        const float* src = planar[c];
        float* dst = interleaved_.data() + c;
        for (std::int64_t i = 0; i < frames; ++i) dst[i * channels_] = src[i];
    }
    const InterleavedView v{interleaved_.data(), frames, channels_};
    if (!write_samples(static_cast<SNDFILE*>(sf_), v, pcm_))
        throw AudioWriteError("Could not write \"" + path_.string() + "\": " + sf_strerror(static_cast<SNDFILE*>(sf_)));
}

void WavBlockWriter::close() {
    if (!sf_) return;
    const int rc = sf_close(static_cast<SNDFILE*>(sf_));
    // Cleared before rc is checked, so a failed close throws once and later close calls and the
    // destructor do nothing.
    sf_ = nullptr;
    if (rc != 0) throw AudioWriteError("Could not write \"" + path_.string() + "\": " + sf_error_number(rc));
}

// The virtual I/O callbacks all act on `mem`, which must stay alive through sf_close because the
// header is patched then. RF64 is never chosen here.
std::vector<std::uint8_t> write_wav_to_memory(InterleavedView samples, int sample_rate, std::string_view subtype) {
    const int sf_subtype = subtype_format(subtype);
    check_view(samples, sample_rate, "<memory>");
    MemoryFile mem;
    SF_VIRTUAL_IO vio{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info = make_info(samples, sample_rate, sf_subtype, false);
    SNDFILE* sf = sf_open_virtual(&vio, SFM_WRITE, &info, &mem);
    if (!sf) throw AudioWriteError(std::string("Could not write a WAV stream in memory: ") + sf_strerror(nullptr));
    configure(sf, sf_subtype);
    const bool ok = write_samples(sf, samples, sf_subtype != SF_FORMAT_FLOAT && sf_subtype != SF_FORMAT_DOUBLE);
    sf_close(sf);
    if (!ok) throw AudioWriteError("Could not write a WAV stream in memory");
    return std::move(mem.data);
}

// Holds the FFmpeg pipeline from open() onward. pts counts samples sent, in the codec's
// 1/sample_rate time base; finished makes write throw and finish return at once after a completed
// finish.
struct AudioFileEncoder::Impl {
    std::string name;
    PendingFile out;
    std::unique_ptr<AVFormatContext, OutputDeleter> oc;
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx;
    AVStream* st = nullptr;
    std::unique_ptr<SwrContext, SwrDeleter> swr;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> pkt;
    int channels = 0;
    int frame_size = 0;
    std::int64_t pts = 0;
    // Filled by av_samples_alloc_array_and_samples: conv[0] owns the one sample block and conv the
    // pointer array, hence the two frees.
    std::uint8_t** conv = nullptr;
    int conv_capacity = 0;
    bool finished = false;

    explicit Impl(const fs::path& path) : name(path.string()), out(path) {}
    ~Impl() {
        if (conv) av_freep(&conv[0]);
        av_freep(&conv);
    }

    // Appends FFmpeg's error text and the last captured log line, which often carries the reason a
    // codec refused its settings.
    [[noreturn]] void fail(const std::string& what, int err = 0) const {
        std::string msg = "Could not write \"" + name + "\": " + what;
        if (err != 0) msg += " (" + ffmpeg::error_text(err) + ")";
        const std::string detail = ffmpeg::last_log_line();
        if (!detail.empty()) msg += " [" + detail + "]";
        throw AudioWriteError(msg);
    }

    // The order matters: the codec is opened before its parameters are copied to the stream, and
    // the header is written only once the stream exists and pb is open. One or two channels only,
    // since write fills two input pointers.
    void open(int ch, int rate, int source_bits, const AVCodec* codec, const char* muxer, std::int64_t bit_rate) {
        ffmpeg::install_log_capture();
        ffmpeg::clear_log_line();
        if (ch <= 0 || ch > 2 || rate <= 0) fail("invalid audio buffer");
        if (!codec) fail(std::string("no ") + muxer + " encoder is available");
        channels = ch;
        AVFormatContext* raw_oc = nullptr;
        int r = avformat_alloc_output_context2(&raw_oc, nullptr, muxer, nullptr);
        oc.reset(raw_oc);
        if (r < 0 || !oc) fail("the output container could not be set up", r);

        ctx.reset(avcodec_alloc_context3(codec));
        if (!ctx) throw std::bad_alloc();
        // source_bits 0 means the depth is unknown and is treated like a high one.
        const bool high_bits = source_bits == 0 || source_bits > 16;
        ctx->sample_fmt = pick_format(codec, high_bits);
        ctx->sample_rate = pick_rate(codec, rate);
        av_channel_layout_default(&ctx->ch_layout, ch);
        // With a time base of 1/sample_rate, pts equals the running sample count.
        ctx->time_base = AVRational{1, ctx->sample_rate};
        // Declares 24 significant bits when a 32-bit integer format was picked.
        if (ctx->sample_fmt == AV_SAMPLE_FMT_S32 || ctx->sample_fmt == AV_SAMPLE_FMT_S32P)
            ctx->bits_per_raw_sample = 24;
        // FLAC never gets a bit rate.
        if (bit_rate > 0 && codec->id != AV_CODEC_ID_FLAC) ctx->bit_rate = bit_rate;
        ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        // Containers with global headers need the codec's extradata in the stream parameters
        // rather than in packets.
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        r = avcodec_open2(ctx.get(), codec, nullptr);
        if (r < 0) fail(std::string("the ") + codec->name + " encoder refused its settings", r);

        st = avformat_new_stream(oc.get(), nullptr);
        if (!st) throw std::bad_alloc();
        r = avcodec_parameters_from_context(st->codecpar, ctx.get());
        if (r < 0) fail("the stream could not be set up", r);
        st->time_base = ctx->time_base;

        // Output goes to PendingFile's temp path; the target is only taken over in finish through
        // commit.
        r = avio_open(&oc->pb, out.temp().c_str(), AVIO_FLAG_WRITE);
        if (r < 0) fail("the file could not be created", r);
        r = avformat_write_header(oc.get(), nullptr);
        if (r < 0) fail("the header could not be written", r);

        AVChannelLayout in_layout{};
        av_channel_layout_default(&in_layout, ch);
        SwrContext* raw_swr = nullptr;
        // Input is planar float at the caller's rate with the default layout for ch; output is the
        // codec's layout, format and rate, so every format and rate change happens here.
        r = swr_alloc_set_opts2(&raw_swr, &ctx->ch_layout, ctx->sample_fmt, ctx->sample_rate, &in_layout,
                                AV_SAMPLE_FMT_FLTP, rate, 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        swr.reset(raw_swr);
        if (r >= 0) r = swr_init(swr.get());
        if (r < 0) fail("the sample conversion could not be set up", r);

        // Codecs with a fixed frame size get exactly that; variable or unknown sizes use 4096. The
        // FIFO starts at four frames and av_audio_fifo_write grows it as needed.
        frame_size = (ctx->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                         ? ctx->frame_size
                         : 4096;
        fifo.reset(av_audio_fifo_alloc(ctx->sample_fmt, ch, frame_size * 4));
        frame.reset(av_frame_alloc());
        pkt.reset(av_packet_alloc());
        if (!fifo || !frame || !pkt) throw std::bad_alloc();
    }

    // Drains every ready packet: EAGAIN means the codec wants more input, EOF comes after the
    // flush in finish.
    void write_packets() {
        for (;;) {
            int e = avcodec_receive_packet(ctx.get(), pkt.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) fail("encoding failed", e);
            // Rescaled because avformat_write_header may have changed the stream's time base.
            av_packet_rescale_ts(pkt.get(), ctx->time_base, st->time_base);
            pkt->stream_index = st->index;
            e = av_interleaved_write_frame(oc.get(), pkt.get());
            if (e < 0) fail("the encoded data could not be written", e);
        }
    }
    // The encoder takes exactly frame_size samples per frame (the last may be shorter).
    void encode_from_fifo(bool final) {
        // Full frames only, unless final. Example: frame_size 1152 with 3000 samples queued sends
        // two frames and keeps 696 until more arrive or finish passes final.
        while (av_audio_fifo_size(fifo.get()) >= frame_size || (final && av_audio_fifo_size(fifo.get()) > 0)) {
            const int n = std::min(frame_size, av_audio_fifo_size(fifo.get()));
            // Each frame gets a fresh buffer, since the encoder may still hold a reference to the
            // previous one.
            av_frame_unref(frame.get());
            frame->nb_samples = n;
            frame->format = ctx->sample_fmt;
            frame->sample_rate = ctx->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            int e = av_frame_get_buffer(frame.get(), 0);
            if (e < 0) throw std::bad_alloc();
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), n) != n)
                fail("internal buffer error");
            frame->pts = pts;
            pts += n;
            e = avcodec_send_frame(ctx.get(), frame.get());
            if (e < 0) fail("encoding failed", e);
            write_packets();
        }
    }
    // Grows only; capacity is in samples per channel.
    void ensure_conv(int n) {
        if (n <= conv_capacity) return;
        if (conv) av_freep(&conv[0]);
        av_freep(&conv);
        if (av_samples_alloc_array_and_samples(&conv, nullptr, channels, n, ctx->sample_fmt, 0) < 0)
            throw std::bad_alloc();
        conv_capacity = n;
    }
    // Converts and queues `n` frames (none: drains the converter's delay).
    void convert(const std::uint8_t* const* in, int n) {
        // swr_get_out_samples bounds the output including buffered delay, so conv holds the whole
        // result; the minimum of 1 keeps a buffer allocated.
        int out_n = swr_get_out_samples(swr.get(), n);
        ensure_conv(std::max(out_n, 1));
        const int got = swr_convert(swr.get(), conv, conv_capacity, const_cast<const std::uint8_t**>(in), n);
        if (got < 0) fail("sample conversion failed", got);
        if (got > 0 && av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(conv), got) < got)
            throw std::bad_alloc();
    }
};

AudioFileEncoder::AudioFileEncoder(const fs::path& path, int channels, int sample_rate, int source_bits,
                                   Encoder encoder, std::int64_t bit_rate)
    : d_(std::make_unique<Impl>(path)) {
    ffmpeg::install_log_capture();
    d_->open(channels, sample_rate, source_bits, find_encoder(encoder), encoder == Encoder::Flac ? "flac" : "mp3",
             encoder == Encoder::Flac ? 0 : bit_rate);
}

AudioFileEncoder::AudioFileEncoder(const fs::path& path, int channels, int sample_rate, int source_bits,
                                   const std::string& muxer, const std::string& encoder_name, std::int64_t bit_rate)
    : d_(std::make_unique<Impl>(path)) {
    ffmpeg::install_log_capture();
    if (!av_guess_format(muxer.c_str(), nullptr, nullptr))
        throw AudioWriteError("Could not write \"" + path.string() + "\": unknown container " + muxer);
    d_->open(channels, sample_rate, source_bits, avcodec_find_encoder_by_name(encoder_name.c_str()), muxer.c_str(),
             bit_rate);
}

AudioFileEncoder::~AudioFileEncoder() = default;

void AudioFileEncoder::write(const float* const* planar, std::int64_t frames) {
    if (d_->finished) throw AudioWriteError("Could not write \"" + d_->name + "\": written after its end");
    // Blocks of 16384 frames keep swresample's int counts small and the conversion buffer bounded.
    // Zero or negative frames write nothing.
    constexpr std::int64_t kBlock = 1 << 14;
    for (std::int64_t off = 0; off < frames; off += kBlock) {
        const int n = static_cast<int>(std::min(kBlock, frames - off));
        const std::uint8_t* in[2] = {nullptr, nullptr};
        for (int c = 0; c < d_->channels; ++c) in[c] = reinterpret_cast<const std::uint8_t*>(planar[c] + off);
        d_->convert(in, n);
        d_->encode_from_fifo(false);
    }
}

// Order needed: resampler delay, then the FIFO's short last frame, then the null-frame flush and
// its packets, then trailer, close and commit. finished is set only after commit succeeds.
void AudioFileEncoder::finish() {
    Impl& d = *d_;
    if (d.finished) return;
    // Drain the resampler's delay.
    for (;;) {
        // Stops once the resampler reports or returns no more samples.
        const int out_n = swr_get_out_samples(d.swr.get(), 0);
        if (out_n <= 0) break;
        d.ensure_conv(out_n);
        const int got = swr_convert(d.swr.get(), d.conv, d.conv_capacity, nullptr, 0);
        if (got <= 0) break;
        if (av_audio_fifo_write(d.fifo.get(), reinterpret_cast<void**>(d.conv), got) < got) throw std::bad_alloc();
    }
    d.encode_from_fifo(true);
    // A null frame switches the encoder to draining; AVERROR_EOF means it was already flushed.
    int r = avcodec_send_frame(d.ctx.get(), nullptr);
    if (r < 0 && r != AVERROR_EOF) d.fail("encoding failed", r);
    d.write_packets();
    r = av_write_trailer(d.oc.get());
    if (r < 0) d.fail("the file could not be finished", r);
    // Closing pb flushes the remaining bytes before commit.
    r = avio_closep(&d.oc->pb);
    if (r < 0) d.fail("the file could not be closed", r);
    d.out.commit();
    d.finished = true;
}

namespace {
void check_audio(const fs::path& path, const DecodedAudio& audio) {
    // samples must hold at least channels times frames floats.
    if (audio.channels <= 0 || audio.channels > 2 || audio.sample_rate <= 0 ||
        audio.samples.size() < std::size_t(audio.channels) * std::size_t(audio.frames))
        throw AudioWriteError("Could not write \"" + path.string() + "\": invalid audio buffer");
}
void encode_all(AudioFileEncoder& enc, const DecodedAudio& audio) {
    // The second pointer stays null for mono; write reads only d_->channels pointers.
    const float* planar[2] = {audio.channel(0), audio.channels > 1 ? audio.channel(1) : nullptr};
    enc.write(planar, audio.frames);
    enc.finish();
}
}  // namespace

void encode_audio_file(const fs::path& path, const DecodedAudio& audio, Encoder encoder, std::int64_t bit_rate) {
    check_audio(path, audio);
    AudioFileEncoder enc(path, audio.channels, audio.sample_rate, audio.source_bits, encoder, bit_rate);
    encode_all(enc, audio);
}

void encode_audio_file(const fs::path& path, const DecodedAudio& audio, const std::string& muxer,
                       const std::string& encoder_name, std::int64_t bit_rate) {
    check_audio(path, audio);
    AudioFileEncoder enc(path, audio.channels, audio.sample_rate, audio.source_bits, muxer, encoder_name, bit_rate);
    encode_all(enc, audio);
}

// Accepts a positive integer with an optional k or K suffix meaning times 1000; anything else
// gives 0. Examples: "192k" gives 192000, "320000" gives 320000, "192 k" and "" give 0. The
// 10,000,000 limit applies before the suffix.
std::int64_t parse_bit_rate(std::string_view text) {
    std::int64_t scale = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        scale = 1000;
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size() || value <= 0 || value > 10'000'000) return 0;
    return value * scale;
}

// Other formats return the path unchanged.
fs::path converted_path(const fs::path& wav_path, std::string_view format) {
    fs::path target = wav_path;
    if (format == AUDIO_FORMAT_FLAC) target.replace_extension(".flac");
    else if (format == AUDIO_FORMAT_MP3) target.replace_extension(".mp3");
    return target;
}

namespace {
// Decodes `wav` block by block into an encoder: a long stem is never held whole.
void stream_into(const fs::path& wav, const std::function<std::unique_ptr<AudioFileEncoder>(int, int, int)>& open) {
    // Rate and channels 0 keep the WAV's own values, so the encoder gets the file as stored.
    AudioStream in(wav, 0, 0);
    const int channels = in.channels();
    const std::unique_ptr<AudioFileEncoder> enc = open(channels, in.sample_rate(), in.source_bits());
    constexpr std::int64_t kBlock = 1 << 16;
    // Planar layout: channel c occupies kBlock floats starting at c times kBlock; two channels
    // take 131072 floats.
    std::vector<float> buf(std::size_t(kBlock) * std::size_t(channels));
    std::vector<float*> ptrs(static_cast<std::size_t>(channels));
    for (std::size_t c = 0; c < ptrs.size(); ++c) ptrs[c] = buf.data() + c * std::size_t(kBlock);
    // read returns 0 once the audio has ended.
    for (std::int64_t n; (n = in.read(ptrs.data(), kBlock)) > 0;) enc->write(ptrs.data(), n);
    enc->finish();
}
}  // namespace

void convert_wav(const fs::path& wav, const fs::path& target, std::string_view format,
                 std::string_view mp3_bit_rate) {
    // Checked first, so an unknown format throws before any file is touched.
    if (format != AUDIO_FORMAT_FLAC && format != AUDIO_FORMAT_MP3)
        throw InvalidInputError("Unknown output format \"" + std::string(format) + "\"");
    auto with = [&](Encoder e, std::int64_t rate) {
        stream_into(wav, [&](int channels, int sample_rate, int bits) {
            // More than two channels is refused inside the callback, before any encoder is
            // created.
            if (channels > 2) throw AudioWriteError("Could not write \"" + target.string() + "\": invalid audio buffer");
            return std::make_unique<AudioFileEncoder>(target, channels, sample_rate, bits, e, rate);
        });
    };
    if (format == AUDIO_FORMAT_FLAC) {
        with(Encoder::Flac, 0);
        return;
    }
    std::int64_t rate = parse_bit_rate(mp3_bit_rate);
    // An empty or unparsable rate falls back to MP3_BIT_RATE_DEFAULT.
    if (rate == 0) rate = parse_bit_rate(MP3_BIT_RATE_DEFAULT);
    // Any AudioWriteError from the LAME attempt starts over with Mp3Default, reopening both the
    // WAV and the target.
    try {
        with(Encoder::Mp3Lame, rate);
    } catch (const AudioWriteError&) {
        with(Encoder::Mp3Default, rate);
    }
}

fs::path save_format(const fs::path& wav_path, std::string_view format, std::string_view mp3_bit_rate) {
    // WAV needs no conversion; the same path is returned.
    if (format == AUDIO_FORMAT_WAV) return wav_path;
    const fs::path target = converted_path(wav_path, format);
    // A failed conversion throws before the removal below, so the WAV is kept.
    convert_wav(wav_path, target, format, mp3_bit_rate);
    std::error_code ec;
    fs::remove(wav_path, ec);  // a WAV that cannot be removed stays; the conversion stands
    return target;
}

}  // namespace snx::audio
