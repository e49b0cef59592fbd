#pragma once
// The dark theme, the colours every window shares and the two font families with their
// per-system point sizes. Call register_fonts and apply_theme once, after QApplication
// exists and before any window is built; everything here runs on the UI thread.

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <filesystem>

class QApplication;

namespace snx::ui {

namespace colours {
inline constexpr const char* BACKGROUND = "#0e0e0f";
inline constexpr const char* FOREGROUND = "#F6F6F7";
inline constexpr const char* FOREGROUND_DIALOG = "#575757";  // while a Linux file dialog is up
inline constexpr const char* ACCENT = "#13849f";
inline constexpr const char* CONSOLE_BG = "#0c0c0d";
inline constexpr const char* CONSOLE_TEXT = "#898b8e";
inline constexpr const char* CONSOLE_BORDER = "#101012";
inline constexpr const char* MODEL_LIST_BG = "#070708";
inline constexpr const char* MODEL_LIST_BORDER = "#04332c";
inline constexpr const char* FOCUSED_DROPDOWN_BG = "#0c0c0c";
inline constexpr const char* TIP_BG = "#1C1C1C";
inline constexpr const char* TIP_SUCCESS_BG = "#03692d";
inline constexpr const char* TIP_FAILURE_BG = "#8B0000";
inline constexpr const char* FILE_LIST_TEXT = "#cdd3ce";
inline constexpr const char* FILE_LIST_BG = "#101414";
inline constexpr const char* DISABLED_TEXT = "#5a5a5e";  // text of a disabled control
}  // namespace colours

// Size names of the font table: F1, F2, F3 and 0 to 6.
enum class FontSize { F1, F2, F3, S0, S1, S2, S3, S4, S5, S6 };

// Point size of a size name on the running system (macOS has its own column).
int font_points(FontSize size);
int font_points(FontSize size, bool macos);

// The families in use after register_fonts (defaults before it).
struct FontFamilies {
    QString main = "Montserrat";
    QString secondary = "Century Gothic";
    QStringList notes;  // what was registered, substituted or missing
};

// Registers the font files below <base>/gui_data/fonts for this process. The secondary
// face ships as a free stand-in (URW Gothic) under the Century Gothic file name: the
// family it really declares is used, and "Century Gothic" is mapped to it so that any
// font request by that name finds it. An own_font.json replaces both families.
const FontFamilies& register_fonts(const std::filesystem::path& base);
const FontFamilies& font_families();

QFont main_font(FontSize size);
QFont sec_font(FontSize size);

// Fusion style, the dark palette, the application font (main font at size 10) and the
// style sheet of the shared widgets.
void apply_theme(QApplication& app);

// Style sheet text (exposed so windows can extend it).
QString theme_style_sheet();

}  // namespace snx::ui
