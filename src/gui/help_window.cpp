/*
 * Builds the information guide as four tabs and keeps its bulletin tab in step with the online
 * check. Credits shows the credits image, or a drawn banner, above the credits text; Resources
 * shows each resource as a link with its description; the licence tab shows license_text for this
 * build's version, patch and platform. The bulletin tab starts with the given text or the online
 * state's bulletin and is rewritten whenever the online state's bulletin differs from what is
 * shown. The window's own right-click menu serves every tab, because the text boxes offer none of
 * their own.
 */
#include "gui/help_window.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/base_folders.h"
#include "core/version.h"
#include "gui/download_center.h"
#include "gui/main_window.h"
#include "gui/settings_texts.h"
#include "gui/settings_window.h"
#include "gui/window_coordinator.h"
#include "ui/icons.h"
#include "ui/links.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;
using ui::qstr;

namespace {

// Replaces only the first "{}" in fmt with value. fmt must hold "{}": otherwise find gives npos
// and std::string::replace throws std::out_of_range.
std::string with_value(std::string_view fmt, const std::string& value) {
    std::string s(fmt);
    return s.replace(s.find("{}"), 2, value);
}

QVBoxLayout* stack(QWidget* w) {
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(20, 20, 20, 20);
    l->setSpacing(8);
    return l;
}

QLabel* heading(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = ui::main_font(FontSize::S4);
    f.setBold(true);
    l->setFont(f);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// Read-only text in the guide's style: main font size 4, white on black, 72 characters wide,
// word-wrapped, with a vertical scroll bar.
QTextEdit* guide_text(QWidget* parent) {
    auto* t = new QTextEdit(parent);
    t->setReadOnly(true);
    t->setFont(ui::main_font(FontSize::S4));
    t->setLineWrapMode(QTextEdit::WidgetWidth);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    t->setStyleSheet(QStringLiteral("QTextEdit { background: black; color: white; }"));
    // Wide enough for 72 '0' characters plus 30 pixels of allowance, whatever the widget's own
    // width would be.
    t->setFixedWidth(t->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 72 + 30);
    t->setMinimumHeight(300);
    // a right-click anywhere opens the window's menu
    t->setContextMenuPolicy(Qt::NoContextMenu);
    return t;
}

}  // namespace

// The text is the formatted version line and patch line, a blank line, the platform note one line
// at a time (the Windows note, the macOS note, or the Linux note for any other kind), a blank
// line, then the licence.
std::string license_text(const std::string& version, const std::string& patch, OsKind os) {
    std::string out = with_value(texts::CURRENT_VERSION_FMT, version) + "\n" +
                      with_value(texts::CURRENT_PATCH_FMT, patch) + "\n\n";
    const auto& note = os == OsKind::Windows ? texts::PLATFORM_NOTE_WINDOWS
                       : os == OsKind::MacOS ? texts::PLATFORM_NOTE_MAC
                                             : texts::PLATFORM_NOTE_LINUX;
    for (auto line : note) out += std::string(line) + "\n";
    out += "\n" + std::string(texts::LICENSE_TEXT);
    return out;
}

HelpWindow::HelpWindow(MainWindow& main, WindowCoordinator& windows, const QString& bulletin)
    : ChildWindow(main, {qstr(texts::INFORMATION_GUIDE), false, false, true}), windows_(windows) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setFont(ui::main_font(FontSize::S2));
    outer->addWidget(tabs_);

    // Credits
    auto* credits = new QWidget;
    QVBoxLayout* cl = stack(credits);
    auto* image = new QLabel(credits);
    // The configured credits height sets the image's height; the fallback banner is drawn four
    // times as wide as it is high.
    const int h = main.sizes().credits;
    const QString file = QString::fromStdString(resource_file(main.base(), "gui_data/img/credits.png").string());
    // A file that exists but cannot be read also gives a null pixmap, so both a missing and a
    // broken image fall back to the banner.
    QPixmap pm = QFile::exists(file) ? QPixmap(file) : QPixmap();
    if (pm.isNull()) pm = ui::draw_banner(h * 4, h);
    image->setPixmap(pm.scaledToHeight(h, Qt::SmoothTransformation));
    image->setAlignment(Qt::AlignCenter);
    cl->addWidget(image);
    auto* credits_text = new QLabel(qstr(texts::CREDITS_TEXT), credits);
    credits_text->setWordWrap(true);
    credits_text->setFont(ui::main_font(FontSize::S3));
    credits_text->setAlignment(Qt::AlignCenter);
    credits_text->setMaximumWidth(600);
    cl->addWidget(credits_text, 0, Qt::AlignHCenter);
    cl->addStretch();
    tabs_->addTab(credits, qstr(texts::CREDITS_TAB));

    // Resources
    auto* resources = new QWidget;
    QVBoxLayout* rl = stack(resources);
    for (const auto& r : texts::RESOURCES) {
        // Each resource becomes an underlined link in the accent colour; only the title is
        // HTML-escaped, the address is inserted as it stands.
        auto* link = new QLabel(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration: underline;\">%3</a>")
                                    .arg(qstr(r.address), QLatin1String(ui::colours::ACCENT), qstr(r.title).toHtmlEscaped()),
                                resources);
        link->setFont(ui::main_font(FontSize::S4));
        link->setTextFormat(Qt::RichText);
        link->setCursor(Qt::PointingHandCursor);
        link->setAlignment(Qt::AlignCenter);
        // Activating a link opens its address through the shared opener; the label does not open
        // links itself.
        connect(link, &QLabel::linkActivated, this, [](const QString& url) { ui::open_link(url); });
        rl->addWidget(link);
        auto* about = new QLabel(qstr(r.description), resources);
        about->setFont(ui::main_font(FontSize::S2));
        about->setAlignment(Qt::AlignCenter);
        rl->addWidget(about);
    }
    rl->addStretch();
    tabs_->addTab(resources, qstr(texts::RESOURCES_TAB));

    // Licence and version
    auto* license = new QWidget;
    QVBoxLayout* ll = stack(license);
    ll->addWidget(heading(qstr(texts::LICENSE_HEADING), license));
    license_ = guide_text(license);
    // A patch known to the platform wins over the built-in PATCH, which is used only when the
    // platform's is empty.
    const std::string patch = platform().current_patch.empty() ? std::string(PATCH) : platform().current_patch;
    license_->setPlainText(QString::fromStdString(license_text(VERSION, patch, platform().os)));
    ll->addWidget(license_, 0, Qt::AlignHCenter);
    // "&" would mark a shortcut in a tab's text
    tabs_->addTab(license, qstr(texts::LICENSE_TAB).replace(QLatin1Char('&'), QStringLiteral("&&")));

    // Bulletin
    auto* info = new QWidget;
    QVBoxLayout* il = stack(info);
    il->addWidget(heading(qstr(texts::ADDITIONAL_INFO_HEADING), info));
    bulletin_ = guide_text(info);
    il->addWidget(bulletin_, 0, Qt::AlignHCenter);
    tabs_->addTab(info, qstr(texts::ADDITIONAL_INFO_TAB));
    // the bulletin of the online check, as it arrives
    OnlineState& online = OnlineState::of(main);
    // A non-empty bulletin argument wins at first; any later change of the online state's bulletin
    // still replaces it.
    set_bulletin(bulletin.isEmpty() ? online.bulletin() : bulletin);
    connect(&online, &OnlineState::changed, this, [this, &online] {
        // Rewriting only on a difference leaves the text box, its scroll position and its links
        // alone when the online state changes something else.
        if (bulletin_->toPlainText() != online.bulletin()) set_bulletin(online.bulletin());
    });

    // Each tab page fills its background with its palette's colour instead of leaving it
    // unpainted.
    for (int i = 0; i < tabs_->count(); ++i) tabs_->widget(i)->setAutoFillBackground(true);
    menu_placement();
}

void HelpWindow::set_bulletin(const QString& text) {
    // A blank or whitespace-only bulletin shows the "information unavailable" text; any other text
    // is shown untrimmed, and auto_hyperlink then runs over whatever was set.
    bulletin_->setPlainText(text.trimmed().isEmpty() ? qstr(texts::INFORMATION_UNAVAILABLE) : text);
    ui::auto_hyperlink(bulletin_);
}

void HelpWindow::return_to_settings() {
    // The coordinator is copied out before close_window, so reopening the settings menu does not
    // go through this window's member.
    WindowCoordinator& w = windows_;
    close_window();
    check_is_menu_settings_open(w);
}

void HelpWindow::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    menu.addAction(qstr(texts::RETURN_TO_SETTINGS_MENU), this, [this] { return_to_settings(); });
    menu.addAction(QString::fromLatin1(EXIT_WINDOW_TEXT), this, [this] { close_window(); });
    // exec blocks until the menu closes, so the stack-held menu outlives the action it runs.
    menu.exec(e->globalPos());
}

}  // namespace snx::gui
