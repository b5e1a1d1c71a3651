// A tunnel-provider configuration (a packet tunnel run by an extension) of the application. An
// application may have several; loadAllFromPreferences finds them.
#pragma once

#include <QList>
#include <functional>
#include <memory>
#include <optional>

#include "platform/ne_vpn_manager.h"

namespace kivo::platform {

class NETunnelProviderManager : public NEVPNManager {
public:
    using LoadAllCompletion = std::function<void(
        QList<std::shared_ptr<NETunnelProviderManager>> managers, std::optional<NSError> error)>;

    // A new, unsaved configuration (its connection's status is invalid until it is saved).
    static std::shared_ptr<NETunnelProviderManager> create(SystemVpnService* service);
    // Every saved tunnel-provider configuration of the application, as new manager objects. The
    // completion comes once the system knows the status of each one's session.
    static void loadAllFromPreferences(SystemVpnService* service, LoadAllCompletion completion);

private:
    explicit NETunnelProviderManager(SystemVpnService* service);
};

}  // namespace kivo::platform
