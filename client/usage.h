// The account's data usage: the five slot granularities with their UTC slot arithmetic, the
// strict reader of the service's usage answer, the texts that name slots and sizes, and the
// client that asks the service for one window of slots.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

class GatewayApi;

// Ordered from the finest slot to the coarsest; the position is the selector's index.
enum class UsageUnit {
    minute,  // 5-minute slots, 12 per window (an hour)
    hour,    // 1-hour slots, 24 per window (a day)
    day,     // 1-day slots of 86,400 s, 31 per window
    month,   // calendar months, 12 per window
    year,    // calendar years, 5 per window
};

inline constexpr std::array<UsageUnit, 5> kAllUsageUnits = {
    UsageUnit::minute, UsageUnit::hour, UsageUnit::day, UsageUnit::month, UsageUnit::year};

QString wireName(UsageUnit unit);
// The selector's text ("5분", "시간", "일", "월", "년").
QString label(UsageUnit unit);
int slotsPerWindow(UsageUnit unit);
std::optional<UsageUnit> usageUnitFromWireName(const QString& name);

// The time `n` slots after `time` (n may be negative), in UTC. Months and years count from the
// start of `time`'s month or year, so step(time, 0) is that start for them.
QDateTime step(UsageUnit unit, const QDateTime& time, qint64 n);
// The time `n` whole windows away: step(time, n x slots per window).
QDateTime window(UsageUnit unit, const QDateTime& time, qint64 n);

// One slot of a window.
struct UsagePoint {
    QDateTime at;  // slot start, UTC
    qint64 upload = 0;
    qint64 download = 0;

    // The slot's name in the detail list: "MM-DD HH:MM" for minutes and hours, "YYYY-MM-DD" for
    // days, "YYYY-MM" for months, the year number for years.
    QString label(UsageUnit unit) const;

    friend bool operator==(const UsagePoint&, const UsagePoint&) = default;
};

// One window of slots with its totals.
struct UsageSummary {
    UsageUnit unit = UsageUnit::hour;
    QDateTime start;  // UTC
    QDateTime end;    // UTC, exclusive
    QList<UsagePoint> points;
    qint64 upload = 0;
    qint64 download = 0;

    qint64 total() const { return upload + download; }
};

// A time text of the service: at most 64 characters, ending in "Z" or "+hh:mm"/"-hh:mm", and
// parseable as an ISO 8601 date and time. Converted to UTC; none when any rule fails.
std::optional<QDateTime> usageTimeText(const QString& text);

// Checks one answer of the usage endpoint for a request of `unit` (anchored at `at` when given)
// and returns its window. Any breach throws ApiException "invalid_response".
UsageSummary readUsageAnswer(const nlohmann::ordered_json& answer, UsageUnit unit,
                             const std::optional<QDateTime>& at);

// The request path (under the API prefix) for one window.
QString usagePath(UsageUnit unit, const std::optional<QDateTime>& at);

// A byte count for people: "512 B", "1.5 KiB", ... up to "EiB".
QString usageSizeText(qint64 bytes);
// A window bound: "YYYY-MM-DD HH:MM" in UTC.
QString usageStampText(const QDateTime& time);

// The usage client of one signed-in account: it remembers the session generation it was made
// under, so a later sign-in (even as the same person) is noticed.
class Usage {
public:
    explicit Usage(GatewayApi* api);

    // Whether the API client still holds the session this object was made under.
    bool sameAccount() const;
    // Throws ApiException "session_changed" when it does not.
    void checkAccount() const;

    // One window: the current one without `at`, otherwise the one whose last slot starts at
    // `at`. Throws ApiException "invalid_period" (no request) for an anchor before 2000 or
    // after 9990, "session_changed" when the session changed before or during the request,
    // "invalid_response" for an answer that breaks a rule, and the request's own errors.
    // Safe to drop this object while the read runs.
    QCoro::Task<UsageSummary> read(UsageUnit unit,
                                   std::optional<QDateTime> at = std::nullopt) const;

private:
    QPointer<GatewayApi> api_;
    quint64 generation_;
};

}  // namespace kivo
