// The usage model: UTC slot arithmetic at calendar edges, the strict reader of the service's
// answer, and the texts that name slots, sizes and window bounds.
#include <gtest/gtest.h>

#include <functional>

#include "client/errors.h"
#include "client/usage.h"

using namespace kivo;
using Json = nlohmann::ordered_json;

namespace {

QDateTime utc(const char* text) {
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    EXPECT_TRUE(time.isValid()) << text;
    return time.toUTC();
}

std::string wire(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

// A well-formed answer for the window of `unit` that starts at `start`; point k carries k+1
// bytes up and 10 x (k+1) down.
Json answerFor(UsageUnit unit, const QDateTime& start) {
    Json points = Json::array();
    qint64 up = 0, down = 0;
    for (int k = 0; k < slotsPerWindow(unit); ++k) {
        points.push_back(
            {{"at", wire(step(unit, start, k))}, {"upload", k + 1}, {"download", 10 * (k + 1)}});
        up += k + 1;
        down += 10 * (k + 1);
    }
    return {{"unit", wireName(unit).toStdString()},
            {"account_timeline", true},
            {"start", wire(start)},
            {"end", wire(step(unit, start, slotsPerWindow(unit)))},
            {"points", points},
            {"upload", up},
            {"download", down}};
}

QString refusalOf(const Json& answer, UsageUnit unit,
                  const std::optional<QDateTime>& at = std::nullopt) {
    try {
        readUsageAnswer(answer, unit, at);
    } catch (const ApiException& error) {
        EXPECT_FALSE(error.status().has_value());
        return error.code();
    }
    return QStringLiteral("accepted");
}

TEST(UsageUnits, CarryTheirWireNamesLabelsAndSlotCounts) {
    struct Row {
        UsageUnit unit;
        const char* wire;
        const char* label;
        int slotCount;
    };
    const Row rows[] = {{UsageUnit::minute, "minute", "5분", 12},
                        {UsageUnit::hour, "hour", "시간", 24},
                        {UsageUnit::day, "day", "일", 31},
                        {UsageUnit::month, "month", "월", 12},
                        {UsageUnit::year, "year", "년", 5}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(static_cast<std::size_t>(r.unit), i);  // the position is the selector's index
        EXPECT_EQ(wireName(r.unit), QString::fromLatin1(r.wire));
        EXPECT_EQ(label(r.unit), QString::fromUtf8(r.label));
        EXPECT_EQ(slotsPerWindow(r.unit), r.slotCount);
        EXPECT_EQ(usageUnitFromWireName(QString::fromLatin1(r.wire)), r.unit);
    }
    EXPECT_FALSE(usageUnitFromWireName(QStringLiteral("Hour")).has_value());
    EXPECT_FALSE(usageUnitFromWireName(QStringLiteral("week")).has_value());
}

TEST(UsageSlots, StepAcrossCalendarEdges) {
    struct Row {
        UsageUnit unit;
        const char* from;
        qint64 n;
        const char* to;
    };
    const Row rows[] = {
        // Exact durations, across a year end and a leap day.
        {UsageUnit::minute, "2026-12-31T23:55:00Z", 1, "2027-01-01T00:00:00Z"},
        {UsageUnit::minute, "2027-01-01T00:00:00Z", -12, "2026-12-31T23:00:00Z"},
        {UsageUnit::hour, "2024-02-28T23:00:00Z", 1, "2024-02-29T00:00:00Z"},
        {UsageUnit::hour, "2024-03-01T00:00:00Z", -24, "2024-02-29T00:00:00Z"},
        {UsageUnit::day, "2024-02-28T00:00:00Z", 2, "2024-03-01T00:00:00Z"},
        {UsageUnit::day, "2023-02-28T00:00:00Z", 1, "2023-03-01T00:00:00Z"},
        {UsageUnit::day, "2027-01-15T00:00:00Z", -31, "2026-12-15T00:00:00Z"},
        // A time with an offset counts in UTC: 05:00+09:00 is still 31 December in UTC.
        {UsageUnit::day, "2027-01-01T05:00:00+09:00", 1, "2027-01-01T20:00:00Z"},
        // Months and years start from the start of the month or year.
        {UsageUnit::month, "2024-01-31T15:20:00Z", 1, "2024-02-01T00:00:00Z"},
        {UsageUnit::month, "2024-02-29T23:59:59Z", 0, "2024-02-01T00:00:00Z"},
        {UsageUnit::month, "2026-12-15T08:00:00Z", 1, "2027-01-01T00:00:00Z"},
        {UsageUnit::month, "2027-01-10T00:00:00Z", -1, "2026-12-01T00:00:00Z"},
        {UsageUnit::month, "2027-02-01T00:00:00Z", -11, "2026-03-01T00:00:00Z"},
        {UsageUnit::month, "2027-01-01T05:00:00+09:00", 0, "2026-12-01T00:00:00Z"},
        {UsageUnit::month, "2000-03-31T00:00:00Z", -27, "1997-12-01T00:00:00Z"},
        {UsageUnit::year, "2024-02-29T12:00:00Z", 1, "2025-01-01T00:00:00Z"},
        {UsageUnit::year, "2024-02-29T12:00:00Z", 0, "2024-01-01T00:00:00Z"},
        {UsageUnit::year, "2024-12-31T23:59:59Z", -4, "2020-01-01T00:00:00Z"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " " + std::to_string(r.n));
        const QDateTime result = step(r.unit, utc(r.from), r.n);
        EXPECT_EQ(result, utc(r.to)) << wire(result);
        EXPECT_EQ(result.timeSpec(), Qt::UTC);
    }
}

TEST(UsageSlots, WindowMovesWholeWindows) {
    EXPECT_EQ(window(UsageUnit::minute, utc("2027-01-01T00:30:00Z"), -1),
              utc("2026-12-31T23:30:00Z"));
    EXPECT_EQ(window(UsageUnit::hour, utc("2024-03-01T10:00:00Z"), -1),
              utc("2024-02-29T10:00:00Z"));
    EXPECT_EQ(window(UsageUnit::day, utc("2024-03-15T00:00:00Z"), -1), utc("2024-02-13T00:00:00Z"));
    EXPECT_EQ(window(UsageUnit::month, utc("2027-02-01T00:00:00Z"), -1),
              utc("2026-02-01T00:00:00Z"));
    EXPECT_EQ(window(UsageUnit::month, utc("2026-02-01T00:00:00Z"), 1),
              utc("2027-02-01T00:00:00Z"));
    EXPECT_EQ(window(UsageUnit::year, utc("2026-01-01T00:00:00Z"), -1),
              utc("2021-01-01T00:00:00Z"));
}

TEST(UsageTexts, SlotLabelsSizesAndStamps) {
    const UsagePoint point{utc("2024-02-29T07:05:00Z"), 0, 0};
    EXPECT_EQ(point.label(UsageUnit::minute), QStringLiteral("02-29 07:05"));
    EXPECT_EQ(point.label(UsageUnit::hour), QStringLiteral("02-29 07:05"));
    EXPECT_EQ(point.label(UsageUnit::day), QStringLiteral("2024-02-29"));
    EXPECT_EQ(point.label(UsageUnit::month), QStringLiteral("2024-02"));
    EXPECT_EQ(point.label(UsageUnit::year), QStringLiteral("2024"));
    // Labels and stamps are UTC even for a time read with an offset.
    const UsagePoint offset{utc("2027-01-01T08:30:00+09:00"), 0, 0};
    EXPECT_EQ(offset.label(UsageUnit::hour), QStringLiteral("12-31 23:30"));
    EXPECT_EQ(usageStampText(offset.at), QStringLiteral("2026-12-31 23:30"));

    struct Row {
        qint64 bytes;
        const char* text;
    };
    const Row sizes[] = {{0, "0 B"},
                         {512, "512 B"},
                         {1023, "1023 B"},
                         {1024, "1.0 KiB"},
                         {1536, "1.5 KiB"},
                         {1024LL * 1024 - 1, "1024.0 KiB"},
                         {5LL * 1024 * 1024 * 1024, "5.0 GiB"},
                         {1LL << 60, "1.0 EiB"},
                         {std::numeric_limits<qint64>::max(), "8.0 EiB"}};
    for (const Row& r : sizes)
        EXPECT_EQ(usageSizeText(r.bytes), QString::fromLatin1(r.text)) << r.bytes;
}

TEST(UsageTexts, RequestPathCarriesTheAnchorInUtc) {
    EXPECT_EQ(usagePath(UsageUnit::hour, std::nullopt), QStringLiteral("usage?chart=1&unit=hour"));
    EXPECT_EQ(usagePath(UsageUnit::month, utc("2027-01-01T05:00:00+09:00")),
              QStringLiteral("usage?chart=1&unit=month&at=2026-12-31T20%3A00%3A00Z"));
}

TEST(UsageTimeText, AcceptsZonedIsoTimesOnly) {
    struct Row {
        const char* text;
        const char* utcText;
    };
    const Row accepted[] = {{"2026-12-17T09:00:00Z", "2026-12-17T09:00:00Z"},
                            {"2026-12-17T09:00:00.000Z", "2026-12-17T09:00:00Z"},
                            {"2026-12-17T18:00:00+09:00", "2026-12-17T09:00:00Z"},
                            {"2026-12-16T23:00:00-10:00", "2026-12-17T09:00:00Z"}};
    for (const Row& r : accepted)
        EXPECT_EQ(usageTimeText(QString::fromLatin1(r.text)), utc(r.utcText)) << r.text;
    const char* refused[] = {"2026-12-17T09:00:00",       // no zone
                             "2026-12-17T09:00:00+0900",  // zone without a colon
                             "2026-12-17T09:00:00Z\n",    // a line break after the zone
                             "2026-02-30T09:00:00Z",      // no such day
                             "yesterday Z",
                             ""};
    for (const char* text : refused)
        EXPECT_FALSE(usageTimeText(QString::fromLatin1(text)).has_value()) << text;
    const QString longText =
        QStringLiteral("2026-12-17T09:00:00.") + QString(60, QLatin1Char('0')) + "Z";
    EXPECT_FALSE(usageTimeText(longText).has_value());
}

TEST(UsageAnswer, WellFormedWindowsAtCalendarEdges) {
    struct Row {
        UsageUnit unit;
        const char* start;
        const char* last;
    };
    const Row rows[] = {
        {UsageUnit::minute, "2026-12-31T23:30:00Z", "2027-01-01T00:25:00Z"},  // crosses a year
        {UsageUnit::hour, "2024-02-29T01:00:00Z", "2024-03-01T00:00:00Z"},    // leap day
        {UsageUnit::day, "2024-02-10T00:00:00Z", "2024-03-11T00:00:00Z"},     // holds 29 February
        {UsageUnit::month, "2026-03-01T00:00:00Z", "2027-02-01T00:00:00Z"},   // crosses a year
        {UsageUnit::year, "1996-01-01T00:00:00Z", "2000-01-01T00:00:00Z"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.start);
        const UsageSummary summary =
            readUsageAnswer(answerFor(r.unit, utc(r.start)), r.unit, utc(r.last));
        const int n = slotsPerWindow(r.unit);
        ASSERT_EQ(summary.points.size(), n);
        EXPECT_EQ(summary.start, utc(r.start));
        EXPECT_EQ(summary.points.last().at, utc(r.last));
        EXPECT_EQ(summary.end, step(r.unit, utc(r.last), 1));
        EXPECT_EQ(summary.upload, n * (n + 1) / 2);
        EXPECT_EQ(summary.download, 10 * summary.upload);
        EXPECT_EQ(summary.total(), 11 * summary.upload);
    }
}

TEST(UsageAnswer, RefusesEveryBrokenRule) {
    const QDateTime start = utc("2026-12-16T10:00:00Z");
    using Edit = std::function<void(Json&)>;
    struct Row {
        const char* what;
        Edit edit;
    };
    const Row rows[] = {
        {"23 points", [](Json& a) { a["points"].erase(a["points"].size() - 1); }},
        {"25 points", [](Json& a) { a["points"].push_back(a["points"].back()); }},
        {"points not an array", [](Json& a) { a["points"] = Json::object(); }},
        {"a point one second off", [](Json& a) { a["points"][5]["at"] = "2026-12-16T15:00:01Z"; }},
        {"two points swapped", [](Json& a) { std::swap(a["points"][3], a["points"][4]); }},
        {"a negative count", [](Json& a) { a["points"][2]["download"] = -1; }},
        {"a fractional count", [](Json& a) { a["points"][2]["upload"] = 3.0; }},
        {"a count as text", [](Json& a) { a["points"][2]["upload"] = "3"; }},
        {"a count beyond 64 bits",
         [](Json& a) { a["points"][2]["upload"] = std::uint64_t(1) << 63; }},
        {"top-level upload off by one",
         [](Json& a) { a["upload"] = a["upload"].get<qint64>() + 1; }},
        {"top-level download missing", [](Json& a) { a.erase("download"); }},
        {"top-level download negative", [](Json& a) { a["download"] = -1; }},
        {"account_timeline false", [](Json& a) { a["account_timeline"] = false; }},
        {"account_timeline as text", [](Json& a) { a["account_timeline"] = "true"; }},
        {"another unit", [](Json& a) { a["unit"] = "day"; }},
        {"an extra member", [](Json& a) { a["note"] = "x"; }},
        {"an extra point member", [](Json& a) { a["points"][0]["note"] = "x"; }},
        {"a point not an object", [](Json& a) { a["points"][0] = Json::array(); }},
        {"start without a zone", [](Json& a) { a["start"] = "2026-12-16T10:00:00"; }},
        {"start later than the first point", [](Json& a) { a["start"] = "2026-12-16T10:30:00Z"; }},
        {"end not after start", [](Json& a) { a["end"] = a["start"]; }},
        {"end one slot too far", [](Json& a) { a["end"] = "2026-12-17T11:00:00Z"; }},
        {"end not a time", [](Json& a) { a["end"] = 5; }},
        {"not an object", [](Json& a) { a = Json::array(); }},
    };
    for (const Row& r : rows) {
        Json answer = answerFor(UsageUnit::hour, start);
        r.edit(answer);
        EXPECT_EQ(refusalOf(answer, UsageUnit::hour), QStringLiteral("invalid_response")) << r.what;
    }
    EXPECT_EQ(refusalOf(answerFor(UsageUnit::hour, start), UsageUnit::hour),
              QStringLiteral("accepted"));
}

TEST(UsageAnswer, TimesWithOffsetsAreTheSameSlots) {
    Json answer = answerFor(UsageUnit::hour, utc("2026-12-16T10:00:00Z"));
    answer["start"] = "2026-12-16T19:00:00+09:00";
    answer["points"][1]["at"] = "2026-12-16T01:00:00-10:00";
    EXPECT_EQ(refusalOf(answer, UsageUnit::hour), QStringLiteral("accepted"));
}

TEST(UsageAnswer, MonthWindowMustStartAtAMonthStart) {
    // Point 0 must equal both the window start and the start of its month.
    Json answer = answerFor(UsageUnit::month, utc("2026-03-01T00:00:00Z"));
    answer["start"] = "2026-03-02T00:00:00Z";
    answer["points"][0]["at"] = "2026-03-02T00:00:00Z";
    EXPECT_EQ(refusalOf(answer, UsageUnit::month), QStringLiteral("invalid_response"));
    Json midnightOff = answerFor(UsageUnit::month, utc("2026-03-01T00:00:00Z"));
    midnightOff["start"] = "2026-03-01T01:00:00+01:00";  // 1 March 00:00 UTC: still fine
    EXPECT_EQ(refusalOf(midnightOff, UsageUnit::month), QStringLiteral("accepted"));
    Json year = answerFor(UsageUnit::year, utc("2022-01-01T00:00:00Z"));
    year["start"] = "2022-01-01T00:00:00+09:00";  // 31 December 2021 15:00 UTC
    year["points"][0]["at"] = "2022-01-01T00:00:00+09:00";
    EXPECT_EQ(refusalOf(year, UsageUnit::year), QStringLiteral("invalid_response"));
}

TEST(UsageAnswer, AnchorMustBeTheLastSlot) {
    const Json answer = answerFor(UsageUnit::day, utc("2024-02-10T00:00:00Z"));
    EXPECT_EQ(refusalOf(answer, UsageUnit::day, utc("2024-03-11T00:00:00Z")),
              QStringLiteral("accepted"));
    EXPECT_EQ(refusalOf(answer, UsageUnit::day, utc("2024-03-11T09:00:00+09:00")),
              QStringLiteral("accepted"));
    EXPECT_EQ(refusalOf(answer, UsageUnit::day, utc("2024-03-12T00:00:00Z")),
              QStringLiteral("invalid_response"));
    EXPECT_EQ(refusalOf(answer, UsageUnit::day, utc("2024-02-10T00:00:00Z")),
              QStringLiteral("invalid_response"));
}

TEST(UsageAnswer, TotalsMustFitSixtyFourBits) {
    const qint64 max = std::numeric_limits<qint64>::max();
    Json answer = answerFor(UsageUnit::year, utc("2022-01-01T00:00:00Z"));
    for (auto& point : answer["points"])
        point["upload"] = 0, point["download"] = 0;
    answer["upload"] = 0;
    answer["download"] = 0;

    Json fits = answer;  // exactly 2^63 - 1 in one slot and in the grand total
    fits["points"][0]["upload"] = max;
    fits["upload"] = max;
    EXPECT_EQ(refusalOf(fits, UsageUnit::year), QStringLiteral("accepted"));

    Json runningSum = answer;  // two slots whose sum overflows
    runningSum["points"][0]["upload"] = max;
    runningSum["points"][1]["upload"] = 1;
    runningSum["upload"] = max;
    EXPECT_EQ(refusalOf(runningSum, UsageUnit::year), QStringLiteral("invalid_response"));

    Json grandTotal = answer;  // each direction fits, both together do not
    grandTotal["points"][0]["upload"] = max;
    grandTotal["points"][1]["download"] = 1;
    grandTotal["upload"] = max;
    grandTotal["download"] = 1;
    EXPECT_EQ(refusalOf(grandTotal, UsageUnit::year), QStringLiteral("invalid_response"));
}

}  // namespace
