// The token session of the gateway client: restore, the shared refresh, login with its recovery
// offer, the two-step logout, the social hooks, sign-up and the serialised session writes.
#include "client/gateway_api.h"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gateway_api_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::expectApiError;
using test::HttpsServer;
using test::runTask;
using test::sessionJson;
using test::storedSession;

// Builds the full route for a user endpoint, so "me" becomes "/api/v1/users/me"; every route
// registration and request count in these tests goes through it, which keeps the two in step.
std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

// Each test gets its own local HTTPS server, in-memory session store and a client wired to both.
// The declaration order matters: server and store come before api, so they exist when the
// constructor reads server.origin() and the store callbacks, and api is destroyed before them.
class GatewayApiSession : public ::testing::Test {
protected:
    // The reader and writer lambdas capture the store by pointer, so the store must outlive the
    // client, which the member order above ensures.
    GatewayApiSession()
        : api(std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(),
                                           test::testOptions(server))) {
        // Gives every test an answering logout endpoint; tests that need another answer replace it
        // with their own server.reply for the same route.
        server.reply("POST", prefixed("logout"), 200, R"({"status":"ok"})");
    }

    // Signs in through restore rather than login, so the generation stays where it was and no
    // session write happens. ASSERT_TRUE here returns from this helper only, not from the calling
    // test.
    void signIn(const std::string& access = "access-1", const std::string& refresh = "refresh-1") {
        store.stored = storedSession(access, refresh);
        runTask(api->restore());
        ASSERT_TRUE(api->session());
    }

    // A token request whose answer depends on the bearer token: "access-2" is accepted, every
    // other token has lapsed.
    void acceptOnlyNewToken(const std::string& path) {
        // The handler reads only the Authorization header, so it shares no state with the test and
        // needs no locking.
        server.route(
            "GET", prefixed(path), [](const httplib::Request& req, httplib::Response& res) {
                const bool fresh = req.get_header_value("Authorization") == "Bearer access-2";
                res.status = fresh ? 200 : 401;
                res.set_content(fresh ? R"({"ok":true})" : R"({"error":"token_expired"})",
                                "application/json");
            });
    }

    // Returns the task rather than awaiting it, so a test can hold several requests at once and
    // await them later.
    QCoro::Task<json> get(const char* path) {
        return api->authorized(QStringLiteral("GET"), QString::fromLatin1(path));
    }

    // Its CA certificate reaches the client through testOptions, which is how the client comes to
    // trust it.
    HttpsServer server;
    // Tests set stored, failReads, failWrites and the counters on it directly between steps.
    test::SessionStore store;
    std::unique_ptr<GatewayApi> api;
};

// --- restore --------------------------------------------------------------------------------

TEST_F(GatewayApiSession, RestoreTakesTheStoredSessionWithoutWriting) {
    signIn();
    EXPECT_EQ(api->session()->accessToken, "access-1");
    EXPECT_EQ(api->session()->refreshToken, "refresh-1");
    // Restore keeps generation 0; only login-like steps (login, logout, signup, beginSocialLogin)
    // move it, as later tests show going from 0 to 1.
    EXPECT_EQ(api->generation(), 0u);
    // The tokens came from storage, so writing them back would be redundant and is not done.
    EXPECT_EQ(store.writes, 0);
}

TEST_F(GatewayApiSession, RestoreWithNothingStoredStaysSignedOut) {
    runTask(api->restore());
    EXPECT_FALSE(api->session());
    // Exactly one read, even though storage held nothing.
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(store.writes, 0);
}

TEST_F(GatewayApiSession, DamagedStoredSessionIsDeleted) {
    // Each entry must be rejected: not JSON, not an object, no refresh token, an empty access or
    // refresh token, a non-string token, and an empty text.
    const std::vector<std::string> damaged = {"not json",
                                              "[]",
                                              R"({"access_token":"a"})",
                                              R"({"access_token":"","refresh_token":"r"})",
                                              R"({"access_token":"a","refresh_token":""})",
                                              R"({"access_token":1,"refresh_token":"r"})",
                                              ""};
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        store.stored = QString::fromStdString(text);
        // Reset per entry so the expected count of 1 below belongs to this entry alone.
        store.writes = 0;
        runTask(api->restore());
        EXPECT_FALSE(api->session());
        // A rejected text is removed from storage by a single write of nullopt, not left for the
        // next restore to trip over.
        EXPECT_EQ(store.stored, std::nullopt);
        EXPECT_EQ(store.writes, 1);
    }
}

TEST_F(GatewayApiSession, RestoreReadFailurePassesThrough) {
    store.failReads = true;
    // A read failure surfaces as the store's own std::runtime_error rather than being turned into
    // an ApiException.
    EXPECT_THROW(runTask(api->restore()), std::runtime_error);
    EXPECT_FALSE(api->session());
}

TEST_F(GatewayApiSession, RestoreRacingALoginIsDiscarded) {
    store.stored = storedSession("access-1", "refresh-1");
    server.reply("POST", prefixed("login"), 200, sessionJson("access-9", "refresh-9"));
    // Both tasks exist before either is awaited; the test expects the login to settle first, so
    // the restore must fail with session_changed rather than replace access-9 with the stored
    // access-1.
    auto restoring = api->restore();
    auto login = api->login(QStringLiteral("user"), QStringLiteral("pw"));
    EXPECT_EQ(expectApiError(std::move(restoring)).code(), "session_changed");
    runTask(std::move(login));
    EXPECT_EQ(api->session()->accessToken, "access-9");
}

// --- authorized and the shared refresh ------------------------------------------------------

TEST_F(GatewayApiSession, NoSessionMeansUnauthorizedWithoutARequest) {
    // With no session the client produces the 401 "unauthorized" itself and sends nothing to the
    // server.
    const ApiException error = expectApiError(get("me"));
    EXPECT_EQ(error.code(), "unauthorized");
    EXPECT_EQ(error.status(), 401);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GatewayApiSession, ConcurrentLapsedRequestsShareOneRefresh) {
    // Both requests meet their 401 before anything is refreshed.
    std::mutex mutex;
    std::condition_variable arrived;
    int lapsed = 0;
    // Each lapsed request blocks here until a second lapsed request has arrived, for at most 2 s,
    // so both 401s exist before the client can refresh; a request carrying access-2 passes
    // straight through.
    server.route("GET", prefixed("me"), [&](const httplib::Request& req, httplib::Response& res) {
        const bool fresh = req.get_header_value("Authorization") == "Bearer access-2";
        if (!fresh) {
            std::unique_lock lock(mutex);
            ++lapsed;
            arrived.notify_all();
            // The first arrival waits; the second raises lapsed to 2, notifies, and both return
            // without waiting.
            arrived.wait_for(lock, std::chrono::seconds(2), [&] { return lapsed >= 2; });
        }
        res.status = fresh ? 200 : 401;
        res.set_content(fresh ? R"({"ok":true})" : R"({"error":"token_expired"})",
                        "application/json");
    });
    server.reply("POST", prefixed("token/refresh"), 200, sessionJson("access-2", "refresh-2"));
    signIn();
    QSignalSpy generations(api.get(), &GatewayApi::generationChanged);

    auto first = get("me");
    auto second = get("me");
    EXPECT_EQ(runTask(std::move(first)).at("ok"), true);
    EXPECT_EQ(runTask(std::move(second)).at("ok"), true);

    // Two lapses, one refresh: the second request joins the refresh already under way instead of
    // starting its own.
    EXPECT_EQ(server.requestCount(prefixed("token/refresh")), 1);
    // Four calls to me: two answered 401 with access-1, then one retry each with access-2.
    EXPECT_EQ(server.requestCount(prefixed("me")), 4);
    const auto refresh = server.requests();
    for (const auto& request : refresh) {
        if (request.path != prefixed("token/refresh"))
            continue;
        // The refresh sends only the old refresh token in the body and no bearer header.
        EXPECT_EQ(request.body, R"({"refresh_token":"refresh-1"})");
        EXPECT_FALSE(request.hasHeader("Authorization"));
    }
    EXPECT_EQ(api->session()->accessToken, "access-2");
    EXPECT_EQ(store.stored, storedSession("access-2", "refresh-2"));
    // A refresh replaces the tokens and storage but keeps the generation, so generationChanged
    // never fires.
    EXPECT_EQ(generations.count(), 0);
}

TEST_F(GatewayApiSession, InvalidCredentialsIsNotARefreshCase) {
    // Only token_expired leads to a refresh; a 401 with any other code such as invalid_credentials
    // is raised as it is and the session stays.
    server.reply("GET", prefixed("me"), 401, R"({"error":"invalid_credentials"})");
    signIn();
    const ApiException error = expectApiError(get("me"));
    EXPECT_EQ(error.code(), "invalid_credentials");
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(server.requestCount(prefixed("token/refresh")), 0);
    EXPECT_TRUE(api->session());
}

TEST_F(GatewayApiSession, SecondLapseAfterRefreshIsRaised) {
    // The server rejects even the refreshed token, so the client refreshes once, retries once (2
    // calls to me) and then raises the second 401 instead of looping.
    server.reply("GET", prefixed("me"), 401, R"({"error":"token_expired"})");
    server.reply("POST", prefixed("token/refresh"), 200, sessionJson("access-2", "refresh-2"));
    signIn();
    const ApiException error = expectApiError(get("me"));
    EXPECT_EQ(error.code(), "token_expired");
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(server.requestCount(prefixed("token/refresh")), 1);
    EXPECT_EQ(server.requestCount(prefixed("me")), 2);
}

TEST_F(GatewayApiSession, RefreshAnswered401SignsOut) {
    acceptOnlyNewToken("me");
    // A refresh answered with 401 ends the session in memory and in storage, and the raised error
    // carries the refresh's own code.
    server.reply("POST", prefixed("token/refresh"), 401, R"({"error":"invalid_refresh_token"})");
    signIn();
    const ApiException error = expectApiError(get("me"));
    EXPECT_EQ(error.code(), "invalid_refresh_token");
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.category(), QStringLiteral("authentication"));
    EXPECT_FALSE(api->session());
    EXPECT_EQ(store.stored, std::nullopt);
}

TEST_F(GatewayApiSession, RefreshWithoutNetworkKeepsTheSession) {
    acceptOnlyNewToken("me");
    // A dropped connection during refresh becomes network_unavailable and changes nothing: no
    // write, and access-1 stays both in memory and in storage.
    server.resetConnection("POST", prefixed("token/refresh"));
    signIn();
    const ApiException error = expectApiError(get("me"));
    EXPECT_EQ(error.code(), "network_unavailable");
    EXPECT_EQ(store.writes, 0);
    ASSERT_TRUE(api->session());
    EXPECT_EQ(api->session()->accessToken, "access-1");
    EXPECT_EQ(store.stored, storedSession("access-1", "refresh-1"));

    // The next lapse starts a new refresh.
    server.reply("POST", prefixed("token/refresh"), 200, sessionJson("access-2", "refresh-2"));
    EXPECT_EQ(runTask(get("me")).at("ok"), true);
}

TEST_F(GatewayApiSession, RefreshThatCannotBeStoredSignsOut) {
    acceptOnlyNewToken("me");
    server.reply("POST", prefixed("token/refresh"), 200, sessionJson("access-2", "refresh-2"));
    signIn();
    // Set after signIn so only the refresh's write fails; a refreshed session that cannot be
    // stored is dropped rather than kept in memory only.
    store.failWrites = true;
    EXPECT_EQ(expectApiError(get("me")).code(), "secure_storage_unavailable");
    EXPECT_FALSE(api->session());
}

TEST_F(GatewayApiSession, RequestInFlightDuringLogoutEndsWithSessionChanged) {
    server.route("GET", prefixed("me"), [](const httplib::Request&, httplib::Response& res) {
        // The 300 ms delay keeps the GET outstanding while the logout runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.set_content(R"({"ok":true})", "application/json");
    });
    signIn();
    auto request = get("me");
    // Waits until the server has really received the GET, so the logout falls in the middle of it
    // rather than before it.
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(prefixed("me")) == 1; }));
    runTask(api->logout());
    // The late 200 answer is thrown away because the session the request began under has ended.
    EXPECT_EQ(expectApiError(std::move(request)).code(), "session_changed");
}

// --- login ----------------------------------------------------------------------------------

TEST_F(GatewayApiSession, LoginSendsTheDeviceAndStoresTheSession) {
    server.reply("POST", prefixed("login"), 200, sessionJson("access-1", "refresh-1"));
    QSignalSpy sessions(api.get(), &GatewayApi::sessionChanged);
    // The password is sent exactly as given, surrounding spaces included.
    runTask(api->login(QStringLiteral("user@example.com"), QStringLiteral(" pass word ")));

    const auto request = server.requests().at(0);
    // The device fields follow the credentials; device_platform comes from the options and
    // device_label is built from it.
    EXPECT_EQ(request.body, R"({"username":"user@example.com","password":" pass word ",)"
                            R"("device_platform":"macos","device_label":"KIVO macos"})");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_EQ(api->session()->accessToken, "access-1");
    EXPECT_EQ(store.stored, storedSession("access-1", "refresh-1"));
    // A login moves the generation from 0 to 1 and emits sessionChanged once.
    EXPECT_EQ(api->generation(), 1u);
    EXPECT_EQ(sessions.count(), 1);
}

TEST_F(GatewayApiSession, UnknownPlatformIsSentAsUnknown) {
    auto options = test::testOptions(server);
    // "linux" is sent as "unknown" in device_platform but kept unchanged inside device_label.
    options.platform = QStringLiteral("linux");
    GatewayApi other(server.origin(), store.reader(), store.writer(), options);
    server.reply("POST", prefixed("login"), 200, sessionJson("a", "r"));
    runTask(other.login(QStringLiteral("u"), QStringLiteral("p")));
    const json body = json::parse(server.requests().at(0).body);
    EXPECT_EQ(body.at("device_platform"), "unknown");
    EXPECT_EQ(body.at("device_label"), "KIVO linux");
}

TEST_F(GatewayApiSession, LoginAnswerWithoutTokensIsAMalformedAnswer) {
    // An empty token fails the client's own check with FormatException.
    server.reply("POST", prefixed("login"), 200, R"({"access_token":"","refresh_token":"r"})");
    EXPECT_THROW(runTask(api->login(QStringLiteral("u"), QStringLiteral("p"))), FormatException);
    // A missing key instead escapes as a nlohmann json exception from the lookup; neither answer
    // leaves a session.
    server.reply("POST", prefixed("login"), 200, R"({"access_token":"a"})");
    EXPECT_THROW(runTask(api->login(QStringLiteral("u"), QStringLiteral("p"))),
                 nlohmann::json::exception);
    EXPECT_FALSE(api->session());
}

TEST_F(GatewayApiSession, FailingSessionWriterLeavesNoSession) {
    server.reply("POST", prefixed("login"), 200, sessionJson("access-1", "refresh-1"));
    store.failWrites = true;
    const ApiException error = expectApiError(api->login(QStringLiteral("u"), QStringLiteral("p")));
    EXPECT_EQ(error.code(), "secure_storage_unavailable");
    // A storage failure has no HTTP status, so status() is empty.
    EXPECT_EQ(error.status(), std::nullopt);
    EXPECT_FALSE(api->session());

    // A failed write does not hold up the next one.
    store.failWrites = false;
    // This login's write goes through and lands, so the earlier failed write left nothing stuck.
    runTask(api->login(QStringLiteral("u"), QStringLiteral("p")));
    EXPECT_EQ(store.stored, storedSession("access-1", "refresh-1"));
}

TEST_F(GatewayApiSession, SessionWritesLandInCallOrder) {
    server.reply("POST", prefixed("login"), 200, sessionJson("access-1", "refresh-1"));
    // Only the login's write is slow; nextWriteDelay falls back to 1 ms after it, so the logout's
    // delete is fast.
    store.nextWriteDelay = std::chrono::milliseconds(200);
    auto login = api->login(QStringLiteral("u"), QStringLiteral("p"));
    // Waits until the login's write has begun, so the logout is issued while it is still sleeping.
    ASSERT_TRUE(test::waitUntil([&] { return store.writesStarted == 1; }));
    // The logout's delete is fast but must not land before the slow login write.
    auto logout = api->logout();
    runTask(std::move(login));
    runTask(std::move(logout));
    // Storage ends empty, so the delete landed after the slow write; had it landed first, the
    // login's tokens would remain stored.
    EXPECT_EQ(store.stored, std::nullopt);
    EXPECT_FALSE(api->session());
}

// --- the recovery offer -----------------------------------------------------------------------

class GatewayApiRecovery : public GatewayApiSession {
protected:
    GatewayApiRecovery() {
        // Every login in this fixture answers 409 with a recovery offer; the 48-character token
        // lets tests compare what the offer carries and what the cancel request sends.
        json offer;
        offer["error"] = "account_deletion_pending";
        offer["recovery_token"] = std::string(48, 'r');
        offer["expires_in"] = 300;
        offer["cancel_before"] = "2026-09-01T01:30:00Z";
        server.reply("POST", prefixed("login"), 409, offer.dump());
    }

    // Turns the thrown offer into a value; a login that does not throw one fails the test with a
    // runtime_error instead.
    AccountRecoveryRequired loginForOffer() {
        try {
            runTask(api->login(QStringLiteral("u"), QStringLiteral("p")));
        } catch (const AccountRecoveryRequired& offer) {
            return offer;
        }
        throw std::runtime_error("no recovery offer");
    }

    void answerCancel(int status, const std::string& body) {
        server.reply("POST", prefixed("account-deletion/cancel"), status, body);
    }
};

TEST_F(GatewayApiRecovery, OfferIsBoundToTheLoginAndSignsOut) {
    signIn();
    // Even when already signed in, a login that ends in an offer clears the session in memory and
    // storage, and the offer records this client and its current generation.
    const AccountRecoveryRequired offer = loginForOffer();
    EXPECT_EQ(offer.boundApi(), api.get());
    EXPECT_EQ(offer.boundGeneration(), api->generation());
    EXPECT_EQ(offer.recoveryToken(), QString(48, QLatin1Char('r')));
    EXPECT_FALSE(api->session());
    EXPECT_EQ(store.stored, std::nullopt);
}

TEST_F(GatewayApiRecovery, CancellingTheDeletionSignsIn) {
    const AccountRecoveryRequired offer = loginForOffer();
    answerCancel(200, R"({"restored":true,"access_token":"a2","refresh_token":"r2"})");
    const quint64 before = api->generation();
    // The cancel answer carries tokens, so it signs in, returns true and moves the generation by
    // exactly one.
    EXPECT_TRUE(runTask(api->cancelAccountDeletion(offer)));
    EXPECT_EQ(api->session()->accessToken, "a2");
    EXPECT_EQ(api->generation(), before + 1);
    const auto request = server.requests().back();
    EXPECT_EQ(request.body,
              R"({"recovery_token":")" + std::string(48, 'r') + R"(","confirmation":"탈퇴 취소"})");
    EXPECT_FALSE(request.hasHeader("Authorization"));
}

TEST_F(GatewayApiRecovery, CancelAnswersAreChecked) {
    struct Case {
        std::string body;
        // true means signed in, false means restored but a fresh login is needed, none means the
        // answer is refused.
        std::optional<bool> result;  // none: "invalid_response"
    };
    // Traced: restored true with login_required true and no tokens gives false; login_required
    // false with both tokens gives true; restored false, restored as a string, a missing flag, or
    // tokens that are empty or not strings are all refused.
    const std::vector<Case> cases = {
        {R"({"restored":true,"login_required":true})", false},
        {R"({"restored":true,"login_required":false,"access_token":"a","refresh_token":"r"})",
         true},
        {R"({"restored":false,"login_required":true})", std::nullopt},
        {R"({"restored":"true","login_required":true})", std::nullopt},
        {R"({"login_required":true})", std::nullopt},
        {R"({"restored":true})", std::nullopt},
        {R"({"restored":true,"access_token":"","refresh_token":"r"})", std::nullopt},
        {R"({"restored":true,"access_token":5,"refresh_token":"r"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A case that signed in would make the next cancel a signed-in one, so each case starts
        // signed out.
        if (api->session())
            runTask(api->logout());
        const AccountRecoveryRequired offer = loginForOffer();
        answerCancel(200, c.body);
        if (c.result) {
            EXPECT_EQ(runTask(api->cancelAccountDeletion(offer)), *c.result);
            EXPECT_EQ(static_cast<bool>(api->session()), *c.result);
        } else {
            EXPECT_EQ(expectApiError(api->cancelAccountDeletion(offer)).code(), "invalid_response");
            EXPECT_FALSE(api->session());
        }
    }
}

TEST_F(GatewayApiRecovery, StaleOrForeignOffersAreRefusedWithoutARequest) {
    const AccountRecoveryRequired offer = loginForOffer();
    const auto sent = server.requests().size();

    // Never bound to a login.
    const AccountRecoveryRequired unbound(offer.recoveryToken(), offer.cancelBefore());
    EXPECT_EQ(expectApiError(api->cancelAccountDeletion(unbound)).code(), "session_changed");
    // Bound to another client.
    GatewayApi other(server.origin(), store.reader(), store.writer(), test::testOptions(server));
    EXPECT_EQ(expectApiError(other.cancelAccountDeletion(offer)).code(), "session_changed");
    // Bound to an older generation.
    api->beginSocialLogin();
    EXPECT_EQ(expectApiError(api->cancelAccountDeletion(offer)).code(), "session_changed");
    // None of the three refusals reached the server.
    EXPECT_EQ(server.requests().size(), sent);

    // While signed in (a restore signs in without a new generation).
    const AccountRecoveryRequired fresh = loginForOffer();
    signIn();
    // The restore kept the generation, so it still matches the offer; the refusal below comes from
    // being signed in.
    EXPECT_EQ(fresh.boundGeneration(), api->generation());
    EXPECT_EQ(expectApiError(api->cancelAccountDeletion(fresh)).code(), "session_changed");
    EXPECT_EQ(server.requestCount(prefixed("account-deletion/cancel")), 0);
}

// --- logout ---------------------------------------------------------------------------------

TEST_F(GatewayApiSession, LogoutRevokesTheRefreshToken) {
    signIn();
    runTask(api->logout());
    EXPECT_FALSE(api->session());
    EXPECT_EQ(store.stored, std::nullopt);
    // Logout moves the generation from 0 to 1.
    EXPECT_EQ(api->generation(), 1u);
    const auto request = server.requests().back();
    EXPECT_EQ(request.path, prefixed("logout"));
    // Logout revokes by sending the refresh token in the body, with no bearer header.
    EXPECT_EQ(request.body, R"({"refresh_token":"refresh-1"})");
    EXPECT_FALSE(request.hasHeader("Authorization"));
}

TEST_F(GatewayApiSession, LogoutWithoutNetworkBlocksSignInUntilRetried) {
    server.reply("POST", prefixed("login"), 200, sessionJson("access-2", "refresh-2"));
    server.resetConnection("POST", prefixed("logout"));
    signIn();

    // The local part succeeded, so session and storage are cleared, but the server revocation
    // failed and the logout stays pending.
    EXPECT_EQ(expectApiError(api->logout()).code(), "logout_server_cleanup_failed");
    EXPECT_FALSE(api->session());
    EXPECT_EQ(store.stored, std::nullopt);
    EXPECT_TRUE(api->logoutPending());

    // Tried twice to show the block holds across attempts rather than clearing after one refusal.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(expectApiError(api->login(QStringLiteral("u"), QStringLiteral("p"))).code(),
                  "logout_incomplete");
    }
    EXPECT_EQ(expectApiError(api->restore()).code(), "logout_incomplete");
    // Unlike the others, beginSocialLogin refuses by throwing at once instead of through a task.
    EXPECT_THROW(api->beginSocialLogin(), ApiException);
    EXPECT_EQ(expectApiError(
                  api->signup(QStringLiteral("e"), QStringLiteral("p"), QStringLiteral("proof")))
                  .code(),
              "logout_incomplete");
    // Every refused attempt was stopped before sending anything.
    EXPECT_EQ(server.requestCount(prefixed("login")), 0);

    // The retry revokes the same old token although no session exists any more.
    server.reply("POST", prefixed("logout"), 200, R"({"status":"ok"})");
    // Cleared so that at(0) below is the retried logout.
    server.clearRequests();
    runTask(api->logout());
    EXPECT_FALSE(api->logoutPending());
    // The retry still sends refresh-1, so the client kept the old refresh token after dropping the
    // session.
    EXPECT_EQ(server.requests().at(0).body, R"({"refresh_token":"refresh-1"})");
    runTask(api->login(QStringLiteral("u"), QStringLiteral("p")));
    EXPECT_EQ(api->session()->accessToken, "access-2");
}

TEST_F(GatewayApiSession, LogoutReportsWhichStepFailed) {
    struct Case {
        bool storageFails;
        bool serverFails;
        const char* code;
    };
    // Storage failing alone, both failing, and the server failing alone each map to their own
    // code.
    const std::vector<Case> cases = {
        {true, false, "logout_local_cleanup_failed"},
        {true, true, "logout_cleanup_failed"},
        {false, true, "logout_server_cleanup_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A new client per case so a pending logout or a moved generation from one case does not
        // carry into the next.
        GatewayApi client(server.origin(), store.reader(), store.writer(),
                          test::testOptions(server));
        store.stored = storedSession("access-1", "refresh-1");
        runTask(client.restore());
        if (c.serverFails) {
            // A 500 answer counts as a failed server step just as a dropped connection does.
            server.reply("POST", prefixed("logout"), 500, R"({"error":"server_error"})");
        } else {
            server.reply("POST", prefixed("logout"), 200, "{}");
        }
        store.failWrites = c.storageFails;
        EXPECT_EQ(expectApiError(client.logout()).code(), c.code);
        EXPECT_FALSE(client.session());
        // Whichever step failed, the logout stays pending and sign-in is refused.
        EXPECT_EQ(expectApiError(client.login(QStringLiteral("u"), QStringLiteral("p"))).code(),
                  "logout_incomplete");

        store.failWrites = false;
        server.reply("POST", prefixed("logout"), 200, "{}");
        // With both steps working, the retried logout completes and storage is empty.
        runTask(client.logout());
        EXPECT_EQ(store.stored, std::nullopt);
    }
}

TEST_F(GatewayApiSession, RejectedRefreshTokenDoesNotBlockSignInForever) {
    // A 401 invalid_refresh_token on logout does not make the logout throw, and the next login
    // goes through, so this answer does not leave sign-in blocked.
    server.reply("POST", prefixed("logout"), 401, R"({"error":"invalid_refresh_token"})");
    server.reply("POST", prefixed("login"), 200, sessionJson("access-2", "refresh-2"));
    signIn();
    runTask(api->logout());
    runTask(api->login(QStringLiteral("u"), QStringLiteral("p")));
    EXPECT_TRUE(api->session());
}

TEST_F(GatewayApiSession, ConcurrentLogoutsShareOneRun) {
    server.route("POST", prefixed("logout"), [](const httplib::Request&, httplib::Response& res) {
        // The 100 ms delay keeps the first logout running while the second is called.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        res.set_content("{}", "application/json");
    });
    signIn();
    auto first = api->logout();
    auto second = api->logout();
    runTask(std::move(first));
    runTask(std::move(second));
    // The second logout joined the first: one request and one generation step.
    EXPECT_EQ(server.requestCount(prefixed("logout")), 1);
    EXPECT_EQ(api->generation(), 1u);
}

// --- social hooks -----------------------------------------------------------------------------

TEST_F(GatewayApiSession, SocialLoginHooks) {
    // With no session, beginSocialLogin moves the generation from 0 to 1 and returns the new
    // value.
    const quint64 generation = api->beginSocialLogin();
    EXPECT_EQ(generation, 1u);
    // Tokens handed in for any generation but the current one are refused.
    EXPECT_EQ(
        expectApiError(api->acceptSocialLogin(json::parse(sessionJson("a", "r")), generation + 1))
            .code(),
        "session_changed");
    // A session object without a refresh token, and below a value that is not an object, are both
    // refused as invalid_response.
    EXPECT_EQ(
        expectApiError(api->acceptSocialLogin(json::parse(R"({"access_token":"a"})"), generation))
            .code(),
        "invalid_response");
    EXPECT_EQ(expectApiError(api->acceptSocialLogin(json::array(), generation)).code(),
              "invalid_response");
    // The right generation with a complete object signs in and stores the session.
    runTask(api->acceptSocialLogin(json::parse(sessionJson("a", "r")), generation));
    EXPECT_EQ(api->session()->accessToken, "a");
    EXPECT_EQ(store.stored, storedSession("a", "r"));

    EXPECT_THROW(api->beginSocialLogin(), ApiException);  // signed in
    // Handing in tokens again under the same generation is refused once signed in.
    EXPECT_EQ(expectApiError(api->acceptSocialLogin(json::parse(sessionJson("b", "r")), generation))
                  .code(),
              "session_changed");

    // Cancelling an older attempt does nothing; the current one logs out.
    runTask(api->cancelSocialLogin(generation - 1));
    EXPECT_TRUE(api->session());
    // Cancelling the current generation logs out, which sends the single logout request counted
    // below.
    runTask(api->cancelSocialLogin(api->generation()));
    EXPECT_FALSE(api->session());
    EXPECT_EQ(server.requestCount(prefixed("logout")), 1);
}

// --- sign-up and passwords --------------------------------------------------------------------

TEST_F(GatewayApiSession, SignupSignsIn) {
    server.reply("POST", prefixed("signup"), 201, sessionJson("a", "r"));
    runTask(api->signup(QStringLiteral("me@example.com"), QStringLiteral("pw"),
                        QStringLiteral("proof")));
    // The username is sent as an empty string; the address goes in the email field with the proof.
    EXPECT_EQ(server.requests().at(0).body,
              R"({"username":"","email":"me@example.com","password":"pw",)"
              R"("verification_proof":"proof"})");
    EXPECT_EQ(api->session()->accessToken, "a");
    // A sign-up counts as a new session: generation 0 becomes 1.
    EXPECT_EQ(api->generation(), 1u);
    // A second sign-up while signed in is refused with session_changed.
    EXPECT_EQ(expectApiError(
                  api->signup(QStringLiteral("e"), QStringLiteral("p"), QStringLiteral("proof")))
                  .code(),
              "session_changed");
}

TEST_F(GatewayApiSession, SignupCodeAndPasswordAnswersAreChecked) {
    // queued must be a boolean: false comes back as false, a string is refused.
    server.reply("POST", prefixed("signup/code/request"), 200, R"({"queued":false})");
    EXPECT_FALSE(runTask(api->requestSignupCode(QStringLiteral("me@example.com"))));
    server.reply("POST", prefixed("signup/code/request"), 200, R"({"queued":"yes"})");
    EXPECT_EQ(expectApiError(api->requestSignupCode(QStringLiteral("e"))).code(),
              "invalid_response");

    server.reply("POST", prefixed("signup/code/verify"), 200, R"({"verification_proof":"p1"})");
    EXPECT_EQ(runTask(api->verifySignupCode(QStringLiteral("e"), QStringLiteral("123456"))),
              QStringLiteral("p1"));
    EXPECT_EQ(server.requests().back().body, R"({"email":"e","code":"123456"})");
    // An empty verification proof is refused like a missing one.
    server.reply("POST", prefixed("signup/code/verify"), 200, R"({"verification_proof":""})");
    EXPECT_EQ(
        expectApiError(api->verifySignupCode(QStringLiteral("e"), QStringLiteral("1"))).code(),
        "invalid_response");

    server.reply("POST", prefixed("password/reset/request"), 200, R"({"status":"ok"})");
    runTask(api->requestPasswordReset(QStringLiteral("e")));
    // The reset answer must say exactly "ok"; any other status text is refused.
    server.reply("POST", prefixed("password/reset/request"), 200, R"({"status":"queued"})");
    EXPECT_EQ(expectApiError(api->requestPasswordReset(QStringLiteral("e"))).code(),
              "invalid_response");

    signIn();
    server.reply("POST", prefixed("password"), 200, R"({"status":"ok"})");
    runTask(api->changePassword(QStringLiteral("old"), QStringLiteral("new")));
    EXPECT_EQ(server.requests().back().body, R"({"current_password":"old","new_password":"new"})");
    // Changing the password is an authorized call using the access token from signIn.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer access-1");
    // An empty object is refused, so the change needs an explicit status in its answer.
    server.reply("POST", prefixed("password"), 200, "{}");
    EXPECT_EQ(expectApiError(api->changePassword(QStringLiteral("o"), QStringLiteral("n"))).code(),
              "invalid_response");
}

}  // namespace
}  // namespace kivo
