/*
 * Base dialog for the secondary windows opened over the main window. It has a fixed size from its
 * layout, the theme's background colour, and optionally application-modal pop-up behaviour. Every
 * way of closing (buttons, the window's close control, Escape, reject) leads to close_window. That
 * method runs once, emits closed, hides the window, ends a modal exec and schedules deletion.
 * Placement starts with prepare_placement, which registers frames for the click filter and fixes
 * the size; menu_placement then shows the window, while run_modal executes it. refit re-sizes
 * after content changes, and resizeEvent re-centres when the window system applies the size later.
 */
#include "gui/child_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>

#include "core/startup.h"
#include "gui/main_window.h"
#include "ui/theme.h"

namespace snx::gui {

using ui::FontSize;

ChildWindow::ChildWindow(MainWindow& main, ChildWindowOptions options)
    : QDialog(options.parent ? options.parent : &main), main_(main), options_(std::move(options)) {
    setAttribute(Qt::WA_DeleteOnClose, false);  // the close operation deletes it
    setWindowTitle(options_.title);
    setWindowIcon(main.windowIcon());
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(QLatin1String(ui::colours::BACKGROUND)));
    setPalette(p);
    // not resizable: the layout decides the size
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    if (options_.pop_up) {
        setModal(true);
        setWindowModality(Qt::ApplicationModal);
        if (platform().os == OsKind::Linux) setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
}

ChildWindow::~ChildWindow() = default;

// Null frames are skipped. Only widgets that exist now get the event filter, so controls added
// later are not filtered. Outside macOS the main window registers this window as a follower; on
// macOS it only centres it once.
void ChildWindow::prepare_placement(const std::vector<QWidget*>& frames) {
    for (QWidget* f : frames) {
        if (!f) continue;
        frames_.emplace_back(f);
        for (QWidget* w : f->findChildren<QWidget*>()) w->installEventFilter(this);
    }
    adjustSize();
    // The fixed size is the larger of the size hint and the minimum hint in each dimension.
    setFixedSize(sizeHint().expandedTo(minimumSizeHint()));
    if (platform().os != OsKind::MacOS) main_.add_follower(this);
    else main_.centre_over(this);
}

void ChildWindow::menu_placement(const std::vector<QWidget*>& frames) {
    prepare_placement(frames);
    show();
    // the frame size is known once shown: centre again on it
    main_.centre_over(this);
}

int ChildWindow::run_modal(const std::vector<QWidget*>& frames) {
    // Modality is set before placement and exec. Because close_window calls done(Rejected),
    // closing through it makes exec return Rejected.
    setModal(true);
    setWindowModality(Qt::ApplicationModal);
    prepare_placement(frames);
    main_.centre_over(this);
    return exec();
}

void ChildWindow::refit() {
    // The old fixed size is lifted first, otherwise it would clamp adjustSize to the previous
    // dimensions.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // layouts built just now (a filled tab) tell their sizes first
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (layout()) {
        layout()->invalidate();
        layout()->activate();
    }
    adjustSize();
    const QSize size = sizeHint().expandedTo(minimumSizeHint());
    // a shown window takes its new size when the window system confirms it: it is centred
    // again then (resizeEvent), and at once where the size applies at once
    recentre_on_resize_ = size != this->size();
    setFixedSize(size);
    main_.centre_over(this, size);
}

void ChildWindow::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    if (!recentre_on_resize_) return;
    recentre_on_resize_ = false;
    // after the window system's own handling of this geometry change, which would
    // otherwise put back the old position
    QTimer::singleShot(0, this, [this] { main_.centre_over(this); });
}

void ChildWindow::close_window() {
    // closing_ turns every later call into a no-op, so on_close and closed run only once even when
    // several close routes fire.
    if (closing_) return;
    closing_ = true;
    on_close();
    emit closed();
    hide();
    if (isModal()) done(QDialog::Rejected);
    deleteLater();
}

void ChildWindow::closeEvent(QCloseEvent* e) {
    // the window's close control runs the close operation
    e->ignore();
    close_window();
}

void ChildWindow::reject() {
    // Escape and QDialog::reject also go through the close operation
    close_window();
}

void ChildWindow::contextMenuEvent(QContextMenuEvent* e) {
    // Without either entry, the event gets the dialog's default handling.
    if (!options_.exit_entry && !options_.help_hints_entry) {
        QDialog::contextMenuEvent(e);
        return;
    }
    QMenu menu(this);
    if (options_.help_hints_entry) {
        const bool on = main_.settings().flag("help_hints_var");
        QAction* hints = menu.addAction(QString::fromLatin1(on ? DISABLE_HELP_HINTS_TEXT : ENABLE_HELP_HINTS_TEXT));
        // on is captured when the menu is built, so choosing the entry stores its opposite.
        connect(hints, &QAction::triggered, this, [this, on] { main_.settings().set("help_hints_var", !on); });
    }
    if (options_.exit_entry) {
        QAction* exit = menu.addAction(QString::fromLatin1(EXIT_WINDOW_TEXT));
        connect(exit, &QAction::triggered, this, [this] { close_window(); });
    }
    menu.exec(e->globalPos());
}

bool ChildWindow::eventFilter(QObject* obj, QEvent* ev) {
    // On a left press inside a registered frame, every other editable combo in that frame loses
    // its text selection. The clicked widget takes focus if it accepts focus. The event is always
    // passed on, so the click still reaches the widget.
    if (ev->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton) {
        auto* w = qobject_cast<QWidget*>(obj);
        if (w) {
            for (const auto& f : frames_) {
                if (!f || !f->isAncestorOf(w)) continue;
                for (QComboBox* box : f->findChildren<QComboBox*>())
                    if (box->isEditable() && box->lineEdit() && box->lineEdit() != w) box->lineEdit()->deselect();
                if (w->focusPolicy() != Qt::NoFocus) w->setFocus(Qt::MouseFocusReason);
            }
        }
    }
    return QDialog::eventFilter(obj, ev);
}

QWidget* ChildWindow::make_title(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = ui::sec_font(FontSize::S5);
    f.setUnderline(true);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ui::colours::ACCENT)));
    l->setAlignment(Qt::AlignCenter);
    // 35 characters wide
    l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 35);
    return l;
}

QWidget* ChildWindow::make_caption(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(ui::main_font(FontSize::S2));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ui::colours::ACCENT)));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace snx::gui
