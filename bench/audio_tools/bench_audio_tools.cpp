// Audio tools on two generated 3-minute stereo files:
//   Align Inputs with the time window "Shifts: High" and the gain search "High"
//   (seconds per minute of audio, and the residual of the difference);
//   reference matching, ours against the public Python matching library run on the same
//   files in the same run (when it and its modules can be imported), with the level of
//   the difference between the two outputs.
//
// Usage: bench_audio_tools [--seconds S] [--matchering DIR] [--skip-align]
//   DIR holds the library's Python package folder (default: $SONARIS_MATCHERING or
//   /tmp/matchering_ref); it is run with /usr/bin/python3.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "audio/audio_decode.h"
#include "core/align_options.h"
#include "core/startup.h"
#include "dsp/align.h"
#include "dsp/audio_tensor.h"
#include "dsp/matching.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void print_machine() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model, flags;
    while (std::getline(in, line)) {
        if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
        if (flags.empty() && line.rfind("flags", 0) == 0) flags = line;
    }
    std::printf("cpu: %s (avx2 %s, avx512f %s)\n", model.c_str(), flags.find(" avx2") != std::string::npos ? "yes" : "no",
                flags.find(" avx512f") != std::string::npos ? "yes" : "no");
    std::printf("threads: %d (libtorch intra-op)\n", at::get_num_threads());
}

// Music-like stereo wave (channel-major): noise under slow envelopes, a few tones, a
// narrower side channel.
at::Tensor music(std::int64_t n, std::uint64_t seed) {
    at::manual_seed(seed);
    const at::Tensor t = at::arange(n, at::kDouble) / 44100.0;
    const at::Tensor env = 0.55 + 0.45 * at::sin(2 * std::numbers::pi * 0.21 * t);
    const at::Tensor mid = 0.15 * at::randn({n}, at::kDouble) * env + 0.08 * at::sin(2 * std::numbers::pi * 110 * t) +
                           0.05 * at::sin(2 * std::numbers::pi * 440 * t);
    const at::Tensor side = 0.05 * at::randn({n}, at::kDouble) * env;
    return at::stack({mid + side, mid - side}).to(at::kFloat);
}

void write(const fs::path& p, const at::Tensor& cm) { audio::write_wav(p, cm.t().contiguous(), 44100, "FLOAT"); }

at::Tensor read(const fs::path& p) {
    audio::DecodeOptions o;
    o.channels = 2;
    return audio::load_audio(p, o).to(at::kDouble);
}

double rms_db(const at::Tensor& x) { return 10 * std::log10(x.pow(2).mean().item<double>() + 1e-30); }

}  // namespace

int main(int argc, char** argv) {
    double seconds = 180;
    bool skip_align = false;
    std::string lib = std::getenv("SONARIS_MATCHERING") ? std::getenv("SONARIS_MATCHERING") : "/tmp/matchering_ref";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--matchering" && i + 1 < argc) lib = argv[++i];
        else if (a == "--skip-align") skip_align = true;
        else {
            std::fprintf(stderr, "usage: bench_audio_tools [--seconds S] [--matchering DIR] [--skip-align]\n");
            return 2;
        }
    }
    snx::tune_process_memory();  // as the programs do: large blocks stay with the process
    print_machine();
    const fs::path dir = fs::temp_directory_path() / ("bench_audio_tools_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto n = static_cast<std::int64_t>(seconds * 44100);
    const double minutes = seconds / 60;
    std::printf("audio: two %.0f s stereo files at 44.1 kHz in %s\n", seconds, dir.c_str());
    const at::Tensor mix = music(n, 1);
    // file 2: file 1 delayed by 1234 samples and 4 dB quieter
    const at::Tensor inst = at::constant_pad_nd(mix, {1234, 0}).narrow(1, 0, n) * std::pow(10.0, -4.0 / 20);
    write(dir / "mix.wav", mix);
    write(dir / "inst.wav", inst);

    if (!skip_align) {
        AlignRequest rq;
        rq.file1 = dir / "mix.wav";
        rq.file2 = dir / "inst.wav";
        rq.file_subtracted = dir / "mix_(Inverted).wav";
        rq.wav_type_set = "FLOAT";
        rq.align_window = align_window_for("Shifts: High");
        rq.align_intro_val = align_intro_for("Default");
        rq.db_analysis = db_analysis_for("High");
        rq.phase_shifts = phase_shifts_for("None");
        const double t0 = now_s();
        dsp::align_audio(rq);
        const double dt = now_s() - t0;
        const at::Tensor diff = read(rq.file_subtracted);
        std::printf("\nAlign Inputs, time window \"Shifts: High\", gains \"High\" (25 steps), no phase rotation:\n");
        std::printf("  %.2f s for %.1f min of audio = %.2f s per minute of audio\n", dt, minutes, dt / minutes);
        std::printf("  difference %.1f dB below file 1 (reference implementation: none run)\n",
                    rms_db(diff.narrow(1, 4000, n - 30000)) - rms_db(mix.to(at::kDouble)));
    }

    // matching: a quieter, duller target against a louder reference
    const at::Tensor target = (music(n, 2) * 0.25).to(at::kFloat);
    write(dir / "target.wav", target);
    write(dir / "reference.wav", mix);
    const fs::path ours = dir / "ours_(Matched).wav", theirs = dir / "theirs_(Matched).wav";
    const std::string script =
        "import sys, time\nsys.path.insert(0, '" + lib +
        "')\nimport matchering as mg\nmg.log(lambda s: None)\nt = time.time()\n"
        "mg.process(target='" + (dir / "target.wav").string() + "', reference='" + (dir / "reference.wav").string() +
        "', results=[mg.pcm16('" + theirs.string() + "')])\nprint(time.time() - t)\n";
    std::ofstream(dir / "ref.py") << script;
    const std::string cmd = "/usr/bin/python3 '" + (dir / "ref.py").string() + "' 2>/dev/null";
    auto run_theirs = [&]() -> double {
        double t = -1;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256] = {0};
            if (std::fgets(buf, sizeof buf, p)) t = std::atof(buf);
            if (pclose(p) != 0) t = -1;
        }
        return t;
    };
    // alternating runs, the best of each: the machine is shared and its load changes
    dsp::matchering(dir / "target.wav", dir / "reference.wav", ours, "PCM_16");  // warm-up
    double ours_s = 1e30, theirs_s = 1e30;
    bool have_theirs = true;
    for (int r = 0; r < 3; ++r) {
        const double m0 = now_s();
        dsp::matchering(dir / "target.wav", dir / "reference.wav", ours, "PCM_16");
        ours_s = std::min(ours_s, now_s() - m0);
        if (have_theirs) {
            const double t = run_theirs();
            if (t > 0) theirs_s = std::min(theirs_s, t);
            else have_theirs = false;
        }
    }
    std::printf("\nReference matching (decode, match, write 16-bit WAV; best of 3 alternating runs):\n"
                "  ours:      %.2f s (%.2f s per minute)\n",
                ours_s, ours_s / minutes);
    if (have_theirs && fs::exists(theirs)) {
        const at::Tensor a = read(ours), b = read(theirs);
        const std::int64_t m = std::min(a.size(1), b.size(1));
        std::printf("  reference: %.2f s (the public Python library, process() only)\n", theirs_s);
        std::printf("  ratio ours / reference: %.2f\n", ours_s / theirs_s);
        std::printf("  outputs differ by %.1f dB relative to the reference's output; loudness %+.3f dB\n",
                    rms_db(a.narrow(1, 0, m) - b.narrow(1, 0, m)) - rms_db(b), rms_db(a) - rms_db(b));
    } else {
        std::printf("  reference: unavailable (needs %s/matchering and python3 numpy, scipy, statsmodels,\n"
                    "             soundfile, resampy)\n",
                    lib.c_str());
    }
    fs::remove_all(dir);
    return 0;
}
