// The account-deletion model of one opened deletion page: the identity check with the current
// password (two short-lived tokens), the request with the typed confirmation word, and the state
// query. Nothing of it is stored on the device. A request whose outcome is unknown is never sent
// again by itself: its state is read back instead.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

class GatewayApi;

// Ordered as the service moves a request along.
enum class DeletionState {
    notRequested,  // nothing accepted yet
    pending,       // accepted: the account is blocked and can be restored for 30 days
    completed,     // the account is gone for good
    cancelled,     // restored by logging in again
};

class AccountDeletion : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;  // the current UTC time

    static constexpr int kChallengeSeconds = 300;
    static constexpr qsizetype kMaxPasswordCodePoints = 1024;

    // `expectedAccountId`: the signed-in account from the client configuration, or none.
    AccountDeletion(GatewayApi* api, std::optional<QString> expectedAccountId, Clock clock = {},
                    QObject* parent = nullptr);

    // Throws "session_changed" unless the session generation is the bound one and a session
    // exists (or, after bindLocalLogout, none exists).
    void checkAccount() const;
    // The device signed out during clean-up: status queries go on without a session.
    void bindLocalLogout();

    QCoro::Task<void> verify(QString password);
    QCoro::Task<void> submit(QString confirmation);
    QCoro::Task<void> refresh();

    bool busy() const { return busy_; }
    bool submitted() const { return state_ != DeletionState::notRequested || outcomeUnknown_; }
    bool outcomeUnknown() const { return outcomeUnknown_; }
    bool signedOutBinding() const { return signedOutBinding_; }
    DeletionState state() const { return state_; }
    bool hasChallenge() const { return challengeToken_.has_value(); }
    const std::optional<QString>& requestId() const { return requestId_; }
    const std::optional<QString>& accountId() const { return accountId_; }
    const std::optional<QDateTime>& challengeDeadline() const { return challengeDeadline_; }

    // Reads a status object of the service into the model; throws "invalid_response" for any
    // breach (also for one that turns a final state into another).
    void readStatus(const nlohmann::ordered_json& object);

private:
    QCoro::Task<void> sendChallenge(QString password);
    QCoro::Task<void> sendRequest(QString confirmation);
    QCoro::Task<void> sendStatus();
    void readChallenge(const nlohmann::ordered_json& object);

    QPointer<GatewayApi> api_;
    std::optional<QString> expectedAccountId_;
    Clock clock_;
    quint64 boundGeneration_;
    bool signedOutBinding_ = false;
    bool busy_ = false;
    std::optional<QString> challengeToken_;
    std::optional<QString> statusToken_;
    std::optional<QString> requestId_;
    std::optional<QString> accountId_;
    std::optional<QDateTime> challengeDeadline_;
    DeletionState state_ = DeletionState::notRequested;
    bool outcomeUnknown_ = false;
};

// A lower-case version-4 UUID from 16 secure random bytes.
QString newRequestId();

}  // namespace kivo
