// The busy bar sweeps at the speed the style's busy animation had, and costs nothing while it is
// not on show.
#include <gtest/gtest.h>

#include <QTimer>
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

}  // namespace
}  // namespace kivo::theme
