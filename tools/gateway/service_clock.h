// The service's own clock: the wall clock plus an offset that the admin port can move forward,
// so tests reach expiry times without waiting. Also the one text form of times on the wire.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::gateway {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;
using Millis = std::chrono::milliseconds;

class ServiceClock {
public:
    TimePoint now() const;
    void advance(Millis by) { offset_ += by; }
    Millis offset() const { return offset_; }

private:
    Millis offset_{0};
};

// "2024-05-01T12:34:56.789Z": UTC with milliseconds and an explicit zone.
std::string formatTime(TimePoint time);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fff]" followed by "Z" or "+hh:mm"/"-hh:mm".
std::optional<TimePoint> parseTime(std::string_view text);

}  // namespace kivo::gateway
