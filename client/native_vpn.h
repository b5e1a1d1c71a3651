// The client's only way to the operating system's VPN: the calls of the VPN method channel, the
// checks the client makes before it sends one, and the strict reading of every answer.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "client/client_config.h"
#include "client/vpn_routing.h"
#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"

namespace kivo {

// The tunnel as the host reports it.
struct NativeStatus {
    VpnState state = VpnState::unknown;
    std::optional<VpnProtocol> protocol{};
    // Only a failure the client knows how to explain.
    std::optional<QString> errorCode{};
    // Only while connecting, and only a phase the client knows.
    std::optional<QString> phase{};

    bool operator==(const NativeStatus&) const = default;
};

// An installed application the user may exclude from the tunnel.
struct RoutingApplication {
    QString id;               // passes VpnRoutingPolicy::validApplicationId
    QString name;             // at most 512 UTF-16 code units
    QString signingIdentity;  // passes VpnRoutingPolicy::validSigningIdentity
    std::optional<QString> group{};

    bool operator==(const RoutingApplication&) const = default;
};

// What the host says about itself; only entries that pass their rule are kept.
struct PlatformInfo {
    std::optional<int> androidSdk{};  // 1 to 99
    std::optional<QString> ikev2Engine{};
    std::optional<bool> systemIpsec{};
    // Every member "wireguard" or "amneziawg_3_1". None: the host did not report a list.
    std::optional<QStringList> wireguardTransports{};

    bool isEmpty() const {
        return !androidSdk && !ikev2Engine && !systemIpsec && !wireguardTransports;
    }
    bool operator==(const PlatformInfo&) const = default;
};

// Routing support per protocol; a protocol without an entry has none.
using RoutingCapabilities = std::map<VpnProtocol, RoutingSupport>;
RoutingSupport routingSupportOf(const RoutingCapabilities& capabilities, VpnProtocol protocol);

// A fresh WireGuard key pair from the host, as 44-character base64 texts.
struct WireGuardKeyPair {
    QString privateKey;
    QString publicKey;
};

// The credentials of one connection, in the order they are sent: {"password": ...} for IKEv2,
// {"private_key": ...} for WireGuard, {"client_key": ...} for the client-key protocols.
using Credentials = std::vector<std::pair<QString, QString>>;

// The strict readers of the host's answers to "state", "generate_wireguard_key" and
// "installed_applications"; a broken answer throws PlatformException.
NativeStatus readStatus(const Value& answer);
WireGuardKeyPair readKeyPair(const Value& answer);
QList<RoutingApplication> readApplications(const Value& answer);

// Longest allowance a lease extension may grant the host.
inline constexpr Duration kMaxLeaseExtension = std::chrono::seconds(120);

// Holds no state of its own: every operation is one call on the VPN channel. Failures are
// PlatformException (the host's code, or one of the client's own refusals:
// "vpn_access_required", "protocol_unavailable", "unsupported_routing_policy",
// "engine_unavailable", "invalid_routing_policy") and NotImplementedException when the host has
// no handler (turned into an empty answer by protocols, platformInfo and routingCapabilities).
class NativeVpn {
public:
    // `clock` times the work `connect` does before it calls the host; a steady stopwatch when
    // left empty.
    explicit NativeVpn(BinaryMessenger* messenger, MonotonicClock clock = {});

    // kivo::settings::kAppIdentifier + "/vpn".
    static QString channelName();

    // The protocols the host can run, in VpnProtocol order.
    QCoro::Task<QList<VpnProtocol>> protocols() const;
    QCoro::Task<PlatformInfo> platformInfo() const;
    QCoro::Task<RoutingCapabilities> routingCapabilities() const;
    QCoro::Task<NativeStatus> status() const;

    // Asks the host to start the tunnel; resolves once the start is requested (follow it with
    // status()). `remaining` is the access the caller grants from now; the time this call spends
    // before sending is taken off it.
    QCoro::Task<void> connect(ProtocolConfig protocolConfig, Credentials credentials,
                              std::optional<QString> leaseId, Duration remaining,
                              VpnRoutingPolicy policy) const;
    QCoro::Task<void> disconnect() const;

    // Extend the running tunnel's allowance to `remaining` (at least 1 ms, at most 120 s).
    QCoro::Task<void> extendWireGuardLease(QString leaseId, Duration remaining) const;
    QCoro::Task<void> extendShadowsocksLease(QString leaseId, Duration remaining) const;
    // `protocol` must be vlessReality or hysteria2.
    QCoro::Task<void> extendProxyLease(QString leaseId, VpnProtocol protocol,
                                       Duration remaining) const;

    QCoro::Task<WireGuardKeyPair> generateWireGuardKey() const;
    // Sorted by name.
    QCoro::Task<QList<RoutingApplication>> installedApplications() const;
    // Whether the user picked an application.
    QCoro::Task<bool> pickApplication() const;

private:
    MethodChannel channel_;
    MonotonicClock clock_;
};

}  // namespace kivo
