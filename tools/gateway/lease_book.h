// Leases: short-lived permissions for one device and one protocol that carry the tunnel
// settings. A lease moves "reserved" -> "active" -> "revoking" -> "closed" (expiry closes it
// from any state); its state is brought up to date from the service time whenever it is read.
// Reservations are idempotent per account and request key.
#pragma once

#include "tools/gateway/protocols.h"
#include "tools/gateway/server_profile.h"
#include "tools/gateway/service_clock.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::gateway {

// Ordered from least to most finished.
enum class LeaseState {
    reserved,  // granted, servers still preparing; no configuration shown yet
    active,    // usable: the configuration is shown
    revoking,  // released by the client or the service; closing shortly
    closed,    // over for good; only kept to answer repeated requests
};

std::string leaseStateName(LeaseState state);

struct Lease {
    std::string id;
    std::string accountId;
    std::string deviceId;
    Protocol protocol = Protocol::wireguard;
    std::string requestKey;
    std::string clientKeyDigest;  // SHA-256 of the client key; empty for WireGuard
    std::string transport = kPlainWireGuard;
    LeaseState state = LeaseState::reserved;
    TimePoint reservedAt;
    TimePoint activatesAt;
    TimePoint expiresAt;
    TimePoint closesAt;  // while revoking
    TimePoint closedAt;
    int slot = 0;  // WireGuard address slot, 0 for the other protocols
    Json configuration;

    bool open() const { return state != LeaseState::closed; }
};

struct ReservationRequest {
    std::string accountId;
    std::string deviceId;
    Protocol protocol = Protocol::wireguard;
    std::string requestKey;
    std::optional<std::string> clientKey;
    std::string transport = kPlainWireGuard;
};

class LeaseBook {
public:
    // The lease an earlier reservation with this key made, brought up to date; 409
    // "request_conflict" when the repeat asks for something else.
    Lease* repeated(const ReservationRequest& request, TimePoint now);
    // A new lease. 409 "address_or_device_in_use" while the device holds an open lease,
    // 409 "connection_limit_reached" when the account's devices use up its limit,
    // 503 "capacity_exceeded" at the memory bound.
    Lease& reserve(const ReservationRequest& request, TimePoint now, Millis activationDelay,
                   TimePoint expiresAt, int connectionLimit, const ServerProfile& servers);

    // The lease, brought up to date; none when unknown.
    Lease* find(const std::string& leaseId, TimePoint now);
    void renew(Lease& lease, TimePoint now, TimePoint expiresAt);
    void revoke(Lease& lease, TimePoint now, Millis revokeDelay);
    void close(Lease& lease, TimePoint now);
    // Revokes every open lease that matches.
    void revokeWhere(const std::function<bool(const Lease&)>& matches, TimePoint now,
                     Millis revokeDelay);
    std::vector<Lease*> ofAccount(const std::string& accountId, TimePoint now);
    std::size_t size() const { return leases_.size(); }

private:
    void advance(Lease& lease, TimePoint now);
    void closeAt(Lease& lease, TimePoint when);
    int freeSlot();
    void prune(TimePoint now);

    std::map<std::string, Lease> leases_;                                   // id -> lease
    std::map<std::pair<std::string, std::string>, std::string> byRequest_;  // (account, key) -> id
    int nextSlot_ = ServerProfile::kFirstSlot;
};

}  // namespace kivo::gateway
