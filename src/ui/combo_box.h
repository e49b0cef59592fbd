#pragma once
// The two drop-down kinds: ComboBoxMenu (read-only, a pop-up list widened for long
// options) and ComboBoxEditableMenu (a list plus typed input checked against a pattern).
// Both hold their current text as their value and report changes with value_changed;
// the window that owns the setting binds it. UI thread only.

#include <QComboBox>
#include <QRegularExpression>
#include <QStringList>
#include <functional>

namespace snx::ui {

class ToolTip;

// Height of one row of a read-only drop-down's list (a menu row in the style); the lists of
// editable boxes use it too.
int menu_row_height(const QComboBox* box);

class ComboBoxMenu : public QComboBox {
    Q_OBJECT
public:
    using Handler = std::function<void(const QString&)>;

    ComboBoxMenu(QWidget* parent, const QStringList& values, const QString& value = {},
                 const QString& style_name = {}, int offset = 185, bool editable = false,
                 Handler handler = {}, int width_chars = 0);

    QString value() const { return currentText(); }
    void set_value(const QString& v);

    // Installs the selection handler unless one is already installed.
    void command(Handler handler);
    bool has_command() const { return bool(handler_); }

    // Widens the pop-up list to the right by the longest option's pixel width minus
    // `offset` (never below 0), held in this box's own pop-up style.
    void update_dropdown_size(const QStringList& options, const QString& style_name,
                              int offset = 185, Handler handler = {});
    int dropdown_extra_width() const { return extra_width_; }
    QString popup_style_name() const { return popup_style_; }

    void showPopup() override;

signals:
    void value_changed(const QString& value);

protected:
    void wheelEvent(QWheelEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    Handler handler_;
    int extra_width_ = 0;
    QString popup_style_;
};

class ComboBoxEditableMenu : public QComboBox {
    Q_OBJECT
public:
    // `fallback` is the default value; empty means the first of `values`.
    ComboBoxEditableMenu(QWidget* parent, const QRegularExpression& pattern,
                         const QString& fallback, const QStringList& values,
                         const QString& value = {}, int width_chars = 0,
                         bool stay_as_configured = false);

    QString value() const { return value_; }
    // Sets the text and validates it silently.
    void set_value(const QString& v);
    QString fallback() const { return fallback_; }
    bool typing() const;  // the box currently accepts typed text
    ToolTip* tooltip() const { return tip_; }

    static QString separator_line();

    // Full-match check; an invalid text becomes the fallback. With show_tip the invalid
    // input tip shows unless the text was the separator line or "User Input".
    void validate(bool show_tip);

    void showPopup() override;

signals:
    void value_changed(const QString& value);

protected:
    void wheelEvent(QWheelEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    void on_activated(int index);
    void set_typing(bool on);
    void store(const QString& v);

    QRegularExpression pattern_;
    QString fallback_;
    QString value_;
    bool stay_;
    ToolTip* tip_;
};

}  // namespace snx::ui
