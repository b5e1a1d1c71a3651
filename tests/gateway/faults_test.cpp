// Faults switched on through the admin port, the request log tests assert with, and the
// bounds on request bodies.
#include "gateway_fixture.h"

#include <QElapsedTimer>
#include <QUuid>

#include <gtest/gtest.h>

namespace kivo::gateway::test {
namespace {

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

class GatewayFaults : public ::testing::Test {
protected:
    GatewayProcess gateway;
    Tokens tokens = gateway.login();

    int addFault(const Json& spec) {
        const Answer answer = gateway.adminPost("/admin/faults", spec);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.value("fault_id", 0);
    }

    // A registered device, for the reservation faults.
    Json reservation() {
        const std::string accountId = gateway.accountIdOf(tokens);
        const std::string device = newUuid();
        gateway.post("client-devices/register",
                     {{"account_id", accountId},
                      {"device_id", device},
                      {"platform", "macos"},
                      {"public_key", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="}},
                     tokens.access);
        return {{"account_id", accountId},
                {"device_id", device},
                {"protocol", "wireguard"},
                {"request_key", newUuid()}};
    }

    size_t leaseCount() {
        return gateway.adminGet("/admin/leases?email=" + std::string(kDemoEmail))
            .json["leases"]
            .size();
    }
};

TEST_F(GatewayFaults, DelayHoldsTheAnswerBack) {
    addFault({{"path", "client-config"}, {"kind", "delay"}, {"delay_ms", 300}, {"times", 1}});
    QElapsedTimer clock;
    clock.start();
    const Answer delayed = gateway.get("client-config", tokens.access);
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(delayed.status, 200);
    EXPECT_EQ(delayed.json["schema_version"], 1);
}

TEST_F(GatewayFaults, StatusAndBodyReplaceTheAnswerWithoutProcessing) {
    addFault({{"path", "login"},
              {"kind", "status"},
              {"status", 503},
              {"body", R"({"error":"maintenance"})"},
              {"times", 1}});
    const Answer replaced = gateway.post("login", {{"username", kDemoEmail},
                                                   {"password", kDemoPassword},
                                                   {"device_platform", "macos"},
                                                   {"device_label", "KIVO macos"}});
    EXPECT_EQ(replaced.status, 503);
    EXPECT_EQ(replaced.body, R"({"error":"maintenance"})");
    // Only once: the next login goes through.
    EXPECT_FALSE(gateway.login().access.empty());
}

TEST_F(GatewayFaults, DroppedConnectionAnswersNothingAndChangesNothing) {
    const Json body = reservation();
    addFault({{"path", "client-leases/reserve"}, {"kind", "drop"}, {"times", 1}});
    const Answer dropped = gateway.post("client-leases/reserve", body, tokens.access);
    EXPECT_FALSE(dropped.delivered);
    EXPECT_EQ(leaseCount(), 0u);
}

TEST_F(GatewayFaults, LostAnswerIsProcessedAndARepeatFindsTheSameLease) {
    const Json body = reservation();
    addFault({{"path", "client-leases/reserve"},
              {"method", "post"},
              {"kind", "lost_answer"},
              {"times", 1}});
    const Answer lost = gateway.post("client-leases/reserve", body, tokens.access);
    EXPECT_FALSE(lost.delivered);
    const Json leases =
        gateway.adminGet("/admin/leases?email=" + std::string(kDemoEmail)).json["leases"];
    ASSERT_EQ(leases.size(), 1u);

    const Answer repeat = gateway.post("client-leases/reserve", body, tokens.access);
    ASSERT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(repeat.json["lease_id"], leases[0]["lease_id"]);
    EXPECT_EQ(leaseCount(), 1u);
}

TEST_F(GatewayFaults, OversizedBodiesHaveTheRequestedSize) {
    for (const int size : {131'072, 131'073}) {
        addFault({{"path", "client-config"}, {"kind", "oversized"}, {"size", size}, {"times", 1}});
        const Answer answer = gateway.get("client-config", tokens.access);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.size(), static_cast<size_t>(size));
        EXPECT_TRUE(answer.isObject());
    }
    addFault({{"path", "client-config"}, {"kind", "oversized"}, {"times", 1}});
    EXPECT_EQ(gateway.get("client-config", tokens.access).body.size(), 131'073u);
}

TEST_F(GatewayFaults, MalformedBodyIsNotJson) {
    addFault({{"path", "client-config"}, {"kind", "malformed"}, {"status", 500}, {"times", 1}});
    const Answer answer = gateway.get("client-config", tokens.access);
    EXPECT_EQ(answer.status, 500);
    EXPECT_FALSE(answer.body.empty());
    EXPECT_TRUE(answer.json.is_discarded());
}

TEST_F(GatewayFaults, RedirectIsAnsweredAndNotFollowed) {
    addFault({{"path", "client-config"},
              {"kind", "redirect"},
              {"location", "https://127.0.0.1:1/elsewhere"},
              {"times", 1}});
    const Answer answer = gateway.get("client-config", tokens.access);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.location, "https://127.0.0.1:1/elsewhere");
    EXPECT_TRUE(answer.isObject());
}

TEST_F(GatewayFaults, FaultsMatchMethodAndPathAndCountDown) {
    addFault({{"path", "/api/v1/users/client-config"},
              {"method", "GET"},
              {"kind", "status"},
              {"status", 500},
              {"times", 2}});
    const int persistent = addFault({{"path", "social/links"},
                                     {"kind", "status"},
                                     {"status", 429},
                                     {"body", R"({"error":"rate_limited"})"}});
    EXPECT_GT(persistent, 0);
    // Another path and another method are untouched.
    EXPECT_EQ(gateway.get("social/providers?platform=macos").status, 200);
    EXPECT_EQ(gateway.post("client-config", Json::object(), tokens.access).status, 405);

    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 500);
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 500);
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 200);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gateway.get("social/links", tokens.access).status, 429);
    const Json listed = gateway.adminGet("/admin/faults").json["faults"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["fault_id"], persistent);
    gateway.adminPost("/admin/faults/clear", Json::object());
    EXPECT_EQ(gateway.get("social/links", tokens.access).status, 200);
}

TEST_F(GatewayFaults, UnusableFaultsAreRefused) {
    for (const Json& spec :
         {Json{{"path", "login"}, {"kind", "explode"}}, Json{{"path", "login"}, {"kind", "status"}},
          Json{{"kind", "drop"}}, Json{{"path", "login"}, {"kind", "oversized"}, {"size", 2}},
          Json{{"path", "login"}, {"kind", "delay"}, {"delay_ms", -5}},
          Json{{"path", "login"}, {"kind", "redirect"}, {"status", 200}}}) {
        const Answer answer = gateway.adminPost("/admin/faults", spec);
        EXPECT_EQ(answer.status, 400) << spec;
        EXPECT_EQ(answer.error(), "invalid_fault") << spec;
    }
}

TEST_F(GatewayFaults, RequestLogRecordsRequestsWithSecretsAsDigests) {
    gateway.adminPost("/admin/requests/clear", Json::object());
    gateway.login();
    gateway.get("client-devices?cursor=" + newUuid(), tokens.access);

    const Answer log = gateway.adminGet("/admin/requests");
    ASSERT_EQ(log.status, 200);
    const Json& requests = log.json["requests"];
    ASSERT_EQ(requests.size(), 2u);
    const Json& login = requests[0];
    EXPECT_EQ(login["method"], "POST");
    EXPECT_EQ(login["path"], "login");
    EXPECT_EQ(login["status"], 200);
    EXPECT_EQ(login["bearer"], false);
    EXPECT_EQ(login["body"]["username"], kDemoEmail);
    EXPECT_EQ(login["body"]["device_platform"], "macos");
    const std::string password = login["body"]["password"];
    EXPECT_EQ(password.rfind("sha256:", 0), 0u) << password;
    EXPECT_EQ(log.body.find(kDemoPassword), std::string::npos);

    const Json& listing = requests[1];
    EXPECT_EQ(listing["method"], "GET");
    EXPECT_EQ(listing["path"], "client-devices");
    EXPECT_EQ(listing["query"].get<std::string>().rfind("cursor=", 0), 0u);
    EXPECT_EQ(listing["bearer"], true);
    EXPECT_TRUE(listing["body"].is_null());

    EXPECT_EQ(gateway.adminGet("/admin/requests?path=login").json["requests"].size(), 1u);
    gateway.adminPost("/admin/requests/clear", Json::object());
    EXPECT_TRUE(gateway.adminGet("/admin/requests").json["requests"].empty());
}

TEST_F(GatewayFaults, OversizedRequestBodiesAreRefusedWithJson) {
    const std::string huge = R"({"username":")" + std::string(70 * 1024, 'a') + R"("})";
    const Answer answer = gateway.postRaw("/api/v1/users/login", huge);
    ASSERT_TRUE(answer.delivered);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.error(), "payload_too_large");
    EXPECT_FALSE(gateway.login().access.empty());
}

TEST_F(GatewayFaults, MalformedHttpIsAnsweredWithJsonAndTheServiceCarriesOn) {
    const std::string requests[] = {
        "NONSENSE\r\n\r\n",
        "GET /api/v1/users/client-config HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n",
        "PUT /api/v1/users/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const auto& request : requests) {
        const std::string answer = gateway.rawExchange(request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer.substr(0, 200);
        const auto body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_TRUE(Json::parse(answer.substr(body + 4), nullptr, false).is_object())
            << answer.substr(0, 300);
    }
    EXPECT_FALSE(gateway.login().access.empty());
}

}  // namespace
}  // namespace kivo::gateway::test
