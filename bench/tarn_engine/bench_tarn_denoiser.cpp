// The noise remover and the de-reverb model on one route each, whole-array or streamed, at
// their full widths (random weights from tools/make_denoiser_models.py, written outside the
// repository: the figures are about the work and the memory, not the masks). One route per
// process, so that the printed peak memory is that route's:
//
//   /usr/bin/python3 tools/make_denoiser_models.py /tmp/denoisers
//   bench_tarn_denoiser --model /tmp/denoisers/SNX-DeEcho-DeReverb.pth --mode deverb
//                       --route whole|streamed [--seconds 30] [--threads 2]
//   bench_tarn_denoiser --model /tmp/denoisers/SNX-DeNoise-Lite.pth --mode denoise ...
//
// Prints the wall and CPU time of the run (the network built and the input made are left
// out) and the process's peak resident memory. The de-reverb model takes the "4band_v3"
// set of data/ (768 bins, FFT size 1536, nout 64); the noise remover a 2048-point
// transform with nout 16.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "core/model_params.h"
#include "nets/tarn_nets.h"
#include "separate/tarn_denoiser.h"

#include "../process_usage.h"

using snx_bench::process_cpu_seconds;
using snx_bench::process_peak_rss_mb;

int main(int argc, char** argv) {
    std::string mode = "deverb", route = "streamed", model;
    double secs = 30;
    int threads = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mode" && i + 1 < argc) mode = argv[++i];
        else if (a == "--route" && i + 1 < argc) route = argv[++i];
        else if (a == "--model" && i + 1 < argc) model = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) secs = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: bench_tarn_denoiser --model FILE --mode denoise|deverb --route whole|streamed "
                         "[--seconds S] [--threads N]\n";
            return 2;
        }
    }
    if ((mode != "denoise" && mode != "deverb") || (route != "whole" && route != "streamed") || model.empty()) {
        std::cerr << "--model FILE is needed; --mode takes denoise or deverb, --route whole or streamed\n";
        return 2;
    }
    at::set_num_threads(threads);
    c10::InferenceMode guard;
    const snx::ModelParameters mp(TARN_BENCH_SET);
    const std::int64_t n_fft = mode == "deverb" ? 2 * mp.bins() : 2048;
    at::manual_seed(3);
    snx::nets::CascadedNet net(n_fft, 51000, mode == "deverb" ? snx::DEVERBER_NOUT : snx::DENOISER_NOUT,
                               snx::DENOISER_NOUT_LSTM);
    net.load(model);
    const auto n = static_cast<std::int64_t>(secs * 44100);
    const at::Tensor t = at::arange(n, at::kFloat) / 44100;
    const at::Tensor wave = (0.3 * at::sin(t * 2 * M_PI * 220) + 0.05 * at::randn({2, n})).contiguous();

    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    double sum = 0;  // keeps the outputs' computation
    auto add = [&sum](const at::Tensor& b) { sum += b.sum().item<double>(); };
    if (mode == "denoise") {
        if (route == "whole") add(snx::run_denoise(net, wave, "cpu", 1024, n_fft, 256));
        else snx::run_denoise_stream(net, n, snx::wave_blocks(wave), add, "cpu", 1024, n_fft, 256);
    } else {
        if (route == "whole") {
            const snx::DeverbResult r = snx::run_deverb(net, wave.t(), mp, "cpu", 256);
            add(r.deverbed);
            add(r.reverb_only);
        } else {
            snx::run_deverb_stream(net, n, snx::wave_blocks(wave), mp, "cpu", 256, add, add);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - c0;
    std::printf("%s %s: %.0f s stereo input, %d threads: %.2f s wall, %.2f s CPU, CPU/wall %.2f, peak RSS %.0f MB "
                "(sum %.3g)\n",
                mode.c_str(), route.c_str(), secs, threads, wall, cpu, cpu / wall, process_peak_rss_mb(), sum);
    return 0;
}
