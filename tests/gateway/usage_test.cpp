// The usage endpoint: windows of equal UTC slots at five granularities with exactly the traffic
// of the account's recorded sessions and connections, and its refusals.
#include "gateway_fixture.h"

#include <QByteArray>
#include <QDateTime>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

namespace kivo::gateway::test {
namespace {

using Count = std::pair<std::int64_t, std::int64_t>;

// Percent-encodes every character outside the unreserved set, so the ':' and '+' of an anchor
// reach the query as written and a '+' is not read as a space.
std::string encoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// Each test gets its own gateway process, a new account and that account's tokens. Members are
// initialised in declaration order, so `gateway` must stay above `accountId` and `tokens`, which
// call it.
class GatewayUsage : public ::testing::Test {
protected:
    GatewayProcess gateway;
    std::string accountId =
        gateway.createAccount({{"email", "usage@kivo.test"}, {"password", "usage-pass-1"}});
    Tokens tokens = gateway.login("usage@kivo.test", "usage-pass-1");

    // Records a session with constant per-second rates through the admin endpoint. The ASSERT
    // inside a void helper ends only this helper, so the calling test continues after a refused
    // record.
    void record(const std::string& from, const std::string& to, int up, int down) {
        const Answer answer =
            gateway.adminPost("/admin/usage/sessions", {{"account_id", accountId},
                                                        {"from", from},
                                                        {"to", to},
                                                        {"upload_per_second", up},
                                                        {"download_per_second", down}});
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    // The query is appended as given, so callers must encode any value that needs it (see
    // `encoded`).
    Answer usage(const std::string& query) { return gateway.get("usage?" + query, tokens.access); }

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. A
    // failed request still hands its body on, and the later `at` lookups then fail as well.
    Json window(const std::string& unit, const std::string& at) {
        const Answer answer = usage("chart=1&unit=" + unit + "&at=" + encoded(at));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json;
    }

    // The slot starting at `at` (UTC text with milliseconds) as {upload, download}.
    static Count slot(const Json& answer, const std::string& at) {
        // Compares the slot's `at` text exactly, so `at` must carry the milliseconds and the 'Z'
        // the server writes.
        for (const auto& point : answer.at("points")) {
            if (point.at("at") == at)
                return {point.at("upload"), point.at("download")};
        }
        // {-1, -1} can never equal a real count, so the caller's EXPECT_EQ fails as well as this
        // note.
        ADD_FAILURE() << "no slot " << at << " in " << answer.dump();
        return {-1, -1};
    }
};

// Members exactly as the client reads them; totals that agree with the slots.
void expectWellFormed(const Json& answer, const std::string& unit, std::size_t slotCount) {
    ASSERT_TRUE(answer.is_object());
    // Seven members and no more, so any extra member added to the answer breaks this check.
    EXPECT_EQ(answer.size(), 7u) << answer.dump();
    EXPECT_EQ(answer.at("unit"), unit);
    EXPECT_EQ(answer.at("account_timeline"), true);
    ASSERT_EQ(answer.at("points").size(), slotCount);
    // The window's `start` is the start of its first slot; the points are ordered oldest first.
    EXPECT_EQ(answer.at("points").front().at("at"), answer.at("start"));
    std::int64_t up = 0, down = 0;
    for (const auto& point : answer.at("points")) {
        // Each point has exactly `at`, `upload` and `download`.
        EXPECT_EQ(point.size(), 3u);
        up += point.at("upload").get<std::int64_t>();
        down += point.at("download").get<std::int64_t>();
    }
    EXPECT_EQ(answer.at("upload"), up);
    EXPECT_EQ(answer.at("download"), down);
}

// Worked numbers: each side of midnight carries 30 s × 10 B/s = 300 up and 30 s × 100 B/s = 3000
// down. The checked windows then split or join these halves differently at each granularity.
TEST_F(GatewayUsage, RecordedTrafficLandsInItsSlotsAcrossALeapDayAndAMonthEnd) {
    // 30 s on 29 February and 30 s on 1 March 2024, at 10 B/s up and 100 B/s down.
    record("2024-02-29T23:59:30Z", "2024-03-01T00:00:30Z", 10, 100);

    // Minute slots are five minutes wide: 12 slots cover one hour, from 23:05 up to the exclusive
    // end 00:05 of the anchor's slot. The anchor's slot is always the last slot of the window.
    const Json minutes = window("minute", "2024-03-01T00:00:00Z");
    expectWellFormed(minutes, "minute", 12);
    EXPECT_EQ(minutes.at("start"), "2024-02-29T23:05:00.000Z");
    EXPECT_EQ(minutes.at("end"), "2024-03-01T00:05:00.000Z");
    EXPECT_EQ(slot(minutes, "2024-02-29T23:55:00.000Z"), Count(300, 3000));
    EXPECT_EQ(slot(minutes, "2024-03-01T00:00:00.000Z"), Count(300, 3000));

    // 31 day slots ending on 1 March 2024 start on 31 January: 1 day of January, 29 days of the
    // leap February and 1 March.
    const Json days = window("day", "2024-03-01T00:00:00Z");
    expectWellFormed(days, "day", 31);
    EXPECT_EQ(days.at("start"), "2024-01-31T00:00:00.000Z");
    EXPECT_EQ(slot(days, "2024-02-29T00:00:00.000Z"), Count(300, 3000));
    // The day window holds both halves: 300 + 300.
    EXPECT_EQ(days.at("upload"), 600);

    const Json months = window("month", "2024-03-01T00:00:00Z");
    expectWellFormed(months, "month", 12);
    // Twelve months ending with March 2024 begin with April 2023.
    EXPECT_EQ(months.at("start"), "2023-04-01T00:00:00.000Z");
    EXPECT_EQ(months.at("end"), "2024-04-01T00:00:00.000Z");
    EXPECT_EQ(slot(months, "2024-02-01T00:00:00.000Z"), Count(300, 3000));
    EXPECT_EQ(slot(months, "2024-03-01T00:00:00.000Z"), Count(300, 3000));

    const Json years = window("year", "2024-01-01T00:00:00Z");
    expectWellFormed(years, "year", 5);
    EXPECT_EQ(years.at("start"), "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(years.at("end"), "2025-01-01T00:00:00.000Z");
    // Both halves fall in 2024, so the year slot holds 600 and 6000.
    EXPECT_EQ(slot(years, "2024-01-01T00:00:00.000Z"), Count(600, 6000));
}

// The first session is 1 h on each side of the new year at 1 and 2 B/s, so each side has 3600 up
// and 7200 down.
TEST_F(GatewayUsage, WindowsCrossingAYearAndPartSeconds) {
    record("2025-12-31T23:00:00Z", "2026-01-01T01:00:00Z", 1, 2);
    // Whole seconds that start inside: 10:00:01 and 10:00:02.
    record("2025-06-01T10:00:00.500Z", "2025-06-01T10:00:02.500Z", 1000, 1000);

    const Json months = window("month", "2026-01-01T00:00:00Z");
    expectWellFormed(months, "month", 12);
    EXPECT_EQ(months.at("start"), "2025-02-01T00:00:00.000Z");
    EXPECT_EQ(slot(months, "2025-12-01T00:00:00.000Z"), Count(3600, 7200));
    EXPECT_EQ(slot(months, "2026-01-01T00:00:00.000Z"), Count(3600, 7200));
    // Only the whole seconds 10:00:01 and 10:00:02 count, so 2 s × 1000 B/s = 2000 each way. The
    // half-seconds at both ends add nothing.
    EXPECT_EQ(slot(months, "2025-06-01T00:00:00.000Z"), Count(2000, 2000));

    const Json hours = window("hour", "2026-01-01T00:00:00Z");
    expectWellFormed(hours, "hour", 24);
    // 24 hour slots ending with the 00:00 slot of the anchor begin at 01:00 the day before.
    EXPECT_EQ(hours.at("start"), "2025-12-31T01:00:00.000Z");
    EXPECT_EQ(slot(hours, "2025-12-31T23:00:00.000Z"), Count(3600, 7200));
    EXPECT_EQ(hours.at("upload"), 7200);  // the last slot of the window is the anchor's hour
}

TEST_F(GatewayUsage, CurrentWindowEndsWithTheSlotOfNow) {
    // Taken before any request, so every `end`, which is the exclusive end of the slot holding the
    // server's now, must lie after it.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    for (const auto& [unit, slotCount] : std::vector<std::pair<std::string, std::size_t>>{
             {"minute", 12}, {"hour", 24}, {"day", 31}, {"month", 12}, {"year", 5}}) {
        const Answer answer = usage("chart=1&unit=" + unit);
        ASSERT_EQ(answer.status, 200) << answer.body;
        expectWellFormed(answer.json, unit, slotCount);
        const QDateTime end = QDateTime::fromString(
            QString::fromStdString(answer.json.at("end").get<std::string>()), Qt::ISODateWithMs);
        EXPECT_GT(end, before) << unit;
        EXPECT_EQ(answer.json.at("upload"), 0) << unit;  // a new account has moved nothing
    }
}

// The lease becomes active 5 s after it is reserved and is revoked at once, with traffic at 7 B/s
// up and 70 B/s down while it is active.
TEST_F(GatewayUsage, ConnectionsCountWhileTheirLeaseIsActive) {
    gateway.adminPost("/admin/settings",
                      {{"lease_activation_delay_ms", 5000}, {"lease_revoke_delay_ms", 0}});
    ASSERT_EQ(gateway
                  .adminPost("/admin/usage/rate", {{"account_id", accountId},
                                                   {"upload_per_second", 7},
                                                   {"download_per_second", 70}})
                  .status,
              200);
    // A fresh device id each run; the public key is 32 bytes of one repeated value,
    // base64-encoded.
    const std::string device = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    ASSERT_EQ(gateway
                  .post("client-devices/register",
                        {{"account_id", accountId},
                         {"device_id", device},
                         {"platform", "macos"},
                         {"public_key", QByteArray(32, '\x07').toBase64().toStdString()}},
                        tokens.access)
                  .status,
              200);
    // A fresh `request_key` so this reservation is never taken for a repeat of an earlier one.
    const Answer lease = gateway.post(
        "client-leases/reserve",
        {{"account_id", accountId},
         {"device_id", device},
         {"protocol", "wireguard"},
         {"request_key", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}},
        tokens.access);
    ASSERT_EQ(lease.status, 200) << lease.body;
    // Reserved, not yet active: nothing flows.
    EXPECT_EQ(usage("chart=1&unit=day").json.at("upload"), 0);
    // The gateway clock moves 5000 ms to reach activation, then another 40 000 ms of active time.
    gateway.adminPost("/admin/clock", {{"advance_ms", 5000 + 40'000}});
    ASSERT_EQ(
        gateway
            .post("client-leases/revoke",
                  {{"account_id", accountId}, {"lease_id", lease.json["lease_id"]}}, tokens.access)
            .status,
        200);
    // 40 s active (and the few milliseconds the requests took): 40 or 41 whole seconds.
    const Json after = usage("chart=1&unit=day").json;
    const std::int64_t up = after.at("upload");
    // 40 or 41 s at 7 B/s gives 280 or 287.
    EXPECT_TRUE(up == 40 * 7 || up == 41 * 7) << up;
    // The download rate is ten times the upload rate, so the download total is exactly ten times
    // the upload total.
    EXPECT_EQ(after.at("download"), up * 10);
    // Closed: later windows stay as they were.
    gateway.adminPost("/admin/clock", {{"advance_ms", 60'000}});
    // A minute after the revoke the total is unchanged: a revoked lease adds nothing more.
    EXPECT_EQ(usage("chart=1&unit=day").json.at("upload"), up);
}

TEST_F(GatewayUsage, RefusesRequestsThatBreakAMember) {
    struct Row {
        std::string query;
        int status;
        std::string error;
    };
    // Each row must fail with this status and error code. The rows check that a request with no
    // chart or a chart other than 1 is refused, that unit names match case, and that the anchor
    // carries a zone and starts a slot of its unit. Anchors outside the allowed period, including
    // future ones, are refused too.
    const std::vector<Row> rows = {
        {"unit=hour", 400, "invalid_request"},  // no chart
        {"chart=0&unit=hour", 400, "invalid_request"},
        // Query keys are checked for every endpoint alike, before the usage rules.
        {"chart=1&unit=hour&unit=day", 400, "invalid_query"},  // repeated key
        {"chart=1&unit=hour&page=2", 400, "invalid_query"},    // unknown key
        {"chart=1", 400, "invalid_unit"},
        {"chart=1&unit=week", 400, "invalid_unit"},
        {"chart=1&unit=Hour", 400, "invalid_unit"},
        {"chart=1&unit=hour&at=yesterday", 400, "invalid_at"},
        {"chart=1&unit=hour&at=" + encoded("2024-03-01T00:00:00"), 400, "invalid_at"},   // no zone
        {"chart=1&unit=hour&at=" + encoded("2024-03-01T00:30:00Z"), 400, "invalid_at"},  // mid-slot
        {"chart=1&unit=minute&at=" + encoded("2024-03-01T00:01:00Z"), 400, "invalid_at"},
        {"chart=1&unit=month&at=" + encoded("2024-03-02T00:00:00Z"), 400, "invalid_at"},
        {"chart=1&unit=year&at=" + encoded("2024-02-01T00:00:00Z"), 400, "invalid_at"},
        {"chart=1&unit=day&at=" + encoded("1999-12-31T00:00:00Z"), 400, "invalid_period"},
        {"chart=1&unit=year&at=" + encoded("9991-01-01T00:00:00Z"), 400, "invalid_period"},
        {"chart=1&unit=day&at=" + encoded("2999-01-01T00:00:00Z"), 400,
         "invalid_period"},  // future
    };
    // EXPECT in the loop, so every row is tried and each failing row is named by its query.
    for (const Row& r : rows) {
        const Answer answer = usage(r.query);
        EXPECT_EQ(answer.status, r.status) << r.query << " " << answer.body;
        EXPECT_EQ(answer.error(), r.error) << r.query;
    }
    // An anchor with an offset names the same instant.
    EXPECT_EQ(usage("chart=1&unit=hour&at=" + encoded("2024-03-01T09:00:00+09:00")).status, 200);
    // A year anchor in 2000 is accepted, while the day anchor of 1999-12-31 above is refused.
    EXPECT_EQ(usage("chart=1&unit=year&at=" + encoded("2000-01-01T00:00:00Z")).status, 200);
    // No token and a malformed token are both refused with 401; POST to the endpoint is refused
    // with 405.
    EXPECT_EQ(gateway.get("usage?chart=1&unit=hour").status, 401);
    EXPECT_EQ(gateway.get("usage?chart=1&unit=hour", "not-a-token").status, 401);
    EXPECT_EQ(gateway.post("usage?chart=1&unit=hour", Json::object(), tokens.access).status, 405);
}

TEST_F(GatewayUsage, AdminRefusesSessionsThatCannotBe) {
    // Starts from a valid body and overwrites only the keys in `changes`, so each call tests one
    // bad field.
    const auto session = [&](const Json& changes) {
        Json body = {{"account_id", accountId},
                     {"from", "2025-01-01T00:00:00Z"},
                     {"to", "2025-01-01T01:00:00Z"},
                     {"upload_per_second", 1},
                     {"download_per_second", 1}};
        for (const auto& [key, value] : changes.items())
            body[key] = value;
        return gateway.adminPost("/admin/usage/sessions", body);
    };
    // A session whose end equals its start has zero length and is refused.
    EXPECT_EQ(session({{"to", "2025-01-01T00:00:00Z"}}).error(), "invalid_period");
    EXPECT_EQ(session({{"from", "soon"}}).error(), "invalid_time");
    EXPECT_EQ(session({{"upload_per_second", -1}}).status, 400);
    // A rate of 1 000 001 per second is above the accepted range.
    EXPECT_EQ(session({{"download_per_second", 1'000'001}}).status, 400);
    EXPECT_EQ(session({{"account_id", "nobody"}}).status, 404);
    // The unchanged body is accepted, and it is the only session the account then has.
    EXPECT_EQ(session(Json::object()).status, 200);
    EXPECT_EQ(gateway.adminGet("/admin/usage?account_id=" + accountId).json.at("sessions").size(),
              1u);
    // Clearing answers with the account's remaining sessions, which is none.
    EXPECT_EQ(gateway.adminPost("/admin/usage/clear", {{"account_id", accountId}})
                  .json.at("sessions")
                  .size(),
              0u);
}

TEST_F(GatewayUsage, TheDemoAccountHasAHistory) {
    // `login()` with no arguments signs in as the demo account, whose data already has traffic.
    const Tokens demo = gateway.login();
    for (const std::string unit : {"minute", "hour", "day", "month", "year"}) {
        const Answer answer = gateway.get("usage?chart=1&unit=" + unit, demo.access);
        ASSERT_EQ(answer.status, 200);
        // Each granularity's current window has some traffic, with more downloaded than uploaded.
        EXPECT_GT(answer.json.at("upload").get<std::int64_t>(), 0) << unit;
        EXPECT_GT(answer.json.at("download").get<std::int64_t>(),
                  answer.json.at("upload").get<std::int64_t>());
    }
}

}  // namespace
}  // namespace kivo::gateway::test
