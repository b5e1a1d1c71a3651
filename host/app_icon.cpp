#include "host/app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kivo::host {
namespace {

// The drawing in a 100 × 100 box; the scalable icon (kr.kivo.vpn.svg) draws the same shapes.
const QColor kBrand(0x2F, 0x66, 0xC5);

QPainterPath shield() {
    QPainterPath path;
    path.moveTo(50, 16);
    path.lineTo(78, 27);
    path.lineTo(78, 48);
    path.cubicTo(78, 67, 66, 79, 50, 86);
    path.cubicTo(34, 79, 22, 67, 22, 48);
    path.lineTo(22, 27);
    path.closeSubpath();
    return path;
}

}  // namespace

QImage renderAppIcon(int size, bool tick) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 100.0, size / 100.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kBrand);
    painter.drawRoundedRect(QRectF(4, 4, 92, 92), 22, 22);
    painter.setBrush(Qt::white);
    painter.drawPath(shield());
    if (tick) {
        QPen pen(kBrand, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        QPainterPath check;
        check.moveTo(37, 50);
        check.lineTo(46, 59);
        check.lineTo(64, 40);
        painter.drawPath(check);
    }
    painter.end();
    return image;
}

QIcon appIcon(bool tick) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addPixmap(QPixmap::fromImage(renderAppIcon(size, tick)));
    return icon;
}

}  // namespace kivo::host
