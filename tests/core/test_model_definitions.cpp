// The rules of the model definition dialogs: stem marks, field patterns, the parameter
// objects and their files, the unique stem name, pre-filling from a model file and the
// model lists of the vocal-splitter, secondary and pre-process choices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/errors.h"
#include "core/model_definitions.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Reads the file as raw bytes, so the indentation and newlines of the written JSON can be compared
// exactly.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path fresh_dir(const std::string& name) {
    // Each test gets its own folder under the test temp root, and the folder is emptied first, so
    // files left from an earlier run cannot change the folder entry count checked later.
    const fs::path d = fs::path(SONARIS_TEST_TMP) / "model_definitions" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

// Stems other than Vocals/Instrumental clear and lock the marks; karaoke and BV exclude each
// other and only BV unlocks the balance value.
TEST(StemMarks, StemChoiceAndExclusiveMarks) {
    // A fresh StemMarks has the marks unlocked and the balance locked, because BV is not set yet.
    StemMarks m;
    EXPECT_TRUE(m.marks_enabled);
    EXPECT_FALSE(m.balance_enabled);

    m.set_bv(true);
    m.balance = "0.4";
    EXPECT_TRUE(m.bv);
    EXPECT_TRUE(m.balance_enabled);
    // Karaoke and BV exclude each other: turning karaoke on clears BV, and that locks the balance
    // again.
    m.set_karaoke(true);
    EXPECT_TRUE(m.karaoke);
    EXPECT_FALSE(m.bv);
    EXPECT_FALSE(m.balance_enabled);
    m.set_bv(true);
    EXPECT_FALSE(m.karaoke);
    m.set_bv(false);
    EXPECT_FALSE(m.balance_enabled);

    // BV is set before "Drums" is chosen, so the test can see choose_stem clear a set mark and put
    // the balance back to "0".
    m.set_bv(true);
    m.choose_stem("Drums");
    EXPECT_FALSE(m.marks_enabled);
    EXPECT_FALSE(m.karaoke);
    EXPECT_FALSE(m.bv);
    EXPECT_EQ(m.balance, "0");
    EXPECT_FALSE(m.balance_enabled);
    m.set_karaoke(true);  // locked
    EXPECT_FALSE(m.karaoke);

    // Instrumental unlocks the marks but leaves them cleared, so the balance stays locked until BV
    // is set again.
    m.choose_stem("Instrumental");
    EXPECT_TRUE(m.marks_enabled);
    EXPECT_FALSE(m.balance_enabled);
}

TEST(ModelDefinitions, FieldPatterns) {
    struct Case {
        std::string_view pattern;
        std::string text;
        bool ok;
    };
    // DIGITS_PATTERN takes only a non-empty run of digits, with no sign and no point.
    // COMPENSATION_PATTERN needs digits on both sides of one point. Nine digits after the point
    // ("1.123456789") pass, and ten ("1.0123456789") fail.
    const Case cases[] = {
        {DIGITS_PATTERN, "3072", true},       {DIGITS_PATTERN, "", false},
        {DIGITS_PATTERN, "30.5", false},      {DIGITS_PATTERN, "-8", false},
        {COMPENSATION_PATTERN, "1.035", true}, {COMPENSATION_PATTERN, "1.123456789", true},
        {COMPENSATION_PATTERN, "1.0123456789", false}, {COMPENSATION_PATTERN, "1", false},
        {COMPENSATION_PATTERN, "1.", false},  {COMPENSATION_PATTERN, ".5", false},
    };
    // matches_whole must match the whole text, not a part of it. The streamed pattern and text
    // name the case that failed.
    for (const Case& c : cases) EXPECT_EQ(matches_whole(c.pattern, c.text), c.ok) << c.pattern << " " << c.text;
    // The parameter stem menu has 14 entries, and the free-text entry comes last.
    EXPECT_EQ(param_stem_menu().back(), "Input Stem Name");
    EXPECT_EQ(param_stem_menu().size(), 14u);
    EXPECT_EQ(balance_values().size(), 10u);
}

// Without "Tarn 5.1 Model" no nout/nout_lstm are written; keys keep the file order; "None
// Selected" builds nothing.
TEST(ModelDefinitions, TarnRecord) {
    // A default choice builds no record at all.
    TarnParamChoice c;
    EXPECT_FALSE(tarn_param_record(c).has_value());

    c.model_param = "4band_v3";
    c.marks.set_bv(true);
    c.marks.balance = "0.3";
    // Keys come in a fixed order: the parameter, the stem, then the three marks. The balance text
    // "0.3" is stored as a number.
    auto j = tarn_param_record(c);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(), R"({"tarn_model_param":"4band_v3","primary_stem":"Vocals","is_karaoke":false,)"
                         R"("is_bv_model":true,"is_bv_model_rebalanced":0.3})");

    // With the 5.1 flag set, "48" is stored as the number 48 and nout_lstm is added as 128. Both
    // keys go straight after the first two keys, at position 2.
    c.is_51_model = true;
    c.nout = "48";
    j = tarn_param_record(c);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["nout"], 48);
    EXPECT_EQ((*j)["nout_lstm"], 128);
    EXPECT_EQ(std::distance(j->begin(), j->find("nout")), 2);

    // An empty nout cannot become a number while the 5.1 flag is set, so building the record
    // throws.
    c.nout = "";
    EXPECT_THROW(tarn_param_record(c), ConfigError);
}

TEST(ModelDefinitions, MdxRecordsAndFile) {
    MdxParamChoice c;
    c.dim_f = "32";
    c.dim_t = "4";
    c.n_fft = "2048";
    c.marks.choose_stem("Bass");
    // The default compensate of 1.035 is written first and the sizes are written as numbers.
    // Choosing "Bass" locked the marks and reset the balance, so is_bv_model_rebalanced is written
    // as 0.0.
    const ModelJson j = mdx_param_record(c);
    EXPECT_EQ(j.dump(), R"({"compensate":1.035,"mdx_dim_f_set":32,"mdx_dim_t_set":4,"mdx_n_fft_scale_set":2048,)"
                        R"("primary_stem":"Bass","is_karaoke":false,"is_bv_model":false,"is_bv_model_rebalanced":0.0})");
    // A compensate value that is not numeric is refused with ConfigError instead of being written.
    c.compensate = "x";
    EXPECT_THROW(mdx_param_record(c), ConfigError);

    // An MDX23C record holds only the YAML file name, built as name plus ".yaml". "None Selected"
    // gives no record.
    EXPECT_FALSE(mdx_c_param_record("None Selected"));
    EXPECT_EQ(mdx_c_param_record("config_vocals")->dump(), R"({"config_yaml":"config_vocals.yaml"})");

    // written with 4-space indentation, no temporary file left, the folder created
    const fs::path dir = fresh_dir("write") / "model_data";
    // The file is named by the hash plus ".json". The model_data folder does not exist yet, so the
    // write must create it.
    const fs::path f = write_model_definition(dir, "0123456789abcdef0123456789abcdef", j);
    EXPECT_EQ(f, dir / "0123456789abcdef0123456789abcdef.json");
    const std::string text = read_all(f);
    // The expected text has 4-space indentation, and the keys stay in record order.
    EXPECT_NE(text.find("{\n    \"compensate\": 1.035,\n    \"mdx_dim_f_set\": 32,"), std::string::npos) << text;
    EXPECT_EQ(load_model_hash_data(f), j);
    // A single entry in the folder shows that no temporary file is left beside the definition.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);
    // A name that would reach outside the folder is refused.
    EXPECT_THROW(write_model_definition(dir, "../escape", j), ConfigError);
}

TEST(ModelDefinitions, UniqueStemName) {
    struct Case {
        std::string text;
        bool inverse;
        std::optional<std::string> stem;
    };
    // With inverse set, the counterpart is built: "drums" gives "No Drums", vocals and
    // instrumental swap, and empty text gives "Vocals". Without inverse, a single word is
    // capitalised. Text with a space or a digit is refused. Twenty-five letters pass and
    // twenty-six do not.
    const Case cases[] = {
        {"drums", true, "No Drums"},  {"drums", false, "Drums"},     {"VOCALS", true, "Instrumental"},
        {"vocals", false, "Vocals"},  {"instrumental", true, "Vocals"}, {"", true, "Vocals"},
        {"Wind Inst", true, "No Wind Inst"}, {"wind inst", false, std::nullopt}, {"two words", false, std::nullopt}, {"abc1", false, std::nullopt},
        {std::string(26, 'a'), false, std::nullopt}, {std::string(25, 'a'), false, "A" + std::string(24, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(unique_stem_name(c.text, c.inverse), c.stem) << c.text;
}

TEST(ModelDefinitions, PrefillFromModelFile) {
    MdxFileInfo onnx;
    onnx.kind = MdxFileInfo::Kind::Onnx;
    onnx.dim_f = 2048;
    onnx.dim_t = 300;  // not a power of two: rounded down
    // dim_t is written as a power-of-two exponent: 300 rounds down to 256, which is 2^8, so the
    // field holds "8".
    MdxPrefill p = mdx_prefill(onnx);
    EXPECT_EQ(p.dialog, MdxPrefill::Dialog::MdxNet);
    EXPECT_TRUE(p.sizes_enabled);
    EXPECT_EQ(p.choice.dim_f, "2048");
    EXPECT_EQ(p.choice.dim_t, "8");
    EXPECT_EQ(p.choice.n_fft, "6144");
    EXPECT_EQ(p.choice.marks.stem, "Vocals");

    // For a checkpoint, n_fft comes from the file and the size fields are locked. The stem comes
    // from target_name: "other" gives Instrumental, "drums" gives Drums (which locks the marks),
    // and an unknown target falls back to Vocals.
    MdxFileInfo ckpt;
    ckpt.kind = MdxFileInfo::Kind::ConvTdfCheckpoint;
    ckpt.n_fft = 7680;
    ckpt.dim_f = 3072;
    ckpt.dim_t = 256;
    ckpt.target_name = "other";
    p = mdx_prefill(ckpt);
    EXPECT_FALSE(p.sizes_enabled);
    EXPECT_EQ(p.choice.n_fft, "7680");
    EXPECT_EQ(p.choice.dim_t, "8");
    EXPECT_EQ(p.choice.marks.stem, "Instrumental");
    ckpt.target_name = "drums";
    p = mdx_prefill(ckpt);
    EXPECT_EQ(p.choice.marks.stem, "Drums");
    EXPECT_FALSE(p.choice.marks.marks_enabled);
    ckpt.target_name = "something else";
    EXPECT_EQ(mdx_prefill(ckpt).choice.marks.stem, "Vocals");

    // Other checkpoints open the MDX23C dialog, and unreadable files give Invalid.
    MdxFileInfo other;
    other.kind = MdxFileInfo::Kind::OtherCheckpoint;
    EXPECT_EQ(mdx_prefill(other).dialog, MdxPrefill::Dialog::Mdx23c);
    other.kind = MdxFileInfo::Kind::Unreadable;
    EXPECT_EQ(mdx_prefill(other).dialog, MdxPrefill::Dialog::Invalid);
}

// The secondary and pre-process lists from plain records of each family.
TEST(ModelDefinitions, SecondaryAndPreprocLists) {
    // Builds a minimal MDX-Net record, then overwrites the fields the list functions read: status,
    // tag, method and primary stem.
    auto rec = [](std::string tag, std::string method, std::string primary) {
        auto r = std::make_shared<ModelData>(ModelContext{}, "Choose Model", ModelDataOptions{"MDX-Net"});
        r->model_status = true;
        r->model_and_process_tag = std::move(tag);
        r->process_method = std::move(method);
        r->primary_stem = std::move(primary);
        return r;
    };
    auto voc = rec("MDX-Net: voc", "MDX-Net", "Vocals");
    auto drums = rec("Tarn Arc: drums", "Tarn Arc", "No Drums");
    auto demucs = rec("Demucs: four", "Demucs", "Vocals");
    demucs->demucs_source_list = {"drums", "bass", "other", "vocals"};
    auto c_two = rec("MDX-Net: c2", "MDX-Net", "Vocals");
    c_two->is_mdx_c = true;
    c_two->mdx_model_stems = {"Vocals", "Instrumental"};
    auto c_many = rec("MDX-Net: c4", "MDX-Net", "All Stems");
    c_many->is_mdx_c = true;
    c_many->mdx_model_stems = {"Vocals", "Drums", "Bass", "Other"};
    // a single-target MDX23C model: its primary stem is one of the pair, its instruments
    // hold neither "Vocals" nor the pair's first stem
    auto c_inst = rec("MDX-Net: c_inst", "MDX-Net", "Instrumental");
    c_inst->is_mdx_c = true;
    c_inst->mdx_model_stems = {"Instrumental"};
    // With model_status false, this record appears in none of the lists below.
    auto broken = rec("MDX-Net: broken", "MDX-Net", "Vocals");
    broken->model_status = false;
    const std::vector<ModelDataPtr> all = {voc, drums, demucs, c_two, c_many, c_inst, broken};

    // The first pair offers the Vocals records, the Demucs model (it has a vocals source) and all
    // three MDX23C records. The fourth pair offers the "No Drums" record, the Demucs model and
    // only the MDX23C model that has Drums.
    const auto& pairs = secondary_pairs();
    EXPECT_EQ(secondary_model_options(all, pairs[0]),
              (std::vector<std::string>{"No Model Selected", "MDX-Net: voc", "Demucs: four", "MDX-Net: c2",
                                        "MDX-Net: c4", "MDX-Net: c_inst"}));
    EXPECT_EQ(secondary_model_options(all, pairs[3]),
              (std::vector<std::string>{"No Model Selected", "Tarn Arc: drums", "Demucs: four", "MDX-Net: c4"}));
    // The pre-process list holds only MDX-Net records. The four-stem MDX23C record ("All Stems")
    // is left out.
    EXPECT_EQ(preproc_model_options(all),
              (std::vector<std::string>{"No Model Selected", "MDX-Net: voc", "MDX-Net: c2", "MDX-Net: c_inst"}));

    // The fraction is written as a whole percentage.
    EXPECT_EQ(scale_percent(0.29), "29%");
    EXPECT_EQ(scale_percent(0.9), "90%");
    // slider_scale rounds to two places (0.456 gives 0.46) and keeps the result between 0.01 and
    // 0.99, as both ends show.
    EXPECT_DOUBLE_EQ(slider_scale(0.456), 0.46);
    EXPECT_DOUBLE_EQ(slider_scale(1.0), 0.99);
    EXPECT_DOUBLE_EQ(slider_scale(0.0), 0.01);
}
