/*
 * Tests start-up work: housekeeping that moves old model folders, deletes leftovers and recreates
 * work folders; temp-file deletion; per-platform switches; the custom font check; atomic file
 * writes; the choice of base folders for build and installed layouts; preparing the writable
 * folder; and counting physical cores from a sysfs-like tree. fresh_base gives each test an
 * emptied folder, and touch builds a file with its parent folders, so each layout takes a few
 * lines. The POSIX headers supply fork and waitpid for the stale-file case and the CPU affinity
 * calls for the core count.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base_folders.h"
#include "core/errors.h"
#include "core/startup.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {
// Leftovers from an earlier run are removed first, so each test sees only the files it makes.
fs::path fresh_base(const std::string& name) {
    fs::path d = fs::path(SONARIS_TEST_TMP) / ("startup_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}
void touch(const fs::path& p, const std::string& content = "x") {
    // Parent folders are made first because ofstream does not create folders.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}
}  // namespace

// Expected result: Main_Models files move into Tarn_Models and the old folder goes; v3_repo
// content moves into v3_v4_repo; the loose model.yaml is deleted but the one inside v3_v4_repo
// stays; ensemble_temps and temp_sample_clips end up empty but present; img and tmp/splash.txt go;
// nothing is printed.
TEST(Startup, HousekeepingMigratesCleansAndRecreates) {
    const fs::path base = fresh_base("house");
    touch(base / "models/Main_Models/old.pth");
    touch(base / "models/Tarn_Models/keep.pth");
    touch(base / "models/Demucs_Models/v3_repo/a.th");
    touch(base / "models/Demucs_Models/model.yaml");
    touch(base / "models/Demucs_Models/v3_v4_repo/keep.yaml");
    touch(base / "ensemble_temps/x/y.wav");
    touch(base / "temp_sample_clips/clip.wav");
    touch(base / "img/junk.png");
    touch(base / "tmp/splash.txt");
    std::vector<std::string> printed;
    startup_housekeeping(base, [&](const std::string& s) { printed.push_back(s); });

    EXPECT_TRUE(fs::exists(base / "models/Tarn_Models/old.pth"));
    EXPECT_TRUE(fs::exists(base / "models/Tarn_Models/keep.pth"));
    EXPECT_FALSE(fs::exists(base / "models/Main_Models"));
    EXPECT_TRUE(fs::exists(base / "models/Demucs_Models/v3_v4_repo/a.th"));
    EXPECT_FALSE(fs::exists(base / "models/Demucs_Models/v3_repo"));
    EXPECT_FALSE(fs::exists(base / "models/Demucs_Models/model.yaml"));
    EXPECT_TRUE(fs::exists(base / "models/Demucs_Models/v3_v4_repo/keep.yaml"));
    EXPECT_TRUE(fs::is_directory(base / "ensemble_temps"));
    EXPECT_TRUE(fs::is_empty(base / "ensemble_temps"));
    EXPECT_TRUE(fs::is_empty(base / "temp_sample_clips"));
    EXPECT_FALSE(fs::exists(base / "img"));
    EXPECT_FALSE(fs::exists(base / "tmp/splash.txt"));
    EXPECT_TRUE(printed.empty());
}

TEST(Startup, MigrationNeverOverwritesAndKeepsTheOldFolderWhenNotEmpty) {
    const fs::path base = fresh_base("clash");
    // The same file name sits in both folders, so the target keeps "new", the source file stays,
    // Main_Models is not removed, and one message is printed.
    touch(base / "models/Main_Models/same.pth", "old");
    touch(base / "models/Tarn_Models/same.pth", "new");
    std::vector<std::string> printed;
    migrate_old_folders(base, [&](const std::string& s) { printed.push_back(s); });
    std::ifstream in(base / "models/Tarn_Models/same.pth");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "new");
    EXPECT_TRUE(fs::exists(base / "models/Main_Models/same.pth"));
    EXPECT_EQ(printed.size(), 1u);
}

TEST(Startup, DeleteTempsRemovesOnlyTheTemporaryKinds) {
    const fs::path base = fresh_base("temps");
    const auto sw = platform_switches(OsKind::Linux);
    // The update archive name is current_patch plus ".zip".
    touch(base / (sw.current_patch + ".zip"));
    touch(base / "tmp/splash.txt");
    touch(base / "notes.txt");
    touch(base / "download.tmp");
    touch(base / "models/MDX_Net_Models/partial.aes");
    touch(base / "models/MDX_Net_Models/model.onnx");
    // model.onnx and the file under model_data survive while partial.aes goes, so only files
    // directly in MDX_Net_Models are tested.
    touch(base / "models/MDX_Net_Models/model_data/table.txt");  // not recursive
    touch(base / "models/Demucs_Models/v3_v4_repo/x.txt");
    // a settings file half-written by a process that was killed, and one being written now
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    const fs::path stale = base / (".data.pkl." + std::to_string(child) + "-0.part");
    const fs::path live = base / (".data.pkl." + std::to_string(getpid()) + "-7.part");
    touch(stale);
    touch(live);
    int errors = 0;
    // true is the start-up pass, which keeps tmp/splash.txt; the later false pass removes it. The
    // callback counts errors, and none are expected.
    delete_temps(base, true, [&](const std::exception&) { ++errors; }, sw);
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(base / (sw.current_patch + ".zip")));
    EXPECT_TRUE(fs::exists(base / "tmp/splash.txt"));  // kept at start-up
    EXPECT_FALSE(fs::exists(base / "notes.txt"));
    EXPECT_FALSE(fs::exists(base / "download.tmp"));
    EXPECT_FALSE(fs::exists(base / "models/MDX_Net_Models/partial.aes"));
    EXPECT_TRUE(fs::exists(base / "models/MDX_Net_Models/model.onnx"));
    EXPECT_TRUE(fs::exists(base / "models/MDX_Net_Models/model_data/table.txt"));
    EXPECT_FALSE(fs::exists(base / "models/Demucs_Models/v3_v4_repo/x.txt"));
    delete_temps(base, false, [&](const std::exception&) { ++errors; }, sw);
    EXPECT_FALSE(fs::exists(base / "tmp/splash.txt"));
    EXPECT_EQ(errors, 0);
}

TEST(Startup, PlatformSwitches) {
    const auto lin = platform_switches(OsKind::Linux);
    // Linux opens files with xdg-open and has three audio tools; macOS has five and right-click
    // button 2; Windows has 26 drop path prefixes and shows the restart button.
    EXPECT_EQ(lin.open_command, std::vector<std::string>{"xdg-open"});
    EXPECT_EQ(lin.audio_tools, (std::vector<std::string>{"Manual Ensemble", "Align Inputs", "Matchering"}));
    EXPECT_EQ(lin.update_extension, ".zip");
    const auto mac = platform_switches(OsKind::MacOS);
    EXPECT_EQ(mac.right_click_button, 2);
    EXPECT_EQ(mac.audio_tools.size(), 5u);
    const auto win = platform_switches(OsKind::Windows);
    EXPECT_EQ(win.drop_path_prefixes.size(), 26u);
    EXPECT_TRUE(win.show_restart_button);
}

TEST(Startup, FontChecker) {
    const fs::path base = fresh_base("font");
    const fs::path json = base / "gui_data/own_font.json";
    // With no JSON file, first is false, so no custom font is chosen.
    EXPECT_FALSE(font_checker(json).first);  // absent
    touch(json, R"({"font_name": "Noto Sans", "font_file": "Noto.ttf"})");
    auto [name, file] = font_checker(json);
    EXPECT_EQ(name, "Noto Sans");
    // font_file is resolved under gui_data/fonts/other, next to the JSON file's folder.
    EXPECT_EQ(file, base / "gui_data/fonts/other/Noto.ttf");
    // A font_file that leads out of the fonts folder is refused with one printed message, and
    // broken JSON is refused as well.
    touch(json, R"({"font_name": "X", "font_file": "../../etc/passwd"})");
    std::vector<std::string> printed;
    EXPECT_FALSE(font_checker(json, [&](const std::string& s) { printed.push_back(s); }).first);
    EXPECT_EQ(printed.size(), 1u);
    touch(json, "{broken");
    EXPECT_FALSE(font_checker(json, [](const std::string&) {}).first);
}

TEST(Startup, AtomicWriteReplacesOrLeavesTheOldFile) {
    const fs::path base = fresh_base("atomic");
    // The second write replaces the first. A write into a missing folder throws, and afterwards
    // only f.json is left, so neither path leaves a temporary file.
    write_file_atomic(base / "f.json", "one");
    write_file_atomic(base / "f.json", "two");
    std::ifstream in(base / "f.json");
    std::string s;
    in >> s;
    EXPECT_EQ(s, "two");
    EXPECT_ANY_THROW(write_file_atomic(base / "missing_dir/f.json", "x"));
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(base)) ++n;
    EXPECT_EQ(n, 1);
}

// Where settings and models go: beside a program run from its build folder, in the user's
// data folder for an installed one (whose own folders are read-only).
TEST(Startup, BaseFoldersOfBuildAndInstalledPrograms) {
    // The build folder holds gui_data/fonts, the prefix holds
    // share/sonaris/gui_data/model_catalogue.json beside lib/sonaris, and the stray folder holds
    // neither, so each executable folder picks a different layout.
    const fs::path root = fresh_base("folders");
    const fs::path build_app = root / "build/app";
    touch(build_app / "gui_data/fonts/x.ttf");
    const fs::path prefix = root / "usr";
    const fs::path lib = prefix / "lib/sonaris";
    fs::create_directories(lib);
    touch(prefix / "share/sonaris/gui_data/model_catalogue.json", "{}");
    const fs::path stray = root / "opt/other";
    fs::create_directories(stray);

    struct Case {
        const char* what;
        fs::path exe;
        const char* xdg;
        const char* home;
        fs::path base, read_only;
        bool installed;
    };
    const std::string home = (root / "home/ana").string();
    const std::string xdg = (root / "xdg").string();
    // For an installed program, base is XDG_DATA_HOME/Sonaris when that value is absolute and
    // non-empty, otherwise HOME/.local/share/Sonaris, and read_only is prefix/share/sonaris. The
    // other two layouts use the executable's folder for both.
    const Case cases[] = {
        {"build folder", build_app, xdg.c_str(), home.c_str(), build_app, build_app, false},
        {"installed, XDG_DATA_HOME", lib, xdg.c_str(), home.c_str(), root / "xdg/Sonaris", prefix / "share/sonaris", true},
        {"installed, HOME only", lib, nullptr, home.c_str(), root / "home/ana/.local/share/Sonaris", prefix / "share/sonaris", true},
        {"installed, relative XDG_DATA_HOME ignored", lib, "rel/xdg", home.c_str(), root / "home/ana/.local/share/Sonaris",
         prefix / "share/sonaris", true},
        {"installed, empty XDG_DATA_HOME ignored", lib, "", home.c_str(), root / "home/ana/.local/share/Sonaris",
         prefix / "share/sonaris", true},
        {"neither layout: the program's folder", stray, xdg.c_str(), home.c_str(), stray, stray, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda answers environment lookups by name from the case, so no real environment
        // variable is read.
        const BaseFolders f = resolve_base_folders(c.exe, [&](const char* name) -> const char* {
            if (std::string(name) == "XDG_DATA_HOME") return c.xdg;
            if (std::string(name) == "HOME") return c.home;
            return nullptr;
        });
        EXPECT_EQ(f.base, c.base);
        EXPECT_EQ(f.read_only, c.read_only);
        EXPECT_EQ(f.installed, c.installed);
    }
    // installed without any home folder: said so, not a write into the program's folder
    EXPECT_THROW(resolve_base_folders(lib, [](const char*) -> const char* { return nullptr; }), SonarisError);
    EXPECT_THROW(resolve_base_folders(lib, [](const char*) -> const char* { return "relative"; }), SonarisError);
}

TEST(Startup, PrepareBaseFolderMakesTheWritableFoldersOnly) {
    // The path does not exist yet, so prepare_base_folder must create every parent on the way.
    const fs::path base = fresh_base("prepare") / "home/.local/share/Sonaris";
    prepare_base_folder(base);
    for (const char* d : {"models/Tarn_Models/model_data", "models/MDX_Net_Models/model_data/mdx_c_configs",
                          "models/Demucs_Models/model_data", "models/Demucs_Models/v3_v4_repo",
                          "lib_v5/tarn_network/modelparams", "gui_data/saved_settings", "gui_data/saved_ensembles"})
        EXPECT_TRUE(fs::is_directory(base / d)) << d;
    // the shipped data is read from the program's folder, never copied
    EXPECT_FALSE(fs::exists(base / "gui_data/fonts"));
    EXPECT_FALSE(fs::exists(base / "gui_data/model_catalogue.json"));
    // a base folder that cannot be made is an error naming it
    const fs::path blocked = fresh_base("prepare_blocked");
    // A file named models blocks the folder, and the error text must contain that path.
    touch(blocked / "models", "a file where a folder belongs");
    try {
        prepare_base_folder(blocked);
        ADD_FAILURE() << "no error";
    } catch (const SonarisError& e) {
        EXPECT_NE(std::string(e.what()).find((blocked / "models").string()), std::string::npos) << e.what();
    }
}

TEST(Startup, PhysicalCoresCountHyperThreadSiblingsOnce) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // pid 0 reads the test process's own CPU mask.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int logical = CPU_COUNT(&set);
    // a topology where processors 2k and 2k+1 are the two threads of core k
    const fs::path sysfs = fresh_base("cpu_topology");
    // Each allowed processor gets a siblings list of its even/odd pair; for example, processor 5
    // writes "4-5".
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        fs::create_directories(sysfs / ("cpu" + std::to_string(cpu)) / "topology");
        std::ofstream(sysfs / ("cpu" + std::to_string(cpu)) / "topology" / "thread_siblings_list")
            << (cpu / 2 * 2) << '-' << (cpu / 2 * 2 + 1) << '\n';
    }
    int paired = 0;
    // A pair counts once if either member is in the mask; for example, mask {0,1,2,5} gives pairs
    // 0-1, 2-3 and 4-5, so 3 against 4 logical processors.
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu += 2) paired += (CPU_ISSET(cpu, &set) || CPU_ISSET(cpu + 1, &set)) ? 1 : 0;
    EXPECT_EQ(physical_cores(sysfs), paired);
    EXPECT_LE(paired, logical);
    // no topology to read: every processor counts
    EXPECT_EQ(physical_cores(sysfs / "missing"), logical);
    // this machine's own answer lies between one and the processor count
    EXPECT_GE(physical_cores(), 1);
    EXPECT_LE(physical_cores(), logical);
}
