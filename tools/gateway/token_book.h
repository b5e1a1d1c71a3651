// Login sessions: an access token and a rotating refresh token per session, each with its own
// lifetime. Tokens are kept only as SHA-256 digests; a refresh token that was already rotated
// and comes back again ends its session (it may have been copied).
#pragma once

#include "tools/gateway/service_clock.h"
#include "tools/gateway/service_settings.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kivo::gateway {

struct LoginSession {
    std::string id;
    std::string accountId;
    std::string platform;
    std::string label;
    TimePoint createdAt;
    TimePoint lastUsedAt;
    std::string accessDigest;
    TimePoint accessExpiresAt;
    std::string refreshDigest;
    TimePoint refreshExpiresAt;
};

struct IssuedTokens {
    std::string accessToken;
    std::string refreshToken;
    std::chrono::seconds accessTtl;
};

class TokenBook {
public:
    IssuedTokens open(const std::string& accountId, const std::string& platform,
                      const std::string& label, TimePoint now, const ServiceSettings& settings);
    // The session of a bearer token, marked as used now; 401 "unauthorized" (unknown) or
    // "token_expired".
    const LoginSession& authenticate(const std::string& accessToken, TimePoint now);
    // New tokens for a live refresh token; 401 "invalid_refresh_token" otherwise.
    IssuedTokens refresh(const std::string& refreshToken, TimePoint now,
                         const ServiceSettings& settings);
    // Ends the session of a refresh token this book issued (current, rotated, or of a session
    // already ended: a repeated logout); false for a token it never issued.
    bool revokeByRefresh(const std::string& refreshToken);
    void revokeAccount(const std::string& accountId);
    void expireAccess(const std::string& accountId, TimePoint now);
    std::size_t sessionsOf(const std::string& accountId) const;
    // The account's sessions, oldest first.
    std::vector<const LoginSession*> listOf(const std::string& accountId) const;
    // Ends one session of the account and its refresh chain; false when the account has no
    // such session.
    bool revokeSession(const std::string& accountId, const std::string& sessionId);

private:
    IssuedTokens rotate(LoginSession& session, TimePoint now, const ServiceSettings& settings);
    void retire(const std::string& refreshDigest, const std::string& sessionId);
    void dropSession(const std::string& sessionId);
    void dropOldestOf(const std::string& accountId);

    std::map<std::string, LoginSession> sessions_;  // id -> session
    std::map<std::string, std::string> byAccess_;   // access digest -> session id
    std::map<std::string, std::string> byRefresh_;  // refresh digest -> session id
    // Rotated refresh digests, and the last one of each ended session -> session id.
    std::map<std::string, std::string> retired_;
    std::deque<std::string> retiredOrder_;
};

}  // namespace kivo::gateway
