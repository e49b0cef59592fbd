// sonaris-cli tool: the audio tools of the desktop program without its window. The run goes
// through the same driver as "Start Processing" with the process method "Audio Tools":
// the same start checks, output names, console lines and endings. Settings come from the
// base folder's stored settings, changed by the options.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base_folders.h"
#include "cli/cli_checks.h"
#include "core/batch_plan.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/stop_token.h"
#include "driver/audio_tools.h"
#include "driver/batch_driver.h"
#include "dsp/tool_ops.h"

namespace fs = std::filesystem;

namespace {

// The signal handler only stores to this atomic flag. ScopedStopFlag later hands the flag's
// address to the run, which watches it to stop.
std::atomic<bool> g_tool_stop{false};
extern "C" void on_tool_interrupt(int) { g_tool_stop = true; }

// The options that set a stored setting, for naming a value the run cannot take.
const std::vector<snx::cli::OptionOfSetting> kToolSettingOptions = {
    {"choose_algorithm", "--algorithm"}, {"time_window", "--window"},   {"intro_analysis", "--intro"},
    {"db_analysis", "--db"},             {"phase_option", "--phase"},   {"phase_shifts", "--phase-shifts"},
    {"time_stretch_rate", "--rate"},     {"pitch_rate", "--rate"}};

// Printed for --help or -h. The exit statuses listed here match the returns of run_tool_command.
const char* kToolUsage =
    "Usage: sonaris-cli tool TOOL [options] INPUT...\n\n"
    "Runs an audio tool over the inputs exactly as the window's \"Start Processing\" does\n"
    "with the process method \"Audio Tools\", with the settings the window last saved in\n"
    "the base folder, changed by these options.\n"
    "Tools:\n"
    "  align      Align Inputs: INPUT1 INPUT2 (or --pair); writes <1>_(Inverted).wav\n"
    "             (and <2>_(Aligned).wav with --save-aligned)\n"
    "  match      Matchering: TARGET REFERENCE (or --pair); writes <target>_(Matched).wav\n"
    "  ensemble   Manual Ensemble of two or more inputs; writes <first>_(<algorithm>).wav\n"
    "             or <first>_combined.wav\n"
    "  stretch    Time Stretch of each input; writes <name>_time_stretched.wav\n"
    "  pitch      Change Pitch of each input; writes <name>_pitch_shifted.wav\n"
    "Options:\n"
    "  --base DIR             application base folder (default: the program's folder, or\n"
    "                         ~/.local/share/Sonaris for an installed program)\n"
    "  --out DIR              output folder (default: the chosen output folder)\n"
    "  --set KEY=VALUE        any stored setting (see 'sonaris-cli settings'); repeatable\n"
    "  --pair FILE1 FILE2     a pair for align/match; repeatable (the two-input batch list)\n"
    "  --rate X               time_stretch_rate (stretch) or pitch_rate in semitones (pitch)\n"
    "  --no-time-correction   pitch by resampling: the length changes with the pitch\n"
    "  --algorithm NAME       \"Min Spec\", \"Max Spec\", \"Average\" or \"Combine Inputs\"\n"
    "  --window T             time_window: None, 1..7, \"Shifts: Low|Medium|High\"\n"
    "  --intro T              intro_analysis: Default, 1..4, \"Shifts: Low|Medium|High\"\n"
    "  --db T                 db_analysis: None, Low, Medium, High, Very High\n"
    "  --phase T              phase_option: Automatic, Positive Phase, Negative Phase, Native Phase\n"
    "  --phase-shifts T       phase_shifts: None, \"Shifts: Very Low\" ... \"Shifts: Maximum\"\n"
    "  --save-aligned | --no-match-silence | --spec-match | --normalize | --sample-mode\n"
    "  --wav-type T           PCM_U8, PCM_16, PCM_24, PCM_32, FLOAT, DOUBLE\n"
    "  --format WAV|FLAC|MP3\n"
    "  --yes                  go on when free space is low (the window would ask)\n"
    "  --verbose              print the full error report of a failed run (it is always\n"
    "                         written to the error log file the failure line names)\n"
    "Exit status: 0 done, 3 done but some inputs were missing or could not be read,\n"
    "1 failed, 2 refused (bad options, a start check, too few files), 130 stopped.\n";

// Parsed command line. sets keeps KEY/text pairs in command-line order, from --set and from the
// named options alike, so a later change of the same key wins when they are applied. pairs holds
// the --pair files, and inputs the plain arguments.
struct ToolArgs {
    std::string tool;
    fs::path base;
    std::optional<fs::path> out;
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> inputs;
    bool yes = false, verbose = false;
};

// Converts option text to the type of the setting's default value. An unknown key, a list setting
// or unreadable text throws InvalidInputError. Flags take true/True/1 or false/False/0, and
// settings that are neither flags nor numbers keep the text as given.
snx::SettingValue typed(const std::string& key, const std::string& text) {
    const snx::SettingValue* def = snx::DEFAULT_DATA().find(key);
    if (!def) throw snx::InvalidInputError("unknown setting " + key);
    if (def->is_flag()) {
        if (text == "true" || text == "True" || text == "1") return true;
        if (text == "false" || text == "False" || text == "0") return false;
        throw snx::InvalidInputError(key + " takes true or false, got " + text);
    }
    if (def->is_list()) throw snx::InvalidInputError(key + " cannot be set from the command line");
    if (std::holds_alternative<double>(def->v) || std::holds_alternative<std::int64_t>(def->v)) {
        double x = 0;
        const char* end = text.data() + text.size();
        // std::from_chars refuses a leading '+', so one is skipped. The whole text must still
        // parse to a finite number: "+1.5" gives 1.5, and "1.5x" stops short of end and is
        // refused.
        auto [p, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, x);
        if (text.empty() || ec != std::errc() || p != end || !std::isfinite(x))
            throw snx::InvalidInputError(key + " takes a number, got \"" + text + "\"");
        if (std::holds_alternative<std::int64_t>(def->v)) {
            // Whole-number settings accept "2.0" as 2 but refuse "2.5". The 9e15 bound keeps
            // values below 2^53, where every whole double is exact, and well inside int64, so the
            // cast is defined.
            if (x != std::floor(x) || std::fabs(x) > 9.0e15)
                throw snx::InvalidInputError(key + " takes a whole number, got \"" + text + "\"");
            return static_cast<std::int64_t>(x);
        }
        return x;
    }
    return text;
}

std::string tool_text(const std::string& name) {
    if (name == "align") return std::string(snx::ALIGN_INPUTS);
    if (name == "match") return std::string(snx::MATCH_INPUTS);
    if (name == "ensemble") return std::string(snx::MANUAL_ENSEMBLE);
    if (name == "stretch") return std::string(snx::TIME_STRETCH);
    if (name == "pitch") return std::string(snx::CHANGE_PITCH);
    throw snx::InvalidInputError("unknown tool '" + name + "'");
}

// argv starts at the tool name, so argv[0] picks the tool and options start at index 1. The checks
// after the loop only cover align/match input counts. Counts for other tools are left to the run.
ToolArgs parse_tool_args(int argc, char** argv) {
    ToolArgs a;
    a.base = snx::default_base_folder();
    if (argc < 1) throw snx::InvalidInputError("no tool named");
    a.tool = tool_text(argv[0]);
    bool rest_are_inputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument as this option's value and advances i, so the loop does not
        // read it again as an option or input. At the end of argv it throws, naming the option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw snx::InvalidInputError(arg + " needs a value");
            return argv[++i];
        };
        auto set = [&](const char* key, std::string v) { a.sets.emplace_back(key, std::move(v)); };
        // Anything not starting with "--" is an input, and after a lone "--" even text that starts
        // with "--" is an input.
        if (rest_are_inputs || !arg.starts_with("--")) {
            a.inputs.push_back(arg);
        } else if (arg == "--") {
            rest_are_inputs = true;
        } else if (arg == "--base") {
            a.base = value();
        } else if (arg == "--out") {
            a.out = value();
        } else if (arg == "--set") {
            const std::string kv = value();
            const auto eq = kv.find('=');
            if (eq == std::string::npos) throw snx::InvalidInputError("--set takes KEY=VALUE, got " + kv);
            a.sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (arg == "--pair") {
            // The first file is read into a variable before the second value() call. The order in
            // which emplace_back's arguments are evaluated is unspecified, so two inline calls
            // could swap the pair.
            std::string one = value();
            a.pairs.emplace_back(std::move(one), value());
        } else if (arg == "--rate") {
            set(a.tool == snx::CHANGE_PITCH ? "pitch_rate" : "time_stretch_rate", value());
        } else if (arg == "--no-time-correction") {
            set("is_time_correction", "false");
        } else if (arg == "--algorithm") {
            set("choose_algorithm", value());
        } else if (arg == "--window") {
            set("time_window", value());
        } else if (arg == "--intro") {
            set("intro_analysis", value());
        } else if (arg == "--db") {
            set("db_analysis", value());
        } else if (arg == "--phase") {
            set("phase_option", value());
        } else if (arg == "--phase-shifts") {
            set("phase_shifts", value());
        } else if (arg == "--save-aligned") {
            set("is_save_align", "true");
        } else if (arg == "--no-match-silence") {
            set("is_match_silence", "false");
        } else if (arg == "--spec-match") {
            set("is_spec_match", "true");
        } else if (arg == "--normalize") {
            set("is_normalization", "true");
        } else if (arg == "--sample-mode") {
            set("model_sample_mode", "true");
        } else if (arg == "--wav-type") {
            set("wav_type_set", value());
        } else if (arg == "--format") {
            set("save_format", value());
        } else if (arg == "--yes") {
            a.yes = true;
        } else if (arg == "--verbose") {
            a.verbose = true;
        } else {
            throw snx::InvalidInputError("unknown option " + arg);
        }
    }
    // Align and match take either exactly two plain inputs or one or more --pair options, never
    // both. Other tools refuse --pair.
    const bool pair_tool = a.tool == snx::ALIGN_INPUTS || a.tool == snx::MATCH_INPUTS;
    if (pair_tool && a.pairs.empty() && a.inputs.size() != 2)
        throw snx::InvalidInputError("this tool takes two inputs (or --pair FILE1 FILE2)");
    if (pair_tool && !a.pairs.empty() && !a.inputs.empty())
        throw snx::InvalidInputError("give the pairs with --pair only");
    if (!pair_tool && !a.pairs.empty()) throw snx::InvalidInputError("--pair is for align and match");
    return a;
}

}  // namespace

int run_tool_command(int argc, char** argv) {
    // --help or -h anywhere, even where an option value should be, prints the usage before any
    // parsing. So "tool bogus --help" exits 0 with the usage.
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << kToolUsage;
            return 0;
        }
    // Declared outside the try so the run below can use them. Any exception up to the start checks
    // is reported as a refusal with status 2.
    ToolArgs a;
    snx::SettingsMap settings;
    std::vector<std::string> inputs;
    try {
        a = parse_tool_args(argc, argv);
        snx::cli::check_base_folder(a.base);
        std::string problem;
        // A problem reading the stored settings is printed as a warning and does not end the run.
        settings = snx::read_data(a.base, &problem);  // read, never written
        if (!problem.empty()) std::cerr << "sonaris-cli tool: " << problem << "; using the default settings\n";
        snx::fill_gaps(settings);
        // Applied in command-line order over the stored settings. typed() throws for an unknown
        // key or a value of the wrong kind.
        for (const auto& [key, text] : a.sets) settings.set(key, typed(key, text));
        // Set after the user's changes, so --set cannot change the method or tool. The same order
        // lets --out take priority over --set export_path.
        settings.set("chosen_process_method", std::string(snx::AUDIO_TOOLS));
        settings.set("chosen_audio_tool", a.tool);
        if (a.out) settings.set("export_path", fs::absolute(*a.out).string());
        // The final settings are checked against the changes given. kToolSettingOptions lets the
        // message name an option such as --rate rather than only the key.
        if (const auto bad = snx::cli::refused_setting(settings, a.sets, kToolSettingOptions))
            throw snx::InvalidInputError(*bad);
        const bool pair_tool = a.tool == snx::ALIGN_INPUTS || a.tool == snx::MATCH_INPUTS;
        if (pair_tool) {
            // DualBatch_inputPaths gets every --pair flattened to absolute paths, two per pair.
            // "--pair a.wav b.wav --pair c.wav d.wav" gives [a, b, c, d] and fileOneEntry "a.wav".
            // With two plain inputs the list is empty and those inputs fill the single-pair
            // entries. inputs stays empty for these tools.
            std::vector<std::pair<std::string, std::string>> pairs = a.pairs;
            snx::PathList flat;
            for (const auto& [x, y] : a.pairs) {
                flat.push_back(fs::absolute(x).string());
                flat.push_back(fs::absolute(y).string());
            }
            settings.set("DualBatch_inputPaths", flat);
            if (pairs.empty()) pairs.emplace_back(a.inputs[0], a.inputs[1]);
            const fs::path one = fs::absolute(pairs.front().first), two = fs::absolute(pairs.front().second);
            settings.set("fileOneEntry", one.filename().string());
            settings.set("fileTwoEntry", two.filename().string());
            settings.set("fileOneEntry_Full", one.string());
            settings.set("fileTwoEntry_Full", two.string());
        } else {
            inputs = snx::process_input_selections(a.inputs, settings.flag("is_accept_any_input"));
            snx::cli::check_inputs_kept(a.inputs, inputs);
        }
    } catch (const std::exception& e) {
        std::cerr << "sonaris-cli tool: " << e.what() << " (see sonaris-cli tool --help)\n";
        return 2;
    }

    snx::StartDialogs dialogs;
    // Console replacements for the window's prompts. Errors go to stderr, and a yes/no question is
    // printed and answered by --yes. When the checks return false the command exits with 2.
    dialogs.show_error = [](const snx::Message& m) { std::cerr << m.title << ": " << m.text << "\n"; };
    dialogs.ask_yes_no = [&a](const snx::Message& m) {
        std::cerr << m.title << ": " << m.text << "\n";
        return a.yes;
    };
    snx::StartCheckOptions checks;
    checks.base = a.base;
    if (!snx::process_initialize_checks(settings, inputs, {}, dialogs, checks)) return 2;

    snx::tune_process_memory();
    // a closed terminal stops the run as Ctrl+C does, leaving no part files behind
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_tool_interrupt);
    // The signal handlers are installed just before this flag is handed over, so Ctrl+C, SIGTERM
    // or a hang-up during the run sets the watched flag.
    snx::ScopedStopFlag stop_flag(&g_tool_stop);

    // The request carries the final settings and the kept inputs. For align and match the inputs
    // are empty and the files are taken from the settings set above.
    snx::ToolRunRequest req;
    req.base = a.base;
    req.settings = settings;
    req.input_paths = inputs;
    req.ops = snx::dsp::audio_tool_ops();
    snx::ErrorLog log;
    snx::RunHooks hooks;
    // Each console text is flushed at once so progress lines appear as they are written. The error
    // report builds up in log.
    hooks.write_console = [](const std::string& text) { std::cout << text << std::flush; };
    hooks.error_log = &log;
    snx::ToolRun run(req, hooks);
    run.process_tool_start();
    std::cout << "\n";

    // The run has finished when process_tool_start returns. Its ending chooses the exit status.
    switch (run.ending()) {
        case snx::ToolRun::Ending::Completed:
            // A completed run that skipped inputs exits with 3 and a count, for example "1 of 3
            // inputs were missing or could not be read".
            if (run.skipped_inputs().empty()) return 0;
            std::cerr << "sonaris-cli tool: " << run.skipped_inputs().size() << " of " << inputs.size()
                      << " inputs were missing or could not be read\n";
            return 3;
        case snx::ToolRun::Ending::Stopped:
            std::cerr << "sonaris-cli tool: stopped before the run was done (Ctrl+C or a termination signal)\n";
            return 130;
        case snx::ToolRun::Ending::NotEnoughFiles: return 2;
        // Any other ending is a failure. The cause is flattened to one line by turning newlines
        // into spaces. The report file is written only when the log has text, and its path is
        // added only if writing succeeded.
        default: {
            // the cause in one line, naming the file with the full report
            std::string cause = run.failure_cause();
            std::replace(cause.begin(), cause.end(), '\n', ' ');
            if (!log.text().empty())
                if (const auto file = snx::cli::write_error_log(log.text()))
                    cause += " (full report: " + file->string() + ")";
            std::cerr << "\nsonaris-cli tool: " << cause << "\n";
            // With --verbose the full log is printed, then the cause line again, so the last line
            // still names the cause.
            if (a.verbose && !log.text().empty())
                std::cerr << "\n" << log.text() << "\n\nsonaris-cli tool: " << cause << "\n";
            return 1;
        }
    }
}
