/*
 * Shows per-control tip windows in two forms: hover hints that stay until hidden, and message tips
 * that hide themselves on a timer. Every ToolTip sits in a shared list so hide_hints can close all
 * hover hints at once. help_hints attaches a HelpHint event filter that turns hover, click, key
 * and context-menu events into showtip and hidetip calls on its own ToolTip. EntryValidator
 * refuses edits that do not match its pattern as a whole, and invalid_tooltip connects each
 * refusal to a failure message tip. HelpHint and ToolTip are both children of the control, so they
 * are destroyed with it.
 */
#include "ui/tooltip.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QEvent>
#include <QLineEdit>
#include <QList>
#include <QMenu>
#include <algorithm>

#include "core/constants.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::ui {

namespace {

constexpr int TIP_MARGIN = 10;

// Every live tip object, for hiding all hover hints at once.
QList<ToolTip*>& live_tips() {
    // Constructors append and destructors remove, so the list holds only live objects.
    static QList<ToolTip*> tips;
    return tips;
}

// Top-left of the box of the insertion cursor for entries and editable drop-downs,
// else the control's own top-left, in screen coordinates.
QPoint anchor_point(QWidget* control) {
    // A non-editable combo box has no line edit, so it falls through to the control's own corner.
    // The cursor rectangle is in the edit's coordinates and is mapped to screen coordinates.
    QLineEdit* edit = qobject_cast<QLineEdit*>(control);
    if (!edit) {
        if (auto* combo = qobject_cast<QComboBox*>(control)) edit = combo->lineEdit();
    }
    if (edit) return edit->mapToGlobal(edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().topLeft());
    return control->mapToGlobal(QPoint(0, 0));
}

}  // namespace

// Parented to the control, so it is deleted with it. control_ is a QPointer, so showtip after the
// control is gone shows nothing.
ToolTip::ToolTip(QWidget* control) : QObject(control), control_(control) {
    hide_timer_.setSingleShot(true);
    connect(&hide_timer_, &QTimer::timeout, this, &ToolTip::hidetip);
    live_tips().append(this);
}

// It leaves the list first so that hide_hints never reaches an object being destroyed.
ToolTip::~ToolTip() {
    live_tips().removeOne(this);
    hidetip();
}

// Message tips never set hint_shown_, so they stay up.
void ToolTip::hide_hints() {
    for (ToolTip* t : live_tips())
        if (t->hint_shown_) t->hidetip();
}

void ToolTip::showtip(const QString& text, bool message_form, std::optional<bool> success) {
    hidetip();
    if (!control_) return;

    // A parentless tool window, deleted on close; tip_ is a QPointer and reads null once the
    // window is gone.
    auto* tip = new QLabel;
    tip->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    tip->setAttribute(Qt::WA_DeleteOnClose);
    tip->setAttribute(Qt::WA_ShowWithoutActivating);
    tip->setObjectName(message_form ? QStringLiteral("message-tip") : QStringLiteral("hint-tip"));
    tip->setText(text);
    // Plain text, so any markup in the help text shows literally.
    tip->setTextFormat(Qt::PlainText);
    tip->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    const char* bg = colours::TIP_BG;
    // With no outcome given, the message is red. showtip(t, true) is red for 2000 ms, showtip(t,
    // true, true) is green for 3000 ms, and showtip(t, true, false) is red for 3000 ms.
    if (message_form) bg = success.value_or(false) ? colours::TIP_SUCCESS_BG : colours::TIP_FAILURE_BG;
    tip->setFont(main_font(message_form ? FontSize::S3 : FontSize::S2));
    tip->setStyleSheet(QStringLiteral("QLabel { color: white; background-color: %1;"
                                      " border: 1px solid #000000; padding: %2px; }")
                           .arg(QLatin1String(bg))
                           .arg(message_form ? 0 : TIP_MARGIN));

    if (message_form) {
        tip->adjustSize();
    } else {
        // natural width up to the wrap width, lines wrapped beyond it
        const QFontMetrics fm(tip->font());
        int natural = 0;
        for (const QString& line : text.split(QLatin1Char('\n')))
            natural = std::max(natural, fm.horizontalAdvance(line));
        // a few pixels of slack so that rounding never wraps a line that fits
        const int content = std::min(natural + 4, HINT_WRAP);
        tip->setWordWrap(true);
        const int w = content + 2 * TIP_MARGIN + 2;
        // The rectangle is about a million pixels high, so the wrapped text is never cut short
        // while it is measured.
        const int h = fm.boundingRect(QRect(0, 0, content, 1 << 20),
                                      Qt::AlignLeft | Qt::TextWordWrap, text)
                          .height() +
                      2 * TIP_MARGIN + 2;
        tip->setFixedSize(w, h);
    }

    QPoint pos;
    if (message_form) {
        const QPoint g = control_->mapToGlobal(QPoint(0, 0));
        // Centred on the control's bottom edge; a tip wider than the control extends past it on
        // both sides.
        pos = QPoint(g.x() + control_->width() / 2 - tip->width() / 2, g.y() + control_->height());
    } else {
        pos = anchor_point(control_) + QPoint(HINT_OFFSET, HINT_OFFSET);
    }
    tip->move(pos);
    tip->show();
    tip_ = tip;
    // Only the hint form is marked, which is how hide_hints tells the two forms apart.
    hint_shown_ = !message_form;

    if (message_form) hide_timer_.start(success.has_value() ? SUCCESS_FLAG_MS : NO_FLAG_MS);
}

// tip_ is cleared before close because close deletes the window; a re-entered hidetip then finds
// nothing to close.
void ToolTip::hidetip() {
    hide_timer_.stop();
    hint_shown_ = false;
    if (tip_) {
        QLabel* tip = tip_;
        tip_ = nullptr;
        tip->close();
    }
}

namespace {

class HelpHint : public QObject {
public:
    HelpHint(QWidget* control, QString text, std::function<bool()> on,
             std::function<void(const QPoint&)> main_menu)
        : QObject(control),
          tip_(new ToolTip(control)),
          text_(std::move(text)),
          on_(std::move(on)),
          main_menu_(std::move(main_menu)) {
        delay_.setSingleShot(true);
        delay_.setInterval(HINT_DELAY_MS);
        // The conditions are checked again when the timer fires, because during the delay the
        // pointer may have left, the switch may have been turned off, or a list may have opened.
        connect(&delay_, &QTimer::timeout, this, [this] {
            // never over an open list or menu
            if (hovering_ && on_ && on_() && !QApplication::activePopupWidget()) tip_->showtip(text_);
        });
        control->installEventFilter(this);
    }
    ToolTip* tip() const { return tip_; }

protected:
    // It returns false except when it has opened a menu, so the control still gets all other
    // events.
    bool eventFilter(QObject* obj, QEvent* ev) override {
        auto* control = qobject_cast<QWidget*>(obj);
        switch (ev->type()) {
            case QEvent::Enter:
                hovering_ = true;
                // The switch is read on entry; when it is off, no timer starts.
                if (on_ && on_()) delay_.start();
                break;
            case QEvent::Leave:
            // Hide is handled like Leave, so a control that disappears leaves no hint behind.
            case QEvent::Hide:
                hovering_ = false;
                delay_.stop();
                tip_->hidetip();
                break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::Wheel:
                // the user acts on the control: the hint is in the way, also of the list a
                // click opens; it comes back only after the pointer leaves and returns
                delay_.stop();
                tip_->hidetip();
                break;
            case QEvent::ContextMenu: {
                delay_.stop();
                tip_->hidetip();
                // a control with a secondary-button action of its own keeps it
                if (control && control->contextMenuPolicy() == Qt::CustomContextMenu) break;
                const QPoint at = static_cast<QContextMenuEvent*>(ev)->globalPos();
                if (on_ && on_()) {
                    QMenu* menu = make_menu(control);
                    // The text is copied into the action so the action does not depend on this
                    // object.
                    const QString text = text_;
                    menu->addAction(qstr(COPY_HELP_HINT),
                                    [text] { QGuiApplication::clipboard()->setText(text); });
                    menu->popup(at);
                    // Consuming the event stops the control's default menu, such as a line edit's,
                    // from opening as well.
                    return true;
                }
                if (main_menu_) {
                    main_menu_(at);
                    return true;
                }
                break;
            }
            default:
                break;
        }
        return false;
    }

private:
    ToolTip* tip_;
    QTimer delay_;
    bool hovering_ = false;
    QString text_;
    std::function<bool()> on_;
    std::function<void(const QPoint&)> main_menu_;
};

}  // namespace

// The HelpHint itself is owned by the control and is not returned; callers get its ToolTip, for
// example to show messages on the same control.
ToolTip* help_hints(QWidget* control, const QString& text, std::function<bool()> hints_on,
                    std::function<void(const QPoint&)> main_menu) {
    auto* h = new HelpHint(control, text, std::move(hints_on), std::move(main_menu));
    return h->tip();
}

// The anchored copy keeps the pattern's options and must match the whole text. With the default
// pattern, "abc" passes and a 26-character text fails.
EntryValidator::EntryValidator(const QRegularExpression& pattern, QObject* parent)
    : QValidator(parent),
      pattern_(QRegularExpression::anchoredPattern(pattern.pattern()), pattern.patternOptions()) {}

QValidator::State EntryValidator::validate(QString& input, int& /*pos*/) const {
    // Empty input is always accepted so the field can be cleared. Nothing returns Intermediate, so
    // a refused keystroke is rejected at once: typing "!" under the default pattern gives Invalid
    // and emits refused.
    if (input.isEmpty() || pattern_.match(input).hasMatch()) return Acceptable;
    emit refused();
    return Invalid;
}

QRegularExpression default_entry_pattern() {
    // "Track 01-b" is accepted and "a_b" is refused.
    return QRegularExpression(QStringLiteral("[A-Za-z0-9 \\-]{0,25}"));
}

std::function<void()> invalid_tooltip(QLineEdit* entry, const QRegularExpression& pattern) {
    auto* tip = new ToolTip(entry);
    auto* validator = new EntryValidator(pattern, entry);
    entry->setValidator(validator);
    // The guard makes the returned operation do nothing once the entry, and so the tip, is
    // deleted. Using tip as the connection context drops the connection at the same time.
    QPointer<ToolTip> guard(tip);
    auto show = [guard] {
        if (guard) guard->showtip(qstr(INVALID_INPUT_TIP), true);
    };
    QObject::connect(validator, &EntryValidator::refused, tip, show);
    return show;
}

}  // namespace snx::ui
