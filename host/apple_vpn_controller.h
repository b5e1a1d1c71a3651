// The native end of the VPN channel's tunnel calls: it answers the capability queries, merges the
// packet-tunnel and IKEv2 engines' states into one, keeps the two from running at once and hands
// "connect", "disconnect" and the lease extensions to the right engine.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <optional>

#include "embedding/standard_codec.h"
#include "host/apple_ikev2_controller.h"
#include "host/apple_wireguard_controller.h"
#include "host/feature_flags.h"
#include "host/host_environment.h"
#include "host/vpn_reply.h"

namespace kivo::host {

class AppleVpnController : public QObject {
    Q_OBJECT
public:
    // `prepareProvider` readies the tunnel extension before every packet-tunnel start.
    AppleVpnController(const VpnEnvironment& environment,
                       AppleWireGuardController::PrepareProvider prepareProvider,
                       QObject* parent = nullptr);

    // Queues the call on the main loop and answers it later, exactly once.
    void handle(const MethodCall& call, const VpnReply& reply);

    AppleWireGuardController* wireguard() const { return wireguard_; }
    AppleIkev2Controller* ikev2() const { return ikev2_; }
    quint64 generation() const { return generation_; }
    bool isPending() const { return pending_; }

private:
    void dispatch(const MethodCall& call, const VpnReply& reply);
    bool acceptsProtocol(const Value& arguments) const;
    // The one state of both engines; none when this controller went away meanwhile.
    QCoro::Task<std::optional<Value>> mergedState();
    QCoro::Task<> runState(VpnReply reply);
    QCoro::Task<> runConnect(MethodCall call, VpnReply reply);
    void runDisconnect(const VpnReply& reply);

    FeatureFlags flags_;
    AppleWireGuardController* wireguard_;
    AppleIkev2Controller* ikev2_;
    quint64 generation_ = 0;
    bool pending_ = false;
};

}  // namespace kivo::host
