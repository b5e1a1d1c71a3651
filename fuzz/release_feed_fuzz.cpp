// libFuzzer target for the reader of a release of the desktop release feed.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/release_feed_fuzz/, replayed by the tests.
#include <cstddef>
#include <cstdint>

#include "client/app_features.h"
#include "client/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (json.is_discarded())
        return 0;
    static const QUrl base(QStringLiteral("https://api.kivo.test/"));
    try {
        const kivo::DesktopRelease release = kivo::DesktopRelease::parse(json, base);
        if (release.versionCode < 1 || release.versionCode > 65535)
            __builtin_trap();
        if (release.bytes < 1 || release.bytes > kivo::DesktopRelease::kMaxBytes)
            __builtin_trap();
        if (release.sha256.size() != 64 || release.downloadUrl.host() != base.host())
            __builtin_trap();
        (void)kivo::DesktopRelease::parts(release.versionName);
    } catch (const kivo::FormatException&) {
    }
    return 0;
}
