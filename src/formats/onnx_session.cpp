// ONNX Runtime wrapper (see onnx_session.h).
#include "formats/onnx_session.h"

#include <algorithm>
#include <cstring>

#include <ATen/ATen.h>
#include <onnxruntime_cxx_api.h>

#include "core/errors.h"

namespace snx::onnx {

namespace {

// One process-wide environment, created on first use by a function-local static and shared by
// every session; a static lives until the end of the program, so it outlives every session built
// on it.
Ort::Env& env() {
    static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "sonaris");
    return e;
}

// Builds the name, element type and shape of one input or output; a value that is not a tensor
// keeps only its name, with the default element type and an empty shape.
ValueInfo info_of(const std::string& name, const Ort::TypeInfo& ti) {
    ValueInfo v;
    v.name = name;
    if (ti.GetONNXType() == ONNX_TYPE_TENSOR) {
        auto t = ti.GetTensorTypeAndShapeInfo();
        v.elem_type = static_cast<int>(t.GetElementType());
        v.shape = t.GetShape();
        // Symbolic or unknown dimensions come back negative; all of them are folded to -1, so
        // callers test for one value.
        for (auto& d : v.shape)
            if (d < 0) d = -1;
    }
    return v;
}

// ONNX Runtime's own wording of an error: "[ONNXRuntimeError] : <code> : <NAME> : <what>".
std::string runtime_error_text(const Ort::Exception& e) {
    // Indexed by the numeric error code; the table holds 12 names, so a code outside 0..11 prints
    // as UNKNOWN.
    static const char* const names[] = {"OK",           "FAIL",            "INVALID_ARGUMENT", "NO_SUCHFILE",
                                        "NO_MODEL",     "ENGINE_ERROR",    "RUNTIME_EXCEPTION", "INVALID_PROTOBUF",
                                        "MODEL_LOADED", "NOT_IMPLEMENTED", "INVALID_GRAPH",    "EP_FAIL"};
    const int code = static_cast<int>(e.GetOrtErrorCode());
    const char* name = code >= 0 && code < 12 ? names[code] : "UNKNOWN";
    return "[ONNXRuntimeError] : " + std::to_string(code) + " : " + name + " : " + e.what();
}

}  // namespace

struct OnnxSession::Impl {
    std::filesystem::path file;
    std::unique_ptr<Ort::Session> session;
    std::vector<ValueInfo> inputs, outputs;
    std::string provider = "CPUExecutionProvider";
    // Index into inputs of the input that run() feeds; it stays 0 unless an input is named
    // "input".
    std::size_t input_index = 0;

    [[noreturn]] void error(const std::string& why) const {
        throw ModelFileError("ONNX model " + file.string() + ": " + why);
    }
};

// An Ort exception while listing the providers is taken as "no CUDA" and is not passed on.
bool OnnxSession::cuda_available() {
    try {
        auto p = Ort::GetAvailableProviders();
        return std::find(p.begin(), p.end(), "CUDAExecutionProvider") != p.end();
    } catch (const Ort::Exception&) {
        return false;
    }
}

OnnxSession::OnnxSession(const std::filesystem::path& file, const SessionOptions& options)
    : d_(std::make_unique<Impl>()) {
    d_->file = file;
    std::error_code ec;
    // Tested before ONNX Runtime is involved, so a missing file raises the missing-file error and
    // not a load failure wrapped in ONNX Runtime text.
    if (!std::filesystem::exists(file, ec)) throw_model_file_missing(file);
    try {
        Ort::SessionOptions so;
        if (options.threads > 0) so.SetIntraOpNumThreads(options.threads);
        so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        // ONNX Runtime's CPU arena grows in powers of two and never shrinks: with a
        // released-size model it held about 1.9 GB. Plain allocations keep the peak at
        // what the graph needs.
        so.DisableCpuMemArena();
        // CUDA is appended only when the installed runtime lists it; otherwise provider keeps its
        // CPU default and the session still loads.
        if (options.use_cuda && cuda_available()) {
            OrtCUDAProviderOptions cuda{};
            cuda.device_id = options.cuda_device;
            so.AppendExecutionProvider_CUDA(cuda);
            d_->provider = "CUDAExecutionProvider";
        }
        d_->session = std::make_unique<Ort::Session>(env(), file.c_str(), so);
        Ort::AllocatorWithDefaultOptions alloc;
        for (std::size_t k = 0; k < d_->session->GetInputCount(); ++k) {
            std::string name = d_->session->GetInputNameAllocated(k, alloc).get();
            d_->inputs.push_back(info_of(name, d_->session->GetInputTypeInfo(k)));
            if (name == "input") d_->input_index = k;
        }
        for (std::size_t k = 0; k < d_->session->GetOutputCount(); ++k) {
            std::string name = d_->session->GetOutputNameAllocated(k, alloc).get();
            d_->outputs.push_back(info_of(name, d_->session->GetOutputTypeInfo(k)));
        }
    } catch (const Ort::Exception& e) {
        // Any ONNX Runtime failure during loading or introspection becomes a ModelFileError
        // prefixed with the model path.
        d_->error(runtime_error_text(e));
    }
    // run() relies on these checks: it indexes inputs at input_index and outputs at 0 without
    // testing for emptiness.
    if (d_->inputs.empty() || d_->outputs.empty()) d_->error("has no input or no output");
    if (d_->inputs.size() > 1) d_->error("has more than one input");
}

OnnxSession::~OnnxSession() = default;

const std::vector<ValueInfo>& OnnxSession::inputs() const { return d_->inputs; }
const std::vector<ValueInfo>& OnnxSession::outputs() const { return d_->outputs; }
const std::string& OnnxSession::provider() const { return d_->provider; }

at::Tensor OnnxSession::run(const at::Tensor& input) {
    // The tensor is copied to CPU float and made contiguous only when needed, because the Ort
    // value below wraps x's buffer without copying; x stays in scope until Run has returned.
    at::Tensor x = input.to(at::kCPU, at::kFloat).contiguous();
    std::vector<std::int64_t> shape = x.sizes().vec();
    try {
        // Only describes CPU memory for the wrapper; the buffer itself belongs to x.
        Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.data_ptr<float>(), static_cast<std::size_t>(x.numel()),
                                                        shape.data(), shape.size());
        const char* in_name = d_->inputs[d_->input_index].name.c_str();
        const char* out_name = d_->outputs[0].name.c_str();
        // Only the first declared output is fetched, with the one input bound by name.
        auto out = d_->session->Run(Ort::RunOptions{nullptr}, &in_name, &in, 1, &out_name, 1);
        auto info = out.at(0).GetTensorTypeAndShapeInfo();
        // Any other element type would make the memcpy below misread the buffer, so it is refused.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) d_->error("output is not a float tensor");
        // The result is copied into a fresh tensor so it no longer depends on the Ort value, which
        // is freed when out leaves scope.
        at::Tensor y = at::empty(info.GetShape(), at::kFloat);
        std::memcpy(y.data_ptr<float>(), out[0].GetTensorData<float>(), sizeof(float) * y.numel());
        return y;
    } catch (const Ort::Exception& e) {
        d_->error(runtime_error_text(e));
    }
}

}  // namespace snx::onnx
