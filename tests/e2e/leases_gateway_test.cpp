// The device and lease stores against a kivo-gateway process: registering this installation's
// device, reserving every lease-based protocol in turn (each reservation releasing the one
// before), reading until active, renewing and revoking, and a reservation whose answer the
// service processed but never delivered.
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/client_config.h"
#include "client/client_leases.h"
#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/leases_support_fixture.h"
#include "client/native_vpn.h"
#include "client/storage_keys.h"
#include "client/wireguard_devices.h"
#include "gateway/gateway_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using gateway::test::GatewayProcess;
using gateway::test::Json;
using test::runTask;

constexpr std::chrono::milliseconds kPause{50};
constexpr int kMaxReads = 60;

QCoro::Task<void> shortPause(std::chrono::milliseconds) {
    co_await QCoro::sleepFor(kPause);
}

class LeasesGatewayTest : public ::testing::Test {
protected:
    LeasesGatewayTest()
        : gateway({QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("300"),
                   QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("300")}) {}

    void SetUp() override {
        ASSERT_GT(gateway.port(), 0);
        GatewayApi::Options options;
        options.extraCaFile = QString::fromStdString(gateway.caFile());
        api = std::make_unique<GatewayApi>(origin(), sessionReader(), sessionWriter(), options);
        runTask(api->login(QString::fromLatin1(gateway::test::kDemoEmail),
                           QString::fromLatin1(gateway::test::kDemoPassword)));
        const ClientConfig config = runTask(api->config());
        ASSERT_TRUE(config.accountId().has_value());
        accountId = *config.accountId();

        devices = std::make_unique<WireGuardDevices>(*api, vpn, QStringLiteral("macos"),
                                                     storage.reader(), storage.writer());
        leases =
            std::make_unique<ClientLeases>(*api, storage.reader(), storage.writer(), shortPause);
    }

    QUrl origin() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(gateway.port())); }

    GatewayApi::SessionReader sessionReader() {
        return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    }
    GatewayApi::SessionWriter sessionWriter() {
        return [](std::optional<QString>) -> QCoro::Task<void> { co_return; };
    }

    QString intentKey(const QString& deviceId, VpnProtocol protocol) const {
        return QStringLiteral("kivo.lease.") + encodedOrigin(origin()) + u'.' + accountId + u'.' +
               deviceId + u'.' + apiId(protocol);
    }

    // The service's view of the account's leases, by lease id.
    Json serviceLease(const QString& leaseId) {
        const auto answer = gateway.adminGet("/admin/leases?account_id=" + accountId.toStdString());
        EXPECT_EQ(answer.status, 200) << answer.body;
        for (const Json& lease : answer.json["leases"]) {
            if (lease["lease_id"] == leaseId.toStdString())
                return lease;
        }
        return nullptr;
    }

    RegisteredDevice registeredDevice() {
        auto found = runTask(devices->localRegistered(accountId));
        if (found)
            return *found;
        return runTask(devices->registerDevice(accountId));
    }

    // Reads the lease until the predicate holds (each read its own action of the store).
    ClientLease readUntil(const QString& deviceId, VpnProtocol protocol, ClientLease lease,
                          const std::function<bool(const ClientLease&)>& done) {
        for (int read = 0; read < kMaxReads && !done(lease); ++read) {
            runTask(QCoro::sleepFor(kPause));
            lease = runTask(leases->read(accountId, deviceId, protocol));
        }
        EXPECT_TRUE(done(lease)) << leaseStateName(lease.state).toStdString();
        return lease;
    }

    GatewayProcess gateway;
    std::unique_ptr<GatewayApi> api;
    BinaryMessenger messenger;
    test::HostKeyGenerator keys{&messenger};
    NativeVpn vpn{&messenger};
    test::MemoryStorage storage;
    std::unique_ptr<WireGuardDevices> devices;
    std::unique_ptr<ClientLeases> leases;
    QString accountId;
};

TEST_F(LeasesGatewayTest, DeviceIsRegisteredOnceAndItsKeyHandedOutOnlyForIt) {
    EXPECT_EQ(runTask(devices->localRegistered(accountId)), std::nullopt);
    const RegisteredDevice device = runTask(devices->registerDevice(accountId));
    EXPECT_EQ(device.accountId, accountId);
    EXPECT_EQ(device.state, u"registered");
    EXPECT_EQ(keys.calls(), 1);

    const auto found = runTask(devices->localRegistered(accountId));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, device);
    const QList<RegisteredDevice> listed = runTask(devices->list(accountId));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0], device);

    // The private key belongs to the public key the service holds.
    const QString privateKey = runTask(devices->privateKeyFor(accountId, device));
    EXPECT_TRUE(validKeyText(privateKey));
    EXPECT_EQ(runTask(devices->registerDevice(accountId)), device);
    EXPECT_EQ(keys.calls(), 1);

    // Revoked at the service: the next registration makes a new identity.
    const auto revoked =
        gateway.adminPost("/admin/devices/revoke", {{"device_id", device.deviceId.toStdString()}});
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(runTask(devices->localRegistered(accountId)), std::nullopt);
    try {
        runTask(devices->registerDevice(accountId));
        ADD_FAILURE() << "a revoked device registered again";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), u"device_revoked");
        EXPECT_EQ(error.category(), QStringLiteral("device_registration"));
    }
    const RegisteredDevice fresh = runTask(devices->registerDevice(accountId));
    EXPECT_NE(fresh.deviceId, device.deviceId);
    EXPECT_EQ(keys.calls(), 2);
}

TEST_F(LeasesGatewayTest, EveryProtocolInTurnReleasingTheOneBefore) {
    const RegisteredDevice device = registeredDevice();
    struct Step {
        VpnProtocol protocol;
        const char* transport;
    };
    const std::vector<Step> steps = {{VpnProtocol::wireguard, "amneziawg_3_1"},
                                     {VpnProtocol::shadowsocks, "wireguard"},
                                     {VpnProtocol::vlessReality, "wireguard"},
                                     {VpnProtocol::hysteria2, "wireguard"},
                                     {VpnProtocol::wireguard, "wireguard"}};
    std::optional<ClientLease> previous;
    for (const Step& step : steps) {
        SCOPED_TRACE(apiId(step.protocol).toStdString() + " " + step.transport);
        ClientLease lease = runTask(leases->reserve(accountId, device.deviceId, step.protocol,
                                                    QString::fromLatin1(step.transport)));
        EXPECT_NE(lease.state, LeaseState::closed);

        // The reservation released the lease of the protocol before and waited for it to close.
        if (previous) {
            EXPECT_EQ(serviceLease(previous->leaseId)["state"], "closed");
            EXPECT_FALSE(storage.value(intentKey(device.deviceId, previous->protocol)));
        }

        lease = readUntil(device.deviceId, step.protocol, lease,
                          [](const ClientLease& l) { return l.isUsable(); });
        ASSERT_TRUE(lease.isUsable());
        EXPECT_TRUE(lease._validConfiguration());
        EXPECT_EQ(lease.configuration->contains("transport"),
                  std::string(step.transport) == "amneziawg_3_1");
        EXPECT_EQ(serviceLease(lease.leaseId)["request_key"],
                  Json::parse(storage.value(intentKey(device.deviceId, step.protocol))
                                  ->toStdString())["request_key"]);

        if (usesClientKey(step.protocol)) {
            const QString key =
                runTask(leases->activeClientKeyFor(accountId, device.deviceId, lease));
            EXPECT_TRUE(_validClientKey(step.protocol, key));
        } else {
            EXPECT_TRUE(validKeyText(runTask(devices->privateKeyFor(accountId, device))));
        }

        const ClientLease renewed =
            runTask(leases->renew(accountId, device.deviceId, step.protocol));
        EXPECT_EQ(renewed.leaseId, lease.leaseId);
        ASSERT_TRUE(renewed.isUsable());
        EXPECT_TRUE(
            step.protocol == VpnProtocol::wireguard
                ? _sameWgConfiguration(*lease.configuration, *renewed.configuration)
                : _sameClientKeyConfiguration(*lease.configuration, *renewed.configuration));
        EXPECT_GE(renewed.expiresAt, lease.expiresAt);
        previous = renewed;
    }

    // The last one is revoked and followed until it closes; its intent goes with it.
    ClientLease last = runTask(leases->revoke(accountId, device.deviceId, previous->protocol));
    last = readUntil(device.deviceId, previous->protocol, last,
                     [](const ClientLease& l) { return l.isClosed(); });
    EXPECT_FALSE(storage.value(intentKey(device.deviceId, previous->protocol)));
    try {
        runTask(leases->read(accountId, device.deviceId, previous->protocol));
        ADD_FAILURE() << "a closed lease was read again";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), u"lease_not_found");
    }
}

TEST_F(LeasesGatewayTest, ReservationWhoseAnswerWasLostEndsOnTheSameLease) {
    const RegisteredDevice device = registeredDevice();
    ASSERT_EQ(gateway.adminPost("/admin/requests/clear", Json::object()).status, 200);
    // Every answer is lost; the client sends the reservation once and gives up.
    const auto fault = gateway.adminPost("/admin/faults", {{"path", "client-leases/reserve"},
                                                           {"method", "POST"},
                                                           {"kind", "lost_answer"},
                                                           {"times", 10}});
    ASSERT_EQ(fault.status, 200) << fault.body;

    try {
        runTask(leases->reserve(accountId, device.deviceId, VpnProtocol::hysteria2,
                                QStringLiteral("wireguard")));
        ADD_FAILURE() << "a lost answer arrived";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), u"network_unavailable");
        EXPECT_EQ(error.category(), QStringLiteral("lease_reservation"));
    }
    const Json pending = Json::parse(
        storage.value(intentKey(device.deviceId, VpnProtocol::hysteria2))->toStdString());
    EXPECT_TRUE(pending["lease_id"].is_null());
    const auto lost = gateway.adminGet("/admin/requests?path=client-leases/reserve");
    const std::size_t lostCount = lost.json["requests"].size();
    ASSERT_EQ(lostCount, 1U) << lost.body;
    ASSERT_EQ(gateway.adminPost("/admin/faults/clear", Json::object()).status, 200);

    const ClientLease lease = runTask(leases->reserve(
        accountId, device.deviceId, VpnProtocol::hysteria2, QStringLiteral("wireguard")));
    const auto listed = gateway.adminGet("/admin/leases?account_id=" + accountId.toStdString());
    ASSERT_EQ(listed.json["leases"].size(), 1U) << listed.body;
    EXPECT_EQ(listed.json["leases"][0]["lease_id"], lease.leaseId.toStdString());
    const Json stored = Json::parse(
        storage.value(intentKey(device.deviceId, VpnProtocol::hysteria2))->toStdString());
    EXPECT_EQ(stored["lease_id"], lease.leaseId.toStdString());
    EXPECT_EQ(stored["request_key"], pending["request_key"]);

    // The service saw the same request key (and client key) every time: processed without an
    // answer first, then answered from the lease the first one made.
    const auto log = gateway.adminGet("/admin/requests?path=client-leases/reserve");
    const Json& requests = log.json["requests"];
    ASSERT_EQ(requests.size(), lostCount + 1) << log.body;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]["body"]["request_key"], pending["request_key"]);
        EXPECT_EQ(requests[i]["body"]["client_key"], requests[0]["body"]["client_key"]);
        EXPECT_EQ(requests[i]["status"], i < lostCount ? 0 : 200);
    }
    EXPECT_EQ(requests[0]["fault"], "lost_answer");
}

}  // namespace
}  // namespace kivo
