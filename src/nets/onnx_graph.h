#pragma once
// Evaluates an ONNX model's graph with libtorch operations.
//
// Released MDX-Net models are ONNX files whose input has a fixed frame count. This
// evaluator runs the same graph with another frame count (or batch size) and on any
// libtorch device. Shape constants that the exporter baked in for the file's own frame
// count (reshape targets, slice ends, expand shapes) are recomputed for the actual input:
// on the first run with a changed shape the graph is evaluated once at its declared
// shape, and each baked constant is then re-derived from the tensor whose shape it
// copied (or, failing that, from how the reshape regroups its input's axes).
//
// Thread safety: a graph object may be used by one thread at a time; separate objects
// are independent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

namespace snx::onnx {

// A graph input or output as declared in the file. Dimensions without a fixed value
// (symbolic or missing) are -1.
struct ValueInfo {
    std::string name;
    std::vector<std::int64_t> shape;
    int elem_type = 0;  // ONNX TensorProto data type (1 = float)
};

// A missing ONNX model file. The message is worded the way ONNX Runtime words it
// ("[ONNXRuntimeError] : 3 : NO_SUCHFILE : ..."), whichever of the two engines was
// asked, so that the failure dialog names the missing MDX-Net model.
[[noreturn]] void throw_model_file_missing(const std::filesystem::path& file);

class OnnxGraph {
public:
    // Reads and checks the model file. Throws FileMissingError when the file does not
    // exist and ModelFileError when it cannot be parsed, uses an operator we do not
    // evaluate (the message names every such operator and a node using it) or an
    // unsupported opset domain, or when a tensor's external data is missing, shorter than
    // declared or outside the model's folder (after resolving symbolic links).
    explicit OnnxGraph(const std::filesystem::path& file, c10::Device device = c10::kCPU);
    ~OnnxGraph();
    OnnxGraph(const OnnxGraph&) = delete;
    OnnxGraph& operator=(const OnnxGraph&) = delete;

    // Moves the weights to another device; later runs compute there.
    void to(c10::Device device);
    c10::Device device() const;

    const std::vector<ValueInfo>& inputs() const;
    const std::vector<ValueInfo>& outputs() const;
    // Version of the default ("ai.onnx") operator set the file was exported with.
    std::int64_t opset() const;
    // Distinct operator types in the graph, sorted.
    std::vector<std::string> operators() const;
    const std::filesystem::path& file() const;

    // Runs the graph: one tensor per graph input, in declaration order. Inputs are
    // moved to the graph's device. Returns the graph outputs in declaration order.
    // Throws ModelFileError naming the node when an operation fails (for example an
    // input whose shape does not fit the weights).
    std::vector<at::Tensor> run(const std::vector<at::Tensor>& inputs);
    // Single input, first output.
    at::Tensor run(const at::Tensor& input);

    // Every operator type the evaluator knows, sorted.
    static std::vector<std::string> supported_operators();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace snx::onnx
