// A whole Tarn job (decoding, band analysis, windowed network runs, mask arithmetic,
// synthesis, writing both stems) in which ONNX Runtime runs the network: the same job
// as `sonaris-cli separate --method "Tarn Arc"` with only the network swapped, for the
// whole-run comparison of bench/whole_run/bench_all.py.
//
//   bench_tarn_ort_job --onnx NET.onnx --model NET.pth --param-set SET.json --input SONG.wav
//                      --out DIR [--nout 32] [--nout-lstm 128] [--window 512] [--batch 4]
//                      [--aggression 5] [--threads 2] [--ours]
//
// NET.onnx is the network exported from the reference classes with a free batch axis;
// NET.pth is its weight file, whose size settles the network (newer generation or legacy)
// as it does for the program. With --ours our own network runs instead (a check that both
// routes write the same files). Writes DIR/1_song_(Vocals).wav and the secondary stem
// as 32-bit float.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <ATen/ATen.h>

#include "core/constants.h"
#include "core/model_data.h"
#include "core/model_params.h"
#include "core/startup.h"
#include "formats/onnx_session.h"
#include "nets/compute_threads.h"
#include "nets/tarn_nets.h"
#include "separate/seperate_tarn.h"

#include "../bench_job.h"

namespace fs = std::filesystem;

namespace {

// The exported network behind the TarnNet interface. One session; runs are serialised.
class OrtTarnNet final : public snx::nets::TarnNet {
public:
    OrtTarnNet(const fs::path& file, int threads, std::int64_t n_fft, std::int64_t offset, std::int64_t multiple)
        : TarnNet("tarn_ort", n_fft, offset), multiple_(multiple),
          session_(file, snx::onnx::SessionOptions{threads, false, 0}) {}

    at::Tensor forward(const at::Tensor& x) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_.run(x.contiguous());
    }
    at::Tensor predict_mask(const at::Tensor& x) const override {
        at::Tensor mask = forward(x);
        if (offset_ > 0) mask = mask.narrow(3, offset_, mask.size(3) - 2 * offset_).contiguous();
        return mask;
    }
    std::int64_t frame_multiple() const override { return multiple_; }

private:
    std::int64_t multiple_;
    mutable std::mutex mutex_;
    mutable snx::onnx::OnnxSession session_;
};

[[noreturn]] void usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s --onnx NET.onnx --model NET.pth --param-set SET.json --input SONG.wav --out DIR "
                 "[--nout N] [--nout-lstm N] [--window N] [--batch N] [--aggression N] [--threads N] [--ours]\n",
                 argv0);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path onnx, model, set, input, out;
    std::int64_t nout = 32, nout_lstm = 128, window = 512, batch = 4;
    double aggression = 5;
    int threads = 2;
    bool ours = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(argv[0]);
            return argv[++i];
        };
        if (a == "--onnx") onnx = next();
        else if (a == "--model") model = next();
        else if (a == "--param-set") set = next();
        else if (a == "--input") input = next();
        else if (a == "--out") out = next();
        else if (a == "--nout") nout = std::stoll(next());
        else if (a == "--nout-lstm") nout_lstm = std::stoll(next());
        else if (a == "--window") window = std::stoll(next());
        else if (a == "--batch") batch = std::stoll(next());
        else if (a == "--aggression") aggression = std::stod(next());
        else if (a == "--threads") threads = std::stoi(next());
        else if (a == "--ours") ours = true;
        else usage(argv[0]);
    }
    if (model.empty() || set.empty() || input.empty() || out.empty() || (onnx.empty() && !ours) || threads < 1)
        usage(argv[0]);
    try {
        // as sonaris-cli sets up its runs
        snx::tune_process_memory();
        snx::nets::set_compute_threads(threads);
        fs::create_directories(out);
        auto mp = std::make_shared<const snx::ModelParameters>(set);

        snx::ModelContext ctx;
        ctx.base = out;
        snx::ModelDataOptions opt;
        opt.selected_process_method = std::string(snx::TARN_ARCH_TYPE);
        opt.is_dry_check = true;
        auto m = std::make_shared<snx::ModelData>(ctx, std::string(snx::CHOOSE_MODEL), opt);
        m->model_status = true;
        m->process_method = std::string(snx::TARN_ARCH_REF);
        m->model_name = model.stem().string();
        m->model_basename = model.stem().string();
        m->model_path = model;
        m->tarn_model_param = mp;
        m->model_samplerate = static_cast<int>(mp->band(mp->band_count()).at("sr").as_int());
        const std::int64_t arch_size = snx::tarn_network_size(snx::tarn_model_size_kib(model));
        m->is_tarn_51_model = snx::is_tarn_51_size(arch_size);
        m->model_capacity = {nout, nout_lstm};
        m->window_size = window;
        m->batch_size = batch;
        m->is_tta = false;
        m->is_post_process = false;
        m->post_process_threshold = 0.2;
        m->aggression_setting = aggression / 100.0;
        m->is_high_end_process = "None";
        m->primary_stem = m->primary_stem_native = "Vocals";
        m->secondary_stem = snx::secondary_stem("Vocals");
        m->is_primary_stem_only = m->is_secondary_stem_only = false;
        m->wav_type_set = "FLOAT";
        m->save_format = "WAV";
        m->mp3_bit_set = "320k";
        m->is_gpu_conversion = -1;
        m->is_ensemble_mode = m->is_secondary_model = m->is_pre_proc_model = false;
        m->is_vocal_split_model = m->is_secondary_model_activated = m->is_deverb_vocals = false;

        const snx::ProcessData pd = snx_bench::quiet_process_data(m, input, out, "1_song");

        snx::SeperateTarn job(m, pd);
        const std::int64_t n_fft = 2 * mp->bins();
        if (!ours) {
            // the offset and window multiple are the structure's, not the weights'
            const std::unique_ptr<snx::nets::TarnNet> shape =
                m->is_tarn_51_model
                    ? std::unique_ptr<snx::nets::TarnNet>(
                          std::make_unique<snx::nets::CascadedNet>(n_fft, arch_size, nout, nout_lstm))
                    : snx::nets::determine_model_capacity(n_fft, arch_size);
            job.build_network = [&, offset = shape->offset(), multiple = shape->frame_multiple()] {
                return std::make_unique<OrtTarnNet>(onnx, threads, n_fft, offset, multiple);
            };
        }
        job.seperate();
        std::printf("route: %s, network: %s, threads %d\n", job.ran_streamed ? "streamed" : "whole-array",
                    ours ? "ours" : "ONNX Runtime", threads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tarn_ort_job: %s\n", e.what());
        return 1;
    }
    return 0;
}
