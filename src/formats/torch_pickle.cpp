// A data-only pickle interpreter. Nothing named in the stream is imported or called:
// globals become names, and only the tensor rebuild functions, storage classes and a few
// container types are given meaning; everything else becomes an inert Object.
//
// Hostile input: every length is checked against the bytes that are present before
// anything is allocated, the values built are charged to a memory budget, and the
// finished tree is checked for depth and reference cycles (which pickles can express
// through the memo). On any failure the containers built so far are emptied one by one,
// so that neither cycles nor deep chains are left for the destructors.

#include "formats/torch_pickle.h"

#include <ATen/core/Tensor.h>
#include <c10/core/TensorImpl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/errors.h"

namespace snx::pt::detail {

// Every error of this reader goes through here, so each message starts with the file name given to
// the stream or the loader.
void fail(const std::string& file, const std::string& what) {
    throw ModelFileError(file + ": " + what);
}

ByteStream::ByteStream(const Source& src, std::uint64_t begin, std::uint64_t end,
                       std::uint64_t max_bytes, const std::string& file, const std::string& what)
    : src_(src), begin_(begin), end_(end), pos_(begin), file_(file), what_(what) {
    // The readable window is capped at max_bytes past begin_. For example, begin_ 100 with an end
    // far beyond and max_bytes 256 MiB gives limit_ = 100 + 256 MiB; a shorter range keeps its own
    // end.
    limit_ = end_ - begin_ > max_bytes ? begin_ + max_bytes : end_;
}

// Offsets in messages are absolute positions in the source, not positions relative to begin_.
void ByteStream::fail_at(std::uint64_t offset, const std::string& message) const {
    fail(file_, what_ + " at offset " + std::to_string(offset) + ": " + message);
}

// Returns how many of `want` bytes exist from pos_. A fixed end bounds the answer by end_. When
// end_ is to_end, the source is asked whether it holds pos_ + want; if not, its size is taken.
std::uint64_t ByteStream::available(std::uint64_t want) const {
    if (end_ != to_end) return std::min(want, end_ - pos_);
    if (want < to_end - pos_ && src_.holds(pos_ + want)) return want;
    const std::uint64_t size = src_.size();  // shorter than asked: already decompressed whole
    return std::min(want, size - std::min(size, pos_));
}

// Returns a pointer into buf_ valid for n bytes. A later call that refills buf_ moves it, so
// callers copy what they need before reading again.
const std::uint8_t* ByteStream::take(std::size_t n) {
    // On a source decompressed on demand the limit comes first: a length read from the
    // stream must not make it inflate that far.
    if (end_ == to_end && n > limit_ - pos_)
        fail_at(offset(), "the pickle stream exceeds the limit of " +
                              std::to_string(limit_ - begin_) + " bytes");
    // Presence is checked before the limit test, so a short stream reports truncation with the
    // bytes left rather than a limit error.
    if (available(n) < n)
        fail_at(offset(), "truncated (needs " + std::to_string(n) + " bytes, " +
                              std::to_string(available(to_end)) + " left)");
    if (n > limit_ - pos_)
        fail_at(offset(), "the pickle stream exceeds the limit of " +
                              std::to_string(limit_ - begin_) + " bytes");
    // Refills only when [pos_, pos_ + n) is not already inside the buffered window starting at
    // buf_off_.
    if (pos_ < buf_off_ || pos_ + n > buf_off_ + buf_.size()) {
        constexpr std::size_t chunk = 256 * 1024;
        // Reads at least n bytes and otherwise up to 256 KiB, never past limit_ or the bytes
        // available. Small opcodes then reuse one read.
        std::size_t want = std::max<std::uint64_t>(
            n, available(std::min<std::uint64_t>(chunk, limit_ - pos_)));
        buf_.resize(want);
        // Releases the capacity left by an earlier large take, so one big string does not pin its
        // size for the rest of the stream.
        buf_.shrink_to_fit();
        src_.read_at(pos_, buf_.data(), want);
        buf_off_ = pos_;
    }
    const std::uint8_t* p = buf_.data() + (pos_ - buf_off_);
    pos_ += n;
    return p;
}

// The result shares the storage; offset, sizes and strides are in elements of dtype, not bytes.
at::Tensor tensor_view(const c10::Storage& storage, at::ScalarType dtype, std::int64_t offset,
                       c10::IntArrayRef sizes, c10::IntArrayRef strides) {
    // Built directly rather than through at::empty().set_(): no dispatch, and the file
    // needs only the core tensor headers.
    at::Tensor t = at::detail::make_tensor<c10::TensorImpl>(
        c10::Storage(storage), c10::DispatchKeySet(c10::DispatchKey::CPU),
        c10::scalarTypeToTypeMeta(dtype));
    // Sizes and strides go straight into the impl; the caller has already checked that the view
    // stays inside the storage.
    t.unsafeGetTensorImpl()->set_sizes_and_strides(sizes, strides);
    t.unsafeGetTensorImpl()->set_storage_offset(offset);
    return t;
}

// Maps a storage class name from torch or torch.cuda to its element type. On an unknown name it
// returns false and leaves `out` untouched.
bool storage_dtype(const Global& g, at::ScalarType& out) {
    if (g.module != "torch" && g.module != "torch.cuda") return false;
    static const std::pair<const char*, at::ScalarType> table[] = {
        {"FloatStorage", at::kFloat},         {"DoubleStorage", at::kDouble},
        {"HalfStorage", at::kHalf},           {"BFloat16Storage", at::kBFloat16},
        {"LongStorage", at::kLong},           {"IntStorage", at::kInt},
        {"ShortStorage", at::kShort},         {"CharStorage", at::kChar},
        {"ByteStorage", at::kByte},           {"BoolStorage", at::kBool},
        {"ComplexFloatStorage", at::kComplexFloat}, {"ComplexDoubleStorage", at::kComplexDouble},
        {"UntypedStorage", at::kByte},
    };
    // Linear scan over 13 names; UntypedStorage is read as plain bytes.
    for (auto& [name, type] : table)
        if (g.name == name) {
            out = type;
            return true;
        }
    return false;
}

namespace {

// Opcode bytes of the Python pickle protocols 0 to 5, by their standard names.
enum Op : std::uint8_t {
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I',
    BININT = 'J', BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P',
    BINPERSID = 'Q', REDUCE = 'R', STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U',
    UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a', BUILD = 'b', GLOBAL = 'c', DICT = 'd',
    EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h', INST = 'i', LONG_BINGET = 'j',
    LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r',
    SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
    PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85,
    TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
    BINBYTES = 'B', SHORT_BINBYTES = 'C', SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d,
    BINBYTES8 = 0x8e, EMPTY_SET = 0x8f, ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92,
    STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95, BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97,
    READONLY_BUFFER = 0x98,
};

// Assembles sizeof(T) bytes with p[0] least significant; bytes 01 02 read as uint16 give 0x0201 =
// 513.
template <class T>
T le(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
    return v;
}

// UTF-8 encoding of code point c (c < 0x110000).
void put_utf8(std::string& s, std::uint32_t c) {
    // One to four bytes by range; c = 0xE9 takes the two-byte branch and yields C3 A9.
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// True only for a Global whose module and name both match; any other alternative gives false.
bool is_global(const Value& v, const char* module, const char* name) {
    auto* g = std::get_if<Global>(&v.v);
    return g && g->module == module && g->name == name;
}
// Accepts both the Python 3 module name and the Python 2 one, __builtin__.
bool is_builtin(const Value& v, const char* name) {
    return is_global(v, "builtins", name) || is_global(v, "__builtin__", name);
}

class Unpickler {
public:
    Unpickler(ByteStream& in, const PersistentLoad& pl, const ReadLimits& limits, Budget& budget)
        : in_(in), persistent_load_(pl), limits_(limits), budget_(budget) {}

    // The stack and memo are dropped first so that they no longer hold shared references. Then
    // every registered container not marked in keep_ is emptied. keep_ is filled only by
    // check_tree, so after a failed load all containers are emptied.
    ~Unpickler() {
        // Empty every container built, so that cycles and long chains among them are
        // released without recursion. Containers reachable from a successful result
        // are kept.
        stack_.clear();
        memo_.clear();
        for (Value& c : registry_)
            if (!keep_.count(container_ptr(c))) clear_container(c);
    }

    // Executes opcodes until STOP. op_offset_ records where each opcode began, so any failure
    // inside it is reported at that offset.
    Value run() {
        for (;;) {
            op_offset_ = in_.offset();
            std::uint8_t op = in_.byte();
            if (op == STOP) break;
            // Errors of the project's own type pass through. bad_alloc and other standard
            // exceptions, such as std::stoi in quoted_string, are turned into a message at the
            // current opcode.
            try {
                step(op);
            } catch (const SonarisError&) {
                throw;
            } catch (const std::bad_alloc&) {
                fail("out of memory");
            } catch (const std::exception& e) {
                // libtorch refusing a tensor, a bad number text, ...
                fail(e.what());
            }
        }
        // A well-formed pickle ends with exactly one value and no open mark.
        if (stack_.size() != 1 || !marks_.empty())
            fail("STOP with " + std::to_string(stack_.size()) + " values and " +
                 std::to_string(marks_.size()) + " marks on the stack");
        Value result = std::move(stack_.back());
        stack_.pop_back();
        // Runs before returning, so the caller never receives a tree that is too deep or cyclic.
        // It also fills keep_ so that the destructor spares the result.
        check_tree(result, 0);
        return result;
    }

private:
    [[noreturn]] void fail(const std::string& message) const { in_.fail_at(op_offset_, message); }

    // The budget is held by reference and is never refunded by pops. Charges therefore add up over
    // everything that shares this Budget, including values later discarded.
    void charge(std::uint64_t n) {
        budget_.used += n;
        if (budget_.used > budget_.limit)
            fail("the values exceed the memory limit of " + std::to_string(budget_.limit) +
                 " bytes");
    }
    // Only strings, bytes and global names count here; containers are charged once in make, and
    // their items when pushed.
    static std::uint64_t payload(const Value& v) {
        if (auto* s = std::get_if<std::string>(&v.v)) return s->size();
        if (auto* b = std::get_if<Bytes>(&v.v)) return b->size();
        if (auto* g = std::get_if<Global>(&v.v)) return g->module.size() + g->name.size();
        return 0;
    }
    void push(Value v) {
        charge(sizeof(Value) + payload(v));
        stack_.push_back(std::move(v));
    }
    // The latest mark is a floor. With stack [a, b] and a mark at 1, pop returns b and a second
    // pop fails instead of taking a.
    Value pop() {
        if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back()))
            fail("stack underflow");
        Value v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    Value& top() {
        if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back()))
            fail("stack underflow");
        return stack_.back();
    }
    // Returns the values above the latest mark in stack order and removes both the values and the
    // mark.
    std::vector<Value> pop_mark() {
        if (marks_.empty()) fail("no mark on the stack");
        std::size_t m = marks_.back();
        marks_.pop_back();
        std::vector<Value> items(std::make_move_iterator(stack_.begin() + m),
                                 std::make_move_iterator(stack_.end()));
        stack_.resize(m);
        return items;
    }

    // Containers: every one is registered so that it can be emptied on the way out.
    template <class T>
    std::shared_ptr<T> make() {
        // The charge comes before the allocation. The registry entry shares ownership, so every
        // container lives at least until the destructor runs.
        charge(sizeof(T) + 16);
        auto p = std::make_shared<T>();
        registry_.push_back(Value{p});
        return p;
    }
    // Identity of a container for the cycle and keep sets. Scalars, strings, bytes, globals and
    // tensors give nullptr and end a check_tree descent.
    static const void* container_ptr(const Value& v) {
        return std::visit(
            [](const auto& x) -> const void* {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, std::shared_ptr<List>> ||
                              std::is_same_v<X, std::shared_ptr<Tuple>> ||
                              std::is_same_v<X, std::shared_ptr<Dict>> ||
                              std::is_same_v<X, std::shared_ptr<Object>>)
                    return x.get();
                else
                    return nullptr;
            },
            v.v);
    }
    // Empties the vectors but not the shared_ptr itself. Any cycle through this container is cut,
    // and its children are released one level at a time.
    static void clear_container(Value& v) {
        if (auto* l = std::get_if<std::shared_ptr<List>>(&v.v)) (*l)->clear();
        if (auto* t = std::get_if<std::shared_ptr<Tuple>>(&v.v)) (*t)->items.clear();
        if (auto* d = std::get_if<std::shared_ptr<Dict>>(&v.v)) (*d)->items.clear();
        if (auto* o = std::get_if<std::shared_ptr<Object>>(&v.v)) {
            (*o)->args.clear();
            (*o)->state.clear();
            (*o)->items.clear();
            (*o)->set_items.items.clear();
        }
    }

    // Depth limit and cycle check over the finished value; marks what it visits as kept.
    void check_tree(const Value& v, std::size_t depth) {
        // Depth counts only nested containers; a tensor or string at any depth adds nothing.
        const void* p = container_ptr(v);
        if (!p) return;
        // Tested before keep_, so a shared container already checked at a shallow level still
        // fails when it is also reached deeper than max_depth.
        if (depth >= limits_.max_depth)
            fail("values nested deeper than " + std::to_string(limits_.max_depth) + " levels");
        // A container reached again through the memo is walked once, which keeps shared subtrees
        // from costing exponential time.
        if (keep_.count(p)) return;
        // open_ holds the containers on the current path. Meeting one of them again means a value
        // contains itself, such as a list appended to itself.
        if (!open_.insert(p).second) fail("the values refer to themselves (a reference cycle)");
        auto each = [&](const std::vector<Value>& xs) {
            for (const Value& x : xs) check_tree(x, depth + 1);
        };
        auto each_pair = [&](const Dict& d) {
            for (const auto& [k, x] : d.items) {
                check_tree(k, depth + 1);
                check_tree(x, depth + 1);
            }
        };
        if (auto* l = std::get_if<std::shared_ptr<List>>(&v.v)) each(**l);
        if (auto* t = std::get_if<std::shared_ptr<Tuple>>(&v.v)) each((*t)->items);
        if (auto* d = std::get_if<std::shared_ptr<Dict>>(&v.v)) each_pair(**d);
        if (auto* o = std::get_if<std::shared_ptr<Object>>(&v.v)) {
            each((*o)->args);
            each((*o)->state);
            each((*o)->items);
            each_pair((*o)->set_items);
        }
        // Leaving the path: the subtree is finite and within depth, so later visits can stop at
        // keep_.
        open_.erase(p);
        keep_.insert(p);
    }

    // Dict assignment with Python's rule: an existing key keeps its place. Keys of
    // simple types are indexed; others (tuples, objects) are appended.
    static bool key_repr(const Value& k, std::string& out) {
        // The type letter keeps "1" (s1) apart from 1 (i1). True maps to i1 as well, so True and 1
        // are the same key, as in Python. Floats, tuples and objects return false and are never
        // indexed.
        if (auto* s = std::get_if<std::string>(&k.v)) out = "s" + *s;
        else if (auto* i = std::get_if<std::int64_t>(&k.v)) out = "i" + std::to_string(*i);
        else if (auto* b = std::get_if<bool>(&k.v)) out = *b ? "i1" : "i0";
        else if (auto* by = std::get_if<Bytes>(&k.v)) out = "b" + std::string(by->begin(), by->end());
        else if (k.is_none()) out = "n";
        else return false;
        return true;
    }
    // index_ is created per dict on first use and maps the key text to the item's position. Keys
    // a, b, a give items [(a, third value), (b, second value)].
    void set_item(Dict& d, Value k, Value v) {
        std::string r;
        if (key_repr(k, r)) {
            auto& index = index_[&d];
            auto [it, fresh] = index.emplace(std::move(r), d.items.size());
            if (!fresh) {
                d.items[it->second].second = std::move(v);
                return;
            }
        }
        d.items.emplace_back(std::move(k), std::move(v));
    }
    // kv alternates key, value; an odd count would leave a key without a value. Objects collect
    // the pairs in set_items, not in their args.
    void set_items(Value& target, std::vector<Value>& kv) {
        if (kv.size() % 2) fail("SETITEMS with an odd number of values");
        Dict* d = nullptr;
        if (auto* p = std::get_if<std::shared_ptr<Dict>>(&target.v)) d = p->get();
        else if (auto* o = std::get_if<std::shared_ptr<Object>>(&target.v)) d = &(*o)->set_items;
        else fail("SETITEMS on " + target.type_name());
        for (std::size_t i = 0; i < kv.size(); i += 2) set_item(*d, std::move(kv[i]), std::move(kv[i + 1]));
    }
    // Only lists and objects accept items; a tuple or dict target fails with its type name.
    void append_items(Value& target, std::vector<Value>& xs) {
        if (auto* l = std::get_if<std::shared_ptr<List>>(&target.v))
            for (Value& x : xs) (*l)->push_back(std::move(x));
        else if (auto* o = std::get_if<std::shared_ptr<Object>>(&target.v))
            for (Value& x : xs) (*o)->items.push_back(std::move(x));
        else
            fail("APPENDS on " + target.type_name());
    }

    // Reads one text argument up to '\n', which is dropped. A trailing '\r' is removed for CRLF
    // streams. Lines longer than 65536 characters are refused.
    std::string line() {
        std::string s;
        for (;;) {
            char c = static_cast<char>(in_.byte());
            if (c == '\n') break;
            if (s.size() >= 65536) fail("text argument too long");
            s += c;
        }
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return s;
    }
    // take checks that n bytes are present before the string is built.
    std::string text(std::uint64_t n) {
        const std::uint8_t* p = in_.take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    // Accepts the Python 2 'L' suffix and a leading '+', which from_chars alone would reject.
    // Values outside int64 make from_chars fail, so "123L" gives 123 and a 20-digit number gives
    // an error.
    std::int64_t parse_int(const std::string& s) {
        std::string t = s;
        if (!t.empty() && t.back() == 'L') t.pop_back();
        std::int64_t v = 0;
        const char* b = t.data();
        if (!t.empty() && *b == '+') ++b;
        auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
        // An empty text, including a lone "L", is refused, as is trailing text after the digits.
        if (ec != std::errc() || p != t.data() + t.size() || t.empty())
            fail("bad integer text '" + s.substr(0, 40) + "'");
        return v;
    }

    // LONG1/LONG4 payload: little-endian two's complement.
    Value long_bytes(const std::uint8_t* p, std::size_t n) {
        // n may be 0, which gives len 0 and the value 0, as an empty LONG1 means in Python.
        std::size_t len = n;
        // The sign is the top bit of the most significant, that is last, byte.
        bool neg = n > 0 && (p[n - 1] & 0x80);
        // drop redundant sign-extension bytes
        while (len > 1 && p[len - 1] == (neg ? 0xFF : 0x00) && (((p[len - 2] & 0x80) != 0) == neg)) --len;
        // Fits in 64 bits: sign-extend the kept bytes to eight and reinterpret them as int64.
        if (len <= 8) {
            std::uint64_t u = 0;
            for (std::size_t i = 0; i < 8; ++i) {
                std::uint8_t b = i < len ? p[i] : (neg ? 0xFF : 0x00);
                u |= static_cast<std::uint64_t>(b) << (8 * i);
            }
            return Value{static_cast<std::int64_t>(u)};
        }
        auto o = make<Object>();
        o->type = Global{"builtins", "int"};
        // Wider values keep all n original bytes, redundant sign bytes included, and are charged
        // for them.
        o->args.push_back(Value{Bytes(p, p + n)});
        charge(n);
        return Value{o};
    }

    // Accepts a tuple or list of plain integers; bools are a separate alternative and are
    // rejected.
    std::vector<std::int64_t> ints_of(const Value& v, const char* what) {
        const std::vector<Value>* xs = nullptr;
        if (auto* t = std::get_if<std::shared_ptr<Tuple>>(&v.v)) xs = &(*t)->items;
        else if (auto* l = std::get_if<std::shared_ptr<List>>(&v.v)) xs = l->get();
        else fail(std::string("tensor ") + what + " is " + v.type_name() + ", not a tuple");
        std::vector<std::int64_t> out;
        for (const Value& x : *xs) {
            auto* i = std::get_if<std::int64_t>(&x.v);
            if (!i) fail(std::string("tensor ") + what + " holds " + x.type_name());
            out.push_back(*i);
        }
        return out;
    }

    // torch._utils._rebuild_tensor(_v2): a view of a storage with offset, sizes, strides.
    Value rebuild_tensor(const std::vector<Value>& a) {
        // Arguments are storage, storage offset, size, stride; any further ones, such as
        // requires_grad or hooks, are ignored.
        if (a.size() < 4) fail("tensor rebuild with " + std::to_string(a.size()) + " arguments");
        // Storages are held as tensors here, so the first argument must already be a tensor.
        auto* st = std::get_if<at::Tensor>(&a[0].v);
        if (!st) fail("tensor rebuild from " + a[0].type_name() + ", not a storage");
        auto* off = std::get_if<std::int64_t>(&a[1].v);
        if (!off) fail("tensor storage offset is " + a[1].type_name());
        std::vector<std::int64_t> size = ints_of(a[2], "size");
        std::vector<std::int64_t> stride = ints_of(a[3], "stride");
        if (size.size() != stride.size())
            fail("tensor with " + std::to_string(size.size()) + " sizes and " +
                 std::to_string(stride.size()) + " strides");
        if (size.size() > 64) fail("tensor with " + std::to_string(size.size()) + " dimensions");
        const std::int64_t avail = st->numel();
        // The offset is in elements. Offset equal to numel is allowed, which an empty view needs.
        if (*off < 0 || *off > avail) fail("tensor storage offset " + std::to_string(*off) + " outside its storage of " + std::to_string(avail) + " elements");
        bool empty = false;
        for (std::size_t i = 0; i < size.size(); ++i) {
            if (size[i] < 0 || stride[i] < 0) fail("tensor with a negative size or stride");
            // A zero in any dimension makes the view empty; it touches no element and skips the
            // reach check.
            if (size[i] == 0) empty = true;
        }
        if (!empty) {
            // The last element addressed is offset + sum of (size - 1) * stride, computed in 128
            // bits so that huge sizes cannot wrap. Offset 2, sizes [3, 4], strides [4, 1] reach 2
            // + 8 + 3 = 13, which needs at least 14 elements.
            __int128 last = *off;
            for (std::size_t i = 0; i < size.size(); ++i)
                last += static_cast<__int128>(size[i] - 1) * stride[i];
            if (last >= avail)
                fail("tensor view reaches element " + std::to_string(static_cast<long long>(
                                                          std::min<__int128>(last, INT64_MAX))) +
                     " of a storage of " + std::to_string(avail) + " elements");
        }
        // A flat charge for the tensor object; its data belongs to the storage and is not charged
        // here.
        charge(256);
        // The new view's offset is relative to the storage, so the source tensor's own offset is
        // added.
        return Value{tensor_view(st->storage(), st->scalar_type(), st->storage_offset() + *off,
                                 size, stride)};
    }

    // fail is [[noreturn]], so no return follows it.
    const std::vector<Value>& args_of(const Value& v) {
        if (auto* t = std::get_if<std::shared_ptr<Tuple>>(&v.v)) return (*t)->items;
        if (auto* l = std::get_if<std::shared_ptr<List>>(&v.v)) return **l;
        fail("call arguments are " + v.type_name() + ", not a tuple");
    }

    // Decodes one- and two-byte UTF-8 sequences into single bytes. A code point above 0xFF clears
    // ok but decoding goes on. Longer or cut-off sequences clear ok and stop. "é" (C3 A9) gives
    // byte E9. On failure callers discard `out`.
    static void latin1_bytes(const std::string& utf8, Bytes& out, bool& ok) {
        // Python 2 compatible pickles write bytes as _codecs.encode(text, 'latin1').
        ok = true;
        for (std::size_t i = 0; i < utf8.size();) {
            std::uint8_t c = utf8[i];
            if (c < 0x80) {
                out.push_back(c);
                ++i;
            } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
                std::uint32_t cp = ((c & 0x1F) << 6) | (static_cast<std::uint8_t>(utf8[i + 1]) & 0x3F);
                if (cp > 0xFF) ok = false;
                out.push_back(static_cast<std::uint8_t>(cp));
                i += 2;
            } else {
                ok = false;
                break;
            }
        }
    }

    // REDUCE / NEWOBJ: give meaning to the few callables we know; record the rest.
    Value call(const Value& callable, const std::vector<Value>& args, bool newobj) {
        // The special cases below apply only to REDUCE. NEWOBJ, INST and OBJ skip straight to the
        // set and generic cases.
        auto* g = std::get_if<Global>(&callable.v);
        if (g && !newobj) {
            if (g->module == "torch._utils" &&
                (g->name == "_rebuild_tensor_v2" || g->name == "_rebuild_tensor"))
                return rebuild_tensor(args);
            if (g->module == "torch._utils" &&
                (g->name == "_rebuild_parameter" || g->name == "_rebuild_parameter_with_state")) {
                // The parameter becomes its bare tensor; the extra arguments are dropped.
                if (args.empty() || !args[0].is_tensor()) fail("parameter rebuild without a tensor");
                return args[0];
            }
            if (g->module == "torch._tensor" &&
                (g->name == "_rebuild_from_type_v2" || g->name == "_rebuild_from_type")) {
                // args[0] is the rebuild function and args[2] its arguments; args[1], the type, is
                // ignored. call_depth_ bounds nesting of these calls to 16.
                if (args.size() < 3) fail("_rebuild_from_type with too few arguments");
                if (++call_depth_ > 16) fail("rebuild functions nested too deeply");
                Value r = call(args[0], args_of(args[2]), false);
                --call_depth_;
                return r;
            }
            if (g->module == "collections" && g->name == "OrderedDict") {
                // Builds a real dict from an iterable of pairs. Duplicate keys follow set_item's
                // first-position, last-value rule.
                auto d = make<Dict>();
                if (!args.empty()) {
                    for (const Value& kv : args_of(args[0])) {
                        const auto& pair = args_of(kv);
                        if (pair.size() != 2) fail("OrderedDict item is not a pair");
                        set_item(*d, pair[0], pair[1]);
                    }
                }
                return Value{d};
            }
            // Only the one-argument form becomes a plain tuple of the given items.
            if (g->module == "torch" && g->name == "Size" && args.size() == 1) {
                auto t = make<Tuple>();
                t->items = args_of(args[0]);
                return Value{t};
            }
            // Only text that decodes to Latin-1 becomes bytes; otherwise the call falls through
            // and is recorded as an object.
            if (g->module == "_codecs" && g->name == "encode" && args.size() == 2 &&
                args[0].is_string() && args[1].is_string()) {
                Bytes b;
                bool ok = false;
                latin1_bytes(args[0].str(), b, ok);
                if (ok) return Value{std::move(b)};
            }
            // No arguments, a bytes argument, or text with an encoding give Bytes. Anything else
            // is recorded as an object.
            if (is_builtin(callable, "bytearray")) {
                if (args.empty()) return Value{Bytes{}};
                if (args[0].is_bytes()) return args[0];
                if (args[0].is_string() && args.size() == 2) {
                    Bytes b;
                    bool ok = false;
                    latin1_bytes(args[0].str(), b, ok);
                    if (ok) return Value{std::move(b)};
                }
            }
            // Calls the class with the remaining arguments as NEWOBJ, so the result is an inert
            // object of that class, or a set.
            if ((g->module == "copy_reg" || g->module == "copyreg") && g->name == "__newobj__" &&
                !args.empty()) {
                return call(args[0], std::vector<Value>(args.begin() + 1, args.end()), true);
            }
            // The (class, base, state) form becomes an object of the class with base and state as
            // its args.
            if ((g->module == "copy_reg" || g->module == "copyreg") &&
                g->name == "_reconstructor" && args.size() == 3 && args[0].is_global()) {
                auto o = make<Object>();
                o->type = args[0].global();
                o->args = {args[1], args[2]};
                return Value{o};
            }
        }
        // Applies to REDUCE and NEWOBJ alike. g is not null here, since is_builtin matched a
        // Global, and the type is stored under builtins even for __builtin__.
        if ((is_builtin(callable, "set") || is_builtin(callable, "frozenset"))) {
            auto o = make<Object>();
            o->type = Global{"builtins", g->name};
            if (!args.empty())
                for (const Value& x : args_of(args[0])) o->items.push_back(x);
            return Value{o};
        }
        // Everything else is recorded with its arguments copied.
        auto o = make<Object>();
        if (g) {
            o->type = *g;
            o->args = args;
        } else {
            // A callable that is not a global (e.g. the result of another call): record
            // the call itself.
            o->type = Global{"builtins", "__call__"};
            o->args.push_back(callable);
            o->args.insert(o->args.end(), args.begin(), args.end());
        }
        return Value{o};
    }

    // Stores a copy of the top value. For containers the memo and stack share one object, so later
    // APPENDS or SETITEMS are seen through both. That sharing is how cycles arise.
    void memo_put(std::uint64_t key) {
        Value& v = top();
        charge(sizeof(Value) + payload(v) + 32);
        // A key stored again replaces the earlier entry.
        memo_[key] = v;
    }
    void memo_get(std::uint64_t key) {
        auto it = memo_.find(key);
        if (it == memo_.end()) fail("memo key " + std::to_string(key) + " not defined");
        // push charges the copy again, so each GET of a large string costs its size once more.
        push(it->second);
    }

    void step(std::uint8_t op) {
        switch (op) {
        case PROTO: {
            std::uint8_t p = in_.byte();
            // The version byte is only checked against the range; it changes nothing else.
            if (p > 5) fail("unsupported pickle protocol " + std::to_string(p));
            break;
        }
        // The 8-byte frame length is skipped; the framed opcodes are read as ordinary ones.
        case FRAME: in_.take(8); break;  // frames only group reads
        case MARK: marks_.push_back(stack_.size()); break;
        // Python's POP removes the top item or, when a mark is on top, the mark itself; the
        // mark-floor test decides which.
        case POP:
            if (!stack_.empty() && (marks_.empty() || stack_.size() > marks_.back())) pop();
            else pop_mark();  // Python's POP discards a mark when one is on top
            break;
        case POP_MARK: pop_mark(); break;
        case DUP: push(top()); break;
        case NONE: push(Value{None{}}); break;
        case NEWTRUE: push(Value{true}); break;
        case NEWFALSE: push(Value{false}); break;
        // BININT is signed 32-bit. BININT1 and BININT2 are unsigned 8- and 16-bit.
        case BININT: push(Value{static_cast<std::int64_t>(le<std::int32_t>(in_.take(4)))}); break;
        case BININT1: push(Value{static_cast<std::int64_t>(in_.byte())}); break;
        case BININT2: push(Value{static_cast<std::int64_t>(le<std::uint16_t>(in_.take(2)))}); break;
        case INT: {
            std::string s = line();
            // "00" and "01" are the protocol 0 spellings of False and True.
            if (s == "00") push(Value{false});
            else if (s == "01") push(Value{true});
            else push(Value{parse_int(s)});
            break;
        }
        case LONG: push(Value{parse_int(line())}); break;
        case LONG1: {
            std::size_t n = in_.byte();
            // n is at most 255; take checks that the bytes are present.
            push(long_bytes(in_.take(n), n));
            break;
        }
        case LONG4: {
            std::int32_t n = le<std::int32_t>(in_.take(4));
            // A length with the sign bit set is refused rather than taken as a huge size.
            if (n < 0) fail("negative LONG4 length");
            const std::uint8_t* p = in_.take(static_cast<std::size_t>(n));
            push(long_bytes(p, static_cast<std::size_t>(n)));
            break;
        }
        case FLOAT: {
            std::string s = line();
            double d = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
            if (ec != std::errc() || p != s.data() + s.size()) fail("bad float text");
            push(Value{d});
            break;
        }
        // Eight bytes of an IEEE 754 double, most significant first; 3F F0 00 00 00 00 00 00 gives
        // 1.0.
        case BINFLOAT: {
            std::uint64_t u = 0;
            const std::uint8_t* p = in_.take(8);
            for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];  // big-endian
            double d;
            std::memcpy(&d, &u, 8);
            push(Value{d});
            break;
        }
        case BINUNICODE: push(Value{sized_text(le<std::uint32_t>(in_.take(4)))}); break;
        case SHORT_BINUNICODE: push(Value{sized_text(in_.byte())}); break;
        case BINUNICODE8: push(Value{sized_text(le<std::uint64_t>(in_.take(8)))}); break;
        case BINSTRING: {
            std::int32_t n = le<std::int32_t>(in_.take(4));
            // The length is signed 32-bit, so values with the top bit set are refused.
            if (n < 0) fail("negative BINSTRING length");
            push(Value{sized_text(static_cast<std::uint64_t>(n))});
            break;
        }
        case SHORT_BINSTRING: push(Value{sized_text(in_.byte())}); break;
        case STRING: push(Value{quoted_string(line())}); break;
        case UNICODE: push(Value{raw_unicode_escape(line())}); break;
        case BINBYTES: push(Value{sized_bytes(le<std::uint32_t>(in_.take(4)))}); break;
        case SHORT_BINBYTES: push(Value{sized_bytes(in_.byte())}); break;
        case BINBYTES8: push(Value{sized_bytes(le<std::uint64_t>(in_.take(8)))}); break;
        // Bytearrays are read as plain Bytes, the same as bytes.
        case BYTEARRAY8: push(Value{sized_bytes(le<std::uint64_t>(in_.take(8)))}); break;
        case NEXT_BUFFER: fail("out-of-band buffers are not supported");
        // The buffer is left as it is; the call only checks that a value is there.
        case READONLY_BUFFER: top(); break;
        case EMPTY_LIST: push(Value{make<List>()}); break;
        case EMPTY_DICT: push(Value{make<Dict>()}); break;
        case EMPTY_TUPLE: push(Value{make<Tuple>()}); break;
        // An empty set is an object of builtins.set, which ADDITEMS fills later.
        case EMPTY_SET: {
            auto o = make<Object>();
            o->type = Global{"builtins", "set"};
            push(Value{o});
            break;
        }
        case FROZENSET: {
            auto items = pop_mark();
            auto o = make<Object>();
            o->type = Global{"builtins", "frozenset"};
            o->items = std::move(items);
            push(Value{o});
            break;
        }
        case LIST: {
            auto items = pop_mark();
            auto l = make<List>();
            *l = std::move(items);
            push(Value{l});
            break;
        }
        case TUPLE: {
            auto items = pop_mark();
            auto t = make<Tuple>();
            t->items = std::move(items);
            push(Value{t});
            break;
        }
        case TUPLE1: case TUPLE2: case TUPLE3: {
            // The count comes from the opcode: TUPLE2 is 0x86 - 0x85 + 1 = 2.
            std::size_t n = op - TUPLE1 + 1;
            auto t = make<Tuple>();
            t->items.resize(n);
            // Popped from the last slot down, so the tuple keeps stack order.
            for (std::size_t i = n; i-- > 0;) t->items[i] = pop();
            push(Value{t});
            break;
        }
        case DICT: {
            auto items = pop_mark();
            auto d = make<Dict>();
            // The dict is wrapped first because set_items takes a Value.
            Value dv{d};
            set_items(dv, items);
            push(std::move(dv));
            break;
        }
        case APPEND: {
            std::vector<Value> x;
            x.push_back(pop());
            append_items(top(), x);
            break;
        }
        case APPENDS: {
            auto xs = pop_mark();
            append_items(top(), xs);
            break;
        }
        // Only objects named set accept ADDITEMS; EMPTY_SET and the set constructor create such
        // objects.
        case ADDITEMS: {
            auto xs = pop_mark();
            auto* o = std::get_if<std::shared_ptr<Object>>(&top().v);
            if (!o || (*o)->type.name != "set") fail("ADDITEMS on " + top().type_name());
            for (Value& x : xs) (*o)->items.push_back(std::move(x));
            break;
        }
        case SETITEM: {
            std::vector<Value> kv(2);
            // The value is on top and the key below it.
            kv[1] = pop();
            kv[0] = pop();
            set_items(top(), kv);
            break;
        }
        case SETITEMS: {
            auto kv = pop_mark();
            set_items(top(), kv);
            break;
        }
        case GLOBAL: {
            std::string module = line();
            std::string name = line();
            push(Value{Global{std::move(module), std::move(name)}});
            break;
        }
        case STACK_GLOBAL: {
            // The name is on top and the module below it.
            Value name = pop();
            Value module = pop();
            if (!name.is_string() || !module.is_string())
                fail("STACK_GLOBAL with " + module.type_name() + " and " + name.type_name());
            push(Value{Global{module.str(), name.str()}});
            break;
        }
        case REDUCE: {
            Value args = pop();
            Value callable = pop();
            // The arguments are copied out of the popped tuple before the call.
            push(call(callable, args_of(args), false));
            break;
        }
        case NEWOBJ: {
            Value args = pop();
            Value cls = pop();
            push(call(cls, args_of(args), true));
            break;
        }
        case NEWOBJ_EX: {
            Value kwargs = pop();
            Value args = pop();
            Value cls = pop();
            std::vector<Value> a = args_of(args);
            // Keyword arguments travel as one extra trailing argument, as declared on Object.
            a.push_back(std::move(kwargs));
            push(call(cls, a, true));
            break;
        }
        case INST: {
            std::string module = line();
            std::string name = line();
            auto items = pop_mark();
            // The values above the mark become the arguments of the class named by the two text
            // lines.
            push(call(Value{Global{module, name}}, items, true));
            break;
        }
        case OBJ: {
            auto items = pop_mark();
            // The first value above the mark is the class and the rest are its arguments.
            if (items.empty()) fail("OBJ without a class");
            Value cls = std::move(items.front());
            items.erase(items.begin());
            push(call(cls, items, true));
            break;
        }
        case BUILD: {
            Value state = pop();
            // The target stays on the stack, so its identity in the memo is unchanged.
            Value& target = top();
            if (auto* o = std::get_if<std::shared_ptr<Object>>(&target.v))
                (*o)->state.push_back(std::move(state));
            else if (!target.is_dict() && !target.is_tensor())
                // Instance attributes of dicts (a state dict's _metadata) and tensors
                // carry nothing we read.
                fail("BUILD on " + target.type_name());
            break;
        }
        // Text keys are parsed as integers; binary keys are 1 or 4 bytes.
        case PUT: memo_put(static_cast<std::uint64_t>(parse_int(line()))); break;
        case BINPUT: memo_put(in_.byte()); break;
        case LONG_BINPUT: memo_put(le<std::uint32_t>(in_.take(4))); break;
        // MEMOIZE takes the next key in sequence, namely the number of entries already stored.
        case MEMOIZE: memo_put(memo_.size()); break;
        case GET: memo_get(static_cast<std::uint64_t>(parse_int(line()))); break;
        case BINGET: memo_get(in_.byte()); break;
        case LONG_BINGET: memo_get(le<std::uint32_t>(in_.take(4))); break;
        // PERSID passes the id as text; BINPERSID pops any value as the id.
        case PERSID: persistent(Value{line()}); break;
        case BINPERSID: persistent(pop()); break;
        case EXT1: case EXT2: case EXT4: fail("extension registry codes are not supported");
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", op);
            fail(std::string("unknown opcode ") + hex);
        }
        }
    }

    // The callback gets the id and the opcode's offset, and returns the value to push. Its
    // ModelFileError passes through unchanged; other exceptions become a message at this opcode.
    void persistent(const Value& pid) {
        if (!persistent_load_) fail("persistent id in a pickle that allows none");
        std::uint64_t at_offset = op_offset_;
        try {
            push(persistent_load_(pid, at_offset));
        } catch (const ModelFileError&) {
            throw;
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    std::string sized_text(std::uint64_t n) {
        std::string s = text(n);  // checks the bytes are there before anything is charged
        charge(n);
        return s;
    }
    // The bytes are taken before the charge, as in sized_text.
    Bytes sized_bytes(std::uint64_t n) {
        const std::uint8_t* p = in_.take(n);
        charge(n);
        return Bytes(p, p + n);
    }
    std::string quoted_string(const std::string& s) {
        // Needs matching single or double quotes at both ends.
        if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"'))
            fail("STRING argument is not quoted");
        std::string out;
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
            char c = s[i];
            // A backslash just before the closing quote is kept literally.
            if (c != '\\' || i + 2 >= s.size()) {
                out += c;
                continue;
            }
            char e = s[++i];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'x':
                if (i + 2 < s.size()) {
                    // std::stoi throws on non-hex digits; run turns that into a message at this
                    // opcode.
                    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                }
                break;
            default: out += e;
            }
        }
        charge(out.size());
        return out;
    }
    std::string raw_unicode_escape(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            std::uint8_t c = s[i];
            if (c == '\\' && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
                std::size_t n = s[i + 1] == 'u' ? 4 : 8;
                if (i + 2 + n > s.size()) fail("bad \\u escape");
                std::uint32_t cp = 0;
                for (std::size_t k = 0; k < n; ++k) {
                    char h = s[i + 2 + k];
                    int d = h >= '0' && h <= '9' ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                   : -1;
                    if (d < 0) fail("bad \\u escape");
                    cp = cp * 16 + static_cast<std::uint32_t>(d);
                }
                if (cp >= 0x110000) fail("bad \\U escape");
                put_utf8(out, cp);
                // Together with the loop's ++i this skips 2 + n characters: backslash, letter and
                // digits.
                i += 1 + n;
            } else {
                put_utf8(out, c);
            }
        }
        charge(out.size());
        return out;
    }

    // The stream, callback, limits and budget are held by reference and must outlive the
    // Unpickler.
    ByteStream& in_;
    const PersistentLoad& persistent_load_;
    const ReadLimits& limits_;
    Budget& budget_;
    std::vector<Value> stack_;
    // Stack heights at each open MARK, innermost last.
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, Value> memo_;
    // Keeps every container made alive and reachable for the destructor, whatever happens to the
    // stack and memo.
    std::vector<Value> registry_;
    // Keyed by dict address. Registered dicts never move, so the addresses stay valid for the
    // whole run.
    std::unordered_map<const Dict*, std::unordered_map<std::string, std::size_t>> index_;
    std::unordered_set<const void*> open_, keep_;
    std::uint64_t op_offset_ = 0;
    int call_depth_ = 0;
};

}  // namespace

Value unpickle(ByteStream& in, const PersistentLoad& persistent_load, const ReadLimits& limits,
               Budget& budget) {
    // The Unpickler is destroyed on return or on throw; its destructor empties everything outside
    // the returned tree.
    Unpickler u(in, persistent_load, limits, budget);
    return u.run();
}

}  // namespace snx::pt::detail
