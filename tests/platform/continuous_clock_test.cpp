/*
 * Checks the clock abstraction: the system clock reads CLOCK_BOOTTIME in whole milliseconds, and
 * the manual clock changes only through advance and set.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <QThread>

#include "platform/continuous_clock.h"

namespace kivo::platform {
namespace {

TEST(ContinuousClockTest, SystemClockIsTheBootTimeClockInMilliseconds) {
    const SystemContinuousClock clock;
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // Nanoseconds are truncated: 12 s and 345,678,901 ns give 12345 ms.
    const quint64 reference = quint64(boot.tv_sec) * 1000 + quint64(boot.tv_nsec) / 1000000;
    const quint64 reading = clock.nowMilliseconds();
    EXPECT_GE(reading, reference);
    // The reference is read first, so the clock may be slightly ahead of it but never behind it or
    // a full second away.
    EXPECT_LT(reading - reference, 1000u);
    QThread::msleep(15);
    EXPECT_GE(clock.nowMilliseconds(), reading + 15);
}

TEST(ContinuousClockTest, ManualClockMovesOnlyWhenTold) {
    ManualContinuousClock clock(500);
    const ContinuousClock& asInterface = clock;
    EXPECT_EQ(asInterface.nowMilliseconds(), 500u);
    clock.advance(250);
    EXPECT_EQ(asInterface.nowMilliseconds(), 750u);
    // set can move the time backwards, from 750 to 10.
    clock.set(10);
    EXPECT_EQ(asInterface.nowMilliseconds(), 10u);
}

}  // namespace
}  // namespace kivo::platform
