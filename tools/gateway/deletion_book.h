// Account deletion requests: an identity check hands out a short-lived challenge token (spent
// by the request) and a status token (for reading the outcome, also after the device signed
// out). Tokens are kept only as SHA-256 digests.
#pragma once

#include "tools/gateway/service_clock.h"

#include <map>
#include <optional>
#include <string>

namespace kivo::gateway {

struct DeletionRequest {
    std::string requestId;
    std::string accountId;
    std::string challengeDigest;
    TimePoint challengeExpiresAt;
    std::string statusDigest;
    TimePoint statusExpiresAt;
    TimePoint issuedAt;
    // Set once the request was accepted: the deadline it gave the account.
    std::optional<TimePoint> cancelBefore;
};

struct DeletionProof {
    std::string challengeToken;
    std::string statusToken;
};

class DeletionBook {
public:
    // Fresh tokens for the request id (a repeated identity check replaces the earlier ones);
    // 409 "deletion_request_conflict" when the id belongs to another account or was already
    // submitted.
    DeletionProof issue(const std::string& requestId, const std::string& accountId, TimePoint now);
    // The request of an unexpired token, or null.
    DeletionRequest* byChallenge(const std::string& token, TimePoint now);
    DeletionRequest* byStatus(const std::string& token, TimePoint now);

private:
    void dropExpired(TimePoint now);

    std::map<std::string, DeletionRequest> requests_;  // request id -> request
};

}  // namespace kivo::gateway
