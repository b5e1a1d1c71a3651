#include "tools/gateway/protocols.h"

#include <algorithm>

namespace kivo::gateway {

std::string protocolId(Protocol protocol) {
    switch (protocol) {
        case Protocol::ikev2:
            return "ikev2";
        case Protocol::wireguard:
            return "wireguard";
        case Protocol::shadowsocks:
            return "shadowsocks";
        case Protocol::vlessReality:
            return "vless_reality";
        case Protocol::hysteria2:
            return "hysteria2";
    }
    return {};
}

std::optional<Protocol> protocolFromId(std::string_view id) {
    for (Protocol protocol : kProtocols) {
        if (protocolId(protocol) == id)
            return protocol;
    }
    return std::nullopt;
}

bool isLeaseBased(Protocol protocol) {
    return protocol != Protocol::ikev2;
}

bool isWireGuardTransport(std::string_view transport) {
    return transport == kPlainWireGuard || transport == kAmneziaWireGuard;
}

ProtocolCatalog::ProtocolCatalog() {
    enabled_.fill(true);
    wireguardTransports_ = {kPlainWireGuard, kAmneziaWireGuard};
}

void ProtocolCatalog::offer(Protocol protocol, bool enabled,
                            const std::optional<std::vector<std::string>>& transports) {
    enabled_[static_cast<std::size_t>(protocol)] = enabled;
    if (protocol != Protocol::wireguard)
        return;
    if (transports) {
        wireguardTransports_ = *transports;
    } else {
        wireguardTransports_ = enabled
                                   ? std::vector<std::string>{kPlainWireGuard, kAmneziaWireGuard}
                                   : std::vector<std::string>{};
    }
    // A non-empty transport list is itself an offer; keep the two views in step.
    if (!wireguardTransports_.empty())
        enabled_[static_cast<std::size_t>(protocol)] = true;
}

bool ProtocolCatalog::offered(Protocol protocol) const {
    if (protocol == Protocol::wireguard)
        return !wireguardTransports_.empty();
    return enabled_[static_cast<std::size_t>(protocol)];
}

bool ProtocolCatalog::offersTransport(std::string_view transport) const {
    return offered(Protocol::wireguard) &&
           std::find(wireguardTransports_.begin(), wireguardTransports_.end(), transport) !=
               wireguardTransports_.end();
}

}  // namespace kivo::gateway
