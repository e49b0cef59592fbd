// Demucs runtime: model files and the apply arithmetic (see demucs_runtime.h).
#include "separate/demucs_runtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include "core/errors.h"
#include "core/stop_token.h"
#include "formats/torch_container.h"
#include "separate/overlap_add.h"

namespace fs = std::filesystem;

namespace snx::demucs {

using nets::DemucsKind;
using nets::DemucsNet;
using nets::DemucsSegment;

// Forwards the device move to each network the model holds; a model built by single() holds
// exactly one.
void DemucsModel::to(at::Device device) {
    for (auto& m : models) m->to(device);
}

namespace {

// The largest weight a bag may give one network's source.
constexpr double kMaxBagWeight = 1000.0;

// Error messages name a file by its full path string, so each ModelFileError below begins with
// that path.
std::string name_of(const fs::path& file) { return file.string(); }

// Looks up a required key of a package mapping and throws instead of returning null, so several
// field() calls can be chained inside one argument list.
const pt::Value& field(const pt::Dict& d, const std::string& key, const std::string& source) {
    const pt::Value* v = d.find(key);
    if (!v) throw ModelFileError(source + ": the model file has no \"" + key + "\" entry");
    return *v;
}

// Refuses a state that is not a mapping, and a state holding any of the three quantization keys,
// before any network is built; only the presence of a key is checked, never its value.
void refuse_quantized(const pt::Value& state, const std::string& source) {
    if (!state.is_mapping()) throw ModelFileError(source + ": the model's state is " + state.type_name());
    const pt::Dict& d = state.dict();
    if (d.find("__quantized") || d.find("compressed") || d.find("quantized"))
        throw ModelFileError(source +
                             ": the weights are stored quantized (DiffQ); this runtime reads only plain weights. "
                             "Download the model's non-quantized release instead.");
}

// Builds the network a package (class, args, kwargs, state) describes and loads it.
std::unique_ptr<DemucsNet> build(const pt::Value& klass, const pt::Value& args, const pt::Value& kwargs,
                                 const pt::Value& state, const std::string& source) {
    // The class must be a global reference, because its module and name choose the network that
    // create() builds from args and kwargs.
    if (!klass.is_global()) throw ModelFileError(source + ": the model class is " + klass.type_name());
    refuse_quantized(state, source);
    const pt::Global& g = klass.global();
    std::unique_ptr<DemucsNet> net = DemucsNet::create(g.module, g.name, args, kwargs, source);
    // tensors_of flattens the state into name/tensor pairs; the pairs are a copy the renaming
    // below may edit in place.
    auto tensors = pt::tensors_of(state);
    // Renaming applies only to the demucs.demucs module. Example: "encoder.4.2.weight" becomes
    // "encoder.4.3.weight" unless the file already holds that name; "encoder.4.2.conv.weight" is
    // left alone because the rest after ".2." must be exactly "weight" or "bias".
    if (g.module == "demucs.demucs") {
        // Files from before the encoder and decoder had a norm slot keep their 1x1 and
        // context convolutions at position 2 instead of 3 (the package renames them).
        std::set<std::string> names;
        // The set holds the original names only, so a renamed entry never replaces one the file
        // already stores under the new name.
        for (const auto& t : tensors) names.insert(t.first);
        for (auto& [name, t] : tensors) {
            for (const char* part : {"encoder.", "decoder."}) {
                if (name.rfind(part, 0) != 0) continue;
                const auto dot = name.find('.', std::strlen(part));
                if (dot == std::string::npos || name.compare(dot, 3, ".2.") != 0) continue;
                const std::string rest = name.substr(dot + 3);
                if (rest != "weight" && rest != "bias") continue;
                const std::string renamed = name.substr(0, dot) + ".3." + rest;
                if (!names.count(renamed)) name = renamed;
            }
        }
    }
    // The strict load reports missing, surplus and mis-shaped names with `source`, so a wrong
    // renaming surfaces here.
    net->load_state_dict(tensors, source);
    return net;
}

// Wraps one network as a one-member model with a weight of 1.0 per source, keeping models and
// weights index-aligned as the apply code expects.
DemucsModel single(std::unique_ptr<DemucsNet> net) {
    DemucsModel m;
    m.weights.push_back(std::vector<double>(net->sources().size(), 1.0));
    m.models.push_back(std::move(net));
    return m;
}

// A package is a mapping with klass, args, kwargs and state; build() does the rest.
std::unique_ptr<DemucsNet> load_package(const fs::path& file) {
    const std::string source = name_of(file);
    const pt::Value root = pt::load(file);
    if (!root.is_mapping()) throw ModelFileError(source + ": not a Demucs model package (" + root.type_name() + ")");
    const pt::Dict& d = root.dict();
    return build(field(d, "klass", source), field(d, "args", source), field(d, "kwargs", source),
                 field(d, "state", source), source);
}

// Hashes the whole file in 1 MiB reads and returns the first `chars` lowercase hex digits of its
// SHA-256. The digest has 32 bytes, hence 64 digits, so a longer `chars` gives all 64.
std::string sha256_prefix(const fs::path& file, std::size_t chars) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw FileMissingError("cannot read " + file.string());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    // The last, short read sets the stream's fail state, but gcount() still reports its bytes, so
    // the tail is hashed before the loop ends.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md.data(), &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high nibble first.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out.substr(0, chars);
}

// A single-model file of a repository and the checksum prefix taken from its name, empty when the
// name has none.
struct RepoEntry {
    fs::path file;
    std::string checksum;
};

// Loads the model file of a signature. The checksum is verified only when the file name carried
// one, by comparing as many leading hex digits of the file's hash as the checksum has.
std::unique_ptr<DemucsNet> load_signature(const std::map<std::string, RepoEntry>& files, const std::string& sig,
                                          const fs::path& repo) {
    const auto it = files.find(sig);
    if (it == files.end())
        throw ModelFileError("Could not find pre-trained model with signature " + sig + " in " + repo.string());
    const RepoEntry& e = it->second;
    if (!e.checksum.empty()) {
        const std::string actual = sha256_prefix(e.file, e.checksum.size());
        if (actual != e.checksum)
            throw ModelFileError("Invalid checksum for file " + e.file.string() + ", expected " + e.checksum +
                                 " but got " + actual);
    }
    return load_package(e.file);
}

}  // namespace

// A 1.x file is a tuple or list of exactly four values: class, args, kwargs and state. Anything
// else throws before a network is built.
DemucsModel load_demucs_v1(const fs::path& file) {
    const std::string source = name_of(file);
    const pt::Value root = pt::load(file);
    const std::vector<pt::Value>* items = nullptr;
    if (root.is_tuple()) items = &root.tuple().items;
    else if (root.is_list()) items = &root.list();
    if (!items || items->size() != 4)
        throw ModelFileError(source + ": not a Demucs v1 model (expected class, args, kwargs and state)");
    return single(build((*items)[0], (*items)[1], (*items)[2], (*items)[3], source));
}

// A 2.x file is either a full package (a mapping with "klass") or a bare state dict.
DemucsModel load_demucs_v2(const fs::path& file, const std::vector<std::string>& sources) {
    const std::string source = name_of(file);
    const pt::Value root = pt::load(file);
    if (!root.is_mapping()) throw ModelFileError(source + ": not a Demucs v2 model (" + root.type_name() + ")");
    const pt::Dict& d = root.dict();
    if (d.find("klass"))
        return single(build(field(d, "klass", source), field(d, "args", source), field(d, "kwargs", source),
                            field(d, "state", source), source));
    // A bare state dict: the default 2.x network for the given sources, as wide as stored.
    refuse_quantized(root, source);
    const auto tensors = pt::tensors_of(root);
    // A non-null result from tasnet_for_state is loaded and returned; otherwise the state is
    // treated as a wave network whose sizes are read from its tensor names.
    if (std::unique_ptr<DemucsNet> tasnet = DemucsNet::tasnet_for_state(tensors, sources, source)) {
        tasnet->load_state_dict(tensors, source);
        return single(std::move(tasnet));
    }
    // channels is the first dimension of encoder.0.0.weight, and depth is one more than the
    // highest encoder index. Example: names from encoder.0.* to encoder.5.* give depth 6, since
    // stoll reads the leading "5" of "5.0.weight".
    std::int64_t channels = 0, depth = 0;
    for (const auto& [name, t] : tensors) {
        if (name == "encoder.0.0.weight") channels = t.size(0);
        if (name.rfind("encoder.", 0) == 0) depth = std::max<std::int64_t>(depth, std::stoll(name.substr(8)) + 1);
    }
    if (channels == 0) throw ModelFileError(source + ": not a Demucs v2 state (no encoder.0.0.weight)");
    // Builds args as a tuple holding the list of sources, and kwargs with channels and depth, in
    // the same value shapes a package carries, then creates the demucs.model Demucs network from
    // them.
    auto list = std::make_shared<pt::List>();
    for (const std::string& s : sources) list->push_back(pt::Value{s});
    auto kw = std::make_shared<pt::Dict>();
    kw->items.emplace_back(pt::Value{std::string("channels")}, pt::Value{channels});
    kw->items.emplace_back(pt::Value{std::string("depth")}, pt::Value{depth});
    auto args = std::make_shared<pt::Tuple>();
    args->items.push_back(pt::Value{list});
    std::unique_ptr<DemucsNet> net =
        DemucsNet::create("demucs.model", "Demucs", pt::Value{args}, pt::Value{kw}, source);
    net->load_state_dict(tensors, source);
    return single(std::move(net));
}

// Resolves a name in a repository folder: first as a single model's signature, then as a bag file.
DemucsModel load_demucs_repo(const std::string& name, const fs::path& repo) {
    std::error_code ec;
    // Without the repository folder the model is as missing as a name the folder lacks, and
    // is reported the same way (the error reporter turns this text into its missing-model
    // message).
    if (!fs::is_directory(repo, ec)) throw ModelFileError(name + " " + kNotAModelOrBag);
    std::map<std::string, RepoEntry> files;
    std::map<std::string, fs::path> bags;
    // Only the folder's top level is scanned. .th files are single models keyed by signature;
    // .yaml files are bags keyed by their stem.
    for (const auto& entry : fs::directory_iterator(repo)) {
        const fs::path& p = entry.path();
        const std::string stem = p.stem().string();
        if (p.extension() == ".th") {
            RepoEntry e{p, ""};
            std::string sig = stem;
            // The stem splits at its first dash: "abc-1234" gives signature "abc" and checksum
            // "1234". A stem without a dash is all signature, and its file is never checksummed.
            if (const auto dash = stem.find('-'); dash != std::string::npos) {
                sig = stem.substr(0, dash);
                e.checksum = stem.substr(dash + 1);
            }
            // Two files with one signature (e.g. "abc.th" and "abc-1234.th") fail every lookup in
            // the folder, not only a lookup of that signature, since the scan finishes before the
            // name is used.
            if (files.count(sig))
                throw ModelFileError("Duplicate pre-trained model exist for signature " + sig +
                                     ". Please delete all but one.");
            files[sig] = e;
        } else if (p.extension() == ".yaml") {
            bags[stem] = p;
        }
    }
    // A signature wins over a bag of the same name.
    if (files.count(name)) return single(load_signature(files, name, repo));
    const auto bag = bags.find(name);
    if (bag == bags.end()) throw ModelFileError(name + " " + kNotAModelOrBag);

    const std::string source = bag->second.string();
    // A YAML syntax error becomes a ConfigError naming the bag file.
    YAML::Node doc;
    try {
        doc = YAML::LoadFile(source);
    } catch (const YAML::Exception& e) {
        throw ConfigError(source + ": " + e.what());
    }
    DemucsModel m;
    m.is_bag = true;
    try {
        // models must be a non-empty sequence of signatures; each is loaded through
        // load_signature, with its checksum checked.
        if (!doc["models"] || !doc["models"].IsSequence() || doc["models"].size() == 0)
            throw ConfigError(source + ": no list of models");
        for (const auto& sig : doc["models"]) m.models.push_back(load_signature(files, sig.as<std::string>(), repo));
        // The source count comes from the first model; all models are compared further below.
        const std::size_t n_src = m.models.front()->sources().size();
        // When given, weights must hold one row per model and one weight per source, each from 0
        // to kMaxBagWeight. The negated comparison also rejects NaN, which fails both bounds.
        if (doc["weights"] && !doc["weights"].IsNull()) {
            if (doc["weights"].size() != m.models.size())
                throw ConfigError(source + ": " + std::to_string(doc["weights"].size()) + " weight lists for " +
                                  std::to_string(m.models.size()) + " models");
            for (const auto& row : doc["weights"]) {
                std::vector<double> w;
                for (const auto& x : row) w.push_back(x.as<double>());
                if (w.size() != n_src) throw ConfigError(source + ": a weight list does not give one weight per source");
                // the stems are weighted sums divided by the weights' total: a negative, huge or
                // all-zero weight gives clipped, silent or undefined stems
                for (const double x : w)
                    if (!(x >= 0.0 && x <= kMaxBagWeight))
                        throw ConfigError(source + ": the bag weight " + std::to_string(x) +
                                          " is refused; a weight is a number from 0 to " +
                                          std::to_string(static_cast<int>(kMaxBagWeight)));
                m.weights.push_back(std::move(w));
            }
            // Sums each source's column. Example: rows {1, 0} and {0, 0} give source 2 a total of
            // 0, so the bag is refused with "source 2".
            for (std::size_t k = 0; k < n_src; ++k) {
                double total = 0.0;
                for (const auto& row : m.weights) total += row[k];
                if (!(total > 0.0))
                    throw ConfigError(source + ": every weight of source " + std::to_string(k + 1) +
                                      " is 0, so that source would be silent");
            }
        } else {
            // Without weights, every model weighs 1 for every source, so the stems become a plain
            // average.
            m.weights.assign(m.models.size(), std::vector<double>(n_src, 1.0));
        }
        const auto& first = *m.models.front();
        // All models must match the first on sources, sample rate and channels, since their
        // outputs are summed per source.
        for (const auto& other : m.models) {
            if (other->sources() != first.sources() || other->samplerate() != first.samplerate() ||
                other->audio_channels() != first.audio_channels())
                throw ModelFileError(source + ": the bag's models disagree on sources, sample rate or channels");
        }
        // A bag segment only lengthens the segment of non-Transformer models. Example: 10 raises a
        // model at 7.8 s to 10 s, while a model at 11 s keeps 11 s.
        if (doc["segment"] && !doc["segment"].IsNull()) {
            const double seg = doc["segment"].as<double>();
            for (auto& other : m.models)
                if (other->kind() != DemucsKind::Transformer && seg > other->segment().seconds)
                    other->set_segment(DemucsSegment::of_seconds(seg));
        }
    } catch (const YAML::Exception& e) {
        // YAML conversion errors, such as a non-numeric weight in as<double>(), also become
        // ConfigErrors naming the bag.
        throw ConfigError(source + ": " + e.what());
    }
    return m;
}

// Loads a package file as a one-network model.
DemucsModel load_demucs_package(const fs::path& file) { return single(load_package(file)); }

// Order of tests: .yaml is "v4" without reading the file; a tuple or list is "v1"; a mapping
// without a global klass is a bare "v2" state; otherwise klass's module decides, and any other
// module gives "v2".
std::string demucs_file_version(const fs::path& file) {
    if (file.extension() == ".yaml") return "v4";
    const pt::Value root = pt::load(file);
    if (root.is_tuple() || root.is_list()) return "v1";
    if (!root.is_mapping()) throw ModelFileError(file.string() + ": not a Demucs model (" + root.type_name() + ")");
    const pt::Value* klass = root.dict().find("klass");
    if (!klass || !klass->is_global()) return "v2";  // a bare 2.x state
    const std::string& module = klass->global().module;
    if (module == "demucs.htdemucs") return "v4";
    if (module == "demucs.hdemucs" || module == "demucs.demucs") return "v3";
    return "v2";
}

// "Default" or an empty string keeps the segments stored in the files.
void demucs_segments(const std::string& segment, DemucsModel& model) {
    if (segment == "Default" || segment.empty()) return;
    double seconds = 0;
    try {
        std::size_t used = 0;
        seconds = std::stod(segment, &used);
        // The whole string must parse: "7.5s" stops at "s", so used is shorter than the string and
        // the input is refused.
        if (used != segment.size()) throw std::invalid_argument(segment);
    } catch (const std::exception&) {
        throw InvalidInputError("Demucs segment \"" + segment + "\" is not a number of seconds");
    }
    if (!(seconds > 0)) throw InvalidInputError("Demucs segment \"" + segment + "\" is not positive");
    // Whole seconds only: 7.9 becomes 7.
    seconds = std::floor(seconds);
    for (auto& m : model.models) {
        // The 1.x and 2.x files are applied with the segment they were saved with.
        const DemucsKind k = m->kind();
        if (k == DemucsKind::WaveV1 || k == DemucsKind::WaveV2 || k == DemucsKind::TasNetV1 ||
            k == DemucsKind::TasNetV2)
            continue;
        // A Transformer network's segment can only be shortened; every other 3.x+ network takes
        // the requested value, whether longer or shorter.
        if (k == DemucsKind::Transformer && seconds > m->segment().seconds) continue;
        m->set_segment(DemucsSegment::of_seconds(seconds));
    }
}

namespace {

// Draws shift offsets: replayed, or uniform from the run's generator.
class Offsets {
public:
    // Seeding with a.seed makes a run's random offsets repeat for the same seed; a replay callback
    // in a.offset replaces the generator entirely.
    explicit Offsets(const DemucsApply& a) : a_(a), rng_(a.seed) {}
    std::int64_t next(std::int64_t max_shift) {
        // A replayed offset is clamped to 0..max_shift; a random one is uniform over that range,
        // both ends included.
        if (a_.offset) return std::clamp<std::int64_t>(a_.offset(max_shift), 0, max_shift);
        return std::uniform_int_distribution<std::int64_t>(0, max_shift)(rng_);
    }
    // `count` distinct offsets in 0 .. max_shift - 1 (the 1.x draw).
    std::vector<std::int64_t> distinct(int count, std::int64_t max_shift) {
        std::vector<std::int64_t> out;
        std::set<std::int64_t> seen;
        // Without replay, the loop stops at `count` distinct values or once every value below
        // max_shift has been seen. Example: count 10 with max_shift 4 gives 4 offsets. With
        // replay, repeats are kept, so it stops at `count`.
        while (static_cast<int>(out.size()) < count && static_cast<std::int64_t>(seen.size()) < max_shift) {
            const std::int64_t v = a_.offset ? a_.offset(max_shift - 1)
                                             : std::uniform_int_distribution<std::int64_t>(0, max_shift - 1)(rng_);
            if (seen.insert(v).second || a_.offset) out.push_back(v);
        }
        return out;
    }

private:
    const DemucsApply& a_;
    std::mt19937_64 rng_;
};

// Offsets drawn for the chunks of one network, handed out in chunk order.
class DrawnOffsets {
public:
    // The queue is filled before the run, and next() consumes one entry per chunk. head_ never
    // rewinds, so a group's model that uses it can run over its chunks only once.
    void push(std::vector<std::int64_t> v) { queue_.push_back(std::move(v)); }
    std::vector<std::int64_t> next() {
        if (head_ >= queue_.size()) throw InvalidInputError("Demucs: more chunks ran than offsets were drawn");
        return std::move(queue_[head_++]);
    }

private:
    std::vector<std::vector<std::int64_t>> queue_;
    std::size_t head_ = 0;
};

// Segment, hop and window of the split modes of the 2.x+ apply.
void segment_params(const DemucsNet& net, const DemucsApply& a, OverlapAddParams& p) {
    // Chunks are one segment long; the hop is the non-overlapping part, truncated. Example: a
    // 441000-sample segment with overlap 0.25 gives a hop of 330750. An overlap of 1 gives hop 0
    // and is refused.
    const std::int64_t segment = net.segment().samples(net.samplerate());
    if (segment <= 0) throw InvalidInputError("Demucs: the model's segment is not positive");
    const auto hop = static_cast<std::int64_t>((1.0 - a.overlap) * static_cast<double>(segment));
    if (hop < 1) throw InvalidInputError("Demucs: overlap " + std::to_string(a.overlap) + " leaves no step between segments");
    p.chunk_frames = segment;
    p.hop_frames = hop;
    p.window = WindowKind::Triangular;
    p.transition_power = a.transition_power;
}

// The stop test of a run, for the passes of one chunk: with many shifts a chunk takes long.
std::function<void()> pass_stop(const DemucsApply& a) {
    // Stops at a.stop when the run gives one, else at the process-wide stop_point(); it is called
    // before each shift pass inside a chunk.
    if (a.stop) return a.stop;
    return [] { stop_point(); };
}

// One network over the mix (the 3.x / 4.x apply): shift passes around the segment loop.
PassGroup hybrid_group(const DemucsNet& net, std::int64_t length, const DemucsApply& a, Offsets& offsets) {
    // The largest shift is half a second of samples, e.g. 22050 at 44100 Hz. Each pass shifts by
    // max_shift minus a drawn offset, so shifts also fall in 0..max_shift.
    const std::int64_t max_shift = net.samplerate() / 2;
    PassGroup g;
    if (a.shifts > 0) {
        for (int i = 0; i < a.shifts; ++i) g.passes.push_back({max_shift - offsets.next(max_shift), 0});
    } else {
        // Without shifts, one pass with default values.
        g.passes.push_back({});
    }
    OverlapAddParams& p = g.params;
    if (a.split) {
        segment_params(net, a, p);
    } else {
        // The whole (shifted) mix as one chunk.
        p.chunk_frames = length + (a.shifts > 0 ? max_shift : 0);
        p.hop_frames = p.chunk_frames;
        p.window = WindowKind::Rectangular;
    }
    // The lambdas keep a raw pointer to the network, so a PassGroup must not outlive its model.
    const DemucsNet* n = &net;
    p.context = [n](std::int64_t inside) { return n->valid_length(inside); };
    const at::Device device = net.device();
    g.model = [n, device](const at::Tensor& chunk) { return n->forward(chunk.to(device)); };
    return g;
}

// The 2.x apply: segments first, each fed its valid length (and shifted on its own).
PassGroup v2_group(const DemucsNet& net, std::int64_t length, const DemucsApply& a, Offsets& offsets) {
    const std::int64_t max_shift = net.samplerate() / 2;
    const DemucsNet* n = &net;
    const at::Device device = net.device();
    auto run = [n, device](const at::Tensor& window) {  // 1 x C x V -> 1 x S x C x V'
        return n->forward(window.to(device));
    };
    PassGroup g;
    g.passes.push_back({});
    OverlapAddParams& p = g.params;
    if (a.split) {
        segment_params(net, a, p);
    } else {
        p.chunk_frames = std::max<std::int64_t>(length, 1);
        p.hop_frames = p.chunk_frames;
        p.window = WindowKind::Rectangular;
    }
    if (a.shifts > 0) {
        // The chunk comes with max_shift frames of the mix each side; every pass reads
        // a shifted window of it (zeros beyond it), centred on its valid length.
        p.context = [max_shift](std::int64_t inside) { return inside + 2 * max_shift; };
        auto drawn = std::make_shared<DrawnOffsets>();
        // One vector of a.shifts offsets is drawn per chunk, in chunk order, before any forward
        // pass runs, so the draws do not depend on how long the passes take.
        const std::int64_t chunks = overlap_add_plan(p, length).chunks;
        for (std::int64_t k = 0; k < chunks; ++k) {
            std::vector<std::int64_t> v;
            for (int s = 0; s < a.shifts; ++s) v.push_back(offsets.next(max_shift));
            drawn->push(std::move(v));
        }
        g.model = [n, run, drawn, max_shift, stop = pass_stop(a)](const at::Tensor& wide) {
            // wide holds inside + 2*max_shift frames. Example: inside 1000, max_shift 100, offset
            // 30 gives len 1070; if valid is 1080, start is 25 and the window spans 25..1105,
            // fully inside. The output's centre 1070 frames, cut from 70 = max_shift - offset,
            // line up with wide's frames 100..1100.
            const std::int64_t total = wide.size(-1);
            const std::int64_t inside = total - 2 * max_shift;
            const std::vector<std::int64_t> offs = drawn->next();
            at::Tensor out;
            for (const std::int64_t offset : offs) {
                stop();
                const std::int64_t len = inside + max_shift - offset;
                const std::int64_t valid = n->valid_length(len);
                const std::int64_t start = offset - (valid - len) / 2;
                const std::int64_t a0 = std::max<std::int64_t>(start, 0), a1 = std::min(start + valid, total);
                // The parts of the window that fall outside wide are filled with zeros.
                at::Tensor in = at::constant_pad_nd(wide.narrow(-1, a0, a1 - a0), {a0 - start, start + valid - a1});
                at::Tensor y = run(in).to(at::kCPU);
                y = y.narrow(-1, (y.size(-1) - len) / 2, len).narrow(-1, max_shift - offset, inside);
                // The passes are summed and then divided by their count, giving their mean.
                out = out.defined() ? out.add_(y) : y.clone();
            }
            return out.div_(static_cast<double>(offs.size()));
        };
    } else {
        // Without shifts, each chunk gets the context its valid length needs.
        p.context = [n](std::int64_t inside) { return n->valid_length(inside); };
        g.model = run;
    }
    return g;
}

// The 1.x apply: 10-second pieces without overlap, each zero-padded to its valid length.
PassGroup v1_group(const DemucsNet& net, std::int64_t length, const DemucsApply& a, Offsets& offsets) {
    const std::int64_t max_shift = net.samplerate() / 2;
    const DemucsNet* n = &net;
    const at::Device device = net.device();
    // Pads a piece symmetrically to its valid length, with the odd frame on the right (delta 5
    // gives 2 left, 3 right), then keeps the output's centre len frames.
    auto padded_run = [n, device](const at::Tensor& x) {  // 1 x C x k -> 1 x S x C x k
        const std::int64_t len = x.size(-1);
        const std::int64_t valid = n->valid_length(len);
        const std::int64_t delta = valid - len;
        at::Tensor y = n->forward(at::constant_pad_nd(x, {delta / 2, delta - delta / 2}).to(device)).to(at::kCPU);
        return y.narrow(-1, (y.size(-1) - len) / 2, len);
    };
    PassGroup g;
    g.passes.push_back({});
    OverlapAddParams& p = g.params;
    // With split, pieces are 10 s long and do not overlap; without it, one piece covers the mix,
    // at least one frame long.
    p.chunk_frames = a.split ? net.samplerate() * 10 : std::max<std::int64_t>(length, 1);
    p.hop_frames = p.chunk_frames;
    // No extra mix around a piece: its context is the piece itself.
    p.context = [](std::int64_t inside) { return inside; };
    g.model = padded_run;
    if (a.shifts > 0) {
        auto drawn = std::make_shared<DrawnOffsets>();
        const std::int64_t chunks = overlap_add_plan(p, length).chunks;
        for (std::int64_t k = 0; k < chunks; ++k) drawn->push(offsets.distinct(a.shifts, max_shift));
        g.model = [padded_run, drawn, max_shift, stop = pass_stop(a)](const at::Tensor& x) {
            const std::int64_t len = x.size(-1);
            // Unlike 2.x, the sides are zeros, not mix. Example: len 441000, max_shift 22050,
            // offset 100: the window starts at x index -21950, and cutting at 21950 returns output
            // aligned with x index 0.
            const at::Tensor padded = at::constant_pad_nd(x, {max_shift, max_shift});
            const std::vector<std::int64_t> offs = drawn->next();
            at::Tensor out;
            for (const std::int64_t offset : offs) {
                stop();
                at::Tensor y = padded_run(padded.narrow(-1, offset, len + max_shift));
                y = y.narrow(-1, max_shift - offset, len);
                out = out.defined() ? out.add_(y) : y.clone();
            }
            // The mean is taken over the distinct offsets actually drawn, which may be fewer than
            // a.shifts.
            return out.div_(static_cast<double>(offs.size()));
        };
    }
    return g;
}

void check_apply(const DemucsModel& model, const DemucsApply& a) {
    if (model.models.empty()) throw InvalidInputError("Demucs: no model to apply");
    if (a.transition_power < 1) throw InvalidInputError("Demucs: transition power below 1");
}

}  // namespace

std::vector<PassGroup> demucs_pass_groups(const DemucsModel& model, std::int64_t length, const DemucsApply& a) {
    check_apply(model, a);
    Offsets offsets(a);
    std::vector<PassGroup> groups;
    for (std::size_t i = 0; i < model.models.size(); ++i) {
        const DemucsNet& net = *model.models[i];
        switch (net.kind()) {
        case DemucsKind::WaveV1:
        case DemucsKind::TasNetV1: groups.push_back(v1_group(net, length, a, offsets)); break;
        case DemucsKind::WaveV2:
        case DemucsKind::TasNetV2: groups.push_back(v2_group(net, length, a, offsets)); break;
        default: groups.push_back(hybrid_group(net, length, a, offsets)); break;
        }
        groups.back().weights = model.weights[i];
    }
    return groups;
}

at::Tensor apply_demucs(const DemucsModel& model, const at::Tensor& mix_in, const DemucsApply& a) {
    check_apply(model, a);
    // The mix must be channels × samples on the CPU as float, with exactly the model's channel
    // count.
    const at::Tensor mix = mix_in.to(at::kCPU, at::kFloat).contiguous();
    if (mix.dim() != 2 || mix.size(0) != model.audio_channels())
        throw InvalidInputError("Demucs: the model takes " + std::to_string(model.audio_channels()) +
                                " channels, the mix has " + (mix.dim() == 2 ? std::to_string(mix.size(0)) : "no channel axis"));
    // Inference mode covers both building the groups and every forward pass.
    c10::InferenceMode guard;
    const std::vector<PassGroup> groups = demucs_pass_groups(model, mix.size(-1), a);
    const double n = static_cast<double>(groups.size());
    at::Tensor estimates;
    std::vector<double> totals(model.sources().size(), 0.0);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const PassGroup& g = groups[i];
        // Progress of this network within the whole application.
        const double base = static_cast<double>(i) / n, width = 1.0 / n;
        OverlapAddHooks hooks;
        hooks.stop = a.stop;
        if (a.progress)
            hooks.progress = [&](std::int64_t done, std::int64_t total) {
                a.progress(base + width * static_cast<double>(done - 1) / static_cast<double>(total));
            };
        at::Tensor out = overlap_add_shifted(mix, g.params, g.passes, g.model, hooks);
        // A single group's output is returned as is; its weights are not applied.
        if (groups.size() == 1) {
            estimates = std::move(out);
            break;
        }
        // The bag's weighting; overlap_add_stream's pass groups do the same arithmetic.
        for (std::size_t k = 0; k < g.weights.size(); ++k) {
            out[static_cast<std::int64_t>(k)].mul_(g.weights[k]);
            totals[k] += g.weights[k];
        }
        if (estimates.defined()) estimates.add_(out);
        else estimates = std::move(out);
    }
    if (groups.size() > 1)
        for (std::size_t k = 0; k < totals.size(); ++k)
            if (totals[k] != 0.0) estimates[static_cast<std::int64_t>(k)].div_(totals[k]);
    if (a.progress) a.progress(1.0);
    return estimates;
}

// The streamed apply needs split mode. demucs_pass_groups runs check_apply, and overlap_add_stream
// applies the bag weighting itself.
void apply_demucs_stream(const DemucsModel& model, std::int64_t length, const InputReader& read,
                         const DemucsApply& a, const RegionSink& sink) {
    if (!a.split) throw InvalidInputError("Demucs: a streamed application needs split mode");
    const std::vector<PassGroup> groups = demucs_pass_groups(model, length, a);
    OverlapAddHooks hooks;
    hooks.stop = a.stop;
    if (a.progress)
        hooks.progress = [&](std::int64_t done, std::int64_t total) {
            // Progress spans all groups together, without a base per network, and ends with a
            // final 1.0.
            a.progress(static_cast<double>(done - 1) / static_cast<double>(total));
        };
    overlap_add_stream(model.audio_channels(), length, read, groups, sink, hooks);
    if (a.progress) a.progress(1.0);
}

}  // namespace snx::demucs
