// The run: "Start Processing", the hooks through which the worker reaches the window,
// the Stop button and the 600 ms tick.

#include <QCoreApplication>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <cmath>
#include <ctime>

#include "core/constants.h"
#include "core/errors.h"
#include "driver/ensembler.h"
#include "core/model_data.h"
#include "core/process_methods.h"
#include "core/startup.h"
#include "gui/main_window.h"
#include "gui/model_dialogs.h"
#include "ui/console.h"
#include "ui/dialogs.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using namespace snx::ui;

void MainWindow::post(std::function<void()> fn) {
    // Once closing_ is set, posted work is dropped; otherwise fn is queued to run later on the
    // window's thread and the caller returns at once.
    if (closing_) return;
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

bool MainWindow::post_and_wait(const std::function<bool()>& fn) {
    // On the window's own thread fn runs directly, because a blocking queued call to one's own
    // thread would wait for itself.
    if (QThread::currentThread() == thread()) return fn();
    if (closing_) return false;
    bool answer = false;
    QMetaObject::invokeMethod(
        this, [&] { answer = closing_ ? false : fn(); }, Qt::BlockingQueuedConnection);
    return answer;
}

void MainWindow::set_progress(double value) {
    // The value is floored and then clamped, e.g. 42.9 gives 42, -3 gives 0 and 150 gives 100; an
    // unchanged whole percent skips both the widget update and the signal.
    const int v = std::clamp(int(std::floor(value)), 0, 100);
    if (progress_->value() == v) return;
    progress_->setValue(v);
    emit progress_changed(v);
}

void MainWindow::set_start_text(const QString& text) {
    // The signal is emitted only when the text really changes.
    if (start_button_->text() == text) return;
    start_button_->setText(text);
    emit start_text_changed(text);
}

void MainWindow::conversion_Button_enable() {
    set_start_text(qstr(START_PROCESSING));
    start_button_->setEnabled(true);
}

void MainWindow::conversion_Button_disable(const QString& text) {
    // The disabled button shows the caller's text in place of the start label.
    set_start_text(text);
    start_button_->setEnabled(false);
}

ModelQuestions MainWindow::make_questions() {
    ModelQuestions q;
    q.ask_yes_no = [this](const std::string& title, const std::string& text) {
        // The question is carried to the UI thread, and the calling worker waits there until the
        // user answers.
        return post_and_wait([this, title, text] {
            return services_.ask_yes_no(QString::fromStdString(title), QString::fromStdString(text));
        });
    };
    // the parameter dialogs run on the UI thread while the worker waits; their answer is
    // already written as "<hash>.json" and is used at once
    q.pop_up_tarn_param = [this](const std::string& hash) {
        std::optional<ModelJson> answer;
        std::exception_ptr failure;
        // An exception from the dialog is caught on the UI thread and rethrown on the waiting
        // worker; the lambda returns true only to fit post_and_wait, and a closing window leaves
        // answer as nullopt.
        post_and_wait([&] {
            try {
                answer = services_.pop_up_tarn_param ? services_.pop_up_tarn_param(hash)
                                                     : gui::pop_up_tarn_param(*this, hash);
            } catch (...) {
                failure = std::current_exception();
            }
            return true;
        });
        if (failure) std::rethrow_exception(failure);
        return answer;
    };
    q.pop_up_mdx_model = [this](const std::string& hash, const std::filesystem::path& model) {
        std::optional<ModelJson> answer;
        std::exception_ptr failure;
        // Only the built-in dialog fills unreadable, which then turns into a ModelFileError below.
        std::string unreadable;
        post_and_wait([&] {
            try {
                answer = services_.pop_up_mdx_model ? services_.pop_up_mdx_model(hash, model)
                                                    : gui::pop_up_mdx_model(*this, hash, model, nullptr, &unreadable);
            } catch (...) {
                failure = std::current_exception();
            }
            return true;
        });
        if (failure) std::rethrow_exception(failure);
        // the record says the file could not be read, not that nobody gave its parameters
        if (!unreadable.empty()) throw ModelFileError(unreadable);
        return answer;
    };
    return q;
}

RunHooks MainWindow::make_hooks() {
    RunHooks h;
    // The console is written directly from the worker without post, unlike the widget hooks below.
    ThreadSafeConsole* console = console_;
    h.write_console = [console](const std::string& text) { console->write(text); };
    h.clear_console = [console] { console->clear(); };
    // Progress, button text and the start button's enabled state are posted, so these widgets
    // change only on the window's thread.
    h.publish_progress = [this](double v) { post([this, v] { set_progress(v); }); };
    h.set_button_text = [this](const std::string& t) {
        post([this, t] { set_start_text(QString::fromStdString(t)); });
    };
    h.set_start_enabled = [this](bool on) { post([this, on] { start_button_->setEnabled(on); }); };
    h.ask_error_dialog = [this](const DialogText& d) {
        // The worker waits for the error dialog's answer; the dialog's refresh callback reloads
        // the model lists and the checkbox text.
        return post_and_wait([this, d] {
            return show_failure_dialog(
                this, d, error_log_,
                [this] {
                    menus_->update_available_models();
                    update_checkbox_text();
                },
                [this](const QString& title, const QString& text) { return services_.ask_yes_no(title, text); });
        });
    };
    // A GPU release request only sets clear_gpu_; tick performs the actual release later.
    h.request_gpu_release = [this] { clear_gpu_ = true; };
    h.request_error_log_window = [this] { error_log_.request_open(); };
    h.play_chime = [this](const std::filesystem::path& wav) {
        if (services_.play_chime) services_.play_chime(wav);
    };
    h.refresh_model_lists = [this] {
        post([this] {
            menus_->update_available_models();
            update_checkbox_text();
        });
    };
    h.auto_save = [this] { post([this] { auto_save(settings_, base_); }); };
    h.error_log = &error_log_;
    return h;
}

bool MainWindow::process_initialize() {
    // While a run is going, a new start returns false without any message.
    if (controller_.thread_check()) return false;
    // The run works on this snapshot, so edits made in the window during the run do not reach it.
    const SettingsMap snapshot = settings_.snapshot();
    const SettingValue& list = snapshot.at("input_paths");
    const std::vector<std::string> inputs = list.is_list() ? list.list() : std::vector<std::string>{};
    StartDialogs dialogs;
    dialogs.show_error = [this](const Message& m) { services_.show_error(qstr(m.title), qstr(m.text)); };
    dialogs.ask_yes_no = [this](const Message& m) { return services_.ask_yes_no(qstr(m.title), qstr(m.text)); };
    StartCheckOptions checks;
    checks.storage = services_.storage_check;
    checks.base = base_;
    if (services_.engine_offer) checks.offer = services_.engine_offer();
    // The checks can show errors or ask questions through dialogs; a false result stops here
    // before anything is started.
    if (!process_initialize_checks(snapshot, inputs, menus_->view().ensemble_selected, dialogs, checks))
        return false;

    const ProcessMethodInfo& info = method_info(
        find_process_method(snapshot.text("chosen_process_method")).value_or(ProcessMethod::MdxNet));
    if (info.method == ProcessMethod::AudioTools) return process_tool_initialize(snapshot, inputs);
    // A method without a model key runs with an empty model name.
    const std::string model = info.model_key.empty() ? std::string() : snapshot.text(std::string(info.model_key));
    const std::string arch(info.model_ref);

    ModelContext ctx = menus_->context();
    ctx.base = base_;
    ctx.settings = snapshot;
    ctx.questions = make_questions();

    RunRequest req;
    req.base = base_;
    req.settings = snapshot;
    req.input_paths = inputs;
    // The lambdas capture copies of ctx, model and arch, so they stay valid when the worker calls
    // them after this function has returned.
    req.build_records = [ctx, model, arch] { return assemble_model_data(ctx, model, arch); };
    req.voc_split_count = [ctx](const std::vector<ModelDataPtr>& records) { return determine_voc_split(ctx, records); };
    req.run_job = services_.run_job;

    // Ensemble Mode: every selected model separates every input into the run's ensemble
    // folder, and the stems are merged after each input.
    std::shared_ptr<Ensembler> ensembler;
    if (info.method == ProcessMethod::Ensemble) {
        const ModelMenusView& v = menus_->view();
        req.build_records = [ctx] { return assemble_model_data(ctx, std::nullopt, ENSEMBLE_MODE); };
        try {
            // the temporary folder is removed when the window closes; a run recreates it
            std::error_code ec;
            // With the error_code overload, a failure to create the folder does not throw here.
            std::filesystem::create_directories(base_ / layout::ENSEMBLE_TEMPS, ec);
            // the tools' signal operations come from the engine module, loaded by now or here
            ensembler = std::make_shared<Ensembler>(
                base_, snapshot, EnsembleChoices{v.ensemble_main_stem_pair, v.ensemble_algorithm, v.saved_ensemble_value},
                services_.audio_tool_ops ? services_.audio_tool_ops() : AudioToolOps{},
                static_cast<std::int64_t>(std::time(nullptr)));
        } catch (const std::exception& e) {
            // A failure while building the ensembler is shown and nothing starts; the start button
            // is still enabled at this point.
            services_.show_error(QStringLiteral("Ensemble Mode"), QString::fromStdString(e.what()));
            return false;
        }
        req.ensemble = ensembler->hooks();
        req.ensemble_main_stem_pair = v.ensemble_main_stem_pair;
    }

    // The start button is disabled before the run starts and re-enabled if the controller refuses
    // to start it.
    start_button_->setEnabled(false);
    auto run = std::make_shared<BatchRun>(std::move(req), make_hooks());
    if (!controller_.start([run, ensembler] { run->process_start(); })) {
        start_button_->setEnabled(true);
        return false;
    }
    return true;
}

bool MainWindow::process_tool_initialize(const SettingsMap& snapshot, const std::vector<std::string>& inputs) {
    ToolRunRequest req;
    req.base = base_;
    req.settings = snapshot;
    req.input_paths = inputs;
    start_button_->setEnabled(false);
    // the operations live in the engine module, which may still be loading: fetched on the worker
    const bool started =
        controller_.start([req = std::move(req), hooks = make_hooks(), ops = services_.audio_tool_ops]() mutable {
            try {
                if (!ops) throw SonarisError("the audio tools are not available in this program");
                req.ops = ops();
            } catch (const std::exception& e) {
                // every tool then fails with the reason, through the run's failure ending
                const std::string why = e.what();
                // Each replacement operation throws the same reason, so whichever tool the run
                // calls fails with it.
                req.ops.align_audio = [why](const AlignRequest&) { throw SonarisError(why); };
                req.ops.matchering = [why](const auto&, const auto&, const auto&, const auto&) {
                    throw SonarisError(why);
                };
                req.ops.augment_audio = [why](const auto&, const auto&, double, bool, const auto&, const auto&, bool,
                                              bool) { throw SonarisError(why); };
                req.ops.ensemble_inputs = [why](const auto&, const auto&, bool, const auto&, const auto&, bool) {
                    throw SonarisError(why);
                };
                req.ops.combine_audio = [why](const auto&, const auto&, const auto&,
                                              const auto&) -> std::filesystem::path { throw SonarisError(why); };
            }
            ToolRun run(std::move(req), std::move(hooks));
            run.process_tool_start();
        });
    // A refused start gives the start button back.
    if (!started) start_button_->setEnabled(true);
    return started;
}

void MainWindow::confirm_stop_process() {
    RunHooks h;
    // These hooks call into the window directly instead of through post.
    h.auto_save = [this] { auto_save(settings_, base_); };
    h.request_gpu_release = [this] { clear_gpu_ = true; };
    h.write_console = [this](const std::string& t) { console_->write(t); };
    controller_.confirm_stop_process(
        h, [this](const Message& m) { return services_.ask_yes_no(qstr(m.title), qstr(m.text)); });
}

void MainWindow::tick() {
    // exchange reads and clears the flag in one step, so each request releases the GPU once.
    if (clear_gpu_.exchange(false)) services_.release_gpu();

    if (controller_.is_process_stopped()) {
        RunHooks h;
        // These hooks set the widgets directly, without post.
        h.set_button_text = [this](const std::string& t) { set_start_text(QString::fromStdString(t)); };
        h.set_start_enabled = [this](bool on) { start_button_->setEnabled(on); };
        h.publish_progress = [this](double v) { set_progress(v); };
        h.request_gpu_release = [this] { services_.release_gpu(); };
        controller_.tick(h);
        // the request stays until the worker has ended, and so does the disabled Stop button
        // (the worker may end between a look at it and the tick itself)
        stop_button_->setEnabled(!controller_.is_process_stopped());
    }

    // The request is taken even when no error-log window service is set, so it is not repeated on
    // later ticks.
    if (error_log_.take_open_request() && services_.open_error_log_window) services_.open_error_log_window();

    // The model lists are refreshed on every tick, whether or not a run is going.
    menus_->update_available_models();
}

}  // namespace snx::gui
