#include "nets/finite_check.h"

#include <cmath>

#include <ATen/ATen.h>

#include "core/errors.h"

namespace snx::nets {

void check_finite(const at::Tensor& output, const std::string& model_name) {
    if (!output.defined() || output.numel() == 0) return;
    const at::ScalarType st = output.scalar_type();
    if (!at::isFloatingType(st) && !at::isComplexType(st)) return;
    const at::Tensor x = output.is_complex() ? at::view_as_real(output) : output;
    bool finite = false;
    if (x.scalar_type() == at::kDouble) {
        finite = at::isfinite(x).all().item<bool>();
    } else {
        // A sum in double is finite exactly when every element is: NaN and infinities
        // carry through it, and values of narrower types cannot add up to its range's end.
        finite = std::isfinite(x.sum(at::kDouble).item<double>());
    }
    if (finite) return;
    const std::int64_t nans = x.isnan().sum().item<std::int64_t>();
    const std::int64_t infs = x.isinf().sum().item<std::int64_t>();
    throw ModelFileError("model " + model_name + " produced invalid values (" + std::to_string(nans) +
                         " NaN and " + std::to_string(infs) + " infinite of " + std::to_string(x.numel()) +
                         " output values); its weight file may be damaged");
}

}  // namespace snx::nets
