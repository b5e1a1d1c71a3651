// The thin bar that tells an operation is running: a band of half its width sweeps across it.
// It draws itself on a timer of its own, and only while it is on show, repainting nothing but
// its own few pixels: the style's busy animation woke the whole process at the display's rate.
#pragma once

#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

namespace kivo::theme {

class BusyBar : public QProgressBar {
    Q_OBJECT
public:
    // The sweep moves kStepPixels each frame, kFramesPerSecond frames a second: the speed of
    // the style's animation (8 pixels at 30 frames a second) at half its frames, which halves
    // the repaints.
    static constexpr int kFramesPerSecond = 15;
    static constexpr int kStepPixels = 16;

    explicit BusyBar(QWidget* parent = nullptr);

    // The bar shows no text, so its size does not come from the font, as a progress bar's
    // does: measuring text loads the whole font database, and the loading view, which shows
    // nothing but this bar, is painted before anything needs it. The size is the one the
    // theme's body font gave the bar (seven 9-pixel chunks and four 9-pixel digits wide).
    static constexpr QSize kNaturalSize{99, 4};
    QSize sizeHint() const override { return kNaturalSize; }
    QSize minimumSizeHint() const override { return kNaturalSize; }

    // The band's left edge in the frame shown `elapsedMs` after the bar appeared, on a bar
    // `width` pixels wide; the band wraps around to the start.
    static int bandOffset(qint64 elapsedMs, int width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer frames_;
    QElapsedTimer shownFor_;
};

}  // namespace kivo::theme
