// Sign-in and account linking through an outside identity provider in the system browser: the
// one attempt in progress (kept in secure storage so it survives a restart), the check of the
// provider address the service hands out, and the polling of the service until the browser
// side has finished.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

class GatewayApi;

// The identity providers, in the order of every list and button row.
enum class SocialProvider { google, apple, wechat, alipay };

inline constexpr std::array<SocialProvider, 4> kSocialProviders = {
    SocialProvider::google, SocialProvider::apple, SocialProvider::wechat, SocialProvider::alipay};

// The name the service knows the provider by ("google", ...).
QString socialProviderName(SocialProvider provider);
// The label shown to the user ("Google", "Apple", "위챗", "Alipay").
QString socialProviderLabel(SocialProvider provider);
std::optional<SocialProvider> socialProviderFromName(const QString& name);
// The provider's published authorization host (a build setting).
QString socialAuthorizationHost(SocialProvider provider);

// Provider -> flag (browser login enabled, or linked), only for providers the service listed.
using SocialProviderMap = std::map<SocialProvider, bool>;

// The one attempt in progress.
struct SocialAttempt {
    SocialProvider provider = SocialProvider::google;
    bool linking = false;
    QString state;
    QString verifier;
    QString nonce;
    QString clientId;
    QString url;
    QDateTime expiresAt;                    // UTC
    std::optional<QString> accountId;       // the signed-in account when linking
    quint64 generation = 0;                 // session generation the attempt belongs to; not stored
    std::chrono::milliseconds deadline{0};  // expiry on the stopwatch; not stored

    // The stored form: exactly nine members, "account_id" null for a login.
    nlohmann::ordered_json toJson() const;
};

// Readers of the service's answers; every broken rule is ApiException "invalid_response".
// GET social/providers?platform=...: provider -> browser login enabled.
SocialProviderMap readSocialProviders(const nlohmann::ordered_json& answer,
                                      const QString& platform);
// GET social/links: provider -> linked.
SocialProviderMap readSocialLinks(const nlohmann::ordered_json& answer);
// The "not yet" answer of social/complete: {"pending": true, "retry_after": 5}.
void checkSocialPendingAnswer(const nlohmann::ordered_json& answer);
// A link or unlink answer: exactly {"provider", "linked"}, naming `provider` and `linked`.
void checkSocialLinkAnswer(const nlohmann::ordered_json& answer, SocialProvider provider,
                           bool linked);

// PKCE S256: the challenge of a verifier (base64url of its SHA-256, without padding).
QString pkceChallenge(const QString& verifier);

// Whether `url` is the provider's authorization address for exactly this attempt: the
// provider's host and path on port 443 over https, the attempt's state, nonce and client id,
// our own callback address, the verifier's challenge where the provider takes one, and no
// member that would carry a credential.
bool isValidAuthorizationUrl(SocialProvider provider, const QUrl& baseUrl, const QString& url,
                             const QString& state, const QString& verifier, const QString& nonce,
                             const QString& clientId);

class SocialAuth : public QObject {
    Q_OBJECT

public:
    // Read and write the stored attempt; the writer deletes it when given none.
    using AttemptReader = std::function<QCoro::Task<std::optional<QString>>()>;
    using AttemptWriter = std::function<QCoro::Task<void>(std::optional<QString>)>;
    // Opens a URL in the default browser; throws (a PlatformException) when it could not.
    using UrlOpenerFunction = std::function<QCoro::Task<void>(QUrl)>;

    // Time sources; the defaults are a stopwatch started at construction and the system's UTC
    // clock. Tests replace them to move time.
    struct Clock {
        std::function<std::chrono::milliseconds()> elapsed;
        std::function<QDateTime()> utcNow;
    };

    SocialAuth(GatewayApi* api, UrlOpenerFunction openUrl, QString platform, AttemptReader read,
               AttemptWriter write, Clock clock = {}, QObject* parent = nullptr);
    ~SocialAuth() override;

    // Providers offered for this platform (value: browser login enabled).
    QCoro::Task<SocialProviderMap> available();
    // Providers linked to the signed-in account (value: linked).
    QCoro::Task<SocialProviderMap> links();

    // Begins an attempt and opens the browser. Links `provider` to the signed-in account when a
    // session exists (then `accountId` and `password` are required), else signs in with it.
    // Throws ApiException "browser_unavailable" when the browser could not be opened; the
    // attempt stays so it can be reopened.
    QCoro::Task<void> start(SocialProvider provider, std::optional<QString> accountId = {},
                            QString password = {});
    // Asks the service once whether the attempt has finished; true when it has (signed in, or
    // linked). False without an attempt, while another poll runs, or while still pending.
    QCoro::Task<bool> poll(std::optional<QString> accountId = {});
    // Opens the attempt's address in the browser again.
    QCoro::Task<void> reopen();
    // Drops the attempt (a login attempt also ends the sign-in it prepared).
    QCoro::Task<void> cancel();
    // Picks up the attempt stored before a restart, when it still belongs to this sign-in
    // state; a stored attempt that does not is deleted.
    QCoro::Task<void> restore(std::optional<QString> accountId = {});
    QCoro::Task<void> unlink(SocialProvider provider, QString password);

    // End of life: no more notifications; every operation still running is dropped.
    void dispose();

    const std::optional<SocialAttempt>& attempt() const { return attempt_; }
    bool isPolling() const { return polling_; }

Q_SIGNALS:
    // The attempt appeared, changed or ended.
    void changed();

private:
    class WriteGate;
    using Gate = std::shared_ptr<WriteGate>;

    std::chrono::milliseconds _elapsed() const;
    QDateTime _utcNow() const;
    void notify();
    void requireAlive() const;
    bool isSignedIn() const;
    QUrl baseUrl() const;

    QCoro::Task<nlohmann::ordered_json> send(bool withToken, QString method, QString path,
                                             std::optional<nlohmann::ordered_json> body);
    QCoro::Task<void> _store(std::optional<QString> text);
    QCoro::Task<void> chainedWrite(Gate previous, Gate mine, AttemptWriter writer,
                                   std::optional<QString> text);
    QCoro::Task<void> deleteStoredQuietly();
    QCoro::Task<void> openBrowser(QString url);

    SocialAttempt attemptFromChallenge(const nlohmann::ordered_json& answer,
                                       SocialProvider provider, bool linking,
                                       const std::optional<QString>& accountId,
                                       const QString& verifier, QDateTime startedAt,
                                       std::chrono::milliseconds startedElapsed,
                                       quint64 generation) const;
    std::optional<SocialAttempt> attemptFromStored(const QString& text,
                                                   const std::optional<QString>& accountId) const;
    void checkCompleteAnswer(const nlohmann::ordered_json& answer) const;
    QCoro::Task<void> endAttemptAfterFailure(quint64 counter);

    QPointer<GatewayApi> api_;
    UrlOpenerFunction openUrl_;
    QString platform_;
    AttemptReader read_;
    AttemptWriter write_;
    Clock clock_;
    QElapsedTimer stopwatch_;
    std::chrono::milliseconds frozenElapsed_{0};

    std::optional<SocialAttempt> attempt_;
    quint64 counter_ = 0;
    bool polling_ = false;
    bool disposed_ = false;
    Gate writes_;
    quint64 writesQueued_ = 0;
};

// The sentence shown for an error of the social login flow.
QString socialAuthMessage(const std::exception_ptr& error);
QString socialAuthMessageForCode(const QString& code);

}  // namespace kivo
