// The main window's model menus and stem controls (see model_menus.h).

#include "core/model_menus.h"
#include "core/model_data.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/process_methods.h"
#include "core/settings_ops.h"

namespace snx {

namespace fs = std::filesystem;

// ---- free helpers ---------------------------------------------------------------------

namespace {

// ASCII digits only; any other byte is compared as a plain character.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares two digit runs by value; equal values compare by run length (fewer leading
// zeros first) so that the order stays strict.
int compare_numbers(std::string_view a, std::string_view b) {
    // Leading zeros are skipped but the last digit is always kept, so "000" compares as "0".
    std::size_t za = 0, zb = 0;
    while (za + 1 < a.size() && a[za] == '0') ++za;
    while (zb + 1 < b.size() && b[zb] == '0') ++zb;
    const std::string_view va = a.substr(za), vb = b.substr(zb);
    // After the zeros are stripped, a longer run is a larger number: "9" against "10" gives -1.
    if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
    if (int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
    // Equal values order by original length, so "7" comes before "007"; without this tie-break the
    // two would compare equal.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string with_spaces(std::string s) {
    // Saved files use underscores where the menu shows spaces; with_underscores does the reverse
    // when a menu name is turned back into a file name.
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

std::string with_underscores(std::string s) {
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

// Characters (UTF-8 code points) of a text.
std::size_t text_width(std::string_view s) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), that is code points, not the
    // width the text takes on screen.
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The name must be longer than the suffix, so a file named just ".json" gives no empty menu entry.
bool has_suffix(const std::string& s, std::string_view suf) { return s.size() > suf.size() && s.ends_with(suf); }

template <std::size_t N>
std::vector<std::string> to_list(const std::array<std::string_view, N>& a) {
    return {a.begin(), a.end()};
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string model_key_of(std::string_view method) {
    // Names the setting that holds the method's current model; empty for a method with no model,
    // which callers take as "nothing to evaluate".
    const ProcessMethodInfo* info = model_method_info(method);
    return info ? std::string(info->model_key) : std::string();
}

bool is_many_stem_pair(std::string_view pair) { return pair == FOUR_STEM_ENSEMBLE || pair == MULTI_STEM_ENSEMBLE; }

}  // namespace

// Runs of digits compare by value and all other bytes by unsigned value, so "model2" comes before
// "model10", and upper case sorts before lower case ("Z" before "a").
bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            if (int c = compare_numbers(a.substr(i, ie - i), b.substr(j, je - j)); c != 0) return c < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // When one text runs out, the one with less left comes first, so a prefix sorts before its
    // longer forms; two equal texts give false.
    return (a.size() - i) < (b.size() - j);
}

void natural_sort(std::vector<std::string>& names) {
    // Only identical names compare equal, so the stable sort keeps their scan order.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return natural_less(a, b); });
}

std::string stem_only_pair(std::string_view stem) {
    if (stem == VOCAL_STEM) return std::string(INST_STEM);
    if (stem == INST_STEM) return std::string(VOCAL_STEM);
    // Lead and backing vocals swap as pairs, both as stem names and as labels, and Primary pairs
    // with Secondary.
    if (stem == PRIMARY_STEM) return std::string(SECONDARY_STEM);
    if (stem == LEAD_VOCAL_STEM) return std::string(BV_VOCAL_STEM);
    if (stem == BV_VOCAL_STEM) return std::string(LEAD_VOCAL_STEM);
    if (stem == LEAD_VOCAL_STEM_LABEL) return std::string(BV_VOCAL_STEM_LABEL);
    if (stem == BV_VOCAL_STEM_LABEL) return std::string(LEAD_VOCAL_STEM_LABEL);
    // The NO_STEM prefix is removed or added, so applying this twice gives back the stem: "Drums"
    // gives NO_STEM + "Drums" and back.
    if (stem.starts_with(NO_STEM)) return std::string(stem.substr(NO_STEM.size()));
    return std::string(NO_STEM) + std::string(stem);
}

std::vector<std::string> saved_item_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& n : files_in_folder(folder))
        if (has_suffix(n, ".json")) names.push_back(with_spaces(n.substr(0, n.size() - 5)));
    natural_sort(names);
    return names;
}

// ---- the class ------------------------------------------------------------------------

// Groups the view changes of one operation: the revision moves and `changed` runs once,
// when the outermost operation ends.
struct ModelMenus::Impl {
    // Every public operation opens a Batch, so nested operations share one; only the outermost
    // destructor, and only when something changed, moves the revision and calls `changed`, which
    // then runs once per operation.
    struct Batch {
        ModelMenus& m;
        explicit Batch(ModelMenus& menus) : m(menus) { ++m.in_update_; }
        ~Batch() {
            if (--m.in_update_ == 0 && m.dirty_) {
                m.dirty_ = false;
                ++m.view_.revision;
                if (m.hooks_.changed) m.hooks_.changed();
            }
        }
    };

    // An assignment that leaves the value equal does not mark the view dirty, so re-applying the
    // same state moves no revision.
    template <typename T>
    static void assign(ModelMenus& m, T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        m.dirty_ = true;
    }

    static StemOnlyBoxView& box(ModelMenus& m, StemOnlyBox b) {
        switch (b) {
            case StemOnlyBox::Primary: return m.view_.primary_stem_only;
            case StemOnlyBox::Secondary: return m.view_.secondary_stem_only;
            case StemOnlyBox::PrimaryDemucs: return m.view_.primary_stem_only_demucs;
            case StemOnlyBox::SecondaryDemucs: return m.view_.secondary_stem_only_demucs;
        }
        // Reached only for a value outside the enumerators.
        return m.view_.primary_stem_only;
    }

    static StemOnlyBox partner(StemOnlyBox b) {
        switch (b) {
            case StemOnlyBox::Primary: return StemOnlyBox::Secondary;
            case StemOnlyBox::Secondary: return StemOnlyBox::Primary;
            case StemOnlyBox::PrimaryDemucs: return StemOnlyBox::SecondaryDemucs;
            case StemOnlyBox::SecondaryDemucs: return StemOnlyBox::PrimaryDemucs;
        }
        return StemOnlyBox::Primary;
    }

    static void set_enabled(ModelMenus& m, StemOnlyBox b, bool enabled) { assign(m, box(m, b).enabled, enabled); }

    // Disabled and unticked.
    static void disable(ModelMenus& m, StemOnlyBox b) {
        set_enabled(m, b, false);
        // Also clears the setting behind the box, so a box that is disabled never leaves its
        // stem-only flag on.
        const std::string& key = box(m, b).key;
        if (m.live_.get(key).flag()) m.live_.set(key, false);
    }

    // An empty hook counts as false.
    static bool hook(const std::function<bool()>& f) { return f && f(); }

    static std::vector<std::string> menu_of(std::vector<std::string> names, bool online) {
        if (online) {
            // "Download More" is added only while online, with a separator only when there are
            // names to separate it from.
            if (!names.empty()) names.emplace_back(MENU_SEPARATOR_LINE);
            names.emplace_back(DOWNLOAD_MORE);
        }
        return names;
    }

    static std::size_t width_of(const std::vector<std::string>& names) {
        std::size_t w = 0;
        // The separator line is not counted in the widest entry.
        for (const auto& n : names)
            if (n != MENU_SEPARATOR_LINE) w = std::max(w, text_width(n));
        return w;
    }

    static std::vector<std::string> saved_menu(const std::vector<std::string>& names, std::string_view first,
                                               std::string_view second) {
        std::vector<std::string> out = names;
        // With no saved items the menu holds just the two action entries, without a separator.
        if (!names.empty()) out.emplace_back(MENU_SEPARATOR_LINE);
        out.emplace_back(first);
        out.emplace_back(second);
        return out;
    }

    static std::vector<ModelDataPtr> build(ModelMenus& m, const ModelContext& ctx,
                                           const std::optional<std::string>& model, std::string_view arch,
                                           bool dry) {
        // A build_records hook replaces assemble_model_data for every record build in this class.
        if (m.hooks_.build_records) return m.hooks_.build_records(ctx, model, arch, dry);
        return assemble_model_data(ctx, model, arch, dry);
    }

    // The record of `method`'s current model, or none when it cannot be used. Asks about an
    // unrecognised model only when the user has just chosen it from the menu (and says why
    // a model so chosen is refused); the other evaluations never ask.
    static ModelDataPtr usable_record(ModelMenus& m, const std::string& value, const std::string& method) {
        // Placeholder menu entries are never built and give no record.
        if (value == CHOOSE_MODEL || value == NO_MODEL || value == DOWNLOAD_MORE || value == MENU_SEPARATOR_LINE)
            return nullptr;
        // Questions about an unrecognised model are asked only while the user is choosing it and a
        // fill_questions hook exists; any other build is dry.
        const bool ask = m.choosing_model_ && m.hooks_.fill_questions;
        try {
            ModelContext ctx = m.context();
            if (ask) m.hooks_.fill_questions(ctx);
            auto recs = build(m, ctx, value, method, /*dry=*/!ask);
            if (ask) {
                // a definition confirmed just now: records built before it are stale
                m.model_data_table_->clear();
            }
            // Only the first record counts, and it must have model_status set.
            if (!recs.empty() && recs.front() && recs.front()->model_status) return recs.front();
            // The reason is reported only for a model the user has just chosen; other evaluations
            // return none without a message.
            if (m.choosing_model_) refuse(m, value, recs.empty() ? nullptr : recs.front());
            return nullptr;
        } catch (const std::exception& e) {
            // An unreadable parameter file or configuration makes the model unusable; the
            // menu falls back to "Choose Model".
            if (m.choosing_model_ && m.hooks_.report_refusal)
                m.hooks_.report_refusal("The model \"" + value + "\" cannot be used: " + e.what() + "\n");
            return nullptr;
        }
    }

    // Why a chosen model came out unusable, for the console.
    static void refuse(ModelMenus& m, const std::string& value, const ModelDataPtr& rec) {
        if (!m.hooks_.report_refusal) return;
        std::string why = "no parameters are known for it (it is in no model table and none were given)";
        // The error_code form of exists does not throw; on an error it returns false, so a path
        // that cannot be checked is reported as missing.
        std::error_code ec;
        // Reasons are tried in this order: a reason given while reading, a missing model file (not
        // for Demucs), a configuration file named in the record, then the general reason set
        // above.
        if (rec && !rec->unreadable_reason.empty())
            why = "its file could not be read as a model (" + rec->unreadable_reason + ")";
        else if (rec && rec->process_method != DEMUCS_ARCH_TYPE && !rec->model_path.empty() &&
            !std::filesystem::exists(rec->model_path, ec))
            why = "its file " + rec->model_path.string() + " is missing";
        else if (rec && rec->model_data.contains("config_yaml"))
            why = "its configuration " + rec->model_data["config_yaml"].dump() + " is missing from " +
                  ModelFolders(m.base_).mdx_c_config_dir.string();
        m.hooks_.report_refusal("The model \"" + value + "\" cannot be used: " + why + ".\n");
    }

    // Source names a Demucs stems value may take for a model.
    static std::vector<std::string> demucs_sources(const ModelData& rec) {
        std::vector<std::string> out = rec.demucs_source_list;
        // Models whose name holds the 6-stem mark also accept the lower-case names from the
        // 6-source map, each added once.
        if (rec.model_name.find(DEMUCS_6_STEM_MARK) != std::string::npos)
            for (const auto& [name, _] : demucs_6_source_map()) {
                const std::string l = lower(name);
                if (!contains(out, l)) out.push_back(l);
            }
        return out;
    }
};

ModelMenus::ModelMenus(Settings& live, fs::path base, std::shared_ptr<const ModelTables> tables,
                       ModelMenusHooks hooks)
    : live_(live), base_(std::move(base)), tables_(tables ? std::move(tables) : std::make_shared<ModelTables>()),
      hooks_(std::move(hooks)), model_data_table_(std::make_shared<ModelRecordCache>()) {
    // These keys name the settings that hold each stem-only box's flag; disable and
    // stem_only_toggled read and write them.
    view_.primary_stem_only.key = "is_primary_stem_only";
    view_.secondary_stem_only.key = "is_secondary_stem_only";
    view_.primary_stem_only_demucs.key = "is_primary_stem_only_Demucs";
    view_.secondary_stem_only_demucs.key = "is_secondary_stem_only_Demucs";
    view_.ensemble_main_stem_pair = std::string(CHOOSE_STEM_PAIR);
    view_.ensemble_algorithm_options = to_list(ENSEMBLE_TYPE);
    view_.ensemble_algorithm = std::string(MAX_MIN);
    view_.saved_ensemble_value = std::string(CHOOSE_OPTION);
    view_.saved_settings_value = std::string(CHOOSE_OPTION);
    view_.demucs_stems_options = to_list(DEMUCS_4_STEM_OPTIONS);
    view_.saved_ensemble_options = Impl::saved_menu({}, SAVE_ENSEMBLE, CLEAR_ENSEMBLE);
    view_.saved_settings_options = Impl::saved_menu({}, SAVE_SETTINGS, RESET_TO_DEFAULT);
    // The Demucs stems menu and boxes follow these values.
    for (const char* key : {"tarn_model", "mdx_net_model", "demucs_model", "is_chunk_demucs", "is_chunk_mdxnet",
                            "chosen_process_method"})
        subscriptions_.push_back(live_.subscribe(key, [this](const std::string&, const SettingValue&) {
            update_button_states();
        }));
}

ModelMenus::~ModelMenus() {
    // Each subscription captures this, so all of them are removed before the object goes away.
    for (int id : subscriptions_) live_.unsubscribe(id);
}

void ModelMenus::set_tables(std::shared_ptr<const ModelTables> tables) {
    // The cache is cleared and menus_built_ reset so that the next update_available_models
    // rebuilds the menus from the new tables even when no file changed.
    tables_ = tables ? std::move(tables) : std::make_shared<ModelTables>();
    model_data_table_->clear();
    menus_built_ = false;
}

ModelContext ModelMenus::context() const {
    ModelContext ctx;
    ctx.base = base_;
    // The settings are copied at this moment; records built from the context do not follow later
    // changes.
    ctx.settings = live_.snapshot();
    ctx.tables = tables_;
    ctx.ensemble_main_stem_pair = view_.ensemble_main_stem_pair;
    ctx.ensemble_selected = view_.ensemble_selected;
    ctx.stem_only_labels = {view_.primary_stem_only.caption, view_.secondary_stem_only.caption};
    ctx.demucs_stem_only_labels = {view_.primary_stem_only_demucs.caption, view_.secondary_stem_only_demucs.caption};
    // Before the first menu build the ensemble model list stays as ModelContext leaves it.
    if (menus_built_) ctx.ensemble_model_list = ensemble_model_list_;
    ctx.record_cache = model_data_table_;
    return ctx;
}

// ---- model menus ----------------------------------------------------------------------

void ModelMenus::update_available_models() {
    Impl::Batch batch(*this);

    // Raw scan, tagged by folder so that a file moving between folders counts as a change.
    const ModelFiles files = scan_model_files(base_);
    // A name prefixed by its folder counts as a different file when it moves between folders, so
    // the comparison below sees the move.
    std::vector<std::string> found;
    found.reserve(files.tarn.size() + files.mdx.size() + files.demucs.size() + files.demucs_yaml.size());
    for (const auto& n : files.tarn) found.push_back("Tarn_Models/" + n);
    for (const auto& n : files.mdx) found.push_back("MDX_Net_Models/" + n);
    for (const auto& n : files.demucs) found.push_back("Demucs_Models/" + n);
    for (const auto& n : files.demucs_yaml) found.push_back("Demucs_Models/v3_v4_repo/" + n);

    const bool online = Impl::hook(hooks_.is_online);
    // The menus are rebuilt on the first call, when the scan differs from the last one, or when
    // the online state is new or has changed.
    if (!menus_built_ || found != last_found_models_ || !last_online_ || *last_online_ != online) {
        last_found_models_ = std::move(found);
        last_online_ = online;
        menus_built_ = true;
        // Cached records describe the previous scan, so they are dropped.
        model_data_table_->clear();

        AvailableModels names = model_display_names(files, *tables_);
        std::vector<std::string>& tarn = names.tarn;
        std::vector<std::string>& mdx = names.mdx;
        std::vector<std::string>& demucs = names.demucs;
        natural_sort(tarn);
        natural_sort(mdx);
        natural_sort(demucs);

        Impl::assign(*this, view_.tarn_models, Impl::menu_of(tarn, online));
        Impl::assign(*this, view_.mdx_models, Impl::menu_of(mdx, online));
        Impl::assign(*this, view_.demucs_models, Impl::menu_of(demucs, online));
        Impl::assign(*this, view_.tarn_menu_width, Impl::width_of(view_.tarn_models));
        Impl::assign(*this, view_.mdx_menu_width, Impl::width_of(view_.mdx_models));
        Impl::assign(*this, view_.demucs_menu_width, Impl::width_of(view_.demucs_models));
        // A rebuild always moves the menus revision and marks the view dirty, even when the
        // assigned menus came out equal.
        ++view_.model_menus_revision;
        dirty_ = true;

        // Only the MDX-Net model is re-evaluated here, and only once the root window is ready.
        if (Impl::hook(hooks_.is_root_ready) && live_.text("chosen_process_method") == MDX_ARCH_TYPE)
            selection_action_models_sub(live_.text("mdx_net_model"), std::string(MDX_ARCH_TYPE));

        std::vector<std::string> all, change;
        for (const auto& n : tarn) all.push_back(std::string(TARN_ARCH_REF) + std::string(MODEL_REF_SEPARATOR) + n);
        for (const auto& n : mdx) all.push_back(std::string(MDX_ARCH_TYPE) + std::string(MODEL_REF_SEPARATOR) + n);
        // The default-change list is copied before the Demucs tags are appended, so it holds only
        // Tarn and MDX-Net models, while the ensemble list holds all three.
        change = all;
        for (const auto& n : demucs) all.push_back(std::string(DEMUCS_ARCH_TYPE) + std::string(MODEL_REF_SEPARATOR) + n);
        ensemble_model_list_ = std::move(all);
        default_change_model_list_ = std::move(change);

        // The ensemble list follows the new models.
        if (view_.saved_ensemble_value != CHOOSE_OPTION) {
            selection_action_chosen_ensemble(view_.saved_ensemble_value);
        } else if (view_.ensemble_main_stem_pair != CHOOSE_STEM_PAIR) {
            selection_action_ensemble_stems(view_.ensemble_main_stem_pair, /*auto_update=*/true);
        } else {
            Impl::assign(*this, view_.ensemble_entries, ensemble_model_list_);
            Impl::assign(*this, view_.ensemble_selected, std::vector<std::string>{});
        }
    }

    const fs::path gui = base_ / "gui_data";
    auto ensembles = saved_item_names(gui / "saved_ensembles");
    auto presets = saved_item_names(gui / "saved_settings");
    bool saved_changed = false;
    // The saved-ensemble and saved-settings menus are rescanned on every call, whether or not the
    // models changed.
    if (!saved_built_ || ensembles != last_saved_ensembles_) {
        Impl::assign(*this, view_.saved_ensemble_options, Impl::saved_menu(ensembles, SAVE_ENSEMBLE, CLEAR_ENSEMBLE));
        last_saved_ensembles_ = std::move(ensembles);
        saved_changed = true;
    }
    if (!saved_built_ || presets != last_saved_settings_) {
        Impl::assign(*this, view_.saved_settings_options, Impl::saved_menu(presets, SAVE_SETTINGS, RESET_TO_DEFAULT));
        last_saved_settings_ = std::move(presets);
        saved_changed = true;
    }
    saved_built_ = true;
    if (saved_changed) {
        ++view_.saved_menus_revision;
        dirty_ = true;
    }
}

void ModelMenus::update_checkbox_text() {
    // Evaluates the current method as if not chosen from the menu, so no setting is written and no
    // question is asked.
    selection_action_process_method(live_.text("chosen_process_method"), /*from_menu=*/false);
}

void ModelMenus::selection_action_process_method(const std::string& method, bool from_menu) {
    Impl::Batch batch(*this);
    if (from_menu) {
        // Only a menu choice stores the method and resets the saved-settings menu, since the
        // settings no longer match a loaded preset.
        live_.set("chosen_process_method", method);
        if (hooks_.update_main_widget_states) hooks_.update_main_widget_states();
        Impl::assign(*this, view_.saved_settings_value, std::string(CHOOSE_OPTION));
    }
    if (method == ENSEMBLE_MODE) {
        const std::string& pair = view_.ensemble_main_stem_pair;
        // With no stem pair, or a four-stem or multi-stem pair, the boxes are disabled with
        // primary captions; otherwise they take the pair's first stem.
        if (pair == CHOOSE_STEM_PAIR || is_many_stem_pair(pair))
            update_stem_checkbox_labels(std::string(PRIMARY_STEM), false, /*disable_boxes=*/true);
        else
            update_stem_checkbox_labels(return_ensemble_stems(pair).first);
        return;
    }
    const std::string key = model_key_of(method);
    if (key.empty()) return;  // Audio Tools
    // a method the user picks evaluates its model as if it had just been chosen: an
    // unrecognised one is asked about, a refused one is explained
    const bool was_choosing = choosing_model_;
    // The previous value is saved and restored around the call, so a call nested inside a model
    // choice keeps its state.
    choosing_model_ = from_menu;
    selection_action_models_sub(live_.text(key), method);
    choosing_model_ = was_choosing;
}

void ModelMenus::selection_action_models(const std::string& selection) {
    Impl::Batch batch(*this);
    const std::string method = live_.text("chosen_process_method");
    const std::string key = model_key_of(method);
    if (key.empty()) return;
    // Picking the separator line counts as choosing no model.
    const std::string value = selection == MENU_SEPARATOR_LINE ? std::string(CHOOSE_MODEL) : selection;
    live_.set(key, value);
    if (method == MDX_ARCH_TYPE && value != DOWNLOAD_MORE && hooks_.update_main_widget_states)
        hooks_.update_main_widget_states();
    // Set only for this evaluation, so the questions and refusal messages of usable_record apply
    // only to a model picked from the menu.
    choosing_model_ = true;
    selection_action_models_sub(value, method);
    choosing_model_ = false;
}

void ModelMenus::selection_action_models_sub(const std::string& selection, const std::string& method) {
    Impl::Batch batch(*this);
    const bool is_demucs = method == DEMUCS_ARCH_TYPE;
    const bool is_mdx = method == MDX_ARCH_TYPE;
    // The selection decides only whether the main boxes start disabled and whether Download More
    // opens the download center; the model evaluated is read back from the setting.
    if (selection == CHOOSE_MODEL) {
        update_stem_checkbox_labels(std::string(PRIMARY_STEM), is_demucs, /*disable_boxes=*/true);
    } else {
        Impl::set_enabled(*this, StemOnlyBox::Primary, true);
        Impl::set_enabled(*this, StemOnlyBox::Secondary, true);
    }

    const std::string key = model_key_of(method);
    if (key.empty()) return;
    const std::string value = live_.text(key);
    const ModelDataPtr rec = Impl::usable_record(*this, value, method);

    if (!rec) {
        // An unusable model resets its setting to Choose Model, and MDX-Net returns to its plain
        // slots.
        if (value != CHOOSE_MODEL) live_.set(key, std::string(CHOOSE_MODEL));
        if (is_mdx) Impl::assign(*this, view_.mdx_slots, MdxNetSlots::SegmentSizeMdxOverlap);
        update_stem_checkbox_labels(std::string(PRIMARY_STEM), is_demucs, /*disable_boxes=*/true);
    } else if (is_demucs) {
        const std::string stems = live_.text("demucs_stems");
        // A stems value the model offers is kept, compared in lower case; otherwise 4-stem models
        // fall back to All Stems and others to Vocals.
        if (!contains(Impl::demucs_sources(*rec), lower(stems)))
            live_.set("demucs_stems",
                      std::string(rec->demucs_stem_count == 4 ? ALL_STEMS : VOCAL_STEM));
        update_button_states();
    } else if (is_mdx && rec->mdx_c_configs && rec->mdx_model_stems.size() >= 2) {
        // An MDX23C model with three or more stems gets the stems slot; one with exactly two gets
        // the segment-size slot.
        Impl::assign(*this, view_.mdx_slots,
                     rec->mdx_model_stems.size() >= 3 ? MdxNetSlots::StemsMdx23cOverlap
                                                      : MdxNetSlots::SegmentSizeMdx23cOverlap);
        update_button_states_mdx(rec->mdx_model_stems);
    } else {
        if (is_mdx) Impl::assign(*this, view_.mdx_slots, MdxNetSlots::SegmentSizeMdxOverlap);
        update_stem_checkbox_labels(rec->primary_stem);
    }

    // DOWNLOAD_MORE never gives a record, so the setting has just been reset to Choose Model; the
    // current method is re-evaluated before the download center opens, unless the settings window
    // is open.
    if (selection == DOWNLOAD_MORE && !Impl::hook(hooks_.is_settings_window_open)) {
        update_checkbox_text();
        if (hooks_.open_download_center) hooks_.open_download_center();
    }
}

// ---- stem-only boxes and stems menus ----------------------------------------------------

void ModelMenus::update_stem_checkbox_labels(const std::string& selection_in, bool demucs, bool disable_boxes,
                                             bool disable_demucs_boxes) {
    Impl::Batch batch(*this);
    // All Stems is shown with the primary captions.
    const std::string selection = selection_in == ALL_STEMS ? std::string(PRIMARY_STEM) : selection_in;
    const bool primary = selection == PRIMARY_STEM;
    if (disable_boxes || primary) {
        Impl::disable(*this, StemOnlyBox::Primary);
        Impl::disable(*this, StemOnlyBox::Secondary);
    } else {
        Impl::set_enabled(*this, StemOnlyBox::Primary, true);
        Impl::set_enabled(*this, StemOnlyBox::Secondary, true);
    }
    // The Demucs boxes are first disabled when asked and then re-enabled for any stem but the
    // primary one, so they can end enabled but unticked.
    if (demucs) {
        if (disable_demucs_boxes) {
            Impl::disable(*this, StemOnlyBox::PrimaryDemucs);
            Impl::disable(*this, StemOnlyBox::SecondaryDemucs);
        }
        if (!primary) {
            Impl::set_enabled(*this, StemOnlyBox::PrimaryDemucs, true);
            Impl::set_enabled(*this, StemOnlyBox::SecondaryDemucs, true);
        }
    }
    StemOnlyBoxView& first = demucs ? view_.primary_stem_only_demucs : view_.primary_stem_only;
    StemOnlyBoxView& second = demucs ? view_.secondary_stem_only_demucs : view_.secondary_stem_only;
    // The demucs flag decides which pair of boxes gets the captions: for "Vocals" the first reads
    // Vocals and the second its pair from stem_only_pair, each followed by the suffix.
    Impl::assign(*this, first.caption, selection + std::string(STEM_ONLY_SUFFIX));
    Impl::assign(*this, second.caption, stem_only_pair(selection) + std::string(STEM_ONLY_SUFFIX));
}

void ModelMenus::stem_only_toggled(StemOnlyBox b, bool checked) {
    Impl::Batch batch(*this);
    const StemOnlyBox other = Impl::partner(b);
    live_.set(Impl::box(*this, b).key, checked);
    // Ticking a box disables and unticks its partner; unticking re-enables the partner only while
    // this box is itself enabled.
    if (checked) {
        Impl::disable(*this, other);
    } else if (Impl::box(*this, b).enabled) {
        Impl::set_enabled(*this, other, true);
    }
}

void ModelMenus::update_button_states() {
    Impl::Batch batch(*this);
    if (live_.text("chosen_process_method") != DEMUCS_ARCH_TYPE) return;
    const std::string model = live_.text("demucs_model");
    // The 2-stem mark is tested before the 6-stem one, and any other name gets the 4-stem options.
    if (model.find(DEMUCS_2_STEM_MARK) != std::string::npos)
        Impl::assign(*this, view_.demucs_stems_options, to_list(DEMUCS_2_STEM_OPTIONS));
    else if (model.find(DEMUCS_6_STEM_MARK) != std::string::npos)
        Impl::assign(*this, view_.demucs_stems_options, to_list(DEMUCS_6_STEM_OPTIONS));
    else
        Impl::assign(*this, view_.demucs_stems_options, to_list(DEMUCS_4_STEM_OPTIONS));

    const std::string stems = live_.text("demucs_stems");
    if (stems == ALL_STEMS) {
        update_stem_checkbox_labels(std::string(PRIMARY_STEM), /*demucs=*/true);
    } else if (stems == VOCAL_STEM) {
        // The Demucs boxes are enabled explicitly afterwards, whatever update_stem_checkbox_labels
        // left them as.
        update_stem_checkbox_labels(std::string(VOCAL_STEM), /*demucs=*/true, false, /*disable_demucs_boxes=*/false);
        Impl::set_enabled(*this, StemOnlyBox::PrimaryDemucs, true);
        Impl::set_enabled(*this, StemOnlyBox::SecondaryDemucs, true);
    } else {
        Impl::set_enabled(*this, StemOnlyBox::PrimaryDemucs, true);
        Impl::set_enabled(*this, StemOnlyBox::SecondaryDemucs, true);
    }
}

void ModelMenus::update_button_states_mdx(const std::vector<std::string>& stems) {
    Impl::Batch batch(*this);
    std::vector<std::string> options;
    // All Stems is offered, first, only for three or more stems: {Vocals, Instrumental} gives just
    // those two entries.
    if (stems.size() >= 3) options.emplace_back(ALL_STEMS);
    options.insert(options.end(), stems.begin(), stems.end());
    Impl::assign(*this, view_.mdx_stems_options, options);
    // An empty stem list still replaces the options but leaves the setting and the boxes as they
    // were.
    if (options.empty()) return;
    // A newly chosen model starts with its first entry; evaluating the current model again
    // (method change, loaded preset, rescan) keeps a stem it offers.
    std::string value = live_.text("mdx_stems");
    if (choosing_model_ || !contains(options, value)) {
        value = options.front();
        live_.set("mdx_stems", value);
    }
    if (value == ALL_STEMS) {
        update_stem_checkbox_labels(std::string(PRIMARY_STEM));
    } else if (value == VOCAL_STEM) {
        update_stem_checkbox_labels(std::string(VOCAL_STEM));
    } else {
        Impl::set_enabled(*this, StemOnlyBox::Primary, true);
        Impl::set_enabled(*this, StemOnlyBox::Secondary, true);
    }
}

void ModelMenus::selection_action_demucs_stems(const std::string& selection) {
    Impl::Batch batch(*this);
    // The value is stored without checking that the stems menu offers it.
    live_.set("demucs_stems", selection);
    update_stem_checkbox_labels(selection, /*demucs=*/true);
}

void ModelMenus::selection_action_mdx_stems(const std::string& selection) {
    Impl::Batch batch(*this);
    live_.set("mdx_stems", selection);
    update_stem_checkbox_labels(selection);
}

// ---- ensemble mode ----------------------------------------------------------------------

std::vector<std::string> ModelMenus::model_list(const std::string& primary_stem, const std::string& secondary_stem,
                                                bool is_4_stem_check, bool is_multi_stem, bool is_dry_check,
                                                bool is_no_demucs, bool is_check_vocal_split) {
    std::vector<ModelDataPtr> records;
    try {
        // One build for every model; is_dry_check applies only to this build.
        records = Impl::build(*this, context(), std::nullopt, ENSEMBLE_STEM_CHECK, is_dry_check);
    } catch (const std::exception&) {
        // One model with an unreadable parameter file or configuration fails the whole
        // rebuild: build the records one by one and leave that model out.
        records.clear();
        const ModelContext ctx = context();
        ModelDataOptions opt;
        // The fallback build is always dry, whatever is_dry_check asked for.
        opt.is_dry_check = true;
        for (const auto& tag : ctx.available_model_tags()) {
            try {
                records.push_back(std::make_shared<const ModelData>(ctx, tag, opt));
            } catch (const std::exception&) {
            }
        }
        // Only the records that did build are cached, so later reads of the cache see this reduced
        // set.
        model_data_table_->set(records);
    }
    const std::string primary_lower = lower(primary_stem);
    std::vector<std::string> out;
    for (const auto& r : records) {
        if (!r || !r->model_status) continue;
        bool listed;
        if (is_multi_stem) {
            listed = true;
        } else if (is_4_stem_check) {
            // A four-stem ensemble lists only models with four Demucs or four MDX stems.
            listed = r->demucs_stem_count == 4 || r->mdx_stem_count == 4;
        } else {
            // With is_no_demucs, MDX23C models with more than two stems and all Demucs source
            // lists are left out of the match.
            const bool mdx_match = contains(r->mdx_model_stems, primary_stem) &&
                                   (!is_no_demucs || r->mdx_model_stems.size() <= 2);
            listed = r->primary_stem == primary_stem || r->primary_stem == secondary_stem || mdx_match ||
                     (!is_no_demucs && contains(r->demucs_source_list, primary_lower));
        }
        if (!listed) continue;
        if (is_check_vocal_split) {
            // The vocal-split list takes only non-karaoke BV models that have a base name, and
            // lists that name instead of the tag.
            if (r->is_karaoke || !r->is_bv_model || !r->model_basename) continue;
            out.push_back(*r->model_basename);
        } else {
            out.push_back(r->model_and_process_tag);
        }
    }
    return out;
}

void ModelMenus::selection_action_ensemble_stems(const std::string& selection, bool auto_update) {
    Impl::Batch batch(*this);
    Impl::assign(*this, view_.ensemble_main_stem_pair, selection);
    // A choice made by the user no longer matches a loaded saved ensemble, so that menu is reset;
    // automatic updates keep it.
    if (!auto_update) Impl::assign(*this, view_.saved_ensemble_value, std::string(CHOOSE_OPTION));
    update_button_states();
    if (selection == CHOOSE_STEM_PAIR) {
        // With no pair chosen the list shows every model but is disabled and nothing is selected.
        Impl::assign(*this, view_.ensemble_list_enabled, false);
        Impl::assign(*this, view_.ensemble_entries, ensemble_model_list_);
        Impl::assign(*this, view_.ensemble_selected, std::vector<std::string>{});
        update_stem_checkbox_labels(std::string(PRIMARY_STEM), false, /*disable_boxes=*/true);
        return;
    }
    const bool is_4_stem = selection == FOUR_STEM_ENSEMBLE;
    const bool is_multi = selection == MULTI_STEM_ENSEMBLE;
    std::string primary, secondary;
    if (is_4_stem || is_multi) {
        // Four-stem and multi-stem ensembles disable the boxes and use the four-stem algorithm
        // menu.
        update_stem_checkbox_labels(std::string(PRIMARY_STEM), false, /*disable_boxes=*/true);
        update_ensemble_algorithm_menu(true);
        primary = std::string(PRIMARY_STEM);
        secondary = std::string(SECONDARY_STEM);
    } else {
        update_ensemble_algorithm_menu(false);
        std::tie(primary, secondary) = return_ensemble_stems(selection);
        update_stem_checkbox_labels(primary);
    }
    auto entries = model_list(primary, secondary, is_4_stem, is_multi);
    std::vector<std::string> selected;
    // Earlier selections stay selected while still listed, in the new list's order.
    for (const auto& e : entries)
        if (contains(view_.ensemble_selected, e)) selected.push_back(e);
    Impl::assign(*this, view_.ensemble_list_enabled, true);
    Impl::assign(*this, view_.ensemble_entries, std::move(entries));
    Impl::assign(*this, view_.ensemble_selected, std::move(selected));
}

void ModelMenus::update_ensemble_algorithm_menu(bool is_4_stem) {
    Impl::Batch batch(*this);
    if (is_4_stem) {
        Impl::assign(*this, view_.ensemble_algorithm_options, to_list(ENSEMBLE_TYPE_4_STEM));
        // The four-stem menu always starts at MAX_SPEC.
        Impl::assign(*this, view_.ensemble_algorithm, std::string(MAX_SPEC));
    } else {
        Impl::assign(*this, view_.ensemble_algorithm_options, to_list(ENSEMBLE_TYPE));
        // Back on the ordinary menu, an algorithm whose text holds '/' is kept and any other is
        // replaced by MAX_MIN.
        if (view_.ensemble_algorithm.find('/') == std::string::npos)
            Impl::assign(*this, view_.ensemble_algorithm, std::string(MAX_MIN));
    }
}

void ModelMenus::selection_action_ensemble_algorithm(const std::string& selection) {
    Impl::Batch batch(*this);
    // A selection the current menu does not offer is ignored.
    if (contains(view_.ensemble_algorithm_options, selection))
        Impl::assign(*this, view_.ensemble_algorithm, selection);
}

void ModelMenus::selection_action_ensemble_list(const std::vector<std::string>& selected) {
    Impl::Batch batch(*this);
    if (!view_.ensemble_list_enabled) return;
    std::vector<std::string> keep;
    // Selections follow the list's order, unknown names are dropped, and a disabled list ignores
    // them all; a changed selection no longer matches a saved ensemble.
    for (const auto& e : view_.ensemble_entries)
        if (contains(selected, e)) keep.push_back(e);
    Impl::assign(*this, view_.ensemble_selected, std::move(keep));
    Impl::assign(*this, view_.saved_ensemble_value, std::string(CHOOSE_OPTION));
}

void ModelMenus::selection_action_chosen_ensemble(const std::string& selection) {
    Impl::Batch batch(*this);
    const std::string choose(CHOOSE_OPTION);
    if (selection == SAVE_ENSEMBLE) {
        Impl::assign(*this, view_.saved_ensemble_value, choose);
        if (hooks_.open_save_ensemble_dialog) hooks_.open_save_ensemble_dialog();
        return;
    }
    if (selection == MENU_SEPARATOR_LINE || selection == CHOOSE_OPTION) {
        Impl::assign(*this, view_.saved_ensemble_value, choose);
        return;
    }
    if (selection == CLEAR_ENSEMBLE) {
        Impl::assign(*this, view_.ensemble_selected, std::vector<std::string>{});
        Impl::assign(*this, view_.saved_ensemble_value, choose);
        return;
    }

    // A saved ensemble: "<name with underscores>.json". A name that would leave the folder,
    // a missing file or one that does not hold an ensemble is ignored.
    const std::string file = with_underscores(selection) + ".json";
    nlohmann::json saved;
    bool ok = is_safe_model_file_name(file);
    if (ok) {
        std::ifstream in(base_ / "gui_data" / "saved_ensembles" / file);
        // With exceptions off, bad JSON gives a discarded value, which the is_object test below
        // refuses.
        saved = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
        // A file that could not be opened fails this test, since its stream is neither good nor at
        // its end.
        ok = in.good() || in.eof();
        // The main stem must be one of the ENSEMBLE_MAIN_STEM entries; anything else leaves the
        // menu at Choose Option.
        ok = ok && saved.is_object() && saved.contains("ensemble_main_stem") &&
             saved["ensemble_main_stem"].is_string() &&
             contains(to_list(ENSEMBLE_MAIN_STEM), saved["ensemble_main_stem"].get<std::string>());
    }
    if (!ok) {
        Impl::assign(*this, view_.saved_ensemble_value, choose);
        return;
    }
    Impl::assign(*this, view_.saved_ensemble_value, selection);
    // The selection is cleared first so the stems call keeps nothing from it, and the algorithm is
    // applied after that call because the call resets the algorithm menu.
    Impl::assign(*this, view_.ensemble_selected, std::vector<std::string>{});
    selection_action_ensemble_stems(saved["ensemble_main_stem"].get<std::string>(), /*auto_update=*/true);
    if (saved.contains("ensemble_type") && saved["ensemble_type"].is_string())
        selection_action_ensemble_algorithm(saved["ensemble_type"].get<std::string>());
    std::vector<std::string> wanted;
    if (saved.contains("selected_models") && saved["selected_models"].is_array())
        for (const auto& m : saved["selected_models"])
            if (m.is_string()) wanted.push_back(m.get<std::string>());
    std::vector<std::string> usable;
    // Only models whose cached records are usable may be selected, on top of being listed.
    for (const auto& r : model_data_table_->get())
        if (r && r->model_status) usable.push_back(r->model_and_process_tag);
    std::vector<std::string> selected;
    if (view_.ensemble_list_enabled)
        for (const auto& e : view_.ensemble_entries)
            if (contains(wanted, e) && contains(usable, e)) selected.push_back(e);
    Impl::assign(*this, view_.ensemble_selected, std::move(selected));
    // The current method is evaluated again so the stem-only boxes match the loaded ensemble.
    update_checkbox_text();
}

void ModelMenus::selection_action_saved_settings(const std::string& selection) {
    Impl::Batch batch(*this);
    const std::string choose(CHOOSE_OPTION);
    if (selection == MENU_SEPARATOR_LINE || selection == CHOOSE_OPTION) {
        Impl::assign(*this, view_.saved_settings_value, choose);
        return;
    }
    // A preset name with a path in it is never joined to the folder.
    if (selection != SAVE_SETTINGS && selection != RESET_TO_DEFAULT &&
        !is_safe_model_file_name(with_underscores(selection) + ".json")) {
        Impl::assign(*this, view_.saved_settings_value, choose);
        return;
    }
    // The saved-settings menu's work (saving, resetting, loading) is done by the settings_ops
    // function; its outcome decides whether an error is shown and whether the menu keeps the
    // selection.
    const MenuOutcome out = snx::selection_action_saved_settings(
        live_, base_, selection, Impl::hook(hooks_.is_process_running), std::nullopt, hooks_.open_save_settings_dialog);
    if (out.error && hooks_.show_error) hooks_.show_error(*out.error);
    Impl::assign(*this, view_.saved_settings_value, out.reset_menu ? choose : selection);
    update_checkbox_text();
}

void ModelMenus::show_saved_settings(const std::string& name) {
    Impl::Batch batch(*this);
    // Only the menu's label changes; no settings are loaded.
    Impl::assign(*this, view_.saved_settings_value, name);
}

}  // namespace snx
