#include "tools/gateway/device_book.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/service_settings.h"

namespace kivo::gateway {

const Device& DeviceBook::registerDevice(const std::string& accountId, const std::string& deviceId,
                                         const std::string& platform,
                                         const std::string& publicKey) {
    if (const auto it = devices_.find(deviceId); it != devices_.end()) {
        const Device& known = it->second;
        if (known.accountId != accountId)
            throw conflict("device_conflict");
        if (known.revoked)
            throw forbidden("device_revoked");
        if (known.publicKey != publicKey || known.platform != platform) {
            throw conflict("device_conflict");
        }
        return known;
    }
    std::size_t registered = 0;
    for (const Device* device : ofAccount(accountId))
        registered += device->revoked ? 0 : 1;
    if (registered >= kMaxDevicesPerAccount)
        throw conflict("device_limit_reached");
    if (devices_.size() >= kMaxDevices)
        throw ApiError(503, "capacity_exceeded");
    return devices_[deviceId] = Device{deviceId, accountId, platform, publicKey, false};
}

Device* DeviceBook::byId(const std::string& deviceId) {
    const auto it = devices_.find(deviceId);
    return it == devices_.end() ? nullptr : &it->second;
}

DevicePage DeviceBook::page(const std::string& accountId, const std::optional<std::string>& cursor,
                            std::size_t pageSize) const {
    DevicePage out;
    auto it = cursor ? devices_.upper_bound(*cursor) : devices_.begin();
    for (; it != devices_.end(); ++it) {
        const Device& device = it->second;
        if (device.accountId != accountId || device.revoked)
            continue;
        if (out.devices.size() == pageSize) {
            out.nextCursor = out.devices.back()->id;
            break;
        }
        out.devices.push_back(&device);
    }
    return out;
}

std::vector<const Device*> DeviceBook::ofAccount(const std::string& accountId) const {
    std::vector<const Device*> out;
    for (const auto& [id, device] : devices_) {
        if (device.accountId == accountId)
            out.push_back(&device);
    }
    return out;
}

}  // namespace kivo::gateway
