// libFuzzer target for the reader of a registered device as the service reports it.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/registered_device_fuzz/, replayed by the
// tests.
#include <cstddef>
#include <cstdint>

#include "client/errors.h"
#include "client/wireguard_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (json.is_discarded())
        return 0;
    try {
        const kivo::RegisteredDevice device = kivo::RegisteredDevice::fromJson(json);
        if (device.accountId.size() != 36 || device.deviceId.size() != 36)
            __builtin_trap();
        if (device.state != QLatin1String("registered") && device.state != QLatin1String("revoked"))
            __builtin_trap();
    } catch (const kivo::ApiException&) {
    }
    return 0;
}
