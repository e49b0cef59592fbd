#pragma once
// The tensor library's GPU, seen from the window: whether one can be used and releasing
// its cached memory. UI thread.

namespace snx::gui {

// On macOS the Apple GPU back-end, elsewhere CUDA.
bool gpu_is_available();
void release_gpu_memory();

}  // namespace snx::gui
