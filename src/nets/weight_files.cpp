// Reading weight files through our data-only container reader. Kept apart from the
// networks so that code which builds networks from tensors in memory does not pull in
// the reader.

#include <string>

#include "core/errors.h"
#include "formats/torch_container.h"
#include "nets/conv_tdf.h"
#include "nets/tarn_nets.h"
#include "nets/weight_set.h"

namespace snx::nets {

namespace {

// A key of a map stored as a dict or as a dict subclass (the training framework's
// attribute dict is recorded as a mapping object).
const pt::Value* lookup(const pt::Value& map, const std::string& key) {
    // Any value that is not a mapping yields nullptr instead of an error, so callers can probe the
    // root or a sub-entry without checking its kind first.
    return map.is_mapping() ? map.dict().find(key) : nullptr;
}

bool is_map(const pt::Value& v) { return v.is_mapping(); }

// A key whose value is None still counts as present here, which is why "bn" is fetched with need
// and then tested for None separately.
const pt::Value& need(const pt::Value& map, const std::string& key, const std::string& source) {
    const pt::Value* v = lookup(map, key);
    if (!v) throw ModelFileError(source + ": hyper-parameter \"" + key + "\" is missing");
    return *v;
}

// The lookup runs outside the try, so a missing key keeps need's "is missing" message. Only a
// SonarisError thrown by the getter becomes the "wrong type" error naming the key.
template <class F>
auto typed(const pt::Value& map, const std::string& key, const std::string& source, F get) {
    const pt::Value& v = need(map, key, source);
    try {
        return get(v);
    } catch (const SonarisError&) {
        throw ModelFileError(source + ": hyper-parameter \"" + key + "\" has the wrong type");
    }
}

// A float holding a whole number is accepted: 64.0 gives 64. A value such as 64.5 fails the
// round-trip comparison and throws. Values that are not floats go to integer(), which decides what
// it rejects.
std::int64_t integer_of(const pt::Value& v) {
    if (v.is_float()) {
        const double d = v.number();
        if (d != static_cast<double>(static_cast<std::int64_t>(d)))
            throw ModelFileError("not an integer");
        return static_cast<std::int64_t>(d);
    }
    return v.integer();
}

}  // namespace

// Training-only entries (lr, overlap) never fail the load, and bn and bias are optional. Every
// structural size must be present and integral.
ConvTDFParams ConvTDFParams::from_hyper_parameters(const pt::Value& hp, const std::string& source) {
    if (!is_map(hp)) throw ModelFileError(source + ": \"hyper_parameters\" is not a map");
    ConvTDFParams p;
    auto integer = [&](const char* key) { return typed(hp, key, source, integer_of); };
    auto text = [&](const char* key) {
        return typed(hp, key, source, [](const pt::Value& v) { return v.str(); });
    };
    // Missing, None and non-numeric values all give 0.0, so this lambda never throws.
    auto number_or_zero = [&](const char* key) {
        const pt::Value* v = lookup(hp, key);
        if (!v || v->is_none()) return 0.0;
        try {
            return v->number();
        } catch (const SonarisError&) {
            return 0.0;  // training values, not used at inference
        }
    };
    p.target_name = text("target_name");
    p.optimizer = text("optimizer");
    p.lr = number_or_zero("lr");
    p.overlap = number_or_zero("overlap");
    p.dim_c = integer("dim_c");
    p.dim_f = integer("dim_f");
    p.dim_t = integer("dim_t");
    p.n_fft = integer("n_fft");
    p.hop_length = integer("hop_length");
    p.num_blocks = integer("num_blocks");
    p.l = integer("l");
    p.g = integer("g");
    p.k = integer("k");
    // bn must exist but may be None. In that case p.bn keeps its default.
    const pt::Value& bn = need(hp, "bn", source);
    if (!bn.is_none()) p.bn = typed(hp, "bn", source, integer_of);
    // bias may be absent or None, which leaves its default. Otherwise any nonzero integer means
    // true.
    const pt::Value* bias = lookup(hp, "bias");
    if (bias && !bias->is_none())
        p.bias = typed(hp, "bias", source, [](const pt::Value& v) {
            return v.integer() != 0;
        });
    return p;
}

// Hyper-parameters are parsed before the tensors are extracted, so a bad configuration is reported
// even when the state dict is also malformed.
ConvTDFCheckpoint read_conv_tdf_checkpoint(const std::filesystem::path& file) {
    const std::string source = file.string();
    const pt::Value root = pt::load(file);
    if (!is_map(root)) throw ModelFileError(source + ": not a training checkpoint (no map at the top)");
    const pt::Value* hp = lookup(root, "hyper_parameters");
    if (!hp) throw ModelFileError(source + ": the checkpoint has no \"hyper_parameters\"");
    const pt::Value* state = lookup(root, "state_dict");
    if (!state) throw ModelFileError(source + ": the checkpoint has no \"state_dict\"");
    ConvTDFCheckpoint ckpt;
    ckpt.params = ConvTDFParams::from_hyper_parameters(*hp, source);
    ckpt.state_dict = pt::tensors_of(*state);
    return ckpt;
}

// The network is moved to the device before its weights are loaded. load_state_dict prepares
// tensors with the stored device_, so reversing the order would prepare them elsewhere and move
// them afterwards.
ConvTDFNet ConvTDFNet::from_checkpoint(const std::filesystem::path& file, at::Device device) {
    ConvTDFCheckpoint ckpt = read_conv_tdf_checkpoint(file);
    std::unique_ptr<ConvTDFNet> net;
    try {
        net = std::make_unique<ConvTDFNet>(ckpt.params);
    } catch (SonarisError& e) {
        e.add_context("building the network of " + file.string());
        throw;
    }
    net->to(device);
    net->load_state_dict(ckpt.state_dict, file.string());
    return std::move(*net);
}

// If the file has a "state_dict" entry its tensors are searched, otherwise the root's are. Either
// named tensor being absent gives nullopt instead of an error.
std::optional<std::pair<std::int64_t, std::int64_t>> cascaded_net_widths(const std::filesystem::path& file) {
    const pt::Value root = pt::load(file);
    const pt::Value* state = is_map(root) ? lookup(root, "state_dict") : nullptr;
    // the first stage's low band: its first convolution has nout/2 outputs, its LSTM a
    // hidden width of nout_lstm/2 per direction
    at::Tensor enc, hh;
    for (const auto& [name, t] : pt::tensors_of(state ? *state : root)) {
        if (name == "stg1_low_band_net.0.enc1.conv.0.weight") enc = t;
        else if (name == "stg1_low_band_net.0.lstm_dec2.lstm.weight_hh_l0") hh = t;
    }
    if (!enc.defined() || !hh.defined()) return std::nullopt;
    if (enc.dim() != 4 || hh.dim() != 2 || enc.size(0) < 1 || hh.size(1) < 1)
        throw ModelFileError(file.string() + ": the band-split network's first layers have unexpected shapes");
    // Example: an encoder weight of shape [16, 2, 3, 3] and a recurrent weight of shape [128, 32]
    // give {32, 64}, doubling the halves described above.
    return std::pair<std::int64_t, std::int64_t>{2 * enc.size(0), 2 * hh.size(1)};
}

// This accepts both a training checkpoint holding "state_dict" and a file that is itself the plain
// tensor dict.
void WeightSet::load(const std::filesystem::path& file) {
    const pt::Value root = pt::load(file);
    const pt::Value* state = is_map(root) ? lookup(root, "state_dict") : nullptr;
    load_state_dict(pt::tensors_of(state ? *state : root), file.string());
}

}  // namespace snx::nets
