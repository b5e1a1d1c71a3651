// The main screen's connection logic without pixels: the screen state, the connect and
// disconnect sequences, the 2 s poll with lease renewal and enforcement, and the sentences that
// explain failures. The connection screen widget shows this state and forwards the user's
// actions here.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/client_config.h"
#include "client/native_vpn.h"
#include "client/vpn_routing.h"

namespace kivo {

class GatewayApi;
class WireGuardDevices;
class ClientLeases;
struct ClientLease;

// The record of the lease a running tunnel uses (WireGuard or a client-key protocol).
struct LeaseSession {
    VpnProtocol protocol = VpnProtocol::wireguard;
    QString accountId;
    QString deviceId;
    QString leaseId;
    nlohmann::ordered_json configuration;  // as handed to the host
    Duration deadline{0};                  // clock reading when the granted time ends
    Duration lastRenewalAttempt{0};
};

// The sentence for an error and its diagnostic line (step, code, HTTP status).
QString _message(const std::exception_ptr& error);
QString _diagnostic(const std::exception_ptr& error);

// Time as the connection logic sees it; tests hand in a fake clock whose sleep advances it.
struct ConnectionTiming {
    MonotonicClock clock;  // the screen's stopwatch; a steady one when empty
    std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;  // a timer when empty
    std::chrono::milliseconds pollInterval{2000};
};

class ConnectionController : public QObject {
    Q_OBJECT
public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    struct Services {
        GatewayApi* api = nullptr;
        const NativeVpn* vpn = nullptr;
        WireGuardDevices* devices = nullptr;
        ClientLeases* leases = nullptr;
        const VpnRoutingStore* routing = nullptr;
        // Cancels a social login in progress; may be empty.
        std::function<QCoro::Task<void>()> cancelSocialLogin;
        // Erases an account's device data (keys, leases, routing policy).
        std::function<QCoro::Task<void>(QString)> eraseAccountData;
    };
    using Timing = ConnectionTiming;

    static constexpr int kLeaseReads = 15;
    static constexpr std::chrono::milliseconds kLeaseWait{1000};
    static constexpr std::chrono::milliseconds kDisconnectCheck{250};
    // How often a tunnel still on its way up is read after a connect (see _followTransition):
    // often enough that "연결됨" shows within a tenth of a second of the tunnel being up.
    static constexpr std::chrono::milliseconds kTransitionCheck{100};
    static constexpr Duration kDisconnectLimit = std::chrono::seconds(15);
    static constexpr Duration kReleaseLimit = std::chrono::seconds(15);
    static constexpr Duration kRenewalWindow = std::chrono::seconds(60);
    static constexpr Duration kRenewalSpacing = std::chrono::seconds(10);
    static constexpr int kReloadEvery = 15;

    ConnectionController(Services services, Timing timing = {}, QObject* parent = nullptr);
    ~ConnectionController() override;

    // --- Screen state (read by the view) --------------------------------------------------
    bool busy() const { return busy_; }
    bool polling() const { return polling_; }
    bool nativeConnecting() const { return nativeConnecting_; }
    bool releasing() const { return releasing_; }
    bool stoppingForInstall() const { return stoppingForInstall_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    const std::optional<QString>& progressText() const { return progressText_; }
    const std::optional<QString>& phaseText() const { return phaseText_; }
    VpnState tunnelState() const { return tunnelState_; }
    VpnProtocol selectedProtocol() const { return selectedProtocol_; }
    const QSet<VpnProtocol>& hostProtocols() const { return hostProtocols_; }
    const PlatformInfo& platformInfo() const { return platformInfo_; }
    const RoutingCapabilities& routingCapabilities() const { return routingCapabilities_; }
    const VpnRoutingPolicy& routingPolicy() const { return routingPolicy_; }
    const std::optional<QString>& routingAccount() const { return routingAccount_; }
    bool routingLoaded() const { return routingLoaded_; }
    const std::optional<ClientConfig>& configuration() const { return config_; }
    Duration configAge() const { return clock_() - fetchMark_; }
    int pollCounter() const { return pollCounter_; }
    int tick() const { return tick_; }
    const std::optional<LeaseSession>& wgSession() const { return wgSession_; }
    const std::optional<LeaseSession>& clientKeySession() const { return clientKeySession_; }
    bool wgLeaseLost() const { return wgLeaseLost_; }
    bool clientKeyLeaseLost() const { return clientKeyLeaseLost_; }
    Duration now() const { return clock_(); }

    // --- Derived values ---------------------------------------------------------------------
    bool signedIn() const;
    bool hostSupports(VpnProtocol protocol) const { return hostProtocols_.contains(protocol); }
    bool serverSupportsProtocol(VpnProtocol protocol) const;
    bool _needsAccess() const;
    bool _showAccessAction() const;
    // `featuresBusy`: whether the desktop-feature model is busy.
    bool _canFeatureConnect(bool featuresBusy = false) const;
    bool canConnect(bool featuresBusy = false) const;
    bool canDisconnect() const;
    bool hasAccess() const;
    RoutingSupport selectedRoutingSupport() const;
    QString stateLabel() const;
    // The status text of the state card (none when the view shows its own default).
    std::optional<QString> statusText() const;

    // --- Changes the view makes -------------------------------------------------------------
    void setSelectedProtocol(VpnProtocol protocol);
    void setErrorText(std::optional<QString> text);

    // --- Operations -------------------------------------------------------------------------
    // Runs `action` as the screen's one operation: busy on, error cleared, progress shown; a
    // failure ends in the error text and goes no further.
    QCoro::Task<void> _perform(std::function<QCoro::Task<void>()> action,
                               QString progress = QStringLiteral("요청을 처리하는 중입니다"));
    QCoro::Task<void> _connect();
    QCoro::Task<void> _disconnect();
    QCoro::Task<void> _logout();
    QCoro::Task<void> _connectTunnel();
    QCoro::Task<ClientLease> _prepareLease(QString accountId, QString deviceId);
    QCoro::Task<void> _disconnectTunnel();
    QCoro::Task<void> _revokeAndWait(QString accountId, QString deviceId, VpnProtocol protocol);
    QCoro::Task<bool> _stopForInstall();
    QCoro::Task<void> _clearSession();
    QCoro::Task<void> _clearDeletedAccount(QString accountId);
    // Reconnect with a saved routing policy; `protocol`, `accountId` and `generation` are those
    // the pass editor was opened with.
    QCoro::Task<void> _reconnectWithPolicy(VpnProtocol protocol, std::optional<QString> accountId,
                                           quint64 generation);
    QCoro::Task<void> _saveRouting(QString accountId, quint64 generation, VpnRoutingPolicy policy);

    QCoro::Task<void> _poll();
    QCoro::Task<void> _reload();
    QCoro::Task<void> _syncState();
    QCoro::Task<void> _renewWgIfNeeded();
    QCoro::Task<void> _renewClientKeyIfNeeded();
    // After a connect, reads the state of a tunnel still on its way up every kTransitionCheck
    // until it settles (at most kDisconnectLimit); the 2 s poll runs on as before.
    QCoro::Task<void> _followTransition();
    bool followingTransition() const { return followingTransition_; }

    // The start-up queries of the host (protocols, platform information, routing
    // capabilities), in that order.
    QCoro::Task<void> _queryHost();
    // Sets the progress text if the screen exists and the text differs.
    void _reportProgress(const QString& text);
    // Starts the periodic poll.
    void startPolling();
    // The screen is going away: no step of a running sequence touches it any more.
    void dispose();
    bool exists() const { return !disposed_; }

signals:
    // Something the view shows changed.
    void changed();
    // Raised after every poll (the access screen redraws on it).
    void ticked(int tick);
    // After every operation and poll, for the desktop host.
    void publishDesktop();
    void errorTextChanged();

private:
    QCoro::Task<void> _reconnectSteps(VpnProtocol protocol, std::optional<QString> accountId,
                                      quint64 generation);
    QCoro::Task<void> _renewIfNeeded(bool clientKey);
    QCoro::Task<void> _extendHost(const LeaseSession& session, Duration grant);
    void _redraw();
    void _dropSessions();
    // Waits for the duration; ends at once on WindowClosedException when the controller is
    // disposed first, as does a wait begun after that.
    QCoro::Task<void> _wait(std::chrono::milliseconds duration);
    class TimedWait;
    quint64 _generation() const;
    QCoro::Task<void> _enforce();
    std::optional<QString> _enforcementText() const;

    Services services_;
    MonotonicClock clock_;
    Sleep sleep_;  // tests' fake time; empty for a timer of the controller's own
    QSet<TimedWait*> timedWaits_;
    QTimer pollTimer_;

    bool disposed_ = false;
    bool busy_ = false;
    bool polling_ = false;
    bool nativeConnecting_ = false;
    bool releasing_ = false;
    bool stoppingForInstall_ = false;
    bool followingTransition_ = false;
    std::optional<QString> errorText_;
    std::optional<QString> progressText_;
    std::optional<QString> phaseText_;
    VpnState tunnelState_ = VpnState::disconnected;
    VpnProtocol selectedProtocol_ = VpnProtocol::ikev2;
    QSet<VpnProtocol> hostProtocols_;
    PlatformInfo platformInfo_;
    RoutingCapabilities routingCapabilities_;
    VpnRoutingPolicy routingPolicy_;
    std::optional<QString> routingAccount_;
    bool routingLoaded_ = false;
    std::optional<ClientConfig> config_;
    Duration fetchMark_{0};
    int pollCounter_ = 0;
    int tick_ = 0;
    std::optional<LeaseSession> wgSession_;
    std::optional<LeaseSession> clientKeySession_;
    bool wgLeaseLost_ = false;
    bool clientKeyLeaseLost_ = false;
};

}  // namespace kivo
