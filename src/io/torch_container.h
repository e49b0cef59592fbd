#pragma once
// Reads PyTorch weight containers (.pth, .ckpt, .th, gzip-compressed .gz) into plain
// values without running any code: the pickle stream is interpreted, never executed.
// Classes and functions named in the file become inert named objects.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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

// An object built from a global: what the file asked to construct, recorded inertly.
struct Object {
    Global type;
    std::vector<Value> args;   // constructor / reduce arguments
    std::vector<Value> state;  // BUILD states, in order (usually one)
    std::vector<Value> items;  // APPENDS/SETITEMS applied to the object, as values
    std::vector<std::pair<Value, Value>> set_items;
};

struct None {};
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
struct Tuple {
    std::vector<Value> items;
};
// Map with insertion order (dict and collections.OrderedDict).
struct Dict {
    std::vector<std::pair<Value, Value>> items;
    const Value* find(const std::string& key) const;
};

struct Value {
    std::variant<None, bool, std::int64_t, double, std::string, Bytes, std::shared_ptr<List>,
                 std::shared_ptr<Tuple>, std::shared_ptr<Dict>, std::shared_ptr<Object>, Global,
                 at::Tensor>
        v;

    bool is_none() const { return std::holds_alternative<None>(v); }
    bool is_tensor() const { return std::holds_alternative<at::Tensor>(v); }
    bool is_dict() const { return std::holds_alternative<std::shared_ptr<Dict>>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    // Typed access; throws ModelFileError naming the expected type.
    const Dict& dict() const;
    const List& list() const;
    const Tuple& tuple() const;
    const Object& object() const;
    const std::string& str() const;
    std::int64_t integer() const;
    double number() const;  // int or float
    bool boolean() const;
    const at::Tensor& tensor() const;
};

struct ReadLimits {
    std::size_t max_depth = 1000;                  // nesting of containers
    std::uint64_t max_pickle_bytes = 256ull << 20;  // the pickle stream itself
    std::uint64_t max_total_storage = 16ull << 30;  // all storages together
};

// Reads a container file. Throws ModelFileError naming the file and, for pickle
// errors, the byte offset.
Value load(const std::filesystem::path& file, const ReadLimits& limits = {});

// Flattens a (possibly nested) state dict into name -> tensor in file order, e.g. the
// "state_dict" of a training checkpoint or the top level of a plain weight map.
std::vector<std::pair<std::string, at::Tensor>> tensors_of(const Value& dict);

}  // namespace snx::pt
