// The IKEv2 side of the VPN channel on the platform stand-ins: the argument checks, the keychain
// item that holds the password only while a connection is set up or runs, the lease's own
// expiry, the shared teardown and a connection left running by an earlier run of the host.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "host/apple_ikev2_controller.h"
#include "platform/keychain.h"
#include "platform/ne_tunnel_provider_manager.h"
#include "platform/ne_vpn_protocol.h"
#include "platform/system_extension_registry.h"
#include "support/run_task.h"
#include "vpn_host_fixture.h"

namespace kivo::host::test {
namespace {

using platform::NSError;

// State names as the host reports them in its state answers.
const QString kConnected = QStringLiteral("connected");
const QString kDisconnected = QStringLiteral("disconnected");
// The password carried by `ikev2Connect()`, as the checks in RequestsAtTheLimitsPass confirm. The
// refused-credentials test changes only the case of its last letter.
const QString kPassword = QStringLiteral("correct horse battery");

// Drives the IKEv2 engine through the host's method calls and reads the keychain and system VPN
// preferences behind it directly.
class AppleIkev2ControllerTest : public VpnHostFixture {
protected:
    // The password item as the controller keeps it, if there is one.
    std::optional<QByteArray> storedPassword() const {
        const platform::Keychain keychain(QStringLiteral("kivo-host-test"));
        platform::SecItemQuery query;
        // The key must match the controller's own: a service named after this process id with
        // account "active". PasswordWrittenByAnotherRun... builds the same key to plant an item.
        query.service =
            QStringLiteral("kivo-host-test.ikev2.%1").arg(QCoreApplication::applicationPid());
        query.account = QStringLiteral("active");
        query.useDataProtectionKeychain = true;
        query.returnData = true;
        platform::SecItemResult result;
        // Any status other than success, not found included, reads as no item.
        if (keychain.SecItemCopyMatching(query, &result) != platform::errSecSuccess)
            return std::nullopt;
        return result.data;
    }
    // The ASSERTs end only this helper. A caller that goes on after a failed connect sees its
    // later checks fail too.
    void connectAndWait(const Value& arguments = ikev2Connect()) {
        const CallOutcome connected = call("connect", arguments);
        ASSERT_TRUE(connected.succeeded()) << connected;
        ASSERT_TRUE(waitForState(kConnected));
    }
    // Asks the IKEv2 engine directly; `answered` runs inside the engine's answer.
    void askEngine(const char* method, std::function<void(const VpnAnswer&)> answered) {
        // Goes past the controller's argument handling with no arguments, and does not wait. Two
        // calls can therefore be pending on the engine at once.
        controller()->ikev2()->handle(MethodCall{QString::fromLatin1(method), {}},
                                      VpnReply(std::move(answered)));
    }
    // Saves the shared (personal VPN) configuration as another application would.
    void saveSharedConfiguration(std::shared_ptr<platform::NEVPNProtocol> protocol,
                                 const QString& description) {
        saveSharedConfiguration(*vpnService_, std::move(protocol), description);
    }
    // Static so a second SystemVpnService, standing for another program, can save through the same
    // system state.
    static void saveSharedConfiguration(platform::SystemVpnService& service,
                                        std::shared_ptr<platform::NEVPNProtocol> protocol,
                                        const QString& description) {
        const auto manager = service.sharedManager();
        manager->setProtocolConfiguration(std::move(protocol));
        manager->setLocalizedDescription(description);
        manager->setEnabled(true);
        bool saved = false;
        manager->saveToPreferences([&saved](std::optional<NSError> error) {
            EXPECT_FALSE(error.has_value());
            saved = true;
        });
        // The save completes asynchronously, so the test waits for its callback before reading any
        // state.
        ASSERT_TRUE(kivo::test::waitUntil([&saved] { return saved; }));
    }
    // An IKEv2 configuration whose server and identity are not the ones this host would write.
    static std::shared_ptr<platform::NEVPNProtocolIKEv2> ikev2Protocol() {
        auto protocol = std::make_shared<platform::NEVPNProtocolIKEv2>();
        protocol->serverAddress = QStringLiteral("vpn.other.example");
        protocol->remoteIdentifier = QStringLiteral("vpn.other.example");
        return protocol;
    }
};

// `name` labels the case in failure messages.
struct RequestCase {
    const char* name;
    Value arguments;
};

// Replaces one key of the usual configuration and keeps the rest valid, so only that key can cause
// a refusal.
Value withConfiguration(const char* key, Value value) {
    return with(ikev2Connect(), "configuration", with(ikev2Configuration(), key, std::move(value)));
}

// Replaces the whole credentials object, so `password` is its only key.
Value withPassword(Value password) {
    return with(ikev2Connect(), "credentials", map({{"password", std::move(password)}}));
}

Value serverCase(const QString& server) {
    return with(ikev2Connect(), "configuration", ikev2Configuration(server));
}

// Every case must be refused by the connect call and by the validator alone. Worked limits:
// 63+1+63+1+63+1+62 = 254 bytes is refused, while 253 passes the next test. 86 three-byte
// characters are 258 bytes, over the 256-byte password limit that 85 × 3 = 255 stays within.
TEST_F(AppleIkev2ControllerTest, RequestsThatFailAnyCheckAreInvalid) {
    const QString label63(63, QLatin1Char('a'));
    const RequestCase cases[] = {
        {"a server with an upper-case letter", serverCase("VPN.example.com")},
        {"an empty label", serverCase("vpn..example.com")},
        {"a label of 64 characters", serverCase(QString(64, QLatin1Char('a')) + ".example.com")},
        {"no dot", serverCase("localhost")},
        {"a label starting with a hyphen", serverCase("-vpn.example.com")},
        {"a label ending with a hyphen", serverCase("vpn-.example.com")},
        {"an underscore", serverCase("vpn_1.example.com")},
        {"a server of 254 bytes",
         serverCase(label63 + "." + label63 + "." + label63 + "." + QString(62, QLatin1Char('a')))},
        {"a remote identity differing in case",
         withConfiguration("remote_identity",
                           map({{"type", "fqdn"}, {"value", "VPN.example.com"}}))},
        {"a remote identity of another type",
         withConfiguration("remote_identity", map({{"type", "ip"}, {"value", "vpn.example.com"}}))},
        {"a remote identity with an extra key",
         withConfiguration("remote_identity",
                           map({{"type", "fqdn"}, {"value", "vpn.example.com"}, {"x", "y"}}))},
        {"another authentication", withConfiguration("authentication", "eap_tls")},
        {"an empty user name", withConfiguration("username", "")},
        {"a user name of 257 bytes", withConfiguration("username", QString(257, 'u'))},
        {"a user name with a tab", withConfiguration("username", "user\tname")},
        {"a password of 257 bytes", withPassword(QString(257, 'p'))},
        {"a password of 86 three-byte characters", withPassword(QString(86, QChar(0xD55C)))},
        {"a password with a tab", withPassword("pass\tword")},
        {"a password with DEL", withPassword("pass\x7Fword")},
        {"a password with a C1 control", withPassword(QStringLiteral("pass\u0085word"))},
        {"a password that is not text", withPassword(12345)},
        {"credentials with an extra key",
         with(ikev2Connect(), "credentials", map({{"password", "pw"}, {"otp", "1"}}))},
        {"no time", ikev2Connect(Value(qint64(0)))},
        {"negative time", ikev2Connect(Value(qint64(-5)))},
        {"fractional time", ikev2Connect(Value(1.5))},
        {"too much time", ikev2Connect(Value(qint64(2147483647001)))},
        {"time that is not finite", ikev2Connect(Value(std::numeric_limits<double>::infinity()))},
        {"time as a boolean", ikev2Connect(Value(true))},
        {"time as text", ikev2Connect(Value("60000"))},
        {"a lease id", with(ikev2Connect(), "lease_id", kLeaseId)},
        {"an extra configuration key", withConfiguration("port", 500)},
        {"no credentials", without(ikev2Connect(), "credentials")},
    };
    startWindow();
    for (const RequestCase& requestCase : cases) {
        const CallOutcome outcome = call("connect", requestCase.arguments);
        EXPECT_EQ(outcome.code, QStringLiteral("invalid_configuration"))
            << requestCase.name << ": " << outcome;
        // Checks the validator directly, so a refusal coming from some other step of connect
        // cannot hide a gap in validation.
        EXPECT_FALSE(validateIkev2Request(requestCase.arguments).has_value()) << requestCase.name;
    }
    // No refused request has left a password item behind.
    EXPECT_FALSE(storedPassword().has_value());
}

// Each value sits on the accepted side of a limit whose next value the previous test refuses, for
// example 2147483647000 ms against 2147483647001 ms. A floating-point time with no fraction is
// accepted.
TEST_F(AppleIkev2ControllerTest, RequestsAtTheLimitsPass) {
    const QString label63(63, QLatin1Char('a'));
    const RequestCase cases[] = {
        {"the usual request", ikev2Connect()},
        {"a password of 256 bytes", withPassword(QString(256, 'p'))},
        {"a password of 85 three-byte characters", withPassword(QString(85, QChar(0xD55C)))},
        {"a label of 63 characters", serverCase(label63 + ".example.com")},
        {"a server of 253 bytes",
         serverCase(label63 + "." + label63 + "." + label63 + "." + QString(61, QLatin1Char('a')))},
        {"digits and hyphens", serverCase("vpn-01.kr-2.example.com")},
        {"a user name of 256 bytes", withConfiguration("username", QString(256, 'u'))},
        {"the longest lease", ikev2Connect(Value(qint64(2147483647000)))},
        {"a whole floating-point lease", ikev2Connect(Value(60000.0))},
    };
    for (const RequestCase& requestCase : cases) {
        const auto request = validateIkev2Request(requestCase.arguments);
        ASSERT_TRUE(request.has_value()) << requestCase.name;
    }
    const auto usual = validateIkev2Request(ikev2Connect());
    EXPECT_EQ(usual->server, QStringLiteral("vpn.example.com"));
    EXPECT_EQ(usual->username, QStringLiteral("user@example.com"));
    EXPECT_EQ(usual->password, kPassword);
    // The usual request's time is 60 000 ms.
    EXPECT_EQ(usual->milliseconds, 60000u);
}

TEST_F(AppleIkev2ControllerTest, RoutingPolicyAndSwitchAreCheckedFirst) {
    startWindow();
    // Any "routing_policy" key at all, even null, even beside an otherwise bad request.
    EXPECT_EQ(call("connect", with(ikev2Connect(), "routing_policy", Value())).code,
              QStringLiteral("unsupported_routing_policy"));
    // "BAD" breaks the server rules, yet the routing-policy refusal comes first.
    EXPECT_EQ(call("connect", with(serverCase("BAD"), "routing_policy", routingPolicy({}))).code,
              QStringLiteral("unsupported_routing_policy"));

    // The controller always hands IKEv2 to its engine, which checks its own switch.
    setFlag("KIVOIkev2Enabled", "NO");
    EXPECT_EQ(call("connect", ikev2Connect()).code, QStringLiteral("engine_unavailable"));
    EXPECT_EQ(*call("protocols").value,
              list({"wireguard", "shadowsocks", "vless_reality", "hysteria2"}));
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
}

TEST_F(AppleIkev2ControllerTest, ConfigurationOfAnotherKindOrOwnerReadsAsUnknown) {
    // An IKEv2 configuration with another description belongs to someone else: the state is
    // unknown and connect refuses with `engine_busy` instead of overwriting it.
    saveSharedConfiguration(ikev2Protocol(), QStringLiteral("Other VPN"));
    startWindow();
    EXPECT_EQ(stateOf(call("state")), QStringLiteral("unknown"));
    const CallOutcome refused = call("connect", ikev2Connect());
    EXPECT_EQ(refused.code, QStringLiteral("engine_busy")) << refused;

    // The controller's own description with an IPsec protocol still reads as unknown, so both the
    // description and the protocol kind must match.
    auto ipsec = std::make_shared<platform::NEVPNProtocolIPSec>();
    ipsec->serverAddress = QStringLiteral("vpn.other.example");
    saveSharedConfiguration(ipsec, QString::fromLatin1(AppleIkev2Controller::kDescription));
    EXPECT_EQ(stateOf(call("state")), QStringLiteral("unknown"));
}

// The engine reads the saved configurations again only when their file changed: a foreign
// configuration saved by another program right after a state read (within the same tick of the
// file system's clock, at the same size or not) is still seen by the next one, and its removal
// as well.
TEST_F(AppleIkev2ControllerTest, ForeignConfigurationSavedBetweenStatesIsNoticed) {
    startWindow();
    // Three rounds with the same save and removal. Each round's two state reads leave the engine
    // freshly read just before the foreign save.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(stateOf(call("state")), kDisconnected) << round;
        ASSERT_EQ(stateOf(call("state")), kDisconnected) << round;
        // Another program, with a service of its own on the same system state.
        platform::SystemVpnService other(vpnService_->options());
        saveSharedConfiguration(other, ikev2Protocol(), QStringLiteral("Other VPN %1").arg(round));
        const auto manager = other.sharedManager();
        EXPECT_EQ(stateOf(call("state")), QStringLiteral("unknown")) << round;
        bool removed = false;
        manager->removeFromPreferences([&removed](std::optional<NSError> error) {
            EXPECT_FALSE(error.has_value());
            removed = true;
        });
        ASSERT_TRUE(kivo::test::waitUntil([&removed] { return removed; }));
    }
    // After the last removal nothing foreign remains and the state returns to disconnected.
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
}

TEST_F(AppleIkev2ControllerTest, PasswordIsHeldOnlyWhileTheConnectionRuns) {
    KIVO_REQUIRE_KEYRING();
    startWindow();
    connectAndWait();
    const CallOutcome state = call("state");
    EXPECT_EQ(*state.value, map({{"state", "connected"}, {"protocol", "ikev2"}}));
    // While connected, the keychain holds the password as UTF-8 bytes.
    EXPECT_EQ(storedPassword(), kPassword.toUtf8());

    const auto manager = vpnService_->sharedManager();
    EXPECT_EQ(manager->localizedDescription(), QStringLiteral("KIVO IKEv2"));
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_FALSE(manager->isOnDemandEnabled());
    const auto* protocol =
        dynamic_cast<const platform::NEVPNProtocolIKEv2*>(manager->protocolConfiguration().get());
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->serverAddress, QStringLiteral("vpn.example.com"));
    EXPECT_EQ(protocol->remoteIdentifier, QStringLiteral("vpn.example.com"));
    // No certificate or shared-secret authentication: the user name and password go through
    // extended authentication.
    EXPECT_EQ(protocol->authenticationMethod, platform::NEVPNIKEAuthenticationMethod::None);
    EXPECT_TRUE(protocol->useExtendedAuthentication);
    EXPECT_EQ(protocol->username, QStringLiteral("user@example.com"));
    EXPECT_FALSE(protocol->passwordReference.isEmpty());
    // All traffic goes through the tunnel, local networks included, and the tunnel stays up
    // through sleep.
    EXPECT_TRUE(protocol->includeAllNetworks);
    EXPECT_FALSE(protocol->excludeLocalNetworks);
    EXPECT_FALSE(protocol->disconnectOnSleep);

    ASSERT_TRUE(call("disconnect").succeeded());
    ASSERT_TRUE(waitForState(kDisconnected));
    // After disconnect the item is gone, the configuration is disabled with its reference cleared,
    // and the state names no protocol.
    EXPECT_FALSE(storedPassword().has_value());
    EXPECT_FALSE(manager->isEnabled());
    EXPECT_TRUE(manager->protocolConfiguration()->passwordReference.isEmpty());
    EXPECT_EQ(*call("state").value, map({{"state", "disconnected"}, {"protocol", Value()}}));
}

TEST_F(AppleIkev2ControllerTest, RefusedConfigurationLeavesNoPassword) {
    KIVO_REQUIRE_KEYRING();
    // The system refuses consent when the configuration is saved.
    vpnService_->setConsentPolicy(platform::VpnConsentPolicy::Refuse);
    startWindow();
    EXPECT_EQ(call("connect", ikev2Connect()).code, QStringLiteral("vpn_consent_denied"));
    // The refusal leaves no password item behind.
    EXPECT_FALSE(storedPassword().has_value());
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
}

TEST_F(AppleIkev2ControllerTest, ConnectWhileIkev2RunsIsBusyWithItsState) {
    KIVO_REQUIRE_KEYRING();
    startWindow();
    connectAndWait();
    // Both a WireGuard and another IKEv2 request are refused, and the refusal's details carry the
    // running connection's state.
    for (const Value& arguments : {wireGuardConnect(), ikev2Connect()}) {
        const CallOutcome refused = call("connect", arguments);
        EXPECT_EQ(refused.code, QStringLiteral("engine_busy"));
        EXPECT_EQ(refused.details, map({{"state", "connected"}, {"protocol", "ikev2"}})) << refused;
    }
}

TEST_F(AppleIkev2ControllerTest, DisconnectsDuringOneTeardownShareItsOutcome) {
    KIVO_REQUIRE_KEYRING();
    startWindow();
    connectAndWait();
    // The teardown fails at its save; the first answer puts the system right again, so a
    // teardown of its own for the second disconnect would succeed.
    vpnService_->setCompletionDelay(30ms);
    vpnService_->setSaveError(NSError(platform::NEVPNError::ConfigurationReadWriteFailed, "io"));
    std::optional<VpnAnswer> first;
    std::optional<VpnAnswer> second;
    // Clearing the save error on the first answer means a separate teardown for the second call
    // would succeed. Its `engine_failure` therefore shows it shared the first teardown's outcome.
    askEngine("disconnect", [&](const VpnAnswer& answer) {
        first = answer;
        vpnService_->setSaveError(std::nullopt);
    });
    askEngine("disconnect", [&](const VpnAnswer& answer) { second = answer; });
    ASSERT_TRUE(kivo::test::waitUntil([&] { return first && second; }));
    EXPECT_EQ(first->errorCode, QStringLiteral("engine_failure"));
    EXPECT_EQ(second->errorCode, QStringLiteral("engine_failure"));
    // Both answers released the pending teardown, so a new disconnect can start.
    EXPECT_FALSE(controller()->ikev2()->isPending());

    // The save error is cleared by now, so the retry tears down and succeeds.
    const CallOutcome retried = call("disconnect");
    EXPECT_TRUE(retried.succeeded()) << retried;
    EXPECT_TRUE(waitForState(kDisconnected));
}

TEST_F(AppleIkev2ControllerTest, ExpiredLeaseIsTornDownAtTheNextTick) {
    KIVO_REQUIRE_KEYRING();
    // The expiry check runs every 40 ms and reads the fixture's controllable clock, not wall time.
    timings_.ikev2ExpiryTick = 40ms;
    startWindow();
    connectAndWait(ikev2Connect(Value(qint64(5000))));
    AppleIkev2Controller* engine = controller()->ikev2();
    const quint64 deadline = engine->deadline();
    // The deadline is the clock's now plus the lease time of 5000 ms.
    EXPECT_EQ(deadline, clock_.nowMilliseconds() + 5000);
    EXPECT_TRUE(engine->isExpiryTimerActive());

    // Ticks before the deadline change nothing.
    clock_.advance(4999);
    kivo::test::waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(engine->deadline(), deadline);
    EXPECT_EQ(stateOf(call("state")), kConnected);

    const quint64 generation = engine->generation();
    // 4999 + 1 reaches the deadline exactly, which is enough to expire. The teardown resets the
    // deadline to 0, bumps the generation, stops the timer and removes the password.
    clock_.advance(1);
    ASSERT_TRUE(kivo::test::waitUntil([engine] { return engine->deadline() == 0; }, 2s));
    EXPECT_GT(engine->generation(), generation);
    EXPECT_FALSE(engine->isExpiryTimerActive());
    EXPECT_FALSE(storedPassword().has_value());
    EXPECT_TRUE(waitForState(kDisconnected));
}

TEST_F(AppleIkev2ControllerTest, ConnectionLeftByAnEarlierRunIsTornDownByTheFirstState) {
    KIVO_REQUIRE_KEYRING();
    startWindow();
    connectAndWait();
    // The host ends; the system's IKEv2 client keeps the connection.
    stopHost();
    stopServices();
    startServices();
    startWindow();

    // The first state call finds the leftover connection, starts its teardown and reports it as
    // disconnecting.
    const CallOutcome first = call("state");
    EXPECT_EQ(*first.value, map({{"state", "disconnecting"}, {"protocol", "ikev2"}})) << first;
    EXPECT_TRUE(waitForState(kDisconnected));
    EXPECT_FALSE(storedPassword().has_value());
}

TEST_F(AppleIkev2ControllerTest, TunnelStartedBesideIkev2EndsItAndIsStoppedAsAStray) {
    KIVO_REQUIRE_KEYRING();
    startWindow();
    connectAndWait();

    // A packet tunnel of the application's extension starts, as from an older run: the system
    // runs one VPN at a time, so the IKEv2 connection ends.
    platform::SystemExtensionRegistry(vpnService_->options().stateFolder)
        .setState(AppleWireGuardController::providerIdentifier(),
                  platform::SystemExtensionState::Activated);
    auto manager = platform::NETunnelProviderManager::create(vpnService_.get());
    auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
    protocol->providerBundleIdentifier = AppleWireGuardController::providerIdentifier();
    protocol->serverAddress = QStringLiteral("KIVO VPN");
    manager->setProtocolConfiguration(protocol);
    manager->setEnabled(true);
    bool saved = false;
    manager->saveToPreferences([&saved](std::optional<NSError> error) {
        EXPECT_FALSE(error.has_value());
        saved = true;
    });
    ASSERT_TRUE(kivo::test::waitUntil([&saved] { return saved; }));
    // A minimal lease with empty configuration and credentials, enough for the tunnel to start.
    const nlohmann::ordered_json lease{{"lease_id", kLeaseId.toStdString()},
                                       {"remaining_access_ms", 60000},
                                       {"configuration", nlohmann::ordered_json::object()},
                                       {"credentials", nlohmann::ordered_json::object()}};
    QVariantMap options;
    options.insert("lease", QByteArray::fromStdString(lease.dump()));
    options.insert("protocol", "wireguard");
    options.insert("nonce", "a1b2c3d4-e5f6-4a7b-9c8d-0e1f2a3b4c5d");
    ASSERT_NO_THROW(manager->connection()->startVPNTunnel(options));

    const auto shared = vpnService_->sharedManager();
    // The system ends the IKEv2 connection when the tunnel starts and records `Superseded` as its
    // last disconnect error.
    ASSERT_TRUE(kivo::test::waitUntil([&shared] {
        return shared->connection()->status() == platform::NEVPNStatus::Disconnected;
    }));
    std::optional<std::optional<NSError>> reason;
    shared->connection()->fetchLastDisconnectError(
        [&reason](std::optional<NSError> error) { reason = std::move(error); });
    ASSERT_TRUE(kivo::test::waitUntil([&reason] { return reason.has_value(); }));
    ASSERT_TRUE(reason->has_value());
    EXPECT_TRUE((*reason)->is(platform::NEVPNConnectionError::Superseded)) << (*reason)->what();
    // The host saw its connection end and dropped the password; no failure sentence is due.
    EXPECT_TRUE(kivo::test::waitUntil([this] { return !storedPassword().has_value(); }));

    // The tunnel has no identity of this host's: the first state stops it.
    const CallOutcome merged = call("state");
    EXPECT_EQ(stateOf(merged), QStringLiteral("disconnecting")) << merged;
    EXPECT_TRUE(waitForState(kDisconnected));
    // The stray tunnel has been stopped as well, not only reported.
    EXPECT_EQ(manager->connection()->status(), platform::NEVPNStatus::Disconnected);
}

TEST_F(AppleIkev2ControllerTest, PasswordWrittenByAnotherRunIsReplacedAtTheNextConnect) {
    startWindow();
    // Idle: whatever password item there was is gone, and the engine knows it.
    EXPECT_EQ(stateOf(call("state")), kDisconnected);
    EXPECT_FALSE(storedPassword().has_value());
    // Another run of the host writes the item meanwhile.
    const platform::Keychain keychain(QStringLiteral("kivo-host-test"));
    platform::SecItemQuery item;
    item.service =
        QStringLiteral("kivo-host-test.ikev2.%1").arg(QCoreApplication::applicationPid());
    item.account = QStringLiteral("active");
    item.useDataProtectionKeychain = true;
    item.accessible = platform::SecAttrAccessible::WhenUnlockedThisDeviceOnly;
    item.valueData = QByteArray("an older password");
    ASSERT_EQ(keychain.SecItemAdd(item), platform::errSecSuccess);
    connectAndWait();
    EXPECT_EQ(storedPassword(), kPassword.toUtf8());
}

TEST_F(AppleIkev2ControllerTest, RefusedCredentialsAreReportedOnceWithTheFirstDisconnected) {
    KIVO_REQUIRE_KEYRING();
    startWindow();
    // Each case differs from the account the server accepts in one point: the password's case, the
    // user name or the server.
    const Value cases[] = {
        withPassword("correct horse batterY"),
        withConfiguration("username", "someone@example.com"),
        serverCase(QStringLiteral("vpn2.example.com")),
    };
    for (const Value& arguments : cases) {
        SCOPED_TRACE(arguments.debugString().toStdString());
        // The start is accepted; the server refuses after the handshake.
        const CallOutcome started = call("connect", arguments);
        ASSERT_TRUE(started.succeeded()) << started;
        // One state call at a time, as the client's poll asks.
        std::optional<Value> ended;
        QElapsedTimer elapsed;
        elapsed.start();
        // Polls for up to 5 s with a pause of 20 ms between reads, and keeps the first answer that
        // is disconnected.
        while (!ended && elapsed.elapsed() < 5000) {
            const CallOutcome state = call("state");
            if (stateOf(state) == kDisconnected)
                ended = *state.value;
            else
                kivo::test::waitUntil([] { return false; }, 20ms);
        }
        ASSERT_TRUE(ended.has_value());
        // That first disconnected state carries `ike_auth_failed`.
        EXPECT_EQ(*ended, map({{"state", "disconnected"},
                               {"protocol", Value()},
                               {"error_code", "ike_auth_failed"}}))
            << ended->debugString().toStdString();
        // The next read has no `error_code`: the failure is reported only on the first
        // disconnected state after it.
        EXPECT_EQ(*call("state").value, map({{"state", "disconnected"}, {"protocol", Value()}}))
            << "the failure is told once";
        EXPECT_FALSE(storedPassword().has_value());
        // A failed connection leaves no password item and no deadline.
        EXPECT_EQ(controller()->ikev2()->deadline(), 0u);
    }
    // The account the server knows still connects, and its end by disconnect has no reason.
    connectAndWait();
    ASSERT_TRUE(call("disconnect").succeeded());
    ASSERT_TRUE(waitForState(kDisconnected));
    EXPECT_EQ(*call("state").value, map({{"state", "disconnected"}, {"protocol", Value()}}));
}

}  // namespace
}  // namespace kivo::host::test
