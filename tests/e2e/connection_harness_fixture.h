// A client wired as the product wires it, against a kivo-gateway process and a scripted host on
// the real VPN channel, with in-memory device storage and a fake stopwatch whose waits pass at
// once. Shared by the end-to-end tests of the connection logic.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>

#include "client/client_leases.h"
#include "client/connection_controller.h"
#include "client/gateway_api.h"
#include "client/native_vpn.h"
#include "client/vpn_routing.h"
#include "client/wireguard_devices.h"
#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"
#include "gateway/gateway_fixture.h"

namespace kivo::test {

// The host's end of the VPN channel, answering as a healthy host would and recording calls.
class ScriptedHost {
public:
    explicit ScriptedHost(BinaryMessenger* messenger);

    QList<MethodCall> calls;
    QStringList protocols = {"ikev2", "wireguard", "shadowsocks", "vless_reality", "hysteria2"};
    QString state = QStringLiteral("disconnected");
    QString protocol;         // of the running tunnel
    Value::Map platformInfo;  // the "platform_info" answer
    // When set, "disconnect" leaves the tunnel in this state instead of "disconnected".
    QString stateAfterDisconnect = QStringLiteral("disconnected");
    // Sees every call before it is answered.
    std::function<void(const MethodCall&)> onCall;

    int count(const QString& method) const;
    const MethodCall* last(const QString& method) const;

private:
    void answer(const MethodCall& call, const MethodResult& result);
    MethodChannel channel_;
};

// The stopwatch follows real time (the gateway's clock runs too), but the code's waits pass at
// once and move it forward, and a test may move it further.
struct FakeTime {
    FakeTime();
    Duration now() const;
    void advance(Duration by) { offset += by; }
    void setNow(Duration target) { offset += target - now(); }

    QElapsedTimer real;
    Duration offset{std::chrono::hours(1)};
    int sleeps = 0;
    std::function<QCoro::Task<void>()> onSleep;  // runs inside each wait
};

class ConnectionHarness {
public:
    explicit ConnectionHarness(const QStringList& gatewayArguments = {});
    ~ConnectionHarness();

    gateway::test::GatewayProcess gateway;
    BinaryMessenger messenger;
    ScriptedHost host{&messenger};
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    std::shared_ptr<QMap<QString, QString>> storage = std::make_shared<QMap<QString, QString>>();
    std::unique_ptr<GatewayApi> api;
    std::unique_ptr<NativeVpn> vpn;
    std::unique_ptr<WireGuardDevices> devices;
    std::unique_ptr<ClientLeases> leases;
    std::unique_ptr<VpnRoutingStore> routing;
    std::unique_ptr<ConnectionController> controller;

    // Signs in with the demo account, asks the host and loads the configuration.
    void signIn();
    // Paths (with method) of the client requests the gateway received, oldest first.
    QStringList requests();
    int requestCount(const QString& methodAndPath);
    QString accountId() const;
    // The code in the diagnostic line of the error text, or empty.
    QString errorCode() const;
};

}  // namespace kivo::test
