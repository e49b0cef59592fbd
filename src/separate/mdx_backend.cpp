// Network back ends of the MDX-Net engine (see mdx_backend.h).
#include "separate/mdx_backend.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "nets/onnx_graph.h"
#include "formats/onnx_session.h"
#include "nets/conv_tdf.h"

namespace snx {

namespace {

// Runs the ONNX file in an ONNX Runtime session with the request's thread count and CUDA provider
// settings. It reports the CPU as its device whichever provider ran, so callers move results to
// their own device.
class OrtBackend final : public MdxBackend {
public:
    explicit OrtBackend(const MdxBackendRequest& r)
        : session_(r.model_path, {.threads = r.threads, .use_cuda = r.use_cuda_provider, .cuda_device = r.cuda_device}) {}
    at::Tensor run(const at::Tensor& spec) override { return session_.run(spec); }
    MdxBackendKind kind() const override { return MdxBackendKind::OnnxRuntime; }
    c10::Device device() const override { return c10::kCPU; }

private:
    onnx::OnnxSession session_;
};

// Evaluates the ONNX graph with libtorch on the requested device, which the graph reports back as
// the back end's device.
class GraphBackend final : public MdxBackend {
public:
    explicit GraphBackend(const MdxBackendRequest& r) : graph_(r.model_path, r.device) {}
    at::Tensor run(const at::Tensor& spec) override { return graph_.run(spec); }
    MdxBackendKind kind() const override { return MdxBackendKind::OnnxGraph; }
    c10::Device device() const override { return graph_.device(); }

private:
    onnx::OnnxGraph graph_;
};

// Builds the ConvTDF network on the requested device from the hyper-parameters stored in the
// checkpoint. It is the only back end whose checkpoint_params returns non-null.
class CkptBackend final : public MdxBackend {
public:
    explicit CkptBackend(const MdxBackendRequest& r)
        : net_(nets::ConvTDFNet::from_checkpoint(r.model_path, r.device)) {}
    at::Tensor run(const at::Tensor& spec) override {
        // InferenceMode stops autograd from recording. The input is moved to the network's device
        // and made contiguous before the forward pass.
        c10::InferenceMode guard;
        return net_.forward(spec.to(net_.device()).contiguous());
    }
    MdxBackendKind kind() const override { return MdxBackendKind::ConvTDF; }
    c10::Device device() const override { return net_.device(); }
    const nets::ConvTDFParams* checkpoint_params() const override { return &net_.params(); }

private:
    nets::ConvTDFNet net_;
};

}  // namespace

std::string_view mdx_backend_name(MdxBackendKind kind) {
    switch (kind) {
    case MdxBackendKind::OnnxRuntime: return "ONNX Runtime";
    case MdxBackendKind::OnnxGraph: return "ONNX graph on libtorch";
    case MdxBackendKind::ConvTDF: return "ConvTDF checkpoint";
    }
    // Reached only for a value outside the enum, which gets an empty name.
    return "";
}

MdxBackendKind choose_mdx_backend(const MdxBackendRequest& r) {
    // Checkpoints always take ConvTDF. ONNX files use ONNX Runtime only when segment_size equals
    // dim_t and the device is not the Apple GPU: segment 256 with dim_t 256 on CUDA uses ONNX
    // Runtime, while segment 512 with dim_t 256 goes to the graph back end.
    if (r.is_mdx_ckpt) return MdxBackendKind::ConvTDF;
    if (r.segment_size == r.dim_t && !r.is_mps) return MdxBackendKind::OnnxRuntime;
    return MdxBackendKind::OnnxGraph;
}

std::unique_ptr<MdxBackend> make_mdx_backend(const MdxBackendRequest& r) {
    switch (choose_mdx_backend(r)) {
    case MdxBackendKind::ConvTDF: return std::make_unique<CkptBackend>(r);
    case MdxBackendKind::OnnxRuntime: return std::make_unique<OrtBackend>(r);
    // The graph case breaks out of the switch, so every path ends with a return after it.
    case MdxBackendKind::OnnxGraph: break;
    }
    return std::make_unique<GraphBackend>(r);
}

}  // namespace snx
