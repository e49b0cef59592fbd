// The model definition dialogs. Their rules (stem marks, patterns, the records and their
// files) are core/model_definitions; here they get widgets.

#include "gui/model_dialogs.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

#include "core/base_folders.h"
#include "core/error_report.h"
#include "core/errors.h"
#include "core/model_definitions.h"
#include "core/model_menus.h"
#include "core/model_params.h"
#include "gui/child_window.h"
#include "gui/engines.h"
#include "gui/main_window.h"
#include "gui/model_widgets.h"
#include "gui/setting_bindings.h"
#include "ui/combo_box.h"
#include "ui/console.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets_util.h"

namespace snx::gui {

namespace fs = std::filesystem;
namespace text = model_dialog_text;
using ui::qstr;
using ui::to_std;

namespace {

// ---- the stem menu with its karaoke and backing-vocal marks (dialogs 1 and 2) -------------

class StemMarksControls : public QObject {
public:
    // Parented to the dialog, so it lives as long as the dialog does. Each user action goes into
    // marks_ first, and render then sets all four widgets from it, so the widgets show marks_
    // after every change.
    StemMarksControls(MainWindow& main, QWidget* dialog, DialogForm& form, StemMarks initial)
        : QObject(dialog), main_(main), dialog_(dialog), marks_(std::move(initial)) {
        stem_ = form.menu(text::PRIMARY_STEM_CAPTION, param_stem_menu(), marks_.stem, "primary_stem");
        karaoke_ = form.check(text::KARAOKE_MODEL, "karaoke");
        bv_ = form.check(text::BV_MODEL, "bv_model");
        balance_ = form.menu(text::BALANCE_VALUE, balance_values(), marks_.balance, "balance");
        stem_->command([this](const QString& v) { stem_chosen(v); });
        balance_->command([this](const QString& v) { marks_.balance = to_std(v); });
        QObject::connect(karaoke_, &QCheckBox::clicked, this, [this](bool on) {
            marks_.set_karaoke(on);
            render();
        });
        QObject::connect(bv_, &QCheckBox::clicked, this, [this](bool on) {
            marks_.set_bv(on);
            render();
        });
        // Passes the initial stem through the same rule as a menu choice, so the enabled flags
        // match the starting stem before the first render.
        marks_.choose_stem(marks_.stem);
        render();
    }

    // Read by the confirm handlers of the Tarn and MDX-Net dialogs when building their records.
    const StemMarks& marks() const { return marks_; }

private:
    void stem_chosen(const QString& v) {
        std::string stem = to_std(v);
        // Choosing the separator line keeps the current stem. Choosing the input entry opens the
        // stem-name dialog, which returns a typed name, or the vocal stem on cancel.
        if (stem == MENU_SEPARATOR_LINE) {
            stem = marks_.stem;
        } else if (stem == text::INPUT_STEM_NAME) {
            stem = to_std(pop_up_input_stem_name(main_, dialog_));
        }
        marks_.choose_stem(stem);
        render();
    }

    // Sets every widget, not just the one that changed, so effects of choose_stem, set_karaoke or
    // set_bv on other fields appear as well.
    void render() {
        stem_->set_value(qstr(marks_.stem));
        karaoke_->setChecked(marks_.karaoke);
        bv_->setChecked(marks_.bv);
        karaoke_->setEnabled(marks_.marks_enabled);
        bv_->setEnabled(marks_.marks_enabled);
        balance_->set_value(qstr(marks_.balance));
        balance_->setEnabled(marks_.balance_enabled);
    }

    MainWindow& main_;
    // QPointer goes null if the dialog is destroyed, rather than left dangling.
    QPointer<QWidget> dialog_;
    StemMarks marks_;
    ui::ComboBoxMenu* stem_ = nullptr;
    QCheckBox* karaoke_ = nullptr;
    QCheckBox* bv_ = nullptr;
    ui::ComboBoxMenu* balance_ = nullptr;
};

// A parameter dialog: modal, a result that is cleared unless confirmed, and a write failure
// kept for the caller. The outcome outlives the window (the close operation deletes it).
class ParamDialog : public ChildWindow {
public:
    // result is set only by a successful confirm_with; failure holds the exception from a failed
    // write.
    struct Outcome {
        std::optional<ModelJson> result;
        std::exception_ptr failure;
    };

    ParamDialog(MainWindow& main, std::string_view title, QWidget* owner)
        : ChildWindow(main, ChildWindowOptions{qstr(title), /*pop_up=*/true, false, false, owner}) {}

    // Shows the dialog and waits; rethrows a failed write.
    std::optional<ModelJson> run(const std::vector<QWidget*>& frames) {
        // Copied before the modal loop because closing deletes the dialog, and the member pointer
        // would go with it.
        const std::shared_ptr<Outcome> outcome = outcome_;
        run_modal(frames);
        // A write failure from confirm_with is rethrown here, in the caller, after the window is
        // gone.
        if (outcome->failure) std::rethrow_exception(outcome->failure);
        return outcome->result;
    }

    void clear_result() { outcome_->result.reset(); }

    // Writes `record` as "<hash>.json" into `folder`, keeps it as the result and closes.
    void confirm_with(const fs::path& folder, const std::string& hash, const ModelJson& record) {
        // On success the record becomes the result. On any exception the result is cleared and the
        // exception kept. The window closes in both cases.
        try {
            write_model_definition(folder, hash, record);
            outcome_->result = record;
        } catch (...) {
            outcome_->result.reset();
            outcome_->failure = std::current_exception();
        }
        close_window();
    }

    // confirm is the dialog's own handler, which decides whether to call confirm_with or stay
    // open. Cancel clears the result, so run returns nullopt.
    void buttons(QVBoxLayout* v, const std::function<void()>& confirm) {
        auto* row = new QHBoxLayout;
        auto* ok = button(this, text::CONFIRM, "confirm");
        auto* cancel = button(this, text::CANCEL, "cancel");
        row->addStretch();
        row->addWidget(ok);
        row->addWidget(cancel);
        row->addStretch();
        v->addLayout(row);
        QObject::connect(ok, &QPushButton::clicked, this, confirm);
        QObject::connect(cancel, &QPushButton::clicked, this, [this] {
            clear_result();
            close_window();
        });
    }

private:
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

// Shows a title and text pair through the main window's services.
void show_error(MainWindow& main, const Message& m) { main.services().show_error(qstr(m.title), qstr(m.text)); }

}  // namespace

// ---- dialog 1: Tarn parameters ------------------------------------------------------------

std::optional<ModelJson> pop_up_tarn_param(MainWindow& main, const std::string& model_hash, QWidget* owner) {
    // Blocks in run. It returns the record written for model_hash, nullopt on cancel or close, or
    // rethrows a failed write.
    const ModelFolders folders(main.base());
    auto* d = new ParamDialog(main, text::TARN_TITLE, owner);
    d->setObjectName(QStringLiteral("tarn_param_dialog"));
    auto* v = new QVBoxLayout(d);
    v->addWidget(ChildWindow::make_title(qstr(text::TARN_HEADING), d));
    auto* frame = new QWidget(d);
    DialogForm form(frame);
    // An empty StemMarks gives the default marks; the controls object is parented to d.
    auto* marks = new StemMarksControls(main, d, form, StemMarks{});
    auto* is_51 = form.check(text::TARN_51_MODEL, "tarn_51");
    auto* nout = form.editable(text::OUT_CHANNELS, DIGITS_PATTERN, "32", out_channel_options(), "nout");
    auto* nout_lstm =
        form.editable(text::OUT_CHANNELS_LSTM, DIGITS_PATTERN, "128", out_channel_lstm_options(), "nout_lstm");
    // Natural sorting orders embedded numbers by value, so a name ending in 2 comes before one
    // ending in 10.
    std::vector<std::string> sets = param_set_names(folders);
    natural_sort(sets);
    auto* param = form.menu(text::SELECT_MODEL_PARAM, sets, std::string(text::NONE_SELECTED), "model_param");
    auto* hint = form.note(text::TARN_PARAM_HINT);
    hint->setObjectName(QStringLiteral("param_hint"));
    v->addWidget(frame);

    // The two channel boxes are editable only for a 5.1 model. The call right after the connect
    // sets the starting state to match the box.
    auto sync_51 = [is_51, nout, nout_lstm] {
        nout->setEnabled(is_51->isChecked());
        nout_lstm->setEnabled(is_51->isChecked());
    };
    QObject::connect(is_51, &QCheckBox::toggled, d, sync_51);
    sync_51();

    d->buttons(v, [&main, d, marks, is_51, nout, nout_lstm, param, folders, model_hash] {
        TarnParamChoice c;
        // A negative index means the menu has no current item, which is treated as none selected.
        c.model_param = param->currentIndex() < 0 ? std::string(text::NONE_SELECTED) : to_std(param->currentText());
        c.marks = marks->marks();
        c.is_51_model = is_51->isChecked();
        c.nout = to_std(nout->value());
        c.nout_lstm = to_std(nout_lstm->value());
        std::optional<ModelJson> record;
        try {
            record = tarn_param_record(c);
        } catch (const std::exception& e) {
            main.services().show_error(qstr(text::TARN_TITLE), QString::fromStdString(e.what()));
            return;
        }
        // A null record keeps the dialog open with the parameter-set error. The result is cleared
        // so that a later close without Confirm returns nullopt.
        if (!record) {
            d->clear_result();
            show_error(main, text::SELECT_MODEL_PARAM_ERROR);
            return;
        }
        // Written as <hash>.json into the Tarn hash folder.
        d->confirm_with(folders.tarn_hash_dir, model_hash, *record);
    });
    return d->run({frame});
}

// ---- dialog 2: MDX-Net parameters ---------------------------------------------------------

std::optional<ModelJson> pop_up_mdx_model(MainWindow& main, const std::string& model_hash,
                                          const fs::path& model_path, QWidget* owner, std::string* unreadable) {
    // A mdx_file_info supplied through the services takes precedence over the engine's. If neither
    // can read the file, the kind is guessed from the extension: .ckpt is a checkpoint, anything
    // else ONNX.
    MdxFileInfo info;
    try {
        if (main.services().mdx_file_info)
            info = main.services().mdx_file_info(model_path);
        else
            info = engines().mdx_file_info(model_path);
    } catch (const std::exception& e) {
        // the file could not be looked at: ask with the usual values
        info.kind = model_path.extension() == ".ckpt" ? MdxFileInfo::Kind::ConvTdfCheckpoint : MdxFileInfo::Kind::Onnx;
        // The console may be absent, in which case the read failure is not reported anywhere.
        if (auto* console = main.command_Text())
            console->write_line("The model file could not be read for its parameters: " + std::string(e.what()) + "\n");
    }
    const MdxPrefill prefill = mdx_prefill(info);
    // MDX23C files are handed over entirely to the config-list dialog, and its result is returned
    // as this one's.
    if (prefill.dialog == MdxPrefill::Dialog::Mdx23c) return pop_up_mdx_c_param(main, model_hash, owner);
    if (prefill.dialog == MdxPrefill::Dialog::Invalid) {
        // The error text is the info's own message, or the model path when that is empty. It is
        // logged and, if unreadable is given, copied there for the caller.
        const ModelFileError error(info.error.empty() ? model_path.string() : info.error);
        show_error(main, text::INVALID_MDX_MODEL);
        main.error_log().report(text::MDX_SETTINGS_PROCESS, error);
        if (unreadable) *unreadable = error.what();
        return std::nullopt;
    }

    const ModelFolders folders(main.base());
    auto* d = new ParamDialog(main, text::MDX_TITLE, owner);
    d->setObjectName(QStringLiteral("mdx_param_dialog"));
    auto* v = new QVBoxLayout(d);
    v->addWidget(ChildWindow::make_title(qstr(text::MDX_HEADING), d));
    auto* frame = new QWidget(d);
    DialogForm form(frame);
    auto* marks = new StemMarksControls(main, d, form, prefill.choice.marks);
    // Every field starts from the prefill values derived from the file info.
    auto* dim_t = form.editable(text::DIM_T, DIGITS_PATTERN, prefill.choice.dim_t, dim_t_options(), "dim_t");
    form.note(text::LEAVE_AS_IS);
    auto* dim_f = form.editable(text::DIM_F, DIGITS_PATTERN, prefill.choice.dim_f, dim_f_options(), "dim_f");
    form.note(text::LEAVE_AS_IS);
    auto* n_fft = form.editable(text::N_FFT_SCALE, DIGITS_PATTERN, prefill.choice.n_fft, n_fft_options(), "n_fft");
    form.note(text::LEAVE_AS_IS);
    auto* compensate = form.editable(text::VOLUME_COMPENSATION, COMPENSATION_PATTERN, prefill.choice.compensate,
                                     compensation_options(), "compensate");
    // The three size boxes are enabled or disabled together by the prefill; compensation always
    // stays editable.
    for (auto* box : {dim_t, dim_f, n_fft}) box->setEnabled(prefill.sizes_enabled);
    v->addWidget(frame);

    // Unlike the Tarn handler, there is no null-record path: the record is either built and
    // written, or an exception is shown and the dialog stays open.
    d->buttons(v, [&main, d, marks, dim_t, dim_f, n_fft, compensate, folders, model_hash] {
        MdxParamChoice c;
        c.compensate = to_std(compensate->value());
        c.dim_f = to_std(dim_f->value());
        c.dim_t = to_std(dim_t->value());
        c.n_fft = to_std(n_fft->value());
        c.marks = marks->marks();
        ModelJson record;
        try {
            record = mdx_param_record(c);
        } catch (const std::exception& e) {
            main.services().show_error(qstr(text::MDX_TITLE), QString::fromStdString(e.what()));
            return;
        }
        d->confirm_with(folders.mdx_hash_dir, model_hash, record);
    });
    return d->run({frame});
}

// ---- dialog 3: MDX23C configuration -------------------------------------------------------

std::optional<ModelJson> pop_up_mdx_c_param(MainWindow& main, const std::string& model_hash, QWidget* owner) {
    // Lists the configuration files found in the MDX23C config folder, which the manual download
    // window also writes to.
    const ModelFolders folders(main.base());
    auto* d = new ParamDialog(main, text::MDX_C_TITLE, owner);
    d->setObjectName(QStringLiteral("mdx_c_param_dialog"));
    auto* v = new QVBoxLayout(d);
    v->addWidget(ChildWindow::make_title(qstr(text::MDX_C_HEADING), d));
    auto* frame = new QWidget(d);
    DialogForm form(frame);
    auto* param = form.menu(text::SELECT_MODEL_PARAM, mdx_c_config_names(folders.mdx_c_config_dir),
                            std::string(text::NONE_SELECTED), "model_param");
    v->addWidget(frame);
    d->buttons(v, [d, param, folders, model_hash] {
        const auto record = mdx_c_param_record(param->currentIndex() < 0 ? std::string(text::NONE_SELECTED)
                                                                           : to_std(param->currentText()));
        // No message is shown in this case, unlike the Tarn dialog.
        if (!record) {
            d->clear_result();  // stays open
            return;
        }
        d->confirm_with(folders.mdx_hash_dir, model_hash, *record);
    });
    return d->run({frame});
}

// ---- dialog 4: unique stem name -----------------------------------------------------------

QString pop_up_input_stem_name(MainWindow& main, QWidget* parent) {
    // Returns the checked unique stem name after Done, or VOCAL_STEM after Cancel or any other
    // close.
    auto* d = new ChildWindow(main, ChildWindowOptions{qstr(text::STEM_NAME_TITLE), true, false, false, parent});
    d->setObjectName(QStringLiteral("stem_name_dialog"));
    auto* v = new QVBoxLayout(d);
    v->addWidget(ChildWindow::make_title(qstr(text::STEM_NAME_HEADING), d));
    auto* frame = new QWidget(d);
    DialogForm form(frame);
    // typed text is checked on "Done", not key by key: any text may be typed
    auto* name = form.editable(text::STEM_NAME, ".*", "", unique_stem_name_options(), "stem_name",
                               /*always_typing=*/true);
    // Cleared explicitly so the box starts empty.
    name->set_value(QString());
    auto* inverse = form.check(text::IS_INVERSE_STEM, "inverse");
    form.note(text::STEM_NAME_RULES);
    v->addWidget(frame);
    auto* row = new QHBoxLayout;
    auto* done = button(d, text::DONE, "done");
    auto* cancel = button(d, text::CANCEL, "cancel");
    row->addStretch();
    row->addWidget(done);
    row->addWidget(cancel);
    row->addStretch();
    v->addLayout(row);

    // Shared so the handlers and this function see the same string. It starts as VOCAL_STEM so
    // that closing by other means returns that name.
    auto result = std::make_shared<std::string>(VOCAL_STEM);
    QObject::connect(done, &QPushButton::clicked, d, [d, name, inverse, result] {
        // The line edit's text is read when one exists, so the raw typed text is checked rather
        // than a stored menu value.
        const QString typed = name->lineEdit() ? name->lineEdit()->text() : name->value();
        const auto stem = unique_stem_name(to_std(typed), inverse->isChecked());
        // An invalid name shows the invalid-input tooltip and leaves the dialog open.
        if (!stem) {
            if (name->tooltip()) name->tooltip()->showtip(qstr(INVALID_INPUT_TIP), true);
            return;
        }
        *result = *stem;
        d->close_window();
    });
    QObject::connect(cancel, &QPushButton::clicked, d, [d, result] {
        *result = std::string(VOCAL_STEM);
        d->close_window();
    });
    d->run_modal({frame});
    return qstr(*result);
}

// ---- dialog 5: Change Model Default -------------------------------------------------------

namespace {

// Questions for a redefinition: the parameter dialogs open directly over `owner`.
ModelQuestions redefinition_questions(MainWindow& main, QWidget* owner) {
    // Only the Tarn and MDX-Net questions are filled in; their dialogs open over the Change Model
    // Default window.
    ModelQuestions q;
    q.pop_up_tarn_param = [&main, owner](const std::string& hash) { return pop_up_tarn_param(main, hash, owner); };
    q.pop_up_mdx_model = [&main, owner](const std::string& hash, const fs::path& path) {
        return pop_up_mdx_model(main, hash, path, owner);
    };
    return q;
}

// The model records changed: records built before are stale, stem captions follow.
void definitions_changed(MainWindow& main) {
    main.menus().set_tables(main.menus().tables());
    main.update_checkbox_text();
}

}  // namespace

// A modal window listing the none entry first, then the models that can be redefined. Change runs
// model assembly in change-definition mode, which asks the parameter questions again. Delete
// removes the model's stored definition file.
void pop_up_change_model_defaults(MainWindow& main, QWidget* owner) {
    auto* d = new ChildWindow(main, ChildWindowOptions{qstr(text::CHANGE_DEFAULT_TITLE), true, false, true, owner});
    d->setObjectName(QStringLiteral("change_model_defaults"));
    auto* v = new QVBoxLayout(d);
    v->addWidget(ChildWindow::make_title(qstr(text::CHANGE_DEFAULT_TITLE), d));
    auto* frame = new QWidget(d);
    DialogForm form(frame);
    std::vector<std::string> models{std::string(NO_MODEL)};
    for (const auto& m : main.menus().default_change_model_list()) models.push_back(m);
    auto* list = form.menu(text::SELECT_MODEL, models, std::string(NO_MODEL), "select_model");
    v->addWidget(frame);
    auto* row = new QHBoxLayout;
    auto* change = button(d, text::CHANGE_PARAMETERS, "change_parameters");
    auto* remove = button(d, text::DELETE_PARAMETERS, "delete_parameters");
    auto* cancel = button(d, text::CANCEL, "cancel");
    row->addWidget(change);
    row->addWidget(remove);
    row->addWidget(cancel);
    v->addLayout(row);
    auto* tip = new ui::ToolTip(list);

    QObject::connect(change, &QPushButton::clicked, d, [&main, d, list, tip] {
        const std::string model = to_std(list->currentText());
        // An empty or no-model selection does nothing, and the window stays open.
        if (model.empty() || model == NO_MODEL) return;
        ModelContext ctx = main.menus().context();
        ctx.questions = redefinition_questions(main, d);
        try {
            const auto recs = assemble_model_data(ctx, model, ENSEMBLE_CHECK, false, /*is_change_def=*/true);
            // A tooltip reports the change only when the first assembled record exists and has
            // model_status set.
            if (!recs.empty() && recs.front() && recs.front()->model_status)
                tip->showtip(qstr(text::MODEL_PARAMETERS_CHANGED), true, true);
        } catch (const std::exception& e) {
            main.services().show_error(qstr(text::CHANGE_DEFAULT_TITLE), QString::fromStdString(e.what()));
        }
        // Runs even after an error, so menus and captions reflect whatever was written before it.
        definitions_changed(main);
    });
    QObject::connect(remove, &QPushButton::clicked, d, [&main, list, tip] {
        const std::string model = to_std(list->currentText());
        bool deleted = false;
        if (!model.empty() && model != NO_MODEL) {
            try {
                const auto recs =
                    assemble_model_data(main.menus().context(), model, ENSEMBLE_CHECK, false, true, true);
                std::error_code ec;
                // The file is removed only when the first record has a hash and its path is a
                // regular file. Errors from the check or the removal go into ec, leaving deleted
                // false.
                if (!recs.empty() && recs.front() && recs.front()->model_hash &&
                    fs::is_regular_file(recs.front()->model_hash_dir, ec))
                    deleted = fs::remove(recs.front()->model_hash_dir, ec);
            } catch (const std::exception& e) {
                main.services().show_error(qstr(text::CHANGE_DEFAULT_TITLE), QString::fromStdString(e.what()));
            }
        }
        // With no model chosen, or no file removed, the tooltip reports that no defined parameters
        // exist.
        tip->showtip(qstr(deleted ? text::DEFINED_PARAMETERS_DELETED : text::NO_DEFINED_PARAMETERS), true, deleted);
        definitions_changed(main);
    });
    QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->close_window(); });
    d->run_modal({frame});
}

// ---- dialog 6: vocal split options --------------------------------------------------------

void pop_up_set_vocal_splitter(MainWindow& main, QWidget* owner) {
    // Starts null so the catch can tell whether the window was created before the failure.
    ChildWindow* d = nullptr;
    try {
        Settings& s = main.settings();
        d = new ChildWindow(main, ChildWindowOptions{qstr(text::VOCAL_SPLIT_TITLE), true, true, true, owner});
        d->setObjectName(QStringLiteral("vocal_split_options"));
        auto* v = new QVBoxLayout(d);
        v->addWidget(ChildWindow::make_title(qstr(text::VOCAL_SPLIT_TITLE), d));
        auto* frame = new QWidget(d);
        DialogForm form(frame);

        form.heading(text::VOCAL_SPLIT_MODE_OPTIONS);
        const std::vector<std::string> models = vocal_splitter_options(karaoke_model_tags(main.menus().context()));
        // With only one option in the list, the saved choice is reset to the no-model value before
        // the menu reads it.
        if (models.size() == 1) s.set("set_vocal_splitter", std::string(NO_MODEL));
        auto* model = form.menu(text::SELECT_MODEL, models, s.text("set_vocal_splitter"), "set_vocal_splitter");
        auto* save_inst = form.check(text::SAVE_SPLIT_VOCAL_INSTRUMENTALS, "is_save_inst_set_vocal_splitter");
        auto* enable = form.check(text::ENABLE_VOCAL_SPLIT_MODE, "is_set_vocal_splitter");
        bind_setting_menu(s, model, "set_vocal_splitter");
        bind_setting_check(s, save_inst, "is_save_inst_set_vocal_splitter");
        bind_setting_check(s, enable, "is_set_vocal_splitter");
        // When the mode is off, save-instrumentals is cleared as well, and both the model menu and
        // its box are disabled.
        on_settings(s, frame, {"is_set_vocal_splitter"}, [&s, model, save_inst] {
            const bool on = s.flag("is_set_vocal_splitter");
            if (!on && s.flag("is_save_inst_set_vocal_splitter")) s.set("is_save_inst_set_vocal_splitter", false);
            model->setEnabled(on);
            save_inst->setEnabled(on);
        });

        form.heading(text::VOCAL_DEVERB_OPTIONS);
        auto* deverb_opt =
            form.menu(text::SELECT_VOCAL_TYPE_TO_DEVERB, deverb_vocal_options(), s.text("deverb_vocal_opt"),
                      "deverb_vocal_opt");
        auto* deverb = form.check(text::DEVERB_VOCALS, "is_deverb_vocals");
        bind_setting_menu(s, deverb_opt, "deverb_vocal_opt");
        bind_setting_check(s, deverb, "is_deverb_vocals");
        const fs::path deverber = ModelFolders(main.base()).deverber_model;
        // The deverb box is enabled only while the deverber model file exists; without it, a set
        // deverb flag is cleared. The vocal-type menu also needs the flag to be on.
        on_settings(s, frame, {"is_deverb_vocals"}, [&s, deverb_opt, deverb, deverber] {
            std::error_code ec;
            const bool available = fs::is_regular_file(deverber, ec);
            if (!available && s.flag("is_deverb_vocals")) s.set("is_deverb_vocals", false);
            deverb->setEnabled(available);
            deverb_opt->setEnabled(available && s.flag("is_deverb_vocals"));
        });
        v->addWidget(frame);

        auto* close = button(d, CLOSE_WINDOW_TEXT, "close_window");
        v->addWidget(close, 0, Qt::AlignHCenter);
        QObject::connect(close, &QPushButton::clicked, d, [d] { d->close_window(); });
        d->run_modal({frame});
    } catch (const std::exception& e) {
        // Any exception while building or running the window is recorded in the error log, and a
        // window that was already created is closed.
        main.error_log().set(raw_error_details(describe_error(e)));
        if (d) d->close_window();
    }
}

}  // namespace snx::gui
