// The social login controller against a scripted HTTPS service: the check of the provider
// address before the browser opens, starting with PKCE, polling until the browser side is done,
// the stored attempt across a restart, cancelling, the provider lists and the error texts.
#include "client/social_auth.h"

#include <gtest/gtest.h>
#include <QRegularExpression>
#include <QSignalSpy>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "social_auth_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::AuthorizationUrl;
using test::expectApiError;
using test::prefixed;
using test::runTask;

// Fixture that wires a GatewayApi and a SocialAuth to shared fake stores, a scripted HTTPS
// service, a recording browser and a manual clock; gtest builds a fresh fixture for each TEST_F,
// so no state leaks between tests.
class SocialAuthTest : public ::testing::Test {
protected:
    // Every test starts with client objects built by rebuild with its default 3000 ms response
    // timeout.
    SocialAuthTest() { rebuild(); }

    // New client objects over the same storage, as after a restart.
    void rebuild(std::chrono::milliseconds responseTimeout = std::chrono::milliseconds(3000)) {
        // auth is dropped first because it was built with api.get(); resetting it before api is
        // replaced means the old SocialAuth never outlives the GatewayApi it points at.
        auth.reset();
        // Options come from the scripted server; only the timeout is overridden, which the
        // transport test lowers to 300 ms so a held request fails quickly.
        GatewayApi::Options options = test::testOptions(service.server);
        options.responseTimeout = responseTimeout;
        // The session and attempt stores are fixture members that survive rebuild, so new client
        // objects over them see exactly what the old ones wrote, as after a restart.
        api = std::make_unique<GatewayApi>(service.server.origin(), sessions.reader(),
                                           sessions.writer(), options);
        // "macos" is the platform the client reports: it shows up in the challenge body and in the
        // providers query, and changing it changes which providers are offered.
        auth = std::make_unique<SocialAuth>(api.get(), browser.opener(), QStringLiteral("macos"),
                                            attempts.reader(), attempts.writer(), clock.clock());
    }

    // Seeds a stored session and restores it, so later requests carry "Bearer access-1";
    // ASSERT_TRUE in a void helper only returns from the helper, not from the calling test.
    void signIn() {
        // The tokens here are the ones the link tests later expect in the authorization header.
        sessions.stored = test::storedSession("access-1", "refresh-1");
        runTask(api->restore());
        ASSERT_TRUE(api->session());
    }

    // Drives a start to completion and requires that it left a live attempt; google is the default
    // provider.
    void startLogin(SocialProvider provider = SocialProvider::google) {
        runTask(auth->start(provider));
        ASSERT_TRUE(auth->attempt());
    }

    // Counts requests by path with the API prefix added, so callers pass paths such as
    // "social/complete" without it.
    int requestsTo(const std::string& path) const {
        return service.server.requestCount(prefixed(path));
    }

    // Members are destroyed in reverse order, so auth goes first, then api, and the service and
    // stores they use outlive both.
    test::SocialServer service;
    test::SessionStore sessions;
    test::AttemptStore attempts;
    test::BrowserRecorder browser;
    test::ManualClock clock;
    // Owned here and handed to auth as a raw pointer; auth must be declared after it so it is
    // destroyed first.
    std::unique_ptr<GatewayApi> api;
    std::unique_ptr<SocialAuth> auth;
};

// --- PKCE and the address check
// --------------------------------------------------------------------

TEST(Pkce, ChallengeIsTheBase64UrlSha256OfTheVerifier) {
    // The worked example of the PKCE standard.
    EXPECT_EQ(pkceChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST_F(SocialAuthTest, LoginStartSendsAFreshS256ChallengeAndOpensTheCheckedAddress) {
    // The generation before the start, to show that a login start raises it by exactly one.
    const quint64 before = api->generation();
    // The spy is attached before the start so it counts signals emitted while the start runs.
    QSignalSpy changed(auth.get(), &SocialAuth::changed);
    startLogin();

    // Exactly one challenge request is expected for one start.
    const auto bodies = service.challengeBodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json& body = bodies.front();
    // json is ordered_json, so the parsed body keeps the service's view of member order and this
    // comparison checks order as well as the set of keys.
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"provider", "platform", "purpose", "mode",
                                              "code_challenge"}));
    EXPECT_EQ(body["provider"], "google");
    EXPECT_EQ(body["platform"], "macos");
    EXPECT_EQ(body["purpose"], "login");
    EXPECT_EQ(body["mode"], "browser");
    // A login start is sent without credentials; no session exists in this fixture, so the first
    // request is the challenge.
    EXPECT_FALSE(service.server.requests().front().hasHeader("authorization"));

    const SocialAttempt attempt = *auth->attempt();
    // \A and \z anchor the whole verifier, so it must be exactly 43 characters from the base64url
    // alphabet with no padding.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z"))
                    .match(attempt.verifier)
                    .hasMatch());
    // Ties the request to the stored attempt: the challenge sent must be the transform of the
    // verifier kept locally.
    EXPECT_EQ(QString::fromStdString(body["code_challenge"].get<std::string>()),
              pkceChallenge(attempt.verifier));
    // A start without an account is a login, not a link.
    EXPECT_FALSE(attempt.linking);
    // The attempt records the generation the start produced, and the API holds the same value, so
    // later polls can tell whether another sign-in happened since.
    EXPECT_EQ(attempt.generation, before + 1);
    EXPECT_EQ(api->generation(), before + 1);

    // Stored with exactly the nine members before the browser opens.
    const json stored = attempts.storedJson();
    // Same ordered check on the stored attempt: nine members in this exact order.
    std::vector<std::string> storedKeys;
    for (const auto& [key, value] : stored.items())
        storedKeys.push_back(key);
    EXPECT_EQ(storedKeys,
              (std::vector<std::string>{"provider", "linking", "state", "verifier", "nonce",
                                        "client_id", "url", "expires_at", "account_id"}));
    // A login attempt stores account_id as null rather than leaving it out.
    EXPECT_TRUE(stored["account_id"].is_null());
    // The scripted answer's lifetime is 300 s, so expires_at is the manual clock's UTC time plus
    // 300 s, written with milliseconds.
    EXPECT_EQ(QDateTime::fromString(QString::fromStdString(stored["expires_at"].get<std::string>()),
                                    Qt::ISODateWithMs),
              clock.utc.addSecs(300));

    // One open, and it is the address stored in the attempt, not a fresh read of the answer.
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened.front(), QUrl(attempt.url));
    // At least one change signal; a start may emit more than one.
    EXPECT_GE(changed.count(), 1);

    // A second verifier is never the first one again.
    runTask(auth->cancel());
    // The cancel cleared the busy attempt, so a second start is allowed and must draw a new
    // verifier.
    startLogin();
    EXPECT_NE(auth->attempt()->verifier, attempt.verifier);
}

// Each provider in kSocialProviders is started and cancelled in turn; the cancel is needed or the
// next start would fail as busy.
TEST_F(SocialAuthTest, EveryProvidersCorrectAddressIsAccepted) {
    for (SocialProvider provider : kSocialProviders) {
        // SCOPED_TRACE names the provider in any failure message from this iteration.
        SCOPED_TRACE(socialProviderName(provider).toStdString());
        startLogin(provider);
        EXPECT_EQ(auth->attempt()->provider, provider);
        runTask(auth->cancel());
    }
    // One browser open per provider in the list.
    EXPECT_EQ(browser.opened.size(), 4u);
    // Only the wechat address may carry the wechat_redirect fragment (the bent cases refuse it for
    // the others), so the third opened address is wechat's.
    EXPECT_EQ(browser.opened[2].fragment(), QStringLiteral("wechat_redirect"));
}

// One refused case: a name for the trace, the provider to start, and a bend that alters the
// service's authorization address or its JSON answer.
struct BentCase {
    const char* name;
    SocialProvider provider;
    test::SocialServer::Bend bend;
};

TEST_F(SocialAuthTest, BentAddressesAndAnswersAreRefusedBeforeTheBrowserOpens) {
    using P = SocialProvider;
    // Adapts a change to the address alone into the two-argument bend, ignoring the answer.
    const auto url = [](std::function<void(AuthorizationUrl&)> change) {
        return [change](AuthorizationUrl& u, json&) { change(u); };
    };
    // The reverse adapter: changes only the JSON answer and leaves the address as the service
    // built it.
    const auto answer = [](std::function<void(json&)> change) {
        return [change](AuthorizationUrl&, json& a) { change(a); };
    };
    const std::vector<BentCase> cases = {
        {"extra code", P::google, url([](auto& u) {
             // Any query member that would carry a result, token or verifier makes the address
             // unacceptable.
             u.query.push_back({"code", "abc"});
         })},
        {"extra id_token", P::apple, url([](auto& u) {
             u.query.push_back({"id_token", "x"});
         })},
        {"encoded code key", P::alipay, url([](auto& u) {
             // "%64" is the percent-encoding of "d", so this key decodes to "code"; the check must
             // compare decoded keys to refuse it.
             u.query.push_back({"co%64e", "1"});
         })},
        {"access_token", P::wechat, url([](auto& u) {
             u.query.push_back({"access_token", "t"});
         })},
        {"code_verifier", P::google, url([](auto& u) {
             u.query.push_back({"code_verifier", "v"});
         })},
        {"second state", P::google, url([](auto& u) {
             // A duplicate state is refused even when its value equals the expected one.
             u.query.push_back({"state", test::kState});
         })},
        {"port 8443", P::google, url([](auto& u) { u.port = "8443"; })},
        {"port 80", P::alipay, url([](auto& u) { u.port = "80"; })},
        {"fragment on google", P::google, url([](auto& u) { u.fragment = "wechat_redirect"; })},
        {"fragment on apple", P::apple, url([](auto& u) { u.fragment = "x"; })},
        {"fragment on alipay", P::alipay, url([](auto& u) { u.fragment = "wechat_redirect"; })},
        {"other wechat fragment", P::wechat, url([](auto& u) { u.fragment = "login"; })},
        {"empty wechat fragment", P::wechat, url([](auto& u) { u.fragment = ""; })},
        {"wrong redirect uri", P::google, url([](auto& u) {
             // The redirect target must be the expected callback; a value naming another host is
             // refused. The value is stored encoded, as query values are.
             u.set("redirect_uri",
                   test::percentEncoded("https://evil.example/auth/social/google/callback"));
         })},
        {"other provider's redirect", P::apple, url([](auto& u) {
             // Finds redirect_uri and swaps the "apple" segment for "google", giving a well-formed
             // callback that belongs to another provider.
             auto& value = std::find_if(u.query.begin(), u.query.end(), [](auto& i) {
                               return i.first == "redirect_uri";
                           })->second;
             value.replace(value.find("apple"), 5, "google");
         })},
        {"wrong code challenge", P::google, url([](auto& u) {
             // A fixed, well-formed challenge that is not derived from this attempt's fresh
             // verifier.
             u.set("code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
         })},
        {"plain challenge method", P::google,
         url([](auto& u) { u.set("code_challenge_method", "plain"); })},
        {"missing code challenge", P::google, url([](auto& u) { u.remove("code_challenge"); })},
        {"missing nonce", P::apple, url([](auto& u) { u.remove("nonce"); })},
        {"token response type", P::apple, url([](auto& u) { u.set("response_type", "token"); })},
        {"wrong client id", P::wechat, url([](auto& u) { u.set("appid", "other"); })},
        {"client id under the wrong key", P::alipay, url([](auto& u) {
             // Alipay's client id lives under app_id (wechat's under appid); the right value under
             // client_id is still refused.
             u.remove("app_id");
             u.query.push_back({"client_id", "client-1"});
         })},
        {"wrong host", P::google,
         url([](auto& u) { u.host = "accounts.google.com.evil.example"; })},
        {"another provider's host", P::apple,
         url([](auto& u) { u.host = socialAuthorizationHost(P::google).toStdString(); })},
        {"wrong path", P::google, url([](auto& u) { u.path = "/o/oauth2/auth"; })},
        {"user info", P::google, url([](auto& u) { u.userInfo = "user"; })},
        {"plain http", P::alipay, url([](auto& u) { u.scheme = "http"; })},
        {"expires_in 0", P::google, answer([](json& a) { a["expires_in"] = 0; })},
        {"expires_in 301", P::google, answer([](json& a) { a["expires_in"] = 301; })},
        {"expires_in as a float", P::google, answer([](json& a) { a["expires_in"] = 300.0; })},
        {"state without prefix", P::google,
         answer([](json& a) { a["state"] = std::string(test::kState).substr(4) + "abcd"; })},
        {"nonce too short", P::google, answer([](json& a) { a["nonce"] = "short"; })},
        {"empty client id", P::google, answer([](json& a) { a["client_id"] = ""; })},
        {"client id of 513", P::google,
         answer([](json& a) { a["client_id"] = std::string(513, 'c'); })},
        {"address over 8192", P::google,
         answer([](json& a) { a["authorization_url"] = "https://x/" + std::string(8200, 'a'); })},
        {"address not a string", P::google, answer([](json& a) { a["authorization_url"] = 1; })},
    };
    // Each case runs on the same fixture; a refused start must leave nothing behind, so no cancel
    // is needed between cases.
    for (const BentCase& bent : cases) {
        SCOPED_TRACE(bent.name);
        // The bend applies to the next challenge answers until it is replaced.
        service.answerChallenges(bent.bend);
        // Counts storage writes before the start so the case can show validation happens before
        // anything is stored.
        const int storedBefore = static_cast<int>(attempts.writes.size());
        const ApiException error = expectApiError(auth->start(bent.provider));
        EXPECT_EQ(error.code(), QStringLiteral("invalid_response"));
        // No attempt survives a refused answer, so the next case is not blocked as busy.
        EXPECT_FALSE(auth->attempt());
        EXPECT_EQ(static_cast<int>(attempts.writes.size()), storedBefore);
    }
    // Across all cases the browser never opened, so every check runs before opening.
    EXPECT_TRUE(browser.opened.empty());

    // The edge of the lifetime is accepted.
    service.answerChallenges({}, 300);
    startLogin();
    EXPECT_EQ(browser.opened.size(), 1u);
}

// --- Start
// -----------------------------------------------------------------------------------------

TEST_F(SocialAuthTest, StartIsRefusedWithoutARequestWhileBusyOrWithoutCredentials) {
    // A second start while an attempt is live fails as busy before any request.
    startLogin();
    EXPECT_EQ(expectApiError(auth->start(SocialProvider::apple)).code(),
              QStringLiteral("social_auth_busy"));
    runTask(auth->cancel());

    // The requests from signIn are cleared so the count below covers only the refused link starts.
    signIn();
    service.server.clearRequests();
    // A link needs an account and a password: no account, an empty account and an empty password
    // are all refused locally.
    EXPECT_EQ(expectApiError(auth->start(SocialProvider::apple, std::nullopt, "pw")).code(),
              QStringLiteral("invalid_credentials"));
    EXPECT_EQ(expectApiError(auth->start(SocialProvider::apple, QString(), "pw")).code(),
              QStringLiteral("invalid_credentials"));
    EXPECT_EQ(expectApiError(
                  auth->start(SocialProvider::apple, QString::fromLatin1(test::kAccountId), ""))
                  .code(),
              QStringLiteral("invalid_credentials"));
    // None of the refused starts reached the service.
    EXPECT_EQ(requestsTo("social/challenge"), 0);
}

TEST_F(SocialAuthTest, LinkStartSendsTheTokenAndPasswordAndKeepsTheGeneration) {
    signIn();
    // The signed-in generation, which a link start must not change.
    const quint64 generation = api->generation();
    runTask(auth->start(SocialProvider::wechat, QString::fromLatin1(test::kAccountId),
                        QStringLiteral("secret pw")));
    const json body = service.challengeBodies().front();
    // A link is sent with purpose "link", the current password and the session's bearer token.
    EXPECT_EQ(body["purpose"], "link");
    EXPECT_EQ(body["password"], "secret pw");
    EXPECT_EQ(service.server.requests().back().header("authorization"), "Bearer access-1");
    // Unlike a login, a link keeps the existing sign-in, so the generation stays the same.
    EXPECT_EQ(api->generation(), generation);
    EXPECT_TRUE(auth->attempt()->linking);
    // The stored attempt remembers the account, which restore and poll later compare.
    EXPECT_EQ(attempts.storedJson()["account_id"], test::kAccountId);
}

TEST_F(SocialAuthTest, WithoutABrowserTheAttemptStaysAndCanBeReopened) {
    // With the browser unavailable the start fails after storing, so the attempt stays and can be
    // opened later.
    browser.unavailable = true;
    EXPECT_EQ(expectApiError(auth->start(SocialProvider::google)).code(),
              QStringLiteral("browser_unavailable"));
    ASSERT_TRUE(auth->attempt());
    EXPECT_TRUE(attempts.stored);
    // reopen uses the same browser and fails the same way while it is unavailable.
    EXPECT_EQ(expectApiError(auth->reopen()).code(), QStringLiteral("browser_unavailable"));

    browser.unavailable = false;
    // Once the browser is back, reopen opens the stored address rather than asking for a new
    // challenge.
    runTask(auth->reopen());
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened.front(), QUrl(auth->attempt()->url));

    // Advancing exactly 300 s reaches the deadline, and reopen then refuses without opening.
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(expectApiError(auth->reopen()).code(), QStringLiteral("social_challenge_expired"));
    EXPECT_EQ(browser.opened.size(), 1u);
}

TEST_F(SocialAuthTest, AFailedStorageWriteStopsTheStartAndDoesNotBlockTheNextOne) {
    // Makes every storage write fail, so the start stops before the browser opens and keeps no
    // attempt.
    attempts.failWrites = true;
    EXPECT_EQ(expectApiError(auth->start(SocialProvider::google)).code(),
              QStringLiteral("secure_storage_unavailable"));
    EXPECT_FALSE(auth->attempt());
    EXPECT_TRUE(browser.opened.empty());

    // A failed start leaves nothing busy, so the next start succeeds once writes work again.
    attempts.failWrites = false;
    startLogin();
    EXPECT_TRUE(attempts.stored);
}

// Replaces auth with one whose stopwatch moves on every reading, so the deadline set from one
// reading is already behind the next.
TEST_F(SocialAuthTest, AChallengeThatRunsOutBeforeItIsStoredIsCancelled) {
    // The stopwatch moves two seconds on every reading, past a one-second lifetime.
    auth = std::make_unique<SocialAuth>(
        api.get(), browser.opener(), QStringLiteral("macos"), attempts.reader(), attempts.writer(),
        SocialAuth::Clock{[this] { return clock.elapsed += std::chrono::seconds(2); },
                          [this] { return clock.utc; }});
    // A 1 s lifetime with 2 s per reading: the attempt is past its deadline before it is stored,
    // and the start reports expiry.
    service.answerChallenges({}, 1);
    EXPECT_EQ(expectApiError(auth->start(SocialProvider::google)).code(),
              QStringLiteral("social_challenge_expired"));
    EXPECT_FALSE(auth->attempt());
    // Nothing was written and the browser stayed closed, so the expiry check comes before storing.
    EXPECT_FALSE(attempts.stored);
    EXPECT_TRUE(browser.opened.empty());
}

TEST_F(SocialAuthTest, ALoginDuringTheChallengeTurnsTheStartIntoSessionChanged) {
    // A slow challenge route whose answer is valid for the sent challenge, so only the generation
    // change can make the start fail.
    service.server.route("POST", prefixed("social/challenge"),
                         [this](const httplib::Request& req, httplib::Response& res) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(300));
                             const auto body = json::parse(req.body);
                             auto url = test::goodAuthorizationUrl(
                                 SocialProvider::google, service.server.origin(),
                                 body["code_challenge"].get<std::string>());
                             json answer = {{"state", test::kState},
                                            {"nonce", test::kNonce},
                                            {"client_id", "client-1"},
                                            {"authorization_url", url.text()},
                                            {"expires_in", 300}};
                             res.set_content(answer.dump(), "application/json");
                         });
    // The start is left running on its own while the test changes the sign-in underneath it.
    auto started = auth->start(SocialProvider::google);
    // Another sign-in path raises the generation while the challenge is out.
    test::waitUntil([&] { return service.server.requestCount(prefixed("social/challenge")) == 1; });
    // The logout raises the generation the start recorded.
    runTask(api->logout());
    // The late but valid answer is dropped as session_changed instead of becoming an attempt.
    EXPECT_EQ(expectApiError(std::move(started)).code(), QStringLiteral("session_changed"));
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(attempts.stored);
    EXPECT_TRUE(browser.opened.empty());
}

// --- Poll
// ------------------------------------------------------------------------------------------

TEST_F(SocialAuthTest, LoginPollPendingThenDoneSignsIn) {
    startLogin();
    // Kept to check that the complete request carries this exact verifier.
    const QString verifier = auth->attempt()->verifier;
    // A pending answer with retry_after 5 makes poll return false and keep the attempt.
    service.answerComplete(200, R"({"pending":true,"retry_after":5})");
    EXPECT_FALSE(runTask(auth->poll()));
    EXPECT_TRUE(auth->attempt());

    const auto complete = service.server.requests().back();
    const json body = json::parse(complete.body);
    // The complete request carries only state and code_verifier, and a login poll sends no
    // authorization header.
    EXPECT_EQ(body, (json{{"state", test::kState}, {"code_verifier", verifier.toStdString()}}));
    EXPECT_FALSE(complete.hasHeader("authorization"));

    // A token answer finishes the login: the session is set, the tokens are stored as received,
    // and the attempt is removed from memory and storage.
    service.answerComplete(200, test::tokensJson());
    QSignalSpy changed(auth.get(), &SocialAuth::changed);
    EXPECT_TRUE(runTask(auth->poll()));
    ASSERT_TRUE(api->session());
    EXPECT_EQ(api->session()->accessToken, QStringLiteral("social-access"));
    EXPECT_EQ(sessions.stored, QString::fromStdString(test::tokensJson()));
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(attempts.stored);
    EXPECT_GE(changed.count(), 1);
    // isPolling is false again after a finished poll.
    EXPECT_FALSE(auth->isPolling());
}

TEST_F(SocialAuthTest, LinkPollChecksTheExactAnswer) {
    signIn();
    const QString account = QString::fromLatin1(test::kAccountId);
    // A link attempt for the signed-in account; its poll is sent with the bearer token.
    runTask(auth->start(SocialProvider::apple, account, QStringLiteral("pw")));
    // The link answer must name the attempt's provider and say linked true.
    service.answerComplete(200, R"({"provider":"apple","linked":true})");
    EXPECT_TRUE(runTask(auth->poll(account)));
    EXPECT_EQ(service.server.requests().back().header("authorization"), "Bearer access-1");
    EXPECT_FALSE(auth->attempt());

    runTask(auth->start(SocialProvider::apple, account, QStringLiteral("pw")));
    // The same answer naming another provider is refused, and the attempt is dropped rather than
    // kept for a retry.
    service.answerComplete(200, R"({"provider":"google","linked":true})");
    EXPECT_EQ(expectApiError(auth->poll(account)).code(), QStringLiteral("invalid_response"));
    EXPECT_FALSE(auth->attempt());

    // A link attempt belongs to its account.
    runTask(auth->start(SocialProvider::apple, account, QStringLiteral("pw")));
    // Polling with a different account ends the attempt as session_changed.
    EXPECT_EQ(
        expectApiError(auth->poll(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"))).code(),
        QStringLiteral("session_changed"));
    EXPECT_FALSE(auth->attempt());
}

TEST_F(SocialAuthTest, PollAnswersDecideWhetherTheAttemptSurvives) {
    // One poll answer: HTTP status, body, the error code expected, and whether the attempt and its
    // stored copy must survive.
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* code;
        bool keeps;
    };
    // Only 429 and 409 keep the attempt; final service errors and bad 200 answers drop it.
    const std::vector<Case> cases = {
        {"rate limited", 429, R"({"error":"rate_limited"})", "rate_limited", true},
        {"429 with its own code", 429, R"({"error":"slow_down"})", "slow_down", true},
        {"challenge busy", 409, R"({"error":"social_challenge_busy"})", "social_challenge_busy",
         true},
        {"expired at the service", 410, R"({"error":"social_challenge_expired"})",
         "social_challenge_expired", false},
        {"cancelled at the provider", 400, R"({"error":"social_auth_cancelled"})",
         "social_auth_cancelled", false},
        {"not linked", 403, R"({"error":"social_account_not_linked"})", "social_account_not_linked",
         false},
        {"retry_after 10", 200, R"({"pending":true,"retry_after":10})", "invalid_response", false},
        {"third member", 200, R"({"pending":true,"retry_after":5,"x":1})", "invalid_response",
         false},
        {"bad tokens", 200, R"({"access_token":"","refresh_token":"r"})", "invalid_response",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that dropped the attempt are followed by a fresh start, so each case polls a live
        // attempt.
        if (!auth->attempt())
            startLogin();
        // The writes from the start are cleared, so stored reflects what the poll did.
        attempts.writes.clear();
        service.answerComplete(c.status, c.body);
        EXPECT_EQ(expectApiError(auth->poll()).code(), QString::fromLatin1(c.code));
        EXPECT_EQ(auth->attempt().has_value(), c.keeps);
        EXPECT_EQ(attempts.stored.has_value(), c.keeps);
        EXPECT_FALSE(auth->isPolling());
        // No case may sign in.
        EXPECT_FALSE(api->session());
    }
}

TEST_F(SocialAuthTest, TransportFailuresDuringAPollKeepTheAttempt) {
    // A 300 ms response timeout so the held request below times out quickly.
    rebuild(std::chrono::milliseconds(300));
    startLogin();
    // The server holds the complete request unanswered, which the client reports as
    // network_timeout.
    service.server.neverAnswer("POST", prefixed("social/complete"));
    EXPECT_EQ(expectApiError(auth->poll()).code(), QStringLiteral("network_timeout"));
    EXPECT_TRUE(auth->attempt());
    // Frees the held request so the server is not left waiting.
    service.server.releaseHeld();

    // A reset connection is reported as network_unavailable; like the timeout it keeps the attempt
    // in memory and storage.
    service.server.resetConnection("POST", prefixed("social/complete"));
    EXPECT_EQ(expectApiError(auth->poll()).code(), QStringLiteral("network_unavailable"));
    EXPECT_TRUE(auth->attempt());
    EXPECT_TRUE(attempts.stored);
}

TEST_F(SocialAuthTest, OnlyOnePollRunsAtATime) {
    startLogin();
    // A complete route that answers pending after 200 ms, keeping the first poll in flight.
    service.server.route(
        "POST", prefixed("social/complete"), [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            res.set_content(R"({"pending":true,"retry_after":5})", "application/json");
        });
    // The first poll is started and not yet finished, so isPolling is true.
    auto first = auth->poll();
    EXPECT_TRUE(auth->isPolling());
    // A second poll while one is out returns false without sending a request.
    EXPECT_FALSE(runTask(auth->poll()));
    EXPECT_FALSE(runTask(std::move(first)));
    // Only the first poll reached the service.
    EXPECT_EQ(requestsTo("social/complete"), 1);
    EXPECT_FALSE(auth->isPolling());
}

TEST_F(SocialAuthTest, ExpiryAndAChangedSignInEndTheAttemptWithoutARequest) {
    startLogin();
    // At 300 s the attempt has expired; poll ends it locally and removes it from storage.
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(expectApiError(auth->poll()).code(), QStringLiteral("social_challenge_expired"));
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(attempts.stored);

    startLogin();
    runTask(api->logout());  // raises the generation
    // After a logout the poll ends the attempt as session_changed, again without a request.
    EXPECT_EQ(expectApiError(auth->poll()).code(), QStringLiteral("session_changed"));
    EXPECT_FALSE(auth->attempt());
    EXPECT_EQ(requestsTo("social/complete"), 0);
    // With no attempt left, poll returns false instead of throwing.
    EXPECT_FALSE(runTask(auth->poll()));
}

TEST_F(SocialAuthTest, CancellingALoginWhileItsPollIsOutTurnsThePollIntoSessionChanged) {
    startLogin();
    // A slow complete route that answers with valid tokens, arriving after the cancel.
    service.server.route("POST", prefixed("social/complete"),
                         [](const httplib::Request&, httplib::Response& res) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(300));
                             res.set_content(test::tokensJson(), "application/json");
                         });
    const quint64 generation = api->generation();
    auto polled = auth->poll();
    // Waits until the poll request has reached the server before cancelling.
    test::waitUntil([&] { return requestsTo("social/complete") == 1; });
    // Cancelling a login logs out its prepared sign-in, which raises the generation.
    runTask(auth->cancel());
    EXPECT_GT(api->generation(), generation);
    // The tokens that arrive afterwards are refused as session_changed and never become a session.
    EXPECT_EQ(expectApiError(std::move(polled)).code(), QStringLiteral("session_changed"));
    EXPECT_FALSE(api->session());
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(attempts.stored);
}

// --- Cancel
// ----------------------------------------------------------------------------------------

TEST_F(SocialAuthTest, CancelEndsALoginsSignInButLeavesALinksSession) {
    startLogin();
    const quint64 generation = api->generation();
    runTask(auth->cancel());
    EXPECT_EQ(api->generation(), generation + 1);  // the prepared sign-in was logged out
    EXPECT_FALSE(attempts.stored);

    // A link is started from a real session.
    signIn();
    runTask(auth->start(SocialProvider::google, QString::fromLatin1(test::kAccountId),
                        QStringLiteral("pw")));
    const quint64 signedIn = api->generation();
    runTask(auth->cancel());
    // Cancelling a link leaves the signed-in session and its generation alone; only the stored
    // attempt is deleted.
    EXPECT_EQ(api->generation(), signedIn);
    EXPECT_TRUE(api->session());
    EXPECT_FALSE(attempts.stored);
}

TEST_F(SocialAuthTest, StorageWritesKeepTheirOrder) {
    startLogin();
    // Clears writes so only those from the cancel and the next start are counted.
    attempts.writes.clear();
    // A cancel and a new start queued back to back: the delete lands before the new attempt.
    auto cancelled = auth->cancel();
    auto started = auth->start(SocialProvider::apple);
    // Run in creation order; the writes must land as a delete (empty) followed by the new attempt.
    runTask(std::move(cancelled));
    runTask(std::move(started));
    ASSERT_EQ(attempts.writes.size(), 2u);
    EXPECT_FALSE(attempts.writes[0]);
    ASSERT_TRUE(attempts.writes[1]);
    // Storage ends holding the new apple attempt, not the deleted one.
    EXPECT_EQ(attempts.storedJson()["provider"], "apple");
}

// --- Restore
// ---------------------------------------------------------------------------------------

TEST_F(SocialAuthTest, AStoredAttemptIsPickedUpAfterARestart) {
    // An alipay login whose stored copy is read back after the restart.
    startLogin(SocialProvider::alipay);
    const SocialAttempt before = *auth->attempt();
    // 100 s pass before the restart, leaving 200 s of the 300 s lifetime.
    clock.advance(std::chrono::seconds(100));

    // New client objects over the same storage.
    rebuild();
    // The spy is attached to the new auth object before restore.
    QSignalSpy changed(auth.get(), &SocialAuth::changed);
    runTask(auth->restore());
    ASSERT_TRUE(auth->attempt());
    const SocialAttempt& after = *auth->attempt();
    EXPECT_EQ(after.provider, SocialProvider::alipay);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.verifier, before.verifier);
    EXPECT_EQ(after.url, before.url);
    // A restored login takes the generation the new API is at after restore begins a social
    // sign-in.
    EXPECT_EQ(after.generation, api->generation());
    EXPECT_EQ(api->generation(), 1u);  // a restored login begins a social sign-in
    // The stopwatch deadline is rebuilt from expires_at: 300 − 100 = 200 s from the current
    // elapsed time.
    EXPECT_EQ(after.deadline, clock.elapsed + std::chrono::seconds(200));
    // Exactly one change signal for one restored attempt.
    EXPECT_EQ(changed.count(), 1);

    // The restored attempt can finish the login.
    service.answerComplete(200, test::tokensJson());
    EXPECT_TRUE(runTask(auth->poll()));
    EXPECT_TRUE(api->session());
}

TEST_F(SocialAuthTest, RestoreDeletesAttemptsThatNoLongerFit) {
    startLogin();
    // A valid stored attempt is copied and then cancelled, so each case starts from empty storage.
    const json good = attempts.storedJson();
    runTask(auth->cancel());
    // Formats a UTC time a number of seconds ahead of the manual clock, in the same form as
    // expires_at.
    const auto stamp = [&](qint64 secondsAhead) {
        return clock.utc.addSecs(secondsAhead).toString(Qt::ISODateWithMs).toStdString();
    };
    // One stored attempt to refuse; signedIn restores a session first.
    struct Case {
        const char* name;
        std::function<void(json&)> bend;
        bool signedIn = false;
    };
    const std::vector<Case> cases = {
        {"extra key", [](json& j) { j["extra"] = 1; }},
        {"missing key", [](json& j) { j.erase("nonce"); }},
        {"login while signed in", [](json&) {}, true},
        {"more than 300 s ahead", [&](json& j) { j["expires_at"] = stamp(301); }},
        {"already expired", [&](json& j) { j["expires_at"] = stamp(0); }},
        {"no zone", [&](json& j) { j["expires_at"] = stamp(100).substr(0, 19); }},
        {"unknown provider", [](json& j) { j["provider"] = "github"; }},
        {"linking while signed out",
         [](json& j) {
             j["linking"] = true;
             j["account_id"] = test::kAccountId;
         }},
        {"login with an account", [](json& j) { j["account_id"] = test::kAccountId; }},
        {"linking as text", [](json& j) { j["linking"] = "false"; }},
        {"short verifier", [](json& j) { j["verifier"] = "abc"; }},
        {"verifier of another attempt",
         [](json& j) { j["verifier"] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"; }},
        {"bad state", [](json& j) { j["state"] = "app_x"; }},
        {"bent address", [](json& j) { j["url"] = j["url"].get<std::string>() + "&code=1"; }},
        {"not json", [](json& j) { j = "garbage"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh client objects for each case, signed out unless the case asks for a session.
        rebuild();
        sessions.stored.reset();
        if (c.signedIn)
            signIn();
        json stored = good;
        c.bend(stored);
        // A bare string stands for broken storage and is written as text that is not JSON.
        attempts.stored = QString::fromStdString(stored.is_string() ? "{not json" : stored.dump());
        runTask(auth->restore());
        EXPECT_FALSE(auth->attempt());
        // A refused attempt is deleted from storage, not just ignored.
        EXPECT_FALSE(attempts.stored);
    }

    // 300 s ahead is still accepted.
    rebuild();
    sessions.stored.reset();
    json edge = good;
    edge["expires_at"] = stamp(300);
    attempts.stored = QString::fromStdString(edge.dump());
    runTask(auth->restore());
    EXPECT_TRUE(auth->attempt());
}

TEST_F(SocialAuthTest, RestoreOfALinkNeedsTheSameAccount) {
    signIn();
    const QString account = QString::fromLatin1(test::kAccountId);
    // A link attempt for the signed-in account.
    runTask(auth->start(SocialProvider::google, account, QStringLiteral("pw")));

    rebuild();
    signIn();
    // Restoring with the same account brings back the link attempt.
    runTask(auth->restore(account));
    ASSERT_TRUE(auth->attempt());
    EXPECT_TRUE(auth->attempt()->linking);
    EXPECT_EQ(auth->attempt()->accountId, account);

    rebuild();
    signIn();
    // A different account refuses the stored link attempt and deletes it.
    runTask(auth->restore(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")));
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(attempts.stored);
}

TEST_F(SocialAuthTest, RestoreReportsUnreadableStorageAndLeavesACurrentAttemptAlone) {
    // Unreadable storage is reported as secure_storage_unavailable.
    attempts.failReads = true;
    EXPECT_EQ(expectApiError(auth->restore()).code(), QStringLiteral("secure_storage_unavailable"));
    attempts.failReads = false;

    // With an attempt already live, restore does not read storage and keeps that attempt.
    startLogin();
    const int reads = attempts.reads;
    runTask(auth->restore());
    EXPECT_EQ(attempts.reads, reads);
    EXPECT_TRUE(auth->attempt());
}

// --- Providers, links, unlink
// ----------------------------------------------------------------------

TEST_F(SocialAuthTest, AvailableReadsTheProvidersOfThePlatform) {
    // Unknown providers such as github are skipped, even with a non-boolean flag; a missing
    // browser_enabled counts as false.
    service.server.reply(
        "GET", prefixed("social/providers"), 200,
        R"({"schema_version":1,"platform":"macos","providers":[{"provider":"google","browser_enabled":true},{"provider":"github","browser_enabled":"x"},{"provider":"wechat"},{"provider":"alipay","browser_enabled":false}]})");
    const SocialProviderMap providers = runTask(auth->available());
    EXPECT_EQ(providers, (SocialProviderMap{{SocialProvider::google, true},
                                            {SocialProvider::wechat, false},
                                            {SocialProvider::alipay, false}}));
    // The client asks for its own platform in the query.
    EXPECT_EQ(service.server.requests().back().target, prefixed("social/providers?platform=macos"));

    // Each answer here must be refused as a whole, not filtered.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"schema 2", R"({"schema_version":2,"platform":"macos","providers":[]})"},
        {"other platform", R"({"schema_version":1,"platform":"ios","providers":[]})"},
        {"not a list", R"({"schema_version":1,"platform":"macos","providers":{}})"},
        {"twice",
         R"({"schema_version":1,"platform":"macos","providers":[{"provider":"google"},{"provider":"google"}]})"},
        {"flag not boolean",
         R"({"schema_version":1,"platform":"macos","providers":[{"provider":"apple","browser_enabled":1}]})"},
        {"element not an object",
         R"({"schema_version":1,"platform":"macos","providers":["google"]})"},
    };
    for (const auto& [name, body] : refused) {
        SCOPED_TRACE(name);
        service.server.reply("GET", prefixed("social/providers"), 200, body);
        EXPECT_EQ(expectApiError(auth->available()).code(), QStringLiteral("invalid_response"));
    }

    // 404 means no social providers: an empty map, not an error.
    service.server.reply("GET", prefixed("social/providers"), 404, R"({"error":"not_found"})");
    EXPECT_TRUE(runTask(auth->available()).empty());
    // Other service errors pass their code through.
    service.server.reply("GET", prefixed("social/providers"), 500, R"({"error":"server_error"})");
    EXPECT_EQ(expectApiError(auth->available()).code(), QStringLiteral("server_error"));

    service.server.clearRequests();
    // A client built for "linux" gets an empty map without any request.
    SocialAuth desktop(api.get(), browser.opener(), QStringLiteral("linux"), attempts.reader(),
                       attempts.writer(), clock.clock());
    EXPECT_TRUE(runTask(desktop.available()).empty());
    EXPECT_TRUE(service.server.requests().empty());
}

TEST_F(SocialAuthTest, LinksAndUnlinkCheckTheirAnswers) {
    signIn();
    // Unknown providers are skipped; known ones are kept with their linked flag.
    service.server.reply(
        "GET", prefixed("social/links"), 200,
        R"({"links":[{"provider":"apple","linked":true},{"provider":"kakao","linked":true},{"provider":"google","linked":false}]})");
    EXPECT_EQ(runTask(auth->links()),
              (SocialProviderMap{{SocialProvider::google, false}, {SocialProvider::apple, true}}));
    // The links request uses the session's bearer token.
    EXPECT_EQ(service.server.requests().back().header("authorization"), "Bearer access-1");
    // A missing flag, a duplicate provider, links as an object and a missing list are all refused.
    for (const std::string body :
         {R"({"links":[{"provider":"apple"}]})",
          R"({"links":[{"provider":"apple","linked":true},{"provider":"apple","linked":false}]})",
          R"({"links":{}})", R"({})"}) {
        SCOPED_TRACE(body);
        service.server.reply("GET", prefixed("social/links"), 200, body);
        EXPECT_EQ(expectApiError(auth->links()).code(), QStringLiteral("invalid_response"));
    }

    // A correct unlink answer names the provider with linked false.
    service.server.reply("POST", prefixed("social/unlink"), 200,
                         R"({"provider":"apple","linked":false})");
    runTask(auth->unlink(SocialProvider::apple, QStringLiteral("pw")));
    // The request body is exactly provider and password.
    EXPECT_EQ(json::parse(service.server.requests().back().body),
              (json{{"provider", "apple"}, {"password", "pw"}}));
    // Still linked, another provider, or an extra member are refused.
    for (const std::string body :
         {R"({"provider":"apple","linked":true})", R"({"provider":"google","linked":false})",
          R"({"provider":"apple","linked":false,"x":1})"}) {
        SCOPED_TRACE(body);
        service.server.reply("POST", prefixed("social/unlink"), 200, body);
        EXPECT_EQ(expectApiError(auth->unlink(SocialProvider::apple, QStringLiteral("pw"))).code(),
                  QStringLiteral("invalid_response"));
    }
}

// --- Dispose and messages
// --------------------------------------------------------------------------

TEST_F(SocialAuthTest, DisposeDropsRunningWorkAndStopsNotifications) {
    // A slow challenge route whose late answer is a service error.
    service.server.route("POST", prefixed("social/challenge"),
                         [](const httplib::Request&, httplib::Response& res) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(200));
                             res.status = 500;
                             res.set_content(R"({"error":"late"})", "application/json");
                         });
    QSignalSpy changed(auth.get(), &SocialAuth::changed);
    // The start is still out when dispose runs.
    auto started = auth->start(SocialProvider::google);
    auth->dispose();
    // The running start ends with an ApiException; its code is not checked.
    EXPECT_THROW(runTask(std::move(started)), ApiException);
    // After dispose a new start is refused as session_changed.
    EXPECT_EQ(expectApiError(auth->start(SocialProvider::google)).code(),
              QStringLiteral("session_changed"));
    // Cancel after dispose runs without throwing.
    runTask(auth->cancel());
    // No change signal was emitted at any point after dispose.
    EXPECT_EQ(changed.count(), 0);
}

TEST(SocialAuthMessage, EveryCodeHasItsSentence) {
    // Code and the sentence socialAuthMessage must return; several codes share one sentence.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"social_auth_cancelled", "인증이 취소되었습니다. 필요하면 다시 시작해 주세요."},
        {"social_account_not_linked",
         "기존 KIVO 계정으로 로그인한 뒤 연결한 로그인 계정에서 먼저 연결해 주세요."},
        {"social_identity_conflict", "이 계정은 다른 KIVO 계정에 연결되어 있습니다."},
        {"social_challenge_expired", "인증 시간이 지났습니다. 다시 시작해 주세요."},
        {"session_changed", "로그인 상태가 바뀌었습니다. 다시 시작해 주세요."},
        {"unauthorized", "로그인 상태가 바뀌었습니다. 다시 시작해 주세요."},
        {"invalid_credentials", "현재 KIVO 비밀번호를 확인해 주세요."},
        {"browser_unavailable",
         "브라우저를 열지 못했습니다. 브라우저를 확인하고 다시 시도해 주세요."},
        {"secure_storage_unavailable", "인증 요청을 안전하게 저장하지 못했습니다."},
        {"social_challenge_busy", "인증 요청을 처리 중입니다. 잠시 후 다시 확인해 주세요."},
        {"social_auth_busy", "인증 요청을 처리 중입니다. 잠시 후 다시 확인해 주세요."},
        {"rate_limited", "인증 요청을 처리 중입니다. 잠시 후 다시 확인해 주세요."},
        {"network_unavailable", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {"network_timeout", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {"invalid_response", "계정 인증을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."},
    };
    // Each code is wrapped as an ApiException; the streamed code names the failing row.
    for (const auto& [code, text] : table) {
        EXPECT_EQ(
            socialAuthMessage(std::make_exception_ptr(ApiException(QString::fromLatin1(code)))),
            QString::fromUtf8(text))
            << code;
    }
    // Only service errors carry a code; a channel failure with the same code does not count.
    EXPECT_EQ(socialAuthMessage(std::make_exception_ptr(
                  PlatformException(QStringLiteral("browser_unavailable")))),
              QStringLiteral("계정 인증을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));
}

}  // namespace
}  // namespace kivo
