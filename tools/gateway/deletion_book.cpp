#include "tools/gateway/deletion_book.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/secrets.h"
#include "tools/gateway/service_settings.h"

namespace kivo::gateway {
namespace {

// The status token outlives the 30 days in which the deletion can be cancelled, so the final
// state can still be read.
constexpr std::chrono::days kStatusTokenTtl{31};

}  // namespace

DeletionProof DeletionBook::issue(const std::string& requestId, const std::string& accountId,
                                  TimePoint now) {
    dropExpired(now);
    const auto found = requests_.find(requestId);
    if (found != requests_.end() &&
        (found->second.accountId != accountId || found->second.cancelBefore)) {
        throw conflict("deletion_request_conflict");
    }
    if (found == requests_.end()) {
        while (requests_.size() >= kMaxAccounts) {
            auto oldest = requests_.begin();
            for (auto it = requests_.begin(); it != requests_.end(); ++it) {
                if (it->second.issuedAt < oldest->second.issuedAt)
                    oldest = it;
            }
            requests_.erase(oldest);
        }
    }
    DeletionProof proof{"dch." + newToken(), "dst." + newToken()};
    DeletionRequest& request = requests_[requestId];
    request.requestId = requestId;
    request.accountId = accountId;
    request.challengeDigest = sha256Hex(proof.challengeToken);
    request.challengeExpiresAt = now + kDeletionChallengeTtl;
    request.statusDigest = sha256Hex(proof.statusToken);
    request.statusExpiresAt = now + kStatusTokenTtl;
    request.issuedAt = now;
    return proof;
}

DeletionRequest* DeletionBook::byChallenge(const std::string& token, TimePoint now) {
    dropExpired(now);
    const std::string digest = sha256Hex(token);
    for (auto& [id, request] : requests_) {
        if (request.challengeDigest == digest)
            return request.challengeExpiresAt > now ? &request : nullptr;
    }
    return nullptr;
}

DeletionRequest* DeletionBook::byStatus(const std::string& token, TimePoint now) {
    dropExpired(now);
    const std::string digest = sha256Hex(token);
    for (auto& [id, request] : requests_) {
        if (request.statusDigest == digest)
            return &request;
    }
    return nullptr;
}

void DeletionBook::dropExpired(TimePoint now) {
    std::erase_if(requests_,
                  [now](const auto& entry) { return entry.second.statusExpiresAt <= now; });
}

}  // namespace kivo::gateway
