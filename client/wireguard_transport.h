// What a lease of the gateway service must look like before the client uses it: the identifier
// and key-text rules, the client keys of the proxy protocols, the saved lease intent, the lease
// answer read against that intent, the AmneziaWG transport object and the comparisons that tell
// whether a renewed lease still describes the running tunnel. Pure functions, no I/O.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/client_config.h"
#include "client/storage_keys.h"

namespace kivo {

// ---- Identifiers and randomness ------------------------------------------------------------

// `count` bytes from a random source. The default is the cryptographically secure one; tests
// hand in scripted bytes.
using RandomBytes = std::function<QByteArray(int count)>;

// OpenSSL's RAND_bytes; throws std::runtime_error when the generator cannot deliver.
QByteArray secureRandomBytes(int count);

// 16 random bytes with the version (4) and variant (10xx) bits set, as lower-case 8-4-4-4-12
// text. Used for device identifiers, request keys and VLESS client keys.
QString newUuid4(const RandomBytes& random = secureRandomBytes);

// ---- Key texts -----------------------------------------------------------------------------

// The bytes of `text` when it is exactly how standard base64 (with "=" padding) writes
// `byteCount` bytes; none for any other spelling, length or alphabet.
std::optional<QByteArray> canonicalBase64(const QString& text, int byteCount);

// A canonical base64 key of `byteCount` bytes; with `nonZero`, at least one byte is not zero.
bool isCanonicalBase64Key(const QString& text, int byteCount, bool nonZero);

// A WireGuard key: the canonical base64 text of 32 bytes that are not all zero.
bool validKeyText(const QString& text);

// ---- AmneziaWG transport -------------------------------------------------------------------

// The AmneziaWG 3.1 transport object that may come with a WireGuard lease. None is valid (plain
// WireGuard); a present null is not.
bool validWireGuardTransport(const std::optional<nlohmann::ordered_json>& value);

// Two transports are the same when both are none, or both are valid and all twelve parameters
// are equal (member order does not matter).
bool sameWireGuardTransport(const std::optional<nlohmann::ordered_json>& a,
                            const std::optional<nlohmann::ordered_json>& b);

// ---- Client keys ---------------------------------------------------------------------------

// A fresh client key for a lease of a client-key protocol: a UUID for VLESS-REALITY, 32
// (Hysteria 2) or 16 (Shadowsocks) random bytes, never all zero, in standard base64.
// Throws std::invalid_argument for WireGuard and IKEv2, which have none.
QString _newClientKey(VpnProtocol protocol, const RandomBytes& random = secureRandomBytes);

// Whether `key` has the form of a client key of `protocol` (always false for WireGuard and
// IKEv2).
bool _validClientKey(VpnProtocol protocol, const QString& key);

// ---- Lease intents -------------------------------------------------------------------------

// What the client asked the service for, kept in secure storage per account, device and
// protocol so that a reservation whose answer was lost can be repeated with the same key and a
// lease the client no longer uses can still be found and released.
struct LeaseIntent {
    QString accountId;
    QString deviceId;
    VpnProtocol protocol = VpnProtocol::wireguard;
    // The reservation's idempotency key.
    QString requestKey;
    // None for WireGuard (the device key is used); the lease's own key otherwise.
    std::optional<QString> clientKey;
    // "wireguard" or "amneziawg_3_1"; always "wireguard" for the other protocols.
    QString wireguardTransport = QString::fromLatin1(kWireGuardTransport);
    // Known once the service has named the lease.
    std::optional<QString> leaseId;

    // Reads the stored form. Throws FormatException("Invalid saved lease intent") or a
    // nlohmann::json::exception when the object is not one this client could have written
    // (whose account, device and protocol the caller still has to compare).
    static LeaseIntent fromJson(const nlohmann::ordered_json& object);
    // The stored form: six members always, "wireguard_transport" only when not "wireguard".
    nlohmann::ordered_json toJson() const;

    bool operator==(const LeaseIntent&) const = default;
};

// ---- Leases --------------------------------------------------------------------------------

// Where a lease stands at the service, ordered from least to most finished.
enum class LeaseState {
    reserved,  // granted, the service is still preparing it; no configuration yet
    active,    // usable; carries the tunnel configuration
    revoking,  // being released; closes shortly
    closed,    // over for good
};

QString leaseStateName(LeaseState state);

// One lease as the service reported it, checked against the intent that asked for it.
struct ClientLease {
    QString leaseId;
    QString deviceId;
    VpnProtocol protocol = VpnProtocol::wireguard;
    LeaseState state = LeaseState::reserved;
    // Service time.
    QDateTime expiresAt;
    // The tunnel settings, handed to the host unchanged; only ever present while active.
    std::optional<nlohmann::ordered_json> configuration;

    bool isClosed() const { return state == LeaseState::closed; }
    // Active and carrying a configuration: what a connection needs.
    bool isUsable() const { return state == LeaseState::active && configuration.has_value(); }

    // Reads a lease answer for `intent`; every broken rule, wrong type or unreadable time is
    // ApiException "invalid_response".
    static ClientLease _fromJson(const nlohmann::ordered_json& object, const LeaseIntent& intent);
    // The checks themselves: ApiException "invalid_response" on the first broken rule; a wrong
    // type surfaces as the JSON library's exception, an unreadable time as FormatException.
    static ClientLease _validated(const nlohmann::ordered_json& object, const LeaseIntent& intent);
    // Whether the configuration has exactly the members and ranges of the lease's protocol.
    // False without a configuration. Never throws.
    bool _validConfiguration() const;
};

// Whether a renewed WireGuard configuration still describes the running tunnel: same endpoint,
// server key, transport and address, DNS and allowed-range lists. Never throws.
bool _sameWgConfiguration(const nlohmann::ordered_json& old, const nlohmann::ordered_json& fresh);

// Whether a renewed client-key configuration has the same members with the same values (member
// order does not matter). Never throws.
bool _sameClientKeyConfiguration(const nlohmann::ordered_json& old,
                                 const nlohmann::ordered_json& fresh);

}  // namespace kivo
