// Geometry read from MDX-Net model files that no table describes: the ONNX input shape and
// a checkpoint's hyper-parameters; unreadable files are errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "nets/model_geometry.h"

namespace fs = std::filesystem;
using namespace snx::nets;

TEST(ModelGeometry, OnnxInputShapeAndCheckpointHyperParameters) {
    const fs::path fixtures(SONARIS_FIXTURES);
    const MdxFileGeometry onnx = read_mdx_file_geometry(fixtures / "onnx" / "convtdf_gn_op13.onnx");
    EXPECT_EQ(onnx.dim_f, 32);
    EXPECT_EQ(onnx.dim_t, 16);
    EXPECT_FALSE(onnx.n_fft.has_value());  // the shape does not tell the transform size
    EXPECT_FALSE(onnx.primary_stem.has_value());
    EXPECT_EQ(onnx.source, "the ONNX input shape");

    const MdxFileGeometry ckpt = read_mdx_file_geometry(fixtures / "nets" / "convtdf_adamw_bn0.ckpt");
    EXPECT_EQ(ckpt.n_fft, 48);
    EXPECT_EQ(ckpt.dim_f, 16);
    EXPECT_EQ(ckpt.dim_t, 8);
    EXPECT_EQ(ckpt.primary_stem, "Vocals");

    const fs::path bad = fs::path(SONARIS_TEST_TMP) / "geometry_bad.onnx";
    std::ofstream(bad) << "not a model";
    EXPECT_THROW(read_mdx_file_geometry(bad), snx::ModelFileError);
    fs::rename(bad, bad.parent_path() / "geometry_bad.ckpt");
    EXPECT_THROW(read_mdx_file_geometry(bad.parent_path() / "geometry_bad.ckpt"), snx::SonarisError);
    fs::remove(bad.parent_path() / "geometry_bad.ckpt");

    EXPECT_EQ(stem_of_target_name("instrum"), "Instrumental");
    EXPECT_EQ(stem_of_target_name("DRUMS"), "Drums");
    EXPECT_EQ(stem_of_target_name(""), "");
}
