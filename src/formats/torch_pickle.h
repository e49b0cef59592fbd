#pragma once
// Internal to the container reader: a data-only pickle interpreter. It builds values
// from the opcode stream; globals are recorded by name and only a fixed list of tensor
// rebuild functions and container types is given meaning.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/torch_container.h"

namespace snx::pt::detail {

// Random-access bytes: a file or a memory block.
class Source {
public:
    virtual ~Source() = default;
    // All bytes of the source. A source that decompresses on demand finishes doing so
    // first; prefer holds() to ask whether some bytes are there.
    virtual std::uint64_t size() const = 0;
    // True when the source has at least `end` bytes (decompressing only that far).
    virtual bool holds(std::uint64_t end) const { return end <= size(); }
    // Reads exactly n bytes at `offset`; throws ModelFileError when they are not there.
    virtual void read_at(std::uint64_t offset, void* dst, std::size_t n) const = 0;
};

// Throws ModelFileError "<file>: <what>".
[[noreturn]] void fail(const std::string& file, const std::string& what);

// Sequential reader over [begin, end) of a source, buffered; offsets in messages are
// relative to `begin`. With end == to_end the stream runs to the end of the source,
// which is then only asked for the bytes read (a decompressing source is not finished).
class ByteStream {
public:
    static constexpr std::uint64_t to_end = ~std::uint64_t{0};
    ByteStream(const Source& src, std::uint64_t begin, std::uint64_t end, std::uint64_t max_bytes,
               const std::string& file, const std::string& what);
    // Pointer to the next n bytes (valid until the next call); throws when truncated.
    const std::uint8_t* take(std::size_t n);
    std::uint8_t byte() { return *take(1); }
    std::uint64_t position() const { return pos_; }  // absolute in the source
    std::uint64_t offset() const { return pos_ - begin_; }
    const std::string& file() const { return file_; }
    const std::string& what() const { return what_; }
    [[noreturn]] void fail_at(std::uint64_t offset, const std::string& message) const;

private:
    // Bytes there from the current position on, at most `want`.
    std::uint64_t available(std::uint64_t want) const;

    const Source& src_;
    std::uint64_t begin_, end_, pos_, limit_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t buf_off_ = 0;
    std::string file_, what_;
};

// Memory charged to the values a load builds (shared by the pickles of one file).
struct Budget {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
};

// Answers a persistent id (a storage reference) with a value: a storage is returned as a
// 1-D tensor of its element type covering the storage.
using PersistentLoad = std::function<Value(const Value& pid, std::uint64_t offset)>;

// Reads one pickle (up to STOP) from the stream.
Value unpickle(ByteStream& in, const PersistentLoad& persistent_load, const ReadLimits& limits,
               Budget& budget);

// A tensor viewing `storage` (no copy, no checks: callers check the extent).
at::Tensor tensor_view(const c10::Storage& storage, at::ScalarType dtype, std::int64_t offset,
                       c10::IntArrayRef sizes, c10::IntArrayRef strides);

// The element type of a storage class (`torch.FloatStorage` ...); false if unknown.
bool storage_dtype(const Global& g, at::ScalarType& out);

}  // namespace snx::pt::detail
