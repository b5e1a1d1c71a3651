// The continuous monotonic clock in milliseconds: it keeps counting while the machine sleeps,
// so lease deadlines measured on it cannot be stretched by a suspend. Behind a small interface
// so tests can drive time.
#pragma once

#include <QtGlobal>

namespace kivo::platform {

class ContinuousClock {
public:
    virtual ~ContinuousClock() = default;
    virtual quint64 nowMilliseconds() const = 0;
};

// CLOCK_BOOTTIME: shared by every process of the machine, so two processes can compare readings.
class SystemContinuousClock final : public ContinuousClock {
public:
    quint64 nowMilliseconds() const override;
};

// A clock that moves only when told to.
class ManualContinuousClock final : public ContinuousClock {
public:
    explicit ManualContinuousClock(quint64 start = 1'000'000) : now_(start) {}
    quint64 nowMilliseconds() const override { return now_; }
    void advance(quint64 milliseconds) { now_ += milliseconds; }
    void set(quint64 milliseconds) { now_ = milliseconds; }

private:
    quint64 now_;
};

}  // namespace kivo::platform
