// The packet-tunnel side of the VPN channel, end to end on the platform stand-ins: real
// kivo-tunnel processes, a temporary state folder, a clock the test moves and short waits.
#include <gtest/gtest.h>

#include <limits>

#include <signal.h>
#include <QRegularExpression>

#include "platform/ne_tunnel_provider_manager.h"
#include "platform/ne_vpn_protocol.h"
#include "support/run_task.h"
#include "vpn_host_fixture.h"

namespace kivo::host::test {
namespace {

using platform::NSError;
using platform::SystemExtensionOutcome;
using platform::VpnConsentPolicy;

const QString kDisconnected = QStringLiteral("disconnected");
const QString kConnected = QStringLiteral("connected");

class AppleWireGuardControllerTest : public VpnHostFixture {
protected:
    const Value* field(const CallOutcome& outcome, const char* key) {
        return outcome.value && outcome.value->isMap()
                   ? outcome.value->find(QString::fromLatin1(key))
                   : nullptr;
    }
    void connectAndWait(const Value& arguments) {
        const CallOutcome connected = call("connect", arguments);
        ASSERT_TRUE(connected.succeeded()) << connected;
        EXPECT_TRUE(connected.value->isNull());
        ASSERT_TRUE(waitForState(kConnected));
    }
    static bool processRuns(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }
};

TEST_F(AppleWireGuardControllerTest, ConnectStartsTheTunnelAndStateFollowsIt) {
    // A disconnect also clears the IKEv2 password item, which needs the keyring.
    KIVO_REQUIRE_KEYRING();
    startWindow();
    ASSERT_EQ(stateOf(call("state")), kDisconnected);
    connectAndWait(wireGuardConnect());

    const CallOutcome state = call("state");
    ASSERT_NE(field(state, "protocol"), nullptr) << state;
    EXPECT_EQ(*field(state, "protocol"), Value("wireguard"));
    EXPECT_EQ(*field(state, "lease_id"), Value(kLeaseId));
    const QRegularExpression lowerUuid4(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    ASSERT_TRUE(field(state, "nonce") && field(state, "nonce")->isString());
    EXPECT_TRUE(lowerUuid4.match(field(state, "nonce")->toString()).hasMatch()) << state;

    // The one configuration the host saved for the tunnel extension.
    platform::NEVPNConnection* connection = tunnelConnection();
    ASSERT_NE(connection, nullptr);
    const platform::NEVPNManager* manager = connection->manager();
    const auto* protocol = dynamic_cast<const platform::NETunnelProviderProtocol*>(
        manager->protocolConfiguration().get());
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->providerBundleIdentifier, AppleWireGuardController::providerIdentifier());
    EXPECT_EQ(protocol->serverAddress, QStringLiteral("KIVO VPN"));
    EXPECT_FALSE(protocol->providerConfiguration.has_value());
    EXPECT_FALSE(protocol->disconnectOnSleep);
    EXPECT_EQ(manager->localizedDescription(), QStringLiteral("KIVO VPN"));
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_FALSE(manager->isOnDemandEnabled());

    const CallOutcome extended = call(
        "extend_wireguard_lease", map({{"lease_id", kLeaseId}, {"remaining_access_ms", 120000}}));
    EXPECT_TRUE(extended.succeeded()) << extended;

    const CallOutcome stopped = call("disconnect");
    ASSERT_TRUE(stopped.succeeded()) << stopped;
    ASSERT_TRUE(waitForState(kDisconnected));
    const CallOutcome after = call("state");
    ASSERT_NE(field(after, "protocol"), nullptr);
    EXPECT_TRUE(field(after, "protocol")->isNull()) << after;
}

struct ArgumentCase {
    const char* name;
    Value arguments;
    const char* code;
};

TEST_F(AppleWireGuardControllerTest, ConnectArgumentsAreCheckedBeforeAnythingStarts) {
    setFlag("KIVOAmneziaWGEnabled", "NO");
    const Value wireGuard = wireGuardConnect();
    const Value bypass = routingPolicy({"198.51.100.0/24"});
    const Value amneziaWG =
        with(wireGuardConfiguration(), "transport",
             map({{"type", "amneziawg"},
                  {"version", "3.1"},
                  {"parameters", map({{"jc", 4},
                                      {"jmin", 40},
                                      {"jmax", 70},
                                      {"s1", 20},
                                      {"s2", 30},
                                      {"s3", 40},
                                      {"s4", 50},
                                      {"h1", "5"},
                                      {"h2", "6-10"},
                                      {"h3", "11"},
                                      {"h4", "12-20"},
                                      {"header_protection_key",
                                       QString::fromLatin1(QByteArray(32, 7).toBase64())}})}}));
    // The document is checked as built from the decoded value, so what JSON text could not carry
    // must be refused as the text reader would refuse it.
    Value endpointTwice = wireGuardConfiguration();
    endpointTwice.toMap().emplace_back(Value("endpoint"), Value("192.0.2.10:51820"));
    Value routeTwice = routingPolicy({"198.51.100.0/24"});
    routeTwice.toMap().emplace_back(Value("schema_version"), Value(1));
    const ArgumentCase cases[] = {
        {"an extra key", with(wireGuard, "foo", 1), "invalid_configuration"},
        {"a key twice in the configuration", with(wireGuard, "configuration", endpointTwice),
         "invalid_configuration"},
        {"a key twice in the routing policy", with(wireGuard, "routing_policy", routeTwice),
         "invalid_configuration"},
        {"a time that is not finite",
         with(wireGuard, "remaining_access_ms", std::numeric_limits<double>::infinity()),
         "invalid_configuration"},
        {"an extra key beside the routing policy",
         with(with(wireGuard, "routing_policy", bypass), "foo", 1), "invalid_configuration"},
        {"no lease id", without(wireGuard, "lease_id"), "invalid_configuration"},
        {"no time left", with(wireGuard, "remaining_access_ms", 0), "invalid_configuration"},
        {"bytes in the configuration",
         with(wireGuard, "configuration",
              with(wireGuardConfiguration(), "endpoint", QByteArray("192.0.2.10:51820"))),
         "invalid_configuration"},
        {"a route over the tunnel's resolver",
         with(wireGuard, "routing_policy", routingPolicy({"10.7.0.0/24"})),
         "unsupported_routing_policy"},
        {"a routing policy that is null", with(wireGuard, "routing_policy", Value()),
         "unsupported_routing_policy"},
        {"a bad transport wins over a bad policy",
         with(with(wireGuard, "configuration",
                   with(wireGuardConfiguration(), "transport", map({{"type", "other"}}))),
              "routing_policy", Value()),
         "invalid_configuration"},
        {"AmneziaWG while its switch is off", with(wireGuard, "configuration", amneziaWG),
         "engine_unavailable"},
        {"an unknown protocol", with(wireGuard, "protocol", "openvpn"), "engine_unavailable"},
        {"no protocol", without(wireGuard, "protocol"), "engine_unavailable"},
        {"a protocol that is not text", with(wireGuard, "protocol", 1), "engine_unavailable"},
        {"arguments that are not a map", list({"wireguard"}), "engine_unavailable"},
        {"a proxy lease with floating-point time",
         with(shadowsocksConnect(), "remaining_access_ms", 120000.0), "invalid_configuration"},
        {"a proxy lease id in upper case", shadowsocksConnect(60000, kLeaseId.toUpper()),
         "invalid_configuration"},
    };
    startWindow();
    for (const ArgumentCase& argumentCase : cases) {
        const CallOutcome outcome = call("connect", argumentCase.arguments);
        EXPECT_EQ(outcome.code, QString::fromLatin1(argumentCase.code))
            << argumentCase.name << ": " << outcome;
    }
    EXPECT_EQ(extensions_->submittedCount(), 0) << "a refused connect must not activate anything";

    // A routing policy is the one key allowed beside the lease; WireGuard's float time passes.
    connectAndWait(
        with(with(wireGuard, "routing_policy", bypass), "remaining_access_ms", 120000.0));
}

TEST_F(AppleWireGuardControllerTest, SwitchesAreReadAtEveryConnect) {
    startWindow();
    setFlag("KIVOWireGuardEnabled", "NO");
    EXPECT_EQ(call("connect", wireGuardConnect()).code, QStringLiteral("engine_unavailable"));
    setFlag("KIVOProxyEnabled", true);
    EXPECT_EQ(call("connect", shadowsocksConnect()).code, QStringLiteral("engine_unavailable"));
    setFlag("KIVOProxyEnabled", "YES");
    connectAndWait(shadowsocksConnect());
    const CallOutcome state = call("state");
    EXPECT_EQ(*field(state, "protocol"), Value("shadowsocks")) << state;
}

TEST_F(AppleWireGuardControllerTest, SecondConnectInQuickSuccessionIsBusy) {
    startWindow();
    const auto first = send("connect", wireGuardConnect());
    const auto second = send("connect", wireGuardConnect());
    ASSERT_TRUE(waitFor(first) && waitFor(second));
    EXPECT_TRUE(first->succeeded()) << *first;
    EXPECT_EQ(second->code, QStringLiteral("engine_busy")) << *second;
    EXPECT_TRUE(second->details.isNull());
    ASSERT_TRUE(waitForState(kConnected));

    // While the tunnel runs, a connect is refused with the state it found.
    const CallOutcome third = call("connect", wireGuardConnect());
    EXPECT_EQ(third.code, QStringLiteral("engine_busy"));
    ASSERT_TRUE(third.details.isMap()) << third;
    EXPECT_EQ(*third.details.find(QStringLiteral("state")), Value("connected"));
    EXPECT_EQ(*third.details.find(QStringLiteral("protocol")), Value("wireguard"));
}

TEST_F(AppleWireGuardControllerTest, DisconnectWhileActivationWaitsCancelsTheConnect) {
    // A disconnect also clears the IKEv2 password item, which needs the keyring.
    KIVO_REQUIRE_KEYRING();
    extensions_->setDefaultOutcome(SystemExtensionOutcome::NeverAnswers);
    // The activation's own guard ends the wait for an answer that never comes.
    activationGuard_ = 600ms;
    startWindow();
    const auto connect = send("connect", wireGuardConnect());
    ASSERT_TRUE(kivo::test::waitUntil([this] { return extensions_->submittedCount() == 1; }));
    // No configuration was ever saved: the tunnel is idle while the activation waits.
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
    EXPECT_FALSE(connect->done);

    const CallOutcome disconnect = call("disconnect");
    EXPECT_TRUE(disconnect.succeeded()) << disconnect;
    // The connect is answered once the activation is, and only as superseded.
    ASSERT_TRUE(waitFor(connect));
    EXPECT_EQ(connect->code, QStringLiteral("request_cancelled")) << *connect;
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
}

TEST_F(AppleWireGuardControllerTest, ActivationOutcomesAnswerTheConnect) {
    startWindow();
    extensions_->scriptOutcome(SystemExtensionOutcome::Fails);
    EXPECT_EQ(call("connect", wireGuardConnect()).code,
              QStringLiteral("system_extension_unavailable"));
    extensions_->scriptOutcome(SystemExtensionOutcome::NeedsUserApproval);
    EXPECT_EQ(call("connect", wireGuardConnect()).code,
              QStringLiteral("system_extension_approval_required"));
    // Until the user approves, every connect meets the same answer.
    EXPECT_EQ(call("connect", wireGuardConnect()).code,
              QStringLiteral("system_extension_approval_required"));
    EXPECT_EQ(tunnelConnection(), nullptr) << "nothing is saved before the extension runs";
    // Nothing is left pending: once approved, the next connect goes through.
    ASSERT_TRUE(extensions_->approve(AppleWireGuardController::providerIdentifier()));
    connectAndWait(wireGuardConnect());
}

TEST_F(AppleWireGuardControllerTest, TunnelOfAnExtensionThatDoesNotRunFailsToStart) {
    // A provider preparation that skips the activation: the system refuses the start.
    startController([](AppleWireGuardController::ProviderCompletion done) { done(std::nullopt); });
    for (const auto state : {platform::SystemExtensionState::NotInstalled,
                             platform::SystemExtensionState::AwaitingApproval,
                             platform::SystemExtensionState::AwaitingReboot}) {
        platform::SystemExtensionRegistry(vpnService_->options().stateFolder)
            .setState(AppleWireGuardController::providerIdentifier(), state);
        const CallOutcome refused = call("connect", wireGuardConnect());
        EXPECT_EQ(refused.code, QStringLiteral("engine_failure")) << refused;
        EXPECT_EQ(stateOf(call("state")), kDisconnected);
        EXPECT_FALSE(tunnelProcess().has_value());
    }
}

TEST_F(AppleWireGuardControllerTest, ConnectWhileAConfigurationExistsReportsConnecting) {
    // A disconnect also clears the IKEv2 password item, which needs the keyring.
    KIVO_REQUIRE_KEYRING();
    activationGuard_ = 600ms;
    startWindow();
    connectAndWait(wireGuardConnect());
    ASSERT_TRUE(call("disconnect").succeeded());
    ASSERT_TRUE(waitForState(kDisconnected));

    extensions_->setDefaultOutcome(SystemExtensionOutcome::NeverAnswers);
    const auto connect = send("connect", wireGuardConnect());
    ASSERT_TRUE(kivo::test::waitUntil([this] { return extensions_->submittedCount() == 2; }));
    EXPECT_EQ(stateOf(call("state")), QStringLiteral("connecting"));
    call("disconnect");
    ASSERT_TRUE(waitFor(connect));
    EXPECT_EQ(connect->code, QStringLiteral("request_cancelled"));
}

TEST_F(AppleWireGuardControllerTest, RefusedConfigurationReadsAsDisconnected) {
    vpnService_->setConsentPolicy(VpnConsentPolicy::Refuse);
    startWindow();
    EXPECT_EQ(call("connect", wireGuardConnect()).code, QStringLiteral("vpn_consent_denied"));
    const CallOutcome state = call("state");
    EXPECT_EQ(stateOf(state), kDisconnected);
    ASSERT_NE(field(state, "protocol"), nullptr);
    EXPECT_TRUE(field(state, "protocol")->isNull()) << state;

    // The user is asked again at the next connect.
    vpnService_->setConsentPolicy(VpnConsentPolicy::Allow);
    connectAndWait(wireGuardConnect());
    EXPECT_EQ(vpnService_->consentRequestCount(), 2);
}

TEST_F(AppleWireGuardControllerTest, StartFailureIsAnEngineFailure) {
    startWindow();
    vpnService_->setStartError(NSError(platform::NEVPNError::ConnectionFailed, "no"));
    EXPECT_EQ(call("connect", wireGuardConnect()).code, QStringLiteral("engine_failure"));
    vpnService_->setStartError(std::nullopt);
    connectAndWait(wireGuardConnect());
}

TEST_F(AppleWireGuardControllerTest, FailedLoadsAreReportedAndDoNotWedgeTheEngine) {
    startWindow();
    vpnService_->setLoadError(NSError(platform::NEVPNError::ConfigurationReadWriteFailed, "io"));
    EXPECT_EQ(stateOf(call("state")), QStringLiteral("unknown"));
    EXPECT_EQ(call("disconnect").code, QStringLiteral("engine_failure"));
    // The merged state cannot be read, so the controller turns the connect away.
    const CallOutcome refused = call("connect", wireGuardConnect());
    EXPECT_EQ(refused.code, QStringLiteral("engine_busy"));
    EXPECT_EQ(refused.details, map({{"state", "unknown"}}));

    vpnService_->setLoadError(std::nullopt);
    // No configuration exists, so nothing can still be stopping: connecting works again.
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
    connectAndWait(wireGuardConnect());
}

TEST_F(AppleWireGuardControllerTest, LeaseRunningOutDuringActivationIsRefused) {
    startController([this](AppleWireGuardController::ProviderCompletion done) {
        // Activation takes longer than the lease's single millisecond.
        clock_.advance(5);
        done(std::nullopt);
    });
    EXPECT_EQ(call("connect", wireGuardConnect(1)).code, QStringLiteral("vpn_access_required"));
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
}

TEST_F(AppleWireGuardControllerTest, ActivationAnsweringAfterADisconnectChangesNothing) {
    // A disconnect also clears the IKEv2 password item, which needs the keyring.
    KIVO_REQUIRE_KEYRING();
    AppleWireGuardController::ProviderCompletion held;
    startController(
        [&held](AppleWireGuardController::ProviderCompletion done) { held = std::move(done); });
    const auto connect = send("connect", wireGuardConnect());
    ASSERT_TRUE(kivo::test::waitUntil([&held] { return bool(held); }));
    ASSERT_TRUE(call("disconnect").succeeded());
    kivo::test::drainEvents();
    EXPECT_FALSE(connect->done) << "the connect waits for the activation's answer";

    held(std::nullopt);
    ASSERT_TRUE(waitFor(connect));
    EXPECT_EQ(connect->code, QStringLiteral("request_cancelled"));
    EXPECT_EQ(tunnelConnection(), nullptr) << "a cancelled connect must not save or start";
    EXPECT_FALSE(controller()->wireguard()->isPending());
}

TEST_F(AppleWireGuardControllerTest, LeaseExtensionsMustMatchTheRunningTunnel) {
    startWindow();
    connectAndWait(wireGuardConnect());
    const Value good = map({{"lease_id", kLeaseId}, {"remaining_access_ms", 60000}});
    const ArgumentCase cases[] = {
        {"another lease", with(good, "lease_id", "0f8fad5b-d9cb-469f-a165-70867728950e"),
         "lease_not_active"},
        {"more than 120 s", with(good, "remaining_access_ms", 120001), "lease_not_active"},
        {"no time", with(good, "remaining_access_ms", 0), "lease_not_active"},
        {"floating-point time", with(good, "remaining_access_ms", 60000.0), "lease_not_active"},
        {"a boolean for time", with(good, "remaining_access_ms", true), "lease_not_active"},
        {"an extra key", with(good, "protocol", "wireguard"), "lease_not_active"},
        {"not a map", list({}), "lease_not_active"},
    };
    for (const ArgumentCase& extensionCase : cases) {
        const CallOutcome outcome = call("extend_wireguard_lease", extensionCase.arguments);
        EXPECT_EQ(outcome.code, QString::fromLatin1(extensionCase.code))
            << extensionCase.name << ": " << outcome;
    }
    // The method must fit the running protocol.
    EXPECT_EQ(call("extend_shadowsocks_lease", good).code, QStringLiteral("lease_not_active"));
    EXPECT_EQ(call("extend_proxy_lease", with(good, "protocol", "wireguard")).code,
              QStringLiteral("lease_not_active"));
    EXPECT_TRUE(call("extend_wireguard_lease", good).succeeded());
}

TEST_F(AppleWireGuardControllerTest, ExtensionRepliesThatAreLateOrForeignDoNotCount) {
    startWindow();
    connectAndWait(wireGuardConnect());
    const Value extension = map({{"lease_id", kLeaseId}, {"remaining_access_ms", 60000}});
    platform::NEVPNConnection* connection = tunnelConnection();
    ASSERT_NE(connection, nullptr);

    // Late: the reply comes after the host's wait (300 ms here) and is ignored.
    ASSERT_TRUE(vpnService_->setTunnelReplyMode(connection, "extend_wireguard_lease", "late",
                                                std::chrono::milliseconds(800)));
    EXPECT_EQ(call("extend_wireguard_lease", extension).code, QStringLiteral("lease_not_active"));
    for (const char* mode : {"foreign", "malformed", "empty", "nil", "silent"}) {
        ASSERT_TRUE(vpnService_->setTunnelReplyMode(connection, "extend_wireguard_lease", mode));
        EXPECT_EQ(call("extend_wireguard_lease", extension).code,
                  QStringLiteral("lease_not_active"))
            << mode;
    }
    ASSERT_TRUE(vpnService_->setTunnelReplyMode(connection, "extend_wireguard_lease", "normal"));
    EXPECT_TRUE(call("extend_wireguard_lease", extension).succeeded());
    // The tunnel was never stopped over a failed extension.
    EXPECT_EQ(stateOf(call("state")), kConnected);
}

TEST_F(AppleWireGuardControllerTest, ProxyExtensionsNameTheirProtocol) {
    startWindow();
    connectAndWait(shadowsocksConnect());
    const Value extension = map({{"lease_id", kLeaseId}, {"remaining_access_ms", 1}});
    EXPECT_TRUE(call("extend_shadowsocks_lease", extension).succeeded());
    EXPECT_EQ(call("extend_proxy_lease", with(extension, "protocol", "shadowsocks")).code,
              QStringLiteral("lease_not_active"));
    EXPECT_EQ(call("extend_wireguard_lease", extension).code, QStringLiteral("lease_not_active"));
}

TEST_F(AppleWireGuardControllerTest, TunnelThatCannotVouchForItsLeaseIsStopped) {
    for (const char* mode : {"silent", "foreign", "malformed"}) {
        SCOPED_TRACE(mode);
        startWindow();
        connectAndWait(wireGuardConnect());
        platform::NEVPNConnection* connection = tunnelConnection();
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(vpnService_->setTunnelReplyMode(connection, "state", mode));
        EXPECT_EQ(stateOf(call("state")), QStringLiteral("disconnecting"));
        EXPECT_TRUE(waitForState(kDisconnected));
        stopHost();
    }
}

TEST_F(AppleWireGuardControllerTest, TunnelLeftByAnEarlierRunIsStoppedByTheFirstState) {
    startWindow();
    connectAndWait(wireGuardConnect());
    const auto pid = tunnelProcess();
    ASSERT_TRUE(pid.has_value());

    // The host ends; the tunnel extension runs on, as on the real system.
    stopHost();
    stopServices();
    ASSERT_TRUE(processRuns(*pid));
    startServices();
    startWindow();

    const CallOutcome first = call("state");
    EXPECT_EQ(stateOf(first), QStringLiteral("disconnecting")) << first;
    ASSERT_TRUE(waitForState(kDisconnected));
    EXPECT_TRUE(kivo::test::waitUntil([&pid] { return !processRuns(*pid); }, 5s));
    // Once it is gone, a new connect works.
    connectAndWait(wireGuardConnect());
}

}  // namespace
}  // namespace kivo::host::test
