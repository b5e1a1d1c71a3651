// The account's login sessions (the devices signed in to it) as the service lists them, and
// the small client that reads and revokes them. Every answer is checked whole: one bad entry
// refuses the list.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

namespace kivo {

class GatewayApi;

struct LoginSession {
    QString sessionId;
    QString label;
    QString platform;  // "android", "ios", "macos", "windows", "web" or "unknown"
    bool current = false;
    QDateTime createdAt;
    QDateTime lastUsedAt;

    // The label, or a name for the platform when the label is empty.
    QString displayLabel() const;

    // Throws ApiException "invalid_response" unless every member follows its rule.
    static LoginSession fromJson(const nlohmann::ordered_json& object);
};

struct LoginSessionList {
    static constexpr int kMaxSessions = 10;

    int maxSessions = kMaxSessions;
    QList<LoginSession> sessions;

    // Throws ApiException "invalid_response" for a bad limit, more than ten sessions, a bad
    // entry, a repeated session id or more than one current session.
    static LoginSessionList fromJson(const nlohmann::ordered_json& object);
};

// "yyyy-MM-dd HH:mm" in local time.
QString sessionTimeLabel(const QDateTime& time);

class AuthSessions {
public:
    explicit AuthSessions(GatewayApi& api) : api_(api) {}

    QCoro::Task<LoginSessionList> read();
    // Answers whether the revoked session was this device's.
    QCoro::Task<bool> revoke(QString sessionId);

    // The answer of "login-sessions/revoke" ({"revoked": true, "current": bool}).
    static bool revokedCurrent(const nlohmann::ordered_json& object);

private:
    GatewayApi& api_;
};

}  // namespace kivo
