// libFuzzer target for the reader of the service's usage answer.
// Input: one selector byte (its value modulo 5 picks the unit: minute, hour, day, month, year),
// then an optional anchor line (a time text followed by a line break; used when it reads as one),
// then the JSON text of the answer.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/usage_answer_fuzz/, replayed by the test suite.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "client/errors.h"
#include "client/usage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const auto unit = kivo::kAllUsageUnits[data[0] % kivo::kAllUsageUnits.size()];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    std::optional<QDateTime> at;
    if (const char* newline = static_cast<const char*>(memchr(text, '\n', end - text))) {
        at = kivo::usageTimeText(QString::fromUtf8(text, newline - text));
        if (at)
            text = newline + 1;
    }
    const auto json = nlohmann::ordered_json::parse(text, end, nullptr, false);
    if (json.is_discarded())
        return 0;
    try {
        const kivo::UsageSummary summary = kivo::readUsageAnswer(json, unit, at);
        // What the reader lets through keeps the promises the screen relies on.
        if (summary.points.size() != kivo::slotsPerWindow(unit) || !(summary.start < summary.end))
            __builtin_trap();
        qint64 up = 0, down = 0;
        for (qsizetype k = 0; k < summary.points.size(); ++k) {
            const kivo::UsagePoint& p = summary.points[k];
            if (p.upload < 0 || p.download < 0 || p.at != kivo::step(unit, summary.start, k))
                __builtin_trap();
            if (__builtin_add_overflow(up, p.upload, &up) ||
                __builtin_add_overflow(down, p.download, &down))
                __builtin_trap();
            if (p.label(unit).isEmpty())
                __builtin_trap();
        }
        if (up != summary.upload || down != summary.download ||
            summary.end != kivo::step(unit, summary.points.last().at, 1))
            __builtin_trap();
        qint64 total = 0;
        if (__builtin_add_overflow(up, down, &total) || total != summary.total())
            __builtin_trap();
        if (at && summary.points.last().at != *at)
            __builtin_trap();
        if (kivo::usageSizeText(total).isEmpty() || kivo::usageStampText(summary.end).isEmpty())
            __builtin_trap();
    } catch (const kivo::ApiException&) {
    }
    return 0;
}
