// The Demucs networks (see demucs_nets.h). Layer names, sizes and the order of operations
// follow the model files: a network is built from a file's stored arguments and must take
// that file's state strictly.
#include "nets/demucs_nets.h"

#include <cmath>
#include <deque>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <stdexcept>

#include <ATen/ATen.h>

#include "core/errors.h"
#include "formats/torch_container.h"
#include "nets/demucs_layers.h"

namespace snx::nets {

using demucs::Attention;
using demucs::Conv;
using demucs::ConvTr;
using demucs::GroupNorm;
using demucs::LayerNorm;
using demucs::Linear;
using demucs::Lstm;
using demucs::Shape;
using demucs::Tensors;

// With a fraction (den > 0) the count is exact integer arithmetic, e.g. 39/5 s at 44100 Hz gives
// 39 x 44100 / 5 = 343980; otherwise the seconds are multiplied by the rate and truncated by the
// cast.
std::int64_t DemucsSegment::samples(std::int64_t samplerate) const {
    if (den > 0) {
        // int(Fraction * rate) truncates toward zero.
        const std::int64_t p = num * samplerate;
        return p / den;
    }
    return static_cast<std::int64_t>(seconds * static_cast<double>(samplerate));
}

// The family name goes to WeightSet; kind_ lets the forward passes branch on the network variant.
DemucsNet::DemucsNet(std::string family, DemucsKind kind) : WeightSet(std::move(family)), kind_(kind) {}
DemucsNet::~DemucsNet() = default;

namespace {

// ---------------------------------------------------------------------------------------
// Stored arguments

class Kwargs {
public:
    // When kwargs is not a mapping (a stored None, say) dict_ stays null and every lookup below
    // returns its default.
    Kwargs(const pt::Value& kwargs, std::string source) : source_(std::move(source)) {
        if (kwargs.is_mapping()) dict_ = &kwargs.dict();
    }

    // A key stored as None counts as absent, so the caller's default applies to it as well.
    const pt::Value* find(const std::string& key) const {
        if (!dict_) return nullptr;
        const pt::Value* v = dict_->find(key);
        return v && !v->is_none() ? v : nullptr;
    }
    bool has(const std::string& key) const { return find(key) != nullptr; }

    // Accepts an int, a bool, or a float with no fractional part (48.0 gives 48); a fractional
    // float such as 48.5, or any other type, throws ModelFileError through bad().
    std::int64_t integer(const std::string& key, std::int64_t def) const {
        const pt::Value* v = find(key);
        if (!v) return def;
        if (v->is_float()) {
            const double d = v->number();
            if (d == std::floor(d)) return static_cast<std::int64_t>(d);
        }
        if (!v->is_int() && !v->is_bool()) bad(key, "an integer", *v);
        return v->integer();
    }
    // A pickled Fraction becomes num / den; ints, floats and bools are accepted, a bool as 0 or 1,
    // and anything else throws.
    double number(const std::string& key, double def) const {
        const pt::Value* v = find(key);
        if (!v) return def;
        if (const auto f = fraction(*v)) return static_cast<double>(f->num) / static_cast<double>(f->den);
        if (!v->is_int() && !v->is_float() && !v->is_bool()) bad(key, "a number", *v);
        return v->is_bool() ? static_cast<double>(v->boolean()) : v->number();
    }
    // Bools and ints are true when non-zero, floats likewise; bad() never returns, so no value is
    // needed after it.
    bool flag(const std::string& key, bool def) const {
        const pt::Value* v = find(key);
        if (!v) return def;
        if (v->is_bool() || v->is_int()) return v->integer() != 0;
        if (v->is_float()) return v->number() != 0.0;
        bad(key, "a flag", *v);
    }
    // Only string values are accepted; a missing or None key gives def.
    std::string text(const std::string& key, const std::string& def) const {
        const pt::Value* v = find(key);
        if (!v) return def;
        if (!v->is_string()) bad(key, "a text", *v);
        return v->str();
    }
    // Takes a list or a tuple and converts each item with number(); a missing key yields an empty
    // vector, which callers read as no values given.
    std::vector<double> numbers(const std::string& key) const {
        std::vector<double> out;
        const pt::Value* v = find(key);
        if (!v) return out;
        const std::vector<pt::Value>* items = nullptr;
        if (v->is_list()) items = &v->list();
        else if (v->is_tuple()) items = &v->tuple().items;
        else bad(key, "a list", *v);
        for (const pt::Value& x : *items) out.push_back(x.number());
        return out;
    }
    // Keeps a Fraction exact, so its num and den reach DemucsSegment::samples; any other number is
    // read as seconds, and a malformed Fraction falls through to number(), which then rejects the
    // object.
    DemucsSegment segment(const std::string& key, double def) const {
        const pt::Value* v = find(key);
        if (!v) return DemucsSegment::of_seconds(def);
        if (const auto f = fraction(*v)) return *f;
        return DemucsSegment::of_seconds(number(key, def));
    }

    // Throws ModelFileError naming the source file and the feature.
    [[noreturn]] void unsupported(const std::string& what) const {
        throw ModelFileError(source_ + ": " + what + " is not supported by this Demucs runtime");
    }
    const std::string& source() const { return source_; }

private:
    // fractions.Fraction pickles as the class applied to its text "num/den".
    static std::optional<DemucsSegment> fraction(const pt::Value& v) {
        // Only an object of the class fractions.Fraction qualifies, with either one text argument
        // ("39/5", or "7" meaning den 1) or two integer arguments; unparsable text or a
        // denominator of zero or below gives nullopt. seconds is filled from num / den, e.g. 7.8
        // for 39/5.
        if (!v.is_object()) return std::nullopt;
        const pt::Object& o = v.object();
        if (o.type.module != "fractions" || o.type.name != "Fraction") return std::nullopt;
        DemucsSegment s;
        if (o.args.size() == 1 && o.args[0].is_string()) {
            const std::string& t = o.args[0].str();
            const auto slash = t.find('/');
            try {
                s.num = std::stoll(t.substr(0, slash));
                s.den = slash == std::string::npos ? 1 : std::stoll(t.substr(slash + 1));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (o.args.size() == 2 && o.args[0].is_int() && o.args[1].is_int()) {
            s.num = o.args[0].integer();
            s.den = o.args[1].integer();
        } else {
            return std::nullopt;
        }
        if (s.den <= 0) return std::nullopt;
        s.seconds = static_cast<double>(s.num) / static_cast<double>(s.den);
        return s;
    }
    // Throws ModelFileError naming the key, the expected kind and the stored type.
    [[noreturn]] void bad(const std::string& key, const char* want, const pt::Value& v) const {
        throw ModelFileError(source_ + ": the model argument " + key + " should be " + want + ", found " +
                             v.type_name());
    }

    // dict_ points into the wrapped pt::Value, which must outlive this Kwargs.
    const pt::Dict* dict_ = nullptr;
    std::string source_;
};

// Accepts a list or tuple of strings and keeps their order; a non-string item or an empty list
// throws ModelFileError.
std::vector<std::string> source_names(const pt::Value& v, const std::string& source) {
    std::vector<std::string> out;
    const std::vector<pt::Value>* items = nullptr;
    if (v.is_list()) items = &v.list();
    else if (v.is_tuple()) items = &v.tuple().items;
    else throw ModelFileError(source + ": the model's source list is " + v.type_name());
    for (const pt::Value& s : *items) {
        if (!s.is_string()) throw ModelFileError(source + ": a source name is " + s.type_name());
        out.push_back(s.str());
    }
    if (out.empty()) throw ModelFileError(source + ": the model has no sources");
    return out;
}

// The first positional argument, else the keyword.
const pt::Value* argument(const pt::Value& args, const pt::Value& kwargs, std::size_t index, const std::string& key) {
    // The positional value wins when args is a tuple or list long enough; otherwise the keyword is
    // looked up. Unlike Kwargs::find, a stored None is returned as is, and nullptr means neither
    // form is present.
    const std::vector<pt::Value>* items = nullptr;
    if (args.is_tuple()) items = &args.tuple().items;
    else if (args.is_list()) items = &args.list();
    if (items && items->size() > index) return &(*items)[index];
    if (kwargs.is_mapping()) return kwargs.dict().find(key);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Shared arithmetic

at::Tensor act_gelu(const at::Tensor& x) { return at::gelu(x); }
// GLU over axis 1 halves the channels, which is why every rewrite convolution produces twice the
// channels it keeps.
at::Tensor act_glu(const at::Tensor& x) { return at::glu(x, 1); }

// F.pad that also reflects inputs shorter than the padding (zeros are added first).
at::Tensor pad1d(at::Tensor x, std::int64_t left, std::int64_t right, bool reflect) {
    // Reflect padding needs a padding shorter than the input; when it is not, extra = max_pad -
    // length + 1 zeros go on first, right side before left. E.g. length 3, left 4, right 2: extra
    // 2, all on the right, leaving left 4 and right 0 to reflect over a length of 5.
    const std::int64_t length = x.size(-1);
    if (reflect) {
        const std::int64_t max_pad = std::max(left, right);
        if (length <= max_pad) {
            const std::int64_t extra = max_pad - length + 1;
            const std::int64_t extra_right = std::min(right, extra);
            const std::int64_t extra_left = extra - extra_right;
            left -= extra_left;
            right -= extra_right;
            x = at::constant_pad_nd(x, {extra_left, extra_right});
        }
        return at::pad(x, {left, right}, "reflect");
    }
    return at::constant_pad_nd(x, {left, right});
}

// Keeps the middle length samples, dropping delta / 2 at the start and the rest at the end, e.g.
// 10 to 7 drops 1 and 2; a shorter input throws.
at::Tensor center_trim(const at::Tensor& x, std::int64_t length) {
    const std::int64_t delta = x.size(-1) - length;
    if (delta < 0) throw std::logic_error("center_trim: tensor shorter than the reference");
    return x.narrow(-1, delta / 2, length);
}

// A periodic Hann window in float32 on like's device.
at::Tensor hann(std::int64_t n, const at::Tensor& like) {
    return at::hann_window(n, /*periodic=*/true, like.options().dtype(at::kFloat));
}

// Normalised centred STFT with reflect padding: (..., L) -> (..., n_fft/2 + 1, frames).
at::Tensor spectro(const at::Tensor& x, std::int64_t n_fft, std::int64_t hop) {
    // Leading axes are folded into one batch for at::stft and restored afterwards; with center =
    // true a signal of L samples gives 1 + L / hop frames (integer division), and normalized =
    // true scales by 1 / sqrt(n_fft).
    std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end() - 1);
    const at::Tensor flat = x.reshape({-1, x.size(-1)});
    at::Tensor z = at::stft(flat, n_fft, hop, n_fft, hann(n_fft, x), /*center=*/true, "reflect",
                            /*normalized=*/true, /*onesided=*/true, /*return_complex=*/true);
    shape.push_back(z.size(1));
    shape.push_back(z.size(2));
    return z.view(shape);
}

// The FFT size is recovered from the one-sided bin count, e.g. 2049 bins give 4096; istft then
// returns exactly length samples per row.
at::Tensor ispectro(const at::Tensor& z, std::int64_t hop, std::int64_t length) {
    const std::int64_t freqs = z.size(-2), frames = z.size(-1);
    const std::int64_t n_fft = 2 * freqs - 2;
    std::vector<std::int64_t> shape(z.sizes().begin(), z.sizes().end() - 2);
    const at::Tensor flat = z.reshape({-1, freqs, frames});
    at::Tensor x = at::istft(flat, n_fft, hop, n_fft, hann(n_fft, at::real(flat)), /*center=*/true,
                             /*normalized=*/true, /*onesided=*/c10::nullopt, length, /*return_complex=*/false);
    shape.push_back(x.size(-1));
    return x.view(shape);
}

// ---------------------------------------------------------------------------------------
// Hybrid layers (3.x and 4.x)

// BiLSTM with as many hidden units as inputs, over frames of `max_steps` when longer.
class BLstm {
public:
    // The LSTM keeps dim hidden units per direction and the linear layer maps the 2 dim outputs
    // back to dim.
    BLstm(WeightSet& net, const std::string& name, std::int64_t dim, std::int64_t layers, std::int64_t max_steps,
          bool skip)
        : lstm_(net, name + ".lstm", dim, dim, layers), linear_(net, name + ".linear", 2 * dim, dim),
          max_steps_(max_steps), skip_(skip) {}

    at::Tensor operator()(const at::Tensor& x_in) const {
        const std::int64_t B = x_in.size(0), C = x_in.size(1), T = x_in.size(2);
        at::Tensor x = x_in;
        bool framed = false;
        std::int64_t width = 0, stride = 0, nframes = 0;
        // Long inputs are cut into windows of max_steps with a hop of half a window, each becoming
        // its own batch item. E.g. T = 450, max_steps = 200: stride 100, nframes 5, and padding to
        // 4 x 100 + 200 = 600.
        if (max_steps_ > 0 && T > max_steps_) {
            width = max_steps_;
            stride = width / 2;
            nframes = (T + stride - 1) / stride;
            const std::int64_t target = (nframes - 1) * stride + width;
            const at::Tensor padded = at::constant_pad_nd(x, {0, target - T}).contiguous();
            x = padded.unfold(-1, width, stride).permute({0, 2, 1, 3}).reshape({-1, C, width});
            framed = true;
        }
        // B x C x T is permuted to T x B x C for the sequence-first LSTM and back afterwards.
        x = linear_(lstm_(x.permute({2, 0, 1}))).permute({1, 2, 0});
        // Stitches the windows back, cutting a quarter window at inner edges: with width 200
        // (limit 50) the first window keeps its first 150 steps, middle windows steps 50..150 and
        // the last its final 150, so 150 + 3 x 100 + 150 = 600 steps, trimmed to T = 450; adjacent
        // kept pieces meet without gap or overlap.
        if (framed) {
            const at::Tensor frames = x.reshape({B, -1, C, width});
            const std::int64_t limit = stride / 2;
            std::vector<at::Tensor> out;
            for (std::int64_t k = 0; k < nframes; ++k) {
                at::Tensor f = frames.select(1, k);
                if (k == 0) out.push_back(f.narrow(-1, 0, width - limit));
                else if (k == nframes - 1) out.push_back(f.narrow(-1, limit, width - limit));
                else out.push_back(f.narrow(-1, limit, width - 2 * limit));
            }
            x = at::cat(out, -1).narrow(-1, 0, T);
        }
        // With skip set the block is residual.
        return skip_ ? x + x_in : x;
    }

private:
    Lstm lstm_;
    Linear linear_;
    std::int64_t max_steps_;
    bool skip_;
};

// Attention over time with a learned decaying penalty (no positional embedding).
class LocalState {
public:
    // All five projections are 1 x 1 convolutions; query_decay gives ndecay decay weights per
    // head.
    LocalState(WeightSet& net, const std::string& name, std::int64_t channels, std::int64_t heads, std::int64_t ndecay)
        : content_(net, name + ".content", channels, channels, {1}),
          query_(net, name + ".query", channels, channels, {1}),
          key_(net, name + ".key", channels, channels, {1}),
          query_decay_(net, name + ".query_decay", channels, heads * ndecay, {1}),
          proj_(net, name + ".proj", channels, channels, {1}), heads_(heads), ndecay_(ndecay) {}

    at::Tensor operator()(const at::Tensor& x) const {
        // delta[t][s] = t - s. The scores pair keys at t with queries at s, scaled by the square
        // root of the per-head channel count; the views into heads need channels to be a multiple
        // of heads.
        const std::int64_t B = x.size(0), T = x.size(2);
        const at::Tensor indexes = at::arange(T, x.options());
        const at::Tensor delta = indexes.unsqueeze(1) - indexes.unsqueeze(0);
        const at::Tensor queries = query_(x).view({B, heads_, -1, T});
        const at::Tensor keys = key_(x).view({B, heads_, -1, T});
        at::Tensor dots = at::einsum("bhct,bhcs->bhts", {keys, queries});
        dots.div_(std::sqrt(static_cast<double>(keys.size(2))));
        // The decay term for rate f (1..ndecay) is -f |t - s| / sqrt(ndecay), weighted by a
        // per-query sigmoid halved into (0, 0.5), so distant steps lose score in proportion to
        // their distance.
        const at::Tensor decays = at::arange(1, ndecay_ + 1, x.options());
        const at::Tensor decay_q = at::sigmoid(query_decay_(x).view({B, heads_, -1, T})) / 2;
        const at::Tensor decay_kernel =
            -decays.view({-1, 1, 1}) * delta.abs() / std::sqrt(static_cast<double>(ndecay_));
        dots += at::einsum("fts,bhfs->bhts", {decay_kernel, decay_q});
        // Each step's score against itself is set to -100, leaving it almost no weight; the
        // softmax over axis 2 normalises over the steps t for every query s.
        dots.masked_fill_(at::eye(T, x.options().dtype(at::kBool)), -100);
        const at::Tensor weights = at::softmax(dots, 2);
        const at::Tensor content = content_(x).view({B, heads_, -1, T});
        // Content at steps t is mixed with those weights into outputs at s; the heads are folded
        // back into channels before the residual projection.
        const at::Tensor result = at::einsum("bhts,bhct->bhcs", {weights, content}).reshape({B, -1, T});
        return x + proj_(result);
    }

private:
    Conv content_, query_, key_, query_decay_, proj_;
    std::int64_t heads_, ndecay_;
};

// depth > 0 gives layers dilated by powers of two, depth <= 0 gives |depth| undilated layers;
// compress divides the channel count for the hidden width.
struct DConvSpec {
    std::int64_t depth = 2;
    double compress = 4;
    bool lstm = false, attn = false;
};

// Residual branch of dilated convolutions, optionally with LSTM and attention.
class DConv {
public:
    // hidden truncates, e.g. 48 channels / 4 = 12. A kernel of 3 padded by its dilation keeps the
    // length. Child indices follow the stored layer sequence: 0 conv, 1 norm, the optional LSTM
    // and attention from 3 on, then conv at i, norm at i + 1 and scale at i + 3; indices 2 and i +
    // 2 carry no tensors (the GELU and GLU of operator()). Without LSTM or attention that is 3, 4
    // and 6.
    DConv(WeightSet& net, const std::string& name, std::int64_t channels, const DConvSpec& s) {
        const bool dilate = s.depth > 0;
        const std::int64_t depth = std::abs(s.depth);
        const auto hidden = static_cast<std::int64_t>(static_cast<double>(channels) / s.compress);
        for (std::int64_t d = 0; d < depth; ++d) {
            const std::int64_t dilation = dilate ? (std::int64_t{1} << d) : 1;
            const std::string p = name + ".layers." + std::to_string(d) + ".";
            auto& l = layers_.emplace_back();
            l.c1 = std::make_unique<Conv>(net, p + "0", channels, hidden, Shape{3}, Shape{1}, Shape{dilation},
                                          Shape{dilation});
            l.n1 = std::make_unique<GroupNorm>(net, p + "1", 1, hidden);
            std::int64_t i = 3;
            if (s.lstm) l.lstm = std::make_unique<BLstm>(net, p + std::to_string(i++), hidden, 2, 200, true);
            if (s.attn) l.attn = std::make_unique<LocalState>(net, p + std::to_string(i++), hidden, 4, 4);
            l.c2 = std::make_unique<Conv>(net, p + std::to_string(i), hidden, 2 * channels, Shape{1});
            l.n2 = std::make_unique<GroupNorm>(net, p + std::to_string(i + 1), 1, 2 * channels);
            l.scale = std::make_unique<Tensors>(net, p + std::to_string(i + 3),
                                                std::vector<std::pair<std::string, Shape>>{{"scale", {channels}}});
        }
    }

    at::Tensor operator()(at::Tensor x) const {
        for (const auto& l : layers_) {
            // Each layer adds a scaled branch: conv, norm, GELU, optional LSTM and attention, then
            // conv to 2 channels, norm and GLU back to channels; the per-channel scale is
            // broadcast over time.
            at::Tensor y = act_gelu((*l.n1)((*l.c1)(x)));
            if (l.lstm) y = (*l.lstm)(y);
            if (l.attn) y = (*l.attn)(y);
            y = act_glu((*l.n2)((*l.c2)(y)));
            x = x + (*l.scale)[0].unsqueeze(1) * y;
        }
        return x;
    }

private:
    struct Block {
        std::unique_ptr<Conv> c1, c2;
        std::unique_ptr<GroupNorm> n1, n2;
        std::unique_ptr<BLstm> lstm;
        std::unique_ptr<LocalState> attn;
        std::unique_ptr<Tensors> scale;
    };
    std::deque<Block> layers_;
};

// Encoder and decoder layer settings: empty keeps only the (transposed) convolution, freq makes
// the layer work on the frequency axis, and context sets the rewrite kernel to 1 + 2 context.
struct HLayerSpec {
    std::int64_t kernel = 8, stride = 4, norm_groups = 1, context = 0;
    bool empty = false, freq = true, dconv = true, norm = true, pad = true, rewrite = true, last = false;
    bool context_freq = true;
    DConvSpec dconv_kw;
};

class HEncLayer {
public:
    // Padding is kernel / 4 (2 for 8). Frequency layers convolve with a {kernel, 1} kernel and
    // stride, so only the frequency axis shrinks and time frames stay aligned; an empty layer
    // stops after its convolution.
    HEncLayer(WeightSet& net, const std::string& name, std::int64_t chin, std::int64_t chout, const HLayerSpec& s)
        : freq_(s.freq), empty_(s.empty), stride_(s.stride) {
        const std::int64_t pad = s.pad ? s.kernel / 4 : 0;
        if (s.freq)
            conv_ = std::make_unique<Conv>(net, name + ".conv", chin, chout, Shape{s.kernel, 1}, Shape{s.stride, 1},
                                           Shape{pad, 0});
        else
            conv_ = std::make_unique<Conv>(net, name + ".conv", chin, chout, Shape{s.kernel}, Shape{s.stride},
                                           Shape{pad});
        if (empty_) return;
        if (s.norm) norm1_ = std::make_unique<GroupNorm>(net, name + ".norm1", s.norm_groups, chout);
        if (s.rewrite) {
            const std::int64_t k = 1 + 2 * s.context;
            if (s.freq)
                rewrite_ = std::make_unique<Conv>(net, name + ".rewrite", chout, 2 * chout, Shape{k, k}, Shape{1, 1},
                                                  Shape{s.context, s.context});
            else
                rewrite_ = std::make_unique<Conv>(net, name + ".rewrite", chout, 2 * chout, Shape{k}, Shape{1},
                                                  Shape{s.context});
            if (s.norm) norm2_ = std::make_unique<GroupNorm>(net, name + ".norm2", s.norm_groups, 2 * chout);
        }
        if (s.dconv) dconv_ = std::make_unique<DConv>(net, name + ".dconv", chout, s.dconv_kw);
    }

    bool empty() const { return empty_; }

    at::Tensor operator()(at::Tensor x, const at::Tensor& inject = {}) const {
        // A time layer given B x C x F x T input folds the frequency rows into channels, then pads
        // time to a multiple of the stride, e.g. 10 steps with stride 4 gain 2 zeros.
        if (!freq_ && x.dim() == 4) x = x.view({x.size(0), -1, x.size(3)});
        if (!freq_) {
            const std::int64_t le = x.size(-1);
            if (le % stride_ != 0) x = at::constant_pad_nd(x, {0, stride_ - le % stride_});
        }
        at::Tensor y = (*conv_)(x);
        if (empty_) return y;
        // The time branch's output is added here at the layer where the two branches meet; it must
        // have as many frames, and a 3-D injection gains a frequency axis of size 1 to broadcast.
        if (inject.defined()) {
            if (inject.size(-1) != y.size(-1))
                throw std::logic_error("HEncLayer: the time branch does not line up with the frequency branch");
            y = y + (inject.dim() == 3 && y.dim() == 4 ? inject.unsqueeze(2) : inject);
        }
        y = act_gelu(norm1_ ? (*norm1_)(y) : y);
        if (dconv_) {
            // The residual branch runs on 1-D sequences, so each frequency row becomes a batch
            // item: B x C x F x T to (B F) x C x T and back.
            if (freq_) {
                const std::int64_t B = y.size(0), C = y.size(1), Fr = y.size(2), T = y.size(3);
                y = (*dconv_)(y.permute({0, 2, 1, 3}).reshape({-1, C, T}));
                y = y.view({B, Fr, C, T}).permute({0, 2, 1, 3});
            } else {
                y = (*dconv_)(y);
            }
        }
        // The rewrite doubles the channels and GLU halves them again.
        if (!rewrite_) return y;
        const at::Tensor z = (*rewrite_)(y);
        return act_glu(norm2_ ? (*norm2_)(z) : z);
    }

private:
    bool freq_, empty_;
    std::int64_t stride_;
    std::unique_ptr<Conv> conv_, rewrite_;
    std::unique_ptr<GroupNorm> norm1_, norm2_;
    std::unique_ptr<DConv> dconv_;
};

class HDecLayer {
public:
    // norm2 is created before the early return, so even an empty decoder layer normalises after
    // its transposed convolution; chin_ lets a 3-D input be reshaped into frequency rows.
    HDecLayer(WeightSet& net, const std::string& name, std::int64_t chin, std::int64_t chout, const HLayerSpec& s)
        : pad_(s.pad ? s.kernel / 4 : 0), last_(s.last), freq_(s.freq), empty_(s.empty), chin_(chin) {
        if (s.freq)
            conv_tr_ = std::make_unique<ConvTr>(net, name + ".conv_tr", chin, chout, Shape{s.kernel, 1},
                                                Shape{s.stride, 1});
        else
            conv_tr_ = std::make_unique<ConvTr>(net, name + ".conv_tr", chin, chout, Shape{s.kernel}, Shape{s.stride});
        if (s.norm) norm2_ = std::make_unique<GroupNorm>(net, name + ".norm2", s.norm_groups, chout);
        if (empty_) return;
        if (s.rewrite) {
            const std::int64_t k = 1 + 2 * s.context;
            if (s.freq && s.context_freq)
                rewrite_ = std::make_unique<Conv>(net, name + ".rewrite", chin, 2 * chin, Shape{k, k}, Shape{1, 1},
                                                  Shape{s.context, s.context});
            else if (s.freq)
                rewrite_ = std::make_unique<Conv>(net, name + ".rewrite", chin, 2 * chin, Shape{1, k}, Shape{1, 1},
                                                  Shape{0, s.context});
            else
                rewrite_ = std::make_unique<Conv>(net, name + ".rewrite", chin, 2 * chin, Shape{k}, Shape{1},
                                                  Shape{s.context});
            if (s.norm) norm1_ = std::make_unique<GroupNorm>(net, name + ".norm1", s.norm_groups, 2 * chin);
        }
        if (s.dconv) dconv_ = std::make_unique<DConv>(net, name + ".dconv", chin, s.dconv_kw);
    }

    bool empty() const { return empty_; }
    const at::Tensor& conv_tr_bias() const { return conv_tr_->bias(); }

    // Returns the output and the input of the final transposed convolution.
    std::pair<at::Tensor, at::Tensor> operator()(at::Tensor x, const at::Tensor& skip, std::int64_t length) const {
        // A 3-D input to a frequency layer is split from B x (chin F) x T back into B x chin x F x
        // T.
        if (freq_ && x.dim() == 3) x = x.view({x.size(0), chin_, -1, x.size(2)});
        at::Tensor y;
        if (!empty_) {
            // Non-empty layers add the encoder's skip first; an empty layer uses its input
            // directly.
            x = x + skip;
            if (rewrite_) {
                const at::Tensor r = (*rewrite_)(x);
                y = act_glu(norm1_ ? (*norm1_)(r) : r);
            } else {
                y = x;
            }
            if (dconv_) {
                if (freq_) {
                    const std::int64_t B = y.size(0), C = y.size(1), Fr = y.size(2), T = y.size(3);
                    y = (*dconv_)(y.permute({0, 2, 1, 3}).reshape({-1, C, T}));
                    y = y.view({B, Fr, C, T}).permute({0, 2, 1, 3});
                } else {
                    y = (*dconv_)(y);
                }
            }
        } else {
            y = x;
        }
        // After the optional norm, frequency layers lose pad_ rows at each edge, and time layers
        // keep length samples starting after pad_, where length is the one recorded before the
        // matching encoder layer.
        at::Tensor z = (*conv_tr_)(y);
        if (norm2_) z = (*norm2_)(z);
        if (freq_) {
            if (pad_) z = z.narrow(-2, pad_, z.size(-2) - 2 * pad_);
        } else {
            z = z.narrow(-1, pad_, length);
        }
        // Every layer but the outermost ends with GELU.
        if (!last_) z = act_gelu(z);
        // The second value is the input of conv_tr, which HybridNet feeds to the time decoder at
        // the layer where the branches meet.
        return {z, y};
    }

private:
    std::int64_t pad_;
    bool last_, freq_, empty_;
    std::int64_t chin_;
    std::unique_ptr<ConvTr> conv_tr_;
    std::unique_ptr<Conv> rewrite_;
    std::unique_ptr<GroupNorm> norm1_, norm2_;
    std::unique_ptr<DConv> dconv_;
};

// Python's round() of a float: halves go to the even neighbour.
std::int64_t round_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

// An outer encoder layer split into frequency bands, one layer per band (`multi_freqs`):
// band k ends at the fraction ratios[k] of the rows, rounded so that every band covers
// whole strides; each band's layer sees its own rows and pads only the outer edges.
class BandsEnc {
public:
    // A band layer may have no norm and must be a padded frequency layer; the 1.0 appended to the
    // ratios makes the last band end at the last row, so there is one layer per ratio plus one.
    BandsEnc(WeightSet& net, const std::string& name, std::int64_t chin, std::int64_t chout, HLayerSpec s,
             std::vector<double> ratios, const std::string& source)
        : ratios_(std::move(ratios)), kernel_(s.kernel), stride_(s.stride) {
        if (s.norm || !s.freq || !s.pad)
            throw ModelFileError(source + ": frequency bands (multi_freqs) on a layer with a norm or without "
                                          "frequency padding");
        ratios_.push_back(1.0);
        s.pad = false;  // the bands pad themselves
        for (std::size_t k = 0; k < ratios_.size(); ++k)
            layers_.push_back(std::make_unique<HEncLayer>(net, name + ".layers." + std::to_string(k), chin, chout, s));
    }

    at::Tensor operator()(const at::Tensor& x) const {
        // Band ends are moved so that each band's convolution covers whole strides, and the next
        // band starts kernel - stride rows earlier. E.g. 512 rows, kernel 8, stride 4, ratios
        // {0.25}: limit 128, le 130, frames round(31.5) = 32, limit 31 x 4 + 8 - 2 = 130; band 0
        // gets rows 0..130 plus 2 zero rows (32 outputs), band 1 starts at 126 with 386 rows plus
        // 2 (96 outputs), 128 rows in all.
        const std::int64_t rows = x.size(2), pad = kernel_ / 4;
        std::int64_t start = 0;
        std::vector<at::Tensor> outs;
        for (std::size_t k = 0; k < ratios_.size(); ++k) {
            const bool whole = k + 1 == ratios_.size();
            std::int64_t limit = rows;
            if (!whole) {
                limit = round_even(static_cast<double>(rows) * ratios_[k]);
                std::int64_t le = limit - start;
                if (start == 0) le += pad;
                const std::int64_t frames =
                    round_even(static_cast<double>(le - kernel_) / static_cast<double>(stride_) + 1.0);
                limit = start + (frames - 1) * stride_ + kernel_;
                if (start == 0) limit -= pad;
            }
            // A band with no rows, or one past the input, throws InvalidInputError naming the band
            // and row count.
            if (limit - start <= 0 || limit > rows)
                throw InvalidInputError("Demucs: frequency band " + std::to_string(k) + " is empty for " +
                                        std::to_string(rows) + " rows");
            at::Tensor y = x.narrow(2, start, limit - start);
            // Zero rows pad only the outer edges: the top of the first band and the bottom of the
            // last.
            y = at::constant_pad_nd(y, {0, 0, start == 0 ? pad : 0, whole ? pad : 0});
            outs.push_back((*layers_[k])(y));
            start = limit - kernel_ + stride_;
        }
        return at::cat(outs, 2);
    }

private:
    std::vector<double> ratios_;
    std::int64_t kernel_, stride_;
    std::vector<std::unique_ptr<HEncLayer>> layers_;
};

// The decoder counterpart: band k decodes rows ratios[k-1] .. ratios[k] of its input; the
// transposed convolutions of neighbouring bands overlap by one stride, added once (the
// bias counted once), and half a stride is cut at the outer edges.
class BandsDec {
public:
    // The same constraints as BandsEnc; each band layer skips its own GELU (last = true) and its
    // rewrite sees only time (context_freq = false), and the activation is applied once the bands
    // are joined.
    BandsDec(WeightSet& net, const std::string& name, std::int64_t chin, std::int64_t chout, HLayerSpec s,
             std::vector<double> ratios, const std::string& source)
        : ratios_(std::move(ratios)), stride_(s.stride), last_(s.last) {
        if (s.norm || !s.freq || !s.pad)
            throw ModelFileError(source + ": frequency bands (multi_freqs) on a layer with a norm or without "
                                          "frequency padding");
        ratios_.push_back(1.0);
        s.pad = false;
        s.last = true;  // the activation comes after the bands are joined
        s.context_freq = false;
        for (std::size_t k = 0; k < ratios_.size(); ++k)
            layers_.push_back(std::make_unique<HDecLayer>(net, name + ".layers." + std::to_string(k), chin, chout, s));
    }

    at::Tensor operator()(const at::Tensor& x, const at::Tensor& skip) const {
        // Band k decodes input rows start..limit with no input overlap; with kernel 8 and stride 4
        // each band's n rows become 4 n + 4. E.g. 128 rows, ratio 0.25: band 0 gives 132 rows,
        // band 1 (96 rows) 388; band 1's first 4 rows, less one bias, are added onto band 0's last
        // 4 and dropped, then 2 rows are cut at the top and 2 at the bottom: 130 + 382 = 512.
        const std::int64_t rows = x.size(2);
        std::int64_t start = 0;
        std::vector<at::Tensor> outs;
        for (std::size_t k = 0; k < ratios_.size(); ++k) {
            const bool whole = k + 1 == ratios_.size();
            const std::int64_t limit = whole ? rows : round_even(static_cast<double>(rows) * ratios_[k]);
            if (limit - start <= 0 || limit > rows)
                throw InvalidInputError("Demucs: frequency band " + std::to_string(k) + " is empty for " +
                                        std::to_string(rows) + " rows");
            // The length argument only matters for time layers, so 0 is passed; the band layers
            // have no padding rows to cut since their pad was turned off.
            at::Tensor out = (*layers_[k])(x.narrow(2, start, limit - start), skip.narrow(2, start, limit - start), 0)
                                 .first;
            if (!outs.empty()) {
                // Both overlapping outputs include the transposed convolution's bias, so one copy
                // is subtracted before adding.
                const at::Tensor bias = layers_[k]->conv_tr_bias().view({1, -1, 1, 1});
                at::Tensor& prev = outs.back();
                prev.narrow(2, prev.size(2) - stride_, stride_).add_(out.narrow(2, 0, stride_) - bias);
                out = out.narrow(2, stride_, out.size(2) - stride_);
            }
            if (whole) out = out.narrow(2, 0, out.size(2) - stride_ / 2);
            if (start == 0) out = out.narrow(2, stride_ / 2, out.size(2) - stride_ / 2);
            outs.push_back(out);
            start = limit;
        }
        at::Tensor out = at::cat(outs, 2);
        // outs are in row order; GELU is applied once after the join unless this is the outermost
        // decoder.
        return last_ ? out : act_gelu(out);
    }

private:
    std::vector<double> ratios_;
    std::int64_t stride_;
    bool last_;
    std::vector<std::unique_ptr<HDecLayer>> layers_;
};

// ---------------------------------------------------------------------------------------
// Transformer (4.x)

// LayerNorm over channels, or GroupNorm over (time, channels) of B x T x C.
class TNorm {
public:
    // A positive group count gives GroupNorm over the channels of the transposed B x C x T tensor,
    // otherwise LayerNorm over the last axis; exactly one of group_ and layer_ is set.
    TNorm(WeightSet& net, const std::string& name, std::int64_t dim, std::int64_t groups) : groups_(groups) {
        if (groups > 0) group_ = std::make_unique<GroupNorm>(net, name, groups, dim);
        else layer_ = std::make_unique<LayerNorm>(net, name, dim);
    }
    at::Tensor operator()(const at::Tensor& x) const {
        if (layer_) return (*layer_)(x);
        return (*group_)(x.transpose(1, 2)).transpose(1, 2);
    }

private:
    std::int64_t groups_;
    std::unique_ptr<LayerNorm> layer_;
    std::unique_ptr<GroupNorm> group_;
};

// norm_out is a group count for the output GroupNorm, 0 for none; group_norm likewise selects
// TNorm's kind.
struct TLayerSpec {
    std::int64_t dim = 0, heads = 8, hidden = 0, group_norm = 0, norm_out = 0;
    bool norm_first = true, layer_scale = true, gelu = true;
};

// A self-attention (cross = false) or cross-attention encoder layer.
class TLayer {
public:
    // Cross layers have norm3 for the feed-forward input, because norm2 normalises the other
    // stream; norm_out exists only with pre-norm, and the layer-scale vectors gamma_1 and gamma_2
    // only with layer_scale.
    TLayer(WeightSet& net, const std::string& name, const TLayerSpec& s, bool cross)
        : cross_(cross), norm_first_(s.norm_first), gelu_(s.gelu),
          attn_(net, name + (cross ? ".cross_attn" : ".self_attn"), s.dim, s.heads),
          linear1_(net, name + ".linear1", s.dim, s.hidden), linear2_(net, name + ".linear2", s.hidden, s.dim),
          norm1_(net, name + ".norm1", s.dim, s.group_norm), norm2_(net, name + ".norm2", s.dim, s.group_norm) {
        if (cross) norm3_ = std::make_unique<TNorm>(net, name + ".norm3", s.dim, s.group_norm);
        if (s.norm_first && s.norm_out) norm_out_ = std::make_unique<GroupNorm>(net, name + ".norm_out", s.norm_out, s.dim);
        if (s.layer_scale) {
            gamma1_ = std::make_unique<Tensors>(net, name + ".gamma_1",
                                                std::vector<std::pair<std::string, Shape>>{{"scale", {s.dim}}});
            gamma2_ = std::make_unique<Tensors>(net, name + ".gamma_2",
                                                std::vector<std::pair<std::string, Shape>>{{"scale", {s.dim}}});
        }
    }

    // x: B x T x C; other: B x S x C (cross layers only).
    at::Tensor operator()(const at::Tensor& x, const at::Tensor& other = {}) const {
        at::Tensor out;
        // Pre-norm: residual sums of attention on normalised inputs and of the feed-forward on the
        // normalised sum, then the optional GroupNorm over channels. Post-norm: each residual sum
        // is normalised afterwards.
        if (norm_first_) {
            if (cross_) out = x + g1(attn_(norm1_(x), norm2_(other)));
            else {
                const at::Tensor n = norm1_(x);
                out = x + g1(attn_(n, n));
            }
            out = out + g2(ff(cross_ ? (*norm3_)(out) : norm2_(out)));
            if (norm_out_) out = (*norm_out_)(out.transpose(1, 2)).transpose(1, 2);
        } else {
            out = norm1_(x + g1(attn_(x, cross_ ? other : x)));
            out = norm2_(out + g2(ff(out)));
        }
        return out;
    }

private:
    // linear1, GELU or ReLU, then linear2.
    at::Tensor ff(const at::Tensor& x) const {
        const at::Tensor h = linear1_(x);
        return linear2_(gelu_ ? at::gelu(h) : at::relu(h));
    }
    // Layer scale multiplies the residual branch by a per-channel vector.
    at::Tensor g1(const at::Tensor& x) const { return gamma1_ ? (*gamma1_)[0] * x : x; }
    at::Tensor g2(const at::Tensor& x) const { return gamma2_ ? (*gamma2_)[0] * x : x; }

    bool cross_, norm_first_, gelu_;
    Attention attn_;
    Linear linear1_, linear2_;
    TNorm norm1_, norm2_;
    std::unique_ptr<TNorm> norm3_;
    std::unique_ptr<GroupNorm> norm_out_;
    std::unique_ptr<Tensors> gamma1_, gamma2_;
};

// Transformer settings from the t_* arguments; the defaults apply when a key is absent.
struct TransformerSpec {
    std::int64_t dim = 0, heads = 8, layers = 5, norm_in_group = 0, group_norm = 0, norm_out = 1;
    double hidden_scale = 4.0, max_period = 10000.0, weight_pos_embed = 1.0;
    std::string emb = "sin";
    bool cross_first = false, norm_in = true, norm_first = true, layer_scale = true, gelu = true;
    bool cape_mean_normalize = true;
    std::int64_t max_positions = 10000;
};

class CrossTransformer {
public:
    CrossTransformer(WeightSet& net, const std::string& name, const TransformerSpec& s)
        : s_(s), parity_(s.cross_first ? 1 : 0) {
        if (s.norm_in) {
            norm_in_ = std::make_unique<TNorm>(net, name + ".norm_in", s.dim, 0);
            norm_in_t_ = std::make_unique<TNorm>(net, name + ".norm_in_t", s.dim, 0);
        } else if (s.norm_in_group) {
            norm_in_ = std::make_unique<TNorm>(net, name + ".norm_in", s.dim, s.norm_in_group);
            norm_in_t_ = std::make_unique<TNorm>(net, name + ".norm_in_t", s.dim, s.norm_in_group);
        }
        if (s.emb == "scaled")
            scaled_ = std::make_unique<Tensors>(net, name + ".position_embeddings.embedding",
                                                std::vector<std::pair<std::string, Shape>>{
                                                    {"weight", {s.max_positions, s.dim}}});
        TLayerSpec ls;
        ls.dim = s.dim;
        ls.heads = s.heads;
        // The feed-forward width truncates, e.g. 384 x 4.0 = 1536.
        ls.hidden = static_cast<std::int64_t>(static_cast<double>(s.dim) * s.hidden_scale);
        ls.group_norm = s.group_norm;
        ls.norm_out = s.norm_out;
        ls.norm_first = s.norm_first;
        ls.layer_scale = s.layer_scale;
        ls.gelu = s.gelu;
        for (std::int64_t i = 0; i < s.layers; ++i) {
            // E.g. 5 layers without cross_first: self, cross, self, cross, self.
            const bool cross = i % 2 != parity_;
            layers_.emplace_back(net, name + ".layers." + std::to_string(i), ls, cross);
            layers_t_.emplace_back(net, name + ".layers_t." + std::to_string(i), ls, cross);
        }
    }

    std::pair<at::Tensor, at::Tensor> operator()(const at::Tensor& x_in, const at::Tensor& xt_in) const {
        const std::int64_t B = x_in.size(0), C = x_in.size(1), Fr = x_in.size(2), T1 = x_in.size(3);
        // b c fr t1 -> b (t1 fr) c
        const at::Tensor pos2d = sin_2d(C, Fr, T1, x_in).permute({0, 3, 2, 1}).reshape({1, T1 * Fr, C});
        at::Tensor x = x_in.permute({0, 3, 2, 1}).reshape({B, T1 * Fr, C});
        if (norm_in_) x = (*norm_in_)(x);
        x = x + s_.weight_pos_embed * pos2d;

        const std::int64_t T2 = xt_in.size(2);
        // The time branch becomes B x T2 x C; its embedding arrives as T2 x B x C or T2 x 1 x C
        // and is permuted to broadcast over the batch.
        at::Tensor xt = xt_in.transpose(1, 2);
        const at::Tensor pos = pos_embedding(T2, B, C, xt_in).permute({1, 0, 2});
        if (norm_in_t_) xt = (*norm_in_t_)(xt);
        xt = xt + s_.weight_pos_embed * pos;

        // Both stacks advance together. At a cross layer the spectral side attends to the time
        // tokens, and the time side attends to the spectral tokens as they were before this layer,
        // hence old_x.
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            if (static_cast<std::int64_t>(i % 2) == parity_) {
                x = layers_[i](x);
                xt = layers_t_[i](xt);
            } else {
                const at::Tensor old_x = x;
                x = layers_[i](x, xt);
                xt = layers_t_[i](xt, old_x);
            }
        }
        // The tokens are put back to B x C x Fr x T1 and B x C x T2.
        x = x.reshape({B, T1, Fr, C}).permute({0, 3, 2, 1});
        xt = xt.transpose(1, 2);
        return {x, xt};
    }

private:
    // 1 x C x Fr x T1 sinusoidal embedding of (frequency, time).
    at::Tensor sin_2d(std::int64_t d_model, std::int64_t height, std::int64_t width, const at::Tensor& like) const {
        // Half the channels encode time and half frequency, in alternating sine and cosine rows,
        // with half / 2 rates exp(-(ln max_period / half) j) for j = 0, 2, ..., half - 2. E.g.
        // d_model 384: half 192, 96 rates, time in channels 0..191 and frequency in 192..383. It
        // is built in float32 on the CPU and moved to like's device.
        if (d_model % 4 != 0) throw std::logic_error("2-D sinusoidal embedding of a width not divisible by 4");
        const auto opts = at::TensorOptions().dtype(at::kFloat);
        at::Tensor pe = at::zeros({d_model, height, width}, opts);
        const std::int64_t half = d_model / 2;
        const at::Tensor div_term =
            at::exp(at::arange(0.0, static_cast<double>(half), 2.0, opts) * (-(std::log(s_.max_period) / half)));
        const at::Tensor pos_w = at::arange(0.0, static_cast<double>(width), 1.0, opts).unsqueeze(1);
        const at::Tensor pos_h = at::arange(0.0, static_cast<double>(height), 1.0, opts).unsqueeze(1);
        using at::indexing::None;
        using at::indexing::Slice;
        pe.index_put_({Slice(0, half, 2)},
                      at::sin(pos_w * div_term).transpose(0, 1).unsqueeze(1).repeat({1, height, 1}));
        pe.index_put_({Slice(1, half, 2)},
                      at::cos(pos_w * div_term).transpose(0, 1).unsqueeze(1).repeat({1, height, 1}));
        pe.index_put_({Slice(half, None, 2)},
                      at::sin(pos_h * div_term).transpose(0, 1).unsqueeze(2).repeat({1, 1, width}));
        pe.index_put_({Slice(half + 1, None, 2)},
                      at::cos(pos_h * div_term).transpose(0, 1).unsqueeze(2).repeat({1, 1, width}));
        return pe.unsqueeze(0).to(like.device());
    }

    // T x B x C (or T x 1 x C) embedding of time.
    at::Tensor pos_embedding(std::int64_t T, std::int64_t B, std::int64_t C, const at::Tensor& like) const {
        const auto dev = like.device();
        // The learned rows 0..T-1, multiplied by 3; T above max_positions has no row.
        if (s_.emb == "scaled") {
            const at::Tensor pos = at::arange(T, at::TensorOptions().dtype(at::kLong).device(dev));
            return at::embedding((*scaled_)[0], pos).mul(3.0).unsqueeze(1);  // boost 3
        }
        const std::int64_t half = C / 2;
        at::Tensor pos;
        // "cape" uses float positions repeated per batch item and, with mean normalisation,
        // centred on zero (T = 4 gives -1.5, -0.5, 0.5, 1.5); "sin" uses 0..T-1.
        if (s_.emb == "cape") {
            pos = at::arange(T, at::TensorOptions().dtype(at::kFloat)).view({-1, 1, 1}).repeat({1, B, 1});
            if (s_.cape_mean_normalize) pos = pos - at::nanmean(pos, {0}, true);
        } else {
            pos = at::arange(T, at::TensorOptions().dtype(at::kLong)).view({-1, 1, 1});
        }
        // Channel i of half gets phase pos / max_period^(i / (half - 1)), so the rates run from 1
        // down to 1 / max_period; cosines fill the first half of the channels and sines the
        // second.
        const at::Tensor adim = at::arange(half, at::TensorOptions().dtype(at::kLong)).view({1, 1, -1});
        const at::Tensor phase = pos / at::pow(s_.max_period, adim / static_cast<double>(half - 1));
        return at::cat({at::cos(phase), at::sin(phase)}, -1).to(dev, at::kFloat);
    }

    TransformerSpec s_;
    std::int64_t parity_;
    std::unique_ptr<TNorm> norm_in_, norm_in_t_;
    std::unique_ptr<Tensors> scaled_;
    std::deque<TLayer> layers_, layers_t_;
};

// ---------------------------------------------------------------------------------------
// Multichannel Wiener filtering of amplitude estimates (the networks with cac = False).

// Inverse of every C x C complex matrix (C = 1 or 2) on the last two axes.
at::Tensor invert_small(const at::Tensor& m) {
    // A 1 x 1 matrix inverts elementwise; a 2 x 2 matrix [[a, b], [c, d]] uses its adjugate [[d,
    // -b], [-c, a]] over the determinant ad - bc; larger channel counts throw InvalidInputError.
    const std::int64_t c = m.size(-1);
    if (c == 1) return 1.0 / m;
    if (c != 2) throw InvalidInputError("Wiener filtering takes one or two channels, not " + std::to_string(c));
    using at::indexing::Ellipsis;
    const at::Tensor a = m.index({Ellipsis, 0, 0}), b = m.index({Ellipsis, 0, 1});
    const at::Tensor c_ = m.index({Ellipsis, 1, 0}), d = m.index({Ellipsis, 1, 1});
    const at::Tensor inv_det = 1.0 / (a * d - b * c_);
    return at::stack({at::stack({inv_det * d, -inv_det * b}, -1), at::stack({-inv_det * c_, inv_det * a}, -1)}, -2);
}

// targets: T x F x C x S amplitudes; mix: T x F x C complex. Returns T x F x C x S' complex
// (S' = S + 1 with the residual source). The initial estimates take the mixture's phase
// (a bin of exactly zero counts as phase 0, and as 1 + 0i from then on); `iterations` EM
// steps then re-estimate power spectra and spatial covariances, working on the mixture
// scaled to a peak of at most 10.
at::Tensor wiener(const at::Tensor& targets, const at::Tensor& mix_in, std::int64_t iterations, bool residual) {
    // eps keeps a source with no power over a block from dividing by zero.
    constexpr double eps = 1e-10;
    // Zero bins are replaced by 1, which gives them phase 0 here and 1 + 0i in the filtering
    // below.
    at::Tensor mix = at::where(mix_in == 0, at::ones_like(mix_in), mix_in);
    const at::Tensor phase = at::polar(at::ones_like(targets.select(-1, 0)), at::angle(mix));
    // Amplitudes are cast to the mixture's complex type and given its phase; the residual source
    // is the mixture minus the sum of the estimates.
    at::Tensor y = targets.to(mix.scalar_type()) * phase.unsqueeze(-1);
    if (residual) y = at::cat({y, mix.unsqueeze(-1) - y.sum(-1, true)}, -1);
    // With no iterations the initial estimates come back unscaled.
    if (iterations == 0) return y;

    // The scale is max(1, peak / 10): a peak of 250 divides everything by 25, a peak of 5 changes
    // nothing; the result is multiplied back at the end.
    const double max_abs = std::max(1.0, mix.abs().max().item<double>() / 10.0);
    mix = mix / max_abs;
    y = y / max_abs;
    const std::int64_t C = mix.size(-1), S = y.size(-1);
    // The diagonal load sqrt(1e-10) = 1e-5, computed in float, keeps each mixture covariance
    // invertible.
    const at::Tensor reg =
        at::eye(C, mix.options()) * static_cast<double>(std::sqrt(static_cast<float>(eps)));  // C x C
    for (std::int64_t it = 0; it < iterations; ++it) {
        // v is each source's power averaged over channels.
        const at::Tensor v = (at::real(y).square() + at::imag(y).square()).mean(-2);  // T x F x S
        std::vector<at::Tensor> R;
        for (std::int64_t j = 0; j < S; ++j) {
            const at::Tensor yj = y.select(-1, j);                                      // T x F x C
            // Each source's spatial covariance per frequency is the sum over frames of y y^H,
            // divided by its total power over those frames plus eps.
            const at::Tensor cov = (yj.unsqueeze(-1) * yj.conj().unsqueeze(-2)).sum(0);  // F x C x C
            const at::Tensor weight = v.select(-1, j).sum(0) + eps;                      // F
            R.push_back(cov / weight.view({-1, 1, 1}));
        }
        // The mixture covariance per bin is the loading plus the sum of v_j R_j over the sources.
        at::Tensor cxx = reg.expand({v.size(0), v.size(1), C, C});
        for (std::int64_t j = 0; j < S; ++j)
            cxx = cxx + v.select(-1, j).unsqueeze(-1).unsqueeze(-1) * R[static_cast<std::size_t>(j)].unsqueeze(0);
        const at::Tensor inv = invert_small(cxx);  // T x F x C x C
        std::vector<at::Tensor> ys;
        for (std::int64_t j = 0; j < S; ++j) {
            // Source j's estimate is v_j R_j times the inverse mixture covariance, applied to the
            // mixture; the gains of all sources add up to the identity less the loading's share,
            // so the estimates nearly sum to the mixture.
            const at::Tensor gain = at::matmul(R[static_cast<std::size_t>(j)].unsqueeze(0), inv) *
                                    v.select(-1, j).unsqueeze(-1).unsqueeze(-1);  // T x F x C x C
            ys.push_back(at::matmul(gain, mix.unsqueeze(-1)).squeeze(-1));       // T x F x C
        }
        y = at::stack(ys, -1);
    }
    return y * max_abs;
}

// ---------------------------------------------------------------------------------------
// Hybrid networks

class HybridNet final : public DemucsNet {
public:
    // Arguments missing from the file take defaults that differ between the two classes (depth 4
    // or 6, segment 10 or 40 s, dconv_comp 8 or 4, multi_freqs_depth 3 or 2); the hop is a quarter
    // of nfft, e.g. 1024 for 4096.
    HybridNet(bool transformer, const pt::Value& args, const pt::Value& kwargs, const std::string& source)
        : DemucsNet(transformer ? "HTDemucs" : "HDemucs", transformer ? DemucsKind::Transformer : DemucsKind::Hybrid) {
        const Kwargs kw(kwargs, source);
        const pt::Value* src = argument(args, kwargs, 0, "sources");
        if (!src) throw ModelFileError(source + ": the model file names no sources");
        sources_ = source_names(*src, source);
        audio_channels_ = kw.integer("audio_channels", 2);
        const std::int64_t channels = kw.integer("channels", 48);
        const std::int64_t channels_time = kw.integer("channels_time", 0);
        const double growth = kw.number("growth", 2);
        nfft_ = kw.integer("nfft", 4096);
        hop_ = nfft_ / 4;
        cac_ = kw.flag("cac", true);
        wiener_iters_ = kw.integer("wiener_iters", 0);
        wiener_residual_ = kw.flag("wiener_residual", false);
        depth_ = kw.integer("depth", transformer ? 4 : 6);
        const bool rewrite = kw.flag("rewrite", true);
        hybrid_ = transformer ? true : kw.flag("hybrid", true);
        hybrid_old_ = transformer ? false : kw.flag("hybrid_old", false);
        const std::vector<double> multi_freqs = kw.numbers("multi_freqs");
        const std::int64_t multi_freqs_depth = kw.integer("multi_freqs_depth", transformer ? 3 : 2);
        const double freq_emb = kw.number("freq_emb", 0.2);
        const double emb_scale = kw.number("emb_scale", 10);
        const std::int64_t kernel_size = kw.integer("kernel_size", 8);
        const std::int64_t time_stride = kw.integer("time_stride", 2);
        const std::int64_t stride = kw.integer("stride", 4);
        const std::int64_t context = kw.integer("context", 1);
        const std::int64_t context_enc = kw.integer("context_enc", 0);
        const std::int64_t norm_starts = kw.integer("norm_starts", 4);
        const std::int64_t norm_groups = kw.integer("norm_groups", 4);
        const std::int64_t dconv_mode = kw.integer("dconv_mode", 1);
        const std::int64_t dconv_depth = kw.integer("dconv_depth", 2);
        const double dconv_comp = kw.number("dconv_comp", transformer ? 8 : 4);
        // For HTDemucs the thresholds lie beyond any layer index, so its residual branches have no
        // LSTM or attention.
        const std::int64_t dconv_attn = transformer ? 1 << 30 : kw.integer("dconv_attn", 4);
        const std::int64_t dconv_lstm = transformer ? 1 << 30 : kw.integer("dconv_lstm", 4);
        samplerate_ = kw.integer("samplerate", 44100);
        segment_ = kw.segment("segment", transformer ? 10.0 : 40.0);
        // Only HTDemucs pads to its training segment, and only when use_train_segment is not
        // false.
        use_train_segment_ = transformer && kw.flag("use_train_segment", true);

        const std::int64_t sources = static_cast<std::int64_t>(sources_.size());
        std::int64_t chin = audio_channels_;
        // With complex as channels the spectral branch sees real and imaginary parts as separate
        // channels, twice the audio channels.
        std::int64_t chin_z = cac_ ? 2 * chin : chin;
        std::int64_t chout = channels_time ? channels_time : channels;
        std::int64_t chout_z = channels;
        // nfft / 2 rows, since spec() drops the last (Nyquist) bin.
        std::int64_t freqs = nfft_ / 2;
        std::vector<std::unique_ptr<HDecLayer>> dec_rev, tdec_rev;
        std::vector<std::unique_ptr<BandsDec>> dec_bands_rev;
        // A layer works on frequencies while more than one row remains; once the rows reach 1 the
        // spectral branch continues with time-only layers of kernel 2 time_stride and stride
        // time_stride.
        for (std::int64_t index = 0; index < depth_; ++index) {
            HLayerSpec kwl;
            const bool freq = freqs > 1;
            kwl.kernel = kernel_size;
            kwl.stride = stride;
            if (!freq) {
                kwl.kernel = time_stride * 2;
                kwl.stride = time_stride;
            }
            kwl.pad = true;
            bool last_freq = false;
            // When the remaining rows fit in one kernel, the kernel covers them all without
            // padding and reduces them to one row; that is the layer where the branches meet. E.g.
            // nfft 4096, kernel 8, stride 4: 2048, 512, 128, 32, 8 rows, and layer 4 ends with 1
            // row.
            if (freq && freqs <= kernel_size) {
                kwl.kernel = freqs;
                kwl.pad = false;
                last_freq = true;
            }
            kwl.freq = freq;
            // Norms start at layer norm_starts, e.g. layers 4 and 5 with the HDemucs defaults.
            kwl.norm = index >= norm_starts;
            kwl.rewrite = rewrite;
            kwl.norm_groups = norm_groups;
            // Residual branches gain an LSTM and attention from layers dconv_lstm and dconv_attn
            // on.
            kwl.dconv_kw = {dconv_depth, dconv_comp, index >= dconv_lstm, index >= dconv_attn};
            HLayerSpec kwt = kwl;
            kwt.freq = false;
            kwt.kernel = kernel_size;
            kwt.stride = stride;
            kwt.pad = true;
            // At the meeting layer both branches take the larger channel count, since the time
            // output is added to the spectral one.
            if (last_freq) {
                chout_z = std::max(chout, chout_z);
                chout = chout_z;
            }
            const std::string i = std::to_string(index);
            // Only the first multi_freqs_depth layers are split into bands, and only when
            // multi_freqs is given.
            const bool multi = !multi_freqs.empty() && index < multi_freqs_depth;
            HLayerSpec enc = kwl;
            // Bit 1 of dconv_mode gives the encoders residual branches, bit 2 the decoders.
            enc.dconv = dconv_mode & 1;
            enc.context = context_enc;
            if (multi) {
                encoder_.push_back(nullptr);
                enc_bands_.push_back(
                    std::make_unique<BandsEnc>(*this, "encoder." + i, chin_z, chout_z, enc, multi_freqs, source));
            } else {
                encoder_.push_back(std::make_unique<HEncLayer>(*this, "encoder." + i, chin_z, chout_z, enc));
                enc_bands_.push_back(nullptr);
            }
            // Time layers exist only alongside frequency layers; at the meeting layer the time
            // layer is empty and its output is injected instead of saved.
            if (hybrid_ && freq) {
                HLayerSpec tenc = kwt;
                tenc.dconv = dconv_mode & 1;
                tenc.context = context_enc;
                tenc.empty = last_freq;
                tencoder_.push_back(std::make_unique<HEncLayer>(*this, "tencoder." + i, chin, chout, tenc));
            }
            // After layer 0 is built, chin becomes audio_channels x sources, so decoder 0 outputs
            // every source's channels while encoder 0 reads only the mixture's.
            if (index == 0) {
                chin = audio_channels_ * sources;
                chin_z = cac_ ? 2 * chin : chin;
            }
            // Decoder layers are stored deepest first; their names count from the top.
            HLayerSpec dec = kwl;
            dec.dconv = dconv_mode & 2;
            dec.last = index == 0;
            dec.context = context;
            // E.g. depth 6: index 0 builds decoder.5, the outermost.
            const std::string di = std::to_string(depth_ - 1 - index);
            if (multi) {
                dec_rev.push_back(nullptr);
                dec_bands_rev.push_back(
                    std::make_unique<BandsDec>(*this, "decoder." + di, chout_z, chin_z, dec, multi_freqs, source));
            } else {
                dec_rev.push_back(std::make_unique<HDecLayer>(*this, "decoder." + di, chout_z, chin_z, dec));
                dec_bands_rev.push_back(nullptr);
            }
            if (hybrid_ && freq) {
                HLayerSpec tdec = kwt;
                tdec.dconv = dconv_mode & 2;
                tdec.empty = last_freq;
                tdec.last = index == 0;
                tdec.context = context;
                // Time decoders are kept as specs and built after the loop, so their names can
                // count from the deepest too.
                tdec_pending_.push_back({chout, chin, tdec});
            }
            chin = chout;
            chin_z = chout_z;
            // Channel counts grow by truncation, e.g. 48 x 2 = 96.
            chout = static_cast<std::int64_t>(growth * static_cast<double>(chout));
            chout_z = static_cast<std::int64_t>(growth * static_cast<double>(chout_z));
            // The meeting layer leaves 1 row; otherwise rows divide by the stride, e.g. 2048 / 4 =
            // 512.
            if (freq) freqs = freqs <= kernel_size ? 1 : freqs / stride;
            // The frequency embedding is declared once, after layer 0: one row per remaining
            // frequency row and one column per encoder 0 output channel, e.g. 512 x 48 with the
            // defaults.
            if (index == 0 && freq_emb != 0.0) {
                freq_emb_ = std::make_unique<Tensors>(*this, "freq_emb.embedding",
                                                      std::vector<std::pair<std::string, Shape>>{
                                                          {"weight", {freqs, chin_z}}});
                freq_emb_scale_ = freq_emb;
                emb_scale_ = emb_scale;
            }
        }
        // Reversing puts the deepest decoder (decoder.0) first, the order forward() consumes them
        // in.
        for (auto it = dec_rev.rbegin(); it != dec_rev.rend(); ++it) decoder_.push_back(std::move(*it));
        for (auto it = dec_bands_rev.rbegin(); it != dec_bands_rev.rend(); ++it) dec_bands_.push_back(std::move(*it));
        const std::int64_t ntdec = static_cast<std::int64_t>(tdec_pending_.size());
        // tdecoder_[j] is named "tdecoder.j", deepest first like decoder_.
        for (std::int64_t k = ntdec - 1; k >= 0; --k) {
            const auto& [ci, co, spec] = tdec_pending_[static_cast<std::size_t>(k)];
            tdecoder_.push_back(std::make_unique<HDecLayer>(*this, "tdecoder." + std::to_string(ntdec - 1 - k), ci,
                                                            co, spec));
        }

        if (transformer) {
            // The transformer works at the deepest layer's channel count, e.g. 48 x 2^3 = 384 for
            // depth 4; bottom_channels adds 1 x 1 convolutions into and out of another width.
            std::int64_t tdim = static_cast<std::int64_t>(static_cast<double>(channels) *
                                                          std::pow(growth, static_cast<double>(depth_ - 1)));
            const std::int64_t bottom = kw.integer("bottom_channels", 0);
            if (bottom) {
                up_ = std::make_unique<Conv>(*this, "channel_upsampler", tdim, bottom, Shape{1});
                down_ = std::make_unique<Conv>(*this, "channel_downsampler", bottom, tdim, Shape{1});
                up_t_ = std::make_unique<Conv>(*this, "channel_upsampler_t", tdim, bottom, Shape{1});
                down_t_ = std::make_unique<Conv>(*this, "channel_downsampler_t", bottom, tdim, Shape{1});
                tdim = bottom;
            }
            const std::int64_t t_layers = kw.integer("t_layers", 5);
            if (t_layers > 0) {
                // Sparse attention, a random sinusoid shift and embeddings other than "sin",
                // "cape" and "scaled" throw ModelFileError.
                if (kw.flag("t_sparse_self_attn", false) || kw.flag("t_sparse_cross_attn", false))
                    kw.unsupported("sparse transformer attention");
                if (kw.integer("t_sin_random_shift", 0) != 0) kw.unsupported("t_sin_random_shift");
                TransformerSpec ts;
                ts.dim = tdim;
                ts.emb = kw.text("t_emb", "sin");
                if (ts.emb != "sin" && ts.emb != "cape" && ts.emb != "scaled")
                    kw.unsupported("positional embedding \"" + ts.emb + "\"");
                ts.hidden_scale = kw.number("t_hidden_scale", 4.0);
                ts.heads = kw.integer("t_heads", 8);
                // Heads must divide the width, since Attention splits the channels evenly.
                if (ts.heads < 1 || tdim % ts.heads != 0)
                    throw ModelFileError(source + ": " + std::to_string(ts.heads) + " transformer heads for " +
                                         std::to_string(tdim) + " channels");
                ts.layers = t_layers;
                ts.cross_first = kw.flag("t_cross_first", false);
                ts.max_positions = kw.integer("t_max_positions", 10000);
                ts.norm_in = kw.flag("t_norm_in", true);
                ts.norm_in_group = kw.integer("t_norm_in_group", 0);
                ts.group_norm = kw.integer("t_group_norm", 0);
                ts.norm_first = kw.flag("t_norm_first", true);
                ts.norm_out = kw.integer("t_norm_out", 1);
                ts.max_period = kw.number("t_max_period", 10000.0);
                ts.layer_scale = kw.flag("t_layer_scale", true);
                ts.gelu = kw.flag("t_gelu", true);
                ts.weight_pos_embed = kw.number("t_weight_pos_embed", 1.0);
                ts.cape_mean_normalize = kw.flag("t_cape_mean_normalize", true);
                transformer_ = std::make_unique<CrossTransformer>(*this, "crosstransformer", ts);
            }
        }
    }

    // With a training segment the network always runs at that length: shorter chunks are padded in
    // forward() and longer ones throw. E.g. a 39/5 s segment at 44100 Hz gives 343980 samples.
    std::int64_t valid_length(std::int64_t length) const override {
        if (!use_train_segment_) return length;
        const std::int64_t training = segment_.samples(samplerate_);
        if (training < length)
            throw InvalidInputError("HTDemucs: a chunk of " + std::to_string(length) +
                                    " samples is longer than the training length " + std::to_string(training));
        return training;
    }

    at::Tensor forward(const at::Tensor& mix_in) const override {
        const ForwardPass pass = begin_forward("forward");
        at::Tensor mix = mix_in;
        const std::int64_t length = mix.size(-1);
        std::int64_t length_pre_pad = 0;
        std::int64_t out_length = length;
        // Short input is zero-padded to the training length and cut back at the end; out_length is
        // the length the spectrogram is inverted to.
        if (use_train_segment_) {
            const std::int64_t training = segment_.samples(samplerate_);
            if (length < training) {
                length_pre_pad = length;
                mix = at::constant_pad_nd(mix, {0, training - length});
            }
            out_length = training;
        }
        const at::Tensor z = spec(mix);
        // Per batch item, the spectral input is standardised over channels, rows and frames with
        // the unbiased deviation; 1e-5 guards a silent chunk.
        at::Tensor x = magnitude(z);
        const std::int64_t B = x.size(0), Fq = x.size(2), T = x.size(3);
        const at::Tensor mean = x.mean({1, 2, 3}, true);
        const at::Tensor std = x.std({1, 2, 3}, /*unbiased=*/true, true);
        x = (x - mean) / (1e-5 + std);

        at::Tensor xt, meant, stdt;
        if (hybrid_) {
            // The waveform for the time branch is standardised the same way over channels and
            // samples.
            meant = mix.mean({1, 2}, true);
            stdt = mix.std({1, 2}, true, true);
            xt = (mix - meant) / (1e-5 + stdt);
        }

        std::vector<at::Tensor> saved, saved_t;
        std::vector<std::int64_t> lengths, lengths_t;
        // The input length of every layer is recorded for trimming on the way back. The time
        // encoder runs first so that, at the meeting layer, its output is added inside the
        // spectral layer instead of being saved.
        for (std::size_t idx = 0; idx < encoder_.size(); ++idx) {
            lengths.push_back(x.size(-1));
            at::Tensor inject;
            if (hybrid_ && idx < tencoder_.size()) {
                lengths_t.push_back(xt.size(-1));
                const HEncLayer& tenc = *tencoder_[idx];
                xt = tenc(xt);
                if (!tenc.empty()) saved_t.push_back(xt);
                else inject = xt;
            }
            // A banded layer has no injection slot, so the meeting layer must not be banded.
            if (enc_bands_[idx]) {
                if (inject.defined())
                    throw std::logic_error("HDemucs: the time branch joins at a layer split into bands");
                x = (*enc_bands_[idx])(x);
            } else {
                x = (*encoder_[idx])(x, inject);
            }
            // After layer 0, row r of the learned table (scaled by emb_scale) is added to every
            // frame of frequency row r, weighted by freq_emb.
            if (idx == 0 && freq_emb_) {
                const at::Tensor frs = at::arange(x.size(-2), at::TensorOptions().dtype(at::kLong).device(x.device()));
                const at::Tensor emb = at::embedding((*freq_emb_)[0], frs).mul(emb_scale_).t();
                x = x + freq_emb_scale_ * emb.unsqueeze(0).unsqueeze(-1).expand_as(x);
            }
            saved.push_back(x);
        }

        if (kind_ == DemucsKind::Transformer) {
            if (transformer_) {
                std::int64_t f = 0;
                // The 1 x 1 convolutions see the frequency and time axes flattened into one;
                // unflatten restores the rows.
                if (up_) {
                    f = x.size(2);
                    x = (*up_)(x.flatten(2, 3)).unflatten(2, {f, -1});
                    xt = (*up_t_)(xt);
                }
                std::tie(x, xt) = (*transformer_)(x, xt);
                if (up_) {
                    x = (*down_)(x.flatten(2, 3)).unflatten(2, {f, -1});
                    xt = (*down_t_)(xt);
                }
            }
        } else {
            // The hybrid network decodes from its skip connections only.
            x = at::zeros_like(x);
            if (hybrid_) xt = at::zeros_like(x);
        }

        // Time decoders serve only the last steps of the decoder loop, the shallower layers; e.g.
        // depth 6 with 5 time layers gives offset 1.
        const std::int64_t offset = depth_ - static_cast<std::int64_t>(tdecoder_.size());
        for (std::size_t idx = 0; idx < decoder_.size(); ++idx) {
            const at::Tensor skip = saved.back();
            saved.pop_back();
            const std::int64_t le = lengths.back();
            lengths.pop_back();
            at::Tensor pre;
            // Banded decoders return no conv_tr input, so pre stays undefined there.
            if (dec_bands_[idx]) x = (*dec_bands_[idx])(x, skip);
            else std::tie(x, pre) = (*decoder_[idx])(x, skip, le);
            if (hybrid_ && static_cast<std::int64_t>(idx) >= offset) {
                const HDecLayer& tdec = *tdecoder_[idx - static_cast<std::size_t>(offset)];
                const std::int64_t length_t = lengths_t.back();
                lengths_t.pop_back();
                // The empty time decoder at the meeting layer starts the time branch from the
                // spectral decoder's conv_tr input, which must have exactly one frequency row; the
                // others add their saved time skips.
                if (tdec.empty()) {
                    if (!pre.defined() || pre.size(2) != 1) throw std::logic_error("HDemucs: the branches split at more than one frequency");
                    xt = tdec(pre.select(2, 0), {}, length_t).first;
                } else {
                    const at::Tensor skip_t = saved_t.back();
                    saved_t.pop_back();
                    xt = tdec(xt, skip_t, length_t).first;
                }
            }
        }

        const std::int64_t S = static_cast<std::int64_t>(sources_.size());
        // The output channels are split per source and the spectral statistics restored before
        // masking.
        x = x.view({B, S, -1, Fq, T});
        x = x * std.unsqueeze(1) + mean.unsqueeze(1);
        const at::Tensor zout = mask(z, x);
        x = ispec(zout, out_length);
        // The time branch is rescaled with its own statistics and added to the waveform from the
        // spectral branch.
        if (hybrid_) {
            xt = xt.view({B, S, -1, out_length});
            xt = xt * stdt.unsqueeze(1) + meant.unsqueeze(1);
            x = xt + x;
        }
        // Drops the padding added up to the training length.
        if (length_pre_pad) x = x.narrow(-1, 0, length_pre_pad);
        return x;
    }

private:
    at::Tensor spec(const at::Tensor& x_in) const {
        at::Tensor x = x_in;
        std::int64_t le = 0;
        if (hybrid_) {
            // Hybrids pad so that the centred STFT yields le + 4 frames, of which the middle le
            // are kept: with hop 1024, pad is 1536 on each side plus enough on the right to reach
            // le hops, so 1 + (le hop + 3 hop) / hop = le + 4. The padding reflects unless
            // hybrid_old, which pads with zeros.
            le = (x.size(-1) + hop_ - 1) / hop_;
            const std::int64_t pad = hop_ / 2 * 3;
            x = pad1d(x, pad, pad + le * hop_ - x.size(-1), !hybrid_old_);
        }
        at::Tensor z = spectro(x, nfft_, hop_);
        // Drops the last frequency bin, leaving nfft / 2 rows.
        z = z.narrow(-2, 0, z.size(-2) - 1);
        if (hybrid_) {
            if (z.size(-1) != le + 4) throw std::logic_error("HDemucs: unexpected spectrogram length");
            z = z.narrow(-1, 2, le);
        }
        return z;
    }

    at::Tensor ispec(const at::Tensor& z_in, std::int64_t length) const {
        // Pad one frequency row and, for hybrids, two frames each side (on the real view).
        at::Tensor zr = at::view_as_real(z_in);
        // Puts back the dropped frequency bin as zeros and, for hybrids, the two frames cut at
        // each side, so the frame grid matches spec()'s.
        zr = at::constant_pad_nd(zr, {0, 0, hybrid_ ? 2 : 0, hybrid_ ? 2 : 0, 0, 1});
        const at::Tensor z = at::view_as_complex(zr.contiguous());
        if (!hybrid_) return ispectro(z, hop_, length);
        const std::int64_t pad = hop_ / 2 * 3;
        // hybrid_old output is rebuilt at whole hops and cut from its start; otherwise it is
        // rebuilt at whole hops plus both paddings and the first pad samples are dropped.
        const std::int64_t ceil = (length + hop_ - 1) / hop_;
        if (hybrid_old_) return ispectro(z, hop_, hop_ * ceil).narrow(-1, 0, length);
        return ispectro(z, hop_, hop_ * ceil + 2 * pad).narrow(-1, pad, length);
    }

    // Complex as channels: B x C x F x T complex -> B x 2C x F x T real; otherwise the
    // amplitude spectrogram.
    at::Tensor magnitude(const at::Tensor& z) const {
        // Non-cac networks see amplitudes; cac networks see channel 2c as the real part and 2c + 1
        // as the imaginary part of audio channel c.
        if (!cac_) return z.abs();
        const std::int64_t B = z.size(0), C = z.size(1), Fr = z.size(2), T = z.size(3);
        return at::view_as_real(z).permute({0, 1, 4, 2, 3}).reshape({B, C * 2, Fr, T});
    }

    // The sources' spectrograms B x S x C x F x T (complex) from the network's output m:
    // m itself as complex channels, or amplitudes given the mixture's phase (and refined
    // by Wiener filtering unless wiener_iters < 0).
    at::Tensor mask(const at::Tensor& z, const at::Tensor& m) const {
        if (!cac_) {
            // With wiener_iters below 0 each amplitude simply takes the mixture's phase; 1e-8
            // keeps silent bins finite.
            if (wiener_iters_ < 0) return z.unsqueeze(1) / (1e-8 + z.abs().unsqueeze(1)) * m;
            return wiener_frames(m, z);
        }
        // Undoes magnitude()'s interleaving: channel pairs become the real and imaginary parts of
        // B x S x C x F x T.
        const std::int64_t B = m.size(0), S = m.size(1), Fr = m.size(3), T = m.size(4);
        const at::Tensor out = m.view({B, S, -1, 2, Fr, T}).permute({0, 1, 2, 4, 5, 3});
        return at::view_as_complex(out.contiguous());
    }

    // Wiener filtering per batch item over blocks of 300 frames.
    at::Tensor wiener_frames(const at::Tensor& mag, const at::Tensor& z) const {
        // Each batch item is filtered separately in blocks of at most 300 frames, e.g. 700 frames
        // as 300, 300 and 100; a residual source is filtered with the others but dropped from the
        // result.
        const std::int64_t B = mag.size(0), T = mag.size(4);
        constexpr std::int64_t kWindow = 300;
        std::vector<at::Tensor> items;
        for (std::int64_t b = 0; b < B; ++b) {
            const at::Tensor targets = mag[b].permute({3, 2, 1, 0});  // T x F x C x S
            const at::Tensor mix = z[b].permute({2, 1, 0});           // T x F x C
            std::vector<at::Tensor> blocks;
            for (std::int64_t pos = 0; pos < T; pos += kWindow) {
                const std::int64_t n = std::min(kWindow, T - pos);
                blocks.push_back(wiener(targets.narrow(0, pos, n), mix.narrow(0, pos, n), wiener_iters_,
                                        wiener_residual_));
            }
            at::Tensor y = at::cat(blocks, 0);  // T x F x C x S'
            if (wiener_residual_) y = y.narrow(-1, 0, y.size(-1) - 1);
            items.push_back(y.permute({3, 2, 1, 0}));  // S x C x F x T
        }
        return at::stack(items, 0).contiguous();
    }

    // Defaults before the constructor reads the file.
    std::int64_t nfft_ = 4096, hop_ = 1024, depth_ = 4;
    bool cac_ = true, hybrid_ = true, hybrid_old_ = false, use_train_segment_ = false, wiener_residual_ = false;
    std::int64_t wiener_iters_ = 0;
    double freq_emb_scale_ = 0.0, emb_scale_ = 10.0;
    std::vector<std::unique_ptr<HEncLayer>> encoder_, tencoder_;
    std::vector<std::unique_ptr<HDecLayer>> decoder_, tdecoder_;
    // Per layer, set instead of encoder_ / decoder_ where the layer is split into bands.
    std::vector<std::unique_ptr<BandsEnc>> enc_bands_;
    std::vector<std::unique_ptr<BandsDec>> dec_bands_;
    // Channels in, channels out and spec for each time decoder, in encoder order, until the
    // constructor builds them.
    std::vector<std::tuple<std::int64_t, std::int64_t, HLayerSpec>> tdec_pending_;
    // Set only when freq_emb is non-zero.
    std::unique_ptr<Tensors> freq_emb_;
    std::unique_ptr<Conv> up_, down_, up_t_, down_t_;
    std::unique_ptr<CrossTransformer> transformer_;
};

// ---------------------------------------------------------------------------------------
// Waveform U-Nets (1.x and 2.x)

// Band-limited sinc resampling by a small ratio (the 2.x network's x2 and /2 around its
// U-Net): windowed-sinc kernels with 24 zero crossings and a 0.945 roll-off, the input
// replicated at its ends.
class SincResampler {
public:
    // The ratio is reduced by its gcd, and there is one kernel per output phase. The half-width is
    // ceil(24 old / (min(old, new) x 0.945)): 26 for 1 -> 2, 51 for 2 -> 1. Each phase i's sinc is
    // shifted by i / new input steps, windowed by a squared cosine that reaches zero at 24
    // crossings, and normalised to sum 1.
    SincResampler(std::int64_t old_sr, std::int64_t new_sr) {
        const std::int64_t g = std::gcd(old_sr, new_sr);
        old_ = old_sr / g;
        new_ = new_sr / g;
        const double zeros = 24, rolloff = 0.945;
        const double sr = static_cast<double>(std::min(old_, new_)) * rolloff;
        width_ = static_cast<std::int64_t>(std::ceil(zeros * static_cast<double>(old_) / sr));
        const at::Tensor idx = at::arange(-width_, width_ + old_, at::TensorOptions().dtype(at::kFloat));
        std::vector<at::Tensor> kernels;
        for (std::int64_t i = 0; i < new_; ++i) {
            at::Tensor t = (idx / static_cast<double>(old_)).add(-static_cast<double>(i) / static_cast<double>(new_)).mul(sr);
            t = t.clamp(-zeros, zeros).mul(std::numbers::pi);
            const at::Tensor window = at::cos(t / zeros / 2).pow(2);
            const at::Tensor sinc = at::where(t == 0, at::ones_like(t), at::sin(t) / t);
            at::Tensor kernel = sinc * window;
            kernel.div_(kernel.sum());
            kernels.push_back(kernel);
        }
        kernel_ = at::stack(kernels).view({new_, 1, -1});
    }

    at::Tensor operator()(const at::Tensor& x) const {
        std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end() - 1);
        const std::int64_t length = x.size(-1);
        at::Tensor flat = x.reshape({-1, 1, length});
        // Replicate padding repeats the end samples. The stride-old convolution gives one channel
        // per phase and the transpose interleaves them, so 1 -> 2 turns 1000 samples into 2000,
        // and 2 -> 1 turns 1001 into floor(1001 / 2) = 500.
        flat = at::pad(flat, {width_, width_ + old_}, "replicate");
        const at::Tensor ys = at::conv1d(flat, kernel_.to(x.device()), {}, {old_});
        shape.push_back(-1);
        const at::Tensor y = ys.transpose(1, 2).reshape(shape);
        const auto out = static_cast<std::int64_t>(
            std::floor(static_cast<double>(new_) * static_cast<double>(length) / static_cast<double>(old_)));
        return y.narrow(-1, 0, out);
    }

private:
    std::int64_t old_ = 1, new_ = 1, width_ = 0;
    at::Tensor kernel_;
};

class WaveNet final : public DemucsNet {
public:
    // Arguments missing from the file take defaults; upsample applies only to 1.x, resample and
    // normalize only to 2.x.
    WaveNet(bool v1, const pt::Value& args, const pt::Value& kwargs, const std::string& source)
        : DemucsNet(v1 ? "DemucsV1" : "DemucsV2", v1 ? DemucsKind::WaveV1 : DemucsKind::WaveV2) {
        const Kwargs kw(kwargs, source);
        const pt::Value* src = argument(args, kwargs, 0, "sources");
        std::int64_t n_sources = 4;
        // A 1.x file stores a source count (4 when absent); the first four sources get the names
        // below, later ones "sourceN".
        if (v1) {
            if (src && !src->is_int()) throw ModelFileError(source + ": a 1.x model's source count is " + src->type_name());
            if (src) n_sources = src->integer();
            static const char* names[] = {"drums", "bass", "other", "vocals"};
            for (std::int64_t i = 0; i < n_sources; ++i)
                sources_.push_back(i < 4 ? names[i] : "source" + std::to_string(i));
        } else {
            if (!src) throw ModelFileError(source + ": the model file names no sources");
            sources_ = source_names(*src, source);
            n_sources = static_cast<std::int64_t>(sources_.size());
        }
        audio_channels_ = kw.integer("audio_channels", 2);
        std::int64_t channels = kw.integer("channels", 64);
        depth_ = kw.integer("depth", 6);
        const bool rewrite = kw.flag("rewrite", true);
        const bool glu = kw.flag("glu", true);
        glu_ = glu;
        upsample_ = v1 && kw.flag("upsample", false);
        resample_ = !v1 && kw.flag("resample", true);
        normalize_ = !v1 && kw.flag("normalize", false);
        kernel_ = kw.integer("kernel_size", 8);
        stride_ = kw.integer("stride", 4);
        const double growth = kw.number("growth", 2.0);
        const std::int64_t lstm_layers = kw.integer("lstm_layers", 2);
        context_ = kw.integer("context", 3);
        samplerate_ = kw.integer("samplerate", 44100);
        // 2.x stores its training segment in samples: the default 4 x 10 x 44100 = 1764000 samples
        // is 40 s at 44100 Hz, kept with its sample count and rate besides the seconds.
        if (v1) segment_ = DemucsSegment::of_seconds(10.0);
        else segment_ = {static_cast<double>(kw.integer("segment_length", 4 * 10 * 44100)) /
                             static_cast<double>(samplerate_),
                         kw.integer("segment_length", 4 * 10 * 44100), samplerate_};
        const std::int64_t ch_scale = glu ? 2 : 1;
        // With upsample the encoder convolutions do not stride; forward() decimates by slicing
        // instead and the decoder interpolates linearly.
        const std::int64_t conv_stride = upsample_ ? 1 : stride_;
        // The final 1 x 1 convolution sees the outermost decoder's output concatenated with the
        // saved input.
        if (upsample_) final_ = std::make_unique<Conv>(*this, "final", channels + audio_channels_,
                                                       n_sources * audio_channels_, Shape{1});
        std::int64_t in_channels = audio_channels_;
        std::vector<std::unique_ptr<Block>> dec_rev;
        for (std::int64_t index = 0; index < depth_; ++index) {
            const std::string e = "encoder." + std::to_string(index) + ".";
            auto enc = std::make_unique<Block>();
            // Child indices follow the stored sequences: conv 0 and rewrite 2 in the encoder;
            // rewrite 0 and then the convolution at 2 in the decoder (0 without rewrite).
            enc->conv = std::make_unique<Conv>(*this, e + "0", in_channels, channels, Shape{kernel_}, Shape{conv_stride});
            if (rewrite) enc->rewrite = std::make_unique<Conv>(*this, e + "2", channels, ch_scale * channels, Shape{1});
            encoder_.push_back(std::move(enc));
            // The outermost decoder outputs every source's channels (or the base channels, fed on
            // to final, with upsample); deeper ones return to the channels their encoder took in.
            const std::int64_t out_channels =
                index > 0 ? in_channels : (upsample_ ? channels : n_sources * audio_channels_);
            const std::string d = "decoder." + std::to_string(depth_ - 1 - index) + ".";
            auto dec = std::make_unique<Block>();
            std::int64_t k = 0;
            if (rewrite) {
                // The decoder rewrite kernel of context steps is unpadded, so it shortens its
                // input by context - 1 steps.
                dec->rewrite = std::make_unique<Conv>(*this, d + "0", channels, ch_scale * channels, Shape{context_});
                k = 2;
            }
            if (upsample_)
                dec->conv = std::make_unique<Conv>(*this, d + std::to_string(k), channels, out_channels, Shape{kernel_});
            else
                dec->conv_tr = std::make_unique<ConvTr>(*this, d + std::to_string(k), channels, out_channels,
                                                        Shape{kernel_}, Shape{stride_});
            // ReLU follows every decoder but the outermost.
            dec->relu = index > 0;
            dec_rev.push_back(std::move(dec));
            in_channels = channels;
            channels = static_cast<std::int64_t>(growth * static_cast<double>(channels));
        }
        for (auto it = dec_rev.rbegin(); it != dec_rev.rend(); ++it) decoder_.push_back(std::move(*it));
        // The bidirectional LSTM and its projection sit at the bottom, at the deepest channel
        // count.
        if (lstm_layers) {
            lstm_ = std::make_unique<Lstm>(*this, "lstm.lstm", in_channels, in_channels, lstm_layers);
            lstm_linear_ = std::make_unique<Linear>(*this, "lstm.linear", 2 * in_channels, in_channels);
        }
        if (resample_) {
            up2_ = std::make_unique<SincResampler>(1, 2);
            down2_ = std::make_unique<SincResampler>(2, 1);
        }
    }

    std::int64_t valid_length(std::int64_t length) const override {
        // Works out an input length for which every layer divides evenly, going down and back up.
        // E.g. one layer, kernel 8, stride 4, context 3, no resampling: 100 gives ceil(92 / 4) + 1
        // = 24, plus 2 for the rewrite, 26, and back up (26 - 1) x 4 + 8 = 108.
        if (resample_) length *= 2;
        for (std::int64_t i = 0; i < depth_; ++i) {
            if (upsample_) length = ceil_div(length, stride_) + kernel_ - 1;
            else length = ceil_div(length - kernel_, stride_) + 1;
            length = std::max<std::int64_t>(1, length);
            length += context_ - 1;
        }
        for (std::int64_t i = 0; i < depth_; ++i) {
            if (upsample_) length = length * stride_ + kernel_ - 1;
            else length = (length - 1) * stride_ + kernel_;
        }
        if (resample_) length = ceil_div(length, 2);
        return length;
    }

    at::Tensor forward(const at::Tensor& mix) const override {
        const ForwardPass pass = begin_forward("forward");
        at::Tensor x = mix;
        at::Tensor mean, std;
        // Normalising uses the mono mix's mean and deviation over time for all channels, restored
        // at the end.
        if (normalize_) {
            const at::Tensor mono = mix.mean(1, true);
            mean = mono.mean(-1, true);
            std = mono.std(-1, true, true);
            x = (x - mean) / (1e-5 + std);
        } else if (kind_ == DemucsKind::WaveV2) {
            x = x / (1e-5 + 1.0);  // the 2.x network divides by 1e-5 + 1 when not normalising
        }
        if (resample_) x = (*up2_)(x);
        std::vector<at::Tensor> saved;
        // 1.x saves the input first; once the decoders have popped their skips it is the one final
        // reads.
        if (kind_ == DemucsKind::WaveV1) saved.push_back(x);
        for (const auto& e : encoder_) {
            x = at::relu((*e->conv)(x));
            if (e->rewrite) {
                x = (*e->rewrite)(x);
                x = glu_ ? act_glu(x) : at::relu(x);
            }
            saved.push_back(x);
            // With upsample every stride-th step is kept after the full-rate output is saved.
            if (upsample_) x = x.slice(2, 0, c10::nullopt, stride_);
        }
        if (lstm_) x = (*lstm_linear_)((*lstm_)(x.permute({2, 0, 1}))).permute({1, 2, 0});
        for (const auto& d : decoder_) {
            if (upsample_) x = linear_upsample(x);
            // The unpadded convolutions shrink the signal, so each skip is cut to its middle to
            // fit.
            const at::Tensor skip = center_trim(saved.back(), x.size(-1));
            saved.pop_back();
            x = x + skip;
            if (d->rewrite) {
                x = (*d->rewrite)(x);
                x = glu_ ? act_glu(x) : at::relu(x);
            }
            x = d->conv_tr ? (*d->conv_tr)(x) : (*d->conv)(x);
            if (d->relu) x = at::relu(x);
        }
        if (final_) {
            const at::Tensor skip = center_trim(saved.back(), x.size(-1));
            x = (*final_)(at::cat({x, skip}, 1));
        }
        if (resample_) x = (*down2_)(x);
        if (normalize_) x = x * std + mean;
        return x.view({x.size(0), static_cast<std::int64_t>(sources_.size()), audio_channels_, x.size(-1)});
    }

private:
    struct Block {
        std::unique_ptr<Conv> conv, rewrite;
        std::unique_ptr<ConvTr> conv_tr;
        bool relu = false;
    };

    // Rounds up through double, so negative differences round toward zero.
    static std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
    }

    // Linear interpolation to `stride` times as many steps (1.x Wave-U-Net variant).
    at::Tensor linear_upsample(const at::Tensor& x) const {
        // Each pair of neighbours yields stride points with weights 0, 1/stride, ..., so stride 4
        // between 0 and 1 gives 0, 0.25, 0.5, 0.75; T steps become (T - 1) stride, the last step
        // not repeated.
        const std::int64_t B = x.size(0), C = x.size(1), T = x.size(2);
        const at::Tensor w = at::arange(stride_, x.options()) / static_cast<double>(stride_);
        const at::Tensor v = x.view({B, C, T, 1});
        const at::Tensor out = v.narrow(2, 0, T - 1) * (1 - w) + v.narrow(2, 1, T - 1) * w;
        return out.reshape({B, C, -1});
    }

    std::int64_t depth_ = 6, kernel_ = 8, stride_ = 4, context_ = 3;
    bool glu_ = true, upsample_ = false, resample_ = false, normalize_ = false;
    std::vector<std::unique_ptr<Block>> encoder_, decoder_;
    std::unique_ptr<Lstm> lstm_;
    std::unique_ptr<Linear> lstm_linear_;
    std::unique_ptr<Conv> final_;
    std::unique_ptr<SincResampler> up2_, down2_;
};

// The 3.x waveform U-Net: normalised input, sinc resampling, convolutions with group norms
// and residual branches; pads itself to its valid length and returns the input's length.
class WaveV3Net final : public DemucsNet {
public:
    // Child indices follow the stored sequences: encoder conv 0, norm 1, residual branch 3, then
    // rewrite and its norm; decoder rewrite 0, norm 1, residual branch 3, then the transposed
    // convolution and its norm. Norms exist from layer norm_starts on, and slots without tensors
    // still count.
    WaveV3Net(const pt::Value& args, const pt::Value& kwargs, const std::string& source)
        : DemucsNet("DemucsV3", DemucsKind::WaveV3) {
        const Kwargs kw(kwargs, source);
        const pt::Value* src = argument(args, kwargs, 0, "sources");
        if (!src) throw ModelFileError(source + ": the model file names no sources");
        sources_ = source_names(*src, source);
        const std::int64_t n_sources = static_cast<std::int64_t>(sources_.size());
        audio_channels_ = kw.integer("audio_channels", 2);
        std::int64_t channels = kw.integer("channels", 64);
        const double growth = kw.number("growth", 2.0);
        depth_ = kw.integer("depth", 6);
        const bool rewrite = kw.flag("rewrite", true);
        const std::int64_t lstm_layers = kw.integer("lstm_layers", 0);
        kernel_ = kw.integer("kernel_size", 8);
        stride_ = kw.integer("stride", 4);
        const std::int64_t context = kw.integer("context", 1);
        gelu_ = kw.flag("gelu", true);
        glu_ = kw.flag("glu", true);
        const std::int64_t norm_starts = kw.integer("norm_starts", 4);
        const std::int64_t norm_groups = kw.integer("norm_groups", 4);
        const std::int64_t dconv_mode = kw.integer("dconv_mode", 1);
        const std::int64_t dconv_depth = kw.integer("dconv_depth", 2);
        const double dconv_comp = kw.number("dconv_comp", 4);
        const std::int64_t dconv_attn = kw.integer("dconv_attn", 4);
        const std::int64_t dconv_lstm = kw.integer("dconv_lstm", 4);
        normalize_ = kw.flag("normalize", true);
        resample_ = kw.flag("resample", true);
        samplerate_ = kw.integer("samplerate", 44100);
        segment_ = kw.segment("segment", 40.0);
        const std::int64_t ch_scale = glu_ ? 2 : 1;
        std::int64_t in_channels = audio_channels_;
        std::vector<std::unique_ptr<Block>> dec_rev;
        for (std::int64_t index = 0; index < depth_; ++index) {
            const bool norm = index >= norm_starts;
            const DConvSpec dspec{dconv_depth, dconv_comp, index >= dconv_lstm, index >= dconv_attn};
            const std::string e = "encoder." + std::to_string(index) + ".";
            auto enc = std::make_unique<Block>();
            enc->conv = std::make_unique<Conv>(*this, e + "0", in_channels, channels, Shape{kernel_}, Shape{stride_});
            if (norm) enc->norm1 = std::make_unique<GroupNorm>(*this, e + "1", norm_groups, channels);
            std::int64_t i = 3;
            if (dconv_mode & 1) enc->dconv = std::make_unique<DConv>(*this, e + std::to_string(i++), channels, dspec);
            if (rewrite) {
                enc->rewrite = std::make_unique<Conv>(*this, e + std::to_string(i), channels, ch_scale * channels, Shape{1});
                if (norm) enc->norm2 = std::make_unique<GroupNorm>(*this, e + std::to_string(i + 1), norm_groups,
                                                                  ch_scale * channels);
            }
            encoder_.push_back(std::move(enc));

            const std::int64_t out_channels = index > 0 ? in_channels : n_sources * audio_channels_;
            const std::string d = "decoder." + std::to_string(depth_ - 1 - index) + ".";
            auto dec = std::make_unique<Block>();
            i = 0;
            if (rewrite) {
                // A kernel of 2 context + 1 padded by context keeps the length.
                dec->rewrite = std::make_unique<Conv>(*this, d + "0", channels, ch_scale * channels,
                                                      Shape{2 * context + 1}, Shape{1}, Shape{context});
                if (norm) dec->norm2 = std::make_unique<GroupNorm>(*this, d + "1", norm_groups, ch_scale * channels);
                i = 3;
            }
            if (dconv_mode & 2) dec->dconv = std::make_unique<DConv>(*this, d + std::to_string(i++), channels, dspec);
            dec->conv_tr = std::make_unique<ConvTr>(*this, d + std::to_string(i), channels, out_channels,
                                                    Shape{kernel_}, Shape{stride_});
            // The outermost decoder has no norm or activation after its transposed convolution.
            if (index > 0) {
                if (norm) dec->norm1 = std::make_unique<GroupNorm>(*this, d + std::to_string(i + 1), norm_groups,
                                                                  out_channels);
                dec->act = true;
            }
            dec_rev.push_back(std::move(dec));
            in_channels = channels;
            channels = static_cast<std::int64_t>(growth * static_cast<double>(channels));
        }
        for (auto it = dec_rev.rbegin(); it != dec_rev.rend(); ++it) decoder_.push_back(std::move(*it));
        if (lstm_layers) {
            lstm_ = std::make_unique<Lstm>(*this, "lstm.lstm", in_channels, in_channels, lstm_layers);
            lstm_linear_ = std::make_unique<Linear>(*this, "lstm.linear", 2 * in_channels, in_channels);
        }
        if (resample_) {
            up2_ = std::make_unique<SincResampler>(1, 2);
            down2_ = std::make_unique<SincResampler>(2, 1);
        }
    }

    // Like WaveNet::valid_length without the context term; e.g. one layer, kernel 8, stride 4: 101
    // gives ceil(93 / 4) + 1 = 25, and back up (25 - 1) x 4 + 8 = 104.
    std::int64_t valid_length(std::int64_t length) const override {
        if (resample_) length *= 2;
        for (std::int64_t i = 0; i < depth_; ++i) {
            length = static_cast<std::int64_t>(std::ceil(static_cast<double>(length - kernel_) /
                                                         static_cast<double>(stride_))) + 1;
            length = std::max<std::int64_t>(1, length);
        }
        for (std::int64_t i = 0; i < depth_; ++i) length = (length - 1) * stride_ + kernel_;
        if (resample_) length = (length + 1) / 2;
        return length;
    }

    at::Tensor forward(const at::Tensor& mix) const override {
        const ForwardPass pass = begin_forward("forward");
        const std::int64_t length = mix.size(-1);
        at::Tensor x = mix, mean, std;
        if (normalize_) {
            const at::Tensor mono = mix.mean(1, true);
            mean = mono.mean(-1, true);
            std = mono.std(-1, true, true);
            x = (x - mean) / (1e-5 + std);
        }
        // Pads symmetrically to the valid length, e.g. 101 to 104 with 1 zero before and 2 after;
        // the output is trimmed back to its middle length samples.
        const std::int64_t delta = valid_length(length) - length;
        x = at::constant_pad_nd(x, {delta / 2, delta - delta / 2});
        if (resample_) x = (*up2_)(x);
        // act2 is the main activation (GELU or ReLU) and act the one after rewrites (GLU or ReLU).
        auto act2 = [this](const at::Tensor& t) { return gelu_ ? at::gelu(t) : at::relu(t); };
        auto act = [this](const at::Tensor& t) { return glu_ ? act_glu(t) : at::relu(t); };
        std::vector<at::Tensor> saved;
        for (const auto& e : encoder_) {
            x = (*e->conv)(x);
            if (e->norm1) x = (*e->norm1)(x);
            x = act2(x);
            if (e->dconv) x = (*e->dconv)(x);
            if (e->rewrite) {
                x = (*e->rewrite)(x);
                if (e->norm2) x = (*e->norm2)(x);
                x = act(x);
            }
            saved.push_back(x);
        }
        if (lstm_) x = (*lstm_linear_)((*lstm_)(x.permute({2, 0, 1}))).permute({1, 2, 0});
        for (const auto& d : decoder_) {
            const at::Tensor skip = center_trim(saved.back(), x.size(-1));
            saved.pop_back();
            x = x + skip;
            if (d->rewrite) {
                x = (*d->rewrite)(x);
                if (d->norm2) x = (*d->norm2)(x);
                x = act(x);
            }
            if (d->dconv) x = (*d->dconv)(x);
            x = (*d->conv_tr)(x);
            if (d->act) {
                if (d->norm1) x = (*d->norm1)(x);
                x = act2(x);
            }
        }
        if (resample_) x = (*down2_)(x);
        if (normalize_) x = x * std + mean;
        x = center_trim(x, length);
        return x.reshape({x.size(0), static_cast<std::int64_t>(sources_.size()), audio_channels_, x.size(-1)});
    }

private:
    struct Block {
        std::unique_ptr<Conv> conv, rewrite;
        std::unique_ptr<ConvTr> conv_tr;
        std::unique_ptr<GroupNorm> norm1, norm2;
        std::unique_ptr<DConv> dconv;
        bool act = false;
    };
    std::int64_t depth_ = 6, kernel_ = 8, stride_ = 4;
    bool gelu_ = true, glu_ = true, normalize_ = true, resample_ = true;
    std::vector<std::unique_ptr<Block>> encoder_, decoder_;
    std::unique_ptr<Lstm> lstm_;
    std::unique_ptr<Linear> lstm_linear_;
    std::unique_ptr<SincResampler> up2_, down2_;
};

// ---------------------------------------------------------------------------------------
// Conv-TasNet (1.x and 2.x files)

struct TasNetSpec {
    // The sizes match the tensor shapes declared below: N encoder filters of L samples, widths B
    // and H, a depthwise kernel of P, X blocks per repeat and R repeats.
    std::int64_t N = 256, L = 20, B = 256, H = 512, P = 3, X = 8, R = 4, audio_channels = 2;
    std::string norm = "gLN", mask = "relu";
    bool causal = false;
};

// Learned encoder (convolution of L samples, hop L/2, ReLU), a temporal convolution network
// estimating one mask per source, and a linear decoder with overlap-add; no normalisation
// of the input and no resampling.
class TasNet final : public DemucsNet {
public:
    // Unknown norms or mask functions and out-of-range sizes throw ModelFileError; X is capped at
    // 30 since block x dilates by 2^x.
    TasNet(bool v1, std::vector<std::string> sources, const TasNetSpec& t, std::int64_t samplerate,
           DemucsSegment segment, const std::string& source)
        : DemucsNet(v1 ? "TasNetV1" : "TasNetV2", v1 ? DemucsKind::TasNetV1 : DemucsKind::TasNetV2), t_(t) {
        sources_ = std::move(sources);
        audio_channels_ = t.audio_channels;
        samplerate_ = samplerate;
        segment_ = segment;
        if (t.norm != "gLN" && t.norm != "cLN" && t.norm != "id")
            throw ModelFileError(source + ": Conv-TasNet norm \"" + t.norm + "\" is not supported by this Demucs runtime");
        if (t.mask != "relu" && t.mask != "softmax")
            throw ModelFileError(source + ": Conv-TasNet mask non-linearity \"" + t.mask + "\" is unknown");
        if (t.N < 1 || t.L < 2 || t.B < 1 || t.H < 1 || t.P < 1 || t.X < 0 || t.R < 0 || t.X > 30)
            throw ModelFileError(source + ": invalid Conv-TasNet sizes");
        const std::int64_t C = static_cast<std::int64_t>(sources_.size());
        using Leaves = std::vector<std::pair<std::string, Shape>>;
        // Tensor names follow the stored Conv-TasNet state; none of the convolutions has a bias.
        encoder_ = std::make_unique<Tensors>(*this, "encoder.conv1d_U", Leaves{{"weight", {t.N, t.audio_channels, t.L}}});
        norm_in_ = std::make_unique<Tensors>(*this, "separator.network.0",
                                             Leaves{{"gamma", {1, t.N, 1}}, {"beta", {1, t.N, 1}}});
        bottleneck_ = std::make_unique<Tensors>(*this, "separator.network.1", Leaves{{"weight", {t.B, t.N, 1}}});
        // "id" means no norm, so those blocks declare no norm tensors.
        const bool has_norm = t.norm != "id";
        for (std::int64_t r = 0; r < t.R; ++r) {
            for (std::int64_t x = 0; x < t.X; ++x) {
                const std::string p =
                    "separator.network.2." + std::to_string(r) + "." + std::to_string(x) + ".net.";
                Block b;
                // Within each repeat the dilation doubles per block: 1, 2, 4, ...
                b.dilation = std::int64_t{1} << x;
                b.conv_in = std::make_unique<Tensors>(*this, p + "0", Leaves{{"weight", {t.H, t.B, 1}}});
                b.prelu1 = std::make_unique<Tensors>(*this, p + "1", Leaves{{"weight", {1}}});
                if (has_norm)
                    b.norm1 = std::make_unique<Tensors>(*this, p + "2", Leaves{{"gamma", {1, t.H, 1}}, {"beta", {1, t.H, 1}}});
                const std::string d = p + "3.net.";
                const int k = t.causal ? 1 : 0;  // a chomp sits after the depthwise convolution
                b.depthwise = std::make_unique<Tensors>(*this, d + "0", Leaves{{"weight", {t.H, 1, t.P}}});
                b.prelu2 = std::make_unique<Tensors>(*this, d + std::to_string(1 + k), Leaves{{"weight", {1}}});
                if (has_norm)
                    b.norm2 = std::make_unique<Tensors>(*this, d + std::to_string(2 + k),
                                                        Leaves{{"gamma", {1, t.H, 1}}, {"beta", {1, t.H, 1}}});
                b.pointwise = std::make_unique<Tensors>(*this, d + std::to_string(3 + k), Leaves{{"weight", {t.B, t.H, 1}}});
                blocks_.push_back(std::move(b));
            }
        }
        // One mask of N channels per source.
        mask_conv_ = std::make_unique<Tensors>(*this, "separator.network.3", Leaves{{"weight", {C * t.N, t.B, 1}}});
        // The decoder basis maps N features to audio_channels x L samples per frame.
        decoder_ = std::make_unique<Tensors>(*this, "decoder.basis_signals",
                                             Leaves{{"weight", {t.audio_channels * t.L, t.N}}});
    }

    std::int64_t valid_length(std::int64_t length) const override { return length; }

    at::Tensor forward(const at::Tensor& mix) const override {
        const ForwardPass pass = begin_forward("forward");
        const std::int64_t M = mix.size(0), T = mix.size(-1), step = t_.L / 2;
        const std::int64_t C = static_cast<std::int64_t>(sources_.size());
        // Encoder frames hop by L / 2, e.g. L = 20 gives frames of 20 samples every 10, and K = (T
        // - 20) / 10 + 1 of them.
        const at::Tensor w = at::relu(at::conv1d(mix, (*encoder_)[0], {}, {step}));  // M x N x K
        const std::int64_t K = w.size(-1);
        // Separator.
        at::Tensor y = cln(w, (*norm_in_)[0], (*norm_in_)[1]);
        y = at::conv1d(y, (*bottleneck_)[0]);
        for (const Block& b : blocks_) {
            at::Tensor h = at::prelu(at::conv1d(y, (*b.conv_in)[0]), (*b.prelu1)[0]);
            if (b.norm1) h = norm(h, (*b.norm1)[0], (*b.norm1)[1]);
            // Non-causal blocks pad (P - 1) d / 2 on each side to keep the length; causal ones pad
            // (P - 1) d and cut as many steps from the end, so step t sees only steps up to t.
            // E.g. P 3, dilation 4: pad 4, or pad 8 and cut 8.
            const std::int64_t pad = t_.causal ? (t_.P - 1) * b.dilation : (t_.P - 1) * b.dilation / 2;
            h = at::conv1d(h, (*b.depthwise)[0], {}, {1}, {pad}, {b.dilation}, t_.H);
            if (t_.causal && pad > 0) h = h.narrow(-1, 0, h.size(-1) - pad);
            h = at::prelu(h, (*b.prelu2)[0]);
            if (b.norm2) h = norm(h, (*b.norm2)[0], (*b.norm2)[1]);
            y = at::conv1d(h, (*b.pointwise)[0]) + y;
        }
        // One mask per source over the N encoder channels; softmax makes the sources' masks sum to
        // 1.
        at::Tensor score = at::conv1d(y, (*mask_conv_)[0]).view({M, C, t_.N, K});
        const at::Tensor est = t_.mask == "softmax" ? at::softmax(score, 1) : at::relu(score);
        // Decoder: per frame L samples per channel, overlap-added at hop L/2.
        at::Tensor frames = at::linear((w.unsqueeze(1) * est).transpose(2, 3), (*decoder_)[0]);  // M x C x K x ac*L
        frames = frames.view({M, C, K, audio_channels_, t_.L}).transpose(2, 3).contiguous();  // M x C x ac x K x L
        at::Tensor out = overlap_and_add(frames, step);
        const std::int64_t n = out.size(-1);
        // Overlap-add gives (K - 1) L / 2 + L samples, which can fall short of T; the result is
        // padded or cut to T.
        return n >= T ? out.narrow(-1, 0, T) : at::constant_pad_nd(out, {0, T - n});
    }

private:
    struct Block {
        std::int64_t dilation = 1;
        std::unique_ptr<Tensors> conv_in, prelu1, norm1, depthwise, prelu2, norm2, pointwise;
    };

    static constexpr double kEps = 1e-8;

    // Layer norm over channels at every step.
    static at::Tensor cln(const at::Tensor& y, const at::Tensor& gamma, const at::Tensor& beta) {
        const at::Tensor mean = y.mean(1, true);
        const at::Tensor var = y.var(1, /*unbiased=*/false, true);
        return gamma * (y - mean) / at::pow(var + kEps, 0.5) + beta;
    }
    // Layer norm over channels and steps together.
    static at::Tensor gln(const at::Tensor& y, const at::Tensor& gamma, const at::Tensor& beta) {
        // Mean and variance are taken over channels and steps together, one pair per batch item.
        const at::Tensor mean = y.mean(1, true).mean(2, true);
        const at::Tensor var = (y - mean).pow(2).mean(1, true).mean(2, true);
        return gamma * (y - mean) / at::pow(var + kEps, 0.5) + beta;
    }
    at::Tensor norm(const at::Tensor& y, const at::Tensor& gamma, const at::Tensor& beta) const {
        // Any norm other than "cLN" is treated as gLN here; blocks without norm tensors never call
        // it.
        return t_.norm == "cLN" ? cln(y, gamma, beta) : gln(y, gamma, beta);
    }

    // (..., K, L) frames at hop `step` -> (..., (K - 1) step + L), in sub-frames of
    // gcd(L, step) samples.
    static at::Tensor overlap_and_add(const at::Tensor& frames, std::int64_t step) {
        // Frames are split into sub-frames of gcd(L, step) samples and each is added into its
        // output slot with index_add_. E.g. L 20, step 10, K 3: sub 10, 2 sub-frames per frame, 40
        // samples in 4 slots, index 0, 1, 1, 2, 2, 3.
        const std::int64_t K = frames.size(-2), L = frames.size(-1);
        const std::int64_t sub = std::gcd(L, step);
        const std::int64_t sub_step = step / sub, per_frame = L / sub;
        const std::int64_t out_size = step * (K - 1) + L;
        const std::int64_t out_sub = out_size / sub;
        std::vector<std::int64_t> outer(frames.sizes().begin(), frames.sizes().end() - 2);
        std::vector<std::int64_t> sig_shape = outer, res_shape = outer, final_shape = outer;
        sig_shape.insert(sig_shape.end(), {-1, sub});
        res_shape.insert(res_shape.end(), {out_sub, sub});
        final_shape.push_back(out_size);
        const at::Tensor index = at::arange(out_sub, at::TensorOptions().dtype(at::kLong).device(frames.device()))
                                     .unfold(0, per_frame, sub_step)
                                     .contiguous()
                                     .view({-1});
        at::Tensor result = at::zeros(res_shape, frames.options());
        result.index_add_(-2, index, frames.reshape(sig_shape));
        return result.view(final_shape);
    }

    TasNetSpec t_;
    std::unique_ptr<Tensors> encoder_, norm_in_, bottleneck_, mask_conv_, decoder_;
    std::vector<Block> blocks_;
};

// The arguments of a Conv-TasNet file: 2.x (sources, N, L, B, H, P, X, R, audio_channels,
// norm_type, causal, mask_nonlinear, samplerate, segment_length) or 1.x (N, L, B, H, P,
// X, R, C, audio_channels, samplerate, norm_type, causal, mask_nonlinear), positional or
// by keyword.
std::unique_ptr<DemucsNet> make_tasnet(const pt::Value& args, const pt::Value& kwargs, const std::string& source) {
    // A list or tuple in first position (or under "sources") marks a 2.x file; otherwise the 1.x
    // order applies. Positional values are renamed by that order and merged with the keywords, so
    // all reads below go by name.
    const std::vector<pt::Value>* pos = nullptr;
    if (args.is_tuple()) pos = &args.tuple().items;
    else if (args.is_list()) pos = &args.list();
    const pt::Value* first = argument(args, kwargs, 0, "sources");
    const bool v1 = !(first && (first->is_list() || first->is_tuple()));
    static const std::vector<std::string> names_v2 = {"sources", "N", "L", "B", "H", "P", "X", "R", "audio_channels",
                                                      "norm_type", "causal", "mask_nonlinear", "samplerate",
                                                      "segment_length"};
    static const std::vector<std::string> names_v1 = {"N", "L", "B", "H", "P", "X", "R", "C", "audio_channels",
                                                      "samplerate", "norm_type", "causal", "mask_nonlinear"};
    const auto& names = v1 ? names_v1 : names_v2;
    auto merged = std::make_shared<pt::Dict>();
    if (pos) {
        // More positional values than names throws.
        if (pos->size() > names.size()) throw ModelFileError(source + ": too many Conv-TasNet arguments");
        for (std::size_t i = 0; i < pos->size(); ++i) merged->items.emplace_back(pt::Value{names[i]}, (*pos)[i]);
    }
    if (kwargs.is_mapping())
        for (const auto& item : kwargs.dict().items) merged->items.push_back(item);
    const pt::Value all{merged};
    const Kwargs kw(all, source);
    TasNetSpec t;
    t.N = kw.integer("N", 256);
    t.L = kw.integer("L", 20);
    t.B = kw.integer("B", 256);
    t.H = kw.integer("H", 512);
    t.P = kw.integer("P", 3);
    t.X = kw.integer("X", 8);
    t.R = kw.integer("R", 4);
    // 1.x defaults to mono.
    t.audio_channels = kw.integer("audio_channels", v1 ? 1 : 2);
    t.norm = kw.text("norm_type", "gLN");
    t.causal = kw.flag("causal", false);
    t.mask = kw.text("mask_nonlinear", "relu");
    const std::int64_t samplerate = kw.integer("samplerate", 44100);
    std::vector<std::string> sources;
    DemucsSegment segment = DemucsSegment::of_seconds(10.0);
    if (v1) {
        const std::int64_t count = kw.integer("C", 4);
        static const char* defaults[] = {"drums", "bass", "other", "vocals"};
        for (std::int64_t i = 0; i < count; ++i) sources.push_back(i < 4 ? defaults[i] : "source" + std::to_string(i));
    } else {
        // The first argument was a list or tuple, so "sources" is present. The segment default
        // 44100 x 2 x 4 = 352800 samples is 8 s at 44100 Hz.
        sources = source_names(*merged->find("sources"), source);
        const std::int64_t seg = kw.integer("segment_length", 44100 * 2 * 4);
        segment = {static_cast<double>(seg) / static_cast<double>(samplerate), seg, samplerate};
    }
    if (sources.empty()) throw ModelFileError(source + ": the model has no sources");
    return std::make_unique<TasNet>(v1, std::move(sources), t, samplerate, segment, source);
}

}  // namespace

// Picks the network by the pickled class's module and name; anything else throws ModelFileError.
std::unique_ptr<DemucsNet> DemucsNet::create(const std::string& module, const std::string& klass,
                                             const pt::Value& args, const pt::Value& kwargs,
                                             const std::string& source) {
    if (module == "demucs.htdemucs" && klass == "HTDemucs")
        return std::make_unique<HybridNet>(true, args, kwargs, source);
    if (module == "demucs.hdemucs" && klass == "HDemucs")
        return std::make_unique<HybridNet>(false, args, kwargs, source);
    if (module == "demucs.demucs" && klass == "Demucs") return std::make_unique<WaveV3Net>(args, kwargs, source);
    if (module == "demucs.model" && klass == "Demucs") {
        // 1.x stores the source count, 2.x the source names.
        const pt::Value* src = argument(args, kwargs, 0, "sources");
        // A missing first argument or an integer there means 1.x.
        const bool v1 = !src || src->is_int();
        return std::make_unique<WaveNet>(v1, args, kwargs, source);
    }
    if (module == "demucs.tasnet" && klass == "ConvTasNet") return make_tasnet(args, kwargs, source);
    throw ModelFileError(source + ": the network class " + module + "." + klass +
                         " is not supported by this Demucs runtime");
}

}  // namespace snx::nets

namespace snx::nets {

// Rebuilds Conv-TasNet sizes from the tensor shapes alone. nullptr means the state has no
// Conv-TasNet encoder; a state that has one but lacks another named tensor throws ModelFileError.
std::unique_ptr<DemucsNet> DemucsNet::tasnet_for_state(const std::vector<std::pair<std::string, at::Tensor>>& state,
                                                       const std::vector<std::string>& sources,
                                                       const std::string& source) {
    std::map<std::string, at::Tensor> t(state.begin(), state.end());
    auto get = [&](const std::string& name) -> const at::Tensor& {
        const auto it = t.find(name);
        if (it == t.end()) throw ModelFileError(source + ": the Conv-TasNet state has no " + name);
        return it->second;
    };
    if (!t.count("encoder.conv1d_U.weight")) return nullptr;
    TasNetSpec s;
    const at::Tensor& enc = get("encoder.conv1d_U.weight");
    if (enc.dim() != 3) throw ModelFileError(source + ": unexpected Conv-TasNet encoder shape");
    // The encoder weight is N x audio_channels x L.
    s.N = enc.size(0);
    s.audio_channels = enc.size(1);
    s.L = enc.size(2);
    s.B = get("separator.network.1.weight").size(0);
    s.H = get("separator.network.2.0.0.net.0.weight").size(0);
    s.P = get("separator.network.2.0.0.net.3.net.0.weight").size(-1);
    s.R = 0;
    s.X = 0;
    for (const auto& [name, v] : state) {
        static const std::string prefix = "separator.network.2.";
        // R and X end one past the largest repeat and block indices in
        // "separator.network.2.<r>.<x>..." names, e.g. "separator.network.2.3.7.net.0.weight"
        // gives r 3 and x 7; stoll stops at the next dot.
        if (name.rfind(prefix, 0) != 0) continue;
        std::int64_t r = 0, x = 0;
        try {
            std::size_t pos = prefix.size();
            r = std::stoll(name.substr(pos));
            pos = name.find('.', pos);
            if (pos == std::string::npos) throw std::invalid_argument(name);
            x = std::stoll(name.substr(pos + 1));
        } catch (const std::exception&) {
            throw ModelFileError(source + ": unexpected Conv-TasNet tensor " + name);
        }
        // Indices outside 0..1000 and 0..30 throw; 30 matches TasNet's limit on X.
        if (r < 0 || x < 0 || r > 1000 || x > 30) throw ModelFileError(source + ": unexpected Conv-TasNet tensor " + name);
        s.R = std::max(s.R, r + 1);
        s.X = std::max(s.X, x + 1);
    }
    // The mask convolution must have N rows per requested source, e.g. 1024 for N 256 and 4
    // sources.
    const std::int64_t masks = get("separator.network.3.weight").size(0);
    if (masks != s.N * static_cast<std::int64_t>(sources.size()))
        throw ModelFileError(source + ": the Conv-TasNet state estimates " + std::to_string(masks / s.N) +
                             " sources, " + std::to_string(sources.size()) + " were asked for");
    // Norm, causality and mask function keep the TasNetSpec defaults (gLN, non-causal, ReLU), and
    // the rate and segment are fixed at 44100 Hz and 352800 samples (8 s).
    const std::int64_t seg = 44100 * 2 * 4;
    return std::make_unique<TasNet>(false, sources, s, 44100, DemucsSegment{static_cast<double>(seg) / 44100.0, seg, 44100},
                                    source);
}

}  // namespace snx::nets
