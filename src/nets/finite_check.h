#pragma once
// Guards against networks that compute garbage: damaged or mis-read weights (NaN or
// infinite values) make every output element NaN, which later stages would silently
// turn into silence. A run must fail instead, naming the model.

#include <string>

#include <ATen/core/Tensor.h>

namespace snx::nets {

// Throws ModelFileError naming `model_name` when `output` (any device, any floating
// type) holds a NaN or an infinity; integer and boolean tensors always pass. Costs one
// reduction over the tensor, no copy, when everything is finite.
void check_finite(const at::Tensor& output, const std::string& model_name);

}  // namespace snx::nets
