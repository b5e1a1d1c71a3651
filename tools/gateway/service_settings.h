// What the service's timing and paging depend on: set from the command line at start and
// changed by tests through the admin port; plus the fixed bounds on what it keeps in memory.
#pragma once

#include "tools/gateway/service_clock.h"

#include <chrono>
#include <cstddef>

namespace kivo::gateway {

struct ServiceSettings {
    // A reservation stays "reserved" this long before it turns "active".
    Millis leaseActivationDelay{1500};
    // A revoked lease stays "revoking" this long before it is "closed".
    Millis leaseRevokeDelay{1000};
    // How far ahead of the service time a lease runs (the clients allow at most 120 s).
    std::chrono::seconds leaseTtl{90};
    // Devices per page of the device listing.
    int devicePageSize = 50;
    std::chrono::seconds accessTokenTtl{15 * 60};
    std::chrono::seconds refreshTokenTtl{30 * 24 * 3600};
    std::chrono::seconds socialAttemptTtl{300};
    // Login sessions an account may hold; a new login beyond it ends the oldest.
    int maxLoginSessions = 10;
};

inline constexpr std::chrono::seconds kMaxLeaseTtl{120};
inline constexpr std::chrono::seconds kRecoveryTokenTtl{300};
inline constexpr std::chrono::seconds kDeletionChallengeTtl{300};
// How long a requested deletion can be cancelled by logging in again.
inline constexpr std::chrono::days kDeletionGracePeriod{30};

// Bounds on memory: a request beyond them gets an error answer, never unbounded growth.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;
inline constexpr std::size_t kMaxAccounts = 1000;
inline constexpr std::size_t kMaxSessionsPerAccount = 32;
inline constexpr std::size_t kMaxRetiredRefreshTokens = 4096;
inline constexpr std::size_t kMaxDevicesPerAccount = 64;
inline constexpr std::size_t kMaxDevices = 8192;
inline constexpr std::size_t kMaxLeases = 4096;
inline constexpr std::size_t kMaxSocialAttempts = 256;
inline constexpr std::size_t kMaxFaults = 64;
inline constexpr std::size_t kRequestLogSize = 1000;
inline constexpr Millis kMaxFaultDelay{120'000};

}  // namespace kivo::gateway
