/*
 * Tests the settings store: the default table and its key groups, data.pkl written and read back
 * as JSON in table order, recovery from a bad or missing data file, loading saved values into live
 * Settings, presets applied per process method, the preset menu, saving on close, the settings
 * listing, and change notifications. fresh_dir gives each disk test its own emptied folder under
 * SONARIS_TEST_TMP, so file counts and existence checks start from nothing. read_all reads raw
 * bytes, so written text and corrupt content can be compared exactly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/settings.h"
#include "core/settings_ops.h"
#include "core/startup.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Leftovers from an earlier run are removed before the folder is made, so every run starts empty.
fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::path(SONARIS_TEST_TMP) / ("settings_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Binary mode keeps every byte as written, so the corrupt contents compare exactly.
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The main keys end with model_sample_mode_duration, and the data.pkl-only keys run from
// chosen_process_method to DualBatch_inputPaths.
TEST(SettingsStore, TableOrderAndKinds) {
    const auto& d = DEFAULT_DATA();
    EXPECT_EQ(d.items().front().first, "tarn_model");
    EXPECT_EQ(d.items().back().first, "mdx_stems");
    EXPECT_EQ(main_setting_keys().back(), "model_sample_mode_duration");
    EXPECT_EQ(data_pkl_only_keys().front(), "chosen_process_method");
    EXPECT_EQ(data_pkl_only_keys().back(), "DualBatch_inputPaths");
    // The three key lists together match the table's size, so by count the table holds nothing
    // outside them.
    EXPECT_EQ(main_setting_keys().size() + data_pkl_only_keys().size() + preset_only_keys().size(), d.size());
    EXPECT_TRUE(d.at("lastDir").is_none());
    EXPECT_TRUE(d.at("input_paths").is_list());
    // text() renders numbers as strings, giving "0.5" and "8".
    EXPECT_EQ(d.text("tarn_drums_secondary_model_scale"), "0.5");
    EXPECT_EQ(d.text("overlap_mdx23"), "8");
    EXPECT_EQ(d.text("chosen_process_method"), "MDX-Net");
    // every key of every group exists in the table
    for (const auto* g : {&tarn_group_keys(), &demucs_group_keys(), &mdx_group_keys(),
                          &full_reset_group_keys(), &always_group_keys()})
        for (const auto& k : *g) EXPECT_TRUE(d.contains(k)) << k;
}

TEST(SettingsStore, DataFileRoundTripKeepsTypes) {
    const fs::path base = fresh_dir("roundtrip");
    SettingsMap m = DEFAULT_DATA();
    // Paths with a space and a non-ASCII letter check that list entries survive the file
    // unchanged.
    m.set("input_paths", PathList{"/music/a b.flac", "/music/ü.wav"});
    m.set("lastDir", "/music");
    // "12" is a string and 0.5 a number, and each must come back as the same kind.
    m.set("aggression_setting", "12");
    m.set("overlap", 0.5);
    save_data(base, m);
    SettingsMap back = load_data(base);
    EXPECT_EQ(back.at("input_paths"), m.at("input_paths"));
    EXPECT_EQ(back.at("lastDir"), m.at("lastDir"));
    EXPECT_EQ(back.at("aggression_setting"), SettingValue("12"));
    EXPECT_EQ(back.at("overlap"), SettingValue(0.5));
    // is_split_mode was never set here, so true is its default carried through the file.
    EXPECT_EQ(back.at("is_split_mode"), SettingValue(true));
    EXPECT_FALSE(back.contains("demucs_stems"));  // presets only
    EXPECT_EQ(back.items().front().first, "tarn_model");  // written and read in table order
    const std::string text = read_all(base / "data.pkl");
    // In the text, tarn_model comes before aggression_setting, and the last main key comes before
    // the first data-only key.
    EXPECT_LT(text.find("\"tarn_model\""), text.find("\"aggression_setting\""));
    EXPECT_LT(text.find("\"model_sample_mode_duration\""), text.find("\"chosen_process_method\""));
    // no temporary files stay behind
    int files = 0;
    // One entry means the writer left no temporary file next to data.pkl.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(base)) ++files;
    EXPECT_EQ(files, 1);
}

TEST(SettingsStore, CorruptOrMissingDataFileGivesDefaultsAndKeepsTheOldFile) {
    // Four contents that give no settings object: empty text, JSON cut off after a key, 11 bytes
    // that are not JSON, and a JSON array instead of an object.
    for (const std::string& content : {std::string(), std::string("{\"tarn_model\": "),
                                      std::string("\x80\x04\x95garbage", 11), std::string("[1,2]")}) {
        const fs::path base = fresh_dir("corrupt");
        {
            // The stream is a temporary, closed at the end of the statement, so the file is
            // complete before anything reads it.
            std::ofstream(base / "data.pkl", std::ios::binary) << content;
        }
        // a reader only reads: defaults, the reason, and the file untouched
        std::string problem;
        EXPECT_EQ(read_data(base, &problem).text("chosen_process_method"), "MDX-Net");
        EXPECT_NE(problem.find("data.pkl cannot be read"), std::string::npos) << problem;
        EXPECT_EQ(read_all(base / "data.pkl"), content);
        EXPECT_FALSE(fs::exists(base / "data.pkl.bad"));

        std::vector<std::string> notes;
        // Unlike read_data, load_data repairs the file: the bad content moves to data.pkl.bad,
        // defaults are written, and one note naming the kept copy goes to the callback.
        SettingsMap m = load_data(base, [&](const std::string& n) { notes.push_back(n); });
        EXPECT_EQ(m.text("chosen_process_method"), "MDX-Net");
        // the defaults were written back and parse; what the user had is beside them
        auto j = nlohmann::json::parse(read_all(base / "data.pkl"));
        EXPECT_EQ(j["help_hints_var"], true);
        EXPECT_EQ(read_all(base / "data.pkl.bad"), content);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("data.pkl.bad"), std::string::npos) << notes[0];
    }
    // a second bad file does not replace the first one kept
    const fs::path twice = fresh_dir("twice");
    // With data.pkl.bad already taken, the new bad file goes to data.pkl.bad.1 and the first copy
    // stays.
    std::ofstream(twice / "data.pkl.bad") << "first";
    std::ofstream(twice / "data.pkl") << "second";
    load_data(twice, [](const std::string&) {});
    EXPECT_EQ(read_all(twice / "data.pkl.bad"), "first");
    EXPECT_EQ(read_all(twice / "data.pkl.bad.1"), "second");

    const fs::path missing = fresh_dir("missing");
    // A missing file is not an error. read_data gives defaults without creating the file,
    // load_data writes them, and no .bad copy appears because there was nothing to keep.
    EXPECT_EQ(read_data(missing).text("save_format"), "WAV");
    EXPECT_FALSE(fs::exists(missing / "data.pkl"));
    EXPECT_EQ(load_data(missing).text("save_format"), "WAV");
    EXPECT_TRUE(fs::exists(missing / "data.pkl"));
    EXPECT_FALSE(fs::exists(missing / "data.pkl.bad"));
}

TEST(SettingsStore, WholeNumbersOutOfRangeAreNotWrappedOrCut) {
    const fs::path base = fresh_dir("range");
    // mdx_segment_size is the largest unsigned 64-bit value, 1e300 is far past any integer type,
    // and 4294967296 is 2^32, which fits a signed 64-bit integer.
    std::ofstream(base / "data.pkl") << R"({"mdx_segment_size": 18446744073709551615, "window_size": 1e300,
                                          "crop_size": 4294967296})";
    const SettingsMap m = load_data(base);
    // above the signed range: kept as a number, not wrapped to -1
    EXPECT_GT(m.number("mdx_segment_size"), 1e19);
    // integer() throws InvalidInputError instead of narrowing, while number() above still returns
    // the value as a double.
    EXPECT_THROW(m.at("mdx_segment_size").integer(), InvalidInputError);
    EXPECT_THROW(m.at("window_size").integer(), InvalidInputError);
    // 2^32 comes back whole; cut to 32 bits it would read 0.
    EXPECT_EQ(m.at("crop_size").integer(), 4294967296);
}

TEST(SettingsStore, OldDataFileGetsGapsFilledAndBatchSizeDefault) {
    const fs::path base = fresh_dir("old");
    SettingsMap old = DEFAULT_DATA();
    // After these steps the map lacks help_hints_var and carries an extra help_hints_var_x, with
    // batch_size "4".
    old.erase("help_hints_var");
    old.set("help_hints_var_x", true);
    old.set("batch_size", "4");
    old.set("help_hints_var", false);
    old.erase("help_hints_var");
    save_data(base, old);
    Settings live;
    load_saved_vars(live, load_data(base));
    // The missing key gets its default true, and because a key was missing, batch_size is reset to
    // "Default" despite the saved "4".
    EXPECT_TRUE(live.flag("help_hints_var"));
    EXPECT_EQ(live.text("batch_size"), "Default");

    // nothing missing: batch_size is kept
    SettingsMap full = DEFAULT_DATA();
    full.set("batch_size", "4");
    Settings live2;
    // With every key present, batch_size "4" is kept as saved.
    load_saved_vars(live2, full);
    EXPECT_EQ(live2.text("batch_size"), "4");
}

TEST(SettingsStore, WrongKindOfValueIsRefused) {
    SettingsMap m = DEFAULT_DATA();
    // input_paths must hold a list, so a bool there makes load_saved_vars throw ConfigError.
    m.set("input_paths", true);
    Settings live;
    EXPECT_THROW(load_saved_vars(live, m), ConfigError);
}

TEST(SettingsStore, StartValuesChunkFlagAndVanishedLastDir) {
    SettingsMap m = DEFAULT_DATA();
    m.set("is_chunk_mdxnet", true);
    m.set("lastDir", (fs::path(SONARIS_TEST_TMP) / "no_such_folder_here").string());
    Settings live;
    load_saved_vars(live, m);
    // A saved true for is_chunk_mdxnet still starts false, and a lastDir that no longer exists
    // starts as none.
    EXPECT_FALSE(live.flag("is_chunk_mdxnet"));
    EXPECT_TRUE(live.get("lastDir").is_none());
}

// Only the preset group of the live method is applied; Ensemble Mode applies every group plus the
// full-reset group. The always group applies for every method, and chosen_process_method and
// export_path never come from a preset.
TEST(SettingsStore, PresetGroupsPerMethod) {
    SettingsMap preset = DEFAULT_DATA();
    preset.set("demucs_model", "v4 | htdemucs");
    preset.set("mdx_stems", "Vocals");
    preset.set("mdx_net_model", "Some MDX");
    preset.set("tarn_model", "Some Tarn");
    preset.set("save_format", "FLAC");            // full-reset group
    preset.set("is_normalization", true);         // always group
    preset.set("chosen_process_method", "Demucs");  // never applied
    preset.set("export_path", "/elsewhere");        // never applied

    struct Case {
        std::string method;
        bool demucs, mdx, tarn, full;
    } cases[] = {{"Demucs", true, false, false, false},
                 {"MDX-Net", false, true, false, false},
                 {"Tarn Architecture", false, false, true, false},
                 {"Ensemble Mode", true, true, true, true}};
    for (const auto& c : cases) {
        Settings live;
        live.set("chosen_process_method", c.method);
        // A non-empty list here shows whether the full-reset group ran, because that group empties
        // it.
        live.set("DualBatch_inputPaths", PathList{"a", "b"});
        load_saved_settings(live, preset);
        EXPECT_EQ(live.text("demucs_model") == "v4 | htdemucs", c.demucs) << c.method;
        // mdx_stems follows the Demucs column: it is applied with the Demucs group, not with
        // MDX-Net.
        EXPECT_EQ(live.text("mdx_stems") == "Vocals", c.demucs) << c.method;
        EXPECT_EQ(live.text("mdx_net_model") == "Some MDX", c.mdx) << c.method;
        EXPECT_EQ(live.text("tarn_model") == "Some Tarn", c.tarn) << c.method;
        EXPECT_EQ(live.text("save_format") == "FLAC", c.full) << c.method;
        EXPECT_EQ(live.get("DualBatch_inputPaths").list().empty(), c.full) << c.method;
        EXPECT_TRUE(live.flag("is_normalization")) << c.method;
        EXPECT_EQ(live.text("chosen_process_method"), c.method);
        // A fresh Settings holds "" here, and the preset's "/elsewhere" never replaces it.
        EXPECT_EQ(live.text("export_path"), "");
    }
}

TEST(SettingsStore, DefaultResetAppliesEverything) {
    Settings live;
    live.set("chosen_process_method", "Demucs");
    live.set("tarn_model", "X");
    live.set("mp3_bit_set", "128k");
    live.set("is_auto_update_model_params", false);
    // With the fourth argument true, the defaults apply whatever the live method is: tarn_model
    // and mp3_bit_set return to default under Demucs, while chosen_process_method keeps its live
    // value.
    load_saved_settings(live, DEFAULT_DATA(), std::nullopt, true);
    EXPECT_EQ(live.text("tarn_model"), "Choose Model");
    EXPECT_EQ(live.text("mp3_bit_set"), "320k");
    EXPECT_EQ(live.text("chosen_process_method"), "Demucs");
}

TEST(SettingsStore, AutoUpdateFlagSavedTrueUnlessPresetSetIt) {
    Settings live;
    live.set("is_auto_update_model_params", false);  // e.g. unticked in the window
    // main_settings writes this flag as true even while the live value is false.
    EXPECT_TRUE(main_settings(live).flag("is_auto_update_model_params"));
    SettingsMap preset = DEFAULT_DATA();
    preset.set("is_auto_update_model_params", false);
    live.set("chosen_process_method", "Ensemble Mode");
    // Once a preset that holds false has been loaded, main_settings keeps that false.
    load_saved_settings(live, preset);
    EXPECT_FALSE(main_settings(live).flag("is_auto_update_model_params"));
}

TEST(SettingsStore, PresetWithSpaceSavedAndListedAndLoaded) {
    const fs::path base = fresh_dir("preset");
    Settings live;
    live.set("mdx_net_model", "Model A");
    // The space in "my set" becomes an underscore in the file name, and list_presets shows it with
    // the space again.
    const fs::path file = save_preset(live, base, "my set");
    EXPECT_EQ(file, base / "gui_data/saved_settings/my_set.json");
    const std::string text = read_all(file);
    // The preset holds preset-only keys such as demucs_stems and leaves out data.pkl-only keys
    // such as input_paths.
    EXPECT_NE(text.find("\n    \"tarn_model\""), std::string::npos);  // 4-space JSON
    EXPECT_NE(text.find("\"demucs_stems\""), std::string::npos);
    EXPECT_EQ(text.find("\"input_paths\""), std::string::npos);  // data.pkl only
    EXPECT_EQ(list_presets(base), std::vector<std::string>{"my set"});

    Settings other;
    // false means no process is running, "MDX-Net" is the method the preset is applied for, and
    // the empty callback is only used by the "Save Current Settings" entry.
    auto out = selection_action_saved_settings(other, base, "my set", false, "MDX-Net", {});
    EXPECT_TRUE(out.applied);
    EXPECT_EQ(other.text("mdx_net_model"), "Model A");

    EXPECT_TRUE(deletion_entry(base / "gui_data/saved_settings", "my set"));
    EXPECT_TRUE(list_presets(base).empty());
}

TEST(SettingsStore, PresetNamesAndMenuEntriesCannotLeaveTheFolder) {
    // Empty names, path parts, names over the length limit and characters such as ';' are all
    // refused.
    for (const char* bad : {"", "../x", "a/b", "this name is far too long for it", "semi;colon"})
        EXPECT_FALSE(is_valid_preset_name(bad)) << bad;
    EXPECT_TRUE(is_valid_preset_name("Vocals - 2"));
    const fs::path base = fresh_dir("escape");
    Settings live;
    // A name that climbs out of the folder throws, and deletion_entry refuses "../outside", so a
    // file beside the folder stays.
    EXPECT_THROW(save_preset(live, base, "../../evil"), InvalidInputError);
    std::ofstream(base / "outside.json") << "{}";
    EXPECT_FALSE(deletion_entry(base / "gui_data/saved_settings", "../outside"));
    EXPECT_TRUE(fs::exists(base / "outside.json"));
}

TEST(SettingsStore, MenuRefusesDuringRunAndHandlesSpecialEntries) {
    const fs::path base = fresh_dir("menu");
    Settings live;
    live.set("mdx_net_model", "changed");
    // While a process runs, the menu returns an "Active Process" error and leaves the settings
    // untouched.
    auto refused = selection_action_saved_settings(live, base, "Reset to Default", true, std::nullopt, {});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->title, "Active Process");
    EXPECT_EQ(live.text("mdx_net_model"), "changed");

    // "Reset to Default" applies the defaults and asks for the menu selection to be reset.
    auto reset = selection_action_saved_settings(live, base, "Reset to Default", false, std::nullopt, {});
    EXPECT_TRUE(reset.reset_menu);
    EXPECT_EQ(live.text("mdx_net_model"), "Choose Model");

    bool opened = false;
    // "Save Current Settings" only calls the given callback, which opens the save window.
    selection_action_saved_settings(live, base, "Save Current Settings", false, std::nullopt,
                                    [&] { opened = true; });
    EXPECT_TRUE(opened);

    // an empty or broken preset file is not applied
    fs::create_directories(base / "gui_data/saved_settings");
    // "{}" holds no settings and the second file is cut off, so neither is applied and
    // mdx_net_model stays "kept".
    std::ofstream(base / "gui_data/saved_settings/empty.json") << "{}";
    std::ofstream(base / "gui_data/saved_settings/broken.json") << "{\"mdx_net_model\": ";
    live.set("mdx_net_model", "kept");
    EXPECT_FALSE(selection_action_saved_settings(live, base, "empty", false, std::nullopt, {}).applied);
    EXPECT_FALSE(selection_action_saved_settings(live, base, "broken", false, std::nullopt, {}).applied);
    EXPECT_EQ(live.text("mdx_net_model"), "kept");
    // the menu's separator line is no preset: nothing is read or applied, the menu resets
    const auto sep = selection_action_saved_settings(live, base, std::string(MENU_SEPARATOR_LINE), false,
                                                     std::nullopt, {});
    EXPECT_FALSE(sep.applied);
    EXPECT_TRUE(sep.reset_menu);
    EXPECT_EQ(live.text("mdx_net_model"), "kept");
}

TEST(SettingsStore, SaveValuesModesAndRefusals) {
    const fs::path base = fresh_dir("close");
    fs::create_directories(base / "ensemble_temps/run1");
    Settings live;
    live.set("export_path", "/out");

    // closing during a run: refused, but the settings are already saved
    auto r = save_values(live, base, RunState{true, false, false});
    EXPECT_FALSE(r.closed);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->title, "Active Process");
    // The settings are written before the refusal, and ensemble_temps stays while a run may still
    // be using it.
    EXPECT_EQ(load_data(base).text("export_path"), "/out");
    EXPECT_TRUE(fs::exists(base / "ensemble_temps/run1"));

    EXPECT_EQ(save_values(live, base, RunState{true, true, false}).refusal->title, "Halting Process");
    EXPECT_EQ(save_values(live, base, RunState{false, false, true}).refusal->title, "Active Download");

    // With nothing running, save_values closes and removes ensemble_temps.
    auto closed = save_values(live, base, RunState{});
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(fs::exists(base / "ensemble_temps"));

    // With the fourth argument false, nothing closes and the preset-style map comes back: it has
    // mdx_stems but not export_path.
    auto returned = save_values(live, base, RunState{}, false);
    EXPECT_TRUE(returned.returned.contains("mdx_stems"));
    EXPECT_FALSE(returned.returned.contains("export_path"));
}

TEST(SettingsStore, CloseWithUnwritableDataFileStaysOpen) {
    const fs::path base = fresh_dir("unwritable");
    // A folder at data.pkl's path makes the write fail, so save_values reports failure and does
    // not close.
    fs::create_directories(base / "data.pkl");  // a folder where the file should go
    Settings live;
    auto r = save_values(live, base, RunState{});
    EXPECT_FALSE(r.closed);
    EXPECT_TRUE(r.failure);
}

TEST(SettingsStore, SettingsListing) {
    Settings live;
    const std::string text = get_settings_list(live);
    // rfind at position 0 is a prefix test: the listing opens with a blank line, a heading, and
    // tarn_model as the first entry.
    EXPECT_EQ(text.rfind("\nFull Application Settings:\n\ntarn_model: Choose Model\n", 0), 0u);
    EXPECT_NE(text.find("\ndemucs_stems: All Stems"), std::string::npos);
    EXPECT_NE(text.find("\nmdx_stems: All Stems"), std::string::npos);
    // Booleans print as True and False.
    EXPECT_NE(text.find("\nis_tta: False\n"), std::string::npos);
    for (const auto& k : data_pkl_only_keys()) EXPECT_EQ(text.find("\n" + k + ": "), std::string::npos) << k;
}

TEST(SettingsStore, ObservableNotifiesOnChangeOnly) {
    Settings live;
    int calls = 0, all_calls = 0;
    // subscribe returns an id for unsubscribe, and the empty key below subscribes to every key.
    int id = live.subscribe("is_tta", [&](const std::string&, const SettingValue& v) {
        ++calls;
        EXPECT_TRUE(v.flag());
    });
    live.subscribe("", [&](const std::string&, const SettingValue&) { ++all_calls; });
    live.set("is_tta", true);
    // Setting the same value again sends no notice, so is_tta is heard once and the catch-all
    // twice, for is_tta and shifts.
    live.set("is_tta", true);  // unchanged
    live.set("shifts", "3");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(all_calls, 2);
    live.unsubscribe(id);
    // After unsubscribing, is_tta changes no longer reach the first callback.
    live.set("is_tta", false);
    EXPECT_EQ(calls, 1);
}
