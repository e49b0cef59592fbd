// ONNX graph evaluation with libtorch operations (see onnx_graph.h).
#include "nets/onnx_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "nets/onnx_model_file.h"

namespace snx::onnx {

namespace pb = detail::pb;
using detail::dtype_of;

namespace {

using Shape = std::vector<std::int64_t>;
// Used as a slice end meaning "to the end of the axis"; it is clamped to the axis length.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();

// ---- attributes -----------------------------------------------------------------------
struct Attr {
    // Holds every field of an attribute proto; each operator reads the field its attribute uses.
    int type = 0;
    float f = 0;
    std::int64_t i = 0;
    std::string s;
    at::Tensor t;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
};

struct Node;
struct Ctx;
using OpFn = void (*)(const Node&, Ctx&);

struct Node {
    std::string name;
    std::string op;
    // Indices into the per-run values vector, shared by all nodes.
    std::vector<int> in;   // value slots, -1 for an omitted optional input
    std::vector<int> out;  // value slots, -1 for an unused optional output
    std::map<std::string, Attr> attrs;
    OpFn fn = nullptr;
    // Static nodes are evaluated once at load time, and their outputs become constants that runs
    // do not recompute.
    bool is_static = false;     // every input is known at load time
    // Lets Reshape, Slice and Expand recognise shape arguments baked into the file, which may need
    // adapting to another input size.
    bool params_static = false;  // every input but the first is known at load time

    const Attr* attr(const char* key) const {
        auto it = attrs.find(key);
        return it == attrs.end() ? nullptr : &it->second;
    }
    // The default applies only when the attribute is absent, not when it is present with value
    // zero.
    std::int64_t i(const char* key, std::int64_t def) const {
        const Attr* a = attr(key);
        return a ? a->i : def;
    }
    float f(const char* key, float def) const {
        const Attr* a = attr(key);
        return a ? a->f : def;
    }
    std::string s(const char* key, const std::string& def) const {
        const Attr* a = attr(key);
        return a ? a->s : def;
    }
    // nullopt tells an absent attribute from an empty list, so callers can choose their own
    // default.
    std::optional<Shape> ints(const char* key) const {
        const Attr* a = attr(key);
        if (!a) return std::nullopt;
        return a->ints;
    }
    std::string label() const { return "'" + (name.empty() ? op : name) + "' (" + op + ")"; }
};

// Raised as invalid_argument; load and evaluate rethrow it as a ModelFileError that names the
// file.
[[noreturn]] void fail(const Node& n, const std::string& why) {
    throw std::invalid_argument("node " + n.label() + ": " + why);
}

// ---- per-run context ------------------------------------------------------------------
struct Ctx {
    // Every slot's current tensor, indexed by slot; a reference to the caller's vector, so nodes
    // write results straight into it.
    std::vector<at::Tensor>& values;
    std::int64_t opset;
    // Shape recomputation for a frame count other than the file's own.
    bool adapt = false;
    const std::vector<Shape>* calib = nullptr;     // shapes at the declared input shape
    std::vector<Shape>* run_shapes = nullptr;      // shapes seen in this run so far
    const std::vector<int>* producer = nullptr;    // node index producing each slot
    int node_index = 0;

    // Omitted or absent inputs return an undefined tensor, so operators test with has() or
    // defined().
    const at::Tensor& in(const Node& n, std::size_t k) const {
        static const at::Tensor none;
        if (k >= n.in.size() || n.in[k] < 0) return none;
        return values[n.in[k]];
    }
    bool has(const Node& n, std::size_t k) const { return in(n, k).defined(); }
    // Outputs the graph left unnamed (slot −1) or beyond the node's list are dropped.
    void set(const Node& n, std::size_t k, at::Tensor t) {
        if (k < n.out.size() && n.out[k] >= 0) values[n.out[k]] = std::move(t);
    }
};

// Shape-like tensors are read on the CPU as int64, whatever device and dtype they hold.
Shape to_ints(const at::Tensor& t) {
    at::Tensor c = t.to(at::kCPU).to(at::kLong).contiguous();
    const std::int64_t* p = c.data_ptr<std::int64_t>();
    return Shape(p, p + c.numel());
}

std::vector<double> to_doubles(const at::Tensor& t) {
    at::Tensor c = t.to(at::kCPU).to(at::kDouble).contiguous();
    const double* p = c.data_ptr<double>();
    return std::vector<double>(p, p + c.numel());
}

// Wraps a negative axis once, e.g. −1 with rank 4 gives 3.
std::int64_t norm_axis(std::int64_t a, std::int64_t rank) { return a < 0 ? a + rank : a; }

// The end is clamped to the shape's length; an empty range gives 1.
std::int64_t prod(const Shape& s, std::size_t b = 0, std::size_t e = SIZE_MAX) {
    e = std::min(e, s.size());
    std::int64_t p = 1;
    for (std::size_t k = b; k < e; ++k) p *= s[k];
    return p;
}

// ---- shape recomputation for another frame count --------------------------------------
// A baked shape constant usually is the folded Shape() of an earlier tensor: find the
// latest earlier tensor whose shape at the declared input equalled the constant and use
// its shape in this run.
std::optional<Shape> shape_of_source(const Ctx& c, const Shape& calib_target,
                                     std::int64_t want_numel) {
    // Candidates are slots produced before the current node, including inputs and weights
    // (producer −1) and excluding slots not yet computed in this run. A candidate's calibration
    // shape must equal the target, with the same rank now, and when want_numel ≥ 0 its current
    // element count must match. The latest producer wins, and best starts at −2 so producer −1
    // slots can be chosen.
    const auto& calib = *c.calib;
    const auto& run = *c.run_shapes;
    int best = -2;
    int best_slot = -1;
    for (std::size_t s = 0; s < calib.size(); ++s) {
        int p = (*c.producer)[s];
        if (p >= c.node_index || (run[s].empty() && !calib[s].empty())) continue;
        if (calib[s] != calib_target || run[s].size() != calib_target.size()) continue;
        if (want_numel >= 0 && prod(run[s]) != want_numel) continue;
        if (p > best) best = p, best_slot = static_cast<int>(s);
    }
    if (best_slot < 0) return std::nullopt;
    return run[best_slot];
}

// Regroups a reshape of `calib_in` into `calib_out` for the actual input `act_in`: axes
// groups with equal element counts are matched; groups whose input axes kept their size
// keep their target, a group that merges axes takes the new product, a 1:1 group the
// new size.
std::optional<Shape> regroup(const Shape& calib_in, const Shape& calib_out, const Shape& act_in) {
    // Splits both shapes into the smallest groups of equal product. With calibration input
    // [1,4,2048,256], target [1,8192,256] and actual input [1,4,2048,128], the groups are [1]→[1],
    // [4,2048]→[8192] and [256]→[256]. Only the last changed, and it is 1:1, so the result is
    // [1,8192,128].
    if (calib_in.size() != act_in.size()) return std::nullopt;
    Shape out;
    std::size_t i = 0, j = 0;
    while (i < calib_in.size() || j < calib_out.size()) {
        std::size_t i0 = i, j0 = j;
        std::int64_t pi = 1, pj = 1;
        if (i < calib_in.size()) pi *= calib_in[i++];
        if (j < calib_out.size()) pj *= calib_out[j++];
        // Grows whichever side has the smaller product; when that side has run out, the shapes do
        // not regroup.
        while (pi != pj) {
            if (pi < pj && i < calib_in.size()) pi *= calib_in[i++];
            else if (pj < pi && j < calib_out.size()) pj *= calib_out[j++];
            else return std::nullopt;
        }
        // trailing size-1 axes belong to the group they follow
        bool changed = false;
        for (std::size_t k = i0; k < i; ++k) changed |= calib_in[k] != act_in[k];
        if (!changed) {
            out.insert(out.end(), calib_out.begin() + j0, calib_out.begin() + j);
        } else if (j - j0 == 1) {
            out.push_back(prod(act_in, i0, i));
        } else {
            // A changed group that splits into several target axes cannot be divided
            // unambiguously.
            return std::nullopt;
        }
    }
    return out;
}

// ---- operators --------------------------------------------------------------------------
template <at::Tensor (*F)(const at::Tensor&, const at::Tensor&)>
void binary(const Node& n, Ctx& c) {
    // Both inputs go straight to ATen, which applies its own broadcasting and type promotion.
    c.set(n, 0, F(c.in(n, 0), c.in(n, 1)));
}
// Thin wrappers give each ATen function a plain signature that fits the template's
// function-pointer parameter.
at::Tensor add_(const at::Tensor& a, const at::Tensor& b) { return at::add(a, b); }
at::Tensor sub_(const at::Tensor& a, const at::Tensor& b) { return at::sub(a, b); }
at::Tensor mul_(const at::Tensor& a, const at::Tensor& b) { return at::mul(a, b); }
at::Tensor div_(const at::Tensor& a, const at::Tensor& b) {
    // With two integer operands the division truncates and stays integer; at::div without a
    // rounding mode would return a floating result.
    if (!at::isFloatingType(a.scalar_type()) && !at::isFloatingType(b.scalar_type()))
        return at::div(a, b, "trunc");
    return at::div(a, b);
}
at::Tensor pow_(const at::Tensor& a, const at::Tensor& b) {
    // The result is cast back to the base's dtype, e.g. an integer base raised to a float exponent
    // stays integer.
    at::Tensor r = at::pow(a, b);
    return r.scalar_type() == a.scalar_type() ? r : r.to(a.scalar_type());
}
at::Tensor matmul_(const at::Tensor& a, const at::Tensor& b) { return at::matmul(a, b); }
at::Tensor eq_(const at::Tensor& a, const at::Tensor& b) { return at::eq(a, b); }
at::Tensor lt_(const at::Tensor& a, const at::Tensor& b) { return at::lt(a, b); }
at::Tensor gt_(const at::Tensor& a, const at::Tensor& b) { return at::gt(a, b); }
at::Tensor le_(const at::Tensor& a, const at::Tensor& b) { return at::le(a, b); }
at::Tensor ge_(const at::Tensor& a, const at::Tensor& b) { return at::ge(a, b); }
at::Tensor and_(const at::Tensor& a, const at::Tensor& b) { return at::logical_and(a, b); }
at::Tensor or_(const at::Tensor& a, const at::Tensor& b) { return at::logical_or(a, b); }
at::Tensor xor_(const at::Tensor& a, const at::Tensor& b) { return at::logical_xor(a, b); }

template <at::Tensor (*F)(const at::Tensor&)>
void unary(const Node& n, Ctx& c) {
    c.set(n, 0, F(c.in(n, 0)));
}
at::Tensor relu_(const at::Tensor& x) { return at::relu(x); }
at::Tensor sigmoid_(const at::Tensor& x) { return at::sigmoid(x); }
at::Tensor tanh_(const at::Tensor& x) { return at::tanh(x); }
at::Tensor neg_(const at::Tensor& x) { return at::neg(x); }
at::Tensor abs_(const at::Tensor& x) { return at::abs(x); }
at::Tensor sqrt_(const at::Tensor& x) { return at::sqrt(x); }
at::Tensor exp_(const at::Tensor& x) { return at::exp(x); }
at::Tensor log_(const at::Tensor& x) { return at::log(x); }
at::Tensor erf_(const at::Tensor& x) { return at::erf(x); }
at::Tensor recip_(const at::Tensor& x) { return at::reciprocal(x); }
at::Tensor sin_(const at::Tensor& x) { return at::sin(x); }
at::Tensor cos_(const at::Tensor& x) { return at::cos(x); }
at::Tensor floor_(const at::Tensor& x) { return at::floor(x); }
at::Tensor ceil_(const at::Tensor& x) { return at::ceil(x); }
at::Tensor round_(const at::Tensor& x) { return at::round(x); }
at::Tensor sign_(const at::Tensor& x) { return at::sign(x); }
at::Tensor not_(const at::Tensor& x) { return at::logical_not(x); }
at::Tensor softplus_(const at::Tensor& x) { return at::softplus(x); }
at::Tensor softsign_(const at::Tensor& x) { return x / (at::abs(x) + 1); }
// Returns the same tensor, so input and output slots share storage.
at::Tensor identity_(const at::Tensor& x) { return x; }

void op_leaky_relu(const Node& n, Ctx& c) {
    c.set(n, 0, at::leaky_relu(c.in(n, 0), n.f("alpha", 0.01f)));
}
void op_elu(const Node& n, Ctx& c) { c.set(n, 0, at::elu(c.in(n, 0), n.f("alpha", 1.0f))); }
void op_selu(const Node& n, Ctx& c) {
    double alpha = n.f("alpha", 1.67326319217681884765625f);
    double gamma = n.f("gamma", 1.05070102214813232421875f);
    // at::elu's third argument scales the output, so alpha and gamma give SELU from the attribute
    // values.
    c.set(n, 0, at::elu(c.in(n, 0), alpha, gamma));
}
void op_celu(const Node& n, Ctx& c) { c.set(n, 0, at::celu(c.in(n, 0), n.f("alpha", 1.0f))); }
void op_gelu(const Node& n, Ctx& c) {
    // Any approximation other than "tanh" is treated as none.
    c.set(n, 0, at::gelu(c.in(n, 0), n.s("approximate", "none") == "tanh" ? "tanh" : "none"));
}
void op_hard_sigmoid(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    // Computes clamp(alpha * x + beta, 0, 1).
    c.set(n, 0, at::clamp(x * n.f("alpha", 0.2f) + n.f("beta", 0.5f), 0.0, 1.0));
}
void op_hard_swish(const Node& n, Ctx& c) { c.set(n, 0, at::hardswish(c.in(n, 0))); }
void op_prelu(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    // The slope input broadcasts against x and applies only to negative values.
    c.set(n, 0, at::where(x < 0, x * c.in(n, 1), x));
}
void op_mod(const Node& n, Ctx& c) {
    // fmod keeps the sign of the dividend, remainder the sign of the divisor.
    if (n.i("fmod", 0)) c.set(n, 0, at::fmod(c.in(n, 0), c.in(n, 1)));
    else c.set(n, 0, at::remainder(c.in(n, 0), c.in(n, 1)));
}
void op_where(const Node& n, Ctx& c) {
    // The condition is cast to bool, so nonzero numbers select the second input.
    c.set(n, 0, at::where(c.in(n, 0).to(at::kBool), c.in(n, 1), c.in(n, 2)));
}

template <int Kind>  // 0 sum, 1 max, 2 min, 3 mean
void variadic(const Node& n, Ctx& c) {
    at::Tensor r = c.in(n, 0);
    for (std::size_t k = 1; k < n.in.size(); ++k) {
        const at::Tensor& x = c.in(n, k);
        if (Kind == 0 || Kind == 3) r = at::add(r, x);
        else if (Kind == 1) r = at::maximum(r, x);
        else r = at::minimum(r, x);
    }
    // Mean sums every input, then divides by the number listed, e.g. three inputs divide by 3.
    if (Kind == 3) r = r / static_cast<double>(n.in.size());
    c.set(n, 0, r);
}

void op_clip(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    c10::optional<at::Scalar> lo, hi;
    // Before opset 11 the bounds are attributes; afterwards they are optional scalar inputs.
    if (c.opset < 11) {
        if (n.attr("min")) lo = n.f("min", 0);
        if (n.attr("max")) hi = n.f("max", 0);
    } else {
        if (c.has(n, 1)) lo = c.in(n, 1).to(at::kCPU).item();
        if (c.has(n, 2)) hi = c.in(n, 2).to(at::kCPU).item();
    }
    // Without bounds the input passes through unchanged.
    if (!lo && !hi) return c.set(n, 0, x);
    c.set(n, 0, at::clamp(x, lo, hi));
}

void op_softmax_like(const Node& n, Ctx& c, bool log) {
    at::Tensor x = c.in(n, 0);
    std::int64_t rank = x.dim();
    // Shape [2,3,4] with axis 1 becomes [2,12], normalised over all 12 values of each row, then
    // reshaped back.
    if (c.opset < 13) {
        // The input is coerced to 2-D at `axis` and normalised over the second part.
        std::int64_t axis = norm_axis(n.i("axis", 1), rank);
        Shape s = x.sizes().vec();
        at::Tensor flat = x.reshape({prod(s, 0, axis), prod(s, axis)});
        flat = log ? at::log_softmax(flat, 1) : at::softmax(flat, 1);
        return c.set(n, 0, flat.reshape(s));
    }
    std::int64_t axis = norm_axis(n.i("axis", -1), rank);
    c.set(n, 0, log ? at::log_softmax(x, axis) : at::softmax(x, axis));
}
void op_softmax(const Node& n, Ctx& c) { op_softmax_like(n, c, false); }
void op_log_softmax(const Node& n, Ctx& c) { op_softmax_like(n, c, true); }

// --- tensors and shapes ---
void op_constant(const Node& n, Ctx& c) {
    // Checks the value attributes in a fixed order and uses the first one present.
    if (const Attr* a = n.attr("value")) return c.set(n, 0, a->t);
    if (const Attr* a = n.attr("value_float")) return c.set(n, 0, at::scalar_tensor(a->f, at::kFloat));
    if (const Attr* a = n.attr("value_int")) return c.set(n, 0, at::scalar_tensor(a->i, at::kLong));
    if (const Attr* a = n.attr("value_floats"))
        return c.set(n, 0, at::tensor(a->floats, at::kFloat).clone());
    if (const Attr* a = n.attr("value_ints"))
        return c.set(n, 0, at::tensor(a->ints, at::kLong).clone());
    fail(n, "constant without a supported value attribute");
}

at::Tensor ints_tensor(const Shape& s) { return at::tensor(s, at::kLong).clone(); }

// start and end are wrapped and clamped to [0, rank], and an end before the start gives an empty
// shape; rank 4 with start −1 returns only the last dimension.
void op_shape(const Node& n, Ctx& c) {
    Shape s = c.in(n, 0).sizes().vec();
    auto rank = static_cast<std::int64_t>(s.size());
    std::int64_t b = std::clamp(norm_axis(n.i("start", 0), rank), std::int64_t{0}, rank);
    std::int64_t e = std::clamp(norm_axis(n.i("end", rank), rank), std::int64_t{0}, rank);
    c.set(n, 0, ints_tensor(Shape(s.begin() + b, s.begin() + std::max(b, e))));
}
void op_size(const Node& n, Ctx& c) {
    c.set(n, 0, at::scalar_tensor(c.in(n, 0).numel(), at::kLong));
}

// A 0 copies the input's size at that position unless allowzero is set, and −1 takes the remaining
// count. Input [2,3,4] with target [0,−1] gives [2,12]; a zero known product leaves −1 in place.
Shape resolve_reshape(const Shape& in, Shape target, bool allowzero) {
    std::int64_t known = 1;
    int infer = -1;
    for (std::size_t k = 0; k < target.size(); ++k) {
        if (target[k] == 0 && !allowzero && k < in.size()) target[k] = in[k];
        if (target[k] == -1) infer = static_cast<int>(k);
        else known *= target[k];
    }
    if (infer >= 0 && known != 0) target[infer] = prod(in) / known;
    return target;
}

void op_reshape(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    Shape target;
    if (c.opset < 5) target = n.ints("shape").value_or(Shape{});
    else target = to_ints(c.in(n, 1));
    Shape in = x.sizes().vec();
    Shape resolved = resolve_reshape(in, target, n.i("allowzero", 0) != 0);
    // Adapts only a target computed from constants, and only when this input's shape differs from
    // the one seen in the calibration run.
    if (c.adapt && n.params_static && (*c.calib)[n.in[0]] != in) {
        // A target baked for the declared input: recompute it for this input, from how
        // the reshape regroups axes, else from the tensor whose shape it copied.
        const Shape& calib_out = (*c.calib)[n.out[0]];
        std::optional<Shape> fixed = regroup((*c.calib)[n.in[0]], calib_out, in);
        // When regrouping fails or gives the wrong element count, the shape of the tensor the
        // constant was copied from is tried instead.
        if (!fixed || prod(*fixed) != x.numel()) fixed = shape_of_source(c, calib_out, x.numel());
        // Without a fitting recomputed shape, the file's own target is kept if it still matches
        // the element count.
        if (fixed && prod(*fixed) == x.numel()) resolved = *fixed;
        else if (prod(resolved) != x.numel())
            fail(n, "cannot adapt the reshape target to the input's frame count");
    }
    c.set(n, 0, x.reshape(resolved));
}

void op_flatten(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    Shape s = x.sizes().vec();
    std::int64_t axis = norm_axis(n.i("axis", 1), x.dim());
    c.set(n, 0, x.reshape({prod(s, 0, axis), prod(s, axis)}));
}

void op_transpose(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    // Without perm, the axes are reversed.
    Shape perm = n.ints("perm").value_or(Shape{});
    if (perm.empty())
        for (std::int64_t k = x.dim() - 1; k >= 0; --k) perm.push_back(k);
    c.set(n, 0, x.permute(perm));
}

// From opset since_opset_input the axes are an optional input; before it, an attribute. Either one
// missing gives an empty list.
Shape axes_arg(const Node& n, Ctx& c, int since_opset_input, std::size_t input_index) {
    if (c.opset >= since_opset_input) {
        if (c.has(n, input_index)) return to_ints(c.in(n, input_index));
        return {};
    }
    return n.ints("axes").value_or(Shape{});
}

void op_unsqueeze(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    Shape axes = axes_arg(n, c, 13, 1);
    // Axes count in the output's rank and are sorted ascending, so each insertion leaves later
    // positions valid. Rank 2 with axes [−1, 0] gives rank 4 and axes [0, 3].
    std::int64_t rank = x.dim() + static_cast<std::int64_t>(axes.size());
    for (auto& a : axes) a = norm_axis(a, rank);
    std::sort(axes.begin(), axes.end());
    for (auto a : axes) x = x.unsqueeze(a);
    c.set(n, 0, x);
}

void op_squeeze(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    Shape axes = axes_arg(n, c, 13, 1);
    // With no axes, every size-1 axis is dropped.
    if (axes.empty()) return c.set(n, 0, x.squeeze());
    for (auto& a : axes) a = norm_axis(a, x.dim());
    // Descending order keeps the remaining axis numbers valid after each removal.
    std::sort(axes.rbegin(), axes.rend());
    for (auto a : axes) x = x.squeeze(a);
    c.set(n, 0, x);
}

void op_concat(const Node& n, Ctx& c) {
    std::vector<at::Tensor> xs;
    for (std::size_t k = 0; k < n.in.size(); ++k)
        if (c.has(n, k)) xs.push_back(c.in(n, k));
    std::int64_t axis = norm_axis(n.i("axis", 0), xs.at(0).dim());
    c.set(n, 0, at::cat(xs, axis));
}

void op_split(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    std::int64_t axis = norm_axis(n.i("axis", 0), x.dim());
    Shape split;
    if (c.opset >= 13) {
        if (c.has(n, 1)) split = to_ints(c.in(n, 1));
    } else {
        split = n.ints("split").value_or(Shape{});
    }
    std::size_t outs = n.out.size();
    if (split.empty()) {
        std::int64_t dim = x.size(axis);
        std::int64_t parts = static_cast<std::int64_t>(outs);
        // A length of 10 split into 3 gives 4, 4 and 2; a length of 2 split into 3 gives 1, 1 and
        // 0.
        std::int64_t each = (dim + parts - 1) / parts;  // the last part may be smaller
        for (std::int64_t k = 0; k < parts; ++k)
            split.push_back(std::max<std::int64_t>(0, std::min(each, dim - k * each)));
    }
    auto pieces = at::split_with_sizes(x, split, axis);
    // Pieces beyond the node's outputs are ignored.
    for (std::size_t k = 0; k < outs && k < pieces.size(); ++k) c.set(n, k, pieces[k]);
}

void op_slice(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    Shape starts, ends, axes, steps;
    // Before opset 10, starts, ends and axes are attributes and the step is always 1.
    if (c.opset < 10) {
        starts = n.ints("starts").value_or(Shape{});
        ends = n.ints("ends").value_or(Shape{});
        axes = n.ints("axes").value_or(Shape{});
    } else {
        starts = to_ints(c.in(n, 1));
        ends = to_ints(c.in(n, 2));
        if (c.has(n, 3)) axes = to_ints(c.in(n, 3));
        if (c.has(n, 4)) steps = to_ints(c.in(n, 4));
    }
    // Without axes, the k-th start and end apply to axis k.
    if (axes.empty())
        for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
    for (std::size_t k = 0; k < axes.size(); ++k) {
        std::int64_t axis = norm_axis(axes[k], x.dim());
        std::int64_t dim = x.size(axis);
        std::int64_t step = k < steps.size() ? steps[k] : 1;
        std::int64_t b = starts[k], e = ends[k];
        if (c.adapt && n.params_static) {
            // A slice that reached the end of an axis whose length changed keeps doing so.
            std::int64_t calib_dim = (*c.calib)[n.in[0]][axis];
            // Calibrated on 256 frames with end 256, a run on 512 frames gets end kIntMax, which
            // is clamped to 512 below.
            if (calib_dim != dim && step > 0 && e >= calib_dim) e = kIntMax;
        }
        if (step > 0) {
            // Negative positions count from the end, then both are clamped to [0, dim]: dim 10
            // with start −3 gives 7, and end 20 gives 10.
            b = b < 0 ? std::max<std::int64_t>(0, b + dim) : std::min(b, dim);
            e = e < 0 ? std::max<std::int64_t>(0, e + dim) : std::min(e, dim);
            x = e > b ? x.slice(axis, b, e, step) : x.slice(axis, 0, 0);
        } else {
            // negative steps: reverse, then slice forwards
            b = b < 0 ? b + dim : std::min(b, dim - 1);
            // An end below −dim means past the first element, so it becomes −1 and index 0 is
            // included. Dim 5 with start −1, end −6 and step −1 selects indices 4, 3, 2, 1, 0.
            e = e < -dim ? -1 : (e < 0 ? e + dim : std::min(e, dim - 1));
            if (b <= e) {
                x = x.slice(axis, 0, 0);
            } else {
                at::Tensor idx = at::arange(b, e, step, at::TensorOptions().dtype(at::kLong))
                                     .to(x.device());
                x = x.index_select(axis, idx);
            }
        }
    }
    c.set(n, 0, x);
}

void op_gather(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    at::Tensor idx = c.in(n, 1).to(x.device()).to(at::kLong);
    std::int64_t axis = norm_axis(n.i("axis", 0), x.dim());
    // Negative indices are wrapped once by the axis length.
    idx = at::where(idx < 0, idx + x.size(axis), idx);
    Shape out = x.sizes().vec();
    Shape is = idx.sizes().vec();
    out.erase(out.begin() + axis);
    out.insert(out.begin() + axis, is.begin(), is.end());
    // index_select needs flat indices, so the index shape replaces the axis afterwards: x [5,7],
    // axis 1, indices [2,3] give [5,2,3].
    c.set(n, 0, x.index_select(axis, idx.reshape({-1})).reshape(out));
}

// Aligns the shapes from the right, and a size of 1 takes the other operand's size.
Shape broadcast_shapes(Shape a, Shape b) {
    if (a.size() < b.size()) std::swap(a, b);
    Shape r = a;
    std::size_t off = a.size() - b.size();
    for (std::size_t k = 0; k < b.size(); ++k) {
        std::int64_t x = a[k + off], y = b[k];
        r[k + off] = x == 1 ? y : x;
    }
    return r;
}

// Tensors whose size comes from a value in the file (a shape, repeats, a range) are
// checked before they are made: a hostile or broken model must not ask for terabytes.
constexpr std::int64_t kMaxMadeElements = std::int64_t{1} << 28;  // 1 GiB of float32

// A zero dimension returns at once, because the tensor is empty whatever the other sizes are.
void check_made(const Node& n, const Shape& shape) {
    std::int64_t count = 1;
    bool too_big = false;
    for (std::int64_t d : shape) {
        if (d < 0) fail(n, "asks for a negative dimension");
        if (d == 0) return;
        // Comparing against the limit divided by d detects the overflow before multiplying.
        if (count > kMaxMadeElements / d) too_big = true;
        else count *= d;
    }
    if (too_big || count > kMaxMadeElements) {
        std::string text;
        for (std::int64_t d : shape) text += (text.empty() ? "" : " x ") + std::to_string(d);
        fail(n, "would make a tensor of " + text + " elements, more than " + std::to_string(kMaxMadeElements));
    }
}

void op_expand(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    Shape target = to_ints(c.in(n, 1));
    // As in Reshape: an Expand target baked for the calibration input is replaced by the current
    // shape of the tensor it was taken from.
    if (c.adapt && n.params_static && (*c.calib)[n.in[0]] != x.sizes().vec()) {
        const Shape& calib_out = (*c.calib)[n.out[0]];
        if (auto src = shape_of_source(c, calib_out, -1)) target = *src;
    }
    Shape out = broadcast_shapes(x.sizes().vec(), target);
    check_made(n, out);  // a view, but every reader of it makes one of this size
    c.set(n, 0, x.expand(out));
}

void op_tile(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    const Shape repeats = to_ints(c.in(n, 1));
    if (repeats.size() == static_cast<std::size_t>(x.dim())) {
        Shape out = x.sizes().vec();
        // Repeats are capped just above the limit so the product stays representable yet still
        // exceeds it; negative repeats become −1, which check_made rejects.
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = repeats[k] < 0 ? -1 : out[k] * std::min<std::int64_t>(repeats[k], kMaxMadeElements + 1);
        check_made(n, out);
    }
    c.set(n, 0, x.repeat(repeats));
}

void op_constant_of_shape(const Node& n, Ctx& c) {
    Shape shape = to_ints(c.in(n, 0));
    check_made(n, shape);
    // Without a value attribute the tensor is filled with float zeros.
    at::Tensor value = n.attr("value") ? n.attr("value")->t : at::zeros({1}, at::kFloat);
    c.set(n, 0, at::full(shape, value.reshape({}).item(), at::TensorOptions().dtype(value.scalar_type())));
}

void op_cast(const Node& n, Ctx& c) {
    c.set(n, 0, c.in(n, 0).to(dtype_of(static_cast<int>(n.i("to", 1)))));
}

void op_range(const Node& n, Ctx& c) {
    at::Tensor s = c.in(n, 0);
    auto opts = at::TensorOptions().dtype(s.scalar_type());
    at::Scalar a = s.to(at::kCPU).item(), b = c.in(n, 1).to(at::kCPU).item(),
               d = c.in(n, 2).to(at::kCPU).item();
    // Element count ceil((limit − start) / delta), e.g. 0 to 10 in steps of 3 gives 4; a zero
    // delta counts as 0.
    const double count = d.toDouble() == 0.0 ? 0.0 : std::ceil((b.toDouble() - a.toDouble()) / d.toDouble());
    // A NaN count fails this comparison too.
    if (!(count <= static_cast<double>(kMaxMadeElements)))
        check_made(n, {kMaxMadeElements, 2});  // reports the limit
    c.set(n, 0, at::arange(a, b, d, opts));
}

void op_dropout(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    c.set(n, 0, x);
    // The mask is all true, since no element is dropped at inference.
    if (n.out.size() > 1) c.set(n, 1, at::ones(x.sizes(), x.options().dtype(at::kBool)));
}

// Index map for edge and reflect padding along one axis.
at::Tensor pad_index(std::int64_t dim, std::int64_t before, std::int64_t after, bool reflect,
                     c10::Device dev) {
    // Reflect mirrors with period 2(dim − 1): dim 4 with two elements before gives indices 2, 1,
    // 0, 1, 2, 3, …. Edge clamps, and a reflect over dim 1 also clamps, to index 0.
    std::vector<std::int64_t> idx;
    for (std::int64_t k = -before; k < dim + after; ++k) {
        std::int64_t j = k;
        if (reflect && dim > 1) {
            std::int64_t period = 2 * (dim - 1);
            j = ((j % period) + period) % period;
            if (j >= dim) j = period - j;
        } else {
            j = std::clamp<std::int64_t>(j, 0, dim - 1);
        }
        idx.push_back(j);
    }
    return at::tensor(idx, at::kLong).to(dev);
}

void op_pad(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    std::string mode = n.s("mode", "constant");
    Shape pads;
    double value = 0;
    Shape axes;
    // Before opset 11, pads and the fill value are attributes.
    if (c.opset < 11) {
        pads = n.ints("pads").value_or(Shape{});
        value = n.f("value", 0.0f);
    } else {
        pads = to_ints(c.in(n, 1));
        // An empty value input keeps the default fill of 0.
        if (c.has(n, 2) && c.in(n, 2).numel() > 0) value = c.in(n, 2).to(at::kCPU).to(at::kDouble).item<double>();
        if (c.has(n, 3)) axes = to_ints(c.in(n, 3));
    }
    std::int64_t rank = x.dim();
    if (axes.empty())
        for (std::int64_t k = 0; k < rank; ++k) axes.push_back(k);
    std::size_t na = axes.size();
    // pads holds all begins, then all ends, one of each per listed axis.
    if (pads.size() != 2 * na) fail(n, "pads length does not match the axes");
    // negative pads crop first
    for (std::size_t k = 0; k < na; ++k) {
        std::int64_t a = norm_axis(axes[k], rank);
        std::int64_t b = pads[k], e = pads[k + na];
        // Negative padding removes elements from that side and leaves no padding there.
        if (b < 0) x = x.slice(a, -b, x.size(a)), pads[k] = 0;
        if (e < 0) x = x.slice(a, 0, x.size(a) + e), pads[k + na] = 0;
    }
    if (mode == "constant") {
        // constant_pad_nd takes (before, after) pairs starting from the last axis.
        std::vector<std::int64_t> tp(2 * rank, 0);  // torch order: last axis first
        for (std::size_t k = 0; k < na; ++k) {
            std::int64_t a = norm_axis(axes[k], rank);
            tp[2 * (rank - 1 - a)] = pads[k];
            tp[2 * (rank - 1 - a) + 1] = pads[k + na];
        }
        return c.set(n, 0, at::constant_pad_nd(x, tp, value));
    }
    if (mode != "reflect" && mode != "edge") fail(n, "unsupported pad mode '" + mode + "'");
    for (std::size_t k = 0; k < na; ++k) {
        std::int64_t a = norm_axis(axes[k], rank);
        if (pads[k] == 0 && pads[k + na] == 0) continue;
        // Each padded axis is built with one index_select through the mirror or clamp map.
        x = x.index_select(a, pad_index(x.size(a), pads[k], pads[k + na], mode == "reflect", x.device()));
    }
    c.set(n, 0, x);
}

// --- neural network layers ---
struct ConvGeom {
    Shape stride, dil, pad_b, pad_e, kernel;
};

// Defaults come from the weight's spatial sizes and ones. SAME modes pad so that out = ceil(in /
// stride): in 10, stride 2, kernel 3 give out 5 and total padding 1, placed at the end for
// SAME_UPPER.
ConvGeom conv_geom(const Node& n, const at::Tensor& x, const at::Tensor& w, bool transposed) {
    std::size_t sp = static_cast<std::size_t>(x.dim() - 2);
    ConvGeom g;
    g.kernel = n.ints("kernel_shape").value_or(Shape(w.sizes().begin() + 2, w.sizes().end()));
    g.stride = n.ints("strides").value_or(Shape(sp, 1));
    g.dil = n.ints("dilations").value_or(Shape(sp, 1));
    Shape pads = n.ints("pads").value_or(Shape(2 * sp, 0));
    g.pad_b.assign(pads.begin(), pads.begin() + sp);
    g.pad_e.assign(pads.begin() + sp, pads.end());
    std::string ap = n.s("auto_pad", "NOTSET");
    if (ap == "VALID") {
        std::fill(g.pad_b.begin(), g.pad_b.end(), 0);
        std::fill(g.pad_e.begin(), g.pad_e.end(), 0);
    } else if (ap == "SAME_UPPER" || ap == "SAME_LOWER") {
        for (std::size_t k = 0; k < sp; ++k) {
            std::int64_t in = x.size(2 + k);
            std::int64_t eff = (g.kernel[k] - 1) * g.dil[k] + 1;
            std::int64_t total;
            if (transposed) {
                // Simplifies to eff − stride, clamped at zero.
                total = std::max<std::int64_t>(0, g.stride[k] * (in - 1) + eff - in * g.stride[k]);
            } else {
                std::int64_t out = (in + g.stride[k] - 1) / g.stride[k];
                total = std::max<std::int64_t>(0, (out - 1) * g.stride[k] + eff - in);
            }
            std::int64_t small = total / 2, big = total - small;
            g.pad_b[k] = ap == "SAME_UPPER" ? small : big;
            g.pad_e[k] = ap == "SAME_UPPER" ? big : small;
        }
    }
    return g;
}

void op_conv(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    const at::Tensor& w = c.in(n, 1);
    const at::Tensor& b = c.in(n, 2);
    ConvGeom g = conv_geom(n, x, w, false);
    Shape pad = g.pad_b;
    // at::convolution pads both sides equally, so unequal padding is applied explicitly first and
    // the convolution runs unpadded.
    if (g.pad_b != g.pad_e) {
        std::vector<std::int64_t> tp;
        // Pairs are pushed from the last spatial axis back, the order constant_pad_nd expects.
        for (std::size_t k = g.pad_b.size(); k-- > 0;) {
            tp.push_back(g.pad_b[k]);
            tp.push_back(g.pad_e[k]);
        }
        x = at::constant_pad_nd(x, tp, 0);
        std::fill(pad.begin(), pad.end(), 0);
    }
    c.set(n, 0, at::convolution(x, w, b, g.stride, pad, g.dil, false, Shape(pad.size(), 0), n.i("group", 1)));
}

void op_conv_transpose(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    const at::Tensor& w = c.in(n, 1);  // Cin x Cout/group x k...
    const at::Tensor& b = c.in(n, 2);
    ConvGeom g = conv_geom(n, x, w, true);
    std::int64_t group = n.i("group", 1);
    std::size_t sp = g.kernel.size();
    Shape out_pad = n.ints("output_padding").value_or(Shape(sp, 0));
    // Group 1, 2-D, kernel equal to stride, no dilation, padding or output padding: the output
    // blocks do not overlap.
    bool plain = group == 1 && sp == 2 && x.dim() == 4;
    for (std::size_t k = 0; k < sp && plain; ++k)
        plain = g.kernel[k] == g.stride[k] && g.dil[k] == 1 && g.pad_b[k] == 0 && g.pad_e[k] == 0 &&
                out_pad[k] == 0;
    if (plain && !n.attr("output_shape")) {
        // Kernel equal to stride: the output blocks do not overlap, so the layer is one
        // matrix product followed by a rearrangement of the blocks.
        std::int64_t B = x.size(0), Ci = x.size(1), H = x.size(2), W = x.size(3);
        std::int64_t Co = w.size(1), kh = g.kernel[0], kw = g.kernel[1];
        // The weight (Ci x Co x kh x kw) flattens to columns ordered (co, ki, kj), with kj
        // fastest.
        at::Tensor y = at::matmul(x.permute({0, 2, 3, 1}).reshape({B * H * W, Ci}), w.reshape({Ci, Co * kh * kw}));
        // Permuting to (B, Co, H, kh, W, kw) places input pixel (h, w) at output rows h*kh + ki
        // and columns w*kw + kj.
        y = y.view({B, H, W, Co, kh, kw}).permute({0, 3, 1, 4, 2, 5}).reshape({B, Co, H * kh, W * kw});
        if (b.defined()) y = y + b.view({1, Co, 1, 1});
        return c.set(n, 0, y);
    }
    if (auto os = n.ints("output_shape")) {
        // Total padding follows from the requested output size.
        for (std::size_t k = 0; k < sp; ++k) {
            std::int64_t in = x.size(2 + k);
            // The output size with no padding; the requested size is read from the last sp entries
            // of output_shape.
            std::int64_t full = g.stride[k] * (in - 1) + out_pad[k] + (g.kernel[k] - 1) * g.dil[k] + 1;
            std::int64_t want = (*os)[os->size() - sp + k];
            std::int64_t total = std::max<std::int64_t>(0, full - want);
            bool upper = n.s("auto_pad", "NOTSET") != "SAME_LOWER";
            // Unless auto_pad is SAME_LOWER, the smaller half of the total goes at the beginning.
            g.pad_b[k] = upper ? total / 2 : total - total / 2;
            g.pad_e[k] = total - g.pad_b[k];
        }
    }
    // libtorch pads symmetrically: compute unpadded and crop.
    at::Tensor y = at::convolution(x, w, b, g.stride, Shape(sp, 0), g.dil, true, out_pad, group);
    for (std::size_t k = 0; k < sp; ++k) {
        std::int64_t a = 2 + static_cast<std::int64_t>(k);
        if (g.pad_b[k] || g.pad_e[k]) y = y.slice(a, g.pad_b[k], y.size(a) - g.pad_e[k]);
    }
    c.set(n, 0, y);
}

void op_batch_norm(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    double eps = n.f("epsilon", 1e-5f);
    // Inference form: normalised with the running mean and variance from inputs 3 and 4.
    c.set(n, 0, at::batch_norm(x, c.in(n, 1), c.in(n, 2), c.in(n, 3), c.in(n, 4), false, 0.0, eps, true));
}

void op_instance_norm(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    double eps = n.f("epsilon", 1e-5f);
    // The statistics come from each instance's own values; no running statistics are given.
    c.set(n, 0, at::instance_norm(x, c.in(n, 1), c.in(n, 2), {}, {}, true, 0.0, eps, false));
}

void op_layer_norm(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    std::int64_t axis = norm_axis(n.i("axis", -1), x.dim());
    // Normalises over every axis from `axis` to the last.
    Shape shape(x.sizes().begin() + axis, x.sizes().end());
    double eps = n.f("epsilon", 1e-5f);
    c.set(n, 0, at::layer_norm(x, shape, c.in(n, 1), c.in(n, 2), eps));
}

void op_group_norm(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    std::int64_t groups = n.i("num_groups", 1);
    double eps = n.f("epsilon", 1e-5f);
    at::Tensor y = at::group_norm(x, groups, {}, {}, eps);
    at::Tensor s = c.in(n, 1), b = c.in(n, 2);
    std::int64_t C = x.size(1);
    // A per-group scale and bias are repeated per channel, e.g. C = 8 and 2 groups turn [a, b]
    // into [a,a,a,a,b,b,b,b].
    if (s.numel() == groups && groups != C) {  // per-group scale (opset 18)
        s = s.repeat_interleave(C / groups);
        b = b.repeat_interleave(C / groups);
    }
    // Shape [1, C, 1, …] broadcasts the per-channel scale and bias over the other axes.
    Shape bs(x.dim(), 1);
    bs[1] = C;
    c.set(n, 0, y * s.reshape(bs) + b.reshape(bs));
}

void op_gemm(const Node& n, Ctx& c) {
    at::Tensor a = c.in(n, 0), b = c.in(n, 1);
    if (n.i("transA", 0)) a = a.t();
    if (n.i("transB", 0)) b = b.t();
    double alpha = n.f("alpha", 1.0f), beta = n.f("beta", 1.0f);
    // at::mm takes only 2-D operands.
    at::Tensor y = at::mm(a, b);
    if (alpha != 1.0) y = y * alpha;
    if (c.has(n, 2)) y = beta == 1.0 ? y + c.in(n, 2) : y + c.in(n, 2) * beta;
    c.set(n, 0, y);
}

template <int Kind>  // 0 mean, 1 sum, 2 max, 3 min, 4 prod, 5 l2, 6 sum-square, 7 l1
void op_reduce(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    // ReduceSum takes axes as an input from opset 13, the other reductions from opset 18.
    int since = Kind == 1 ? 13 : 18;
    Shape axes = axes_arg(n, c, since, 1);
    bool keep = n.i("keepdims", 1) != 0;
    if (axes.empty()) {
        // noop_with_empty_axes returns the input; otherwise empty axes reduce over all of them.
        if (n.i("noop_with_empty_axes", 0)) return c.set(n, 0, x);
        for (std::int64_t k = 0; k < x.dim(); ++k) axes.push_back(k);
    }
    for (auto& a : axes) a = norm_axis(a, x.dim());
    at::Tensor y;
    switch (Kind) {
    case 0: y = at::mean(x, axes, keep); break;
    case 1: y = at::sum(x, axes, keep); break;
    case 2: y = at::amax(x, axes, keep); break;
    case 3: y = at::amin(x, axes, keep); break;
    case 4: {
        // at::prod reduces one axis at a time; descending order keeps the remaining axis numbers
        // valid when dims are not kept.
        std::sort(axes.rbegin(), axes.rend());
        y = x;
        for (auto a : axes) y = at::prod(y, a, keep);
        break;
    }
    case 5: y = at::sqrt(at::sum(x * x, axes, keep)); break;
    case 6: y = at::sum(x * x, axes, keep); break;
    default: y = at::sum(at::abs(x), axes, keep); break;
    }
    c.set(n, 0, y);
}

template <bool Max>
void op_pool(const Node& n, Ctx& c) {
    at::Tensor x = c.in(n, 0);
    std::size_t sp = static_cast<std::size_t>(x.dim() - 2);
    Shape kernel = n.ints("kernel_shape").value_or(Shape{});
    // Pooling has no weight to infer the kernel from, so kernel_shape is required.
    if (kernel.size() != sp) fail(n, "kernel_shape missing");
    Shape stride = n.ints("strides").value_or(Shape(sp, 1));
    Shape pads = n.ints("pads").value_or(Shape(2 * sp, 0));
    Shape dil = n.ints("dilations").value_or(Shape(sp, 1));
    std::string ap = n.s("auto_pad", "NOTSET");
    if (ap == "SAME_UPPER" || ap == "SAME_LOWER") {
        for (std::size_t k = 0; k < sp; ++k) {
            std::int64_t in = x.size(2 + k), out = (in + stride[k] - 1) / stride[k];
            std::int64_t total = std::max<std::int64_t>(0, (out - 1) * stride[k] + (kernel[k] - 1) * dil[k] + 1 - in);
            pads[k] = ap == "SAME_UPPER" ? total / 2 : total - total / 2;
            pads[k + sp] = total - pads[k];
        }
    } else if (ap == "VALID") {
        std::fill(pads.begin(), pads.end(), 0);
    }
    bool ceil = n.i("ceil_mode", 0) != 0;
    bool count_pad = n.i("count_include_pad", 0) != 0;
    Shape p(pads.begin(), pads.begin() + sp);
    // Equal padding is handed to ATen. Unequal padding is applied first, with −inf for max (never
    // selected) or 0 for average.
    bool symmetric = std::equal(p.begin(), p.end(), pads.begin() + sp);
    if (!symmetric) {
        std::vector<std::int64_t> tp;
        for (std::size_t k = sp; k-- > 0;) tp.push_back(pads[k]), tp.push_back(pads[k + sp]);
        double fill = Max ? -std::numeric_limits<double>::infinity() : 0.0;
        // Padded zeros are then real elements, so an average is right only when pads are counted.
        if (!Max && !count_pad) fail(n, "asymmetric padding without counted pads");
        x = at::constant_pad_nd(x, tp, fill);
        std::fill(p.begin(), p.end(), 0);
    }
    at::Tensor y;
    if (Max) {
        if (sp == 1) y = at::max_pool1d(x, kernel, stride, p, dil, ceil);
        else if (sp == 2) y = at::max_pool2d(x, kernel, stride, p, dil, ceil);
        else y = at::max_pool3d(x, kernel, stride, p, dil, ceil);
    } else {
        if (sp == 1) y = at::avg_pool1d(x, kernel, stride, p, ceil, count_pad);
        else if (sp == 2) y = at::avg_pool2d(x, kernel, stride, p, ceil, count_pad);
        else y = at::avg_pool3d(x, kernel, stride, p, ceil, count_pad);
    }
    c.set(n, 0, y);
}

void op_global_avg_pool(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    Shape axes;
    // Reduces every axis after batch and channel, keeping them as size 1.
    for (std::int64_t k = 2; k < x.dim(); ++k) axes.push_back(k);
    c.set(n, 0, at::mean(x, axes, true));
}
void op_global_max_pool(const Node& n, Ctx& c) {
    const at::Tensor& x = c.in(n, 0);
    Shape axes;
    for (std::int64_t k = 2; k < x.dim(); ++k) axes.push_back(k);
    c.set(n, 0, at::amax(x, axes, true));
}

// Resize and Upsample: separable along every axis whose size changes, with the source
// coordinate computed as the operator's attributes say.
void resize_impl(const Node& n, Ctx& c, const at::Tensor& x0, std::vector<double> scales, Shape sizes,
                 const std::string& mode, const std::string& ctm, const std::string& nearest_mode) {
    at::Tensor x = x0;
    std::int64_t rank = x.dim();
    // Given sizes replace the scales, which are recomputed per axis; otherwise each size is
    // floor(in * scale), e.g. 5 * 1.5 gives 7.
    if (!sizes.empty()) {
        scales.assign(rank, 1.0);
        for (std::int64_t k = 0; k < rank; ++k) scales[k] = double(sizes[k]) / double(x.size(k));
    } else {
        if (static_cast<std::int64_t>(scales.size()) != rank) fail(n, "scales do not match the rank");
        for (std::int64_t k = 0; k < rank; ++k) sizes.push_back(static_cast<std::int64_t>(std::floor(x.size(k) * scales[k])));
    }
    if (mode != "nearest" && mode != "linear" && mode != "bilinear") fail(n, "unsupported resize mode '" + mode + "'");
    for (std::int64_t a = 0; a < rank; ++a) {
        std::int64_t in = x.size(a), out = sizes[a];
        // Axes whose size and scale stay the same are skipped, so only changed axes are resampled
        // one after another.
        if (in == out && scales[a] == 1.0) continue;
        double s = scales[a];
        std::vector<std::int64_t> i0(out), i1(out);
        std::vector<float> w1(out);
        for (std::int64_t k = 0; k < out; ++k) {
            // Source coordinate of output index k. With half_pixel, in 4 and out 8 (s = 2), k = 0
            // gives −0.25 and k = 3 gives 1.25.
            double xo;
            if (ctm == "asymmetric") xo = k / s;
            else if (ctm == "align_corners") xo = out == 1 ? 0.0 : k * double(in - 1) / double(out - 1);
            else if (ctm == "pytorch_half_pixel") xo = out > 1 ? (k + 0.5) / s - 0.5 : 0.0;
            else if (ctm == "tf_half_pixel_for_nn") xo = (k + 0.5) / s;
            else xo = (k + 0.5) / s - 0.5;  // half_pixel
            if (mode == "nearest") {
                double r;
                if (nearest_mode == "floor") r = std::floor(xo);
                else if (nearest_mode == "ceil") r = std::ceil(xo);
                else if (nearest_mode == "round_prefer_ceil") r = std::floor(xo + 0.5);
                else r = std::ceil(xo - 0.5);  // round_prefer_floor
                i0[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(r), 0, in - 1);
            } else {
                // Linear: xo is clamped into the input, then blended from its floor and the next
                // index; xo = 1.25 gives indices 1 and 2 with weight 0.25.
                xo = std::clamp(xo, 0.0, double(in - 1));
                std::int64_t f = static_cast<std::int64_t>(std::floor(xo));
                i0[k] = f;
                i1[k] = std::min(f + 1, in - 1);
                w1[k] = static_cast<float>(xo - f);
            }
        }
        at::Tensor a0 = x.index_select(a, at::tensor(i0, at::kLong).to(x.device()));
        if (mode == "nearest") {
            x = a0;
        } else {
            at::Tensor a1 = x.index_select(a, at::tensor(i1, at::kLong).to(x.device()));
            Shape ws(rank, 1);
            ws[a] = out;
            at::Tensor w = at::tensor(w1, at::kFloat).to(x.device()).to(x.scalar_type()).reshape(ws);
            // Weights shaped with size `out` on axis a broadcast over all other axes.
            x = a0 + (a1 - a0) * w;
        }
    }
    c.set(n, 0, x);
}

void op_upsample(const Node& n, Ctx& c) {
    std::vector<double> scales;
    if (c.has(n, 1)) scales = to_doubles(c.in(n, 1));
    else if (const Attr* a = n.attr("scales")) scales.assign(a->floats.begin(), a->floats.end());
    std::string mode = n.s("mode", "nearest");
    // Upsample always maps coordinates asymmetrically and rounds nearest downwards.
    resize_impl(n, c, c.in(n, 0), scales, {}, mode, "asymmetric", "floor");
}

void op_resize(const Node& n, Ctx& c) {
    std::vector<double> scales;
    Shape sizes;
    std::string ctm = n.s("coordinate_transformation_mode", "half_pixel");
    std::string nm = n.s("nearest_mode", "round_prefer_floor");
    // Before opset 11, Resize takes scales as input 1 and behaves like Upsample.
    if (c.opset < 11) {
        scales = to_doubles(c.in(n, 1));
        ctm = "asymmetric";
        nm = "floor";
    } else {
        if (c.has(n, 2) && c.in(n, 2).numel() > 0) scales = to_doubles(c.in(n, 2));
        if (c.has(n, 3) && c.in(n, 3).numel() > 0) sizes = to_ints(c.in(n, 3));
    }
    std::string mode = n.s("mode", "nearest");
    if (mode == "cubic") fail(n, "cubic resize is not supported");
    resize_impl(n, c, c.in(n, 0), scales, sizes, mode, ctm, nm);
}

const std::unordered_map<std::string, OpFn>& op_table() {
    // Built once on first use. Keys are default-domain operator types; load rejects any other node
    // before evaluation.
    static const std::unordered_map<std::string, OpFn> table = {
        {"Add", binary<add_>}, {"Sub", binary<sub_>}, {"Mul", binary<mul_>}, {"Div", binary<div_>},
        {"Pow", binary<pow_>}, {"MatMul", binary<matmul_>}, {"Equal", binary<eq_>},
        {"Less", binary<lt_>}, {"Greater", binary<gt_>}, {"LessOrEqual", binary<le_>},
        {"GreaterOrEqual", binary<ge_>}, {"And", binary<and_>}, {"Or", binary<or_>},
        {"Xor", binary<xor_>}, {"Mod", op_mod}, {"Where", op_where},
        {"Relu", unary<relu_>}, {"Sigmoid", unary<sigmoid_>}, {"Tanh", unary<tanh_>},
        {"Neg", unary<neg_>}, {"Abs", unary<abs_>}, {"Sqrt", unary<sqrt_>}, {"Exp", unary<exp_>},
        {"Log", unary<log_>}, {"Erf", unary<erf_>}, {"Reciprocal", unary<recip_>},
        {"Sin", unary<sin_>}, {"Cos", unary<cos_>}, {"Floor", unary<floor_>}, {"Ceil", unary<ceil_>},
        {"Round", unary<round_>}, {"Sign", unary<sign_>}, {"Not", unary<not_>},
        {"Softplus", unary<softplus_>}, {"Softsign", unary<softsign_>}, {"Identity", unary<identity_>},
        {"LeakyRelu", op_leaky_relu}, {"Elu", op_elu}, {"Selu", op_selu}, {"Celu", op_celu},
        {"Gelu", op_gelu}, {"HardSigmoid", op_hard_sigmoid}, {"HardSwish", op_hard_swish},
        {"PRelu", op_prelu}, {"Sum", variadic<0>}, {"Max", variadic<1>}, {"Min", variadic<2>},
        {"Mean", variadic<3>}, {"Clip", op_clip}, {"Softmax", op_softmax},
        {"LogSoftmax", op_log_softmax}, {"Constant", op_constant}, {"Shape", op_shape},
        {"Size", op_size}, {"Reshape", op_reshape}, {"Flatten", op_flatten},
        {"Transpose", op_transpose}, {"Unsqueeze", op_unsqueeze}, {"Squeeze", op_squeeze},
        {"Concat", op_concat}, {"Split", op_split}, {"Slice", op_slice}, {"Gather", op_gather},
        {"Expand", op_expand}, {"Tile", op_tile}, {"ConstantOfShape", op_constant_of_shape},
        {"Cast", op_cast}, {"Range", op_range}, {"Dropout", op_dropout}, {"Pad", op_pad},
        {"Conv", op_conv}, {"ConvTranspose", op_conv_transpose},
        {"BatchNormalization", op_batch_norm}, {"InstanceNormalization", op_instance_norm},
        {"LayerNormalization", op_layer_norm}, {"GroupNormalization", op_group_norm},
        {"Gemm", op_gemm}, {"ReduceMean", op_reduce<0>}, {"ReduceSum", op_reduce<1>},
        {"ReduceMax", op_reduce<2>}, {"ReduceMin", op_reduce<3>}, {"ReduceProd", op_reduce<4>},
        {"ReduceL2", op_reduce<5>}, {"ReduceSumSquare", op_reduce<6>}, {"ReduceL1", op_reduce<7>},
        {"AveragePool", op_pool<false>}, {"MaxPool", op_pool<true>},
        {"GlobalAveragePool", op_global_avg_pool}, {"GlobalMaxPool", op_global_max_pool},
        {"Upsample", op_upsample}, {"Resize", op_resize},
    };
    return table;
}

// Ops whose shape-like inputs may be constants baked for the file's input shape.
bool is_shape_sensitive(const std::string& op) {
    // These are the operators whose shape arguments the adapt path recomputes.
    return op == "Reshape" || op == "Slice" || op == "Expand";
}

// ---- loading ---------------------------------------------------------------------------
Attr attr_from_proto(const pb::AttributeProto& a, detail::ExternalData& external) {
    Attr r;
    r.type = a.type();
    r.f = a.f();
    r.i = a.i();
    r.s = a.s();
    if (a.has_t()) r.t = detail::tensor_from_proto(a.t(), external);
    r.floats.assign(a.floats().begin(), a.floats().end());
    r.ints.assign(a.ints().begin(), a.ints().end());
    // Subgraphs and tensor lists cannot be evaluated, so such nodes are rejected at load.
    if (a.has_g() || a.tensors_size() > 0)
        throw std::invalid_argument("attribute '" + a.name() + "' holds a subgraph or tensor list");
    return r;
}

ValueInfo info_from_proto(const pb::ValueInfoProto& v) {
    ValueInfo r;
    r.name = v.name();
    if (v.has_type() && v.type().has_tensor_type()) {
        const auto& tt = v.type().tensor_type();
        r.elem_type = tt.elem_type();
        if (tt.has_shape())
            for (const auto& d : tt.shape().dim())
                r.shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
    }
    return r;
}

}  // namespace

// ---- the graph ---------------------------------------------------------------------------
struct OnnxGraph::Impl {
    std::filesystem::path file;
    c10::Device device = c10::kCPU;
    std::int64_t opset = 0;
    std::vector<ValueInfo> inputs, outputs;
    std::vector<int> input_slots, output_slots;
    std::vector<Node> nodes;
    std::vector<std::string> slot_names;
    // Inputs and values that depend on them stay undefined here; run copies this vector as its
    // starting values.
    std::vector<at::Tensor> constants;  // slot -> value known at load time (weights, folded)
    std::vector<int> producer;          // slot -> producing node index (-1: input or weight)
    // Indexed by node; after node k runs, each listed slot is reset to free its tensor.
    std::vector<std::vector<int>> release_after;  // node -> slots whose last use it is
    bool has_shape_sensitive = false;
    // Slot shapes from the last run at the declared input shape; the adapt path compares against
    // them.
    std::optional<std::vector<Shape>> calib;
    std::vector<Shape> run_shapes;

    [[noreturn]] void file_error(const std::string& why) const {
        throw ModelFileError("ONNX model " + file.string() + ": " + why);
    }

    void load(const std::filesystem::path& path);
    std::vector<at::Tensor> evaluate(const std::vector<at::Tensor>& in, bool adapt);
};

void throw_model_file_missing(const std::filesystem::path& file) {
    throw ModelFileError("[ONNXRuntimeError] : 3 : NO_SUCHFILE : Load model from " + file.string() +
                         " failed. File doesn't exist");
}

void OnnxGraph::Impl::load(const std::filesystem::path& path) {
    file = path;
    std::error_code ec;
    // The message for a missing file is built separately, before any parsing.
    if (!std::filesystem::exists(path, ec)) throw_model_file_missing(path);
    pb::ModelProto model;
    try {
        detail::read_model(path, model);
    } catch (const std::exception& e) {
        file_error(e.what());
    }
    if (!model.has_graph()) file_error("holds no graph");
    for (const auto& os : model.opset_import()) {
        // Only the default domain's version counts; without one, opset 1 is assumed.
        if (os.domain().empty() || os.domain() == "ai.onnx") opset = os.version();
    }
    if (opset == 0) opset = 1;
    const auto& g = model.graph();
    // External tensor data is looked up relative to the model's directory.
    detail::ExternalData external(path.parent_path());

    std::unordered_map<std::string, int> index;
    // Gives each new name a slot and grows slot_names, constants and producer together, so all
    // three share the slot index.
    auto slot_of = [&](const std::string& name) {
        auto it = index.find(name);
        if (it != index.end()) return it->second;
        slot_names.push_back(name);
        constants.emplace_back();
        producer.push_back(-1);
        int s = static_cast<int>(slot_names.size() - 1);
        index.emplace(name, s);
        return s;
    };
    try {
        // Initializers get slots first, so an input with the same name is recognised as a weight
        // below.
        for (const auto& init : g.initializer())
            constants[slot_of(init.name())] = detail::tensor_from_proto(init, external);
    } catch (const std::exception& e) {
        file_error(e.what());
    }
    for (const auto& in : g.input()) {
        int s = slot_of(in.name());
        if (constants[s].defined()) continue;  // an initializer listed as input
        inputs.push_back(info_from_proto(in));
        input_slots.push_back(s);
    }
    // Operators we cannot evaluate are reported first: otherwise the node after one of
    // them would be blamed for reading a value that no node produces.
    const auto& table = op_table();
    std::map<std::string, std::vector<std::string>> unknown;  // operator -> nodes using it
    for (int k = 0; k < g.node_size(); ++k) {
        const auto& np = g.node(k);
        const bool default_domain = np.domain().empty() || np.domain() == "ai.onnx";
        // An operator counts as unknown when it is from another domain or missing from the table.
        if (default_domain && table.count(np.op_type())) continue;
        unknown[default_domain ? np.op_type() : np.domain() + "::" + np.op_type()].push_back(
            np.name().empty() ? "#" + std::to_string(k) : np.name());
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& [op, where] : unknown) {
            // One entry per operator: the first node using it, then how many others do.
            list += (list.empty() ? "" : ", ") + op + " (node " + where.front();
            if (where.size() > 1) list += " and " + std::to_string(where.size() - 1) + " more";
            list += ")";
        }
        file_error("unsupported operator" + std::string(unknown.size() > 1 ? "s " : " ") + list);
    }
    for (const auto& np : g.node()) {
        Node n;
        n.name = np.name();
        n.op = np.op_type();
        auto it = table.find(n.op);
        // The lookup always succeeds, because unknown operators were rejected above.
        n.fn = it->second;
        for (const auto& i : np.input()) {
            if (i.empty()) {
                n.in.push_back(-1);
                continue;
            }
            auto found = index.find(i);
            // A name must already belong to an initializer, input or earlier output, so nodes must
            // come in dependency order.
            if (found == index.end())
                file_error("node '" + n.name + "' reads '" + i + "', which no earlier node produces");
            n.in.push_back(found->second);
        }
        try {
            for (const auto& a : np.attribute()) n.attrs.emplace(a.name(), attr_from_proto(a, external));
        } catch (const std::exception& e) {
            file_error("node '" + n.name + "': " + e.what());
        }
        for (const auto& o : np.output()) {
            if (o.empty()) {
                n.out.push_back(-1);
                continue;
            }
            int s = slot_of(o);
            // Records which node writes each slot; shape_of_source uses it to keep to tensors made
            // before a given node.
            producer[s] = static_cast<int>(nodes.size());
            n.out.push_back(s);
        }
        nodes.push_back(std::move(n));
    }
    for (const auto& o : g.output()) {
        auto it = index.find(o.name());
        if (it == index.end()) file_error("graph output '" + o.name() + "' is never produced");
        outputs.push_back(info_from_proto(o));
        output_slots.push_back(it->second);
    }

    // Fold everything computable from weights alone, once.
    std::vector<at::Tensor> vals = constants;
    // The load-time context has no calibration data, so folding never adapts shapes.
    Ctx ctx{vals, opset};
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        Node& n = nodes[k];
        auto known = [&](int s) { return s < 0 || constants[s].defined(); };
        n.is_static = std::all_of(n.in.begin(), n.in.end(), known);
        // With no inputs, the node counts as params_static.
        n.params_static = n.in.empty() || std::all_of(n.in.begin() + 1, n.in.end(), known);
        if (is_shape_sensitive(n.op)) has_shape_sensitive = true;
        if (!n.is_static) continue;
        ctx.node_index = static_cast<int>(k);
        try {
            // Nodes are visited in order, so a node fed only by folded outputs becomes static as
            // well.
            n.fn(n, ctx);
        } catch (const std::exception& e) {
            file_error(e.what());
        }
        for (int s : n.out)
            if (s >= 0) constants[s] = vals[s];
    }
    // Each slot is released after its last reader, so intermediate results do not pile up.
    std::vector<int> last_use(slot_names.size(), -1);
    // A slot's last reader is the highest index of a node that reads it.
    for (std::size_t k = 0; k < nodes.size(); ++k)
        for (int s : nodes[k].in)
            if (s >= 0) last_use[s] = static_cast<int>(k);
    std::set<int> keep(output_slots.begin(), output_slots.end());
    release_after.assign(nodes.size(), {});
    // Graph outputs and constants are never released; inputs and intermediate values are.
    for (std::size_t s = 0; s < last_use.size(); ++s)
        if (last_use[s] >= 0 && !keep.count(static_cast<int>(s)) && !constants[s].defined())
            release_after[last_use[s]].push_back(static_cast<int>(s));
}

std::vector<at::Tensor> OnnxGraph::Impl::evaluate(const std::vector<at::Tensor>& in, bool adapt) {
    // Copying at::Tensor handles shares the constants' storage rather than duplicating it.
    std::vector<at::Tensor> vals = constants;
    for (std::size_t k = 0; k < input_slots.size(); ++k) vals[input_slots[k]] = in[k];
    // Only runs that do not adapt record shapes, and each such run replaces the stored
    // calibration.
    bool record = !adapt && has_shape_sensitive;
    run_shapes.assign(slot_names.size(), {});
    for (std::size_t s = 0; s < vals.size(); ++s)
        if (vals[s].defined()) run_shapes[s] = vals[s].sizes().vec();
    Ctx ctx{vals, opset};
    ctx.adapt = adapt;
    ctx.calib = calib ? &*calib : nullptr;
    ctx.run_shapes = &run_shapes;
    ctx.producer = &producer;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const Node& n = nodes[k];
        if (n.is_static) continue;
        ctx.node_index = static_cast<int>(k);
        try {
            n.fn(n, ctx);
        } catch (const c10::Error& e) {
            std::string msg = e.what_without_backtrace();
            // Only the first line of the ATen message is kept, without its backtrace.
            file_error("node " + n.label() + " failed: " + msg.substr(0, msg.find('\n')));
        } catch (const std::invalid_argument& e) {
            file_error(e.what());
        }
        for (int s : n.out)
            if (s >= 0 && vals[s].defined()) run_shapes[s] = vals[s].sizes().vec();
        for (int s : release_after[k]) vals[s].reset();
    }
    if (record) calib = run_shapes;
    std::vector<at::Tensor> out;
    for (int s : output_slots) out.push_back(vals[s]);
    return out;
}

OnnxGraph::OnnxGraph(const std::filesystem::path& file, c10::Device device) : d_(std::make_unique<Impl>()) {
    d_->load(file);
    to(device);
}

OnnxGraph::~OnnxGraph() = default;

void OnnxGraph::to(c10::Device device) {
    d_->device = device;
    // Only floating constants move; integer constants, which hold shapes and indices, stay where
    // they are.
    for (auto& t : d_->constants)
        if (t.defined() && at::isFloatingType(t.scalar_type())) t = t.to(device);
}

c10::Device OnnxGraph::device() const { return d_->device; }
const std::vector<ValueInfo>& OnnxGraph::inputs() const { return d_->inputs; }
const std::vector<ValueInfo>& OnnxGraph::outputs() const { return d_->outputs; }
std::int64_t OnnxGraph::opset() const { return d_->opset; }
const std::filesystem::path& OnnxGraph::file() const { return d_->file; }

// Distinct operator types of the graph, sorted by the set.
std::vector<std::string> OnnxGraph::operators() const {
    std::set<std::string> ops;
    for (const auto& n : d_->nodes) ops.insert(n.op);
    return {ops.begin(), ops.end()};
}

std::vector<std::string> OnnxGraph::supported_operators() {
    std::vector<std::string> r;
    for (const auto& [k, v] : op_table()) r.push_back(k);
    std::sort(r.begin(), r.end());
    return r;
}

std::vector<at::Tensor> OnnxGraph::run(const std::vector<at::Tensor>& inputs) {
    // InferenceMode turns off autograd bookkeeping for every operation in the run.
    c10::InferenceMode guard;
    if (inputs.size() != d_->inputs.size())
        d_->file_error("expects " + std::to_string(d_->inputs.size()) + " inputs, got " + std::to_string(inputs.size()));
    std::vector<at::Tensor> in;
    bool declared = true;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // Inputs are moved to the graph's device and made contiguous before evaluation.
        in.push_back(inputs[k].to(d_->device).contiguous());
        const Shape& decl = d_->inputs[k].shape;
        Shape act = in.back().sizes().vec();
        if (decl.size() != act.size()) {
            d_->file_error("input '" + d_->inputs[k].name + "' must have " + std::to_string(decl.size()) + " axes");
        }
        for (std::size_t a = 0; a < decl.size(); ++a)
            if (decl[a] >= 0 && decl[a] != act[a]) declared = false;
    }
    // When shapes match, or no operator takes shape constants, the graph runs as stored.
    if (declared || !d_->has_shape_sensitive) return d_->evaluate(in, false);
    if (!d_->calib) {
        // One evaluation at the declared shape tells which tensor each baked shape
        // constant was taken from.
        std::vector<at::Tensor> probe;
        for (std::size_t k = 0; k < in.size(); ++k) {
            Shape decl = d_->inputs[k].shape;
            // Free axes take the actual input's size, and fixed axes keep their declared size.
            for (std::size_t a = 0; a < decl.size(); ++a)
                if (decl[a] < 0) decl[a] = in[k].size(static_cast<std::int64_t>(a));
            probe.push_back(at::zeros(decl, in[k].options()));
        }
        // The probe run records calib; its outputs are discarded.
        d_->evaluate(probe, false);
    }
    return d_->evaluate(in, true);
}

// A graph with one input and one output; at(0) throws if the graph has no outputs.
at::Tensor OnnxGraph::run(const at::Tensor& input) { return run(std::vector<at::Tensor>{input}).at(0); }

}  // namespace snx::onnx
