// The table of every family in every role (tests/support/role_table.h), each row run
// through the batch driver as the main window starts it: records assembled from the
// settings, the engine table's jobs, an Ensembler for ensembles. The denoise and de-reverb
// networks (full-size files only) are replaced by stand-ins that scale the wave.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <ATen/ATen.h>

#include "../support/role_table.h"
#include "core/model_data.h"
#include "core/process_methods.h"
#include "core/error_report.h"
#include "core/settings.h"
#include "driver/batch_driver.h"
#include "driver/ensembler.h"
#include "dsp/tool_ops.h"
#include "separate/engine_table.h"
#include "separate/secondary_runs.h"

namespace fs = std::filesystem;

namespace snx {
namespace {

// A value typed like the key's default, as the command line types its --set values.
SettingValue typed(const std::string& key, const std::string& text) {
    // The setting's default decides the type: an unknown key throws InvalidInputError, a flag is
    // true only for the exact text "true" (so "True" or "1" give false), and stoll or stod throw
    // on text that is not a number. For example, a key whose default holds an int64 and the text
    // "4" gives int64 4; any other default keeps the text as a string.
    const SettingValue* def = DEFAULT_DATA().find(key);
    if (!def) throw InvalidInputError("unknown setting " + key);
    if (def->is_flag()) return text == "true";
    if (std::holds_alternative<std::int64_t>(def->v)) return static_cast<std::int64_t>(std::stoll(text));
    if (std::holds_alternative<double>(def->v)) return std::stod(text);
    return text;
}

// One test instance is made per row of test::role_rows(), each reading its row through GetParam().
class DriverRoles : public ::testing::TestWithParam<test::RoleRow> {};

TEST_P(DriverRoles, WritesTheRowsFiles) {
    const test::RoleRow& row = GetParam();
    // Each row works in its own folder named after the row, so rows cannot see each other's models
    // or outputs.
    const fs::path root = fs::path(SONARIS_TEST_TMP) / "driver_roles" / row.name;
    fs::remove_all(root);
    const fs::path base = root / "base", out = root / "out", in = root / "in";
    // The row's model files and its input song are placed under base and in before the model
    // tables are loaded from base further down.
    test::install_role_models(base, in, row, row.stand_ins);
    fs::create_directories(out);

    SettingsMap settings = DEFAULT_DATA();
    // Common settings go in first and the row's own afterwards, so a row overrides a common value
    // for the same key; export_path, set last, overrides both.
    for (const auto& [key, value] : test::role_common_settings()) settings.set(key, typed(key, value));
    for (const auto& [key, value] : row.settings) settings.set(key, typed(key, value));
    settings.set("export_path", out.string());
    const bool ensemble = row.method == ENSEMBLE_MODE;
    // An ensemble row has no single method, so info stays null; every later use of info is guarded
    // by the ensemble flag.
    const ProcessMethodInfo* info = ensemble ? nullptr : model_method_info(row.method);
    if (!ensemble) {
        ASSERT_NE(info, nullptr) << row.method;
    }
    settings.set("chosen_process_method", ensemble ? std::string(ENSEMBLE_MODE) : std::string(info->display_name));
    if (!ensemble) settings.set(std::string(info->model_key), row.model);

    ModelContext ctx;
    ctx.base = base;
    ctx.settings = settings;
    ctx.tables = std::make_shared<ModelTables>(ModelTables::load(base));
    // Only an ensemble row carries a stem pair; single-model rows pass CHOOSE_STEM_PAIR.
    ctx.ensemble_main_stem_pair = ensemble ? row.pair : std::string(CHOOSE_STEM_PAIR);
    ctx.ensemble_selected = row.members;

    RunRequest req;
    req.base = base;
    req.settings = settings;
    req.input_paths = {(in / "song.wav").string()};
    const std::string model = row.model;
    const std::string arch = ensemble ? std::string(ENSEMBLE_MODE) : std::string(info->model_ref);
    // The ensemble path passes no model name, since its members come from ctx.ensemble_selected;
    // any other row passes its one model with the method's model_ref as architecture.
    req.build_records = [ctx, model, arch] {
        return assemble_model_data(ctx, arch == ENSEMBLE_MODE ? std::nullopt : std::optional<std::string>(model), arch);
    };
    // The driver hands over the assembled records and gets back the vocal split count computed
    // from the same context.
    req.voc_split_count = [ctx](const std::vector<ModelDataPtr>& records) { return determine_voc_split(ctx, records); };

    // The build's services with the two networks replaced; nested jobs get this same set.
    auto services = std::make_shared<EngineServices>();
    // Capturing a weak_ptr avoids a reference cycle: these lambdas live inside services, so
    // capturing services itself by shared_ptr would keep the object alive forever. lock() yields
    // the same services, so nested secondary and chain jobs use the replaced networks too.
    const std::weak_ptr<const EngineServices> self = services;
    services->secondary_model = [self](const ModelDataPtr& m, const ProcessData& pd, const SecondaryRequest& r) {
        return process_secondary_model(m, pd, r, self.lock());
    };
    services->vocal_split_chain = [self](const ModelDataPtr& m, const ProcessData& pd, const fs::path& path,
                                         const at::Tensor& vocals, const at::Tensor& inst) {
        process_chain_model(m, pd, path, vocals, inst, self.lock());
    };
    // Denoise halves the wave, and the de-reverb runner splits it into 0.7 and 0.3 of itself, so
    // these steps need no network files and give known levels.
    services->denoise = [](const at::Tensor& wave, const fs::path&, const std::string&) { return wave * 0.5; };
    services->load_deverb = [](const fs::path&, const ProcessData&) -> DeverbRunner {
        return [](const at::Tensor& wave) { return std::make_pair(wave * 0.7, wave * 0.3); };
    };
    req.run_job = make_job_runner(services);

    std::unique_ptr<Ensembler> ensembler;
    if (ensemble) {
        // The fixed time value is what the Ensembler puts into its folder name; "Choose Option"
        // stands for no named ensemble.
        ensembler = std::make_unique<Ensembler>(base, settings, EnsembleChoices{row.pair, row.algorithm, "Choose Option"},
                                                dsp::audio_tool_ops(), 1700000000);
        req.ensemble = ensembler->hooks();
        req.ensemble_main_stem_pair = row.pair;
    }

    std::string console;
    ErrorLog log;
    RunHooks hooks;
    hooks.write_console = [&console](const std::string& s) { console += s; };
    hooks.error_log = &log;
    BatchRun run(req, hooks);
    run.process_start();
    ASSERT_EQ(run.ending(), BatchRun::Ending::Completed) << console << log.text();
    // Each expected console line only needs to appear somewhere in the output, in any order.
    for (const std::string& line : row.console) EXPECT_NE(console.find(line), std::string::npos) << line;
    test::check_role_outputs(row, out, in / "song.wav");
    // The console is printed once if any check in this instance failed, including those in
    // check_role_outputs.
    if (HasFailure()) ADD_FAILURE() << console;
}

// Instances are named after row.name; gtest accepts only letters, digits and underscores in these
// names, so each row name must be unique and of that form.
INSTANTIATE_TEST_SUITE_P(Table, DriverRoles, ::testing::ValuesIn(test::role_rows()),
                         [](const ::testing::TestParamInfo<test::RoleRow>& info) { return info.param.name; });

}  // namespace
}  // namespace snx
