#pragma once
// The application's icons, drawn in code (no image files needed): folder, stop, help at
// 20 x 20 and download, arrows, clear and copy at 30 x 30 pixels by default.

#include <QIcon>
#include <QPixmap>

namespace snx::ui {

enum class IconKind { Folder, Stop, Help, Download, Up, Down, Left, Right, Clear, Copy };

QPixmap draw_icon(IconKind kind, int size_px);
QIcon make_icon(IconKind kind);
int default_icon_size(IconKind kind);

// The banner: the program name on a dark gradient with a stylised waveform, `width` wide.
QPixmap draw_banner(int width, int height);

}  // namespace snx::ui
