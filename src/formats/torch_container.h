#pragma once
// Reads PyTorch weight containers (.pth, .ckpt, .th, gzip-compressed .gz) into plain
// values without running any code: the pickle stream is interpreted, never executed.
// Classes and functions named in the file become inert named objects.
//
// Formats: the zip container (`<root>/data.pkl`, storages in `<root>/data/<key>`,
// `<root>/byteorder`) and the legacy container (magic number, protocol, system info,
// data pickle, storage keys, raw storages), either of them optionally gzip-compressed.
// Pickle protocols 0 to 5 are understood.
//
// Usage:
//   snx::pt::Value ckpt = snx::pt::load("model.ckpt");
//   const snx::pt::Value* hp = ckpt.dict().find("hyper_parameters");
//   std::int64_t dim_c = hp->dict().find("dim_c")->integer();
//   for (auto& [name, t] : snx::pt::tensors_of(*ckpt.dict().find("state_dict"))) ...
//
// Thread safety: `load` keeps no global state; loads may run in parallel. A loaded
// value tree is immutable by convention and may be shared between threads for reading.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx::pt {

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// A global referenced by the file (a class, function or enum), never resolved.
struct Global {
    std::string module;
    std::string name;
};

struct None {};
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
struct Tuple {
    std::vector<Value> items;
};
// Map with insertion order (dict and collections.OrderedDict). A key assigned twice
// keeps its first position and takes the last value, as in Python.
struct Dict {
    std::vector<std::pair<Value, Value>> items;
    // The value of the string key `key`, or nullptr.
    const Value* find(const std::string& key) const;
};

// An object built from a global: what the file asked to construct, recorded inertly.
// Sets and frozensets are objects of `builtins.set` / `builtins.frozenset` whose
// `items` are the members. Integers wider than 64 bits are objects of `builtins.int`
// whose single argument holds the little-endian two's-complement bytes.
struct Object {
    Global type;
    std::vector<Value> args;   // constructor / reduce arguments (NEWOBJ_EX: kwargs last)
    std::vector<Value> state;  // BUILD states, in order (usually one)
    std::vector<Value> items;  // APPENDS/ADDITEMS applied to the object, as values
    Dict set_items;            // SETITEMS applied to the object (dict subclasses)
};

struct Value {
    std::variant<None, bool, std::int64_t, double, std::string, Bytes, std::shared_ptr<List>,
                 std::shared_ptr<Tuple>, std::shared_ptr<Dict>, std::shared_ptr<Object>, Global,
                 at::Tensor>
        v;

    bool is_none() const { return std::holds_alternative<None>(v); }
    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
    bool is_float() const { return std::holds_alternative<double>(v); }
    bool is_tensor() const { return std::holds_alternative<at::Tensor>(v); }
    bool is_dict() const { return std::holds_alternative<std::shared_ptr<Dict>>(v); }
    bool is_list() const { return std::holds_alternative<std::shared_ptr<List>>(v); }
    bool is_tuple() const { return std::holds_alternative<std::shared_ptr<Tuple>>(v); }
    bool is_object() const { return std::holds_alternative<std::shared_ptr<Object>>(v); }
    bool is_global() const { return std::holds_alternative<Global>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    bool is_bytes() const { return std::holds_alternative<Bytes>(v); }
    // True for a dict, and for an object that is a mapping: one that received items
    // (a dict subclass such as a training framework's attribute dict) or was built
    // without arguments or state.
    bool is_mapping() const;
    // Typed access; throws ModelFileError naming the expected type.
    // dict() also accepts a mapping object (see is_mapping) and returns its items.
    const Dict& dict() const;
    const List& list() const;
    const Tuple& tuple() const;
    const Object& object() const;
    const Global& global() const;  // also the type of an object
    const std::string& str() const;
    const Bytes& bytes() const;
    std::int64_t integer() const;  // int or bool
    double number() const;         // int or float
    bool boolean() const;
    const at::Tensor& tensor() const;
    // Short type name for messages: "int", "dict", "object collections.Foo", ...
    std::string type_name() const;
};

struct ReadLimits {
    std::size_t max_depth = 1000;                    // nesting of containers
    std::uint64_t max_pickle_bytes = 256ull << 20;   // the pickle stream itself
    std::uint64_t max_total_storage = 16ull << 30;   // all storages together
    std::uint64_t max_object_bytes = 512ull << 20;   // values other than tensor data
    // Everything inflated: a gzip-compressed file and deflated zip entries together.
    // Inflating goes only as far as the reader needs (a gzip file whose first bytes are
    // no container stops there; a zip inside gzip is inflated whole, its directory being
    // at the end).
    std::uint64_t max_decompressed_bytes = 8ull << 30;
    // ... and at most this many times the file's own size (but always 64 MiB): weights
    // hardly compress, so a small file that inflates to gigabytes is a decompression bomb
    // and is refused before it takes the memory. 0 turns the ratio bound off.
    std::uint64_t max_inflate_ratio = 32;
    // Check the CRC-32 of storage entries of zip containers (the pickle entry is always
    // checked). Costs one extra pass over the weights.
    bool verify_storage_crc = false;
};

// Reads a container file. Throws FileMissingError when the file does not exist and
// ModelFileError naming the file and, for pickle errors, the byte offset.
Value load(const std::filesystem::path& file, const ReadLimits& limits = {});

// Reads a container held in memory; `name` stands for the file in messages.
Value load_memory(std::span<const std::uint8_t> bytes, const std::string& name,
                  const ReadLimits& limits = {});

// Flattens a (possibly nested) state dict into name -> tensor in file order, e.g. the
// "state_dict" of a training checkpoint or the top level of a plain weight map. Nested
// maps give dotted names ("encoder.0.weight"); values that are neither tensors nor maps
// are skipped. Integer keys are written in decimal.
std::vector<std::pair<std::string, at::Tensor>> tensors_of(const Value& dict);

}  // namespace snx::pt
