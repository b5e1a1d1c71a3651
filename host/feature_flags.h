// What this build may run: four switches of the Info dictionary, read again at every use, and
// the answers built from them ("protocols", "platform_info", "routing_capabilities").
#pragma once

#include <QString>
#include <QStringList>

#include "embedding/value.h"
#include "platform/info_dictionary.h"

namespace kivo::host {

class FeatureFlags {
public:
    static constexpr const char* kWireGuardKey = "KIVOWireGuardEnabled";
    static constexpr const char* kAmneziaWGKey = "KIVOAmneziaWGEnabled";
    static constexpr const char* kProxyKey = "KIVOProxyEnabled";
    static constexpr const char* kIkev2Key = "KIVOIkev2Enabled";

    // The protocol lists, each offered only while its switch is on.
    static QStringList ikev2List();
    static QStringList wireGuardList();
    static QStringList proxyList();

    explicit FeatureFlags(platform::InfoDictionary info = platform::InfoDictionary());

    bool wireGuard() const;
    // Counts only together with the WireGuard switch.
    bool amneziaWG() const;
    bool proxy() const;
    bool ikev2() const;

    // Whether the packet tunnel takes this protocol now ("wireguard" or one of the proxies).
    bool packetTunnelAccepts(const QString& protocol) const;

    // "protocols" of the VPN channel: the IKEv2, WireGuard and proxy lists, in that order.
    Value protocols() const;
    // What each engine lists for itself.
    Value packetTunnelProtocols() const;
    Value ikev2Protocols() const;
    // {"wireguard_transports": [...]}.
    Value platformInfo() const;
    // Protocol id -> {"apps": false, "cidr": true} for the packet-tunnel protocols that are on.
    Value routingCapabilities() const;

private:
    platform::InfoDictionary info_;
};

}  // namespace kivo::host
