// The tunnel protocols the service knows, their wire identifiers, and which of them the
// service currently offers (WireGuard with its transports).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::gateway {

enum class Protocol { ikev2, wireguard, shadowsocks, vlessReality, hysteria2 };

// The fixed order of every protocol list the service answers with.
inline constexpr std::array<Protocol, 5> kProtocols = {Protocol::ikev2, Protocol::wireguard,
                                                       Protocol::shadowsocks,
                                                       Protocol::vlessReality, Protocol::hysteria2};

inline constexpr const char* kPlainWireGuard = "wireguard";
inline constexpr const char* kAmneziaWireGuard = "amneziawg_3_1";

std::string protocolId(Protocol protocol);
std::optional<Protocol> protocolFromId(std::string_view id);
// Every protocol but IKEv2 runs on a lease.
bool isLeaseBased(Protocol protocol);
bool isWireGuardTransport(std::string_view transport);

class ProtocolCatalog {
public:
    ProtocolCatalog();

    // Offers or withdraws a protocol. For WireGuard, `transports` (when given) replaces the
    // transport list; offering without a list restores both transports; withdrawing empties it.
    void offer(Protocol protocol, bool enabled,
               const std::optional<std::vector<std::string>>& transports = std::nullopt);
    bool offered(Protocol protocol) const;
    bool offersTransport(std::string_view transport) const;
    const std::vector<std::string>& wireguardTransports() const { return wireguardTransports_; }

private:
    std::array<bool, kProtocols.size()> enabled_{};
    std::vector<std::string> wireguardTransports_;
};

}  // namespace kivo::gateway
