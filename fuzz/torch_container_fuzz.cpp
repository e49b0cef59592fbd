// libFuzzer target for the weight-container reader: any input must either load or fail
// with ModelFileError; anything else escaping (another exception, a sanitizer report,
// a leak) is a finding. Built with -DSONARIS_FUZZ=ON and clang++.
//
//   ./torch_container_fuzz -max_len=65536 corpus/ ../tests/fixtures/torch_container

#include <cstddef>
#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/core/CPUAllocator.h>

#include "core/errors.h"
#include "formats/torch_container.h"

namespace {

snx::pt::ReadLimits fuzz_limits() {
    snx::pt::ReadLimits l;
    l.max_depth = 200;
    l.max_pickle_bytes = 1 << 20;
    l.max_total_storage = 64 << 20;
    l.max_object_bytes = 64 << 20;
    l.max_decompressed_bytes = 16 << 20;
    return l;
}

// Reads every element of every tensor, so that a view outside its storage shows.
void touch(const snx::pt::Value& v, int depth) {
    if (depth > 300) return;
    if (v.is_tensor()) {
        at::Tensor c = v.tensor().contiguous();
        volatile std::uint8_t sink = 0;
        const auto* p = static_cast<const std::uint8_t*>(c.data_ptr());
        for (std::size_t i = 0; i < c.nbytes(); ++i) sink ^= p[i];
        (void)sink;
    } else if (v.is_mapping()) {
        for (const auto& [k, x] : v.dict().items) {
            (void)k.type_name();
            touch(x, depth + 1);
        }
        (void)snx::pt::tensors_of(v);
    } else if (v.is_list()) {
        for (const auto& x : v.list()) touch(x, depth + 1);
    } else if (v.is_tuple()) {
        for (const auto& x : v.tuple().items) touch(x, depth + 1);
    } else if (v.is_object()) {
        const auto& o = v.object();
        for (const auto& x : o.args) touch(x, depth + 1);
        for (const auto& x : o.state) touch(x, depth + 1);
        for (const auto& x : o.items) touch(x, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libtorch initialises parts of itself lazily; do it before leak checking starts.
    static const std::uint8_t warmup[] = {0x80, 0x02, 0x4e, 0x2e};
    try {
        (void)snx::pt::load_memory({warmup, sizeof warmup}, "warmup");
    } catch (const snx::ModelFileError&) {
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const snx::pt::ReadLimits limits = fuzz_limits();
    try {
        snx::pt::Value v = snx::pt::load_memory({data, size}, "fuzz-input", limits);
        touch(v, 0);
    } catch (const snx::ModelFileError&) {
    }
    return 0;
}
