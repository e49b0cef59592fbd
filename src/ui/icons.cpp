/*
 * Draws the application's icons and banner with QPainter, so no image files are loaded. draw_icon
 * sets a foreground pen and brush, and each kind draws its shape from fractions of the side. The
 * four arrows and the download icon share one arrow path, rotated. make_icon draws at the kind's
 * default size and adds a flat disabled variant; draw_banner paints a gradient, three sine-wave
 * layers and the centred name.
 */
#include "ui/icons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "ui/theme.h"

namespace snx::ui {

namespace {

// The arrow fills a box of side s from the painter's current origin. It is drawn pointing up about
// the box centre and rotated clockwise by angle_deg, since Qt's y axis points down: 90 points
// right, 180 down, 270 left. save and restore keep the caller's transform; the path is filled with
// the current brush and the pen is not used.
void arrow(QPainter& p, double s, double angle_deg) {
    p.save();
    p.translate(s / 2, s / 2);
    p.rotate(angle_deg);
    QPainterPath path;
    // pointing up
    path.moveTo(0, -s * 0.34);
    path.lineTo(s * 0.30, s * 0.02);
    path.lineTo(s * 0.11, s * 0.02);
    path.lineTo(s * 0.11, s * 0.34);
    path.lineTo(-s * 0.11, s * 0.34);
    path.lineTo(-s * 0.11, s * 0.02);
    path.lineTo(-s * 0.30, s * 0.02);
    path.closeSubpath();
    p.fillPath(path, p.brush());
    p.restore();
}

}  // namespace

int default_icon_size(IconKind kind) {
    switch (kind) {
        case IconKind::Folder:
        case IconKind::Stop:
        case IconKind::Help:
            return 20;
        default:
            return 30;
    }
}

QPixmap draw_icon(IconKind kind, int size_px) {
    // The fill is needed because a new QPixmap's contents are undefined and the shapes cover only
    // part of the square.
    QPixmap pm(size_px, size_px);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size_px;
    const QColor fg(colours::FOREGROUND), accent(colours::ACCENT);
    // The line width grows with size but never drops below 1.5 px: 2.5 px at 30 px, about 1.67 px
    // at 20 px.
    QPen pen(fg, std::max(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(fg);
    switch (kind) {
        case IconKind::Folder: {
            QPainterPath path;
            path.moveTo(s * 0.08, s * 0.25);
            path.lineTo(s * 0.40, s * 0.25);
            path.lineTo(s * 0.50, s * 0.35);
            path.lineTo(s * 0.92, s * 0.35);
            path.lineTo(s * 0.92, s * 0.82);
            path.lineTo(s * 0.08, s * 0.82);
            path.closeSubpath();
            p.setBrush(accent);
            p.setPen(Qt::NoPen);
            p.drawPath(path);
            break;
        }
        case IconKind::Stop:
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(colours::TIP_FAILURE_BG).lighter(150));
            p.drawRoundedRect(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64), s * 0.1, s * 0.1);
            break;
        case IconKind::Help: {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(accent, std::max(1.5, s / 12.0)));
            p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
            QFont f = p.font();
            // At the default 20 px the question mark is 12 px tall.
            f.setPixelSize(int(s * 0.62));
            f.setBold(true);
            p.setFont(f);
            p.setPen(fg);
            p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
        case IconKind::Download:
            p.setBrush(accent);
            p.setPen(Qt::NoPen);
            // The arrow is drawn in a box of 0.85 s from the top-left corner, so it sits above the
            // bar drawn from 0.82 s to 0.90 s.
            arrow(p, s * 0.85, 180);
            p.fillRect(QRectF(s * 0.15, s * 0.82, s * 0.7, s * 0.08), fg);
            break;
        case IconKind::Up:
            p.setPen(Qt::NoPen);
            arrow(p, s, 0);
            break;
        case IconKind::Down:
            p.setPen(Qt::NoPen);
            arrow(p, s, 180);
            break;
        case IconKind::Left:
            p.setPen(Qt::NoPen);
            arrow(p, s, 270);
            break;
        case IconKind::Right:
            p.setPen(Qt::NoPen);
            arrow(p, s, 90);
            break;
        case IconKind::Clear:
            // At 30 px the cross lines are about 3.33 px wide; the minimum is 2 px.
            p.setPen(QPen(QColor("#d04848"), std::max(2.0, s / 9.0), Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(s * 0.25, s * 0.25), QPointF(s * 0.75, s * 0.75));
            p.drawLine(QPointF(s * 0.75, s * 0.25), QPointF(s * 0.25, s * 0.75));
            break;
        case IconKind::Copy:
            p.setBrush(Qt::NoBrush);
            // The back square, lower right, is outlined in the foreground colour and the front
            // one, upper left, in the accent colour over it. With no brush, both outlines show
            // where they overlap.
            p.drawRoundedRect(QRectF(s * 0.34, s * 0.34, s * 0.46, s * 0.46), s * 0.06, s * 0.06);
            p.setPen(QPen(accent, pen.widthF()));
            p.drawRoundedRect(QRectF(s * 0.18, s * 0.18, s * 0.46, s * 0.46), s * 0.06, s * 0.06);
            break;
    }
    return pm;
}

QIcon make_icon(IconKind kind) {
    const QPixmap normal = draw_icon(kind, default_icon_size(kind));
    QIcon icon(normal);
    // disabled: the whole shape in the disabled text colour, not the style's partial greying
    // (which leaves the light parts light)
    QPixmap disabled(normal.size());
    // Copying the device pixel ratio keeps the disabled pixmap the same logical size as the normal
    // one.
    disabled.setDevicePixelRatio(normal.devicePixelRatio());
    disabled.fill(Qt::transparent);
    QPainter p(&disabled);
    p.drawPixmap(0, 0, normal);
    // SourceIn keeps the alpha already drawn and replaces the colour, so every visible pixel of
    // the shape takes the disabled colour while transparent pixels stay transparent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(disabled.rect(), QColor(colours::DISABLED_TEXT));
    p.end();
    icon.addPixmap(disabled, QIcon::Disabled);
    return icon;
}

QPixmap draw_banner(int width, int height) {
    // No transparent fill here: the gradient covers the whole rectangle.
    QPixmap pm(width, height);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width, height);
    g.setColorAt(0, QColor("#0b1a1f"));
    g.setColorAt(1, QColor(colours::BACKGROUND));
    p.fillRect(pm.rect(), g);
    // a few summed sines as a waveform across the banner
    const QColor accent(colours::ACCENT);
    for (int layer = 0; layer < 3; ++layer) {
        QPainterPath path;
        // Layers shrink: amplitude 0.30, 0.22 and 0.14 of the height, alpha 200, 140 and 80, pen
        // width 2, 1.5 and 1. At height 100, layer 0 swings up to 30 px about the middle.
        const double amp = height * (0.30 - 0.08 * layer);
        // Every second x is sampled; the last point lies exactly at width only when width is even.
        for (int x = 0; x <= width; x += 2) {
            const double t = double(x) / width;
            // The envelope sin(pi t) is zero at both ends and 1 at the centre, so every layer
            // starts and ends at mid-height.
            const double env = std::sin(M_PI * t);
            const double y = height / 2.0 + amp * env *
                                                (0.6 * std::sin(t * 37 + layer) +
                                                 0.4 * std::sin(t * 91 + 2 * layer));
            x == 0 ? path.moveTo(x, y) : path.lineTo(x, y);
        }
        QColor c = accent;
        c.setAlpha(200 - 60 * layer);
        p.setPen(QPen(c, 2.0 - 0.5 * layer));
        p.drawPath(path);
    }
    QFont f(font_families().secondary);
    // Text height is 0.42 of the banner and letter spacing 0.06 of it, both scaling with height.
    f.setPixelSize(int(height * 0.42));
    f.setLetterSpacing(QFont::AbsoluteSpacing, height * 0.06);
    p.setFont(f);
    p.setPen(QColor(colours::FOREGROUND));
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("SONARIS"));
    return pm;
}

}  // namespace snx::ui
