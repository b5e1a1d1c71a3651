// The packet-tunnel engine: it turns a "connect" into a saved tunnel configuration and a start of
// the tunnel extension with the lease, answers "state" by asking the running extension about its
// lease identity, stops tunnels it cannot vouch for, and forwards lease extensions. Everything
// runs on the main loop; generation counters turn late completions into "request_cancelled".
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "embedding/standard_codec.h"
#include "host/feature_flags.h"
#include "host/host_environment.h"
#include "host/lease_validation.h"
#include "host/vpn_reply.h"
#include "platform/ne_tunnel_provider_manager.h"

namespace kivo::host {

class AppleWireGuardController : public QObject {
    Q_OBJECT
public:
    // Gets the tunnel extension ready to run; completes with none, or with the error code to
    // answer the "connect" with.
    using ProviderCompletion = std::function<void(std::optional<QString> code)>;
    using PrepareProvider = std::function<void(ProviderCompletion completion)>;

    explicit AppleWireGuardController(const VpnEnvironment& environment, QObject* parent = nullptr);

    // The tunnel extension's bundle identifier: the application identifier + ".WireGuardTunnel".
    static QString providerIdentifier();

    // Until set, the provider counts as ready at once.
    void setPrepareProvider(PrepareProvider prepare) { prepareProvider_ = std::move(prepare); }

    // Queues the call on the main loop and answers it later, exactly once.
    void handle(const MethodCall& call, const VpnReply& reply);

    quint64 generation() const { return generation_; }
    bool isPending() const { return pending_; }
    bool isStopping() const { return stopping_; }
    const std::optional<PacketLeaseIdentity>& identity() const { return identity_; }

private:
    using Json = nlohmann::ordered_json;
    using Manager = std::shared_ptr<platform::NETunnelProviderManager>;

    // The configurations of this application whose provider is the tunnel extension.
    struct Lookup {
        bool failed = false;  // the load failed, or several configurations claim the provider
        Manager match;
    };
    // A "connect" that passed every check and waits for its tunnel start.
    struct Start {
        PacketLeaseIdentity identity;
        Json document;
        quint64 milliseconds = 0;
    };

    void dispatch(const MethodCall& call, const VpnReply& reply);
    // The checks of a "connect" before anything is touched: the start, or the error code.
    std::variant<Start, QString> checkConnect(const Value& arguments) const;
    QCoro::Task<> runConnect(Value arguments, VpnReply reply);
    QCoro::Task<> runState(VpnReply reply);
    QCoro::Task<> runStateQuery(Manager manager, quint64 generation, VpnReply reply);
    QCoro::Task<> runDisconnect(VpnReply reply);
    QCoro::Task<> runExtension(QString method, Value arguments, VpnReply reply);
    std::optional<quint64> checkExtension(const QString& method, const Value& arguments) const;

    static QCoro::Task<Lookup> lookUpConfiguration(QPointer<platform::SystemVpnService> service,
                                                   QString providerID);
    // Sends one provider message and waits for the reply: a JSON object, or none when the
    // extension is silent for the reply wait, fails, or answers with something else.
    QCoro::Task<std::optional<Json>> askExtension(Manager manager, QByteArray message);
    Json providerMessage(const PacketLeaseIdentity& identity, const QString& method) const;
    // The state query's bytes for `identity`: one lease asks the same at every poll.
    QByteArray stateQuery(const PacketLeaseIdentity& identity);
    void applyTunnelSettings(platform::NETunnelProviderManager& manager) const;
    // The host stops a tunnel it does not vouch for (or was told to stop).
    void stopTunnel(platform::NEVPNManager& manager);
    Value stateAnswer(const QString& state) const;
    static Value unknownState();
    quint64 now() const { return clock_->nowMilliseconds(); }

    FeatureFlags flags_;
    QPointer<platform::SystemVpnService> service_;
    const platform::ContinuousClock* clock_;
    std::chrono::milliseconds replyWait_;

    PrepareProvider prepareProvider_;
    QString providerID_;
    Manager manager_;
    bool pending_ = false;
    quint64 generation_ = 0;
    std::optional<PacketLeaseIdentity> identity_;
    bool stopping_ = false;
    // The last state query written, with the identity it asks for.
    struct StateQuery {
        PacketLeaseIdentity identity;
        QByteArray bytes;
    };
    std::optional<StateQuery> stateQuery_;
};

}  // namespace kivo::host
