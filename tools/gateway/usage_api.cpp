#include "tools/gateway/usage_api.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"

#include <array>
#include <optional>
#include <set>

namespace kivo::gateway {
namespace {

using namespace std::chrono;

enum class Unit { minute, hour, day, month, year };

struct UnitInfo {
    Unit unit;
    const char* name;
    int slotCount;
};

constexpr std::array<UnitInfo, 5> kUnits = {{{Unit::minute, "minute", 12},
                                             {Unit::hour, "hour", 24},
                                             {Unit::day, "day", 31},
                                             {Unit::month, "month", 12},
                                             {Unit::year, "year", 5}}};

constexpr int kFirstYear = 2000;
constexpr int kLastYear = 9990;

TimePoint monthStart(int y, int m) {
    return time_point_cast<Millis>(sys_days{year{y} / month{static_cast<unsigned>(m)} / 1});
}

// The start of the slot `n` slots after the one holding `time`.
TimePoint slotStart(Unit unit, TimePoint time, std::int64_t n) {
    switch (unit) {
        case Unit::minute:
            return floor<minutes>(time) - floor<minutes>(time).time_since_epoch() % minutes(5) +
                   minutes(5 * n);
        case Unit::hour:
            return time_point_cast<Millis>(floor<hours>(time) + hours(n));
        case Unit::day:
            return time_point_cast<Millis>(floor<days>(time) + days(n));
        case Unit::month: {
            const year_month_day date{floor<days>(time)};
            const std::int64_t months =
                std::int64_t(int(date.year())) * 12 + (unsigned(date.month()) - 1) + n;
            const std::int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
            return monthStart(static_cast<int>(y), static_cast<int>(months - y * 12) + 1);
        }
        case Unit::year: {
            const year_month_day date{floor<days>(time)};
            return monthStart(int(date.year()) + static_cast<int>(n), 1);
        }
    }
    return time;
}

int yearOf(TimePoint time) {
    return int(year_month_day{floor<days>(time)}.year());
}

// One value per key, only the keys the endpoint knows.
std::optional<std::string> single(const ApiRequest& request, const char* key) {
    const auto count = request.query.count(key);
    if (count > 1)
        throw badRequest();
    if (count == 0)
        return std::nullopt;
    return request.query.find(key)->second;
}

const UnitInfo& unitOf(const ApiRequest& request) {
    const auto name = single(request, "unit");
    for (const auto& info : kUnits) {
        if (name && *name == info.name)
            return info;
    }
    throw badRequest("invalid_unit");
}

// Sessions of the account, recorded ones and its connections (leases from activation to close).
std::vector<UsageSession> sessionsOf(GatewayState& state, const std::string& accountId,
                                     TimePoint now) {
    std::vector<UsageSession> sessions = state.usage.sessionsOf(accountId);
    const UsageRate rate = state.usage.connectionRate(accountId);
    // A lease that is still open (active, or revoking until it closes) carries traffic until now.
    for (const Lease* lease : state.leases.ofAccount(accountId, now)) {
        if (lease->state == LeaseState::reserved || lease->activatesAt >= lease->expiresAt)
            continue;
        const TimePoint end = lease->state == LeaseState::closed ? lease->closedAt : now;
        if (end > lease->activatesAt)
            sessions.push_back({lease->activatesAt, end, rate});
    }
    return sessions;
}

}  // namespace

Json usageAnswer(GatewayState& state, const std::string& accountId, const ApiRequest& request,
                 TimePoint now) {
    static const std::set<std::string> known = {"chart", "unit", "at"};
    for (const auto& [key, value] : request.query) {
        if (!known.count(key))
            throw badRequest();
    }
    if (request.body || single(request, "chart") != "1")
        throw badRequest();
    const UnitInfo& info = unitOf(request);

    const TimePoint current = slotStart(info.unit, now, 0);
    TimePoint last = current;
    if (const auto atText = single(request, "at")) {
        const auto at = atText->size() <= 64 ? parseTime(*atText) : std::nullopt;
        if (!at || slotStart(info.unit, *at, 0) != *at)
            throw badRequest("invalid_at");
        if (yearOf(*at) < kFirstYear || yearOf(*at) > kLastYear || *at > current)
            throw badRequest("invalid_period");
        last = *at;
    }

    const TimePoint start = slotStart(info.unit, last, -(info.slotCount - 1));
    const std::vector<UsageSession> sessions = sessionsOf(state, accountId, now);
    Json points = Json::array();
    std::int64_t upload = 0, download = 0;
    for (int k = 0; k < info.slotCount; ++k) {
        const TimePoint from = slotStart(info.unit, start, k);
        const TimePoint to = slotStart(info.unit, start, k + 1);
        UsageCount slot;
        for (const UsageSession& session : sessions) {
            const UsageCount part = trafficWithin(session, from, to);
            slot.upload += part.upload;
            slot.download += part.download;
        }
        points.push_back(
            {{"at", formatTime(from)}, {"upload", slot.upload}, {"download", slot.download}});
        upload += slot.upload;
        download += slot.download;
    }
    return {{"unit", info.name},          {"account_timeline", true},
            {"start", formatTime(start)}, {"end", formatTime(slotStart(info.unit, last, 1))},
            {"points", points},           {"upload", upload},
            {"download", download}};
}

// ---- admin ----

namespace {

Account& accountOf(GatewayState& state, const AdminRequest& request) {
    std::optional<std::string> id, email;
    if (request.method == "GET") {
        const auto find = [&](const char* key) -> std::optional<std::string> {
            const auto it = request.query.find(key);
            return it == request.query.end() ? std::nullopt : std::optional(it->second);
        };
        id = find("account_id");
        email = find("email");
    } else {
        id = optionalString(requireObject(request.body), "account_id", 64);
        email = optionalString(requireObject(request.body), "email", 254);
    }
    Account* account =
        id ? state.accounts.byId(*id) : (email ? state.accounts.byLogin(*email) : nullptr);
    if (!account)
        throw notFound("account_not_found");
    return *account;
}

UsageRate rateOf(const Json& body) {
    return {requireInteger(body, "upload_per_second", 0, kMaxUsageRate),
            requireInteger(body, "download_per_second", 0, kMaxUsageRate)};
}

TimePoint timeOf(const Json& body, const char* key) {
    const auto time = parseTime(requireString(body, key, 64));
    if (!time)
        throw badRequest("invalid_time");
    return *time;
}

Json usageAdminView(const GatewayState& state, const std::string& accountId) {
    Json sessions = Json::array();
    for (const auto& s : state.usage.sessionsOf(accountId)) {
        sessions.push_back({{"from", formatTime(s.from)},
                            {"to", formatTime(s.to)},
                            {"upload_per_second", s.rate.upload},
                            {"download_per_second", s.rate.download}});
    }
    const UsageRate rate = state.usage.connectionRate(accountId);
    return {{"account_id", accountId},
            {"connection_rate",
             {{"upload_per_second", rate.upload}, {"download_per_second", rate.download}}},
            {"sessions", sessions}};
}

Json dispatchUsageAdmin(GatewayState& state, const AdminRequest& request) {
    const std::string& path = request.path;
    const bool post = request.method == "POST";
    if (path == "/admin/usage" && request.method == "GET") {
        return usageAdminView(state, accountOf(state, request).id);
    }
    if (path == "/admin/usage/sessions" && post) {
        const Json& body = requireObject(request.body);
        const Account& account = accountOf(state, request);
        const UsageSession session{timeOf(body, "from"), timeOf(body, "to"), rateOf(body)};
        if (session.to <= session.from)
            throw badRequest("invalid_period");
        state.usage.record(account.id, session);
        return usageAdminView(state, account.id);
    }
    if (path == "/admin/usage/rate" && post) {
        const Account& account = accountOf(state, request);
        state.usage.setConnectionRate(account.id, rateOf(requireObject(request.body)));
        return usageAdminView(state, account.id);
    }
    if (path == "/admin/usage/clear" && post) {
        const Account& account = accountOf(state, request);
        state.usage.clear(account.id);
        return usageAdminView(state, account.id);
    }
    if (path == "/admin/usage" || path == "/admin/usage/sessions" || path == "/admin/usage/rate" ||
        path == "/admin/usage/clear") {
        throw ApiError(405, "method_not_allowed");
    }
    throw notFound("not_found");
}

}  // namespace

bool isUsageAdminPath(const std::string& path) {
    return path == "/admin/usage" || path.rfind("/admin/usage/", 0) == 0;
}

ApiReply handleUsageAdmin(GatewayState& state, const AdminRequest& request) {
    try {
        return {200, dispatchUsageAdmin(state, request)};
    } catch (const ApiError& error) {
        return {error.status(), error.body(), error.reason()};
    } catch (const nlohmann::json::exception&) {
        return {400, {{"error", "invalid_request"}}};
    }
}

const char* usageAdminRoutesHelp() {
    return R"(  GET  /admin/usage?account_id=|email=   recorded sessions and the connection rate
  POST /admin/usage/sessions             {"account_id"|"email","from","to","upload_per_second",
                                         "download_per_second"}: traffic during [from, to)
  POST /admin/usage/rate                 {"account_id"|"email","upload_per_second","download_per_second"}:
                                         the rate of the account's own connections
  POST /admin/usage/clear                {"account_id"|"email"}: forget the recorded sessions
)";
}

}  // namespace kivo::gateway
