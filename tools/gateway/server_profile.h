// The stand-in's VPN servers: their addresses (documentation ranges only, never a real host),
// published keys and the settings each protocol's configuration carries.
#pragma once

#include "tools/gateway/protocols.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kivo::gateway {

using Json = nlohmann::ordered_json;

struct ServerProfile {
    std::string wireguardEndpoint = "203.0.113.10:51820";
    std::string wireguardServerKey;  // base64 of an X25519 public key
    // Resolver inside the tunnel's own range: outside the mainland China list, so a China bypass
    // never takes it out of the tunnel.
    std::string dns = "10.77.0.1";
    std::string proxyServer = "203.0.113.20";
    int shadowsocksPort = 8388;
    int vlessPort = 443;
    int hysteriaPort = 8443;
    std::string vlessServerName = "edge.example.net";
    std::string hysteriaServerName = "hy2.example.net";
    std::string realityPublicKey;  // base64url without padding
    std::string ikev2Server = "ikev2.example.net";
    std::string amneziaHeaderKey;  // base64 of 32 random bytes

    // Fresh keys for one run of the service.
    static ServerProfile generate();

    // Tunnel address of the n-th WireGuard slot ("10.77.x.y/32").
    static std::string wireguardAddress(int slot);
    static constexpr int kFirstSlot = 2;
    static constexpr int kLastSlot = 65533;

    Json wireguardConfiguration(int slot, bool amnezia) const;
    Json amneziaTransport() const;
    Json shadowsocksConfiguration() const;
    Json vlessConfiguration(const std::string& shortId) const;
    Json hysteriaConfiguration() const;
    Json ikev2Configuration(const std::string& username) const;
};

}  // namespace kivo::gateway
