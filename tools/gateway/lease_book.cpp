#include "tools/gateway/lease_book.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/secrets.h"
#include "tools/gateway/service_settings.h"

#include <set>

namespace kivo::gateway {
namespace {

// Closed leases older than this may be forgotten when memory runs short.
constexpr std::chrono::minutes kClosedLeaseRetention{10};

std::string digestOf(const std::optional<std::string>& clientKey) {
    return clientKey ? sha256Hex(*clientKey) : std::string();
}

std::string newShortId() {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : randomBytes(8)) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

}  // namespace

std::string leaseStateName(LeaseState state) {
    switch (state) {
        case LeaseState::reserved:
            return "reserved";
        case LeaseState::active:
            return "active";
        case LeaseState::revoking:
            return "revoking";
        case LeaseState::closed:
            return "closed";
    }
    return {};
}

Lease* LeaseBook::repeated(const ReservationRequest& request, TimePoint now) {
    const auto key = byRequest_.find({request.accountId, request.requestKey});
    if (key == byRequest_.end())
        return nullptr;
    Lease& lease = leases_.at(key->second);
    if (lease.deviceId != request.deviceId || lease.protocol != request.protocol ||
        lease.clientKeyDigest != digestOf(request.clientKey) ||
        lease.transport != request.transport) {
        throw conflict("request_conflict");
    }
    advance(lease, now);
    return &lease;
}

Lease& LeaseBook::reserve(const ReservationRequest& request, TimePoint now, Millis activationDelay,
                          TimePoint expiresAt, int connectionLimit, const ServerProfile& servers) {
    std::set<std::string> busyDevices;
    for (auto& [id, lease] : leases_) {
        advance(lease, now);
        if (!lease.open())
            continue;
        if (lease.deviceId == request.deviceId)
            throw conflict("address_or_device_in_use");
        if (lease.accountId == request.accountId)
            busyDevices.insert(lease.deviceId);
    }
    if (static_cast<int>(busyDevices.size()) >= connectionLimit) {
        throw conflict("connection_limit_reached");
    }
    if (leases_.size() >= kMaxLeases)
        prune(now);
    if (leases_.size() >= kMaxLeases)
        throw ApiError(503, "capacity_exceeded");

    Lease lease;
    lease.id = newUuid4();
    lease.accountId = request.accountId;
    lease.deviceId = request.deviceId;
    lease.protocol = request.protocol;
    lease.requestKey = request.requestKey;
    lease.clientKeyDigest = digestOf(request.clientKey);
    lease.transport = request.transport;
    lease.reservedAt = now;
    lease.activatesAt = now + activationDelay;
    lease.expiresAt = expiresAt;
    switch (request.protocol) {
        case Protocol::wireguard:
            lease.slot = freeSlot();
            lease.configuration =
                servers.wireguardConfiguration(lease.slot, request.transport == kAmneziaWireGuard);
            break;
        case Protocol::shadowsocks:
            lease.configuration = servers.shadowsocksConfiguration();
            break;
        case Protocol::vlessReality:
            lease.configuration = servers.vlessConfiguration(newShortId());
            break;
        case Protocol::hysteria2:
            lease.configuration = servers.hysteriaConfiguration();
            break;
        case Protocol::ikev2:
            throw badRequest("unsupported_protocol");
    }
    advance(lease, now);
    byRequest_[{lease.accountId, lease.requestKey}] = lease.id;
    return leases_[lease.id] = std::move(lease);
}

Lease* LeaseBook::find(const std::string& leaseId, TimePoint now) {
    const auto it = leases_.find(leaseId);
    if (it == leases_.end())
        return nullptr;
    advance(it->second, now);
    return &it->second;
}

void LeaseBook::renew(Lease& lease, TimePoint now, TimePoint expiresAt) {
    advance(lease, now);
    if (lease.state == LeaseState::reserved || lease.state == LeaseState::active) {
        lease.expiresAt = std::max(lease.expiresAt, expiresAt);
    }
}

void LeaseBook::revoke(Lease& lease, TimePoint now, Millis revokeDelay) {
    advance(lease, now);
    if (lease.state != LeaseState::reserved && lease.state != LeaseState::active)
        return;
    lease.state = LeaseState::revoking;
    lease.closesAt = now + revokeDelay;
    advance(lease, now);
}

void LeaseBook::close(Lease& lease, TimePoint now) {
    advance(lease, now);
    if (lease.open())
        closeAt(lease, now);
}

void LeaseBook::revokeWhere(const std::function<bool(const Lease&)>& matches, TimePoint now,
                            Millis revokeDelay) {
    for (auto& [id, lease] : leases_) {
        advance(lease, now);
        if (lease.open() && matches(lease))
            revoke(lease, now, revokeDelay);
    }
}

std::vector<Lease*> LeaseBook::ofAccount(const std::string& accountId, TimePoint now) {
    std::vector<Lease*> out;
    for (auto& [id, lease] : leases_) {
        if (lease.accountId != accountId)
            continue;
        advance(lease, now);
        out.push_back(&lease);
    }
    return out;
}

void LeaseBook::advance(Lease& lease, TimePoint now) {
    // Events are applied in the order they happened: activation, then expiry or the end of
    // revoking, whichever came first.
    if (lease.state == LeaseState::reserved && lease.activatesAt <= now &&
        lease.activatesAt < lease.expiresAt) {
        lease.state = LeaseState::active;
    }
    if (lease.state == LeaseState::revoking && lease.closesAt <= now) {
        closeAt(lease, std::min(lease.closesAt, lease.expiresAt));
    }
    if (lease.open() && lease.expiresAt <= now)
        closeAt(lease, lease.expiresAt);
}

void LeaseBook::closeAt(Lease& lease, TimePoint when) {
    lease.state = LeaseState::closed;
    lease.closedAt = when;
}

int LeaseBook::freeSlot() {
    std::set<int> used;
    for (const auto& [id, lease] : leases_) {
        if (lease.open() && lease.slot != 0)
            used.insert(lease.slot);
    }
    const int span = ServerProfile::kLastSlot - ServerProfile::kFirstSlot + 1;
    for (int step = 0; step < span; ++step) {
        const int slot =
            ServerProfile::kFirstSlot + (nextSlot_ - ServerProfile::kFirstSlot + step) % span;
        if (!used.count(slot)) {
            nextSlot_ = slot + 1 > ServerProfile::kLastSlot ? ServerProfile::kFirstSlot : slot + 1;
            return slot;
        }
    }
    throw ApiError(503, "capacity_exceeded");
}

void LeaseBook::prune(TimePoint now) {
    for (auto it = leases_.begin(); it != leases_.end();) {
        if (!it->second.open() && it->second.closedAt + kClosedLeaseRetention <= now) {
            byRequest_.erase({it->second.accountId, it->second.requestKey});
            it = leases_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kivo::gateway
