#pragma once
// Pieces of the lower-precision arithmetic (see set_fast_precision in mdx_kernels.h): the
// bfloat16 copies of a network's weights, made once, and the conversion of activations.
//
// Weights. A network registers its prepared tensors once loaded (LowPrecisionWeights). In
// the lower precision a product or convolution whose operand lies inside a registered
// tensor uses that tensor's bfloat16 copy, made on the first such use and kept until the
// network releases its weights (destroyed, reloaded or moved to another device), instead
// of converting the weight on every call. The registry holds a reference to each tensor, so
// its memory cannot be reused by anything else while registered.
//
// Activations are centred before they are rounded: each column of an activation matrix
// (a channel, or a channel at one kernel tap) loses its mean, and the product of the means
// with the float weights is added back in float. Rounding to bfloat16 keeps about 3
// significant digits of each value; an activation whose channels sit on a large common
// offset (all positive magnitudes, the shifts of folded batch norms) would otherwise lose
// its variation, which is what the next layers use, to the rounding of the offset.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx::nets::detail {

// The registrations of one network; movable with the network, released when destroyed.
class LowPrecisionWeights {
public:
    LowPrecisionWeights() = default;
    ~LowPrecisionWeights();
    LowPrecisionWeights(LowPrecisionWeights&& other) noexcept;
    LowPrecisionWeights& operator=(LowPrecisionWeights&& other) noexcept;
    LowPrecisionWeights(const LowPrecisionWeights&) = delete;
    LowPrecisionWeights& operator=(const LowPrecisionWeights&) = delete;

    // Replaces the registrations by these tensors (dense float tensors on the CPU; others,
    // and tensors overlapping one already registered, are left out).
    void assign(const std::vector<at::Tensor>& weights);
    // Drops the registrations and the bfloat16 copies made for them.
    void release();
    // Bytes of the bfloat16 copies made so far.
    std::int64_t converted_bytes() const;

private:
    std::uint64_t id_ = 0;
};

// The bfloat16 counterpart of a float matrix of `rows` x `cols` (row stride ld) lying inside
// a registered weight, at the same offset and strides; null when it lies in none. Makes the
// copy of the whole tensor on first use (thread safe).
const std::uint16_t* bf16_weight(const float* p, std::int64_t rows, std::int64_t cols, std::int64_t ld);
// The same for a tensor (a registered weight or a view inside one): a bfloat16 view with
// its sizes and strides, or an undefined tensor.
at::Tensor bf16_weight(const at::Tensor& w);

// Bytes of every bfloat16 copy made so far (all networks).
std::int64_t bf16_weight_bytes();

// out (m x k, row stride k) = bf16(a - mean), mean[j] the mean of column j of a (m x k, row
// stride lda), computed here; in parallel for large matrices.
void centre_to_bf16(const float* a, std::int64_t m, std::int64_t k, std::int64_t lda, std::uint16_t* out,
                    float* mean);
// out = bf16(a) for m x k values of row stride lda, written with row stride k.
void to_bf16(const float* a, std::int64_t m, std::int64_t k, std::int64_t lda, std::uint16_t* out);

// Whether the matrix product library offers gemm_bf16.
bool gemm_bf16_available();
// C (m x n, row stride ldc) = A B (+ C when accumulate), A and B bfloat16 row-major, sums
// and C in float; with trans_b, B is given as its transpose (n x k, row stride ldb). Needs
// gemm_bf16_available().
void gemm_bf16(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint16_t* a, std::int64_t lda,
               const std::uint16_t* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate,
               bool trans_b = false);

// row[j] += sum_i mean[i] * b[i][j] for b k x n (row stride ldb), in double: the share of
// the column means that centre_to_bf16 took out of a product's left operand.
void add_mean_product(const float* mean, const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb,
                      double* row);
// c[i][j] += row[j] for m rows (row stride ldc).
void add_row(float* c, std::int64_t m, std::int64_t n, std::int64_t ldc, const float* row);

}  // namespace snx::nets::detail
