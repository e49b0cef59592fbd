#pragma once
// The multi-band codec of dsp/spec_utils.h, block by block: a long input goes through the
// band analysis, the post-processing of a mask and the band synthesis holding only a few
// hundred frames, and every piece gives, sample for sample, what its whole-array
// counterpart gives for the same span:
//
//   StreamResampler   dsp::resample        (libsamplerate / soxr kept open between blocks)
//   StftStream        dsp::stft            (centred frames as soon as their samples are in)
//   IstftStream       dsp::istft           (samples once every frame overlapping them is in)
//   BandAnalysis      wave_to_band_spectrograms + combine_spectrograms
//   BandSynthesis     cmb_spectrogram_to_wave
//   ArtifactMerger    merge_artifacts      (holds back the frames a later run can still fade)
//
// Every stream is told its input's length up front (it sets the frame counts and the
// resampled lengths). Blocks are float32 / complex64 CPU tensors, time last; a stream's
// output is owned by the caller. Not thread-safe; errors as the whole-array functions.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_params.h"
#include "dsp/spec_utils.h"

namespace snx::dsp {

// A queue of frames along the last axis (every pushed block has the same leading axes).
class FrameFifo {
public:
    void push(const at::Tensor& block);
    std::int64_t size() const { return size_; }
    // The next n (<= size()) frames, removed from the queue.
    at::Tensor pop(std::int64_t n);

private:
    std::deque<at::Tensor> blocks_;
    std::int64_t head_ = 0;  // frames of blocks_.front() already taken
    std::int64_t size_ = 0;
};

// resample(whole, sr_in, sr_out, method) of a channels × in_length wave fed in blocks; equal
// rates pass the samples unchanged (as the band cascade does).
class StreamResampler {
public:
    StreamResampler(double sr_in, double sr_out, std::string method, std::int64_t in_length, int channels = 2);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    std::int64_t out_length() const { return out_length_; }
    // channels × n in; the output samples that are final, channels × m (m may be 0).
    at::Tensor push(const at::Tensor& block);
    // After the last block: the rest, up to out_length() (zeros past the converter's end).
    at::Tensor finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
    std::int64_t out_length_ = 0;
};

// stft(wave, n_fft, hl) of a 2 × length wave fed in blocks: 1 + length / hl frames.
class StftStream {
public:
    StftStream(std::int64_t n_fft, std::int64_t hl, std::int64_t length);
    std::int64_t frames() const { return frames_; }
    // Appends samples; frames whose samples are all in become available through take().
    void push(const at::Tensor& block);
    void finish();
    // The frames computed since the last take(), 2 × (n_fft/2 + 1) × m.
    at::Tensor take();

private:
    void compute(bool at_end);
    std::int64_t n_fft_, hl_, frames_;
    std::int64_t next_ = 0;  // first frame not computed yet
    at::Tensor buffer_;      // padded samples from next_ · hl on
    at::Tensor window_;
    FrameFifo out_;
};

// istft(spec, hl) of a spectrogram of `frames` frames fed in blocks: hl · (frames − 1)
// samples, each handed out once the frames overlapping it are all in.
class IstftStream {
public:
    IstftStream(std::int64_t n_fft, std::int64_t hl, std::int64_t frames);
    std::int64_t length() const { return length_; }
    at::Tensor push(const at::Tensor& block);  // 2 × rows × m in; the final samples, 2 × k
    at::Tensor finish();

private:
    at::Tensor emit(bool at_end);
    std::int64_t n_fft_, hl_, frames_, length_;
    std::int64_t received_ = 0;  // frames pushed so far
    std::int64_t first_ = 0;     // frame index of the queue's first frame
    std::int64_t emitted_ = 0;   // output samples handed out
    FrameFifo queue_;
    at::Tensor window_;
};

// wave_to_band_spectrograms + combine_spectrograms over a wave at the top band's rate fed in
// blocks, and the top band's rows [n_fft/2 − high_end_h, n_fft/2) for the high-end
// restoration (high_end_h 0: none). Sets that reverse time cannot be streamed
// (InvalidInputError). `combine_as_v51` combines the bands by the other generation's rule
// than the analysis (the de-reverb model analyses as a newer model and combines as an older
// one); unset: as is_v51_model.
class BandAnalysis {
public:
    BandAnalysis(const ModelParameters& mp, bool is_v51_model, std::int64_t top_length,
                 const BandResampleMethod& resample_method = {}, std::int64_t high_end_h = 0,
                 std::optional<bool> combine_as_v51 = std::nullopt);
    ~BandAnalysis();
    std::int64_t frames() const { return frames_; }  // combined frames in all
    std::int64_t ready() const;                      // combined frames that pop() can give now
    void push(const at::Tensor& top_block);
    void finish();
    struct Block {
        at::Tensor spec;      // 2 × (bins + 1) × n
        at::Tensor high_end;  // 2 × high_end_h × n, or undefined
    };
    Block pop(std::int64_t n);

private:
    void feed(at::Tensor block, bool at_end);
    const ModelParameters& mp_;
    bool v51_;
    bool combine_v51_;
    std::int64_t high_end_h_;
    std::int64_t frames_ = 0;
    std::int64_t popped_ = 0;
    std::vector<std::unique_ptr<StreamResampler>> down_;  // [d]: band d + 1's rate to band d's
    std::vector<std::unique_ptr<StftStream>> stft_;       // [d]: band d
    std::vector<FrameFifo> band_frames_;                  // [d]: band d's frames not combined yet
};

// cmb_spectrogram_to_wave of a combined spectrogram of `frames` frames fed in blocks (with
// the matching blocks of the extra high-end rows when extra_bins_h > 0).
class BandSynthesis {
public:
    BandSynthesis(const ModelParameters& mp, bool is_v51_model, std::int64_t frames, std::int64_t extra_bins_h = 0);
    ~BandSynthesis();
    std::int64_t length() const { return length_; }  // samples at the top band's rate
    // The samples of the top band's rate that are final, 2 × k.
    at::Tensor push(const at::Tensor& spec_block, const at::Tensor& extra_bins = {});
    at::Tensor finish();

private:
    at::Tensor cascade(bool at_end);
    const ModelParameters& mp_;
    bool v51_;
    std::int64_t extra_h_;
    std::int64_t length_ = 0;
    std::vector<std::unique_ptr<IstftStream>> istft_;    // [d]
    std::vector<std::unique_ptr<StreamResampler>> up_;   // [d]: band d's rate to band d + 1's
    std::vector<FrameFifo> part_;                        // [d]: band d's own samples
    std::vector<FrameFifo> lower_;                       // [d]: the bands below, at band d's rate
};

// merge_artifacts(mask, thres, min_range, fade_size) of a mask of `frames` frames fed in
// blocks: push() takes 2 × rows × n mask frames (kept), pop() hands out the frames whose
// fade weight no later frame can change any more, with the weight applied. After finish()
// every frame is out. As merge_artifacts, a mask with no frame above the threshold comes out
// unchanged and the failure is written to the diagnostic output.
class ArtifactMerger {
public:
    ArtifactMerger(std::int64_t frames, double thres, std::int64_t min_range = 64, std::int64_t fade_size = 32);
    void push(const at::Tensor& mask);
    void finish();
    std::int64_t ready() const { return final_ - popped_; }
    at::Tensor pop(std::int64_t n);

private:
    void close_run(std::int64_t s, std::int64_t e);
    void write_run(std::vector<float>& w, std::int64_t s, std::int64_t e, std::int64_t& old_e) const;
    void settle();
    std::int64_t frames_, min_range_, fade_;
    double thres_;
    std::vector<float> weight_;       // the weights of the runs closed so far
    std::int64_t old_e_ = -1;         // end of the last run that was long enough (-1: none)
    std::int64_t seen_ = 0;           // frames pushed
    std::int64_t run_start_ = -1;     // start of the open run of loud frames (-1: none)
    std::int64_t final_ = 0;          // frames whose weight is settled
    std::int64_t popped_ = 0;
    bool any_loud_ = false;
    bool ended_ = false;
    std::vector<float> settled_;      // weights of frames [popped_, final_)
    FrameFifo mask_;
};

}  // namespace snx::dsp
