// sonaris-cli: the headless companion of the desktop program.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/base_folders.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/version.h"

int run_separate_command(int argc, char** argv);  // separate_cmd.cpp
int run_tool_command(int argc, char** argv);      // tool_cmd.cpp

namespace {

void print_help() {
    std::cout << "Usage: sonaris-cli <command> [options]\n\n"
                 "Commands:\n"
                 "  version              print the version\n"
                 "  settings [--base D]  print the stored settings of base folder D\n"
                 "                       (default: the program's own folder, or\n"
                 "                       ~/.local/share/Sonaris for an installed program)\n"
                 "  separate ...         separate files with an MDX-Net, MDX23C, Tarn or Demucs model\n"
                 "                       (separate --help)\n"
                 "  tool TOOL ...        audio tools: align, match, ensemble, stretch, pitch (tool --help)\n"
                 "  help                 this text\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "help";
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        print_help();
        return 0;
    }
    if (cmd == "version" || cmd == "--version") {
        std::cout << "Sonaris " << snx::VERSION << "\n";
        return 0;
    }
    if (cmd == "separate") return run_separate_command(argc - 2, argv + 2);
    if (cmd == "tool") return run_tool_command(argc - 2, argv + 2);
    if (cmd == "settings") {
        std::filesystem::path base = snx::default_base_folder();
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--base") == 0 && i + 1 < argc) {
                base = argv[++i];
            } else {
                std::cerr << "sonaris-cli settings: unexpected argument '" << argv[i] << "' (try --help)\n";
                return 2;
            }
        }
        // only reads: an unreadable data.pkl is reported and left as it is
        std::string problem;
        snx::SettingsMap map = snx::read_data(base, &problem);
        if (!problem.empty()) std::cerr << "sonaris-cli settings: " << problem << "; showing the default settings\n";
        snx::fill_gaps(map);
        std::cout << snx::settings_list_text(map) << "\n";
        return 0;
    }
    std::cerr << "sonaris-cli: unknown command '" << cmd << "' (try --help)\n";
    return 2;
}
