#pragma once
// The number of threads a run computes with.

namespace snx::nets {

// Sets the compute threads of the calling thread's parallel regions (ATen's intra-op
// threads) and of the BLAS library libtorch calls for its matrix products. The BLAS keeps a
// pool of its own, sized to every processor and busy-waiting between calls, so without this
// a run asked for 1 thread still kept a second core busy, and one asked for 2 ran 3 threads
// on 2 cores. n < 1 counts as 1.
void set_compute_threads(int n);

// The BLAS library's thread count, or 0 when no BLAS with a thread setting is loaded.
int blas_threads();

}  // namespace snx::nets
