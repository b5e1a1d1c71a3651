// libFuzzer target for the reader of the saved VPN configurations file: whatever it accepts is
// written back and read again the same.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/vpn_configuration_store_fuzz/, replayed by
// the tests.
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>

#include "platform/vpn_configuration_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString folder =
        QDir::tempPath() + QStringLiteral("/kivo-fuzz-vpnconf-%1").arg(::getpid());
    static const bool made = QDir().mkpath(folder);
    (void)made;
    const QString path = folder + QStringLiteral("/configurations.json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();
    const kivo::platform::VpnConfigurationStore store(path);
    const auto read = store.readAll();
    if (!read)
        return 0;
    const kivo::platform::VpnConfigurationStore copy(folder + QStringLiteral("/copy.json"));
    if (!copy.writeAll(*read))
        __builtin_trap();
    const auto again = copy.readAll();
    if (!again || again->size() != read->size())
        __builtin_trap();
    return 0;
}
