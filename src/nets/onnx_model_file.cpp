// ONNX model files: the protobuf message, tensors in it and tensors in side files.

#include "nets/onnx_model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <c10/core/CPUAllocator.h>
#include <c10/core/TensorImpl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "core/errors.h"

namespace snx::onnx::detail {

namespace fs = std::filesystem;

namespace {

// Every check in this file reports through here, so any rejected input surfaces as a
// ModelFileError that carries only the given text.
[[noreturn]] void bad(const std::string& why) { throw ModelFileError(why); }

// Prefix for tensor messages, so each error names the tensor that caused it.
std::string tensor_label(const pb::TensorProto& tp) { return "tensor '" + tp.name() + "'"; }

// Closes the descriptor when it leaves scope, so a throw from bad() after a successful open does
// not leak it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly n bytes at `offset`; false when the file ends first.
bool pread_all(int fd, void* dst, std::uint64_t n, std::uint64_t offset) {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
        // Each call asks for at most 1 GiB (1 << 30), so a 3 GiB read takes three calls; a short
        // read just continues at the advanced offset.
        const ssize_t got = ::pread(fd, p, std::min<std::uint64_t>(n, 1u << 30), static_cast<off_t>(offset));
        // A read interrupted by a signal is retried rather than treated as failure.
        if (got < 0 && errno == EINTR) continue;
        // A return of zero means end of file before n bytes arrived, which the callers turn into
        // an error.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// A contiguous CPU tensor of `sizes`, uninitialised. The byte count has been checked.
at::Tensor new_tensor(const std::vector<std::int64_t>& sizes, at::ScalarType st, std::uint64_t nbytes) {
    // The storage is non-resizable and its bytes are uninitialised, so the caller must fill all
    // nbytes.
    c10::Storage storage(c10::Storage::use_byte_size_t(), nbytes, c10::GetCPUAllocator(),
                         /*resizable=*/false);
    at::Tensor t = at::detail::make_tensor<c10::TensorImpl>(
        std::move(storage), c10::DispatchKeySet(c10::DispatchKey::CPU), c10::scalarTypeToTypeMeta(st));
    // Gives the tensor row-major strides for `sizes`, matching how ONNX lays out tensor bytes.
    t.unsafeGetTensorImpl()->set_sizes_contiguous(sizes);
    return t;
}

// Element count of `dims` and its size in bytes at `elem` bytes each, without overflow.
std::uint64_t checked_count(const pb::TensorProto& tp, const std::vector<std::int64_t>& dims,
                            std::uint64_t elem, std::uint64_t& nbytes) {
    std::uint64_t count = 1;
    bool zero = false;
    for (auto d : dims) {
        // Negative dimensions are rejected before the zero test, so a shape like [0, -1] still
        // fails.
        if (d < 0) bad(tensor_label(tp) + " has a negative dimension");
        if (d == 0) zero = true;
    }
    // Any zero dimension makes an empty tensor and skips the overflow checks, so [0, 2^40, 2^40]
    // is accepted with 0 bytes.
    if (zero) {
        nbytes = 0;
        return 0;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    // Each product is checked both for unsigned overflow and against INT64_MAX, because libtorch
    // sizes are int64; [2^32, 2^32] fails here.
    for (auto d : dims)
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count) || count > kMax)
            bad(tensor_label(tp) + " has more elements than can be addressed");
    // The byte size must also fit in int64, so a count that fits can still fail once multiplied by
    // an 8-byte element.
    if (__builtin_mul_overflow(count, elem, &nbytes) || nbytes > kMax)
        bad(tensor_label(tp) + " has more elements than can be addressed");
    return count;
}

std::uint64_t parse_size(const pb::TensorProto& tp, const std::string& key, const std::string& text) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    // The whole text must be decimal digits: "12abc" fails on the end pointer, and a sign or
    // leading space fails in from_chars.
    if (text.empty() || ec != std::errc() || p != end || v > static_cast<std::uint64_t>(INT64_MAX))
        bad(tensor_label(tp) + ": external data " + key + " '" + text + "' is not a byte count");
    return v;
}

// True when `p` names something strictly below `dir` (both resolved).
bool is_below(const fs::path& dir, const fs::path& p) {
    // Compares whole path components, so dir /m contains /m/w.bin but not /mx/w.bin. The second
    // test excludes /m itself.
    auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
    return d == dir.end() && q != p.end();
}

template <typename Field>
at::Tensor from_field(const pb::TensorProto& tp, const Field& f, const std::vector<std::int64_t>& dims,
                      std::uint64_t count, at::ScalarType field_st, at::ScalarType st) {
    using T = typename Field::value_type;
    // The repeated field must hold exactly one value per element.
    if (static_cast<std::uint64_t>(f.size()) != count)
        bad(tensor_label(tp) + ": data size does not match its shape");
    // The bytes are copied at the field's own type, for example int64 for uint64_data, then
    // converted to the requested type.
    at::Tensor t = new_tensor(dims, field_st, count * sizeof(T));
    if (count) std::memcpy(t.data_ptr(), f.data(), count * sizeof(T));
    return t.to(st);
}

}  // namespace

// Maps an ONNX element type to the libtorch type used in computation. UINT32 and UINT16 widen to
// the next larger signed type, UINT64 shares kLong's width, and any other code throws.
at::ScalarType dtype_of(int onnx_type) {
    switch (onnx_type) {
    case pb::TensorProto::FLOAT: return at::kFloat;
    case pb::TensorProto::DOUBLE: return at::kDouble;
    case pb::TensorProto::FLOAT16: return at::kHalf;
    case pb::TensorProto::BFLOAT16: return at::kBFloat16;
    case pb::TensorProto::INT64:
    case pb::TensorProto::UINT32:
    case pb::TensorProto::UINT64: return at::kLong;
    case pb::TensorProto::INT32:
    case pb::TensorProto::UINT16: return at::kInt;
    case pb::TensorProto::INT16: return at::kShort;
    case pb::TensorProto::INT8: return at::kChar;
    case pb::TensorProto::UINT8: return at::kByte;
    case pb::TensorProto::BOOL: return at::kBool;
    default: bad("unsupported tensor data type " + std::to_string(onnx_type));
    }
}

void read_model(const fs::path& file, pb::ModelProto& out) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test below then
    // rejects.
    Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (fd.fd < 0) bad(std::string("cannot be opened: ") + std::strerror(errno));
    struct stat st {};
    // fstat on the open descriptor checks the same file that is then read.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) bad("is not a regular file");
    // protobuf refuses messages of 2 GiB and more; larger models keep their weights
    // in side files.
    if (st.st_size >= INT_MAX) bad("is too large for an ONNX model file (2 GiB at most)");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (!pread_all(fd.fd, bytes.data(), bytes.size(), 0)) bad("could not be read whole");
    // An empty file is refused explicitly, since protobuf parses zero bytes as a valid empty
    // message.
    if (bytes.empty() || !out.ParseFromString(bytes)) bad("is not a readable ONNX model");
}

// Only stores the folder; it is resolved on the first external tensor.
ExternalData::ExternalData(fs::path model_dir) : dir_(std::move(model_dir)) {}

at::Tensor ExternalData::read(const pb::TensorProto& tp, const std::vector<std::int64_t>& sizes,
                             at::ScalarType dtype, std::uint64_t nbytes) {
    std::string location;
    std::uint64_t offset = 0, length = nbytes;
    bool has_length = false;
    // For a key given twice, the later value wins. Without a length key, the shape's byte count is
    // used.
    for (const auto& kv : tp.external_data()) {
        if (kv.key() == "location") location = kv.value();
        else if (kv.key() == "offset") offset = parse_size(tp, "offset", kv.value());
        else if (kv.key() == "length") {
            length = parse_size(tp, "length", kv.value());
            has_length = true;
        }
    }
    if (location.empty()) bad(tensor_label(tp) + ": external data without a location");
    const fs::path rel(location);
    // The location must be a plain relative path with no ".." component, checked before any
    // filesystem access.
    if (location.find('\0') != std::string::npos || rel.is_absolute() || rel.has_root_name() ||
        rel.has_root_directory() ||
        std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; }))
        bad(tensor_label(tp) + ": external data location '" + location + "' is outside the model's folder");
    // A declared length must equal the size the shape and type imply.
    if (has_length && length != nbytes)
        bad(tensor_label(tp) + ": external data length " + std::to_string(length) + " does not match its shape (" +
            std::to_string(nbytes) + " bytes)");

    // Symbolic links are followed, but where they lead must still be inside the folder.
    std::error_code ec;
    if (real_dir_.empty()) {
        // Resolved once and cached; an empty folder means the current directory.
        real_dir_ = fs::canonical(dir_.empty() ? fs::path(".") : dir_, ec);
        if (ec) bad("the model's folder cannot be resolved: " + ec.message());
    }
    // Resolving follows symbolic links and fails if the file does not exist.
    const fs::path target = fs::canonical(real_dir_ / rel, ec);
    if (ec) bad(tensor_label(tp) + ": external data file '" + location + "' cannot be opened: " + ec.message());
    // Repeats the containment test after resolution, because a link inside the folder may point
    // out of it.
    if (!is_below(real_dir_, target))
        bad(tensor_label(tp) + ": external data location '" + location + "' is outside the model's folder");

    // O_NOFOLLOW makes the open fail if the final component is a symbolic link at open time.
    Fd fd{::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
    if (fd.fd < 0)
        bad(tensor_label(tp) + ": external data file '" + location + "' cannot be opened: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        bad(tensor_label(tp) + ": external data file '" + location + "' is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Testing offset first keeps size - offset from wrapping; with size 100 and offset 90, a
    // length of 20 exceeds the 10 remaining bytes.
    if (offset > size || length > size - offset)
        bad(tensor_label(tp) + ": external data (" + std::to_string(length) + " bytes at offset " +
            std::to_string(offset) + ") lies past the end of '" + location + "' (" + std::to_string(size) +
            " bytes)");
    // Claims are keyed by the resolved path and accumulate over this object's reads. Two 60-byte
    // tensors in a 100-byte file fail on the second, even at the same offset.
    std::uint64_t& claimed = claimed_[target];
    if (length > size - claimed)
        bad(tensor_label(tp) + ": the tensors stored in '" + location + "' claim more bytes than its " +
            std::to_string(size));
    claimed += length;
    // length equals nbytes here (checked above or defaulted), so the read fills the whole tensor.
    at::Tensor t = new_tensor(sizes, dtype, nbytes);
    if (!pread_all(fd.fd, t.data_ptr(), length, offset))
        bad(tensor_label(tp) + ": external data file '" + location + "' could not be read");
    return t;
}

// Data comes from a side file, from raw_data, or from the typed repeated field, tried in that
// order.
at::Tensor tensor_from_proto(const pb::TensorProto& tp, ExternalData& external) {
    const int type = tp.data_type();
    const at::ScalarType st = dtype_of(type);
    const std::vector<std::int64_t> dims(tp.dims().begin(), tp.dims().end());
    // Element type inside raw bytes: unsigned types are read as signed ones of the
    // same width and widened afterwards.
    at::ScalarType raw_st = st;
    switch (type) {
    case pb::TensorProto::UINT32: raw_st = at::kInt; break;
    case pb::TensorProto::UINT64: raw_st = at::kLong; break;
    case pb::TensorProto::UINT16: raw_st = at::kShort; break;
    default: break;
    }
    std::uint64_t nbytes = 0;
    // The byte count uses the raw element size, the width stored in the file.
    const std::uint64_t count = checked_count(tp, dims, c10::elementSize(raw_st), nbytes);

    // Restores unsigned values from their signed bit patterns: UINT32 bytes ff ff ff ff read as -1
    // become 4294967295 after widening and masking, and UINT16 -1 becomes 65535.
    auto widen = [&](at::Tensor t) {
        if (type == pb::TensorProto::UINT32) t = t.to(at::kLong).bitwise_and(at::Scalar(std::int64_t{0xffffffff}));
        else if (type == pb::TensorProto::UINT16) t = t.to(at::kInt).bitwise_and(at::Scalar(std::int64_t{0xffff}));
        return t.to(st);
    };
    if (tp.data_location() == pb::TensorProto::EXTERNAL) return widen(external.read(tp, dims, raw_st, nbytes));
    if (tp.has_raw_data()) {
        // raw_data must be exactly nbytes long; extra bytes are rejected too.
        if (tp.raw_data().size() != nbytes) bad(tensor_label(tp) + ": data size does not match its shape");
        at::Tensor t = new_tensor(dims, raw_st, nbytes);
        if (nbytes) std::memcpy(t.data_ptr(), tp.raw_data().data(), nbytes);
        return widen(t);
    }
    switch (type) {
    case pb::TensorProto::FLOAT: return from_field(tp, tp.float_data(), dims, count, at::kFloat, st);
    case pb::TensorProto::DOUBLE: return from_field(tp, tp.double_data(), dims, count, at::kDouble, st);
    case pb::TensorProto::INT64: return from_field(tp, tp.int64_data(), dims, count, at::kLong, st);
    case pb::TensorProto::UINT32:
    // Both are stored in uint64_data; values are taken as int64.
    case pb::TensorProto::UINT64: return from_field(tp, tp.uint64_data(), dims, count, at::kLong, st);
    case pb::TensorProto::FLOAT16:
    case pb::TensorProto::BFLOAT16: {
        // 16-bit patterns, one per int32 field
        at::Tensor bits = from_field(tp, tp.int32_data(), dims, count, at::kInt, at::kShort);
        at::Tensor t = new_tensor(dims, st, count * 2);
        // The patterns are copied bitwise into the half or bfloat16 tensor, so they are
        // reinterpreted, not converted as numbers.
        if (count) std::memcpy(t.data_ptr(), bits.data_ptr(), count * 2);
        return t;
    }
    // INT32, UINT16, INT16, INT8, UINT8 and BOOL all come from int32_data and are converted to
    // their type.
    default: return from_field(tp, tp.int32_data(), dims, count, at::kInt, st);
    }
}

}  // namespace snx::onnx::detail
