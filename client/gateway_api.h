// The client's one HTTPS client of the gateway service: the transport with its limits and error
// model, the signed-in token session (restore, refresh, login, logout) and the small account
// operations that are sent without a token.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/errors.h"
#include "client/https_transport.h"
#include "kivo_settings.h"

namespace kivo {

class ClientConfig;

namespace detail {
class PendingReply;
class SharedOutcome;
}  // namespace detail

// Request categories that label every error of a request (the connection screen names the
// failed step from it).
QString requestCategory(const QString& path);

// A board list ("boards/faq", "boards/notice", "boards/qna") or one post of a board addressed by
// a lower-case version-4 UUID. Case-sensitive.
bool isBoardRoute(const QString& pathWithoutQuery);

// The body of a non-redirect answer to `path` ("login", ...): the object of a 2xx answer; else
// the ApiException (AccountRecoveryRequired for a login pending deletion) the call ends with.
// A body that is not one JSON object is "invalid_response".
nlohmann::ordered_json readAnswerBody(const QString& path, int status, const QByteArray& received);

// The access and refresh token of a signed-in session.
struct TokenSession {
    QString accessToken;
    QString refreshToken;

    // Reads {"access_token", "refresh_token"}. A missing or non-string member throws
    // nlohmann::json::exception; an empty one FormatException("Invalid session").
    static TokenSession fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;
};

// Time limits, extra trust and the platform name of a GatewayApi.
struct GatewayApiOptions {
    // Opening a request (waiting for a connection, resolving, connecting, TLS).
    std::chrono::milliseconds openTimeout{20000};
    // Sending, waiting for the status line, reading and decoding the whole body.
    std::chrono::milliseconds responseTimeout{20000};
    // Establishing one connection (TCP and TLS handshake); a transport failure when it runs
    // out.
    std::chrono::milliseconds connectTimeout{15000};
    // PEM text of CA certificates trusted in addition to the system store (never instead of
    // it); text without a certificate is refused at construction.
    QByteArray extraCaPem;
    // A PEM file of more CA certificates to trust; the build setting by default (empty:
    // none). Read once, at construction.
    QString extraCaFile = QString::fromUtf8(settings::kExtraCaFile);
    // The platform name sent with a login.
    QString platform = QStringLiteral("macos");
};

class GatewayApi : public QObject {
    Q_OBJECT

public:
    // Reads the stored session text (none when nothing is stored).
    using SessionReader = std::function<QCoro::Task<std::optional<QString>>()>;
    // Stores the text, or deletes the stored session when given none.
    using SessionWriter = std::function<QCoro::Task<void>(std::optional<QString>)>;

    using Options = GatewayApiOptions;

    // Throws ArgumentException("An HTTPS API origin is required") unless `baseUrl` is a bare
    // https origin, and ArgumentException when the build's extra CA file cannot be read.
    GatewayApi(const QUrl& baseUrl, SessionReader readSession, SessionWriter writeSession,
               Options options = {});
    ~GatewayApi() override;

    // The origin, always without a path ("https://host[:port]").
    const QUrl& baseUrl() const { return _baseUri; }

    // The signed-in session; null exactly while signed out. Refresh replaces it with a new
    // object without changing the generation, so callers may compare pointers.
    std::shared_ptr<const TokenSession> session() const { return session_; }
    // Raised by one on every sign-in and sign-out; work started under one generation is
    // discarded ("session_changed") when it finds another afterwards.
    quint64 generation() const { return generation_; }
    // Signed out locally, but the sign-out is not finished (local data or the service's part
    // still owed, or a logout running).
    bool logoutPending() const {
        return _localLogoutPending || _pendingLogoutToken.has_value() || _logoutInFlight != nullptr;
    }

    // --- Transport -----------------------------------------------------------------------
    // Cuts off every request in flight ("network_unavailable") and starts a fresh transport.
    void resetTransport();
    // Cuts off every request in flight for good; the instance is not used afterwards.
    void close();

    // --- Token session -------------------------------------------------------------------
    // Signs in with the stored session, if one is stored and readable.
    QCoro::Task<void> restore();
    // A token request: refreshes the session once when the service answers 401.
    QCoro::Task<nlohmann::ordered_json> authorized(
        QString method, QString path, std::optional<nlohmann::ordered_json> body = std::nullopt);
    // Throws AccountRecoveryRequired (bound to this instance and the login's generation) when
    // the account awaits deletion.
    QCoro::Task<void> login(QString username, QString password);
    // Deletes the local session and revokes the refresh token at the service; one at a time.
    QCoro::Task<void> logout();

    // Hooks of the social login flow.
    quint64 beginSocialLogin();
    QCoro::Task<void> cancelSocialLogin(quint64 generation);
    QCoro::Task<void> acceptSocialLogin(nlohmann::ordered_json tokens, quint64 generation);

    // True when signed in again; false when the deletion was cancelled but a fresh login is
    // needed.
    QCoro::Task<bool> cancelAccountDeletion(AccountRecoveryRequired recovery);

    // --- Requests without a token on a caller's route ----------------------------------------
    QCoro::Task<nlohmann::ordered_json> socialPublic(
        QString method, QString path, std::optional<nlohmann::ordered_json> body = std::nullopt);
    // POST "account-deletion/{route}" for "request" or "status".
    QCoro::Task<nlohmann::ordered_json> accountDeletionPublic(QString route,
                                                              nlohmann::ordered_json body);
    QCoro::Task<nlohmann::ordered_json> publicBoardGet(QString route);

    // --- Small account operations ------------------------------------------------------------
    // The account's IKEv2 password.
    QCoro::Task<QString> vpnPassword();
    // The signed-in account's configuration.
    QCoro::Task<ClientConfig> config();

    // Sign-up by e-mail code and password changes.
    QCoro::Task<bool> requestSignupCode(QString email);
    QCoro::Task<QString> verifySignupCode(QString email, QString code);
    QCoro::Task<void> signup(QString email, QString password, QString verificationProof);
    QCoro::Task<void> changePassword(QString currentPassword, QString newPassword);
    QCoro::Task<void> requestPasswordReset(QString email);

    // --- Login sessions and e-mail verification (answers are checked by their callers) -----
    // GET "me": the account's address and whether it is verified.
    QCoro::Task<nlohmann::ordered_json> me();
    // POST "email/verification" with an empty object.
    QCoro::Task<nlohmann::ordered_json> requestEmailVerification();
    // GET "login-sessions".
    QCoro::Task<nlohmann::ordered_json> loginSessions();
    // POST "login-sessions/revoke" with "session_id".
    QCoro::Task<nlohmann::ordered_json> revokeLoginSession(QString sessionId);

signals:
    // The session was set, replaced or dropped.
    void sessionChanged();
    void generationChanged(quint64 generation);

private:
    using SharedOutcome = std::shared_ptr<detail::SharedOutcome>;
    using SessionPtr = std::shared_ptr<const TokenSession>;

    // Transport.
    QCoro::Task<nlohmann::ordered_json> _request(QString method, QString path,
                                                 std::optional<QString> accessToken,
                                                 std::optional<nlohmann::ordered_json> body);
    QCoro::Task<nlohmann::ordered_json> _exchange(QString method, QString path,
                                                  std::optional<QString> accessToken,
                                                  std::optional<nlohmann::ordered_json> body);
    HttpsRequest buildRequest(const QString& method, const QString& path,
                              const std::optional<QString>& accessToken,
                              const std::optional<nlohmann::ordered_json>& body) const;
    void retireTransport();

    // Session.
    void _requireLogoutComplete() const;
    void setSession(SessionPtr session);
    void raiseGeneration();
    QCoro::Task<void> _save(SessionPtr session);
    QCoro::Task<void> _refresh(SessionPtr old);
    QCoro::Task<void> runRefresh(SessionPtr old, SharedOutcome outcome);
    QCoro::Task<void> _finishLogout();
    QCoro::Task<void> runLogout(SharedOutcome outcome);

    const QUrl _baseUri;
    const SessionReader _readSession;
    const SessionWriter _writeSession;
    const Options options_;
    HttpsTrust trust_;

    // Made at the first request after construction or a reset.
    HttpsClient* _client = nullptr;
    QSet<detail::PendingReply*> inFlight_;
    bool _closed = false;

    SessionPtr session_;
    quint64 generation_ = 0;
    SharedOutcome _refreshing;
    SharedOutcome _logoutInFlight;
    std::optional<QString> _pendingLogoutToken;
    bool _localLogoutPending = false;
    SharedOutcome _sessionWrites;
};

}  // namespace kivo
