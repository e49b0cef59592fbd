// sonaris-cli: the headless companion of the desktop program.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/base_folders.h"
#include "core/constants.h"
#include "core/model_data.h"
#include "core/model_menus.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/version.h"

// Each receives only the arguments after the command word.
int run_separate_command(int argc, char** argv);  // separate_cmd.cpp
int run_tool_command(int argc, char** argv);      // tool_cmd.cpp

namespace {

// The help of separate and tool is printed by each of those commands on its own --help.
void print_help() {
    std::cout << "Usage: sonaris-cli <command> [options]\n\n"
                 "Commands:\n"
                 "  version              print the version\n"
                 "  settings [--base D]  print the stored settings of base folder D\n"
                 "                       (default: the program's own folder, or\n"
                 "                       ~/.local/share/Sonaris for an installed program)\n"
                 "                       (default: the program's own folder)\n"
                 "  models [--base D]    list the installed models as the window's menus name them,\n"
                 "                       one \"<method>: <name>\" a line (the names --model and\n"
                 "                       --ensemble take)\n"
                 "  separate ...         separate files with an MDX-Net, MDX23C, Tarn or Demucs model\n"
                 "                       (separate --help)\n"
                 "  tool TOOL ...        audio tools: align, match, ensemble, stretch, pitch (tool --help)\n"
                 "  help                 this text\n";
}

}  // namespace

int main(int argc, char** argv) {
    // With no command at all the help is printed, and the exit status is 0.
    std::string cmd = argc > 1 ? argv[1] : "help";
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        print_help();
        return 0;
    }
    if (cmd == "version" || cmd == "--version") {
        std::cout << "Sonaris " << snx::VERSION << "\n";
        return 0;
    }
    // argc - 2 and argv + 2 drop the program name and the command word.
    if (cmd == "separate") return run_separate_command(argc - 2, argv + 2);
    if (cmd == "tool") return run_tool_command(argc - 2, argv + 2);
    if (cmd == "models" || cmd == "settings") {
        // Without --base this is the same default folder that separate uses.
        std::filesystem::path base = snx::default_base_folder();
        for (int i = 2; i < argc; ++i) {
            // A --base with no value after it is reported as an unexpected argument, with exit
            // status 2.
            if (std::strcmp(argv[i], "--base") == 0 && i + 1 < argc) {
                base = argv[++i];
            } else {
                std::cerr << "sonaris-cli " << cmd << ": unexpected argument '" << argv[i] << "' (try --help)\n";
                return 2;
            }
        }
        std::error_code ec;
        // Checked before anything is loaded, with the wording that separate uses for the same
        // refusal.
        if (!std::filesystem::is_directory(base, ec)) {
            std::cerr << "sonaris-cli " << cmd << ": --base " << base.string() << " is refused: there is no such folder\n";
            return 2;
        }
        if (cmd == "models") {
            snx::ModelTables tables = snx::ModelTables::load(base);
            snx::AvailableModels names = snx::model_display_names(snx::scan_model_files(base), tables);
            // Tarn first, then MDX-Net, then Demucs, each list in natural order, one
            // "<method><separator><name>" a line.
            for (auto [method, list] : {std::pair{snx::TARN_ARCH_REF, &names.tarn}, std::pair{snx::MDX_ARCH_TYPE, &names.mdx},
                                        std::pair{snx::DEMUCS_ARCH_TYPE, &names.demucs}}) {
                snx::natural_sort(*list);
                for (const auto& n : *list) std::cout << method << snx::MODEL_REF_SEPARATOR << n << "\n";
            }
            // the list itself stays empty for scripts; a person learns where models go
            if (names.tarn.empty() && names.mdx.empty() && names.demucs.empty())
                std::cerr << "sonaris-cli models: no models in " << (base / "models").string()
                          << " (put model files into its Tarn_Models, MDX_Net_Models or Demucs_Models folder, "
                             "or download one in the window's Download Center)\n";
            // An empty list is still a success, with exit status 0.
            return 0;
        }
        // only reads: an unreadable data.pkl is reported and left as it is
        std::string problem;
        // read_data reports an unreadable file through `problem` instead of throwing.
        snx::SettingsMap map = snx::read_data(base, &problem);
        if (!problem.empty()) std::cerr << "sonaris-cli settings: " << problem << "; showing the default settings\n";
        // fill_gaps runs before printing, as it does in separate before the options are applied.
        snx::fill_gaps(map);
        std::cout << snx::settings_list_text(map) << "\n";
        return 0;
    }
    // An unknown command exits with 2, the status of refused options.
    std::cerr << "sonaris-cli: unknown command '" << cmd << "' (try --help)\n";
    return 2;
}
