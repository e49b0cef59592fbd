// The "Secondary Model" and "Pre-process Model" tabs of the advanced option windows.

#include "gui/model_tabs.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/constants.h"
#include "core/model_definitions.h"
#include "core/model_menus.h"
#include "core/process_methods.h"
#include "core/settings.h"
#include "gui/child_window.h"
#include "gui/main_window.h"
#include "gui/model_widgets.h"
#include "gui/setting_bindings.h"
#include "ui/combo_box.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

namespace text = model_dialog_text;
using ui::qstr;

// Builds every key from the method's settings prefix, falling back to "tarn" when
// model_method_info knows no such method. For prefix P and pair kind K the model key is
// "P_K_secondary_model" and the scale key adds "_scale". The loop fills one slot per entry of
// secondary_pairs(), so that list must not exceed the four slots of `model` and `scale`.
SecondaryModelSettings SecondaryModelSettings::of(std::string_view process_method) {
    const ProcessMethodInfo* info = model_method_info(process_method);
    const std::string prefix = info ? std::string(info->settings_prefix) : std::string("tarn");
    SecondaryModelSettings s;
    s.activate = prefix + "_is_secondary_model_activate";
    const auto& pairs = secondary_pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        s.model[i] = prefix + "_" + std::string(pairs[i].kind) + "_secondary_model";
        s.scale[i] = s.model[i] + "_scale";
    }
    return s;
}

namespace {

// Asks the record builder for a dry check of the models. A failure is reported to the error log
// under the secondary-model heading and gives an empty list, so the tab is still built with
// whatever options the option functions return for no records.
std::vector<ModelDataPtr> available_records(MainWindow& main) {
    try {
        return assemble_model_data(main.menus().context(), std::nullopt, ENSEMBLE_STEM_CHECK, /*is_dry_check=*/true);
    } catch (const std::exception& e) {
        main.error_log().report(text::SECONDARY_MODEL_HEADING, e);
        return {};
    }
}

// The page gets a vertical layout with the title first. Callers append their frame below it and
// end with a stretch that keeps the content at the top.
QVBoxLayout* tab_layout(QWidget* tab, std::string_view heading) {
    auto* v = new QVBoxLayout(tab);
    v->addWidget(ChildWindow::make_title(qstr(heading), tab));
    return v;
}

}  // namespace

// Each secondary pair takes two grid rows: its caption spans both columns in row 2·i, and its menu
// (column 0) and percentage label with slider (column 1) share row 2·i+1. Pair 2, for example,
// uses rows 4 and 5.
void menu_secondary_model(QWidget* tab, MainWindow& main, const SecondaryModelSettings& keys) {
    Settings& s = main.settings();
    auto* v = tab_layout(tab, text::SECONDARY_MODEL_HEADING);
    auto* frame = new QWidget(tab);
    auto* grid = new QGridLayout(frame);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    const std::vector<ModelDataPtr> records = available_records(main);
    std::vector<QWidget*> controls;
    const auto& pairs = secondary_pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const int row = static_cast<int>(i) * 2;
        auto* caption = ChildWindow::make_caption(qstr(pairs[i].label), frame);
        grid->addWidget(caption, row, 0, 1, 2);
        const std::vector<std::string> options = secondary_model_options(records, pairs[i]);
        // The options are converted to a QStringList by an immediately invoked lambda; the current
        // setting text is the initially selected entry.
        auto* box = new ui::ComboBoxMenu(frame, [&] {
            QStringList l;
            for (const auto& o : options) l << QString::fromStdString(o);
            return l;
        }(), QString::fromStdString(s.text(keys.model[i])), QStringLiteral("secondary_model"), 185, false, {}, 30);
        box->setObjectName(QString::fromLatin1("secondary_model_%1").arg(i));
        box->setFont(ui::main_font(ui::FontSize::F2));
        bind_setting_menu(s, box, keys.model[i]);
        grid->addWidget(box, row + 1, 0);

        auto* percent = new QLabel(frame);
        percent->setObjectName(QString::fromLatin1("secondary_scale_label_%1").arg(i));
        percent->setFont(ui::main_font(ui::FontSize::F2));
        percent->setMinimumWidth(percent->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
        auto* slider = new QSlider(Qt::Horizontal, frame);
        slider->setObjectName(QString::fromLatin1("secondary_scale_%1").arg(i));
        // The slider works in hundredths of the scale, so 0 and 1 themselves cannot be set by
        // dragging.
        slider->setRange(1, 99);
        // at least two pixels per hundredth, so that a drag can reach every value
        slider->setMinimumWidth(std::max(2 * (slider->maximum() - slider->minimum() + 1) + 20,
                                         slider->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 28));
        auto* scale_row = new QHBoxLayout;
        scale_row->addWidget(percent);
        scale_row->addWidget(slider);
        grid->addLayout(scale_row, row + 1, 1);
        const std::string scale_key = keys.scale[i];
        // Slider to setting: position 37 is passed to slider_scale as 0.37. The setting is written
        // only when it differs by more than 1e-9, so an unchanged value does not notify the
        // setting's listeners again.
        QObject::connect(slider, &QSlider::valueChanged, slider, [&s, scale_key](int value) {
            const double scale = slider_scale(value / 100.0);
            if (std::abs(s.get(scale_key).number() - scale) > 1e-9) s.set(scale_key, scale);
        });
        // Setting to widgets: the label shows scale_percent of the stored value, and the slider
        // moves to round(scale·100), e.g. 0.375 becomes 38. The signal blocker stops that move
        // from firing valueChanged and writing the rounded value back over the stored one.
        on_settings(s, slider, {scale_key}, [&s, scale_key, slider, percent] {
            const double scale = s.get(scale_key).number();
            percent->setText(qstr(scale_percent(scale)));
            const int pos = static_cast<int>(std::lround(scale * 100.0));
            if (slider->value() != pos) {
                const QSignalBlocker block(slider);
                slider->setValue(pos);
            }
        });
        // Collected so the activate check box can enable and disable them together; the captions
        // are not included and stay enabled.
        controls.insert(controls.end(), {box, percent, slider});
    }
    v->addWidget(frame);
    auto* activate = new QCheckBox(qstr(text::ACTIVATE_SECONDARY_MODEL), tab);
    activate->setObjectName(QStringLiteral("activate_secondary_model"));
    activate->setFont(ui::main_font(ui::FontSize::F2));
    v->addWidget(activate, 0, Qt::AlignHCenter);
    v->addStretch();
    bind_setting_check(s, activate, keys.activate);
    // The control list is captured by value because the local vector ends with this function,
    // while the callback lives as long as `frame`.
    on_settings(s, frame, {keys.activate}, [&s, key = keys.activate, controls] {
        for (QWidget* c : controls) c->setEnabled(s.flag(key));
    });
}

// The pre-process tab uses a DialogForm: a model menu and two check boxes, each bound to its own
// setting.
void menu_preproc_model(QWidget* tab, MainWindow& main) {
    Settings& s = main.settings();
    auto* v = tab_layout(tab, text::PREPROC_HEADING);
    auto* frame = new QWidget(tab);
    DialogForm form(frame);
    const std::vector<std::string> options = preproc_model_options(available_records(main));
    auto* model = form.menu(text::SELECT_MODEL, options, s.text("demucs_pre_proc_model"), "demucs_pre_proc_model");
    auto* inst_mix = form.check(text::SAVE_INSTRUMENTAL_MIXTURE, "is_demucs_pre_proc_model_inst_mix");
    auto* activate = form.check(text::ACTIVATE_PREPROC_MODEL, "is_demucs_pre_proc_model_activate");
    bind_setting_menu(s, model, "demucs_pre_proc_model");
    bind_setting_check(s, inst_mix, "is_demucs_pre_proc_model_inst_mix");
    bind_setting_check(s, activate, "is_demucs_pre_proc_model_activate");
    // Clearing activation also clears the instrumental-mixture flag, so a disabled box never stays
    // checked. The activate box itself is never disabled.
    on_settings(s, frame, {"is_demucs_pre_proc_model_activate"}, [&s, model, inst_mix] {
        const bool on = s.flag("is_demucs_pre_proc_model_activate");
        if (!on && s.flag("is_demucs_pre_proc_model_inst_mix")) s.set("is_demucs_pre_proc_model_inst_mix", false);
        model->setEnabled(on);
        inst_mix->setEnabled(on);
    });
    v->addWidget(frame);
    v->addStretch();
}

}  // namespace snx::gui
