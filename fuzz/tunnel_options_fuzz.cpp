// libFuzzer target for the reader of kivo-tunnel's start options. Arguments are separated by
// NUL bytes; the program name comes first.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/tunnel_options_fuzz/, replayed by the tests.
#include <cstddef>
#include <cstdint>

#include "tools/tunnel/tunnel_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QStringList arguments{QStringLiteral("kivo-tunnel")};
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QByteArray& part : bytes.split('\0'))
        arguments << QString::fromUtf8(part);
    try {
        (void)kivo::tunnel::parseTunnelOptions(arguments);
    } catch (const kivo::tunnel::UsageError&) {
    }
    return 0;
}
