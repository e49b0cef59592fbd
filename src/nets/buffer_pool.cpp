#include "nets/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>

namespace snx::nets::detail {

namespace {

thread_local int g_scope_depth = 0;
std::atomic<bool> g_trim_pending{false};
std::atomic<bool> g_poison{false};

// Wraps the CPU allocator that was in place; serves large allocations made inside a
// ForwardScope from a cache of freed blocks.
class PoolingAllocator final : public c10::Allocator {
public:
    explicit PoolingAllocator(c10::Allocator* base) : base_(base) {}

    c10::DataPtr allocate(std::size_t n) const override {
        if (g_scope_depth == 0 || n < BufferPool::kMinBytes) return base_->allocate(n);
        void* p = take(n);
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
        if (--users_ > 0) return;
        for (auto& [size, p] : free_) {
            owned_.erase(p);
            c10::free_cpu(p);
        }
        free_.clear();
        cached_ = 0;
        peak_ = live_;
    }
    std::size_t cached() const {
        std::lock_guard<std::mutex> lock(mu_);
        return cached_;
    }

private:
    // A free block of at least n bytes and at most 1/8 more, else a new one. Blocks in use
    // and cached together never exceed the most the passes have had in use at once: before
    // a new block is made, cached blocks beyond that go back to the system (largest
    // first), so keeping freed blocks never raises the process's peak memory.
    void* take(std::size_t n) const {
        std::vector<void*> evicted;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = free_.lower_bound(n);
            if (it != free_.end() && it->first <= n + n / 8) {
                void* p = it->second;
                cached_ -= it->first;
                live_ += it->first;
                free_.erase(it);
                return p;
            }
            const std::size_t need = live_ + n;
            const std::size_t bound = std::max(peak_, need);
            while (!free_.empty() && need + cached_ > bound) {
                const auto victim = std::prev(free_.end());
                cached_ -= victim->first;
                owned_.erase(victim->second);
                evicted.push_back(victim->second);
                free_.erase(victim);
            }
            live_ = need;
            peak_ = bound;
        }
        for (void* p : evicted) c10::free_cpu(p);
        void* p = nullptr;
        try {
            p = c10::alloc_cpu(n);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu_);
            live_ -= n;
            throw;
        }
        std::lock_guard<std::mutex> lock(mu_);
        owned_[p] = n;
        return p;
    }

    static void release(void* p) {
        if (!p) return;
        PoolingAllocator& self = instance();
        {
            std::lock_guard<std::mutex> lock(self.mu_);
            auto it = self.owned_.find(p);
            if (it != self.owned_.end()) {
                self.live_ -= it->second;
                if (self.users_ > 0 && self.cached_ + it->second <= BufferPool::kMaxCachedBytes) {
                    self.free_.emplace(it->second, p);
                    self.cached_ += it->second;
                    return;
                }
                self.owned_.erase(it);
                c10::free_cpu(p);
                return;
            }
        }
        // Not ours: a raw allocation of the wrapped allocator.
        if (c10::DeleterFnPtr d = self.base_->raw_deleter()) d(p);
    }

    c10::Allocator* base_;
    mutable std::mutex mu_;
    mutable std::multimap<std::size_t, void*> free_;
    mutable std::unordered_map<void*, std::size_t> owned_;
    mutable std::size_t cached_ = 0;
    mutable std::size_t live_ = 0;  // bytes of pooled blocks in use
    mutable std::size_t peak_ = 0;  // the most live_ has been since the cache was last emptied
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

std::size_t BufferPool::cached_bytes() { return PoolingAllocator::instance().cached(); }

void BufferPool::poison_blocks(bool on) { g_poison.store(on); }

}  // namespace snx::nets::detail
