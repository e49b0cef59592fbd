/*
 * Builds a two-column window that shows the shared widgets side by side. The left column is an
 * options region whose secondary click pops the main context menu; it holds captions, a model
 * menu, an editable segment menu, a save row with tips, a bulletin, an icon strip and font
 * samples. The right column holds a console, a batch file list and an error log filled from one
 * thrown error. Three writer threads started at the end of the constructor write to the console
 * until the destructor stops and joins them, and show_overlays clicks buttons and sends events so
 * that the tips and the menu are all on screen together.
 */
#include "app/gallery.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QListWidget>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "core/constants.h"
#include "ui/combo_box.h"
#include "ui/console.h"
#include "ui/context_menus.h"
#include "ui/icons.h"
#include "ui/links.h"
#include "ui/listbox_batch_frame.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets_util.h"

namespace snx::app {

using namespace snx::ui;

namespace {

// A centred, underlined heading in the secondary font and the accent colour; the label is parented
// to `parent`, so Qt deletes it with that widget.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = sec_font(FontSize::S5);
    f.setUnderline(true);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colours::ACCENT)));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// A smaller heading in the main font and the accent colour, left at the layout's default
// alignment, used under each caption.
QLabel* sub_caption(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(main_font(FontSize::S2));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colours::ACCENT)));
    return l;
}

// The options region: its secondary-button click opens the main context menu.
class OptionsRegion : public QWidget {
public:
    // The callback receives the global position of the click and decides what to pop up there; the
    // region itself holds no menu.
    OptionsRegion(QWidget* parent, std::function<void(const QPoint&)> menu)
        : QWidget(parent), menu_(std::move(menu)) {}

protected:
    // The event's own position is ignored; only the global one is passed on, which is what popup()
    // expects.
    void contextMenuEvent(QContextMenuEvent* e) override { menu_(e->globalPos()); }

private:
    std::function<void(const QPoint&)> menu_;
};

}  // namespace

GalleryWindow::GalleryWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Sonaris widget gallery"));
    setAutoFillBackground(true);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(20, 16, 20, 16);
    grid->setHorizontalSpacing(24);

    // ---- left: options region --------------------------------------------------------
    MainMenuState menu_state;
    // The state is captured by value into a mutable lambda, so each popup reuses this one copy;
    // the fields set here stay fixed while the two fields set inside the lambda are refreshed on
    // every click because they change after construction.
    menu_state.process_method = qstr(MDX_ARCH_TYPE);
    menu_state.mdx_is_secondary_model_activate = true;
    menu_state.saved_settings = {QStringLiteral("Vocal_Focus"), QStringLiteral("Fast_Preview")};
    options_ = new OptionsRegion(this, [this, menu_state](const QPoint& at) mutable {
        menu_state.error_log_empty = error_log_.empty();
        menu_state.help_hints_on = hints_on_;
        MainMenuActions acts;
        // Flipping hints_on_ is enough to switch hints off or on: the help_hints predicate on the
        // model menu reads the flag each time instead of being reconnected.
        acts.toggle_help_hints = [this] { hints_on_ = !hints_on_; };
        main_context_menu(this, menu_state, acts)->popup(at);
    });
    auto* left = new QVBoxLayout(options_);
    left->setContentsMargins(0, 0, 0, 0);
    auto* banner = new QLabel(options_);
    banner->setPixmap(draw_banner(520, 72));
    left->addWidget(banner);
    left->addWidget(caption(QStringLiteral("Shared Widgets"), options_));

    left->addWidget(sub_caption(QStringLiteral("Choose Model"), options_));
    // The first entry is the CHOOSE_MODEL placeholder and models[1] is the initial choice; the
    // long third name tests how the pop-up list widens for text that would not fit.
    const QStringList models = {qstr(CHOOSE_MODEL), QStringLiteral("Vocal Lead v2"),
                                QStringLiteral("Instrumental Wide Band 4 Full Mix Extended"),
                                QStringLiteral("Drum Isolation Lite")};
    model_menu_ = new ComboBoxMenu(options_, models, models[1], QStringLiteral("model_menu"), 185,
                                   false, {}, 18);
    left->addWidget(model_menu_);
    help_hints(model_menu_, QStringLiteral("Select the model that separates the stems. Longer names "
                                           "widen the pop-up list so that they can be read in full."),
               [this] { return hints_on_; });

    left->addWidget(sub_caption(QStringLiteral("Segment Size"), options_));
    // The pattern admits only all-digit strings or the word Default, so an entry such as "12a"
    // does not match; "Default" is both the initial text and the first listed choice.
    segment_menu_ = new ComboBoxEditableMenu(
        options_, QRegularExpression(QStringLiteral("[0-9]+|Default")), QStringLiteral("Default"),
        {QStringLiteral("Default"), QStringLiteral("32"), QStringLiteral("64"),
         QStringLiteral("128"), QStringLiteral("256"), QStringLiteral("512")},
        QStringLiteral("not a number"), 18);
    left->addWidget(segment_menu_);

    left->addWidget(sub_caption(QStringLiteral("Save Current Settings"), options_));
    auto* row = new QHBoxLayout;
    name_entry_ = new QLineEdit(options_);
    name_entry_->setPlaceholderText(QStringLiteral("Name (letters, digits, -)"));
    name_entry_->setFont(main_font(FontSize::F2));
    // invalid_tooltip returns a callable that shows the failure tip on the name entry; it is
    // copied into the click handler below.
    const auto show_invalid = invalid_tooltip(name_entry_);
    install_text_box_menu(name_entry_);
    save_button_ = new QPushButton(QStringLiteral("Save"), options_);
    auto* save_tip = new ToolTip(save_button_);
    // Save only checks for emptiness after trimming: a name of spaces shows the failure tip, any
    // other text shows the " Saved! " tip, and nothing is stored anywhere.
    connect(save_button_, &QPushButton::clicked, this, [this, show_invalid, save_tip] {
        if (name_entry_->text().trimmed().isEmpty()) {
            show_invalid();
        } else {
            save_tip->showtip(QStringLiteral(" Saved! "), true, true);
        }
    });
    // Stretch 1 gives the entry all spare width while the button keeps its natural size.
    row->addWidget(name_entry_, 1);
    row->addWidget(save_button_);
    left->addLayout(row);

    left->addWidget(sub_caption(QStringLiteral("Bulletin"), options_));
    auto* bulletin = new QTextEdit(options_);
    bulletin->setReadOnly(true);
    bulletin->setFont(main_font(FontSize::S2));
    bulletin->setPlainText(QStringLiteral(
        "• New models are listed at https://models.sonaris.example/catalogue\n"
        "• Report problems at https://sonaris.example/issues?tag=gui&os=linux (include the "
        "error log)\n• Plain text stays plain."));
    bulletin->setFixedHeight(86);
    auto_hyperlink(bulletin);
    left->addWidget(bulletin);

    left->addWidget(sub_caption(QStringLiteral("Icons"), options_));
    auto* icons = new QHBoxLayout;
    // Each icon is drawn at its own default size into a label; the stretch after the loop keeps
    // them packed to the left.
    for (IconKind k : {IconKind::Folder, IconKind::Stop, IconKind::Help, IconKind::Download,
                       IconKind::Up, IconKind::Down, IconKind::Left, IconKind::Right,
                       IconKind::Clear, IconKind::Copy}) {
        auto* l = new QLabel(options_);
        l->setPixmap(draw_icon(k, default_icon_size(k)));
        icons->addWidget(l);
    }
    icons->addStretch(1);
    left->addLayout(icons);

    auto* fonts = new QLabel(options_);
    // %1 appears twice, so the main family both styles its span and is printed; the second span is
    // styled with Century Gothic by name while printing the registered secondary family as %2.
    fonts->setText(QStringLiteral("<span style='font-family:\"%1\"; font-size:11pt'>%1 — main font</span>"
                                  "<br><span style='font-family:\"Century Gothic\"; font-size:11pt'>"
                                  "Century Gothic (%2) — secondary font</span>")
                       .arg(font_families().main, font_families().secondary));
    left->addWidget(fonts);
    left->addStretch(1);
    grid->addWidget(options_, 0, 0);

    // ---- right: console, file list, error log ----------------------------------------
    auto* right = new QVBoxLayout;
    right->addWidget(caption(QStringLiteral("Console"), this));
    console_ = new ThreadSafeConsole(this);
    console_->setMinimumHeight(170);
    right->addWidget(console_);

    // The file list's selection callback does nothing here; song.wav is listed twice to show how a
    // duplicate path is displayed, and row 1 is selected.
    files_ = new ListboxBatchFrame(this, QStringLiteral("Input Files"), [](const QString&) {},
                                   make_icon(IconKind::Right));
    files_->update_displayed_index(QStringList{QStringLiteral("/home/ana/Music/intro.flac"),
                                               QStringLiteral("/home/ana/Music/song.wav"),
                                               QStringLiteral("/home/ana/Music/song.wav"),
                                               QStringLiteral("/home/ana/Demos/take 3.mp3")});
    files_->select_row(1);
    files_->list()->setFixedHeight(110);
    right->addWidget(files_);

    right->addWidget(sub_caption(QStringLiteral("Error Log"), this));
    auto* log_view = new QPlainTextEdit(this);
    log_view->setFont(main_font(FontSize::S1));
    install_text_box_menu(log_view);
    // The error is thrown inside with_context and caught here, so the log holds one real report
    // before its text is copied into the view; the view is not refreshed later, so later reports
    // would not appear in it.
    try {
        with_context("writing stems of 1_song.wav", [] {
            throw AudioWriteError("cannot write /home/ana/Out/1_song_(Vocals).wav: disk full");
        });
    } catch (const std::exception& e) {
        error_log_.report(MDX_ARCH_TYPE, e);
    }
    log_view->setPlainText(QString::fromStdString(error_log_.text()));
    log_view->setMinimumHeight(150);
    right->addWidget(log_view, 1);
    grid->addLayout(right, 0, 1);
    // Equal stretch factors split any extra width evenly between the two columns.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    // The writers start last because their threads use console_, which must already exist.
    start_writers();
}

// stop_ is tested once per loop pass, so each thread finishes at most its current sleep and write
// before join returns. Joining in the body runs before QWidget's destructor deletes the child
// widgets, keeping console_ alive for the threads, and a joinable std::thread left in writers_
// would call std::terminate when destroyed.
GalleryWindow::~GalleryWindow() {
    stop_ = true;
    for (auto& t : writers_) t.join();
}

void GalleryWindow::start_writers() {
    console_->write(QStringLiteral("Writes from three worker threads:\n"));
    // Thread k sleeps 40 + 15k ms before each chunk: 40, 55 and 70 ms, so their four lines end at
    // about 160, 220 and 280 ms and interleave in the console.
    for (int k = 0; k < 3; ++k) {
        writers_.emplace_back([this, k] {
            for (int i = 1; i <= 4 && !stop_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40 + 15 * k));
                // This write runs on a worker thread, not the GUI thread.
                console_->write("Worker " + std::to_string(k + 1) + ": chunk " + std::to_string(i) +
                                "/4 ... Done!\n");
            }
        });
    }
}

void GalleryWindow::show_overlays() {
    // a hint over the model menu, a success tip under Save, a failure tip under the
    // segment menu and the main context menu
    auto* hint = model_menu_->findChild<ToolTip*>();
    if (hint) {
        hint->showtip(QStringLiteral("Select the model that separates the stems. Longer names widen "
                                     "the pop-up list so that they can be read in full."));
    }
    // The first click, with an empty entry, shows the failure tip; if the entry is still empty, a
    // name is filled in and a second click shows the success tip, so both appear.
    save_button_->click();
    if (name_entry_->text().isEmpty()) {
        name_entry_->setText(QStringLiteral("Vocal Focus"));
        save_button_->click();
    }
    segment_menu_->tooltip()->showtip(qstr(INVALID_INPUT_TIP), true);
    // A point 250 pixels left of the region's right edge and 190 above its bottom, in global
    // coordinates; the event carries it back in local form too, as a real mouse event would.
    const QPoint at = options_->mapToGlobal(QPoint(options_->width() - 250, options_->height() - 190));
    QContextMenuEvent ev(QContextMenuEvent::Mouse, options_->mapFromGlobal(at), at);
    // sendEvent delivers synchronously to OptionsRegion::contextMenuEvent, which pops the main
    // menu at the given global point.
    QCoreApplication::sendEvent(options_, &ev);
}

}  // namespace snx::app
