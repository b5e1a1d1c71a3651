// Login sessions and e-mail verification on the service's real records: every login is a session
// that can be listed and revoked, and verification mails are records on the admin port.
#include "gateway_fixture.h"

#include <gtest/gtest.h>

namespace kivo::gateway::test {
namespace {

constexpr const char* kEmail = "leaver@kivo.test";
constexpr const char* kPassword = "leaver-password";

Json loginBody(const std::string& label, const std::string& platform = "macos") {
    return {{"username", kEmail},
            {"password", kPassword},
            {"device_platform", platform},
            {"device_label", label}};
}

class GatewayAccountRoutes : public ::testing::Test {
protected:
    GatewayAccountRoutes() { gateway.createAccount({{"email", kEmail}, {"password", kPassword}}); }

    Tokens loginAs(const std::string& label, const std::string& platform = "macos") {
        const Answer answer = gateway.post("login", loginBody(label, platform));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return {answer.json.value("access_token", ""), answer.json.value("refresh_token", "")};
    }


    GatewayProcess gateway;
};

TEST_F(GatewayAccountRoutes, EveryLoginIsAListedSessionAndRevokingOneEndsItsRefreshChain) {
    const Tokens laptop = loginAs("KIVO macos");
    const Tokens phone = loginAs("", "android");

    const Answer list = gateway.get("login-sessions", laptop.access);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.json["max_sessions"], 10);
    ASSERT_EQ(list.json["sessions"].size(), 2u);
    const Json& mine = list.json["sessions"][0];
    const Json& other = list.json["sessions"][1];
    EXPECT_EQ(mine["label"], "KIVO macos");
    EXPECT_EQ(mine["current"], true);
    EXPECT_EQ(other["platform"], "android");
    EXPECT_EQ(other["current"], false);
    for (const Json& session : list.json["sessions"]) {
        EXPECT_TRUE(session["created_at"].is_number_integer());
        EXPECT_GE(session["last_used_at"], session["created_at"]);
        EXPECT_GT(session["expires_at"], session["created_at"]);
    }

    // The phone's session ends at once: its access token and its refresh token are refused.
    const Answer revoked =
        gateway.post("login-sessions/revoke", {{"session_id", other["session_id"]}}, laptop.access);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.json, Json({{"revoked", true}, {"current", false}}));
    EXPECT_EQ(gateway.get("me", phone.access).status, 401);
    EXPECT_EQ(gateway.post("token/refresh", {{"refresh_token", phone.refresh}}).error(),
              "invalid_refresh_token");
    EXPECT_EQ(gateway.get("login-sessions", laptop.access).json["sessions"].size(), 1u);

    // Another account's session, a malformed id and an unknown one are refused.
    const Tokens demo = gateway.login();
    const Answer demoList = gateway.get("login-sessions", demo.access);
    const Json foreign = {{"session_id", demoList.json["sessions"][0]["session_id"]}};
    EXPECT_EQ(gateway.post("login-sessions/revoke", foreign, laptop.access).status, 404);
    EXPECT_EQ(gateway.post("login-sessions/revoke", {{"session_id", "x"}}, laptop.access).status,
              400);

    // Revoking its own session answers "current" and signs the laptop out too.
    const Answer own =
        gateway.post("login-sessions/revoke", {{"session_id", mine["session_id"]}}, laptop.access);
    EXPECT_EQ(own.json, Json({{"revoked", true}, {"current", true}}));
    EXPECT_EQ(gateway.get("login-sessions", laptop.access).status, 401);
}

TEST_F(GatewayAccountRoutes, TheLimitEndsTheOldestLogin) {
    ASSERT_EQ(gateway.adminPost("/admin/settings", {{"max_login_sessions", 2}}).status, 200);
    const Tokens first = loginAs("first");
    loginAs("second");
    const Tokens third = loginAs("third");
    const Answer list = gateway.get("login-sessions", third.access);
    EXPECT_EQ(list.json["max_sessions"], 2);
    ASSERT_EQ(list.json["sessions"].size(), 2u);
    EXPECT_EQ(list.json["sessions"][0]["label"], "second");
    EXPECT_EQ(gateway.get("me", first.access).status, 401);
    EXPECT_EQ(gateway.adminPost("/admin/settings", {{"max_login_sessions", 11}}).status, 400);
}

TEST_F(GatewayAccountRoutes, VerificationMailsAreAdminRecordsAndTheAdminMarksTheAddress) {
    const Tokens tokens = loginAs("KIVO macos");
    EXPECT_EQ(gateway.get("me", tokens.access).json["email_verified"], false);
    EXPECT_EQ(gateway.get("me", tokens.access).json["email"], kEmail);

    const Answer sent = gateway.post("email/verification", Json::object(), tokens.access);
    EXPECT_EQ(sent.json, Json({{"status", "ok"}, {"already_verified", false}}));
    const Answer mails = gateway.adminGet(std::string("/admin/mails/verification?email=") + kEmail);
    ASSERT_EQ(mails.json["mails"].size(), 1u);
    EXPECT_EQ(mails.json["mails"][0]["email"], kEmail);

    // Three mails in ten minutes, then the service refuses.
    gateway.post("email/verification", Json::object(), tokens.access);
    gateway.post("email/verification", Json::object(), tokens.access);
    const Answer flooded = gateway.post("email/verification", Json::object(), tokens.access);
    EXPECT_EQ(flooded.status, 429);
    EXPECT_EQ(flooded.error(), "rate_limited");

    gateway.adminPost("/admin/accounts/email-verified", {{"email", kEmail}, {"verified", true}});
    EXPECT_EQ(gateway.get("me", tokens.access).json["email_verified"], true);
    EXPECT_EQ(gateway.post("email/verification", Json::object(), tokens.access).json,
              Json({{"status", "ok"}, {"already_verified", true}}));

    // Without an address there is nothing to send to.
    gateway.adminPost("/admin/accounts/email", {{"email", kEmail}, {"new_email", ""}});
    const Answer me = gateway.get("me", tokens.access);
    EXPECT_TRUE(me.json["email"].is_null());
    EXPECT_EQ(me.json["email_verified"], false);
    EXPECT_EQ(gateway.post("email/verification", Json::object(), tokens.access).error(),
              "email_required");
}


}  // namespace
}  // namespace kivo::gateway::test
