// Model records: stems, hashing, tables, family blocks, helper models and the
// main-window selection operations, each against a small base folder built here.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Creates any missing parent folders first, so tests can write deep paths inside the fresh base
// folder.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file of `size` bytes: a repeating pattern seeded by `seed`, so that different
// seeds differ everywhere.
void write_pattern(const fs::path& p, std::size_t size, unsigned seed) {
    fs::create_directories(p.parent_path());
    std::vector<char> buf(size);
    // The seed is mixed into a fixed start value, and each byte is taken from a shift-and-xor
    // step, so buffers of any size can be made without storing data.
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& c : buf) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

// MD5 by the system's md5sum, independent of our own digest code.
std::string md5sum(const fs::path& p) {
    // Reads only the first 32 characters of md5sum's output, which are the hex digest before the
    // file name.
    std::string cmd = "md5sum '" + p.string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {};
    char buf[64] = {};
    const std::size_t n = fread(buf, 1, 32, f);
    pclose(f);
    return std::string(buf, n);
}

// A one-band parameter set with 512 bins at 32000 Hz; records built on "t32k" expect exactly these
// values.
const char* kTarnSet = R"({"bins": 512, "sr": 32000, "pre_filter_start": 500, "pre_filter_stop": 512,
    "band": {"1": {"sr": 32000, "hl": 256, "n_fft": 1024, "crop_start": 0, "crop_stop": 512,
                   "hpf_start": -1, "hpf_stop": -1, "lpf_start": 512, "lpf_stop": 513,
                   "res_type": "sinc_fastest"}}})";

// A base folder with the model folders, one parameter set ("t32k") and helpers to
// add models and table entries.
class ModelBase : public ::testing::Test {
protected:
    // The base folder is named after the suite and the test, and anything left from an earlier run
    // is removed before use.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = fs::path(SONARIS_TEST_TMP) / (std::string("model_data_") + info->test_suite_name() + "_" + info->name());
        fs::remove_all(base);
        folders = std::make_unique<ModelFolders>(base);
        // These folders are created up front because tests write into them directly and the scans
        // expect them to exist.
        fs::create_directories(folders->tarn_hash_dir);
        fs::create_directories(folders->mdx_c_config_dir);
        fs::create_directories(folders->demucs_newer_repo);
        write(folders->model_params / "t32k.json", kTarnSet);
        // The context is pointed at the fixture's own hash cache, so tests can inspect or seed
        // what ModelData hashed.
        ctx.base = base;
        ctx.hash_cache = &hashes;
    }
    void TearDown() override { fs::remove_all(base); }

    // Adds a model file with distinct content and returns its hash.
    std::string add_model(const fs::path& file) {
        // The seed comes from the path's hash, so every model file gets distinct content and a
        // distinct digest. Returning md5_file_tail gives the same key that the record code
        // computes.
        write_pattern(file, 4096, static_cast<unsigned>(std::hash<std::string>{}(file.string())));
        return md5_file_tail(file);
    }
    std::string add_tarn(const std::string& name, ModelJson params) {
        const auto h = add_model(folders->tarn_models / (name + ".pth"));
        // Tables are keyed by the model's digest, which is how a built record finds its
        // parameters.
        tables.tarn_hash_data[h] = std::move(params);
        return h;
    }
    std::string add_mdx(const std::string& file, ModelJson params) {
        const auto h = add_model(folders->mdx_models / file);
        tables.mdx_hash_data[h] = std::move(params);
        return h;
    }
    // Refreshes the context's tables from the ones being built.
    const ModelContext& c() {
        // Each call copies the tables being built into a new shared object and returns a reference
        // to the fixture's single ctx. Table changes therefore reach a record only through a later
        // c() or build call.
        ctx.tables = std::make_shared<ModelTables>(tables);
        return ctx;
    }
    ModelData build(const std::string& name, ModelDataOptions opt = {}) { return ModelData(c(), name, opt); }
    void set(const std::string& key, SettingValue v) { ctx.settings.set(key, std::move(v)); }

    fs::path base;
    std::unique_ptr<ModelFolders> folders;
    ModelTables tables;
    ModelHashCache hashes;
    ModelContext ctx;
};

// Points every Tarn test model at the "t32k" set written in SetUp.
ModelJson tarn_params(const std::string& stem) { return ModelJson{{"tarn_model_param", "t32k"}, {"primary_stem", stem}}; }
// compensate 1.035 and mdx_dim_t_set 8 are the values the MDX-Net test later reads back from the
// record.
ModelJson mdx_params(const std::string& stem) {
    return ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 3072}, {"mdx_dim_t_set", 8},
                     {"mdx_n_fft_scale_set", 6144}, {"primary_stem", stem}};
}

}  // namespace

// ---- stems and names ----------------------------------------------------------------------

TEST(ModelStems, SecondaryStemPairs) {
    // "No " is added or removed as a prefix, the named pairs swap both ways, and an empty stem
    // stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Drums", "No Drums"},         {"No Drums", "Drums"},          {"Vocals", "Instrumental"},
        {"Instrumental", "Vocals"},    {"lead_only", "backing_only"},  {"backing_only", "lead_only"},
        {"Primary Stem", "Secondary Stem"}, {"Secondary Stem", "Primary Stem"}, {"", ""},
        {"Wind Inst", "No Wind Inst"}, {"No Wind Inst", "Wind Inst"},  {"Other", "No Other"}};
    // The quoted input is printed on failure so an empty name is still visible.
    for (const auto& [in, out] : cases) EXPECT_EQ(secondary_stem(in), out) << "'" << in << "'";
}

TEST(ModelStems, DemucsVersionTagsAndSafeNames) {
    // A name without a "vN |" tag is taken as v4. With two tags, "v1 | v3 | odd" is expected to
    // give v3.
    const std::pair<const char*, const char*> versions[] = {
        {"v3 | mdx_extra", "v3"}, {"htdemucs", "v4"}, {"v1 | demucs", "v1"}, {"v2 | tasnet", "v2"},
        {"v1 | v3 | odd", "v3"},  {"v4 | htdemucs_ft", "v4"}};
    for (const auto& [name, v] : versions) EXPECT_EQ(demucs_version_of(name), v) << name;

    // Rejected are empty and dot-only names, any name with a slash or backslash, and absolute
    // paths. Two dots inside a name such as "a..b" are allowed.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/abs"}) EXPECT_FALSE(is_safe_model_file_name(bad)) << bad;
    for (const char* good : {"model.onnx", "A: B", "v3 | mdx_extra", "a..b"}) EXPECT_TRUE(is_safe_model_file_name(good)) << good;
    // Splits at '/'; without a slash the whole text is the first stem and the second is empty.
    EXPECT_EQ(return_ensemble_stems("Vocals/Instrumental"), std::make_pair(std::string("Vocals"), std::string("Instrumental")));
    EXPECT_EQ(return_ensemble_stems("4 Stem Ensemble"), std::make_pair(std::string("4 Stem Ensemble"), std::string()));
}

// ---- hashing ---------------------------------------------------------------------------------

TEST_F(ModelBase, HashCoversWholeSmallFileAndTailOfLargeFile) {
    // The 5,000,000-byte file is hashed whole. For 20,000,000 bytes only the last 10,240,000
    // count, which start at offset 9,760,000. big2 flips the first 1000 bytes, all before that
    // offset, so the tail digests agree while the full md5sums differ.
    const fs::path small = base / "small.bin", big1 = base / "big1.bin", big2 = base / "big2.bin", tail = base / "tail.bin";
    write_pattern(small, 5'000'000, 1);
    write_pattern(big1, 20'000'000, 2);
    // big2: different first bytes, same last 10,240,000 bytes.
    {
        std::ifstream in(big1, std::ios::binary);
        std::vector<char> all(20'000'000);
        in.read(all.data(), static_cast<std::streamsize>(all.size()));
        for (int i = 0; i < 1000; ++i) all[i] = static_cast<char>(~all[i]);
        std::ofstream(big2, std::ios::binary).write(all.data(), static_cast<std::streamsize>(all.size()));
        std::ofstream(tail, std::ios::binary).write(all.data() + (20'000'000 - 10'240'000), 10'240'000);
    }
    EXPECT_EQ(md5_file_tail(small), md5sum(small));
    EXPECT_EQ(md5_file_tail(big1), md5sum(tail));
    EXPECT_EQ(md5_file_tail(big1), md5_file_tail(big2));
    EXPECT_NE(md5sum(big1), md5sum(big2));
    EXPECT_EQ(md5_file_tail(small).size(), 32u);
    // A missing file is reported as ModelFileError, not as an empty digest.
    EXPECT_THROW(md5_file_tail(base / "none.bin"), ModelFileError);
}

// Six threads ask for the same path at once; the counter shows the file was digested once and the
// others waited for that result.
TEST_F(ModelBase, HashCacheHashesEachPathOnceAcrossThreads) {
    const fs::path p = base / "m.pth";
    write_pattern(p, 300'000, 7);
    const std::string expected = md5sum(p);
    std::array<std::string, 6> got;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = hashes.get(p); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
    EXPECT_EQ(hashes.computed_count(), 1u);
    // Cached for the run: a changed file keeps its first hash; another path is hashed anew.
    write_pattern(p, 300'000, 8);
    EXPECT_EQ(hashes.get(base / "." / "m.pth"), expected);
    EXPECT_EQ(hashes.computed_count(), 1u);
    // A failed digest throws and is not remembered, so the path stays absent from the cache.
    EXPECT_THROW(hashes.get(base / "missing.pth"), ModelFileError);
    EXPECT_FALSE(hashes.contains(base / "missing.pth"));
}

// ---- tables and folders ------------------------------------------------------------------------

TEST_F(ModelBase, MissingOrBrokenTablesLoadEmptyAndScanUsesMappers) {
    // ModelTables::load turns a broken hash table into an empty object, while load_model_hash_data
    // on the same file throws ConfigError.
    write(folders->mdx_hash_dir / "model_data.json", "{ not json");
    write(folders->mdx_hash_dir / "model_name_mapper.json", R"({"SNX_MDX_1": "Vocal Net 1", "big.ckpt": "Big Ckpt"})");
    write(folders->demucs_hash_dir / "model_name_mapper.json", R"({"mdx_extra.yaml": "v3 | mdx_extra"})");
    const ModelTables t = ModelTables::load(base);
    EXPECT_TRUE(t.tarn_hash_data.is_object() && t.tarn_hash_data.empty());
    EXPECT_TRUE(t.mdx_hash_data.is_object() && t.mdx_hash_data.empty());
    EXPECT_EQ(t.mdx_name_select_mapper.size(), 2u);
    EXPECT_THROW(load_model_hash_data(folders->mdx_hash_dir / "model_data.json"), ConfigError);

    // The scan keeps only .pth files for Tarn (readme.txt is dropped). MDX names go through the
    // mapper by stem for .onnx ("SNX_MDX_1") and by full file name for .ckpt ("big.ckpt").
    // Unmapped files show their stem ("plain"). Demucs lists old .th files by stem and newer-repo
    // yaml by mapped name.
    write(folders->tarn_models / "Karaoke_A.pth", "x");
    write(folders->tarn_models / "readme.txt", "x");
    write(folders->mdx_models / "SNX_MDX_1.onnx", "x");
    write(folders->mdx_models / "big.ckpt", "x");
    write(folders->mdx_models / "plain.onnx", "x");
    write(folders->demucs_models / "old.th", "x");
    write(folders->demucs_newer_repo / "mdx_extra.yaml", "x");
    const auto m = scan_available_models(base, t);
    EXPECT_EQ(m.tarn, (std::vector<std::string>{"Karaoke_A"}));
    EXPECT_EQ(m.mdx, (std::vector<std::string>{"Vocal Net 1", "Big Ckpt", "plain"}));
    EXPECT_EQ(m.demucs, (std::vector<std::string>{"old", "v3 | mdx_extra"}));
    // Ensemble entries carry a "Tarn Arc: " or "Demucs: " prefix, with Tarn models listed first
    // and Demucs last.
    EXPECT_EQ(m.ensemble_model_list().front(), "Tarn Arc: Karaoke_A");
    EXPECT_EQ(m.ensemble_model_list().back(), "Demucs: v3 | mdx_extra");
}

// ---- record: names and Tarn ---------------------------------------------------------------------

TEST_F(ModelBase, EnsembleNameSplitsAtFirstSeparator) {
    // Splitting happens only at the first ": ", so "MDX-Net: A: B" keeps "A: B" as the model name.
    // The stem pair splits at '/'.
    ctx.ensemble_main_stem_pair = "Vocals/Instrumental";
    const auto r = build("MDX-Net: A: B", {.is_dry_check = true});
    EXPECT_EQ(r.process_method, "MDX-Net");
    EXPECT_EQ(r.model_name, "A: B");
    EXPECT_EQ(r.model_and_process_tag, "MDX-Net: A: B");
    EXPECT_EQ(r.ensemble_primary_stem, "Vocals");
    EXPECT_EQ(r.ensemble_secondary_stem, "Instrumental");
    EXPECT_TRUE(r.is_ensemble_mode);
    // With no file the record is unusable and has no basename, yet its path is still computed.
    EXPECT_FALSE(r.model_status);  // no such file
    EXPECT_FALSE(r.model_basename);
    EXPECT_EQ(r.model_path, folders->mdx_models / "A: B.onnx");

    // Both placeholder names give an unusable record even with a process method chosen.
    for (const char* none : {"Choose Model", "No Model Selected"}) {
        const auto n = build(none, {.selected_process_method = "Tarn Arc"});
        EXPECT_FALSE(n.model_status) << none;
        EXPECT_FALSE(n.model_basename) << none;
    }
}

// nout alone is ignored: the capacity falls back to (32, 128) and the model is not a 51 model.
// Only with both nout and nout_lstm do the values (48, 192) apply.
TEST_F(ModelBase, TarnCapacityNeedsBothNoutKeys) {
    auto p1 = tarn_params("Vocals");
    p1["nout"] = 48;
    add_tarn("only_nout", p1);
    auto p2 = tarn_params("Vocals");
    p2["nout"] = 48;
    p2["nout_lstm"] = 192;
    add_tarn("both", p2);

    const auto a = build("Tarn Arc: only_nout");
    ASSERT_TRUE(a.model_status);
    EXPECT_EQ(a.model_capacity, std::make_pair(32, 128));
    EXPECT_FALSE(a.is_tarn_51_model);
    // The sample rate and bin count come from the t32k set named in the parameters.
    EXPECT_EQ(a.model_samplerate, 32000);
    EXPECT_EQ(a.primary_stem, "Vocals");
    EXPECT_EQ(a.secondary_stem, "Instrumental");
    EXPECT_EQ(a.primary_stem_native, "Vocals");
    EXPECT_EQ(a.model_basename, "only_nout");
    ASSERT_TRUE(a.tarn_model_param);
    EXPECT_EQ(a.tarn_model_param->bins(), 512);
    EXPECT_EQ(a.model_hash_dir, folders->tarn_hash_dir / (*a.model_hash + ".json"));

    const auto b = build("Tarn Arc: both");
    EXPECT_EQ(b.model_capacity, std::make_pair(48, 192));
    EXPECT_TRUE(b.is_tarn_51_model);
}

// hashes.remember seeds the cache with a fixed digest for a file whose content differs, so no
// digest is computed. The record must then find shipped parameters without a table entry or a
// question: four bands, 44100 Hz, and Wind Inst stems.
TEST_F(ModelBase, BuiltInParametersUseTheShippedFourBandSet) {
    const fs::path shipped = fs::path(SONARIS_FIXTURES) / ".." / ".." / "data" / "lib_v5" / "tarn_network" / "modelparams";
    fs::copy_file(shipped / "4band_v3.json", folders->model_params / "4band_v3.json");
    write(folders->tarn_models / "builtin.pth", "weights");
    hashes.remember(folders->tarn_models / "builtin.pth", "0ec76fd9e65f81d8b4fbd13af4826ed8");
    int asked = 0;
    ctx.questions.ask_yes_no = [&](const std::string&, const std::string&) { return ++asked, false; };
    const auto r = build("Tarn Arc: builtin");
    ASSERT_TRUE(r.model_status);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(r.model_data["tarn_model_param"], "4band_v3");
    EXPECT_EQ(r.primary_stem, "No Wind Inst");
    EXPECT_EQ(r.secondary_stem, "Wind Inst");
    EXPECT_EQ(r.model_samplerate, 44100);
    EXPECT_EQ(r.tarn_model_param->band_count(), 4);
}

// Parameters are looked up in the per-model JSON under tarn_hash_dir before the table. A table key
// also matches when it merely contains the digest, as with "old_<hash>_x".
TEST_F(ModelBase, ParameterLookupOrder) {
    // Per-model file beats the table; a table key only needs to contain the hash.
    const auto h1 = add_model(folders->tarn_models / "filed.pth");
    tables.tarn_hash_data[h1] = tarn_params("Drums");
    write(folders->tarn_hash_dir / (h1 + ".json"), tarn_params("Bass").dump(4));
    const auto h2 = add_model(folders->tarn_models / "keyed.pth");
    tables.tarn_hash_data["old_" + h2 + "_x"] = tarn_params("Piano");
    EXPECT_EQ(build("Tarn Arc: filed").primary_stem, "Bass");
    EXPECT_EQ(build("Tarn Arc: keyed").primary_stem, "Piano");

    // An unreadable per-model file is an error for the caller, naming the file.
    write(folders->tarn_hash_dir / (h2 + ".json"), "{ broken");
    // Once keyed.pth has a broken per-model file, the build throws ConfigError whose text names
    // the file, instead of falling back to the table.
    try {
        build("Tarn Arc: keyed");
        FAIL() << "expected ConfigError";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(h2 + ".json"), std::string::npos) << e.what();
    }
}

// An unknown digest is resolved only through ctx.questions. The counters and captured strings show
// which callback ran and with what text.
TEST_F(ModelBase, UnrecognisedModelAsksOnlyThroughCallbacks) {
    const auto hash = add_model(folders->tarn_models / "new_one.pth");
    int asked = 0, dialogs = 0;
    std::string title, text;
    bool answer = false;
    ctx.questions.ask_yes_no = [&](const std::string& t, const std::string& m) {
        ++asked, title = t, text = m;
        return answer;
    };
    ctx.questions.pop_up_tarn_param = [&](const std::string& h) -> std::optional<ModelJson> {
        ++dialogs;
        EXPECT_EQ(h, hash);
        return tarn_params("Guitar");
    };

    // Dry check: never asks, unusable.
    auto dry = build("Tarn Arc: new_one", {.is_dry_check = true});
    EXPECT_FALSE(dry.model_status);
    EXPECT_EQ(asked + dialogs, 0);

    // "No": no dialog, unusable.
    auto declined = build("Tarn Arc: new_one");
    EXPECT_FALSE(declined.model_status);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(title, "Unrecognized Model Detected");
    EXPECT_EQ(text, "\"new_one\" is an unrecognized model.\n\nWould you like to select the correct parameters "
                    "before continuing?");

    // "Yes": the dialog's parameters are used.
    answer = true;
    auto accepted = build("Tarn Arc: new_one");
    EXPECT_TRUE(accepted.model_status);
    EXPECT_EQ(accepted.primary_stem, "Guitar");
    EXPECT_EQ(dialogs, 1);

    // Change defaults of a known model: dialog directly; with hash-dir-only: nothing asked.
    tables.tarn_hash_data[hash] = tarn_params("Vocals");
    asked = dialogs = 0;
    auto change = build("Tarn Arc: new_one", {.is_change_def = true});
    EXPECT_EQ(change.primary_stem, "Guitar");
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(dialogs, 1);
    auto dir_only = build("Tarn Arc: new_one", {.is_change_def = true, .is_get_hash_dir_only = true});
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(dir_only.model_hash, hash);
    EXPECT_EQ(dir_only.model_hash_dir, folders->tarn_hash_dir / (hash + ".json"));
    EXPECT_FALSE(dir_only.model_status);

    // Unset callbacks answer "No".
    tables.tarn_hash_data.clear();
    ctx.questions = {};
    EXPECT_FALSE(build("Tarn Arc: new_one").model_status);
}

// Target files are placed where "../" names would resolve from the model folders. "../outside" is
// refused before hashing, so the cache never sees that file.
TEST_F(ModelBase, NamesFromSettingsAndTablesStayInsideModelFolders) {
    // Files outside the model folders that a crafted name would reach.
    write(base / "models" / "outside.pth", "secret");
    write(base / "lib_v5" / "evil.json", kTarnSet);
    EXPECT_FALSE(build("Tarn Arc: ../outside").model_status);
    EXPECT_FALSE(hashes.contains(base / "models" / "outside.pth"));

    // A parameter-set name from the table is checked too: "../evil" loads no set and the record is
    // unusable.
    add_tarn("good_model", ModelJson{{"tarn_model_param", "../evil"}, {"primary_stem", "Vocals"}});
    const auto r = build("Tarn Arc: good_model");
    EXPECT_FALSE(r.model_status);
    EXPECT_FALSE(r.tarn_model_param);

    // Mapper entries with unsafe keys are skipped.
    tables.mdx_name_select_mapper["../../outside"] = "Sneaky";
    tables.demucs_name_select_mapper["../../x.yaml"] = "v4 | trap";
    const auto m = build("MDX-Net: Sneaky", {.is_dry_check = true});
    EXPECT_EQ(m.model_path, folders->mdx_models / "Sneaky.onnx");
    const auto d = build("Demucs: v4 | trap");
    EXPECT_EQ(d.model_path.parent_path(), folders->demucs_newer_repo);

    // MDX23C configuration names are checked too.
    add_mdx("c.ckpt", ModelJson{{"config_yaml", "../../../evil.yaml"}});
    write(base / "evil.yaml", "training:\n  target_instrument: Vocals\n");
    const auto c = build("MDX-Net: c.ckpt");
    EXPECT_FALSE(c.model_status);
    EXPECT_TRUE(c.mdx_model_stems.empty());
}

// Three flag combinations: karaoke only, backing-vocal with a rebalance value, and a rebalance
// value without the backing-vocal flag.
TEST_F(ModelBase, KaraokeFlags) {
    auto k = tarn_params("Vocals");
    k["is_karaoke"] = true;
    add_tarn("kara", k);
    auto bv = tarn_params("Vocals");
    bv["is_bv_model"] = true;
    bv["is_bv_model_rebalanced"] = 0.9;
    add_tarn("bv", bv);
    auto nobv = tarn_params("Vocals");
    nobv["is_bv_model_rebalanced"] = 0.9;
    add_tarn("nobv", nobv);

    const auto a = build("Tarn Arc: kara"), b = build("Tarn Arc: bv"), n = build("Tarn Arc: nobv");
    EXPECT_TRUE(a.is_karaoke);
    EXPECT_FALSE(a.is_bv_model);
    EXPECT_TRUE(b.is_bv_model);
    EXPECT_DOUBLE_EQ(b.bv_model_rebalance, 0.9);
    EXPECT_DOUBLE_EQ(n.bv_model_rebalance, 0.0);  // read only for backing-vocal models
}

// ---- MDX-Net ------------------------------------------------------------------------------------

TEST_F(ModelBase, MdxPathsCompensationAndCheckpoints) {
    // Both models are mapped to display names; "Nine" is expected to resolve to SNX_MDX_9.onnx
    // through the "Nine Vocal" entry.
    add_mdx("SNX_MDX_9.onnx", mdx_params("Vocals"));
    add_mdx("chk.ckpt", mdx_params("Instrumental"));
    tables.mdx_name_select_mapper["SNX_MDX_9"] = "Nine Vocal";
    tables.mdx_name_select_mapper["chk.ckpt"] = "Checkpoint Model";

    auto a = build("MDX-Net: Nine", {});
    ASSERT_TRUE(a.model_status);
    EXPECT_EQ(a.model_path, folders->mdx_models / "SNX_MDX_9.onnx");
    EXPECT_EQ(a.model_basename, "SNX_MDX_9");
    EXPECT_DOUBLE_EQ(a.compensate, 1.035);
    EXPECT_EQ(a.mdx_dim_t_set, 8);
    EXPECT_EQ(a.secondary_stem, "Instrumental");
    EXPECT_FALSE(a.is_mdx_ckpt);

    set("compensate", "1.08");
    auto b = build("MDX-Net: Checkpoint Model");
    ASSERT_TRUE(b.model_status);
    EXPECT_EQ(b.model_path, folders->mdx_models / "chk.ckpt");
    EXPECT_TRUE(b.is_mdx_ckpt);  // resolved to a checkpoint though the name lacks ".ckpt"
    EXPECT_DOUBLE_EQ(b.compensate, 1.08);
    // The raw file name "chk.ckpt" also resolves without going through the mapper.
    auto c = build("MDX-Net: chk.ckpt");
    EXPECT_EQ(c.model_path, folders->mdx_models / "chk.ckpt");
}

// Five configurations: a named target, a null target with two instruments, four instruments,
// malformed yaml and a missing file.
TEST_F(ModelBase, Mdx23cConfigurations) {
    write(folders->mdx_c_config_dir / "target.yaml", "training:\n  target_instrument: Vocals\n  instruments: [Vocals, Instrumental]\n");
    write(folders->mdx_c_config_dir / "two.yaml", "training:\n  target_instrument: null\n  instruments: [Drums, No Drums]\n");
    write(folders->mdx_c_config_dir / "four.yaml",
          "audio:\n  chunk_size: 261120\ntraining:\n  instruments: [Vocals, Drums, Bass, Other]\n");
    write(folders->mdx_c_config_dir / "bad.yaml", "training: [unclosed\n");
    add_mdx("t.ckpt", ModelJson{{"config_yaml", "target.yaml"}});
    add_mdx("w.ckpt", ModelJson{{"config_yaml", "two.yaml"}});
    add_mdx("f.ckpt", ModelJson{{"config_yaml", "four.yaml"}});
    add_mdx("b.ckpt", ModelJson{{"config_yaml", "bad.yaml"}});
    add_mdx("m.ckpt", ModelJson{{"config_yaml", "missing.yaml"}});
    set("mdx_stems", "Bass");

    // A set target_instrument narrows the stems to that one, which becomes primary; its pair
    // supplies the secondary.
    const auto t = build("MDX-Net: t.ckpt");
    EXPECT_TRUE(t.is_mdx_c);
    EXPECT_EQ(t.mdx_model_stems, (std::vector<std::string>{"Vocals"}));
    EXPECT_EQ(t.primary_stem, "Vocals");
    EXPECT_EQ(t.secondary_stem, "Instrumental");

    // With no target, two instruments give a stem count of 2 and the first becomes primary.
    const auto w = build("MDX-Net: w.ckpt");
    EXPECT_EQ(w.mdx_stem_count, 2);
    EXPECT_EQ(w.primary_stem, "Drums");

    // With more than two instruments the mdx_stems setting ("Bass") picks the primary stem.
    const auto f = build("MDX-Net: f.ckpt");
    EXPECT_EQ(f.mdx_stem_count, 4);
    EXPECT_EQ(f.primary_stem, "Bass");  // the stem choice
    EXPECT_EQ(f.mdx_c_configs["audio"]["chunk_size"].as<int>(), 261120);  // kept for the engine

    // An ensemble stem pair overrides mdx_stems and selects its first stem, Vocals.
    ctx.ensemble_main_stem_pair = "Vocals/Instrumental";
    const auto fe = build("MDX-Net: f.ckpt");
    EXPECT_EQ(fe.mdxnet_stem_select, "Vocals");

    // A missing yaml only makes the record unusable, while malformed yaml throws ConfigError.
    EXPECT_FALSE(build("MDX-Net: m.ckpt").model_status);
    EXPECT_THROW(build("MDX-Net: b.ckpt"), ConfigError);
}

// ---- Demucs --------------------------------------------------------------------------------------

TEST_F(ModelBase, DemucsVersionsSourcesAndPaths) {
    // Mapper values tie display names to files: a yaml goes to the newer repo, a .th file to
    // demucs_models.
    tables.demucs_name_select_mapper["mdx_extra.yaml"] = "v3 | mdx_extra";
    tables.demucs_name_select_mapper["demucs.th"] = "v2 | Demucs";
    set("demucs_stems", "Drums");

    // Demucs records are not digested, and the record counts as usable without the file. A v3
    // model has four stems, and demucs_stems "Drums" sets the pair Drums/No Drums.
    const auto a = build("v3 | mdx_extra", {.selected_process_method = "Demucs"});
    EXPECT_EQ(a.demucs_version, "v3");
    EXPECT_EQ(a.model_path, folders->demucs_newer_repo / "mdx_extra.yaml");
    EXPECT_TRUE(a.model_status);  // file presence is the engine's business
    EXPECT_EQ(a.model_basename, "mdx_extra");
    EXPECT_EQ(a.demucs_stem_count, 4);
    EXPECT_EQ(a.primary_stem, "Drums");
    EXPECT_EQ(a.secondary_stem, "No Drums");
    EXPECT_FALSE(a.model_hash);

    const auto b = build("Demucs: v2 | Demucs");
    EXPECT_EQ(b.model_path, folders->demucs_models / "demucs.th");

    // An unmapped name is treated as v4 yaml in the newer repo. The SNX_Model_ prefix is expected
    // to give the two-source list instrumental, vocals, with Vocals at index 1.
    const auto c = build("Demucs: SNX_Model_x");
    EXPECT_EQ(c.demucs_version, "v4");
    EXPECT_EQ(c.model_path, folders->demucs_newer_repo / "SNX_Model_x.yaml");
    EXPECT_EQ(c.demucs_source_list, (std::vector<std::string>{"instrumental", "vocals"}));
    EXPECT_EQ(c.demucs_source_map.at("Vocals"), 1);
    EXPECT_EQ(c.demucs_stem_count, 2);

    set("demucs_stems", "All Stems");
    const auto d = build("htdemucs", {.selected_process_method = "Demucs"});
    EXPECT_EQ(d.primary_stem, "Primary Stem");
    EXPECT_EQ(d.secondary_stem, "Secondary Stem");
}

// One MDX-Net helper each for bass and drums and a Tarn helper for other, with a scale only for
// the other stem.
TEST_F(ModelBase, DemucsPerStemSecondaryModels) {
    add_mdx("bass_net.onnx", mdx_params("Bass"));
    add_mdx("drum_net.onnx", mdx_params("Drums"));
    add_tarn("other_net", tarn_params("Other"));
    set("demucs_is_secondary_model_activate", true);
    set("demucs_stems", "All Stems");
    set("demucs_bass_secondary_model", "MDX-Net: bass_net");
    set("demucs_drums_secondary_model", "MDX-Net: drum_net");
    set("demucs_other_secondary_model", "Tarn Arc: other_net");
    set("demucs_other_secondary_model_scale", "0.7");

    const auto r = build("htdemucs", {.selected_process_method = "Demucs"});
    EXPECT_TRUE(r.is_secondary_model_activated);
    EXPECT_TRUE(r.is_demucs_4_stem_secondaries);
    EXPECT_EQ(r.demucs_4_stem_added_count, 2);
    // The main model and its secondary count 2, the per-stem extras 2 more.
    EXPECT_EQ((r.is_secondary_model_activated ? 2 : 1) + r.demucs_4_stem_added_count, 4);
    // Slots always follow the order Bass, Drums, Other, Vocals. Vocals has no model or scale set
    // here, so both stay empty.
    ASSERT_EQ(r.secondary_model_4_stem.size(), 4u);
    EXPECT_EQ(r.secondary_model_4_stem_names, (std::vector<std::string>{"Bass", "Drums", "Other", "Vocals"}));
    EXPECT_EQ(r.secondary_model_4_stem_model_names_list[0], "bass_net");
    EXPECT_EQ(r.secondary_model_4_stem_model_names_list[2], "other_net");
    EXPECT_FALSE(r.secondary_model_4_stem[3]);
    EXPECT_DOUBLE_EQ(*r.secondary_model_4_stem_scale[2], 0.7);
    EXPECT_FALSE(r.secondary_model_4_stem_scale[3]);
    // Each helper record is marked secondary and receives its slot's stem as the main model's
    // primary stem.
    EXPECT_TRUE(r.secondary_model_4_stem[0]->is_secondary_model);
    EXPECT_EQ(r.secondary_model_4_stem[0]->primary_model_primary_stem, "Bass");

    // None set: no secondary run at all.
    for (const char* k : {"demucs_bass_secondary_model", "demucs_drums_secondary_model", "demucs_other_secondary_model"})
        set(k, "No Model Selected");
    const auto none = build("htdemucs", {.selected_process_method = "Demucs"});
    EXPECT_FALSE(none.is_secondary_model_activated);
    EXPECT_EQ(none.demucs_4_stem_added_count, 0);
}

// The helper is set without a scale, and the record is expected to carry 0.9.
TEST_F(ModelBase, SingleSecondaryModelAndPreProcess) {
    add_mdx("main.onnx", mdx_params("Vocals"));
    add_tarn("helper", tarn_params("Instrumental"));
    set("mdx_is_secondary_model_activate", true);
    set("mdx_voc_inst_secondary_model", "Tarn Arc: helper");
    set("is_primary_stem_only", true);

    const auto r = build("MDX-Net: main");
    ASSERT_TRUE(r.secondary_model);
    EXPECT_TRUE(r.is_secondary_model_activated);
    EXPECT_DOUBLE_EQ(*r.secondary_model_scale, 0.9);
    // The helper learns the main model's primary stem and stem-only flag, and never activates a
    // secondary of its own.
    EXPECT_EQ(r.secondary_model->primary_model_primary_stem, "Vocals");
    EXPECT_TRUE(r.secondary_model->is_primary_model_primary_stem_only);
    EXPECT_FALSE(r.secondary_model->is_secondary_model_activated);
    EXPECT_FALSE(r.pre_proc_model_activated);

    // The same model as its own secondary does not run twice.
    set("mdx_voc_inst_secondary_model", "MDX-Net: main");
    EXPECT_FALSE(build("MDX-Net: main").is_secondary_model_activated);

    // Demucs pre-process model; a Demucs pre-process model does not look for its own.
    set("is_demucs_pre_proc_model_activate", true);
    set("demucs_pre_proc_model", "MDX-Net: main");
    set("demucs_stems", "Drums");
    const auto d = build("htdemucs", {.selected_process_method = "Demucs"});
    ASSERT_TRUE(d.pre_proc_model);
    EXPECT_TRUE(d.pre_proc_model_activated);
    EXPECT_TRUE(d.pre_proc_model->is_pre_proc_model);
    EXPECT_EQ(d.pre_proc_model->primary_model_primary_stem, "Drums");
    set("demucs_pre_proc_model", "Demucs: htdemucs");
    const auto loop = build("htdemucs", {.selected_process_method = "Demucs"});
    ASSERT_TRUE(loop.pre_proc_model);
    EXPECT_FALSE(loop.pre_proc_model->pre_proc_model);
    set("demucs_stems", "Vocals");
    EXPECT_FALSE(build("htdemucs", {.selected_process_method = "Demucs"}).pre_proc_model_activated);

    // An MDX-Net ensemble member never runs a pre-process model.
    ctx.ensemble_main_stem_pair = "Drums/No Drums";
    EXPECT_FALSE(build("MDX-Net: main").pre_proc_model_activated);
}

// The helper models have unknown digests. A dry check skips building them, so nothing is asked and
// the main record stays usable.
TEST_F(ModelBase, DryCheckNeverAsksForHelperModels) {
    add_mdx("main.onnx", mdx_params("Vocals"));
    add_model(folders->tarn_models / "unknown.pth");
    set("mdx_is_secondary_model_activate", true);
    set("mdx_voc_inst_secondary_model", "Tarn Arc: unknown");
    set("is_set_vocal_splitter", true);
    set("set_vocal_splitter", "Tarn Arc: unknown");
    int asked = 0;
    ctx.questions.ask_yes_no = [&](const std::string&, const std::string&) { return ++asked, false; };
    const auto r = build("MDX-Net: main", {.is_dry_check = true});
    EXPECT_TRUE(r.model_status);
    EXPECT_FALSE(r.secondary_model);
    EXPECT_FALSE(r.vocal_split_model);
    EXPECT_EQ(asked, 0);
}

// ---- vocal splitter and stem-only checks ---------------------------------------------------------

TEST_F(ModelBase, VocalSplitterRoles) {
    // A karaoke model on vocals yields lead_only and on instrumental backing_only; a backing-vocal
    // model swaps these.
    struct Case {
        const char* name;
        bool bv;
        const char* native;
        const char* primary;
    };
    const Case cases[] = {{"kara_voc", false, "Vocals", "lead_only"},
                          {"kara_inst", false, "Instrumental", "backing_only"},
                          {"bv_voc", true, "Vocals", "backing_only"},
                          {"bv_inst", true, "Instrumental", "lead_only"}};
    add_mdx("main.onnx", mdx_params("Vocals"));
    for (const auto& cs : cases) {
        auto p = tarn_params(cs.native);
        p[cs.bv ? "is_bv_model" : "is_karaoke"] = true;
        if (cs.bv) p["is_bv_model_rebalanced"] = 0.5;
        add_tarn(cs.name, p);
    }
    set("is_set_vocal_splitter", true);
    set("tarn_is_secondary_model_activate", true);
    // The same main model is rebuilt for each splitter setting; the splitter record never gets a
    // secondary or splitter of its own.
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        set("set_vocal_splitter", std::string("Tarn Arc: ") + cs.name);
        const auto r = build("MDX-Net: main");
        ASSERT_TRUE(r.vocal_split_model);
        EXPECT_TRUE(r.is_vocal_split_model_activated);
        const auto& v = *r.vocal_split_model;
        EXPECT_EQ(v.primary_stem, cs.primary);
        EXPECT_EQ(v.secondary_stem, secondary_stem(cs.primary));
        EXPECT_EQ(v.primary_stem_native, cs.native);
        EXPECT_TRUE(v.is_vocal_split_model);
        EXPECT_TRUE(v.is_secondary_model);
        EXPECT_FALSE(v.is_secondary_model_activated);
        EXPECT_FALSE(v.vocal_split_model);
        // is_sec_bv_rebalance follows whether the splitter is a backing-vocal model.
        EXPECT_EQ(r.is_sec_bv_rebalance, cs.bv);
    }
}

// Each row gives the primary and secondary stem-only labels, whether each box is checked, and the
// four expected results. The splitter settings are set because the save checks read them.
TEST_F(ModelBase, StemOnlyChecks) {
    struct Case {
        const char* p;
        bool pt;
        const char* s;
        bool st;
        bool vocals, inst, save_voc, save_inst;
    };
    set("set_vocal_splitter", "Tarn Arc: x");
    set("is_save_inst_set_vocal_splitter", true);
    const Case cases[] = {
        {"Vocals Only", false, "Instrumental Only", false, true, false, false, false},
        {"Vocals Only", true, "Instrumental Only", false, true, false, true, false},
        {"Vocals Only", false, "Instrumental Only", true, false, true, false, true},
        {"Drums Only", true, "No Drums Only", false, false, false, false, false},
        {"Instrumental Only", true, "Vocals Only", false, false, true, false, true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(std::string(cs.p) + (cs.pt ? "+" : "-") + cs.s + (cs.st ? "+" : "-"));
        ctx.stem_only_labels = {cs.p, cs.s};
        set("is_primary_stem_only", cs.pt);
        set("is_secondary_stem_only", cs.st);
        EXPECT_EQ(check_only_selection_stem(ctx, StemOnlyCheck::VocalsOnly), cs.vocals);
        EXPECT_EQ(check_only_selection_stem(ctx, StemOnlyCheck::InstrumentalOnly), cs.inst);
        EXPECT_EQ(check_only_selection_stem(ctx, StemOnlyCheck::SaveVocalOnly), cs.save_voc);
        EXPECT_EQ(check_only_selection_stem(ctx, StemOnlyCheck::SaveInstOnly), cs.save_inst);
    }
    // The Demucs boxes count when Demucs is the chosen method.
    set("chosen_process_method", "Demucs");
    ctx.demucs_stem_only_labels = {"Vocals Only", "Instrumental Only"};
    set("is_primary_stem_only_Demucs", true);
    EXPECT_TRUE(check_only_selection_stem(ctx, StemOnlyCheck::SaveVocalOnly));
    ctx.demucs_stem_only_labels = {"Instrumental Only", "Vocals Only"};
    EXPECT_TRUE(check_only_selection_stem(ctx, StemOnlyCheck::InstrumentalOnly));
    set("is_save_inst_set_vocal_splitter", false);
    EXPECT_FALSE(check_only_selection_stem(ctx, StemOnlyCheck::InstrumentalOnly));
}

TEST_F(ModelBase, VocalSplitCountAndAssembly) {
    add_mdx("voc.onnx", mdx_params("Vocals"));
    add_mdx("drum.onnx", mdx_params("Drums"));
    auto k = tarn_params("Vocals");
    k["is_karaoke"] = true;
    add_tarn("kara", k);
    ctx.ensemble_model_list = std::vector<std::string>{"MDX-Net: voc", "MDX-Net: drum", "Tarn Arc: kara"};
    // c() returns a reference to the fixture's single ctx, so cx, cv and later c() calls all see
    // every set and table change made after this line.
    const auto& cx = c();

    // Records of a run.
    ctx.ensemble_selected = {"MDX-Net: voc", "Tarn Arc: kara"};
    const auto ens = assemble_model_data(c());
    ASSERT_EQ(ens.size(), 2u);
    EXPECT_EQ(ens[1]->model_basename, "kara");
    // "Tarn Architecture" is accepted as a method and stored as "Tarn Arc".
    const auto one = assemble_model_data(cx, std::string("kara"), "Tarn Architecture");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->process_method, "Tarn Arc");
    EXPECT_EQ(karaoke_model_tags(cx), (std::vector<std::string>{"Tarn Arc: kara"}));
    // An unknown method name throws InvalidInputError instead of returning no records.
    EXPECT_THROW(assemble_model_data(cx, std::nullopt, "Nonsense"), InvalidInputError);

    // No vocal splitter: nothing to count.
    EXPECT_EQ(determine_voc_split(cx, ens), 0);
    set("is_set_vocal_splitter", true);
    set("set_vocal_splitter", "Tarn Arc: kara");
    const auto& cv = c();
    // Records built before the splitter was set would be reused from the cache, so it is cleared
    // before rebuilding.
    ctx.record_cache->clear();
    const auto voc = assemble_model_data(cv, std::string("voc"), "MDX-Net");
    const auto drum = assemble_model_data(cv, std::string("drum"), "MDX-Net");
    const auto kara = assemble_model_data(cv, std::string("kara"), "Tarn Arc");
    // Only the vocal model counts a split; drums and the karaoke model count 0.
    EXPECT_EQ(determine_voc_split(cv, voc), 1);
    EXPECT_EQ(determine_voc_split(cv, drum), 0);
    EXPECT_EQ(determine_voc_split(cv, kara), 0);  // karaoke models are left out
    set("is_secondary_stem_only", true);
    ctx.stem_only_labels = {"Drums Only", "No Drums Only"};
    // With Drums/No Drums labels and the secondary box checked, no vocal split is counted.
    EXPECT_EQ(determine_voc_split(c(), voc), 0);  // neither stem-only check holds

    // The all-models list is cached while every record is usable.
    const auto first = assemble_model_data(cv, std::nullopt, ENSEMBLE_STEM_CHECK);
    const auto second = assemble_model_data(cv, std::nullopt, ENSEMBLE_STEM_CHECK);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].get(), second[0].get());
}

// Each setting is read from text and turned into a record field, checked below with the format and
// model-file cases that change it.
TEST_F(ModelBase, SettingsFieldsAndClearCache) {
    set("wav_type_set", "64-bit Float");
    set("save_format", "FLAC");
    set("deverb_vocal_opt", "Backing Vocals Only");
    set("is_deverb_vocals", true);
    set("denoise_option", "Denoise Model");
    set("overlap_mdx", "0.5");
    set("overlap_mdx23", "8.9");
    set("mdx_batch_size", "4");
    set("is_gpu_conversion", true);
    set("semitone_shift", "-2");
    set("aggression_setting", "10");
    set("is_high_end_process", true);
    add_tarn("t", tarn_params("Vocals"));
    auto r = build("Tarn Arc: t");
    // "64-bit Float" gives "FLOAT" for FLAC and "DOUBLE" for WAV.
    EXPECT_EQ(r.wav_type_set, "FLOAT");
    EXPECT_EQ(r.deverb_vocal_opt, "Backing Vocals");
    // De-reverb stays off until deverber_model exists, even though its setting is on.
    EXPECT_FALSE(r.is_deverb_vocals);  // no de-reverb model file
    EXPECT_TRUE(r.is_denoise);
    EXPECT_FALSE(r.is_denoise_model);
    EXPECT_DOUBLE_EQ(*r.overlap_mdx, 0.5);
    EXPECT_DOUBLE_EQ(r.overlap, 0.25);
    // "8.9" is truncated to 8; aggression 10 becomes 0.1, that is 10 / 100.
    EXPECT_EQ(r.overlap_mdx23, 8);
    EXPECT_EQ(r.mdx_batch_size, 4);
    EXPECT_EQ(r.is_gpu_conversion, 0);
    EXPECT_TRUE(r.is_pitch_change);
    EXPECT_DOUBLE_EQ(r.aggression_setting, 0.1);
    EXPECT_EQ(r.is_high_end_process, "mirroring");
    write(folders->deverber_model, "x");
    set("save_format", "WAV");
    r = build("Tarn Arc: t");
    EXPECT_TRUE(r.is_deverb_vocals);
    EXPECT_EQ(r.wav_type_set, "DOUBLE");

    // Clearing user-defined parameters keeps the tables and the configuration folder.
    write(folders->mdx_hash_dir / "model_data.json", "{}");
    write(folders->mdx_hash_dir / "model_name_mapper.json", "{}");
    write(folders->mdx_hash_dir / "0123.json", "{}");
    write(folders->mdx_c_config_dir / "keep.yaml", "a: 1");
    write(folders->tarn_hash_dir / "4567.json", "{}");
    Settings live;
    live.set("mdx_net_model", "something");
    live.set("tarn_model", "other");
    ModelRecordCache cache;
    cache.set({std::make_shared<const ModelData>(r)});
    clear_cache(base, "MDX-Net", &live, &cache);
    EXPECT_FALSE(fs::exists(folders->mdx_hash_dir / "0123.json"));
    EXPECT_TRUE(fs::exists(folders->mdx_hash_dir / "model_data.json"));
    EXPECT_TRUE(fs::exists(folders->mdx_hash_dir / "model_name_mapper.json"));
    EXPECT_TRUE(fs::exists(folders->mdx_c_config_dir / "keep.yaml"));
    EXPECT_TRUE(fs::exists(folders->tarn_hash_dir / "4567.json"));
    EXPECT_EQ(live.text("mdx_net_model"), "Choose Model");
    EXPECT_EQ(live.text("tarn_model"), "Choose Model");
    EXPECT_TRUE(cache.get().empty());
}
