#include "client/gateway_api.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/lazy_crypto.h"

#include <QCoro/QCoroSignal>
#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include "client/client_config.h"
#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

using json = nlohmann::ordered_json;

namespace {

constexpr qsizetype kResponseCap = 131072;
constexpr qsizetype kBoardPostCap = 1048576;
const char kApiPrefix[] = "/api/v1/users/";

struct CategoryRow {
    const char* path;
    const char* category;
};

constexpr CategoryRow kCategories[] = {
    {"account-deletion/challenge", "account_deletion"},
    {"account-deletion/request", "account_deletion"},
    {"account-deletion/status", "account_deletion"},
    {"client-config", "configuration"},
    {"client-devices", "device_registration"},
    {"client-devices/register", "device_registration"},
    {"client-leases/reserve", "lease_reservation"},
    {"client-leases", "lease_status"},
    {"client-leases/revoke", "lease_release"},
    {"client-leases/renew", "lease_renewal"},
    {"vpn-password/current", "ike_credentials"},
    {"login", "authentication"},
    {"token/refresh", "authentication"},
    {"logout", "authentication"},
    {"social/providers", "social_authentication"},
    {"social/challenge", "social_authentication"},
    {"social/complete", "social_authentication"},
    {"social/links", "social_authentication"},
    {"social/unlink", "social_authentication"},
};

// Whole-string matches only: PCRE's "$" would also accept a trailing newline.
QRegularExpression wholeMatch(const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

const QRegularExpression& boardRoutePattern() {
    static const QRegularExpression pattern = wholeMatch(QStringLiteral(
        "boards/(faq|notice|qna)(/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]"
        "{3}-[0-9a-f]{12})?"));
    return pattern;
}

QString pathBeforeQuery(const QString& path) {
    const auto mark = path.indexOf(QLatin1Char('?'));
    return mark < 0 ? path : path.left(mark);
}

qsizetype responseCap(const QString& path) {
    const QString bare = pathBeforeQuery(path);
    const bool boardPost = isBoardRoute(bare) && bare.count(QLatin1Char('/')) == 2;
    return boardPost ? kBoardPostCap : kResponseCap;
}

[[noreturn]] void raise(const char* code, std::optional<int> status = std::nullopt) {
    throw ApiException(QString::fromLatin1(code), status);
}

bool isHttpsOrigin(const QUrl& url) {
    const QString path = url.path(QUrl::FullyEncoded);
    return url.isValid() && url.scheme() == QLatin1String("https") &&
           !url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) && !url.hasQuery() &&
           !url.hasFragment() && (path.isEmpty() || path == QLatin1String("/")) &&
           !url.host().isEmpty();
}

void freeBio(BIO* bio) {
    crypto::BIO_free(bio);
}

// The certificates of PEM text, written out again as PEM (anything else in the text is left
// behind); `source` names the text in the error when it holds none.
QByteArray certificatesOf(const QByteArray& text, const QString& source) {
    using Bio = std::unique_ptr<BIO, decltype(&freeBio)>;
    Bio in(crypto::BIO_new_mem_buf(text.constData(), static_cast<int>(text.size())), &freeBio);
    Bio out(crypto::BIO_new(crypto::BIO_s_mem()), &freeBio);
    if (!in || !out)
        throw std::bad_alloc();
    int count = 0;
    while (X509* certificate = crypto::PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        const bool written = crypto::PEM_write_bio_X509(out.get(), certificate) == 1;
        crypto::X509_free(certificate);
        if (!written)
            throw std::bad_alloc();
        ++count;
    }
    // The read that ended the loop left its "no more certificates" error behind.
    crypto::ERR_clear_error();
    if (count == 0) {
        throw ArgumentException(QStringLiteral("The %1 holds no certificate").arg(source));
    }
    char* data = nullptr;
    const long size = crypto::BIO_ctrl(out.get(), BIO_CTRL_INFO, 0, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray certificatesFromFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ArgumentException(QStringLiteral("The extra CA file cannot be read"));
    }
    return certificatesOf(file.readAll(), QStringLiteral("extra CA file"));
}

// Strict decoding of a response body: UTF-8 JSON text holding one object, no byte order mark.
std::optional<json> decodeObject(const QByteArray& body) {
    if (body.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    try {
        json value = json::parse(body.constBegin(), body.constEnd());
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

QString errorCode(const json& object) {
    static const QRegularExpression code = wholeMatch(QStringLiteral("[a-z_]{1,64}"));
    const auto it = object.find("error");
    if (it != object.end() && it->is_string()) {
        const QString text = QString::fromStdString(it->get<std::string>());
        if (code.match(text).hasMatch())
            return text;
    }
    return QStringLiteral("request_failed");
}

bool equalsNumber(const json& object, const char* key, double number) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() && it->get<double>() == number;
}

bool isTrue(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<QString> stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// An ISO 8601 date and time that names its zone ("Z" or "+hh:mm").
std::optional<QDateTime> zonedDateTime(const QString& text) {
    static const QRegularExpression zone(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
    if (text.size() > 64 || !zone.match(text).hasMatch())
        return std::nullopt;
    QString normalized = text;
    if (normalized.size() > 10 &&
        (normalized[10] == QLatin1Char(' ') || normalized[10] == QLatin1Char('t'))) {
        normalized[10] = QLatin1Char('T');
    }
    const QDateTime parsed = QDateTime::fromString(normalized, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toUTC();
}

// The recovery offer of a login answered 409 "account_deletion_pending"; none when any of its
// members breaks a rule.
std::optional<AccountRecoveryRequired> recoveryOffer(const json& object) {
    static const QRegularExpression tokenPattern = wholeMatch(QStringLiteral("[A-Za-z0-9_:.\\-]+"));
    const auto token = stringMember(object, "recovery_token");
    const auto deadlineText = stringMember(object, "cancel_before");
    if (!token || token->size() < 40 || token->size() > 2048 ||
        !tokenPattern.match(*token).hasMatch()) {
        return std::nullopt;
    }
    if (!equalsNumber(object, "expires_in", 300) || !deadlineText)
        return std::nullopt;
    const auto deadline = zonedDateTime(*deadlineText);
    if (!deadline)
        return std::nullopt;
    return AccountRecoveryRequired(*token, *deadline);
}

json member(const char* key, const QString& value) {
    json object = json::object();
    object[key] = value.toStdString();
    return object;
}

QString platformName(const QString& platform) {
    static const QStringList known = {QStringLiteral("android"), QStringLiteral("ios"),
                                      QStringLiteral("macos"), QStringLiteral("windows")};
    return known.contains(platform) ? platform : QStringLiteral("unknown");
}

}  // namespace

QString requestCategory(const QString& path) {
    const QString bare = pathBeforeQuery(path);
    for (const auto& row : kCategories) {
        if (bare == QLatin1String(row.path))
            return QString::fromLatin1(row.category);
    }
    return QStringLiteral("api_request");
}

bool isBoardRoute(const QString& pathWithoutQuery) {
    return boardRoutePattern().match(pathWithoutQuery).hasMatch();
}

TokenSession TokenSession::fromJson(const json& object) {
    TokenSession session{QString::fromStdString(object.at("access_token").get<std::string>()),
                         QString::fromStdString(object.at("refresh_token").get<std::string>())};
    if (session.accessToken.isEmpty() || session.refreshToken.isEmpty()) {
        throw FormatException(QStringLiteral("Invalid session"));
    }
    return session;
}

json TokenSession::toJson() const {
    json object = json::object();
    object["access_token"] = accessToken.toStdString();
    object["refresh_token"] = refreshToken.toStdString();
    return object;
}

namespace detail {

// A result that several coroutines may wait for: the single refresh, the single logout, one
// link of the session write chain.
class SharedOutcome : public QObject {
    Q_OBJECT

public:
    bool isSettled() const { return settled_; }
    void settle(std::exception_ptr error) {
        settled_ = true;
        error_ = std::move(error);
        emit done();
    }
    QCoro::Task<void> wait(std::shared_ptr<SharedOutcome> self) {
        if (!self->settled_)
            co_await qCoro(self.get(), &SharedOutcome::done);
        if (self->error_)
            std::rethrow_exception(self->error_);
    }

signals:
    void done();

private:
    bool settled_ = false;
    std::exception_ptr error_;
};

// One request on the wire: keeps its time limits and settles once with what happened. The
// body is read chunk by chunk under its cap by the exchange.
class PendingReply : public QObject {
    Q_OBJECT

public:
    enum class Result { pending, response, timedOut, unavailable, tooLarge };

    PendingReply(HttpsClient& client, const HttpsRequest& request,
                 const GatewayApi::Options& options, QObject* parent)
        : QObject(parent), responseTimeout_(options.responseTimeout) {
        exchange_ = client.start(request, this);
        arm(openTimer_, options.openTimeout, Result::timedOut);
        connect(exchange_, &HttpsExchange::sending, this, &PendingReply::enterResponsePhase);
        connect(exchange_, &HttpsExchange::headReceived, this, &PendingReply::enterResponsePhase);
        connect(exchange_, &HttpsExchange::finished, this, &PendingReply::onFinished);
    }

    Result result() const { return result_; }
    int status() const { return status_; }
    const QByteArray& body() const { return body_; }

    // The transport this request runs on was closed.
    void cutOff() { finish(Result::unavailable); }

    // Suspends the request's coroutine until the reply settles. It resumes from the event loop,
    // never inside the exchange's own signal; when the client goes away first it ends on
    // WindowClosedException instead (a frame that is never resumed is never freed).
    class Settled {
    public:
        explicit Settled(PendingReply* reply) : reply_(reply) {}
        bool await_ready() const noexcept { return reply_->result_ != Result::pending; }
        void await_suspend(std::coroutine_handle<> handle) {
            handle_ = handle;
            reply_->waiter_ = this;
        }
        void await_resume() const {
            if (abandoned_)
                throw WindowClosedException("the service client was closed");
        }

    private:
        friend class PendingReply;
        PendingReply* reply_;
        std::coroutine_handle<> handle_;
        bool abandoned_ = false;
    };

    // The client is going away: the waiting coroutine ends now, before this reply is deleted.
    void abandon() {
        if (Settled* waiter = std::exchange(waiter_, nullptr)) {
            waiter->abandoned_ = true;
            waiter->handle_.resume();
        }
    }

private:
    void arm(QTimer& timer, std::chrono::milliseconds limit, Result onExpiry) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this, onExpiry] { finish(onExpiry); });
        timer.start(limit);
    }

    // The connection is open: from here the second limit covers sending and reading.
    void enterResponsePhase() {
        if (responsePhase_ || result_ != Result::pending)
            return;
        responsePhase_ = true;
        openTimer_.stop();
        arm(responseTimer_, responseTimeout_, Result::timedOut);
    }

    void onFinished() {
        switch (exchange_->state()) {
            case HttpsExchange::State::answered:
                status_ = exchange_->status();
                body_ = exchange_->takeBody();
                return finish(Result::response);
            case HttpsExchange::State::tooLarge:
                return finish(Result::tooLarge);
            default:
                return finish(Result::unavailable);
        }
    }

    void finish(Result result) {
        if (result_ != Result::pending)
            return;
        result_ = result;
        openTimer_.stop();
        responseTimer_.stop();
        // Whatever is still under way is ended with its connection; it is never sent again.
        exchange_->cancel();
        if (waiter_ != nullptr)
            QMetaObject::invokeMethod(this, &PendingReply::resumeWaiter, Qt::QueuedConnection);
    }

    void resumeWaiter() {
        if (Settled* waiter = std::exchange(waiter_, nullptr))
            waiter->handle_.resume();
    }

    HttpsExchange* exchange_ = nullptr;
    std::chrono::milliseconds responseTimeout_;
    QTimer openTimer_;
    QTimer responseTimer_;
    bool responsePhase_ = false;
    Result result_ = Result::pending;
    int status_ = 0;
    QByteArray body_;
    Settled* waiter_ = nullptr;
};

namespace {

QCoro::Task<void> waitFor(std::shared_ptr<SharedOutcome> outcome) {
    return outcome->wait(outcome);
}

// Runs `task` to its end and settles `outcome` with how it ended.
QCoro::Task<void> settleWhenDone(QCoro::Task<void> task, std::shared_ptr<SharedOutcome> outcome) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    outcome->settle(error);
}

// One link of the session write chain: waits for the previous write, whatever its outcome.
QCoro::Task<void> writeAfter(std::shared_ptr<SharedOutcome> previous,
                             GatewayApi::SessionWriter writer, std::optional<QString> text) {
    if (previous) {
        try {
            co_await waitFor(previous);
        } catch (...) {
            // A failed earlier write does not hold up this one.
        }
    }
    co_await writer(std::move(text));
}

}  // namespace
}  // namespace detail

using detail::PendingReply;

GatewayApi::GatewayApi(const QUrl& baseUrl, SessionReader readSession, SessionWriter writeSession,
                       Options options)
    : _baseUri(baseUrl.adjusted(QUrl::RemovePath)),
      _readSession(std::move(readSession)),
      _writeSession(std::move(writeSession)),
      options_(std::move(options)) {
    if (!isHttpsOrigin(baseUrl)) {
        throw ArgumentException(QStringLiteral("An HTTPS API origin is required"));
    }
    trust_ = HttpsTrust::systemAnd(
        options_.extraCaPem.isEmpty()
            ? QByteArray()
            : certificatesOf(options_.extraCaPem, QStringLiteral("extra CA text")));
    if (!options_.extraCaFile.isEmpty())
        trust_.extraPem += certificatesFromFile(options_.extraCaFile);
}

GatewayApi::~GatewayApi() {
    // Requests still waiting end on WindowClosedException, then their replies go.
    const auto pending = inFlight_;
    inFlight_.clear();
    for (PendingReply* reply : pending)
        reply->abandon();
    qDeleteAll(pending);
}

// --- Transport ---------------------------------------------------------------------------

void GatewayApi::retireTransport() {
    const auto pending = inFlight_;
    for (PendingReply* reply : pending)
        reply->cutOff();
    if (_client)
        _client->deleteLater();
    _client = nullptr;
}

void GatewayApi::resetTransport() {
    if (_closed)
        return;
    // The fresh client is made by the next request.
    retireTransport();
}

void GatewayApi::close() {
    _closed = true;
    retireTransport();
}

QCoro::Task<json> GatewayApi::_request(QString method, QString path,
                                       std::optional<QString> accessToken,
                                       std::optional<json> body) {
    const QString category = requestCategory(path);
    try {
        co_return co_await _exchange(std::move(method), std::move(path), std::move(accessToken),
                                     std::move(body));
    } catch (const AccountRecoveryRequired&) {
        throw;
    } catch (const ApiException& error) {
        throw error.withCategory(category);
    }
}

HttpsRequest GatewayApi::buildRequest(const QString& method, const QString& path,
                                      const std::optional<QString>& accessToken,
                                      const std::optional<json>& body) const {
    const QUrl reference(QLatin1String(kApiPrefix) + path, QUrl::StrictMode);
    if (!reference.isValid())
        throw ArgumentException(QStringLiteral("Invalid request path"));
    HttpsRequest request;
    request.method = method.toLatin1();
    request.url = _baseUri.resolved(reference);
    request.connectTimeout = options_.connectTimeout;
    request.maxBody = responseCap(path);
    request.headers.emplaceBack("user-agent", "KIVO/1.0");
    request.headers.emplaceBack("accept", "application/json");
    if (accessToken)
        request.headers.emplaceBack("authorization", "Bearer " + accessToken->toUtf8());
    if (body) {
        request.headers.emplaceBack("content-type", "application/json; charset=utf-8");
        request.body = QByteArray::fromStdString(body->dump());
    }
    return request;
}

QCoro::Task<json> GatewayApi::_exchange(QString method, QString path,
                                        std::optional<QString> accessToken,
                                        std::optional<json> body) {
    if (method != QLatin1String("GET") && method != QLatin1String("POST")) {
        throw ArgumentException(QStringLiteral("Unsupported request method"));
    }
    const HttpsRequest request = buildRequest(method, path, accessToken, body);
    if (_closed)
        raise("network_unavailable");
    if (!_client)
        _client = new HttpsClient(trust_, this);

    QPointer<PendingReply> pending = new PendingReply(*_client, request, options_, this);
    inFlight_.insert(pending.data());
    co_await PendingReply::Settled(pending.data());
    if (!pending)
        raise("network_unavailable");
    inFlight_.remove(pending.data());
    const PendingReply::Result result = pending->result();
    const int status = pending->status();
    const QByteArray received = pending->body();
    delete pending.data();

    switch (result) {
        case PendingReply::Result::timedOut:
            raise("network_timeout");
        case PendingReply::Result::unavailable:
        case PendingReply::Result::pending:
            raise("network_unavailable");
        case PendingReply::Result::tooLarge:
            raise("invalid_response");
        case PendingReply::Result::response:
            break;
    }
    if (status >= 300 && status <= 399)
        raise("redirect_refused");
    co_return readAnswerBody(path, status, received);
}

json readAnswerBody(const QString& path, int status, const QByteArray& received) {
    const auto object = decodeObject(received);
    if (!object)
        raise("invalid_response", status);
    if (status >= 200 && status <= 299)
        return *object;

    const QString code = errorCode(*object);
    if (path == QLatin1String("login") && status == 409 &&
        code == QLatin1String("account_deletion_pending")) {
        auto offer = recoveryOffer(*object);
        if (!offer)
            raise("invalid_response", status);
        throw *offer;
    }
    throw ApiException(code, status);
}

// --- Token session -----------------------------------------------------------------------

void GatewayApi::_requireLogoutComplete() const {
    if (logoutPending())
        raise("logout_incomplete");
}

void GatewayApi::setSession(SessionPtr session) {
    if (session_ == session)
        return;
    session_ = std::move(session);
    emit sessionChanged();
}

void GatewayApi::raiseGeneration() {
    ++generation_;
    emit generationChanged(generation_);
}

QCoro::Task<void> GatewayApi::_save(SessionPtr session) {
    setSession(session);
    std::optional<QString> text;
    if (session)
        text = QString::fromStdString(session->toJson().dump());
    auto write = std::make_shared<detail::SharedOutcome>();
    auto previous = std::exchange(_sessionWrites, write);
    // Started here and left running; the chain is what later writes wait for.
    detail::settleWhenDone(detail::writeAfter(std::move(previous), _writeSession, std::move(text)),
                           write);
    QPointer<GatewayApi> self(this);
    bool failed = false;
    try {
        co_await detail::waitFor(write);
    } catch (...) {
        failed = true;
    }
    if (!self)
        raise("session_changed");
    if (!failed)
        co_return;
    if (session_ == session)
        setSession(nullptr);
    raise("secure_storage_unavailable");
}

QCoro::Task<void> GatewayApi::restore() {
    _requireLogoutComplete();
    const quint64 generation = generation_;
    QPointer<GatewayApi> self(this);
    const std::optional<QString> text = co_await _readSession();
    if (!self || generation_ != generation || logoutPending())
        raise("session_changed");
    if (!text)
        co_return;
    SessionPtr stored;
    try {
        const json object = json::parse(text->toStdString());
        stored = std::make_shared<const TokenSession>(TokenSession::fromJson(object));
    } catch (const std::exception&) {
        stored = nullptr;
    }
    if (stored) {
        setSession(stored);
    } else {
        // A damaged stored session is deleted and the user starts signed out.
        co_await _save(nullptr);
    }
}

QCoro::Task<json> GatewayApi::authorized(QString method, QString path, std::optional<json> body) {
    if (!session_)
        raise("unauthorized", 401);
    const quint64 generation = generation_;
    const SessionPtr used = session_;
    std::optional<ApiException> expired;
    try {
        json object = co_await _request(method, path, used->accessToken, body);
        if (generation_ != generation)
            raise("session_changed");
        co_return object;
    } catch (const ApiException& error) {
        const bool lapsed =
            error.status() == 401 && error.code() != QLatin1String("invalid_credentials");
        if (!lapsed || generation_ != generation)
            throw;
        expired = error;
    }

    SharedOutcome refresh = _refreshing;
    if (!refresh) {
        refresh = std::make_shared<detail::SharedOutcome>();
        _refreshing = refresh;
        runRefresh(used, refresh);
    }
    QPointer<GatewayApi> self(this);
    std::exception_ptr failure;
    try {
        co_await detail::waitFor(refresh);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        raise("session_changed");
    if (_refreshing == refresh)
        _refreshing.reset();
    if (failure)
        std::rethrow_exception(failure);

    if (generation_ != generation || !session_)
        raise("unauthorized", 401);
    json object = co_await _request(method, path, session_->accessToken, body);
    if (generation_ != generation)
        raise("session_changed");
    co_return object;
}

QCoro::Task<void> GatewayApi::runRefresh(SessionPtr old, SharedOutcome outcome) {
    QPointer<GatewayApi> self(this);
    std::exception_ptr error;
    try {
        co_await _refresh(std::move(old));
    } catch (...) {
        error = std::current_exception();
    }
    if (self && _refreshing == outcome)
        _refreshing.reset();
    outcome->settle(error);
}

QCoro::Task<void> GatewayApi::_refresh(SessionPtr old) {
    if (old != session_)
        co_return;
    const quint64 generation = generation_;
    const json body = member("refresh_token", old->refreshToken);
    std::optional<json> answer;
    std::optional<ApiException> rejected;
    try {
        answer = co_await _request(QStringLiteral("POST"), QStringLiteral("token/refresh"),
                                   std::nullopt, body);
    } catch (const ApiException& error) {
        if (error.status() != 401 || generation_ != generation)
            throw;
        rejected = error;
    }
    if (rejected) {
        co_await _save(nullptr);
        throw *rejected;
    }
    if (generation_ != generation)
        raise("session_changed");
    co_await _save(std::make_shared<const TokenSession>(TokenSession::fromJson(*answer)));
}

QCoro::Task<void> GatewayApi::login(QString username, QString password) {
    _requireLogoutComplete();
    raiseGeneration();
    const quint64 generation = generation_;
    json body = json::object();
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    body["device_platform"] = platformName(options_.platform).toStdString();
    body["device_label"] = ("KIVO " + options_.platform).toStdString();

    std::optional<json> answer;
    std::optional<AccountRecoveryRequired> recovery;
    try {
        answer =
            co_await _request(QStringLiteral("POST"), QStringLiteral("login"), std::nullopt, body);
    } catch (const AccountRecoveryRequired& offer) {
        recovery = offer;
    }
    if (generation_ != generation)
        raise("session_changed");
    if (recovery) {
        co_await _save(nullptr);
        if (generation_ != generation)
            raise("session_changed");
        throw recovery->bind(this, generation);
    }
    co_await _save(std::make_shared<const TokenSession>(TokenSession::fromJson(*answer)));
}

QCoro::Task<void> GatewayApi::logout() {
    SharedOutcome running = _logoutInFlight;
    if (!running) {
        running = std::make_shared<detail::SharedOutcome>();
        _logoutInFlight = running;
        runLogout(running);
    }
    co_await detail::waitFor(running);
}

QCoro::Task<void> GatewayApi::runLogout(SharedOutcome outcome) {
    QPointer<GatewayApi> self(this);
    std::exception_ptr error;
    try {
        co_await _finishLogout();
    } catch (...) {
        error = std::current_exception();
    }
    if (self && _logoutInFlight == outcome)
        _logoutInFlight.reset();
    outcome->settle(error);
}

QCoro::Task<void> GatewayApi::_finishLogout() {
    if (!_pendingLogoutToken && session_)
        _pendingLogoutToken = session_->refreshToken;
    _localLogoutPending = true;
    raiseGeneration();

    bool localFailed = false;
    try {
        co_await _save(nullptr);
        _localLogoutPending = false;
    } catch (...) {
        localFailed = true;
    }

    bool serverFailed = false;
    if (_pendingLogoutToken) {
        const QString token = *_pendingLogoutToken;
        bool revoked = false;
        try {
            co_await _request(QStringLiteral("POST"), QStringLiteral("logout"), std::nullopt,
                              member("refresh_token", token));
            revoked = true;
        } catch (const ApiException& error) {
            // The service no longer accepts this token: nothing is left to revoke. Keeping it
            // pending would block every later sign-in for good.
            revoked = error.status() == 401;
        } catch (...) {
            revoked = false;
        }
        if (revoked && _pendingLogoutToken == token)
            _pendingLogoutToken.reset();
        serverFailed = !revoked;
    }

    if (localFailed && serverFailed)
        raise("logout_cleanup_failed");
    if (localFailed)
        raise("logout_local_cleanup_failed");
    if (serverFailed)
        raise("logout_server_cleanup_failed");
}

quint64 GatewayApi::beginSocialLogin() {
    _requireLogoutComplete();
    if (session_)
        raise("session_changed");
    raiseGeneration();
    return generation_;
}

QCoro::Task<void> GatewayApi::cancelSocialLogin(quint64 generation) {
    if (generation_ == generation)
        co_await logout();
}

QCoro::Task<void> GatewayApi::acceptSocialLogin(json tokens, quint64 generation) {
    _requireLogoutComplete();
    if (generation_ != generation || session_)
        raise("session_changed");
    SessionPtr session;
    try {
        session = std::make_shared<const TokenSession>(TokenSession::fromJson(tokens));
    } catch (const FormatException&) {
        raise("invalid_response");
    } catch (const json::exception&) {
        raise("invalid_response");
    }
    co_await _save(session);
    if (generation_ != generation || session_ != session)
        raise("session_changed");
}

QCoro::Task<bool> GatewayApi::cancelAccountDeletion(AccountRecoveryRequired recovery) {
    _requireLogoutComplete();
    if (recovery.boundApi() != this || recovery.boundGeneration() != generation_ || session_) {
        raise("session_changed");
    }
    raiseGeneration();
    const quint64 generation = generation_;
    json body = member("recovery_token", recovery.recoveryToken());
    body["confirmation"] = "탈퇴 취소";
    const json answer = co_await _request(
        QStringLiteral("POST"), QStringLiteral("account-deletion/cancel"), std::nullopt, body);
    if (generation_ != generation)
        raise("session_changed");
    if (!isTrue(answer, "restored"))
        raise("invalid_response");
    if (isTrue(answer, "login_required"))
        co_return false;
    SessionPtr session;
    try {
        session = std::make_shared<const TokenSession>(TokenSession::fromJson(answer));
    } catch (const FormatException&) {
        raise("invalid_response");
    } catch (const json::exception&) {
        raise("invalid_response");
    }
    co_await _save(session);
    co_return true;
}

// --- Requests without a token on a caller's route --------------------------------------------

QCoro::Task<json> GatewayApi::socialPublic(QString method, QString path, std::optional<json> body) {
    static const QRegularExpression route = wholeMatch(QStringLiteral(
        "social/(providers\\?platform=(android|ios|macos|windows)|challenge|complete)"));
    if (!route.match(path).hasMatch()) {
        throw ArgumentException(QStringLiteral("Invalid social route"));
    }
    co_return co_await _request(std::move(method), std::move(path), std::nullopt, std::move(body));
}

QCoro::Task<json> GatewayApi::accountDeletionPublic(QString route, json body) {
    if (route != QLatin1String("request") && route != QLatin1String("status")) {
        throw ArgumentException(QStringLiteral("Invalid account deletion route"));
    }
    co_return co_await _request(QStringLiteral("POST"), "account-deletion/" + route, std::nullopt,
                                std::move(body));
}

QCoro::Task<json> GatewayApi::publicBoardGet(QString route) {
    const QUrl reference(route, QUrl::StrictMode);
    const QString path = reference.path(QUrl::FullyEncoded);
    bool allowed = reference.isValid() && reference.scheme().isEmpty() &&
                   reference.authority().isEmpty() && !reference.hasFragment() &&
                   isBoardRoute(path) && !route.startsWith(QLatin1String("//"));
    if (allowed) {
        const bool post = path.count(QLatin1Char('/')) == 2;
        const auto items = QUrlQuery(reference).queryItems(QUrl::FullyDecoded);
        for (const auto& item : items) {
            const bool known =
                item.first == QLatin1String("page") || (!post && item.first == QLatin1String("q"));
            allowed = allowed && known;
        }
    }
    if (!allowed)
        throw ArgumentException(QStringLiteral("Invalid public board route"));
    co_return co_await _request(QStringLiteral("GET"), std::move(route), std::nullopt,
                                std::nullopt);
}

// --- Small account operations --------------------------------------------------------------

QCoro::Task<QString> GatewayApi::vpnPassword() {
    const json answer = co_await authorized(QStringLiteral("POST"),
                                            QStringLiteral("vpn-password/current"), json::object());
    // A missing or non-string password is a malformed answer: a type error, not an ApiException.
    const QString password = QString::fromStdString(answer.at("vpn_password").get<std::string>());
    if (password.isEmpty())
        raise("vpn_password_unavailable");
    co_return password;
}

QCoro::Task<ClientConfig> GatewayApi::config() {
    const json answer = co_await authorized(QStringLiteral("GET"), QStringLiteral("client-config"));
    co_return ClientConfig::fromJson(answer);
}

QCoro::Task<bool> GatewayApi::requestSignupCode(QString email) {
    const json answer =
        co_await _request(QStringLiteral("POST"), QStringLiteral("signup/code/request"),
                          std::nullopt, member("email", email));
    const auto queued = answer.find("queued");
    if (queued == answer.end() || !queued->is_boolean())
        raise("invalid_response");
    co_return queued->get<bool>();
}

QCoro::Task<QString> GatewayApi::verifySignupCode(QString email, QString code) {
    json body = member("email", email);
    body["code"] = code.toStdString();
    const json answer = co_await _request(QStringLiteral("POST"),
                                          QStringLiteral("signup/code/verify"), std::nullopt, body);
    const auto proof = stringMember(answer, "verification_proof");
    if (!proof || proof->isEmpty())
        raise("invalid_response");
    co_return *proof;
}

QCoro::Task<void> GatewayApi::signup(QString email, QString password, QString verificationProof) {
    _requireLogoutComplete();
    if (session_)
        raise("session_changed");
    const quint64 generation = generation_;
    json body = json::object();
    body["username"] = "";
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    body["verification_proof"] = verificationProof.toStdString();
    const json answer =
        co_await _request(QStringLiteral("POST"), QStringLiteral("signup"), std::nullopt, body);
    if (generation_ != generation)
        raise("session_changed");
    const auto session = std::make_shared<const TokenSession>(TokenSession::fromJson(answer));
    raiseGeneration();
    co_await _save(session);
    if (session_ != session)
        raise("session_changed");
}

QCoro::Task<void> GatewayApi::changePassword(QString currentPassword, QString newPassword) {
    json body = member("current_password", currentPassword);
    body["new_password"] = newPassword.toStdString();
    const json answer =
        co_await authorized(QStringLiteral("POST"), QStringLiteral("password"), body);
    if (stringMember(answer, "status") != QStringLiteral("ok"))
        raise("invalid_response");
}

QCoro::Task<void> GatewayApi::requestPasswordReset(QString email) {
    const json answer =
        co_await _request(QStringLiteral("POST"), QStringLiteral("password/reset/request"),
                          std::nullopt, member("email", email));
    if (stringMember(answer, "status") != QStringLiteral("ok"))
        raise("invalid_response");
}

// --- Login sessions and e-mail verification ------------------------------------------------

QCoro::Task<json> GatewayApi::me() {
    co_return co_await authorized(QStringLiteral("GET"), QStringLiteral("me"));
}

QCoro::Task<json> GatewayApi::requestEmailVerification() {
    co_return co_await authorized(QStringLiteral("POST"), QStringLiteral("email/verification"),
                                  json::object());
}

QCoro::Task<json> GatewayApi::loginSessions() {
    co_return co_await authorized(QStringLiteral("GET"), QStringLiteral("login-sessions"));
}

QCoro::Task<json> GatewayApi::revokeLoginSession(QString sessionId) {
    co_return co_await authorized(QStringLiteral("POST"), QStringLiteral("login-sessions/revoke"),
                                  member("session_id", sessionId));
}

}  // namespace kivo

#include "gateway_api.moc"
