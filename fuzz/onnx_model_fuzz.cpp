// libFuzzer target for the ONNX model reader: the protobuf message and every tensor in
// it (initializers and tensor attributes), side files included. Any input must either
// be read or fail with ModelFileError. Findings besides crashes and sanitizer reports:
//  - a large allocation (run with -malloc_limit_mb=64: inputs and side files are small,
//    so anything that large is memory the file made the reader take);
//  - tensor bytes taken from secret.bin, a file outside the model's folder that
//    link.bin points to.
//
//   ./onnx_model_fuzz -max_len=65536 -malloc_limit_mb=64 -dict=../../fuzz/onnx_model.dict \
//       corpus/ ../../tests/fixtures/onnx ../../tests/fixtures/onnx/external

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/errors.h"
#include "nets/onnx_model_file.h"

namespace fs = std::filesystem;
using namespace snx::onnx::detail;

namespace {

constexpr std::uint8_t kSecret = 0xA5;

fs::path model_dir;

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// The folder the models are written to: side files the seeds name, a link out of it and
// a link within it.
void make_folder() {
    const fs::path root = fs::temp_directory_path() / ("onnx_model_fuzz." + std::to_string(::getpid()));
    model_dir = root / "model";
    fs::create_directories(model_dir / "sub");
    std::vector<std::uint8_t> weights(96);
    for (int i = 0; i < 24; ++i) {
        const float f = static_cast<float>(i);
        std::memcpy(weights.data() + 4 * i, &f, 4);
    }
    write_file(model_dir / "weights.bin", weights);
    write_file(model_dir / "sub" / "side.bin", std::vector<std::uint8_t>(4096, 0x3c));
    write_file(root / "secret.bin", std::vector<std::uint8_t>(4096, kSecret));
    std::error_code ec;
    fs::create_symlink("../secret.bin", model_dir / "link.bin", ec);
    fs::create_symlink("sub/side.bin", model_dir / "inner.bin", ec);
}

void check(const at::Tensor& t) {
    // 16 secret bytes in a row can only have come from secret.bin
    const at::Tensor c = t.contiguous();
    const auto* p = static_cast<const std::uint8_t*>(c.data_ptr());
    std::size_t run = 0;
    for (std::size_t i = 0; i < c.nbytes(); ++i) {
        run = p[i] == kSecret ? run + 1 : 0;
        if (run == 16) {
            std::fprintf(stderr, "tensor holds bytes of a file outside the model's folder\n");
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = model_dir / "model.onnx";
    write_file(file, std::vector<std::uint8_t>(data, data + size));
    try {
        pb::ModelProto model;
        read_model(file, model);
        ExternalData external(model_dir);
        for (const auto& init : model.graph().initializer()) check(tensor_from_proto(init, external));
        for (const auto& node : model.graph().node())
            for (const auto& a : node.attribute())
                if (a.has_t()) check(tensor_from_proto(a.t(), external));
    } catch (const snx::ModelFileError&) {
    }
    return 0;
}
