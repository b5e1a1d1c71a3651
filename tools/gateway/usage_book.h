// What each account moved through the service: traffic flows at a fixed rate per second while a
// session of the account runs. Sessions are the account's own connections (its leases from
// activation to close) and recorded ones (the demo history, or scripted by tests through the
// admin port), so every number is known from the times alone.
#pragma once

#include "tools/gateway/service_clock.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo::gateway {

// Bytes per second in each direction.
struct UsageRate {
    std::int64_t upload = 0;
    std::int64_t download = 0;
};

// Traffic flows during [from, to); each whole second of the service clock that starts inside
// carries one second's worth, so counts over adjacent slots add up exactly.
struct UsageSession {
    TimePoint from;
    TimePoint to;
    UsageRate rate;
};

struct UsageCount {
    std::int64_t upload = 0;
    std::int64_t download = 0;
};

// The rate of an account's own connections unless the admin port sets another.
inline constexpr UsageRate kDefaultConnectionRate{4'000, 48'000};
// Bounds on what is kept and on any one rate, so no total of a window can overflow.
inline constexpr std::size_t kMaxUsageSessionsPerAccount = 2048;
inline constexpr std::int64_t kMaxUsageRate = 1'000'000;

class UsageBook {
public:
    // Fails with 503 "capacity_exceeded" beyond the per-account bound.
    void record(const std::string& accountId, const UsageSession& session);
    void clear(const std::string& accountId);
    const std::vector<UsageSession>& sessionsOf(const std::string& accountId) const;

    UsageRate connectionRate(const std::string& accountId) const;
    void setConnectionRate(const std::string& accountId, UsageRate rate);

private:
    std::map<std::string, std::vector<UsageSession>> sessions_;
    std::map<std::string, UsageRate> rates_;
};

// Traffic of one session within [from, to).
UsageCount trafficWithin(const UsageSession& session, TimePoint from, TimePoint to);

// The demo account's history: one evening session on each of the 800 days before `now` and one
// over the 90 minutes before it, so every granularity has something to show at start.
void recordDemoHistory(UsageBook& book, const std::string& accountId, TimePoint now);

}  // namespace kivo::gateway
