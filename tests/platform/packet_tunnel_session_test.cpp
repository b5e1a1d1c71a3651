// Packet-tunnel sessions run by the real kivo-tunnel: statuses, provider messages, and a tunnel
// that outlives the application and is found again by its next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <nlohmann/json.hpp>

#include "support/run_task.h"
#include "system_vpn_fixture.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Records the status each notification finds, leaving out repeats (two changes in quick
// succession may both be read after the second).
class StatusLog : public QObject {
public:
    explicit StatusLog(NEVPNConnection* connection) {
        connect(connection, &NEVPNConnection::statusDidChange, this,
                [this](NEVPNConnection* changed) {
                    if (statuses.isEmpty() || statuses.last() != changed->status())
                        statuses.append(changed->status());
                });
    }
    bool saw(NEVPNStatus status) const { return statuses.contains(status); }
    QList<NEVPNStatus> statuses;
};

// The reply of the extension to one provider message.
struct Reply {
    bool arrived = false;
    std::optional<QByteArray> data;
    Json json() const {
        return data ? Json::parse(data->begin(), data->end(), nullptr, false) : Json();
    }
};

class PacketTunnelSessionTest : public test::SystemVpnFixture {
protected:
    NETunnelProviderSession* session(const std::shared_ptr<NETunnelProviderManager>& manager) {
        return qobject_cast<NETunnelProviderSession*>(manager->connection());
    }
    void startConnected(const std::shared_ptr<NETunnelProviderManager>& manager,
                        int remainingAccessMs = 60000) {
        session(manager)->startTunnel(test::tunnelStartOptions(remainingAccessMs));
        track(service(), manager->connection());
        ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Connected));
    }
    std::shared_ptr<Reply> send(NETunnelProviderSession* session, const QByteArray& message) {
        auto reply = std::make_shared<Reply>();
        session->sendProviderMessage(message, [reply](std::optional<QByteArray> data) {
            reply->arrived = true;
            reply->data = std::move(data);
        });
        EXPECT_FALSE(reply->arrived) << "answered inside the caller's stack";
        return reply;
    }
    bool arrives(const std::shared_ptr<Reply>& reply, std::chrono::milliseconds limit = 3s) {
        return kivo::test::waitUntil([reply] { return reply->arrived; }, limit);
    }
    void stopAndWait(const std::shared_ptr<NETunnelProviderManager>& manager) {
        manager->connection()->stopVPNTunnel();
        EXPECT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
    }
};

TEST_F(PacketTunnelSessionTest, StatusesFollowTheTunnelFromStartToStop) {
    auto manager = savedTunnelManager();
    kivo::test::drainEvents();
    StatusLog log(manager->connection());
    session(manager)->startTunnel(test::tunnelStartOptions());
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Connecting);
    track(service(), manager->connection());
    ASSERT_TRUE(kivo::test::waitUntil([&log] { return log.saw(NEVPNStatus::Connected); }));
    // A second start of a running session changes nothing.
    manager->connection()->startVPNTunnel(test::tunnelStartOptions());
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnecting);
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
    kivo::test::drainEvents();
    EXPECT_EQ(log.statuses,
              (QList<NEVPNStatus>{NEVPNStatus::Connecting, NEVPNStatus::Connected,
                                  NEVPNStatus::Disconnecting, NEVPNStatus::Disconnected}));
    EXPECT_THROW(send(session(manager), test::hostMessage("state")), NSError);
}

TEST_F(PacketTunnelSessionTest, ProviderMessagesAreAnsweredForTheTunnelsOwnIdentity) {
    auto manager = savedTunnelManager();
    startConnected(manager);

    auto state = send(session(manager), test::hostMessage("state"));
    ASSERT_TRUE(arrives(state));
    EXPECT_EQ(state->json().dump(), Json({{"protocol", "wireguard"},
                                          {"lease_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                          {"nonce", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                                          {"state", "connected"}})
                                        .dump());

    auto extension =
        send(session(manager), test::hostMessage("extend_wireguard_lease", QString(), 90000));
    ASSERT_TRUE(arrives(extension));
    EXPECT_EQ(extension->json()["ok"], true);

    auto foreign =
        send(session(manager), test::hostMessage("state", "11111111-1111-4111-8111-111111111111"));
    ASSERT_TRUE(arrives(foreign));
    EXPECT_EQ(foreign->json(), Json({{"error", "identity_mismatch"}}));
    stopAndWait(manager);
}

TEST_F(PacketTunnelSessionTest, SilentLateForeignAndEmptyRepliesAreObservable) {
    auto manager = savedTunnelManager();
    startConnected(manager);
    auto* connection = manager->connection();

    ASSERT_TRUE(service().setTunnelReplyMode(connection, "state", "silent"));
    auto silent = send(session(manager), test::hostMessage("state"));
    EXPECT_FALSE(arrives(silent, 300ms));

    ASSERT_TRUE(service().setTunnelReplyMode(connection, "state", "late", 250ms));
    QElapsedTimer clock;
    clock.start();
    auto late = send(session(manager), test::hostMessage("state"));
    ASSERT_TRUE(arrives(late));
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_EQ(late->json()["state"], "connected");

    ASSERT_TRUE(service().setTunnelReplyMode(connection, "state", "foreign"));
    auto foreign = send(session(manager), test::hostMessage("state"));
    ASSERT_TRUE(arrives(foreign));
    EXPECT_NE(foreign->json()["nonce"], "7c9e6679-7425-40de-944b-e07fc1f90ae7");

    ASSERT_TRUE(service().setTunnelReplyMode(connection, "state", "nil"));
    auto none = send(session(manager), test::hostMessage("state"));
    ASSERT_TRUE(arrives(none));
    EXPECT_FALSE(none->data.has_value());

    ASSERT_TRUE(service().setTunnelReplyMode(connection, "state", "empty"));
    auto empty = send(session(manager), test::hostMessage("state"));
    ASSERT_TRUE(arrives(empty));
    EXPECT_EQ(empty->data, QByteArray(""));

    // The silent message is still unanswered; when the extension ends, its handler hears nothing.
    stopAndWait(manager);
    EXPECT_TRUE(arrives(silent));
    EXPECT_FALSE(silent->data.has_value());
}

TEST_F(PacketTunnelSessionTest, TunnelEndsByItselfWhenItsAccessTimeRunsOut) {
    auto manager = savedTunnelManager();
    startConnected(manager, 1000);
    const auto pid = service().tunnelProcessId(manager->connection());
    ASSERT_TRUE(pid);
    // Nobody stops it: its access time does.
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
    EXPECT_TRUE(kivo::test::waitUntil([&pid] { return ::kill(pid_t(*pid), 0) != 0; }));
}

TEST_F(PacketTunnelSessionTest, ExtensionRefusingItsLeaseEndsTheSessionVisibly) {
    auto manager = savedTunnelManager();
    kivo::test::drainEvents();
    QSignalSpy changes(manager->connection(), &NEVPNConnection::statusDidChange);
    session(manager)->startTunnel(test::tunnelStartOptions(0));
    track(service(), manager->connection());
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
    // Both changes are announced, though the status is back where it was.
    EXPECT_TRUE(kivo::test::waitUntil([&changes] { return changes.count() == 2; }));
    // The extension's own reason is the session's last disconnect error.
    std::optional<std::optional<NSError>> reason;
    manager->connection()->fetchLastDisconnectError(
        [&reason](std::optional<NSError> error) { reason = std::move(error); });
    ASSERT_TRUE(kivo::test::waitUntil([&reason] { return reason.has_value(); }));
    ASSERT_TRUE(reason->has_value());
    EXPECT_TRUE((*reason)->is(NEVPNConnectionError::PluginFailed)) << (*reason)->what();
    EXPECT_TRUE((*reason)->localizedDescription().contains(QStringLiteral("remaining_access_ms")))
        << (*reason)->what();
}

TEST_F(PacketTunnelSessionTest, InterruptedSessionEnds) {
    auto manager = savedTunnelManager();
    startConnected(manager);
    service().interruptConnection(manager->connection());
    EXPECT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
}

TEST_F(PacketTunnelSessionTest, RemovingTheConfigurationEndsItsSession) {
    auto manager = savedTunnelManager();
    startConnected(manager);
    const auto others = loadAll(service());
    ASSERT_EQ(others.size(), 1);
    EXPECT_EQ(others.first()->connection()->status(), NEVPNStatus::Connected);
    ASSERT_FALSE(await([manager](auto done) { manager->removeFromPreferences(done); }).error);
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Invalid);
    EXPECT_TRUE(waitForStatus(others.first()->connection(), NEVPNStatus::Disconnected));
}

TEST_F(PacketTunnelSessionTest, StopWhileTheExtensionIsStillLaunchingWins) {
    auto manager = savedTunnelManager();
    session(manager)->startTunnel(test::tunnelStartOptions());
    track(service(), manager->connection());
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnecting);
    EXPECT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
    // And the configuration starts again afterwards.
    startConnected(manager);
    stopAndWait(manager);
}

TEST_F(PacketTunnelSessionTest, ServiceInstancesShareOneTunnel) {
    auto manager = savedTunnelManager();
    startConnected(manager);
    auto other = makeService();
    const auto found = loadAll(*other);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first()->connection()->status(), NEVPNStatus::Connected);
    // A stop from one instance is seen by the other.
    found.first()->connection()->stopVPNTunnel();
    EXPECT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
}

// Runs in a child process: saves a configuration, starts its tunnel and ends without stopping it,
// as an application that quits while connected.
TEST_F(PacketTunnelSessionTest, DISABLED_StartTunnelAndQuit) {
    const QString folder = qEnvironmentVariable("KIVO_TEST_VPN_STATE");
    if (folder.isEmpty())
        GTEST_SKIP() << "only run as the child of TunnelOutlivesTheApplication";
    auto options = this->options();
    options.stateFolder = folder;
    // The user approved the extension on this machine earlier.
    SystemExtensionRegistry(folder).setState(test::kProviderId, SystemExtensionState::Activated);
    SystemVpnService service(options);
    auto manager = newTunnelManager(service);
    ASSERT_FALSE(save(manager).error);
    ASSERT_FALSE(load(manager).error);
    manager->connection()->startVPNTunnel(test::tunnelStartOptions());
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Connected));
}

TEST_F(PacketTunnelSessionTest, TunnelOutlivesTheApplicationAndIsFoundAgain) {
    QProcess application;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVO_TEST_VPN_STATE"), folder_.path());
    application.setProcessEnvironment(environment);
    application.setProgram(QCoreApplication::applicationFilePath());
    application.setArguments({QStringLiteral("--gtest_also_run_disabled_tests"),
                              QStringLiteral("--gtest_filter=PacketTunnelSessionTest.DISABLED_"
                                             "StartTunnelAndQuit")});
    application.start();
    ASSERT_TRUE(application.waitForFinished(20000));
    ASSERT_EQ(application.exitCode(), 0) << application.readAllStandardOutput().toStdString();

    // The next run of the application.
    const auto found = loadAll(service());
    ASSERT_EQ(found.size(), 1);
    auto manager = found.first();
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Connected);
    track(service(), manager->connection());
    const auto pid = service().tunnelProcessId(manager->connection());
    ASSERT_TRUE(pid);

    auto state = send(session(manager), test::hostMessage("state"));
    ASSERT_TRUE(arrives(state));
    EXPECT_EQ(state->json()["state"], "connected");

    stopAndWait(manager);
    EXPECT_TRUE(kivo::test::waitUntil([&pid] { return ::kill(pid_t(*pid), 0) != 0; }))
        << "the extension process did not end";

    // A run after that finds no tunnel.
    auto third = makeService();
    const auto again = loadAll(*third);
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again.first()->connection()->status(), NEVPNStatus::Disconnected);
}

}  // namespace
}  // namespace kivo::platform
