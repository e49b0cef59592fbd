// Our Demucs runtime against the Demucs package: small networks of every release, saved
// by the package itself (tools/make_demucs_fixtures.py), separate a short mix; the outputs
// must agree with the package's within 60 dB, shifted runs replaying the offsets the
// package drew. Also the repository rules (checksums, missing names, bags) and the
// segment setting.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "nets/mdx_kernels.h"
#include "separate/demucs_runtime.h"
#include "../support/snxr_reader.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::demucs;

namespace {

const fs::path kDir = fs::path(SONARIS_FIXTURES) / "demucs";
const fs::path kRepo = kDir / "v3_v4_repo";

double snr_db(const at::Tensor& ref, const at::Tensor& est) {
    const double num = ref.to(at::kDouble).pow(2).sum().item<double>();
    const double den = (ref.to(at::kDouble) - est.to(at::kDouble)).pow(2).sum().item<double>();
    return 10.0 * std::log10(num / std::max(den, 1e-30));
}

DemucsModel load_case(const nlohmann::json& c) {
    const std::string version = c["version"];
    const std::string model = c["model"];
    if (version == "v1") return load_demucs_v1(kDir / model);
    if (version == "v2") return load_demucs_v2(kDir / model, {"drums", "bass", "other", "vocals"});
    return load_demucs_repo(model, kRepo);
}

class PackageCase : public ::testing::TestWithParam<std::string> {};

TEST_P(PackageCase, MatchesThePackage) {
    std::ifstream in(kDir / "index.json");
    const nlohmann::json index = nlohmann::json::parse(in);
    const auto it = std::find_if(index.begin(), index.end(), [&](const auto& c) { return c["case"] == GetParam(); });
    ASSERT_NE(it, index.end());
    const nlohmann::json& c = *it;
    DemucsModel model = load_case(c);
    const at::Tensor mix = test::read_snxr(kDir / "mix.snxr").at("mix");
    const at::Tensor ref = test::read_snxr(kDir / (GetParam() + ".snxr")).at("sources");

    DemucsApply a;
    a.shifts = c["shifts"];
    a.overlap = c["overlap"];
    std::vector<std::int64_t> before = c["shift_before"];
    std::size_t next = 0;
    a.offset = [&](std::int64_t max_shift) {
        if (next >= before.size()) throw std::logic_error("more shifts drawn than the package drew");
        return max_shift - before[next++];
    };
    std::vector<double> progress;
    a.progress = [&](double f) { progress.push_back(f); };
    const at::Tensor out = apply_demucs(model, mix, a);
    ASSERT_EQ(out.sizes(), ref.sizes());
    EXPECT_EQ(next, before.size()) << "every offset the package drew is used";
    const double snr = snr_db(ref, out);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, 60.0);
    // Progress rises to 1.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// The lower-precision arithmetic runs every release's layers (transposed convolutions,
// LSTMs, attention) and stays near the package's output.
TEST(DemucsRuntime, FastPrecisionRunsEveryRelease) {
    using namespace snx::nets::detail;
    if (!fast_precision_supported()) GTEST_SKIP() << "this processor has no bfloat16 arithmetic";
    std::ifstream in(kDir / "index.json");
    const nlohmann::json index = nlohmann::json::parse(in);
    const at::Tensor mix = test::read_snxr(kDir / "mix.snxr").at("mix");
    for (const std::string name : {"ht4_shifts0", "hybrid_shifts0", "bag_shifts0", "v2_split", "v1_split"}) {
        SCOPED_TRACE(name);
        const auto c = std::find_if(index.begin(), index.end(), [&](const auto& e) { return e["case"] == name; });
        ASSERT_NE(c, index.end());
        ASSERT_EQ((*c)["shifts"], 0);
        DemucsModel model = load_case(*c);
        const at::Tensor ref = test::read_snxr(kDir / (name + ".snxr")).at("sources");
        DemucsApply a;
        a.overlap = (*c)["overlap"];
        ASSERT_TRUE(set_fast_precision(true));
        at::Tensor out;
        try {
            out = apply_demucs(model, mix, a);
        } catch (...) {
            set_fast_precision(false);
            throw;
        }
        set_fast_precision(false);
        ASSERT_EQ(out.sizes(), ref.sizes());
        EXPECT_GT(snr_db(ref, out), 25.0);
        EXPECT_FALSE(at::equal(out, apply_demucs(model, mix, a))) << "the lower precision was not used";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PackageCase,
                         ::testing::Values("ht4_shifts0", "ht4_shifts2", "ht6_shifts0", "hybrid_shifts0",
                                           "hybrid_shifts1", "bag_shifts0", "wave3_shifts1", "v2_split",
                                           "v2_split_shifts1", "v1_split"));

// Less common variants (tools/make_demucs_variant_fixtures.py): frequency bands in the
// outer layers, amplitude spectrograms with the mixture's phase and Wiener filtering
// (with the residual source, and with the older padding), Conv-TasNet of 1.x and 2.x.
class VariantCase : public ::testing::TestWithParam<std::string> {};

TEST_P(VariantCase, MatchesThePackage) {
    const fs::path dir = kDir / "variants";
    std::ifstream in(dir / "index.json");
    const nlohmann::json index = nlohmann::json::parse(in);
    const auto it = std::find_if(index.begin(), index.end(), [&](const auto& c) { return c["case"] == GetParam(); });
    ASSERT_NE(it, index.end());
    const std::string version = (*it)["version"], name = (*it)["model"];
    DemucsModel model = version == "v1"   ? load_demucs_v1(dir / name)
                        : version == "v2" ? load_demucs_v2(dir / name, {"drums", "bass", "other", "vocals"})
                                          : load_demucs_repo(name, dir / "v3_v4_repo");
    const at::Tensor mix = test::read_snxr(dir / "mix.snxr").at("mix");
    const at::Tensor ref = test::read_snxr(dir / (GetParam() + ".snxr")).at("sources");
    DemucsApply a;
    a.overlap = (*it)["overlap"];
    const at::Tensor out = apply_demucs(model, mix, a);
    ASSERT_EQ(out.sizes(), ref.sizes());
    const double snr = snr_db(ref, out);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, 60.0);
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantCase,
                         ::testing::Values("hyb_multi", "hyb_amp_old", "hyb_wiener", "ht_multi", "tasnet_v2",
                                           "tasnet_v1"));

// The 2.x downloads hold bare states: the Conv-TasNet is recognised by its tensors, sized
// from them, and gives the package's separation; a source list of the wrong length is an
// error naming both counts.
TEST(DemucsRuntime, BareConvTasNetState) {
    const fs::path dir = kDir / "variants";
    const fs::path file = dir / "tasnet_bare-0123abcd.th";
    EXPECT_EQ(demucs_file_version(file), "v2");
    DemucsModel model = load_demucs_v2(file, {"drums", "bass", "other", "vocals"});
    EXPECT_EQ(model.kind(), nets::DemucsKind::TasNetV2);
    const at::Tensor mix = test::read_snxr(dir / "mix.snxr").at("mix");
    const at::Tensor ref = test::read_snxr(dir / "tasnet_v2.snxr").at("sources");
    // The bare state carries no segment: the default (8 s) makes one chunk of this mix,
    // the package's file a segment of 1400 samples. Set the same one.
    model.models[0]->set_segment(nets::DemucsSegment{1400.0 / 44100.0, 1400, 44100});
    EXPECT_GE(snr_db(ref, apply_demucs(model, mix, DemucsApply{})), 60.0);
    try {
        load_demucs_v2(file, {"instrumental", "vocals"});
        FAIL() << "no error";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("estimates 4 sources, 2 were asked for"), std::string::npos) << e.what();
    }
}

TEST(DemucsRuntime, SeededShiftsAreReproducible) {
    DemucsModel model = load_demucs_repo("snx_ht_small", kRepo);
    const at::Tensor mix = test::read_snxr(kDir / "mix.snxr").at("mix");
    DemucsApply a;
    a.shifts = 1;
    a.seed = 7;
    const at::Tensor x = apply_demucs(model, mix, a);
    const at::Tensor y = apply_demucs(model, mix, a);
    EXPECT_TRUE(at::equal(x, y));
    a.seed = 8;
    EXPECT_FALSE(at::equal(x, apply_demucs(model, mix, a)));
}

TEST(DemucsRuntime, RepositoryRules) {
    // A name that is neither a bag nor a signature.
    try {
        load_demucs_repo("htdemucs_missing", kRepo);
        FAIL() << "no error";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("htdemucs_missing ") + kNotAModelOrBag), std::string::npos);
    }
    // A signature loads on its own; the bag weights its members per source.
    DemucsModel one = load_demucs_repo("aa11bb22", kRepo);
    EXPECT_FALSE(one.is_bag);
    EXPECT_EQ(one.sources(), (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
    DemucsModel bag = load_demucs_repo("snx_bag_small", kRepo);
    ASSERT_EQ(bag.models.size(), 2u);
    EXPECT_EQ(bag.weights[1], (std::vector<double>{0.0, 0.5, 1.0, 1.0}));
    // The bag's segment reaches the hybrid member only (transformers keep theirs).
    EXPECT_DOUBLE_EQ(bag.models[0]->segment().seconds, 0.1);
    EXPECT_DOUBLE_EQ(bag.models[1]->segment().seconds, 0.12);

    // A file whose bytes no longer match the checksum in its name.
    const fs::path tmp = fs::path(SONARIS_TEST_TMP) / "demucs_repo_bad";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    fs::copy_file(kRepo / "aa11bb22-c9b11152.th", tmp / "aa11bb22-c9b11152.th");
    {
        std::fstream f(tmp / "aa11bb22-c9b11152.th", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-10, std::ios::end);
        f.put('x');
    }
    try {
        load_demucs_repo("aa11bb22", tmp);
        FAIL() << "no error";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid checksum"), std::string::npos) << e.what();
    }
    // Broken YAML.
    std::ofstream(tmp / "broken.yaml") << "models: [aa11bb22\n";
    EXPECT_THROW(load_demucs_repo("broken", tmp), ConfigError);
    fs::remove_all(tmp);
}

TEST(DemucsRuntime, SegmentSetting) {
    DemucsModel model = load_demucs_repo("snx_hybrid_small", kRepo);
    demucs_segments("Default", model);
    EXPECT_DOUBLE_EQ(model.models[0]->segment().seconds, 0.1);
    demucs_segments("5", model);
    EXPECT_DOUBLE_EQ(model.models[0]->segment().seconds, 5.0);
    // A transformer never runs longer segments than it was trained on.
    DemucsModel ht = load_demucs_repo("snx_ht_small", kRepo);
    demucs_segments("5", ht);
    EXPECT_EQ(ht.models[0]->segment().samples(44100), 4410);
    EXPECT_THROW(demucs_segments("five", ht), InvalidInputError);
    // 2.x files keep the segment they were saved with.
    DemucsModel v2 = load_demucs_v2(kDir / "snx_v2_small.th", {"drums", "bass", "other", "vocals"});
    const std::int64_t saved = v2.models[0]->segment().samples(44100);
    demucs_segments("5", v2);
    EXPECT_EQ(v2.models[0]->segment().samples(44100), saved);
}

TEST(DemucsRuntime, TruncatedModelFileIsAnError) {
    const fs::path tmp = fs::path(SONARIS_TEST_TMP) / "demucs_truncated.th";
    fs::create_directories(tmp.parent_path());
    fs::copy_file(kDir / "snx_v2_small.th", tmp, fs::copy_options::overwrite_existing);
    fs::resize_file(tmp, fs::file_size(tmp) / 2);
    EXPECT_THROW(load_demucs_v2(tmp, {"drums", "bass", "other", "vocals"}), ModelFileError);
    fs::remove(tmp);
}

}  // namespace

TEST(DemucsRuntime, QuantizedWeightsAreRefusedByName) {
    try {
        load_demucs_package(kDir / "snx_quantized.th");
        FAIL() << "no error";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("quantized (DiffQ)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(demucs_file_version(kDir / "snx_quantized.th"), "v4");
    EXPECT_EQ(demucs_file_version(kDir / "snx_v1_small.gz"), "v1");
    EXPECT_EQ(demucs_file_version(kDir / "snx_v2_small.th"), "v2");
}
