/*
 * Runs the multi-band analysis and synthesis on a long signal block by block. FrameFifo queues
 * tensors along their last axis. StreamResampler keeps one libsamplerate or soxr converter open
 * per channel and hands out only samples every channel already has. StftStream and IstftStream
 * release frames or samples once their inputs are complete. BandAnalysis chains downsampling and a
 * transform from the top band down; BandSynthesis inverts each band and upsamples the running sum
 * from band 1 up. ArtifactMerger follows runs of loud mask frames and hands out frames whose
 * weight can no longer change. Each object is built with its total length, then takes push()
 * calls, then one finish().
 */
#include "dsp/band_stream.h"

#include <ATen/ATen.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>

#include "core/constants.h"
#include "core/errors.h"
#include "dsp/wave_utils.h"

namespace snx::dsp {

namespace {

// Integer value of `key` (such as "sr", "n_fft" or "hl") in band `band`'s parameters.
std::int64_t band_int(const ModelParameters& mp, std::int64_t band, std::string_view key) {
    return mp.band(band).at(key).as_int();
}

// Periodic float32 Hann window; the forward and inverse streams build it the same way, so a frame
// and its inverse use the same window.
at::Tensor hann(std::int64_t n) {
    return at::hann_window(n, /*periodic=*/true, at::TensorOptions().dtype(at::kFloat));
}

// A channels × 0 wave, returned when nothing is final yet, so callers can still concatenate or
// check size(1).
at::Tensor empty_wave(int channels = 2) { return at::zeros({channels, 0}, at::kFloat); }

// Fewer frames than this are not worth a transform call of their own (except at the end).
constexpr std::int64_t kMinFrames = 32;

}  // namespace

// ---- FrameFifo ----------------------------------------------------------------------------

void FrameFifo::push(const at::Tensor& block) {
    // Empty or undefined blocks are dropped, so every queued block has frames past head_.
    if (!block.defined() || block.size(-1) == 0) return;
    blocks_.push_back(block);
    size_ += block.size(-1);
}

at::Tensor FrameFifo::pop(std::int64_t n) {
    // n must lie in [0, size_]; the loop below relies on this to always find a front block.
    if (n > size_ || n < 0) throw InvalidInputError("a frame queue was asked for more frames than it holds");
    std::vector<at::Tensor> parts;
    std::int64_t need = n;
    while (need > 0) {
        at::Tensor& f = blocks_.front();
        const std::int64_t avail = f.size(-1) - head_;
        const std::int64_t k = std::min(avail, need);
        // Slices are views of the queued blocks; the clone or cat below gives the caller storage
        // of its own.
        parts.push_back(f.narrow(-1, head_, k));
        need -= k;
        head_ += k;
        // A fully consumed front block is removed, and the next block is read from its start.
        if (head_ == f.size(-1)) {
            blocks_.pop_front();
            head_ = 0;
        }
    }
    size_ -= n;
    // Only reached for n == 0: a zero-length slice keeps the leading axes; with an empty queue the
    // result is undefined, which callers test with defined().
    if (parts.empty()) {
        if (blocks_.empty()) return at::Tensor();
        return blocks_.front().narrow(-1, head_, 0).clone();
    }
    if (parts.size() == 1) return parts[0].clone();
    return at::cat(parts, -1);
}

// ---- StreamResampler ----------------------------------------------------------------------

struct StreamResampler::Impl {
    // Equal rates: samples pass through and no converter is created.
    bool identity = false;
    // True selects libsamplerate (SINC_FASTEST); otherwise soxr is used.
    bool sinc = false;
    double ratio = 1.0;
    int channels = 2;
    // One mono converter per channel, indexed by channel.
    std::vector<SRC_STATE*> src;
    std::vector<soxr_t> sox;
    std::int64_t produced = 0;  // samples per channel handed out
    // Equals out_length(); total output is capped here and padded with zeros up to it at the end.
    std::int64_t limit = 0;

    std::vector<std::vector<float>> pending;  // converted samples not handed out yet, per channel

    // The samples every channel has (at the end: all, zeros up to the limit), within the limit.
    at::Tensor take(bool at_end) {
        // m is the shortest pending channel, so output stays rectangular; channels that are ahead
        // keep their extra samples for later.
        std::int64_t m = std::numeric_limits<std::int64_t>::max();
        for (const auto& p : pending) m = std::min<std::int64_t>(m, static_cast<std::int64_t>(p.size()));
        const std::int64_t room = std::max<std::int64_t>(limit - produced, 0);
        // At the end k is the whole remaining room; channels shorter than k stay zero in `out`.
        const std::int64_t k = at_end ? room : std::min(m, room);
        at::Tensor out = at::zeros({channels, k}, at::kFloat);
        for (int c = 0; c < channels; ++c) {
            auto& p = pending[std::size_t(c)];
            const std::int64_t have = std::min<std::int64_t>(k, static_cast<std::int64_t>(p.size()));
            std::copy_n(p.data(), have, out[c].data_ptr<float>());
            // Example: limit 100, produced 90, pending 15 and 12 samples, not at end: k = min(12,
            // 10) = 10, leaving 5 and 2. At the end every pending sample is erased, including any
            // past the limit.
            p.erase(p.begin(), p.begin() + std::min<std::int64_t>(at_end ? static_cast<std::int64_t>(p.size()) : k,
                                                                   static_cast<std::int64_t>(p.size())));
        }
        produced += k;
        return out;
    }

    ~Impl() {
        // Frees each converter created in the constructor.
        for (SRC_STATE* s : src) src_delete(s);
        for (soxr_t s : sox) soxr_delete(s);
    }

    // Runs one channel's converter over `n` samples (end: flush); appends to out.
    void run(int c, const float* in, std::int64_t n, bool end, std::vector<float>& out) {
        // Sized for n · ratio outputs plus margin, at least 4096; the loops below go round again
        // when the converter has more output than fits.
        std::vector<float> buf(static_cast<std::size_t>(std::max<std::int64_t>(4096, std::int64_t(double(n) * ratio) + 256)));
        if (sinc) {
            std::int64_t used = 0;
            static const float dummy = 0.0f;
            for (;;) {
                SRC_DATA d{};
                // Once all input is used, data_in still points at a valid float while input_frames
                // is 0.
                d.data_in = n > used ? in + used : &dummy;
                d.input_frames = static_cast<long>(n - used);
                d.data_out = buf.data();
                d.output_frames = static_cast<long>(buf.size());
                d.src_ratio = ratio;
                d.end_of_input = end ? 1 : 0;
                const int err = src_process(src[std::size_t(c)], &d);
                if (err != 0) throw InvalidInputError(std::string("Resampling failed: ") + src_strerror(err));
                used += d.input_frames_used;
                out.insert(out.end(), buf.begin(), buf.begin() + d.output_frames_gen);
                // Stops when a call produced nothing and either all input is used or the converter
                // took none.
                if (d.output_frames_gen == 0 && (used >= n || d.input_frames_used == 0)) break;
                // Mid-stream, a call that used all input and did not fill the buffer has nothing
                // more to give until more input comes.
                if (!end && used >= n && d.output_frames_gen < d.output_frames) break;
            }
            return;
        }
        std::int64_t used = 0;
        for (;;) {
            std::size_t idone = 0, odone = 0;
            // At the end a null input of length 0 tells soxr to flush what it holds.
            const soxr_error_t err = soxr_process(sox[std::size_t(c)], end ? nullptr : in + used,
                                                  end ? 0 : static_cast<std::size_t>(n - used), &idone, buf.data(),
                                                  buf.size(), &odone);
            if (err) throw InvalidInputError(std::string("Resampling failed: ") + err);
            used += static_cast<std::int64_t>(idone);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(odone));
            // Flushing repeats until soxr gives nothing; otherwise it stops once all input is
            // taken and the buffer was not filled.
            if (end ? odone == 0 : (used >= n && odone < buf.size())) break;
            // Guards against looping with no progress.
            if (!end && idone == 0 && odone == 0) break;
        }
    }
};

StreamResampler::StreamResampler(double sr_in, double sr_out, std::string method, std::int64_t in_length,
                                 int channels)
    : d_(std::make_unique<Impl>()) {
    Impl& d = *d_;
    d.channels = channels;
    // Checked before the method, so an unknown method name is accepted when the rates are equal.
    if (sr_in == sr_out) {
        d.identity = true;
        out_length_ = in_length;
        d.limit = in_length;
        return;
    }
    if (!is_resample_method(method)) throw InvalidInputError("Unknown resampling method \"" + method + "\"");
    if (!(sr_in > 0) || !(sr_out > 0)) throw InvalidInputError("Invalid sample rates for resampling");
    d.ratio = sr_out / sr_in;
    if (d.ratio > 256.0 || d.ratio < 1.0 / 256.0) throw InvalidInputError("Resampling ratio out of range");
    // ceil(in_length · ratio), with the epsilon keeping exact products from rounding up: 1000
    // samples at ratio 0.5 give 500, 1001 give ceil(500.5) = 501.
    out_length_ = static_cast<std::int64_t>(std::ceil(double(in_length) * d.ratio - 1e-9));
    if (in_length == 0) out_length_ = 0;
    d.limit = out_length_;
    // Any other method uses soxr, at very high quality for RESAMPLE_KAISER_BEST and high quality
    // otherwise.
    d.sinc = method == RESAMPLE_SINC_FASTEST;
    d.pending.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        if (d.sinc) {
            int err = 0;
            SRC_STATE* s = src_new(SRC_SINC_FASTEST, 1, &err);
            if (!s) throw InvalidInputError(std::string("Resampling failed: ") + src_strerror(err));
            d.src.push_back(s);
        } else {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t q = soxr_quality_spec(method == RESAMPLE_KAISER_BEST ? SOXR_VHQ : SOXR_HQ, 0);
            soxr_error_t err = nullptr;
            // Rates are given as 1 and ratio, so only their ratio matters.
            soxr_t s = soxr_create(1.0, d.ratio, 1, &err, &io, &q, nullptr);
            if (err || !s) throw InvalidInputError(std::string("Resampling failed: ") + (err ? err : "no resampler"));
            d.sox.push_back(s);
        }
    }
}

StreamResampler::~StreamResampler() = default;

at::Tensor StreamResampler::push(const at::Tensor& block_in) {
    Impl& d = *d_;
    // Converted to contiguous CPU float32 because each channel row is read through
    // data_ptr<float>.
    const at::Tensor block = block_in.to(at::kCPU, at::kFloat).contiguous();
    if (d.identity) {
        // Pass-through, cut so that the total never exceeds limit.
        const std::int64_t k = std::min(block.size(1), d.limit - d.produced);
        d.produced += k;
        return block.narrow(1, 0, std::max<std::int64_t>(k, 0));
    }
    const std::int64_t n = block.size(1);
    // No samples: nothing to run (a null input would tell the converter its input ended).
    if (n > 0)
        for (int c = 0; c < d.channels; ++c) d.run(c, block[c].data_ptr<float>(), n, false, d.pending[std::size_t(c)]);
    return d.take(false);
}

at::Tensor StreamResampler::finish() {
    Impl& d = *d_;
    if (d.identity) {
        // Pads with zeros up to limit, so the total output always equals out_length().
        at::Tensor out = at::zeros({d.channels, std::max<std::int64_t>(d.limit - d.produced, 0)}, at::kFloat);
        d.produced = d.limit;
        return out;
    }
    // Flushes each channel's converter; take(true) then pads or cuts the total to limit.
    for (int c = 0; c < d.channels; ++c) d.run(c, nullptr, 0, true, d.pending[std::size_t(c)]);
    return d.take(true);
}

// ---- StftStream -------------------------------------------------------------------------

StftStream::StftStream(std::int64_t n_fft, std::int64_t hl, std::int64_t length)
    : n_fft_(n_fft), hl_(hl), frames_(1 + length / hl) {
    // n_fft must be even so that the half-window padding is exactly n_fft / 2.
    if (n_fft < 2 || n_fft % 2 != 0 || hl < 1)
        throw InvalidInputError("Invalid transform size: n_fft " + std::to_string(n_fft) + ", hop " + std::to_string(hl));
    // n_fft / 2 leading zeros put frame k's centre at input sample k · hl.
    buffer_ = at::zeros({2, n_fft / 2}, at::kFloat);
    window_ = hann(n_fft);
}

void StftStream::push(const at::Tensor& block) {
    if (block.size(1) == 0) return;
    // Blocks are appended after the samples not yet used by a computed frame.
    buffer_ = at::cat({buffer_, block.to(at::kFloat)}, 1);
    compute(false);
}

void StftStream::finish() {
    // Trailing n_fft / 2 zeros give the last frames, centred near the end, all their samples.
    buffer_ = at::cat({buffer_, at::zeros({2, n_fft_ / 2}, at::kFloat)}, 1);
    compute(true);
    // Fails when fewer samples were pushed than the length given to the constructor, or they did
    // not yield every frame.
    if (next_ != frames_) throw InvalidInputError("a streamed transform ended short of its frames");
}

void StftStream::compute(bool at_end) {
    const std::int64_t have = buffer_.size(1);
    if (have < n_fft_) return;
    // Frames whose whole window is buffered, capped by the frames still owed. Example: n_fft 2048,
    // hl 512, 4096 buffered: (4096 − 2048) / 512 + 1 = 5.
    const std::int64_t avail = std::min((have - n_fft_) / hl_ + 1, frames_ - next_);
    // Mid-stream, fewer than kMinFrames frames wait for later blocks.
    if (avail <= 0 || (!at_end && avail < kMinFrames)) return;
    // Exactly the samples of `avail` frames; this stft call does no centring itself, since the
    // padding is already in the buffer.
    const at::Tensor seg = buffer_.narrow(1, 0, (avail - 1) * hl_ + n_fft_).contiguous();
    out_.push(at::stft(seg, n_fft_, hl_, n_fft_, window_, /*normalized=*/false, /*onesided=*/true,
                       /*return_complex=*/true));
    next_ += avail;
    // Drops the samples before frame next_'s start; the clone stops the old buffer's storage from
    // being held.
    buffer_ = buffer_.narrow(1, avail * hl_, have - avail * hl_).clone();
}

// Takes everything queued; with nothing queued the result is an undefined tensor.
at::Tensor StftStream::take() { return out_.pop(out_.size()); }

// ---- IstftStream ------------------------------------------------------------------------

IstftStream::IstftStream(std::int64_t n_fft, std::int64_t hl, std::int64_t frames)
    : n_fft_(n_fft), hl_(hl), frames_(frames), length_(frames > 0 ? hl * (frames - 1) : 0) {
    // length_ is hl · (frames − 1) output samples, 0 when there are no frames.
    if (hl < 1) throw InvalidInputError("Invalid hop length " + std::to_string(hl));
    window_ = hann(n_fft);
}

at::Tensor IstftStream::push(const at::Tensor& block) {
    queue_.push(block);
    // Counts frames as they come; emit() uses the count to decide which samples are final.
    received_ += block.size(-1);
    return emit(false);
}

at::Tensor IstftStream::finish() {
    // Every frame must be in before the last samples are produced.
    if (received_ != frames_) throw InvalidInputError("a streamed inverse transform ended short of its frames");
    return emit(true);
}

at::Tensor IstftStream::emit(bool at_end) {
    const std::int64_t half = n_fft_ / 2;
    // Padded sample t' is final once every frame k with k·hl <= t' is in.
    const std::int64_t hi = at_end ? length_ : std::min(length_, received_ * hl_ - half);
    // Mid-stream, spans shorter than kMinFrames hops wait for more frames.
    if (hi <= emitted_ || (!at_end && hi - emitted_ < kMinFrames * hl_)) return empty_wave();
    const std::int64_t a = emitted_ + half, b = hi + half;  // padded span [a, b)
    // First frame whose window reaches padded sample a, the ceiling of (a − n_fft + 1) / hl, at
    // least 0.
    const std::int64_t k_first = std::max<std::int64_t>(0, (a - n_fft_ + 1 + hl_ - 1) / hl_);
    // Last frame starting before b, within the frames received.
    const std::int64_t k_last = std::min(received_ - 1, (b - 1) / hl_);
    // A frame already dropped from the queue would be needed again.
    if (k_first < first_) throw InvalidInputError("a streamed inverse transform lost a frame it needed");
    // Drop the frames before k_first; keep the queue's frames from k_first on.
    if (k_first > first_) {
        queue_.pop(k_first - first_);
        first_ = k_first;
    }
    const std::int64_t m = k_last - k_first + 1;
    // Everything is popped; only the first m frames are used, and the rest is pushed back below.
    const at::Tensor all = queue_.pop(queue_.size());
    const at::Tensor spec = all.narrow(-1, 0, m);
    // Each frame's one-sided spectrum goes back to n_fft windowed samples, giving 2 × n_fft × m.
    const at::Tensor frames_t = at::fft_irfft(spec.to(at::kComplexFloat), n_fft_, /*dim=*/1) * window_.view({1, n_fft_, 1});
    const std::int64_t total = n_fft_ + hl_ * (m - 1);
    // col2im with an n_fft-wide kernel and stride hl adds the frames at their offsets; the two
    // channels are the batch axis.
    at::Tensor y = at::col2im(frames_t, {1, total}, {1, n_fft_}, {1, 1}, {0, 0}, {1, hl_}).view({2, total});
    const at::Tensor wsq = (window_ * window_).view({1, n_fft_, 1}).expand({1, n_fft_, m}).contiguous();
    const at::Tensor env = at::col2im(wsq, {1, total}, {1, n_fft_}, {1, 1}, {0, 0}, {1, hl_}).view({1, total});
    // Divides by the summed squared window where it is above 1e-11; elsewhere the samples are left
    // undivided.
    y = at::where(env > 1e-11, y / env.clamp_min(1e-11), y);
    // The padded span [a, b), measured from frame k_first's start.
    at::Tensor out = y.narrow(1, a - k_first * hl_, b - a).clone();
    emitted_ = hi;
    // The frames the next span still needs go back into the queue.
    const std::int64_t next_first = std::max<std::int64_t>(0, (hi + half - n_fft_ + 1 + hl_ - 1) / hl_);
    // Capped at the frames popped, so frames not yet received are never counted.
    const std::int64_t keep_from = std::min(next_first, first_ + all.size(-1)) - first_;
    // Frames from keep_from on go back; a zero-length remainder is ignored by push.
    queue_.push(all.narrow(-1, keep_from, all.size(-1) - keep_from));
    first_ += keep_from;
    return out;
}

// ---- BandAnalysis -----------------------------------------------------------------------

BandAnalysis::BandAnalysis(const ModelParameters& mp, bool is_v51_model, std::int64_t top_length,
                           const BandResampleMethod& resample_method, std::int64_t high_end_h,
                           std::optional<bool> combine_as_v51)
    : mp_(mp), v51_(is_v51_model), combine_v51_(combine_as_v51.value_or(is_v51_model)), high_end_h_(high_end_h) {
    // Time reversal needs the end of the signal first, so such sets are rejected.
    if (is_time_reversed(mp, is_v51_model))
        throw InvalidInputError("a parameter set that reverses time cannot be analysed block by block");
    // Vectors are indexed by band number 1..n; slot 0 is unused.
    const std::int64_t n = mp.band_count();
    down_.resize(static_cast<std::size_t>(n + 1));
    stft_.resize(static_cast<std::size_t>(n + 1));
    band_frames_.resize(static_cast<std::size_t>(n + 1));
    std::int64_t length = top_length;
    frames_ = -1;
    // Goes from the top band down, so each lower band's length is the output length of the
    // resampler from the band above.
    for (std::int64_t d = n; d >= 1; --d) {
        if (d < n) {
            down_[std::size_t(d)] = std::make_unique<StreamResampler>(
                static_cast<double>(band_int(mp, d + 1, "sr")), static_cast<double>(band_int(mp, d, "sr")),
                resample_method ? resample_method(d) : band_resample_method(mp, d), length);
            length = down_[std::size_t(d)]->out_length();
        }
        stft_[std::size_t(d)] =
            std::make_unique<StftStream>(band_int(mp, d, "n_fft"), band_int(mp, d, "hl"), length);
        const std::int64_t f = stft_[std::size_t(d)]->frames();
        // The combined spectrogram has as many frames as the band with the fewest.
        frames_ = frames_ < 0 ? f : std::min(frames_, f);
    }
}

BandAnalysis::~BandAnalysis() = default;

void BandAnalysis::feed(at::Tensor block, bool at_end) {
    const std::int64_t n = mp_.band_count();
    // Each block goes through every band in one pass, top first; each lower band gets the
    // resampled output of the band above.
    for (std::int64_t d = n; d >= 1; --d) {
        if (d < n) {
            at::Tensor down = down_[std::size_t(d)]->push(block);
            // At the end each resampler's flush is appended before the band below sees it.
            if (at_end) down = at::cat({down, down_[std::size_t(d)]->finish()}, 1);
            block = down;
        }
        StftStream& s = *stft_[std::size_t(d)];
        // Empty blocks are skipped; the channel layout is converted before the transform.
        if (block.size(1) > 0) s.push(analysis_channels(block, mp_, v51_));
        if (at_end) s.finish();
        at::Tensor frames = s.take();
        // take() may be undefined or empty when no frame was ready.
        if (frames.defined() && frames.size(-1) > 0) {
            if (v51_) frames = convert_channels(frames, mp_, d);
            band_frames_[std::size_t(d)].push(frames);
        }
    }
}

void BandAnalysis::push(const at::Tensor& top_block) {
    if (top_block.size(1) == 0) return;
    feed(top_block.to(at::kFloat), false);
}

// An empty block with at_end set flushes every resampler and transform.
void BandAnalysis::finish() { feed(at::zeros({2, 0}, at::kFloat), true); }

std::int64_t BandAnalysis::ready() const {
    // Bands make their frames at different times; a combined frame needs the frame from every
    // band.
    std::int64_t r = frames_ - popped_;
    for (std::int64_t d = 1; d <= mp_.band_count(); ++d) r = std::min(r, band_frames_[std::size_t(d)].size());
    return r;
}

BandAnalysis::Block BandAnalysis::pop(std::int64_t n) {
    if (n > ready()) throw InvalidInputError("the band analysis was asked for frames it has not made");
    std::map<std::int64_t, at::Tensor> specs;
    // Each band gives the same n frames, keyed by band number as combine_spectrograms expects.
    for (std::int64_t d = 1; d <= mp_.band_count(); ++d) specs[d] = band_frames_[std::size_t(d)].pop(n);
    Block b;
    if (high_end_h_ > 0) {
        const std::int64_t top = mp_.band_count();
        const std::int64_t n_fft = band_int(mp_, top, "n_fft");
        // The rows just below the top band's bin n_fft / 2: with n_fft 2048 and high_end_h 64,
        // rows 960 to 1023; cloned so the copy does not share storage with the combined
        // spectrogram.
        b.high_end = specs[top].narrow(1, n_fft / 2 - high_end_h_, high_end_h_).clone();
    }
    b.spec = combine_spectrograms(specs, mp_, combine_v51_);
    popped_ += n;
    return b;
}

// ---- BandSynthesis ----------------------------------------------------------------------

BandSynthesis::BandSynthesis(const ModelParameters& mp, bool is_v51_model, std::int64_t frames,
                             std::int64_t extra_bins_h)
    : mp_(mp), v51_(is_v51_model), extra_h_(extra_bins_h) {
    const std::int64_t n = mp.band_count();
    // Checks the band layout against bins + 1 combined rows before any stream is built.
    check_synthesis_bands(mp, mp.bins() + 1);
    istft_.resize(static_cast<std::size_t>(n + 1));
    up_.resize(static_cast<std::size_t>(n + 1));
    part_.resize(static_cast<std::size_t>(n + 1));
    lower_.resize(static_cast<std::size_t>(n + 1));
    // Every upsampler uses the same method.
    const std::string method = wav_resolution();
    for (std::int64_t d = 1; d <= n; ++d) {
        istft_[std::size_t(d)] =
            std::make_unique<IstftStream>(band_int(mp, d, "n_fft"), band_int(mp, d, "hl"), frames);
        const std::int64_t own = istft_[std::size_t(d)]->length();
        // The lower bands, upsampled, must give exactly this band's length, or their samples could
        // not be added sample for sample.
        if (d > 1 && up_[std::size_t(d - 1)]->out_length() != own)
            throw InvalidInputError("Band " + std::to_string(d) + " rebuilds " + std::to_string(own) +
                                    " samples where the lower bands give " +
                                    std::to_string(up_[std::size_t(d - 1)]->out_length()) +
                                    " (the bands' frame durations differ)");
        if (d < n)
            up_[std::size_t(d)] = std::make_unique<StreamResampler>(static_cast<double>(band_int(mp, d, "sr")),
                                                                   static_cast<double>(band_int(mp, d + 1, "sr")),
                                                                   method, own);
        // After the loop this is the top band's length.
        length_ = own;
    }
}

BandSynthesis::~BandSynthesis() = default;

at::Tensor BandSynthesis::push(const at::Tensor& spec_block, const at::Tensor& extra_bins) {
    for (std::int64_t d = 1; d <= mp_.band_count(); ++d) {
        // Takes band d's rows (and the extra high-end rows) out of the combined block.
        const at::Tensor spec_s = synthesis_band_spectrogram(spec_block, mp_, d, extra_h_, extra_bins, v51_);
        const at::Tensor w = istft_[std::size_t(d)]->push(spec_s);
        // Only non-empty output goes into the band's queue, after its channel layout is converted.
        if (w.size(1) > 0) part_[std::size_t(d)].push(synthesis_channels(w, mp_, d, v51_));
    }
    return cascade(false);
}

at::Tensor BandSynthesis::finish() {
    for (std::int64_t d = 1; d <= mp_.band_count(); ++d) {
        // Each inverse stream checks that all its frames came in.
        const at::Tensor w = istft_[std::size_t(d)]->finish();
        if (w.size(1) > 0) part_[std::size_t(d)].push(synthesis_channels(w, mp_, d, v51_));
    }
    return cascade(true);
}

at::Tensor BandSynthesis::cascade(bool at_end) {
    const std::int64_t n = mp_.band_count();
    for (std::int64_t d = 1; d <= n; ++d) {
        FrameFifo& own = part_[std::size_t(d)];
        at::Tensor sum;
        if (d == 1) {
            // Band 1 has nothing below it, so all its samples go up.
            sum = own.size() > 0 ? own.pop(own.size()) : empty_wave();
        } else {
            FrameFifo& low = lower_[std::size_t(d)];
            // Only as many samples as both the upsampled lower bands and this band hold can be
            // summed; the rest waits in the two queues.
            const std::int64_t k = std::min(own.size(), low.size());
            sum = k > 0 ? low.pop(k) + own.pop(k) : empty_wave();
        }
        if (d == n) {
            // At the end any sample left unmatched at the top means the bands' lengths differed.
            if (at_end && (own.size() > 0 || (d > 1 && lower_[std::size_t(d)].size() > 0)))
                throw InvalidInputError("the band synthesis ended with samples of unequal length");
            return sum;
        }
        StreamResampler& up = *up_[std::size_t(d)];
        // The running sum is upsampled to band d + 1's rate; at the end the resampler is flushed
        // too.
        at::Tensor next = sum.size(1) > 0 ? up.push(sum) : empty_wave();
        if (at_end) next = at::cat({next, up.finish()}, 1);
        lower_[std::size_t(d + 1)].push(next);
    }
    return empty_wave();
}

// ---- ArtifactMerger ---------------------------------------------------------------------

ArtifactMerger::ArtifactMerger(std::int64_t frames, double thres, std::int64_t min_range, std::int64_t fade_size)
    : frames_(frames), min_range_(min_range), fade_(fade_size), thres_(thres),
      weight_(static_cast<std::size_t>(frames), 0.0f), settled_(static_cast<std::size_t>(frames), 0.0f) {}

// merge_artifacts' handling of one run of loud frames [s, e], into w.
void ArtifactMerger::write_run(std::vector<float>& w, std::int64_t s, std::int64_t e, std::int64_t& old_e) const {
    // Runs of min_range frames or fewer are ignored and do not move old_e.
    if (e - s <= min_range_) return;
    const std::int64_t F = frames_;
    auto ramp = [&](std::int64_t from, float v0, float v1) {
        for (std::int64_t k = 0; k < fade_; ++k) {
            const std::int64_t f = from + k;
            if (f < 0 || f >= F) continue;
            // Linear ramp from v0 to v1 over fade_ frames; with fade_ 1 the single frame gets v0.
            const double t = fade_ == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(fade_ - 1);
            w[std::size_t(f)] = static_cast<float>(v0 + (v1 - v0) * t);
        }
    };
    // A run starting within fade_ frames of the previous end starts 2 · fade_ before that end
    // instead, bridging the gap.
    if (old_e >= 0 && s - old_e < fade_) s = old_e - fade_ * 2;
    // A run starting at frame 0 gets no fade-in; s moves back so the plateau starts at frame 0.
    if (s != 0)
        ramp(s, 0.0f, 1.0f);
    else
        s -= fade_;
    ramp(e - fade_, 1.0f, 0.0f);
    // Example: fade 32, s 100, e 300: up-ramp 100–131, plateau 132–267, down-ramp 268–299.
    for (std::int64_t f = std::max<std::int64_t>(s + fade_, 0); f < std::min(e - fade_, F); ++f) w[std::size_t(f)] = 1.0f;
    old_e = e;
}

void ArtifactMerger::close_run(std::int64_t s, std::int64_t e) { write_run(weight_, s, e, old_e_); }

void ArtifactMerger::push(const at::Tensor& mask) {
    if (mask.dim() != 3) throw InvalidInputError("A mask must have the shape 2 x rows x frames");
    const std::int64_t n = mask.size(2);
    // A frame is loud when every channel and row in it is above the threshold.
    const at::Tensor loud = (mask.amin({0, 1}) > thres_).to(at::kCPU).contiguous();
    const bool* sel = loud.data_ptr<bool>();
    // Runs can cross blocks: run_start_ stays open until a quiet frame comes, and the run then
    // ends at the frame before it.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t f = seen_ + i;
        if (sel[i]) {
            any_loud_ = true;
            if (run_start_ < 0) run_start_ = f;
        } else if (run_start_ >= 0) {
            close_run(run_start_, f - 1);
            run_start_ = -1;
        }
    }
    seen_ += n;
    // The mask is kept until pop() can apply its settled weights.
    mask_.push(mask);
    settle();
}

void ArtifactMerger::finish() {
    if (seen_ != frames_) throw InvalidInputError("the artifact merge ended short of its frames");
    // A run still open at the last frame ends there.
    if (run_start_ >= 0) close_run(run_start_, frames_ - 1);
    run_start_ = -1;
    ended_ = true;
    // As merge_artifacts: a bad fade/min_range pair or no loud frame writes the error and leaves
    // the mask unchanged (weights all zero, or returned as is in pop()).
    if (min_range_ < fade_ * 2 || !any_loud_) {
        const std::string why = min_range_ < fade_ * 2
                                    ? std::string("min_range must be >= fade_size * 2")
                                    : "no frame of the mask exceeds the threshold " + std::to_string(thres_);
        const InvalidInputError e(why);
        std::cerr << "Post Process Failed: " << error_kind_name(e) << ": \"" << e.what() << "\"\n"
                  << error_trace_text(e) << "\"" << std::endl;
        std::fill(weight_.begin(), weight_.end(), 0.0f);
    }
    // Once ended every frame's weight is settled.
    settle();
}

// A run opening at s can write frames from s − 3 · fade on (its start moves back to
// 2 · fade before the previous run's end when it follows within fade frames); an open run
// already long enough writes its start and its middle up to fade frames before any end it
// may still get, and the next run can move back over 2 · fade of that.
void ArtifactMerger::settle() {
    std::int64_t upto = 0;
    if (ended_) {
        upto = frames_;
    } else if (min_range_ < fade_ * 2) {
        // The weights may still be zeroed by finish(), so nothing is settled before it.
        upto = 0;  // decided at the end
    } else if (run_start_ < 0) {
        upto = seen_ - 3 * fade_;
    } else if ((seen_ - 1) - run_start_ > min_range_) {
        // Write the open run as if it ended at the last frame seen, read what is settled,
        // and put the closed runs' weights back.
        const std::int64_t e = seen_ - 1;
        upto = std::min(e - 2 * fade_, frames_);
        if (upto > final_) {
            // Earliest frame the tentative write can touch: its own start, or 2 · fade_ before the
            // previous end when it may merge with that run.
            const std::int64_t lo =
                std::max<std::int64_t>(0, std::min(run_start_, old_e_ >= 0 ? old_e_ - 2 * fade_ : run_start_));
            // Saves [lo, e] so the tentative write of the open run can be undone.
            const std::vector<float> keep(weight_.begin() + lo, weight_.begin() + e + 1);
            // A local copy, so the tentative write leaves old_e_ unchanged.
            std::int64_t old_e = old_e_;
            write_run(weight_, run_start_, e, old_e);
            for (std::int64_t f = final_; f < upto; ++f) settled_[std::size_t(f)] = weight_[std::size_t(f)];
            std::copy(keep.begin(), keep.end(), weight_.begin() + lo);
            final_ = upto;
        }
        return;
    } else {
        // An open run not yet long enough may still become one, and could then write from 3 ·
        // fade_ before its start.
        upto = run_start_ - 3 * fade_;
    }
    upto = std::min(upto, frames_);
    for (std::int64_t f = final_; f < upto; ++f) settled_[std::size_t(f)] = weight_[std::size_t(f)];
    final_ = std::max(final_, upto);
}

at::Tensor ArtifactMerger::pop(std::int64_t n) {
    if (n > ready()) throw InvalidInputError("the artifact merge was asked for frames it has not settled");
    at::Tensor mask = mask_.pop(n);
    // from_blob does not own the memory, so the weights are cloned; the 1 × 1 × n view applies
    // them to every channel and row.
    const at::Tensor wt = at::from_blob(settled_.data() + popped_, {n}, at::kFloat)
                              .to(mask.device(), mask.scalar_type())
                              .clone()
                              .view({1, 1, n});
    popped_ += n;
    if (!any_loud_ && ended_) return mask;
    // mask + w · (1 − mask): weight 1 gives 1, weight 0 leaves the mask, weight 0.5 with mask 0.4
    // gives 0.7.
    mask.add_(wt * (1 - mask));
    return mask;
}

}  // namespace snx::dsp
