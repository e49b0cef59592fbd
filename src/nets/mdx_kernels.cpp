/*
 * Implements the CPU kernels declared in mdx_kernels.h: a row-major float product, fused
 * per-channel affine maps with an activation, per-channel sums, and wrappers of ATen's
 * convolutions and products. sgemm picks one of three routes on each call: the bfloat16 product
 * when the process-wide lower precision is on, oneDNN's sgemm when the running process exports it,
 * else ATen's product on views of the caller's memory. The lower precision lives in g_fast,
 * changed only through set_fast_precision, FloatPrecisionScope and
 * override_fast_precision_support, and read by every wrapper through use_fast. The element-wise
 * kernels are templates on the activation, so each loop body is branch-free and vectorisable, and
 * a switch picks the instance at run time.
 */
#include "nets/mdx_kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <vector>

#if defined(__linux__) || defined(__APPLE__)
#include <dlfcn.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include "nets/low_precision.h"

namespace snx::nets::detail {

// Loops below are written so that the compiler vectorises them; on x86-64 Linux they are
// also built for AVX2 + FMA and picked at load time.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define SNX_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define SNX_VECTOR_CLONES
#endif

namespace {

// ---- matrix product ------------------------------------------------------------------

// oneDNN's C entry point (row-major since oneDNN 1.0).
using DnnlSgemm = int (*)(char transa, char transb, std::int64_t m, std::int64_t n,
                          std::int64_t k, float alpha, const float* a, std::int64_t lda,
                          const float* b, std::int64_t ldb, float beta, float* c,
                          std::int64_t ldc);

// Looks the symbol up among the objects already loaded into the process (RTLD_DEFAULT); the result
// is null when none exports it, and on other platforms.
DnnlSgemm find_dnnl_sgemm() {
#if defined(__linux__) || defined(__APPLE__)
    // libtorch links oneDNN as a shared library in Debian's build; its GEMM has AVX-512
    // kernels where the system BLAS may pick older ones.
    return reinterpret_cast<DnnlSgemm>(dlsym(RTLD_DEFAULT, "dnnl_sgemm"));
#else
    return nullptr;
#endif
}

// The lookup runs once, in the thread-safe initialisation of the local static; later calls return
// the stored pointer.
DnnlSgemm dnnl_sgemm_fn() {
    static const DnnlSgemm fn = find_dnnl_sgemm();
    return fn;
}

// ---- lower precision -----------------------------------------------------------------

bool cpu_has_bf16() {
#if defined(__x86_64__) && defined(__GNUC__)
    // CPUID leaf 7, sub-leaf 1, EAX bit 5: AVX512_BF16 (only meaningful with AVX-512 itself,
    // which also tells that the system saves the wide registers).
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7 must exist before it is queried; on an older processor __cpuid_count would return
    // unrelated values.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    return (eax & (1u << 5)) != 0;
#else
    return false;
#endif
}

// Checked before detection on every call of fast_precision_supported, so a test can switch the
// answer back and forth.
std::atomic<int> g_support_override{-1};  // -1 detect, 0 lacks, 1 has
std::atomic<bool> g_fast{false};

// Only CPU float inputs take the lower precision; every other tensor goes to the plain ATen
// operation.
bool use_fast(const at::Tensor& x) {
    return g_fast.load(std::memory_order_relaxed) && x.device().is_cpu() && x.scalar_type() == at::kFloat;
}

// An undefined tensor (an absent bias) passes through unchanged, so the wrappers can hand b
// straight to ATen.
at::Tensor bf16(const at::Tensor& t) { return t.defined() ? t.to(at::kBFloat16) : t; }

// A weight in bfloat16: the network's copy when it registered one, else converted here.
at::Tensor bf16_w(const at::Tensor& w) {
    // An undefined result means w lies in no registered weight; the conversion is then made on
    // every call.
    at::Tensor kept = bf16_weight(w);
    return kept.defined() ? kept : bf16(w);
}

// ---- activations ---------------------------------------------------------------------

// e^x for x <= 0 (inputs below -87 give about 1e-38), relative error ~2e-7. Plain
// arithmetic so that loops calling it vectorise.
inline float exp_neg(float x) {
    // The clamp keeps the exponent field positive: at -87, fn is -126 and the biased exponent 1,
    // the smallest normal float; lower inputs would shift a negative value into the bits.
    x = x < -87.0f ? -87.0f : x;
    constexpr float kLog2e = 1.44269504088896341f;
    constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    // fn is x * log2(e) rounded to the nearest integer, e.g. x = -1 gives -1.4427, then fn = -1.
    const float fn = (x * kLog2e + kRound) - kRound;
    const float r = (x - fn * 0.693359375f) + fn * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    // The polynomial gives e^r for the small remainder r, and the result is e^r times 2^fn.
    const float e = p * r * r + r + 1.0f;
    // Builds 2^fn from its IEEE exponent bits: fn = -1 gives 126 << 23, the float 0.5.
    const std::int32_t bits = (static_cast<std::int32_t>(fn) + 127) << 23;
    return e * std::bit_cast<float>(bits);
}

// erf as an odd rational function on [-4, 4] (beyond, erf rounds to +-1 in float):
// absolute error below 5e-7, no exponential and one division.
inline float erf_fast(float x) {
    // Clamping beforehand keeps the rational function inside the range it was fitted on.
    x = x < -4.0f ? -4.0f : x;
    x = x > 4.0f ? 4.0f : x;
    const float x2 = x * x;
    float p = -2.72614225801306e-10f;
    p = p * x2 + 2.77068142495902e-08f;
    p = p * x2 - 2.10102402082508e-06f;
    p = p * x2 - 5.69250639462346e-05f;
    p = p * x2 - 7.34990630326855e-04f;
    p = p * x2 - 2.95459980854025e-03f;
    p = p * x2 - 1.60960333262415e-02f;
    float q = -1.45660718464996e-05f;
    q = q * x2 - 2.13374055278905e-04f;
    q = q * x2 - 1.68282697438203e-03f;
    q = q * x2 - 7.37332916720468e-03f;
    q = q * x2 - 1.42647390514189e-02f;
    return x * p / q;
}

// Selected at compile time, so each instance of the loops below holds only one activation.
template <FusedAct A>
inline float act_one(float v, float alpha) {
    // Both sides of each choice are computed first, so that the choice is a blend.
    if constexpr (A == FusedAct::relu) {
        return v > 0.0f ? v : 0.0f;
    } else if constexpr (A == FusedAct::gelu) {
        return 0.5f * v * (1.0f + erf_fast(v * 0.70710678118654752f));
    } else if constexpr (A == FusedAct::elu) {
        // neg is clamped to <= 0 because exp_neg is only valid there; for v = 2, neg is 0, e is
        // alpha * (1 - 1) = 0 and the blend returns v.
        const float neg = v < 0.0f ? v : 0.0f;
        const float e = alpha * (exp_neg(neg) - 1.0f);
        return v > 0.0f ? v : e;
    } else {
        return v;
    }
}

// y carries no __restrict because x and y may be the same memory.
template <FusedAct A>
SNX_VECTOR_CLONES void affine_rows(const float* __restrict x, float* y, std::int64_t rows,
                                   std::int64_t ch, const float* __restrict scale,
                                   const float* __restrict shift, float alpha) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* __restrict xr = x + r * ch;
        float* yr = y + r * ch;
        for (std::int64_t c = 0; c < ch; ++c) yr[c] = act_one<A>(xr[c] * scale[c] + shift[c], alpha);
    }
}

template <FusedAct A>
SNX_VECTOR_CLONES void affine_mul_rows(const float* __restrict x, float* __restrict y,
                                       const float* __restrict mul, std::int64_t rows,
                                       std::int64_t ch, const float* __restrict scale,
                                       const float* __restrict shift, float alpha) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* __restrict xr = x + r * ch;
        const float* __restrict mr = mul + r * ch;
        float* __restrict yr = y + r * ch;
        for (std::int64_t c = 0; c < ch; ++c)
            yr[c] = act_one<A>(xr[c] * scale[c] + shift[c], alpha) * mr[c];
    }
}

// Runs in place on n consecutive values.
template <FusedAct A>
SNX_VECTOR_CLONES void activate_span(float* __restrict x, std::int64_t n, float alpha) {
    for (std::int64_t i = 0; i < n; ++i) x[i] = act_one<A>(x[i], alpha);
}

// Float sums over a few rows (short enough to stay exact to ~1e-6), kept in doubles.
SNX_VECTOR_CLONES void moments_rows(const float* __restrict x, std::int64_t rows, std::int64_t ch,
                                    float* __restrict s, float* __restrict q) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* __restrict xr = x + r * ch;
        for (std::int64_t c = 0; c < ch; ++c) {
            s[c] += xr[c];
            q[c] += xr[c] * xr[c];
        }
    }
}

}  // namespace

// Reflects only whether the symbol was found; the bfloat16 route in sgemm takes precedence
// whenever the lower precision is on.
bool sgemm_uses_onednn() { return dnnl_sgemm_fn() != nullptr; }

bool fast_precision_supported() {
    const int o = g_support_override.load();
    if (o >= 0) return o == 1;
    // SNX_CPU_NO_BF16 set: behave as on a processor without it (comparisons, tests)
    static const bool has = cpu_has_bf16() && gemm_bf16_available() && !std::getenv("SNX_CPU_NO_BF16");
    return has;
}

bool set_fast_precision(bool on) {
    // Asking for on where unsupported stores false, so g_fast is only set on a supported processor
    // or under an override.
    const bool now = on && fast_precision_supported();
    g_fast.store(now);
    return now;
}

bool fast_precision() { return g_fast.load(std::memory_order_relaxed); }

// Turns the lower precision off at once and remembers whether it was on; a nested scope sees false
// and restores nothing, so only the outermost one turns it back on.
FloatPrecisionScope::FloatPrecisionScope() : was_(g_fast.exchange(false)) {}

FloatPrecisionScope::~FloatPrecisionScope() {
    if (was_) g_fast.store(true);
}

void override_fast_precision_support(std::optional<bool> has) {
    g_support_override.store(has ? (*has ? 1 : 0) : -1);
    // Only turns the lower precision off when the pretended support is gone; it never turns it on.
    if (!fast_precision_supported()) g_fast.store(false);
}

at::Tensor conv1d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride,
                  at::IntArrayRef pad, at::IntArrayRef dilation, std::int64_t groups) {
    if (!use_fast(x)) return at::conv1d(x, w, b, stride, pad, dilation, groups);
    // The bfloat16 result is converted back so that callers always receive float.
    return at::conv1d(bf16(x), bf16_w(w), bf16(b), stride, pad, dilation, groups).to(at::kFloat);
}

at::Tensor conv2d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride,
                  at::IntArrayRef pad, at::IntArrayRef dilation, std::int64_t groups) {
    if (!use_fast(x)) return at::conv2d(x, w, b, stride, pad, dilation, groups);
    return at::conv2d(bf16(x), bf16_w(w), bf16(b), stride, pad, dilation, groups).to(at::kFloat);
}

namespace {

// libtorch refuses every bfloat16 transposed convolution on the CPU (it checks the weight
// as a forward convolution's), so the fast route builds one from a product and an
// overlap-add: each input position times the weight gives the kernel-sized block of output
// it adds to. x: batch x in x H x W, w: in x out x kH x kW, no padding, groups or dilation.
at::Tensor fast_conv_transpose(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b,
                               std::int64_t stride_h, std::int64_t stride_w) {
    // The weight is in x out x kH x kW, so the product of its transposed reshape (rows x in) with
    // each item's input (in x H*W) gives, per pixel, the out*kH*kW values it spreads onto the
    // output.
    const std::int64_t batch = x.size(0), in = x.size(1), h = x.size(2), wd = x.size(3);
    const std::int64_t out = w.size(1), kh = w.size(2), kw = w.size(3);
    const std::int64_t rows = out * kh * kw, cols = h * wd;
    const at::Tensor wt = w.reshape({in, rows}).t().contiguous();
    const at::Tensor xc = x.contiguous();
    at::Tensor blocks = at::empty({batch, rows, cols}, x.options());
    // Each batch item is one sgemm, which itself takes the bfloat16 route when the lower precision
    // is on.
    for (std::int64_t i = 0; i < batch; ++i)
        sgemm(rows, cols, in, wt.data_ptr<float>(), in, xc.data_ptr<float>() + i * in * cols, cols,
              blocks.data_ptr<float>() + i * rows * cols, cols, false);
    // col2im sums the overlapping blocks; the output size is (h - 1) * stride + kernel, e.g. h =
    // 3, stride 2, kh = 4 gives 8 rows.
    at::Tensor y = at::col2im(blocks, {(h - 1) * stride_h + kh, (wd - 1) * stride_w + kw}, {kh, kw}, {1, 1},
                              {0, 0}, {stride_h, stride_w});
    // The bias, one value per output channel, is broadcast over batch and pixels.
    if (b.defined()) y.add_(b.view({1, -1, 1, 1}));
    return y;
}

}  // namespace

at::Tensor conv_transpose1d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride) {
    // Only one group with no padding or dilation fits the product above; a size mismatch of x's
    // channels with w's first dimension or other ranks fall back to ATen, which also refuses
    // bfloat16 here and so stays in float.
    if (!use_fast(x) || x.dim() != 3 || w.dim() != 3 || stride.size() != 1 || x.size(1) != w.size(0))
        return at::conv_transpose1d(x, w, b, stride);
    // A 1-d transposed convolution is the 2-d one with height 1, height stride 1 and kernel height
    // 1.
    return fast_conv_transpose(x.unsqueeze(2), w.unsqueeze(2), b, 1, stride[0]).squeeze(2);
}

at::Tensor conv_transpose2d(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, at::IntArrayRef stride) {
    if (!use_fast(x) || x.dim() != 4 || w.dim() != 4 || stride.size() != 2 || x.size(1) != w.size(0))
        return at::conv_transpose2d(x, w, b, stride);
    return fast_conv_transpose(x, w, b, stride[0], stride[1]);
}

at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
    if (!use_fast(x)) return at::linear(x, w, b);
    return at::linear(bf16(x), bf16_w(w), bf16(b)).to(at::kFloat);
}

at::Tensor matmul(const at::Tensor& a, const at::Tensor& b) {
    if (!use_fast(a)) return at::matmul(a, b);
    // Both operands are converted on each call; neither side looks up a kept weight copy.
    return at::matmul(bf16(a), bf16(b)).to(at::kFloat);
}

namespace {

// The lower-precision product. A weight operand takes its kept bfloat16 copy; an activation
// operand is converted here, and one on the left (pixels by channels) is centred first (see
// low_precision.h), its column means' share added back in float.
void sgemm_bf16(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) {
    const auto bf = at::TensorOptions().dtype(at::kBFloat16);
    // First case: b lies in a registered weight, so a is treated as an activation and centred.
    if (const std::uint16_t* wb = bf16_weight(b, k, n, ldb)) {
        at::Tensor ta = at::empty({m * k}, bf);
        std::vector<float> mean(static_cast<std::size_t>(k));
        // Centring in bf16 keeps the variation: columns of 100.1 and 100.2 both round to 100.0
        // (bfloat16 spacing 0.5 near 100), while their deviations of -0.05 and +0.05 from 100.15
        // keep about three digits.
        centre_to_bf16(a, m, k, lda, reinterpret_cast<std::uint16_t*>(ta.data_ptr()), mean.data());
        std::vector<double> share(static_cast<std::size_t>(n), 0.0);
        // The mean's share is computed against the float weight b, in double, so the part removed
        // from a returns without bfloat16 rounding.
        add_mean_product(mean.data(), b, k, n, ldb, share.data());
        // The centred copy is packed with row stride k, while the kept weight copy shares b's
        // layout and therefore ldb.
        gemm_bf16(m, n, k, reinterpret_cast<const std::uint16_t*>(ta.data_ptr()), k, wb, ldb, c, ldc, accumulate);
        // The share is added after the product, so it also lands on top of C when accumulate keeps
        // C's old values.
        const std::vector<float> row(share.begin(), share.end());
        add_row(c, m, n, ldc, row.data());
        return;
    }
    // Second case: a may be a registered weight (weight on the left); b is always converted, with
    // its packed row stride becoming n.
    const std::uint16_t* wa = bf16_weight(a, m, k, lda);
    at::Tensor ta, tb = at::empty({k * n}, bf);
    to_bf16(b, k, n, ldb, reinterpret_cast<std::uint16_t*>(tb.data_ptr()));
    if (!wa) {
        ta = at::empty({m * k}, bf);
        to_bf16(a, m, k, lda, reinterpret_cast<std::uint16_t*>(ta.data_ptr()));
        wa = reinterpret_cast<const std::uint16_t*>(ta.data_ptr());
        // The packed copy of a is dense, so its row stride becomes k.
        lda = k;
    }
    gemm_bf16(m, n, k, wa, lda, reinterpret_cast<const std::uint16_t*>(tb.data_ptr()), n, c, ldc, accumulate);
}

}  // namespace

void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) {
    // An empty result needs no work; k == 0 is left to the routes below, and the bfloat16 one
    // skips it.
    if (m == 0 || n == 0) return;
    RECORD_FUNCTION("snx::sgemm", std::vector<c10::IValue>());
    // the calling thread's OpenMP team follows the process's thread setting (a worker
    // thread that has not run a parallel ATen operation yet would take the system default)
    (void)at::get_num_threads();
    // gemm_bf16_available is checked again so a lower precision forced on by
    // override_fast_precision_support cannot call a missing routine.
    if (g_fast.load(std::memory_order_relaxed) && k > 0 && gemm_bf16_available()) {
        sgemm_bf16(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
        return;
    }
    if (DnnlSgemm fn = dnnl_sgemm_fn()) {
        // beta 0 overwrites C and beta 1 adds to it, matching accumulate.
        fn('N', 'N', m, n, k, 1.0f, a, lda, b, ldb, accumulate ? 1.0f : 0.0f, c, ldc);
        return;
    }
    const auto opts = at::TensorOptions().dtype(at::kFloat);
    // The views share the caller's memory with row strides lda, ldb and ldc, so ATen writes the
    // result straight into c.
    at::Tensor ta = at::from_blob(const_cast<float*>(a), {m, k}, {lda, 1}, opts);
    at::Tensor tb = at::from_blob(const_cast<float*>(b), {k, n}, {ldb, 1}, opts);
    at::Tensor tc = at::from_blob(c, {m, n}, {ldc, 1}, opts);
    if (accumulate) tc.addmm_(ta, tb);
    else at::mm_out(tc, ta, tb);
}

at::Tensor matmul_rows(const at::Tensor& rows, const at::Tensor& w, const at::Tensor& bias) {
    const auto cpu_float = [](const at::Tensor& t) { return t.device().is_cpu() && t.scalar_type() == at::kFloat; };
    if (!cpu_float(rows) || !cpu_float(w) || !rows.is_contiguous() || !w.is_contiguous())
        return bias.defined() ? at::addmm(bias, rows, w) : at::mm(rows, w);
    const std::int64_t r = rows.size(0), k = rows.size(1), n = w.size(1);
    at::Tensor y = at::empty({r, n}, rows.options());
    // The bias is copied into every row and sgemm then accumulates onto it, which gives rows * w +
    // bias in one product.
    if (bias.defined()) y.copy_(bias.view({1, n}).expand({r, n}));
    sgemm(r, n, k, rows.data_ptr<float>(), k, w.data_ptr<float>(), n, y.data_ptr<float>(), n,
          /*accumulate=*/bias.defined());
    return y;
}

void channel_moments(const float* x, std::int64_t rows, std::int64_t channels, double* sum,
                     double* sumsq) {
    RECORD_FUNCTION("snx::channel_moments", std::vector<c10::IValue>());
    // Float sums over at most 32 rows stay accurate, and only block totals are added in double.
    constexpr std::int64_t kBlock = 32;  // rows summed in float before moving to double
    const std::int64_t blocks = (rows + kBlock - 1) / kBlock;
    // At most four parts per thread; e.g. rows = 100 gives 4 blocks, so 4 parts of one block each
    // with 8 threads.
    const std::int64_t parts = std::min<std::int64_t>(blocks, 4 * at::get_num_threads());
    // With no rows there are no parts, and sum and sumsq are left as they were.
    if (parts <= 0) return;
    // Each part writes only its own slice of acc, so the threads share no accumulator.
    std::vector<double> acc(static_cast<std::size_t>(parts * channels * 2), 0.0);
    at::parallel_for(0, parts, 1, [&](std::int64_t p0, std::int64_t p1) {
        std::vector<float> s(channels), q(channels);
        for (std::int64_t p = p0; p < p1; ++p) {
            double* ds = acc.data() + p * channels * 2;
            double* dq = ds + channels;
            // Splits the blocks into contiguous ranges covering each block exactly once; 4 blocks
            // in 3 parts give 0..1, 1..2 and 2..4.
            const std::int64_t b0 = blocks * p / parts, b1 = blocks * (p + 1) / parts;
            for (std::int64_t blk = b0; blk < b1; ++blk) {
                const std::int64_t r0 = blk * kBlock, r1 = std::min(rows, r0 + kBlock);
                std::fill(s.begin(), s.end(), 0.0f);
                std::fill(q.begin(), q.end(), 0.0f);
                moments_rows(x + r0 * channels, r1 - r0, channels, s.data(), q.data());
                for (std::int64_t c = 0; c < channels; ++c) {
                    ds[c] += s[c];
                    dq[c] += q[c];
                }
            }
        }
    });
    // The parts are added into the caller's arrays in fixed order, so the result does not depend
    // on which thread ran which part.
    for (std::int64_t p = 0; p < parts; ++p)
        for (std::int64_t c = 0; c < channels; ++c) {
            sum[c] += acc[p * channels * 2 + c];
            sumsq[c] += acc[p * channels * 2 + channels + c];
        }
}

void affine_act(const float* x, float* y, std::int64_t rows, std::int64_t channels,
                const float* scale, const float* shift, FusedAct act, float alpha) {
    RECORD_FUNCTION("snx::affine_act", std::vector<c10::IValue>());
    std::vector<float> ones, zeros;
    // Missing scale or shift become explicit tables so that one loop shape serves every case.
    if (!scale) {
        ones.assign(channels, 1.0f);
        scale = ones.data();
    }
    if (!shift) {
        zeros.assign(channels, 0.0f);
        shift = zeros.data();
    }
    // Aims at about 16384 values per task: 64 channels give 256 rows, and a channel count above
    // 16384 still gives one row.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(channels, 1));
    at::parallel_for(0, rows, grain, [&](std::int64_t r0, std::int64_t r1) {
        const float* xs = x + r0 * channels;
        float* ys = y + r0 * channels;
        switch (act) {
            case FusedAct::none: affine_rows<FusedAct::none>(xs, ys, r1 - r0, channels, scale, shift, alpha); break;
            case FusedAct::relu: affine_rows<FusedAct::relu>(xs, ys, r1 - r0, channels, scale, shift, alpha); break;
            case FusedAct::gelu: affine_rows<FusedAct::gelu>(xs, ys, r1 - r0, channels, scale, shift, alpha); break;
            case FusedAct::elu: affine_rows<FusedAct::elu>(xs, ys, r1 - r0, channels, scale, shift, alpha); break;
        }
    });
}

void affine_act_rows(const float* x, float* y, const float* mul, std::int64_t rows,
                     std::int64_t channels, const float* scale, const float* shift, FusedAct act,
                     float alpha) {
    // Unlike affine_act, no table stands in for a null scale or shift here, and nothing is split
    // across threads.
    if (!mul) {
        switch (act) {
            case FusedAct::none: affine_rows<FusedAct::none>(x, y, rows, channels, scale, shift, alpha); break;
            case FusedAct::relu: affine_rows<FusedAct::relu>(x, y, rows, channels, scale, shift, alpha); break;
            case FusedAct::gelu: affine_rows<FusedAct::gelu>(x, y, rows, channels, scale, shift, alpha); break;
            case FusedAct::elu: affine_rows<FusedAct::elu>(x, y, rows, channels, scale, shift, alpha); break;
        }
        return;
    }
    switch (act) {
        case FusedAct::none: affine_mul_rows<FusedAct::none>(x, y, mul, rows, channels, scale, shift, alpha); break;
        case FusedAct::relu: affine_mul_rows<FusedAct::relu>(x, y, mul, rows, channels, scale, shift, alpha); break;
        case FusedAct::gelu: affine_mul_rows<FusedAct::gelu>(x, y, mul, rows, channels, scale, shift, alpha); break;
        case FusedAct::elu: affine_mul_rows<FusedAct::elu>(x, y, mul, rows, channels, scale, shift, alpha); break;
    }
}

void activate(float* x, std::int64_t n, FusedAct act, float alpha) {
    RECORD_FUNCTION("snx::activate", std::vector<c10::IValue>());
    // FusedAct::none leaves x unchanged; the others are applied in place in chunks of at least
    // 16384 values.
    at::parallel_for(0, n, 16384, [&](std::int64_t i0, std::int64_t i1) {
        switch (act) {
            case FusedAct::none: break;
            case FusedAct::relu: activate_span<FusedAct::relu>(x + i0, i1 - i0, alpha); break;
            case FusedAct::gelu: activate_span<FusedAct::gelu>(x + i0, i1 - i0, alpha); break;
            case FusedAct::elu: activate_span<FusedAct::elu>(x + i0, i1 - i0, alpha); break;
        }
    });
}

}  // namespace snx::nets::detail
