// Tarn band parameter sets: loading rules, errors, listing, and the sets we ship.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/base_folders.h"
#include "core/errors.h"
#include "core/model_params.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Removes whatever an earlier run left under this name before recreating the folder, so each test
// sees only the files it writes itself. The "model_params_" prefix keeps these folders apart from
// other tests' temporary folders.
fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::path(SONARIS_TEST_TMP) / ("model_params_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Creates the parent folders first so callers can write straight into nested trees such as the
// shipped modelparams path. Binary mode writes the text byte for byte. The temporary stream closes
// at the end of the statement, so the file is complete before the next line reads it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Covers digit-only keys turning into integer keys at every depth, including objects nested inside
// arrays. Keys with any other character stay strings, n_bins overrides bins, and flags missing
// from the file are filled in.
TEST(ModelParameters, DigitKeysBecomeIntegersAtEveryLevelAndDefaultsApply) {
    const fs::path dir = fresh_dir("load");
    write(dir / "set.json", R"({
        "bins": 672, "n_bins": 896, "sr": 44100,
        "pre_filter_start": 668, "pre_filter_stop": 672,
        "mid_side_b2": true,
        "band": {
            "1": {"sr": 11025, "hl": 128, "n_fft": 960, "crop_start": 0, "crop_stop": 245,
                  "extra": {"07": "deep", "x1": 1}},
            "2": {"sr": 22050, "hl": 256, "n_fft": 1536, "crop_start": 24, "crop_stop": 547},
            "3": {"sr": 44100, "hl": 512, "n_fft": 1536, "crop_start": 126, "crop_stop": 262},
            "4": {"sr": 44100, "hl": 512, "n_fft": 1536, "crop_start": 262, "crop_stop": 768,
                  "list": [{"5": 5.5}]}
        },
        "aggr_correction": {"left": 0.1, "right": -0.05}
    })");
    const ModelParameters mp(dir / "set.json");

    EXPECT_EQ(mp.bins(), 896);  // n_bins replaces bins
    EXPECT_EQ(mp.sr(), 44100);
    ASSERT_EQ(mp.band_count(), 4);
    // Each band must be reachable by integer key 1 to 4, and the string key "1" must be gone, so
    // conversion replaces the key rather than adding a second one.
    for (std::int64_t d = 1; d <= 4; ++d) EXPECT_TRUE(mp.param["band"].contains(d)) << d;
    EXPECT_FALSE(mp.param["band"].contains("1"));
    EXPECT_EQ(mp.band(2)["n_fft"].as_int(), 1536);
    EXPECT_EQ(mp.band(1)["extra"][7].as_string(), "deep");  // "07" is digits only
    EXPECT_EQ(mp.band(1)["extra"]["x1"].as_int(), 1);
    EXPECT_DOUBLE_EQ(mp.band(4)["list"].at_index(0)[5].as_double(), 5.5);  // objects inside arrays too
    EXPECT_DOUBLE_EQ(mp.param["aggr_correction"]["left"].as_double(), 0.1);
    // "left" and "right" are not digits, so they stay strings and a lookup by the integer 0 finds
    // nothing.
    EXPECT_FALSE(mp.param["aggr_correction"].contains(0));

    // Absent flags read false; a flag that is given keeps its value.
    for (auto f : MODEL_PARAM_FLAGS) EXPECT_EQ(mp.param[f].as_bool(), f == std::string_view("mid_side_b2")) << f;
}

TEST(ModelParameters, MinimalSetHasNoAggressionCorrectionAndAllFlagsFalse) {
    const auto mp = ModelParameters::from_text(
        R"({"bins": 512, "sr": 32000, "pre_filter_start": 0, "pre_filter_stop": 0,
            "band": {"1": {"sr": 32000, "hl": 256, "n_fft": 1024, "crop_start": 0, "crop_stop": 512}}})",
        "inline");
    // Nothing is added when the file has no aggr_correction.
    EXPECT_FALSE(mp.param.contains("aggr_correction"));
    // With no n_bins in the text, bins keeps the value it was given.
    EXPECT_EQ(mp.bins(), 512);
    for (auto f : MODEL_PARAM_FLAGS) EXPECT_FALSE(mp.param[f].as_bool()) << f;
    // A missing key fails where it is read, naming the key.
    try {
        (void)mp.band(1)["lpf_start"];
        // Reached only if reading the absent key did not throw.
        FAIL() << "expected ConfigError";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("lpf_start"), std::string::npos) << e.what();
    }
    // The set has a single band, so asking for band 2 throws rather than returning an empty
    // object.
    EXPECT_THROW((void)mp.band(2), ConfigError);
    // The value is numeric, so reading it as a string is a type mismatch and must throw
    // ConfigError instead of converting.
    EXPECT_THROW((void)mp.param["sr"].as_string(), ConfigError);
}

// Three different failures: truncated JSON, a top-level array where an object is needed, and a
// file that does not exist. Each must raise ConfigError whose message contains the file name.
TEST(ModelParameters, BadFilesFailNamingTheFile) {
    const fs::path dir = fresh_dir("bad");
    write(dir / "broken.json", R"({"bins": 512, "band": {"1": )");
    write(dir / "array.json", "[1, 2, 3]");
    for (const auto& name : {"broken.json", "array.json", "missing.json"}) {
        try {
            ModelParameters mp(dir / name);
            FAIL() << name << " loaded";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

// Listing yields file stems without ".json". It skips other extensions and a directory whose name
// ends in ".json". The set comparison ignores order, so the size check is what catches a name
// listed twice.
TEST(ModelParameters, ListingTakesJsonFilesOnly) {
    const fs::path dir = fresh_dir("list");
    write(dir / "4band_v3.json", "{}");
    write(dir / "1band_sr44100_hl512.json", "{}");
    write(dir / "notes.txt", "x");
    fs::create_directories(dir / "folder.json");
    const auto names = list_model_params(dir);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"4band_v3", "1band_sr44100_hl512"}));
    EXPECT_EQ(names.size(), 2u);
    // A folder that does not exist lists as empty instead of failing.
    EXPECT_TRUE(list_model_params(dir / "nowhere").empty());
}

// An installed program's own sets are read from its read-only folder; a set of the same
// name in the user's base folder wins, and the user's extra sets are listed with them.
TEST(ModelParameters, BaseFolderSetsBeforeShippedOnes) {
    const fs::path dir = fresh_dir("shipped");
    const ModelFolders f(dir / "user");
    const fs::path shipped = dir / "share/lib_v5/tarn_network/modelparams";
    write(shipped / "4band_v3.json", "{}");
    write(shipped / "2band.json", "{}");
    write(f.model_params / "2band.json", "{}");
    write(f.model_params / "mine.json", "{}");
    // Present only among the shipped sets, so the shipped path is returned.
    EXPECT_EQ(param_set_file(f, "4band_v3.json", shipped), shipped / "4band_v3.json");
    // Present in both places: the user's copy wins.
    EXPECT_EQ(param_set_file(f, "2band.json", shipped), f.model_params / "2band.json");
    // Present in neither place: the user's path is still returned, so callers always get a path to
    // report.
    EXPECT_EQ(param_set_file(f, "absent.json", shipped), f.model_params / "absent.json");
    // A multiset is used so that "2band", present in both folders, must appear exactly once.
    const auto names = param_set_names(f, shipped);
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
              (std::multiset<std::string>{"2band", "4band_v3", "mine"}));
    // run from a build folder both are one folder: each set once
    EXPECT_EQ(param_set_names(f, f.model_params).size(), 2u);
}

// The sets that ship in data/ must satisfy what the band codec relies on: crop widths
// fitting in `bins`, the same frame duration in every band, crops inside each band's
// spectrogram, and neighbouring bands meeting at the same frequency.
TEST(ModelParameters, ShippedSetsAreConsistent) {
    // Walks from the fixtures folder up to the repository's data tree, where the shipped sets
    // live.
    const fs::path dir = fs::path(SONARIS_FIXTURES) / ".." / ".." / "data" / "lib_v5" / "tarn_network" / "modelparams";
    const auto names = list_model_params(dir);
    ASSERT_NE(std::find(names.begin(), names.end(), "4band_v3"), names.end());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const ModelParameters mp(dir / (name + ".json"));
        const auto n = mp.band_count();
        ASSERT_GE(n, 1);
        std::int64_t total = 0;
        // Band 1's hl divided by its sr is the reference every band must match, e.g. 128/11025,
        // 256/22050 and 512/44100 are all equal.
        const double frame_s = static_cast<double>(mp.band(1)["hl"].as_int()) / mp.band(1)["sr"].as_int();
        for (std::int64_t d = 1; d <= n; ++d) {
            const auto& b = mp.band(d);
            // A band's spectrogram has n_fft/2 + 1 rows, e.g. 1536 gives 769, so crop_stop may
            // equal that count but not exceed it.
            const auto rows = b["n_fft"].as_int() / 2 + 1;
            EXPECT_LT(b["crop_start"].as_int(), b["crop_stop"].as_int());
            EXPECT_LE(b["crop_stop"].as_int(), rows);
            EXPECT_DOUBLE_EQ(static_cast<double>(b["hl"].as_int()) / b["sr"].as_int(), frame_s);
            (void)b["lpf_start"].as_int(), (void)b["lpf_stop"].as_int();
            (void)b["hpf_start"].as_int(), (void)b["hpf_stop"].as_int();
            // These reads throw ConfigError if a band lacks the key, so the whole set fails on a
            // missing entry.
            EXPECT_FALSE(b["res_type"].as_string().empty());
            // Sum of the crop widths of all bands, checked against bins after the loop.
            total += b["crop_stop"].as_int() - b["crop_start"].as_int();
            if (d > 1) {
                const auto& lo = mp.band(d - 1);
                // Converts the lower band's crop_stop and this band's crop_start into frequencies
                // by multiplying by sr/n_fft. They must agree within one row of the upper band.
                const double lo_top = lo["crop_stop"].as_int() * static_cast<double>(lo["sr"].as_int()) / lo["n_fft"].as_int();
                const double hi_bottom = b["crop_start"].as_int() * static_cast<double>(b["sr"].as_int()) / b["n_fft"].as_int();
                const double row_hz = static_cast<double>(b["sr"].as_int()) / b["n_fft"].as_int();
                EXPECT_NEAR(lo_top, hi_bottom, row_hz);
                // Checked only from band 2 upward.
                EXPECT_GT(b["hpf_start"].as_int(), b["hpf_stop"].as_int());
            }
        }
        EXPECT_LE(total, mp.bins());
        EXPECT_EQ(mp.sr(), mp.band(n)["sr"].as_int());
        // The pre-filter range must start above 0, lie inside the stacked crop rows and not be
        // empty.
        EXPECT_GT(mp.param["pre_filter_start"].as_int(), 0);
        EXPECT_LE(mp.param["pre_filter_stop"].as_int(), total);
        EXPECT_LT(mp.param["pre_filter_start"].as_int(), mp.param["pre_filter_stop"].as_int());
    }
}
