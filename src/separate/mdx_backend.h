#pragma once
// Network back ends of the MDX-Net engine: the model's spectrogram network behind one
// interface, chosen when the model is loaded.
//
//  - ".ckpt" checkpoints: the ConvTDF network built from the stored hyper-parameters;
//  - ONNX files whose frame count equals the segment size, off the Apple GPU: ONNX Runtime;
//  - every other ONNX case: the ONNX graph evaluated with libtorch on the job's device,
//    with any frame count.
//
// Thread safety: a back end serves one job (one thread) at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

namespace snx::nets {
struct ConvTDFParams;
}

namespace snx {

enum class MdxBackendKind { OnnxRuntime, OnnxGraph, ConvTDF };

std::string_view mdx_backend_name(MdxBackendKind kind);

class MdxBackend {
public:
    virtual ~MdxBackend() = default;
    // spec: B x dim_c x dim_f x frames, float32, on any device -> the prediction of the
    // same shape on device(). No gradients are recorded.
    virtual at::Tensor run(const at::Tensor& spec) = 0;
    virtual MdxBackendKind kind() const = 0;
    // Where the back end computes (ONNX Runtime results come back on the CPU).
    virtual c10::Device device() const = 0;
    // The checkpoint's hyper-parameters (ConvTDF back end only), else null.
    virtual const nets::ConvTDFParams* checkpoint_params() const { return nullptr; }
};

struct MdxBackendRequest {
    std::filesystem::path model_path;
    bool is_mdx_ckpt = false;
    std::int64_t segment_size = 256;  // frames per chunk
    std::int64_t dim_t = 256;         // the model's own frame count
    c10::Device device = c10::kCPU;
    bool is_mps = false;
    bool use_cuda_provider = false;   // the job's providers include CUDA
    int cuda_device = 0;
    int threads = 0;                  // ONNX Runtime intra-op threads; 0 = its default
};

// Loads the model with the back end the request calls for. Throws FileMissingError or
// ModelFileError naming the model file.
std::unique_ptr<MdxBackend> make_mdx_backend(const MdxBackendRequest& request);

// The back end make_mdx_backend would choose, without loading anything.
MdxBackendKind choose_mdx_backend(const MdxBackendRequest& request);

}  // namespace snx
