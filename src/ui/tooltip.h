#pragma once
// Hover help and transient message tips, and key-by-key validation of text entries.
// UI thread only.

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QTimer>
#include <QValidator>
#include <functional>
#include <optional>

class QLineEdit;
class QWidget;

namespace snx::ui {

// The tip window of one control: at most one shown at a time.
class ToolTip : public QObject {
    Q_OBJECT
public:
    explicit ToolTip(QWidget* control);
    ~ToolTip() override;

    // Shows `text`; any tip this object already shows is hidden first.
    // Hint form (message_form false): below-right of the control, stays until hidden.
    // Message form: centred under the control, green on success, red otherwise; hides
    // after 3000 ms when `success` is given, after 2000 ms when it is not.
    void showtip(const QString& text, bool message_form = false,
                 std::optional<bool> success = std::nullopt);
    void hidetip();

    QWidget* control() const { return control_; }
    // The tip window currently shown, or null.
    QLabel* tip_window() const { return tip_; }
    // Milliseconds until the shown message tip hides itself; -1 when it does not.
    int auto_hide_ms() const { return hide_timer_.isActive() ? hide_timer_.interval() : -1; }

    // Hides every hover hint shown (message tips stay): a list opening or a click elsewhere
    // must not leave a hint over the controls.
    static void hide_hints();

    static constexpr int HINT_OFFSET = 25;
    static constexpr int HINT_WRAP = 750;
    static constexpr int SUCCESS_FLAG_MS = 3000;
    static constexpr int NO_FLAG_MS = 2000;

private:
    QPointer<QWidget> control_;
    QPointer<QLabel> tip_;
    QTimer hide_timer_;
    bool hint_shown_ = false;
};

// Attaches a hover hint and the help-text context menu to `control`. The hint shows after
// the pointer has rested on the control for HINT_DELAY_MS and hides when it leaves, on a
// click or key press, and while a pop-up list is open. `hints_on` reads the help-hints
// switch each time; `main_menu` (optional) opens the main context menu at
// a global position when the switch is off. The returned ToolTip is owned by the control.
inline constexpr int HINT_DELAY_MS = 650;
ToolTip* help_hints(QWidget* control, const QString& text, std::function<bool()> hints_on,
                    std::function<void(const QPoint&)> main_menu = {});

// Accepts an edit when the whole resulting text is empty or matches the pattern; a refused
// edit shows the invalid-input tip.
class EntryValidator : public QValidator {
    Q_OBJECT
public:
    EntryValidator(const QRegularExpression& pattern, QObject* parent);
    State validate(QString& input, int& pos) const override;

signals:
    void refused() const;

private:
    QRegularExpression pattern_;
};

// Letters, digits, spaces and "-", at most 25 characters.
QRegularExpression default_entry_pattern();

// Installs key-by-key validation on `entry`; returns an operation that shows the
// invalid-input tip on demand.
std::function<void()> invalid_tooltip(QLineEdit* entry,
                                      const QRegularExpression& pattern = default_entry_pattern());

}  // namespace snx::ui
