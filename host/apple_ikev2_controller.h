// The IKEv2 engine: it hands the account's VPN password to the system's own IKEv2 client as a
// keychain reference, and, since an IKEv2 lease is never extended, tears the connection down
// itself once the lease's time has run out. The password item exists only while a connection is
// being set up or runs. Everything runs on the main loop.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "embedding/standard_codec.h"
#include "host/feature_flags.h"
#include "host/host_environment.h"
#include "host/vpn_reply.h"
#include "platform/keychain.h"
#include "platform/ne_vpn_manager.h"

namespace kivo::host {

// The validated "connect" arguments.
struct AppleIkev2Request {
    QString server;
    QString username;
    QString password;
    quint64 milliseconds = 0;
};

// The checks of an IKEv2 "connect"; none when any of them fails.
std::optional<AppleIkev2Request> validateIkev2Request(const Value& arguments);

class AppleIkev2Controller : public QObject {
    Q_OBJECT
public:
    // The name that marks the shared configuration as this application's own.
    static constexpr const char* kDescription = "KIVO IKEv2";

    explicit AppleIkev2Controller(const VpnEnvironment& environment, QObject* parent = nullptr);
    ~AppleIkev2Controller() override;

    // The keychain service of the password item: the application identifier + ".ikev2".
    static QString defaultKeychainService();

    // Queues the call on the main loop and answers it later, exactly once.
    void handle(const MethodCall& call, const VpnReply& reply);

    quint64 generation() const { return generation_; }
    // The running lease's end on the continuous clock; 0 when no lease runs.
    quint64 deadline() const { return deadline_; }
    bool isPending() const { return pending_; }
    bool isExpiryTimerActive() const { return timer_.isActive(); }

private:
    // Waits for the teardown's outcome: true when it succeeded.
    using TeardownWaiter = std::function<void(bool succeeded)>;

    void dispatch(const MethodCall& call, const VpnReply& reply);
    QCoro::Task<> runConnect(Value arguments, VpnReply reply);
    // Connect steps from the reload of the configuration to the start; none when this
    // controller went away meanwhile.
    QCoro::Task<std::optional<VpnAnswer>> configureAndStart(AppleIkev2Request request,
                                                            quint64 generation,
                                                            quint64 leaseDeadline);
    void finishConnect(const VpnReply& reply, const VpnAnswer& answer);
    QCoro::Task<> runState(VpnReply reply);
    void runDisconnect(const VpnReply& reply);
    // The lease ran out (timer tick, or a state that found it over): stop and tear down.
    void expire(TeardownWaiter waiter);
    void onExpiryTick();
    void onStatusChange();
    void startTeardown();
    QCoro::Task<> runTeardown();
    void completeTeardown(bool succeeded);

    void applyConfiguration(const AppleIkev2Request& request, const QByteArray& passwordReference);
    bool isOwnConfiguration() const;
    bool hasForeignConfiguration() const;
    void stopOwnConfiguration();
    void cancelTimer();
    void startTimer();

    platform::SecItemQuery passwordQuery() const;
    // Replaces the stored password; its persistent reference, or none when that failed.
    std::optional<QByteArray> storePassword(const QString& password);
    // Deletes the stored password; errSecItemNotFound at once when it is known to be gone.
    platform::OSStatus deletePassword();

    static Value stateAnswer(const QString& state, const QString& errorCode = QString());
    // Keeps an authentication failure for the next "disconnected" state answer.
    void noteEndReason(const std::optional<platform::NSError>& error);
    quint64 now() const { return clock_->nowMilliseconds(); }

    FeatureFlags flags_;
    const platform::ContinuousClock* clock_;
    platform::Keychain keychain_;
    QString keychainService_;
    // Whether the keychain may hold the password item. Only this controller writes it: once a
    // deletion succeeded or found nothing it is gone until the next store. An earlier run may
    // have left one, so the first deletion always asks.
    bool passwordMayBeStored_ = true;

    std::shared_ptr<platform::NEVPNManager> manager_;
    QString description_;
    quint64 generation_ = 0;
    quint64 deadline_ = 0;
    QTimer timer_;
    bool pending_ = false;
    std::vector<TeardownWaiter> disconnectResults_;
    QMetaObject::Connection observer_;
    // The system ended the running connection; the next state asks why.
    bool endedBySystem_ = false;
    // The error code of the system's last end of a running connection, until a state tells it.
    QString endReason_;
};

}  // namespace kivo::host
