#include "client/auth_sessions.h"

#include <QRegularExpression>
#include <QSet>

#include "client/errors.h"
#include "client/gateway_api.h"

namespace kivo {

using json = nlohmann::ordered_json;

namespace {

constexpr qint64 kEarliestTime = 1;
constexpr qint64 kLatestTime = 32503680000;  // the start of the year 3000
constexpr qsizetype kMaxLabel = 80;

[[noreturn]] void invalid() {
    throw ApiException(QStringLiteral("invalid_response"));
}

const json& memberOf(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        invalid();
    return *it;
}

QString textOf(const json& object, const char* key) {
    const json& value = memberOf(object, key);
    if (!value.is_string())
        invalid();
    return QString::fromStdString(value.get<std::string>());
}

bool flagOf(const json& object, const char* key) {
    const json& value = memberOf(object, key);
    if (!value.is_boolean())
        invalid();
    return value.get<bool>();
}

// Whole seconds since 1970 within the accepted range; a fraction or a float spelling is refused.
qint64 secondsOf(const json& object, const char* key) {
    const json& value = memberOf(object, key);
    if (!value.is_number_integer())
        invalid();
    if (value.is_number_unsigned()) {
        const auto seconds = value.get<std::uint64_t>();
        if (seconds > static_cast<std::uint64_t>(kLatestTime))
            invalid();
        return static_cast<qint64>(seconds);
    }
    const auto seconds = value.get<std::int64_t>();
    if (seconds < kEarliestTime || seconds > kLatestTime)
        invalid();
    return seconds;
}

bool isUuid4(const QString& text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    return pattern.match(text).hasMatch();
}

bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() <= 0x1f || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

bool isKnownPlatform(const QString& platform) {
    static const QSet<QString> known = {QStringLiteral("android"), QStringLiteral("ios"),
                                        QStringLiteral("macos"),   QStringLiteral("windows"),
                                        QStringLiteral("web"),     QStringLiteral("unknown")};
    return known.contains(platform);
}

}  // namespace

QString LoginSession::displayLabel() const {
    if (!label.isEmpty())
        return label;
    if (platform == QLatin1String("android"))
        return QStringLiteral("Android");
    if (platform == QLatin1String("ios"))
        return QStringLiteral("iPhone · iPad");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("Mac");
    if (platform == QLatin1String("windows"))
        return QStringLiteral("Windows");
    if (platform == QLatin1String("web"))
        return QStringLiteral("웹 브라우저");
    return QStringLiteral("로그인 세션");
}

LoginSession LoginSession::fromJson(const json& object) {
    if (!object.is_object())
        invalid();
    LoginSession session;
    session.sessionId = textOf(object, "session_id");
    session.label = textOf(object, "label");
    session.platform = textOf(object, "platform");
    session.current = flagOf(object, "current");
    const qint64 created = secondsOf(object, "created_at");
    const qint64 lastUsed = secondsOf(object, "last_used_at");
    const qint64 expires = secondsOf(object, "expires_at");
    if (!isUuid4(session.sessionId) || session.label.size() > kMaxLabel ||
        hasControlCharacter(session.label) || !isKnownPlatform(session.platform) ||
        lastUsed < created || expires <= created) {
        invalid();
    }
    session.createdAt = QDateTime::fromSecsSinceEpoch(created, Qt::UTC);
    session.lastUsedAt = QDateTime::fromSecsSinceEpoch(lastUsed, Qt::UTC);
    return session;
}

LoginSessionList LoginSessionList::fromJson(const json& object) {
    if (!object.is_object())
        invalid();
    const json& limit = memberOf(object, "max_sessions");
    if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 ||
        limit.get<std::int64_t>() > kMaxSessions) {
        invalid();
    }
    const json& entries = memberOf(object, "sessions");
    if (!entries.is_array() || entries.size() > static_cast<std::size_t>(kMaxSessions))
        invalid();
    LoginSessionList list;
    list.maxSessions = static_cast<int>(limit.get<std::int64_t>());
    QSet<QString> ids;
    int current = 0;
    for (const json& entry : entries) {
        LoginSession session = LoginSession::fromJson(entry);
        if (ids.contains(session.sessionId))
            invalid();
        ids.insert(session.sessionId);
        current += session.current ? 1 : 0;
        list.sessions.append(std::move(session));
    }
    if (current > 1)
        invalid();
    return list;
}

QString sessionTimeLabel(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QCoro::Task<LoginSessionList> AuthSessions::read() {
    const json answer = co_await api_.loginSessions();
    co_return LoginSessionList::fromJson(answer);
}

QCoro::Task<bool> AuthSessions::revoke(QString sessionId) {
    const json answer = co_await api_.revokeLoginSession(std::move(sessionId));
    co_return revokedCurrent(answer);
}

bool AuthSessions::revokedCurrent(const json& object) {
    const auto revoked = object.find("revoked");
    const auto current = object.find("current");
    if (revoked == object.end() || !revoked->is_boolean() || !revoked->get<bool>() ||
        current == object.end() || !current->is_boolean()) {
        invalid();
    }
    return current->get<bool>();
}

}  // namespace kivo
