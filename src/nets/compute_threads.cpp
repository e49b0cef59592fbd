#include "nets/compute_threads.h"

#include <algorithm>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <ATen/Parallel.h>

namespace snx::nets {

namespace {

struct BlasThreads {
    using Set = void (*)(int);
    using Get = int (*)();
    Set set = nullptr;
    Get get = nullptr;
};

// OpenBLAS is the BLAS of the Linux libtorch packages; it is found among the libraries
// already loaded (never loaded here), also when this code sits in a module opened locally.
const BlasThreads& blas() {
    static const BlasThreads b = [] {
        BlasThreads r;
#if !defined(_WIN32)
        void* handle = RTLD_DEFAULT;
        for (const char* name : {"libopenblas.so.0", "libblas.so.3"}) {
            if (void* h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD)) {
                if (dlsym(h, "openblas_set_num_threads") != nullptr) {
                    handle = h;
                    break;
                }
                dlclose(h);
            }
        }
        r.set = reinterpret_cast<BlasThreads::Set>(dlsym(handle, "openblas_set_num_threads"));
        r.get = reinterpret_cast<BlasThreads::Get>(dlsym(handle, "openblas_get_num_threads"));
#endif
        return r;
    }();
    return b;
}

}  // namespace

void set_compute_threads(int n) {
    n = std::max(1, n);
    at::set_num_threads(n);
    if (const auto set = blas().set) set(n);
}

int blas_threads() {
    const auto get = blas().get;
    return get != nullptr ? get() : 0;
}

}  // namespace snx::nets
