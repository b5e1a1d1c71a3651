// Login sessions, e-mail verification and account deletion on the service's real records: every
// login is a session that can be listed and revoked, verification mails are records on the admin
// port, and a deletion blocks the account, can be cancelled for 30 days and then removes it.
#include "gateway_fixture.h"

#include <gtest/gtest.h>

namespace kivo::gateway::test {
namespace {

constexpr const char* kEmail = "leaver@kivo.test";
constexpr const char* kPassword = "leaver-password";
constexpr long long kDayMs = 24LL * 3600 * 1000;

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

    Answer challenge(const Tokens& tokens, const std::string& requestId,
                     const std::string& password = kPassword) {
        return gateway.post("account-deletion/challenge",
                            {{"request_id", requestId}, {"current_password", password}},
                            tokens.access);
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

TEST_F(GatewayAccountRoutes, DeletionBlocksTheAccountUntilRecoveredOrRemovedAfterThirtyDays) {
    const Tokens tokens = loginAs("KIVO macos");
    const std::string requestId = "0b6f3c2a-5d1e-4f7a-9c3b-2e8d4a6f1b90";
    EXPECT_EQ(challenge(tokens, requestId, "wrong").error(), "invalid_credentials");
    const Answer proof = challenge(tokens, requestId);
    ASSERT_EQ(proof.status, 200) << proof.body;
    EXPECT_EQ(proof.json["request_id"], requestId);
    EXPECT_EQ(proof.json["expires_in"], 300);
    const std::string challengeToken = proof.json["challenge_token"];
    const std::string statusToken = proof.json["status_token"];
    EXPECT_GE(challengeToken.size(), 40u);

    const auto status = [&] {
        return gateway.post("account-deletion/status", {{"status_token", statusToken}});
    };
    EXPECT_EQ(status().json["state"], "not_requested");
    EXPECT_EQ(gateway
                  .post("account-deletion/request",
                        {{"challenge_token", challengeToken}, {"confirmation", "탈퇴 "}})
                  .error(),
              "confirmation_required");
    const Answer request =
        gateway.post("account-deletion/request",
                     {{"challenge_token", challengeToken}, {"confirmation", "탈퇴"}});
    ASSERT_EQ(request.status, 200) << request.body;
    EXPECT_EQ(request.json["state"], "pending");
    EXPECT_EQ(request.json["request_id"], requestId);
    EXPECT_EQ(request.json["can_restore"], true);

    // Blocked at once; the secrets of the request are not in the log.
    EXPECT_EQ(gateway.get("me", tokens.access).status, 401);
    const std::string log = gateway.adminGet("/admin/requests").body;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(challengeToken), std::string::npos);
    EXPECT_EQ(log.find(statusToken), std::string::npos);

    // Within 30 days a login offers the recovery, and cancelling restores the account.
    const Answer offer = gateway.post("login", loginBody("KIVO macos"));
    ASSERT_EQ(offer.status, 409);
    const Answer restored = gateway.post(
        "account-deletion/cancel",
        {{"recovery_token", offer.json["recovery_token"]}, {"confirmation", "탈퇴 취소"}});
    EXPECT_EQ(restored.json["restored"], true);
    EXPECT_EQ(status().json["state"], "cancelled");

    // A second deletion that nobody cancels: after 30 days the account is gone.
    const Tokens again = loginAs("KIVO macos");
    const std::string secondId = "6a1d2c3b-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
    const Answer second = challenge(again, secondId);
    const std::string secondStatus = second.json["status_token"];
    gateway.post("account-deletion/request",
                 {{"challenge_token", second.json["challenge_token"]}, {"confirmation", "탈퇴"}});
    gateway.adminPost("/admin/clock", {{"advance_ms", 29 * kDayMs}});
    EXPECT_EQ(gateway.post("login", loginBody("KIVO macos")).status, 409);
    gateway.adminPost("/admin/clock", {{"advance_ms", 1 * kDayMs + 1000}});
    EXPECT_EQ(gateway.post("login", loginBody("KIVO macos")).error(), "invalid_credentials");
    EXPECT_EQ(gateway.adminGet(std::string("/admin/accounts?email=") + kEmail).status, 404);
    const Answer final = gateway.post("account-deletion/status", {{"status_token", secondStatus}});
    EXPECT_EQ(final.json["state"], "completed");
    EXPECT_EQ(final.json["can_restore"], false);
}

TEST_F(GatewayAccountRoutes,
       ChallengeTokensLapseAfterFiveMinutesAndRequestIdsStayWithTheirAccount) {
    const Tokens tokens = loginAs("KIVO macos");
    const std::string requestId = "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
    const Answer proof = challenge(tokens, requestId);
    gateway.adminPost("/admin/clock", {{"advance_ms", 300'000}});
    const Answer late = gateway.post(
        "account-deletion/request",
        {{"challenge_token", proof.json["challenge_token"]}, {"confirmation", "탈퇴"}});
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(late.error(), "invalid_deletion_proof");
    EXPECT_EQ(
        gateway.post("account-deletion/status", {{"status_token", "dst.unknown-token"}}).error(),
        "invalid_deletion_proof");
    const Tokens demo = gateway.login();
    EXPECT_EQ(challenge(demo, requestId, kDemoPassword).error(), "deletion_request_conflict");
    EXPECT_EQ(gateway.get("account-deletion/status").status, 405);
}

}  // namespace
}  // namespace kivo::gateway::test
