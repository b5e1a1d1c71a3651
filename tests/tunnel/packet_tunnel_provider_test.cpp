#include <gtest/gtest.h>
#include <QList>

#include "support/run_task.h"
#include "tools/tunnel/packet_tunnel_provider.h"
#include "tunnel_fixture.h"

namespace kivo::tunnel {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::hostMessage;
using test::Json;
using test::parse;
using test::startOptions;

// A provider on a clock the test moves, with short handshake and teardown.
class ProviderTest : public ::testing::Test {
protected:
    ProviderTest() : provider_({10ms, 5ms}, [this] { return now_; }) {
        QObject::connect(&provider_, &PacketTunnelProvider::stateChanged,
                         [this](TunnelState state) { states_.append(state); });
    }

    void startConnected(Json remaining = 60000) {
        ASSERT_TRUE(provider_.startTunnel(startOptions(QStringLiteral("wireguard"), remaining)));
        ASSERT_TRUE(kivo::test::waitUntil(
            [this] { return provider_.state() == TunnelState::Connected; }, 2s));
    }
    Json ask(const Json& message) { return parse(provider_.handleAppMessage(bytes(message))); }
    Json extend(Json remaining, const char* method = "extend_wireguard_lease") {
        Json message = hostMessage(method);
        message["remaining_access_ms"] = std::move(remaining);
        return ask(message);
    }
    void waitForEnd() {
        ASSERT_TRUE(kivo::test::waitUntil(
            [this] { return provider_.state() == TunnelState::Disconnected; }, 2s));
    }

    quint64 now_ = 5'000'000;
    PacketTunnelProvider provider_;
    QList<TunnelState> states_;
};

TEST_F(ProviderTest, GoesThroughHandshakeToConnectedAndStopsWhenTold) {
    startConnected();
    EXPECT_EQ(provider_.identity(), (TunnelIdentity{"wireguard", test::kLeaseId, test::kNonce}));
    provider_.stopTunnel();
    EXPECT_EQ(provider_.state(), TunnelState::Disconnecting);
    waitForEnd();
    EXPECT_EQ(states_, (QList<TunnelState>{TunnelState::Connecting, TunnelState::Connected,
                                           TunnelState::Disconnecting, TunnelState::Disconnected}));
}

TEST_F(ProviderTest, AcceptsWireGuardAndProxyLeases) {
    for (const char* protocol : {"wireguard", "shadowsocks", "vless_reality", "hysteria2"}) {
        PacketTunnelProvider provider({10ms, 5ms}, [] { return quint64(1); });
        EXPECT_TRUE(provider.startTunnel(startOptions(QString::fromLatin1(protocol)))) << protocol;
        ASSERT_TRUE(kivo::test::waitUntil([&provider] { return provider.identity().has_value(); }));
        EXPECT_NE(provider.state(), TunnelState::Disconnected);
        EXPECT_EQ(provider.identity()->protocol, QString::fromLatin1(protocol));
        EXPECT_TRUE(provider.error().isEmpty());
    }
}

TEST_F(ProviderTest, RefusedStartOptionsEndTheTunnelLaterWithTheReason) {
    const auto withLease = [](Json lease) {
        QVariantMap options = startOptions();
        options[QStringLiteral("lease")] = bytes(lease);
        return options;
    };
    const auto lease = [](const QString& protocol = QStringLiteral("wireguard")) {
        return test::leaseDocument(protocol, 60000);
    };
    const auto without = [&lease](const char* key) {
        Json document = lease();
        document.erase(key);
        return document;
    };
    const auto setting = [&lease](const char* key, Json value) {
        Json document = lease();
        document[key] = std::move(value);
        return document;
    };
    const auto replacing = [](const char* option, QVariant value) {
        QVariantMap options = startOptions();
        options[QString::fromLatin1(option)] = std::move(value);
        return options;
    };
    QVariantMap proxyWithoutProtocol = startOptions(QStringLiteral("shadowsocks"));
    proxyWithoutProtocol[QStringLiteral("lease")] = bytes(lease());
    QVariantMap mismatchedProtocol = startOptions(QStringLiteral("hysteria2"));
    mismatchedProtocol[QStringLiteral("protocol")] = QStringLiteral("vless_reality");
    QVariantMap extraOption = startOptions();
    extraOption[QStringLiteral("routing")] = QStringLiteral("all");
    QVariantMap missingNonce = startOptions();
    missingNonce.remove(QStringLiteral("nonce"));

    const std::pair<const char*, QVariantMap> cases[] = {
        {"no options", QVariantMap()},
        {"an option more", extraOption},
        {"no nonce", missingNonce},
        {"lease as text", replacing("lease", QStringLiteral("{}"))},
        {"lease not JSON", replacing("lease", QByteArray("{lease"))},
        {"lease an array", replacing("lease", QByteArray("[]"))},
        {"no lease_id", withLease(without("lease_id"))},
        {"no remaining time", withLease(without("remaining_access_ms"))},
        {"no configuration", withLease(without("configuration"))},
        {"no credentials", withLease(without("credentials"))},
        {"a lease member more", withLease(setting("server", "192.0.2.1"))},
        {"WireGuard lease naming its protocol", withLease(setting("protocol", "wireguard"))},
        {"lease_id not a UUID", withLease(setting("lease_id", "lease-1"))},
        {"upper-case lease_id",
         withLease(setting("lease_id", test::kLeaseId.toUpper().toStdString()))},
        {"lease_id as a number", withLease(setting("lease_id", 7))},
        {"configuration a list", withLease(setting("configuration", Json::array()))},
        {"credentials not texts", withLease(setting("credentials", {{"private_key", 1}}))},
        {"routing policy a list", withLease(setting("routing_policy", Json::array()))},
        {"zero time", startOptions(QStringLiteral("wireguard"), 0)},
        {"negative time", startOptions(QStringLiteral("wireguard"), -5)},
        {"fractional time", startOptions(QStringLiteral("wireguard"), 1.5)},
        {"whole time written as floating point",
         startOptions(QStringLiteral("wireguard"), 60000.0)},
        {"time as text", startOptions(QStringLiteral("wireguard"), "100")},
        {"time as boolean", startOptions(QStringLiteral("wireguard"), true)},
        {"time beyond any lease", startOptions(QStringLiteral("wireguard"), 2147483647001)},
        {"unknown protocol", replacing("protocol", QStringLiteral("ikev2"))},
        {"protocol as bytes", replacing("protocol", QByteArray("wireguard"))},
        {"nonce as bytes", replacing("nonce", test::kNonce.toUtf8())},
        {"upper-case nonce", replacing("nonce", test::kNonce.toUpper())},
        {"nonce not version 4",
         replacing("nonce", QStringLiteral("7c9e6679-7425-10de-944b-e07fc1f90ae7"))},
        {"proxy lease without its protocol", proxyWithoutProtocol},
        {"lease for another protocol", mismatchedProtocol},
    };
    for (const auto& [name, options] : cases) {
        PacketTunnelProvider provider({10ms, 5ms}, [] { return quint64(1); });
        QList<TunnelState> states;
        QObject::connect(&provider, &PacketTunnelProvider::stateChanged,
                         [&states](TunnelState state) { states.append(state); });
        // Taken at once, answered later, as the system hears from its extension.
        EXPECT_TRUE(provider.startTunnel(options)) << name;
        EXPECT_EQ(provider.state(), TunnelState::Idle) << name;
        ASSERT_TRUE(kivo::test::waitUntil([&provider] {
            return provider.state() == TunnelState::Disconnected;
        })) << name;
        EXPECT_EQ(states, QList<TunnelState>{TunnelState::Disconnected}) << name;
        EXPECT_FALSE(provider.identity().has_value()) << name;
        EXPECT_TRUE(provider.error().startsWith(QStringLiteral("invalid_start_options: ")))
            << name << " " << provider.error().toStdString();
    }
}

TEST_F(ProviderTest, LeaseAtTheLimitsAndWithARoutingPolicyIsAccepted) {
    Json proxy = test::leaseDocument(QStringLiteral("hysteria2"), 2147483647000);
    proxy["routing_policy"] = {{"schema_version", 1},
                               {"excluded_applications", Json::array()},
                               {"excluded_routes", {"10.0.0.0/8"}}};
    QVariantMap options = startOptions(QStringLiteral("hysteria2"));
    options[QStringLiteral("lease")] = bytes(proxy);
    const QVariantMap cases[] = {startOptions(QStringLiteral("wireguard"), 1), options};
    for (const QVariantMap& accepted : cases) {
        PacketTunnelProvider provider({10s, 5ms}, [] { return quint64(1); });
        ASSERT_TRUE(provider.startTunnel(accepted));
        ASSERT_TRUE(
            kivo::test::waitUntil([&provider] { return provider.state() != TunnelState::Idle; }));
        EXPECT_EQ(provider.state(), TunnelState::Connecting) << provider.error().toStdString();
        EXPECT_TRUE(provider.identity().has_value());
    }
}

TEST_F(ProviderTest, StateReplyCarriesTheIdentity) {
    // A handshake long enough to be seen.
    PacketTunnelProvider slow({10s, 5ms}, [] { return quint64(1); });
    ASSERT_TRUE(slow.startTunnel(startOptions()));
    ASSERT_TRUE(kivo::test::waitUntil([&slow] { return slow.identity().has_value(); }));
    EXPECT_EQ(parse(slow.handleAppMessage(bytes(hostMessage("state")))).dump(),
              Json({{"protocol", "wireguard"},
                    {"lease_id", test::kLeaseId.toStdString()},
                    {"nonce", test::kNonce.toStdString()},
                    {"state", "connecting"}})
                  .dump());
    startConnected();
    EXPECT_EQ(ask(hostMessage("state"))["state"], "connected");
}

TEST_F(ProviderTest, ForeignIdentityLearnsNothing) {
    startConnected();
    const Json foreign[] = {
        hostMessage("state", QStringLiteral("shadowsocks")),
        hostMessage("state", QStringLiteral("wireguard"), test::kLeaseId.toUpper()),
        hostMessage("state", QStringLiteral("wireguard"), test::kLeaseId,
                    QStringLiteral("11111111-1111-4111-8111-111111111111")),
    };
    for (const Json& message : foreign) {
        const Json reply = ask(message);
        EXPECT_EQ(reply, Json({{"error", "identity_mismatch"}})) << message.dump();
    }
    Json extension =
        hostMessage("extend_wireguard_lease", QStringLiteral("wireguard"), test::kLeaseId,
                    QStringLiteral("11111111-1111-4111-8111-111111111111"));
    extension["remaining_access_ms"] = 1000;
    const quint64 before = provider_.remainingAccessMs();
    EXPECT_EQ(ask(extension), Json({{"error", "identity_mismatch"}}));
    EXPECT_EQ(provider_.remainingAccessMs(), before);
}

TEST_F(ProviderTest, MalformedMessagesGetAnErrorReply) {
    startConnected();
    const QByteArray malformed[] = {"", "not json", "[]", "{\"method\": \"state\"}",
                                    bytes(Json{{"protocol", "wireguard"}, {"method", 1}})};
    for (const QByteArray& message : malformed)
        EXPECT_EQ(parse(provider_.handleAppMessage(message)), Json({{"error", "invalid_message"}}))
            << message.constData();
    EXPECT_EQ(ask(hostMessage("restart")), Json({{"error", "unknown_method"}}));
}

TEST_F(ProviderTest, NothingAnswersBeforeTheStart) {
    EXPECT_EQ(ask(hostMessage("state")), Json({{"error", "identity_mismatch"}}));
}

TEST_F(ProviderTest, ExtensionSetsTheTimeLeftFromNow) {
    startConnected(1000);
    now_ += 800;
    EXPECT_EQ(provider_.remainingAccessMs(), 200u);
    const Json reply = extend(500);
    EXPECT_EQ(reply.dump(), Json({{"ok", true},
                                  {"protocol", "wireguard"},
                                  {"lease_id", test::kLeaseId.toStdString()},
                                  {"nonce", test::kNonce.toStdString()}})
                                .dump());
    EXPECT_EQ(provider_.remainingAccessMs(), 500u);
    now_ += 499;
    provider_.checkAccessTime();
    EXPECT_EQ(provider_.state(), TunnelState::Connected);
    now_ += 1;
    provider_.checkAccessTime();
    EXPECT_EQ(provider_.state(), TunnelState::Disconnecting);
    waitForEnd();
}

TEST_F(ProviderTest, ExtensionBoundsAndMethod) {
    startConnected(1000);
    const std::pair<Json, bool> values[] = {
        {1, true},    {120000, true},    {0, false},    {120001, false}, {-1, false},
        {1.5, false}, {120000.0, false}, {true, false}, {"100", false},  {Json(), false},
    };
    for (const auto& [value, accepted] : values) {
        const Json reply = extend(value);
        EXPECT_EQ(reply["ok"], accepted) << value.dump();
        if (!accepted) {
            EXPECT_EQ(reply["error"], "invalid_remaining_access_ms") << value.dump();
        }
    }
    EXPECT_EQ(provider_.remainingAccessMs(), 120000u);
    for (const char* method : {"extend_shadowsocks_lease", "extend_proxy_lease"}) {
        const Json reply = extend(5000, method);
        EXPECT_EQ(reply["ok"], false) << method;
        EXPECT_EQ(reply["error"], "method_mismatch") << method;
    }
}

TEST_F(ProviderTest, ProxyExtensionMethodsFollowTheProtocol) {
    const std::pair<const char*, const char*> pairs[] = {
        {"shadowsocks", "extend_shadowsocks_lease"},
        {"vless_reality", "extend_proxy_lease"},
        {"hysteria2", "extend_proxy_lease"},
    };
    for (const auto& [protocol, method] : pairs) {
        PacketTunnelProvider provider({10ms, 5ms}, [] { return quint64(1); });
        ASSERT_TRUE(provider.startTunnel(startOptions(QString::fromLatin1(protocol))));
        ASSERT_TRUE(kivo::test::waitUntil([&provider] { return provider.identity().has_value(); }));
        Json message = hostMessage(method, QString::fromLatin1(protocol));
        message["remaining_access_ms"] = 1000;
        EXPECT_EQ(parse(provider.handleAppMessage(bytes(message)))["ok"], true) << protocol;
    }
}

TEST_F(ProviderTest, NoExtensionOnceStopping) {
    startConnected();
    provider_.stopTunnel();
    const Json reply = extend(1000);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "not_running");
}

TEST_F(ProviderTest, AccessTimeEndsTheTunnelOnItsOwnTimer) {
    PacketTunnelProvider provider({5ms, 5ms}, &PacketTunnelProvider::bootTimeMilliseconds);
    ASSERT_TRUE(provider.startTunnel(startOptions(QStringLiteral("wireguard"), 40)));
    EXPECT_TRUE(kivo::test::waitUntil(
        [&provider] { return provider.state() == TunnelState::Disconnected; }, 3s));
}

TEST_F(ProviderTest, StopBeforeTheStartEndsAtOnce) {
    provider_.stopTunnel();
    EXPECT_EQ(provider_.state(), TunnelState::Disconnected);
    EXPECT_FALSE(provider_.startTunnel(startOptions()));
}

}  // namespace
}  // namespace kivo::tunnel
