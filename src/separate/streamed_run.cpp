// Streamed runs (see streamed_run.h).
#include "separate/streamed_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <variant>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "audio/audio_stream.h"
#include "audio/audio_write.h"
#include "audio/pending_file.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/stop_token.h"
#include "separate/seperate_attributes.h"

namespace snx {

namespace fs = std::filesystem;

// The streamed route is taken only when the input is a file path. Each check below returns false
// for a case where some step needs whole stems or the whole input in memory, and any one of them
// sends the job back to the whole-array route.
bool can_stream(const SeperateAttributes& job) {
    if (!std::holds_alternative<fs::path>(job.audio_file)) return false;
    // A model used again later in the run keeps its sources whole for that use.
    if (std::count(job.list_all_models.begin(), job.list_all_models.end(), job.model_basename) > 1) return false;
    if (job.needs_whole_stems()) return false;
    // Whole-array steps of the run itself.
    if (job.is_pitch_change || job.is_invert_spec) return false;
    if (job.is_save_inst_vocal_splitter || job.is_inst_only_voc_splitter) return false;
    if (job.is_save_vocal_only && job.is_sec_bv_rebalance) return false;
    // Sources cached by an earlier run of this model are used as they are.
    if (job.primary_model_name && *job.primary_model_name == job.model_basename && job.primary_sources.has_value())
        return false;
    return true;
}

// ---- one stem file ------------------------------------------------------------------

struct StemFileStream::Impl {
    fs::path wav_path;
    StemFileOptions o;
    // The frame count handed to each block writer as its length. rewrite replaces it with the new
    // length.
    std::int64_t frames = 0;
    int channels = 0;
    // The first pass: the final encoding when nothing follows, float samples when the
    // peak is needed.
    std::unique_ptr<audio::PendingFile> first;
    std::unique_ptr<audio::WavBlockWriter> writer;
    // The largest absolute sample seen by write, tracked only when normalising. finish divides by
    // it only when it is above 1.
    float peak = 0.0f;
    // Set by finish. After that, samples, rewrite and a second finish all throw.
    bool done = false;

    // Conversion happens only when it is asked for and the save format is not WAV. In that case
    // finish encodes an intermediate WAV and converts it to the target.
    bool converts() const { return o.convert && o.save_format != AUDIO_FORMAT_WAV; }

    // Starts a new pending file at wav_path and a block writer on its temporary path. The samples
    // are FLOAT when a second pass follows, so the intermediate keeps values above full scale for
    // normalisation and de-reverb.
    void open(int ch) {
        channels = ch;
        first = std::make_unique<audio::PendingFile>(wav_path);
        writer = std::make_unique<audio::WavBlockWriter>(first->temp(), ch, o.sample_rate,
                                                         float_first() ? "FLOAT" : o.wav_type, frames);
    }
    bool float_first() const { return o.normalise || o.float_first_pass; }
    // If no write ever opened a file, open(2) leaves an empty two-channel file, so samples and
    // finish always have a first pass to read.
    void close_first() {
        if (!writer) open(2);  // no frames at all: an empty two-channel file
        writer->close();
        writer.reset();
    }
};

// The WAV encoding is checked here, so a bad subtype fails before any inference runs.
StemFileStream::StemFileStream(fs::path wav_path, const StemFileOptions& options, std::int64_t frames)
    : d_(std::make_unique<Impl>()) {
    d_->wav_path = std::move(wav_path);
    d_->o = options;
    d_->frames = frames;
    if (!audio::is_wav_subtype(options.wav_type))
        throw InvalidInputError("Unknown WAV sample encoding \"" + options.wav_type + "\"");
}

StemFileStream::~StemFileStream() = default;

// The region is made contiguous CPU float. In that layout, channel c of an n-frame region starts
// at c × n, which is how the row pointers below are set. The first call fixes the channel count. A
// zero-width region can still open the file, but it adds no frames.
void StemFileStream::write(const at::Tensor& region_in) {
    const at::Tensor region = region_in.to(at::kCPU, at::kFloat).contiguous();
    if (region.dim() != 2) throw InvalidInputError("a stem region must be channels x frames");
    if (!d_->writer) d_->open(static_cast<int>(region.size(0)));
    if (region.size(0) != d_->channels) throw InvalidInputError("a stem region changed its channel count");
    const std::int64_t n = region.size(1);
    if (n == 0) return;
    if (d_->o.normalise) d_->peak = std::max(d_->peak, region.abs().max().item<float>());
    std::vector<const float*> rows(static_cast<std::size_t>(d_->channels));
    for (std::size_t c = 0; c < rows.size(); ++c) rows[c] = region.data_ptr<float>() + static_cast<std::int64_t>(c) * n;
    d_->writer->write(rows.data(), n);
}

std::int64_t StemFileStream::frames() const { return d_->frames; }
const StemFileOptions& StemFileStream::options() const { return d_->o; }

// Closes the float first pass, or creates an empty one, and returns its temporary path so a reader
// can decode it. The file stays pending and is only committed or converted by finish.
fs::path StemFileStream::samples() {
    Impl& d = *d_;
    if (d.done || !d.o.float_first_pass) throw InvalidInputError("a stem file's samples are not kept in float");
    if (d.writer || !d.first) d.close_first();
    return d.first->temp();
}

// Reads the float first pass back in 65,536-frame blocks and gives each one to map with its start
// frame, writing the results as a new first pass of `frames` frames. Example: an old pass of
// 100,000 frames with frames = 150,000 gives blocks at 0, 65,536 and 131,072. The second block is
// filled for 34,464 frames and the rest is zeros, and the third block is all zeros.
void StemFileStream::rewrite(const BlockMap& map, std::int64_t frames) {
    Impl& d = *d_;
    if (d.done || !d.o.float_first_pass) throw InvalidInputError("a stem file's samples are not kept in float");
    if (d.writer || !d.first) d.close_first();
    // d.first is cleared so the first write opens a fresh pass. `old` keeps the previous file
    // readable for the whole loop.
    std::unique_ptr<audio::PendingFile> old = std::move(d.first);
    audio::AudioStream in(old->temp(), 0, 0);
    const int channels = in.channels();
    constexpr std::int64_t kBlock = 1 << 16;
    d.frames = frames;
    // The peak restarts because only the rewritten samples reach the final file.
    d.peak = 0.0f;
    for (std::int64_t start = 0; start < frames; start += kBlock) {
        const std::int64_t n = std::min(kBlock, frames - start);
        // past the end of the first pass the block is silence
        at::Tensor block = at::zeros({channels, n}, at::kFloat);
        if (const at::Tensor got = read_stream_block(in, n); got.defined())
            block.narrow(1, 0, got.size(1)).copy_(got);
        const at::Tensor out = map(block, start);
        if (out.dim() != 2 || out.size(1) != n) throw InvalidInputError("a stem's rewritten block changed its length");
        write(out);  // opens the new first pass on the first block, with its channel count
    }
    // If frames is 0, no block was written, so an empty file is opened with the previous channel
    // count.
    if (!d.writer) d.open(d.channels);
    d.writer->close();
    d.writer.reset();
}

// Float first passes get a second pass in the requested encoding, and other first passes are
// already final. The result is then either converted next to wav_path or committed at wav_path.
fs::path StemFileStream::finish() {
    Impl& d = *d_;
    if (d.done) throw InvalidInputError("a stem file was finished twice");
    if (d.writer || !d.first) d.close_first();
    std::unique_ptr<audio::PendingFile> last = std::move(d.first);
    if (d.float_first()) {
        // Second pass: the float samples in the encoding asked for; with normalisation
        // scaled by the peak (as the whole-array route's normalize(): only a peak above full
        // scale is brought down to it).
        const double peak = d.o.normalise ? static_cast<double>(d.peak) : 0.0;
        auto out = std::make_unique<audio::PendingFile>(d.wav_path);
        audio::WavBlockWriter w(out->temp(), d.channels, d.o.sample_rate, d.o.wav_type, d.frames);
        audio::AudioStream in(last->temp(), 0, 0);
        constexpr std::int64_t kBlock = 1 << 16;
        at::Tensor block = at::empty({d.channels, kBlock}, at::kFloat);
        std::vector<float*> rows(static_cast<std::size_t>(d.channels));
        // One reused 2 × 65,536 buffer. in.read fills each channel's row with up to kBlock frames
        // per call.
        for (std::size_t c = 0; c < rows.size(); ++c) rows[c] = block[static_cast<std::int64_t>(c)].data_ptr<float>();
        for (std::int64_t n; (n = in.read(rows.data(), kBlock)) > 0;) {
            if (peak > 1.0) block.narrow(1, 0, n).div_(peak);
            w.write(rows.data(), n);
        }
        w.close();
        last = std::move(out);
    }
    // done is set before conversion, so a finish whose conversion throws cannot be called again.
    d.done = true;
    if (d.converts()) {
        const fs::path target = audio::converted_path(d.wav_path, d.o.save_format);
        audio::convert_wav(last->temp(), target, d.o.save_format, d.o.mp3_bit_rate);
        return target;  // the intermediate WAV is removed with `last`
    }
    last->commit();
    return d.wav_path;
}

// Returns a view narrowed to the frames actually read, or an undefined tensor once the stream is
// exhausted. Callers test defined().
at::Tensor read_stream_block(audio::AudioStream& in, std::int64_t max_frames) {
    const int channels = in.channels();
    at::Tensor block = at::empty({channels, max_frames}, at::kFloat);
    std::vector<float*> rows(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) rows[std::size_t(c)] = block[c].data_ptr<float>();
    const std::int64_t n = in.read(rows.data(), max_frames);
    return n > 0 ? block.narrow(1, 0, n) : at::Tensor();
}

// Conversion is turned off in ensemble mode unless the job is a vocal-split model. The float first
// pass is kept exactly for stems that will be de-reverbed, because finish_streamed_stem reads them
// back.
StemFileOptions stem_file_options(const SeperateAttributes& job, const std::string& stem, int sample_rate) {
    StemFileOptions o;
    o.wav_type = job.wav_type_set;
    o.save_format = job.save_format;
    o.mp3_bit_rate = job.mp3_bit_set;
    o.normalise = job.is_normalization;
    o.convert = !job.is_ensemble_mode || job.is_vocal_split_model;
    o.sample_rate = sample_rate;
    o.float_first_pass = job.deverbs_stem(stem);
    return o;
}

// For a de-reverbed stem, the float samples are streamed through the de-reverb runner into a dry
// file and a reverb-only file, and both are finished before the stem itself. Each call to the
// opener starts a fresh decode from the first frame.
void finish_streamed_stem(SeperateAttributes& job, const std::string& stem, StemFileStream& file) {
    job.write_console(std::string(SAVING_STEM_PREFIX) + stem + std::string(SAVING_STEM_SUFFIX));
    if (job.deverbs_stem(stem)) {
        job.write_console_no_prefix(std::string(DEVERBING));
        if (!job.deverb_runner.stream)
            throw InvalidInputError("De-reverb was requested but the de-reverb model runner is not available");
        const fs::path samples = file.samples();
        StemFileOptions parts = file.options();
        // The two output files write their final encoding directly, so they have no float pass to
        // read back.
        parts.float_first_pass = false;
        const fs::path wav = job.stem_path(stem);
        StemFileStream dry(with_suffix(wav, DEVERBED_SUFFIX), parts, file.frames());
        StemFileStream wet(with_suffix(wav, REVERB_ONLY_SUFFIX), parts, file.frames());
        const DeverbRunner::Opener open = [samples]() -> DeverbRunner::Reader {
            auto in = std::make_shared<audio::AudioStream>(samples, 0, 0);
            return [in]() { return read_stream_block(*in, 1 << 16); };
        };
        job.deverb_runner.stream(
            file.frames(), open, [&dry](const at::Tensor& b) { dry.write(b); },
            [&wet](const at::Tensor& b) { wet.write(b); });
        dry.finish();
        wet.finish();
    }
    file.finish();
    job.write_console_no_prefix(std::string(DONE));
}

// ---- the run ------------------------------------------------------------------------

StreamedInput scan_streamed_input(const fs::path& path) {
    const audio::StreamScan scan = audio::scan_audio(path, audio::DEFAULT_SAMPLE_RATE, 2);
    StreamedInput in;
    in.path = path;
    in.frames = scan.frames;
    in.non_finite_samples = scan.non_finite_samples;
    in.silent = scan.silent;
    return in;
}

// Decodes at the default rate in two channels, counting frames. silent stays true only while every
// sample of every channel so far is exactly zero; once it is false, the inner loop stops checking.
// The visitor's row pointers point into buf and are valid only during the call. An empty input
// gives 0 frames and silent = true.
StreamedInput scan_streamed_input(const fs::path& path, const BlockVisitor& each) {
    audio::AudioStream s(path, audio::DEFAULT_SAMPLE_RATE, 2);
    constexpr std::int64_t kBlock = 1 << 16;
    const auto count = static_cast<std::size_t>(s.channels());
    std::vector<float> buf(static_cast<std::size_t>(kBlock) * count);
    std::vector<float*> rows(count);
    for (std::size_t c = 0; c < count; ++c) rows[c] = buf.data() + c * static_cast<std::size_t>(kBlock);
    StreamedInput in;
    in.path = path;
    in.silent = true;
    for (std::int64_t n; (n = s.read(rows.data(), kBlock)) > 0;) {
        in.frames += n;
        for (std::size_t c = 0; c < count && in.silent; ++c)
            in.silent = std::all_of(rows[c], rows[c] + n, [](float v) { return v == 0.0f; });
        if (each) each(rows.data(), n);
    }
    in.non_finite_samples = s.non_finite_samples();
    return in;
}

void run_streamed(SeperateAttributes& job, const StreamedInput& input, const OverlapAddParams& params,
                  std::span<const ShiftPass> passes, const ChunkModel& model, const OverlapAddHooks& hooks,
                  const std::vector<StreamedStem>& stems) {
    run_streamed(
        job, input,
        [&](const InputReader& read, const RegionSink& sink) {
            // The generic runner specialised to a two-channel overlap-add over the scanned frame
            // count.
            overlap_add_stream(2, input.frames, read, params, passes, model, sink, hooks);
        },
        stems);
}

namespace {

// Decoded frames between the reader and the sink: what the runner read but has not yet
// handed out as a finished region (a few chunks' worth).
class FrameQueue {
public:
    // Appends exactly two channel rows, which matches the two-channel decoder opened in
    // run_streamed.
    void push(const float* const* rows, std::int64_t n) {
        for (std::size_t c = 0; c < 2; ++c) rows_[c].insert(rows_[c].end(), rows[c], rows[c] + n);
    }
    // The next n frames as 2 x n.
    at::Tensor pop(std::int64_t n) {
        // The sink may only ask for frames that the reader has already decoded. Output running
        // ahead of the input is an error.
        if (static_cast<std::int64_t>(rows_[0].size() - head_) < n)
            throw InvalidInputError("a streamed run's output went past the input it read");
        at::Tensor out = at::empty({2, n}, at::kFloat);
        for (std::size_t c = 0; c < 2; ++c)
            std::copy_n(rows_[c].begin() + static_cast<std::ptrdiff_t>(head_), n,
                        out[static_cast<std::int64_t>(c)].data_ptr<float>());
        head_ += static_cast<std::size_t>(n);
        // Once the consumed prefix reaches half the buffer, it is erased and head_ restarts. This
        // keeps memory to a few chunks and spreads the cost of the erase. Example: with 300,000
        // frames buffered, the erase happens when head_ reaches 150,000.
        if (head_ >= rows_[0].size() / 2) {
            for (auto& r : rows_) r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return out;
    }

private:
    std::array<std::vector<float>, 2> rows_;
    std::size_t head_ = 0;
};

}  // namespace

// A file is opened for each stem before decoding starts. The reader copies every decoded block
// into the queue, so the sink can pair each output region with the exact mix frames it covers.
// Each stem's make builds its samples from those two tensors.
void run_streamed(SeperateAttributes& job, const StreamedInput& input, const StreamedRunner& runner,
                  const std::vector<StreamedStem>& stems) {
    // Tensors created during the run are not tracked for autograd.
    c10::InferenceMode guard;
    std::vector<std::unique_ptr<StemFileStream>> files;
    for (const StreamedStem& s : stems)
        files.push_back(std::make_unique<StemFileStream>(
            job.stem_path(s.name), stem_file_options(job, s.name, audio::DEFAULT_SAMPLE_RATE), input.frames));

    audio::AudioStream decoder(input.path, audio::DEFAULT_SAMPLE_RATE, 2);
    FrameQueue decoded;
    const InputReader read = [&](float* const* rows, std::int64_t n) {
        const std::int64_t got = decoder.read(rows, n);
        if (got > 0) decoded.push(rows, got);
        return got;
    };
    // The region's start and the last tensor are ignored. Pairing relies on regions arriving
    // contiguous and in order, because pop always takes the frames at the front of the queue.
    const RegionSink sink = [&](std::int64_t, const at::Tensor& output, const at::Tensor&) {
        const at::Tensor mix = decoded.pop(output.size(-1));
        for (std::size_t i = 0; i < stems.size(); ++i) files[i]->write(stems[i].make(output, mix));
    };
    runner(read, sink);
    job.write_console_no_prefix(std::string(DONE));

    // Stems are finished in order, with stop_point before each one and progress reported at 0.95
    // after each one.
    for (std::size_t i = 0; i < stems.size(); ++i) {
        stop_point();
        finish_streamed_stem(job, stems[i].name, *files[i]);
        job.report_progress(0.95);
    }
}

}  // namespace snx
