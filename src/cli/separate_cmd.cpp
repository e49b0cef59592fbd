// sonaris-cli separate: a batch run of the desktop program without its window. The run
// goes through the same driver as "Start Processing": the same start checks, the same
// output names and folders, the same console lines and endings. Settings come from the
// base folder's stored settings (what the window last saved), changed by the options.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>


#include "core/base_folders.h"
#include "core/batch_plan.h"
#include "core/constants.h"
#include "core/error_report.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/process_methods.h"
#include "core/run_checks.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/stop_token.h"
#include "audio/pending_file.h"
#include "cli/batch_shards.h"
#include "cli/cli_checks.h"
#include "cli/ensemble_cmd.h"
#include "cli/separate_tarn.h"
#include "nets/compute_threads.h"
#include "nets/model_geometry.h"
#include "nets/tfc_tdf_v3.h"
#include "driver/batch_driver.h"
#include "separate/demucs_runtime.h"
#include "separate/engine_table.h"

namespace fs = std::filesystem;

namespace {

// Set from the signal handler and read by the run through the ScopedStopFlag; an atomic store is
// all the handler does.
std::atomic<bool> g_stop{false};
// The handler only sets the flag; the run looks at it at its stop points.
extern "C" void on_interrupt(int) { g_stop = true; }

// The line of a run stopped by Ctrl+C, SIGTERM or SIGHUP (exit status 130).
constexpr const char* kStoppedLine = "stopped before the run was done (Ctrl+C or a termination signal)";

// The options that set a stored setting, for naming a value the run cannot take.
const std::vector<snx::cli::OptionOfSetting> kSettingOptions = {
    {"demucs_stems", "--demucs-stems"}, {"shifts", "--shifts"}, {"segment", "--demucs-segment"},
    {"overlap", "--demucs-overlap"}, {"mdx_stems", "--stems"}, {"overlap_mdx23", "--overlap-mdx23"},
    {"mdx_batch_size", "--batch"}, {"window_size", "--window"}, {"aggression_setting", "--aggression"},
    {"batch_size", "--tarn-batch"}, {"post_process_threshold", "--threshold"}};

// Largest values of the MDX-Net geometry options: beyond these no released network exists,
// and the transform alone would not fit into memory.
constexpr int MAX_N_FFT = 32768;
// Upper bound of --dim-t. The option takes the size, and the record keeps its exponent (4096 gives
// 12).
constexpr int MAX_DIM_T = 4096;
// Upper bound of --compensate; the refusal text says "up to 10", so the two change together.
constexpr double MAX_COMPENSATE = 10.0;

// Printed on --help, with the ensemble and batch usage texts after it.
const char* kUsage =
    "Usage: sonaris-cli separate [options] INPUT...\n\n"
    "Runs the chosen model over each input file (folders are searched for audio files)\n"
    "exactly as the window's \"Start Processing\" does, with the settings the window last\n"
    "saved in the base folder, changed by these options:\n"
    "  --base DIR             application base folder (default: the program's folder, or\n"
    "                         ~/.local/share/Sonaris for an installed program)\n"
    "  --method NAME          the process method: MDX-Net (default), Demucs or \"Tarn Arc\"\n"
    "  --model NAME|FILE      a model of the method's folder as the menu names it, or a\n"
    "                         model file anywhere: .onnx/.ckpt (MDX-Net); a v3/v4 .yaml\n"
    "                         (single model or bag, its .th files beside it), a .th\n"
    "                         network file or a v1/v2 .th/.gz file (Demucs); a .pth\n"
    "                         file (Tarn)\n"
    "                         (default: the chosen model)\n"
    "  --config FILE          the YAML configuration of an MDX23C checkpoint given as a\n"
    "                         file (a menu model's comes from the model table)\n"
    "  --out DIR              output folder (default: the chosen output folder)\n"
    "  --set KEY=VALUE        any stored setting (see 'sonaris-cli settings'); repeatable\n"
    "  --segment N            mdx_segment_size\n"
    "  --overlap Default|X    overlap_mdx\n"
    "  --denoise None|Standard|\"Denoise Model\"\n"
    "  --invert-spec | --primary-only | --secondary-only | --normalize | --gpu\n"
    "  --wav-type T           PCM_U8, PCM_16, PCM_24, PCM_32, FLOAT, DOUBLE\n"
    "  --format WAV|FLAC|MP3\n"
    "  --sample-mode          process only a sample clip of each file\n"
    "MDX23C models: --stems NAME|\"All Stems\" (mdx_stems), --overlap-mdx23 N (2..50),\n"
    "  --batch N (mdx_batch_size), --no-combine (is_mdx23_combine_stems false)\n"
    "Demucs models: --demucs-stems NAME|\"All Stems\" (demucs_stems), --shifts N (0..20),\n"
    "  --demucs-segment Default|N (segment, seconds), --demucs-overlap X (overlap),\n"
    "  --no-split (is_split_mode false; v4 always splits), --no-demucs-combine\n"
    "  (is_demucs_combine_stems false). Shift offsets are seeded: a run repeats exactly.\n"
    "An MDX-Net model's parameters come from these options, else from the MDX-Net\n"
    "model table (or --model-table FILE) by the file's hash, else from the file itself\n"
    "(an ONNX input shape gives dim_f and dim_t; a checkpoint gives all but compensate),\n"
    "else from the defaults in brackets; a line says which were used:\n"
    "  --n-fft N (6144)  --dim-f N (3072)  --dim-t N (256, a power of two)\n"
    "  --compensate X (1.0)  --primary-stem NAME (Vocals)\n"
    "Tarn models (--method \"Tarn Arc\"): --window N (window_size: 320, 512, 1024),\n"
    "  --aggression N (aggression_setting, 0..50), --tarn-batch Default|N (batch_size),\n"
    "  --tta (is_tta), --post-process (is_post_process), --threshold X\n"
    "  (post_process_threshold), --high-end-mirroring (is_high_end_process)\n"
    "  --param-set NAME|FILE   the band parameter set: a file, or a set of\n"
    "                         lib_v5/tarn_network/modelparams by name (default: the one the\n"
    "                         Tarn model table names for the model)\n"
    "  --nout N --nout-lstm N  widths of a newer-generation network (default: the table's,\n"
    "                         else what the network's weights say)\n"
    "  A Tarn model file outside the model folder takes its parameters from the Tarn model\n"
    "  table (or --model-table FILE) by the file's hash, else from --param-set,\n"
    "  --primary-stem (Vocals), --nout and --nout-lstm.\n"
    "--model-table FILE is read beside the installed tables for every model of the run,\n"
    "  ensemble members too.\n"
    "Secondary models, the vocal splitter and de-reverb come from the settings, e.g.\n"
    "  --set mdx_is_secondary_model_activate=true\n"
    "  --set \"mdx_voc_inst_secondary_model=MDX-Net: NAME\" --set mdx_voc_inst_secondary_model_scale=0.9\n"
    "  --set is_set_vocal_splitter=true --set \"set_vocal_splitter=MDX-Net: NAME\"\n"
    "  --set is_deverb_vocals=true --set \"deverb_vocal_opt=Main Vocals Only\"\n"
    "  (prefix tarn_ or demucs_ for the other methods' secondary models).\n"
    "Other:\n"
    "  --threads N            compute threads, 1 to the number of cores (default: the\n"
    "                         physical cores)\n"
    "  --fast                 Fast (lower precision): bfloat16 products where the\n"
    "                         processor has them (AVX-512 BF16), else full precision\n"
    "                         (Tarn models always run at full precision)\n"
    "  --yes                  go on when free space is low (the window would ask)\n"
    "  --json-progress        JSON lines on standard output instead of console text\n"
    "  --verbose              print the full error report of a failed run (it is always\n"
    "                         written to the error log file the failure line names)\n"
    "  --                     the arguments after it are inputs, even when they begin with --\n"
    "Exit status: 0 every file done, 3 done but some inputs were missing or could not be\n"
    "read, 1 failed (also when no input could be read), 2 refused (bad options or a start\n"
    "check), 130 stopped before the run was done.\n";

// The options as read, before any setting is touched. sets keeps --set and the option shorthands
// in command-line order; dim_t holds the exponent from log2_exact, not the size; threads 0 means
// --threads was not given.
struct Args {
    fs::path base;
    std::optional<std::string> model;
    std::optional<fs::path> out, table, config;
    std::vector<std::string> inputs;
    std::vector<std::pair<std::string, std::string>> sets;
    std::optional<int> n_fft, dim_f, dim_t;
    std::optional<double> compensate;
    std::optional<std::string> primary_stem;
    std::string method{snx::MDX_ARCH_TYPE};
    snx::cli::TarnArgs tarn;
    snx::cli::EnsembleArgs ensemble;
    snx::cli::BatchArgs batch;
    bool json = false, yes = false, verbose = false;
    int threads = 0;
};

// Finds the smallest e with 2^e >= v and refuses v unless 2^e equals it: 256 gives 8, while 300
// stops at 9 and is refused, since 512 is not 300. Its caller caps v at MAX_DIM_T, far below 2^30,
// where the loop stops.
int log2_exact(int v) {
    int e = 0;
    while (e < 30 && (1 << e) < v) ++e;
    if (v <= 0 || (1 << e) != v) throw snx::InvalidInputError("--dim-t must be a power of two, got " + std::to_string(v));
    return e;
}

// A whole number for `what` (an option or a setting), the whole text and nothing else.
long long whole_number(const std::string& what, const std::string& text) {
    long long n = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading '+', so one is skipped: "+5" reads as 5.
    auto [p, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, n);
    // Out of range is tested first, so a huge number gets "too large" instead of "got ...".
    if (ec == std::errc::result_out_of_range)
        throw snx::InvalidInputError(what + " takes a whole number, and " + text + " is too large");
    // p != end refuses trailing text such as "12abc"; an empty text, or "+" alone, fails in
    // from_chars.
    if (text.empty() || ec != std::errc() || p != end)
        throw snx::InvalidInputError(what + " takes a whole number, got \"" + text + "\"");
    return n;
}

int bounded_int(const std::string& what, const std::string& text, int lo, int hi) {
    // e.g. --n-fft 70000 is refused, and the message names the range 2 to 32768.
    const long long n = whole_number(what, text);
    if (n < lo || n > hi)
        throw snx::InvalidInputError(what + " " + text + " is refused: " + what + " takes a whole number from " +
                                     std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(n);
}

double real_number(const std::string& what, const std::string& text) {
    double x = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, x);
    // isfinite refuses "inf" and "nan", which from_chars reads; a number too large for a double
    // fails through ec.
    if (text.empty() || ec != std::errc() || p != end || !std::isfinite(x))
        throw snx::InvalidInputError(what + " takes a number, got \"" + text + "\"");
    return x;
}

// The cores this process may run on.
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the cores this process may use, which can be fewer than the
    // machine has. hardware_concurrency may return 0, so the result is at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// argv starts after "separate". The else-if chain is tried in order: the ensemble, Tarn and batch
// parsers come before the unknown-option refusal, so their options are taken, and those parsers
// move i past any values themselves. Everything after "--" is an input, and a lone "-" or "-x" is
// not an option either, so it becomes an input too.
Args parse(int argc, char** argv) {
    Args a;
    a.base = snx::default_base_folder();
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw snx::InvalidInputError(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    // Settings are only recorded here; they are typed later, once the stored settings have been
    // read.
    auto set = [&](const char* key, std::string v) { a.sets.emplace_back(key, std::move(v)); };
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        const std::string k = argv[i];
        if (options_done) a.inputs.push_back(k);
        else if (k == "--") options_done = true;
        else if (k == "--base") a.base = value(i);
        else if (k == "--model") a.model = value(i);
        else if (k == "--out") a.out = fs::path(value(i));
        else if (k == "--model-table") a.table = fs::path(value(i));
        else if (k == "--config") a.config = fs::path(value(i));
        else if (k == "--method") {
            const std::string m = value(i);
            const snx::ProcessMethodInfo* info = snx::model_method_info(m);
            if (!info) throw snx::InvalidInputError("--method takes a process method that runs models, got " + m);
            if (info->method != snx::ProcessMethod::MdxNet && info->method != snx::ProcessMethod::Demucs &&
                info->method != snx::ProcessMethod::Tarn)
                throw snx::InvalidInputError(std::string(info->display_name) +
                                             " models cannot be run by this version of the program");
            a.method = std::string(info->display_name);
        }
        else if (snx::cli::parse_ensemble_option(argc, argv, i, a.ensemble)) {}
        else if (snx::cli::parse_tarn_option(k, [&] { return value(i); }, set, a.tarn)) {}
        else if (k == "--demucs-stems") set("demucs_stems", value(i));
        else if (k == "--shifts") set("shifts", value(i));
        else if (k == "--demucs-segment") set("segment", value(i));
        else if (k == "--demucs-overlap") set("overlap", value(i));
        else if (k == "--no-split") set("is_split_mode", "false");
        else if (k == "--no-demucs-combine") set("is_demucs_combine_stems", "false");
        else if (k == "--stems") set("mdx_stems", value(i));
        else if (k == "--overlap-mdx23") set("overlap_mdx23", value(i));
        else if (k == "--batch") set("mdx_batch_size", value(i));
        else if (k == "--no-combine") set("is_mdx23_combine_stems", "false");
        else if (k == "--set") {
            const std::string kv = value(i);
            const auto eq = kv.find('=');
            // "=x" is refused for its empty key; "key=" keeps an empty value.
            if (eq == std::string::npos || eq == 0) throw snx::InvalidInputError("--set takes KEY=VALUE, got " + kv);
            a.sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (k == "--segment") set("mdx_segment_size", value(i));
        else if (k == "--overlap") set("overlap_mdx", value(i));
        else if (k == "--denoise") set("denoise_option", value(i));
        else if (k == "--invert-spec") set("is_invert_spec", "true");
        else if (k == "--primary-only") set("is_primary_stem_only", "true");
        else if (k == "--secondary-only") set("is_secondary_stem_only", "true");
        else if (k == "--normalize") set("is_normalization", "true");
        else if (k == "--fast") set("is_fast_precision", "true");
        else if (k == "--gpu") set("is_gpu_conversion", "true");
        else if (k == "--wav-type") set("wav_type_set", value(i));
        else if (k == "--format") set("save_format", value(i));
        else if (k == "--sample-mode") set("model_sample_mode", "true");
        else if (k == "--n-fft") a.n_fft = bounded_int(k, value(i), 2, MAX_N_FFT);
        else if (k == "--dim-f") a.dim_f = bounded_int(k, value(i), 1, MAX_N_FFT / 2 + 1);
        else if (k == "--dim-t") a.dim_t = log2_exact(bounded_int(k, value(i), 1, MAX_DIM_T));
        else if (k == "--compensate") {
            const std::string v = value(i);
            a.compensate = real_number(k, v);
            // Accepts values above 0 and up to 10; real_number has already refused non-finite
            // text.
            if (!(*a.compensate > 0.0 && *a.compensate <= MAX_COMPENSATE))
                throw snx::InvalidInputError("--compensate " + v + " is refused: --compensate takes a number above 0 "
                                             "and up to 10");
        }
        else if (k == "--primary-stem") {
            a.primary_stem = value(i);
            snx::require_stem_name(*a.primary_stem, "--primary-stem");
        }
        else if (k == "--threads") {
            const std::string v = value(i);
            const long long n = whole_number(k, v);
            if (n <= 0) throw snx::InvalidInputError("--threads takes a number of threads of at least 1, got " + v);
            // A count above the int range is cut to the largest int here; later it is cut to the
            // usable cores.
            a.threads = static_cast<int>(std::min<long long>(n, std::numeric_limits<int>::max()));
        }
        else if (snx::cli::parse_batch_option(k, [&] { return value(i); }, a.batch)) {}
        else if (k == "--json-progress") a.json = true;
        else if (k == "--verbose") a.verbose = true;
        else if (k == "--yes") a.yes = true;
        else if (k.rfind("--", 0) == 0) throw snx::InvalidInputError("unknown option " + k);
        else a.inputs.push_back(k);
    }
    // The inputs of --inputs-from lists are appended after the ones on the command line, with
    // standard input read for "-".
    snx::cli::finish_batch_args(a.batch, a.inputs, std::cin);
    // Demucs keeps stem-only boxes of its own
    if (a.method == snx::DEMUCS_ARCH_TYPE)
        for (auto& [key, text] : a.sets)
            if (key == "is_primary_stem_only" || key == "is_secondary_stem_only") key += "_Demucs";
    // Checked after the list files, so inputs named only in --inputs-from count.
    if (a.inputs.empty()) throw snx::InvalidInputError("no input given");
    snx::cli::check_ensemble_args(a.ensemble);
    // a bad option is refused before the start checks look at the settings
    std::error_code ec;
    // mdxc_file_record checks the file again when it builds the record.
    if (a.config && !fs::is_regular_file(*a.config, ec))
        throw snx::FileMissingError("no configuration file " + a.config->string());
    return a;
}

// A value typed like the key's default: flags take true/false/1/0, numbers must parse.
snx::SettingValue typed_value(const std::string& key, const std::string& text) {
    // The default table decides both whether a key exists and the type of its value: "--set
    // shifts=2" gives the whole number 2 when that key's default is an int64, and a key with no
    // default is refused.
    const snx::SettingValue* def = snx::DEFAULT_DATA().find(key);
    if (!def) throw snx::InvalidInputError("unknown setting " + key);
    if (def->is_flag()) {
        // Only these six spellings are read as flags; "yes" or "TRUE" is refused.
        if (text == "true" || text == "True" || text == "1") return true;
        if (text == "false" || text == "False" || text == "0") return false;
        throw snx::InvalidInputError(key + " takes true or false, got " + text);
    }
    // List-valued settings have no command-line form.
    if (def->is_list()) throw snx::InvalidInputError(key + " cannot be set from the command line");
    if (std::holds_alternative<std::int64_t>(def->v)) return static_cast<std::int64_t>(whole_number(key, text));
    if (std::holds_alternative<double>(def->v)) return real_number(key, text);
    // A key whose default is of any other type takes the text unchanged.
    return text;
}

// An MDX23C record from its YAML configuration, read as the model records read it.
void mdxc_file_record(snx::ModelData& m, const fs::path& config) {
    std::error_code ec;
    if (!fs::is_regular_file(config, ec)) throw snx::FileMissingError("no configuration file " + config.string());
    m.read_mdxc_configuration(config);
    // the network's sizes are checked now, before any run: a size no memory holds is refused
    snx::nets::TfcTdfConfig::from_yaml(m.mdx_c_configs, config.string());
    m.is_mdx_c = true;
    m.is_mdx_ckpt = false;
    // The configured primary stem becomes the native one, and the secondary stem follows from it.
    m.primary_stem_native = m.primary_stem;
    m.secondary_stem = snx::secondary_stem(m.primary_stem);
}

// A record for a model file outside the model folder: the run's settings shape the run,
// the parameters come from the model table entry of the file's hash, then the options.
std::shared_ptr<snx::ModelData> file_record(const Args& a, const fs::path& model, const snx::ModelContext& ctx,
                              const std::function<void(const std::string&)>& note = {}) {
    snx::ModelDataOptions opt;
    opt.selected_process_method = std::string(snx::MDX_ARCH_TYPE);
    opt.is_dry_check = true;
    // A checkpoint keeps its extension in the name, so "net.ckpt" is named "net.ckpt" while
    // "net.onnx" is named "net".
    const std::string name = model.extension() == ".ckpt" ? model.filename().string() : model.stem().string();
    auto m = std::make_shared<snx::ModelData>(ctx, name, opt);
    m->model_status = true;
    m->process_method = std::string(snx::MDX_ARCH_TYPE);
    m->model_name = name;
    m->model_basename = model.stem().string();
    m->model_path = model;
    m->is_mdx_ckpt = model.extension() == ".ckpt";
    // With --config the record is an MDX23C one, and neither the table lookup nor the file's
    // geometry is used.
    if (a.config) {
        mdxc_file_record(*m, *a.config);
        return m;
    }

    // The tables are keyed by a hash of the file's tail, so the entry follows the file's content,
    // not its name.
    const std::string hash = snx::md5_file_tail(model);
    snx::ModelJson entry = snx::ModelJson::object();
    std::string table_name;
    // A user table must describe the file, or the run is refused; the installed table is only
    // consulted and may lack it.
    if (a.table) {
        snx::ModelJson table = snx::load_model_hash_data(*a.table);
        if (!table.contains(hash))
            throw snx::ConfigError("model table " + a.table->string() + " has no entry for " + model.string() +
                                   " (hash " + hash + ")");
        entry = table[hash];
        table_name = a.table->filename().string();
    } else if (ctx.tables->mdx_hash_data.contains(hash)) {
        entry = ctx.tables->mdx_hash_data[hash];
        table_name = "the model table";
    }
    // A model that no table describes: what its file says about its geometry fills what the
    // options leave open.
    snx::nets::MdxFileGeometry geometry;
    // The file is read only when no table describes it and at least one of --n-fft, --dim-f,
    // --dim-t and --primary-stem is missing.
    const bool needs_file = table_name.empty() && !(a.n_fft && a.dim_f && a.dim_t && a.primary_stem);
    if (needs_file) {
        try {
            geometry = snx::nets::read_mdx_file_geometry(model);
        } catch (const snx::SonarisError& e) {
            // a checkpoint without MDX-Net hyper-parameters, or a network file that is not an
            // ONNX model, is most likely an MDX23C model
            if (model.extension() != ".onnx")
                throw snx::ModelFileError(std::string(e.what()) +
                                          "; an MDX23C model runs with its YAML configuration: --config FILE");
            // The error of an ONNX file is passed on unchanged; any other file gets the hint to
            // give --config.
            throw;
        }
    }
    // Each value with where it came from, for the line that tells the user.
    std::vector<std::string> told;
    // Each value comes from the option, else the table entry, else the file, else the fallback,
    // together with the name of its source: with no option, no table and a file that gives n_fft
    // 6144, the result is {6144, geometry.source}.
    auto pick = [&](const std::optional<std::int64_t>& option, const char* key,
                    const std::optional<std::int64_t>& from_file, std::int64_t fallback) {
        if (option) return std::pair<std::int64_t, std::string>{*option, "option"};
        // Table numbers are read as double and cut to whole numbers: 6144.0 gives 6144.
        if (entry.contains(key) && entry[key].is_number())
            return std::pair<std::int64_t, std::string>{static_cast<std::int64_t>(entry[key].get<double>()),
                                                        table_name};
        if (from_file) return std::pair<std::int64_t, std::string>{*from_file, geometry.source};
        return std::pair<std::int64_t, std::string>{fallback, "default"};
    };
    // The fallback 6144 is never run: a transform size that comes out as "default" refuses the
    // model.
    const auto n_fft = pick(a.n_fft, "mdx_n_fft_scale_set", geometry.n_fft, 6144);
    // the transform size is not in an ONNX file: a guess would run and give a wrong separation
    if (n_fft.second == "default")
        throw snx::InvalidInputError(model.filename().string() +
                                     ": its transform size cannot be read from the file and no model table names "
                                     "it; give it with --n-fft N (6144 for many MDX-Net models) or a table with "
                                     "--model-table FILE");
    const auto dim_f = pick(a.dim_f, "mdx_dim_f_set", geometry.dim_f, 3072);
    // the records keep dim_t as the exponent of a power of two
    std::optional<std::int64_t> file_dim_t;
    // Only a positive power of two from the file becomes an exponent; any other file value is
    // dropped, and the table or the fallback decides.
    if (geometry.dim_t && *geometry.dim_t > 0 && (*geometry.dim_t & (*geometry.dim_t - 1)) == 0) {
        std::int64_t e = 0;
        while ((std::int64_t{1} << e) < *geometry.dim_t) ++e;
        file_dim_t = e;
    }
    // The fallback 8 is the exponent of 256, the size the usage text gives.
    const auto dim_t = pick(a.dim_t ? std::optional<std::int64_t>(*a.dim_t) : std::nullopt, "mdx_dim_t_set",
                            file_dim_t, 8);
    m->mdx_n_fft_scale_set = static_cast<int>(n_fft.first);
    m->mdx_dim_f_set = static_cast<int>(dim_f.first);
    m->mdx_dim_t_set = static_cast<int>(dim_t.first);
    told.push_back("n_fft " + std::to_string(n_fft.first) + " (" + n_fft.second + ")");
    told.push_back("dim_f " + std::to_string(dim_f.first) + " (" + dim_f.second + ")");
    // The line shows the size, not the exponent. The clamp keeps a large table value from shifting
    // past 30 bits, and 8 prints as "dim_t 256".
    told.push_back("dim_t " + std::to_string(std::int64_t{1} << std::clamp<std::int64_t>(dim_t.first, 0, 30)) +
                   " (" + dim_t.second + ")");
    // compensate comes from the option, else the table, else 1.0; the file is never asked for it.
    if (a.compensate) {
        m->compensate = *a.compensate;
    } else if (entry.contains("compensate") && entry["compensate"].is_number()) {
        m->compensate = entry["compensate"].get<double>();
    } else {
        m->compensate = 1.0;
    }
    std::string primary = "Vocals", primary_from = "default";
    if (a.primary_stem) {
        primary = *a.primary_stem, primary_from = "option";
    } else if (entry.contains("primary_stem") && entry["primary_stem"].is_string()) {
        primary = entry["primary_stem"].get<std::string>(), primary_from = table_name;
    } else if (geometry.primary_stem) {
        primary = *geometry.primary_stem, primary_from = geometry.source;
    }
    told.push_back("stem " + primary + " (" + primary_from + ")");
    // A bad stem is reported with its source: "--primary-stem" for the option, else the label of
    // the table or the file.
    snx::require_stem_name(primary, primary_from == "option" ? std::string("--primary-stem") : primary_from);
    m->primary_stem = m->primary_stem_native = primary;
    m->secondary_stem = snx::secondary_stem(primary);
    // The line reads e.g. "Model parameters of net.onnx: n_fft 6144 (option), dim_f 3072 (the
    // model table), dim_t 256 (default), stem Vocals (default)".
    if (note) {
        std::string line = "Model parameters of " + model.filename().string() + ": ";
        for (std::size_t i = 0; i < told.size(); ++i) line += (i ? ", " : "") + told[i];
        note(line + "\n");
    }
    return m;
}

// A record for a Demucs model file outside the model folder: its release from what the
// file holds, the stems and run settings from the settings, as the model records set them.
std::shared_ptr<snx::ModelData> demucs_file_record(const fs::path& model, const snx::ModelContext& ctx) {
    snx::ModelDataOptions opt;
    opt.selected_process_method = std::string(snx::DEMUCS_ARCH_TYPE);
    opt.is_dry_check = true;
    const std::string name = model.stem().string();
    auto m = std::make_shared<snx::ModelData>(ctx, name, opt);
    m->model_status = true;
    m->process_method = std::string(snx::DEMUCS_ARCH_TYPE);
    m->model_name = name;
    m->model_basename = name;
    m->model_path = model;
    // The release is read from the file itself.
    m->demucs_version = snx::demucs::demucs_file_version(model);
    // Two or four sources are chosen by DEMUCS_2_STEM_MARK in the file's name, not by what the
    // file holds.
    const bool two = name.find(snx::DEMUCS_2_STEM_MARK) != std::string::npos;
    m->demucs_source_list = two ? snx::demucs_2_source() : snx::demucs_4_source();
    m->demucs_source_map = two ? snx::demucs_2_source_map() : snx::demucs_4_source_map();
    m->demucs_stem_count = static_cast<int>(m->demucs_source_list.size());
    // demucs_stems is the record's chosen stem; ALL_STEMS puts PRIMARY_STEM in its place.
    m->primary_stem = m->demucs_stems == snx::ALL_STEMS ? std::string(snx::PRIMARY_STEM) : m->demucs_stems;
    m->primary_stem_native = m->primary_stem;
    m->secondary_stem = snx::secondary_stem(m->primary_stem);
    return m;
}

// Output of a run: console text (or JSON lines) on standard output, a bar on a terminal.
class Reporter {
public:
    // In JSON mode every event is one JSON object a line on standard output. Otherwise console
    // text goes to standard output, and the bar, dialogs and ending lines go to standard error,
    // the bar only when standard error is a terminal.
    explicit Reporter(bool json) : json_(json), bar_(!json && isatty(STDERR_FILENO)) {}
    void console(const std::string& text) {
        if (json_) return line({{"event", "console"}, {"text", text}});
        // The bar is erased before text is printed, so the two never share a line.
        clear_bar();
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
    void progress(double percent) {
        if (json_) return line({{"event", "progress"}, {"percent", percent}});
        if (!bar_) return;
        // Rounded to the nearest cell: 50 % fills 20 of the 40 cells, and the clamp keeps a
        // percent outside 0 to 100 inside the bar.
        const int width = 40, filled = std::clamp(static_cast<int>(percent / 100.0 * width + 0.5), 0, width);
        std::fprintf(stderr, "\r[%s%s] %5.1f %%", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), percent);
        std::fflush(stderr);
        bar_shown_ = true;
    }
    void dialog(const snx::DialogText& d) {
        if (json_) return line({{"event", "dialog"}, {"title", d.title}, {"text", d.text}});
        clear_bar();
        std::fprintf(stderr, "\n%s\n%s\n", d.title.c_str(), d.text.c_str());
    }
    // The window's failure dialog asks whether to open the error log; here the log follows
    // at the end, so on a terminal the question is left out.
    void failure_dialog(const snx::DialogText& d) {
        // In text mode nothing is printed here; end() prints the cause and the log file.
        if (json_) dialog(d);
    }
    void message(const snx::Message& m) { dialog(snx::DialogText{std::string(m.title), std::string(m.text)}); }
    // The end of a run. `cause` is the reason (failed or partial runs), said in one line
    // that also names the error log file holding the full report (`log_file`); with
    // `verbose` the report follows on the terminal, between the cause and its repetition.
    void end(const std::string& result, const std::vector<std::string>& skipped, const std::string& cause,
             const std::string& error_log, const std::string& log_file, bool verbose) {
        if (json_)
            return line({{"event", "end"}, {"result", result}, {"skipped", skipped}, {"cause", cause},
                         {"error_log", error_log}, {"error_log_file", log_file}});
        clear_bar();
        if (result == "stopped") std::fprintf(stderr, "\nsonaris-cli separate: %s\n", kStoppedLine);
        if (!cause.empty()) {
            // Newlines become spaces so the cause stays on one line, followed by the log file's
            // name when one was written.
            std::string one = cause;
            std::replace(one.begin(), one.end(), '\n', ' ');
            if (!log_file.empty()) one += " (full report: " + log_file + ")";
            std::fprintf(stderr, "\nsonaris-cli separate: %s\n", one.c_str());
            // The cause is repeated after the report, so it is the last line on the terminal.
            if (verbose && !error_log.empty())
                std::fprintf(stderr, "\n%s\n\nsonaris-cli separate: %s\n", error_log.c_str(), one.c_str());
        }
        // Ends the output of the run with a newline on standard output.
        std::fputc('\n', stdout);
    }

private:
    void line(const nlohmann::json& j) {
        // error_handler_t::replace replaces bytes that are not UTF-8, such as those in a file
        // name, instead of letting dump throw.
        std::fputs((j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    void clear_bar() {
        if (!bar_shown_) return;
        // A carriage return, then the ANSI code that erases to the end of the line.
        std::fputs("\r\x1b[K", stderr);
        bar_shown_ = false;
    }
    bool json_, bar_, bar_shown_ = false;
};

}  // namespace

int run_separate_command(int argc, char** argv) {
    // Any argument equal to --help or -h prints the usage and exits 0, wherever it stands, even
    // after "--".
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << kUsage << snx::cli::kEnsembleUsage << snx::cli::kBatchUsage;
            return 0;
        }
    snx::cli::RunSummary summary;  // its wall time starts here
    Args a;
    snx::SettingsMap settings;
    snx::ModelContext ctx;
    std::vector<std::string> inputs;
    std::optional<fs::path> model_file;
    // the inputs this run separates, with the numbers their output names start with
    std::vector<snx::cli::NumberedInput> planned;
    std::optional<snx::cli::Shard> shard;
    std::size_t listed = 0;
    // Anything thrown in this block, from the options, the settings or the model table, ends the
    // run with exit status 2 and a pointer to --help.
    try {
        a = parse(argc, argv);
        snx::cli::check_base_folder(a.base);
        // the stored settings are read, never written: this run changes nothing in data.pkl
        std::string problem;
        settings = snx::read_data(a.base, &problem);
        if (!problem.empty()) std::cerr << "sonaris-cli separate: " << problem << "; using the default settings\n";
        snx::fill_gaps(settings);
        // Applied in command-line order, so the last change of a key wins; a key with no default
        // is refused.
        for (const auto& [key, text] : a.sets) settings.set(key, typed_value(key, text));
        // An ensemble run is always ENSEMBLE_MODE, whatever --method says.
        settings.set("chosen_process_method", a.ensemble.active() ? std::string(snx::ENSEMBLE_MODE) : a.method);
        // Made absolute, so the export path does not depend on the folder the command ran in.
        if (a.out) settings.set("export_path", fs::absolute(*a.out).string());
        if (a.model) {
            std::error_code ec;
            const fs::path p(*a.model);
            // A path, or a file here that the model folder does not hold under that name.
            const snx::ModelFolders folders(a.base);
            const fs::path folder = a.method == snx::DEMUCS_ARCH_TYPE ? folders.demucs_models
                                    : a.method == snx::TARN_ARCH_TYPE ? folders.tarn_models
                                                                      : folders.mdx_models;
            // A path with a folder part is a file. A bare name is a file only when it is one here
            // and the model folder does not hold it, so "--model net.onnx" names the folder's
            // model when the folder has net.onnx.
            const bool is_file = p.has_parent_path() || (fs::is_regular_file(p, ec) && !fs::exists(folder / p, ec));
            const std::string key(snx::model_method_info(a.method)->model_key);
            if (is_file) {
                if (!fs::is_regular_file(p, ec)) throw snx::InvalidInputError("no model file " + p.string());
                model_file = fs::absolute(p);
                // The setting keeps only the file's name; the record built later takes the full
                // path from model_file.
                settings.set(key, model_file->filename().string());
            } else {
                settings.set(key, *a.model);
            }
        }
        // Checked once every option is applied, so it names the option that set the bad value
        // last.
        if (const auto bad = snx::cli::refused_setting(settings, a.sets, kSettingOptions))
            throw snx::InvalidInputError(*bad);
        // Folders are searched, and inputs of other types are dropped unless is_accept_any_input
        // is set.
        inputs = snx::process_input_selections(a.inputs, settings.flag("is_accept_any_input"));
        snx::cli::check_inputs_kept(a.inputs, inputs);
        shard = snx::cli::choose_shard(a.batch, [](const char* name) { return std::getenv(name); });
        listed = inputs.size();
        if (shard || a.batch.skip_done) {
            // sorted, so that every worker and every restart sees the same numbers
            const auto all = snx::cli::number_inputs(inputs);
            listed = all.size();
            // Without a shard every input is planned, numbered in sorted order.
            planned = shard ? snx::cli::shard_inputs(all, *shard) : all;
            // an empty share still checks the output folder and the model
            if (!planned.empty()) {
                // An empty share keeps the whole input list for the start checks; the run itself
                // ends at the empty-plan check further on.
                inputs.clear();
                for (const auto& p : planned) inputs.push_back(p.path);
            }
        } else {
            // Without a shard or --skip-done, inputs keep their command-line order, numbered 1, 2,
            // 3 and so on.
            for (std::size_t i = 0; i < inputs.size(); ++i) planned.push_back({inputs[i], static_cast<int>(i + 1)});
        }
        ctx.base = a.base;
        ctx.settings = settings;
        auto tables = std::make_shared<snx::ModelTables>(snx::ModelTables::load(a.base));
        // the entries of a table of the user's are found by the model file's hash, as the
        // installed tables' are, for every model of the run (ensemble members too)
        if (a.table) {
            // User entries are merged into both the MDX-Net and the Tarn hash tables, replacing
            // installed entries of the same hash.
            const snx::ModelJson user = snx::load_model_hash_data(*a.table);
            for (auto it = user.begin(); it != user.end(); ++it) {
                tables->mdx_hash_data[it.key()] = it.value();
                tables->tarn_hash_data[it.key()] = it.value();
            }
        }
        ctx.tables = tables;
    } catch (const std::exception& e) {
        std::cerr << "sonaris-cli separate: " << e.what() << " (see sonaris-cli separate --help)\n";
        return 2;
    }

    // Built only after parsing, since --json-progress decides its form; errors before this go to
    // standard error as plain text.
    Reporter out(a.json);
    // The window's start checks, answered here: errors are printed, the low-space
    // question is answered by --yes.
    snx::StartDialogs dialogs;
    dialogs.show_error = [&out](const snx::Message& m) { out.message(m); };
    // The question is printed and answered by --yes; without --yes the start check refuses, and
    // the exit status is 2.
    dialogs.ask_yes_no = [&out, &a](const snx::Message& m) {
        out.message(m);
        return a.yes;
    };
    snx::StartCheckOptions checks;
    checks.base = a.base;
    checks.offer = snx::engine_offer(*snx::default_engine_services());
    // The start checks see the planned input list before any model record is built.
    if (!snx::process_initialize_checks(settings, inputs, a.ensemble.models, dialogs, checks)) return 2;

    std::vector<snx::ModelDataPtr> records;
    try {
        const bool demucs = a.method == snx::DEMUCS_ARCH_TYPE;
        const bool tarn = a.method == snx::TARN_ARCH_TYPE;
        const std::string key(snx::model_method_info(a.method)->model_key);
        const auto tell = [&out](const std::string& line) { out.console(line); };
        // An MDX-Net model of the folder runs from its file when parameter options are given
        // or no table describes it (its geometry is then read from the file).
        std::optional<fs::path> mdx_folder_file;
        // Only a single MDX-Net model of the folder, with no model file, --config or ensemble, may
        // be run from its file.
        if (!model_file && !demucs && !tarn && !a.config && !a.ensemble.active()) {
            const bool options = a.n_fft || a.dim_f || a.dim_t || a.compensate || a.primary_stem;
            std::vector<snx::ModelDataPtr> found;
            // Errors are ignored here: the ordinary path below builds the records again and
            // reports them.
            try {
                found = snx::assemble_model_data(ctx, settings.text(key), a.method);
            } catch (const snx::SonarisError&) {
            }
            const bool usable = found.size() == 1 && found[0] && found[0]->model_status;
            std::error_code ec;
            // A model that is not MDX23C and whose file exists runs from its file when parameter
            // options were given or its record is unusable.
            if (found.size() == 1 && found[0] && !found[0]->is_mdx_c && (options || !usable) &&
                fs::is_regular_file(found[0]->model_path, ec))
                mdx_folder_file = found[0]->model_path;
        }
        // A Tarn model is also built from its file when --param-set or a width option is given.
        const bool file_built = !a.ensemble.active() && (model_file || mdx_folder_file ||
                                                         (tarn && (a.tarn.param_set || a.tarn.nout)));
        if (a.ensemble.active()) {
            records = snx::cli::ensemble_records(ctx, a.ensemble);
        } else if (file_built) {
            std::shared_ptr<snx::ModelData> r;
            if (tarn) {
                // a file anywhere, or a model of the folder run with a set or widths of the user's
                const fs::path file = model_file ? *model_file
                                                 : snx::ModelFolders(a.base).tarn_models / (settings.text(key) + ".pth");
                r = snx::cli::tarn_file_record(file, a.tarn, a.primary_stem, a.table, ctx);
            } else if (model_file) {
                r = demucs ? demucs_file_record(*model_file, ctx) : file_record(a, *model_file, ctx, tell);
            } else {
                r = file_record(a, *mdx_folder_file, ctx, tell);
            }
            // it finds its secondary models and vocal splitter as a model of the folder does
            r->attach_companion_models(ctx);
            records = {r};
        } else {
            try {
                records = snx::assemble_model_data(ctx, settings.text(key), a.method);
            } catch (const snx::ConfigError& e) {
                // Only a Tarn run gets the --param-set hint; other ConfigErrors pass on unchanged.
                if (!tarn) throw;
                // the model's band parameter set is missing or unreadable
                throw snx::ConfigError(std::string(e.what()) +
                                       "; --param-set NAME|FILE runs the model with a band parameter set you give");
            }
            const snx::ModelFolders folders(a.base);
            // Every record must exist and be usable; the MDX-Net message adds the options that
            // build a record from the file.
            for (const auto& r : records)
                if (!r || !r->model_status)
                    throw snx::ModelMissingError("the model \"" + settings.text(key) +
                                                 "\" cannot be used: it is missing from " +
                                                 (demucs ? folders.demucs_models
                                                  : tarn ? folders.tarn_models
                                                         : folders.mdx_models).string() +
                                                 " or has no parameters in the model table" +
                                                 (demucs || tarn ? std::string()
                                                                 : "; give them with --n-fft, --dim-f, --dim-t and "
                                                                   "--primary-stem, or a table with --model-table"));
        }
        // a stem the model does not have would run the whole inference and write the mix
        if (!a.ensemble.active())
            for (const auto& r : records) {
                if (!r) continue;
                const bool by_demucs = r->process_method == snx::DEMUCS_ARCH_TYPE;
                // Demucs takes its chosen stem from the record, and the other methods take it from
                // mdx_stems.
                const std::string chosen = by_demucs ? r->demucs_stems : settings.text("mdx_stems");
                // the stem menu of the model: its sources (a six-stem model's by its name)
                std::vector<std::string> stems = r->mdx_model_stems;
                if (by_demucs) {
                    stems.clear();
                    // A six-stem model is known by DEMUCS_6_STEM_MARK in its name, and its list is
                    // taken without its first entry.
                    if (r->model_name.find(snx::DEMUCS_6_STEM_MARK) != std::string::npos)
                        stems.assign(snx::DEMUCS_6_STEM_OPTIONS.begin() + 1, snx::DEMUCS_6_STEM_OPTIONS.end());
                    else
                        for (const auto& [stem, index] : r->demucs_source_map) stems.push_back(stem);
                }
                // Among the other models only an MDX23C one with more than two stems is checked;
                // the rest go on.
                if (!by_demucs && !(r->is_mdx_c && stems.size() > 2)) continue;
                if (chosen == snx::ALL_STEMS || std::find(stems.begin(), stems.end(), chosen) != stems.end()) continue;
                std::string offered = "\"All Stems\"";
                for (const auto& stem : stems) offered += ", \"" + stem + "\"";
                // e.g. "--stems Piano is refused: the model X has the stems "All Stems", "Vocals",
                // ...".
                throw snx::InvalidInputError(std::string(by_demucs ? "--demucs-stems " : "--stems ") + chosen +
                                             " is refused: the model " + r->model_name + " has the stems " + offered);
            }
    } catch (const std::exception& e) {
        std::cerr << "sonaris-cli separate: " << e.what() << "\n";
        return 2;
    }

    // The size of the share before --skip-done removes inputs, for the summary.
    const std::size_t in_shard = planned.size();
    if (shard)
        out.console(snx::cli::shard_line(*shard, planned.size(), listed));
    if (a.batch.skip_done) {
        // An output that cannot be predicted would never be found on a restart, so --skip-done is
        // refused with exit status 2.
        if (const auto why = snx::cli::skip_done_problem(settings, records, a.ensemble.active())) {
            std::cerr << "sonaris-cli separate: " << *why << "\n";
            return 2;
        }
        std::vector<snx::cli::NumberedInput> rest;
        for (const auto& input : planned) {
            // Only the outputs of the first record are expected.
            const auto expected = snx::cli::expected_outputs(*records.front(), settings, input);
            if (snx::cli::outputs_complete(expected)) {
                summary.skipped_as_done(input, expected);
                out.console(snx::cli::skipped_line(input));
            } else {
                rest.push_back(input);
            }
        }
        planned = std::move(rest);
    }
    // argv holds the arguments after "separate".
    summary.set_context(std::vector<std::string>(argv, argv + argc), shard, listed, in_shard, records, settings);
    // Ends a run that had nothing to separate, or finishes the summary of one that ran.
    const auto finish = [&](const std::string& result, int code, const std::string& cause) {
        summary.ended(planned, result, code, cause);
        // A summary that cannot be written turns exit status 0 into 1; other statuses stay as they
        // are.
        if (a.batch.summary) {
            try {
                summary.write(*a.batch.summary);
            } catch (const std::exception& e) {
                std::cerr << "sonaris-cli separate: " << e.what() << "\n";
                if (code == 0) code = 1;
            }
        }
        return code;
    };
    // Nothing left to separate is a completed run with exit status 0, and its summary is still
    // written.
    if (planned.empty()) {
        out.console(snx::cli::nothing_left_line(shard.has_value(), a.batch.skip_done));
        out.end("completed", {}, "", "", "", false);
        return finish("completed", 0, "");
    }
    // Rebuilt from the plan, so inputs skipped as done are not run.
    inputs.clear();
    for (const auto& p : planned) inputs.push_back(p.path);

    snx::tune_process_memory();
    // more threads than cores only make the threads wait for each other (and very many
    // take minutes to start)
    const int cores = usable_cores();
    // by default one thread per physical core: a core's second hyper-thread shares its
    // arithmetic units with the first
    int threads = a.threads > 0 ? a.threads : std::min(cores, snx::physical_cores());
    // e.g. 16 usable cores and 8 physical ones give 8 threads; --threads 32 on those 16 gives a
    // warning and 16.
    if (threads > cores) {
        std::cerr << "sonaris-cli separate: --threads " << a.threads << " is more than the " << cores
                  << (cores == 1 ? " core" : " cores") << " this run may use; using " << cores << "\n";
        threads = cores;
    }
    snx::nets::set_compute_threads(threads);
    // a closed terminal stops the run as Ctrl+C does, leaving no part files behind
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_interrupt);
    // The handlers installed just above only set g_stop; before them, a signal ends the process in
    // the default way.
    snx::ScopedStopFlag stop_flag(&g_stop);

    snx::RunRequest req;
    req.base = a.base;
    req.settings = settings;
    req.input_paths = inputs;
    // file_numbers runs beside input_paths, so each output name keeps the input's number in the
    // whole sorted batch.
    for (const auto& p : planned) req.file_numbers.push_back(p.number);
    // The observer is global, and every return from here on clears it first.
    snx::audio::set_commit_observer([&summary](const fs::path& file) { summary.written(file); });
    bool warned = false;
    // index is the input's place in planned; planned.at throws for one outside it.
    req.input_finished = [&](std::size_t index, const std::string& reason) {
        summary.finished(planned.at(index), reason);
        // a restart must recognise what this run wrote
        if (a.batch.skip_done && reason.empty() && !warned) {
            if (const auto why = snx::cli::expected_outputs_mismatch(
                    snx::cli::expected_outputs(*records.front(), settings, planned.at(index)), summary.last_outputs())) {
                std::cerr << "sonaris-cli separate: " << *why << "\n";
                warned = true;
            }
        }
    };
    // The records are captured by copy, as ctx is on the next line.
    req.build_records = [records] { return records; };
    req.voc_split_count = [ctx](const std::vector<snx::ModelDataPtr>& r) { return snx::determine_voc_split(ctx, r); };
    req.run_job = snx::default_job_runner();
    std::unique_ptr<snx::Ensembler> ensembler;
    if (a.ensemble.active()) {
        try {
            std::error_code ec;
            // The temporary ensemble folder is made when per-model outputs are not kept; a failure
            // to make it is ignored here.
            if (!settings.flag("is_save_all_outputs_ensemble"))
                fs::create_directories(a.base / snx::layout::ENSEMBLE_TEMPS, ec);
            ensembler = snx::cli::start_ensemble(a.base, settings, a.ensemble, req);
        } catch (const std::exception& e) {
            std::cerr << "sonaris-cli separate: " << e.what() << "\n";
            snx::audio::set_commit_observer({});
            // A failure here is a failed run (exit 1) with the error as its cause, recorded in the
            // summary.
            return finish("failed", 1, e.what());
        }
    }

    snx::ErrorLog log;
    snx::RunHooks hooks;
    hooks.write_console = [&out](const std::string& text) { out.console(text); };
    hooks.publish_progress = [&out](double p) { out.progress(p); };
    // Returning false never opens the error log, which is written at the end.
    hooks.ask_error_dialog = [&out](const snx::DialogText& d) {
        out.failure_dialog(d);
        return false;
    };
    hooks.error_log = &log;

    snx::BatchRun run(req, hooks);
    run.process_start();

    // What the run did decides, not whether an interrupt arrived: a stop that came after
    // the last stop point let the run complete, and every output is on disk.
    std::string result, cause;
    int code = 0;
    // Completed with skipped inputs is partial, with exit 3 and e.g. "2 of 10 inputs were missing
    // or could not be read: "a.wav" "b.wav""; any ending other than Completed and Stopped is a
    // failure with the run's own cause.
    switch (run.ending()) {
        case snx::BatchRun::Ending::Completed:
            if (run.skipped_inputs().empty()) {
                result = "completed";
            } else {
                result = "partial", code = 3;
                cause = std::to_string(run.skipped_inputs().size()) + " of " + std::to_string(inputs.size()) +
                        " inputs were missing or could not be read:";
                for (const auto& p : run.skipped_inputs()) cause += " \"" + fs::path(p).filename().string() + "\"";
            }
            break;
        case snx::BatchRun::Ending::Stopped: result = "stopped", code = 130; break;
        default:
            result = "failed", code = 1;
            cause = run.failure_cause();
            break;
    }
    // a run that failed or stopped before writing into the ensemble folder leaves none behind
    if (req.ensemble && code != 0 && code != 3) {
        std::error_code ec;
        // Only a failed or stopped run removes the ensemble folder, and only when the folder is
        // empty.
        if (fs::is_empty(req.ensemble->ensemble_folder, ec) && !ec) fs::remove(req.ensemble->ensemble_folder, ec);
    }
    // The error log is written only for exit status 1 or 3; a log that cannot be written leaves
    // log_file empty, and the end line then names no file.
    const std::string report = code == 1 || code == 3 ? log.text() : std::string();
    std::string log_file;
    if (!report.empty())
        if (const auto file = snx::cli::write_error_log(report)) log_file = file->string();
    out.end(result, run.skipped_inputs(), cause, report, log_file, a.verbose);
    // Cleared before finish, which writes the summary.
    snx::audio::set_commit_observer({});
    return finish(result, code, cause);
}
