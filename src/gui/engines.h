#pragma once
// The separation engines, kept in a module of their own beside the program
// (libsonaris_engines.so): loading the tensor library costs seconds, so the window comes up
// without it and the module is loaded in the background after start-up, or by the first
// run that needs it.
//
// Threads: any. Loading happens once; callers that need it wait for it.

#include <atomic>
#include <filesystem>
#include <functional>

#include "core/model_definitions.h"
#include "core/run_checks.h"
#include "driver/audio_tools.h"
#include "driver/batch_driver.h"

namespace snx::gui {

struct Engines {
    JobRunner run_job;
    std::function<bool()> gpu_available;
    std::function<void()> release_gpu;
    // The services the module's jobs get (the start checks refuse settings needing others).
    EngineOffer offer;
    // The audio tools' signal operations.
    AudioToolOps tool_ops;
    // What an MDX-Net model file says about its geometry (never throws).
    std::function<MdxFileInfo(const std::filesystem::path&)> mdx_file_info;
};

// The module's file name and the C entry points it exports.
inline constexpr const char* ENGINES_MODULE = "libsonaris_engines.so";
extern "C" {
// The job, run on the calling worker thread (whose stop flag its stop points test).
using snx_run_job_fn = void (*)(ProcessData*);
using snx_gpu_available_fn = bool (*)();
using snx_release_gpu_fn = void (*)();
using snx_engine_offer_fn = void (*)(EngineOffer*);
using snx_audio_tool_ops_fn = void (*)(AudioToolOps*);
using snx_mdx_file_info_fn = void (*)(const char* path, MdxFileInfo*);
}

// Loads the module from the program's folder on first call and returns its functions.
// Throws SonarisError naming the module when it cannot be loaded.
const Engines& engines();
// True once the module is loaded.
bool engines_loaded();
// Where the module is looked for (the executable's folder unless set before first use).
void set_engines_folder(const std::filesystem::path& folder);

}  // namespace snx::gui
