// The engine module of the GUI program (libsonaris_engines.so): the separation jobs and
// the tensor library's GPU and the audio tools' operations, behind six C entry points that the window resolves when it
// loads the module.

#include <ATen/Context.h>

#include "core/model_definitions.h"
#include "core/startup.h"
#include "dsp/tool_ops.h"
#include "nets/compute_threads.h"
#include "nets/model_geometry.h"
#include "separate/engine_table.h"
#include "separate/seperate_attributes.h"

extern "C" {

// Runs on the run's worker thread; the stop points inside the job test the flag the driver
// installed for that thread (the stop machinery lives once, in the shared core library).
__attribute__((visibility("default"))) void snx_engines_run_job(snx::ProcessData* pd) {
    static const snx::JobRunner runner = snx::default_job_runner();
    // one compute thread per physical core (a core's second hyper-thread shares its arithmetic
    // units); set on this thread, whose parallel regions take their size from it
    static const int threads = snx::physical_cores();
    snx::nets::set_compute_threads(threads);
    runner(*pd);
}

// On macOS the Apple GPU back-end, elsewhere CUDA.
__attribute__((visibility("default"))) bool snx_engines_gpu_available() {
    return snx::platform().os == snx::OsKind::MacOS ? at::hasMPS() : at::hasCUDA();
}

__attribute__((visibility("default"))) void snx_engines_release_gpu() { snx::clear_gpu_cache(); }

// The services the jobs of snx_engines_run_job get, for the window's start checks.
__attribute__((visibility("default"))) void snx_engines_offer(snx::EngineOffer* offer) {
    *offer = snx::engine_offer(*snx::default_engine_services());
}

// The signal operations of the audio tools (alignment, matching, time and pitch, ensembles).
__attribute__((visibility("default"))) void snx_engines_audio_tool_ops(snx::AudioToolOps* ops) {
    *ops = snx::dsp::audio_tool_ops();
}

// What an MDX-Net model file says about its geometry, for the parameter dialog. A checkpoint
// that is no ConvTDF training checkpoint (an MDX23C one) is told apart from an unreadable file.
__attribute__((visibility("default"))) void snx_engines_mdx_file_info(const char* path, snx::MdxFileInfo* out) {
    const std::filesystem::path model(path);
    const bool checkpoint = model.extension() == ".ckpt";
    snx::MdxFileInfo info;
    try {
        const snx::nets::MdxFileGeometry g = snx::nets::read_mdx_file_geometry(model);
        info.kind = checkpoint ? snx::MdxFileInfo::Kind::ConvTdfCheckpoint : snx::MdxFileInfo::Kind::Onnx;
        info.n_fft = g.n_fft;
        info.dim_f = g.dim_f;
        info.dim_t = g.dim_t;
        info.target_name = g.target_name;
    } catch (const std::exception& e) {
        info.kind = checkpoint ? snx::MdxFileInfo::Kind::OtherCheckpoint : snx::MdxFileInfo::Kind::Unreadable;
        info.error = e.what();
    }
    *out = std::move(info);
}
}
