#pragma once
// The console through which worker threads write to the window.
//
// Thread safety: write() and clear() may be called from any thread at any time; they only
// append to a queue under a lock. Everything else, and the drain that moves queued items
// into the text control every 100 ms, runs on the UI thread.

#include <QPlainTextEdit>
#include <QTimer>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace snx::ui {

class ThreadSafeConsole : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int DRAIN_MS = 100;

    explicit ThreadSafeConsole(QWidget* parent = nullptr);

    // Queues a text, appended unchanged (writers supply their own line breaks).
    void write(const QString& text);
    void write(const std::string& text);
    // Queues a text that starts on a line of its own: a line break goes before it when
    // the console does not end with one.
    void write_line(const QString& text);
    void write_line(const std::string& text);
    // Queues a clear marker: every text before it is gone once it is drained.
    void clear();

    void copy_text();
    void select_all_text();

    // Moves every queued item into the text control now (the timer calls this).
    void drain();
    std::size_t pending() const;

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    mutable std::mutex m_;
    struct Item {
        QString text;
        bool own_line = false;
    };
    std::deque<std::optional<Item>> queue_;  // none is the clear marker
    QTimer timer_;
};

}  // namespace snx::ui
