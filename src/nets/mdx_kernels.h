#pragma once
// CPU kernels of the MDX-Net layers that ATen runs slowly or in several passes: a
// row-major float matrix product on oneDNN's GEMM when the process has it, and the
// normalisation + activation pairs fused into one pass over channels-last memory.
//
// Channels-last memory of B x C x H x W is, per batch item, an (H*W) x C matrix:
// "rows" below are pixels and the channels are contiguous.

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

namespace snx::nets::detail {

// C = A * B (+ C when accumulate), all row-major, A m x k (row stride lda), B k x n
// (ldb), C m x n (ldc). Uses oneDNN's sgemm when the process has loaded it (Debian's
// libtorch does), else ATen's matrix product.
void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate = false);

// rows (r x k) times w (k x n) plus an optional bias of n values: a new r x n matrix,
// through sgemm() for contiguous CPU floats, else ATen's product.
at::Tensor matmul_rows(const at::Tensor& rows, const at::Tensor& w, const at::Tensor& bias);

// True when sgemm() runs on oneDNN.
bool sgemm_uses_onednn();

// Per-channel sums and sums of squares of a rows x channels matrix, added to
// sum[channels] and sumsq[channels].
void channel_moments(const float* x, std::int64_t rows, std::int64_t channels, double* sum,
                     double* sumsq);

// y[r][c] = act(x[r][c] * scale[c] + shift[c]); x and y may be the same memory. A null
// scale means 1, a null shift 0. `act` none leaves the affine map alone.
enum class FusedAct { none, relu, gelu, elu };
void affine_act(const float* x, float* y, std::int64_t rows, std::int64_t channels,
                const float* scale, const float* shift, FusedAct act, float alpha);

// The same on the calling thread only, with an optional element-wise factor:
// y[r][c] = act(x[r][c] * scale[c] + shift[c]) * mul[r][c] (mul null: no factor). Scale
// and shift must be given.
void affine_act_rows(const float* x, float* y, const float* mul, std::int64_t rows,
                     std::int64_t channels, const float* scale, const float* shift, FusedAct act,
                     float alpha);

// ---- lower-precision arithmetic ---------------------------------------------------------
// When on, the networks' matrix products and convolutions take bfloat16 operands and sum in
// float (about 3 significant digits per product instead of 7, two to three times the speed
// where the processor multiplies bfloat16 itself). Off by default; process-wide.

// Whether this processor multiplies bfloat16 in hardware (AVX-512 BF16) and the matrix
// product library offers it (never with SNX_CPU_NO_BF16 set in the environment).
bool fast_precision_supported();
// Turns the lower precision on or off; returns whether it is on afterwards (false when asked
// for on a processor without it: the float path stays).
bool set_fast_precision(bool on);
bool fast_precision();
// For tests: pretend the processor has (true) or lacks (false) the feature; nullopt: detect.
void override_fast_precision_support(std::optional<bool> has);

// Keeps the arithmetic of its lifetime in float whatever the setting, which it restores at
// its end: for networks that lose too much in bfloat16 and gain nothing from it.
class FloatPrecisionScope {
public:
    FloatPrecisionScope();
    ~FloatPrecisionScope();
    FloatPrecisionScope(const FloatPrecisionScope&) = delete;
    FloatPrecisionScope& operator=(const FloatPrecisionScope&) = delete;

private:
    bool was_;
};

// at::conv1d / conv2d / conv_transpose / linear / matmul, in bfloat16 with a float result when
// the lower precision is on (CPU float inputs only), else the float operation itself.
at::Tensor conv1d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride = 1,
                  at::IntArrayRef pad = 0, at::IntArrayRef dilation = 1, std::int64_t groups = 1);
at::Tensor conv2d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride = 1,
                  at::IntArrayRef pad = 0, at::IntArrayRef dilation = 1, std::int64_t groups = 1);
at::Tensor conv_transpose1d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride);
at::Tensor conv_transpose2d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride);
at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b);
at::Tensor matmul(const at::Tensor& a, const at::Tensor& b);

// x[i] = act(x[i]) for n values.
void activate(float* x, std::int64_t n, FusedAct act, float alpha);

}  // namespace snx::nets::detail
