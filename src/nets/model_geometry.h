#pragma once
// What an MDX-Net model file says about the geometry it was trained with, for a model that
// no table describes: an ONNX file's input shape gives the frequency rows (dim_f) and the
// frames (dim_t); a training checkpoint's hyper-parameters give the transform size, dim_f,
// dim_t and the stem it was trained on. Used to pre-fill the parameters a user is asked
// for, and by the command line when no option names them.
//
// Thread safety: reentrant. Failures: throws ModelFileError when the file cannot be read
// as an ONNX model or a checkpoint (the caller decides whether that matters).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace snx::nets {

struct MdxFileGeometry {
    std::optional<std::int64_t> n_fft;
    std::optional<std::int64_t> dim_f;
    std::optional<std::int64_t> dim_t;  // frames per chunk (a power of two in released models)
    std::optional<std::string> primary_stem;  // "Vocals", "Instrumental", ... as the menus spell it
    std::optional<std::string> target_name;   // a checkpoint's target name as stored
    // Where the values came from, for the console: "the ONNX input shape" or "the
    // checkpoint's hyper-parameters".
    std::string source;
};

// A ".ckpt" file is read as a training checkpoint, anything else as an ONNX model.
MdxFileGeometry read_mdx_file_geometry(const std::filesystem::path& model);

// A checkpoint's target name as the stem menus spell it ("vocals" -> "Vocals").
std::string stem_of_target_name(const std::string& target_name);

}  // namespace snx::nets
