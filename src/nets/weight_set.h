#pragma once
// WeightSet: the base of our networks. It holds what every network needs around its
// layers: the table of declared parameters, strict loading (from named tensors or from
// a weight file), the prepared tensors the forward pass uses and their moves between
// devices, the forward-pass buffer pool and the profiler label of forward passes.
//
// How to add a network
// --------------------
// 1. Derive from WeightSet and give its constructor the family's name ("ConvTDF"); the
//    name appears in error messages and as "snx::<name>::<pass>" in profiler traces.
// 2. Declare the layers, in the order of the network's own parameter list, as members of
//    the network or of its private Impl, each built with the network, its name prefix in
//    the weight file and its sizes (derived from the hyper-parameters), for example
//        Conv conv{net, "encoding_blocks.0.tfc.H.0.0",
//                  {.in = c, .out = c, .kh = 3, .kw = 3, .pad_h = 1, .pad_w = 1,
//                   .has_bias = true}};
//    A layer's constructor declares its tensors (here "<prefix>.weight" and ".bias")
//    with their shapes and registers the layer (mdx_layers.h has Conv, ConvTranspose,
//    Norm, FreqLinear). A block that only groups layers is a plain struct of them.
//    Repeated layers go into std::deque (emplace_back) or std::optional (emplace):
//    layers can be neither copied nor moved, since the network keeps their addresses.
//    Stored tensors that are no parameters (a window, statistics counters) are declared
//    with allow() (the network's own or a layer's); they are checked for shape when
//    present but need not exist.
// 3. That is all for loading: load() and load_state_dict() check the weights strictly
//    (missing, surplus, duplicate and mis-shaped names are reported with the file and
//    the parameter), then call prepare() of every layer in declaration order, then the
//    network's fuse() for preparation that spans layers. A required parameter that no
//    prepare() read is a bug in the network and fails the load (std::logic_error).
//    The file's own tensors are dropped after preparation; only prepared copies remain.
// 4. forward() opens with `ForwardPass pass = begin_forward("forward");` (throws when no
//    weights are loaded; inference mode, pooled activation buffers, profiler label) and
//    then runs the prepared layers.
// 5. A new kind of layer derives from Layer: its constructor calls expect()/allow() for
//    its tensors; its prepare() reads them with p.get() (p.find() for allowed ones),
//    builds what the forward pass uses on p.device and hands every such tensor to
//    p.keep() so that to() moves it.
// A network whose layers are direct members cannot be moved (the compiler says so); one
// that keeps them in a heap Impl may declare defaulted move operations.
//
// Thread safety: loading and to() change the network and must not overlap anything
// else; a loaded network is immutable and forward passes may run on several threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nets/buffer_pool.h"
#include "nets/low_precision.h"

namespace snx::nets {

using NamedTensors = std::vector<std::pair<std::string, at::Tensor>>;

// The parameters a network expects, by name and shape, and the tensors loaded for them.
class ParamTable {
public:
    // A tensor the weight file must hold with exactly this shape. Declaring a name twice
    // throws std::logic_error.
    void expect(const std::string& name, std::vector<std::int64_t> shape);
    // A tensor the weight file may hold (stored extras); checked for shape when present.
    void allow(const std::string& name, std::vector<std::int64_t> shape);

    // Strict load: every expected name present with its shape, no other names, none
    // twice. Throws ModelFileError naming `source` and the offending parameter, leaving
    // the table as it was. Floating-point tensors are stored as 32-bit float on the CPU.
    void load(const NamedTensors& weights, const std::string& source);
    bool loaded() const { return loaded_; }
    // Drops the loaded tensors once the network holds its prepared copies.
    void release();

    // A loaded tensor (float32, on the CPU); marks it as used. Throws ModelFileError for
    // a name that was not declared or holds no tensor.
    const at::Tensor& get(const std::string& name) const;
    // The same for a tensor that may be absent (allow()): null when the file had none.
    const at::Tensor* find(const std::string& name) const;
    // The first required parameter that no get() has read since the last load, or null.
    const std::string* first_unused() const;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string name;
        std::vector<std::int64_t> shape;
        bool required = true;
        at::Tensor value;
        mutable bool used = false;
    };
    void add(const std::string& name, std::vector<std::int64_t> shape, bool required);
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    bool loaded_ = false;
};

// What a layer's prepare() gets: the loaded tensors, the target device and the list of
// prepared tensors that follow the network's device moves.
struct Prep {
    const ParamTable& table;
    at::Device device;
    std::vector<at::Tensor*>* prepared = nullptr;

    const at::Tensor& get(const std::string& name) const { return table.get(name); }
    const at::Tensor* find(const std::string& name) const { return table.find(name); }
    // Registers a prepared tensor (a member of a layer) for device moves.
    void keep(at::Tensor& t) const {
        if (prepared && t.defined()) prepared->push_back(&t);
    }
};

class WeightSet;

// A layer: a group of parameters under one name prefix, declared with its network when
// constructed and prepared by it after each load.
class Layer {
public:
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    virtual ~Layer() = default;

    // Builds what the forward pass uses from the loaded tensors (see Prep).
    virtual void prepare(const Prep& p) = 0;

    std::string name;  // prefix of the layer's tensors in the weight file

protected:
    // A layer outside any network, filled in by hand (kernel tests).
    Layer() = default;
    // Registers with `net`; the derived constructor then declares the tensors.
    Layer(WeightSet& net, std::string prefix);
    // Declare `<name>.<leaf>` in the network's table (only while constructing).
    void expect(WeightSet& net, const std::string& leaf, std::vector<std::int64_t> shape) const;
    void allow(WeightSet& net, const std::string& leaf, std::vector<std::int64_t> shape) const;
};

class WeightSet {
public:
    WeightSet(const WeightSet&) = delete;
    WeightSet& operator=(const WeightSet&) = delete;
    virtual ~WeightSet();

    // Strict load from named tensors (a state dict), then preparation of every layer on
    // the network's device. Throws ModelFileError naming `source` and the parameter;
    // a failed check leaves the network as it was.
    void load_state_dict(const NamedTensors& weights, const std::string& source);
    // Reads a weight file (.pth / .ckpt / .th: a plain state dict, or a map holding one
    // under "state_dict") with our data-only container reader and loads it strictly.
    // Throws ModelFileError naming the file.
    void load(const std::filesystem::path& file);
    bool loaded() const { return params_.loaded(); }

    // Moves the prepared tensors to a device (CPU, CUDA, MPS). Before loading it only
    // chooses where load() prepares them.
    void to(at::Device device);
    at::Device device() const { return device_; }

    const std::string& family() const { return family_; }
    // Declared tensors (parameters and allowed extras).
    std::size_t declared_tensors() const { return params_.size(); }
    // Tensors the forward pass uses and their bytes (0 before loading).
    std::size_t prepared_tensors() const { return prepared_.size(); }
    std::int64_t prepared_bytes() const;
    // Every prepared tensor (diagnostics and tests).
    void for_each_prepared(const std::function<void(const at::Tensor&)>& fn) const;

protected:
    explicit WeightSet(std::string family);
    // Moves keep the prepared tensors' addresses only when the layers live on the heap
    // (see the header comment); a network with member layers cannot use these.
    WeightSet(WeightSet&&) noexcept;
    WeightSet& operator=(WeightSet&&) noexcept;

    // Network-level tensors outside any layer.
    void expect(const std::string& name, std::vector<std::int64_t> shape);
    void allow(const std::string& name, std::vector<std::int64_t> shape);

    // Preparation that spans layers, after every layer's prepare() (default: none).
    virtual void fuse(const Prep& /*p*/) {}

    // Scope of one forward pass: inference mode, large activations from the buffer pool,
    // a profiler range "snx::<family>::<what>". Keep it alive for the whole pass.
    class ForwardPass {
    public:
        ~ForwardPass();
        ForwardPass(const ForwardPass&) = delete;
        ForwardPass& operator=(const ForwardPass&) = delete;

    private:
        friend class WeightSet;
        ForwardPass(const std::string& family, const char* what, bool pooled);
        struct Guards;
        std::unique_ptr<Guards> guards_;
    };
    // Throws ModelFileError when no weights have been loaded. Without `pooled`, large
    // activations go to the allocator as usual.
    ForwardPass begin_forward(const char* what, bool pooled = true) const;

private:
    friend class Layer;
    void add_layer(Layer* layer) { layers_.push_back(layer); }
    // Registers the prepared tensors for their bfloat16 copies (low_precision.h).
    void register_low_precision();

    std::string family_;
    ParamTable params_;
    std::vector<Layer*> layers_;
    std::vector<at::Tensor*> prepared_;  // every tensor the forward pass uses
    at::Device device_ = at::kCPU;
    detail::BufferPool::User pool_user_;  // the pool keeps freed blocks while this lives
    detail::LowPrecisionWeights low_precision_;  // bfloat16 copies of the prepared weights
};

}  // namespace snx::nets
