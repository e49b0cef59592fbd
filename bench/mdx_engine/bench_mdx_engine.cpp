// MDX-Net engine benchmark: the chunked pipeline on a synthetic stereo mix with a
// released-size ConvTDF model (random weights), against the same pipeline written in
// PyTorch + NumPy (mdx_pipeline_reference.py), measured in the same run.
//
//   bench_mdx_engine [--seconds 180] [--threads 2] [--work DIR] [--no-reference]
//                    [--converter]   (also time the ONNX graph converter at 256 and 512 frames)
//                    [--converter-only]  (network timings only, no demix, no reference)
//
// Prints: machine, threads, back end, our time, time inside the network and the share
// outside it, peak memory, the reference's times, the ratio, and the largest difference
// between the two outputs.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <nlohmann/json.hpp>

#include "separate/mdx_backend.h"
#include "separate/mdx_demix.h"

#include "../process_usage.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Steady-clock seconds since t; steady_clock never steps backwards, so the differences taken below
// cannot be negative.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times every network call of the wrapped back end.
class Timed final : public snx::MdxBackend {
public:
    // Takes ownership of the wrapped back end. Every call is forwarded to it, so the demixer sees
    // the same kind and device as it would without the wrapper.
    explicit Timed(std::unique_ptr<snx::MdxBackend> b) : b_(std::move(b)) {}
    // Adds the wall time of each network call to net_s and counts the call. main zeroes both after
    // the warm-up, so later figures cover only the timed work.
    at::Tensor run(const at::Tensor& spec) override {
        auto t = Clock::now();
        at::Tensor r = b_->run(spec);
        net_s += seconds_since(t);
        ++calls;
        return r;
    }
    snx::MdxBackendKind kind() const override { return b_->kind(); }
    c10::Device device() const override { return b_->device(); }
    // These are public so that main can reset them and can print the per-chunk average net_s /
    // calls.
    double net_s = 0;
    int calls = 0;

private:
    std::unique_ptr<snx::MdxBackend> b_;
};

// Music-like test signal: a few detuned partials with a slow tremolo, plus a little noise.
at::Tensor synthetic_mix(std::int64_t n) {
    // Gives the time in seconds at 44.1 kHz. Partial k has its own tremolo rate of 0.1 + 0.05·k
    // Hz, for example 0.45 Hz for k = 7.
    at::Tensor t = at::arange(n, at::kDouble) / 44100.0;
    at::Tensor l = at::zeros({n}, at::kDouble), r = at::zeros({n}, at::kDouble);
    const double f0[] = {110.0, 220.5, 330.0, 441.0, 587.3, 880.0, 1318.5, 2637.0};
    for (int k = 0; k < 8; ++k) {
        at::Tensor env = 0.6 + 0.4 * at::sin(2 * M_PI * (0.1 + 0.05 * k) * t);
        // Amplitude falls with k as 0.08 / (1 + 0.3·k): 0.08 for k = 0, and 0.08 / 3.1 ≈ 0.026 for
        // k = 7. The right channel is detuned by 0.3 % and offset by k radians, so the two
        // channels differ.
        l += env * at::sin(2 * M_PI * f0[k] * t) * (0.08 / (1 + k * 0.3));
        r += env * at::sin(2 * M_PI * f0[k] * 1.003 * t + k) * (0.08 / (1 + k * 0.3));
    }
    // The noise comes from the global generator, which main seeds with 7 just before this call, so
    // the input is the same on every run.
    at::Tensor noise = at::randn({2, n}, at::TensorOptions().dtype(at::kDouble)) * 0.01;
    // The result is float [2, n] and contiguous. main writes its data_ptr to disk as raw bytes,
    // which requires a dense layout.
    return (at::stack({l, r}) + noise).to(at::kFloat).contiguous();
}

}  // namespace

int main(int argc, char** argv) {
    double secs = 180;
    int threads = 2;
    // --converter-only clears demix and reference as well, so only the network timings remain.
    bool reference = true, converter = false, demix = true;
    fs::path work = fs::temp_directory_path() / "sonaris_mdx_bench";
    // An unknown flag, or a value flag given as the last argument, prints the usage line and exits
    // with 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) secs = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--no-reference") reference = false;
        else if (a == "--converter") converter = true;
        else if (a == "--converter-only") converter = true, demix = false, reference = false;
        else {
            std::cerr << "usage: bench_mdx_engine [--seconds S] [--threads N] [--work DIR] [--no-reference] [--converter]\n";
            return 2;
        }
    }
    // Keep freed blocks in the process: fresh pages cost more than the work on them here.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // Both thresholds are 1 GiB (1 << 30). Large blocks then come from the heap and are not handed
    // back to the system when they are freed.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // The same thread count goes to the back end request and to the reference script, so all sides
    // use the same parallelism.
    at::set_num_threads(threads);
    fs::create_directories(work);
    // The script has two modes: export writes the ONNX model, and run processes the mix.
    const fs::path script = MDX_BENCH_SCRIPT;
    const fs::path model = work / "convtdf_full.onnx";
    // The exported model stays in the work directory and is reused on later runs. Whatever file is
    // already present is used as it is.
    if (!fs::exists(model)) {
        std::string cmd = "/usr/bin/python3 '" + script.string() + "' export '" + model.string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0 || !fs::exists(model)) {
            std::cerr << "model export failed: " << cmd << "\n";
            return 1;
        }
    }

    // Samples per channel: 180 s × 44100 = 7,938,000.
    const auto n = static_cast<std::int64_t>(secs * 44100);
    at::manual_seed(7);
    at::Tensor mix = synthetic_mix(n);
    const fs::path mix_path = work / "mix.f32", ref_path = work / "ref_out.f32";
    // Writes float32 samples channel-major, left channel then right, 4 bytes each. The reference
    // script reads this file, so both pipelines get identical input.
    std::ofstream(mix_path, std::ios::binary).write(reinterpret_cast<const char*>(mix.data_ptr<float>()), mix.numel() * 4);

    snx::MdxSettings s;  // n_fft 6144, hop 1024, dim_f 3072, dim_t 256, segment 256, "Default"
    snx::MdxBackendRequest req;
    req.model_path = model;
    req.threads = threads;
    // dm keeps the raw pointer net. timed owns the wrapper until main returns, so the pointer
    // stays valid for every use below.
    auto timed = std::make_unique<Timed>(snx::make_mdx_backend(req));
    Timed* net = timed.get();
    snx::MdxDemixer dm(s, net);
    // The warm-up chunk is hop·(segment − 1) samples, 1024 × 255 = 261,120. Its network time is
    // saved in warm_s for the --converter-only report.
    dm.run_model(at::zeros({1, 2, s.hop * (s.mdx_segment_size - 1)}));  // warm-up
    double warm_s = net->net_s;
    // Resetting here makes net_s and calls count only the chunks of the timed demix.
    net->net_s = 0;
    net->calls = 0;
    auto t0 = Clock::now();
    // CPU time summed over all threads; dividing it by wall time shows how many cores were kept
    // busy.
    const double c0 = snx_bench::process_cpu_seconds();
    // Without demix the mix is passed through unchanged and no network call is made.
    at::Tensor ours = demix ? dm.demix(mix) : mix;
    double ours_s = seconds_since(t0);
    const double ours_cpu = snx_bench::process_cpu_seconds() - c0;
    // --converter-only reports the warm-up as one call and as the total time.
    if (!demix) net->net_s = warm_s, net->calls = 1, ours_s = warm_s;

    char host[256] = {0};
    // Passing size − 1 keeps the final zero byte in host even if the name is cut short.
    gethostname(host, sizeof host - 1);
    std::printf("machine            %s, %ld cores online, %d threads\n", host, sysconf(_SC_NPROCESSORS_ONLN), threads);
    std::printf("input              %.0f s stereo, %ld samples; model %s (%.1f MB)\n", secs, (long)n,
                model.filename().c_str(), fs::file_size(model) / 1e6);
    std::printf("back end           %s\n", std::string(snx::mdx_backend_name(net->kind())).c_str());
    std::printf("ours               %.2f s total, %.2f s in the network (%d chunks, %.0f ms each)\n", ours_s,
                net->net_s, net->calls, 1e3 * net->net_s / std::max(1, net->calls));
    // Computes (total − network) / total. For example, 20 s total with 15 s in the network gives
    // 25 %.
    std::printf("outside network    %.1f %% of our time\n", 100.0 * (ours_s - net->net_s) / ours_s);
    if (demix) std::printf("ours CPU           %.2f s, CPU/wall %.2f\n", ours_cpu, ours_cpu / ours_s);
    std::printf("peak memory        %.0f MB (this process so far)\n", snx_bench::process_peak_rss_mb());

    if (converter) {
        // Each size builds a fresh back end, so the timings for 256 and 512 frames do not share
        // state.
        for (std::int64_t seg : {256, 512}) {
            snx::MdxBackendRequest r2 = req;
            r2.segment_size = seg;
            r2.is_mps = true;  // forces the converter (computing on the CPU here)
            Timed conv(snx::make_mdx_backend(r2));
            // Random input of the shape [1, 4, dim_f, seg]. The timing depends only on this shape.
            at::Tensor x = at::randn({1, 4, s.dim_f, seg});
            // The first run is a warm-up; its time is discarded by the reset that follows.
            conv.run(x);
            conv.net_s = 0;
            conv.calls = 0;
            for (int k = 0; k < 3; ++k) conv.run(x);
            // Mean time of the three timed runs.
            double per = conv.net_s / conv.calls;
            if (seg == 256) {
                // The comparison is made only at 256 frames, the segment size that net was built
                // with, so both back ends accept the same input.
                at::Tensor a = conv.run(x), b = net->run(x);
                std::printf("converter          %ld frames: %.0f ms per chunk (ONNX Runtime %.0f ms); max |diff| %.2e\n",
                            (long)seg, per * 1e3, 1e3 * net->net_s / std::max(1, net->calls),
                            (a - b).abs().max().item<double>());
            } else {
                std::printf("converter          %ld frames: %.0f ms per chunk\n", (long)seg, per * 1e3);
            }
        }
    }

    if (reference) {
        // These variables give the Python process's glibc allocator the same 1 GiB thresholds as
        // mallopt above, so both sides keep freed memory in the same way.
        std::string cmd = "MALLOC_MMAP_THRESHOLD_=1073741824 MALLOC_TRIM_THRESHOLD_=1073741824 /usr/bin/python3 '" +
                          script.string() + "' run '" + mix_path.string() + "' '" + ref_path.string() + "' " +
                          std::to_string(threads) + " 2>/dev/null";
        // Reads the script's whole stdout; its stderr is discarded.
        FILE* p = popen(cmd.c_str(), "r");
        std::string line, all;
        char buf[4096];
        while (p && std::fgets(buf, sizeof buf, p)) all += buf;
        int rc = p ? pclose(p) : -1;
        // The result is taken from the last '{' onward, which skips earlier printed lines. This
        // works only if that JSON object has no nested object.
        auto pos = all.rfind('{');
        // A non-zero exit status or missing JSON ends the program with 1, after the figures
        // already printed.
        if (rc != 0 || pos == std::string::npos) {
            std::printf("reference          failed (%s)\n", cmd.c_str());
            return 1;
        }
        auto j = nlohmann::json::parse(all.substr(pos));
        double ref_s = j["total_s"], ref_net = j["network_s"];
        // The reference output is read as float [2, n], the same layout as the mix, so it can be
        // subtracted from ours element by element.
        at::Tensor ref = at::empty({2, n}, at::kFloat);
        std::ifstream(ref_path, std::ios::binary).read(reinterpret_cast<char*>(ref.data_ptr<float>()), ref.numel() * 4);
        std::printf("reference          %.2f s total, %.2f s in the network (PyTorch %s + NumPy)\n", ref_s, ref_net,
                    j["torch"].get<std::string>().c_str());
        std::printf("reference CPU      %.2f s, CPU/wall %.2f\n", j["cpu_s"].get<double>(),
                    j["cpu_s"].get<double>() / ref_s);
        // A ratio above 1 means our pipeline took less wall time.
        std::printf("ratio              reference / ours = %.2f\n", ref_s / ours_s);
        // The output peak is printed next to the largest difference to give its scale.
        std::printf("agreement          max |ours - reference| = %.2e (peak of output %.2f)\n",
                    (ours - ref).abs().max().item<double>(), ours.abs().max().item<double>());
    }
    return 0;
}
