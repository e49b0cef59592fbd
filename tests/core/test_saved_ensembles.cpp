// Saved ensembles: the name rules of the save window, the file written, and the listing
// and deletion the menus and the settings window use.
#include <gtest/gtest.h>

#include <fstream>

#include "core/model_menus.h"
#include "core/saved_ensembles.h"
#include "core/settings_ops.h"

namespace fs = std::filesystem;
using namespace snx;

// Each case gives two expected answers: typing for text still being entered in the save window,
// save for the final name. Empty, leading-space, trailing-hyphen and hyphen-only text passes while
// typing but is refused on save, so the typing check is looser. Underscore, slash and non-ASCII
// letters fail both checks; 25 letters pass both and 26 fail both.
TEST(SavedEnsembles, NameRulesWhileTypingAndOnSave) {
    struct Case {
        const char* text;
        bool typing, save;
    };
    const Case cases[] = {
        {"Pop Set", true, true},
        {"a", true, true},
        {"9-Band mix 2", true, true},
        {"", true, false},
        {" Pop", true, false},
        {"Pop-", true, false},
        {"-", true, false},
        {"Pop_Set", false, false},
        {"Pop/Set", false, false},
        {"Über", false, false},
        {"abcdefghijklmnopqrstuvwxy", true, true},    // 25
        {"abcdefghijklmnopqrstuvwxyz", false, false},  // 26
    };
    for (const auto& c : cases) {
        // The streamed text names the failing case in the test output.
        EXPECT_EQ(ensemble_name_input_ok(c.text), c.typing) << c.text;
        EXPECT_EQ(is_valid_ensemble_name(c.text), c.save) << c.text;
    }
}

TEST(SavedEnsembles, WrittenInKeyOrderListedWithSpacesAndDeleted) {
    const fs::path base = fs::path(SONARIS_TEST_TMP) / "saved_ensembles";
    fs::remove_all(base);
    const std::vector<std::string> models{"MDX-Net: Model A", "Tarn Arc: B 2"};
    // The space in the name becomes an underscore in the file name, yet saved_item_names lists it
    // back with the space.
    const fs::path file = save_ensemble(base, "Pop Set", "Vocals/Instrumental", "Max Spec/Average", models);
    EXPECT_EQ(file, base / "gui_data" / "saved_ensembles" / "Pop_Set.json");
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The keys are written sorted and indented by four spaces, the models keep their given order,
    // and no newline follows the closing brace.
    EXPECT_EQ(text,
              "{\n"
              "    \"ensemble_main_stem\": \"Vocals/Instrumental\",\n"
              "    \"ensemble_type\": \"Max Spec/Average\",\n"
              "    \"selected_models\": [\n"
              "        \"MDX-Net: Model A\",\n"
              "        \"Tarn Arc: B 2\"\n"
              "    ]\n"
              "}");
    EXPECT_EQ(saved_item_names(base / "gui_data" / "saved_ensembles"), std::vector<std::string>{"Pop Set"});
    // nothing else is left beside it (the temporary name was renamed)
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // A trailing space is refused on save, and so is an ensemble of a single model; the check
    // below shows the refused save wrote no file.
    EXPECT_THROW(save_ensemble(base, "Pop Set ", "Vocals/Instrumental", "Max Spec/Average", models), InvalidInputError);
    EXPECT_THROW(save_ensemble(base, "Solo", "Vocals/Instrumental", "Max Spec/Average", {"MDX-Net: A"}),
                 InvalidInputError);
    EXPECT_FALSE(fs::exists(saved_ensemble_path(base, "Solo")));

    // deletion_entry takes the listed name with its space, removes the underscored file and
    // returns true.
    EXPECT_TRUE(deletion_entry(base / "gui_data" / "saved_ensembles", "Pop Set"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(saved_item_names(base / "gui_data" / "saved_ensembles").empty());
}
