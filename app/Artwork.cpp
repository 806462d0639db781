/*
 * Paints the strip beside the pages and the program icon with QPainter, so no image file is
 * loaded. The strip is built in layers from back to front: gradient, quill, upright name, dashed
 * line and disks. The icon has a single painting routine for a given side length, and the icon
 * object is made by running it once for each listed size. Both pictures share the quill and disk
 * helpers, which scale to the rectangle they get and restore the painter's state before returning.
 */
#include "app/Artwork.h"

#include <algorithm>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace quillet {
namespace {

const QColor kNavy(0, 0, 102);
const QColor kYellow(255, 255, 0);
const QColor kCream(250, 244, 220);

// A feather slanted from the lower left to the upper right, in a box of
// the given size at the origin.
void DrawQuill(QPainter& p, const QRectF& box) {
    const qreal w = box.width();
    const qreal h = box.height();
    p.save();
    p.translate(box.topLeft());
    QPainterPath vane;
    vane.moveTo(0.10 * w, 0.98 * h);
    vane.cubicTo(0.05 * w, 0.55 * h, 0.45 * w, 0.15 * h, 0.95 * w, 0.02 * h);
    vane.cubicTo(0.85 * w, 0.35 * h, 0.55 * w, 0.70 * h, 0.10 * w, 0.98 * h);
    p.setPen(QPen(QColor(120, 110, 80), 0.8));
    p.setBrush(kCream);
    p.drawPath(vane);
    p.setPen(QPen(QColor(150, 130, 90), 0.9));
    p.drawLine(QPointF(0.04 * w, 1.00 * h), QPointF(0.80 * w, 0.14 * h));
    // The five barbs start on the shaft drawn above, whose ends lie 0.76 w and 0.86 h apart. With
    // i = 3, t is 0.5 and the barb starts at 0.42 w, 0.57 h.
    for (int i = 1; i < 6; ++i) {
        const qreal t = i / 6.0;
        const QPointF on(0.04 * w + t * 0.76 * w, 1.00 * h - t * 0.86 * h);
        p.drawLine(on, on + QPointF(0.16 * w, 0.04 * h));
    }
    p.restore();
}

// Works in the caller's coordinates without moving the origin. The outline cuts the top right
// corner by 15 % of the width and height, and the shutter and label are fractions of the same
// rectangle.
void DrawFloppy(QPainter& p, const QRectF& r, const QColor& body) {
    p.save();
    p.setPen(QPen(QColor(10, 10, 30), 1));
    p.setBrush(body);
    QPainterPath shape;
    shape.moveTo(r.topLeft());
    shape.lineTo(r.right() - r.width() * 0.15, r.top());
    shape.lineTo(r.right(), r.top() + r.height() * 0.15);
    shape.lineTo(r.bottomRight());
    shape.lineTo(r.bottomLeft());
    shape.closeSubpath();
    p.drawPath(shape);
    p.setBrush(QColor(200, 200, 210));
    p.drawRect(QRectF(r.left() + r.width() * 0.28, r.top(), r.width() * 0.44, r.height() * 0.32));
    p.setBrush(kCream);
    p.drawRect(QRectF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.50, r.width() * 0.70,
                      r.height() * 0.42));
    p.restore();
}

}  // namespace

QPixmap SidePicture(int width, int height) {
    QPixmap picture(width, height);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0.0, kNavy);
    sky.setColorAt(1.0, QColor(40, 80, 170));
    p.fillRect(picture.rect(), sky);

    DrawQuill(p, QRectF(width * 0.18, 6, width * 0.64, 50));

    // The name, upright along the strip.
    p.save();
    p.translate(width / 2.0 + 7, 70);
    p.rotate(90);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(22);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    p.setFont(font);
    p.setPen(QColor(0, 0, 40));
    // The dark copy is a shadow and must be drawn first. The axes are turned by 90 degrees here,
    // so its offset of (1, 1) lands one pixel to the left and one down.
    p.drawText(QPointF(1, 1), QStringLiteral("QUILLET"));
    p.setPen(kYellow);
    p.drawText(QPointF(0, 0), QStringLiteral("QUILLET"));
    p.restore();

    // Dashed cut line, then the parts: a short stack of disks.
    p.setPen(QPen(kCream, 1, Qt::DashLine));
    p.drawLine(QPointF(4, height - 86.5), QPointF(width - 4, height - 86.5));
    const qreal side = width * 0.56;
    const QColor bodies[] = {QColor(60, 60, 70), QColor(30, 30, 40), QColor(10, 10, 20)};
    for (int i = 0; i < 3; ++i) {
        // At a width of 49 a disk measures 27.44, so the steps of 22 down make each later disk
        // cover the lower edge of the one before it.
        const qreal x = (width - side) / 2.0 + (i - 1) * 5.0;
        const qreal y = height - 78 + i * 22.0;
        DrawFloppy(p, QRectF(x, y, side, side), bodies[i]);
    }
    return picture;
}

void PaintProgramIcon(QPainter& p, qreal side) {
    // Past 64 px the picture grows as a whole, its lines too, so that they
    // do not thin out to hairlines.
    const qreal grid = std::min<qreal>(side, 64);
    p.save();
    // A side of 256 gives a grid of 64 and a scale of 4; a side of 48 keeps a scale of 1.
    p.scale(side / grid, side / grid);
    side = grid;
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    p.drawRoundedRect(QRectF(0, 0, side, side), side * 0.18, side * 0.18);
    DrawFloppy(p, QRectF(side * 0.12, side * 0.38, side * 0.50, side * 0.50), QColor(30, 30, 40));
    DrawQuill(p, QRectF(side * 0.38, side * 0.06, side * 0.52, side * 0.80));
    p.restore();
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : kProgramIconSizes) {
        QPixmap pixmap(size, size);
        // A new pixmap's pixels are undefined, and the rounded square leaves the corners
        // unpainted.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        PaintProgramIcon(p, size);
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace quillet
