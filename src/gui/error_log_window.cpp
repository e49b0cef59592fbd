/*
 * Builds the error log window: a fixed-size red-on-black text box filled once from the error log,
 * a status label, and four buttons. "Copy All Text" puts the box's current text, trailing line
 * breaks removed, on the clipboard and shows "Copied!". "Report Issue" opens the address stored in
 * settings through the replaceable open_link. "Back to Main Menu" closes this window and then asks
 * the main window's services for the settings window. menu_error_log answers any pending open
 * request before it builds and places a new window.
 */
#include "gui/error_log_window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "gui/main_window.h"
#include "gui/window_coordinator.h"
#include "ui/context_menus.h"
#include "ui/links.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::gui {

using ui::FontSize;

namespace {

constexpr int TEXT_WIDTH_CHARS = 110;
constexpr int TEXT_HEIGHT_ROWS = 24;

// Each button's label doubles as its object name, so a button can be found by its text.
QPushButton* make_button(const char* text, QWidget* parent) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(text));
    b->setFont(ui::main_font(FontSize::S2));
    return b;
}

}  // namespace

// open_link starts out as the shared browser opener; only its replacement changes what "Report
// Issue" does.
ErrorLogWindow::ErrorLogWindow(MainWindow& main)
    : ChildWindow(main, {QString::fromLatin1(ERROR_LOG_TITLE), false, false, true, nullptr}),
      open_link([](const QString& address) { ui::open_link(address); }) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(15, 10, 15, 10);
    col->setSpacing(6);
    col->addWidget(make_title(QString::fromLatin1(ERROR_CONSOLE_CAPTION), this));

    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("error-log-text"));
    text_->setFont(ui::main_font(FontSize::S1));
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: #D37B7B; background-color: black; }"));
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // a snapshot: later reports do not reach an open window
    text_->setPlainText(QString::fromStdString(main.error_log().text()));
    const QFontMetrics fm(text_->font());
    // Room for 110 '0' characters plus the always-on scroll bar, both frames and 8 pixels, and for
    // 24 lines plus frames and 8 pixels. With a 7-pixel '0', a 15-pixel bar and 1-pixel frames the
    // width is 770 + 15 + 2 + 8 = 795.
    text_->setFixedSize(fm.horizontalAdvance(QLatin1Char('0')) * TEXT_WIDTH_CHARS +
                            text_->verticalScrollBar()->sizeHint().width() + 2 * text_->frameWidth() + 8,
                        fm.lineSpacing() * TEXT_HEIGHT_ROWS + 2 * text_->frameWidth() + 8);
    ui::install_text_box_menu(text_);
    col->addWidget(text_, 0, Qt::AlignHCenter);

    copied_ = new QLabel(this);
    copied_->setObjectName(QStringLiteral("copied"));
    copied_->setFont(ui::main_font(FontSize::S0));
    copied_->setStyleSheet(QStringLiteral("color: #f4f4f4;"));
    copied_->setAlignment(Qt::AlignCenter);
    // A fixed one-line height keeps the layout from jumping when "Copied!" appears.
    copied_->setFixedHeight(copied_->fontMetrics().height());
    col->addWidget(copied_);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* copy = make_button(COPY_ALL_TEXT, this);
    auto* report = make_button(REPORT_ISSUE_TEXT, this);
    auto* back = make_button(BACK_TO_MAIN_MENU_TEXT, this);
    auto* close = make_button(CLOSE_WINDOW_TEXT, this);
    for (QPushButton* b : {copy, report, back, close}) row->addWidget(b);
    row->addStretch(1);
    col->addLayout(row);
    connect(copy, &QPushButton::clicked, this, &ErrorLogWindow::copy_all_text);
    connect(report, &QPushButton::clicked, this, &ErrorLogWindow::report_issue);
    connect(back, &QPushButton::clicked, this, &ErrorLogWindow::back_to_main_menu);
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });
}

QString ErrorLogWindow::copy_text() const {
    QString text = text_->toPlainText();
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
    return text;
}

void ErrorLogWindow::copy_all_text() {
    QGuiApplication::clipboard()->setText(copy_text());
    copied_->setText(QString::fromLatin1(COPIED_TEXT));
}

void ErrorLogWindow::report_issue() {
    Settings& settings = main_window().settings();
    // No key in settings, an empty address or no open_link: the button does nothing.
    if (!settings.contains(ISSUE_REPORT_ADDRESS_KEY)) return;
    const QString address = QString::fromStdString(settings.text(ISSUE_REPORT_ADDRESS_KEY));
    if (!address.isEmpty() && open_link) open_link(address);
}

void ErrorLogWindow::back_to_main_menu() {
    // The main window is taken before close_window, so nothing of this window is needed to open
    // the settings window afterwards.
    MainWindow& main = main_window();
    close_window();
    if (main.services().open_settings_window) main.services().open_settings_window();
}

QString ErrorLogWindow::copied_label() const { return copied_->text(); }

ChildWindow* menu_error_log(MainWindow& main, WindowCoordinator&) {
    // the request that led here (if any) is answered
    main.error_log().take_open_request();
    auto* w = new ErrorLogWindow(main);
    w->menu_placement();
    return w;
}

}  // namespace snx::gui
