// ONNX graph evaluation and the ONNX Runtime session against PyTorch reference outputs.
//
// Fixtures (tools/make_onnx_fixtures.py): small ConvTDF networks with batch and group
// normalisation and an "op zoo" network, exported by PyTorch at opsets 9-17 with the
// fixed input 1 x 4 x 32 x 16, and PyTorch's outputs at 16 and at 32 frames.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "nets/onnx_graph.h"
#include "formats/onnx_session.h"

namespace fs = std::filesystem;
using snx::onnx::OnnxGraph;
using snx::onnx::OnnxSession;

namespace {

const fs::path kDir = fs::path(SONARIS_FIXTURES) / "onnx";

nlohmann::json manifest() {
    std::ifstream f(kDir / "manifest.json");
    return nlohmann::json::parse(f);
}

at::Tensor read_f32(const std::string& name, std::vector<std::int64_t> shape) {
    std::ifstream f(kDir / name, std::ios::binary);
    at::Tensor t = at::empty(shape, at::kFloat);
    f.read(reinterpret_cast<char*>(t.data_ptr<float>()), t.numel() * 4);
    EXPECT_EQ(f.gcount(), t.numel() * 4) << name;
    return t;
}

double max_diff(const at::Tensor& a, const at::Tensor& b) {
    EXPECT_EQ(a.sizes(), b.sizes());
    return (a - b).abs().max().item<double>();
}

struct Case {
    std::string name, file, out_t, out_2t;
};

std::vector<Case> cases() {
    std::vector<Case> r;
    auto m = manifest();
    for (const auto& e : m["models"]) {
        std::string t = std::to_string(m["dim_t"].get<int>());
        std::string t2 = std::to_string(2 * m["dim_t"].get<int>());
        r.push_back({e["name"], e["file"], e["outputs"][t], e["outputs"][t2]});
    }
    return r;
}

// The ModelFileError text of loading `file`, or "" when it loads.
std::string error_of(const fs::path& file) {
    try {
        OnnxGraph g(file);
    } catch (const snx::ModelFileError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Every fixture: the converter reproduces PyTorch at the file's own frame count and at
// twice that count (baked reshape targets and slice ends recomputed); ONNX Runtime
// reproduces PyTorch at the file's count; converter and ONNX Runtime agree within 1e-4.
// float32 networks of this depth differ from PyTorch by ~1e-6; 1e-4 leaves margin for
// other summation orders while catching any wrong operator semantics (errors >> 1e-2).
TEST(OnnxGraph, MatchesPyTorchAndOnnxRuntimeAtOwnAndDoubleFrameCount) {
    auto m = manifest();
    const std::int64_t F = m["dim_f"], T = m["dim_t"];
    at::Tensor x1 = read_f32(m["inputs"][std::to_string(T)], {1, 4, F, T});
    at::Tensor x2 = read_f32(m["inputs"][std::to_string(2 * T)], {1, 4, F, 2 * T});
    auto all = cases();
    ASSERT_GE(all.size(), 8u);
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        OnnxGraph g(kDir / c.file);
        ASSERT_EQ(g.inputs().size(), 1u);
        EXPECT_EQ(g.inputs()[0].name, "input");
        EXPECT_EQ(g.inputs()[0].shape, (std::vector<std::int64_t>{1, 4, F, T}));
        at::Tensor ref1 = read_f32(c.out_t, {1, 4, F, T});
        at::Tensor ref2 = read_f32(c.out_2t, {1, 4, F, 2 * T});

        at::Tensor y1 = g.run(x1);
        EXPECT_LT(max_diff(y1, ref1), 1e-4);
        at::Tensor y2 = g.run(x2);
        EXPECT_LT(max_diff(y2, ref2), 1e-4);
        // back at the declared size after an adapted run
        EXPECT_LT(max_diff(g.run(x1), ref1), 1e-4);
        // a batch of two chunks gives each chunk's own result
        at::Tensor yb = g.run(at::cat({x2, x2.flip(-1)}, 0));
        EXPECT_LT(max_diff(yb.slice(0, 0, 1), ref2), 1e-4);

        OnnxSession s(kDir / c.file, {.threads = 2});
        EXPECT_EQ(s.provider(), "CPUExecutionProvider");
        at::Tensor o1 = s.run(x1);
        EXPECT_LT(max_diff(o1, ref1), 1e-4);
        EXPECT_LT(max_diff(o1, y1), 1e-4);
    }
}

TEST(OnnxGraph, OperatorCoverageOfTheFixtures) {
    // The fixtures were exported to exercise what the exporter emits; each must be
    // known to the evaluator and present in some fixture.
    std::set<std::string> seen;
    for (const auto& c : cases())
        for (const auto& op : OnnxGraph(kDir / c.file).operators()) seen.insert(op);
    for (const char* op : {"Conv", "ConvTranspose", "BatchNormalization", "InstanceNormalization",
                           "LayerNormalization", "Relu", "Elu", "Erf", "MatMul", "Add", "Mul", "Sub",
                           "Div", "Transpose", "Reshape", "Concat", "Slice", "Shape", "Unsqueeze",
                           "Squeeze", "Constant", "Pad", "Resize", "Upsample", "Softmax", "Clip",
                           "ReduceMean", "AveragePool", "ConstantOfShape", "Cast"})
        EXPECT_TRUE(seen.count(op)) << op;
    auto known = OnnxGraph::supported_operators();
    for (const auto& op : seen) EXPECT_TRUE(std::binary_search(known.begin(), known.end(), op)) << op;
}

TEST(OnnxGraph, ErrorsNameTheCause) {
    // Unknown operators are named with their nodes, also when a known node reads their
    // output, and before any other complaint about the graph.
    for (auto [file, message] : std::vector<std::pair<std::string, std::string>>{
             {"unknown_op.onnx", "unknown_op.onnx: unsupported operator MysteryOp (node mystery)"},
             {"unknown_ops.onnx",
              "unknown_ops.onnx: unsupported operators MysteryOp (node m1 and 1 more), "
              "com.example::FooOp (node foo)"}}) {
        SCOPED_TRACE(file);
        std::string e = error_of(kDir / file);
        EXPECT_NE(e.find(message), std::string::npos) << e;
    }
    EXPECT_THROW(OnnxGraph(kDir / "no_such_model.onnx"), snx::ModelFileError);

    // Sizes stated in the file are checked before a tensor of that size is made at load
    // time: a constant of 2^40 elements, a weight tiled 2^40 times.
    for (auto [file, message] : std::vector<std::pair<std::string, std::string>>{
             {"huge_constant.onnx", "node 'blow_up' (ConstantOfShape): would make a tensor of 1048576 x 1048576 "
                                    "elements, more than 268435456"},
             {"huge_tile.onnx", "node 'tiles' (Tile): would make a tensor of"}}) {
        SCOPED_TRACE(file);
        std::string e = error_of(kDir / file);
        EXPECT_NE(e.find(message), std::string::npos) << e;
    }

    // A truncated file and a file that is not a model at all.
    fs::path tmp = fs::path(SONARIS_TEST_TMP) / "onnx_graph";
    fs::create_directories(tmp);
    {
        std::ifstream in(kDir / "convtdf_bn_op11.onnx", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(tmp / "cut.onnx", std::ios::binary).write(bytes.data(), bytes.size() / 2);
        std::ofstream(tmp / "text.onnx") << "not a model\n";
    }
    EXPECT_THROW(OnnxGraph(tmp / "cut.onnx"), snx::ModelFileError);
    EXPECT_THROW(OnnxGraph(tmp / "text.onnx"), snx::ModelFileError);
    EXPECT_THROW(OnnxSession(tmp / "cut.onnx"), snx::ModelFileError);

    // An input whose frequency rows do not fit the weights: both back ends report the
    // model file instead of crashing.
    OnnxGraph g(kDir / "convtdf_bn_op11.onnx");
    EXPECT_THROW(g.run(at::zeros({1, 4, 24, 16})), snx::ModelFileError);
    OnnxSession s(kDir / "convtdf_bn_op11.onnx");
    EXPECT_THROW(s.run(at::zeros({1, 4, 24, 16})), snx::ModelFileError);
}

// Tensors in side files: read only from regular files inside the model's folder (after
// symbolic links are resolved), and only after the declared extent has been checked
// against the file, so that a small model cannot make the reader take memory it names.
TEST(OnnxGraph, ExternalDataIsCheckedAgainstTheSideFileBeforeReading) {
    const fs::path ext = kDir / "external";
    {
        OnnxGraph g(ext / "ext_ok.onnx");  // float32 8..23 of weights.bin
        EXPECT_TRUE(g.run(at::zeros({16})).equal(at::arange(8, 24, at::kFloat)));
    }
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"ext_past_end.onnx", "external data (3221225472 bytes at offset 0) lies past the end of "
                              "'weights.bin' (96 bytes)"},
        {"ext_offset_past.onnx", "(64 bytes at offset 64) lies past the end"},
        {"ext_length_mismatch.onnx", "length 32 does not match its shape (64 bytes)"},
        {"ext_bad_offset.onnx", "external data offset '-8' is not a byte count"},
        {"ext_parent.onnx", "'../external/weights.bin' is outside the model's folder"},
        {"ext_absolute.onnx", "'/etc/services' is outside the model's folder"},
        {"ext_missing.onnx", "external data file 'nothing.bin' cannot be opened"},
        {"ext_reused.onnx", "tensor 'w2': the tensors stored in 'weights.bin' claim more bytes than its 96"},
    };
    for (auto [file, message] : bad) {
        SCOPED_TRACE(file);
        std::string e = error_of(ext / file);
        EXPECT_NE(e.find(file), std::string::npos) << e;
        EXPECT_NE(e.find(message), std::string::npos) << e;
    }

    // Symbolic links: one leading out of the folder is refused, one within it is
    // followed, and a model reached through a linked folder reads its own side file.
    const fs::path tmp = fs::path(SONARIS_TEST_TMP) / "onnx_external_links";
    fs::remove_all(tmp);
    fs::create_directories(tmp / "out");
    fs::create_directories(tmp / "in");
    fs::copy_file(ext / "weights.bin", tmp / "secret.bin");
    fs::copy_file(ext / "ext_ok.onnx", tmp / "out" / "ext_ok.onnx");
    fs::create_symlink("../secret.bin", tmp / "out" / "weights.bin");
    std::string e = error_of(tmp / "out" / "ext_ok.onnx");
    EXPECT_NE(e.find("'weights.bin' is outside the model's folder"), std::string::npos) << e;

    fs::copy_file(ext / "ext_ok.onnx", tmp / "in" / "ext_ok.onnx");
    fs::copy_file(ext / "weights.bin", tmp / "in" / "real.bin");
    fs::create_symlink("real.bin", tmp / "in" / "weights.bin");
    fs::create_directory_symlink("in", tmp / "linked");
    for (const fs::path& model : {tmp / "in" / "ext_ok.onnx", tmp / "linked" / "ext_ok.onnx"}) {
        SCOPED_TRACE(model.string());
        OnnxGraph g(model);
        EXPECT_TRUE(g.run(at::zeros({16})).equal(at::arange(8, 24, at::kFloat)));
    }

    // A side file that is not a regular file.
    fs::create_directories(tmp / "fifo");
    fs::copy_file(ext / "ext_ok.onnx", tmp / "fifo" / "ext_ok.onnx");
    ASSERT_EQ(::mkfifo((tmp / "fifo" / "weights.bin").c_str(), 0600), 0);
    e = error_of(tmp / "fifo" / "ext_ok.onnx");
    EXPECT_NE(e.find("'weights.bin' is not a regular file"), std::string::npos) << e;
}
