#include "platform/vpn_connection_backend.h"

namespace kivo::platform {

void VpnConnectionBackend::setStatus(NEVPNStatus status) {
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged();
}

void VpnConnectionBackend::supersede() {
    if (status_ == NEVPNStatus::Disconnected || status_ == NEVPNStatus::Invalid)
        return;
    stop();
    setDisconnectError(NSError(NEVPNConnectionError::Superseded,
                               QStringLiteral("another VPN configuration was started")));
}

}  // namespace kivo::platform
