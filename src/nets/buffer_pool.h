#pragma once
// Keeps the large activation buffers of network forward passes in the process.
//
// A forward pass allocates the same few large tensors every time. Freshly mapped memory
// costs a page fault per page on first touch, which on these machines costs several times
// the arithmetic done on it, and the programs map every block of 64 MB and more
// separately. While a ForwardScope is alive on a thread, CPU tensors of at least
// BufferPool::kMinBytes allocated on that thread come from a cache of freed blocks
// (reused by size) instead; all other allocations go to the allocator in place before.
// Blocks in use and cached together stay within the most that was in use at once, so the
// cache costs no memory beyond a pass's own peak. The cache is emptied when the last
// network that uses it is destroyed.

#include <cstddef>

namespace snx::nets::detail {

class BufferPool {
public:
    static constexpr std::size_t kMinBytes = std::size_t{4} << 20;
    // Freed blocks beyond this many cached bytes go back to the system.
    static constexpr std::size_t kMaxCachedBytes = std::size_t{4} << 30;

    // A network that uses the pool: while any exists, freed blocks are kept.
    struct User {
        User();
        ~User();
        User(const User&) : User() {}
        User& operator=(const User&) { return *this; }
    };

    // Pool allocations for the current thread while alive (nests).
    struct ForwardScope {
        ForwardScope();
        ~ForwardScope();
        ForwardScope(const ForwardScope&) = delete;
        ForwardScope& operator=(const ForwardScope&) = delete;
    };

    // Bytes held in free cached blocks (for tests and diagnostics).
    static std::size_t cached_bytes();

    // For tests: while on, every block the pool hands out (reused or new) is first filled
    // with NaN, so that a pass reading a buffer before writing it shows in its output.
    static void poison_blocks(bool on);

    // Called when a network has loaded its weights. Loading frees the file's tensors and
    // their conversions (hundreds of MB in small and middle-sized blocks) into the C heap,
    // which keeps them mapped; the next outermost forward scope gives that free heap
    // memory back to the system, once per load, before the pass takes its own.
    static void note_weights_loaded();
};

}  // namespace snx::nets::detail
