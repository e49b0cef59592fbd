#pragma once
// ONNX Runtime session for a model file with one spectrogram input and output.
//
// Runs on the CPU execution provider, or on the CUDA provider when asked for and the
// installed ONNX Runtime has it. Thread safety: run() may be called from one thread at a
// time per session.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nets/onnx_graph.h"

namespace snx::onnx {

struct SessionOptions {
    int threads = 0;          // intra-op threads; 0 = physical cores as ONNX Runtime sees them
    bool use_cuda = false;    // CUDA execution provider (falls back to CPU when absent)
    int cuda_device = 0;
};

class OnnxSession {
public:
    // Loads the model. Throws FileMissingError when the file does not exist and
    // ModelFileError (with ONNX Runtime's message) when it cannot be loaded.
    explicit OnnxSession(const std::filesystem::path& file, const SessionOptions& options = {});
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;

    const std::vector<ValueInfo>& inputs() const;
    const std::vector<ValueInfo>& outputs() const;
    // "CUDAExecutionProvider" or "CPUExecutionProvider".
    const std::string& provider() const;

    // Feeds a float tensor to the input named "input" (the first input when none has
    // that name) and returns the first output as a CPU float tensor. Throws
    // ModelFileError when ONNX Runtime rejects the input (for example a frequency size
    // that does not fit the model).
    at::Tensor run(const at::Tensor& input);

    // Whether the installed ONNX Runtime offers the CUDA execution provider.
    static bool cuda_available();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace snx::onnx
