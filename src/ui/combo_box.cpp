/*
 * Implements two Qt drop-downs and their shared row sizing. ComboBoxMenu is a fixed list whose
 * pop-up can be widened for long options, and it passes user picks to one installed handler.
 * ComboBoxEditableMenu adds a typed line that stays read-only until its "User Input" entry is
 * chosen. It keeps a stored value that changes only to text fully matching its pattern, or else to
 * the fallback. Both paint their own flat arrow after the stock paint and ignore the mouse wheel.
 */
#include "ui/combo_box.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionMenuItem>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <algorithm>

#include "core/constants.h"
#include "ui/tooltip.h"
#include "ui/widgets_util.h"

namespace snx::ui {

namespace {

// The style sheet leaves the arrow area flat and empty; the arrow is a small flat
// triangle, dimmed with the rest of a disabled box.
void paint_flat_arrow(QComboBox* box) {
    QPainter p(box);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(box->isEnabled() ? 0xa0a0a4 : 0x4a4a4e));
    const QRectF r = box->rect();
    // The triangle is 8 px wide and 5 px high, centred 9.5 px in from the right edge and half a
    // pixel below the vertical middle.
    const double cx = r.right() - 9.5, cy = r.center().y() + 0.5;
    QPainterPath tri;
    tri.moveTo(cx - 4.0, cy - 2.5);
    tri.lineTo(cx + 4.0, cy - 2.5);
    tri.lineTo(cx, cy + 2.5);
    tri.closeSubpath();
    p.drawPath(tri);
}

}  // namespace

void ComboBoxMenu::paintEvent(QPaintEvent* e) {
    // The stock paint runs first, so the arrow is drawn on top of it.
    QComboBox::paintEvent(e);
    paint_flat_arrow(this);
}

void ComboBoxEditableMenu::paintEvent(QPaintEvent* e) {
    QComboBox::paintEvent(e);
    paint_flat_arrow(this);
}

namespace {

void set_width_chars(QComboBox* box, int chars) {
    // Zero or less keeps the style's own width. Example: a '0' 8 px wide and chars = 10 give 8 *
    // 10 + 30 = 110 px.
    if (chars <= 0) return;
    const QFontMetrics fm(box->font());
    box->setMinimumWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 30);
}

// Rows of an editable box's list as high as the rows of the read-only boxes' lists: the
// style lays those out as menu items, the editable list as plain view rows, which are much
// lower.
class MenuRowDelegate : public QStyledItemDelegate {
public:
    MenuRowDelegate(QComboBox* box) : QStyledItemDelegate(box), box_(box) {}

    // Keeps the view row's width and takes the taller of its height and a style menu item's height
    // for the same text and font.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        QStyleOptionMenuItem item;
        item.initFrom(box_);
        item.menuItemType = QStyleOptionMenuItem::Normal;
        item.text = index.data(Qt::DisplayRole).toString();
        item.font = option.font;
        item.fontMetrics = QFontMetrics(option.font);
        item.rect = option.rect;
        const QSize menu_row =
            box_->style()->sizeFromContents(QStyle::CT_MenuItem, &item, item.fontMetrics.size(0, item.text), box_);
        size.setHeight(std::max(size.height(), menu_row.height()));
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Only a row whose text equals the separator marker is drawn as a rule; every other row
        // paints as usual.
        if (index.data(Qt::DisplayRole).toString() != ComboBoxEditableMenu::separator_line()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // the separator is a rule across the row, not its text cut short with an ellipsis
        painter->save();
        QColor rule = option.palette.color(QPalette::Text);
        rule.setAlphaF(0.35f);
        painter->setPen(QPen(rule, 1));
        const int y = option.rect.center().y();
        painter->drawLine(option.rect.left() + 4, y, option.rect.right() - 4, y);
        painter->restore();
    }

private:
    QComboBox* box_;
};

}  // namespace

// Measures a one-character sample, so the height follows the list view's font and the style's
// menu-item size, not any real entry.
int menu_row_height(const QComboBox* box) {
    QStyleOptionMenuItem item;
    item.initFrom(box);
    item.menuItemType = QStyleOptionMenuItem::Normal;
    item.text = QStringLiteral("0");
    item.font = box->view()->font();
    item.fontMetrics = QFontMetrics(item.font);
    return box->style()->sizeFromContents(QStyle::CT_MenuItem, &item, item.fontMetrics.size(0, item.text), box).height();
}

// ---- ComboBoxMenu ---------------------------------------------------------------------

ComboBoxMenu::ComboBoxMenu(QWidget* parent, const QStringList& values, const QString& value,
                           const QString& style_name, int offset, bool editable, Handler handler,
                           int width_chars)
    : QComboBox(parent) {
    setEditable(editable);
    setFocusPolicy(Qt::StrongFocus);
    if (editable) setInsertPolicy(QComboBox::NoInsert);
    addItems(values);
    // An empty value with a non-empty list selects the first entry.
    set_value(value.isEmpty() && !values.isEmpty() ? values.first() : value);
    set_width_chars(this, width_chars);
    // currentTextChanged fires for programmatic changes too, so value_changed reports set_value as
    // well; the handler below runs only on user activation through textActivated.
    connect(this, &QComboBox::currentTextChanged, this, &ComboBoxMenu::value_changed);
    connect(this, &QComboBox::textActivated, this, [this](const QString& t) {
        if (handler_) handler_(t);
    });
    if (handler) command(std::move(handler));
    // Widening needs both a style name and options; otherwise extra_width_ stays 0.
    if (!style_name.isEmpty() && !values.isEmpty()) update_dropdown_size(values, style_name, offset);
}

void ComboBoxMenu::set_value(const QString& v) {
    const int i = findText(v, Qt::MatchExactly);
    if (i >= 0) {
        setCurrentIndex(i);
    } else if (isEditable()) {
        setEditText(v);
    } else {
        // a value outside the list is still shown (the owner decides what it means)
        setPlaceholderText(v);
        // With index -1 no entry is current, so the placeholder is what the box shows.
        setCurrentIndex(-1);
    }
}

void ComboBoxMenu::command(Handler handler) {
    // A second handler is ignored while one exists.
    if (!handler_) handler_ = std::move(handler);
}

void ComboBoxMenu::update_dropdown_size(const QStringList& options, const QString& style_name,
                                        int offset, Handler handler) {
    const QFontMetrics fm(font());
    int longest = 0;
    for (const auto& o : options) longest = std::max(longest, fm.horizontalAdvance(o));
    // Example: a longest option of 300 px with offset 185 gives 115 px extra; options all narrower
    // than 185 px give 0.
    extra_width_ = options.isEmpty() ? 0 : std::max(0, longest - offset);
    // a style of this box's own, so that boxes sharing a style name stay independent
    popup_style_ = QStringLiteral("%1.%2").arg(style_name).arg(quintptr(this), 0, 16);
    view()->setObjectName(popup_style_);
    if (handler) command(std::move(handler));
}

void ComboBoxMenu::showPopup() {
    ToolTip::hide_hints();
    // Set on every opening, so the pop-up follows the box's current width plus the stored extra.
    view()->setMinimumWidth(width() + extra_width_);
    QComboBox::showPopup();
}

// An ignored wheel event passes to the parent, so scrolling over the box never changes its value.
void ComboBoxMenu::wheelEvent(QWheelEvent* e) { e->ignore(); }

void ComboBoxMenu::focusInEvent(QFocusEvent* e) {
    QComboBox::focusInEvent(e);
    if (lineEdit()) lineEdit()->deselect();
}

// ---- ComboBoxEditableMenu -------------------------------------------------------------

QString ComboBoxEditableMenu::separator_line() { return qstr(OPT_SEPARATOR); }

ComboBoxEditableMenu::ComboBoxEditableMenu(QWidget* parent, const QRegularExpression& pattern,
                                           const QString& fallback, const QStringList& values,
                                           const QString& value, int width_chars,
                                           bool stay_as_configured)
    : QComboBox(parent),
      pattern_(QRegularExpression::anchoredPattern(pattern.pattern()), pattern.patternOptions()),
      fallback_(fallback.isEmpty() && !values.isEmpty() ? values.first() : fallback),
      stay_(stay_as_configured),
      tip_(nullptr) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // Without a completer, typed text is never filled in from list entries.
    setCompleter(nullptr);
    setFocusPolicy(Qt::StrongFocus);
    QStringList items = values;
    // The list is the values, then the separator when there are any values, then User Input always
    // last.
    if (!values.isEmpty()) items << separator_line();
    items << qstr(USER_INPUT);
    addItems(items);
    set_width_chars(this, width_chars);
    tip_ = new ToolTip(this);
    view()->setItemDelegate(new MenuRowDelegate(this));
    lineEdit()->installEventFilter(this);
    // Unless stay_as_configured, typing starts off, so a click opens the list instead.
    if (!stay_) set_typing(false);
    connect(this, qOverload<int>(&QComboBox::activated), this, &ComboBoxEditableMenu::on_activated);
    // the stored value is checked at once, silently: one that no longer fits falls back
    setEditText(value);
    validate(false);
}

bool ComboBoxEditableMenu::typing() const { return !lineEdit()->isReadOnly(); }

void ComboBoxEditableMenu::set_typing(bool on) {
    // With stay_ the read-only state never changes after construction.
    if (stay_) return;
    lineEdit()->setReadOnly(!on);
}

void ComboBoxEditableMenu::set_value(const QString& v) {
    setEditText(v);
    validate(false);
}

void ComboBoxEditableMenu::store(const QString& v) {
    if (currentText() != v) setEditText(v);
    // value_changed fires only on a real change; storing the same value again is silent.
    if (v == value_) return;
    value_ = v;
    emit value_changed(v);
}

void ComboBoxEditableMenu::validate(bool show_tip) {
    const QString text = currentText();
    const bool marker = text == separator_line() || text == qstr(USER_INPUT);
    // the separator and "User Input" are list entries, never values
    if (!marker && pattern_.match(text).hasMatch()) {
        store(text);
        return;
    }
    store(fallback_);
    if (show_tip && !marker) tip_->showtip(qstr(INVALID_INPUT_TIP), true);
}

void ComboBoxEditableMenu::on_activated(int index) {
    // Choosing User Input empties the line and enables typing; nothing is stored until focus
    // leaves or another entry is picked.
    if (itemText(index) == qstr(USER_INPUT)) {
        setEditText(QString());
        set_typing(true);
        setFocus(Qt::OtherFocusReason);
        lineEdit()->setCursorPosition(0);
        return;
    }
    // Any other pick is checked with the tip; the separator falls back to the fallback without the
    // tip.
    validate(true);
}

void ComboBoxEditableMenu::showPopup() {
    ToolTip::hide_hints();
    QComboBox::showPopup();
}

void ComboBoxEditableMenu::wheelEvent(QWheelEvent* e) { e->ignore(); }

void ComboBoxEditableMenu::focusOutEvent(QFocusEvent* e) {
    QComboBox::focusOutEvent(e);
    // opening the own pop-up list takes the focus too; that is not leaving the box
    if (e->reason() == Qt::PopupFocusReason) return;
    // Leaving the box commits: the text is validated with the tip, then typing switches off again.
    validate(true);
    set_typing(false);
}

bool ComboBoxEditableMenu::eventFilter(QObject* obj, QEvent* ev) {
    if (obj == lineEdit() && ev->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(ev);
        if (me->button() == Qt::LeftButton) {
            // Focus moves to the box first, so a later focus-out validates.
            setFocus(Qt::MouseFocusReason);
            if (!typing()) {
                // While read-only, the press opens the list and is consumed; while typing it
                // passes on and places the cursor.
                showPopup();
                return true;
            }
        }
    }
    return QComboBox::eventFilter(obj, ev);
}

}  // namespace snx::ui
