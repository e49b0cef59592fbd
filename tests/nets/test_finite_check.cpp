// The output guard: non-finite network output is an error naming the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "core/errors.h"
#include "nets/finite_check.h"
#include "nets/onnx_graph.h"

using snx::nets::check_finite;

namespace {

// The ModelFileError text of the check, or "" when it passes.
std::string error_of(const at::Tensor& t) {
    try {
        check_finite(t, "Test-Model");
    } catch (const snx::ModelFileError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(CheckFinite, RejectsNaNAndInfinityInAnyFloatingType) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Writes v at a flat index through view(-1), so on shape {2, 1000} index 1234 lands at row 1,
    // column 234; view(-1) needs a contiguous tensor, which is why the strided case is transposed
    // only after writing.
    auto with = [](at::Tensor t, std::int64_t at_index, double v) {
        t.view(-1)[at_index] = v;
        return t;
    };
    struct Case {
        const char* what;
        at::Tensor t;
        const char* message;  // "" when the tensor must pass
    };
    // The double case must pass although summing it overflows: 4 × 1e308 exceeds the largest
    // double, about 1.8e308. In the strided case, flat index 13 of a 4×4 is row 3, column 1, and
    // .t() makes the checked tensor non-contiguous.
    const std::vector<Case> cases = {
        {"finite float", at::randn({2, 4, 64, 32}), ""},
        {"large float values", at::full({1000}, 3e38f), ""},
        {"large double values whose sum overflows", at::full({4}, 1e308, at::kDouble), ""},
        {"integers", at::arange(10), ""},
        {"empty", at::empty({0}), ""},
        {"one NaN", with(at::zeros({2, 1000}), 1234, nan), "(1 NaN and 0 infinite of 2000 output values)"},
        {"+inf", with(at::zeros({10}), 3, inf), "(0 NaN and 1 infinite of 10"},
        {"-inf and NaN", with(with(at::zeros({10}), 3, -inf), 4, nan), "(1 NaN and 1 infinite of 10"},
        {"all NaN", at::full({8}, nan), "(8 NaN and 0 infinite"},
        {"half", with(at::zeros({16}, at::kHalf), 0, nan), "(1 NaN"},
        {"double", with(at::zeros({16}, at::kDouble), 15, inf), "(0 NaN and 1 infinite"},
        {"complex spectrum", at::view_as_complex(with(at::zeros({4, 2}), 5, nan)), "(1 NaN"},
        {"strided view", with(at::zeros({4, 4}), 13, nan).t(), "(1 NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string e = error_of(c.t);
        // An empty expected message means the tensor must pass; otherwise the model-name phrase
        // and the count fragment are each matched as substrings, so the rest of the message may
        // vary.
        if (std::string(c.message).empty()) {
            EXPECT_EQ(e, "");
        } else {
            EXPECT_NE(e.find("model Test-Model produced invalid values"), std::string::npos) << e;
            EXPECT_NE(e.find(c.message), std::string::npos) << e;
        }
    }
}

TEST(CheckFinite, CatchesWhatANetworkMakesOfANaNInput) {
    // ext_ok.onnx adds fixed weights to its input: one NaN in, one NaN out.
    snx::onnx::OnnxGraph g(std::filesystem::path(SONARIS_FIXTURES) / "onnx" / "external" / "ext_ok.onnx");
    // The all-zero input must come out finite first, so the later throw can only come from the NaN
    // written into element 7.
    at::Tensor x = at::zeros({16});
    EXPECT_NO_THROW(check_finite(g.run(x), "ext_ok"));
    x[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(check_finite(g.run(x), "ext_ok"), snx::ModelFileError);
}
