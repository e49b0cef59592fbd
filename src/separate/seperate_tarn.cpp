/*
 * Separates a mix into a primary stem and its complement with a spectrogram-mask network over
 * band-split spectrograms. The input is decoded at the top band's rate and split into bands. Its
 * magnitude, divided by its peak, is cut into windows by tarn_window_plan and run through a
 * TarnNet by overlap-add, with a second pass shifted by half a roi when TTA is on. The mask gives
 * the primary stem mask·|X| and the secondary (1 − mask)·|X|, both with the mixture's phase,
 * converted back to waves at 44,100 Hz. The streamed route reads the file twice, first for the
 * magnitude peak, then through analysis, network, mask post-processing and synthesis into stem
 * files, optionally blending a secondary model's waves afterwards. choose_network must run before
 * the spectrogram helpers, as it sets is_tarn_51_model, and with build it loads model_run_, which
 * both routes reset after inference.
 */
#include "separate/seperate_tarn.h"

#include <c10/core/InferenceMode.h>
#include <ATen/ATen.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "audio/audio_decode.h"
#include "audio/audio_stream.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/stop_token.h"
#include "dsp/audio_tensor.h"
#include "dsp/band_stream.h"
#include "dsp/spec_utils.h"
#include "dsp/wave_utils.h"
#include "nets/tarn_nets.h"
#include "separate/cached_sources.h"
#include "separate/overlap_add.h"
#include "separate/streamed_run.h"

namespace snx {

namespace fs = std::filesystem;

namespace {

// Stems are written at this rate; a different model rate is resampled to it.
constexpr int kRate = 44100;

[[noreturn]] void window_size_error() { throw InvalidInputError(std::string(WINDOW_SIZE_ERROR)); }

// Bands are numbered from 1: the constructor reads band 1 and the top band is band_count().
std::int64_t band_value(const ModelParameters& mp, std::int64_t band, const char* key) {
    return mp.band(band).at(key).as_int();
}

StemMap merged(const StemMap& a, const StemMap& b) {
    StemMap out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Two channels: one is doubled; of more, the first two are the pair the transforms read.
at::Tensor as_stereo(at::Tensor wave) {
    // A 1-D wave is treated as one channel, then doubled like any mono input.
    if (wave.dim() == 1) wave = wave.unsqueeze(0);
    if (wave.size(0) == 1) return at::cat({wave, wave}, 0);
    if (wave.size(0) > 2) return wave.narrow(0, 0, 2).contiguous();
    return wave;
}

}  // namespace

std::int64_t tarn_model_size_kib(const fs::path& model_path) {
    std::error_code ec;
    const auto bytes = fs::file_size(model_path, ec);
    if (ec) throw FileMissingError("The model file " + model_path.string() + " cannot be read: " + ec.message());
    // Rounds up to whole KiB: 1,025 bytes give 2.
    return static_cast<std::int64_t>((bytes + 1023) / 1024);
}

std::int64_t tarn_network_size(std::int64_t model_size_kib) {
    std::int64_t best = TARN_MODEL_SIZES[0];
    // Picks the listed size nearest to the file's KiB; on a tie the strict < keeps the earlier
    // entry.
    for (std::int64_t s : TARN_MODEL_SIZES)
        if (std::llabs(s - model_size_kib) < std::llabs(best - model_size_kib)) best = s;
    return best;
}

bool is_tarn_51_size(std::int64_t size) { return size == 56817 || size == 218409; }

TarnWindowPlan tarn_window_plan(std::int64_t n_frame, std::int64_t window_size, std::int64_t offset,
                                std::int64_t batch_size, bool is_tta) {
    if (batch_size < 1) throw InvalidInputError("The batch size must be at least 1, got " + std::to_string(batch_size));
    // A window no wider than the two cropped margins leaves the mask no frame.
    if (window_size <= 2 * offset || n_frame < 0) window_size_error();
    const dsp::Padding pad = dsp::make_padding(n_frame, window_size, offset);
    TarnWindowPlan p;
    p.left = pad.left;
    p.right = pad.right;
    p.roi = pad.roi_size;
    // Number of windows: the padded length minus both cropped margins, in whole roi steps.
    p.patches = (p.left + n_frame + p.right - 2 * offset) / p.roi;
    if (p.patches < 1) window_size_error();
    // Batches per pass rounded up, doubled for the TTA pass: 10 windows at batch size 4 give 3
    // batches, or 6 with TTA; this is the progress total.
    p.total = (p.patches + batch_size - 1) / batch_size * (is_tta ? 2 : 1);
    return p;
}

namespace {

OverlapAddParams tarn_overlap_params(const TarnWindowPlan& plan, std::int64_t window_size, std::int64_t batch_size,
                                     std::int64_t offset) {
    OverlapAddParams p;
    p.chunk_frames = window_size;
    p.hop_frames = plan.roi;
    p.pad_before = plan.left;
    p.pad_after = plan.right;
    p.batch_size = batch_size;
    p.cover = ChunkCover::WholeChunks;
    p.output_offset = offset;
    p.window = WindowKind::Rectangular;
    return p;
}

// Window i of a pass covers padded frames i·roi onwards; its mask the roi frames after
// the offset. The TTA pass has roi/2 more zeros at both ends: its windows sit half a
// roi earlier on the input, and the two masks are averaged.
std::vector<ShiftPass> tarn_passes(const TarnWindowPlan& plan, bool is_tta) {
    // The plain pass adds no zeros; TTA adds a pass padded by roi/2 on each side, 128 for a roi of
    // 256.
    std::vector<ShiftPass> passes{{0, 0}};
    if (is_tta) passes.push_back({plan.roi / 2, plan.roi / 2});
    return passes;
}

// The network on a batch of windows B × 2 × rows × window (or the rows of both channels
// flattened: B × 2·rows × window), giving masks of the same layout.
ChunkModel tarn_chunk_model(const nets::TarnNet& net, const std::string& device) {
    // The network is captured by reference and must outlive the returned model.
    return [&net, dev = at::Device(device)](const at::Tensor& batch) {
        const bool flat = batch.dim() == 3;
        // A flattened 3-D batch is split back into two channels of size(1)/2 rows each.
        const at::Tensor in = flat ? batch.view({batch.size(0), 2, batch.size(1) / 2, batch.size(2)}) : batch;
        at::Tensor m = net.predict_mask(in.to(dev));
        // A mask with no frames means the window is too narrow for the network.
        if (m.size(3) == 0) window_size_error();
        m = m.to(at::kCPU);
        // The mask is returned in the batch's layout, flattened when the input was.
        return flat ? m.reshape({m.size(0), m.size(1) * m.size(2), m.size(3)}) : m;
    };
}

}  // namespace

at::Tensor tarn_mask(const nets::TarnNet& net, const at::Tensor& magnitude, std::int64_t window_size,
                     std::int64_t batch_size, bool is_tta, const std::string& device, const OverlapAddHooks& hooks) {
    c10::InferenceMode guard;
    // The plan checks the window and batch sizes before any work.
    const TarnWindowPlan plan = tarn_window_plan(magnitude.size(-1), window_size, net.offset(), batch_size, is_tta);

    // The padding adds only zeros, so the padded magnitude's maximum is the magnitude's.
    // Digital silence (maximum 0) is left as it is rather than divided by zero.
    const float peak = magnitude.numel() ? magnitude.max().item<float>() : 0.0f;
    const at::Tensor X_norm = peak > 0 ? magnitude / peak : magnitude;

    const std::vector<ShiftPass> passes = tarn_passes(plan, is_tta);
    return overlap_add_shifted(X_norm, tarn_overlap_params(plan, window_size, batch_size, net.offset()), passes,
                               tarn_chunk_model(net, device), hooks);
}

void tarn_mask_stream(const nets::TarnNet& net, std::int64_t rows, std::int64_t frames, float peak,
                      const SpecReader& read, std::int64_t window_size, std::int64_t batch_size, bool is_tta,
                      const std::string& device, const MaskSink& sink, const OverlapAddHooks& hooks) {
    c10::InferenceMode guard;
    const TarnWindowPlan plan = tarn_window_plan(frames, window_size, net.offset(), batch_size, is_tta);
    dsp::FrameFifo specs;  // the frames read whose masks are not out yet
    // Feeds the network: each spectrogram block becomes 2·rows magnitude rows divided by the
    // caller's peak, copied into the channel buffers.
    const InputReader reader = [&](float* const* dst, std::int64_t want) -> std::int64_t {
        const at::Tensor spec = read(want);
        const std::int64_t k = spec.defined() ? spec.size(-1) : 0;
        if (k == 0) return 0;
        // A block wider than asked for or of another shape cannot be copied into the buffers.
        if (k > want || spec.size(0) != 2 || spec.size(1) != rows)
            throw InvalidInputError("a spectrogram block came in another shape than asked for");
        at::Tensor mag = dsp::magnitude(spec);
        if (peak > 0) mag = mag / peak;
        mag = mag.reshape({2 * rows, k}).contiguous();
        for (std::int64_t c = 0; c < 2 * rows; ++c)
            std::memcpy(dst[c], mag[c].data_ptr<float>(), static_cast<std::size_t>(k) * sizeof(float));
        // The complex block waits in the FIFO until its mask comes out.
        specs.push(spec);
        return k;
    };
    const RegionSink regions = [&](std::int64_t, const at::Tensor& output, const at::Tensor&) {
        const std::int64_t k = output.size(-1);
        // Masks come out in input order, so popping k frames yields the spectrogram frames of this
        // region; clone gives the sink its own copy.
        sink(output.reshape({2, rows, k}).clone(), specs.pop(k));
    };
    overlap_add_stream(2 * rows, frames, reader, tarn_overlap_params(plan, window_size, batch_size, net.offset()),
                       tarn_passes(plan, is_tta), tarn_chunk_model(net, device), regions, hooks);
}

// Largest magnitude over all blocks, read to the end in blocks of 1,024 frames; 0 when nothing is
// read.
float spectrogram_peak(const SpecReader& read) {
    constexpr std::int64_t kBlock = 1024;
    float peak = 0.0f;
    for (;;) {
        const at::Tensor spec = read(kBlock);
        if (!spec.defined() || spec.size(-1) == 0) return peak;
        peak = std::max(peak, dsp::magnitude(spec).max().item<float>());
    }
}

SeperateTarn::SeperateTarn(ModelDataPtr md, const ProcessData& pd, SeperateOptions options)
    : SeperateAttributes(md, pd, std::move(options)) {
    const ModelData& m = *model_data;
    mp = m.tarn_model_param;
    // A Tarn job cannot run without its band parameter set; every later step reads it through mp.
    if (!mp)
        throw ConfigError("The Tarn model \"" + model_name + "\" has no band parameter set: its record names none");
    window_size = m.window_size;
    // Batch sizes below 1 are raised to 1.
    batch_size = std::max(1, m.batch_size);
    is_tta = m.is_tta;
    is_post_process = m.is_post_process;
    post_process_threshold = m.post_process_threshold;
    high_end_process = m.is_high_end_process;
    aggressiveness.value = m.aggression_setting;
    // The aggressiveness split point is band 1's crop_stop row.
    aggressiveness.split_bin = band_value(*mp, 1, "crop_stop");
    // An absent or null aggr_correction leaves the default correction in place.
    if (mp->param.contains("aggr_correction") && !mp->param.at("aggr_correction").is_null()) {
        const ParamValue& c = mp->param.at("aggr_correction");
        aggressiveness.aggr_correction = dsp::AggrCorrection{c.at("left").as_double(), c.at("right").as_double()};
    }
    // The streamed route blends a secondary model's waves into its stems' float first pass.
    streams_secondary_blend = true;
    check_label_secondary_stem_runs();
}

SeperateTarn::~SeperateTarn() = default;

void SeperateTarn::choose_network(bool build) {
    // The architecture size is the listed size nearest to the weight file's size in KiB.
    nn_arch_size = tarn_network_size(tarn_model_size_kib(model_path));
    const std::int64_t n_fft = 2 * mp->bins();
    // Either a 5.1 size or an already set flag selects the cascaded network and sets the flag the
    // spectrogram helpers read.
    if (is_tarn_51_size(nn_arch_size) || is_tarn_51_model) {
        is_tarn_51_model = true;
        if (build && !build_network)
            model_run_ = std::make_unique<nets::CascadedNet>(n_fft, nn_arch_size, model_capacity.first,
                                                             model_capacity.second);
    } else if (build && !build_network) {
        model_run_ = nets::determine_model_capacity(n_fft, nn_arch_size);
    }
    // With build false only nn_arch_size and the 5.1 flag are set, for routes that need no
    // network.
    if (!build) return;
    if (build_network) {
        // An injected builder replaces both construction and weight loading.
        model_run_ = build_network();
        model_run_->to(at::Device(device));
        return;
    }
    model_run_->load(model_path);
    model_run_->to(at::Device(device));
}

at::Tensor SeperateTarn::band_input(std::int64_t band_sr, const std::string& method) const {
    audio::DecodeOptions opt;
    opt.sample_rate = 0;  // the file's own rate; resampled below with the band's method
    opt.channels = 0;
    audio::DecodedAudio decoded;
    if (const auto* path = std::get_if<fs::path>(&audio_file)) {
        decoded = audio::decode_audio(*path, opt);
        const std::string name = path->string();
        const bool is_mp3 = name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0;
        // A silent MP3 decode is redone by rerun_mp3 at the band's rate.
        if (is_mp3 && decoded.is_silent()) return rerun_mp3(*path, static_cast<int>(band_sr));
    } else {
        // an in-memory wave goes through the same decoder, as a WAV in the job's encoding
        const auto mem = dsp::write_array_to_mem(std::get<at::Tensor>(audio_file), wav_type_set);
        const auto& bytes = std::get<std::vector<std::uint8_t>>(mem);
        decoded = audio::decode_audio_memory(bytes, opt, audio_file_base);
    }
    const int rate = decoded.sample_rate;
    // Channels are made two before resampling, the pair the band transforms read.
    at::Tensor wave = as_stereo(audio::to_tensor(std::move(decoded)));
    // Resampled only when the file's rate differs from the band's.
    if (rate != band_sr) wave = dsp::resample(wave, rate, static_cast<double>(band_sr), method);
    return wave.contiguous();
}

at::Tensor SeperateTarn::loading_mix() {
    const ModelParameters& p = *mp;
    const std::int64_t n = p.band_count();
    // An earlier high end is cleared, so spec_to_wav mirrors only what this call stores.
    input_high_end_h = 0;
    input_high_end = at::Tensor();
    // Decoded once at the top band's rate and method; wave_to_band_spectrograms derives every band
    // from that wave.
    std::map<std::int64_t, at::Tensor> X_spec_s = dsp::wave_to_band_spectrograms(
        band_input(band_value(p, n, "sr"), dsp::band_resample_method(p, n)), p, is_tarn_51_model);
    if (const std::int64_t h = high_end_rows(); h > 0) {
        const std::int64_t n_fft = band_value(p, n, "n_fft");
        input_high_end_h = h;
        // Keeps the h rows just below n_fft/2 of the top band's spectrogram for spec_to_wav to
        // mirror.
        input_high_end = X_spec_s[n].narrow(1, n_fft / 2 - h, h).clone();
    }
    return dsp::combine_spectrograms(X_spec_s, p, is_tarn_51_model);
}

std::int64_t SeperateTarn::high_end_rows() const {
    // Only the exact mirroring setting restores rows; any other value gives 0.
    if (high_end_process != HIGH_END_MIRRORING) return 0;
    const ModelParameters& p = *mp;
    const std::int64_t n = p.band_count();
    const std::int64_t n_fft = band_value(p, n, "n_fft");
    // n_fft 2048, crop_stop 1000 and a pre-filter from 40 to 60 give h = 1024 − 1000 + 20 = 44
    // rows.
    const std::int64_t h = n_fft / 2 - band_value(p, n, "crop_stop") +
                           (p.param.at("pre_filter_stop").as_int() - p.param.at("pre_filter_start").as_int());
    // a set whose top band keeps every row has no high end to restore
    return h > 0 && h <= n_fft / 2 ? h : 0;
}

std::pair<at::Tensor, at::Tensor> SeperateTarn::inference_tarn(const at::Tensor& X_spec, const std::string& dev_name,
                                                               const dsp::Aggressiveness& aggr) {
    if (!model_run_) throw InvalidInputError("The Tarn network of \"" + model_name + "\" is not loaded");
    c10::InferenceMode guard;
    const nets::TarnNet& net = *model_run_;
    // The spectrogram splits into magnitude, which the network sees, and phase, reused unchanged
    // for both stems.
    auto [X_mag, X_phase] = dsp::preprocess(X_spec);
    // the progress bar counts the batches of the plan, both passes with TTA
    const TarnWindowPlan plan = tarn_window_plan(X_mag.size(2), window_size, net.offset(), batch_size, is_tta);
    OverlapAddHooks hooks;
    hooks.finite_check_model = model_name;
    hooks.progress = [this, &plan](std::int64_t, std::int64_t) {
        // Each finished batch adds one, capped at plan.total, so the second argument grows by 0.8
        // / total per batch up to 0.8.
        progress_value = static_cast<int>(std::min<std::int64_t>(progress_value + 1, plan.total));
        report_progress(0.1, 0.8 / static_cast<double>(plan.total) * progress_value);
    };
    at::Tensor mask = tarn_mask(net, X_mag, window_size, batch_size, is_tta, dev_name, hooks);

    // Aggressiveness is applied before artefact merging, the same order the streamed route uses.
    dsp::adjust_aggr(mask, dsp::is_non_accom_stem(primary_stem), aggr);
    if (is_post_process) dsp::merge_artifacts(mask, post_process_threshold);

    // Both stems reuse the mixture's phase; their magnitudes mask·|X| and (1 − mask)·|X| add up to
    // the mixture's.
    at::Tensor y_spec = dsp::polar(mask * X_mag, X_phase);
    at::Tensor v_spec = dsp::polar((1 - mask) * X_mag, X_phase);
    return {y_spec, v_spec};
}

at::Tensor SeperateTarn::spec_to_wav(const at::Tensor& spec) {
    // The high end is restored only for a mirroring setting and when rows were stored for it.
    if (high_end_process.starts_with(HIGH_END_MIRRORING) && input_high_end.defined() && input_high_end_h != 0) {
        const at::Tensor hi = dsp::mirroring(high_end_process, spec, input_high_end, *mp);
        return dsp::cmb_spectrogram_to_wave(spec, *mp, input_high_end_h, hi, is_tarn_51_model);
    }
    return dsp::cmb_spectrogram_to_wave(spec, *mp, 0, {}, is_tarn_51_model);
}

namespace {

bool is_mp3(const fs::path& path) {
    const std::string name = path.string();
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0;
}

// The job's input block by block at the top band's rate, two channels, as band_input
// gives it whole: the file's own rate and channels, one channel doubled, resampled with
// the top band's method.
class TopBandSource {
public:
    TopBandSource(const fs::path& path, const audio::StreamScan& scan, double top_sr, const std::string& method)
        : stream_(path, 0, 0), resampler_(scan.sample_rate, top_sr, method, scan.frames) {}
    std::int64_t length() const { return resampler_.out_length(); }
    // The next block (2 × n); nothing after the end.
    std::optional<at::Tensor> next() {
        if (done_) return std::nullopt;
        // Reads up to 65,536 frames per block.
        const at::Tensor raw = read_stream_block(stream_, 1 << 16);
        if (!raw.defined()) {
            done_ = true;
            // At the end the resampler's remaining samples come out once; later calls return
            // nothing.
            return resampler_.finish();
        }
        return resampler_.push(as_stereo(raw).contiguous());
    }

private:
    audio::AudioStream stream_;
    dsp::StreamResampler resampler_;
    bool done_ = false;
};

}  // namespace

bool SeperateTarn::seperate_streamed() {
    const fs::path path = std::get<fs::path>(audio_file);
    const ModelParameters& p = *mp;
    const std::int64_t n_bands = p.band_count();
    // Only the 5.1 flag is needed to judge the band settings, so no network is loaded yet.
    choose_network(false);
    // Time-reversed band settings go to the whole-array route.
    if (dsp::is_time_reversed(p, is_tarn_51_model)) return false;
    const audio::StreamScan scan = audio::scan_audio(path, 0, 0);
    // An MP3 that decodes to silence is decoded again from its header's length (band_input).
    if (scan.silent && is_mp3(path)) return false;

    start_inference_console_write();
    // The network is loaded only once the streamed route is certain.
    choose_network(true);
    running_inference_console_write();
    c10::InferenceMode guard;
    const nets::TarnNet& net = *model_run_;
    const double top_sr = static_cast<double>(band_value(p, n_bands, "sr"));
    const std::string top_method = dsp::band_resample_method(p, n_bands);
    // Spectrogram rows per channel: n_fft/2 + 1, since n_fft is twice the bins.
    const std::int64_t rows = p.bins() + 1;

    // First pass: the magnitude's peak, which the network's input is divided by.
    float peak = 0.0f;
    std::int64_t frames = 0;
    {
        // The first pass has its own source and analysis, dropped at the end of this block, so the
        // second pass decodes the file again from the start.
        TopBandSource src(path, scan, top_sr, top_method);
        dsp::BandAnalysis analysis(p, is_tarn_51_model, src.length());
        frames = analysis.frames();
        auto drain = [&] {
            if (const std::int64_t k = analysis.ready(); k > 0)
                peak = std::max(peak, dsp::magnitude(analysis.pop(k).spec).max().item<float>());
        };
        while (auto block = src.next()) {
            stop_point();
            analysis.push(*block);
            drain();
        }
        // finish flushes the analysis's last frames, which the final drain takes.
        analysis.finish();
        drain();
    }
    // The frame count is known only after the first pass, and the plan is built from it.
    const TarnWindowPlan plan = tarn_window_plan(frames, window_size, net.offset(), batch_size, is_tta);

    // Second pass: analysis -> network -> mask post-processing -> synthesis -> files.
    const std::int64_t high_h = high_end_rows();
    TopBandSource src(path, scan, top_sr, top_method);
    // This analysis also splits off high_h high-end rows per block for mirroring.
    dsp::BandAnalysis analysis(p, is_tarn_51_model, src.length(), {}, high_h);
    dsp::FrameFifo specs, highs;
    bool input_done = false;
    const InputReader read = [&](float* const* dst, std::int64_t want) -> std::int64_t {
        // Blocks are decoded until want frames are ready or the input ends; at the end fewer may
        // be returned, and 0 ends the stream.
        while (analysis.ready() < want && !input_done) {
            if (auto block = src.next()) {
                analysis.push(*block);
            } else {
                analysis.finish();
                input_done = true;
            }
        }
        const std::int64_t k = std::min(want, analysis.ready());
        if (k == 0) return 0;
        dsp::BandAnalysis::Block b = analysis.pop(k);
        at::Tensor mag = dsp::magnitude(b.spec);
        if (peak > 0) mag = mag / peak;
        mag = mag.reshape({2 * rows, k}).contiguous();
        for (std::int64_t c = 0; c < 2 * rows; ++c)
            std::memcpy(dst[c], mag[c].data_ptr<float>(), static_cast<std::size_t>(k) * sizeof(float));
        // The complex block and its high-end rows wait in FIFOs until their mask arrives.
        specs.push(b.spec);
        if (high_h > 0) highs.push(b.high_end);
        return k;
    };

    // One output stem: the synthesis of its spectrogram, resampled to 44,100 Hz, into its file.
    struct Output {
        std::string name;
        bool primary = true;
        std::unique_ptr<dsp::BandSynthesis> synthesis;
        std::unique_ptr<dsp::StreamResampler> to_rate;
        std::unique_ptr<StemFileStream> file;
        void write(const at::Tensor& wave) {
            // Empty synthesis blocks are not pushed into the resampler.
            if (wave.size(1) > 0) file->write(to_rate->push(wave));
        }
    };
    std::vector<Output> outputs;
    // With a secondary model to blend, stem files keep a float first pass, as they are rewritten
    // below.
    const bool blends = is_secondary_model_activated && secondary_model;
    auto add_output = [&](const std::string& name, bool primary) {
        Output out;
        out.name = name;
        out.primary = primary;
        out.synthesis = std::make_unique<dsp::BandSynthesis>(p, is_tarn_51_model, frames, high_h);
        // Synthesis runs at model_samplerate; each output is resampled to 44,100 Hz with the
        // polyphase method.
        out.to_rate = std::make_unique<dsp::StreamResampler>(model_samplerate, kRate, std::string(RESAMPLE_POLYPHASE),
                                                             out.synthesis->length());
        StemFileOptions o = stem_file_options(*this, name, kRate);
        o.float_first_pass = o.float_first_pass || blends;
        out.file = std::make_unique<StemFileStream>(stem_path(name), o, out.to_rate->out_length());
        outputs.push_back(std::move(out));
    };
    // The primary output is added unless only the secondary is wanted, then the secondary unless
    // only the primary is.
    if (!is_secondary_stem_only) add_output(primary_stem, true);
    if (!is_primary_stem_only) add_output(secondary_stem, false);

    const bool non_accom = dsp::is_non_accom_stem(primary_stem);
    std::optional<dsp::ArtifactMerger> merger;
    if (is_post_process) merger.emplace(frames, post_process_threshold);
    auto emit = [&](const at::Tensor& mask) {
        const std::int64_t k = mask.size(2);
        const at::Tensor spec = specs.pop(k);
        const at::Tensor high = high_h > 0 ? highs.pop(k) : at::Tensor();
        auto [mag, phase] = dsp::preprocess(spec);
        for (Output& out : outputs) {
            // The primary output takes mask·|X|, the secondary (1 − mask)·|X|, both with the
            // mixture's phase.
            const at::Tensor part = dsp::polar((out.primary ? mask : 1 - mask) * mag, phase);
            // Each stem's high end is mirrored from its own part and the input's stored high rows.
            const at::Tensor hi = high_h > 0 ? dsp::mirroring(high_end_process, part, high, p) : at::Tensor();
            out.write(out.synthesis->push(part, hi));
        }
    };
    const RegionSink sink = [&](std::int64_t, const at::Tensor& output, const at::Tensor&) {
        at::Tensor mask = output.reshape({2, rows, output.size(-1)}).clone();
        // Aggressiveness is applied per region; the artefact merger may hold frames back, and emit
        // runs only on frames it releases.
        dsp::adjust_aggr(mask, non_accom, aggressiveness);
        if (!merger) return emit(mask);
        merger->push(mask);
        if (const std::int64_t k = merger->ready(); k > 0) emit(merger->pop(k));
    };

    OverlapAddHooks hooks;
    hooks.finite_check_model = model_name;
    hooks.progress = [this, &plan](std::int64_t, std::int64_t) {
        progress_value = static_cast<int>(std::min<std::int64_t>(progress_value + 1, plan.total));
        report_progress(0.1, 0.8 / static_cast<double>(plan.total) * progress_value);
    };
    const std::vector<ShiftPass> passes = tarn_passes(plan, is_tta);
    overlap_add_stream(2 * rows, frames, read, tarn_overlap_params(plan, window_size, batch_size, net.offset()),
                       passes, tarn_chunk_model(net, device), sink, hooks);
    // Frames still held by the merger are released once the mask stream ends.
    if (merger) {
        merger->finish();
        if (const std::int64_t k = merger->ready(); k > 0) emit(merger->pop(k));
    }
    for (Output& out : outputs) {
        // Synthesis and then resampler are flushed, so each file gets its last samples.
        out.write(out.synthesis->finish());
        out.file->write(out.to_rate->finish());
    }
    // The network is released before blending and finishing the files.
    model_run_.reset();
    write_console_no_prefix(std::string(DONE));

    if (blends) {
        // The secondary model's waves (whole, sample-major) averaged into each stem as the
        // whole-array route's final_process does, the shorter side padded with zeros.
        process_secondary_model_pair(process_method);
        for (Output& out : outputs) {
            const at::Tensor sec = out.primary ? secondary_source_primary : secondary_source_secondary;
            if (!sec.defined()) continue;
            if (sec.dim() != 2) throw InvalidInputError("a secondary model's wave must be samples x channels");
            // sec is samples × channels; length is its sample count.
            const std::int64_t length = sec.size(0);
            auto blend = [&](const at::Tensor& block, std::int64_t start) {
                // Blocks past the end of sec get an empty part; from is clamped so narrow stays in
                // range.
                const std::int64_t from = std::min(start, length);
                const at::Tensor part = sec.narrow(0, from, std::min(block.size(1), length - from));
                // File blocks are channel-major, so they are transposed for process_secondary_stem
                // and back.
                return process_secondary_stem(block.t(), part, secondary_model_scale).t();
            };
            // The rewrite covers the longer of the stem and the secondary wave.
            out.file->rewrite(blend, std::max(out.file->frames(), length));
        }
    }

    for (Output& out : outputs) {
        stop_point();
        // Each stem file is completed only after any blend.
        finish_streamed_stem(*this, out.name, *out.file);
        report_progress(0.95);
    }
    clear_gpu_cache();
    return true;
}

std::optional<SeperateResult> SeperateTarn::seperate() {
    if (is_streamed_allowed && can_stream(*this) && seperate_streamed()) {
        ran_streamed = true;
        return std::nullopt;
    }
    at::Tensor y_spec, v_spec;
    const TarnCachedSources* cached = nullptr;
    if (primary_model_name && *primary_model_name == model_basename)
        cached = std::any_cast<TarnCachedSources>(&primary_sources);
    if (cached && cached->primary_spec.defined() && cached->secondary_spec.defined()) {
        // no network, but the same 5.1 flag the spectrograms were made with
        choose_network(false);
        y_spec = cached->primary_spec;
        v_spec = cached->secondary_spec;
        load_cached_sources();
    } else {
        start_inference_console_write();
        choose_network(true);
        running_inference_console_write();
        at::Tensor X_spec = loading_mix();
        std::tie(y_spec, v_spec) = inference_tarn(X_spec, device, aggressiveness);
        // The mixture spectrogram is released before the two stem spectrograms are cached.
        X_spec = at::Tensor();
        model_run_.reset();
        if (!is_vocal_split_model) cache_source(TarnCachedSources{y_spec, v_spec});
        write_console_no_prefix(std::string(DONE));
    }

    // Runs before writing, as both final_process calls take secondary_source_primary and
    // secondary_source_secondary.
    process_secondary_model_pair(process_method);

    auto to_output = [this](const at::Tensor& spec) {
        at::Tensor wave = spec_to_wav(spec);
        // Waves come out at model_samplerate and are resampled only when it differs from 44,100
        // Hz.
        if (model_samplerate != kRate)
            wave = dsp::resample(wave, model_samplerate, kRate, RESAMPLE_POLYPHASE);
        return wave.t().contiguous();
    };
    if (!is_secondary_stem_only) {
        stop_point();
        primary_source = to_output(y_spec);
        primary_source_map = final_process(stem_path(primary_stem), primary_source, secondary_source_primary,
                                           primary_stem, kRate);
    }
    if (!is_primary_stem_only) {
        stop_point();
        secondary_source = to_output(v_spec);
        secondary_source_map = final_process(stem_path(secondary_stem), secondary_source, secondary_source_secondary,
                                             secondary_stem, kRate);
    }
    clear_gpu_cache();

    const StemMap written = merged(primary_source_map, secondary_source_map);
    process_vocal_split_chain(written);
    // Only a secondary model returns its written stems, primary entries first.
    if (is_secondary_model) return SeperateResult{written, {}};
    return std::nullopt;
}

}  // namespace snx
