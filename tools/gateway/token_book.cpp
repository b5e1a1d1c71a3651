#include "tools/gateway/token_book.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/secrets.h"

#include <algorithm>

namespace kivo::gateway {

IssuedTokens TokenBook::open(const std::string& accountId, const std::string& platform,
                             const std::string& label, TimePoint now,
                             const ServiceSettings& settings) {
    const auto limit = std::min<std::size_t>(kMaxSessionsPerAccount,
                                             static_cast<std::size_t>(settings.maxLoginSessions));
    while (sessionsOf(accountId) >= limit)
        dropOldestOf(accountId);
    LoginSession session;
    session.id = newUuid4();
    session.accountId = accountId;
    session.platform = platform;
    session.label = label;
    session.createdAt = now;
    session.lastUsedAt = now;
    auto& stored = sessions_[session.id] = std::move(session);
    return rotate(stored, now, settings);
}

const LoginSession& TokenBook::authenticate(const std::string& accessToken, TimePoint now) {
    const auto it = byAccess_.find(sha256Hex(accessToken));
    if (it == byAccess_.end())
        throw unauthorized();
    LoginSession& session = sessions_.at(it->second);
    if (session.accessExpiresAt <= now)
        throw unauthorized("token_expired");
    session.lastUsedAt = std::max(session.lastUsedAt, now);
    return session;
}

IssuedTokens TokenBook::refresh(const std::string& refreshToken, TimePoint now,
                                const ServiceSettings& settings) {
    const std::string digest = sha256Hex(refreshToken);
    if (const auto reused = retired_.find(digest); reused != retired_.end()) {
        dropSession(reused->second);
        throw unauthorized("invalid_refresh_token");
    }
    const auto it = byRefresh_.find(digest);
    if (it == byRefresh_.end())
        throw unauthorized("invalid_refresh_token");
    LoginSession& session = sessions_.at(it->second);
    if (session.refreshExpiresAt <= now) {
        dropSession(session.id);
        throw unauthorized("invalid_refresh_token");
    }
    return rotate(session, now, settings);
}

bool TokenBook::revokeByRefresh(const std::string& refreshToken) {
    const std::string digest = sha256Hex(refreshToken);
    if (const auto it = byRefresh_.find(digest); it != byRefresh_.end()) {
        dropSession(it->second);
        return true;
    }
    if (const auto old = retired_.find(digest); old != retired_.end()) {
        dropSession(old->second);
        return true;
    }
    return false;
}

void TokenBook::revokeAccount(const std::string& accountId) {
    std::vector<std::string> ids;
    for (const auto& [id, session] : sessions_) {
        if (session.accountId == accountId)
            ids.push_back(id);
    }
    for (const auto& id : ids)
        dropSession(id);
}

void TokenBook::expireAccess(const std::string& accountId, TimePoint now) {
    for (auto& [id, session] : sessions_) {
        if (session.accountId == accountId)
            session.accessExpiresAt = now;
    }
}

std::size_t TokenBook::sessionsOf(const std::string& accountId) const {
    std::size_t count = 0;
    for (const auto& [id, session] : sessions_)
        count += session.accountId == accountId ? 1 : 0;
    return count;
}

std::vector<const LoginSession*> TokenBook::listOf(const std::string& accountId) const {
    std::vector<const LoginSession*> out;
    for (const auto& [id, session] : sessions_) {
        if (session.accountId == accountId)
            out.push_back(&session);
    }
    std::sort(out.begin(), out.end(), [](const LoginSession* a, const LoginSession* b) {
        return a->createdAt != b->createdAt ? a->createdAt < b->createdAt : a->id < b->id;
    });
    return out;
}

bool TokenBook::revokeSession(const std::string& accountId, const std::string& sessionId) {
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || it->second.accountId != accountId)
        return false;
    dropSession(sessionId);
    return true;
}

IssuedTokens TokenBook::rotate(LoginSession& session, TimePoint now,
                               const ServiceSettings& settings) {
    session.lastUsedAt = std::max(session.lastUsedAt, now);
    if (!session.accessDigest.empty())
        byAccess_.erase(session.accessDigest);
    if (!session.refreshDigest.empty()) {
        byRefresh_.erase(session.refreshDigest);
        retire(session.refreshDigest, session.id);
    }
    IssuedTokens tokens{newToken(), newToken(), settings.accessTokenTtl};
    session.accessDigest = sha256Hex(tokens.accessToken);
    session.refreshDigest = sha256Hex(tokens.refreshToken);
    session.accessExpiresAt = now + settings.accessTokenTtl;
    session.refreshExpiresAt = now + settings.refreshTokenTtl;
    byAccess_[session.accessDigest] = session.id;
    byRefresh_[session.refreshDigest] = session.id;
    return tokens;
}

void TokenBook::retire(const std::string& refreshDigest, const std::string& sessionId) {
    retired_[refreshDigest] = sessionId;
    retiredOrder_.push_back(refreshDigest);
    while (retiredOrder_.size() > kMaxRetiredRefreshTokens) {
        retired_.erase(retiredOrder_.front());
        retiredOrder_.pop_front();
    }
}

void TokenBook::dropSession(const std::string& sessionId) {
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end())
        return;
    byAccess_.erase(it->second.accessDigest);
    byRefresh_.erase(it->second.refreshDigest);
    // Remembered, so that its client can still log out (again) with it.
    // (Copies: `sessionId` may name the erased session's own member.)
    const std::string lastRefresh = it->second.refreshDigest;
    const std::string id = it->first;
    sessions_.erase(it);
    if (!lastRefresh.empty())
        retire(lastRefresh, id);
}

void TokenBook::dropOldestOf(const std::string& accountId) {
    const LoginSession* oldest = nullptr;
    for (const auto& [id, session] : sessions_) {
        if (session.accountId == accountId && (!oldest || session.createdAt < oldest->createdAt)) {
            oldest = &session;
        }
    }
    if (oldest)
        dropSession(oldest->id);
}

}  // namespace kivo::gateway
