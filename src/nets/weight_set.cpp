/*
 * Layers declare each parameter's name, shape and whether it is required in a ParamTable. They do
 * this through Layer::expect/allow, which prefixes the layer's name. load_state_dict checks a
 * weight file against those declarations, lets each registered layer and then fuse() build
 * prepared tensors, and confirms that every required parameter was read. It then drops the raw
 * tensors, so only the tensors listed in prepared_ stay alive. to() moves those prepared tensors,
 * and begin_forward() refuses to run until a load has succeeded, wrapping each pass in inference
 * mode, an optional buffer-pool scope and a profiler range.
 */
#include "nets/weight_set.h"

#include <optional>
#include <sstream>
#include <stdexcept>

#include <ATen/ATen.h>
#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"

namespace snx::nets {

namespace {

// Example: {2, 3} gives "[2, 3]", and an empty shape gives "[]".
std::string shape_text(at::IntArrayRef shape) {
    std::ostringstream s;
    s << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
    s << ']';
    return s.str();
}

}  // namespace

// ---- ParamTable -----------------------------------------------------------------------

void ParamTable::add(const std::string& name, std::vector<std::int64_t> shape, bool required) {
    // The index is the size before push_back, so index_[name] always points at the matching entry
    // in entries_.
    if (!index_.emplace(name, entries_.size()).second)
        throw std::logic_error("parameter \"" + name + "\" is declared twice");
    entries_.push_back({name, std::move(shape), required, {}});
}

void ParamTable::expect(const std::string& name, std::vector<std::int64_t> shape) {
    add(name, std::move(shape), true);
}

void ParamTable::allow(const std::string& name, std::vector<std::int64_t> shape) {
    add(name, std::move(shape), false);
}

void ParamTable::load(const NamedTensors& weights, const std::string& source) {
    // Incoming tensors are validated into this scratch vector first. A throw anywhere before the
    // final loop leaves the previously loaded entries untouched.
    std::vector<at::Tensor> values(entries_.size());
    for (const auto& [name, tensor] : weights) {
        const auto found = index_.find(name);
        if (found == index_.end())
            throw ModelFileError(source + ": unexpected parameter \"" + name +
                                 "\" (the weights do not fit this network)");
        const std::size_t i = found->second;
        if (values[i].defined())
            throw ModelFileError(source + ": parameter \"" + name + "\" appears twice");
        // Shapes must match exactly. An undefined tensor is reported as shape "none".
        if (!tensor.defined() || tensor.sizes() != at::IntArrayRef(entries_[i].shape))
            throw ModelFileError(source + ": parameter \"" + name + "\" has shape " +
                                 (tensor.defined() ? shape_text(tensor.sizes()) : "none") +
                                 ", expected " + shape_text(entries_[i].shape));
        // Only tensors whose names contain num_batches_tracked may be integral. Those are kept as
        // they are below, not converted.
        if (!tensor.is_floating_point() && name.find("num_batches_tracked") == std::string::npos)
            throw ModelFileError(source + ": parameter \"" + name +
                                 "\" is not a floating-point tensor");
        values[i] = tensor;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].required && !values[i].defined())
            throw ModelFileError(source + ": missing parameter \"" + entries_[i].name + "\"");
    // Floating tensors become contiguous float32 copies on the CPU whatever their source dtype or
    // device. The used flags are reset so first_unused reflects only this load.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (values[i].defined() && values[i].is_floating_point())
            e.value = values[i].to(at::kCPU, at::kFloat, /*non_blocking=*/false, /*copy=*/true)
                          .contiguous();
        else
            e.value = values[i];
        e.used = false;
    }
    loaded_ = true;
}

// After release, find returns nullptr and get throws for every entry, while the names and shapes
// stay declared.
void ParamTable::release() {
    for (auto& e : entries_) e.value = at::Tensor();
}

// An undeclared name throws. A declared optional parameter that the file lacked returns nullptr.
// Either way a declared name is marked used, so a prepare that merely asks clears first_unused.
const at::Tensor* ParamTable::find(const std::string& name) const {
    const auto found = index_.find(name);
    if (found == index_.end())
        throw ModelFileError("parameter \"" + name + "\" is not part of this network");
    const Entry& e = entries_[found->second];
    e.used = true;
    return e.value.defined() ? &e.value : nullptr;
}

const at::Tensor& ParamTable::get(const std::string& name) const {
    const at::Tensor* t = find(name);
    if (!t) throw ModelFileError("parameter \"" + name + "\" has not been loaded");
    return *t;
}

const std::string* ParamTable::first_unused() const {
    for (const auto& e : entries_)
        if (e.required && !e.used) return &e.name;
    return nullptr;
}

// ---- Layer ----------------------------------------------------------------------------

Layer::Layer(WeightSet& net, std::string prefix) : name(std::move(prefix)) {
    // Registration order is the order in which load_state_dict calls prepare.
    net.add_layer(this);
}

void Layer::expect(WeightSet& net, const std::string& leaf,
                   std::vector<std::int64_t> shape) const {
    net.params_.expect(name + "." + leaf, std::move(shape));
}

void Layer::allow(WeightSet& net, const std::string& leaf, std::vector<std::int64_t> shape) const {
    net.params_.allow(name + "." + leaf, std::move(shape));
}

// ---- WeightSet ------------------------------------------------------------------------

WeightSet::WeightSet(std::string family) : family_(std::move(family)) {}
WeightSet::~WeightSet() = default;
WeightSet::WeightSet(WeightSet&&) noexcept = default;
WeightSet& WeightSet::operator=(WeightSet&&) noexcept = default;

void WeightSet::expect(const std::string& name, std::vector<std::int64_t> shape) {
    params_.expect(name, std::move(shape));
}

void WeightSet::allow(const std::string& name, std::vector<std::int64_t> shape) {
    params_.allow(name, std::move(shape));
}

void WeightSet::load_state_dict(const NamedTensors& weights, const std::string& source) {
    params_.load(weights, source);
    prepared_.clear();
    const Prep p{params_, device_, &prepared_};
    for (Layer* layer : layers_) layer->prepare(p);
    fuse(p);
    // A required parameter that no layer asked for is a fault in the network's own declarations,
    // not in the file, hence logic_error.
    if (const std::string* unused = params_.first_unused())
        throw std::logic_error(family_ + " network: parameter \"" + *unused +
                               "\" is declared but no layer prepares it");
    // Releasing happens only after prepare and fuse, so layers must keep whatever they need in
    // prepared form.
    params_.release();
    register_low_precision();
    detail::BufferPool::note_weights_loaded();
}

void WeightSet::to(at::Device device) {
    // device_ is stored so that a later load_state_dict prepares directly on this device. Each
    // prepared tensor is replaced in place through its registered pointer.
    device_ = device;
    for (at::Tensor* t : prepared_) *t = t->to(device);
    register_low_precision();
}

// This is rerun after every load and move, because both replace the prepared tensors that
// low_precision_ was built from.
void WeightSet::register_low_precision() {
    std::vector<at::Tensor> weights;
    weights.reserve(prepared_.size());
    for (const at::Tensor* t : prepared_) weights.push_back(*t);
    low_precision_.assign(weights);
}

std::int64_t WeightSet::prepared_bytes() const {
    std::int64_t bytes = 0;
    for (const at::Tensor* t : prepared_)
        bytes += t->numel() * static_cast<std::int64_t>(t->element_size());
    return bytes;
}

void WeightSet::for_each_prepared(const std::function<void(const at::Tensor&)>& fn) const {
    for (const at::Tensor* t : prepared_) fn(*t);
}

// ---- forward passes -------------------------------------------------------------------

struct WeightSet::ForwardPass::Guards {
    // Members are destroyed in reverse order, so the profiler range closes first and the pool
    // scope ends last.
    std::optional<detail::BufferPool::ForwardScope> pooled;  // large activations reuse freed blocks
    c10::InferenceMode inference;
    at::RecordFunction range{at::RecordScope::USER_SCOPE};
};

WeightSet::ForwardPass::ForwardPass(const std::string& family, const char* what, bool pooled)
    : guards_(std::make_unique<Guards>()) {
    if (pooled) guards_->pooled.emplace();
    // The range name is built only while profiling is active.
    if (guards_->range.isActive()) guards_->range.before("snx::" + family + "::" + what);
}

WeightSet::ForwardPass::~ForwardPass() = default;

// The returned pass holds its guards until destroyed, so callers keep it alive across the whole
// forward computation.
WeightSet::ForwardPass WeightSet::begin_forward(const char* what, bool pooled) const {
    if (!loaded())
        throw ModelFileError(family_ + " network used before its weights were loaded");
    return ForwardPass(family_, what, pooled);
}

}  // namespace snx::nets
