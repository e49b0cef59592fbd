/*
 * Reads the geometry an MDX-Net model file was trained with, choosing the reader by file
 * extension. A training checkpoint yields its stored hyper-parameters and target stem; an ONNX
 * model yields the fixed sizes of its spectrogram input. Each reader fills only the fields it
 * finds and leaves the rest unset, naming its own origin in `source`.
 */
#include "nets/model_geometry.h"

#include <cctype>
#include <set>

#include "core/errors.h"
#include "nets/conv_tdf.h"
#include "nets/onnx_model_file.h"

namespace snx::nets {

namespace fs = std::filesystem;

std::string stem_of_target_name(const std::string& target_name) {
    std::string lower;
    // Characters go through unsigned char, because std::tolower on a negative char is undefined.
    for (const char c : target_name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty()) return {};
    // The three spellings of the accompaniment share one menu name; any other name keeps its
    // letters with the first capitalised, e.g. "bass" gives "Bass".
    if (lower == "instrum" || lower == "instrumental" || lower == "accompaniment") return "Instrumental";
    lower[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(lower[0])));
    return lower;
}

namespace {

MdxFileGeometry from_checkpoint(const fs::path& model) {
    const ConvTDFCheckpoint ckpt = read_conv_tdf_checkpoint(model);
    MdxFileGeometry g;
    g.source = "the checkpoint's hyper-parameters";
    // Zero or negative hyper-parameters count as absent, so the field stays unset.
    if (ckpt.params.n_fft > 0) g.n_fft = ckpt.params.n_fft;
    if (ckpt.params.dim_f > 0) g.dim_f = ckpt.params.dim_f;
    if (ckpt.params.dim_t > 0) g.dim_t = ckpt.params.dim_t;
    const std::string stem = stem_of_target_name(ckpt.params.target_name);
    if (!stem.empty()) g.primary_stem = stem;
    if (!ckpt.params.target_name.empty()) g.target_name = ckpt.params.target_name;
    return g;
}

MdxFileGeometry from_onnx(const fs::path& model) {
    onnx::detail::pb::ModelProto proto;
    try {
        onnx::detail::read_model(model, proto);
    } catch (const ModelFileError& e) {
        // Adds the model path to the reader's message.
        throw ModelFileError(model.string() + ": " + e.what());
    }
    const auto& graph = proto.graph();
    // Older exports list the weights among the inputs: the spectrogram input is the first
    // one that no initializer fills.
    std::set<std::string> weights;
    for (const auto& init : graph.initializer()) weights.insert(init.name());
    MdxFileGeometry g;
    g.source = "the ONNX input shape";
    for (const auto& input : graph.input()) {
        if (weights.count(input.name())) continue;
        // Only the first input that is not a weight is examined. When its shape is not recorded,
        // no size is filled in.
        if (!input.type().has_tensor_type() || !input.type().tensor_type().has_shape()) break;
        const auto& shape = input.type().tensor_type().shape();
        // batch x (2 channels x real/imaginary) x dim_f x dim_t
        if (shape.dim_size() != 4) break;
        auto fixed = [&](int i) -> std::optional<std::int64_t> {
            const auto& d = shape.dim(i);
            // Symbolic or zero dimensions give no value, so a free frame axis leaves dim_t unset.
            if (d.has_dim_value() && d.dim_value() > 0) return d.dim_value();
            return std::nullopt;
        };
        g.dim_f = fixed(2);
        g.dim_t = fixed(3);
        break;
    }
    return g;
}

}  // namespace

MdxFileGeometry read_mdx_file_geometry(const fs::path& model) {
    return model.extension() == ".ckpt" ? from_checkpoint(model) : from_onnx(model);
}

}  // namespace snx::nets
