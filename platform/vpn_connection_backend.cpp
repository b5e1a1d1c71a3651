#include "platform/vpn_connection_backend.h"

namespace kivo::platform {

void VpnConnectionBackend::setStatus(NEVPNStatus status) {
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged();
}

}  // namespace kivo::platform
