// The settings window's "Download Center" tab: a view of the online state.

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/child_window.h"
#include "gui/download_center.h"
#include "gui/main_window.h"
#include "ui/combo_box.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace snx::gui {

namespace {

// Caps the width of the percentage label; with word wrap on, a long text breaks into several lines
// instead of widening the tab.
constexpr int PERCENTAGE_WRAP_PX = 350;

}  // namespace

DownloadCenterTab::DownloadCenterTab(MainWindow& main, QWidget* parent)
    : QWidget(parent), main_(main), state_(OnlineState::of(main)) {
    // Counts the tabs that show this state; the destructor takes the count back down, so it
    // follows the tabs alive at any moment.
    ++state_.tabs_alive_;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(ChildWindow::make_title(QLatin1String(DOWNLOAD_CENTER_TITLE), this));
    layout->addWidget(ChildWindow::make_caption(QLatin1String(SELECT_DOWNLOAD_CAPTION), this));

    auto* grid = new QGridLayout;
    auto* group = new QButtonGroup(this);
    const std::pair<ModelArch, const char*> archs[] = {
        {ModelArch::Tarn, TARN_ARCH_RADIO}, {ModelArch::Mdx, MDX_ARCH_RADIO}, {ModelArch::Demucs, DEMUCS_ARCH_RADIO}};
    int row = 0;
    for (const auto& [arch, text] : archs) {
        const int i = static_cast<int>(arch);
        radios_[i] = new QRadioButton(QLatin1String(text), this);
        group->addButton(radios_[i]);
        // The architecture's value string, the same one render compares with `selected_arch()` to
        // decide which radio button is checked.
        const QString value = QString::fromUtf8(arch_value(arch).data(), qsizetype(arch_value(arch).size()));
        // Only the button being switched on reports, and not while render is running: render's own
        // `setChecked` calls also fire `toggled`, and without the guard they would feed a
        // selection back into the state.
        connect(radios_[i], &QRadioButton::toggled, this, [this, value](bool on) {
            if (on && !rendering_) state_.select_arch(value);
        });
        lists_[i] = new ui::ComboBoxMenu(this, {}, QLatin1String(NO_MODEL_SELECTED));
        lists_[i]->setMinimumWidth(340);
        const ModelArch a = arch;
        // The same guard as for the radio buttons: render's `set_value` must not count as a user
        // choice of a model.
        lists_[i]->command([this, a](const QString& name) {
            if (!rendering_) state_.download_model_select(name, a);
        });
        grid->addWidget(radios_[i], row, 0, Qt::AlignCenter);
        grid->addWidget(lists_[i], row + 1, 0, Qt::AlignCenter);
        row += 2;
    }
    layout->addLayout(grid);

    download_ = new QPushButton(this);
    download_->setIcon(ui::make_icon(ui::IconKind::Download));
    download_->setIconSize(QSize(ui::default_icon_size(ui::IconKind::Download), ui::default_icon_size(ui::IconKind::Download)));
    download_->setFlat(true);
    connect(download_, &QPushButton::clicked, this, [this] { state_.download_item(); });
    layout->addWidget(download_, 0, Qt::AlignHCenter);

    progress_text_ = new QLabel(this);
    progress_text_->setAlignment(Qt::AlignCenter);
    layout->addWidget(progress_text_);
    percentage_ = new QLabel(this);
    percentage_->setAlignment(Qt::AlignCenter);
    percentage_->setWordWrap(true);
    percentage_->setMaximumWidth(PERCENTAGE_WRAP_PX);
    layout->addWidget(percentage_, 0, Qt::AlignHCenter);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    layout->addWidget(bar_);

    stop_ = new QPushButton(this);
    connect(stop_, &QPushButton::clicked, this, [this] { state_.stop_download(); });
    layout->addWidget(stop_, 0, Qt::AlignHCenter);
    refresh_ = new QPushButton(QLatin1String(REFRESH_LIST_TEXT), this);
    connect(refresh_, &QPushButton::clicked, this, [this] { state_.online_data_refresh(true, false, true); });
    layout->addWidget(refresh_, 0, Qt::AlignHCenter);
    manual_ = new QPushButton(QLatin1String(TRY_MANUAL_DOWNLOAD_TEXT), this);
    connect(manual_, &QPushButton::clicked, this, [this] { state_.menu_manual_downloads(); });
    layout->addWidget(manual_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // one column of one width, also while the stop button shows no text
    stop_->setText(QLatin1String(STOP_DOWNLOAD_TEXT));
    // The widest is measured with the stop text set, and all three buttons get that minimum, so
    // the column keeps one width when render later empties the stop button's text.
    const int widest = std::max({stop_->sizeHint().width(), refresh_->sizeHint().width(), manual_->sizeHint().width()});
    for (QPushButton* b : {stop_, refresh_, manual_}) b->setMinimumWidth(widest);

    // Every change in the state repaints the whole tab; the tab keeps no state of its own beyond
    // its widgets.
    connect(&state_, &OnlineState::changed, this, &DownloadCenterTab::render);
    // Passes the state's signal on as the tab's own, so the settings window can disable its first
    // two tabs while a download runs.
    connect(&state_, &OnlineState::download_running_changed, this, &DownloadCenterTab::download_running_changed);

    // the settings window has just opened
    state_.reset_download_progress();
    // Render runs before the check so the tab first shows the reset progress;
    // `online_data_refresh()` with its defaults starts a background check and returns at once.
    render();
    state_.online_data_refresh();
}

DownloadCenterTab::~DownloadCenterTab() { --state_.tabs_alive_; }

void DownloadCenterTab::stop_download() { state_.stop_download(); }

// Copies every part of the state onto the widgets. `rendering_` is held for the whole pass so the
// signals the widgets emit along the way do not go back to the state.
void DownloadCenterTab::render() {
    rendering_ = true;
    for (ModelArch a : {ModelArch::Tarn, ModelArch::Mdx, ModelArch::Demucs}) {
        const int i = static_cast<int>(a);
        const OnlineState::ListView& v = state_.list(a);
        QStringList items = v.entries;
        ui::ComboBoxMenu* box = lists_[i];
        QStringList current;
        for (int k = 0; k < box->count(); ++k) current << box->itemText(k);
        // The list is rebuilt only when its entries differ: for example, a box holding "a", "b"
        // and state entries "a", "b" are left alone, and the selection is then set on the kept
        // items.
        if (current != items) {
            box->clear();
            box->addItems(items);
        }
        box->set_value(v.selection);
        box->setEnabled(v.enabled);
        const QString value = QString::fromUtf8(arch_value(a).data(), qsizetype(arch_value(a).size()));
        radios_[i]->setChecked(state_.selected_arch() == value);
    }
    download_->setEnabled(state_.download_button_enabled());
    progress_text_->setText(state_.progress_text());
    percentage_->setText(state_.percentage_text());
    bar_->setValue(state_.progress_value());
    const bool stop_on = state_.stop_button_enabled();
    stop_->setEnabled(stop_on);
    // A disabled stop button shows no text; its width still holds because of the minimum set in
    // the constructor.
    stop_->setText(stop_on ? QLatin1String(STOP_DOWNLOAD_TEXT) : QString());
    refresh_->setEnabled(state_.refresh_button_enabled());
    manual_->setEnabled(state_.manual_button_enabled());
    rendering_ = false;
}

}  // namespace snx::gui
