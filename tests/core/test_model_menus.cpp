// Model menus and stem controls against small base folders built here: menu contents,
// model evaluation, stem-only boxes, stems menus, ensemble mode and the saved menus.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/constants.h"
#include "core/model_data.h"
#include "core/model_menus.h"
#include "core/settings_ops.h"

namespace fs = std::filesystem;
using namespace snx;
using Names = std::vector<std::string>;

namespace {

// Parent folders are created first, so tests can put files at any depth, such as sub/deep.onnx.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A minimal one-band Tarn parameter set. It is written as t32k.json, and each add_tarn record
// names it.
const char* kTarnSet = R"({"bins": 512, "sr": 32000, "pre_filter_start": 500, "pre_filter_stop": 512,
    "band": {"1": {"sr": 32000, "hl": 256, "n_fft": 1024, "crop_start": 0, "crop_stop": 512,
                   "hpf_start": -1, "hpf_stop": -1, "lpf_start": 512, "lpf_stop": 513,
                   "res_type": "sinc_fastest"}}})";

// String copies of the separator and download entries, so they can be placed in Names lists.
const std::string SEP(MENU_SEPARATOR_LINE);
const std::string MORE(DOWNLOAD_MORE);

// A base folder, live settings and a ModelMenus whose hooks record what they were asked.
class Menus : public ::testing::Test {
protected:
    // The folder is named after the running test and removed first, so tests share no files. The
    // state hooks read fixture fields, so a test can change online, root_ready, settings_open or
    // running between calls. The action hooks only count calls.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = fs::path(SONARIS_TEST_TMP) / (std::string("model_menus_") + info->name());
        fs::remove_all(base);
        folders = std::make_unique<ModelFolders>(base);
        fs::create_directories(folders->tarn_hash_dir);
        fs::create_directories(folders->mdx_c_config_dir);
        fs::create_directories(folders->demucs_newer_repo);
        write(folders->model_params / "t32k.json", kTarnSet);
        hooks.is_online = [this] { return online; };
        hooks.is_root_ready = [this] { return root_ready; };
        hooks.is_settings_window_open = [this] { return settings_open; };
        hooks.is_process_running = [this] { return running; };
        hooks.open_download_center = [this] { ++download_center_opened; };
        hooks.open_save_ensemble_dialog = [this] { ++save_ensemble_opened; };
        hooks.open_save_settings_dialog = [this] { ++save_settings_opened; };
        hooks.update_main_widget_states = [this] { ++layouts; };
        // Only the title of each error is kept, and the tests compare the titles.
        hooks.show_error = [this](const Message& m) { errors.emplace_back(m.title); };
        hooks.changed = [this] { ++renders; };
    }
    void TearDown() override {
        menus.reset();
        fs::remove_all(base);
    }

    // Model files carry their own name so that each hashes differently.
    void add_file(const fs::path& p) { write(p, "model " + p.string()); }
    // The parameters are keyed by the file's hash, so the model can be evaluated. The tables must
    // be filled before make(), because make() copies them.
    void add_tarn(const std::string& name, const std::string& stem) {
        add_file(folders->tarn_models / (name + ".pth"));
        tables.tarn_hash_data[md5_file_tail(folders->tarn_models / (name + ".pth"))] =
            ModelJson{{"tarn_model_param", "t32k"}, {"primary_stem", stem}};
    }
    void add_mdx(const std::string& file, ModelJson params) {
        add_file(folders->mdx_models / file);
        tables.mdx_hash_data[md5_file_tail(folders->mdx_models / file)] = std::move(params);
    }
    void add_mdx_onnx(const std::string& name, const std::string& stem) {
        add_mdx(name + ".onnx", ModelJson{{"compensate", 1.035}, {"mdx_dim_f_set", 3072}, {"mdx_dim_t_set", 8},
                                          {"mdx_n_fft_scale_set", 6144}, {"primary_stem", stem}});
    }
    // Writes the YAML with its instruments list and registers a record pointing to it, keyed by
    // the checkpoint's hash.
    void add_mdx23c(const std::string& name, const std::string& instruments) {
        write(folders->mdx_c_config_dir / (name + ".yaml"), "training:\n  instruments: " + instruments + "\n");
        add_mdx(name + ".ckpt", ModelJson{{"config_yaml", name + ".yaml"}});
    }
    void add_demucs_yaml(const std::string& name) { add_file(folders->demucs_newer_repo / (name + ".yaml")); }

    // The menus get the live settings, the base folder and a copy of the tables. The first scan
    // runs at once, so the view is filled before any check.
    ModelMenus& make() {
        menus = std::make_unique<ModelMenus>(live, base, std::make_shared<ModelTables>(tables), hooks);
        menus->update_available_models();
        return *menus;
    }
    const ModelMenusView& v() const { return menus->view(); }

    fs::path base;
    std::unique_ptr<ModelFolders> folders;
    ModelTables tables;
    Settings live;
    ModelMenusHooks hooks;
    std::unique_ptr<ModelMenus> menus;
    bool online = false, root_ready = false, settings_open = false, running = false;
    int download_center_opened = 0, save_ensemble_opened = 0, save_settings_opened = 0, layouts = 0, renders = 0;
    std::vector<std::string> errors;
};

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

TEST(ModelMenuHelpers, NaturalOrderAndStemPairs) {
    // Digit runs compare as numbers, so "Net 2" comes before "Net 10" and "A9b" before "A10a". A
    // shorter prefix ("Net") comes first, uppercase sorts before lowercase, and "Net 2" comes
    // before "Net 02" where the numbers tie.
    Names names = {"Net 10", "net 2", "Net 2", "Net 1", "Net 02", "Net", "A9b", "A10a", "A9a"};
    natural_sort(names);
    EXPECT_EQ(names, (Names{"A9a", "A9b", "A10a", "Net", "Net 1", "Net 2", "Net 02", "Net 10", "net 2"}));
    // The order is strict: equal names are not less than each other.
    EXPECT_FALSE(natural_less("x", "x"));

    const std::pair<const char*, const char*> pairs[] = {
        {"Vocals", "Instrumental"}, {"Instrumental", "Vocals"}, {"Primary Stem", "Secondary Stem"},
        {"Drums", "No Drums"},      {"No Drums", "Drums"},      {"Lead Vocals", "Backing Vocals"},
        {"backing_only", "lead_only"}, {"Wind Inst", "No Wind Inst"}};
    // Each stem maps to its counterpart. Vocals and Instrumental swap, "X" and "No X" swap, and
    // Lead and Backing Vocals swap, as do backing_only and lead_only. "Primary Stem" maps to
    // "Secondary Stem".
    for (const auto& [stem, pair] : pairs) EXPECT_EQ(stem_only_pair(stem), pair) << stem;
}

// ---- model menus ------------------------------------------------------------------------------

TEST_F(Menus, MenuContentsOfflineOnlineAndMapped) {
    // notes.txt is not listed. ".onnx" is dropped from names, but "big.ckpt" keeps its extension.
    for (const char* n : {"Net 10.onnx", "Net 2.onnx", "Net 1.onnx", "big.ckpt", "notes.txt", "SNX_9_x.onnx"})
        add_file(folders->mdx_models / n);
    add_file(folders->mdx_models / "sub" / "deep.onnx");  // subfolders are not scanned
    add_file(folders->demucs_models / "old.th");
    add_file(folders->demucs_models / "older.gz");
    add_demucs_yaml("fresh");
    // The mapper key holds the file name plus more text, and the mapped name "Vocal Net 9" still
    // replaces the file's name in the menu.
    tables.mdx_name_select_mapper["SNX_9_x.onnx_long_key"] = "Vocal Net 9";
    tables.demucs_name_select_mapper["fresh.yaml"] = "v4 | Fresh";

    make();
    EXPECT_TRUE(v().tarn_models.empty());
    // The mapped name sorts among the file names, and uppercase comes before "big.ckpt".
    EXPECT_EQ(v().mdx_models, (Names{"Net 1", "Net 2", "Net 10", "Vocal Net 9", "big.ckpt"}));
    EXPECT_EQ(v().demucs_models, (Names{"old", "older", "v4 | Fresh"}));
    // The width is the length of the longest entry: "Vocal Net 9" has 11 characters.
    EXPECT_EQ(v().mdx_menu_width, std::string("Vocal Net 9").size());
    EXPECT_EQ(menus->ensemble_model_list(),
              (Names{"MDX-Net: Net 1", "MDX-Net: Net 2", "MDX-Net: Net 10", "MDX-Net: Vocal Net 9", "MDX-Net: big.ckpt",
                     "Demucs: old", "Demucs: older", "Demucs: v4 | Fresh"}));
    EXPECT_EQ(menus->default_change_model_list().size(), 5u);

    // Going online adds the download entry. The MDX list gets a separator before it, while the
    // empty Tarn list gets the entry alone.
    online = true;
    menus->update_available_models();
    EXPECT_EQ(v().tarn_models, (Names{MORE}));
    EXPECT_EQ(v().mdx_models, (Names{"Net 1", "Net 2", "Net 10", "Vocal Net 9", "big.ckpt", SEP, MORE}));
    EXPECT_EQ(v().demucs_models.back(), MORE);
    EXPECT_EQ(v().mdx_menu_width, MORE.size());  // the longest entry is the download entry
}

TEST_F(Menus, RebuildsOnlyWhatChanged) {
    add_file(folders->tarn_models / "A.pth");
    make();
    // A value missing from the menu is kept as plain text, and later scans keep it.
    live.set("tarn_model", "Gone model");  // not listed: stays as text
    // Scans with nothing changed keep every revision and trigger no render.
    const auto rev = v().revision, models_rev = v().model_menus_revision, saved_rev = v().saved_menus_revision;
    const int renders_before = renders;
    for (int i = 0; i < 3; ++i) menus->update_available_models();
    EXPECT_EQ(v().revision, rev);
    EXPECT_EQ(v().model_menus_revision, models_rev);
    EXPECT_EQ(renders, renders_before);

    // A record in the cache is dropped when the models change.
    ModelDataOptions dry;
    dry.is_dry_check = true;
    menus->model_data_table()->set({std::make_shared<const ModelData>(menus->context(), "Tarn Arc: A", dry)});
    // A new model file raises only the model revision, leaves the saved revision, empties the
    // cache and renders exactly once.
    add_file(folders->tarn_models / "B 2.pth");
    menus->update_available_models();
    EXPECT_EQ(v().tarn_models, (Names{"A", "B 2"}));
    EXPECT_GT(v().model_menus_revision, models_rev);
    EXPECT_EQ(v().saved_menus_revision, saved_rev);
    EXPECT_TRUE(menus->model_data_table()->get().empty());
    EXPECT_EQ(live.text("tarn_model"), "Gone model");
    EXPECT_EQ(renders, renders_before + 1);

    // Saved items change only their menus.
    const auto models_rev2 = v().model_menus_revision;
    // The file "My_Preset.json" shows as "My Preset". The saved ensembles have no files, so their
    // menu has only the two actions and no separator.
    write(base / "gui_data" / "saved_settings" / "My_Preset.json", "{}");
    menus->update_available_models();
    EXPECT_EQ(v().model_menus_revision, models_rev2);
    EXPECT_GT(v().saved_menus_revision, saved_rev);
    EXPECT_EQ(v().saved_settings_options,
              (Names{"My Preset", SEP, std::string(SAVE_SETTINGS), std::string(RESET_TO_DEFAULT)}));
    EXPECT_EQ(v().saved_ensemble_options, (Names{std::string(SAVE_ENSEMBLE), std::string(CLEAR_ENSEMBLE)}));

    // Going online rebuilds the model menus though no file changed.
    online = true;
    menus->update_available_models();
    EXPECT_GT(v().model_menus_revision, models_rev2);
    EXPECT_EQ(v().tarn_models.back(), MORE);
}

// Before the window is ready, the chosen model is not evaluated. Once it is ready, removing the
// model file and rescanning resets the choice to "Choose Model" and gives the generic caption.
TEST_F(Menus, RescanReevaluatesMdxModelOnceWindowIsReady) {
    add_mdx_onnx("Voc", "Vocals");
    live.set("chosen_process_method", "MDX-Net");
    live.set("mdx_net_model", "Voc");
    make();
    EXPECT_EQ(v().primary_stem_only.caption, "");  // not evaluated before the window is ready
    root_ready = true;
    fs::remove(folders->mdx_models / "Voc.onnx");
    menus->update_available_models();
    EXPECT_EQ(live.text("mdx_net_model"), "Choose Model");
    EXPECT_EQ(v().primary_stem_only.caption, "Primary Stem Only");
}

// ---- model evaluation -------------------------------------------------------------------------

TEST_F(Menus, SeparatorChoiceSelectsChooseModelAndDisablesBoxes) {
    // The model's primary stem, Vocals, sets both captions, and the boxes are enabled.
    add_tarn("Voc", "Vocals");
    live.set("chosen_process_method", "Tarn Architecture");
    make();
    menus->selection_action_models("Voc");
    EXPECT_EQ(live.text("tarn_model"), "Voc");
    EXPECT_EQ(v().primary_stem_only.caption, "Vocals Only");
    EXPECT_EQ(v().secondary_stem_only.caption, "Instrumental Only");
    EXPECT_TRUE(v().primary_stem_only.enabled && v().secondary_stem_only.enabled);
    menus->stem_only_toggled(StemOnlyBox::Primary, true);
    EXPECT_TRUE(live.flag("is_primary_stem_only"));

    // Choosing the separator acts like no choice: the value resets, both boxes are disabled and
    // the tick is cleared.
    menus->selection_action_models(SEP);
    EXPECT_EQ(live.text("tarn_model"), "Choose Model");
    EXPECT_EQ(v().primary_stem_only.caption, "Primary Stem Only");
    EXPECT_FALSE(v().primary_stem_only.enabled);
    EXPECT_FALSE(v().secondary_stem_only.enabled);
    EXPECT_FALSE(live.flag("is_primary_stem_only"));
}

// Online with no MDX models, the menu holds only the download entry. Choosing it opens the
// download center, puts the value back to "Choose Model" and keeps the boxes disabled.
TEST_F(Menus, DownloadMoreModelsOpensDownloadCenterOnlyWhenSettingsClosed) {
    online = true;
    live.set("chosen_process_method", "MDX-Net");
    make();
    ASSERT_EQ(v().mdx_models, (Names{MORE}));
    menus->selection_action_models(MORE);
    EXPECT_EQ(download_center_opened, 1);
    EXPECT_EQ(live.text("mdx_net_model"), "Choose Model");
    EXPECT_EQ(layouts, 0);  // no re-layout for the download entry
    EXPECT_FALSE(v().primary_stem_only.enabled);

    // While the settings window is open, the download entry still resets the value but does not
    // open the download center.
    settings_open = true;
    menus->selection_action_models(MORE);
    EXPECT_EQ(download_center_opened, 1);
    EXPECT_EQ(live.text("mdx_net_model"), "Choose Model");
}

TEST_F(Menus, MdxNetSlotsFollowTheModel) {
    add_mdx_onnx("Plain", "Instrumental");
    add_mdx23c("Four", "[Vocals, Drums, Bass, Other]");
    add_mdx23c("Two", "[Drums, No Drums]");
    add_file(folders->mdx_models / "Unknown.onnx");  // no parameters: unusable in a dry check
    live.set("chosen_process_method", "MDX-Net");
    make();

    struct Case {
        const char* model;
        const char* value_after;
        MdxNetSlots slots;
        Names stems_options;
        const char* stems_value;
        const char* caption;
        bool boxes_enabled;
    };
    // The cases run in order and depend on each other. A model that is not MDX23C leaves the stems
    // menu as the previous model set it: "Plain" still shows Drums/No Drums, and "Unknown" shows
    // the four-stem list left by "Four.ckpt". "Unknown" fails its dry check, so the value goes
    // back to "Choose Model".
    const Case cases[] = {
        {"Four.ckpt", "Four.ckpt", MdxNetSlots::StemsMdx23cOverlap,
         {"All Stems", "Vocals", "Drums", "Bass", "Other"}, "All Stems", "Primary Stem Only", false},
        {"Two.ckpt", "Two.ckpt", MdxNetSlots::SegmentSizeMdx23cOverlap, {"Drums", "No Drums"}, "Drums",
         "Primary Stem Only", true},
        {"Plain", "Plain", MdxNetSlots::SegmentSizeMdxOverlap, {"Drums", "No Drums"}, "Drums", "Instrumental Only",
         true},
        {"Four.ckpt", "Four.ckpt", MdxNetSlots::StemsMdx23cOverlap,
         {"All Stems", "Vocals", "Drums", "Bass", "Other"}, "All Stems", "Primary Stem Only", false},
        {"Unknown", "Choose Model", MdxNetSlots::SegmentSizeMdxOverlap,
         {"All Stems", "Vocals", "Drums", "Bass", "Other"}, "All Stems", "Primary Stem Only", false},
    };
    for (const auto& c : cases) {
        const int layouts_before = layouts;
        menus->selection_action_models(c.model);
        SCOPED_TRACE(c.model);
        // Each selection triggers exactly one layout update, even when the model is refused.
        EXPECT_EQ(layouts, layouts_before + 1);
        EXPECT_EQ(live.text("mdx_net_model"), c.value_after);
        EXPECT_EQ(v().mdx_slots, c.slots);
        EXPECT_EQ(v().mdx_stems_options, c.stems_options);
        EXPECT_EQ(live.text("mdx_stems"), c.stems_value);
        EXPECT_EQ(v().primary_stem_only.caption, c.caption);
        EXPECT_EQ(v().primary_stem_only.enabled, c.boxes_enabled);
    }

    // A stem chosen from the MDX-Net stems menu sets the captions; a later evaluation of
    // the same model keeps that choice.
    menus->selection_action_models("Four.ckpt");
    menus->selection_action_mdx_stems("Vocals");
    EXPECT_EQ(v().primary_stem_only.caption, "Vocals Only");
    EXPECT_TRUE(v().secondary_stem_only.enabled);
    menus->update_checkbox_text();
    EXPECT_EQ(live.text("mdx_stems"), "Vocals");
    EXPECT_EQ(v().primary_stem_only.caption, "Vocals Only");
}

TEST_F(Menus, DemucsStemsMenuFollowsTheModel) {
    add_demucs_yaml("SNX_Model_duo");
    add_demucs_yaml("htdemucs_6s");
    add_demucs_yaml("quad");
    live.set("chosen_process_method", "Demucs");
    make();

    // The two-stem model cannot use "All Stems", so the stems value falls back to its first
    // source, "Vocals".
    menus->selection_action_models("SNX_Model_duo");
    EXPECT_EQ(v().demucs_stems_options, (Names{"Vocals", "Instrumental"}));
    EXPECT_EQ(live.text("demucs_stems"), "Vocals");  // "All Stems" is not a source of a 2-stem model
    EXPECT_EQ(v().primary_stem_only_demucs.caption, "Vocals Only");
    EXPECT_EQ(v().secondary_stem_only_demucs.caption, "Instrumental Only");
    EXPECT_TRUE(v().primary_stem_only_demucs.enabled);

    // A six-source model gives seven entries: "All Stems" plus the six sources.
    menus->selection_action_models("htdemucs_6s");
    EXPECT_EQ(v().demucs_stems_options.size(), 7u);
    menus->selection_action_demucs_stems("Guitar");
    EXPECT_EQ(v().primary_stem_only_demucs.caption, "Guitar Only");
    EXPECT_EQ(v().secondary_stem_only_demucs.caption, "No Guitar Only");
    menus->update_checkbox_text();
    EXPECT_EQ(live.text("demucs_stems"), "Guitar");  // a six-stem model keeps its guitar

    // The quad model lists its sources after "All Stems". "All Stems" gives the generic caption
    // and disables both Demucs boxes.
    menus->selection_action_models("quad");
    EXPECT_EQ(v().demucs_stems_options, (Names{"All Stems", "Vocals", "Other", "Bass", "Drums"}));
    EXPECT_EQ(live.text("demucs_stems"), "All Stems");
    EXPECT_EQ(v().primary_stem_only_demucs.caption, "Primary Stem Only");
    EXPECT_FALSE(v().primary_stem_only_demucs.enabled);
    EXPECT_FALSE(v().secondary_stem_only_demucs.enabled);

    // Picking one source names the pair as the stem and "No" plus the stem, and enables both
    // boxes.
    menus->selection_action_demucs_stems("Drums");
    EXPECT_EQ(v().primary_stem_only_demucs.caption, "Drums Only");
    EXPECT_EQ(v().secondary_stem_only_demucs.caption, "No Drums Only");
    EXPECT_TRUE(v().secondary_stem_only_demucs.enabled);
}

// ---- stem-only boxes ----------------------------------------------------------------------------

TEST_F(Menus, StemCheckboxLabelsAndExclusion) {
    // Each case sets the Demucs tick first, so the test can check that a Demucs call clears it. A
    // true disable turns the ordinary boxes off even for a named stem such as "Drums". "All Stems"
    // and "Primary Stem" give generic captions and disabled boxes.
    make();
    struct Case {
        const char* selection;
        bool demucs, disable;
        const char* first;
        const char* second;
        bool ordinary_enabled, demucs_enabled;
    };
    const Case cases[] = {
        {"Vocals", false, false, "Vocals Only", "Instrumental Only", true, false},
        {"Instrumental", false, false, "Instrumental Only", "Vocals Only", true, false},
        {"All Stems", false, false, "Primary Stem Only", "Secondary Stem Only", false, false},
        {"Drums", false, true, "Drums Only", "No Drums Only", false, false},
        {"No Bass", false, false, "No Bass Only", "Bass Only", true, false},
        {"Lead Vocals", false, false, "Lead Vocals Only", "Backing Vocals Only", true, false},
        {"Other", true, false, "Other Only", "No Other Only", true, true},
        {"Primary Stem", true, false, "Primary Stem Only", "Secondary Stem Only", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        live.set("is_primary_stem_only_Demucs", true);
        menus->update_stem_checkbox_labels(c.selection, c.demucs, c.disable);
        const auto& first = c.demucs ? v().primary_stem_only_demucs : v().primary_stem_only;
        const auto& second = c.demucs ? v().secondary_stem_only_demucs : v().secondary_stem_only;
        EXPECT_EQ(first.caption, c.first);
        EXPECT_EQ(second.caption, c.second);
        EXPECT_EQ(v().primary_stem_only.enabled, c.ordinary_enabled);
        EXPECT_EQ(v().secondary_stem_only.enabled, c.ordinary_enabled);
        if (c.demucs) {
            EXPECT_EQ(v().primary_stem_only_demucs.enabled, c.demucs_enabled);
            EXPECT_FALSE(live.flag("is_primary_stem_only_Demucs"));  // the Demucs pair was reset
        }
    }

    // Without disabling the Demucs pair, a Demucs caption change keeps the Demucs tick.
    live.set("is_secondary_stem_only_Demucs", true);
    menus->update_stem_checkbox_labels("Vocals", true, false, false);
    EXPECT_TRUE(live.flag("is_secondary_stem_only_Demucs"));

    // The boxes of a pair exclude each other.
    menus->update_stem_checkbox_labels("Vocals");
    live.set("is_secondary_stem_only", true);
    menus->stem_only_toggled(StemOnlyBox::Primary, true);
    EXPECT_TRUE(live.flag("is_primary_stem_only"));
    EXPECT_FALSE(live.flag("is_secondary_stem_only"));
    EXPECT_FALSE(v().secondary_stem_only.enabled);
    menus->stem_only_toggled(StemOnlyBox::Primary, false);
    EXPECT_FALSE(live.flag("is_primary_stem_only"));
    EXPECT_TRUE(v().secondary_stem_only.enabled);
    // A Demucs box affects only the Demucs pair.
    menus->stem_only_toggled(StemOnlyBox::SecondaryDemucs, true);
    EXPECT_FALSE(v().primary_stem_only_demucs.enabled);
    EXPECT_TRUE(v().secondary_stem_only.enabled);  // the other pair is untouched
}

// ---- ensemble mode ------------------------------------------------------------------------------

class EnsembleMenus : public Menus {
protected:
    // Models from each family with different stems, plus two unusable ones. "No Params.pth" has no
    // hash data, and "Broken C" has a YAML file that cannot be parsed. Neither appears in any list
    // below.
    void SetUp() override {
        Menus::SetUp();
        add_tarn("Tarn Voc", "Vocals");
        add_tarn("Tarn Drums", "Drums");
        add_mdx_onnx("Inst 2", "Instrumental");
        add_mdx23c("Quad C", "[Vocals, Drums, Bass, Other]");
        add_mdx23c("Duo C", "[Vocals, Instrumental]");
        add_demucs_yaml("quad");
        add_demucs_yaml("SNX_Model_duo");
        add_file(folders->tarn_models / "No Params.pth");  // unusable in a dry check
        add_mdx23c("Broken C", "[unclosed");                 // its configuration cannot be read
        live.set("chosen_process_method", "Ensemble Mode");
        make();
    }
};

TEST_F(EnsembleMenus, StemPairsFilterTheList) {
    // Before a pair is chosen, the list shows every usable model but is disabled.
    EXPECT_FALSE(v().ensemble_list_enabled);
    EXPECT_EQ(v().ensemble_entries, menus->ensemble_model_list());  // visible, not selectable

    struct Case {
        const char* pair;
        Names entries;
    };
    // Entries are grouped by family (Tarn Arc, MDX-Net, Demucs) and sorted within each family. A
    // pair lists the models that produce one of its stems. "4 Stem Ensemble" lists only the
    // four-stem models, and "Multi-stem Ensemble" lists every usable model.
    const Case cases[] = {
        {"Vocals/Instrumental",
         {"Tarn Arc: Tarn Voc", "MDX-Net: Duo C.ckpt", "MDX-Net: Inst 2", "MDX-Net: Quad C.ckpt",
          "Demucs: SNX_Model_duo", "Demucs: quad"}},
        {"Drums/No Drums", {"Tarn Arc: Tarn Drums", "MDX-Net: Quad C.ckpt", "Demucs: quad"}},
        {"4 Stem Ensemble", {"MDX-Net: Quad C.ckpt", "Demucs: quad"}},
        {"Multi-stem Ensemble",
         {"Tarn Arc: Tarn Drums", "Tarn Arc: Tarn Voc", "MDX-Net: Duo C.ckpt", "MDX-Net: Inst 2",
          "MDX-Net: Quad C.ckpt", "Demucs: SNX_Model_duo", "Demucs: quad"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        menus->selection_action_ensemble_stems(c.pair);
        EXPECT_TRUE(v().ensemble_list_enabled);
        EXPECT_EQ(v().ensemble_entries, c.entries);
    }

    // Demucs excluded: no Demucs source match, and MDX-Net stem lists count only up to two.
    EXPECT_EQ(menus->model_list("Vocals", "Instrumental", false, false, false, /*is_no_demucs=*/true),
              (Names{"Tarn Arc: Tarn Voc", "MDX-Net: Duo C.ckpt", "MDX-Net: Inst 2"}));

    // Previously selected models that are still listed stay selected.
    menus->selection_action_ensemble_stems("Vocals/Instrumental");
    menus->selection_action_ensemble_list({"Tarn Arc: Tarn Voc", "Demucs: quad", "Not listed"});
    EXPECT_EQ(v().ensemble_selected, (Names{"Tarn Arc: Tarn Voc", "Demucs: quad"}));
    menus->selection_action_ensemble_stems("Drums/No Drums");
    EXPECT_EQ(v().ensemble_selected, (Names{"Demucs: quad"}));
    EXPECT_EQ(v().primary_stem_only.caption, "Drums Only");
    EXPECT_TRUE(v().primary_stem_only.enabled);

    // "Choose Stem Pair" disables and empties the list, and later list selections are ignored.
    menus->selection_action_ensemble_stems("Choose Stem Pair");
    EXPECT_FALSE(v().ensemble_list_enabled);
    EXPECT_TRUE(v().ensemble_selected.empty());
    EXPECT_FALSE(v().primary_stem_only.enabled);
    menus->selection_action_ensemble_list({"Demucs: quad"});  // a disabled list selects nothing
    EXPECT_TRUE(v().ensemble_selected.empty());
}

TEST_F(EnsembleMenus, AlgorithmMenuFollowsThePair) {
    // A pair uses pair algorithms (nine options). "4 Stem Ensemble" uses the three single
    // algorithms and starts at "Max Spec". A pair algorithm chosen by hand survives a change to
    // another pair. One that is not on the current menu is ignored.
    EXPECT_EQ(v().ensemble_algorithm, "Max Spec/Min Spec");
    menus->selection_action_ensemble_stems("4 Stem Ensemble");
    EXPECT_EQ(v().ensemble_algorithm, "Max Spec");
    EXPECT_EQ(v().ensemble_algorithm_options, (Names{"Max Spec", "Min Spec", "Average"}));
    EXPECT_EQ(v().primary_stem_only.caption, "Primary Stem Only");
    EXPECT_FALSE(v().primary_stem_only.enabled);
    menus->selection_action_ensemble_stems("Vocals/Instrumental");
    EXPECT_EQ(v().ensemble_algorithm, "Max Spec/Min Spec");
    EXPECT_EQ(v().ensemble_algorithm_options.size(), 9u);
    menus->selection_action_ensemble_algorithm("Average/Average");
    menus->selection_action_ensemble_stems("Other/No Other");
    EXPECT_EQ(v().ensemble_algorithm, "Average/Average");  // a pair algorithm is kept
    menus->selection_action_ensemble_stems("4 Stem Ensemble");
    EXPECT_EQ(v().ensemble_algorithm, "Max Spec");
    menus->selection_action_ensemble_algorithm("Max Spec/Min Spec");  // not on this menu
    EXPECT_EQ(v().ensemble_algorithm, "Max Spec");
}

// The file "Drum_Mix.json" shows as "Drum Mix". "Broken.json" cannot be parsed but is still
// listed, because listing reads only file names.
TEST_F(EnsembleMenus, SavedEnsembleMenu) {
    write(base / "gui_data" / "saved_ensembles" / "Drum_Mix.json",
          R"({"ensemble_main_stem": "Drums/No Drums", "ensemble_type": "Min Spec/Average",
              "selected_models": ["Tarn Arc: Tarn Drums", "Demucs: quad", "MDX-Net: Gone", "Tarn Arc: Tarn Voc"]})");
    write(base / "gui_data" / "saved_ensembles" / "Broken.json", "[1, 2");
    menus->update_available_models();
    EXPECT_EQ(v().saved_ensemble_options,
              (Names{"Broken", "Drum Mix", SEP, std::string(SAVE_ENSEMBLE), std::string(CLEAR_ENSEMBLE)}));

    // Loading applies the pair and the algorithm, and keeps only the saved models that the pair's
    // list offers. "MDX-Net: Gone" does not exist, and "Tarn Voc" is not a drums model.
    menus->selection_action_chosen_ensemble("Drum Mix");
    EXPECT_EQ(v().saved_ensemble_value, "Drum Mix");
    EXPECT_EQ(v().ensemble_main_stem_pair, "Drums/No Drums");
    EXPECT_EQ(v().ensemble_algorithm, "Min Spec/Average");
    EXPECT_EQ(v().ensemble_selected, (Names{"Tarn Arc: Tarn Drums", "Demucs: quad"}));
    EXPECT_EQ(v().primary_stem_only.caption, "Drums Only");

    // A new model file reloads the chosen ensemble; a list selection resets the menu.
    add_tarn("Tarn Drums 2", "Drums");
    menus->set_tables(std::make_shared<ModelTables>(tables));
    menus->update_available_models();
    EXPECT_EQ(v().saved_ensemble_value, "Drum Mix");
    EXPECT_EQ(v().ensemble_selected, (Names{"Tarn Arc: Tarn Drums", "Demucs: quad"}));
    // Changing the selection by hand no longer matches the saved ensemble, so its menu goes back
    // to "Choose Option".
    menus->selection_action_ensemble_list({"Demucs: quad"});
    EXPECT_EQ(v().saved_ensemble_value, "Choose Option");

    // The clear action empties the selection. The save action opens the dialog and leaves the menu
    // at "Choose Option".
    menus->selection_action_chosen_ensemble(std::string(CLEAR_ENSEMBLE));
    EXPECT_TRUE(v().ensemble_selected.empty());
    menus->selection_action_chosen_ensemble(std::string(SAVE_ENSEMBLE));
    EXPECT_EQ(save_ensemble_opened, 1);
    EXPECT_EQ(v().saved_ensemble_value, "Choose Option");

    // Unreadable, missing or path-like names are ignored.
    for (const char* bad : {"Broken", "Missing", "../../x"}) {
        menus->selection_action_chosen_ensemble(bad);
        EXPECT_EQ(v().saved_ensemble_value, "Choose Option") << bad;
        EXPECT_EQ(v().ensemble_main_stem_pair, "Drums/No Drums") << bad;
    }
    // A main stem pair choice resets the menu.
    menus->selection_action_chosen_ensemble("Drum Mix");
    menus->selection_action_ensemble_stems("Vocals/Instrumental");
    EXPECT_EQ(v().saved_ensemble_value, "Choose Option");
}

// ---- saved-settings menu --------------------------------------------------------------------------

TEST_F(Menus, SavedSettingsMenuLoadsPresetsAndReevaluates) {
    // The preset is saved with "Drum" as the model while "Voc" is live. A rescan is needed before
    // the preset shows in the menu.
    add_tarn("Voc", "Vocals");
    add_tarn("Drum", "Drums");
    live.set("chosen_process_method", "Tarn Architecture");
    make();
    menus->selection_action_models("Voc");
    live.set("tarn_model", "Drum");
    save_preset(live, base, "Drum Set");
    live.set("tarn_model", "Voc");
    menus->update_available_models();
    ASSERT_EQ(v().saved_settings_options.front(), "Drum Set");

    // Loading the preset writes its model into the live settings and evaluates the model again.
    menus->selection_action_saved_settings("Drum Set");
    EXPECT_EQ(live.text("tarn_model"), "Drum");
    EXPECT_EQ(v().saved_settings_value, "Drum Set");
    EXPECT_EQ(v().primary_stem_only.caption, "Drums Only");  // evaluated again

    // The separator resets the menu. The save action opens the dialog.
    menus->selection_action_saved_settings(SEP);
    EXPECT_EQ(v().saved_settings_value, "Choose Option");
    menus->selection_action_saved_settings(std::string(SAVE_SETTINGS));
    EXPECT_EQ(save_settings_opened, 1);

    // While a process runs, loading is refused with an "Active Process" error, and the live
    // settings stay unchanged.
    running = true;
    live.set("tarn_model", "Voc");
    menus->selection_action_saved_settings("Drum Set");
    EXPECT_EQ(errors, (Names{"Active Process"}));
    EXPECT_EQ(live.text("tarn_model"), "Voc");
    EXPECT_EQ(v().saved_settings_value, "Choose Option");

    // Choosing a process method resets the menu and evaluates that method's model.
    running = false;
    menus->selection_action_saved_settings("Drum Set");
    menus->selection_action_process_method("Tarn Architecture");
    EXPECT_EQ(v().saved_settings_value, "Choose Option");
    EXPECT_GE(layouts, 1);
}
