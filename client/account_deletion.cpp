#include "client/account_deletion.h"

#include <openssl/rand.h>

#include <QRegularExpression>
#include "common/lazy_crypto.h"

#include "client/errors.h"
#include "client/gateway_api.h"

namespace kivo {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

using json = nlohmann::ordered_json;

namespace {

const char kConfirmation[] = "탈퇴";

[[noreturn]] void raise(const char* code) {
    throw ApiException(QString::fromLatin1(code));
}

bool matchesWhole(const char* pattern, const QString& text) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(text)
        .hasMatch();
}

bool isUuid4(const QString& text) {
    return matchesWhole("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        text);
}

bool isProofToken(const QString& text) {
    return text.size() >= 40 && text.size() <= 2048 && matchesWhole("[A-Za-z0-9_:.\\-]+", text);
}

std::optional<QString> stringOf(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// An ISO 8601 date and time that names its zone.
bool isZonedTime(const QString& text) {
    static const QRegularExpression zone(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
    if (text.size() > 64 || !zone.match(text).hasMatch())
        return false;
    return QDateTime::fromString(text, Qt::ISODateWithMs).isValid();
}

std::optional<DeletionState> stateNamed(const QString& name) {
    if (name == QLatin1String("not_requested"))
        return DeletionState::notRequested;
    if (name == QLatin1String("pending"))
        return DeletionState::pending;
    if (name == QLatin1String("completed"))
        return DeletionState::completed;
    if (name == QLatin1String("cancelled"))
        return DeletionState::cancelled;
    return std::nullopt;
}

// Ends the model's busy mark however the operation ends.
struct BusyMark {
    explicit BusyMark(AccountDeletion* model, bool& flag) : model_(model), flag_(flag) {
        flag_ = true;
    }
    ~BusyMark() {
        if (model_)
            flag_ = false;
    }
    QPointer<AccountDeletion> model_;
    bool& flag_;
};

}  // namespace

QString newRequestId() {
    unsigned char bytes[16];
    if (crypto::RAND_bytes(bytes, sizeof bytes) != 1)
        raise("random_unavailable");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const QString hex =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
    return hex.left(8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20);
}

AccountDeletion::AccountDeletion(GatewayApi* api, std::optional<QString> expectedAccountId,
                                 Clock clock, QObject* parent)
    : QObject(parent),
      api_(api),
      expectedAccountId_(std::move(expectedAccountId)),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      boundGeneration_(api->generation()) {}

void AccountDeletion::checkAccount() const {
    if (!api_ || api_->generation() != boundGeneration_)
        raise("session_changed");
    const bool signedIn = api_->session() != nullptr;
    if (signedIn == signedOutBinding_)
        raise("session_changed");
}

void AccountDeletion::bindLocalLogout() {
    if (!api_ || api_->session())
        raise("session_changed");
    signedOutBinding_ = true;
    boundGeneration_ = api_->generation();
}

QCoro::Task<void> AccountDeletion::verify(QString password) {
    checkAccount();
    if (busy_ || state_ != DeletionState::notRequested || outcomeUnknown_)
        raise("deletion_busy");
    if (password.isEmpty() || password.toUcs4().size() > kMaxPasswordCodePoints ||
        password.contains(QChar(0))) {
        raise("invalid_password");
    }
    BusyMark mark(this, busy_);
    co_await sendChallenge(std::move(password));
}

QCoro::Task<void> AccountDeletion::sendChallenge(QString password) {
    QPointer<AccountDeletion> self(this);
    if (!requestId_)
        requestId_ = newRequestId();
    json body = json::object();
    body["request_id"] = requestId_->toStdString();
    body["current_password"] = password.toStdString();
    const json answer = co_await api_->authorized(
        QStringLiteral("POST"), QStringLiteral("account-deletion/challenge"), body);
    if (!self)
        raise("session_changed");
    checkAccount();
    readChallenge(answer);
}

void AccountDeletion::readChallenge(const json& object) {
    const auto expires = object.find("expires_in");
    const auto requestId = stringOf(object, "request_id");
    const auto accountId = stringOf(object, "account_id");
    const auto challenge = stringOf(object, "challenge_token");
    const auto status = stringOf(object, "status_token");
    const bool valid = requestId == requestId_ && expires != object.end() && expires->is_number() &&
                       expires->get<double>() == kChallengeSeconds && accountId &&
                       isUuid4(*accountId) && challenge && isProofToken(*challenge) && status &&
                       isProofToken(*status);
    if (!valid)
        raise("invalid_response");
    if (expectedAccountId_ && *accountId != *expectedAccountId_)
        raise("session_changed");
    accountId_ = accountId;
    challengeToken_ = challenge;
    statusToken_ = status;
    challengeDeadline_ = clock_().toUTC().addSecs(kChallengeSeconds);
}

QCoro::Task<void> AccountDeletion::submit(QString confirmation) {
    checkAccount();
    if (busy_ || !challengeToken_ || state_ != DeletionState::notRequested || outcomeUnknown_)
        raise("deletion_busy");
    if (confirmation != QString::fromUtf8(kConfirmation))
        raise("confirmation_required");
    if (!challengeDeadline_ || !(clock_().toUTC() < *challengeDeadline_))
        raise("invalid_deletion_proof");
    QPointer<AccountDeletion> self(this);
    BusyMark mark(this, busy_);
    outcomeUnknown_ = true;
    try {
        co_await sendRequest(std::move(confirmation));
    } catch (const ApiException& error) {
        const auto status = error.status();
        // Only a refusal proves the request did not take effect; after anything else (no
        // answer, 429, a server error) its outcome stays unknown and it is not sent again.
        if (self && status && *status >= 400 && *status <= 499 && *status != 429)
            outcomeUnknown_ = false;
        throw;
    }
}

QCoro::Task<void> AccountDeletion::sendRequest(QString confirmation) {
    QPointer<AccountDeletion> self(this);
    json body = json::object();
    body["challenge_token"] = challengeToken_->toStdString();
    body["confirmation"] = confirmation.toStdString();
    const json answer = co_await api_->accountDeletionPublic(QStringLiteral("request"), body);
    if (!self)
        raise("session_changed");
    checkAccount();
    readStatus(answer);
    if (state_ == DeletionState::notRequested) {
        outcomeUnknown_ = true;
        raise("invalid_response");
    }
}

QCoro::Task<void> AccountDeletion::refresh() {
    checkAccount();
    if (busy_ || !statusToken_)
        raise("deletion_busy");
    BusyMark mark(this, busy_);
    co_await sendStatus();
}

QCoro::Task<void> AccountDeletion::sendStatus() {
    QPointer<AccountDeletion> self(this);
    json body = json::object();
    body["status_token"] = statusToken_->toStdString();
    const json answer = co_await api_->accountDeletionPublic(QStringLiteral("status"), body);
    if (!self)
        raise("session_changed");
    checkAccount();
    readStatus(answer);
}

void AccountDeletion::readStatus(const json& object) {
    if (!requestId_ || !object.is_object() || stringOf(object, "request_id") != requestId_)
        raise("invalid_response");
    const auto stateText = stringOf(object, "state");
    const auto state = stateText ? stateNamed(*stateText) : std::nullopt;
    if (!state)
        raise("invalid_response");
    const bool final = state_ == DeletionState::completed || state_ == DeletionState::cancelled;
    if (final && *state != state_)
        raise("invalid_response");
    const auto cancelBefore = object.find("cancel_before");
    if (cancelBefore != object.end() && !cancelBefore->is_null() &&
        (!cancelBefore->is_string() ||
         !isZonedTime(QString::fromStdString(cancelBefore->get<std::string>())))) {
        raise("invalid_response");
    }
    const auto canRestore = object.find("can_restore");
    if (canRestore != object.end() && !canRestore->is_boolean())
        raise("invalid_response");
    state_ = *state;
    outcomeUnknown_ = false;
}

}  // namespace kivo
