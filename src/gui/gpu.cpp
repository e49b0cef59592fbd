/*
 * Asks the tensor library for a usable GPU (MPS on macOS, CUDA elsewhere) and empties its cache.
 */
#include "gui/gpu.h"

#include <ATen/Context.h>

#include "core/startup.h"
#include "separate/seperate_attributes.h"

namespace snx::gui {

bool gpu_is_available() { return platform().os == OsKind::MacOS ? at::hasMPS() : at::hasCUDA(); }

void release_gpu_memory() { clear_gpu_cache(); }

}  // namespace snx::gui
