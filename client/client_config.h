// The signed-in account's configuration as the gateway service reports it: the tunnel protocols
// and states the connection code shares, the strict reader of the service's answer, and the
// access clock that tells how much access time is left without trusting the device's wall clock.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

// Durations of the access clock. Microseconds, so that "less than one whole millisecond left"
// stays distinguishable from "nothing left".
using Duration = std::chrono::microseconds;

// A monotonic stopwatch: each call answers the time since the stopwatch started. Only
// differences between readings carry meaning; the wall clock is never involved.
using MonotonicClock = std::function<Duration()>;

// A stopwatch on the system's monotonic clock that reads zero now.
MonotonicClock startStopwatch();

// Tunnel protocols, in the order used for every list, picker and search by identifier.
enum class VpnProtocol {
    ikev2,         // server-issued password, no lease
    wireguard,     // the device's own key
    shadowsocks,   // client-key protocols from here on: a per-lease key made by the client
    vlessReality,  //
    hysteria2,     //
};

inline constexpr VpnProtocol kAllVpnProtocols[] = {
    VpnProtocol::ikev2, VpnProtocol::wireguard, VpnProtocol::shadowsocks, VpnProtocol::vlessReality,
    VpnProtocol::hysteria2};

// The identifier that crosses every boundary: service JSON, the VPN channel, storage keys.
QString apiId(VpnProtocol protocol);
// What the user sees.
QString label(VpnProtocol protocol);
std::optional<VpnProtocol> vpnProtocolFromApiId(const QString& id);
// The protocols whose lease carries a key made by the client.
bool usesClientKey(VpnProtocol protocol);

// The host's view of the tunnel; the name of each value is its state string on the VPN channel.
enum class VpnState {
    disconnected,   // no tunnel
    connecting,     // start requested, not yet carrying traffic
    connected,      // tunnel up
    disconnecting,  // stop requested
    failed,         // the last start or the running tunnel failed
    unknown,        // the host could not tell, or told something we cannot read
};

inline constexpr VpnState kAllVpnStates[] = {VpnState::disconnected, VpnState::connecting,
                                             VpnState::connected,    VpnState::disconnecting,
                                             VpnState::failed,       VpnState::unknown};

// The state's name on the VPN channel ("disconnected", ...).
QString stateName(VpnState state);
std::optional<VpnState> vpnStateFromName(const QString& name);

// WireGuard transports a service or host may offer.
inline constexpr const char* kWireGuardTransport = "wireguard";
inline constexpr const char* kAmneziaWgTransport = "amneziawg_3_1";

// One protocol as the service offers it to this account.
struct ProtocolConfig {
    VpnProtocol protocol = VpnProtocol::ikev2;
    bool enabled = false;
    // Handed to the host as it is; only IKEv2 uses the service's copy, lease-based protocols
    // take theirs from the lease.
    std::optional<nlohmann::ordered_json> configuration{};
    // WireGuard only: a subset of "wireguard" and "amneziawg_3_1" without repeats.
    QStringList wireguardTransports{};

    bool operator==(const ProtocolConfig&) const = default;
};

// The configuration of the signed-in account. Immutable once read.
class ClientConfig {
public:
    ClientConfig(std::optional<QString> accountId, bool active, QDateTime expiresAt,
                 QDateTime serverTime, qint64 connectionLimit,
                 std::map<VpnProtocol, ProtocolConfig> protocols);

    // Reads the "client-config" answer. The first broken rule ends the read:
    // FormatException "Unsupported client configuration", "Invalid access limit",
    // "Duplicate protocol", "Invalid WireGuard transports" or "Invalid date format";
    // nlohmann::json::exception (type_error, out_of_range) for a member of the wrong type.
    // Members it does not know are ignored.
    static ClientConfig fromJson(const nlohmann::ordered_json& object);

    const std::optional<QString>& accountId() const { return accountId_; }
    bool active() const { return active_; }
    const QDateTime& expiresAt() const { return expiresAt_; }
    const QDateTime& serverTime() const { return serverTime_; }
    qint64 connectionLimit() const { return connectionLimit_; }
    const std::map<VpnProtocol, ProtocolConfig>& protocols() const { return protocols_; }
    const ProtocolConfig* protocol(VpnProtocol protocol) const;

    // Access time that was left when the service answered; negative when already over.
    Duration remainingAtFetch() const;

    // The access clock. `configAge` is the stopwatch reading now minus the reading taken just
    // before this configuration was requested (the fetch mark).
    Duration accessLeft(Duration configAge) const { return remainingAtFetch() - configAge; }
    bool accessOver(Duration configAge) const { return !(configAge < remainingAtFetch()); }
    // Time left on a lease ending at `leaseEnd` (service time), measured from the service's
    // clock advanced by the configuration's age.
    Duration leaseLeft(const QDateTime& leaseEnd, Duration configAge) const;

    // Active, access not over, the protocol offered and enabled with a configuration object.
    bool canConnect(VpnProtocol protocol, Duration configAge) const;

private:
    std::optional<QString> accountId_;
    bool active_;
    QDateTime expiresAt_;
    QDateTime serverTime_;
    qint64 connectionLimit_;
    std::map<VpnProtocol, ProtocolConfig> protocols_;
};

// The transport a WireGuard connection would use: the first of "amneziawg_3_1", "wireguard"
// that both the service (the configuration's WireGuard entry) and the host offer. A host that
// reported no transport list counts as offering "wireguard".
std::optional<QString> preferredWireGuardTransport(
    const std::optional<ClientConfig>& config, const std::optional<QStringList>& hostTransports);

// Whether the service offers the protocol in a usable form right now (not whether access time
// is left, nor whether a configuration object came with it).
bool serverSupports(const std::optional<ClientConfig>& config, VpnProtocol protocol,
                    const std::optional<QStringList>& hostTransports);

}  // namespace kivo
