#include "client/social_auth.h"

#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <coroutine>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>
#include "common/lazy_crypto.h"

#include "client/errors.h"
#include "client/gateway_api.h"
#include "kivo_settings.h"

namespace kivo {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

using json = nlohmann::ordered_json;

namespace {

constexpr int kVerifierBytes = 32;
constexpr qint64 kMaxLifetimeSeconds = 300;
constexpr qsizetype kMaxClientId = 512;
constexpr qsizetype kMaxUrl = 8192;
constexpr qsizetype kMaxStoredTime = 64;
constexpr int kPendingRetrySeconds = 5;

struct ProviderRow {
    SocialProvider provider;
    const char* name;
    const char* label;
    const char* path;
    const char* clientIdParameter;
};

constexpr ProviderRow kProviderRows[] = {
    {SocialProvider::google, "google", "Google", "/o/oauth2/v2/auth", "client_id"},
    {SocialProvider::apple, "apple", "Apple", "/auth/authorize", "client_id"},
    {SocialProvider::wechat, "wechat", "위챗", "/connect/qrconnect", "appid"},
    {SocialProvider::alipay, "alipay", "Alipay", "/oauth2/publicAppAuthorize.htm", "app_id"},
};

const ProviderRow& rowOf(SocialProvider provider) {
    for (const auto& row : kProviderRows) {
        if (row.provider == provider)
            return row;
    }
    throw std::logic_error("unknown social provider");
}

// Keys that would hand a credential to whoever reads the browser's address.
constexpr const char* kForbiddenQueryKeys[] = {
    "access_token", "refresh_token", "id_token", "password", "code", "auth_code", "code_verifier"};

constexpr const char* kStoredKeys[] = {"provider",  "linking", "state",      "verifier",  "nonce",
                                       "client_id", "url",     "expires_at", "account_id"};

[[noreturn]] void raise(const char* code) {
    throw ApiException(QString::fromLatin1(code));
}

// Whole-string matches only: PCRE's "$" would also accept a trailing newline.
bool matchesWhole(const QString& pattern, const QString& text) {
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return expression.match(text).hasMatch();
}

bool isValidState(const QString& text) {
    return matchesWhole(QStringLiteral("app_[A-Za-z0-9_-]{43}"), text);
}

bool isToken43(const QString& text) {
    return matchesWhole(QStringLiteral("[A-Za-z0-9_-]{43}"), text);
}

bool isValidClientId(const QString& text) {
    return !text.isEmpty() && text.size() <= kMaxClientId;
}

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

// A string member, or none when it is absent or of another type.
std::optional<QString> stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return fromUtf8(it->get<std::string>());
}

bool isIntegerEqual(const json& value, qint64 expected) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() == std::uint64_t(expected);
    if (value.is_number_integer())
        return value.get<std::int64_t>() == expected;
    return false;
}

// An integer member within [low, high], or none.
std::optional<qint64> integerMember(const json& object, const char* key, qint64 low, qint64 high) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > std::uint64_t(high))
            return std::nullopt;
        return value >= std::uint64_t(std::max<qint64>(low, 0))
                   ? std::optional<qint64>(qint64(value))
                   : std::nullopt;
    }
    if (!it->is_number_integer())
        return std::nullopt;
    const auto value = it->get<std::int64_t>();
    return value >= low && value <= high ? std::optional<qint64>(value) : std::nullopt;
}

bool parsesAsUrl(const QString& text) {
    return text.size() <= kMaxUrl && QUrl(text, QUrl::StrictMode).isValid();
}

QString newVerifier() {
    QByteArray bytes(kVerifierBytes, Qt::Uninitialized);
    if (crypto::RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), kVerifierBytes) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString redirectUri(const QUrl& baseUrl, SocialProvider provider) {
    const QString path = QStringLiteral("/auth/social/") + socialProviderName(provider) +
                         QStringLiteral("/callback");
    return baseUrl.resolved(QUrl(path)).toString(QUrl::FullyEncoded);
}

using QueryItems = std::vector<std::pair<QString, QString>>;

// The query as sent, split on "&" and "=" and percent-decoded; a key without "=" has an empty
// value.
QueryItems queryItems(const QUrl& url) {
    QueryItems items;
    if (!url.hasQuery())
        return items;
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray& part : query.split('&')) {
        const auto mark = part.indexOf('=');
        const QByteArray key = mark < 0 ? part : part.left(mark);
        const QByteArray value = mark < 0 ? QByteArray() : part.mid(mark + 1);
        items.emplace_back(QUrl::fromPercentEncoding(key), QUrl::fromPercentEncoding(value));
    }
    return items;
}

bool hasExactlyOnce(const QueryItems& items, const QString& key, const QString& value) {
    int seen = 0;
    for (const auto& [name, text] : items) {
        if (name != key)
            continue;
        if (++seen > 1 || text != value)
            return false;
    }
    return seen == 1;
}

bool hasForbiddenKey(const QueryItems& items) {
    for (const auto& item : items) {
        for (const char* forbidden : kForbiddenQueryKeys) {
            if (item.first == QLatin1String(forbidden))
                return true;
        }
    }
    return false;
}

bool hasExplicitZone(const QString& text) {
    static const QRegularExpression zone(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
    return zone.match(text).hasMatch();
}

// Errors of a poll after which the attempt is still worth asking about later.
bool keepsAttempt(const ApiException& error) {
    const QString& code = error.code();
    return code == QLatin1String("social_challenge_busy") || error.status() == 429 ||
           code == QLatin1String("network_unavailable") || code == QLatin1String("network_timeout");
}

bool isPendingAnswer(const json& answer) {
    const auto it = answer.find("pending");
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Reads a list of {"provider": name, <flagKey>: bool} into a map. Unknown providers are
// skipped; a provider named twice or a flag of the wrong type refuses the whole answer.
SocialProviderMap providerFlags(const json& list, const char* flagKey, bool flagRequired) {
    if (!list.is_array())
        raise("invalid_response");
    SocialProviderMap flags;
    for (const json& entry : list) {
        if (!entry.is_object())
            raise("invalid_response");
        const auto name = stringMember(entry, "provider");
        if (!name)
            raise("invalid_response");
        const auto provider = socialProviderFromName(*name);
        if (!provider)
            continue;
        const auto flag = entry.find(flagKey);
        const bool flagPresent = flag != entry.end();
        if (flagPresent ? !flag->is_boolean() : flagRequired)
            raise("invalid_response");
        if (flags.count(*provider))
            raise("invalid_response");
        flags[*provider] = flagPresent && flag->get<bool>();
    }
    return flags;
}

}  // namespace

void checkSocialPendingAnswer(const json& answer) {
    const auto retry = answer.find("retry_after");
    if (answer.size() != 2 || retry == answer.end() ||
        !isIntegerEqual(*retry, kPendingRetrySeconds)) {
        raise("invalid_response");
    }
}

void checkSocialLinkAnswer(const json& answer, SocialProvider provider, bool linked) {
    const auto name = stringMember(answer, "provider");
    const auto flag = answer.find("linked");
    const bool valid = answer.size() == 2 && name == socialProviderName(provider) &&
                       flag != answer.end() && flag->is_boolean() && flag->get<bool>() == linked;
    if (!valid)
        raise("invalid_response");
}

SocialProviderMap readSocialProviders(const json& answer, const QString& platform) {
    const auto schema = answer.find("schema_version");
    const auto providers = answer.find("providers");
    if (schema == answer.end() || !isIntegerEqual(*schema, 1) ||
        stringMember(answer, "platform") != platform || providers == answer.end()) {
        raise("invalid_response");
    }
    return providerFlags(*providers, "browser_enabled", false);
}

SocialProviderMap readSocialLinks(const json& answer) {
    const auto list = answer.find("links");
    if (list == answer.end())
        raise("invalid_response");
    return providerFlags(*list, "linked", true);
}

// --- Providers -------------------------------------------------------------------------------

QString socialProviderName(SocialProvider provider) {
    return QString::fromLatin1(rowOf(provider).name);
}

QString socialProviderLabel(SocialProvider provider) {
    return QString::fromUtf8(rowOf(provider).label);
}

std::optional<SocialProvider> socialProviderFromName(const QString& name) {
    for (const auto& row : kProviderRows) {
        if (name == QLatin1String(row.name))
            return row.provider;
    }
    return std::nullopt;
}

QString socialAuthorizationHost(SocialProvider provider) {
    switch (provider) {
        case SocialProvider::google:
            return QString::fromUtf8(settings::kGoogleAuthHost);
        case SocialProvider::apple:
            return QString::fromUtf8(settings::kAppleAuthHost);
        case SocialProvider::wechat:
            return QString::fromUtf8(settings::kWeChatAuthHost);
        case SocialProvider::alipay:
            return QString::fromUtf8(settings::kAlipayAuthHost);
    }
    throw std::logic_error("unknown social provider");
}

json SocialAttempt::toJson() const {
    json object;
    object["provider"] = socialProviderName(provider).toStdString();
    object["linking"] = linking;
    object["state"] = state.toStdString();
    object["verifier"] = verifier.toStdString();
    object["nonce"] = nonce.toStdString();
    object["client_id"] = clientId.toStdString();
    object["url"] = url.toStdString();
    object["expires_at"] = expiresAt.toUTC().toString(Qt::ISODateWithMs).toStdString();
    object["account_id"] = accountId ? json(accountId->toStdString()) : json(nullptr);
    return object;
}

QString pkceChallenge(const QString& verifier) {
    const QByteArray digest =
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    return QString::fromLatin1(
        digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool isValidAuthorizationUrl(SocialProvider provider, const QUrl& baseUrl, const QString& text,
                             const QString& state, const QString& verifier, const QString& nonce,
                             const QString& clientId) {
    const ProviderRow& row = rowOf(provider);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || baseUrl.scheme() != QLatin1String("https") ||
        url.scheme() != QLatin1String("https")) {
        return false;
    }
    if (url.host(QUrl::FullyEncoded) != socialAuthorizationHost(provider) ||
        url.path(QUrl::FullyEncoded) != QLatin1String(row.path) || url.port(443) != 443 ||
        !url.userInfo().isEmpty()) {
        return false;
    }
    if (url.hasFragment() &&
        (provider != SocialProvider::wechat ||
         url.fragment(QUrl::FullyEncoded) != QLatin1String("wechat_redirect"))) {
        return false;
    }

    const QueryItems items = queryItems(url);
    if (hasForbiddenKey(items))
        return false;
    std::vector<std::pair<QString, QString>> required = {
        {QStringLiteral("state"), state},
        {QStringLiteral("redirect_uri"), redirectUri(baseUrl, provider)},
        {QString::fromLatin1(row.clientIdParameter), clientId},
    };
    if (provider == SocialProvider::google || provider == SocialProvider::apple) {
        required.emplace_back(QStringLiteral("nonce"), nonce);
        required.emplace_back(QStringLiteral("response_type"), QStringLiteral("code"));
    }
    if (provider == SocialProvider::google) {
        required.emplace_back(QStringLiteral("code_challenge"), pkceChallenge(verifier));
        required.emplace_back(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    }
    for (const auto& [key, value] : required) {
        if (!hasExactlyOnce(items, key, value))
            return false;
    }
    return true;
}

// --- Serialised storage writes ------------------------------------------------------------------

// Opens once the write it stands for has ended, successfully or not; the next write waits for it.
class SocialAuth::WriteGate {
public:
    void open() {
        open_ = true;
        // Resumed from the event loop, never inside the stack of the write that just ended.
        for (std::coroutine_handle<> waiter : std::exchange(waiters_, {})) {
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
        }
    }

    auto wait() {
        struct Awaiter {
            WriteGate* gate;
            bool await_ready() const noexcept { return gate->open_; }
            void await_suspend(std::coroutine_handle<> waiter) { gate->waiters_.push_back(waiter); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    bool open_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

QCoro::Task<void> SocialAuth::chainedWrite(Gate previous, Gate mine, AttemptWriter writer,
                                           std::optional<QString> text) {
    if (previous)
        co_await previous->wait();
    bool failed = false;
    try {
        co_await writer(std::move(text));
    } catch (...) {
        failed = true;
    }
    mine->open();
    if (failed)
        raise("secure_storage_unavailable");
}

QCoro::Task<void> SocialAuth::_store(std::optional<QString> text) {
    Gate previous = writes_;
    Gate mine = std::make_shared<WriteGate>();
    writes_ = mine;
    ++writesQueued_;
    co_await chainedWrite(std::move(previous), std::move(mine), write_, std::move(text));
}

QCoro::Task<void> SocialAuth::deleteStoredQuietly() {
    try {
        co_await _store(std::nullopt);
    } catch (const ApiException&) {
        // A stale stored attempt is refused by the next restore.
    }
}

// --- SocialAuth -------------------------------------------------------------------------------

SocialAuth::SocialAuth(GatewayApi* api, UrlOpenerFunction openUrl, QString platform,
                       AttemptReader read, AttemptWriter write, Clock clock, QObject* parent)
    : QObject(parent),
      api_(api),
      openUrl_(std::move(openUrl)),
      platform_(std::move(platform)),
      read_(std::move(read)),
      write_(std::move(write)),
      clock_(std::move(clock)) {
    stopwatch_.start();
}

SocialAuth::~SocialAuth() = default;

std::chrono::milliseconds SocialAuth::_elapsed() const {
    if (clock_.elapsed)
        return clock_.elapsed();
    if (!stopwatch_.isValid())
        return frozenElapsed_;
    return std::chrono::milliseconds(stopwatch_.elapsed());
}

QDateTime SocialAuth::_utcNow() const {
    return clock_.utcNow ? clock_.utcNow().toUTC() : QDateTime::currentDateTimeUtc();
}

void SocialAuth::notify() {
    if (!disposed_)
        Q_EMIT changed();
}

void SocialAuth::requireAlive() const {
    if (disposed_ || !api_)
        raise("session_changed");
}

bool SocialAuth::isSignedIn() const {
    return api_ && api_->session() != nullptr;
}

QUrl SocialAuth::baseUrl() const {
    return api_ ? api_->baseUrl() : QUrl();
}

QCoro::Task<json> SocialAuth::send(bool withToken, QString method, QString path,
                                   std::optional<json> body) {
    requireAlive();
    if (withToken) {
        co_return co_await api_->authorized(std::move(method), std::move(path), std::move(body));
    }
    co_return co_await api_->socialPublic(std::move(method), std::move(path), std::move(body));
}

QCoro::Task<void> SocialAuth::openBrowser(QString url) {
    const UrlOpenerFunction opener = openUrl_;
    bool opened = true;
    try {
        co_await opener(QUrl(url, QUrl::StrictMode));
    } catch (...) {
        opened = false;
    }
    if (!opened)
        raise("browser_unavailable");
}

QCoro::Task<SocialProviderMap> SocialAuth::available() {
    requireAlive();
    static const QStringList platforms = {QStringLiteral("android"), QStringLiteral("ios"),
                                          QStringLiteral("macos"), QStringLiteral("windows")};
    if (!platforms.contains(platform_))
        co_return SocialProviderMap();

    json answer;
    try {
        answer = co_await api_->socialPublic(
            QStringLiteral("GET"), QStringLiteral("social/providers?platform=") + platform_);
    } catch (const ApiException& error) {
        if (error.status() == 404)
            co_return SocialProviderMap();
        throw;
    }
    co_return readSocialProviders(answer, platform_);
}

QCoro::Task<SocialProviderMap> SocialAuth::links() {
    requireAlive();
    const json answer =
        co_await api_->authorized(QStringLiteral("GET"), QStringLiteral("social/links"));
    co_return readSocialLinks(answer);
}

SocialAttempt SocialAuth::attemptFromChallenge(const json& answer, SocialProvider provider,
                                               bool linking,
                                               const std::optional<QString>& accountId,
                                               const QString& verifier, QDateTime startedAt,
                                               std::chrono::milliseconds startedElapsed,
                                               quint64 generation) const {
    const auto state = stringMember(answer, "state");
    const auto nonce = stringMember(answer, "nonce");
    const auto clientId = stringMember(answer, "client_id");
    const auto url = stringMember(answer, "authorization_url");
    const auto expiresIn = integerMember(answer, "expires_in", 1, kMaxLifetimeSeconds);
    const bool valid =
        state && isValidState(*state) && nonce && isToken43(*nonce) && clientId &&
        isValidClientId(*clientId) && url && parsesAsUrl(*url) && expiresIn &&
        isValidAuthorizationUrl(provider, baseUrl(), *url, *state, verifier, *nonce, *clientId);
    if (!valid)
        raise("invalid_response");

    SocialAttempt attempt;
    attempt.provider = provider;
    attempt.linking = linking;
    attempt.state = *state;
    attempt.verifier = verifier;
    attempt.nonce = *nonce;
    attempt.clientId = *clientId;
    attempt.url = *url;
    attempt.expiresAt = startedAt.addSecs(*expiresIn);
    if (linking)
        attempt.accountId = accountId;
    attempt.generation = generation;
    attempt.deadline = startedElapsed + std::chrono::seconds(*expiresIn);
    return attempt;
}

QCoro::Task<void> SocialAuth::start(SocialProvider provider, std::optional<QString> accountId,
                                    QString password) {
    requireAlive();
    if (attempt_)
        raise("social_auth_busy");
    const bool linking = isSignedIn();
    if (linking && (!accountId || accountId->isEmpty() || password.isEmpty())) {
        raise("invalid_credentials");
    }

    const quint64 counter = ++counter_;
    const QDateTime startedAt = _utcNow();
    const std::chrono::milliseconds startedElapsed = _elapsed();
    const quint64 generation = linking ? api_->generation() : api_->beginSocialLogin();
    const QString verifier = newVerifier();

    json body;
    body["provider"] = socialProviderName(provider).toStdString();
    body["platform"] = platform_.toStdString();
    body["purpose"] = linking ? "link" : "login";
    body["mode"] = "browser";
    body["code_challenge"] = pkceChallenge(verifier).toStdString();
    if (linking)
        body["password"] = password.toStdString();

    QPointer<SocialAuth> self(this);
    const json answer = co_await send(linking, QStringLiteral("POST"),
                                      QStringLiteral("social/challenge"), std::move(body));
    const auto superseded = [&] {
        return !self || counter_ != counter || !api_ || api_->generation() != generation;
    };
    if (superseded())
        raise("session_changed");

    const SocialAttempt next = attemptFromChallenge(answer, provider, linking, accountId, verifier,
                                                    startedAt, startedElapsed, generation);
    const quint64 ownWrite = writesQueued_ + 1;
    co_await _store(QString::fromStdString(next.toJson().dump()));
    if (!self)
        raise("session_changed");
    if (superseded()) {
        // Nobody queued a write after ours: the stored attempt would outlive the change.
        if (writesQueued_ == ownWrite)
            co_await deleteStoredQuietly();
        raise("session_changed");
    }
    attempt_ = next;

    if (_elapsed() >= next.deadline) {
        try {
            co_await cancel();
        } catch (const std::exception&) {
            // The expiry is what the user needs to hear about.
        }
        raise("social_challenge_expired");
    }
    notify();
    co_await openBrowser(next.url);
}

QCoro::Task<void> SocialAuth::endAttemptAfterFailure(quint64 counter) {
    if (counter_ != counter)
        co_return;
    attempt_.reset();
    QPointer<SocialAuth> self(this);
    co_await deleteStoredQuietly();
    if (self)
        notify();
}

QCoro::Task<bool> SocialAuth::poll(std::optional<QString> accountId) {
    requireAlive();
    if (!attempt_ || polling_)
        co_return false;
    const SocialAttempt current = *attempt_;
    QPointer<SocialAuth> self(this);

    const bool belongs = current.generation == api_->generation() &&
                         current.linking == isSignedIn() &&
                         (!current.linking || current.accountId == accountId);
    const bool expired = _elapsed() >= current.deadline;
    if (!belongs || expired) {
        try {
            co_await cancel();
        } catch (const std::exception&) {
            // The reason the attempt ended is what the user needs to hear about.
        }
        raise(belongs ? "social_challenge_expired" : "session_changed");
    }

    polling_ = true;
    const quint64 counter = counter_;
    std::exception_ptr failure;
    bool pending = false;
    try {
        json body;
        body["state"] = current.state.toStdString();
        body["code_verifier"] = current.verifier.toStdString();
        const json answer = co_await send(current.linking, QStringLiteral("POST"),
                                          QStringLiteral("social/complete"), std::move(body));
        if (!self || counter_ != counter || !api_ || api_->generation() != current.generation) {
            raise("session_changed");
        }
        if (isPendingAnswer(answer)) {
            checkSocialPendingAnswer(answer);
            pending = true;
        } else if (current.linking) {
            checkSocialLinkAnswer(answer, current.provider, true);
        } else {
            co_await api_->acceptSocialLogin(answer, current.generation);
            // A cancel while the tokens were being saved has already dealt with this attempt.
            if (!self || counter_ != counter)
                raise("session_changed");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure)
            std::rethrow_exception(failure);
        raise("session_changed");
    }

    if (failure) {
        bool ends = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException& error) {
            ends = !keepsAttempt(error);
        } catch (...) {
        }
        if (ends)
            co_await endAttemptAfterFailure(counter);
        if (self)
            polling_ = false;
        std::rethrow_exception(failure);
    }
    polling_ = false;
    if (pending)
        co_return false;

    attempt_.reset();
    // The sign-in or link is done; a stored copy that outlives it is refused by the next
    // restore, so a failed delete must not turn the success into an error.
    co_await deleteStoredQuietly();
    if (self)
        notify();
    co_return true;
}

QCoro::Task<void> SocialAuth::reopen() {
    requireAlive();
    if (!attempt_)
        co_return;
    if (_elapsed() >= attempt_->deadline)
        raise("social_challenge_expired");
    co_await openBrowser(attempt_->url);
}

QCoro::Task<void> SocialAuth::cancel() {
    const std::optional<SocialAttempt> previous = attempt_;
    ++counter_;
    attempt_.reset();
    QPointer<SocialAuth> self(this);
    QPointer<GatewayApi> api = api_;

    std::exception_ptr failure;
    try {
        co_await _store(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (previous && !previous->linking && api) {
        try {
            co_await api->cancelSocialLogin(previous->generation);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (self)
        notify();
    if (failure)
        std::rethrow_exception(failure);
}

std::optional<SocialAttempt> SocialAuth::attemptFromStored(
    const QString& text, const std::optional<QString>& accountId) const {
    const json object = json::parse(text.toStdString(), nullptr, false);
    if (!object.is_object() || object.size() != std::size(kStoredKeys))
        return std::nullopt;
    for (const char* key : kStoredKeys) {
        if (!object.contains(key))
            return std::nullopt;
    }
    const auto providerName = stringMember(object, "provider");
    const auto provider = providerName ? socialProviderFromName(*providerName) : std::nullopt;
    const json& linkingValue = object["linking"];
    const auto state = stringMember(object, "state");
    const auto verifier = stringMember(object, "verifier");
    const auto nonce = stringMember(object, "nonce");
    const auto clientId = stringMember(object, "client_id");
    const auto url = stringMember(object, "url");
    const auto expiresText = stringMember(object, "expires_at");
    const json& storedAccount = object["account_id"];
    if (!provider || !linkingValue.is_boolean() || !state || !verifier || !nonce || !clientId ||
        !url || !expiresText || !(storedAccount.is_string() || storedAccount.is_null())) {
        return std::nullopt;
    }

    const bool linking = linkingValue.get<bool>();
    if (linking != isSignedIn())
        return std::nullopt;
    if (linking) {
        if (!accountId || !storedAccount.is_string() ||
            fromUtf8(storedAccount.get<std::string>()) != *accountId) {
            return std::nullopt;
        }
    } else if (!storedAccount.is_null()) {
        return std::nullopt;
    }

    if (expiresText->size() > kMaxStoredTime || !hasExplicitZone(*expiresText))
        return std::nullopt;
    const QDateTime expiresAt = QDateTime::fromString(*expiresText, Qt::ISODateWithMs);
    if (!expiresAt.isValid())
        return std::nullopt;
    const qint64 remainingMs = _utcNow().msecsTo(expiresAt);
    if (remainingMs <= 0 || remainingMs > kMaxLifetimeSeconds * 1000)
        return std::nullopt;

    if (!isValidState(*state) || !isToken43(*verifier) || !isToken43(*nonce) ||
        !isValidClientId(*clientId) || !parsesAsUrl(*url) ||
        !isValidAuthorizationUrl(*provider, baseUrl(), *url, *state, *verifier, *nonce,
                                 *clientId)) {
        return std::nullopt;
    }

    SocialAttempt attempt;
    attempt.provider = *provider;
    attempt.linking = linking;
    attempt.state = *state;
    attempt.verifier = *verifier;
    attempt.nonce = *nonce;
    attempt.clientId = *clientId;
    attempt.url = *url;
    attempt.expiresAt = expiresAt.toUTC();
    if (linking)
        attempt.accountId = accountId;
    attempt.deadline = _elapsed() + std::chrono::milliseconds(remainingMs);
    return attempt;
}

QCoro::Task<void> SocialAuth::restore(std::optional<QString> accountId) {
    requireAlive();
    if (attempt_)
        co_return;
    const quint64 counter = ++counter_;
    const quint64 generation = api_->generation();
    QPointer<SocialAuth> self(this);

    const AttemptReader reader = read_;
    std::optional<QString> text;
    bool readFailed = false;
    try {
        text = co_await reader();
    } catch (...) {
        readFailed = true;
    }
    if (readFailed)
        raise("secure_storage_unavailable");
    if (!self || !text || counter_ != counter || !api_ || api_->generation() != generation) {
        co_return;
    }

    std::optional<SocialAttempt> restored = attemptFromStored(*text, accountId);
    if (restored) {
        try {
            restored->generation =
                restored->linking ? api_->generation() : api_->beginSocialLogin();
        } catch (const ApiException&) {
            restored.reset();
        }
    }
    if (!restored) {
        co_await _store(std::nullopt);
        co_return;
    }
    attempt_ = std::move(restored);
    notify();
}

QCoro::Task<void> SocialAuth::unlink(SocialProvider provider, QString password) {
    requireAlive();
    json body;
    body["provider"] = socialProviderName(provider).toStdString();
    body["password"] = password.toStdString();
    const json answer = co_await api_->authorized(QStringLiteral("POST"),
                                                  QStringLiteral("social/unlink"), std::move(body));
    checkSocialLinkAnswer(answer, provider, false);
}

void SocialAuth::dispose() {
    if (disposed_)
        return;
    frozenElapsed_ = _elapsed();
    disposed_ = true;
    ++counter_;
    stopwatch_.invalidate();
}

// --- Messages -----------------------------------------------------------------------------------

QString socialAuthMessageForCode(const QString& code) {
    struct Row {
        std::initializer_list<const char*> codes;
        const char* text;
    };
    static const Row rows[] = {
        {{"social_auth_cancelled"}, "인증이 취소되었습니다. 필요하면 다시 시작해 주세요."},
        {{"social_account_not_linked"},
         "기존 KIVO 계정으로 로그인한 뒤 연결한 로그인 계정에서 먼저 연결해 주세요."},
        {{"social_identity_conflict"}, "이 계정은 다른 KIVO 계정에 연결되어 있습니다."},
        {{"social_challenge_expired"}, "인증 시간이 지났습니다. 다시 시작해 주세요."},
        {{"session_changed", "unauthorized"}, "로그인 상태가 바뀌었습니다. 다시 시작해 주세요."},
        {{"invalid_credentials"}, "현재 KIVO 비밀번호를 확인해 주세요."},
        {{"browser_unavailable"},
         "브라우저를 열지 못했습니다. 브라우저를 확인하고 다시 시도해 주세요."},
        {{"secure_storage_unavailable"}, "인증 요청을 안전하게 저장하지 못했습니다."},
        {{"social_challenge_busy", "social_auth_busy", "rate_limited"},
         "인증 요청을 처리 중입니다. 잠시 후 다시 확인해 주세요."},
        {{"network_unavailable", "network_timeout"},
         "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
    };
    for (const Row& row : rows) {
        for (const char* known : row.codes) {
            if (code == QLatin1String(known))
                return QString::fromUtf8(row.text);
        }
    }
    return QStringLiteral("계정 인증을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.");
}

QString socialAuthMessage(const std::exception_ptr& error) {
    QString code;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ApiException& apiError) {
        code = apiError.code();
    } catch (...) {
    }
    return socialAuthMessageForCode(code);
}

}  // namespace kivo
