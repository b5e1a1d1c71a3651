// Login, token refresh and rotation, logout, bearer checks, and the recovery path of an account
// that awaits deletion.
#include "gateway_fixture.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <regex>

namespace kivo::gateway::test {
namespace {

// Builds the four-member login body every test here sends; platform and label stay fixed, so only
// the name and password vary between cases.
Json loginBody(const std::string& username, const std::string& password) {
    return {{"username", username},
            {"password", password},
            {"device_platform", "macos"},
            {"device_label", "KIVO macos"}};
}

// Checks the shape shared by login, refresh and restore answers: status 200 and two distinct,
// non-empty string tokens. The ASSERTs stop before get<std::string>(), which would throw on a
// non-string, and a failed ASSERT returns from this helper only, so the calling test carries on.
void expectSessionAnswer(const Answer& answer) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(answer.json["access_token"].is_string());
    ASSERT_TRUE(answer.json["refresh_token"].is_string());
    EXPECT_FALSE(answer.json["access_token"].get<std::string>().empty());
    EXPECT_FALSE(answer.json["refresh_token"].get<std::string>().empty());
    EXPECT_NE(answer.json["access_token"], answer.json["refresh_token"]);
}

// gtest builds a new fixture, and with it a new GatewayProcess object, for every test.
class GatewaySession : public ::testing::Test {
protected:
    GatewayProcess gateway;
};

TEST_F(GatewaySession, LoginOpensASessionByEmailOrLoginNameInAnyCase) {
    // Untrimmed names are refused (request_contract_test): trimming is the client's job.
    for (const std::string name : {"demo@kivo.test", "DEMO@Kivo.Test", "demo"}) {
        // The exact e-mail, a mixed-case spelling of it and the bare login name must all reach the
        // demo account with the demo password.
        const Answer answer = gateway.post("login", loginBody(name, kDemoPassword));
        expectSessionAnswer(answer);
        // A 200 from client-config shows the issued access token is accepted as a bearer, not
        // merely well formed.
        EXPECT_EQ(gateway.get("client-config", answer.json["access_token"]).status, 200);
    }
}

TEST_F(GatewaySession, WrongCredentialsAreInvalidCredentials) {
    // Covers a wrong password, an unknown address and an empty password; all three must give the
    // same 401 code, so the answer does not tell which part was wrong.
    for (const auto& [name, password] :
         std::vector<std::pair<std::string, std::string>>{{kDemoEmail, "wrong-password"},
                                                          {"nobody@kivo.test", kDemoPassword},
                                                          {kDemoEmail, ""}}) {
        const Answer answer = gateway.post("login", loginBody(name, password));
        EXPECT_EQ(answer.status, 401) << name;
        EXPECT_EQ(answer.error(), "invalid_credentials") << name;
    }
}

TEST_F(GatewaySession, MalformedRequestsAreBadRequestsWithAnErrorCode) {
    const std::string login = "/api/v1/users/login";
    // Each body breaks a different rule: empty, not JSON, an array instead of an object, missing
    // members, a number as username, an unknown platform, and a username holding a lone 0xFF byte,
    // which is never valid UTF-8.
    const std::vector<std::string> bodies = {
        "",
        "not json",
        "[1,2]",
        R"({"username":"demo@kivo.test"})",
        R"({"username":7,"password":"x","device_platform":"macos","device_label":"x"})",
        R"({"username":"demo","password":"x","device_platform":"beos","device_label":"x"})",
        "{\"username\":\"demo\xff\",\"password\":\"x\",\"device_platform\":\"macos\","
        "\"device_label\":\"x\"}",
    };
    for (const auto& body : bodies) {
        const Answer answer = gateway.postRaw(login, body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_TRUE(answer.isObject()) << body;
        // The error code must be 1 to 64 lowercase letters or underscores, which rules out an
        // empty code or one echoing the body.
        EXPECT_TRUE(std::regex_match(answer.error(), std::regex("^[a-z_]{1,64}$"))) << body;
    }
    // The service still answers afterwards.
    EXPECT_FALSE(gateway.login().access.empty());
}

TEST_F(GatewaySession, TokenRequestsNeedALiveBearer) {
    const Answer none = gateway.get("client-config");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.error(), "unauthorized");
    const Answer forged = gateway.get("client-config", "forged-token");
    EXPECT_EQ(forged.status, 401);
    // Unlike the no-token case, the code for a forged token is left open here, as long as it is
    // not invalid_credentials.
    EXPECT_NE(forged.error(), "invalid_credentials");  // the client refreshes on these

    const Tokens tokens = gateway.login();
    // The admin route lapses the demo account's issued tokens without moving the service clock.
    ASSERT_EQ(gateway.adminPost("/admin/tokens/expire", {{"email", kDemoEmail}}).status, 200);
    const Answer lapsed = gateway.get("client-config", tokens.access);
    EXPECT_EQ(lapsed.status, 401);
    EXPECT_EQ(lapsed.error(), "token_expired");

    // A lapsed access token leaves its refresh token usable, and the refresh yields a pair whose
    // access token works on client-config.
    const Answer renewed = gateway.post("token/refresh", {{"refresh_token", tokens.refresh}});
    expectSessionAnswer(renewed);
    EXPECT_EQ(gateway.get("client-config", renewed.json["access_token"]).status, 200);
}

TEST_F(GatewaySession, AccessTokensLapseOnTheServiceClock) {
    // With a 60 s lifetime, the 61'000 ms jump below lands one second past expiry; the service
    // clock is moved, so the test does not wait in real time.
    ASSERT_EQ(gateway.adminPost("/admin/settings", {{"access_token_ttl_s", 60}}).status, 200);
    const Tokens tokens = gateway.login();
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 200);
    gateway.adminPost("/admin/clock", {{"advance_ms", 61'000}});
    EXPECT_EQ(gateway.get("client-config", tokens.access).error(), "token_expired");
}

TEST_F(GatewaySession, RefreshRotatesAndAReusedRefreshTokenEndsTheSession) {
    const Tokens first = gateway.login();
    const Answer second = gateway.post("token/refresh", {{"refresh_token", first.refresh}});
    expectSessionAnswer(second);
    // Refresh rotates: the returned refresh token differs from the one sent.
    EXPECT_NE(second.json["refresh_token"], first.refresh);
    // The old access token is replaced with the pair.
    EXPECT_EQ(gateway.get("client-config", first.access).status, 401);

    // The first refresh token was already spent by the rotation above, so presenting it again
    // counts as reuse.
    const Answer reused = gateway.post("token/refresh", {{"refresh_token", first.refresh}});
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(reused.error(), "invalid_refresh_token");
    // A copied token came back: the whole session is over, also for its current tokens.
    EXPECT_EQ(gateway.get("client-config", second.json["access_token"]).status, 401);
    // After the reuse, even the refresh token that the rotation issued is refused.
    EXPECT_EQ(
        gateway.post("token/refresh", {{"refresh_token", second.json["refresh_token"]}}).status,
        401);

    // An unknown refresh token gets the same code as a reused one.
    EXPECT_EQ(gateway.post("token/refresh", {{"refresh_token", "unknown"}}).error(),
              "invalid_refresh_token");
}

TEST_F(GatewaySession, LogoutEndsTheSessionAndCanBeRepeated) {
    const Tokens tokens = gateway.login();
    const Tokens other = gateway.login();
    // The second pass sends the already ended refresh token and must still answer 200 with an
    // object, so a client can repeat a logout.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Answer answer = gateway.post("logout", {{"refresh_token", tokens.refresh}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(answer.isObject());
    }
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 401);
    EXPECT_EQ(gateway.post("token/refresh", {{"refresh_token", tokens.refresh}}).status, 401);
    // Other sessions of the same account are not touched.
    EXPECT_EQ(gateway.get("client-config", other.access).status, 200);
    // A logout without a refresh_token member is a malformed request, unlike one with a spent
    // token.
    EXPECT_EQ(gateway.post("logout", Json::object()).status, 400);
}

class GatewayRecovery : public GatewaySession {
protected:
    // Account used by every recovery test; each test makes it through createPending or
    // createAccount.
    static constexpr const char* kEmail = "leaving@kivo.test";
    static constexpr const char* kPassword = "leaving-password";

    // Starts from an account pending deletion and copies each member of extra over the spec, so a
    // test can add options or replace a default such as deletion_pending.
    void createPending(const Json& extra = Json::object()) {
        Json spec = {{"email", kEmail}, {"password", kPassword}, {"deletion_pending", true}};
        for (const auto& [key, value] : extra.items())
            spec[key] = value;
        gateway.createAccount(spec);
    }

    // Logs in with the pending account's correct password; for such an account the answer is the
    // recovery offer rather than a session.
    Answer recoveryOffer() { return gateway.post("login", loginBody(kEmail, kPassword)); }

    // The default confirmation is the phrase the service accepts; other text gives
    // invalid_confirmation.
    Answer cancel(const std::string& token, const std::string& confirmation = "탈퇴 취소") {
        return gateway.post("account-deletion/cancel",
                            {{"recovery_token", token}, {"confirmation", confirmation}});
    }
};

TEST_F(GatewayRecovery, LoginOffersRecoveryWithTheMembersTheClientChecks) {
    createPending({{"cancel_before", "2099-01-02T03:04:05Z"}});
    const Answer offer = recoveryOffer();
    // ASSERT because the later get<std::string>() on recovery_token would throw if the offer
    // lacked it.
    ASSERT_EQ(offer.status, 409) << offer.body;
    EXPECT_EQ(offer.error(), "account_deletion_pending");
    const std::string token = offer.json["recovery_token"].get<std::string>();
    // The token must be 40 to 2048 characters drawn from letters, digits and the four marks _ : .
    // -, the members the client checks.
    EXPECT_GE(token.size(), 40u);
    EXPECT_LE(token.size(), 2048u);
    EXPECT_TRUE(std::regex_match(token, std::regex("^[A-Za-z0-9_:.\\-]+$"))) << token;
    // expires_in must equal 300 and be stored as an integer.
    EXPECT_EQ(offer.json["expires_in"], 300);
    ASSERT_TRUE(offer.json["expires_in"].is_number_integer());
    const std::string cancelBefore = offer.json["cancel_before"].get<std::string>();
    EXPECT_LE(cancelBefore.size(), 64u);
    // cancel_before must end in Z or a ±hh:mm offset, so it names an absolute instant.
    EXPECT_TRUE(std::regex_search(cancelBefore, std::regex("(Z|[+-][0-9]{2}:[0-9]{2})$")));
    const QDateTime parsed =
        QDateTime::fromString(QString::fromStdString(cancelBefore), Qt::ISODateWithMs);
    // Compared in UTC, the parsed instant must be the one createPending stored, whatever offset
    // the service writes it with.
    EXPECT_EQ(parsed.toUTC(), QDateTime(QDate(2099, 1, 2), QTime(3, 4, 5), Qt::UTC));

    // A wrong password reveals nothing about the deletion.
    EXPECT_EQ(gateway.post("login", loginBody(kEmail, "wrong")).error(), "invalid_credentials");
}

TEST_F(GatewayRecovery, CancellingRestoresTheAccountAndOpensASession) {
    createPending();
    const std::string token = recoveryOffer().json["recovery_token"];

    // A different confirmation is refused without spending the token, since the same token
    // succeeds on the next call.
    EXPECT_EQ(cancel(token, "취소").error(), "invalid_confirmation");
    const Answer restored = cancel(token);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.json["restored"], true);
    // login_required false means the restore answer itself carries the session tokens checked
    // next.
    EXPECT_EQ(restored.json["login_required"], false);
    expectSessionAnswer(restored);
    EXPECT_EQ(gateway.get("client-config", restored.json["access_token"]).status, 200);
    // The token is spent, and the account logs in normally again.
    EXPECT_EQ(cancel(token).error(), "invalid_recovery_token");
    EXPECT_FALSE(gateway.login(kEmail, kPassword).access.empty());
}

TEST_F(GatewayRecovery, RestoreCanRequireAFreshLogin) {
    createPending({{"login_required_after_restore", true}});
    const Answer restored = cancel(recoveryOffer().json["recovery_token"]);
    ASSERT_EQ(restored.status, 200) << restored.body;
    // With login_required_after_restore the answer holds exactly these two members and no tokens,
    // yet the password logs in afterwards.
    EXPECT_EQ(restored.json, Json({{"restored", true}, {"login_required", true}}));
    EXPECT_FALSE(gateway.login(kEmail, kPassword).access.empty());
}

TEST_F(GatewayRecovery, RecoveryRefusals) {
    // With recoverable false the login still hands out a token, but cancelling with it gives 409.
    createPending({{"recoverable", false}});
    const Answer unrecoverable = cancel(recoveryOffer().json["recovery_token"]);
    EXPECT_EQ(unrecoverable.status, 409);
    EXPECT_EQ(unrecoverable.error(), "account_recovery_unavailable");

    EXPECT_EQ(cancel("rcv.unknown-token-of-sufficient-length-0123456789").error(),
              "invalid_recovery_token");

    // A recovery token lapses after its 300 s.
    gateway.adminPost("/admin/accounts/deletion",
                      {{"email", kEmail}, {"pending", true}, {"recoverable", true}});
    // With recovery allowed again, a token from a new offer is refused after a 301 s jump, one
    // second past its 300 s expires_in.
    const std::string token = recoveryOffer().json["recovery_token"];
    gateway.adminPost("/admin/clock", {{"advance_ms", 301'000}});
    EXPECT_EQ(cancel(token).error(), "invalid_recovery_token");

    // A token issued before the cancellation deadline does not outlive it.
    const QDateTime now = QDateTime::fromString(
        QString::fromStdString(gateway.adminGet("/admin/status").json["server_time"]),
        Qt::ISODateWithMs);
    // The deadline is set 100 s after the service's own clock; after 150 s the token is still
    // inside its 300 s lifetime but past the deadline, which must give 410
    // account_deletion_expired.
    gateway.adminPost(
        "/admin/accounts/deletion",
        {{"email", kEmail},
         {"pending", true},
         {"cancel_before", now.addSecs(100).toString(Qt::ISODateWithMs).toStdString()}});
    const std::string late = recoveryOffer().json["recovery_token"];
    gateway.adminPost("/admin/clock", {{"advance_ms", 150'000}});
    const Answer expired = cancel(late);
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.error(), "account_deletion_expired");

    // Past the cancellation deadline the deletion can no longer be undone.
    gateway.adminPost(
        "/admin/accounts/deletion",
        {{"email", kEmail}, {"pending", true}, {"cancel_before", "2000-01-01T00:00:00Z"}});
    // With a deadline in the past, the correct password no longer brings an offer and is answered
    // as if it were wrong.
    EXPECT_EQ(recoveryOffer().error(), "invalid_credentials");
}

TEST_F(GatewayRecovery, DeletionEndsTheAccountsSessions) {
    // Starts from an ordinary account, unlike the other recovery tests, so sessions exist before
    // deletion is marked.
    gateway.createAccount({{"email", kEmail}, {"password", kPassword}});
    const Tokens tokens = gateway.login(kEmail, kPassword);
    ASSERT_EQ(gateway.adminPost("/admin/accounts/deletion", {{"email", kEmail}, {"pending", true}})
                  .status,
              200);
    // Marking deletion ends the earlier sessions, while a password login still yields the 409
    // offer.
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 401);
    EXPECT_EQ(gateway.post("token/refresh", {{"refresh_token", tokens.refresh}}).status, 401);
    EXPECT_EQ(recoveryOffer().status, 409);
}

}  // namespace
}  // namespace kivo::gateway::test
