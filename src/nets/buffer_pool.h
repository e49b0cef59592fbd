#pragma once
// Keeps the large activation buffers of network forward passes in the process.
//
// A forward pass allocates the same large tensors every time. Freshly mapped memory costs
// a page fault per page on first touch, which on these machines costs several times the
// arithmetic done on it, and the programs map every block of 64 MB and more separately.
// While a ForwardScope is alive on a thread, CPU tensors of at least BufferPool::kMinBytes
// allocated on that thread are placed in one address range of the pool's own (best fit
// among its free extents, neighbouring free extents merged), whose touched pages stay in
// the process. Passes of the same shapes start from the same free range and place their
// buffers the same way every time, so after the first pass no page is faulted in again
// and the pool holds about one pass's peak, whatever the sizes of the blocks (other
// allocations never land in between). All other allocations go to the allocator in place
// before. The pool's memory is given back when the last network that uses it is
// destroyed.

#include <cstddef>

namespace snx::nets::detail {

class BufferPool {
public:
    static constexpr std::size_t kMinBytes = std::size_t{4} << 20;

    // A network that uses the pool: while any exists, the pool keeps its memory.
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

    // Bytes the pool holds (pages made usable for its blocks), and of those the bytes not
    // in use by any block (for tests and diagnostics).
    static std::size_t held_bytes();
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
