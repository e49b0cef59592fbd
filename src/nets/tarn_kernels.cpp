#include "nets/tarn_kernels.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <exception>
#include <stdexcept>

#if defined(__linux__) || defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include "nets/low_precision.h"
#include "nets/mdx_kernels.h"

namespace snx::nets::detail {

// Loops below are written so that the compiler vectorises them; on x86-64 Linux they are
// also built for AVX2 + FMA and picked at load time.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define SNX_TARN_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define SNX_TARN_CLONES
#endif

namespace {

// ---- threads ------------------------------------------------------------------------------

// Our translation units are compiled without OpenMP, so at::parallel_for runs serially here.
// The kernels below run their chunks on the OpenMP runtime libtorch itself uses (found at
// run time): the threads are shared with ATen's, and oneDNN's matrix product sees that it
// runs inside a parallel region and stays on the calling thread.
struct OmpRuntime {
    using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
    using Query = int (*)();
    Parallel parallel = nullptr;
    Query thread_num = nullptr, num_threads = nullptr;
};

const OmpRuntime& omp_runtime() {
    static const OmpRuntime rt = [] {
        OmpRuntime r;
#if defined(__linux__) || defined(__APPLE__)
        r.parallel = reinterpret_cast<OmpRuntime::Parallel>(dlsym(RTLD_DEFAULT, "GOMP_parallel"));
        r.thread_num = reinterpret_cast<OmpRuntime::Query>(dlsym(RTLD_DEFAULT, "omp_get_thread_num"));
        r.num_threads = reinterpret_cast<OmpRuntime::Query>(dlsym(RTLD_DEFAULT, "omp_get_num_threads"));
        if (!r.thread_num || !r.num_threads) r.parallel = nullptr;
#endif
        return r;
    }();
    return rt;
}

// f(b, e) over [begin, end) split into one contiguous chunk per thread.
template <class F>
void run_parallel(std::int64_t begin, std::int64_t end, const F& f) {
    const OmpRuntime& rt = omp_runtime();
    const int threads = at::get_num_threads();
    if (!rt.parallel || threads <= 1 || end - begin <= 1 || at::in_parallel_region()) {
        f(begin, end);
        return;
    }
    struct Job {
        const F* f;
        const OmpRuntime* rt;
        std::int64_t begin, end;
        std::atomic_flag failed = ATOMIC_FLAG_INIT;
        std::exception_ptr error{};
    } job{&f, &rt, begin, end, ATOMIC_FLAG_INIT, {}};
    rt.parallel(
        [](void* p) {
            Job& j = *static_cast<Job*>(p);
            const std::int64_t n = j.rt->num_threads(), t = j.rt->thread_num();
            const std::int64_t chunk = (j.end - j.begin + n - 1) / n;
            const std::int64_t b = j.begin + t * chunk, e = std::min(j.end, b + chunk);
            if (b >= e) return;
            try {
                (*j.f)(b, e);
            } catch (...) {
                if (!j.failed.test_and_set()) j.error = std::current_exception();
            }
        },
        &job, static_cast<unsigned>(std::min<std::int64_t>(threads, end - begin)), 0);
    if (job.error) std::rethrow_exception(job.error);
}

// Copies of a few floats are frequent (one pixel's channels): a plain loop avoids the call.
inline void copy_floats(float* __restrict to, const float* __restrict from, std::int64_t n) {
    if (n >= 64) {
        std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) to[i] = from[i];
}

inline void zero_floats(float* to, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) to[i] = 0.0f;
}

// ---- epilogue -----------------------------------------------------------------------------

template <EpilogueAct A>
SNX_TARN_CLONES void epilogue_rows(float* x, std::int64_t rows, std::int64_t cout, std::int64_t ldx,
                                   const float* __restrict bias) {
    for (std::int64_t r = 0; r < rows; ++r) {
        float* __restrict xr = x + r * ldx;
        for (std::int64_t c = 0; c < cout; ++c) {
            const float v = xr[c] + (bias ? bias[c] : 0.0f);
            if constexpr (A == EpilogueAct::relu) {
                xr[c] = v > 0.0f ? v : 0.0f;
            } else if constexpr (A == EpilogueAct::leaky_relu) {
                xr[c] = v > 0.0f ? v : 0.01f * v;
            } else {
                xr[c] = v;
            }
        }
    }
}

void epilogue(float* x, std::int64_t rows, std::int64_t cout, std::int64_t ldx, const float* bias, EpilogueAct act) {
    switch (act) {
        case EpilogueAct::none:
            if (bias) epilogue_rows<EpilogueAct::none>(x, rows, cout, ldx, bias);
            break;
        case EpilogueAct::relu: epilogue_rows<EpilogueAct::relu>(x, rows, cout, ldx, bias); break;
        case EpilogueAct::leaky_relu: epilogue_rows<EpilogueAct::leaky_relu>(x, rows, cout, ldx, bias); break;
    }
}

// Sources that are plain row-major pixel matrices (no crop, rows of one item follow each
// other and items follow each other) feed a 1x1 convolution without copying.
bool dense_rows(const ConvSource& s, const ConvShape& g) {
    return g.k == 1 && g.stride_h == 1 && g.stride_w == 1 && g.pad_h == 0 && g.pad_w == 0 && s.col_offset == 0 &&
           s.stride_w == s.channels && s.stride_h == s.width * s.channels &&
           (g.batch == 1 || s.stride_n == s.height * s.width * s.channels) && s.height == g.out_h &&
           s.width == g.out_w;
}

// One row of patches: the k*k receptive field of output pixel (n, oy, ox), in (kernel
// row, kernel column, channel) order with the sources' channels in order. With one source
// whose kernel row lies inside it with adjacent columns, a kernel row is one copy.
void gather_patch(const std::vector<ConvSource>& src, const ConvShape& g, std::int64_t n, std::int64_t oy,
                  std::int64_t ox, float* row) {
    const std::int64_t ix0 = ox * g.stride_w - g.pad_w;
    if (src.size() == 1) {
        const ConvSource& s = src[0];
        if (g.dil_w == 1 && s.stride_w == s.channels && ix0 >= 0 && ix0 + g.k <= s.width) {
            const std::size_t span = static_cast<std::size_t>(g.k * s.channels) * sizeof(float);
            for (std::int64_t ky = 0; ky < g.k; ++ky) {
                const std::int64_t iy = oy * g.stride_h + ky * g.dil_h - g.pad_h;
                if (iy < 0 || iy >= s.height)
                    std::memset(row, 0, span);
                else
                    std::memcpy(row, s.data + n * s.stride_n + iy * s.stride_h + (ix0 + s.col_offset) * s.stride_w,
                                span);
                row += g.k * s.channels;
            }
            return;
        }
    }
    for (std::int64_t ky = 0; ky < g.k; ++ky) {
        const std::int64_t iy = oy * g.stride_h + ky * g.dil_h - g.pad_h;
        for (std::int64_t kx = 0; kx < g.k; ++kx) {
            const std::int64_t ix = ix0 + kx * g.dil_w;
            for (const ConvSource& s : src) {
                if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width)
                    zero_floats(row, s.channels);
                else
                    copy_floats(row, s.data + n * s.stride_n + iy * s.stride_h + (ix + s.col_offset) * s.stride_w,
                                s.channels);
                row += s.channels;
            }
        }
    }
}

template <EpilogueAct A>
SNX_TARN_CLONES void add_broadcast_rows(float* x, const float* __restrict add, std::int64_t rows,
                                        std::int64_t cout) {
    for (std::int64_t r = 0; r < rows; ++r) {
        float* __restrict xr = x + r * cout;
        const float* __restrict ar = add + r * cout;
        for (std::int64_t c = 0; c < cout; ++c) {
            const float v = xr[c] + ar[c];
            xr[c] = A == EpilogueAct::relu ? (v > 0.0f ? v : 0.0f) : v;
        }
    }
}

template <int K>
SNX_TARN_CLONES void depthwise_row(const ConvSource& s, const ConvShape& g, const float* __restrict w,
                                   std::int64_t n, std::int64_t oy, float* __restrict out) {
    const std::int64_t c = s.channels;
    for (std::int64_t ox = 0; ox < g.out_w; ++ox) {
        float* __restrict o = out + ox * c;
        for (std::int64_t ch = 0; ch < c; ++ch) o[ch] = 0.0f;
        for (std::int64_t ky = 0; ky < K; ++ky) {
            const std::int64_t iy = oy * g.stride_h + ky * g.dil_h - g.pad_h;
            if (iy < 0 || iy >= s.height) continue;
            for (std::int64_t kx = 0; kx < K; ++kx) {
                const std::int64_t ix = ox * g.stride_w + kx * g.dil_w - g.pad_w;
                if (ix < 0 || ix >= s.width) continue;
                const float* __restrict in = s.data + n * s.stride_n + iy * s.stride_h + (ix + s.col_offset) * s.stride_w;
                const float* __restrict wk = w + (ky * K + kx) * c;
                for (std::int64_t ch = 0; ch < c; ++ch) o[ch] += in[ch] * wk[ch];
            }
        }
    }
}

}  // namespace

namespace {

// A stride-1 "same" convolution with small padding, read straight from a zero-padded copy
// of a band of its input rows, the sources joined on channels: within the band (Wp padded
// columns per row), output pixel r and kernel tap (ky, kx) read input pixel
// r + ky*dil_h*Wp + kx*dil_w, so each tap is one matrix product over consecutive pixel
// rows, with no patch matrix. The band (a few rows of one item, about 2 MB) stays in
// cache; the products' rows that fall on padding columns are dropped. An up-sampled
// source is interpolated into the band directly. Inputs of few channels keep the patch
// matrix (a product with so short an inner dimension per tap would mostly move its output).
bool taps_direct(const std::vector<ConvSource>& src, const ConvShape& g) {
    if (g.k == 1 || g.stride_h != 1 || g.stride_w != 1 || g.pad_h > 2 || g.pad_w > 2) return false;
    std::int64_t cin = 0;
    for (const auto& s : src) {
        if (s.height != g.out_h || s.width != g.out_w) return false;
        cin += s.channels;
    }
    return cin >= 16 && 2 * g.pad_h == g.dil_h * (g.k - 1) && 2 * g.pad_w == g.dil_w * (g.k - 1);
}

// Source row y (of the source's visible size) into `to` (width pixels, row stride
// `pitch` floats between pixels), bilinearly up-sampled 2x with corners aligned when the
// source is a low-resolution tensor.
SNX_TARN_CLONES void source_row(const ConvSource& s, std::int64_t n, std::int64_t y, float* __restrict to,
                                std::int64_t pitch) {
    const std::int64_t c = s.channels;
    if (!s.upsample2x) {
        const float* from = s.data + n * s.stride_n + y * s.stride_h + s.col_offset * s.stride_w;
        if (pitch == c && s.stride_w == c) {
            std::memcpy(to, from, static_cast<std::size_t>(s.width * c) * sizeof(float));
            return;
        }
        for (std::int64_t x = 0; x < s.width; ++x) copy_floats(to + x * pitch, from + x * s.stride_w, c);
        return;
    }
    const float sy = s.height > 1 ? static_cast<float>(s.src_height - 1) / static_cast<float>(s.height - 1) : 0.0f;
    const float sx = s.width > 1 ? static_cast<float>(s.src_width - 1) / static_cast<float>(s.width - 1) : 0.0f;
    const float fy = sy * static_cast<float>(y);
    const std::int64_t y0 = std::min<std::int64_t>(static_cast<std::int64_t>(fy), s.src_height - 1);
    const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, s.src_height - 1);
    const float wy1 = fy - static_cast<float>(y0), wy0 = 1.0f - wy1;
    const float* r0 = s.data + n * s.stride_n + y0 * s.stride_h;
    const float* r1 = s.data + n * s.stride_n + y1 * s.stride_h;
    for (std::int64_t x = 0; x < s.width; ++x) {
        const float fx = sx * static_cast<float>(x);
        const std::int64_t x0 = std::min<std::int64_t>(static_cast<std::int64_t>(fx), s.src_width - 1);
        const std::int64_t x1 = std::min<std::int64_t>(x0 + 1, s.src_width - 1);
        const float wx1 = fx - static_cast<float>(x0), wx0 = 1.0f - wx1;
        const float* __restrict a = r0 + x0 * s.stride_w;
        const float* __restrict b = r0 + x1 * s.stride_w;
        const float* __restrict cc = r1 + x0 * s.stride_w;
        const float* __restrict d = r1 + x1 * s.stride_w;
        float* __restrict o = to + x * pitch;
        for (std::int64_t ch = 0; ch < c; ++ch)
            o[ch] = wy0 * (wx0 * a[ch] + wx1 * b[ch]) + wy1 * (wx0 * cc[ch] + wx1 * d[ch]);
    }
}

// weight: (k*k*cin) x cout, or with out_major (lower precision only) cout x (k*k*cin);
// weight_bf16: its kept bfloat16 copy (lower precision), or null (float).
void conv_taps(const std::vector<ConvSource>& src, const ConvShape& g, const float* weight, bool out_major,
               const std::uint16_t* weight_bf16, std::int64_t cout, const float* bias, EpilogueAct act, float* out,
               std::int64_t ldo) {
    const std::int64_t wp = g.out_w + 2 * g.pad_w;
    std::int64_t cin = 0;
    for (const auto& s : src) cin += s.channels;
    // Output rows per band: the band with its padding rows within about 2 MB.
    const std::int64_t row_bytes = wp * cin * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t rows_per_band =
        std::clamp<std::int64_t>((std::int64_t{2} << 20) / std::max<std::int64_t>(row_bytes, 1) - 2 * g.pad_h, 1,
                                 g.out_h);
    const std::int64_t bands_per_item = (g.out_h + rows_per_band - 1) / rows_per_band;
    const std::int64_t units = g.batch * bands_per_item;
    const std::int64_t kdim = g.k * g.k * cin;
    std::atomic<std::int64_t> next{0};
    run_parallel(0, std::min<std::int64_t>(units, at::get_num_threads()), [&](std::int64_t, std::int64_t) {
        thread_local std::vector<float> band, acc, mean;
        thread_local std::vector<std::uint16_t> band_bf16;
        for (std::int64_t u = next.fetch_add(1); u < units; u = next.fetch_add(1)) {
            const std::int64_t n = u / bands_per_item, y0 = (u % bands_per_item) * rows_per_band;
            const std::int64_t rows = std::min(rows_per_band, g.out_h - y0);
            const std::int64_t band_rows = rows + 2 * g.pad_h;
            band.resize(static_cast<std::size_t>(band_rows * wp * cin));
            {RECORD_FUNCTION("snx::band_fill", std::vector<c10::IValue>());
            for (std::int64_t j = 0; j < band_rows; ++j) {
                const std::int64_t y = y0 - g.pad_h + j;
                float* line = band.data() + j * wp * cin;
                if (y < 0 || y >= g.out_h) {
                    zero_floats(line, wp * cin);
                    continue;
                }
                zero_floats(line, g.pad_w * cin);
                zero_floats(line + (g.pad_w + g.out_w) * cin, g.pad_w * cin);
                std::int64_t c0 = 0;
                for (const auto& s : src) {
                    source_row(s, n, y, line + g.pad_w * cin + c0, cin);
                    c0 += s.channels;
                }
            }
            }
            // Products over the band's pixel rows up to its last valid output pixel.
            const std::int64_t m = (rows - 1) * wp + g.out_w;
            acc.resize(static_cast<std::size_t>(m * cout));
            if (weight_bf16) {
                // Lower precision: the band centred and rounded once for all taps, the
                // channel means' share added back in float.
                band_bf16.resize(band.size());
                mean.resize(static_cast<std::size_t>(cin));
                centre_to_bf16(band.data(), band_rows * wp, cin, cin, band_bf16.data(), mean.data());
                std::vector<double> share(static_cast<std::size_t>(cout), 0.0);
                if (out_major) {
                    for (std::int64_t o = 0; o < cout; ++o) {
                        const float* wo = weight + o * kdim;
                        double s = 0.0;
                        for (std::int64_t r = 0; r < kdim; ++r) s += static_cast<double>(mean[r % cin]) * wo[r];
                        share[o] = s;
                    }
                } else {
                    for (std::int64_t tap = 0; tap < g.k * g.k; ++tap)
                        add_mean_product(mean.data(), weight + tap * cin * cout, cin, cout, cout, share.data());
                }
                for (std::int64_t ky = 0; ky < g.k; ++ky)
                    for (std::int64_t kx = 0; kx < g.k; ++kx) {
                        const std::int64_t shift = ky * g.dil_h * wp + kx * g.dil_w;
                        const std::int64_t tap = ky * g.k + kx;
                        gemm_bf16(m, cout, cin, band_bf16.data() + shift * cin, cin,
                                  weight_bf16 + (out_major ? tap * cin : tap * cin * cout), out_major ? kdim : cout,
                                  acc.data(), cout, /*accumulate=*/tap > 0, /*trans_b=*/out_major);
                    }
                const std::vector<float> row(share.begin(), share.end());
                add_row(acc.data(), m, cout, cout, row.data());
            } else {
                for (std::int64_t ky = 0; ky < g.k; ++ky)
                    for (std::int64_t kx = 0; kx < g.k; ++kx) {
                        const std::int64_t shift = ky * g.dil_h * wp + kx * g.dil_w;
                        sgemm(m, cout, cin, band.data() + shift * cin, cin, weight + (ky * g.k + kx) * cin * cout,
                              cout, acc.data(), cout, /*accumulate=*/ky + kx > 0);
                    }
            }
            // Bias and activation while copying the valid rows out.
            RECORD_FUNCTION("snx::band_out", std::vector<c10::IValue>());
            for (std::int64_t i = 0; i < rows; ++i) {
                float* dst = out + ((n * g.out_h + y0 + i) * g.out_w) * ldo;
                const float* from = acc.data() + i * wp * cout;
                if (ldo == cout)
                    std::memcpy(dst, from, static_cast<std::size_t>(g.out_w * cout) * sizeof(float));
                else
                    for (std::int64_t x = 0; x < g.out_w; ++x) copy_floats(dst + x * ldo, from + x * cout, cout);
                epilogue(dst, g.out_w, cout, ldo, bias, act);
            }
        }
    });
}

}  // namespace

void conv_gemm(const std::vector<ConvSource>& sources, const ConvShape& g, const float* weight, std::int64_t cout,
               const float* bias, EpilogueAct act, float* out, std::int64_t ldo) {
    RECORD_FUNCTION("snx::conv_gemm", std::vector<c10::IValue>());
    std::int64_t cin = 0;
    for (const auto& s : sources) cin += s.channels;
    const std::int64_t kdim = g.k * g.k * cin;
    const std::int64_t pixels = g.batch * g.out_h * g.out_w;
    if (pixels == 0 || cout == 0) return;
    if (taps_direct(sources, g)) {
        // the weight's kept bfloat16 copy when the lower precision is on
        const std::uint16_t* weight_bf16 =
            fast_precision() && gemm_bf16_available() ? bf16_weight(weight, kdim, cout, cout) : nullptr;
        conv_taps(sources, g, weight, false, weight_bf16, cout, bias, act, out, ldo);
        return;
    }
    // The patch paths read sources as they are: up-sample any low-resolution one first.
    std::vector<ConvSource> materialised;
    std::vector<at::Tensor> keep;
    bool any_up = false;
    for (const auto& s : sources) any_up = any_up || s.upsample2x;
    if (any_up) {
        for (const auto& s : sources) {
            if (!s.upsample2x) {
                materialised.push_back(s);
                continue;
            }
            at::Tensor t = at::empty({g.batch, s.height, s.width, s.channels}, at::kFloat);
            for (std::int64_t n = 0; n < g.batch; ++n)
                for (std::int64_t y = 0; y < s.height; ++y)
                    source_row(s, n, y, t.data_ptr<float>() + (n * s.height + y) * s.width * s.channels, s.channels);
            ConvSource m = s;
            m.upsample2x = false;
            m.data = t.data_ptr<float>();
            m.stride_n = s.height * s.width * s.channels;
            m.stride_h = s.width * s.channels;
            m.stride_w = s.channels;
            m.col_offset = 0;
            materialised.push_back(m);
            keep.push_back(std::move(t));
        }
        conv_gemm(materialised, g, weight, cout, bias, act, out, ldo);
        return;
    }
    // Tiles whose patch matrix stays within about 512 KB (second-level cache).
    const std::int64_t tile = std::clamp<std::int64_t>((std::int64_t{512} << 8) / std::max<std::int64_t>(kdim, 1), 32, 512);
    const std::int64_t tiles = (pixels + tile - 1) / tile;
    bool direct = true;
    for (const auto& s : sources) direct = direct && dense_rows(s, g);

    // Tiles are handed out one at a time: on a busy machine one thread may run slower.
    std::atomic<std::int64_t> next{0};
    run_parallel(0, std::min<std::int64_t>(tiles, at::get_num_threads()), [&](std::int64_t, std::int64_t) {
        thread_local std::vector<float> patches;
        for (std::int64_t t = next.fetch_add(1); t < tiles; t = next.fetch_add(1)) {
            const std::int64_t p0 = t * tile, rows = std::min(tile, pixels - p0);
            float* y = out + p0 * ldo;
            if (direct) {
                // 1x1 over row-major sources: accumulate each source's share of the product.
                std::int64_t wrow = 0;
                for (std::size_t i = 0; i < sources.size(); ++i) {
                    const ConvSource& s = sources[i];
                    sgemm(rows, cout, s.channels, s.data + p0 * s.channels, s.channels, weight + wrow * cout, cout, y,
                          ldo, /*accumulate=*/i > 0);
                    wrow += s.channels;
                }
            } else {
                patches.resize(static_cast<std::size_t>(rows * kdim));
                RECORD_FUNCTION("snx::gather", std::vector<c10::IValue>());
                for (std::int64_t r = 0; r < rows; ++r) {
                    const std::int64_t p = p0 + r;
                    const std::int64_t n = p / (g.out_h * g.out_w), rem = p % (g.out_h * g.out_w);
                    const std::int64_t oy = rem / g.out_w, ox = rem % g.out_w;
                    gather_patch(sources, g, n, oy, ox, patches.data() + r * kdim);
                }
                sgemm(rows, cout, kdim, patches.data(), kdim, weight, cout, y, ldo);
            }
            epilogue(y, rows, cout, ldo, bias, act);
        }
    });
}

bool conv_taps_bf16(const std::vector<ConvSource>& sources, const ConvShape& g, const float* weight_oc,
                    std::int64_t cout, const float* bias, EpilogueAct act, float* out, std::int64_t ldo) {
    if (!gemm_bf16_available() || !taps_direct(sources, g)) return false;
    for (const auto& s : sources)
        if (s.upsample2x) return false;
    std::int64_t cin = 0;
    for (const auto& s : sources) cin += s.channels;
    const std::int64_t kdim = g.k * g.k * cin;
    const std::uint16_t* weight_bf16 = bf16_weight(weight_oc, cout, kdim, kdim);
    if (!weight_bf16) return false;
    RECORD_FUNCTION("snx::conv_taps_bf16", std::vector<c10::IValue>());
    if (g.batch * g.out_h * g.out_w > 0 && cout > 0)
        conv_taps(sources, g, weight_oc, true, weight_bf16, cout, bias, act, out, ldo);
    return true;
}

void add_broadcast_act(float* x, std::int64_t batch, std::int64_t height, std::int64_t width, std::int64_t cout,
                       const float* add, EpilogueAct act) {
    RECORD_FUNCTION("snx::add_broadcast_act", std::vector<c10::IValue>());
    run_parallel(0, batch * height, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            float* xr = x + r * width * cout;
            const float* ar = add + (r / height) * width * cout;
            if (act == EpilogueAct::relu)
                add_broadcast_rows<EpilogueAct::relu>(xr, ar, width, cout);
            else
                add_broadcast_rows<EpilogueAct::none>(xr, ar, width, cout);
        }
    });
}

void depthwise_conv(const ConvSource& s, const ConvShape& g, const float* weight, float* out) {
    RECORD_FUNCTION("snx::depthwise_conv", std::vector<c10::IValue>());
    run_parallel(0, g.batch * g.out_h, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            const std::int64_t n = r / g.out_h, oy = r % g.out_h;
            float* o = out + r * g.out_w * s.channels;
            if (g.k == 3)
                depthwise_row<3>(s, g, weight, n, oy, o);
            else if (g.k == 1)
                depthwise_row<1>(s, g, weight, n, oy, o);
            else
                throw std::invalid_argument("depthwise kernels of size 1 or 3 only");
        }
    });
}

namespace {

// One direction of one sequence: gates = pre[t] + W_hh h, in PyTorch's order (input,
// forget, cell, output); c = f*c + i*g, h = o*tanh(c).
SNX_TARN_CLONES void lstm_run(const float* pre, std::int64_t pre_stride, const float* __restrict whh_t,
                              std::int64_t steps, std::int64_t hidden, bool reverse, float* out,
                              std::int64_t out_stride) {
    const std::int64_t g4 = 4 * hidden;
    std::vector<float> h(static_cast<std::size_t>(hidden), 0.0f), c(static_cast<std::size_t>(hidden), 0.0f),
        gates(static_cast<std::size_t>(g4));
    for (std::int64_t step = 0; step < steps; ++step) {
        const std::int64_t t = reverse ? steps - 1 - step : step;
        const float* __restrict p = pre + t * pre_stride;
        float* __restrict gt = gates.data();
        for (std::int64_t j = 0; j < g4; ++j) gt[j] = p[j];
        for (std::int64_t k = 0; k < hidden; ++k) {
            const float hk = h[static_cast<std::size_t>(k)];
            const float* __restrict row = whh_t + k * g4;
            for (std::int64_t j = 0; j < g4; ++j) gt[j] += hk * row[j];
        }
        float* __restrict o = out + t * out_stride;
        for (std::int64_t j = 0; j < hidden; ++j) {
            const float i = 1.0f / (1.0f + std::exp(-gt[j]));
            const float f = 1.0f / (1.0f + std::exp(-gt[hidden + j]));
            const float g = std::tanh(gt[2 * hidden + j]);
            const float og = 1.0f / (1.0f + std::exp(-gt[3 * hidden + j]));
            const float cj = f * c[static_cast<std::size_t>(j)] + i * g;
            c[static_cast<std::size_t>(j)] = cj;
            const float hj = og * std::tanh(cj);
            h[static_cast<std::size_t>(j)] = hj;
            o[j] = hj;
        }
    }
}

}  // namespace

void lstm_bidirectional(const float* pre, const float* whh_t_forward, const float* whh_t_reverse, std::int64_t steps,
                        std::int64_t batch, std::int64_t hidden, float* out) {
    RECORD_FUNCTION("snx::lstm_bidirectional", std::vector<c10::IValue>());
    const std::int64_t g4 = 4 * hidden;
    run_parallel(0, 2 * batch, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t j = j0; j < j1; ++j) {
            const bool reverse = j >= batch;
            const std::int64_t n = j % batch;
            lstm_run(pre + n * 2 * g4 + (reverse ? g4 : 0), batch * 2 * g4, reverse ? whh_t_reverse : whh_t_forward,
                     steps, hidden, reverse, out + n * 2 * hidden + (reverse ? hidden : 0), batch * 2 * hidden);
        }
    });
}

void bias_act(float* x, std::int64_t rows, std::int64_t cout, std::int64_t ldx, const float* bias, EpilogueAct act) {
    RECORD_FUNCTION("snx::bias_act", std::vector<c10::IValue>());
    if (rows * cout < 65536) {
        epilogue(x, rows, cout, ldx, bias, act);
        return;
    }
    run_parallel(0, rows, [&](std::int64_t r0, std::int64_t r1) {
        epilogue(x + r0 * ldx, r1 - r0, cout, ldx, bias, act);
    });
}

}  // namespace snx::nets::detail
