// Social sign-in: providers, challenges whose authorization URLs pass the client's checks,
// completion played through the admin port, linking and unlinking.
#include "gateway_fixture.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace kivo::gateway::test {
namespace {

// Expected shape of one provider's authorization URL: the host and path it must carry, and the
// query key under which that provider takes the client id ("appid" and "app_id" rather than
// "client_id" for two of them).
struct ProviderShape {
    std::string name, host, path, clientIdKey;
};

// The order here matches the order ProvidersAreListedPerPlatform expects from the listing, and
// AuthorizationUrlsPassTheClientsChecks checks every entry.
const ProviderShape kProviders[] = {
    {"google", "accounts.google.com", "/o/oauth2/v2/auth", "client_id"},
    {"apple", "appleid.apple.com", "/auth/authorize", "client_id"},
    {"wechat", "open.weixin.qq.com", "/connect/qrconnect", "appid"},
    {"alipay", "openauth.alipay.com", "/oauth2/publicAppAuthorize.htm", "app_id"},
};

// A PKCE pair as the client makes it: 32 bytes as base64url, and its S256 challenge.
struct Pkce {
    std::string verifier, challenge;
};

// The verifier is the fill byte repeated 32 times, so calls with the same fill return identical
// pairs; tests pass another fill ('w', 'l') when they need a verifier that differs. Unpadded
// base64url of 32 bytes is 43 characters.
Pkce newPkce(char fill = 'v') {
    const QByteArray verifier = QByteArray(32, fill).toBase64(QByteArray::Base64UrlEncoding |
                                                              QByteArray::OmitTrailingEquals);
    // The challenge hashes the verifier's base64url text, not the 32 raw bytes, and is encoded the
    // same way, giving 43 characters from the 32-byte SHA-256 digest.
    const QByteArray challenge =
        QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return {verifier.toStdString(), challenge.toStdString()};
}

// gtest builds a new fixture for each test, so each test has its own GatewayProcess and no
// attempts, links or clock advances carry over between tests.
class GatewaySocial : public ::testing::Test {
protected:
    GatewayProcess gateway;

    // A body the gateway accepts as it stands; ChallengeRefusesMalformedRequests changes one key
    // at a time from it. Link challenges pass purpose "link" and add a password.
    Json challengeBody(const std::string& provider, const Pkce& pkce,
                       const std::string& purpose = "login") {
        return {{"provider", provider},
                {"platform", "macos"},
                {"purpose", purpose},
                {"mode", "browser"},
                {"code_challenge", pkce.challenge}};
    }

    // Login completions send no bearer; completing a "link" attempt needs the linking account's
    // access token, or it answers 401 or social_account_mismatch.
    Answer complete(const std::string& state, const Pkce& pkce, const std::string& bearer = {}) {
        return gateway.post("social/complete", {{"state", state}, {"code_verifier", pkce.verifier}},
                            bearer);
    }

    // Plays the provider's answer through the admin port: the body names the attempt by "state" or
    // the identity by "email", and gives either a "subject" or "outcome": "denied".
    Answer settle(const Json& body) { return gateway.adminPost("/admin/social/complete", body); }
};

// The client's checks of an authorization URL, for one provider.
void expectClientAcceptsUrl(const ProviderShape& provider, const Json& challenge, const Pkce& pkce,
                            const std::string& origin) {
    // The client refuses URLs longer than 8192 characters.
    const std::string text = challenge["authorization_url"];
    ASSERT_LE(text.size(), 8192u);
    // StrictMode makes QUrl refuse malformed text instead of silently correcting it, so isValid
    // below catches bad escapes.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    ASSERT_TRUE(url.isValid()) << text;
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host().toStdString(), provider.host);
    EXPECT_EQ(url.path().toStdString(), provider.path);
    // port(443) returns 443 when no port is written, so this accepts an absent port or an explicit
    // 443 and fails for any other.
    EXPECT_EQ(url.port(443), 443);
    EXPECT_TRUE(url.userInfo().isEmpty());
    // Only the wechat URL carries a fragment, and it must be exactly "wechat_redirect".
    if (provider.name == "wechat") {
        EXPECT_EQ(url.fragment(), "wechat_redirect");
    } else {
        EXPECT_FALSE(url.hasFragment()) << text;
    }
    const QUrlQuery query(url);
    std::map<std::string, std::string> expected = {
        {"state", challenge["state"]},
        {"redirect_uri", origin + "/auth/social/" + provider.name + "/callback"},
        {provider.clientIdKey, challenge["client_id"]}};
    // The nonce and response_type are required only of google and apple; the other providers' URLs
    // are not checked for them.
    if (provider.name == "google" || provider.name == "apple") {
        expected["nonce"] = challenge["nonce"];
        expected["response_type"] = "code";
    }
    // Only google's URL must carry the PKCE challenge; the other providers are not checked for it.
    if (provider.name == "google") {
        expected["code_challenge"] = pkce.challenge;
        expected["code_challenge_method"] = "S256";
    }
    // Each expected key must appear exactly once; a repeated key fails the ASSERT. FullyDecoded
    // compares decoded values, so a percent-encoded redirect_uri still matches the plain text.
    for (const auto& [key, value] : expected) {
        const QStringList values =
            query.allQueryItemValues(QString::fromStdString(key), QUrl::FullyDecoded);
        ASSERT_EQ(values.size(), 1) << key << " in " << text;
        EXPECT_EQ(values[0].toStdString(), value) << key;
    }
    // Tokens, passwords, codes and the verifier must never travel in the URL; other keys not
    // listed here are allowed.
    for (const char* forbidden : {"access_token", "refresh_token", "id_token", "password", "code",
                                  "auth_code", "code_verifier"}) {
        EXPECT_FALSE(query.hasQueryItem(forbidden)) << forbidden;
    }
}

// The listing must name all four providers in this order, each enabled for browser sign-in by
// default.
TEST_F(GatewaySocial, ProvidersAreListedPerPlatform) {
    const Answer answer = gateway.get("social/providers?platform=macos");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json["schema_version"], 1);
    EXPECT_EQ(answer.json["platform"], "macos");
    std::vector<std::string> names;
    for (const auto& entry : answer.json["providers"]) {
        names.push_back(entry["provider"]);
        EXPECT_EQ(entry["browser_enabled"], true);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"google", "apple", "wechat", "alipay"}));

    // Unknown and missing platforms are both rejected with 400.
    EXPECT_EQ(gateway.get("social/providers?platform=linux").status, 400);
    EXPECT_EQ(gateway.get("social/providers").status, 400);

    // Disables alipay through the admin port, with no platform named in the request.
    gateway.adminPost("/admin/social/providers",
                      {{"provider", "alipay"}, {"browser_enabled", false}});
    // Index 3 is alipay given the order checked above; the switch also shows on windows, not only
    // macos.
    EXPECT_EQ(
        gateway.get("social/providers?platform=windows").json["providers"][3]["browser_enabled"],
        false);
    // A disabled provider refuses new challenges with 403, not 400.
    const Answer refused = gateway.post("social/challenge", challengeBody("alipay", newPkce()));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error(), "social_provider_unavailable");
}

TEST_F(GatewaySocial, AuthorizationUrlsPassTheClientsChecks) {
    // The redirect_uri must point at this gateway's own loopback origin and port.
    const std::string origin = "https://127.0.0.1:" + std::to_string(gateway.port());
    for (const auto& provider : kProviders) {
        const Pkce pkce = newPkce();
        const Answer answer = gateway.post("social/challenge", challengeBody(provider.name, pkce));
        ASSERT_EQ(answer.status, 200) << answer.body;
        // State is "app_" plus 43 URL-safe characters, the length of 32 bytes in unpadded
        // base64url; the nonce is the same length without the prefix.
        EXPECT_TRUE(std::regex_match(answer.json["state"].get<std::string>(),
                                     std::regex("^app_[A-Za-z0-9_-]{43}$")));
        EXPECT_TRUE(std::regex_match(answer.json["nonce"].get<std::string>(),
                                     std::regex("^[A-Za-z0-9_-]{43}$")));
        const std::string clientId = answer.json["client_id"];
        EXPECT_GE(clientId.size(), 1u);
        EXPECT_LE(clientId.size(), 512u);
        // The lifetime must be 1 to 300 seconds; CompletionFailures advances the clock 301 s to
        // pass the longest allowed.
        ASSERT_TRUE(answer.json["expires_in"].is_number_integer());
        EXPECT_GE(answer.json["expires_in"].get<int>(), 1);
        EXPECT_LE(answer.json["expires_in"].get<int>(), 300);
        expectClientAcceptsUrl(provider, answer.json, pkce, origin);
    }
}

// A second gateway started with host overrides; apple and alipay keep their default hosts here.
TEST_F(GatewaySocial, AuthorizationHostsComeFromTheCommandLine) {
    GatewayProcess custom(
        {"--google-auth-host", "accounts.example.test", "--wechat-auth-host", "qr.example.test"});
    const Answer google = custom.post("social/challenge", challengeBody("google", newPkce()));
    EXPECT_EQ(QUrl(QString::fromStdString(google.json["authorization_url"])).host(),
              "accounts.example.test");
    const Answer wechat = custom.post("social/challenge", challengeBody("wechat", newPkce()));
    EXPECT_EQ(QUrl(QString::fromStdString(wechat.json["authorization_url"])).host(),
              "qr.example.test");
}

TEST_F(GatewaySocial, LoginCompletesOnceTheProviderApproves) {
    const Pkce pkce = newPkce();
    const std::string state =
        gateway.post("social/challenge", challengeBody("google", pkce)).json["state"];

    // Before the provider answers, completion is not an error: it returns 200 with pending and a
    // 5-second retry hint.
    const Answer pending = complete(state, pkce);
    ASSERT_EQ(pending.status, 200) << pending.body;
    EXPECT_EQ(pending.json, Json({{"pending", true}, {"retry_after", 5}}));

    // The admin port lists the open attempt, so the test can check it is the one just made.
    const Json attempts = gateway.adminGet("/admin/social/attempts").json["attempts"];
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0]["state"], state);
    EXPECT_EQ(attempts[0]["purpose"], "login");
    // The demo account has each provider linked; the admin port names the identity by e-mail.
    ASSERT_EQ(settle({{"email", kDemoEmail}}).status, 200);

    // After approval the same state and verifier yield a token pair, and the access token is
    // accepted by client-config.
    const Answer done = complete(state, pkce);
    ASSERT_EQ(done.status, 200) << done.body;
    ASSERT_TRUE(done.json["access_token"].is_string());
    ASSERT_TRUE(done.json["refresh_token"].is_string());
    EXPECT_EQ(gateway.get("client-config", done.json["access_token"]).status, 200);
    // The attempt is spent.
    EXPECT_EQ(complete(state, pkce).status, 404);
}

TEST_F(GatewaySocial, CompletionFailures) {
    const Pkce pkce = newPkce();
    // All attempts share one PKCE pair; each call starts a new attempt with a new state.
    auto start = [&](const std::string& provider) {
        return gateway.post("social/challenge", challengeBody(provider, pkce))
            .json["state"]
            .get<std::string>();
    };

    // A wrong verifier proves nothing and leaves the attempt as it was.
    const std::string state = start("apple");
    // A verifier from fill 'w' does not hash to the challenge made from fill 'v'.
    const Answer wrongVerifier = complete(state, newPkce('w'));
    EXPECT_EQ(wrongVerifier.status, 400);
    EXPECT_EQ(wrongVerifier.error(), "invalid_code_verifier");
    // The failed check did not spend the attempt: the right verifier still finds it pending.
    EXPECT_EQ(complete(state, pkce).json["pending"], true);

    // A denied outcome turns the pending attempt into social_auth_cancelled.
    settle({{"state", state}, {"outcome", "denied"}});
    EXPECT_EQ(complete(state, pkce).error(), "social_auth_cancelled");

    // An approved identity with no linked account is refused with 403.
    const std::string unlinked = start("wechat");
    settle({{"state", unlinked}, {"subject", "somebody-unknown"}});
    const Answer notLinked = complete(unlinked, pkce);
    EXPECT_EQ(notLinked.status, 403);
    EXPECT_EQ(notLinked.error(), "social_account_not_linked");

    const std::string late = start("alipay");
    // 301 000 ms is one second past the 300 s upper bound on expires_in, so the attempt has
    // expired whatever lifetime it was given.
    gateway.adminPost("/admin/clock", {{"advance_ms", 301'000}});
    const Answer expired = complete(late, pkce);
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.error(), "social_challenge_expired");

    // Has the shape of a real state but was never issued.
    EXPECT_EQ(complete("app_" + std::string(43, 'x'), pkce).error(), "social_challenge_not_found");
}

TEST_F(GatewaySocial, ChallengeRefusesMalformedRequests) {
    const Pkce pkce = newPkce();
    // Each case replaces one key of a valid body with a bad value and names the error expected.
    struct Case {
        std::string key;
        Json value;
        std::string error;
    } cases[] = {{"provider", "myspace", "unsupported_provider"},
                 {"platform", "linux", "unsupported_platform"},
                 {"purpose", "signup", "invalid_purpose"},
                 {"mode", "native", "unsupported_mode"},
                 {"code_challenge", "short", "invalid_code_challenge"},
                 {"code_challenge", 42, "invalid_request"}};
    for (const auto& c : cases) {
        Json body = challengeBody("google", pkce);
        body[c.key] = c.value;
        const Answer answer = gateway.post("social/challenge", body);
        EXPECT_EQ(answer.status, 400) << c.key;
        EXPECT_EQ(answer.error(), c.error) << c.key;
    }
}

// A new account is needed so the demo account, already linked to every provider, can serve as the
// foreign session below.
TEST_F(GatewaySocial, LinkingAndUnlinkingNeedTheSessionAndThePassword) {
    gateway.createAccount({{"email", "linker@kivo.test"}, {"password", "linker-password"}});
    const Tokens tokens = gateway.login("linker@kivo.test", "linker-password");
    const Pkce pkce = newPkce();
    Json body = challengeBody("apple", pkce, "link");

    body["password"] = "linker-password";
    // The right password without a session is refused as unauthorized.
    EXPECT_EQ(gateway.post("social/challenge", body).error(), "unauthorized");
    body["password"] = "wrong";
    // With a session, a wrong password is refused as invalid_credentials.
    EXPECT_EQ(gateway.post("social/challenge", body, tokens.access).error(), "invalid_credentials");
    body["password"] = "linker-password";
    const Answer challenge = gateway.post("social/challenge", body, tokens.access);
    ASSERT_EQ(challenge.status, 200) << challenge.body;
    const std::string state = challenge.json["state"];

    // Completing a link needs the same account's session.
    EXPECT_EQ(complete(state, pkce).status, 401);
    EXPECT_EQ(complete(state, pkce, gateway.login().access).error(), "social_account_mismatch");
    EXPECT_EQ(complete(state, pkce, tokens.access).json["pending"], true);

    // Approves the attempt with a subject no account holds yet, so completion links it rather than
    // conflicting.
    settle({{"state", state}, {"subject", "apple-subject-of-linker"}});
    const Answer linked = complete(state, pkce, tokens.access);
    ASSERT_EQ(linked.status, 200) << linked.body;
    EXPECT_EQ(linked.json, Json({{"provider", "apple"}, {"linked", true}}));

    const Answer links = gateway.get("social/links", tokens.access);
    ASSERT_EQ(links.status, 200);
    // After linking only apple shows as linked; every other provider stays unlinked.
    for (const auto& entry : links.json["links"]) {
        EXPECT_EQ(entry["linked"], entry["provider"] == "apple") << entry;
    }

    // The linked identity now signs in to this account.
    const Pkce loginPkce = newPkce('l');
    // A plain login with the newly linked subject must reach the linking account.
    const std::string login =
        gateway.post("social/challenge", challengeBody("apple", loginPkce)).json["state"];
    settle({{"state", login}, {"subject", "apple-subject-of-linker"}});
    const Answer signedIn = complete(login, loginPkce);
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    // The refresh token is left empty; only the access token is used to find the account.
    EXPECT_EQ(gateway.accountIdOf({signedIn.json["access_token"], ""}),
              gateway.accountIdOf(tokens));

    // Unlinking also requires the account password.
    EXPECT_EQ(
        gateway.post("social/unlink", {{"provider", "apple"}, {"password", "wrong"}}, tokens.access)
            .error(),
        "invalid_credentials");
    const Answer unlinked = gateway.post(
        "social/unlink", {{"provider", "apple"}, {"password", "linker-password"}}, tokens.access);
    EXPECT_EQ(unlinked.json, Json({{"provider", "apple"}, {"linked", false}}));
    // Index 1 is apple when links follow the provider order checked above.
    EXPECT_EQ(gateway.get("social/links", tokens.access).json["links"][1]["linked"], false);
    // Listing links needs a session.
    EXPECT_EQ(gateway.get("social/links").status, 401);
}

TEST_F(GatewaySocial, AnIdentityLinkedElsewhereConflicts) {
    gateway.createAccount({{"email", "second@kivo.test"}, {"password", "second-password"}});
    const Tokens tokens = gateway.login("second@kivo.test", "second-password");
    const Pkce pkce = newPkce();
    Json body = challengeBody("google", pkce, "link");
    body["password"] = "second-password";
    const std::string state = gateway.post("social/challenge", body, tokens.access).json["state"];
    // The demo account's google identity is already linked, so linking it to a second account
    // conflicts with 409.
    settle({{"state", state}, {"email", kDemoEmail}});  // the demo account's Google identity
    const Answer conflict = complete(state, pkce, tokens.access);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.error(), "social_identity_conflict");
}

}  // namespace
}  // namespace kivo::gateway::test
