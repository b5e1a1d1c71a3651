#include "tools/gateway/service_clock.h"

#include <cstdio>
#include <regex>

namespace kivo::gateway {

TimePoint ServiceClock::now() const {
    return std::chrono::time_point_cast<Millis>(std::chrono::system_clock::now()) + offset_;
}

std::string formatTime(TimePoint time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<Millis> clock{time - day};
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::optional<TimePoint> parseTime(std::string_view text) {
    using namespace std::chrono;
    static const std::regex pattern(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.([0-9]{1,9}))?"
        "(Z|([+-])([0-9]{2}):([0-9]{2}))$");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, pattern))
        return std::nullopt;
    auto number = [&](int index) { return std::stoi(m[index].str()); };
    const year_month_day date{year{number(1)}, month{static_cast<unsigned>(number(2))},
                              day{static_cast<unsigned>(number(3))}};
    if (!date.ok() || number(4) > 23 || number(5) > 59 || number(6) > 59)
        return std::nullopt;
    Millis fraction{0};
    if (m[8].matched) {
        std::string digits = m[8].str().substr(0, 3);
        while (digits.size() < 3)
            digits.push_back('0');
        fraction = Millis{std::stoi(digits)};
    }
    TimePoint time = time_point_cast<Millis>(sys_days{date}) + hours{number(4)} +
                     minutes{number(5)} + seconds{number(6)} + fraction;
    if (m[10].matched) {
        const auto shift = hours{number(11)} + minutes{number(12)};
        if (number(11) > 23 || number(12) > 59)
            return std::nullopt;
        time += (m[10].str() == "+") ? -Millis{shift} : Millis{shift};
    }
    return time;
}

}  // namespace kivo::gateway
