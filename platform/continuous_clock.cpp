#include "platform/continuous_clock.h"

#include <time.h>

namespace kivo::platform {

quint64 SystemContinuousClock::nowMilliseconds() const {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<quint64>(now.tv_sec) * 1000u +
           static_cast<quint64>(now.tv_nsec) / 1'000'000u;
}

}  // namespace kivo::platform
