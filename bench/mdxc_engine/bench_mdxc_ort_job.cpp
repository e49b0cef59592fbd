// A whole MDX23C job (decoding, chunking, the forward and inverse transforms, overlap-add,
// writing every stem) in which ONNX Runtime runs the spectrogram network: the same job as
// `sonaris-cli separate --model NET.ckpt --config NET.yaml` with only the network
// swapped, for the whole-run comparison of bench/whole_run/bench_all.py.
//
//   bench_mdxc_ort_job --onnx NET.onnx --model NET.ckpt --config NET.yaml --input CLIP.wav
//                      --out DIR [--segment 256] [--overlap 2] [--batch 1] [--threads 2] [--ours]
//
// NET.onnx is the TFC-TDF v3 network without its transform (spectrogram in, spectrogram
// out), exported from the reference classes with the same weights and a free batch axis
// (bench/mdxc_engine/bench_mdxc_engine.py makes both). The transforms around it are ours,
// as in our own network. With --ours our own network runs instead (a check that both
// routes write what sonaris-cli writes). Writes DIR/1_clip_(STEM).wav for every written
// stem as 32-bit float.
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
#include "core/startup.h"
#include "formats/onnx_session.h"
#include "nets/compute_threads.h"
#include "nets/stft.h"
#include "nets/tfc_tdf_v3.h"
#include "separate/seperate_mdxc.h"

#include "../bench_job.h"

namespace fs = std::filesystem;

namespace {

// The exported spectrogram network between our transforms: what TFC_TDF_net::forward does
// with ONNX Runtime computing forward_spec. One session; calls are serialised.
class OrtMdxcNet {
public:
    OrtMdxcNet(const fs::path& file, int threads, const snx::nets::TfcTdfConfig& cfg)
        : stft_(cfg.n_fft, cfg.hop_length, cfg.dim_f), session_(file, snx::onnx::SessionOptions{threads, false, 0}) {}

    at::Tensor operator()(const at::Tensor& chunks) {
        const at::Tensor spec = stft_(chunks.to(at::kFloat));
        at::Tensor out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out = session_.run(spec.contiguous());
        }
        return stft_.inverse(out);
    }

private:
    snx::nets::STFT stft_;
    std::mutex mutex_;
    snx::onnx::OnnxSession session_;
};

[[noreturn]] void usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s --onnx NET.onnx --model NET.ckpt --config NET.yaml --input CLIP.wav --out DIR "
                 "[--segment N] [--overlap N] [--batch N] [--threads N] [--ours]\n",
                 argv0);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path onnx, model, config, input, out;
    int segment = 256, overlap = 2, batch = 1, threads = 2;
    bool ours = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(argv[0]);
            return argv[++i];
        };
        if (a == "--onnx") onnx = next();
        else if (a == "--model") model = next();
        else if (a == "--config") config = next();
        else if (a == "--input") input = next();
        else if (a == "--out") out = next();
        else if (a == "--segment") segment = std::stoi(next());
        else if (a == "--overlap") overlap = std::stoi(next());
        else if (a == "--batch") batch = std::stoi(next());
        else if (a == "--threads") threads = std::stoi(next());
        else if (a == "--ours") ours = true;
        else usage(argv[0]);
    }
    if (model.empty() || config.empty() || input.empty() || out.empty() || (onnx.empty() && !ours) || threads < 1 ||
        segment < 2 || overlap < 1 || batch < 1)
        usage(argv[0]);
    try {
        // as sonaris-cli sets up its runs
        snx::tune_process_memory();
        snx::nets::set_compute_threads(threads);
        fs::create_directories(out);

        // the record sonaris-cli builds for a checkpoint given with --config
        snx::ModelContext ctx;
        ctx.base = out;
        snx::ModelDataOptions opt;
        opt.selected_process_method = std::string(snx::MDX_ARCH_TYPE);
        opt.is_dry_check = true;
        const std::string name = model.filename().string();
        auto m = std::make_shared<snx::ModelData>(ctx, name, opt);
        m->model_status = true;
        m->process_method = std::string(snx::MDX_ARCH_TYPE);
        m->model_name = name;
        m->model_basename = model.stem().string();
        m->model_path = model;
        m->read_mdxc_configuration(config);
        m->is_mdx_c = true;
        m->is_mdx_ckpt = false;
        m->primary_stem_native = m->primary_stem;
        m->secondary_stem = snx::secondary_stem(m->primary_stem);
        m->mdx_segment_size = segment;
        m->is_mdx_c_seg_def = false;
        m->overlap_mdx23 = overlap;
        m->mdx_batch_size = batch;
        m->wav_type_set = "FLOAT";
        m->save_format = "WAV";

        const snx::ProcessData pd = snx_bench::quiet_process_data(m, input, out, "1_" + input.stem().string());

        snx::SeperateMDXC job(m, pd);
        if (!ours) {
            const auto cfg = snx::nets::TfcTdfConfig::from_yaml(m->mdx_c_configs, config.string());
            auto net = std::make_shared<OrtMdxcNet>(onnx, threads, cfg);
            job.run_network = [net](const at::Tensor& chunks) { return (*net)(chunks); };
        }
        job.seperate();
        std::printf("route: %s, network: %s, threads %d\n", job.ran_streamed ? "streamed" : "whole-array",
                    ours ? "ours" : "ONNX Runtime", threads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mdxc_ort_job: %s\n", e.what());
        return 1;
    }
    return 0;
}
