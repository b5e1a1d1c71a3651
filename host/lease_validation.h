// Checks of the lease documents the host hands to the tunnel extension, and of a lease's identity.
// Every check is a pure function of its input and reports only which of two failures applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::host {

// Why a lease was refused. The packet-tunnel controller turns `invalidRoutingPolicy` into
// "unsupported_routing_policy" and `invalidConfiguration` into "invalid_configuration".
enum class LeaseError {
    invalidConfiguration,
    invalidRoutingPolicy,
};

// The outcome of a check: the accepted record, or the failure.
template <typename T>
class LeaseCheck {
public:
    LeaseCheck(T value) : data_(std::move(value)) {}
    LeaseCheck(LeaseError error) : data_(error) {}

    bool ok() const { return std::holds_alternative<T>(data_); }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const& { return std::get<T>(data_); }
    T&& value() && { return std::get<T>(std::move(data_)); }
    // Only when !ok().
    LeaseError error() const { return std::get<LeaseError>(data_); }

private:
    std::variant<T, LeaseError> data_;
};

// The transport a WireGuard lease asks for when it carries an AmneziaWG transport object.
inline constexpr std::string_view kAmneziaWGTransport = "amneziawg_3_1";

struct WireGuardLease {
    std::string id;
    uint64_t milliseconds = 0;
    std::vector<std::string> addresses;
    std::vector<std::string> dns;
    std::string endpoint;
    std::string serverKey;
    std::string privateKey;
    std::vector<std::string> excludedRoutes;
    // kAmneziaWGTransport when the lease asks for AmneziaWG; none for plain WireGuard.
    std::optional<std::string> amneziaWG;
};

struct ProxyLease {
    std::string id;
    std::string protocolID;
    uint64_t milliseconds = 0;
    std::string server;
    uint16_t port = 0;
    // The client key.
    std::string secret;
    std::vector<std::string> excludedRoutes;
    // "protocol", "server_port" and the protocol's own configuration values, in that order.
    nlohmann::ordered_json profile;
};

// Who a running tunnel belongs to: the extension must echo all three in its replies.
struct PacketLeaseIdentity {
    std::string protocolID;
    std::string leaseID;
    std::string nonce;

    bool operator==(const PacketLeaseIdentity&) const = default;
};

// The WireGuard check, on the JSON bytes of the lease document.
LeaseCheck<WireGuardLease> checkWireGuardLease(std::string_view document);

// The order the packet-tunnel controller needs before a start: the configuration's transport
// alone first, then the whole lease, so a bad transport wins over a bad routing policy.
LeaseCheck<WireGuardLease> checkWireGuardLeaseTransportFirst(std::string_view document);

// The same two checks on a lease document that is already a JSON object, for a caller that built
// it from values it holds (the packet-tunnel controller builds it from the decoded "connect"
// arguments) rather than read it from text. Such a builder must refuse what the text reader
// refuses: a key twice in one object, text that is not UTF-8, a number that is not finite.
LeaseCheck<WireGuardLease> checkWireGuardObject(const nlohmann::ordered_json& document);
LeaseCheck<WireGuardLease> checkWireGuardObjectTransportFirst(
    const nlohmann::ordered_json& document);

// The proxy check (, vless_reality, hysteria2), on the lease document as a JSON object.
LeaseCheck<ProxyLease> checkProxyLease(const nlohmann::ordered_json& document);

// The routing-policy check. `policy` is the "routing_policy" value, nullptr when the key is
// absent (a JSON null is present, and refused). A route may not contain any of the protected
// addresses (IPv4 or IPv6 literals). Gives the excluded routes or `invalidRoutingPolicy`.
LeaseCheck<std::vector<std::string>> checkRoutingPolicy(
    const nlohmann::ordered_json* policy, std::span<const std::string> protectedAddresses);

// The transport check. `transport` is the configuration's "transport" value, nullptr when the
// key is absent. Gives none for plain WireGuard, kAmneziaWGTransport, or `invalidConfiguration`.
LeaseCheck<std::optional<std::string>> checkTransport(const nlohmann::ordered_json* transport);

// The identity check of a tunnel start.
LeaseCheck<PacketLeaseIdentity> checkLeaseIdentity(std::string_view protocolID,
                                                   std::string_view leaseID,
                                                   std::string_view nonce);

// Value rules shared by the checks.

// Standard base64 with "=" fill that decodes to exactly `size` bytes and is their one spelling;
// with `nonZero`, at least one byte must be non-zero.
bool isCanonicalBase64Key(std::string_view text, std::size_t size, bool nonZero);
// At most 253 bytes, at least one ".", every label 1-63 of [a-z0-9-] not starting or ending in "-".
bool isHostName(std::string_view text);
// An IPv4 or IPv6 literal in its standard rendering that may be reached on the public side:
// loopback, link-local, multicast, unspecified and IPv4-mapped addresses are refused.
bool isPublicAddressLiteral(std::string_view text);
// The standard 8-4-4-4-12 hexadecimal UUID form, either case, any version.
bool isUuidText(std::string_view text);
// A lower-case version-4 UUID with the RFC 4122 variant.
bool isLowerCaseUuidV4(std::string_view text);

}  // namespace kivo::host
