#include "ui/console.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "core/constants.h"
#include "ui/theme.h"
#include "ui/widgets_util.h"

namespace snx::ui {

ThreadSafeConsole::ThreadSafeConsole(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setProperty("role", QStringLiteral("console"));
    setFont(main_font(FontSize::S4));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(false);
    // single-shot and restarted after each drain, so a slow drain never piles up ticks
    timer_.setSingleShot(true);
    timer_.setInterval(DRAIN_MS);
    connect(&timer_, &QTimer::timeout, this, [this] {
        drain();
        timer_.start();
    });
    timer_.start();
}

void ThreadSafeConsole::write(const QString& text) {
    std::lock_guard lock(m_);
    queue_.emplace_back(Item{text, false});
}

void ThreadSafeConsole::write(const std::string& text) { write(QString::fromStdString(text)); }

void ThreadSafeConsole::write_line(const QString& text) {
    std::lock_guard lock(m_);
    queue_.emplace_back(Item{text, true});
}

void ThreadSafeConsole::write_line(const std::string& text) { write_line(QString::fromStdString(text)); }

void ThreadSafeConsole::clear() {
    std::lock_guard lock(m_);
    queue_.emplace_back(std::nullopt);
}

std::size_t ThreadSafeConsole::pending() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

void ThreadSafeConsole::drain() {
    std::deque<std::optional<Item>> items;
    {
        std::lock_guard lock(m_);
        items.swap(queue_);
    }
    if (items.empty()) return;
    // Consecutive texts are joined and inserted at once: the result is the same as item
    // by item, but a burst of thousands of progress lines costs one layout pass instead
    // of one per line. A clear marker drops what came before it.
    QString run;
    bool cleared = false;
    for (auto& item : items) {
        if (!item) {
            run.clear();
            cleared = true;
            continue;
        }
        if (item->own_line) {
            // what the text would follow: the run so far, else the console's last line
            const bool at_line_start =
                run.isEmpty() ? cleared || document()->lastBlock().text().isEmpty() : run.endsWith(QLatin1Char('\n'));
            if (!at_line_start) run += QLatin1Char('\n');
        }
        run += item->text;
    }
    setReadOnly(false);
    if (cleared) QPlainTextEdit::clear();
    if (!run.isEmpty()) {
        QTextCursor c(document());
        c.movePosition(QTextCursor::End);
        c.insertText(run);
    }
    setReadOnly(true);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ThreadSafeConsole::copy_text() {
    const QString sel = textCursor().selectedText();
    if (sel.isEmpty()) return;
    // selectedText marks line breaks with U+2029
    QString text = sel;
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    QGuiApplication::clipboard()->setText(text);
}

void ThreadSafeConsole::select_all_text() { selectAll(); }

void ThreadSafeConsole::contextMenuEvent(QContextMenuEvent* e) {
    QMenu* menu = make_menu(this);
    menu->addAction(qstr(MENU_COPY), this, &ThreadSafeConsole::copy_text);
    menu->addAction(qstr(MENU_SELECT_ALL), this, &ThreadSafeConsole::select_all_text);
    menu->popup(e->globalPos());
}

}  // namespace snx::ui
