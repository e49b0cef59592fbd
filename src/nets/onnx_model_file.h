#pragma once
// Reading ONNX model files for the graph interpreter: the model message and the tensors
// it holds, including tensors kept in side files beside the model ("external data").
//
// Hostile files: every size a file declares is checked against the bytes really there
// before memory is taken for it. External data must lie inside the model's folder once
// symbolic links are resolved, must be a regular file, and the tensors that use one side
// file may together claim no more bytes than it holds (so that a small model cannot
// read one region of a side file into memory again and again).
//
// Internal to the interpreter. Only the core tensor headers are used here, so that the
// fuzz target can build this file with clang.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "onnx.pb.h"

namespace snx::onnx::detail {

namespace pb = ::sonaris::onnx;

// The element type that tensors of ONNX data type `onnx_type` get here (unsigned types
// widen to the next signed one). Throws ModelFileError for types we do not handle.
at::ScalarType dtype_of(int onnx_type);

// Reads and parses a model file: a regular file that protobuf can hold (under 2 GiB).
// Throws ModelFileError; the message does not repeat the file name.
void read_model(const std::filesystem::path& file, pb::ModelProto& out);

// Side files of one model. Keeps what each side file has handed out so far.
class ExternalData {
public:
    // `model_dir` is the folder of the model file ("" for the current folder).
    explicit ExternalData(std::filesystem::path model_dir);

    // Checks the external-data record of tensor `tp` (location, offset, length) against
    // the side file, then reads its `nbytes` bytes into a new CPU tensor of `sizes`.
    at::Tensor read(const pb::TensorProto& tp, const std::vector<std::int64_t>& sizes, at::ScalarType st,
                    std::uint64_t nbytes);

private:
    std::filesystem::path dir_;      // as given
    std::filesystem::path real_dir_;  // resolved; empty until first needed
    std::map<std::filesystem::path, std::uint64_t> claimed_;  // resolved side file -> bytes
};

// The tensor a TensorProto describes (raw bytes, typed fields or external data).
// Throws ModelFileError naming the tensor.
at::Tensor tensor_from_proto(const pb::TensorProto& tp, ExternalData& external);

}  // namespace snx::onnx::detail
