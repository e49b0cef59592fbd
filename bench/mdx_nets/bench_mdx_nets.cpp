// Forward time of a full-size ConvTDF and a full-size TFC-TDF v3 network, ours against
// ONNX Runtime and python3-torch on the same weights, measured in one run (ours and
// ONNX Runtime alternately, so that both see the same load).
//
// The networks (random weights), their ONNX exports, reference outputs and the
// python3-torch timings are made by tools/make_net_fixtures.py (bench mode), which this
// program runs first unless --reuse is given and the files exist.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <torch/csrc/autograd/profiler_legacy.h>

#include "core/startup.h"
#include "nets/conv_tdf.h"
#include "../fast_precision_row.h"
#include "nets/tfc_tdf_v3.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads a .snxr file in host byte order: 4 magic bytes (not checked), a u32 tensor count, then for
// each tensor a u32 name length, the name, a u32 rank, rank int64 dimensions, and float32 data.
// Nothing checks for read failure.
std::map<std::string, at::Tensor> read_snxr(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    auto u32 = [&] {
        std::uint32_t v = 0;
        in.read(reinterpret_cast<char*>(&v), 4);
        return v;
    };
    char magic[4];
    in.read(magic, 4);
    std::map<std::string, at::Tensor> out;
    // n is read once, in the loop initializer, before any tensor is read.
    for (std::uint32_t n = u32(), i = 0; i < n; ++i) {
        std::string name(u32(), '\0');
        in.read(name.data(), static_cast<std::streamsize>(name.size()));
        std::vector<std::int64_t> shape(u32());
        in.read(reinterpret_cast<char*>(shape.data()), static_cast<std::streamsize>(shape.size() * 8));
        at::Tensor t = at::empty(shape, at::kFloat);
        in.read(reinterpret_cast<char*>(t.data_ptr<float>()), static_cast<std::streamsize>(t.numel() * 4));
        // If a name appears twice, the later tensor replaces the earlier one.
        out[name] = t;
    }
    return out;
}

// Wall-clock duration of a single call of fn.
double seconds(const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best times of ours and of ONNX Runtime (skipped when `ort` is empty), run alternately
// after one warm-up each (first-touch of buffers, oneDNN primitive creation), so that both
// see the same load on a shared machine.
std::pair<double, double> best_alternating(int reps, const std::function<void()>& ours,
                                           const std::function<void()>& ort) {
    // One untimed call each, before any timing starts.
    ours();
    if (ort) ort();
    // With no ORT the best ORT time stays 0.0, and each run prints b as 0.00.
    double best_ours = 1e30, best_ort = ort ? 1e30 : 0.0;
    std::printf("  runs (ours / ONNX Runtime, s):");
    for (int i = 0; i < reps; ++i) {
        const double a = seconds(ours);
        const double b = ort ? seconds(ort) : 0.0;
        std::printf(" %.2f/%.2f", a, b);
        // Flushing makes each pair of times appear as soon as it is measured.
        std::fflush(stdout);
        best_ours = std::min(best_ours, a);
        if (ort) best_ort = std::min(best_ort, b);
    }
    std::printf("\n");
    return {best_ours, best_ort};
}

// Takes the first two fields of /proc/loadavg; if the file cannot be read, the result is
// "unknown".
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one.empty() ? "unknown" : one + " (1 min), " + five + " (5 min)";
}

void print_weights(const snx::nets::WeightSet& net) {
    std::printf("  %s weights: %zu tensors declared, %zu prepared (%.1f MB)\n", net.family().c_str(),
                net.declared_tensors(), net.prepared_tensors(), net.prepared_bytes() / 1048576.0);
}

// Divides the largest absolute difference by the reference's peak, with a floor of 1e-12 for an
// all-zero b. For example, a difference of 0.002 with a peak of 4 gives 5e-4.
double rel_error(const at::Tensor& a, const at::Tensor& b) {
    return (a - b).abs().max().item<double>() / std::max(b.abs().max().item<double>(), 1e-12);
}

// env is declared before session, so it is built first and destroyed last. The session is opened
// in the constructor body.
struct OrtRunner {
    Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
    Ort::Session session{nullptr};
    OrtRunner(const fs::path& file, int threads) {
        Ort::SessionOptions opts;
        opts.SetIntraOpNumThreads(threads);
        // One inter-op thread and the same intra-op count as ours keep the comparison even.
        opts.SetInterOpNumThreads(1);
        opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        session = Ort::Session(env, file.c_str(), opts);
    }
    // The input tensor wraps x's memory without copying, so x must be contiguous float32. The
    // names "input" and "output" must match the exported graphs.
    at::Tensor run(const at::Tensor& x) {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
        Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.data_ptr<float>(), x.numel(),
                                                        shape.data(), shape.size());
        const char* in_names[] = {"input"};
        const char* out_names[] = {"output"};
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
        auto info = out[0].GetTensorTypeAndShapeInfo();
        std::vector<std::int64_t> oshape = info.GetShape();
        // The clone copies the result out of ORT's output buffer before out is destroyed at
        // return.
        return at::from_blob(out[0].GetTensorMutableData<float>(), oshape, at::kFloat).clone();
    }
};

// Both ratios are time ratios, so below 1 means ours is faster. A missing torch timing of 0 prints
// a ratio of 0.
void row(const char* what, double ours, double ort, double torch_s) {
    std::printf("%-10s ours %8.3f s | ONNX Runtime %8.3f s (ours/ORT %.2fx) | python3-torch %8.3f s "
                "(ours/torch %.2fx)\n",
                what, ours, ort, ours / ort, torch_s, torch_s > 0 ? ours / torch_s : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = SONARIS_BENCH_DIR;
    int reps = 3, threads = 2, tfc_frames = 256;
    bool reuse = false, skip_ort = false, app_memory = false;
    std::string profile;  // chrome trace of one forward pass of each network
    std::string only;     // "convtdf" or "tfc"
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag given without its value yields "", and std::stoi throws on an empty string.
        auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
        if (a == "--workdir") work = next();
        else if (a == "--reps") reps = std::stoi(next());
        else if (a == "--threads") threads = std::stoi(next());
        else if (a == "--tfc-frames") tfc_frames = std::stoi(next());
        else if (a == "--reuse") reuse = true;
        else if (a == "--no-ort") skip_ort = true;
        else if (a == "--app-memory") app_memory = true;
        else if (a == "--profile") profile = next();
        else if (a == "--only") only = next();
        else {
            std::fprintf(stderr, "usage: %s [--workdir DIR] [--reps N] [--threads N] [--tfc-frames N] "
                                 "[--reuse] [--no-ort] [--app-memory] [--profile PREFIX] [--only convtdf|tfc]\n", argv[0]);
            return 2;
        }
    }
    // Keep freed memory in the process: fresh pages for every large tensor cost more
    // than the arithmetic on these machines.
    if (app_memory) {
        snx::tune_process_memory();  // what the programs do at start-up
    } else {
        // M_MMAP_MAX 0 makes every large block come from the heap. Freed memory is kept up to 1
        // GiB, and the heap grows in steps of 64 MiB.
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_TOP_PAD, 64 << 20);
    }
    at::set_num_threads(threads);

    fs::create_directories(work);
    // Only timings.json is checked, so --reuse assumes the other fixture files are present too.
    if (!reuse || !fs::exists(work / "timings.json")) {
        std::ostringstream cmd;
        // The generator gets the same reps, threads and frame count, so the python3-torch timings
        // match these settings.
        cmd << "/usr/bin/python3 " << SONARIS_SOURCE_DIR << "/tools/make_net_fixtures.py bench "
            << work << ' ' << reps << ' ' << threads << ' ' << tfc_frames;
        std::printf("running: %s\n", cmd.str().c_str());
        std::fflush(stdout);
        if (std::system(cmd.str().c_str()) != 0) {
            std::fprintf(stderr, "the generator failed\n");
            return 1;
        }
    }
    nlohmann::json timings;
    std::ifstream(work / "timings.json") >> timings;

    std::printf("threads %d, best of %d runs after one warm-up, ours and ONNX Runtime alternately; "
                "load average at start: %s\n", threads, reps, load_average().c_str());

    // ---- ConvTDF ----
    double conv_ours = 0, conv_ort = 0;
    // Every --only value except "tfc", including an unknown value, runs the ConvTDF part.
    if (only != "tfc") {
        auto io = read_snxr(work / "convtdf.io.snxr");
        snx::nets::ConvTDFNet net = snx::nets::ConvTDFNet::from_checkpoint(work / "convtdf.ckpt");
        print_weights(net);
        std::unique_ptr<OrtRunner> ort;
        if (!skip_ort) ort = std::make_unique<OrtRunner>(work / "convtdf.onnx", threads);
        at::Tensor y, yo;
        // The lambdas assign y and yo by reference, so the output of the last run is left for the
        // checks below.
        std::tie(conv_ours, conv_ort) = best_alternating(
            reps, [&] { y = net.forward(io["input"]); },
            ort ? std::function<void()>([&] { yo = ort->run(io["input"]); }) : nullptr);
        if (!profile.empty()) {
            // The trace file is written when rp goes out of scope at the end of this block.
            torch::autograd::profiler::RecordProfile rp(profile + "_convtdf.json");
            net.forward(io["input"]);
        }
        // This runs after the float timing, because fast_row needs the float output y. fast_row
        // switches the lower precision off again before it returns.
        snx::bench::fast_row("ConvTDF", reps, conv_ours, y, [&] { return net.forward(io["input"]); });
        std::printf("ConvTDF (dim_f 3072, dim_t 256, 11 blocks, g 48, l 3, k 3, bn 8): max rel. "
                    "difference to python3-torch %.2e\n", rel_error(y, io["output"]));
        if (ort) std::printf("  ONNX Runtime vs python3-torch: %.2e\n", rel_error(yo, io["output"]));
        std::printf("  load average after it: %s\n", load_average().c_str());
    }
    // ---- TFC-TDF v3 ----
    double tfc_ours = 0, tfc_ort = 0;
    if (only != "convtdf") {
        auto io = read_snxr(work / "tfc.io.snxr");
        // The network is built from the YAML configuration first, and the weights are loaded into
        // it next.
        snx::nets::TFC_TDF_net net(snx::nets::TfcTdfConfig::load(work / "tfc.yaml"));
        net.load(work / "tfc.pth");
        print_weights(net);
        std::unique_ptr<OrtRunner> ort;
        if (!skip_ort) ort = std::make_unique<OrtRunner>(work / "tfc.onnx", threads);
        at::Tensor y, yo;
        std::tie(tfc_ours, tfc_ort) = best_alternating(
            reps, [&] { y = net.forward_spec(io["spec"]); },
            ort ? std::function<void()>([&] { yo = ort->run(io["spec"]); }) : nullptr);
        if (!profile.empty()) {
            torch::autograd::profiler::RecordProfile rp(profile + "_tfc.json");
            net.forward_spec(io["spec"]);
        }
        // The same rule holds here: the float output y must exist before the lower-precision run
        // is compared with it.
        snx::bench::fast_row("TFC-TDF", reps, tfc_ours, y, [&] { return net.forward_spec(io["spec"]); });
        std::printf("TFC-TDF v3 (n_fft 8192, dim_f 4096, 4 sub-bands, c 128, g 128, 5 scales, l 2, "
                    "InstanceNorm, gelu, S 2, %d frames; spectrogram to spectrogram): max rel. "
                    "difference %.2e\n", tfc_frames, rel_error(y, io["spec_out"]));
        if (ort) std::printf("  ONNX Runtime vs python3-torch: %.2e\n", rel_error(yo, io["spec_out"]));
        std::printf("  load average after it: %s\n", load_average().c_str());
    }
    // Both rows are always printed; a network skipped with --only shows zeros.
    row("ConvTDF", conv_ours, conv_ort, timings.value("convtdf_torch_s", 0.0));
    row("TFC-TDF", tfc_ours, tfc_ort, timings.value("tfc_torch_s", 0.0));
    return 0;
}
