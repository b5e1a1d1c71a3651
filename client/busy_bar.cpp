#include "client/busy_bar.h"

#include <QPainter>

#include "client/app_theme.h"

namespace kivo::theme {
namespace {
constexpr qreal kCornerRadius = 2;
}  // namespace

BusyBar::BusyBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 0);
    setTextVisible(false);
    frames_.setParent(this);
    frames_.setInterval(1000 / kFramesPerSecond);
    connect(&frames_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

int BusyBar::bandOffset(qint64 elapsedMs, int width) {
    if (width <= 0)
        return 0;
    const qint64 frame = elapsedMs * kFramesPerSecond / 1000;
    return static_cast<int>(frame * kStepPixels % width);
}

void BusyBar::showEvent(QShowEvent* event) {
    QProgressBar::showEvent(event);
    shownFor_.start();
    frames_.start();
}

void BusyBar::hideEvent(QHideEvent* event) {
    frames_.stop();
    QProgressBar::hideEvent(event);
}

void BusyBar::paintEvent(QPaintEvent* event) {
    // A bar given a range shows its progress the ordinary way.
    if (minimum() != 0 || maximum() != 0) {
        QProgressBar::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setClipRect(rect());
    painter.setBrush(colors().primaryContainer);
    painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);

    const int width = rect().width();
    const int band = width / 2;
    if (band <= 0)
        return;
    const int offset = bandOffset(shownFor_.isValid() ? shownFor_.elapsed() : 0, width);
    painter.setBrush(colors().primary);
    painter.drawRoundedRect(QRectF(offset, 0, band, height()), kCornerRadius, kCornerRadius);
    // Past the right end, the band comes in again from the left.
    if (offset + band > width - 1)
        painter.drawRoundedRect(QRectF(offset - (width - 1), 0, band, height()), kCornerRadius,
                                kCornerRadius);
}

}  // namespace kivo::theme
