#include "tools/gateway/usage_book.h"

#include "tools/gateway/api_error.h"

namespace kivo::gateway {
namespace {

// Whole seconds of the service clock that start in [from, to).
std::int64_t secondsStartingWithin(TimePoint from, TimePoint to) {
    if (to <= from)
        return 0;
    const auto ceilSeconds = [](TimePoint t) {
        return std::chrono::ceil<std::chrono::seconds>(t).time_since_epoch().count();
    };
    return ceilSeconds(to) - ceilSeconds(from);
}

}  // namespace

void UsageBook::record(const std::string& accountId, const UsageSession& session) {
    auto& list = sessions_[accountId];
    if (list.size() >= kMaxUsageSessionsPerAccount)
        throw ApiError(503, "capacity_exceeded");
    list.push_back(session);
}

void UsageBook::clear(const std::string& accountId) {
    sessions_.erase(accountId);
}

const std::vector<UsageSession>& UsageBook::sessionsOf(const std::string& accountId) const {
    static const std::vector<UsageSession> none;
    const auto it = sessions_.find(accountId);
    return it == sessions_.end() ? none : it->second;
}

UsageRate UsageBook::connectionRate(const std::string& accountId) const {
    const auto it = rates_.find(accountId);
    return it == rates_.end() ? kDefaultConnectionRate : it->second;
}

void UsageBook::setConnectionRate(const std::string& accountId, UsageRate rate) {
    rates_[accountId] = rate;
}

UsageCount trafficWithin(const UsageSession& session, TimePoint from, TimePoint to) {
    const std::int64_t seconds =
        secondsStartingWithin(std::max(from, session.from), std::min(to, session.to));
    return {seconds * session.rate.upload, seconds * session.rate.download};
}

void recordDemoHistory(UsageBook& book, const std::string& accountId, TimePoint now) {
    using namespace std::chrono;
    const auto today = floor<days>(now);
    for (int d = 1; d <= 800; ++d) {
        const TimePoint start = today - days(d) + hours(18) + minutes((d * 37) % 240);
        const TimePoint end = start + minutes(20 + (d * 53) % 180);
        book.record(accountId,
                    {start, end, {2'000 + (d * 131) % 3'000, 30'000 + (d * 977) % 60'000}});
    }
    book.record(accountId, {now - minutes(90), now, {3'500, 52'000}});
}

}  // namespace kivo::gateway
