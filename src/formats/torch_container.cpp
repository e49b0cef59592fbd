// PyTorch containers: the zip and legacy layouts, optionally gzip-compressed, read
// through the data-only unpickler (torch_pickle.cpp). Storages are read from the file
// straight into the memory of the tensors that use them, and only after their sizes
// have been checked against the bytes the file really holds.

#include "formats/torch_container.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <ATen/core/Tensor.h>
#include <c10/core/CPUAllocator.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/errors.h"
#include "formats/torch_pickle.h"

namespace snx::pt {

using detail::Budget;
using detail::ByteStream;
using detail::fail;
using detail::Source;

// ---- values ----------------------------------------------------------------------------

const Value* Dict::find(const std::string& key) const {
    // Linear scan in item order; only string keys are compared, so integer keys never match, and
    // with duplicate keys the first one wins.
    for (const auto& [k, v] : items)
        if (auto* s = std::get_if<std::string>(&k.v); s && *s == key) return &v;
    return nullptr;
}

// Python-style type names for error messages; objects and globals also give their module and name.
std::string Value::type_name() const {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, None>) return "None";
            else if constexpr (std::is_same_v<X, bool>) return "bool";
            else if constexpr (std::is_same_v<X, std::int64_t>) return "int";
            else if constexpr (std::is_same_v<X, double>) return "float";
            else if constexpr (std::is_same_v<X, std::string>) return "str";
            else if constexpr (std::is_same_v<X, Bytes>) return "bytes";
            else if constexpr (std::is_same_v<X, std::shared_ptr<List>>) return "list";
            else if constexpr (std::is_same_v<X, std::shared_ptr<Tuple>>) return "tuple";
            else if constexpr (std::is_same_v<X, std::shared_ptr<Dict>>) return "dict";
            else if constexpr (std::is_same_v<X, std::shared_ptr<Object>>)
                return "object " + x->type.module + "." + x->type.name;
            else if constexpr (std::is_same_v<X, Global>) return "global " + x.module + "." + x.name;
            else return "tensor";
        },
        v);
}

namespace {
// Never returns; each accessor below falls through to it when the variant holds another
// alternative.
[[noreturn]] void wrong_type(const Value& v, const char* expected) {
    throw ModelFileError(std::string("expected ") + expected + " in the weight file, found " +
                         v.type_name());
}
}  // namespace

// An object counts as a mapping when its set_items are non-empty, or when its args, state and
// items are all empty, which reads an object built with nothing as an empty mapping.
bool Value::is_mapping() const {
    if (is_dict()) return true;
    if (auto* o = std::get_if<std::shared_ptr<Object>>(&v))
        return !(*o)->set_items.items.empty() ||
               ((*o)->args.empty() && (*o)->state.empty() && (*o)->items.empty());
    return false;
}
const Dict& Value::dict() const {
    if (auto* d = std::get_if<std::shared_ptr<Dict>>(&v)) return **d;
    // For a mapping object the set_items dict is returned; for an empty object that dict is empty.
    if (is_mapping()) return std::get<std::shared_ptr<Object>>(v)->set_items;
    wrong_type(*this, "a dict");
}
const List& Value::list() const {
    if (auto* l = std::get_if<std::shared_ptr<List>>(&v)) return **l;
    wrong_type(*this, "a list");
}
const Tuple& Value::tuple() const {
    if (auto* t = std::get_if<std::shared_ptr<Tuple>>(&v)) return **t;
    wrong_type(*this, "a tuple");
}
const Object& Value::object() const {
    if (auto* o = std::get_if<std::shared_ptr<Object>>(&v)) return **o;
    wrong_type(*this, "an object");
}
const Global& Value::global() const {
    if (auto* g = std::get_if<Global>(&v)) return *g;
    // An object answers with its class reference, so callers can ask which type built it.
    if (auto* o = std::get_if<std::shared_ptr<Object>>(&v)) return (*o)->type;
    wrong_type(*this, "a class or function reference");
}
const std::string& Value::str() const {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    wrong_type(*this, "a string");
}
const Bytes& Value::bytes() const {
    if (auto* b = std::get_if<Bytes>(&v)) return *b;
    wrong_type(*this, "bytes");
}
std::int64_t Value::integer() const {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    // bool is accepted as 0 or 1, as Python treats bool as an int.
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    wrong_type(*this, "an integer");
}
double Value::number() const {
    if (auto* d = std::get_if<double>(&v)) return *d;
    // Integers widen to double; values above 2^53 lose precision.
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    wrong_type(*this, "a number");
}
bool Value::boolean() const {
    if (auto* b = std::get_if<bool>(&v)) return *b;
    wrong_type(*this, "a bool");
}
const at::Tensor& Value::tensor() const {
    if (auto* t = std::get_if<at::Tensor>(&v)) return *t;
    wrong_type(*this, "a tensor");
}

namespace {
// Depth-first walk that joins keys with '.': {"enc": {"0": {"weight": T}}} gives "enc.0.weight".
// Integer keys are written in decimal; other key types and values that are neither tensors nor
// mappings are skipped.
void flatten(const Value& d, const std::string& prefix, std::size_t depth,
             std::vector<std::pair<std::string, at::Tensor>>& out) {
    // The depth cap keeps a deeply nested pickle from exhausting the stack through recursion.
    if (depth > 1000) throw ModelFileError("state dict nested too deeply");
    for (const auto& [k, v] : d.dict().items) {
        std::string name;
        if (auto* s = std::get_if<std::string>(&k.v)) name = *s;
        else if (auto* i = std::get_if<std::int64_t>(&k.v)) name = std::to_string(*i);
        else continue;
        if (v.is_tensor()) out.emplace_back(prefix + name, v.tensor());
        else if (v.is_mapping()) flatten(v, prefix + name + ".", depth + 1, out);
    }
}
}  // namespace

// Names come out in the item order of each level.
std::vector<std::pair<std::string, at::Tensor>> tensors_of(const Value& dict) {
    std::vector<std::pair<std::string, at::Tensor>> out;
    flatten(dict, "", 0, out);
    return out;
}

// ---- reading -----------------------------------------------------------------------------

namespace {

// Reads by absolute offset with pread, so no file position is shared; the descriptor is not owned
// here, and the caller's Fd closes it.
class FileSource final : public Source {
public:
    FileSource(int fd, std::uint64_t size, std::string name)
        : fd_(fd), size_(size), name_(std::move(name)) {}
    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
        // Tested as n > size_ - offset after offset <= size_, so offset + n is never computed and
        // cannot overflow.
        if (offset > size_ || n > size_ - offset)
            fail(name_, "truncated: needs " + std::to_string(n) + " bytes at offset " +
                            std::to_string(offset) + " of a file of " + std::to_string(size_));
        auto* p = static_cast<char*>(dst);
        while (n > 0) {
            // Each call asks for at most 1 GiB; short reads are normal, and the loop goes on from
            // where the last read ended.
            ssize_t got = ::pread(fd_, p, std::min<std::size_t>(n, 1u << 30),
                                  static_cast<off_t>(offset));
            // A read interrupted by a signal retries the same range.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail(name_, std::string("read error: ") + std::strerror(errno));
            // Zero bytes means the file is now shorter than the size taken from fstat.
            if (got == 0) fail(name_, "truncated while reading at offset " + std::to_string(offset));
            p += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
    }

private:
    int fd_;
    std::uint64_t size_;
    std::string name_;
};

// Views bytes owned by the caller, which must outlive this source.
class MemorySource final : public Source {
public:
    MemorySource(std::span<const std::uint8_t> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
        if (offset > bytes_.size() || n > bytes_.size() - offset)
            fail(name_, "truncated: needs " + std::to_string(n) + " bytes at offset " +
                            std::to_string(offset) + " of " + std::to_string(bytes_.size()));
        if (n) std::memcpy(dst, bytes_.data() + offset, n);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

// Closes the descriptor on every exit path, including exceptions thrown by the readers.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A storage: one block of `numel` elements, returned to the unpickler as a 1-D tensor.
// Large blocks are aligned to 2 MB and asked for transparent huge pages: on our machines
// the first touch of every fresh 4 KB page costs more than reading its bytes, and a huge
// page takes one fault instead of 512.
at::Tensor new_storage(at::ScalarType dtype, std::int64_t numel) {
    // storage_ref bounds numel so that this product stays under 2^62 bytes.
    const std::size_t nbytes = static_cast<std::size_t>(numel) * c10::elementSize(dtype);
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (nbytes >= huge) {
        void* p = nullptr;
        // Memory from posix_memalign is released with std::free, which is the deleter given to the
        // DataPtr below.
        if (::posix_memalign(&p, huge, nbytes) != 0) throw std::bad_alloc();
        // Only whole huge pages: a partly used one at the end would waste up to 2 MB.
        ::madvise(p, nbytes / huge * huge, MADV_HUGEPAGE);  // a hint; refusal is harmless
        c10::Storage storage(c10::Storage::use_byte_size_t(), nbytes,
                             c10::DataPtr(p, p, &std::free, c10::Device(c10::DeviceType::CPU)),
                             nullptr, /*resizable=*/false);
        // The storage owns the buffer and frees it when the last tensor using it is gone.
        return detail::tensor_view(storage, dtype, 0, {numel}, {1});
    }
    // Blocks under 2 MB use the default CPU allocator.
    c10::Storage storage(c10::Storage::use_byte_size_t(), nbytes, c10::GetCPUAllocator(),
                         /*resizable=*/false);
    return detail::tensor_view(storage, dtype, 0, {numel}, {1});
}

// Reverses the bytes of each element in place; for complex types each half is swapped on its own,
// so a complex64 uses 4-byte units. One-byte types are left as they are.
void byteswap(at::Tensor& t) {
    std::size_t unit = t.element_size();
    if (t.is_complex()) unit /= 2;
    if (unit <= 1) return;
    auto* p = static_cast<std::uint8_t*>(t.data_ptr());
    const std::size_t n = t.nbytes();
    for (std::size_t i = 0; i + unit <= n; i += unit) std::reverse(p + i, p + i + unit);
}

// ('storage', <class>, key, location, numel[, view]) as found in persistent ids.
struct StorageRef {
    at::ScalarType dtype = at::kFloat;
    std::string key;
    std::int64_t numel = 0;
    std::uint64_t nbytes = 0;
    // Points into the persistent-id tuple, so it is valid only while that Value lives.
    const Value* view = nullptr;  // legacy storage views
};

// pid[3], the location, is not read: every storage is created in CPU memory.
StorageRef storage_ref(const std::vector<Value>& pid, const std::string& file) {
    if (pid.size() < 5 || !pid[0].is_string() || pid[0].str() != "storage")
        fail(file, "unsupported persistent id in the pickle");
    StorageRef r;
    // storage_dtype maps the storage class to an element type and returns false for classes it
    // does not know.
    if (!pid[1].is_global() || !detail::storage_dtype(pid[1].global(), r.dtype))
        fail(file, "unsupported storage type " + pid[1].type_name());
    if (pid[2].is_string()) r.key = pid[2].str();
    else if (pid[2].is_int()) r.key = std::to_string(pid[2].integer());
    else fail(file, "storage key is " + pid[2].type_name());
    if (!pid[4].is_int() || pid[4].integer() < 0) fail(file, "bad storage size");
    r.numel = pid[4].integer();
    const std::uint64_t el = c10::elementSize(r.dtype);
    // Keeps numel × element size below 2^62; for example, a 4-byte float storage may claim at most
    // 2^60 elements.
    if (static_cast<std::uint64_t>(r.numel) > (std::uint64_t{1} << 62) / el)
        fail(file, "storage " + r.key + " claims " + std::to_string(r.numel) + " elements");
    r.nbytes = static_cast<std::uint64_t>(r.numel) * el;
    // A sixth item that is None counts as no view.
    if (pid.size() >= 6 && !pid[5].is_none()) r.view = &pid[5];
    return r;
}

const std::vector<Value>& pid_items(const Value& pid, const std::string& file) {
    if (!pid.is_tuple()) fail(file, "persistent id is " + pid.type_name() + ", not a tuple");
    return pid.tuple().items;
}

// Running total over the storages of one file; it is tested right after adding, so the storage
// that crosses the limit fails before its memory is allocated.
void charge_storage(std::uint64_t& total, std::uint64_t nbytes, const ReadLimits& limits,
                    const std::string& file) {
    total += nbytes;
    if (total > limits.max_total_storage)
        fail(file, "the storages exceed the limit of " + std::to_string(limits.max_total_storage) +
                       " bytes");
}

// Bytes inflated while reading one file, the gzip layer and deflated zip entries
// together, held to ReadLimits::max_decompressed_bytes before they are produced.
struct InflateBudget {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    void charge(std::uint64_t n, const std::string& file) {
        // Compared as n > limit - used so the sum cannot overflow; used never exceeds limit, so
        // the subtraction cannot wrap.
        if (n > limit - used)
            fail(file, "decompresses to more than the limit of " + std::to_string(limit) + " bytes");
        used += n;
    }
};

// ---- zip ---------------------------------------------------------------------------------

// The zip layer is our own: PyTorch stores every entry uncompressed, so a storage is
// read with one pread at its data offset straight into the tensor's memory. Deflated
// entries (archives repacked by other tools) are inflated into the same place, never
// further than the bytes asked for, and charged to the inflation budget first.
class ZipArchive {
public:
    // Sizes and offset come from the central directory, widened by the zip64 extra field; parse()
    // lets through only method 0 (stored) and 8 (deflate).
    struct Entry {
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t comp_size = 0, size = 0, local_offset = 0;
    };

    ZipArchive(const Source& src, const std::string& file, InflateBudget& inflated)
        : src_(src), file_(file), inflated_(inflated) {
        // The whole directory is read and checked here, so a bad archive fails at construction,
        // before any pickle is read.
        parse();
    }

    const Entry* find(const std::string& name) const {
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }

    // The folder that holds data.pkl ("archive/"): the first entry named <folder>/data.pkl.
    std::string root() const {
        for (const auto& name : order_) {
            if (name == "data.pkl") return "";
            // Only a name with a single slash counts: "archive/data.pkl" gives "archive/", while
            // "a/b/data.pkl" is skipped, and a bare "data.pkl" gives an empty root. The first
            // match in directory order wins.
            if (name.ends_with("/data.pkl") && name.find('/') == name.size() - 9 && name.size() > 9)
                return name.substr(0, name.size() - 8);
        }
        // A TorchScript archive is reported as such, not merely as a container without data.pkl.
        for (const auto& name : order_)
            if (name.ends_with("constants.pkl"))
                fail(file_, "a TorchScript archive, not a weight container");
        fail(file_, "zip container without data.pkl");
    }

    // Reads the first n bytes of an entry into dst; a deflated entry is inflated only
    // that far. No CRC check (it covers the whole entry).
    void read_front(const Entry& e, void* dst, std::uint64_t n, const std::string& name) const {
        // The budget is charged with n before inflating, so the limit holds before the bytes are
        // produced.
        if (n > e.size) fail(file_, "entry " + name + " is shorter than " + std::to_string(n) + " bytes");
        const std::uint64_t data = data_offset(e, name);
        if (e.method == 0) {
            src_.read_at(data, dst, n);
        } else {
            inflated_.charge(n, file_);
            inflate_entry(e, data, static_cast<std::uint8_t*>(dst), n, name);
        }
    }

    // Reads the whole entry (e.size bytes) into dst.
    void read(const Entry& e, void* dst, bool verify_crc, const std::string& name) const {
        const std::uint64_t data = data_offset(e, name);
        if (e.method == 0) {
            src_.read_at(data, dst, e.size);
        } else {
            inflated_.charge(e.size, file_);
            inflate_entry(e, data, static_cast<std::uint8_t*>(dst), e.size, name);
            // After a whole entry is inflated the CRC is always checked, whatever the caller
            // passed.
            verify_crc = true;  // inflating costs more than the check
        }
        if (verify_crc) {
            std::uint64_t crc = crc32_z(0, nullptr, 0);
            crc = crc32_z(crc, static_cast<const Bytef*>(dst), e.size);
            // The stored CRC covers the uncompressed bytes, so it is computed over all e.size
            // bytes written to dst.
            if (crc != e.crc) fail(file_, "entry " + name + " is corrupt (CRC mismatch)");
        }
    }

private:
    static std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
    static std::uint32_t u32(const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    static std::uint64_t u64(const std::uint8_t* p) {
        return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
    }

    void parse() {
        const std::uint64_t size = src_.size();
        // 22 bytes is the smallest end record, one with an empty comment.
        if (size < 22) fail(file_, "zip container is truncated (no end record)");
        // End of central directory record: within the last 22 + 65535 bytes.
        const std::uint64_t tail_len = std::min<std::uint64_t>(size, 22 + 65535);
        std::vector<std::uint8_t> tail(tail_len);
        src_.read_at(size - tail_len, tail.data(), tail_len);
        std::int64_t at = -1;
        // Scans backwards for the end-record signature and takes the first one whose comment
        // length fits in the tail, so the last plausible record in the file wins.
        for (std::int64_t i = static_cast<std::int64_t>(tail_len) - 22; i >= 0; --i) {
            const std::uint8_t* p = tail.data() + i;
            if (u32(p) == 0x06054b50 && static_cast<std::uint64_t>(i) + 22 + u16(p + 20) <= tail_len) {
                at = i;
                break;
            }
        }
        if (at < 0) fail(file_, "zip container is truncated or corrupt (no end record)");
        const std::uint64_t eocd = size - tail_len + static_cast<std::uint64_t>(at);
        const std::uint8_t* e = tail.data() + at;
        std::uint64_t count = u16(e + 10), cd_size = u32(e + 12), cd_offset = u32(e + 16);
        // Non-zero disk numbers mean a split archive.
        if (u16(e + 4) != 0 || u16(e + 6) != 0) fail(file_, "multi-part zip archives are not supported");
        std::uint64_t cd_end_limit = eocd;
        // Zip64: a locator right before the end record points at the zip64 end record.
        if (eocd >= 20) {
            std::uint8_t loc[20];
            src_.read_at(eocd - 20, loc, 20);
            if (u32(loc) == 0x07064b50) {
                const std::uint64_t z64 = u64(loc + 8);
                // The fixed part of the zip64 end record is 56 bytes, and it must end before the
                // locator.
                if (z64 > eocd - 20 || eocd - 20 - z64 < 56) fail(file_, "corrupt zip64 end record");
                std::uint8_t r[56];
                src_.read_at(z64, r, 56);
                if (u32(r) != 0x06064b50) fail(file_, "corrupt zip64 end record");
                count = u64(r + 32);
                cd_size = u64(r + 40);
                cd_offset = u64(r + 48);
                // With zip64 the directory must end before the zip64 end record instead of the
                // classic one.
                cd_end_limit = z64;
            }
        }
        if (cd_offset > cd_end_limit || cd_size > cd_end_limit - cd_offset)
            fail(file_, "corrupt zip directory (outside the file)");
        if (cd_size > (64u << 20)) fail(file_, "zip directory is too large");
        // Every directory header is at least 46 bytes, so a count above cd_size / 46 cannot be
        // real; this also bounds the loop below.
        if (count > cd_size / 46) fail(file_, "corrupt zip directory (entry count)");
        std::vector<std::uint8_t> cd(cd_size);
        src_.read_at(cd_offset, cd.data(), cd_size);
        // Entry data must lie before the central directory; data_end_ is the bound every later
        // check uses.
        data_end_ = cd_offset;

        std::size_t pos = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (cd_size - pos < 46 || u32(cd.data() + pos) != 0x02014b50)
                fail(file_, "corrupt zip directory entry " + std::to_string(i));
            const std::uint8_t* h = cd.data() + pos;
            const std::size_t nlen = u16(h + 28), elen = u16(h + 30), clen = u16(h + 32);
            // Refuses a name, extra field or comment that would run past the directory buffer.
            if (cd_size - pos - 46 < nlen + elen + clen)
                fail(file_, "corrupt zip directory entry " + std::to_string(i));
            Entry en;
            const std::uint16_t flags = u16(h + 8);
            en.method = u16(h + 10);
            en.crc = u32(h + 16);
            en.comp_size = u32(h + 20);
            en.size = u32(h + 24);
            en.local_offset = u32(h + 42);
            std::string name(reinterpret_cast<const char*>(h + 46), nlen);
            // zip64 extra field: the 64-bit values of the fields that hold 0xFFFFFFFF
            const std::uint8_t* x = h + 46 + nlen;
            // Walks the id/length records of the extra field; a record whose length runs past the
            // field is corrupt.
            for (std::size_t k = 0; k + 4 <= elen;) {
                const std::uint16_t id = u16(x + k), len = u16(x + k + 2);
                if (k + 4 + len > elen) fail(file_, "corrupt extra field in entry " + name);
                if (id == 0x0001) {
                    const std::uint8_t* f = x + k + 4;
                    std::size_t left = len;
                    // Zip64 values appear only for fields stored as 0xFFFFFFFF, in the order size,
                    // compressed size, local offset; each such field takes 8 bytes of the record.
                    auto take = [&](std::uint64_t& field) {
                        if (field != 0xFFFFFFFFu) return;
                        if (left < 8) fail(file_, "corrupt zip64 field in entry " + name);
                        field = u64(f);
                        f += 8;
                        left -= 8;
                    };
                    take(en.size);
                    take(en.comp_size);
                    take(en.local_offset);
                }
                k += 4 + len;
            }
            if (flags & 1) fail(file_, "encrypted entry " + name);
            if (en.method != 0 && en.method != 8)
                fail(file_, "unsupported compression method " + std::to_string(en.method) + " in entry " + name);
            // A deflate ratio above 1100 to 1 is refused: a claimed 1,100,000,000 bytes gives
            // 1,000,000, which fails against 999,999 compressed bytes.
            if (en.method == 8 && en.size / 1100 > en.comp_size)
                fail(file_, "entry " + name + " claims an impossible compression ratio");
            if (en.method == 0 && en.comp_size != en.size)
                fail(file_, "corrupt zip directory entry " + name + " (sizes differ)");
            // Only the compressed span is checked here; data_offset checks the local header later.
            if (en.local_offset > data_end_ || en.comp_size > data_end_ - en.local_offset)
                fail(file_, "entry " + name + " lies outside the file");
            // Duplicate names are refused, so find() never has to choose between two entries.
            if (!entries_.emplace(name, en).second) fail(file_, "zip container names " + name + " twice");
            order_.push_back(std::move(name));
            pos += 46 + nlen + elen + clen;
        }
    }

    // The data start depends on the name and extra lengths in the local header, which may differ
    // from those in the directory, so the 30-byte local header is read on each call.
    std::uint64_t data_offset(const Entry& e, const std::string& name) const {
        std::uint8_t h[30];
        if (e.local_offset > data_end_ || data_end_ - e.local_offset < 30)
            fail(file_, "entry " + name + " lies outside the file");
        src_.read_at(e.local_offset, h, 30);
        if (u32(h) != 0x04034b50) fail(file_, "corrupt local header of entry " + name);
        const std::uint64_t data = e.local_offset + 30 + u16(h + 26) + u16(h + 28);
        if (data > data_end_ || e.comp_size > data_end_ - data)
            fail(file_, "entry " + name + " runs past the end of its data (truncated file?)");
        return data;
    }

    // Inflates the first `want` bytes of the entry into dst. When `want` is the whole
    // entry, the stream must also end there.
    void inflate_entry(const Entry& e, std::uint64_t data, std::uint8_t* dst, std::uint64_t want,
                       const std::string& name) const {
        // For a prefix the stream may stop anywhere; for the whole entry it must end exactly at
        // e.size.
        const bool whole = want == e.size;
        z_stream zs{};
        // Negative window bits select raw deflate, without the zlib header that zip entries lack.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fail(file_, "cannot start inflating " + name);
        // Ends the inflate state on every exit, including the exceptions thrown by fail().
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&zs};
        std::vector<std::uint8_t> chunk(1 << 16);
        std::uint64_t in_left = e.comp_size, out_done = 0, in_pos = data;
        for (;;) {
            if (zs.avail_in == 0 && in_left > 0) {
                const std::size_t n = std::min<std::uint64_t>(chunk.size(), in_left);
                src_.read_at(in_pos, chunk.data(), n);
                in_pos += n;
                in_left -= n;
                zs.next_in = chunk.data();
                zs.avail_in = static_cast<uInt>(n);
            }
            std::uint8_t spare;
            // Once want bytes are out, further inflating goes into a one-byte spare; any byte
            // written there means the entry inflates past its declared size.
            const bool full = out_done == want;
            if (full && !whole) return;
            zs.next_out = full ? &spare : dst + out_done;
            // avail_out is a uInt, so each call offers at most 1 GiB.
            zs.avail_out = full ? 1u : static_cast<uInt>(std::min<std::uint64_t>(want - out_done, 1u << 30));
            const uInt before = zs.avail_out;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (full && zs.avail_out != before) fail(file_, "entry " + name + " inflates past its size");
            if (!full) out_done += before - zs.avail_out;
            if (rc == Z_STREAM_END) break;
            // Z_BUF_ERROR only means no progress was made, and it is allowed while compressed
            // input remains to feed.
            if (rc != Z_OK && !(rc == Z_BUF_ERROR && in_left > 0))
                fail(file_, "corrupt compressed entry " + name);
        }
        if (out_done != want) fail(file_, "entry " + name + " is shorter than its size");
    }

    const Source& src_;
    std::string file_;
    InflateBudget& inflated_;
    std::uint64_t data_end_ = 0;
    std::unordered_map<std::string, Entry> entries_;
    std::vector<std::string> order_;
};

Value read_zip(const ZipArchive& zip, const std::string& file,
               const ReadLimits& limits) {
    // root() fails unless data.pkl sits under the root it returns, so the find for data.pkl below
    // always succeeds.
    const std::string root = zip.root();
    // One object budget for the whole unpickling of this container.
    Budget budget{0, limits.max_object_bytes};

    bool big_endian = false;
    if (const auto* bo = zip.find(root + "byteorder")) {
        // Only "little" or "big" are accepted, so a record over 16 bytes is refused before any
        // allocation.
        if (bo->size > 16) fail(file, "corrupt byteorder record");
        std::string text(bo->size, '\0');
        zip.read(*bo, text.data(), true, root + "byteorder");
        if (text == "big") big_endian = true;
        else if (text != "little") fail(file, "unknown byte order '" + text + "'");
    }

    const std::string pkl_name = root + "data.pkl";
    const auto* pkl = zip.find(pkl_name);
    // The pickle size is capped before its buffer is allocated.
    if (pkl->size > limits.max_pickle_bytes)
        fail(file, pkl_name + " is " + std::to_string(pkl->size) + " bytes, over the limit of " +
                       std::to_string(limits.max_pickle_bytes));
    std::vector<std::uint8_t> pickle(pkl->size);
    zip.read(*pkl, pickle.data(), true, pkl_name);

    std::unordered_map<std::string, at::Tensor> storages;
    std::uint64_t total = 0;
    // Called by the unpickler for each persistent id; a key that is already loaded returns the
    // same tensor, so tensors that share a storage share memory.
    detail::PersistentLoad load_storage = [&](const Value& pid, std::uint64_t) -> Value {
        StorageRef r = storage_ref(pid_items(pid, file), file);
        if (auto it = storages.find(r.key); it != storages.end()) {
            // A repeated key must keep its element type and may claim fewer elements than the
            // loaded storage, never more.
            if (it->second.scalar_type() != r.dtype || it->second.numel() < r.numel)
                fail(file, "storage " + r.key + " is used with two element types or sizes");
            return Value{it->second};
        }
        const std::string name = root + "data/" + r.key;
        const auto* e = zip.find(name);
        if (!e) fail(file, "storage entry " + name + " is missing");
        // An entry shorter than the claimed bytes would leave part of the tensor unfilled; a
        // longer entry is read only in part below.
        if (e->size < r.nbytes)
            fail(file, "storage entry " + name + " holds " + std::to_string(e->size) +
                           " bytes, the pickle claims " + std::to_string(r.nbytes));
        // Charged before allocating, so a storage over the limit fails without taking memory.
        charge_storage(total, r.nbytes, limits, file);
        at::Tensor t = new_storage(r.dtype, r.numel);
        // An entry longer than its storage is read (or inflated) only as far as the
        // storage reaches; the rest is never looked at.
        if (e->size == r.nbytes) zip.read(*e, t.data_ptr(), limits.verify_storage_crc, name);
        else zip.read_front(*e, t.data_ptr(), r.nbytes, name);
        // Swapped once at load; later uses of the key get the tensor that is already swapped.
        if (big_endian) byteswap(t);
        storages.emplace(r.key, t);
        return Value{t};
    };

    MemorySource src(pickle, file);
    ByteStream in(src, 0, pickle.size(), limits.max_pickle_bytes, file, pkl_name);
    return detail::unpickle(in, load_storage, limits, budget);
}

// ---- legacy ------------------------------------------------------------------------------

Value read_legacy(const Source& src, const std::string& file, const ReadLimits& limits) {
    Budget budget{0, limits.max_object_bytes};
    // Reads the container's successive pickles from the start of the source; to_end lets the
    // stream run on to the end of the file.
    ByteStream in(src, 0, ByteStream::to_end, limits.max_pickle_bytes, file, "legacy pickle");

    // The first pickle must be an int object built from exactly the expected bytes.
    Value magic = detail::unpickle(in, nullptr, limits, budget);
    static const std::uint8_t expected[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
    bool magic_ok = magic.is_object() && magic.object().type.name == "int" &&
                    magic.object().args.size() == 1 && magic.object().args[0].is_bytes() &&
                    magic.object().args[0].bytes() == Bytes(std::begin(expected), std::end(expected));
    if (!magic_ok) fail(file, "not a PyTorch container (bad magic number)");
    Value protocol = detail::unpickle(in, nullptr, limits, budget);
    if (!protocol.is_int() || protocol.integer() != 1001)
        fail(file, "unsupported legacy container protocol " + protocol.type_name());
    Value sys_info = detail::unpickle(in, nullptr, limits, budget);
    bool big_endian = false;
    // The third pickle holds system information: the data is big-endian only when little_endian
    // maps to False, and otherwise little-endian is assumed.
    if (sys_info.is_mapping()) {
        if (const Value* le = sys_info.dict().find("little_endian"); le && le->is_bool())
            big_endian = !le->boolean();
    }

    // One entry per storage key: the tensor allocated when the pickle first names it, and whether
    // its data has been read yet.
    struct Root {
        at::Tensor t;
        bool filled = false;
    };
    std::unordered_map<std::string, Root> roots;
    // Keyed by view id, so a view named twice returns the same tensor.
    std::unordered_map<std::string, at::Tensor> views;
    std::uint64_t total = 0;
    detail::PersistentLoad load_storage = [&](const Value& pid, std::uint64_t) -> Value {
        const auto& items = pid_items(pid, file);
        // Module references are returned as they are, not loaded as storages.
        if (!items.empty() && items[0].is_string() && items[0].str() == "module") {
            // a module class saved with its source: keep the class reference only
            if (items.size() < 2) fail(file, "bad module reference");
            return items[1];
        }
        StorageRef r = storage_ref(items, file);
        auto it = roots.find(r.key);
        if (it == roots.end()) {
            // The storages follow the pickles: all of them must fit in the rest of the
            // file (asked of the source without reading further than that).
            const std::uint64_t pos = in.position();
            // The first test keeps pos + total + r.nbytes from overflowing before it is passed to
            // holds().
            if (r.nbytes > ByteStream::to_end - pos - total || !src.holds(pos + total + r.nbytes)) {
                const std::uint64_t left = src.size() - std::min(src.size(), pos);
                fail(file, "storage " + r.key + " of " + std::to_string(r.nbytes) +
                               " bytes is larger than the rest of the file (" +
                               std::to_string(left) + " bytes)");
            }
            charge_storage(total, r.nbytes, limits, file);
            // Allocated now but filled only after the key list has been read; filled stays false
            // until then.
            it = roots.emplace(r.key, Root{new_storage(r.dtype, r.numel), false}).first;
        } else if (it->second.t.scalar_type() != r.dtype) {
            fail(file, "storage " + r.key + " is used with two element types");
        }
        if (!r.view) return Value{it->second.t};
        const auto& v = r.view->tuple().items;
        if (v.size() != 3 || !v[0].is_string() || !v[1].is_int() || !v[2].is_int())
            fail(file, "bad storage view of " + r.key);
        if (auto vi = views.find(v[0].str()); vi != views.end()) return Value{vi->second};
        const std::int64_t off = v[1].integer(), size = v[2].integer(), n = it->second.t.numel();
        // For a storage of 100 elements, off 90 with size 10 is accepted and off 90 with size 11
        // is refused.
        if (off < 0 || size < 0 || off > n || size > n - off)
            fail(file, "storage view outside storage " + r.key);
        // The view shares the root's memory, so filling the root later fills the view too.
        at::Tensor view = detail::tensor_view(it->second.t.storage(), r.dtype, off, {size}, {1});
        views.emplace(v[0].str(), view);
        return Value{view};
    };
    // The fourth pickle is the data itself; its persistent ids go through load_storage.
    Value data = detail::unpickle(in, load_storage, limits, budget);
    // The fifth pickle lists the storage keys in the order their data follows in the file.
    Value keys = detail::unpickle(in, nullptr, limits, budget);
    if (!keys.is_list()) fail(file, "storage key list is " + keys.type_name());

    // Storage data starts right after the last pickle.
    std::uint64_t pos = in.position();
    for (const Value& k : keys.list()) {
        // Integer keys are matched in decimal, the form in which storage_ref writes them.
        std::string key = k.is_string() ? k.str() : k.is_int() ? std::to_string(k.integer()) : "";
        auto it = roots.find(key);
        if (it == roots.end()) fail(file, "storage key '" + key + "' is not used by the pickle");
        if (it->second.filled) fail(file, "storage '" + key + "' is listed twice");
        std::uint8_t head[8];
        src.read_at(pos, head, 8);
        std::uint64_t count = 0;
        // The 8-byte element count is read in the file's byte order; little-endian bytes 10 00 00
        // 00 00 00 00 00 give 16.
        for (int i = 0; i < 8; ++i)
            count |= static_cast<std::uint64_t>(head[big_endian ? 7 - i : i]) << (8 * i);
        at::Tensor& t = it->second.t;
        if (count != static_cast<std::uint64_t>(t.numel()))
            fail(file, "storage '" + key + "' at offset " + std::to_string(pos) + " holds " +
                           std::to_string(count) + " elements, the pickle claims " +
                           std::to_string(t.numel()));
        pos += 8;
        // The data is read straight into the tensor's memory.
        src.read_at(pos, t.data_ptr(), t.nbytes());
        if (big_endian) byteswap(t);
        pos += t.nbytes();
        it->second.filled = true;
    }
    // Every storage the pickle named must have had its data in the file.
    for (const auto& [key, root] : roots)
        if (!root.filled) fail(file, "storage '" + key + "' has no data in the file");
    return data;
}

// ---- detection, gzip -----------------------------------------------------------------------

enum class Kind { Zip, Gzip, Legacy, Tar, Unknown };

// Tells formats apart by their first bytes: a zip local-header or end-record signature, the gzip
// magic, "ustar" at offset 257 for tar, or else a pickle protocol opcode with protocol 2 to 5 for
// the legacy layout.
Kind detect(const std::uint8_t* head, std::size_t n) {
    if (n >= 4 && head[0] == 'P' && head[1] == 'K' &&
        ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6)))
        return Kind::Zip;
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return Kind::Gzip;
    if (n >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) return Kind::Tar;
    if (n >= 2 && head[0] == 0x80 && head[1] >= 2 && head[1] <= 5) return Kind::Legacy;
    return Kind::Unknown;
}

// A gzip-compressed source, inflated into memory on demand: only as far as the reader
// has asked, so that the format is told from the first bytes and a reader that fails
// early stops the inflating too. Every byte produced is charged to the budget.
class GzipSource final : public Source {
public:
    // 16 + MAX_WBITS makes zlib expect gzip-wrapped deflate.
    GzipSource(const Source& src, std::string file, InflateBudget& budget)
        : src_(src), file_(std::move(file)), budget_(budget) {
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) fail(file_, "cannot start gzip decoding");
    }
    // data_ comes from realloc, so it is freed with std::free.
    ~GzipSource() override {
        inflateEnd(&zs_);
        std::free(data_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    std::uint64_t size() const override {
        // Learning the full size means inflating the whole stream, and all of it is charged to the
        // budget.
        inflate_to(~std::uint64_t{0});
        return size_;
    }
    bool holds(std::uint64_t end) const override {
        inflate_to(end);
        return size_ >= end;
    }
    void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
        // The first test keeps offset + n from overflowing before it reaches holds().
        if (offset > ~std::uint64_t{0} - n || !holds(offset + n))
            fail(file_, "truncated: needs " + std::to_string(n) + " bytes at offset " +
                            std::to_string(offset) + " of " + std::to_string(size_) + " decompressed");
        if (n) std::memcpy(dst, data_ + offset, n);
    }

    // Inflates what the reader left, without keeping it: the gzip data must be whole
    // and intact even where the container ends before it.
    void finish() const {
        std::vector<std::uint8_t> scratch(1 << 16);
        // Each step's output is charged and thrown away, so a corrupt or truncated tail still
        // fails and the budget still applies.
        std::size_t produced = 0;
        while (step(scratch.data(), room(scratch.size()), produced)) budget_.charge(produced, file_);
    }

private:
    // Output space for one step: no more than the budget has left (plus one byte, so
    // that going over it is seen).
    std::size_t room(std::size_t want) const {
        // used never exceeds limit, so this cannot wrap.
        const std::uint64_t left = budget_.limit - budget_.used;
        // The extra byte lets a step produce more than the budget allows, which charge() then
        // rejects.
        return static_cast<std::size_t>(std::min<std::uint64_t>(want, left + 1));
    }

    void inflate_to(std::uint64_t end) const {
        while (size_ < end && !done_) {
            if (size_ == capacity_) {
                const std::uint64_t left = budget_.limit - budget_.used;
                // The buffer doubles from 64 KiB, but never grows by more than the budget left
                // plus one byte, nor by more than 1 TiB at a time.
                std::uint64_t want = std::max<std::uint64_t>(capacity_ * 2, 1 << 16);
                want = std::min<std::uint64_t>(want, capacity_ + std::min<std::uint64_t>(left + 1, 1ull << 40));
                void* p = std::realloc(data_, want);
                if (!p) fail(file_, "out of memory while decompressing");
                data_ = static_cast<std::uint8_t*>(p);
                capacity_ = want;
            }
            std::size_t produced = 0;
            // At most 1 GiB per step, since avail_out is a uInt.
            const std::size_t r = room(std::min<std::uint64_t>(capacity_ - size_, 1u << 30));
            step(data_ + size_, r, produced);
            size_ += produced;
            budget_.charge(produced, file_);
        }
    }

    // One inflate call into out[0, room); false once the gzip data has ended.
    bool step(std::uint8_t* out, std::size_t room, std::size_t& produced) const {
        produced = 0;
        if (done_) return false;
        if (zs_.avail_in == 0) {
            // When the input is exhausted, that is acceptable only if the last member has ended.
            if (in_pos_ >= src_.size()) {
                if (!ended_) fail(file_, "gzip data is truncated");
                done_ = true;
                return false;
            }
            const std::size_t n = std::min<std::uint64_t>(chunk_.size(), src_.size() - in_pos_);
            src_.read_at(in_pos_, chunk_.data(), n);
            in_pos_ += n;
            zs_.next_in = chunk_.data();
            zs_.avail_in = static_cast<uInt>(n);
        }
        // After a member ends, input starting with 0x1f is taken as a further gzip member and the
        // stream is reset; anything else ends the data and is ignored.
        if (ended_) {
            // another gzip member follows, or trailing padding
            if (zs_.next_in[0] != 0x1f) {
                done_ = true;
                return false;
            }
            inflateReset(&zs_);
            ended_ = false;
        }
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        // Bytes written by this call, which may be zero even on Z_OK or Z_BUF_ERROR.
        produced = room - zs_.avail_out;
        if (rc == Z_STREAM_END) ended_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            fail(file_, std::string("corrupt gzip data: ") + (zs_.msg ? zs_.msg : "inflate failed") +
                            " at compressed offset " + std::to_string(in_pos_ - zs_.avail_in));
        return true;
    }

    const Source& src_;
    std::string file_;
    InflateBudget& budget_;
    // Mutable because the Source interface reads through const methods, while this source inflates
    // lazily.
    mutable z_stream zs_{};
    mutable std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(1 << 16);
    mutable std::uint64_t in_pos_ = 0;
    mutable bool ended_ = false, done_ = false;
    mutable std::uint8_t* data_ = nullptr;
    mutable std::uint64_t size_ = 0, capacity_ = 0;
};

Value read_source(const Source& src, const std::string& file, const ReadLimits& limits,
                  InflateBudget& inflated, bool allow_gzip) {
    // holds(1) is used instead of size() so that a gzip source is not inflated to its end just for
    // this test.
    if (!src.holds(1)) fail(file, "empty file, not a PyTorch container");
    std::uint8_t head[262] = {};
    // Up to 262 bytes, enough to reach the tar field; a shorter file gives what it has.
    const std::size_t n = src.holds(sizeof head) ? sizeof head : src.size();
    src.read_at(0, head, n);
    switch (detect(head, n)) {
    case Kind::Zip: {
        ZipArchive zip(src, file, inflated);
        return read_zip(zip, file, limits);
    }
    case Kind::Legacy: return read_legacy(src, file, limits);
    case Kind::Gzip: {
        if (!allow_gzip) fail(file, "nested gzip compression is not supported");
        GzipSource gz(src, file, inflated);
        // allow_gzip is false for the inner read, so gzip inside gzip is refused.
        Value v = read_source(gz, file, limits, inflated, false);
        // Once the container has been read, the rest of the gzip stream is checked as well.
        gz.finish();
        return v;
    }
    case Kind::Tar: fail(file, "the tar container of very old PyTorch versions is not supported");
    case Kind::Unknown: break;
    }
    fail(file, "not a PyTorch container (unknown format)");
}

Value read_top(const Source& src, const std::string& file, const ReadLimits& limits) {
    // The cap is the smaller of the absolute limit and a multiple of the file size, the multiple
    // being at least 64 MB: a 1 MB file at ratio 20 gets max(64 MB, 20 MB) = 64 MB.
    std::uint64_t cap = limits.max_decompressed_bytes;
    if (limits.max_inflate_ratio > 0) {
        const std::uint64_t size = src.size();
        // A product that would wrap saturates at the largest value instead.
        const std::uint64_t by_ratio = size > (std::numeric_limits<std::uint64_t>::max() / limits.max_inflate_ratio)
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : size * limits.max_inflate_ratio;
        cap = std::min(cap, std::max<std::uint64_t>(64ull << 20, by_ratio));
    }
    // One budget per file, shared by the gzip layer and every deflated zip entry.
    InflateBudget inflated{0, cap};
    return read_source(src, file, limits, inflated, true);
}

// Passes the program's own errors through and turns allocation failures and other standard
// exceptions into errors tagged with the file name.
template <class F>
Value guarded(const std::string& file, F&& f) {
    try {
        return f();
    } catch (const SonarisError&) {
        throw;
    } catch (const std::bad_alloc&) {
        fail(file, "out of memory while reading");
    } catch (const std::exception& e) {
        fail(file, e.what());
    }
}

}  // namespace

Value load(const std::filesystem::path& file, const ReadLimits& limits) {
    const std::string name = file.string();
    std::error_code ec;
    // Tested before open, so a missing file raises FileMissingError and not a generic open
    // failure.
    if (!std::filesystem::exists(file, ec)) throw FileMissingError(name + ": file not found");
    // O_CLOEXEC keeps the descriptor from passing into child processes.
    Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) fail(name, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    // Directories, pipes and devices are refused; st_size is only meaningful for a regular file.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(name, "not a regular file");
    // The size is taken once here; a file that shrinks later shows up as a truncation error in
    // read_at.
    FileSource src(fd.fd, static_cast<std::uint64_t>(st.st_size), name);
    return guarded(name, [&] { return read_top(src, name, limits); });
}

// Storages are copied out of bytes into memory of their own, so bytes must stay valid only for the
// length of this call.
Value load_memory(std::span<const std::uint8_t> bytes, const std::string& name,
                  const ReadLimits& limits) {
    return guarded(name, [&] {
        MemorySource src(bytes, name);
        return read_top(src, name, limits);
    });
}

}  // namespace snx::pt
