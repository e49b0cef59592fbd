#include "nets/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>

namespace snx::nets::detail {

namespace {

thread_local int g_scope_depth = 0;
std::atomic<bool> g_trim_pending{false};
std::atomic<bool> g_poison{false};

constexpr std::size_t kBlockAlign = 4096;             // blocks start on pages
constexpr std::size_t kCommitStep = std::size_t{2} << 20;  // pages are made usable this many at a time

std::size_t round_up(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

// One reserved address range, as large as the machine's memory; only the pages blocks have
// touched cost memory. Free extents are kept by address and merged with their neighbours.
class Arena {
public:
    // Places n bytes (a multiple of kBlockAlign); nullptr when nothing fits.
    void* take(std::size_t n) {
        if (!reserve()) return nullptr;
        // Best fit among the extents that need no new pages, else the placement that
        // ends lowest, so the range in use grows as little as it can.
        auto best = free_.end();
        auto lowest = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->second < n) continue;
            if (it->first + n <= committed_) {
                if (best == free_.end() || it->second < best->second) best = it;
            } else if (lowest == free_.end()) {
                lowest = it;  // extents are in address order: the first one ends lowest
            }
        }
        auto it = best != free_.end() ? best : lowest;
        if (it == free_.end()) return nullptr;
        const std::size_t offset = it->first;
        if (offset + n > committed_ && !commit(offset + n)) return nullptr;
        const std::size_t rest = it->second - n;
        free_.erase(it);
        if (rest > 0) free_.emplace(offset + n, rest);
        blocks_.emplace(offset, n);
        live_ += n;
        return base_ + offset;
    }

    bool owns(const void* p) const {
        const char* c = static_cast<const char*>(p);
        return base_ != nullptr && c >= base_ && c < base_ + reserved_;
    }

    void give_back(void* p) {
        const std::size_t offset = static_cast<std::size_t>(static_cast<char*>(p) - base_);
        const auto block = blocks_.find(offset);
        if (block == blocks_.end()) return;
        std::size_t start = offset, length = block->second;
        live_ -= length;
        blocks_.erase(block);
        auto next = free_.lower_bound(offset);
        if (next != free_.end() && next->first == start + length) {
            length += next->second;
            next = free_.erase(next);
        }
        if (next != free_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == start) {
                start = prev->first;
                length += prev->second;
                free_.erase(prev);
            }
        }
        free_.emplace(start, length);
    }

    // Gives every page back to the system (no block may be in use).
    void release_pages() {
#if !defined(_WIN32)
        if (base_ == nullptr || committed_ == 0) return;
        madvise(base_, committed_, MADV_DONTNEED);
        mprotect(base_, committed_, PROT_NONE);
        committed_ = 0;
#endif
    }

    std::size_t committed() const { return committed_; }
    std::size_t live() const { return live_; }

private:
    bool reserve() {
#if defined(_WIN32)
        return false;
#else
        if (base_ != nullptr) return true;
        if (failed_) return false;
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        const std::size_t size = round_up(
            pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                  : std::size_t{8} << 30,
            kCommitStep);
        // Address space only: pages become usable as blocks reach them (commit()).
        void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            failed_ = true;
            return false;
        }
        base_ = static_cast<char*>(p);
        reserved_ = size;
        madvise(p, size, MADV_HUGEPAGE);  // fewer faults and TLB misses on large blocks
        free_.emplace(0, size);
        return true;
#endif
    }

    bool commit(std::size_t end) {
#if defined(_WIN32)
        (void)end;
        return false;
#else
        const std::size_t to = std::min(round_up(end, kCommitStep), reserved_);
        if (mprotect(base_ + committed_, to - committed_, PROT_READ | PROT_WRITE) != 0) return false;
        committed_ = to;
        return true;
#endif
    }

    char* base_ = nullptr;
    std::size_t reserved_ = 0;
    std::size_t committed_ = 0;  // bytes from base_ that blocks may use
    std::size_t live_ = 0;       // bytes of blocks in use
    bool failed_ = false;
    std::map<std::size_t, std::size_t> free_;              // offset -> length
    std::unordered_map<std::size_t, std::size_t> blocks_;  // offset -> length, in use
};

// Wraps the CPU allocator that was in place; serves large allocations made inside a
// ForwardScope from the arena.
class PoolingAllocator final : public c10::Allocator {
public:
    explicit PoolingAllocator(c10::Allocator* base) : base_(base) {}

    c10::DataPtr allocate(std::size_t n) const override {
        if (g_scope_depth == 0 || n < BufferPool::kMinBytes) return base_->allocate(n);
        void* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            p = arena_.take(round_up(n, kBlockAlign));
        }
        if (p == nullptr) return base_->allocate(n);
        if (g_poison.load(std::memory_order_relaxed))
            std::fill_n(static_cast<float*>(p), n / sizeof(float), std::numeric_limits<float>::quiet_NaN());
        return {p, p, &PoolingAllocator::release, c10::Device(c10::DeviceType::CPU)};
    }

    c10::DeleterFnPtr raw_deleter() const override { return &PoolingAllocator::release; }

    static PoolingAllocator& instance();

    void add_user() {
        std::lock_guard<std::mutex> lock(mu_);
        ++users_;
    }
    void remove_user() {
        std::lock_guard<std::mutex> lock(mu_);
        if (--users_ == 0 && arena_.live() == 0) arena_.release_pages();
    }
    std::size_t held() const {
        std::lock_guard<std::mutex> lock(mu_);
        return arena_.committed();
    }
    std::size_t cached() const {
        std::lock_guard<std::mutex> lock(mu_);
        return arena_.committed() - arena_.live();
    }

private:
    static void release(void* p) {
        if (!p) return;
        PoolingAllocator& self = instance();
        {
            std::lock_guard<std::mutex> lock(self.mu_);
            if (self.arena_.owns(p)) {
                self.arena_.give_back(p);
                // No network left: the last block out takes the pages with it.
                if (self.users_ == 0 && self.arena_.live() == 0) self.arena_.release_pages();
                return;
            }
        }
        // Not ours: a raw allocation of the wrapped allocator.
        if (c10::DeleterFnPtr d = self.base_->raw_deleter()) d(p);
    }

    c10::Allocator* base_;
    mutable std::mutex mu_;
    mutable Arena arena_;
    int users_ = 0;
};

PoolingAllocator& PoolingAllocator::instance() {
    // Installed once, the first time a network is built; never destroyed, since tensors
    // may outlive everything else.
    static PoolingAllocator* pool = [] {
        auto* p = new PoolingAllocator(c10::GetCPUAllocator());
        c10::SetCPUAllocator(p, /*priority=*/1);
        return p;
    }();
    return *pool;
}

}  // namespace

BufferPool::User::User() { PoolingAllocator::instance().add_user(); }
BufferPool::User::~User() { PoolingAllocator::instance().remove_user(); }

BufferPool::ForwardScope::ForwardScope() {
    PoolingAllocator::instance();
#if defined(__GLIBC__)
    if (g_scope_depth == 0 && g_trim_pending.exchange(false)) malloc_trim(0);
#endif
    ++g_scope_depth;
}

void BufferPool::note_weights_loaded() { g_trim_pending.store(true); }
BufferPool::ForwardScope::~ForwardScope() { --g_scope_depth; }

std::size_t BufferPool::held_bytes() { return PoolingAllocator::instance().held(); }
std::size_t BufferPool::cached_bytes() { return PoolingAllocator::instance().cached(); }

void BufferPool::poison_blocks(bool on) { g_poison.store(on); }

}  // namespace snx::nets::detail
