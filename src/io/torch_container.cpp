// PyTorch containers: the zip and legacy layouts, optionally gzip-compressed, read
// through the data-only unpickler (torch_pickle.cpp). Storages are read from the file
// straight into the memory of the tensors that use them, and only after their sizes
// have been checked against the bytes the file really holds.

#include "io/torch_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <ATen/core/Tensor.h>
#include <c10/core/CPUAllocator.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/errors.h"
#include "io/torch_pickle.h"

namespace snx::pt {

using detail::Budget;
using detail::ByteStream;
using detail::fail;
using detail::Source;

// ---- values ----------------------------------------------------------------------------

const Value* Dict::find(const std::string& key) const {
    // Linear search that matches string keys only, so integer keys never match. When a key appears
    // twice, the first item wins.
    for (const auto& [k, v] : items)
        if (auto* s = std::get_if<std::string>(&k.v); s && *s == key) return &v;
    return nullptr;
}

std::string Value::type_name() const {
    // Objects and globals also report their module and class name, so error messages show exactly
    // which class was found.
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
// Every typed accessor below ends here on a mismatch, throwing ModelFileError that names the
// expected and the found type.
[[noreturn]] void wrong_type(const Value& v, const char* expected) {
    throw ModelFileError(std::string("expected ") + expected + " in the weight file, found " +
                         v.type_name());
}
}  // namespace

bool Value::is_mapping() const {
    // An object counts as a mapping if it received set items, or if it has no constructor args, no
    // state and no items at all. An object that has args but no set items is therefore not a
    // mapping.
    if (is_dict()) return true;
    if (auto* o = std::get_if<std::shared_ptr<Object>>(&v))
        return !(*o)->set_items.items.empty() ||
               ((*o)->args.empty() && (*o)->state.empty() && (*o)->items.empty());
    return false;
}
const Dict& Value::dict() const {
    if (auto* d = std::get_if<std::shared_ptr<Dict>>(&v)) return **d;
    // For an object, the dict view is its set_items, which is empty in the bare-object case.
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
    // An object also answers global() with its class reference.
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
    // A bool is accepted as the integer 0 or 1. number() further down also accepts ints and bools,
    // but boolean() accepts only a real bool.
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    wrong_type(*this, "an integer");
}
double Value::number() const {
    if (auto* d = std::get_if<double>(&v)) return *d;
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
void flatten(const Value& d, const std::string& prefix, std::size_t depth,
             std::vector<std::pair<std::string, at::Tensor>>& out) {
    // Bounds the recursion, so a deeply nested pickle fails cleanly instead of overflowing the
    // stack.
    if (depth > 1000) throw ModelFileError("state dict nested too deeply");
    for (const auto& [k, v] : d.dict().items) {
        std::string name;
        // String keys are used as they are and integer keys in decimal. A key of any other type is
        // skipped along with its whole subtree. For example, {"enc": {0: {"w": T}}} yields the
        // name "enc.0.w".
        if (auto* s = std::get_if<std::string>(&k.v)) name = *s;
        else if (auto* i = std::get_if<std::int64_t>(&k.v)) name = std::to_string(*i);
        else continue;
        // Values that are neither tensors nor mappings, such as numbers or lists, are dropped
        // without an error.
        if (v.is_tensor()) out.emplace_back(prefix + name, v.tensor());
        else if (v.is_mapping()) flatten(v, prefix + name + ".", depth + 1, out);
    }
}
}  // namespace

// Entries come out depth first, in the order of the dict items.
std::vector<std::pair<std::string, at::Tensor>> tensors_of(const Value& dict) {
    std::vector<std::pair<std::string, at::Tensor>> out;
    flatten(dict, "", 0, out);
    return out;
}

// ---- reading -----------------------------------------------------------------------------

namespace {

class FileSource final : public Source {
public:
    // Does not own fd; the caller closes it. size is fixed when the source is built and is the
    // only bound used by read_at.
    FileSource(int fd, std::uint64_t size, std::string name)
        : fd_(fd), size_(size), name_(std::move(name)) {}
    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
        // Written as n > size - offset, so offset + n cannot overflow. Any range that goes past
        // the recorded size fails before a single byte is read.
        if (offset > size_ || n > size_ - offset)
            fail(name_, "truncated: needs " + std::to_string(n) + " bytes at offset " +
                            std::to_string(offset) + " of a file of " + std::to_string(size_));
        auto* p = static_cast<char*>(dst);
        while (n > 0) {
            // pread takes an explicit offset and leaves the descriptor's file position unchanged.
            // Each call asks for at most 1 GiB.
            ssize_t got = ::pread(fd_, p, std::min<std::size_t>(n, 1u << 30),
                                  static_cast<off_t>(offset));
            // A read interrupted by a signal is simply retried.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail(name_, std::string("read error: ") + std::strerror(errno));
            // Zero bytes before the range is complete means the file is shorter than the size
            // recorded at open.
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

class MemorySource final : public Source {
public:
    // The span does not own the bytes; they must outlive the source.
    MemorySource(std::span<const std::uint8_t> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
        if (offset > bytes_.size() || n > bytes_.size() - offset)
            fail(name_, "truncated: needs " + std::to_string(n) + " bytes at offset " +
                            std::to_string(offset) + " of " + std::to_string(bytes_.size()));
        // For n == 0 the memcpy is skipped, so the data pointer of an empty span is never passed
        // to it.
        if (n) std::memcpy(dst, bytes_.data() + offset, n);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

// Closes the descriptor on every exit from load, including thrown failures.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A storage: one block of `numel` elements, returned to the unpickler as a 1-D tensor.
at::Tensor new_storage(at::ScalarType dtype, std::int64_t numel) {
    // storage_ref limits numel so this product is at most 2^62 bytes.
    const std::size_t nbytes = static_cast<std::size_t>(numel) * c10::elementSize(dtype);
    // Fixed size and not resizable. The memory comes from the CPU allocator, not from the file.
    c10::Storage storage(c10::Storage::use_byte_size_t(), nbytes, c10::GetCPUAllocator(),
                         /*resizable=*/false);
    // Contiguous 1-D view over the whole storage: offset 0, shape {numel}, stride 1.
    return detail::tensor_view(storage, dtype, 0, {numel}, {1});
}

void byteswap(at::Tensor& t) {
    std::size_t unit = t.element_size();
    // A complex value is swapped as two halves. For example, an 8-byte complex64 element becomes
    // two swapped 4-byte floats.
    if (t.is_complex()) unit /= 2;
    // One-byte element types need no swapping.
    if (unit <= 1) return;
    auto* p = static_cast<std::uint8_t*>(t.data_ptr());
    const std::size_t n = t.nbytes();
    // For float32, unit is 4, so each 4-byte group is reversed in place.
    for (std::size_t i = 0; i + unit <= n; i += unit) std::reverse(p + i, p + i + unit);
}

// ('storage', <class>, key, location, numel[, view]) as found in persistent ids.
struct StorageRef {
    at::ScalarType dtype = at::kFloat;
    std::string key;
    std::int64_t numel = 0;
    std::uint64_t nbytes = 0;
    // Points into the persistent-id tuple and is valid only while that tuple lives.
    const Value* view = nullptr;  // legacy storage views
};

StorageRef storage_ref(const std::vector<Value>& pid, const std::string& file) {
    // Requires at least five items, the first being "storage". Item 3, the location, is not used
    // here.
    if (pid.size() < 5 || !pid[0].is_string() || pid[0].str() != "storage")
        fail(file, "unsupported persistent id in the pickle");
    StorageRef r;
    // The class reference must map to an element type through storage_dtype; otherwise the pickle
    // is rejected.
    if (!pid[1].is_global() || !detail::storage_dtype(pid[1].global(), r.dtype))
        fail(file, "unsupported storage type " + pid[1].type_name());
    // An integer key is turned into its decimal text, so both key forms match entry names such as
    // "data/<key>" and compare equal in the caches.
    if (pid[2].is_string()) r.key = pid[2].str();
    else if (pid[2].is_int()) r.key = std::to_string(pid[2].integer());
    else fail(file, "storage key is " + pid[2].type_name());
    if (!pid[4].is_int() || pid[4].integer() < 0) fail(file, "bad storage size");
    r.numel = pid[4].integer();
    const std::uint64_t el = c10::elementSize(r.dtype);
    // Caps nbytes at 2^62. For example, with 4-byte elements at most 2^60 elements are allowed, so
    // the size products cannot overflow.
    if (static_cast<std::uint64_t>(r.numel) > (std::uint64_t{1} << 62) / el)
        fail(file, "storage " + r.key + " claims " + std::to_string(r.numel) + " elements");
    r.nbytes = static_cast<std::uint64_t>(r.numel) * el;
    // A sixth item that is present and not None is a legacy storage view.
    if (pid.size() >= 6 && !pid[5].is_none()) r.view = &pid[5];
    return r;
}

const std::vector<Value>& pid_items(const Value& pid, const std::string& file) {
    // Any persistent id that is not a tuple is rejected with the type that was actually found.
    if (!pid.is_tuple()) fail(file, "persistent id is " + pid.type_name() + ", not a tuple");
    return pid.tuple().items;
}

void charge_storage(std::uint64_t& total, std::uint64_t nbytes, const ReadLimits& limits,
                    const std::string& file) {
    // Running total over all storages of one file. It is checked after adding, so the storage that
    // crosses the limit is the one that fails.
    total += nbytes;
    if (total > limits.max_total_storage)
        fail(file, "the storages exceed the limit of " + std::to_string(limits.max_total_storage) +
                       " bytes");
}

// ---- zip ---------------------------------------------------------------------------------

class ZipArchive {
public:
    ZipArchive(const std::string& file) : file_(file) {}
    ~ZipArchive() {
        // zip_discard closes the archive without writing anything back.
        if (zip_) zip_discard(zip_);
    }
    void open_path(const std::filesystem::path& path) {
        int err = 0;
        zip_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (!zip_) fail_code(err);
        index();
    }
    void open_memory(std::span<const std::uint8_t> bytes) {
        zip_error_t error;
        zip_error_init(&error);
        // The last argument 0 tells libzip not to free the buffer, so the bytes must outlive the
        // archive.
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (!src) {
            std::string m = zip_error_strerror(&error);
            zip_error_fini(&error);
            fail(file_, "cannot read the zip container: " + m);
        }
        zip_ = zip_open_from_source(src, ZIP_RDONLY, &error);
        if (!zip_) {
            // When opening fails, the source still belongs to the caller and is freed here. On
            // success, the archive owns it.
            zip_source_free(src);
            std::string m = zip_error_strerror(&error);
            zip_error_fini(&error);
            fail(file_, "corrupt zip container: " + m);
        }
        zip_error_fini(&error);
        index();
    }

    struct Entry {
        zip_uint64_t index;
        zip_uint64_t size;
        zip_uint64_t comp_size;
        zip_uint16_t method;
    };
    const Entry* find(const std::string& name) const {
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }
    // The folder that holds data.pkl ("archive/"), found from the entries.
    std::string root() const {
        std::string best;
        bool found = false;
        for (const auto& name : order_) {
            // Takes the first entry, in directory order, named "data.pkl" at the top level or
            // exactly one folder deep. "a/b/data.pkl" does not match, because its first slash is
            // not the one just before data.pkl.
            if (name == "data.pkl" || (name.size() > 9 && name.ends_with("/data.pkl") &&
                                       name.find('/') == name.size() - 9)) {
                // Keeps the trailing slash. For example, "archive/data.pkl" (16 characters) gives
                // "archive/", and a top-level "data.pkl" gives "".
                best = name.substr(0, name.size() - 8);
                found = true;
                break;
            }
        }
        if (!found) {
            // An archive that has constants.pkl but no data.pkl is reported as TorchScript.
            if (find_suffix("constants.pkl"))
                fail(file_, "a TorchScript archive, not a weight container");
            fail(file_, "zip container without data.pkl");
        }
        return best;
    }

    // Reads the whole entry into dst (exactly e.size bytes).
    void read(const Entry& e, void* dst, bool verify_crc, const std::string& name) {
        // Stored entries read without a CRC check are fetched in their compressed form, which for
        // stored entries is the plain data. This relies on index() having ensured comp_size ==
        // size.
        const bool raw = e.method == ZIP_CM_STORE && !verify_crc;
        zip_file_t* f = zip_fopen_index(zip_, e.index, raw ? ZIP_FL_COMPRESSED : 0);
        if (!f) fail(file_, "cannot read " + name + ": " + zip_strerror(zip_));
        // Closes the entry on every path, including a fail() thrown from the loop.
        struct Closer {
            zip_file_t* f;
            ~Closer() { zip_fclose(f); }
        } closer{f};
        auto* p = static_cast<std::uint8_t*>(dst);
        zip_uint64_t left = e.size;
        while (left > 0) {
            zip_int64_t got = zip_fread(f, p, std::min<zip_uint64_t>(left, 1u << 30));
            if (got < 0) fail(file_, "corrupt entry " + name + ": " + zip_file_strerror(f));
            // Zero bytes before e.size means the entry is shorter than its directory record
            // claims.
            if (got == 0) fail(file_, "entry " + name + " is truncated");
            p += got;
            left -= static_cast<zip_uint64_t>(got);
        }
        if (!raw) {
            // one more read lets libzip see the end of the entry and check its CRC
            std::uint8_t extra;
            // After exactly e.size bytes, this read must return 0. It returns -1 on a CRC
            // mismatch, and a positive count would mean the entry holds more than its recorded
            // size.
            if (zip_fread(f, &extra, 1) != 0)
                fail(file_, "corrupt entry " + name + ": " + zip_file_strerror(f));
        }
    }

private:
    [[noreturn]] void fail_code(int err) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        std::string m = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(file_, "corrupt zip container: " + m);
    }
    const Entry* find_suffix(const std::string& suffix) const {
        for (const auto& [name, e] : entries_)
            if (name.ends_with(suffix)) return &e;
        return nullptr;
    }
    void index() {
        zip_int64_t n = zip_get_num_entries(zip_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            // ZIP_FL_ENC_RAW returns names exactly as stored, with no charset conversion, so
            // lookups compare raw bytes.
            if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
                fail(file_, std::string("corrupt zip directory: ") + zip_strerror(zip_));
            const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                                      ZIP_STAT_COMP_METHOD;
            // Each entry must report its name, both sizes and its compression method.
            if ((st.valid & need) != need) fail(file_, "corrupt zip directory entry");
            if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
                fail(file_, std::string("unsupported compression in entry ") + st.name);
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
                fail(file_, std::string("encrypted entry ") + st.name);
            // read() depends on this equality when it copies a stored entry in raw mode.
            if (st.comp_method == ZIP_CM_STORE && st.comp_size != st.size)
                fail(file_, std::string("corrupt zip directory entry ") + st.name);
            std::string name = st.name;
            Entry e{static_cast<zip_uint64_t>(i), st.size, st.comp_size, st.comp_method};
            // Duplicate names are rejected, so find() is unambiguous.
            if (!entries_.emplace(name, e).second)
                fail(file_, "zip container names " + name + " twice");
            // order_ keeps directory order for root(); entries_ is unordered.
            order_.push_back(std::move(name));
        }
    }

    std::string file_;
    zip_t* zip_ = nullptr;
    std::unordered_map<std::string, Entry> entries_;
    std::vector<std::string> order_;
};

Value read_zip(ZipArchive& zip, std::uint64_t file_size, const std::string& file,
               const ReadLimits& limits) {
    // root() throws when there is no data.pkl, so the lookup of pkl_name below always finds an
    // entry.
    const std::string root = zip.root();
    // One budget is shared by this archive's unpickling, starting at zero and allowed up to
    // max_object_bytes.
    Budget budget{0, limits.max_object_bytes};

    bool big_endian = false;
    // The byteorder record is optional; without it the data are read as little-endian.
    if (const auto* bo = zip.find(root + "byteorder")) {
        // Records longer than 16 bytes are rejected before any allocation. The text must then be
        // exactly "big" or "little".
        if (bo->size > 16) fail(file, "corrupt byteorder record");
        std::string text(bo->size, '\0');
        zip.read(*bo, text.data(), true, root + "byteorder");
        if (text == "big") big_endian = true;
        else if (text != "little") fail(file, "unknown byte order '" + text + "'");
    }

    const std::string pkl_name = root + "data.pkl";
    const auto* pkl = zip.find(pkl_name);
    // The claimed size is checked before the pickle buffer is allocated.
    if (pkl->size > limits.max_pickle_bytes)
        fail(file, pkl_name + " is " + std::to_string(pkl->size) + " bytes, over the limit of " +
                       std::to_string(limits.max_pickle_bytes));
    // For example, a claimed 1,100,000 bytes with comp_size 999 gives 1000 > 999 and is rejected.
    if (pkl->method != ZIP_CM_STORE && pkl->size / 1100 > pkl->comp_size)
        fail(file, pkl_name + " claims an impossible compression ratio");
    std::vector<std::uint8_t> pickle(pkl->size);
    // The CRC of the pickle is always verified, whatever the storage setting.
    zip.read(*pkl, pickle.data(), true, pkl_name);

    // Storages are cached by key, so tensors that share a storage receive the same tensor.
    std::unordered_map<std::string, at::Tensor> storages;
    std::uint64_t total = 0;
    detail::PersistentLoad load_storage = [&](const Value& pid, std::uint64_t) -> Value {
        StorageRef r = storage_ref(pid_items(pid, file), file);
        // A repeated key is reused only with the same element type and no more elements than the
        // first use. A later request for fewer elements shares the larger storage.
        if (auto it = storages.find(r.key); it != storages.end()) {
            if (it->second.scalar_type() != r.dtype || it->second.numel() < r.numel)
                fail(file, "storage " + r.key + " is used with two element types or sizes");
            return Value{it->second};
        }
        const std::string name = root + "data/" + r.key;
        const auto* e = zip.find(name);
        if (!e) fail(file, "storage entry " + name + " is missing");
        // The entry must hold at least the bytes the pickle claims.
        if (e->size < r.nbytes)
            fail(file, "storage entry " + name + " holds " + std::to_string(e->size) +
                           " bytes, the pickle claims " + std::to_string(r.nbytes));
        // Rejects compressed sizes beyond the file size, and applies the same ratio rule as for
        // data.pkl.
        if (e->comp_size > file_size ||
            (e->method != ZIP_CM_STORE && r.nbytes / 1100 > e->comp_size))
            fail(file, "storage entry " + name + " is larger than the file");
        // Charged before allocation, so an oversized total fails before any memory is taken.
        charge_storage(total, r.nbytes, limits, file);
        at::Tensor t = new_storage(r.dtype, r.numel);
        // An exact-size entry is read straight into tensor memory. A longer one goes through a
        // temporary buffer.
        if (e->size == r.nbytes) {
            zip.read(*e, t.data_ptr(), limits.verify_storage_crc, name);
        } else {
            // Entry longer than the storage: read it whole, keep the front.
            std::vector<std::uint8_t> tmp(e->size);
            zip.read(*e, tmp.data(), limits.verify_storage_crc, name);
            std::memcpy(t.data_ptr(), tmp.data(), r.nbytes);
        }
        // Swapped before caching, so every later reuse already sees native byte order.
        if (big_endian) byteswap(t);
        storages.emplace(r.key, t);
        return Value{t};
    };

    // The pickle is parsed from the bytes read above, not from the file.
    MemorySource src(pickle, file);
    ByteStream in(src, 0, pickle.size(), limits.max_pickle_bytes, file, pkl_name);
    return detail::unpickle(in, load_storage, limits, budget);
}

// ---- legacy ------------------------------------------------------------------------------

Value read_legacy(const Source& src, const std::string& file, const ReadLimits& limits) {
    // The legacy layout is one stream of pickles: magic, protocol, system info, data and storage
    // key list, followed by the raw storage records.
    Budget budget{0, limits.max_object_bytes};
    ByteStream in(src, 0, src.size(), limits.max_pickle_bytes, file, "legacy pickle");

    // The header pickles are read without a persistent-load hook.
    Value magic = detail::unpickle(in, nullptr, limits, budget);
    static const std::uint8_t expected[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
    // The magic must unpickle as an object of class "int" whose single argument is bytes equal to
    // the expected table.
    bool magic_ok = magic.is_object() && magic.object().type.name == "int" &&
                    magic.object().args.size() == 1 && magic.object().args[0].is_bytes() &&
                    magic.object().args[0].bytes() == Bytes(std::begin(expected), std::end(expected));
    if (!magic_ok) fail(file, "not a PyTorch container (bad magic number)");
    Value protocol = detail::unpickle(in, nullptr, limits, budget);
    // The protocol must be the integer 1001 exactly.
    if (!protocol.is_int() || protocol.integer() != 1001)
        fail(file, "unsupported legacy container protocol " + protocol.type_name());
    Value sys_info = detail::unpickle(in, nullptr, limits, budget);
    bool big_endian = false;
    // little_endian is optional; if it is missing or not a bool, little-endian is assumed.
    if (sys_info.is_mapping()) {
        if (const Value* le = sys_info.dict().find("little_endian"); le && le->is_bool())
            big_endian = !le->boolean();
    }

    // An allocated storage, plus whether its record has been read from the data section yet.
    struct Root {
        at::Tensor t;
        bool filled = false;
    };
    std::unordered_map<std::string, Root> roots;
    std::unordered_map<std::string, at::Tensor> views;
    std::uint64_t total = 0;
    detail::PersistentLoad load_storage = [&](const Value& pid, std::uint64_t) -> Value {
        const auto& items = pid_items(pid, file);
        if (!items.empty() && items[0].is_string() && items[0].str() == "module") {
            // a module class saved with its source: keep the class reference only
            if (items.size() < 2) fail(file, "bad module reference");
            // Only the class reference is kept; the item that follows it is not used here.
            return items[1];
        }
        StorageRef r = storage_ref(items, file);
        auto it = roots.find(r.key);
        if (it == roots.end()) {
            // Storage data follow the pickles, so each new storage and the running total must fit
            // in the bytes after the current position. Example: with 100 bytes left, storages of
            // 60 and then 50 fail at the second, since 60 + 50 > 100.
            const std::uint64_t left = src.size() - std::min(src.size(), in.position());
            if (r.nbytes > left || total + r.nbytes > left)
                fail(file, "storage " + r.key + " of " + std::to_string(r.nbytes) +
                               " bytes is larger than the rest of the file (" +
                               std::to_string(left) + " bytes)");
            charge_storage(total, r.nbytes, limits, file);
            // Allocated empty here; its data are read later from the records.
            it = roots.emplace(r.key, Root{new_storage(r.dtype, r.numel), false}).first;
        } else if (it->second.t.scalar_type() != r.dtype) {
            fail(file, "storage " + r.key + " is used with two element types");
        }
        if (!r.view) return Value{it->second.t};
        const auto& v = r.view->tuple().items;
        if (v.size() != 3 || !v[0].is_string() || !v[1].is_int() || !v[2].is_int())
            fail(file, "bad storage view of " + r.key);
        // Views are cached by view key. A repeated key returns the first view even if it names a
        // different offset or size.
        if (auto vi = views.find(v[0].str()); vi != views.end()) return Value{vi->second};
        const std::int64_t off = v[1].integer(), size = v[2].integer(), n = it->second.t.numel();
        // Written so that off + size cannot overflow. Example: n = 10, off = 8, size = 3 fails,
        // since 3 > 10 - 8.
        if (off < 0 || size < 0 || off > n || size > n - off)
            fail(file, "storage view outside storage " + r.key);
        // The view shares the root's memory, so the data read later into the root show through it.
        at::Tensor view = detail::tensor_view(it->second.t.storage(), r.dtype, off, {size}, {1});
        views.emplace(v[0].str(), view);
        return Value{view};
    };
    Value data = detail::unpickle(in, load_storage, limits, budget);
    Value keys = detail::unpickle(in, nullptr, limits, budget);
    if (!keys.is_list()) fail(file, "storage key list is " + keys.type_name());

    // The records start right after the key-list pickle and follow the list's order.
    std::uint64_t pos = in.position();
    for (const Value& k : keys.list()) {
        // A key of any other type becomes the empty string and is then looked up like any other
        // key.
        std::string key = k.is_string() ? k.str() : k.is_int() ? std::to_string(k.integer()) : "";
        auto it = roots.find(key);
        if (it == roots.end()) fail(file, "storage key '" + key + "' is not used by the pickle");
        if (it->second.filled) fail(file, "storage '" + key + "' is listed twice");
        std::uint8_t head[8];
        // Each record is an 8-byte element count in the file's byte order, followed by the raw
        // elements.
        src.read_at(pos, head, 8);
        std::uint64_t count = 0;
        for (int i = 0; i < 8; ++i)
            count |= static_cast<std::uint64_t>(head[big_endian ? 7 - i : i]) << (8 * i);
        at::Tensor& t = it->second.t;
        if (count != static_cast<std::uint64_t>(t.numel()))
            fail(file, "storage '" + key + "' at offset " + std::to_string(pos) + " holds " +
                           std::to_string(count) + " elements, the pickle claims " +
                           std::to_string(t.numel()));
        pos += 8;
        // read_at checks the range against the file size, so a record cut short fails here.
        src.read_at(pos, t.data_ptr(), t.nbytes());
        if (big_endian) byteswap(t);
        pos += t.nbytes();
        it->second.filled = true;
    }
    for (const auto& [key, root] : roots)
        if (!root.filled) fail(file, "storage '" + key + "' has no data in the file");
    return data;
}

// ---- detection, gzip -----------------------------------------------------------------------

enum class Kind { Zip, Gzip, Legacy, Tar, Unknown };

Kind detect(const std::uint8_t* head, std::size_t n) {
    // Checked in order: a zip local-header or end-of-directory signature, then the gzip magic,
    // then "ustar" at offset 257 for tar, then the pickle PROTO opcode with protocol 2 to 5.
    if (n >= 4 && head[0] == 'P' && head[1] == 'K' &&
        ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6)))
        return Kind::Zip;
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return Kind::Gzip;
    if (n >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) return Kind::Tar;
    if (n >= 2 && head[0] == 0x80 && head[1] >= 2 && head[1] <= 5) return Kind::Legacy;
    return Kind::Unknown;
}

struct Inflated {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The buffer is grown with realloc, so it is released with free.
    ~Inflated() { std::free(data); }
};

// Inflates all gzip members of `src` into memory, at most `cap` bytes.
void gunzip(const Source& src, const std::string& file, std::uint64_t cap, Inflated& out) {
    z_stream zs{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) fail(file, "cannot start gzip decoding");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    std::size_t capacity = 0;
    auto grow = [&](std::size_t want) {
        // Any growth beyond cap fails before memory is requested.
        if (want > cap) fail(file, "decompresses to more than the limit of " + std::to_string(cap) + " bytes");
        void* p = std::realloc(out.data, want);
        if (!p) fail(file, "out of memory while decompressing");
        out.data = static_cast<std::uint8_t*>(p);
        capacity = want;
    };
    // The first capacity is four times the compressed size, at least 64 KiB and at most cap. For
    // example, a 10 MB file starts at 40 MB.
    grow(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(1 << 16, src.size() * 4)));
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t in_pos = 0;
    bool ended = false;
    for (;;) {
        if (zs.avail_in == 0) {
            // Input is used up. Whether the stream actually ended is checked after the loop.
            if (in_pos >= src.size()) break;
            std::size_t n = std::min<std::uint64_t>(chunk.size(), src.size() - in_pos);
            src.read_at(in_pos, chunk.data(), n);
            in_pos += n;
            zs.next_in = chunk.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        if (ended) {
            // another gzip member follows, or trailing padding
            if (zs.next_in[0] != 0x1f) break;
            inflateReset(&zs);
            ended = false;
        }
        if (out.size == capacity)
            grow(std::min<std::uint64_t>(cap + 1, capacity + std::max<std::size_t>(capacity, 1 << 20)));
        zs.next_out = out.data + out.size;
        // avail_out is a uInt, so each inflate call is given at most 1 GiB of output space.
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity - out.size, 1u << 30));
        const std::size_t before = zs.avail_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        out.size += before - zs.avail_out;
        if (out.size > cap) fail(file, "decompresses to more than the limit of " + std::to_string(cap) + " bytes");
        if (rc == Z_STREAM_END) {
            ended = true;
            continue;
        }
        // With no input left and the file exhausted, decoding stops; the ended flag then decides
        // between success and truncation.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_pos >= src.size()) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            fail(file, std::string("corrupt gzip data: ") + (zs.msg ? zs.msg : "inflate failed") +
                           " at compressed offset " + std::to_string(in_pos - zs.avail_in));
    }
    // Decoding must stop exactly at the end of a member.
    if (!ended) fail(file, "gzip data is truncated");
}

Value read_memory(std::span<const std::uint8_t> bytes, const std::string& file,
                  const ReadLimits& limits, bool allow_gzip);

Value read_source(const Source& src, const std::filesystem::path* path, const std::string& file,
                  const ReadLimits& limits, bool allow_gzip,
                  std::span<const std::uint8_t> memory) {
    if (src.size() == 0) fail(file, "empty file, not a PyTorch container");
    // At most 262 bytes are read and the rest stays zero. n is passed on, so detect never tests
    // bytes past the file.
    std::uint8_t head[262] = {};
    const std::size_t n = std::min<std::uint64_t>(src.size(), sizeof head);
    src.read_at(0, head, n);
    switch (detect(head, n)) {
    case Kind::Zip: {
        ZipArchive zip(file);
        // A file on disk is opened by libzip through its path; only a memory source uses the
        // buffer.
        if (path) zip.open_path(*path);
        else zip.open_memory(memory);
        return read_zip(zip, src.size(), file, limits);
    }
    case Kind::Legacy: return read_legacy(src, file, limits);
    case Kind::Gzip: {
        // The inflated data are read with allow_gzip false, so only one level of gzip is accepted.
        if (!allow_gzip) fail(file, "nested gzip compression is not supported");
        Inflated raw;
        gunzip(src, file, limits.max_decompressed_bytes, raw);
        // raw is freed when read_source returns. By then every storage has been copied into memory
        // of its own.
        return read_memory({raw.data, raw.size}, file, limits, false);
    }
    // The tar layout is rejected with its own message.
    case Kind::Tar: fail(file, "the tar container of very old PyTorch versions is not supported");
    case Kind::Unknown: break;
    }
    fail(file, "not a PyTorch container (unknown format)");
}

Value read_memory(std::span<const std::uint8_t> bytes, const std::string& file,
                  const ReadLimits& limits, bool allow_gzip) {
    MemorySource src(bytes, file);
    return read_source(src, nullptr, file, limits, allow_gzip, bytes);
}

template <class F>
Value guarded(const std::string& file, F&& f) {
    // SonarisError is rethrown unchanged. Out-of-memory and other standard exceptions become
    // failures naming the file.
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
    // The error_code overload keeps exists() from throwing. A missing file gets its own error
    // type.
    if (!std::filesystem::exists(file, ec)) throw FileMissingError(name + ": file not found");
    Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) fail(name, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    // Only regular files are accepted; st_size becomes the fixed size of the source.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(name, "not a regular file");
    FileSource src(fd.fd, static_cast<std::uint64_t>(st.st_size), name);
    // The path is passed as well, so a zip archive is opened by libzip itself. The descriptor
    // serves the header and the legacy and gzip paths.
    return guarded(name, [&] { return read_source(src, &file, name, limits, true, {}); });
}

Value load_memory(std::span<const std::uint8_t> bytes, const std::string& name,
                  const ReadLimits& limits) {
    // The bytes must stay alive for the call. One level of gzip is allowed, just as for files.
    return guarded(name, [&] { return read_memory(bytes, name, limits, true); });
}

}  // namespace snx::pt
