/*
 * Tests the checks a run passes before it starts, and the memory estimate they use. Most cases
 * start from DEFAULT_DATA(), change a few keys and call one check, which returns an empty optional
 * when the settings are accepted or a DialogText whose title names the refusal and whose text
 * quotes the offending value or file. The output and MDX checks are table-driven, and the
 * engine-feature and file checks build throwaway folders under SONARIS_TEST_TMP. The last test
 * compares the fixed memory of a run against byte bounds and traces it into the input-length
 * refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/constants.h"
#include "core/model_data.h"
#include "core/run_checks.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {
// A power of two, so "8 GB" in the cases below means 8 × 2^30 bytes.
constexpr std::uint64_t GB = 1ull << 30;
}

TEST(RunChecks, OutputAndMdxSettingsTheRunCannotUseAreRefusedWithTheValue) {
    struct Case {
        const char* key;
        SettingValue value;
        const char* title;  // nullptr: accepted
        const char* shown;  // part of the message
    };
    // Numeric values are quoted in the message like strings, e.g. 16 shows as "16". Lowercase
    // "wav" is refused while "FLAC" passes, so the test pins the exact accepted spellings. The
    // oversized segment sizes come as an int, a 64-bit integer and a double so the bound is
    // checked across each value kind.
    const Case cases[] = {
        {"save_format", "OGG", "Invalid Output Format", "\"OGG\""},
        {"save_format", "wav", "Invalid Output Format", "\"wav\""},
        {"save_format", "FLAC", nullptr, ""},
        {"wav_type_set", "PCM_12", "Invalid Wave Type", "\"PCM_12\""},
        {"wav_type_set", "64-bit Float", nullptr, ""},
        {"wav_type_set", "FLOAT", nullptr, ""},
        // the segment size: at least 32, and one chunk must fit into memory (8 GB here)
        {"mdx_segment_size", 1000000, "Segment Size Too Large", "A segment size of 1000000 needs about 4884 GB"},
        {"mdx_segment_size", std::int64_t{4294967296}, "Segment Size Too Large", "segment size of 4294967296"},
        {"mdx_segment_size", 1e30, "Segment Size Too Large", "this computer has 8 GB"},
        {"mdx_segment_size", "abc", "Invalid Segment Size", "\"abc\""},
        {"mdx_segment_size", 16, "Invalid Segment Size", "\"16\""},
        {"mdx_segment_size", -256, "Invalid Segment Size", "\"-256\""},
        {"mdx_segment_size", "256.5", "Invalid Segment Size", "\"256.5\""},
        {"mdx_segment_size", "1024", nullptr, ""},
        {"mdx_segment_size", 32, nullptr, ""},
        {"overlap_mdx", "0", "Invalid Overlap", "\"0\""},
        {"overlap_mdx", "1", "Invalid Overlap", "\"1\""},
        {"overlap_mdx", "half", "Invalid Overlap", "\"half\""},
        {"overlap_mdx", "0.99", nullptr, ""},
        {"overlap_mdx", "Default", nullptr, ""},
        {"denoise_option", "Bogus", "Invalid Denoise Option", "\"Bogus\""},
        {"denoise_option", "Denoise Model", nullptr, ""},
    };
    // Each case starts from a fresh default map. The MDX check runs only when the output check
    // passed, and always with 8 GB, so a case meets at most one dialog.
    for (const Case& c : cases) {
        SettingsMap s = DEFAULT_DATA();
        s.set(c.key, c.value);
        std::optional<DialogText> d = check_output_settings(s);
        if (!d) d = check_mdx_settings(s, 8 * GB);
        if (!c.title) {
            // gtest evaluates the streamed message only on failure, which is exactly when d holds
            // a value, so d->title is dereferenced only when it exists.
            EXPECT_FALSE(d) << c.key << " = " << c.value.text() << ": " << d->title;
            continue;
        }
        // ASSERT ends the test here because the next lines dereference d.
        ASSERT_TRUE(d) << c.key << " = " << c.value.text();
        EXPECT_EQ(d->title, c.title) << c.value.text();
        EXPECT_NE(d->text.find(c.shown), std::string::npos) << d->text;
    }
}

TEST(RunChecks, SegmentBoundFollowsTheMemoryAndOnlyMdxRunsAreAsked) {
    SettingsMap s = DEFAULT_DATA();
    for (std::uint64_t memory : {4 * GB, 8 * GB, 64 * GB}) {
        // The bound comes out as a multiple of 32. Accepting top and refusing top + 32 shows it is
        // the exact largest allowed step.
        const std::int64_t top = max_mdx_segment_size(memory);
        EXPECT_EQ(top % 32, 0);
        s.set("mdx_segment_size", top);
        EXPECT_FALSE(check_mdx_settings(s, memory)) << memory;
        s.set("mdx_segment_size", top + 32);
        const auto d = check_mdx_settings(s, memory);
        ASSERT_TRUE(d);
        // The refusal states the bound itself as "at most <top>".
        EXPECT_NE(d->text.find("at most " + std::to_string(top)), std::string::npos) << d->text;
    }
    // the window's largest menu entry fits on a 32 GB computer, the default on a 2 GB one
    EXPECT_GE(max_mdx_segment_size(32 * GB), 4000);
    EXPECT_GE(max_mdx_segment_size(2 * GB), 256);
    // a Demucs run does not read the MDX-Net settings; an ensemble may
    s.set("mdx_segment_size", "abc");
    s.set("chosen_process_method", std::string(DEMUCS_ARCH_TYPE));
    // A DEMUCS_ARCH_TYPE run skips these checks, so even "abc" passes. An ENSEMBLE_MODE run checks
    // them and refuses it.
    EXPECT_FALSE(check_mdx_settings(s, 8 * GB));
    s.set("chosen_process_method", std::string(ENSEMBLE_MODE));
    EXPECT_TRUE(check_mdx_settings(s, 8 * GB));
}

// Each case is checked twice: against an empty EngineOffer, where only the titled cases are
// refused, and against an offer with all four services on, where nothing is.
TEST(RunChecks, FeaturesAreRefusedUntilTheEnginesOfferThem) {
    const fs::path base = fs::path(SONARIS_TEST_TMP) / "run_checks_features";
    const fs::path bare = fs::path(SONARIS_TEST_TMP) / "run_checks_bare";
    fs::remove_all(base);
    fs::remove_all(bare);
    const ModelFolders folders(base);
    // The folder tree and both model files exist under base. bare is removed and never recreated,
    // so cases run there find no files.
    fs::create_directories(folders.tarn_models);
    std::ofstream(folders.denoiser_model) << "model";
    std::ofstream(folders.deverber_model) << "model";

    using Edit = std::function<void(SettingsMap&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* title;  // nullptr: nothing to refuse
        bool with_files = true;
    };
    // A feature is refused only when it would actually run. The box must be on with a model
    // chosen, the model file must exist, and the method must be one that reads that setting.
    const Case cases[] = {
        {"secondary model", [](SettingsMap& s) {
             s.set("mdx_is_secondary_model_activate", true);
             s.set("mdx_voc_inst_secondary_model", "MDX-Net: other");
         }, "Secondary Model Unavailable"},
        {"secondary box on, no model chosen", [](SettingsMap& s) { s.set("mdx_is_secondary_model_activate", true); },
         nullptr},
        {"another method's secondary model", [](SettingsMap& s) {
             s.set("tarn_is_secondary_model_activate", true);
             s.set("tarn_bass_secondary_model", "Tarn Arc: b");
         }, nullptr},
        {"ensemble with a Demucs secondary model", [](SettingsMap& s) {
             s.set("chosen_process_method", std::string(ENSEMBLE_MODE));
             s.set("demucs_is_secondary_model_activate", true);
             s.set("demucs_drums_secondary_model", "MDX-Net: d");
         }, "Secondary Model Unavailable"},
        {"denoise model", [](SettingsMap& s) { s.set("denoise_option", "Denoise Model"); }, "Denoise Model Unavailable"},
        {"denoise model without its file (runs as Standard)",
         [](SettingsMap& s) { s.set("denoise_option", "Denoise Model"); }, nullptr, false},
        {"de-reverb", [](SettingsMap& s) { s.set("is_deverb_vocals", true); }, "Deverb Vocals Unavailable"},
        {"de-reverb without its file", [](SettingsMap& s) { s.set("is_deverb_vocals", true); }, nullptr, false},
        {"de-reverb in an ensemble", [](SettingsMap& s) {
             s.set("is_deverb_vocals", true);
             s.set("chosen_process_method", std::string(ENSEMBLE_MODE));
         }, nullptr},
        {"vocal splitter", [](SettingsMap& s) {
             s.set("is_set_vocal_splitter", true);
             s.set("set_vocal_splitter", "MDX-Net: karaoke");
         }, "Vocal Split Mode Unavailable"},
        {"vocal split on, no model", [](SettingsMap& s) { s.set("is_set_vocal_splitter", true); }, nullptr},
    };
    // Turns on every service the cases use.
    EngineOffer everything;
    everything.secondary_model = everything.denoise_model = everything.deverb = everything.vocal_split = true;
    for (const Case& c : cases) {
        SettingsMap s = DEFAULT_DATA();
        c.edit(s);
        const fs::path where = c.with_files ? base : bare;
        const auto refused = check_engine_features(s, where, EngineOffer{});
        if (c.title) {
            ASSERT_TRUE(refused) << c.name;
            EXPECT_EQ(refused->title, c.title) << c.name;
        } else {
            // refused-> in the message is evaluated only on failure, when refused has a value.
            EXPECT_FALSE(refused) << c.name << ": " << refused->title;
        }
        // once the engines offer the service, the same settings simply run
        EXPECT_FALSE(check_engine_features(s, where, everything)) << c.name;
    }
}

// De-reverb reads its parameter set only after the main stems are written: a set that is
// missing or unreadable is refused at the start, naming the file. A missing model file
// turns de-reverb off (nothing to refuse), and ensembles do not de-reverb.
TEST(RunChecks, DeverbParameterSetIsReadBeforeTheRun) {
    const fs::path root = fs::path(SONARIS_TEST_TMP) / "run_checks_deverb_files";
    fs::remove_all(root);
    // Builds one base folder per case, with the de-reverb model file and the parameter-set text
    // each optional. A null params writes no set at all.
    auto make_base = [&root](const char* name, bool model, const char* params) {
        const fs::path base = root / name;
        const ModelFolders folders(base);
        fs::create_directories(folders.tarn_models);
        fs::create_directories(folders.model_params);
        if (model) std::ofstream(folders.deverber_model) << "model";
        if (params) std::ofstream(folders.model_params / DEVERBER_MODEL_PARAMS) << params;
        return base;
    };
    const fs::path no_set = make_base("no_set", true, nullptr);
    // A minimal set that parses is enough to pass; its contents are not checked further here.
    const fs::path good_set = make_base("good_set", true, R"({"bins": 672, "band": {"1": {"sr": 44100}}})");
    const fs::path broken_set = make_base("broken_set", true, R"({"bins": 672, "band": )");
    const fs::path no_model = make_base("no_model", false, nullptr);

    using Edit = std::function<void(SettingsMap&)>;
    const Edit deverb = [](SettingsMap& s) { s.set("is_deverb_vocals", true); };
    // Copies the method into an owned string captured by value, because the string_view argument
    // may point at a temporary that is gone by the time the edit runs.
    auto deverb_with = [](std::string_view method) {
        return Edit([method = std::string(method)](SettingsMap& s) {
            s.set("is_deverb_vocals", true);
            s.set("chosen_process_method", method);
        });
    };
    struct Case {
        const char* name;
        Edit edit;
        fs::path base;
        const char* title;  // nullptr: nothing to refuse
    };
    const Case cases[] = {
        {"set missing", deverb, no_set, "Deverb Parameter Set Missing"},
        {"set missing, Tarn run", deverb_with(TARN_ARCH_TYPE), no_set, "Deverb Parameter Set Missing"},
        {"set missing, Demucs run", deverb_with(DEMUCS_ARCH_TYPE), no_set, "Deverb Parameter Set Missing"},
        {"set not JSON", deverb, broken_set, "Deverb Parameter Set Unreadable"},
        {"set present", deverb, good_set, nullptr},
        {"de-reverb off", [](SettingsMap&) {}, no_set, nullptr},
        {"model file missing: de-reverb does not run", deverb, no_model, nullptr},
        {"ensemble", deverb_with(ENSEMBLE_MODE), no_set, nullptr},
        {"audio tools", deverb_with(AUDIO_TOOLS), no_set, nullptr},
    };
    for (const Case& c : cases) {
        SettingsMap s = DEFAULT_DATA();
        c.edit(s);
        // Only the files are checked here, not engine support.
        const auto refused = check_feature_files(s, c.base);
        if (!c.title) {
            EXPECT_FALSE(refused) << c.name << ": " << refused->text;
            continue;
        }
        ASSERT_TRUE(refused) << c.name;
        EXPECT_EQ(refused->title, c.title) << c.name;
        // The message must hold the set's full path in double quotes, built the same way
        // ModelFolders builds it.
        const std::string file = (ModelFolders(c.base).model_params / DEVERBER_MODEL_PARAMS).string();
        EXPECT_NE(refused->text.find("\"" + file + "\""), std::string::npos) << c.name << ": " << refused->text;
    }
}

// The fixed part of the start check's memory estimate follows the network: a Tarn run adds
// its weights and the activations of the windows it runs at once to the program's base.
// The figures of full-size networks are the peaks measured on one-minute inputs (window
// 512, batch 1, 768 bins): the estimate must not fall below them, nor far above.
TEST(RunChecks, TarnRunsAddTheirNetworkToTheFixedMemory) {
    constexpr std::uint64_t MiB = 1ull << 20;
    // Builds a ModelData with a one-band parameter set of the given bins, then overwrites the
    // method, window and batch the estimate reads.
    auto record = [](std::string_view method, std::int64_t bins, int window, int batch) {
        ModelData m(ModelContext{}, "Choose Model", ModelDataOptions{"MDX-Net"});
        m.process_method = std::string(method);
        m.tarn_model_param = std::make_shared<const ModelParameters>(ModelParameters::from_text(
            R"({"bins": )" + std::to_string(bins) + R"(, "sr": 44100, "band": {"1": {"sr": 44100}}})", "set"));
        m.window_size = window;
        m.batch_size = batch;
        return m;
    };
    struct Case {
        const char* name;
        ModelData m;
        std::uint64_t weight_bytes;
        std::uint64_t low, high;  // the estimate's bounds
    };
    // low is each network's measured peak, which the estimate must not fall below. high caps how
    // far above it may go.
    const Case cases[] = {
        {"older 123821, measured 1188-1291 MiB", record(TARN_ARCH_TYPE, 768, 512, 1), 126'792'022, 1291 * MiB,
         1600 * MiB},
        {"newer generation, measured 695-770 MiB", record(TARN_ARCH_TYPE, 768, 512, 1), 58'457'681, 770 * MiB,
         960 * MiB},
        {"narrow newer network, measured 512 MiB", record(TARN_ARCH_TYPE, 768, 512, 1), 1'281'527, 512 * MiB,
         600 * MiB},
        {"weight file unknown: the program's base", record(TARN_ARCH_TYPE, 768, 512, 1), 0, MDX_RUN_BASE_BYTES,
         MDX_RUN_BASE_BYTES},
        {"an MDX-Net model keeps the base, whatever its file", record(MDX_ARCH_TYPE, 768, 512, 4), 126'792'022,
         MDX_RUN_BASE_BYTES, MDX_RUN_BASE_BYTES},
    };
    for (const Case& c : cases) {
        const std::uint64_t base = run_base_bytes(c.m, c.weight_bytes);
        EXPECT_GE(base, c.low) << c.name << ": " << base / MiB << " MiB";
        EXPECT_LE(base, c.high) << c.name << ": " << base / MiB << " MiB";
    }
    // The activations grow with the windows run at once and their frames and rows.
    const std::uint64_t one = tarn_network_bytes(126'792'022, 768, 512, 1) - 126'792'022;
    EXPECT_NEAR(double(tarn_network_bytes(126'792'022, 768, 512, 4) - 126'792'022), 4.0 * double(one), 4.0);
    EXPECT_NEAR(double(tarn_network_bytes(126'792'022, 768, 1024, 1) - 126'792'022), 2.0 * double(one), 2.0);

    // A 60-minute file streamed with the older network: 1 GB would pass with the program's
    // base alone; with the network counted it is refused, and 2 GB is not.
    const std::uint64_t legacy = run_base_bytes(cases[0].m, cases[0].weight_bytes);
    // Without the extra fixed bytes the default base is used, and an hour of input passes with 1
    // GB.
    EXPECT_EQ(input_length_problem(3600.0, GB, true), std::nullopt);
    const auto refused = input_length_problem(3600.0, GB, true, legacy);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("which needs about 1.4 GB"), std::string::npos) << *refused;
    EXPECT_EQ(input_length_problem(3600.0, 2 * GB, true, legacy), std::nullopt);
    // The network's bytes enter the estimate once, independent of input length: the difference is
    // exactly legacy minus the default base.
    EXPECT_EQ(estimated_run_bytes(3600.0, true, legacy) - estimated_run_bytes(3600.0, true),
              legacy - MDX_RUN_BASE_BYTES);
}
