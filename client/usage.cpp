#include "client/usage.h"

#include <QRegularExpression>
#include <QUrl>
#include <limits>

#include "client/errors.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kMaxCount = std::numeric_limits<qint64>::max();

struct UnitTraits {
    UsageUnit unit;
    const char* wire;
    const char* label;  // UTF-8
    int slotCount;
};

constexpr std::array<UnitTraits, 5> kTraits = {{
    {UsageUnit::minute, "minute", "5분", 12},
    {UsageUnit::hour, "hour", "시간", 24},
    {UsageUnit::day, "day", "일", 31},
    {UsageUnit::month, "month", "월", 12},
    {UsageUnit::year, "year", "년", 5},
}};

const UnitTraits& traits(UsageUnit unit) {
    return kTraits[static_cast<std::size_t>(unit)];
}

[[noreturn]] void refuse() {
    throw ApiException(QStringLiteral("invalid_response"));
}

// Floor division, so months before year 0 still land on the right calendar month.
qint64 floorDiv(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

QDateTime utcMidnight(qint64 year, int month) {
    if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max())
        return {};
    return QDateTime(QDate(static_cast<int>(year), month, 1), QTime(0, 0), Qt::UTC);
}

// A non-negative JSON integer that fits a signed 64-bit count.
std::optional<qint64> countOf(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        if (count > static_cast<std::uint64_t>(kMaxCount))
            return std::nullopt;
        return static_cast<qint64>(count);
    }
    if (value.is_number_integer()) {
        const auto count = value.get<std::int64_t>();
        if (count < 0)
            return std::nullopt;
        return count;
    }
    return std::nullopt;
}

// The object's members are exactly `keys`, each once.
bool hasExactly(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size())
        return false;
    for (const char* key : keys) {
        if (!object.contains(key))
            return false;
    }
    return true;
}

QDateTime timeMember(const Json& object, const char* key) {
    const Json& value = object.at(key);
    if (!value.is_string())
        refuse();
    const auto time = usageTimeText(QString::fromStdString(value.get<std::string>()));
    if (!time)
        refuse();
    return *time;
}

qint64 countMember(const Json& object, const char* key) {
    const auto count = countOf(object.at(key));
    if (!count)
        refuse();
    return *count;
}

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

QString isoDate(const QDate& date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(twoDigits(date.month()), twoDigits(date.day()));
}

QString hourMinute(const QTime& time) {
    return twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute());
}

}  // namespace

QString wireName(UsageUnit unit) {
    return QString::fromLatin1(traits(unit).wire);
}

QString label(UsageUnit unit) {
    return QString::fromUtf8(traits(unit).label);
}

int slotsPerWindow(UsageUnit unit) {
    return traits(unit).slotCount;
}

std::optional<UsageUnit> usageUnitFromWireName(const QString& name) {
    for (const auto& t : kTraits) {
        if (name == QLatin1String(t.wire))
            return t.unit;
    }
    return std::nullopt;
}

QDateTime step(UsageUnit unit, const QDateTime& time, qint64 n) {
    const QDateTime utc = time.toUTC();
    switch (unit) {
        case UsageUnit::minute:
            return utc.addSecs(n * 5 * 60);
        case UsageUnit::hour:
            return utc.addSecs(n * 3600);
        case UsageUnit::day:
            return utc.addSecs(n * 86400);
        case UsageUnit::month: {
            const qint64 months = qint64(utc.date().year()) * 12 + (utc.date().month() - 1) + n;
            const qint64 year = floorDiv(months, 12);
            return utcMidnight(year, static_cast<int>(months - year * 12) + 1);
        }
        case UsageUnit::year:
            return utcMidnight(qint64(utc.date().year()) + n, 1);
    }
    return {};
}

QDateTime window(UsageUnit unit, const QDateTime& time, qint64 n) {
    return step(unit, time, n * slotsPerWindow(unit));
}

QString UsagePoint::label(UsageUnit unit) const {
    const QDateTime utc = at.toUTC();
    const QDate date = utc.date();
    switch (unit) {
        case UsageUnit::minute:
        case UsageUnit::hour:
            return twoDigits(date.month()) + QLatin1Char('-') + twoDigits(date.day()) +
                   QLatin1Char(' ') + hourMinute(utc.time());
        case UsageUnit::day:
            return isoDate(date);
        case UsageUnit::month:
            return isoDate(date).left(isoDate(date).size() - 3);
        case UsageUnit::year:
            return QString::number(date.year());
    }
    return {};
}

std::optional<QDateTime> usageTimeText(const QString& text) {
    static const QRegularExpression zone(QStringLiteral("(Z|[+-]\\d{2}:\\d{2})\\z"));
    if (text.size() > 64 || !zone.match(text).hasMatch())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toUTC();
}

UsageSummary readUsageAnswer(const Json& answer, UsageUnit unit,
                             const std::optional<QDateTime>& at) {
    if (!hasExactly(answer,
                    {"unit", "account_timeline", "start", "end", "points", "upload", "download"}))
        refuse();
    const Json& unitName = answer.at("unit");
    if (!unitName.is_string() || unitName.get<std::string>() != traits(unit).wire)
        refuse();
    const Json& timeline = answer.at("account_timeline");
    if (!timeline.is_boolean() || !timeline.get<bool>())
        refuse();
    const Json& points = answer.at("points");
    if (!points.is_array() || points.size() != static_cast<std::size_t>(slotsPerWindow(unit)))
        refuse();

    UsageSummary summary;
    summary.unit = unit;
    summary.start = timeMember(answer, "start");
    summary.end = timeMember(answer, "end");
    if (!(summary.end > summary.start))
        refuse();

    qint64 upload = 0;
    qint64 download = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const Json& item = points[k];
        if (!hasExactly(item, {"at", "upload", "download"}))
            refuse();
        UsagePoint point;
        point.at = timeMember(item, "at");
        point.upload = countMember(item, "upload");
        point.download = countMember(item, "download");
        if (point.at < summary.start || !(point.at < summary.end))
            refuse();
        if (point.at != step(unit, summary.start, static_cast<qint64>(k)))
            refuse();
        if (point.upload > kMaxCount - upload || point.download > kMaxCount - download)
            refuse();
        upload += point.upload;
        download += point.download;
        summary.points.append(point);
    }
    const QDateTime last = summary.points.last().at;
    if (summary.end != step(unit, last, 1))
        refuse();
    if (at && last != at->toUTC())
        refuse();
    if (summary.points.first().at != summary.start)
        refuse();

    if (countMember(answer, "upload") != upload || countMember(answer, "download") != download)
        refuse();
    if (upload > kMaxCount - download)
        refuse();
    summary.upload = upload;
    summary.download = download;
    return summary;
}

QString usagePath(UsageUnit unit, const std::optional<QDateTime>& at) {
    QString path = QStringLiteral("usage?chart=1&unit=") + wireName(unit);
    if (at) {
        const QString text = at->toUTC().toString(Qt::ISODate);
        path += QStringLiteral("&at=") + QString::fromLatin1(QUrl::toPercentEncoding(text));
    }
    return path;
}

QString usageSizeText(qint64 bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    int index = 0;
    while (value >= 1024 && index < 6) {
        value /= 1024;
        ++index;
    }
    if (index == 0)
        return QString::number(bytes) + QStringLiteral(" B");
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[index]);
}

QString usageStampText(const QDateTime& time) {
    const QDateTime utc = time.toUTC();
    return isoDate(utc.date()) + QLatin1Char(' ') + hourMinute(utc.time());
}

}  // namespace kivo
