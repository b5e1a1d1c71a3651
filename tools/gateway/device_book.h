// Devices of accounts: a client-chosen identifier bound to an account, a platform and a
// WireGuard public key; registered until revoked. Listing is paged by device identifier.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::gateway {

struct Device {
    std::string id;
    std::string accountId;
    std::string platform;
    std::string publicKey;
    bool revoked = false;
};

struct DevicePage {
    std::vector<const Device*> devices;
    std::optional<std::string> nextCursor;  // the last device's id when more follow
};

class DeviceBook {
public:
    // Registers, or confirms an identical earlier registration. 403 "device_revoked" for a
    // revoked identifier, 409 "device_conflict" for one bound to another account or key,
    // 409 "device_limit_reached" / 503 "capacity_exceeded" at the bounds.
    const Device& registerDevice(const std::string& accountId, const std::string& deviceId,
                                 const std::string& platform, const std::string& publicKey);
    Device* byId(const std::string& deviceId);
    // Registered devices of the account whose identifiers sort after `cursor`.
    DevicePage page(const std::string& accountId, const std::optional<std::string>& cursor,
                    std::size_t pageSize) const;
    std::vector<const Device*> ofAccount(const std::string& accountId) const;

private:
    std::map<std::string, Device> devices_;  // ordered by id: the listing order
};

}  // namespace kivo::gateway
