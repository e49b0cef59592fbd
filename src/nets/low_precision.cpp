/*
 * Keeps one process-wide registry that maps ranges of float CPU weight memory to bfloat16 copies,
 * which are made on first use and shared by every caller. LowPrecisionWeights::assign registers
 * tensors under a fresh owner id. bf16_weight finds the entry that holds a pointer range,
 * converting the whole tensor under the exclusive lock the first time. release drops the owner's
 * entries together with their copies. The conversion helpers split their rows over
 * at::parallel_for, and gemm_bf16 calls a oneDNN bfloat16 product that is looked up by symbol at
 * run time.
 */
#include "nets/low_precision.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>

#if defined(__linux__) || defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

namespace snx::nets::detail {

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
// On x86-64 Linux with GCC, each marked function is built for x86-64-v4, x86-64-v3 and a default
// target, and the loader picks one by the CPU.
#define SNX_BF16_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SNX_BF16_CLONES
#endif

namespace {

// ---- registry of weights -------------------------------------------------------------------

struct Entry {
    // One past the last float; the first element is the map key.
    const float* end = nullptr;
    at::Tensor source;              // keeps the float memory alive while registered
    // Null until the first lookup converts the range; it then points into storage.
    std::uint16_t* copy = nullptr;  // the bfloat16 copy, once made
    std::vector<std::uint16_t> storage;
    // Id of the LowPrecisionWeights that registered the range; release erases by it.
    std::uint64_t owner = 0;
};

// The shared mutex guards entries. Owner ids start at 1 so that 0 means "nothing registered".
// bytes sums 2 bytes per converted element over all owners.
struct Registry {
    std::shared_mutex mutex;
    std::map<const float*, Entry> entries;  // by first element
    std::atomic<std::uint64_t> next_owner{1};
    std::atomic<std::int64_t> bytes{0};
};

// Never destroyed: a network that outlives the other statics still releases its weights.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Round to nearest even; NaN stays a (quiet) NaN.
inline std::uint16_t bf16_bits(float f) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    // Adding 0x7fff plus the lowest kept bit rounds ties to even: 0x3f808000 gives 0x3f80 (kept
    // bit 0, no carry), while 0x3f818000 carries to 0x3f82.
    const std::uint32_t r = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
    // A NaN whose payload sits only in the low 16 bits would otherwise round to the infinity
    // pattern, so every NaN becomes the quiet NaN.
    return (u & 0x7fffffffu) > 0x7f800000u ? std::uint16_t{0x7fc0} : static_cast<std::uint16_t>(r);
}

// Reads m rows of k floats spaced lda apart and writes them packed, with row stride k.
SNX_BF16_CLONES void convert_rows(const float* __restrict a, std::int64_t m, std::int64_t k, std::int64_t lda,
                                  std::uint16_t* __restrict out) {
    for (std::int64_t r = 0; r < m; ++r) {
        const float* __restrict ar = a + r * lda;
        std::uint16_t* __restrict o = out + r * k;
        for (std::int64_t j = 0; j < k; ++j) o[j] = bf16_bits(ar[j]);
    }
}

// Subtracts the column mean before rounding, so the bfloat16 values are small offsets.
SNX_BF16_CLONES void centre_rows(const float* __restrict a, std::int64_t m, std::int64_t k, std::int64_t lda,
                                 const float* __restrict mean, std::uint16_t* __restrict out) {
    for (std::int64_t r = 0; r < m; ++r) {
        const float* __restrict ar = a + r * lda;
        std::uint16_t* __restrict o = out + r * k;
        for (std::int64_t j = 0; j < k; ++j) o[j] = bf16_bits(ar[j] - mean[j]);
    }
}

// Adds into sum without clearing it; the caller zeroes it first.
SNX_BF16_CLONES void sum_rows(const float* __restrict a, std::int64_t m, std::int64_t k, std::int64_t lda,
                              float* __restrict sum) {
    for (std::int64_t r = 0; r < m; ++r) {
        const float* __restrict ar = a + r * lda;
        for (std::int64_t j = 0; j < k; ++j) sum[j] += ar[j];
    }
}

// Rows per parallel chunk of the conversion passes (small matrices stay on one thread).
std::int64_t grain_rows(std::int64_t k) { return std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(k, 1)); }

using DnnlGemmBf16 = int (*)(char transa, char transb, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                             const std::uint16_t* a, std::int64_t lda, const std::uint16_t* b, std::int64_t ldb,
                             float beta, float* c, std::int64_t ldc);

// Looked up once; RTLD_DEFAULT only finds the symbol if the library is already loaded, and the
// result is null otherwise and on other platforms.
DnnlGemmBf16 dnnl_gemm_bf16() {
#if defined(__linux__) || defined(__APPLE__)
    static const auto fn = reinterpret_cast<DnnlGemmBf16>(dlsym(RTLD_DEFAULT, "dnnl_gemm_bf16bf16f32"));
    return fn;
#else
    return nullptr;
#endif
}

// The entry holding [p, p + extent), or null.
Entry* find(Registry& r, const float* p, std::int64_t extent) {
    // Ranges never overlap, so only the entry just before upper_bound can hold p. With an entry
    // over [100, 200), p = 150 and extent 30 end at 180 and match; extent 60 ends at 210 and gives
    // null.
    auto it = r.entries.upper_bound(p);
    if (it == r.entries.begin()) return nullptr;
    --it;
    return p + extent <= it->second.end ? &it->second : nullptr;
}

// The shared lock serves copies that already exist. Otherwise the exclusive lock is taken and the
// entry is searched again, because between the two locks it may have been released or converted by
// another thread.
const std::uint16_t* lookup(const float* p, std::int64_t extent) {
    Registry& r = registry();
    {
        std::shared_lock lock(r.mutex);
        const Entry* e = find(r, p, extent);
        if (!e) return nullptr;
        if (e->copy) return e->copy + (p - e->source.data_ptr<float>());
    }
    std::unique_lock lock(r.mutex);
    Entry* e = find(r, p, extent);
    if (!e) return nullptr;
    const float* begin = e->source.data_ptr<float>();
    if (!e->copy) {
        const std::int64_t n = e->end - begin;
        e->storage.resize(static_cast<std::size_t>(n));
        // Converts the whole tensor as one row, so to_bf16 splits it into chunks over threads;
        // other lookups wait on the lock meanwhile.
        to_bf16(begin, 1, n, n, e->storage.data());
        e->copy = e->storage.data();
        r.bytes += 2 * n;
    }
    return e->copy + (p - begin);
}

}  // namespace

// ---- LowPrecisionWeights -----------------------------------------------------------------------

LowPrecisionWeights::~LowPrecisionWeights() { release(); }

// The moved-from object keeps id 0, so its destructor releases nothing.
LowPrecisionWeights::LowPrecisionWeights(LowPrecisionWeights&& other) noexcept : id_(other.id_) { other.id_ = 0; }

LowPrecisionWeights& LowPrecisionWeights::operator=(LowPrecisionWeights&& other) noexcept {
    if (this != &other) {
        release();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

// Releasing first means a second assign replaces the earlier registrations. The new id is taken
// even when no tensor qualifies.
void LowPrecisionWeights::assign(const std::vector<at::Tensor>& weights) {
    release();
    Registry& r = registry();
    id_ = r.next_owner++;
    std::unique_lock lock(r.mutex);
    for (const at::Tensor& t : weights) {
        if (!t.defined() || !t.device().is_cpu() || t.scalar_type() != at::kFloat || t.numel() == 0 ||
            !t.is_non_overlapping_and_dense())
            continue;
        const float* begin = t.data_ptr<float>();
        const float* end = begin + t.numel();
        // ranges never overlap: a tensor sharing memory with one already there is left out
        auto next = r.entries.lower_bound(begin);
        // Overlap test: the next range starts before this one ends, or the previous one ends after
        // this one begins.
        if (next != r.entries.end() && next->first < end) continue;
        if (next != r.entries.begin() && std::prev(next)->second.end > begin) continue;
        Entry e;
        e.end = end;
        e.source = t;
        e.owner = id_;
        r.entries.emplace(begin, std::move(e));
    }
}

// Each erased entry frees its bfloat16 storage and subtracts its bytes from the global count.
void LowPrecisionWeights::release() {
    if (id_ == 0) return;
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
        if (it->second.owner == id_) {
            r.bytes -= 2 * static_cast<std::int64_t>(it->second.storage.size());
            it = r.entries.erase(it);
        } else {
            ++it;
        }
    }
    id_ = 0;
}

// Counts only this owner's converted entries, not the registry-wide total.
std::int64_t LowPrecisionWeights::converted_bytes() const {
    if (id_ == 0) return 0;
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    std::int64_t bytes = 0;
    for (const auto& [begin, e] : r.entries)
        if (e.owner == id_) bytes += 2 * static_cast<std::int64_t>(e.storage.size());
    return bytes;
}

std::int64_t bf16_weight_bytes() { return registry().bytes.load(); }

// ---- lookups ---------------------------------------------------------------------------------------

const std::uint16_t* bf16_weight(const float* p, std::int64_t rows, std::int64_t cols, std::int64_t ld) {
    if (!p || rows <= 0 || cols <= 0) return nullptr;
    // The last element lies (rows - 1) * ld + cols floats from p: 3 rows of 4 with ld 10 span 24
    // floats.
    return lookup(p, (rows - 1) * ld + cols);
}

at::Tensor bf16_weight(const at::Tensor& w) {
    if (!w.defined() || !w.device().is_cpu() || w.scalar_type() != at::kFloat || w.numel() == 0) return {};
    // The extent is one element plus the span of every dimension: sizes 2 x 3 with strides 3, 1
    // give 1 + 3 + 2 = 6. Negative strides are refused.
    std::int64_t extent = 1;
    for (std::int64_t d = 0; d < w.dim(); ++d) {
        if (w.stride(d) < 0) return {};
        extent += (w.size(d) - 1) * w.stride(d);
    }
    const std::uint16_t* p = lookup(w.data_ptr<float>(), extent);
    if (!p) return {};
    // The view does not own its memory; it stays valid only while the entry remains registered.
    return at::from_blob(const_cast<std::uint16_t*>(p), w.sizes(), w.strides(),
                         at::TensorOptions().dtype(at::kBFloat16));
}

// ---- conversions and products ----------------------------------------------------------------------

void to_bf16(const float* a, std::int64_t m, std::int64_t k, std::int64_t lda, std::uint16_t* out) {
    // A single long row is cut into 65536-column chunks so that converting a whole tensor still
    // uses several threads.
    if (m == 1 && k > 65536) {  // one long row (a whole tensor): split it
        at::parallel_for(0, k, 65536, [&](std::int64_t j0, std::int64_t j1) {
            convert_rows(a + j0, 1, j1 - j0, j1 - j0, out + j0);
        });
        return;
    }
    at::parallel_for(0, m, grain_rows(k), [&](std::int64_t r0, std::int64_t r1) {
        convert_rows(a + r0 * lda, r1 - r0, k, lda, out + r0 * k);
    });
}

void centre_to_bf16(const float* a, std::int64_t m, std::int64_t k, std::int64_t lda, std::uint16_t* out,
                    float* mean) {
    RECORD_FUNCTION("snx::centre_to_bf16", std::vector<c10::IValue>());
    std::fill(mean, mean + k, 0.0f);
    if (m <= 0) return;
    const std::int64_t grain = grain_rows(k);
    // Parts are capped at four per thread, and each part owns k partial sums, so no two threads
    // write the same sum.
    const std::int64_t parts = std::min<std::int64_t>((m + grain - 1) / grain, 4 * at::get_num_threads());
    std::vector<float> sums(static_cast<std::size_t>(parts * k), 0.0f);
    at::parallel_for(0, parts, 1, [&](std::int64_t p0, std::int64_t p1) {
        for (std::int64_t p = p0; p < p1; ++p) {
            // Splits the rows evenly: m = 10 and 3 parts give rows 0-3, 3-6 and 6-10.
            const std::int64_t r0 = m * p / parts, r1 = m * (p + 1) / parts;
            // blocks of 64 rows summed in float, then added up (float sums of a few rows)
            std::vector<float> block(static_cast<std::size_t>(k));
            for (std::int64_t b = r0; b < r1; b += 64) {
                std::fill(block.begin(), block.end(), 0.0f);
                sum_rows(a + b * lda, std::min<std::int64_t>(64, r1 - b), k, lda, block.data());
                float* s = sums.data() + p * k;
                for (std::int64_t j = 0; j < k; ++j) s[j] += block[static_cast<std::size_t>(j)];
            }
        }
    });
    // The part sums are added in double and divided by m only after every part has finished.
    for (std::int64_t j = 0; j < k; ++j) {
        double s = 0.0;
        for (std::int64_t p = 0; p < parts; ++p) s += sums[static_cast<std::size_t>(p * k + j)];
        mean[j] = static_cast<float>(s / static_cast<double>(m));
    }
    // Centring runs only after all the means are known.
    at::parallel_for(0, m, grain, [&](std::int64_t r0, std::int64_t r1) {
        centre_rows(a + r0 * lda, r1 - r0, k, lda, mean, out + r0 * k);
    });
}

void gemm_bf16(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint16_t* a, std::int64_t lda,
               const std::uint16_t* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate,
               bool trans_b) {
    if (m == 0 || n == 0) return;
    RECORD_FUNCTION("snx::gemm_bf16", std::vector<c10::IValue>());
    (void)at::get_num_threads();  // the calling thread's OpenMP team follows the setting
    // beta 1 adds into c and beta 0 overwrites it. The pointer is called directly, so
    // gemm_bf16_available must have returned true first.
    dnnl_gemm_bf16()('N', trans_b ? 'T' : 'N', m, n, k, 1.0f, a, lda, b, ldb, accumulate ? 1.0f : 0.0f, c, ldc);
}

bool gemm_bf16_available() { return dnnl_gemm_bf16() != nullptr; }

// Adds mean times B into row in double, skipping zero means; add_row then adds this row to every
// row of C, restoring (A - 1 mean) B + 1 (mean B) = A B for the centred A.
void add_mean_product(const float* mean, const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb,
                      double* row) {
    for (std::int64_t i = 0; i < k; ++i) {
        const double mi = mean[i];
        if (mi == 0.0) continue;
        const float* bi = b + i * ldb;
        for (std::int64_t j = 0; j < n; ++j) row[j] += mi * bi[j];
    }
}

// Adds the same n-value row to each of the m rows of c.
void add_row(float* c, std::int64_t m, std::int64_t n, std::int64_t ldc, const float* row) {
    at::parallel_for(0, m, grain_rows(n), [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            float* cr = c + r * ldc;
            for (std::int64_t j = 0; j < n; ++j) cr[j] += row[j];
        }
    });
}

}  // namespace snx::nets::detail
