// The busy bar sweeps at the speed the style's busy animation had, and costs nothing while it is
// not on show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "client/app_theme.h"
#include "client/busy_bar.h"

namespace kivo::theme {
namespace {

TEST(BusyBar, BandSweepsTwoHundredFortyPixelsASecondAndWraps) {
    struct Case {
        qint64 elapsedMs;
        int width;
        int offset;
    };
    const Case cases[] = {
        {0, 300, 0},      {66, 300, 0},   {67, 300, 16},   {500, 300, 112},
        {1000, 300, 240}, {1300, 300, 4}, {1000, 100, 40}, {1000, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BusyBar::bandOffset(c.elapsedMs, c.width), c.offset)
            << c.elapsedMs << " ms on " << c.width << " px";
}

TEST(BusyBar, AnimatesOnlyWhileOnShow) {
    QWidget window;
    QProgressBar* bar = busyBar(&window);
    ASSERT_NE(qobject_cast<BusyBar*>(bar), nullptr);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);
    auto* frames = bar->findChild<QTimer*>();
    ASSERT_NE(frames, nullptr);
    EXPECT_FALSE(frames->isActive());
    window.show();
    EXPECT_TRUE(frames->isActive());
    bar->hide();
    EXPECT_FALSE(frames->isActive());
    bar->show();
    EXPECT_TRUE(frames->isActive());
    window.hide();
    EXPECT_FALSE(frames->isActive());
}

// The bar's size is fixed instead of measured from the font, so that the loading view is laid out
// and painted before the font database loads: it must still be the size the themed style gives
// a progress bar that shows no text, and be placed where such a bar was.
TEST(BusyBar, KeepsTheSizeTheThemedStyleGaveItWithoutMeasuringText) {
    install(qobject_cast<QApplication*>(QCoreApplication::instance()));
    QWidget window;
    window.resize(420, 760);
    auto* column = new QVBoxLayout(&window);
    QProgressBar* bar = busyBar(&window);
    auto* styled = new QProgressBar(&window);
    styled->setRange(0, 0);
    styled->setTextVisible(false);
    for (QProgressBar* b : {bar, styled}) {
        b->setMaximumWidth(160);
        column->addWidget(b, 0, Qt::AlignCenter);
    }
    window.show();
    EXPECT_EQ(bar->sizeHint(), styled->sizeHint());
    EXPECT_EQ(bar->minimumSizeHint().width(), styled->minimumSizeHint().width());
    EXPECT_EQ(bar->size(), styled->size());
    EXPECT_EQ(bar->x(), styled->x());
}

}  // namespace
}  // namespace kivo::theme
