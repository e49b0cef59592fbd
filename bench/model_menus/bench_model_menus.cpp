// Cost of the periodic model-folder rescan when nothing changed, against a bare listing
// of the same folders.
//
//   bench_model_menus [models=500] [calls=2000]
//
// Builds a base folder in the temporary folder with `models` empty model files spread over
// the families (Tarn ".pth", MDX-Net ".onnx"/".ckpt", Demucs ".th"/".ckpt"/".gz" and
// v3_v4_repo ".yaml"), name tables mapping a third of the MDX-Net and Demucs names, and a
// few saved ensembles and presets. Then it times:
//   unchanged - update_available_models() when nothing changed (what every tick costs);
//   rebuild   - update_available_models() after a file was added or removed each time;
//   listing   - directory listings of the six folders alone (the reference: what any
//               rescan has to spend);
//   stem pair - one main stem pair choice, which filters the ensemble list through the
//               model records of all models.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/model_data.h"
#include "core/model_menus.h"
#include "core/settings.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int models = argc > 1 ? std::atoi(argv[1]) : 500;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    const fs::path base = fs::temp_directory_path() / ("bench_model_menus_" + std::to_string(getpid()));
    fs::remove_all(base);
    const snx::ModelFolders f(base);
    auto tables = std::make_shared<snx::ModelTables>();

    for (int i = 0; i < models; ++i) {
        const std::string n = "Model " + std::to_string(i);
        switch (i % 8) {
            case 0: case 1: case 2: touch(f.tarn_models / (n + ".pth")); break;
            case 3: touch(f.mdx_models / (n + ".onnx")); tables->mdx_name_select_mapper[n + ".onnx"] = "MDX " + n; break;
            case 4: touch(f.mdx_models / (n + ".ckpt")); break;
            case 5: touch(f.demucs_models / (n + (i % 16 == 5 ? ".th" : ".gz"))); break;
            case 6: touch(f.demucs_newer_repo / (n + ".yaml"));
                    tables->demucs_name_select_mapper[n + ".yaml"] = "v4 | " + n; break;
            default: touch(f.demucs_models / (n + ".ckpt")); break;
        }
    }
    for (int i = 0; i < 10; ++i) {
        touch(base / "gui_data" / "saved_ensembles" / ("Ensemble_" + std::to_string(i) + ".json"));
        touch(base / "gui_data" / "saved_settings" / ("Preset_" + std::to_string(i) + ".json"));
    }

    snx::Settings live;
    snx::ModelMenusHooks hooks;
    hooks.is_online = [] { return true; };
    snx::ModelMenus menus(live, base, tables, hooks);
    menus.update_available_models();
    const auto& v = menus.view();
    std::printf("models: %zu Tarn, %zu MDX-Net, %zu Demucs menu entries (with the download entries)\n",
                v.tarn_models.size(), v.mdx_models.size(), v.demucs_models.size());

    // Warm the page cache and the allocator.
    for (int i = 0; i < 50; ++i) menus.update_available_models();

    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) menus.update_available_models();
    const double unchanged = ms_since(t0) / calls;

    const int rebuilds = std::max(1, calls / 20);
    const fs::path extra = f.tarn_models / "Extra.pth";
    t0 = Clock::now();
    for (int i = 0; i < rebuilds; ++i) {
        if (i % 2 == 0) touch(extra); else fs::remove(extra);
        menus.update_available_models();
    }
    const double rebuild = ms_since(t0) / rebuilds;

    std::size_t seen = 0;
    t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
        for (const fs::path& d : {f.tarn_models, f.mdx_models, f.demucs_models, f.demucs_newer_repo,
                                  base / "gui_data" / "saved_ensembles", base / "gui_data" / "saved_settings"})
            for (const auto& e : fs::directory_iterator(d)) seen += e.path().filename().string().size() & 1;
    const double listing = ms_since(t0) / calls;

    // Choosing a main stem pair filters the list through the model records. The models
    // here have no parameter tables, so most records are unusable and the cache is
    // rebuilt on every choice (the rule for a cache holding an unusable record).
    t0 = Clock::now();
    menus.selection_action_ensemble_stems("Vocals/Instrumental");
    const double first_pair = ms_since(t0);
    t0 = Clock::now();
    menus.selection_action_ensemble_stems("Drums/No Drums");
    const double second_pair = ms_since(t0);

    std::printf("unchanged rescan: %.3f ms per call (%d calls)\n", unchanged, calls);
    std::printf("rebuild after a change: %.3f ms per call (%d calls)\n", rebuild, rebuilds);
    std::printf("reference, bare listing of the six folders: %.3f ms per call (checksum %zu)\n", listing, seen % 7);
    std::printf("ratio unchanged / listing: %.2f\n", unchanged / listing);
    std::printf("stem pair choice, %zu records: first %.1f ms, next %.1f ms (%zu listed)\n",
                menus.ensemble_model_list().size(), first_pair, second_pair, v.ensemble_entries.size());
    fs::remove_all(base);
    return 0;
}
