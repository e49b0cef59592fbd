/*
 * Registers the bundled font files with Qt's font database and records the chosen family names in
 * one process-wide FontFamilies. main_font, sec_font and apply_theme read those names each time
 * they run, so they see the registered families only after register_fonts has run; before that
 * they get the struct's defaults. Point sizes come from a fixed table with a macOS column and a
 * column for other systems. The palette and the style sheet draw on the same colour constants, so
 * both paint the same dark scheme.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

#include "core/base_folders.h"
#include "core/constants.h"
#include "core/startup.h"

namespace snx::ui {

namespace {

// A function-local static, built on first use and shared by every function in this file until the
// process ends; font_families hands out a read-only view of the same object.
FontFamilies& families() {
    static FontFamilies f;
    return f;
}

// First family a font file declares, or empty when it could not be registered.
QString add_font_file(const std::filesystem::path& file, QStringList& notes) {
    const QString path = QString::fromStdString(file.string());
    std::error_code ec;
    // The error_code overload turns an unreadable path into a note instead of an exception; a
    // directory at that path also counts as missing.
    if (!std::filesystem::is_regular_file(file, ec)) {
        notes << QStringLiteral("font file missing: %1").arg(path);
        return {};
    }
    // addApplicationFont returns -1 on failure, so a negative id skips the family query and lands
    // in the "not usable" branch.
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList fams = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (fams.isEmpty()) {
        notes << QStringLiteral("font file not usable: %1").arg(path);
        return {};
    }
    // Only the first declared family is returned, even when the file declares several.
    notes << QStringLiteral("registered %1 from %2").arg(fams.first(), path);
    return fams.first();
}

}  // namespace

// The enum order matches the table columns, so the cast gives the index: FontSize::S3 is 6, giving
// 13 points on macOS and 10 elsewhere. The size must be one of the ten enumerators.
int font_points(FontSize size, bool macos) {
    //                              F1  F2  F3  0  1   2   3   4   5   6
    static constexpr int mac[] = {13, 11, 12, 9, 11, 12, 13, 14, 15, 17};
    static constexpr int other[] = {10, 8, 9, 7, 8, 9, 10, 11, 13, 15};
    const auto i = static_cast<int>(size);
    return macos ? mac[i] : other[i];
}

int font_points(FontSize size) { return font_points(size, current_os() == OsKind::MacOS); }

// The order is the main face, an optional heavier cut, the secondary face, and then the own-font
// override, which wins over both. Notes are appended on every call.
const FontFamilies& register_fonts(const std::filesystem::path& base) {
    FontFamilies& f = families();
    // each face from the base folder, or from the program's own data when installed
    const auto font = [&](const char* rel) { return resource_file(base, std::filesystem::path(layout::FONTS) / rel); };
    // The heavier cut's family is not recorded; it is only added to Qt's database. An empty result
    // leaves f.main unchanged, which is the default on the first call.
    const QString main = add_font_file(font("Montserrat/Montserrat.ttf"), f.notes);
    // a heavier cut for emphasis, when present
    if (std::filesystem::exists(font("Montserrat/Montserrat-SemiBold.ttf")))
        add_font_file(font("Montserrat/Montserrat-SemiBold.ttf"), f.notes);
    if (!main.isEmpty()) f.main = main;

    const QString sec = add_font_file(font("centurygothic/GOTHIC.ttf"), f.notes);
    // The constant is turned into a QString through data() and size() rather than as a C string.
    const QString wanted = QString::fromUtf8(SEC_FONT_NAME.data(), int(SEC_FONT_NAME.size()));
    // There are three outcomes. If the file declares a different family, requests for the wanted
    // name are redirected to it. If it failed to register, the secondary family falls back to
    // main. If the names match, the family is used directly.
    if (!sec.isEmpty() && sec != wanted) {
        // the free stand-in declares its own family; requests for the original name find it
        QFont::insertSubstitution(wanted, sec);
        f.notes << QStringLiteral("\"%1\" is substituted by \"%2\"").arg(wanted, sec);
        f.secondary = sec;
    } else if (sec.isEmpty()) {
        // f.main here is either the family just registered or the default.
        f.secondary = f.main;  // no secondary face: captions use the main font
    } else {
        f.secondary = sec;
    }

    // font_checker reports its findings through the callback into notes and yields an optional
    // family name and an optional file.
    const auto [own_name, own_file] = font_checker(base / layout::OWN_FONT, [&](const std::string& s) {
        f.notes << QString::fromStdString(s);
    });
    // A configured name replaces both families even when no file is given or the file failed to
    // register. When the file declares another family, a substitution makes requests for the
    // configured name find the declared one.
    if (own_name) {
        QString fam = QString::fromStdString(*own_name);
        if (own_file) {
            const QString declared = add_font_file(*own_file, f.notes);
            if (!declared.isEmpty() && declared != fam) QFont::insertSubstitution(fam, declared);
        }
        f.main = fam;
        f.secondary = fam;
    }
    // The result refers to the static, so it stays valid for the life of the process.
    return f;
}

const FontFamilies& font_families() { return families(); }

// The family is read at call time, so a font built before register_fonts uses the default name.
QFont main_font(FontSize size) {
    QFont font(families().main);
    font.setPointSize(font_points(size));
    return font;
}

QFont sec_font(FontSize size) {
    QFont font(families().secondary);
    font.setPointSize(font_points(size));
    return font;
}

// The first arg call fills %1 to %9. The lowest markers still left are then %10 to %12, which the
// second call fills in order. A new colour needs the next marker number and its argument in the
// matching place. %3, the accent, recurs throughout.
QString theme_style_sheet() {
    using namespace colours;
    return QStringLiteral(
               "QWidget { background-color: %1; color: %2; }"
               "QLabel[role=\"caption\"] { color: %3; }"
               "QComboBox { background-color: #1a1a1c; border: 1px solid #2a2a2d; padding: 2px 6px; }"
               "QComboBox:focus { color: white; background-color: %4; border: 1px solid %3; }"
               // a flat arrow area: no bevelled box, no shadow
               "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right;"
               " width: 16px; border: none; background: transparent; }"
               // (the drop-downs paint their own flat arrow)
               "QComboBox QAbstractItemView { background-color: #161618; color: %2;"
               " selection-background-color: %3; selection-color: white; }"
               "QLineEdit { background-color: #1a1a1c; border: 1px solid #2a2a2d; padding: 2px 4px; }"
               "QLineEdit:focus { border: 1px solid %3; }"
               "QPushButton { background-color: #1d1d20; border: 1px solid #2a2a2d; padding: 4px 10px; }"
               "QPushButton:hover { border: 1px solid %3; }"
               "QPushButton:pressed { background-color: %3; }"
               "QMenu { background-color: #161618; border: 1px solid #2a2a2d; }"
               "QMenu::item:selected { background-color: %3; color: white; }"
               "QMenu::separator { height: 1px; background: #2a2a2d; margin: 3px 6px; }"
               "QPlainTextEdit[role=\"console\"] { background-color: %5; color: %6;"
               " border: 2px solid %7; }"
               "QListWidget[role=\"model-list\"] { background-color: %8; border: 1px solid %9; }"
               "QListWidget[role=\"file-list\"] { background-color: %10; color: %11; }"
               // a disabled control dims all of it, text included
               "QCheckBox:disabled, QRadioButton:disabled, QLabel:disabled, QPushButton:disabled,"
               " QComboBox:disabled, QLineEdit:disabled { color: %12; }"
               // plain text buttons in dialogs, no stock icons
               "QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }"
               "QProgressBar { background-color: #1a1a1c; border: none; }"
               "QProgressBar::chunk { background-color: %3; }"
               "QScrollBar:vertical { background: %1; width: 10px; }"
               "QScrollBar::handle:vertical { background: #2f2f33; min-height: 20px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
               // check and radio marks that show on the dark background in every window: an
               // outlined box, filled in the accent colour when on
               "QCheckBox::indicator, QRadioButton::indicator { width: 11px; height: 11px;"
               " border: 1px solid #575757; background: %1; }"
               "QRadioButton::indicator { border-radius: 6px; }"
               "QCheckBox::indicator:checked, QRadioButton::indicator:checked { background: %3; }"
               "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { border-color: #2a2a2b; }"
               "QCheckBox::indicator:checked:disabled, QRadioButton::indicator:checked:disabled {"
               " background: #0b4a59; }")
        .arg(BACKGROUND, FOREGROUND, ACCENT, FOCUSED_DROPDOWN_BG, CONSOLE_BG, CONSOLE_TEXT,
             CONSOLE_BORDER, MODEL_LIST_BG, MODEL_LIST_BORDER)
        .arg(FILE_LIST_BG, FILE_LIST_TEXT, DISABLED_TEXT);
}

void apply_theme(QApplication& app) {
    using namespace colours;
    // The style is set before the palette and the style sheet that follow.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor bg(BACKGROUND), fg(FOREGROUND), accent(ACCENT);
    p.setColor(QPalette::Window, bg);
    p.setColor(QPalette::WindowText, fg);
    p.setColor(QPalette::Base, QColor("#161618"));
    p.setColor(QPalette::AlternateBase, QColor("#1a1a1c"));
    p.setColor(QPalette::Text, fg);
    p.setColor(QPalette::Button, QColor("#1d1d20"));
    p.setColor(QPalette::ButtonText, fg);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::ToolTipBase, QColor(TIP_BG));
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor("#6b6d70"));
    // These three override only the Disabled group; the active and inactive text stays fg.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(DISABLED_TEXT));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(DISABLED_TEXT));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(DISABLED_TEXT));
    app.setPalette(p);
    // The application font is a fixed 10 points, not taken from font_points, so on macOS it
    // differs from the table's size of the same name.
    QFont font(families().main);
    font.setPointSize(10);
    app.setFont(font);
    // The style sheet comes last so it governs the widgets it names; the palette covers everything
    // it leaves unstyled.
    app.setStyleSheet(theme_style_sheet());
}

}  // namespace snx::ui
