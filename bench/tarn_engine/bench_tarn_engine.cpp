// Tarn engine benchmark: band analysis, windowed network runs and the synthesis of both
// stems for a song with a full-width newer-generation network (random weights) and the
// 4-band set, against the same pipeline in python3-torch + NumPy
// (tools/tarn_bench_reference.py) on the same file and weights, measured in the same run.
//
//   bench_tarn_engine [--seconds 180] [--threads 2] [--window 512] [--batch 4] [--work DIR]
//                     [--no-reference] [--routes [--legacy FILE]]
//
// With --routes it times instead the whole job (analysis, inference, synthesis, files) on
// the whole-array route and on the streamed route, wall and CPU time, and their ratio;
// --legacy FILE runs there an older-generation network file instead (chosen by its size, e.g.
// tarn_legacy_123821.pth from tools/make_tarn_bench_networks.py).
//
// Prints: machine and CPU, threads, our phase times (the decoding of the song is timed on
// its own and left out of the compared figure), peak memory, the reference's phase times
// and peak memory, their ratio, and how far the two primary stems differ.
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

#include "audio/audio_decode.h"
#include "core/model_data.h"
#include "core/model_params.h"
#include "dsp/audio_tensor.h"
#include "separate/seperate_tarn.h"

#include "../process_usage.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using snx_bench::process_cpu_seconds;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads /proc/cpuinfo and returns the first "model name" value followed by whichever of four SIMD
// flags the first "flags" line lists; if the file cannot be read, the result is "unknown CPU (
// none )".
std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, flags;
    std::string model = "unknown CPU";
    while (std::getline(in, line)) {
        // rfind(prefix, 0) == 0 is a prefix test. find(':') + 2 skips the colon and the space
        // after it. Only the first core's lines are kept.
        if (line.rfind("model name", 0) == 0 && model == "unknown CPU") model = line.substr(line.find(':') + 2);
        if (line.rfind("flags", 0) == 0 && flags.empty()) flags = line;
    }
    std::string simd;
    // Each name is searched with a leading space, so it must start a flag word. A flag that only
    // contains the name further inside its word does not count.
    for (const char* f : {"avx2", "fma", "avx512f", "avx512_vnni"})
        if (flags.find(std::string(" ") + f) != std::string::npos) simd += std::string(" ") + f;
    // Each name found starts with a space, so the result reads like "NAME ( avx2 fma )".
    return model + " (" + (simd.empty() ? std::string(" none") : simd) + " )";
}

}  // namespace

int main(int argc, char** argv) {
    double secs = 180;
    int threads = 2, window = 512, batch = 4;
    bool reference = true, routes = false;
    fs::path work = fs::temp_directory_path() / "sonaris_tarn_bench";
    fs::path legacy;
    // An option that takes a value is accepted only when another argument follows it. Otherwise,
    // as with any unknown word, the usage line is printed and the program returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) secs = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (a == "--window" && i + 1 < argc) window = std::atoi(argv[++i]);
        else if (a == "--batch" && i + 1 < argc) batch = std::atoi(argv[++i]);
        else if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--no-reference") reference = false;
        else if (a == "--routes") routes = true;
        else if (a == "--legacy" && i + 1 < argc) legacy = argv[++i];
        else {
            std::cerr << "usage: bench_tarn_engine [--seconds S] [--threads N] [--window N] [--batch N] [--work DIR] "
                         "[--no-reference] [--routes [--legacy FILE]]\n";
            return 2;
        }
    }
    // Keep freed blocks in the process: fresh pages cost more than the work on them here.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // With both thresholds at 1 GiB, allocations below that size come from the heap rather than
    // fresh mappings. The heap top is handed back only once more than 1 GiB of it is free.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    at::set_num_threads(threads);
    fs::create_directories(work);
    const fs::path script = TARN_BENCH_SCRIPT, set = TARN_BENCH_SET;
    const fs::path model = work / "tarn_v51_full.pth", song = work / "song.wav";
    // The script runs only when the network or the song is missing. A work folder that is reused
    // keeps its earlier song, whatever --seconds now says.
    if (!fs::exists(model) || !fs::exists(song)) {
        const std::string cmd = "/usr/bin/python3 '" + script.string() + "' make '" + work.string() + "' " +
                                std::to_string(secs) + " >/dev/null";
        if (std::system(cmd.c_str()) != 0 || !fs::exists(model)) {
            std::cerr << "writing the network and the song failed: " << cmd << "\n";
            return 1;
        }
    }

    // The record as the window builds it for a newer-generation model with its widths.
    snx::ModelContext ctx;
    ctx.base = work;
    snx::ModelDataOptions opt;
    opt.selected_process_method = "Tarn Architecture";
    opt.is_dry_check = true;
    auto rec = std::make_shared<snx::ModelData>(ctx, "bench", opt);
    rec->process_method = "Tarn Arc";
    // emplace returns a reference to the new name, so model_name and model_basename both become
    // "tarn_v51_full".
    rec->model_name = rec->model_basename.emplace("tarn_v51_full");
    rec->model_path = model;
    rec->tarn_model_param = std::make_shared<const snx::ModelParameters>(set);
    rec->model_samplerate = 44100;
    rec->model_capacity = {32, 128};
    rec->is_tarn_51_model = true;
    rec->window_size = window;
    rec->batch_size = batch;
    rec->aggression_setting = 0.05;
    rec->primary_stem = rec->primary_stem_native = "Vocals";
    rec->secondary_stem = "Instrumental";
    rec->is_gpu_conversion = -1;
    // Stems are written into the work folder under the base name "1_song".
    snx::ProcessData pd;
    pd.model_data = rec;
    pd.audio_file = song;
    pd.audio_file_base = "1_song";
    pd.export_path = work;

    if (routes) {
        if (!legacy.empty()) {
            rec->model_name = rec->model_basename.emplace(legacy.stem().string());
            rec->model_path = legacy;
            // Clearing the flag keeps the job off the newer-generation network, so the legacy
            // file's own size decides its network.
            rec->is_tarn_51_model = false;
        }
        double wall[2] = {0, 0}, cpu[2] = {0, 0};
        // Pass 0 is the whole-array route and pass 1 the streamed one. Each pass builds a fresh
        // job from the same record. The process heap, which the mallopt settings keep large,
        // carries over from the first pass into the second.
        for (int streamed = 0; streamed < 2; ++streamed) {
            snx::SeperateTarn job(rec, pd);
            // This only permits the streamed route. ran_streamed, printed below, tells whether the
            // job took it.
            job.is_streamed_allowed = streamed == 1;
            const auto t0 = Clock::now();
            const double c0 = process_cpu_seconds();
            job.seperate();
            wall[streamed] = seconds_since(t0);
            cpu[streamed] = process_cpu_seconds() - c0;
            // CPU/wall counts the busy threads on average: 6 s of CPU over 3 s of wall prints
            // 2.00.
            std::printf("%-18s %.2f s wall, %.2f s CPU, CPU/wall %.2f (took the streamed route: %s)\n",
                        streamed ? "streamed route" : "whole-array route", wall[streamed], cpu[streamed],
                        cpu[streamed] / wall[streamed], job.ran_streamed ? "yes" : "no");
        }
        std::printf("input              %.0f s stereo; network %s, set %s, window %d, batch %d, %d threads\n", secs,
                    rec->model_path.filename().c_str(), set.stem().c_str(), window, batch, threads);
        // A ratio below 1 means the streamed route was the faster one.
        std::printf("ratio              streamed / whole-array: wall %.3f, CPU %.3f\n", wall[1] / wall[0],
                    cpu[1] / cpu[0]);
        return 0;
    }

    // Without --routes, each phase is called by hand so that it can be timed on its own.
    snx::SeperateTarn job(rec, pd);
    auto t = Clock::now();
    // Loading the weights is timed as load_s and kept out of the compared total.
    job.choose_network(true);
    const double load_s = seconds_since(t);
    t = Clock::now();
    double c = process_cpu_seconds();
    {
        snx::audio::DecodeOptions keep;
        keep.sample_rate = 0;
        at::Tensor decoded = snx::audio::load_audio(song, keep);
    }
    const double decode_s = seconds_since(t), decode_cpu = process_cpu_seconds() - c;
    t = Clock::now();
    // c is reset only here, so the CPU reading at 563 still includes the decode CPU of
    // loading_mix, which is why decode_cpu is subtracted there.
    c = process_cpu_seconds();
    at::Tensor X = job.loading_mix();
    const double analysis_s = seconds_since(t);
    t = Clock::now();
    auto [y, v] = job.inference_tarn(X, "cpu", job.aggressiveness);
    const double inference_s = seconds_since(t);
    // Releasing the analysed mix before synthesis lets its memory be reused, which lowers the
    // peak.
    X = at::Tensor();
    t = Clock::now();
    const at::Tensor wy = job.spec_to_wav(y);
    at::Tensor wv = job.spec_to_wav(v);
    const double synthesis_s = seconds_since(t);
    // Only the primary stem wy is kept, for the comparison with the reference.
    wv = at::Tensor();
    // With analysis 5.0 s, decoding 1.2 s, inference 20 s and synthesis 3 s, the total is 3.8 + 20
    // + 3 = 26.8 s.
    const double ours_s = analysis_s - decode_s + inference_s + synthesis_s;
    const double ours_cpu = process_cpu_seconds() - c - decode_cpu;
    // The peak covers the whole process so far, including the weight load and both decodings.
    const double ours_peak = snx_bench::process_peak_rss_mb();

    // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
    // terminated even when it is cut short.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::printf("machine            %s, %s, %ld cores online, %d threads\n", host, cpu_model().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), threads);
    std::printf("input              %.0f s stereo; network %s (%.1f MB), set %s, window %d, batch %d\n", secs,
                model.filename().c_str(), fs::file_size(model) / 1e6, set.stem().c_str(), window, batch);
    std::printf("ours               %.2f s: analysis %.2f s (after decoding, %.2f s, left out), inference %.2f s, "
                "synthesis %.2f s; weights loaded in %.2f s\n",
                ours_s, analysis_s - decode_s, decode_s, inference_s, synthesis_s, load_s);
    std::printf("ours CPU           %.2f s, CPU/wall %.2f\n", ours_cpu, ours_cpu / ours_s);
    std::printf("peak memory        %.0f MB (this process)\n", ours_peak);

    // The reference runs with the same 1 GiB malloc thresholds, set through the environment, so
    // both sides use the same allocator policy.
    if (reference) {
        const std::string cmd = "MALLOC_MMAP_THRESHOLD_=1073741824 MALLOC_TRIM_THRESHOLD_=1073741824 /usr/bin/python3 '" +
                                script.string() + "' run '" + work.string() + "' '" + set.string() + "' " +
                                std::to_string(threads) + " " + std::to_string(window) + " " + std::to_string(batch) +
                                " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        std::string all;
        char buf[4096];
        while (p && std::fgets(buf, sizeof buf, p)) all += buf;
        const int rc = p ? pclose(p) : -1;
        // The JSON is taken from the last '{' in stdout, so the script's object has to come last
        // and hold no nested object.
        const auto pos = all.rfind('{');
        // A failed popen (rc -1), a non-zero exit or output with no '{' all count as failure and
        // make the program return 1.
        if (rc != 0 || pos == std::string::npos) {
            std::printf("reference          failed (%s)\n", cmd.c_str());
            return 1;
        }
        const auto j = nlohmann::json::parse(all.substr(pos));
        const double ref_s = j["total_s"];
        std::printf("reference          %.2f s: analysis %.2f s, inference %.2f s, synthesis %.2f s; weights loaded "
                    "in %.2f s (python3-torch %s + NumPy)\n",
                    ref_s, j["analysis_s"].get<double>(), j["inference_s"].get<double>(),
                    j["synthesis_s"].get<double>(), j["load_s"].get<double>(), j["torch"].get<std::string>().c_str());
        std::printf("reference memory   %.0f MB peak\n", j["peak_mb"].get<double>());
        std::printf("reference CPU      %.2f s, CPU/wall %.2f\n", j["cpu_s"].get<double>(),
                    j["cpu_s"].get<double>() / ref_s);
        // Above 1 means ours is faster: a 30 s reference against our 15 s prints 2.00.
        std::printf("ratio              reference / ours = %.2f (inference alone %.2f)\n", ref_s / ours_s,
                    j["inference_s"].get<double>() / inference_s);
        const std::int64_t n = j["samples"];
        // The raw file is read only when the reference wrote as many samples per channel as our
        // primary stem has.
        if (n == wy.size(1)) {
            // The file is read as 2·n native floats into a contiguous [2, n] tensor: all of the
            // first channel, then all of the second.
            at::Tensor ref = at::empty({2, n}, at::kFloat);
            std::ifstream(work / "reference_primary.f32", std::ios::binary)
                .read(reinterpret_cast<char*>(ref.data_ptr<float>()), ref.numel() * 4);
            // SNR is 10·log10(signal energy / error energy). With 100 against 0.01 it gives 40 dB.
            // The 1e-30 floor keeps equal outputs finite: an energy of 1e3 with no error prints
            // 330 dB.
            const double err = (wy - ref).pow(2).sum().item<double>(), sig = ref.pow(2).sum().item<double>();
            std::printf("agreement          primary stem: max |ours - reference| = %.2e, SNR %.1f dB\n",
                        (wy - ref).abs().max().item<double>(), 10 * std::log10(sig / std::max(err, 1e-30)));
        } else {
            // Sizes are cast to long to match %ld.
            std::printf("agreement          lengths differ: ours %ld, reference %ld samples\n", (long)wy.size(1),
                        (long)n);
        }
    }
    return 0;
}
