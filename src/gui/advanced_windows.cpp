/*
 * Builds the advanced option windows and the tab set that three of them share. Each window
 * constructor lays out a page of setting fields, menus and check columns bound to keys in the main
 * window's settings, adds the common buttons from AdvancedWindow, and finishes with
 * menu_placement, which sizes and shows the window. For Tarn, MDX-Net and Demucs, menu_tab_control
 * first puts an AdvancedTabs into the window, whose model tabs stay empty until first selected and
 * are then built by a filler. Because the window was sized while those tabs were empty, filling
 * one ends by asking the ChildWindow to refit.
 */
#include "gui/advanced_windows.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/constants.h"
#include "core/model_data.h"
#include "core/model_menus.h"
#include "core/startup.h"
#include "gui/main_window.h"
#include "gui/model_dialogs.h"
#include "gui/model_tabs.h"
#include "gui/setting_bindings.h"
#include "gui/settings_rules.h"
#include "gui/settings_texts.h"
#include "gui/settings_window.h"
#include "gui/window_coordinator.h"
#include "ui/combo_box.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;
using ui::qlist;
using ui::qstr;

namespace {

// A caption with its control below it.
void add_labelled(QVBoxLayout* l, std::string_view caption, QWidget* control) {
    // The caption is parented to the control's own parent, so both belong to the same page. It is
    // added before the control so that it sits above it in the column.
    add_centred(l, ChildWindow::make_caption(qstr(caption), control->parentWidget()));
    add_centred(l, control);
}

// This is the single page of a window without tabs. It fills the window edge to edge with no
// margins. The layout and the page are both parented to the window, so they are destroyed with it.
QWidget* standalone_page(ChildWindow& window) {
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(&window);
    outer->addWidget(page);
    return page;
}

// This is the processing method stored in the main window's settings. The Tarn and Demucs pages
// use it to choose their frame offset and which fields they show.
std::string current_method(MainWindow& main) { return main.settings().text("chosen_process_method"); }

// The buttons at the foot of a page: one centred column of equal widths.
void add_button_column(QVBoxLayout* l, const std::vector<QWidget*>& buttons) {
    // The widths are matched before any button is added, so the centred column has straight edges.
    equal_widths(buttons);
    for (QWidget* b : buttons) add_centred(l, b);
}

}  // namespace

// ---- tab set ----------------------------------------------------------------------------------

AdvancedTabs::AdvancedTabs(QWidget* parent, bool demucs, bool mdx, Filler secondary, Filler pre_proc)
    : QTabWidget(parent), secondary_filler_(std::move(secondary)), pre_proc_filler_(std::move(pre_proc)) {
    // Tab captions use the S2 main font, which the no-scroll, no-elide setting below then shows in
    // full.
    setFont(ui::main_font(FontSize::S2));
    // every tab shows its whole caption: no scroll arrows, no eliding; the bar's full width
    // is part of the window's minimum size
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideNone);
    // The settings and secondary tabs always exist, while pre_proc_ and mdx23_ stay null unless
    // requested. Both optional tabs would sit at index 2, which is why the handler below compares
    // widget pointers rather than indices.
    settings_ = new QWidget(this);
    secondary_ = new QWidget(this);
    addTab(settings_, qstr(texts::SETTINGS_GUIDE));
    addTab(secondary_, qstr(texts::SECONDARY_MODEL_TAB));
    if (demucs) {
        pre_proc_ = new QWidget(this);
        addTab(pre_proc_, qstr(texts::PRE_PROC_MODEL_TAB));
    }
    if (mdx) {
        mdx23_ = new QWidget(this);
        addTab(mdx23_, qstr(texts::MDX23_ONLY_TAB));
    }
    // Each page fills its own background from its palette.
    for (int i = 0; i < count(); ++i) widget(i)->setAutoFillBackground(true);
    // Only the two model tabs are filled lazily. widget() returns null for an index of -1 (no
    // current tab), which the tab check guards. A null pre_proc_ never matches, because tab is
    // non-null there.
    connect(this, &QTabWidget::currentChanged, this, [this](int index) {
        QWidget* tab = widget(index);
        if (tab && tab == secondary_) fill(secondary_, secondary_filler_, secondary_filled_);
        if (tab && tab == pre_proc_) fill(pre_proc_, pre_proc_filler_, pre_proc_filled_);
    });
}

// filled is set before anything else, so the tab is filled at most once, even if it is selected
// again during the event processing below. An empty filler still marks the tab filled and does
// nothing else.
void AdvancedTabs::fill(QWidget* tab, const Filler& filler, bool& filled) {
    if (filled) return;
    filled = true;
    if (!filler) return;
    // The note is a plain child placed over the tab's whole rect and raised, rather than added to
    // a layout, so it does not change the page's size while it is shown.
    auto* note = new QLabel(qstr(texts::UPDATING_MODEL_LISTS), tab);
    note->setObjectName(QStringLiteral("updating_note"));
    note->setFont([&] {
        QFont f = ui::main_font(FontSize::F1);
        // Point size 14 overrides the size that F1 gives.
        f.setPointSize(14);
        return f;
    }());
    note->setAlignment(Qt::AlignCenter);
    note->setGeometry(tab->rect());
    note->show();
    note->raise();
    // let the note be drawn before the lists are built
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // The filler builds the tab's controls. Any control it hid explicitly keeps its explicit
    // show/hide attribute and is left hidden by the loop below.
    filler(tab);
    delete note;
    // Controls added to a shown page are shown later by their layout, and until then they
    // count for nothing in its size: show them now, then size the window for this tab,
    // which had no content when the window was sized.
    for (QWidget* c : tab->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!c->testAttribute(Qt::WA_WState_ExplicitShowHide)) c->show();
    // window() is the top-level widget. Only a ChildWindow can refit, so a tab set hosted in
    // another kind of window keeps its size.
    if (auto* w = qobject_cast<ChildWindow*>(window())) w->refit();
}

// main is captured by reference, so the fillers need the main window to outlive the tabs. method
// is captured by copy because callers pass temporaries. SecondaryModelSettings::of runs only when
// the tab is first filled, not here.
AdvancedTabs* menu_tab_control(ChildWindow& window, const std::string& method, bool demucs, bool mdx) {
    MainWindow& main = window.main_window();
    AdvancedTabs::Filler secondary = [&main, method](QWidget* tab) {
        menu_secondary_model(tab, main, SecondaryModelSettings::of(method));
    };
    // This stays empty unless demucs is set. In that case AdvancedTabs creates no pre-process tab,
    // and fill treats an empty filler as nothing to build.
    AdvancedTabs::Filler pre_proc;
    if (demucs) pre_proc = [&main](QWidget* tab) { menu_preproc_model(tab, main); };
    auto* tabs = new AdvancedTabs(&window, demucs, mdx, std::move(secondary), std::move(pre_proc));
    // The layout is installed on the window itself, so the tab set occupies the whole window.
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(tabs);
    return tabs;
}

// ---- common buttons -----------------------------------------------------------------------------

AdvancedWindow::AdvancedWindow(MainWindow& main, WindowCoordinator& windows, const QString& title)
    : ChildWindow(main, {title, false, /*help_hints_entry=*/true}), windows_(windows) {
}

// The coordinator is read into a local before close_window, so the call after it uses no member of
// a window that is already closed and queued for deletion.
void AdvancedWindow::back_to_main_menu() {
    WindowCoordinator& w = windows_;
    close_window();
    check_is_menu_settings_open(w);
}

QWidget* AdvancedWindow::back_button(QWidget* parent) {
    auto* b = make_button(parent, qstr(texts::BACK_TO_MAIN_MENU), control_chars(ControlWidth::TarnButton));
    b->setObjectName(QStringLiteral("back_to_main_menu"));
    // `this` is the connection context, so the click handler is dropped when the window is
    // destroyed.
    connect(b, &QPushButton::clicked, this, [this] { back_to_main_menu(); });
    return b;
}

QWidget* AdvancedWindow::close_button(QWidget* parent) {
    auto* b = make_button(parent, qstr(CLOSE_WINDOW_TEXT), control_chars(ControlWidth::TarnButton));
    connect(b, &QPushButton::clicked, this, [this] { close_window(); });
    return b;
}

QWidget* AdvancedWindow::vocal_splitter_button(QWidget* parent) {
    auto* b = make_button(parent, qstr(texts::VOCAL_SPLITTER_OPTIONS), control_chars(ControlWidth::TarnButton));
    b->setObjectName(QStringLiteral("vocal_splitter_options"));
    // The vocal splitter pop-up is given this window as its parent window.
    connect(b, &QPushButton::clicked, this, [this] { pop_up_set_vocal_splitter(main_window(), this); });
    return b;
}

QWidget* AdvancedWindow::models_folder_button(QWidget* parent, const char* folder) {
    auto* b = make_button(parent, qstr(texts::OPEN_MODELS_FOLDER), control_chars(ControlWidth::TarnButton));
    // The folder path is computed once when the button is built and captured by copy. A click
    // opens that same path even if base() changes later.
    const std::filesystem::path path = main_window().base() / folder;
    connect(b, &QPushButton::clicked, this,
            [this, path] { main_window().services().open_in_system(QString::fromStdString(path.string())); });
    return b;
}

QWidget* AdvancedWindow::clear_cache_button(QWidget* parent, const std::string& network) {
    auto* b = make_button(parent, qstr(texts::CLEAR_AUTO_SET_CACHE), control_chars(ControlWidth::TarnButton));
    b->setObjectName(QStringLiteral("clear_cache"));
    window_help_hint(main_window(), b, texts::CLEAR_CACHE_HELP);
    // network is captured by copy. If clear_cache throws, an error dialog names the action and the
    // menus are left untouched. On success, the chosen ensemble and stem pair go back to their
    // "choose" entries, the available models are rebuilt, and the main window refreshes its widget
    // states and checkbox text.
    connect(b, &QPushButton::clicked, this, [this, network] {
        MainWindow& m = main_window();
        ModelMenus& menus = m.menus();
        try {
            clear_cache(m.base(), network, &m.settings(), menus.model_data_table().get());
        } catch (const std::exception& e) {
            m.services().show_error(qstr(texts::CLEAR_AUTO_SET_CACHE), QString::fromUtf8(e.what()));
            return;
        }
        menus.selection_action_chosen_ensemble(std::string(CHOOSE_OPTION));
        menus.selection_action_ensemble_stems(std::string(CHOOSE_STEM_PAIR));
        menus.update_available_models();
        m.update_main_widget_states();
        m.update_checkbox_text();
    });
    return b;
}

// ---- Tarn ---------------------------------------------------------------------------------------

AdvancedTarnWindow::AdvancedTarnWindow(MainWindow& main, WindowCoordinator& windows)
    : AdvancedWindow(main, windows, qstr(texts::ADVANCED_TARN_TITLE)) {
    // The Tarn window gets neither a pre-process tab nor an MDX23 tab. Its secondary-model tab is
    // built for TARN_ARCH_REF.
    tabs_ = menu_tab_control(*this, std::string(TARN_ARCH_REF), false, false);
    QWidget* w = tabs_->settings_tab();
    const std::string method = current_method(main);
    // The page's frame offset depends on the current method, as does whether the window size and
    // aggression fields appear below.
    QVBoxLayout* l = stacked_layout(w, tarn_frame_offset(method));
    add_centred(l, make_title(qstr(texts::ADVANCED_TARN_TITLE), w));
    const int chars = control_chars(ControlWidth::DropDown);
    if (tarn_window_shows_main_fields(method)) {
        add_labelled(l, texts::WINDOW_SIZE, make_setting_field(main, w, window_size_field(), WINDOW_SIZE_HELP, chars));
        add_labelled(l, texts::AGGRESSION_SETTING,
                     make_setting_field(main, w, aggression_field(), AGGRESSION_SETTING_HELP, chars));
    }
    // Batch size is shown for every method.
    add_labelled(l, texts::BATCH_SIZE, make_setting_field(main, w, batch_size_field(), texts::BATCH_SIZE_HELP, chars));
    // a read-only choice of the strengths (typed values are not offered); a stored value the
    // field would refuse becomes its fallback, one it accepts is shown as it is
    const EditableField& threshold_field = post_process_threshold_field();
    // The stored value is checked before the menu is built, so the menu starts on a value it
    // accepts.
    if (!field_accepts(threshold_field, main.settings().text(threshold_field.key)))
        main.settings().set(threshold_field.key, threshold_field.fallback);
    auto* threshold = make_setting_menu(main, w, qlist(threshold_field.values), threshold_field.key,
                                        texts::POST_PROCESS_THREASHOLD_HELP, chars);
    add_labelled(l, texts::POST_PROCESS_THRESHOLD, threshold);
    const int check_chars = control_chars(ControlWidth::TarnCheck);
    QCheckBox* post = make_setting_check(main, w, qstr(texts::POST_PROCESS), "is_post_process",
                                         texts::IS_POST_PROCESS_HELP, check_chars);
    add_check_column(l, {make_setting_check(main, w, qstr(texts::ENABLE_TTA), "is_tta", texts::IS_TTA_HELP, check_chars),
                         post,
                         make_setting_check(main, w, qstr(texts::HIGH_END_PROCESS), "is_high_end_process",
                                            texts::IS_HIGH_END_PROCESS_HELP, check_chars)});
    // the threshold only means something while the post-process runs
    auto follow_post = [this, threshold] { threshold->setEnabled(main_window().settings().flag("is_post_process")); };
    // follow_post is tied to changes of is_post_process, with the threshold menu as the receiver,
    // so the threshold is enabled only while post-processing is on.
    on_settings(main.settings(), threshold, {"is_post_process"}, follow_post);
    // The button column runs from top to bottom: vocal splitter, clear cache, models folder, back,
    // close.
    add_button_column(l, {vocal_splitter_button(w), clear_cache_button(w, std::string(TARN_ARCH_REF)),
                          models_folder_button(w, layout::TARN_MODELS), back_button(w), close_button(w)});
    // Only the settings page is registered for placement, so only its widgets get the click
    // filter. The model tabs are built later and are not registered.
    menu_placement({tabs_->settings_tab()});
}

// ---- MDX-Net ------------------------------------------------------------------------------------

AdvancedMdxWindow::AdvancedMdxWindow(MainWindow& main, WindowCoordinator& windows)
    : AdvancedWindow(main, windows, qstr(texts::ADVANCED_MDX_TITLE)) {
    // mdx is true here, so the MDX23 tab exists and mdx23_tab() below is non-null.
    tabs_ = menu_tab_control(*this, std::string(MDX_ARCH_TYPE), false, true);
    QWidget* w = tabs_->settings_tab();
    QVBoxLayout* l = stacked_layout(w);
    add_centred(l, make_title(qstr(texts::ADVANCED_MDX_TITLE), w));
    const int chars = control_chars(ControlWidth::DropDown);
    add_labelled(l, texts::VOLUME_COMPENSATION,
                 make_setting_field(main, w, compensate_field(), texts::COMPENSATE_HELP, chars));
    add_labelled(l, texts::SEGMENT_SIZE,
                 make_setting_field(main, w, mdx_segment_size_field(), MDX_SEGMENT_SIZE_HELP, chars));
    add_labelled(l, texts::OVERLAP, make_setting_field(main, w, overlap_mdx_field(), texts::OVERLAP_HELP, chars));
    add_labelled(l, texts::SHIFT_CONVERSION_PITCH,
                 make_setting_field(main, w, semitone_shift_field(), texts::PITCH_SHIFT_HELP, chars));
    // "Denoise Model" is offered only when its model is installed; a stored choice of it
    // without the model becomes "Standard"
    const bool denoiser = denoise_model_installed(main.base());
    const std::string shown = denoise_value_shown(main.settings().text("denoise_option"), denoiser);
    // The value is written back only when it differs, so a valid stored choice causes no settings
    // change.
    if (shown != main.settings().text("denoise_option")) main.settings().set("denoise_option", shown);
    // The denoise menu uses the wider OptionMenu width instead of the DropDown width used by the
    // fields.
    add_labelled(l, texts::DENOISE_OUTPUT,
                 make_setting_menu(main, w, qlist(denoise_choices(denoiser)), "denoise_option", texts::IS_DENOISE_HELP,
                                   control_chars(ControlWidth::OptionMenu)));
    const int check_chars = control_chars(ControlWidth::MdxCheck);
    add_check_column(l, {make_setting_check(main, w, qstr(texts::MATCH_FREQ_CUT_OFF), "is_match_frequency_pitch",
                                            texts::IS_FREQUENCY_MATCH_HELP, check_chars),
                         make_setting_check(main, w, qstr(texts::SPECTRAL_INVERSION), "is_invert_spec",
                                            texts::IS_INVERT_SPEC_HELP, check_chars)});
    add_button_column(l, {vocal_splitter_button(w), clear_cache_button(w, std::string(MDX_ARCH_TYPE)),
                          models_folder_button(w, layout::MDX_MODELS), back_button(w), close_button(w)});

    // The second page lives on the MDX23 tab. It reuses the chars and check_chars widths of the
    // first page and has only a close button.
    QWidget* t = tabs_->mdx23_tab();
    QVBoxLayout* l23 = stacked_layout(t);
    add_centred(l23, make_title(qstr(texts::ADVANCED_MDX23_TITLE), t));
    add_labelled(l23, texts::BATCH_SIZE,
                 make_setting_field(main, t, mdx_batch_size_field(), texts::BATCH_SIZE_HELP, chars));
    add_labelled(l23, texts::OVERLAP,
                 make_setting_field(main, t, overlap_mdx23_field(), texts::OVERLAP_23_HELP, chars));
    add_check_column(l23, {make_setting_check(main, t, qstr(texts::SEGMENT_DEFAULT), "is_mdx_c_seg_def",
                                              texts::IS_SEGMENT_DEFAULT_HELP, check_chars),
                           make_setting_check(main, t, qstr(texts::COMBINE_STEMS), "is_mdx23_combine_stems",
                                              texts::IS_DEMUCS_COMBINE_STEMS_HELP, check_chars)});
    add_button_column(l23, {close_button(t)});
    // Both pages are registered, so clicks on either get the combo-deselect and focus handling.
    menu_placement({tabs_->settings_tab(), tabs_->mdx23_tab()});
}

// ---- Demucs -------------------------------------------------------------------------------------

AdvancedDemucsWindow::AdvancedDemucsWindow(MainWindow& main, WindowCoordinator& windows)
    : AdvancedWindow(main, windows, qstr(texts::ADVANCED_DEMUCS_TITLE)) {
    // The Demucs window has a pre-process tab, whose filler builds the pre-process model menu on
    // first selection.
    tabs_ = menu_tab_control(*this, std::string(DEMUCS_ARCH_TYPE), true, false);
    QWidget* w = tabs_->settings_tab();
    const std::string method = current_method(main);
    QVBoxLayout* l = stacked_layout(w, demucs_frame_offset(method));
    add_centred(l, make_title(qstr(texts::ADVANCED_DEMUCS_TITLE), w));
    const int chars = control_chars(ControlWidth::DropDown);
    // Segments appear only for the methods that demucs_window_shows_segment accepts.
    if (demucs_window_shows_segment(method))
        add_labelled(l, texts::SEGMENTS, make_setting_field(main, w, demucs_segment_field(), SEGMENT_HELP, chars));
    add_labelled(l, texts::SHIFTS, make_setting_field(main, w, shifts_field(), texts::SHIFTS_HELP, chars));
    add_labelled(l, texts::OVERLAP, make_setting_field(main, w, demucs_overlap_field(), texts::OVERLAP_HELP, chars));
    add_labelled(l, texts::SHIFT_CONVERSION_PITCH,
                 make_setting_field(main, w, semitone_shift_field(), texts::PITCH_SHIFT_HELP, chars));
    const int check_chars = control_chars(ControlWidth::DemucsCheck);
    add_check_column(l, {make_setting_check(main, w, qstr(texts::SPLIT_MODE), "is_split_mode",
                                            texts::IS_SPLIT_MODE_HELP, check_chars),
                         make_setting_check(main, w, qstr(texts::COMBINE_STEMS), "is_demucs_combine_stems",
                                            texts::IS_DEMUCS_COMBINE_STEMS_HELP, check_chars),
                         make_setting_check(main, w, qstr(texts::SPECTRAL_INVERSION), "is_invert_spec",
                                            texts::IS_INVERT_SPEC_HELP, check_chars)});
    // Unlike the Tarn and MDX-Net windows, this column has no clear-cache button.
    add_button_column(l, {vocal_splitter_button(w), models_folder_button(w, layout::DEMUCS_MODELS), back_button(w),
                          close_button(w)});
    menu_placement({tabs_->settings_tab()});
}

// ---- ensemble -----------------------------------------------------------------------------------

EnsembleOptionsWindow::EnsembleOptionsWindow(MainWindow& main, WindowCoordinator& windows)
    : AdvancedWindow(main, windows, qstr(texts::ADVANCED_ENSEMBLE_WINDOW)) {
    // The ensemble window has no tabs, so its single page fills the window.
    QWidget* w = standalone_page(*this);
    QVBoxLayout* l = stacked_layout(w);
    add_centred(l, make_title(qstr(texts::ADVANCED_ENSEMBLE_TITLE), w));
    add_centred(l, make_caption(qstr(texts::REMOVE_SAVED_ENSEMBLE), w));
    // The list works on the saved-ensembles folder under base(). The callback it is given rebuilds
    // the available models and resets the chosen ensemble to the "choose" entry.
    saved_ensembles_ = new DeletionList(main, w, main.base() / layout::SAVED_ENSEMBLES,
                                        qstr(texts::SELECT_SAVED_ENSEMBLE), [this] {
                                            ModelMenus& menus = main_window().menus();
                                            menus.update_available_models();
                                            menus.selection_action_chosen_ensemble(std::string(CHOOSE_OPTION));
                                        });
    saved_ensembles_->setObjectName(QStringLiteral("saved_ensembles_list"));
    add_centred(l, saved_ensembles_);
    const int check_chars = control_chars(ControlWidth::EnsembleCheck);
    add_check_column(l, {make_setting_check(main, w, qstr(texts::SAVE_ALL_OUTPUTS), "is_save_all_outputs_ensemble",
                                            texts::IS_SAVE_ALL_OUTPUTS_ENSEMBLE_HELP, check_chars),
                         make_setting_check(main, w, qstr(texts::APPEND_ENSEMBLE_NAME), "is_append_ensemble_name",
                                            texts::IS_APPEND_ENSEMBLE_NAME_HELP, check_chars),
                         make_setting_check(main, w, qstr(texts::ENSEMBLE_WAVFORMS), "is_wav_ensemble",
                                            IS_WAV_ENSEMBLE_HELP, check_chars)});
    add_button_column(l, {back_button(w), close_button(w)});
    // The one page is registered as the only frame.
    menu_placement({w});
}

// ---- align tool ---------------------------------------------------------------------------------

AlignOptionsWindow::AlignOptionsWindow(MainWindow& main, WindowCoordinator& windows)
    : AdvancedWindow(main, windows, qstr(texts::ADVANCED_ALIGN_TITLE)) {
    QWidget* w = standalone_page(*this);
    QVBoxLayout* l = stacked_layout(w);
    add_centred(l, make_title(qstr(texts::ADVANCED_ALIGN_TITLE), w));
    // Both align menus offer fixed option lists at the Combo width.
    const int menu_chars = control_chars(ControlWidth::Combo);
    add_labelled(l, texts::SECONDARY_PHASE,
                 make_setting_menu(main, w, qlist(texts::PHASE_OPTIONS), "phase_option", texts::IS_PHASE_HELP,
                                   menu_chars));
    add_labelled(l, texts::PHASE_SHIFTS,
                 make_setting_menu(main, w, qlist(texts::PHASE_SHIFTS_OPTIONS), "phase_shifts",
                                   texts::PHASE_SHIFTS_ALIGN_HELP, menu_chars));
    const int check_chars = control_chars(ControlWidth::EnsembleCheck);
    add_check_column(l, {make_setting_check(main, w, qstr(texts::SAVE_ALIGNED_TRACK), "is_save_align",
                                            texts::IS_ALIGN_TRACK_HELP, check_chars),
                         make_setting_check(main, w, qstr(texts::SILENCE_MATCHING), "is_match_silence",
                                            texts::IS_MATCH_SILENCE_HELP, check_chars),
                         make_setting_check(main, w, qstr(texts::SPECTRAL_MATCHING), "is_spec_match",
                                            texts::IS_MATCH_SPEC_HELP, check_chars)});
    add_button_column(l, {back_button(w), close_button(w)});
    // The page is registered as the only frame, then the window is sized and shown.
    menu_placement({w});
}

}  // namespace snx::gui
