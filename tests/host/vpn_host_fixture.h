// Shared pieces of the host's VPN tests: a host (the main window, or a bare VPN controller on a
// messenger of its own) over the platform stand-ins with a temporary state folder, a clock the
// test moves, short waits and real kivo-tunnel processes; calls on the VPN channel; and the
// "connect" arguments of each protocol.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"
#include "embedding/value.h"
#include "host/apple_vpn_controller.h"
#include "host/host_environment.h"
#include "host/main_window.h"
#include "platform/continuous_clock.h"
#include "platform/system_extension_registry.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kivo::host::test {

using namespace std::chrono_literals;

// How one call on the VPN channel ended.
struct CallOutcome {
    bool done = false;
    std::optional<Value> value;  // a success
    QString code;                // an error's code
    Value details;
    bool notImplemented = false;

    bool succeeded() const { return value.has_value(); }
};
std::ostream& operator<<(std::ostream& out, const CallOutcome& outcome);

// A map with text keys, in the given order.
Value map(std::initializer_list<std::pair<const char*, Value>> entries);
Value list(std::initializer_list<Value> items);

inline const QString kLeaseId = QStringLiteral("3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f");
// The account the stand-in IKEv2 server knows (ikev2Connect() uses it).
inline const QString kIkev2Server = QStringLiteral("vpn.example.com");
inline const QString kIkev2User = QStringLiteral("user@example.com");
inline const QString kIkev2Password = QStringLiteral("correct horse battery");

// "connect" arguments as the client sends them.
Value wireGuardConfiguration();
Value wireGuardConnect(qint64 remainingMs = 60000, const QString& leaseId = kLeaseId);
Value shadowsocksConnect(qint64 remainingMs = 60000, const QString& leaseId = kLeaseId);
Value ikev2Configuration(const QString& server = QStringLiteral("vpn.example.com"));
Value ikev2Connect(Value remainingMs = Value(qint64(60000)));
// A routing policy in its host form that excludes the given routes.
Value routingPolicy(std::initializer_list<Value> routes);
// The same map with `key` set to `value` (added at the end when missing).
Value with(Value map, const char* key, Value value);
Value without(Value map, const char* key);

class VpnHostFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Every switch on ("YES"); tests change single keys with setFlag.
    void writeFlags(const nlohmann::ordered_json& flags);
    void setFlag(const char* key, const nlohmann::ordered_json& value);

    // The system services over the state folder (again after stopServices, as after a restart).
    void startServices();
    // Ends the host and the services; tunnel processes go on, as on the real system.
    void stopServices();
    // The product's window with its dispatcher on the VPN channel.
    void startWindow();
    // A bare VPN controller on a messenger of its own, with the given provider preparation.
    void startController(AppleWireGuardController::PrepareProvider prepare);
    void stopHost();

    // Sends a call and returns at once; the outcome fills in when the answer arrives.
    std::shared_ptr<CallOutcome> send(const QString& method, const Value& arguments = {});
    // Sends a call and waits for its answer.
    CallOutcome call(const QString& method, const Value& arguments = {});
    bool waitFor(const std::shared_ptr<CallOutcome>& outcome,
                 std::chrono::milliseconds limit = 10s);
    // Polls "state" until its "state" is `expected`.
    bool waitForState(const QString& expected, std::chrono::milliseconds limit = 10s);
    static QString stateOf(const CallOutcome& outcome);

    AppleVpnController* controller() const;
    // The connection of the tunnel configuration, through a configuration object of its own.
    platform::NEVPNConnection* tunnelConnection();
    std::optional<qint64> tunnelProcess();
    // Stops and kills every tunnel process of the state folder.
    void killTunnels();

    QTemporaryDir folder_;
    QString infoPath_;
    nlohmann::ordered_json flags_;
    platform::ManualContinuousClock clock_;
    VpnTimings timings_{std::chrono::milliseconds(300), std::chrono::milliseconds(20)};
    std::chrono::milliseconds activationGuard_ = 5s;
    std::unique_ptr<platform::SystemVpnService> vpnService_;
    std::unique_ptr<platform::SystemExtensionService> extensions_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<BinaryMessenger> messenger_;
    std::unique_ptr<AppleVpnController> controller_;
    std::unique_ptr<MethodChannel> channel_;
    std::shared_ptr<platform::NETunnelProviderManager> tunnelManager_;
};

}  // namespace kivo::host::test
