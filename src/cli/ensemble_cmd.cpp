/*
 * Reads, checks and prepares the ensemble options of separate. parse_ensemble_option only collects
 * values. check_ensemble_args refuses choices that the stem pair and algorithm tables do not hold,
 * and fills the defaults left open. ensemble_records builds one record per entry and refuses any
 * that cannot run or cannot give the pair's stems. start_ensemble makes the Ensembler and hands
 * its hooks to the run request; the separate command calls them in this order, so the records and
 * the Ensembler see the filled-in algorithm and name.
 */
#include "cli/ensemble_cmd.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/constants.h"
#include "core/errors.h"
#include "core/run_checks.h"
#include "core/saved_ensembles.h"
#include "dsp/tool_ops.h"
#include "nets/model_geometry.h"

namespace snx::cli {

const char* const kEnsembleUsage =
    "Ensemble Mode:\n"
    "  --ensemble ENTRY...    two or more models as the ensemble list names them, e.g.\n"
    "                         \"MDX-Net: Model A\" \"Tarn Arc: Model B\" \"Demucs: Model C\";\n"
    "                         every model separates every input, then the outputs of each\n"
    "                         stem are merged\n"
    "  --stem-pair PAIR       \"Vocals/Instrumental\", \"Other/No Other\", \"Drums/No Drums\",\n"
    "                         \"Bass/No Bass\", \"4 Stem Ensemble\" or \"Multi-stem Ensemble\"\n"
    "  --algorithm A          for a pair \"<primary>/<secondary>\" of Max Spec, Min Spec and\n"
    "                         Average (default \"Max Spec/Min Spec\"); for the many-stem pairs\n"
    "                         one of them (default \"Max Spec\")\n"
    "  --ensemble-name NAME   the name put after merged file names with\n"
    "                         --set is_append_ensemble_name=true (default \"Ensembled\")\n"
    "  The per-model outputs are kept in <out>/<name>_Outputs_<time> unless\n"
    "  --set is_save_all_outputs_ensemble=false.\n";

bool parse_ensemble_option(int argc, char** argv, int& i, EnsembleArgs& args) {
    const std::string k = argv[i];
    // Throws when the option is the last argument; otherwise moves i onto the value so the
    // caller's loop steps past it.
    auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw InvalidInputError(k + " needs a value");
        return argv[++i];
    };
    // An argument joins the list only when it does not start with "--" and holds
    // MODEL_REF_SEPARATOR, so an input path holding no separator ends the list and stays an input.
    if (k == "--ensemble") {
        // the entries are "<type>: <model name>"; the first argument that is not one is an input
        while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0 &&
               std::string(argv[i + 1]).find(MODEL_REF_SEPARATOR) != std::string::npos)
            args.models.push_back(argv[++i]);
        // After a successful --ensemble, active() is true.
        if (args.models.empty()) throw InvalidInputError("--ensemble needs the models to run");
        return true;
    }
    // The comma expression stores the value and returns true in one statement; a repeated option
    // keeps its last value.
    if (k == "--stem-pair") return args.stem_pair = value(), true;
    if (k == "--algorithm") return args.algorithm = value(), true;
    if (k == "--ensemble-name") return args.name = value(), true;
    return false;
}

void check_ensemble_args(EnsembleArgs& args) {
    // name starts as "Choose Option", so any value that differs from CHOOSE_OPTION counts as a
    // given --ensemble-name.
    const bool any = !args.stem_pair.empty() || !args.algorithm.empty() || args.name != CHOOSE_OPTION;
    if (!args.active()) {
        if (any) throw InvalidInputError("--stem-pair, --algorithm and --ensemble-name need --ensemble");
        return;
    }
    if (args.models.size() < 2) throw InvalidInputError("You must select 2 or more models to run ensemble.");
    for (const auto& m : args.models)
        if (m.find(MODEL_REF_SEPARATOR) == std::string::npos)
            throw InvalidInputError("an ensemble entry is \"<type>: <model name>\", got \"" + m + "\"");
    if (args.stem_pair.empty()) throw InvalidInputError("--ensemble needs --stem-pair");
    const auto pairs = ENSEMBLE_MAIN_STEM;
    // CHOOSE_STEM_PAIR is refused by name, whether or not the list of pairs holds it.
    if (args.stem_pair == CHOOSE_STEM_PAIR ||
        std::find(pairs.begin(), pairs.end(), args.stem_pair) == pairs.end())
        throw InvalidInputError("unknown stem pair \"" + args.stem_pair + "\"");
    // The two many-stem pairs take a single algorithm from ENSEMBLE_TYPE_4_STEM; every other pair
    // takes a "<primary>/<secondary>" entry of ENSEMBLE_TYPE, e.g. "Max Spec/Min Spec".
    const bool many = args.stem_pair == FOUR_STEM_ENSEMBLE || args.stem_pair == MULTI_STEM_ENSEMBLE;
    if (args.algorithm.empty()) args.algorithm = many ? "Max Spec" : "Max Spec/Min Spec";
    const bool known = many ? std::find(ENSEMBLE_TYPE_4_STEM.begin(), ENSEMBLE_TYPE_4_STEM.end(), args.algorithm) !=
                                  ENSEMBLE_TYPE_4_STEM.end()
                            : std::find(ENSEMBLE_TYPE.begin(), ENSEMBLE_TYPE.end(), args.algorithm) != ENSEMBLE_TYPE.end();
    if (!known)
        throw InvalidInputError("the algorithm \"" + args.algorithm + "\" does not fit the stem pair \"" +
                                args.stem_pair + "\"");
    // An empty --ensemble-name falls back to CHOOSE_OPTION, which the name check below lets
    // through.
    if (args.name.empty()) args.name = std::string(CHOOSE_OPTION);
    // the name goes into the outputs' folder and file names: the save window's name rules
    if (args.name != CHOOSE_OPTION && !is_valid_ensemble_name(args.name))
        throw InvalidInputError("--ensemble-name \"" + args.name + "\" is refused: " +
                                "an ensemble name is 1 to 25 letters, digits, spaces and dashes, starting and ending "
                                "with a letter or digit");
    // Each entry is compared with the entries before it, so the first repeat throws: "A", "B", "A"
    // fails at the third entry.
    for (std::size_t i = 0; i < args.models.size(); ++i)
        if (std::find(args.models.begin(), args.models.begin() + static_cast<std::ptrdiff_t>(i), args.models[i]) !=
            args.models.begin() + static_cast<std::ptrdiff_t>(i))
            throw InvalidInputError("--ensemble names \"" + args.models[i] +
                                    "\" twice; an ensemble merges the outputs of different models");
}

namespace {

// An MDX-Net member of the folder that no table describes runs with what its file says, as
// `separate` runs it alone: a checkpoint holds every parameter but the compensation; an
// ONNX file lacks the transform size, so a table must give it. Nothing when the file
// cannot tell.
ModelDataPtr mdx_member_from_file(const ModelData& r, const ModelContext& ctx) {
    std::error_code ec;
    // Only an MDX-Net record whose model file exists is retried from its file.
    if (r.process_method != MDX_ARCH_TYPE || r.model_path.empty() || !std::filesystem::is_regular_file(r.model_path, ec))
        return nullptr;
    nets::MdxFileGeometry g;
    try {
        g = nets::read_mdx_file_geometry(r.model_path);
    } catch (const SonarisError&) {
        return nullptr;  // an MDX23C checkpoint, or no model at all
    }
    // dim_t must be a positive power of two, since v & (v - 1) is 0 only then: 256 passes, and 300
    // gives nothing.
    if (!g.n_fft || !g.dim_f || !g.dim_t || *g.dim_t <= 0 || (*g.dim_t & (*g.dim_t - 1)) != 0) return nullptr;
    auto m = std::make_shared<ModelData>(r);
    m->mdx_n_fft_scale_set = static_cast<int>(*g.n_fft);
    m->mdx_dim_f_set = static_cast<int>(*g.dim_f);
    int exponent = 0;
    while ((std::int64_t{1} << exponent) < *g.dim_t) ++exponent;
    // The records keep dim_t as an exponent: 256 gives 8, since 1 << 8 is 256.
    m->mdx_dim_t_set = exponent;
    const std::string compensate = m->settings.text("compensate");
    // The file holds no compensation, so AUTO_SELECT gives 1.0; any other text is read as a
    // number.
    m->compensate = compensate == AUTO_SELECT ? 1.0 : m->settings.number("compensate");
    // A file that names no primary stem is taken as a VOCAL_STEM model.
    const std::string primary = g.primary_stem.value_or(std::string(VOCAL_STEM));
    require_stem_name(primary, r.model_path.filename().string());
    m->primary_stem = m->primary_stem_native = primary;
    m->secondary_stem = snx::secondary_stem(primary);
    m->model_status = true;
    m->model_basename = r.model_path.stem().string();
    // The copy finds its secondary models and vocal splitter as an assembled record would.
    m->attach_companion_models(ctx);
    return m;
}

}  // namespace

std::vector<ModelDataPtr> ensemble_records(ModelContext& ctx, const EnsembleArgs& args) {
    ctx.ensemble_main_stem_pair = args.stem_pair;
    ctx.ensemble_selected = args.models;
    // One record per entry of ctx.ensemble_selected; the messages below name args.models[j] for
    // records[j].
    auto records = assemble_model_data(ctx, std::nullopt, ENSEMBLE_MODE);
    for (std::size_t j = 0; j < records.size(); ++j) {
        // A record that the tables could not complete gets a second chance from its file. A null
        // record, or one still not usable, stops the run.
        if (records[j] && !records[j]->model_status)
            if (ModelDataPtr from_file = mdx_member_from_file(*records[j], ctx)) records[j] = from_file;
        if (!records[j] || !records[j]->model_status)
            throw ModelMissingError("the model \"" + args.models[j] +
                                    "\" cannot be used: it is missing from its model folder or has no parameters "
                                    "in the model table (a table of your own: --model-table FILE)");
    }
    // A model that does not give the pair's stems leaves fewer than two files to merge: the
    // ensemble list of the window offers only the models that give them.
    const bool four = args.stem_pair == FOUR_STEM_ENSEMBLE;
    const auto [primary, secondary] = return_ensemble_stems(args.stem_pair);
    // Demucs source lists are compared in lower case, so the primary stem is lowered once here.
    std::string primary_lower = primary;
    std::transform(primary_lower.begin(), primary_lower.end(), primary_lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [](const std::vector<std::string>& v, const std::string& x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };
    // The multi-stem pair skips this check, so any model may take part in it.
    for (std::size_t j = 0; j < records.size() && args.stem_pair != MULTI_STEM_ENSEMBLE; ++j) {
        const ModelData& r = *records[j];
        // The four-stem pair needs a four-stem Demucs or MDX model. A two-stem pair needs a model
        // whose native primary is either stem, or whose MDX stems or Demucs sources hold the
        // primary.
        const bool fits = four ? r.demucs_stem_count == 4 || r.mdx_stem_count == 4
                               : r.primary_stem_native == primary || r.primary_stem_native == secondary ||
                                     has(r.mdx_model_stems, primary) || has(r.demucs_source_list, primary_lower);
        if (!fits)
            throw InvalidInputError("the model \"" + (j < args.models.size() ? args.models[j] : r.model_name) +
                                    "\" does not give the stems of the pair \"" + args.stem_pair +
                                    "\"; choose models that do");
    }
    return records;
}

std::unique_ptr<Ensembler> start_ensemble(const std::filesystem::path& base, const SettingsMap& settings,
                                          const EnsembleArgs& args, RunRequest& req) {
    // The last argument is the current time in seconds; the usage text names a time in the folder
    // of per-model outputs.
    auto ens = std::make_unique<Ensembler>(base, settings, EnsembleChoices{args.stem_pair, args.algorithm, args.name},
                                           dsp::audio_tool_ops(), static_cast<std::int64_t>(std::time(nullptr)));
    req.ensemble = ens->hooks();
    // The request learns the stem pair too, beside the hooks.
    req.ensemble_main_stem_pair = args.stem_pair;
    return ens;
}

}  // namespace snx::cli
