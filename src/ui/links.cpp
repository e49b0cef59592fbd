/*
 * Finds web addresses in text and makes them clickable in a QTextEdit. It also opens addresses and
 * files with the system and writes and reads back the bulletin text. find_links runs one regular
 * expression over the text and adds line and column positions. auto_hyperlink formats each match
 * as an anchor and, once per control, installs a LinkPointer on the viewport to change the cursor
 * and handle clicks.
 */
#include "ui/links.h"

#include <QDesktopServices>
#include <QEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <fstream>
#include <sstream>

#include "core/constants.h"
#include "core/startup.h"
#include "ui/theme.h"

namespace snx::ui {

namespace {

// Compiled once, on first call, and shared by every caller.
const QRegularExpression& link_pattern() {
    // the scheme in lower case, "://", then letters, digits, the ASCII range "$" to "_",
    // "@", ".", "&", "+", "!", "*", "\", "(", ")", "," or a "%" with two hex digits
    static const QRegularExpression re(
        QStringLiteral("https?://(?:[a-zA-Z0-9$-_@.&+!*\\\\(),]|%[0-9a-fA-F]{2})+"));
    return re;
}

void line_column(const QString& text, int offset, int& line, int& column) {
    line = 1;
    int line_start = 0;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\n')) {
            ++line;
            line_start = i + 1;
        }
    }
    column = offset - line_start;
}

class LinkPointer : public QObject {
public:
    // Parented to the edit, so it is deleted with it.
    LinkPointer(QTextEdit* edit, std::function<void(const QString&)> opener)
        : QObject(edit), edit_(edit), opener_(std::move(opener)) {}

protected:
    bool eventFilter(QObject*, QEvent* ev) override {
        if (ev->type() == QEvent::MouseMove) {
            const auto* me = static_cast<QMouseEvent*>(ev);
            // anchorAt returns empty outside links; the cursor is set on the viewport, where these
            // events arrive.
            const bool over = !edit_->anchorAt(me->position().toPoint()).isEmpty();
            edit_->viewport()->setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
        } else if (ev->type() == QEvent::Leave) {
            edit_->viewport()->setCursor(Qt::ArrowCursor);
        } else if (ev->type() == QEvent::MouseButtonRelease) {
            const auto* me = static_cast<QMouseEvent*>(ev);
            if (me->button() == Qt::LeftButton) {
                const QString href = edit_->anchorAt(me->position().toPoint());
                if (!href.isEmpty()) {
                    opener_ ? opener_(href) : open_link(href);
                    // Returning true consumes the release, so the edit does not also handle the
                    // click.
                    return true;
                }
            }
        }
        return false;
    }

private:
    QTextEdit* edit_;
    std::function<void(const QString&)> opener_;
};

}  // namespace

std::vector<FoundLink> find_links(const QString& text) {
    std::vector<FoundLink> out;
    auto it = link_pattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        FoundLink l;
        l.url = m.captured(0);
        l.offset = int(m.capturedStart(0));
        l.length = int(m.capturedLength(0));
        line_column(text, l.offset, l.line, l.column);
        // The end is the position just past the link's last character.
        line_column(text, l.offset + l.length, l.end_line, l.end_column);
        out.push_back(std::move(l));
    }
    return out;
}

void auto_hyperlink(QTextEdit* edit, std::function<void(const QString&)> opener) {
    QTextDocument* doc = edit->document();
    const QString text = doc->toPlainText();
    for (const FoundLink& l : find_links(text)) {
        QTextCursor c(doc);
        // The plain-text offsets are used directly as cursor positions; mergeCharFormat adds
        // colour, underline and anchor while keeping the existing font.
        c.setPosition(l.offset);
        c.setPosition(l.offset + l.length, QTextCursor::KeepAnchor);
        QTextCharFormat f;
        f.setForeground(QColor(colours::ACCENT));
        f.setFontUnderline(true);
        f.setAnchor(true);
        f.setAnchorHref(l.url);
        c.mergeCharFormat(f);
    }
    // The property marks a control already set up, so a later call formats new links but adds no
    // second filter, and its opener is ignored. Mouse tracking is needed to get move events with
    // no button pressed.
    if (!edit->property("snx_links").toBool()) {
        edit->setProperty("snx_links", true);
        edit->viewport()->setMouseTracking(true);
        edit->viewport()->installEventFilter(new LinkPointer(edit, std::move(opener)));
    }
}

void open_link(const QString& address) { QDesktopServices::openUrl(QUrl(address)); }

bool open_in_system(const QString& path) {
    const auto& cmd = platform().open_command;
    // open_command holds the program first and its arguments after; the path is appended last.
    // With no command, Qt's desktop services open the file URL.
    if (cmd.empty()) return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    QStringList args;
    for (std::size_t i = 1; i < cmd.size(); ++i) args << QString::fromStdString(cmd[i]);
    args << path;
    return QProcess::startDetached(QString::fromStdString(cmd[0]), args);
}

std::string read_bulliten_text_mac(const std::filesystem::path& file, const std::string& text) {
    try {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            if (!out) return std::string(NO_BULLETIN_TEXT);
            out << text;
            if (!out) return std::string(NO_BULLETIN_TEXT);
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::string(NO_BULLETIN_TEXT);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        std::string out;
        // Each "~" grows into several bytes, so some room is reserved beyond the input size.
        out.reserve(s.size() + 16);
        for (char c : s) {
            if (c == '~') out += "\xE2\x80\xA2";  // •
            else out += c;
        }
        return out;
    } catch (...) {
        return std::string(NO_BULLETIN_TEXT);
    }
}

}  // namespace snx::ui
