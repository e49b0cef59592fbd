// The band-split codec and networks on full-size inputs.
//
// Codec: analysis (resampling cascade, per-band transforms, combination) and synthesis
// (per-band inverse transforms summed through the resampler chain) of a 4-band set on a
// synthetic stereo song.
// Networks: forward time of the legacy 123821 network and the newer network (nout 32,
// nout_lstm 128), FFT size 2048, ours against ONNX Runtime on the same graph (run
// alternately, so both see the same load) and beside python3-torch. The networks (random
// weights), their ONNX exports, reference outputs and the python3-torch timings are made by
// tools/make_tarn_fixtures.py in bench mode.

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <torch/csrc/autograd/profiler_legacy.h>

#include "../../tests/support/snxr_reader.h"
#include "core/model_params.h"
#include "dsp/spec_utils.h"
#include "nets/tarn_nets.h"
#include "../fast_precision_row.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times one call of `fn` in wall-clock seconds on the steady clock, so changes to the system clock
// during a run cannot skew it.
double seconds(const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes the first two fields of /proc/loadavg. If the file cannot be read, `one` stays empty and
// "unknown" is returned instead.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one.empty() ? "unknown" : one + " (1 min), " + five + " (5 min)";
}

// Takes only the first "model name" line and the first "flags" line. The `+ 2` after the colon
// skips the colon and the space after it.
std::string cpu_text() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model, flags;
    while (std::getline(in, line)) {
        if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
        if (flags.empty() && line.rfind("flags", 0) == 0) flags = line;
    }
    std::string f;
    // Each flag is searched with a space on both sides, so a name does not match a longer flag
    // that starts with it (" fma " does not match " fma4").
    for (const char* k : {" avx2", " fma", " avx512f", " avx512_bf16", " amx_tile"})
        if (flags.find(std::string(k) + " ") != std::string::npos) f += k;
    // Each found flag begins with a space, giving text such as "( avx2 fma )". With none found,
    // the text is "( no AVX2 )".
    return (model.empty() ? "unknown CPU" : model) + " (" + (f.empty() ? " no AVX2" : f) + " )";
}

// Best times of ours and of ONNX Runtime (skipped when `ort` is empty), alternately after
// one warm-up each.
std::pair<double, double> best_alternating(int reps, const std::function<void()>& ours,
                                           const std::function<void()>& ort) {
    // The warm-up calls are not timed. When `ort` is empty, `best_ort` stays 0.0, which the
    // summary table reads as "no ONNX Runtime time".
    ours();
    if (ort) ort();
    double best_ours = 1e30, best_ort = ort ? 1e30 : 0.0;
    std::printf("  runs (ours / ONNX Runtime, s):");
    // Each repetition runs ours and then ONNX Runtime back to back, so both see the same machine
    // load. Each pair is printed as soon as it is measured.
    for (int i = 0; i < reps; ++i) {
        const double a = seconds(ours);
        const double b = ort ? seconds(ort) : 0.0;
        std::printf(" %.2f/%.2f", a, b);
        std::fflush(stdout);
        best_ours = std::min(best_ours, a);
        if (ort) best_ort = std::min(best_ort, b);
    }
    std::printf("\n");
    return {best_ours, best_ort};
}

// `env` is declared before `session`, so it is built first and destroyed last. The session must
// not outlive the environment it was created in.
struct OrtRunner {
    Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
    Ort::Session session{nullptr};
    OrtRunner(const fs::path& file, int threads) {
        Ort::SessionOptions opts;
        // Intra-op threads match the count given to ATen, so both sides use the same parallelism.
        // Inter-op parallelism is fixed at one thread.
        opts.SetIntraOpNumThreads(threads);
        opts.SetInterOpNumThreads(1);
        opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        session = Ort::Session(env, file.c_str(), opts);
    }
    // Wraps the data of `x` as the input without copying it, so `x` must be a contiguous float CPU
    // tensor. "input" and "output" must match the names in the exported graph.
    at::Tensor run(const at::Tensor& x) {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
        Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.data_ptr<float>(), x.numel(), shape.data(), shape.size());
        const char* in_names[] = {"input"};
        const char* out_names[] = {"output"};
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
        std::vector<std::int64_t> oshape = out[0].GetTensorTypeAndShapeInfo().GetShape();
        // `from_blob` only borrows the memory of `out`, which is freed when this method returns.
        // The clone gives the caller a tensor that owns its data.
        return at::from_blob(out[0].GetTensorMutableData<float>(), oshape, at::kFloat).clone();
    }
};

// Runs analysis and then synthesis `reps + 1` times, keeping the best time of each after the first
// run. It then checks how far the round trip strays from the input.
void codec_bench(double song_s, int reps) {
    const fs::path set = fs::path(SONARIS_SOURCE_DIR) / "data/lib_v5/tarn_network/modelparams/4band_v3.json";
    const snx::ModelParameters mp(set);
    const std::int64_t top = mp.band_count();
    // The sample rate is taken from band number `top`, the last band. For example, 180 s at 44100
    // Hz gives n = 7,938,000 samples.
    const double sr = static_cast<double>(mp.band(top)["sr"].as_int());
    const auto n = static_cast<std::int64_t>(song_s * sr);
    // A song-like test signal: a few partials with a slow vibrato, plus noise.
    at::Tensor t = at::arange(n, at::kDouble) / sr;
    at::Tensor mono = at::zeros({n}, at::kDouble);
    for (double f : {110.0, 440.0, 1320.0, 5000.0, 12000.0})
        mono += at::sin(2 * std::numbers::pi * f * t + 3.0 * at::sin(2 * std::numbers::pi * 0.5 * t)) * (0.15);
    at::manual_seed(1);
    // The fixed seed makes the noise the same on every run. The second channel is the first scaled
    // by 0.8.
    const at::Tensor wave = at::stack({mono, mono * 0.8}).to(at::kFloat) + at::randn({2, n}) * 0.01f;

    at::Tensor combined, back;
    double best_a = 1e30, best_s = 1e30;
    for (int i = 0; i < reps + 1; ++i) {
        const double a = seconds([&] {
            combined = snx::dsp::combine_spectrograms(snx::dsp::wave_to_band_spectrograms(wave, mp), mp);
        });
        const double s = seconds([&] { back = snx::dsp::cmb_spectrogram_to_wave(combined, mp); });
        if (i > 0) best_a = std::min(best_a, a), best_s = std::min(best_s, s);  // the first run warms up
    }
    // The first and last seconds, measured at a fixed 44100 samples, are left out of the error
    // check. Example: with 7,938,000 samples on both sides, m is 7,849,800 and samples 44,100 to
    // 7,849,799 are compared.
    const std::int64_t m = std::min(back.size(1), n) - 2 * 44100;
    const double err = (back.narrow(1, 44100, m - 44100) - wave.narrow(1, 44100, m - 44100)).abs().max().item<double>();
    // The real-time factor is song length over analysis plus synthesis time; for example, 180 s
    // processed in 1.8 s prints 100x.
    std::printf("codec, set 4band_v3 (%lld bands), %.0f s stereo at %.0f Hz: analysis %.3f s, synthesis %.3f s, "
                "together %.3f s (%.0fx real time); combined %lld x %lld x %lld; round trip max error %.2e\n",
                static_cast<long long>(top), song_s, sr, best_a, best_s, best_a + best_s, song_s / (best_a + best_s),
                static_cast<long long>(combined.size(0)), static_cast<long long>(combined.size(1)),
                static_cast<long long>(combined.size(2)), err);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = SONARIS_BENCH_DIR;
    int reps = 3, torch_reps = 1, threads = 2, frames = 512, batch = 4;
    double song_s = 180.0;
    bool reuse = false, skip_ort = false;
    std::string only, profile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // `next` consumes the following argument. When the option is last, it returns an empty
        // string instead.
        auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
        if (a == "--workdir") work = next();
        else if (a == "--reps") reps = std::stoi(next());
        else if (a == "--torch-reps") torch_reps = std::stoi(next());
        else if (a == "--threads") threads = std::stoi(next());
        else if (a == "--frames") frames = std::stoi(next());
        else if (a == "--batch") batch = std::stoi(next());
        else if (a == "--seconds") song_s = std::stod(next());
        else if (a == "--reuse") reuse = true;
        else if (a == "--no-ort") skip_ort = true;
        else if (a == "--only") only = next();
        else if (a == "--profile") profile = next();
        else {
            std::fprintf(stderr, "usage: %s [--workdir DIR] [--reps N] [--torch-reps N] [--threads N] [--frames N] "
                                 "[--batch N] [--seconds S] [--reuse] [--no-ort] [--only codec|legacy|v51] "
                                 "[--profile PREFIX]\n", argv[0]);
            // Any unknown argument prints the usage line and exits with status 2.
            return 2;
        }
    }
    // Keep freed memory in the process: fresh pages for every large tensor cost more than
    // the arithmetic on these machines.
    mallopt(M_MMAP_MAX, 0);
    // Freed memory below 1 GiB at the top of the heap stays in the process. Each time the heap
    // grows, it takes 64 MiB extra.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
    // The same thread count goes to ATen, to ONNX Runtime and to the fixture generator, so all
    // three are compared at equal parallelism.
    at::set_num_threads(threads);
    std::printf("%s, %d threads; load average at start: %s\n", cpu_text().c_str(), threads, load_average().c_str());

    if (only.empty() || only == "codec") codec_bench(song_s, reps);
    // With `--only codec` the program stops here, before any fixtures are made.
    if (only == "codec") return 0;

    fs::create_directories(work);
    // Fixtures are regenerated unless `--reuse` is given and timings.json already exists. The
    // generator writes the .pth, .onnx and .io.snxr files read below.
    if (!reuse || !fs::exists(work / "timings.json")) {
        std::ostringstream cmd;
        cmd << "/usr/bin/python3 " << SONARIS_SOURCE_DIR << "/tools/make_tarn_fixtures.py bench " << work << ' '
            << torch_reps << ' ' << threads << ' ' << frames << ' ' << batch;
        std::printf("running: %s\n", cmd.str().c_str());
        std::fflush(stdout);
        if (std::system(cmd.str().c_str()) != 0) {
            std::fprintf(stderr, "the generator failed\n");
            return 1;
        }
    }
    nlohmann::json timings;
    // `value` falls back to the command-line batch and frame counts when timings.json lacks them.
    std::ifstream(work / "timings.json") >> timings;
    std::printf("networks: FFT size 2048, batch %d x %d frames, best of %d runs after one warm-up; "
                "python3-torch best of %d after one warm-up (separate process, as installed)\n",
                timings.value("batch", batch), timings.value("frames", frames), reps, torch_reps);

    struct Row {
        std::string name;
        double ours = 0, ort = 0, torch_s = 0;
    };
    std::vector<Row> rows;
    // The names double as file stems and as the values `--only` accepts.
    for (const std::string name : {"legacy", "v51"}) {
        if (!only.empty() && only != name) continue;
        std::unique_ptr<snx::nets::TarnNet> net;
        if (name == "legacy")
            net = snx::nets::determine_model_capacity(2048, 123821);
        else
            net = std::make_unique<snx::nets::CascadedNet>(2048, 56817, 32, 128);
        // Loads the random weights the generator saved under the same stem as the ONNX export and
        // the reference outputs.
        net->load(work / (name + ".pth"));
        auto io = snx::test::read_snxr(work / (name + ".io.snxr"));
        std::unique_ptr<OrtRunner> ort;
        // Without `--no-ort`, an ONNX Runtime session is built from the exported graph. Otherwise
        // `ort` stays null.
        if (!skip_ort) ort = std::make_unique<OrtRunner>(work / (name + ".onnx"), threads);
        at::Tensor y, yo;
        std::printf("%s:\n", name == "legacy" ? "legacy 123821" : "newer (nout 32, nout_lstm 128)");
        Row r{name};
        std::tie(r.ours, r.ort) = best_alternating(
            reps, [&] { y = net->forward(io["input"]); },
            ort ? std::function<void()>([&] { yo = ort->run(io["input"]); }) : nullptr);
        // A missing timing key gives 0.0, which the table prints with a ratio of 0.00.
        r.torch_s = timings.value(name + "_torch_s", 0.0);
        snx::bench::fast_row(name.c_str(), reps, r.ours, y, [&] { return net->forward(io["input"]); });
        if (!profile.empty()) {
            // The profile records one extra, untimed forward pass. It is written to
            // PREFIX_name.json when `rp` goes out of scope.
            torch::autograd::profiler::RecordProfile rp(profile + "_" + name + ".json");
            net->forward(io["input"]);
        }
        // `y` and `yo` hold the outputs of the last timed runs. They are compared with the
        // python3-torch reference output stored in the .io.snxr file.
        std::printf("  max difference to python3-torch: ours %.2e", snx::test::rel_error(y, io["output"]));
        if (ort) std::printf(", ONNX Runtime %.2e", snx::test::rel_error(yo, io["output"]));
        std::printf("; load average after it: %s\n", load_average().c_str());
        rows.push_back(r);
    }
    for (const Row& r : rows)
        std::printf("%-7s ours %8.3f s | ONNX Runtime %8.3f s (ours/ORT %.2fx) | python3-torch %8.3f s "
                    "(ours/torch %.2fx)\n",
                    r.name.c_str(), r.ours, r.ort, r.ort > 0 ? r.ours / r.ort : 0.0, r.torch_s,
                    r.torch_s > 0 ? r.ours / r.torch_s : 0.0);
    return 0;
}
