// libFuzzer target for the reader of the service's client configuration.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/client_config_fuzz/, replayed by the test suite.
#include <cstddef>
#include <cstdint>

#include "client/client_config.h"
#include "client/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (json.is_discarded())
        return 0;
    try {
        const kivo::ClientConfig config = kivo::ClientConfig::fromJson(json);
        // What the reader lets through keeps the promises the connection code relies on.
        if (config.connectionLimit() < 0 || (config.active() && config.connectionLimit() < 1))
            __builtin_trap();
        if (!config.expiresAt().isValid() || !config.serverTime().isValid())
            __builtin_trap();
        for (const auto& [protocol, entry] : config.protocols()) {
            if (entry.protocol != protocol)
                __builtin_trap();
            if (entry.configuration && !entry.configuration->is_object())
                __builtin_trap();
            QStringList transports = entry.wireguardTransports;
            if (protocol != kivo::VpnProtocol::wireguard && !transports.isEmpty())
                __builtin_trap();
            if (transports.removeDuplicates() != 0 || transports.size() > 2)
                __builtin_trap();
            for (const QString& t : transports) {
                if (t != "wireguard" && t != "amneziawg_3_1")
                    __builtin_trap();
            }
        }
        (void)config.canConnect(kivo::VpnProtocol::ikev2, kivo::Duration(0));
        (void)kivo::serverSupports(config, kivo::VpnProtocol::wireguard, std::nullopt);
    } catch (const kivo::FormatException&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
