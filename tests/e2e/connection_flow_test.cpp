// The connect, disconnect and poll sequences against a kivo-gateway process and a scripted host
// on the real VPN channel, on a fake stopwatch.
#include <gtest/gtest.h>

#include "connection_harness_fixture.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;

namespace {

const QString kSessionExpired =
    QStringLiteral("WireGuard 연결 권한이 만료되어 연결을 해제했습니다.");

nlohmann::ordered_json settings(nlohmann::ordered_json body) {
    return body;
}

TEST(ConnectionFlow, Ikev2NeverTouchesDevicesOrLeases) {
    ConnectionHarness h;
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::ikev2);
    runTask(h.controller->_connect());
    EXPECT_FALSE(h.controller->errorText()) << h.controller->errorText()->toStdString();
    ASSERT_EQ(h.host.count("connect"), 1);
    const Value& args = h.host.last("connect")->arguments;
    EXPECT_EQ(*args.find("protocol"), Value("ikev2"));
    EXPECT_FALSE(args.find("credentials")->find("password")->toString().isEmpty());
    EXPECT_EQ(args.find("lease_id"), nullptr);
    for (const QString& r : h.requests()) {
        EXPECT_FALSE(r.contains("client-devices") || r.contains("client-leases"))
            << r.toStdString();
    }
    EXPECT_EQ(h.controller->tunnelState(), VpnState::connected);
    EXPECT_FALSE(h.controller->wgSession() || h.controller->clientKeySession());
}

TEST(ConnectionFlow, WireGuardRegistersAnUnknownDeviceBeforeReserving) {
    ConnectionHarness h;
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    ASSERT_FALSE(h.controller->errorText()) << h.controller->errorText()->toStdString();
    const QStringList requests = h.requests();
    const auto registered = requests.indexOf("POST client-devices/register");
    const auto reserved = requests.indexOf("POST client-leases/reserve");
    ASSERT_GE(registered, 0);
    EXPECT_GT(reserved, registered);
    ASSERT_TRUE(h.controller->wgSession());
    const auto devices = h.gateway.adminGet("/admin/devices?email=demo@kivo.test").json;
    ASSERT_FALSE(devices.at("devices").empty());
    EXPECT_EQ(h.controller->wgSession()->deviceId.toStdString(),
              devices.at("devices").back().at("device_id").get<std::string>());
    const Value& args = h.host.last("connect")->arguments;
    EXPECT_EQ(*args.find("lease_id"), Value(h.controller->wgSession()->leaseId));
    EXPECT_EQ(args.find("credentials")->find("private_key")->toString().size(), 44);
}

TEST(ConnectionFlow, ReservedLeaseIsReadFifteenTimesThenPending) {
    ConnectionHarness h;
    h.signIn();
    h.gateway.adminPost("/admin/settings", settings({{"lease_activation_delay_ms", 3600000}}));
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    EXPECT_EQ(h.errorCode(), "lease_pending");
    EXPECT_EQ(h.requestCount("GET client-leases"), 15);
    EXPECT_EQ(h.host.count("connect"), 0);
}

TEST(ConnectionFlow, AccessRunningOutWhileTheLeaseWaitsEndsTheConnect) {
    ConnectionHarness h;
    h.signIn();
    const auto status = h.gateway.adminGet("/admin/status").json;
    QDateTime now = QDateTime::fromString(
        QString::fromStdString(status.at("server_time").get<std::string>()), Qt::ISODateWithMs);
    h.gateway.adminPost("/admin/accounts/access",
                        {{"email", "demo@kivo.test"},
                         {"ends_at", now.addSecs(5).toUTC().toString(Qt::ISODate).toStdString()}});
    h.gateway.adminPost("/admin/settings", settings({{"lease_activation_delay_ms", 3600000}}));
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    EXPECT_EQ(h.errorCode(), "vpn_access_required");
    EXPECT_LT(h.requestCount("GET client-leases"), 15);
    EXPECT_EQ(h.host.count("connect"), 0);
}

TEST(ConnectionFlow, ShortLeaseLimitsTheHostAllowance) {
    ConnectionHarness h({"--lease-ttl-s", "5", "--lease-activation-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::shadowsocks);
    runTask(h.controller->_connect());
    ASSERT_FALSE(h.controller->errorText()) << h.controller->errorText()->toStdString();
    const qint64 ms = h.host.last("connect")->arguments.find("remaining_access_ms")->toInt();
    EXPECT_GT(ms, 0);
    EXPECT_LE(ms, 5000);
    ASSERT_TRUE(h.controller->clientKeySession());
    EXPECT_FALSE(h.controller->wgSession());
}

TEST(ConnectionFlow, SigningOutWhileTheLeaseWaitsNeverReachesTheHost) {
    ConnectionHarness h;
    h.signIn();
    h.gateway.adminPost("/admin/settings", settings({{"lease_activation_delay_ms", 3600000}}));
    GatewayApi* api = h.api.get();
    // The clock keeps this hook: a plain pointer back to it, or the two would keep each other.
    h.time->onSleep = [api, time = h.time.get()]() -> QCoro::Task<void> {
        if (time->sleeps == 3)
            co_await api->logout();
    };
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    EXPECT_EQ(h.errorCode(), "session_changed");
    EXPECT_EQ(h.host.count("connect"), 0);
}

TEST(ConnectionFlow, DisconnectStuckConnectingKeepsTheLeasesForTheNextConnect) {
    ConnectionHarness h({"--lease-activation-delay-ms", "0", "--lease-revoke-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    ASSERT_TRUE(h.controller->wgSession());
    const QString leaseId = h.controller->wgSession()->leaseId;

    h.host.stateAfterDisconnect = QStringLiteral("connecting");
    runTask(h.controller->_disconnect());
    EXPECT_EQ(h.errorCode(), "engine_busy");
    EXPECT_TRUE(h.controller->releasing());
    ASSERT_TRUE(h.controller->wgSession());
    EXPECT_EQ(h.requestCount("POST client-leases/revoke"), 0);
    // A poll meanwhile keeps the sessions: the release is still owed.
    runTask(h.controller->_poll());
    EXPECT_TRUE(h.controller->wgSession());

    // The next connect repeats the disconnect and the release first.
    h.host.stateAfterDisconnect = QStringLiteral("disconnected");
    runTask(h.controller->_connect());
    EXPECT_GE(h.requestCount("POST client-leases/revoke"), 1);
    EXPECT_FALSE(h.controller->releasing());
    ASSERT_TRUE(h.controller->wgSession());
    EXPECT_NE(h.controller->wgSession()->leaseId, leaseId);
}

TEST(ConnectionFlow, StopForInstallRefusesWhileAReleaseIsPending) {
    ConnectionHarness h({"--lease-activation-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    // The service never closes the lease: the tunnel goes down but the release stays owed.
    h.gateway.adminPost("/admin/settings", settings({{"lease_revoke_delay_ms", 3600000}}));
    EXPECT_FALSE(runTask(h.controller->_stopForInstall()));
    EXPECT_EQ(h.controller->tunnelState(), VpnState::disconnected);
    EXPECT_TRUE(h.controller->releasing());
    EXPECT_EQ(h.errorCode(), "lease_pending");
    EXPECT_FALSE(h.controller->stoppingForInstall());
}

TEST(ConnectionFlow, RenewalTimelineOfANinetySecondLease) {
    ConnectionHarness h({"--lease-ttl-s", "90", "--lease-activation-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    ASSERT_TRUE(h.controller->wgSession());
    const auto renewals = [&] { return h.requestCount("POST client-leases/renew"); };

    // More than 60 s left: no renewal.
    h.time->advance(std::chrono::seconds(20));
    runTask(h.controller->_poll());
    EXPECT_EQ(renewals(), 0);

    // 60 s left: renew, and extend the host by the new grant.
    h.gateway.adminPost("/admin/clock", {{"advance_ms", 20000}});
    h.time->advance(std::chrono::seconds(10));
    runTask(h.controller->_poll());
    EXPECT_EQ(renewals(), 1);
    ASSERT_EQ(h.host.count("extend_wireguard_lease"), 1);
    const qint64 granted =
        h.host.last("extend_wireguard_lease")->arguments.find("remaining_access_ms")->toInt();
    EXPECT_GT(granted, 60000);
    EXPECT_LE(granted, 90000);

    // Within 10 s of an attempt nothing is sent again.
    h.time->advance(std::chrono::seconds(5));
    h.gateway.adminPost("/admin/clock", {{"advance_ms", 5000}});
    runTask(h.controller->_poll());
    EXPECT_EQ(renewals(), 1);
}

TEST(ConnectionFlow, RenewedLeaseWithAnotherEndpointIsLostAndTheTunnelStops) {
    ConnectionHarness h({"--lease-activation-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::wireguard);
    runTask(h.controller->_connect());
    ASSERT_TRUE(h.controller->wgSession());
    // The running tunnel was handed another endpoint than the service will renew.
    auto session = *h.controller->wgSession();
    nlohmann::ordered_json changed = session.configuration;
    changed["endpoint"] = "198.51.100.77:51820";
    const_cast<std::optional<LeaseSession>&>(h.controller->wgSession())->configuration = changed;
    h.time->setNow(h.controller->wgSession()->deadline - std::chrono::seconds(30));
    runTask(h.controller->_poll());  // renewal marks the lease lost, enforcement stops the tunnel
    EXPECT_EQ(h.host.count("disconnect"), 1);
    EXPECT_EQ(h.controller->errorText(), kSessionExpired);
}

TEST(ConnectionFlow, AccessEndingWhileConnectedWithHysteria2StopsTheTunnel) {
    ConnectionHarness h({"--lease-activation-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::hysteria2);
    runTask(h.controller->_connect());
    ASSERT_TRUE(h.controller->clientKeySession());
    // The access clock runs out before the lease does.
    const Duration accessLeft =
        h.controller->configuration()->accessLeft(h.controller->configAge());
    const_cast<std::optional<LeaseSession>&>(h.controller->clientKeySession())->deadline =
        h.controller->now() + accessLeft + std::chrono::hours(1);
    h.time->advance(accessLeft + std::chrono::seconds(1));
    runTask(h.controller->_poll());
    EXPECT_EQ(h.controller->errorText(),
              QStringLiteral("이용권이 만료되어 VPN 연결을 해제했습니다."));
}

TEST(ConnectionFlow, LeaseEndingFirstNamesTheProtocol) {
    ConnectionHarness h({"--lease-activation-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::hysteria2);
    runTask(h.controller->_connect());
    ASSERT_TRUE(h.controller->clientKeySession());
    h.gateway.adminPost("/admin/faults", {{"path", "/api/v1/users/client-leases/renew"},
                                          {"kind", "status"},
                                          {"status", 503},
                                          {"body", {{"error", "unavailable"}}}});
    h.time->setNow(h.controller->clientKeySession()->deadline + std::chrono::seconds(1));
    runTask(h.controller->_poll());
    EXPECT_EQ(h.controller->errorText(),
              QStringLiteral("Hysteria 2 연결 권한이 만료되어 연결을 해제했습니다."));
}

TEST(ConnectionFlow, SignOutElsewhereWhileConnectedWithIkev2) {
    ConnectionHarness h;
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::ikev2);
    runTask(h.controller->_connect());
    ASSERT_EQ(h.controller->tunnelState(), VpnState::connected);
    runTask(h.api->logout());  // the session vanishes under the screen
    runTask(h.controller->_poll());
    EXPECT_EQ(h.host.count("disconnect"), 1);
    EXPECT_EQ(h.controller->errorText(), QStringLiteral("로그인이 필요합니다."));
    EXPECT_EQ(h.controller->tunnelState(), VpnState::disconnected);
}

}  // namespace
