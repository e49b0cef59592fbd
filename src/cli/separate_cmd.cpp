// sonaris-cli separate: runs one MDX-Net model (ONNX or checkpoint) over input files and
// writes the stems exactly as the application does, with a progress bar on the terminal.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>

#include "core/batch_plan.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/startup.h"
#include "core/stop_token.h"
#include "separate/seperate_mdx.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_stop{false};
extern "C" void on_interrupt(int) { g_stop = true; }

const char* kUsage =
    "Usage: sonaris-cli separate --model FILE --out DIR [options] INPUT...\n\n"
    "Separates each input into the model's primary and secondary stem with an MDX-Net\n"
    "model (.onnx or .ckpt), writing <k>_<input name>_(<stem>).wav into DIR.\n\n"
    "Model parameters (or --model-table to look them up by the model's hash):\n"
    "  --model-table FILE     an MDX-Net model_data.json\n"
    "  --n-fft N              transform size (default 6144)\n"
    "  --dim-f N              frequency rows fed to the network (default 3072)\n"
    "  --dim-t N              the model's frame count, a power of two (default 256)\n"
    "  --compensate X         volume compensation (default 1.0)\n"
    "  --primary-stem NAME    stem the model predicts (default Vocals)\n"
    "Options:\n"
    "  --segment N            frames per chunk (default 256)\n"
    "  --overlap Default|X    chunk overlap, 0 <= X < 1 (default Default)\n"
    "  --denoise None|Standard\n"
    "  --invert-spec          secondary stem by spectral inversion\n"
    "  --no-match-frequency   do not match the secondary stem's frequency cut\n"
    "  --semitone S           pitch shift of the input in semitones\n"
    "  --primary-only | --secondary-only\n"
    "  --wav-type T           PCM_U8, PCM_16 (default), PCM_24, PCM_32, FLOAT, DOUBLE\n"
    "  --format WAV|FLAC|MP3  (default WAV); --mp3-bitrate 320k\n"
    "  --normalize            peak-limit stems above 1.0\n"
    "  --gpu                  use a CUDA GPU when available\n"
    "  --threads N            compute threads (default: all cores)\n"
    "  --json-progress        progress as JSON lines instead of a bar\n"
    "Exit status: 0 done, 1 failed, 2 bad usage, 130 interrupted.\n";

struct Args {
    fs::path model, out, table;
    std::vector<fs::path> inputs;
    std::optional<int> n_fft, dim_f, dim_t;
    std::optional<double> compensate;
    std::optional<std::string> primary_stem;
    int segment = 256;
    std::optional<double> overlap;
    bool denoise = false, invert = false, match = true, primary_only = false, secondary_only = false;
    bool normalize = false, gpu = false, json = false;
    double semitone = 0;
    std::string wav_type = "PCM_16", format = "WAV", mp3 = "320k";
    int threads = 0;
};

int log2_exact(int v) {
    int e = 0;
    while ((1 << e) < v) ++e;
    if ((1 << e) != v) throw snx::InvalidInputError("--dim-t must be a power of two, got " + std::to_string(v));
    return e;
}

Args parse(int argc, char** argv) {
    Args a;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw snx::InvalidInputError(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 0; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--model") a.model = value(i);
        else if (k == "--out") a.out = value(i);
        else if (k == "--model-table") a.table = value(i);
        else if (k == "--n-fft") a.n_fft = std::stoi(value(i));
        else if (k == "--dim-f") a.dim_f = std::stoi(value(i));
        else if (k == "--dim-t") a.dim_t = log2_exact(std::stoi(value(i)));
        else if (k == "--compensate") a.compensate = std::stod(value(i));
        else if (k == "--primary-stem") a.primary_stem = value(i);
        else if (k == "--segment") a.segment = std::stoi(value(i));
        else if (k == "--overlap") {
            std::string v = value(i);
            if (v != "Default") a.overlap = std::stod(v);
        } else if (k == "--denoise") {
            std::string v = value(i);
            if (v != "None" && v != "Standard") throw snx::InvalidInputError("--denoise takes None or Standard");
            a.denoise = v == "Standard";
        } else if (k == "--invert-spec") a.invert = true;
        else if (k == "--no-match-frequency") a.match = false;
        else if (k == "--semitone") a.semitone = std::stod(value(i));
        else if (k == "--primary-only") a.primary_only = true;
        else if (k == "--secondary-only") a.secondary_only = true;
        else if (k == "--wav-type") a.wav_type = value(i);
        else if (k == "--format") a.format = value(i);
        else if (k == "--mp3-bitrate") a.mp3 = value(i);
        else if (k == "--normalize") a.normalize = true;
        else if (k == "--gpu") a.gpu = true;
        else if (k == "--threads") a.threads = std::stoi(value(i));
        else if (k == "--json-progress") a.json = true;
        else if (k.rfind("--", 0) == 0) throw snx::InvalidInputError("unknown option " + k);
        else a.inputs.emplace_back(k);
    }
    if (a.model.empty() || a.out.empty() || a.inputs.empty())
        throw snx::InvalidInputError("--model, --out and at least one input are required");
    return a;
}

std::shared_ptr<snx::ModelData> make_record(const Args& a) {
    snx::ModelContext ctx;
    ctx.base = snx::executable_folder();
    snx::ModelDataOptions opt;
    opt.selected_process_method = std::string(snx::MDX_ARCH_TYPE);
    opt.is_dry_check = true;
    const std::string name = a.model.stem().string();
    auto m = std::make_shared<snx::ModelData>(ctx, name, opt);
    m->process_method = std::string(snx::MDX_ARCH_TYPE);
    m->model_name = name;
    m->model_basename = name;
    m->model_path = a.model;
    m->is_mdx_ckpt = a.model.extension() == ".ckpt";

    // Parameters: the model table entry for the model's hash, then the options.
    snx::ModelJson entry = snx::ModelJson::object();
    if (!a.table.empty()) {
        snx::ModelJson table = snx::load_model_hash_data(a.table);
        const std::string hash = snx::md5_file_tail(a.model);
        if (!table.contains(hash))
            throw snx::ConfigError("model table " + a.table.string() + " has no entry for " + a.model.string() +
                                   " (hash " + hash + ")");
        entry = table[hash];
    }
    auto num = [&](const char* key, double def) {
        return entry.contains(key) && entry[key].is_number() ? entry[key].get<double>() : def;
    };
    m->mdx_n_fft_scale_set = a.n_fft.value_or(static_cast<int>(num("mdx_n_fft_scale_set", 6144)));
    m->mdx_dim_f_set = a.dim_f.value_or(static_cast<int>(num("mdx_dim_f_set", 3072)));
    m->mdx_dim_t_set = a.dim_t.value_or(static_cast<int>(num("mdx_dim_t_set", 8)));
    m->compensate = a.compensate.value_or(num("compensate", 1.0));
    std::string primary = a.primary_stem.value_or(
        entry.contains("primary_stem") && entry["primary_stem"].is_string() ? entry["primary_stem"].get<std::string>()
                                                                          : "Vocals");
    m->primary_stem = m->primary_stem_native = primary;
    m->secondary_stem = snx::secondary_stem(primary);

    m->mdx_segment_size = a.segment;
    m->overlap_mdx = a.overlap;
    m->is_denoise = a.denoise;
    m->is_denoise_model = false;
    m->is_invert_spec = a.invert;
    m->is_match_frequency_pitch = a.match;
    m->semitone_shift = a.semitone;
    m->is_pitch_change = a.semitone != 0;
    m->is_primary_stem_only = a.primary_only;
    m->is_secondary_stem_only = a.secondary_only;
    m->wav_type_set = a.wav_type;
    m->save_format = a.format;
    m->mp3_bit_set = a.mp3;
    m->is_normalization = a.normalize;
    m->is_gpu_conversion = a.gpu ? 0 : -1;
    m->cuda_set = "Default";
    m->is_ensemble_mode = false;
    m->is_secondary_model = m->is_pre_proc_model = m->is_vocal_split_model = false;
    m->is_secondary_model_activated = false;
    m->is_deverb_vocals = false;
    return m;
}

class Progress {
public:
    explicit Progress(bool json) : json_(json) {}
    void file(int k, int n, const std::string& name) {
        file_k_ = k, files_ = n;
        if (!json_) std::fprintf(stderr, "\n[%d/%d] %s\n", k, n, name.c_str());
    }
    void set(double fraction) {
        fraction = std::clamp(fraction, 0.0, 1.0);
        double overall = (file_k_ - 1 + fraction) / files_;
        if (json_) {
            std::printf("{\"file\": %d, \"files\": %d, \"fraction\": %.4f, \"overall\": %.4f}\n", file_k_, files_,
                        fraction, overall);
            std::fflush(stdout);
            return;
        }
        const int width = 40;
        int filled = static_cast<int>(fraction * width + 0.5);
        std::fprintf(stderr, "\r  [%s%s] %5.1f %%", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), 100 * fraction);
        std::fflush(stderr);
    }

private:
    bool json_;
    int file_k_ = 1, files_ = 1;
};

}  // namespace

int run_separate_command(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << kUsage;
            return 0;
        }
    Args a;
    try {
        a = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "sonaris-cli separate: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    snx::tune_process_memory();
    at::set_num_threads(a.threads > 0 ? a.threads : std::max(1u, std::thread::hardware_concurrency()));
    std::signal(SIGINT, on_interrupt);
    snx::ScopedStopFlag stop_flag(&g_stop);

    Progress progress(a.json);
    const auto start = std::chrono::steady_clock::now();
    try {
        std::error_code ec;
        fs::create_directories(a.out, ec);
        auto record = make_record(a);
        const int n = static_cast<int>(a.inputs.size());
        for (int k = 1; k <= n; ++k) {
            snx::stop_point();
            const fs::path& input = a.inputs[static_cast<std::size_t>(k - 1)];
            progress.file(k, n, input.string());
            snx::OutputTarget target = snx::output_target(k, input, record->model_basename.value_or("model"), a.out, {});
            snx::ProcessData pd;
            pd.model_data = record;
            pd.export_path = target.export_path;
            pd.audio_file_base = target.audio_file_base;
            pd.audio_file = input;
            pd.set_progress_bar = [&progress](double step, double it) { progress.set(step + it); };
            const std::string prefix = snx::process_get_baseText(n, k);
            pd.write_to_console = [&a, prefix](const std::string& text, const std::optional<std::string>& base) {
                if (a.json) return;
                std::fprintf(stderr, "%s%s", base ? base->c_str() : prefix.c_str(), text.c_str());
                if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
            };
            pd.list_all_models = {record->model_basename.value_or("model")};
            snx::SeperateMDX job(record, pd);
            job.seperate();
            progress.set(1.0);
        }
    } catch (const snx::StopRequested&) {
        std::fprintf(stderr, "\nsonaris-cli: stopped\n");
        return 130;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\nsonaris-cli: %s: %s\n", snx::error_kind_name(e).c_str(), e.what());
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!a.json) std::fprintf(stderr, "\nProcess complete (%.1f s)\n", secs);
    return 0;
}
