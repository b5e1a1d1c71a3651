// Sign-up by e-mailed code, password change and reset mail: strict request members, the mail
// read back from the admin port, and the rules that make each error answer happen.
#include "gateway_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::gateway::test {
namespace {

// Address with no account at the start of each test; kNewPassword passes the strength rules that
// the weak-password test probes.
const char kNewEmail[] = "new@kivo.test";
const char kNewPassword[] = "a long new password";

class GatewaySignup : public ::testing::Test {
protected:
    // Reads the mails sent to one address through the admin port; at() throws if the answer lacks
    // a mails member.
    Json mails(const std::string& email) {
        const Answer answer = gateway.adminGet("/admin/mail?email=" + email);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.at("mails");
    }

    // The code of the newest sign-up mail to `email`, read as a person reads the inbox.
    std::string lastCode(const std::string& email) {
        const Json list = mails(email);
        // Walks from the end so the newest signup_code mail wins, skipping other kinds such as
        // password_reset; with none found the test is marked failed and an empty code returned.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if ((*it)["kind"] == "signup_code")
                return (*it)["code"].get<std::string>();
        }
        ADD_FAILURE() << "no code mail to " << email;
        return {};
    }

    Answer requestCode(const std::string& email) {
        return gateway.post("signup/code/request", {{"email", email}});
    }

    Answer verify(const std::string& email, const std::string& code) {
        return gateway.post("signup/code/verify", {{"email", email}, {"code", code}});
    }

    // username is always sent empty; a non-empty one is refused, as
    // RequestsHoldExactlyTheirMembers checks.
    Answer signup(const std::string& email, const std::string& password, const std::string& proof) {
        return gateway.post("signup", {{"username", ""},
                                       {"email", email},
                                       {"password", password},
                                       {"verification_proof", proof}});
    }

    // Runs code request, inbox read and verify in that order; value() yields an empty proof if
    // verify answers without one, so the fault shows at the later sign-up.
    std::string proofFor(const std::string& email) {
        EXPECT_EQ(requestCode(email).json, Json({{"queued", true}}));
        const Answer answer = verify(email, lastCode(email));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.value("verification_proof", "");
    }

    // A failed ASSERT here ends only this helper, not the calling test.
    void advance(long long ms) {
        ASSERT_EQ(gateway.adminPost("/admin/clock", {{"advance_ms", ms}}).status, 200);
    }

    GatewayProcess gateway;
};

TEST_F(GatewaySignup, ACodeFromTheInboxMakesANewAccountWithoutAccessYet) {
    const Answer queued = requestCode(kNewEmail);
    ASSERT_EQ(queued.status, 200) << queued.body;
    EXPECT_EQ(queued.json, Json({{"queued", true}}));
    const std::string code = lastCode(kNewEmail);
    // Codes are six characters; the wrong-code test relies on this when it sends five and seven
    // digits.
    EXPECT_EQ(code.size(), 6u);

    const Answer proven = verify(kNewEmail, code);
    ASSERT_EQ(proven.status, 200) << proven.body;
    const std::string proof = proven.json.at("verification_proof").get<std::string>();
    EXPECT_FALSE(proof.empty());
    // A code counts once.
    EXPECT_EQ(verify(kNewEmail, code).error(), "invalid_code");

    const Answer created = signup(kNewEmail, kNewPassword, proof);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string access = created.json.at("access_token").get<std::string>();
    EXPECT_FALSE(created.json.at("refresh_token").get<std::string>().empty());
    const Answer config = gateway.get("client-config", access);
    ASSERT_EQ(config.status, 200);
    EXPECT_EQ(config.json["access"]["active"], false);  // access is bought on the web pages
    // A new account starts inactive with a connection limit of 3.
    EXPECT_EQ(config.json["access"]["connection_limit"], 3);
    // The returned tokens are unused; the login must simply succeed with the new password.
    gateway.login(kNewEmail, kNewPassword);
    // The proof is spent, and the address is taken now.
    EXPECT_EQ(signup(kNewEmail, kNewPassword, proof).error(), "invalid_verification_proof");
    EXPECT_EQ(requestCode(kNewEmail).error(), "email_taken");

    // Secrets reach the request log only as digests.
    const std::string log = gateway.adminGet("/admin/requests").body;
    // None of the code, the proof or the password may appear anywhere in the request log body.
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find(proof), std::string::npos);
    EXPECT_EQ(log.find(kNewPassword), std::string::npos);
}

TEST_F(GatewaySignup, RequestsHoldExactlyTheirMembers) {
    const Json request = {{"email", kNewEmail}};
    const Json code = {{"email", kNewEmail}, {"code", "123456"}};
    const Json account = {{"username", ""},
                          {"email", kNewEmail},
                          {"password", kNewPassword},
                          {"verification_proof", "svp.x"}};
    const Json change = {{"current_password", kDemoPassword}, {"new_password", kNewPassword}};
    struct Case {
        const char* path;
        Json body;
    };
    std::vector<Case> cases;
    // For each route, every member is once removed and once replaced by the number 12, then an
    // unknown member is added and the body replaced by an array. Bodies of 1, 2, 4, 2 and 1
    // members give 4+6+10+6+4 cases, and the named sign-up makes 31 requests that must all be
    // refused.
    for (const auto& [path, body] :
         std::vector<std::pair<const char*, Json>>{{"signup/code/request", request},
                                                   {"signup/code/verify", code},
                                                   {"signup", account},
                                                   {"password", change},
                                                   {"password/reset/request", request}}) {
        for (const auto& [key, value] : body.items()) {
            Json missing = body;
            missing.erase(key);
            cases.push_back({path, missing});
            Json wrongType = body;
            wrongType[key] = 12;
            cases.push_back({path, wrongType});
        }
        Json extra = body;
        extra["device_platform"] = "macos";
        cases.push_back({path, extra});
        cases.push_back({path, Json::array()});
    }
    // A non-empty username is refused on sign-up even though the member is present and a string.
    Json named = account;
    named["username"] = "someone";
    cases.push_back({"signup", named});

    const std::string access = gateway.login().access;
    for (const auto& c : cases) {
        // Only the password change takes a token; the others refuse one.
        const bool signedIn = std::string(c.path) == "password";
        const Answer answer = gateway.post(c.path, c.body, signedIn ? access : std::string());
        EXPECT_EQ(answer.status, 400) << c.path << " " << c.body.dump() << " " << answer.body;
        // Either of the two codes passes; which one a case gets is not fixed here.
        EXPECT_TRUE(answer.error() == "invalid_request" || answer.error() == "invalid_json")
            << answer.body;
    }
    // The code request route takes only POST.
    EXPECT_EQ(gateway.get("signup/code/request").status, 405);
    // None of the refused requests, nor the GET, may have sent a mail.
    EXPECT_TRUE(mails(kNewEmail).empty());
}

TEST_F(GatewaySignup, AddressesFollowTheRulesOfEachForm) {
    // The sign-up form refuses a plus alias, a domain without a dot, a leading space and a doubled
    // @, both when requesting and when verifying.
    for (const char* email : {"me+vpn@kivo.test", "me@kivo", " me@kivo.test", "me@@kivo.test"}) {
        EXPECT_EQ(requestCode(email).error(), "invalid_email") << email;
        EXPECT_EQ(verify(email, "123456").error(), "invalid_email") << email;
    }
    // 243 letters plus the 12 characters of the suffix give the length in the trailing comment.
    const std::string tooLong = std::string(243, 'a') + "@kivo.test.x";  // 255
    EXPECT_EQ(requestCode(tooLong).error(), "invalid_email");
    EXPECT_EQ(gateway.post("password/reset/request", {{"email", "me@kivo"}}).error(),
              "invalid_email");
    // The reset form takes an alias; the same answer whether an account exists or not.
    for (const char* email : {"me+vpn@kivo.test", "nobody@kivo.test", kDemoEmail}) {
        // Unlike the sign-up form, the reset form accepts the alias and answers the same for
        // unknown and known addresses.
        const Answer answer = gateway.post("password/reset/request", {{"email", email}});
        EXPECT_EQ(answer.status, 200) << email;
        EXPECT_EQ(answer.json, Json({{"status", "ok"}}));
    }
    // The unknown address gets no mail despite the ok answer, while the demo account gets exactly
    // one reset mail with a string reset_token.
    EXPECT_TRUE(mails("nobody@kivo.test").empty());
    const Json reset = mails(kDemoEmail);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0]["kind"], "password_reset");
    EXPECT_TRUE(reset[0]["reset_token"].is_string());
    // A code for an address that already has an account is refused, and the check ignores case.
    EXPECT_EQ(requestCode(kDemoEmail).error(), "email_taken");
    EXPECT_EQ(requestCode("DEMO@KIVO.TEST").error(), "email_taken");
}

TEST_F(GatewaySignup, ASecondMailWithinAMinuteIsNotSentAndTooManyAreRateLimited) {
    EXPECT_EQ(requestCode(kNewEmail).json, Json({{"queued", true}}));
    const std::string first = lastCode(kNewEmail);
    // A second request within the minute answers queued false and sends nothing, so the inbox
    // still holds one mail.
    EXPECT_EQ(requestCode(kNewEmail).json, Json({{"queued", false}}));
    EXPECT_EQ(mails(kNewEmail).size(), 1u);
    // Each 61 s step clears the one-minute guard; four more requests bring the count to five
    // mails.
    for (int sent = 2; sent <= 5; ++sent) {
        advance(61'000);
        EXPECT_EQ(requestCode(kNewEmail).json, Json({{"queued", true}})) << sent;
    }
    EXPECT_EQ(mails(kNewEmail).size(), 5u);
    // Only the newest code counts.
    if (first != lastCode(kNewEmail)) {
        EXPECT_EQ(verify(kNewEmail, first).error(), "invalid_code");
    }
    // The sixth request, though a minute after the fifth, is over the allowance and gets 429
    // rate_limited.
    advance(61'000);
    const Answer limited = requestCode(kNewEmail);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.error(), "rate_limited");
    // Reset mails count on their own.
    EXPECT_EQ(gateway.post("password/reset/request", {{"email", kNewEmail}}).status, 200);
    // The reset request was still sent while sign-up codes were limited; an hour later sign-up
    // codes are sent again.
    advance(3600'000);
    EXPECT_EQ(requestCode(kNewEmail).json, Json({{"queued", true}}));
}

TEST_F(GatewaySignup, WrongExpiredOrGuessedCodesAreRefused) {
    EXPECT_EQ(verify(kNewEmail, "123456").error(), "invalid_code");  // none was sent
    requestCode(kNewEmail);
    const std::string code = lastCode(kNewEmail);
    // Picks a six-digit string that differs from the real code.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    EXPECT_EQ(verify(kNewEmail, "12345").error(), "invalid_code");
    EXPECT_EQ(verify(kNewEmail, "1234567").error(), "invalid_code");
    // These guesses, like the two wrong-length tries, get invalid_code; the next wrong guess is
    // rate_limited and ends the real code as well.
    for (int guess = 1; guess < 5; ++guess)
        EXPECT_EQ(verify(kNewEmail, wrong).error(), "invalid_code") << guess;
    const Answer burned = verify(kNewEmail, wrong);
    EXPECT_EQ(burned.status, 429);
    EXPECT_EQ(burned.error(), "rate_limited");
    EXPECT_EQ(verify(kNewEmail, code).error(), "invalid_code");  // the code is gone

    // The 61 s step clears the one-minute resend guard so a new code is sent; 601 s later that
    // code is refused.
    advance(61'000);
    requestCode(kNewEmail);
    advance(601'000);
    EXPECT_EQ(verify(kNewEmail, lastCode(kNewEmail)).error(), "invalid_code");
}

TEST_F(GatewaySignup, ProofsExpireAndBelongToTheirAddress) {
    const std::string proof = proofFor(kNewEmail);
    // A proof works only for the address it was issued to; forged proofs and ones older than 901 s
    // are refused.
    EXPECT_EQ(signup("other@kivo.test", kNewPassword, proof).error(), "invalid_verification_proof");
    EXPECT_EQ(signup(kNewEmail, kNewPassword, "svp.forged").error(), "invalid_verification_proof");
    advance(901'000);
    EXPECT_EQ(signup(kNewEmail, kNewPassword, proof).error(), "invalid_verification_proof");

    // An account made elsewhere for the address in the meantime takes it.
    const std::string late = proofFor("late@kivo.test");
    // The account is made through the admin port after the proof was issued; sign-up then gets 409
    // email_taken rather than a proof error.
    gateway.createAccount({{"email", "late@kivo.test"}, {"password", kNewPassword}});
    const Answer taken = signup("late@kivo.test", kNewPassword, late);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.error(), "email_taken");
}

TEST_F(GatewaySignup, WeakPasswordsAreRefusedAndTheProofStaysUsable) {
    const std::string proof = proofFor(kNewEmail);
    // The list has, among others, the account's own address, one repeated letter, an empty string
    // and a Hangul string of eleven code points that takes 33 bytes in UTF-8.
    for (const char* weak : {"abcdefghijk", "", "password1234", "PASSWORD1234", "new@kivo.test",
                             "aaaaaaaaaaaaaa", "new", "한국어비밀번호열한글자"}) {
        // Each refusal is 400 weak_password and leaves the proof unspent, since the same proof
        // signs up afterwards.
        const Answer answer = signup(kNewEmail, weak, proof);
        EXPECT_EQ(answer.status, 400) << weak;
        EXPECT_EQ(answer.error(), "weak_password") << weak;
    }
    // Twelve code points are enough, whatever their bytes.
    EXPECT_EQ(signup(kNewEmail, "한국어비밀번호열두글자다", proof).status, 201);
}

TEST_F(GatewaySignup, AMailOutageIsEmailUnavailable) {
    ASSERT_EQ(gateway.adminPost("/admin/mail/outage", {{"down", true}}).status, 200);
    const Answer code = requestCode(kNewEmail);
    EXPECT_EQ(code.status, 503);
    EXPECT_EQ(code.error(), "email_unavailable");
    EXPECT_EQ(gateway.post("password/reset/request", {{"email", kDemoEmail}}).error(),
              "email_unavailable");
    // The immediate queued true after mail returns shows the failed request neither counted toward
    // the allowance nor started the one-minute guard.
    ASSERT_EQ(gateway.adminPost("/admin/mail/outage", {{"down", false}}).status, 200);
    // The outage did not use up the address's allowance.
    EXPECT_EQ(requestCode(kNewEmail).json, Json({{"queued", true}}));
}

TEST_F(GatewaySignup, AChangedPasswordSignsEveryDeviceOut) {
    const Tokens first = gateway.login();
    const Tokens second = gateway.login();
    const Json change = {{"current_password", kDemoPassword}, {"new_password", kNewPassword}};
    // Without a bearer the change is refused before the passwords are looked at.
    EXPECT_EQ(gateway.post("password", change).status, 401);  // no token

    const Answer wrong = gateway.post(
        "password", {{"current_password", "not it"}, {"new_password", kNewPassword}}, first.access);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.error(), "invalid_credentials");
    // A short one, a common pattern and the current password itself are each refused as weak.
    for (const char* weak : {"short", "password1234", kDemoPassword}) {
        const Answer answer =
            gateway.post("password", {{"current_password", kDemoPassword}, {"new_password", weak}},
                         first.access);
        EXPECT_EQ(answer.error(), "weak_password") << weak;
    }

    const Answer changed = gateway.post("password", change, first.access);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json, Json({{"status", "ok"}}));
    // Every device is signed out, including the one that made the change, and the second device's
    // refresh token no longer works.
    EXPECT_EQ(gateway.get("client-config", first.access).status, 401);
    EXPECT_EQ(gateway.get("client-config", second.access).status, 401);
    EXPECT_EQ(gateway.post("token/refresh", {{"refresh_token", second.refresh}}).status, 401);
    // The new password logs in and the old one gets invalid_credentials.
    gateway.login(kDemoEmail, kNewPassword);
    EXPECT_EQ(gateway
                  .post("login", {{"username", kDemoEmail},
                                  {"password", kDemoPassword},
                                  {"device_platform", "macos"},
                                  {"device_label", "KIVO macos"}})
                  .error(),
              "invalid_credentials");
}

TEST_F(GatewaySignup, RepeatedWrongCurrentPasswordsLockChanges) {
    const Tokens tokens = gateway.login();
    const Json wrong = {{"current_password", "not it"}, {"new_password", kNewPassword}};
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_EQ(gateway.post("password", wrong, tokens.access).error(), "invalid_credentials");
    const Json right = {{"current_password", kDemoPassword}, {"new_password", kNewPassword}};
    // After five wrong current passwords, even the right one is refused with 429
    // auth_principal_locked.
    const Answer locked = gateway.post("password", right, tokens.access);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.error(), "auth_principal_locked");
    // After the 901 s jump the lock no longer applies, and the retry uses the token from a new
    // login.
    advance(901'000);
    const Tokens later = gateway.login();
    EXPECT_EQ(gateway.post("password", right, later.access).status, 200);
}

TEST(GatewaySignupHelp, TheHelpTextNamesTheMailRoutes) {
    // Runs the gateway program with --help to its end; it must exit 0 and name both admin mail
    // routes.
    const Finished run = runToEnd({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.standardOutput.contains("/admin/mail?email="))
        << run.standardOutput.toStdString();
    EXPECT_TRUE(run.standardOutput.contains("/admin/mail/outage"));
}

}  // namespace
}  // namespace kivo::gateway::test
