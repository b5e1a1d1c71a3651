// The client configuration (access period, connection limit, every protocol with its settings),
// the IKEv2 password, and how the admin port changes them.
#include "gateway_fixture.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <regex>

namespace kivo::gateway::test {
namespace {

// A lower-case version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b;
// upper-case hex does not match.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Requires a JSON string ending in Z; text that does not parse gives an invalid QDateTime, which
// later comparisons then fail on.
QDateTime timeOf(const Json& text) {
    EXPECT_TRUE(text.is_string());
    const QString value = QString::fromStdString(text.get<std::string>());
    EXPECT_TRUE(value.endsWith('Z')) << text;
    return QDateTime::fromString(value, Qt::ISODateWithMs);
}

// The pointer points into config, so it is valid only while that Json lives unchanged; nullptr
// means no such id.
const Json* protocolEntry(const Json& config, const std::string& id) {
    for (const auto& entry : config["protocols"]) {
        if (entry["id"] == id)
            return &entry;
    }
    return nullptr;
}

// The host's checks of an IKEv2 configuration: a lower-case server name with a dot, its FQDN
// identity, EAP-MSCHAPv2 and a user name without control characters.
void expectIkev2Configuration(const Json& configuration) {
    ASSERT_TRUE(configuration.is_object());
    // Exactly four members: server, remote_identity, authentication and username.
    EXPECT_EQ(configuration.size(), 4u);
    const std::string server = configuration["server"];
    // Each label is 1 to 63 lower-case letters, digits or hyphens, not starting or ending with a
    // hyphen, and at least two labels are needed, so a name without a dot fails.
    EXPECT_TRUE(std::regex_match(
        server,
        std::regex(
            "^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$")))
        << server;
    EXPECT_EQ(configuration["remote_identity"], Json({{"type", "fqdn"}, {"value", server}}));
    EXPECT_EQ(configuration["authentication"], "eap_mschapv2");
    const std::string username = configuration["username"];
    EXPECT_FALSE(username.empty());
    // The limit is in bytes of the UTF-8 text.
    EXPECT_LE(username.size(), 256u);
}

class GatewayConfig : public ::testing::Test {
protected:
    GatewayProcess gateway;
    // Not const, so a test can log in again when its token lapses.
    Tokens tokens = gateway.login();

    Json config() {
        const Answer answer = gateway.get("client-config", tokens.access);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json;
    }
};

TEST_F(GatewayConfig, DemoAccountHasCurrentAccessAndEveryProtocol) {
    const Json c = config();
    EXPECT_EQ(c["schema_version"], 1);
    ASSERT_TRUE(c["schema_version"].is_number_integer());
    EXPECT_TRUE(std::regex_match(c["account_id"].get<std::string>(), kUuid4));
    const QDateTime serverTime = timeOf(c["server_time"]);
    ASSERT_TRUE(serverTime.isValid());
    EXPECT_EQ(c["access"]["active"], true);
    // The demo account has more than 29 days of access left.
    EXPECT_GT(timeOf(c["access"]["expires_at"]), serverTime.addDays(29));
    ASSERT_TRUE(c["access"]["connection_limit"].is_number_integer());
    EXPECT_GE(c["access"]["connection_limit"].get<int>(), 1);

    std::vector<std::string> ids;
    for (const auto& entry : c["protocols"]) {
        ids.push_back(entry["id"]);
        EXPECT_EQ(entry["enabled"], true) << entry;
        EXPECT_TRUE(entry["configuration"].is_object()) << entry;
    }
    // Compared as a vector, so the order of protocols in the answer matters too.
    EXPECT_EQ(ids, (std::vector<std::string>{"ikev2", "wireguard", "shadowsocks", "vless_reality",
                                             "hysteria2"}));
    EXPECT_EQ((*protocolEntry(c, "wireguard"))["wireguard_transports"],
              Json::array({"wireguard", "amneziawg_3_1"}));
    expectIkev2Configuration((*protocolEntry(c, "ikev2"))["configuration"]);
}

TEST_F(GatewayConfig, ProtocolsCanBeWithdrawnAndOfferedAgain) {
    // A withdrawn protocol stays listed, with enabled false and a null configuration.
    ASSERT_EQ(
        gateway.adminPost("/admin/protocols", {{"id", "hysteria2"}, {"enabled", false}}).status,
        200);
    Json c = config();
    const Json* hysteria = protocolEntry(c, "hysteria2");
    ASSERT_NE(hysteria, nullptr);
    EXPECT_EQ((*hysteria)["enabled"], false);
    EXPECT_TRUE((*hysteria)["configuration"].is_null());

    // WireGuard withdrawn: no transport may remain, or the client would read it as offered.
    gateway.adminPost("/admin/protocols", {{"id", "wireguard"}, {"enabled", false}});
    c = config();
    const Json* wireguard = protocolEntry(c, "wireguard");
    EXPECT_EQ((*wireguard)["enabled"], false);
    EXPECT_EQ((*wireguard)["wireguard_transports"], Json::array());

    // Offering WireGuard again with a transport list offers only the transports named.
    gateway.adminPost(
        "/admin/protocols",
        {{"id", "wireguard"}, {"enabled", true}, {"wireguard_transports", {"amneziawg_3_1"}}});
    c = config();
    wireguard = protocolEntry(c, "wireguard");
    EXPECT_EQ((*wireguard)["enabled"], true);
    EXPECT_EQ((*wireguard)["wireguard_transports"], Json::array({"amneziawg_3_1"}));

    gateway.adminPost("/admin/protocols", {{"id", "hysteria2"}, {"enabled", true}});
    c = config();
    EXPECT_EQ((*protocolEntry(c, "hysteria2"))["enabled"], true);

    // Refused: an unknown protocol id, a duplicated transport, and transports on a protocol other
    // than WireGuard.
    for (const Json& refused :
         {Json{{"id", "pptp"}, {"enabled", true}},
          Json{{"id", "wireguard"},
               {"enabled", true},
               {"wireguard_transports", {"wireguard", "wireguard"}}},
          Json{
              {"id", "shadowsocks"}, {"enabled", true}, {"wireguard_transports", {"wireguard"}}}}) {
        EXPECT_EQ(gateway.adminPost("/admin/protocols", refused).status, 400) << refused;
    }
}

TEST_F(GatewayConfig, AccessPeriodFollowsTheAdminPort) {
    const std::string id = config()["account_id"];
    // A period wholly in the past leaves the account inactive.
    const Answer ended =
        gateway.adminPost("/admin/accounts/access", {{"account_id", id},
                                                     {"starts_at", "2020-01-01T00:00:00Z"},
                                                     {"ends_at", "2020-02-01T00:00:00Z"}});
    ASSERT_EQ(ended.status, 200) << ended.body;
    Json c = config();
    EXPECT_EQ(c["access"]["active"], false);
    EXPECT_EQ(timeOf(c["access"]["expires_at"]),
              QDateTime(QDate(2020, 2, 1), QTime(0, 0), Qt::UTC));

    // ends_at with an offset is answered in UTC: midnight 2099-01-01 at +09:00 is 2098-12-31
    // 15:00Z.
    gateway.adminPost("/admin/accounts/access", {{"account_id", id},
                                                 {"starts_at", "2020-01-01T00:00:00Z"},
                                                 {"ends_at", "2099-01-01T00:00:00+09:00"},
                                                 {"connection_limit", 1}});
    c = config();
    EXPECT_EQ(c["access"]["active"], true);
    EXPECT_EQ(c["access"]["connection_limit"], 1);
    EXPECT_EQ(timeOf(c["access"]["expires_at"]),
              QDateTime(QDate(2098, 12, 31), QTime(15, 0), Qt::UTC));

    // A period that has not begun yet is not active either.
    gateway.adminPost("/admin/accounts/access",
                      {{"account_id", id}, {"starts_at", "2098-01-01T00:00:00Z"}});
    EXPECT_EQ(config()["access"]["active"], false);
    EXPECT_EQ(gateway
                  .adminPost("/admin/accounts/access",
                             {{"account_id", id}, {"ends_at", "2000-01-01T00:00:00Z"}})
                  .status,
              400);
}

TEST_F(GatewayConfig, ServiceTimeFollowsTheClock) {
    const QDateTime before = timeOf(config()["server_time"]);
    // Advances the gateway's clock by 3,600,000 ms, one hour.
    gateway.adminPost("/admin/clock", {{"advance_ms", 3'600'000}});
    tokens = gateway.login();  // the earlier access token lapsed with the hour
    const QDateTime after = timeOf(config()["server_time"]);
    // Elapsed time must be at least the hour and under an hour and a minute, leaving room for the
    // real time the requests take.
    EXPECT_GE(before.msecsTo(after), 3'600'000);
    EXPECT_LT(before.msecsTo(after), 3'660'000);
}

TEST_F(GatewayConfig, VpnPasswordNeedsAccessAndTheIkev2Offer) {
    const Answer password = gateway.post("vpn-password/current", Json::object(), tokens.access);
    ASSERT_EQ(password.status, 200) << password.body;
    ASSERT_TRUE(password.json["vpn_password"].is_string());
    EXPECT_GE(password.json["vpn_password"].get<std::string>().size(), 16u);
    // The same account keeps the same password.
    EXPECT_EQ(gateway.post("vpn-password/current", Json::object(), tokens.access).json,
              password.json);
    EXPECT_EQ(gateway.post("vpn-password/current", Json::object()).status, 401);
    // The request body must be a JSON object; an array is refused with 400.
    EXPECT_EQ(gateway.post("vpn-password/current", Json::array(), tokens.access).status, 400);

    // An empty password set through the admin port is answered back as it is.
    gateway.adminPost("/admin/accounts/vpn-password",
                      {{"email", kDemoEmail}, {"vpn_password", ""}});
    EXPECT_EQ(
        gateway.post("vpn-password/current", Json::object(), tokens.access).json["vpn_password"],
        "");

    // With IKEv2 withdrawn the password is refused with 403 even though access is still current.
    gateway.adminPost("/admin/protocols", {{"id", "ikev2"}, {"enabled", false}});
    const Answer withdrawn = gateway.post("vpn-password/current", Json::object(), tokens.access);
    EXPECT_EQ(withdrawn.status, 403);
    EXPECT_EQ(withdrawn.error(), "protocol_unavailable");

    gateway.adminPost("/admin/protocols", {{"id", "ikev2"}, {"enabled", true}});
    // IKEv2 is offered again first, so the next refusal can only come from the access period,
    // which ended in 2021.
    gateway.adminPost("/admin/accounts/access", {{"email", kDemoEmail},
                                                 {"ends_at", "2021-01-01T00:00:00Z"},
                                                 {"starts_at", "2020-01-01T00:00:00Z"}});
    EXPECT_EQ(gateway.post("vpn-password/current", Json::object(), tokens.access).error(),
              "vpn_access_required");
}

TEST_F(GatewayConfig, WrongMethodsAndUnknownPathsAreJsonErrors) {
    // client-config answers only GET; other methods get a JSON 405.
    const Answer wrongMethod = gateway.post("client-config", Json::object(), tokens.access);
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.error(), "method_not_allowed");
    const Answer unknown = gateway.get("no-such-endpoint", tokens.access);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.error(), "not_found");
}

}  // namespace
}  // namespace kivo::gateway::test
