/*
 * Loads the engine module once, on demand, and fills one process-wide Engines table from the C
 * entry points it exports. A mutex serialises set_engines_folder and engines(), so a caller
 * arriving during a load waits for it. The atomic flag lets engines_loaded answer without taking
 * the lock. The folder only counts before the first successful load, since a loaded table is
 * returned as it is.
 */
#include "gui/engines.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "core/errors.h"
#include "core/startup.h"

namespace snx::gui {

namespace {

std::mutex g_mutex;
std::filesystem::path g_folder;
std::atomic<bool> g_loaded{false};
Engines g_engines;

// Looks up one exported entry point and casts it to the expected pointer type; a missing symbol
// throws, naming both the module file and the symbol.
template <class Fn>
Fn symbol(void* handle, const char* name, const std::filesystem::path& file) {
    void* p = dlsym(handle, name);
    if (!p) throw SonarisError("The engine module " + file.string() + " lacks " + name);
    return reinterpret_cast<Fn>(p);
}

}  // namespace

void set_engines_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(g_mutex);
    g_folder = folder;
}

bool engines_loaded() { return g_loaded.load(); }

const Engines& engines() {
    std::lock_guard lock(g_mutex);
    if (g_loaded.load()) return g_engines;
    // An empty folder means none was set, so the module is looked for beside the executable.
    const std::filesystem::path file = (g_folder.empty() ? executable_folder() : g_folder) / ENGINES_MODULE;
    // the module is never unloaded: jobs and their exceptions refer to its code
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw SonarisError("The engine module " + file.string() + " could not be loaded: " + (why ? why : "unknown"));
    }
    // All six symbols are fetched before any field is written, so a missing one throws with the
    // table untouched and the flag still false; the next call tries again.
    auto run = symbol<snx_run_job_fn>(handle, "snx_engines_run_job", file);
    auto gpu = symbol<snx_gpu_available_fn>(handle, "snx_engines_gpu_available", file);
    auto release = symbol<snx_release_gpu_fn>(handle, "snx_engines_release_gpu", file);
    auto offer = symbol<snx_engine_offer_fn>(handle, "snx_engines_offer", file);
    auto tool_ops = symbol<snx_audio_tool_ops_fn>(handle, "snx_engines_audio_tool_ops", file);
    auto file_info = symbol<snx_mdx_file_info_fn>(handle, "snx_engines_mdx_file_info", file);
    g_engines.run_job = [run](ProcessData& pd) { run(&pd); };
    g_engines.gpu_available = gpu;
    g_engines.release_gpu = release;
    offer(&g_engines.offer);
    tool_ops(&g_engines.tool_ops);
    g_engines.mdx_file_info = [file_info](const std::filesystem::path& model) {
        MdxFileInfo info;
        file_info(model.c_str(), &info);
        return info;
    };
    // Set last, so engines_loaded turns true only for a fully filled table.
    g_loaded = true;
    return g_engines;
}

}  // namespace snx::gui
