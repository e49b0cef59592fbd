/*
 * Reads the Tarn options of the separate command and builds the model record for a Tarn weight
 * file given by path. parse_tarn_option sends most options to the caller as setting changes
 * through `set`. It keeps the parameter-set choice and the two network widths in TarnArgs, which
 * tarn_file_record reads later. The record's band parameter set, primary stem and widths come
 * first from the options, then from the model table entry keyed by the file's tail hash. For the
 * widths, the network's own weights are the last source. A set that cannot be found, or only one
 * known width, ends in an exception.
 */
#include "cli/separate_tarn.h"

#include <system_error>

#include "core/base_folders.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_params.h"
#include "nets/tarn_nets.h"

namespace fs = std::filesystem;

namespace snx::cli {

namespace {

// Accepts only a number of at least 1 that fills the whole text. std::stoi stops at the first
// non-digit, so "12x" leaves used at 2 of 3 and is refused, while "0" and "-3" fail on n <= 0.
int whole(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    int n = 0;
    try {
        n = std::stoi(text, &used);
    } catch (const std::exception&) {
        // stoi throws for text that is not a number or is out of int range, and zeroing used sends
        // both cases to the single InvalidInputError below.
        used = 0;
    }
    if (used == 0 || used != text.size() || n <= 0)
        throw InvalidInputError(option + " takes a whole number of at least 1, got \"" + text + "\"");
    return n;
}

// Returns a pointer to the value only when the key exists and holds a string. An absent key or a
// non-string value gives nullptr, so callers can test and read in one condition.
const ModelJson* entry_text(const ModelJson& entry, const char* key) {
    return entry.contains(key) && entry[key].is_string() ? &entry[key] : nullptr;
}

}  // namespace

// Flag options record "true" without calling value(), so they take no argument. The others call
// value(), which moves the caller past the option's argument. --param-set and the two widths go
// into TarnArgs instead of the settings, and the widths pass whole() first. A false return leaves
// the argument to the caller's other handlers.
bool parse_tarn_option(const std::string& k, const std::function<std::string()>& value,
                       const std::function<void(const char*, std::string)>& set, TarnArgs& a) {
    if (k == "--window") set("window_size", value());
    else if (k == "--aggression") set("aggression_setting", value());
    else if (k == "--tarn-batch") set("batch_size", value());
    else if (k == "--tta") set("is_tta", "true");
    else if (k == "--post-process") set("is_post_process", "true");
    else if (k == "--threshold") set("post_process_threshold", value());
    else if (k == "--high-end-mirroring") set("is_high_end_process", "true");
    else if (k == "--param-set") a.param_set = value();
    else if (k == "--nout") a.nout = whole(k, value());
    else if (k == "--nout-lstm") a.nout_lstm = whole(k, value());
    else return false;
    return true;
}

std::shared_ptr<ModelData> tarn_file_record(const fs::path& model, const TarnArgs& a, const std::optional<std::string>& primary_stem,
                              const std::optional<fs::path>& table, const ModelContext& ctx) {
    ModelDataOptions opt;
    opt.selected_process_method = std::string(TARN_ARCH_TYPE);
    opt.is_dry_check = true;
    const std::string name = model.stem().string();
    // built as for no chosen model: the run's settings only, nothing looked up by name (a
    // model of the folder would otherwise be read with the set its table names)
    auto m = std::make_shared<ModelData>(ctx, std::string(CHOOSE_MODEL), opt);
    // These fields replace what the CHOOSE_MODEL construction filled in and point the record at
    // the file itself. The name is the file stem, so "/m/abc.pth" gives "abc".
    m->model_status = true;
    m->process_method = std::string(TARN_ARCH_REF);
    m->model_name = name;
    m->model_basename = name;
    m->model_path = model;

    // The hash is the key into either table. A table named by the caller must have an entry, or it
    // is an error. With the context's table, a miss just leaves entry empty, so the lookups below
    // fall back to options or defaults.
    const std::string hash = md5_file_tail(model);
    ModelJson entry = ModelJson::object();
    if (table) {
        ModelJson t = load_model_hash_data(*table);
        if (!t.contains(hash))
            throw ConfigError("model table " + table->string() + " has no entry for " + model.string() + " (hash " +
                              hash + ")");
        entry = t[hash];
    } else if (ctx.tables && ctx.tables->tarn_hash_data.contains(hash)) {
        entry = ctx.tables->tarn_hash_data[hash];
    }

    // the set: a file the user names, a set of the folder by name, or the table's choice
    fs::path set_path;
    const ModelFolders folders(ctx.base);
    if (a.param_set) {
        std::error_code ec;
        const fs::path given(*a.param_set);
        // A --param-set value that names an existing file is used as it is. Any other value is
        // taken as a set name, and ".json" is added before looking it up in the folder.
        set_path = fs::is_regular_file(given, ec) ? given : snx::param_set_file(folders, *a.param_set + ".json");
    } else if (const ModelJson* s = entry_text(entry, "tarn_model_param")) {
        set_path = snx::param_set_file(folders, s->get<std::string>() + ".json");
    } else {
        throw ConfigError("The Tarn model " + model.string() +
                          " has no band parameter set: the Tarn model table has no entry for it (hash " + hash +
                          "); give one with --param-set NAME|FILE");
    }
    // Checked for every source, so a name given by the user and a name from the table both get
    // this error when no file exists.
    std::error_code ec;
    if (!fs::is_regular_file(set_path, ec))
        throw ConfigError("The band parameter set \"" + set_path.stem().string() + "\" of the Tarn model " + name +
                          " is missing (" + set_path.string() +
                          "); the model catalogue installs the shipped sets, or give a set file with --param-set FILE");
    m->tarn_model_param = std::make_shared<const ModelParameters>(set_path);
    // The record's sample rate is the set's sr(), cut to int.
    m->model_samplerate = static_cast<int>(m->tarn_model_param->sr());

    // The stem order is the option, then the table's primary_stem, then "Vocals". The secondary
    // stem is always derived from the result.
    std::string primary = "Vocals";
    if (primary_stem) primary = *primary_stem;
    else if (const ModelJson* s = entry_text(entry, "primary_stem")) primary = s->get<std::string>();
    m->primary_stem = m->primary_stem_native = primary;
    m->secondary_stem = secondary_stem(primary);

    // Each width comes from its option, then from an integer in the table. The weights are read
    // only when neither width is known, and they then supply both.
    std::optional<int> nout = a.nout, nout_lstm = a.nout_lstm;
    if (!nout && entry.contains("nout") && entry["nout"].is_number_integer()) nout = entry["nout"].get<int>();
    if (!nout_lstm && entry.contains("nout_lstm") && entry["nout_lstm"].is_number_integer())
        nout_lstm = entry["nout_lstm"].get<int>();
    // no widths given: a newer-generation network says them in its weights
    if (!nout && !nout_lstm)
        if (const auto widths = nets::cascaded_net_widths(model)) {
            nout = static_cast<int>(widths->first);
            nout_lstm = static_cast<int>(widths->second);
        }
    // Exactly one known width is refused, for example --nout 32 with no nout_lstm from the option
    // or the table. The weights are not consulted in that case.
    if (nout.has_value() != nout_lstm.has_value())
        throw InvalidInputError("a newer-generation Tarn network needs both --nout and --nout-lstm");
    // Only a record with both widths is marked is_tarn_51_model with capacity {nout, nout_lstm}.
    // Otherwise model_capacity keeps what the constructor gave it.
    if (nout) {
        m->model_capacity = {*nout, *nout_lstm};
        m->is_tarn_51_model = true;
    }
    return m;
}

}  // namespace snx::cli
