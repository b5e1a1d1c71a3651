// The gateway client's transport against real HTTPS servers on loopback: URLs and headers, size
// caps, redirects, decoding, error mapping, time limits and cut-off transports, and the guards of
// the requests sent without a token.
#include "client/gateway_api.h"
#include "embedding/channel_errors.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <string>
#include <vector>

#include "gateway_api_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::expectApiError;
using test::HttpsServer;
using test::runTask;

const char kPostId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A JSON object of exactly `size` bytes.
std::string objectOfSize(std::size_t size) {
    return R"({"p":")" + std::string(size - 8, 'x') + R"("})";
}

std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

class GatewayApiTransport : public ::testing::Test {
protected:
    GatewayApiTransport() { api = makeApi(test::testOptions(server)); }

    std::unique_ptr<GatewayApi> makeApi(GatewayApi::Options options) {
        return std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(),
                                            std::move(options));
    }

    void signIn() {
        store.stored = test::storedSession("access-1", "refresh-1");
        runTask(api->restore());
        ASSERT_TRUE(api->session());
    }

    HttpsServer server;
    test::SessionStore store;
    std::unique_ptr<GatewayApi> api;
};

// --- Construction ---------------------------------------------------------------------------

TEST(GatewayApiOrigin, AcceptsOnlyBareHttpsOrigins) {
    test::SessionStore store;
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://api.example.com", true},
        {"https://api.example.com/", true},
        {"https://api.example.com:8443", true},
        {"https://api.example.com/api", false},
        {"https://api.example.com/api/", false},
        {"https://api.example.com?x=1", false},
        {"https://api.example.com/?", false},
        {"https://api.example.com#top", false},
        {"https://user@api.example.com", false},
        {"https://user:secret@api.example.com", false},
        {"http://api.example.com", false},
        {"ftp://api.example.com", false},
        {"https://", false},
        {"https:///", false},
        {"api.example.com", false},
    };
    for (const auto& [url, accepted] : cases) {
        SCOPED_TRACE(url);
        GatewayApi::Options options;
        options.extraCaFile.clear();
        if (accepted) {
            EXPECT_NO_THROW(GatewayApi(QUrl(QString::fromLatin1(url)), store.reader(),
                                       store.writer(), options));
        } else {
            try {
                GatewayApi api(QUrl(QString::fromLatin1(url)), store.reader(), store.writer(),
                               options);
                ADD_FAILURE() << "accepted";
            } catch (const ArgumentException& error) {
                EXPECT_STREQ(error.what(), "An HTTPS API origin is required");
            }
        }
    }
}

TEST(GatewayApiOrigin, UnreadableExtraCaFileIsRefused) {
    test::SessionStore store;
    GatewayApi::Options options;
    options.extraCaFile = QStringLiteral("/nonexistent/ca.pem");
    EXPECT_THROW(GatewayApi(QUrl(QStringLiteral("https://127.0.0.1")), store.reader(),
                            store.writer(), options),
                 ArgumentException);
}

// --- Categories and routes ------------------------------------------------------------------

TEST(RequestCategory, LabelsEveryPathOfTheTable) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"account-deletion/challenge", "account_deletion"},
        {"account-deletion/request", "account_deletion"},
        {"account-deletion/status", "account_deletion"},
        {"account-deletion/cancel", "api_request"},
        {"client-config", "configuration"},
        {"client-devices", "device_registration"},
        {"client-devices?cursor=abc", "device_registration"},
        {"client-devices/register", "device_registration"},
        {"client-leases/reserve", "lease_reservation"},
        {"client-leases", "lease_status"},
        {"client-leases?lease_id=0f8fad5b-d9cb-469f-a165-70867728950e", "lease_status"},
        {"client-leases/revoke", "lease_release"},
        {"client-leases/renew", "lease_renewal"},
        {"vpn-password/current", "ike_credentials"},
        {"login", "authentication"},
        {"token/refresh", "authentication"},
        {"logout", "authentication"},
        {"social/providers?platform=macos", "social_authentication"},
        {"social/challenge", "social_authentication"},
        {"social/complete", "social_authentication"},
        {"social/links", "social_authentication"},
        {"social/unlink", "social_authentication"},
        {"me", "api_request"},
        {"usage?chart=1&unit=day", "api_request"},
        {"boards/faq", "api_request"},
        {"client-leases/", "api_request"},
        {"Login", "api_request"},
    };
    for (const auto& [path, category] : cases) {
        EXPECT_EQ(requestCategory(QString::fromLatin1(path)), QString::fromLatin1(category))
            << path;
    }
}

TEST(BoardRoute, MatchesListsAndLowerCaseUuidPosts) {
    EXPECT_TRUE(isBoardRoute(QStringLiteral("boards/faq")));
    EXPECT_TRUE(isBoardRoute(QStringLiteral("boards/notice")));
    EXPECT_TRUE(isBoardRoute(QStringLiteral("boards/qna/") + kPostId));
    EXPECT_FALSE(
        isBoardRoute(QStringLiteral("boards/qna/") + QString::fromLatin1(kPostId).toUpper()));
    EXPECT_FALSE(isBoardRoute(QStringLiteral("boards/FAQ")));
    EXPECT_FALSE(isBoardRoute(QStringLiteral("boards/write")));
    EXPECT_FALSE(isBoardRoute(QStringLiteral("boards/faq\n")));
    EXPECT_FALSE(isBoardRoute(QStringLiteral("boards/faq/") + kPostId + "/x"));
}

// --- Request shape --------------------------------------------------------------------------

TEST_F(GatewayApiTransport, GetCarriesTokenAndAcceptButNoBody) {
    server.reply("GET", prefixed("client-leases"), 200, R"({"ok":true})");
    signIn();
    const json answer = runTask(api->authorized(
        QStringLiteral("GET"), QStringLiteral("client-leases?lease_id=") + kPostId));
    EXPECT_EQ(answer, json::parse(R"({"ok":true})"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, prefixed("client-leases?lease_id=") + kPostId);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
    EXPECT_FALSE(request.hasHeader("Content-Type"));
    EXPECT_TRUE(request.body.empty());
}

TEST_F(GatewayApiTransport, PostCarriesCompactUtf8Json) {
    server.reply("POST", prefixed("account-deletion/request"), 200, R"({"state":"pending"})");
    json body;
    body["challenge_token"] = "t";
    body["confirmation"] = "탈퇴";
    runTask(api->accountDeletionPublic(QStringLiteral("request"), body));

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.body, R"({"challenge_token":"t","confirmation":"탈퇴"})");
    EXPECT_FALSE(request.hasHeader("Authorization"));
}

TEST_F(GatewayApiTransport, BaseUrlWithSlashBuildsTheSameUrl) {
    QUrl origin = server.origin();
    origin.setPath(QStringLiteral("/"));
    GatewayApi slashed(origin, store.reader(), store.writer(), test::testOptions(server));
    EXPECT_EQ(slashed.baseUrl(), server.origin());
    server.reply("GET", prefixed("boards/faq"), 200, "{}");
    runTask(slashed.publicBoardGet(QStringLiteral("boards/faq?page=2")));
    EXPECT_EQ(server.requests().at(0).target, prefixed("boards/faq?page=2"));
}

// --- Size caps ------------------------------------------------------------------------------

TEST_F(GatewayApiTransport, BodiesAreCappedBeforeTheyAreKept) {
    struct Case {
        std::string route;
        std::size_t size;
        bool accepted;
    };
    const std::string post = std::string("boards/qna/") + kPostId;
    const std::vector<Case> cases = {
        {"boards/faq", 131072, true},
        {"boards/faq", 131073, false},
        {post, 1048576, true},
        {post, 1048577, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + std::to_string(c.size));
        server.reply("GET", prefixed(c.route), 200, objectOfSize(c.size));
        if (c.accepted) {
            const json answer = runTask(api->publicBoardGet(QString::fromStdString(c.route)));
            EXPECT_EQ(answer["p"].get<std::string>().size(), c.size - 8);
        } else {
            const ApiException error =
                expectApiError(api->publicBoardGet(QString::fromStdString(c.route)));
            EXPECT_EQ(error.code(), "invalid_response");
            EXPECT_EQ(error.status(), std::nullopt);
            EXPECT_EQ(error.category(), QStringLiteral("api_request"));
        }
    }
}

TEST_F(GatewayApiTransport, TokenRequestsAreCappedToo) {
    server.reply("GET", prefixed("me"), 200, objectOfSize(131073));
    signIn();
    const ApiException error = expectApiError(api->authorized(QStringLiteral("GET"), "me"));
    EXPECT_EQ(error.code(), "invalid_response");
    EXPECT_EQ(error.status(), std::nullopt);
}

TEST_F(GatewayApiTransport, EndlessBodyIsCutOffEarly) {
    server.streamEndless("GET", prefixed("boards/notice"));
    const ApiException error = expectApiError(api->publicBoardGet(QStringLiteral("boards/notice")));
    // Cut off by the cap, long before the response limit would have fired.
    EXPECT_EQ(error.code(), "invalid_response");
    EXPECT_EQ(error.status(), std::nullopt);
    EXPECT_TRUE(test::waitUntil([&] { return server.endlessStreamEnded(); }));
}

// --- Status and decoding --------------------------------------------------------------------

TEST_F(GatewayApiTransport, RedirectIsRefusedNotFollowed) {
    server.route("GET", prefixed("boards/faq"),
                 [](const httplib::Request&, httplib::Response& res) {
                     res.status = 302;
                     res.set_header("Location", "/api/v1/users/boards/notice");
                     res.set_content(R"({"moved":true})", "application/json");
                 });
    server.reply("GET", prefixed("boards/notice"), 200, "{}");
    const ApiException error = expectApiError(api->publicBoardGet(QStringLiteral("boards/faq")));
    EXPECT_EQ(error.code(), "redirect_refused");
    EXPECT_EQ(error.status(), std::nullopt);
    EXPECT_EQ(server.requestCount(prefixed("boards/notice")), 0);
}

TEST_F(GatewayApiTransport, AnswersAreDecodedStrictly) {
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        const char* code;
    };
    const std::vector<Case> cases = {
        {500, "<html>oops</html>", "text/html", "invalid_response"},
        {200, "[1,2]", "application/json", "invalid_response"},
        {200, "", "application/json", "invalid_response"},
        {200, "\"text\"", "application/json", "invalid_response"},
        {200, "{\"a\":\"\xC3\x28\"}", "application/json", "invalid_response"},
        {200, "\xEF\xBB\xBF{}", "application/json", "invalid_response"},
        {200, "{\"a\":1} {}", "application/json", "invalid_response"},
        {400, R"({"error":"Bad_Request"})", "application/json", "request_failed"},
        {400, R"({"error":"bad-request"})", "application/json", "request_failed"},
        {400, R"({"error":""})", "application/json", "request_failed"},
        {400, R"({"error":7})", "application/json", "request_failed"},
        {400, "{}", "application/json", "request_failed"},
        {404, R"({"error":"lease_not_found"})", "application/json", "lease_not_found"},
        {401, R"({"error":"invalid_credentials"})", "application/json", "invalid_credentials"},
        {503, R"({"error":"maintenance"})", "application/json", "maintenance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.reply("POST", prefixed("account-deletion/status"), c.status, c.body, c.contentType);
        const ApiException error =
            expectApiError(api->accountDeletionPublic(QStringLiteral("status"), json::object()));
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.category(), QStringLiteral("account_deletion"));
    }
}

TEST_F(GatewayApiTransport, AnySuccessStatusReturnsTheObject) {
    server.reply("POST", prefixed("account-deletion/status"), 202, R"({"state":"pending"})");
    const json answer =
        runTask(api->accountDeletionPublic(QStringLiteral("status"), json::object()));
    EXPECT_EQ(answer.at("state"), "pending");
}

// --- Transport failures and time limits -----------------------------------------------------

TEST_F(GatewayApiTransport, ServerThatNeverAnswersTimesOut) {
    auto options = test::testOptions(server);
    options.responseTimeout = std::chrono::milliseconds(300);
    api = makeApi(options);
    server.neverAnswer("GET", prefixed("client-config"));
    signIn();
    const ApiException error =
        expectApiError(api->authorized(QStringLiteral("GET"), QStringLiteral("client-config")));
    EXPECT_EQ(error.code(), "network_timeout");
    EXPECT_EQ(error.status(), std::nullopt);
    EXPECT_EQ(error.category(), QStringLiteral("configuration"));
}

TEST_F(GatewayApiTransport, ConnectionFailuresAreNetworkUnavailable) {
    // A refused port.
    {
        QUrl origin = server.origin();
        origin.setPort(test::refusedLoopbackPort());
        GatewayApi refused(origin, store.reader(), store.writer(), test::testOptions(server));
        const ApiException error = expectApiError(refused.socialPublic(
            QStringLiteral("GET"), QStringLiteral("social/providers?platform=macos")));
        EXPECT_EQ(error.code(), "network_unavailable");
        EXPECT_EQ(error.status(), std::nullopt);
        EXPECT_EQ(error.category(), QStringLiteral("social_authentication"));
    }
    // A connection reset after the request.
    {
        server.resetConnection("POST", prefixed("social/challenge"));
        const ApiException error = expectApiError(api->socialPublic(
            QStringLiteral("POST"), QStringLiteral("social/challenge"), json::object()));
        EXPECT_EQ(error.code(), "network_unavailable");
        EXPECT_EQ(error.status(), std::nullopt);
    }
    // A certificate from a CA nobody trusts.
    {
        HttpsServer untrusted(HttpsServer::Certificate::untrusted);
        untrusted.reply("GET", prefixed("boards/faq"), 200, "{}");
        GatewayApi client(untrusted.origin(), store.reader(), store.writer(),
                          test::testOptions(server));
        const ApiException error =
            expectApiError(client.publicBoardGet(QStringLiteral("boards/faq")));
        EXPECT_EQ(error.code(), "network_unavailable");
        EXPECT_EQ(untrusted.requestCount(prefixed("boards/faq")), 0);
    }
}

// A listener that accepts connections and never says a word (no TLS handshake).
class SilentListener {
public:
    SilentListener() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                sockets_.push_back(socket);
        });
    }
    QUrl origin() const {
        return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort()));
    }

private:
    QTcpServer server_;
    std::vector<QTcpSocket*> sockets_;
};

TEST_F(GatewayApiTransport, StalledConnectionHitsTheConnectOrOpeningLimit) {
    SilentListener silent;
    {
        auto options = test::testOptions(server);
        options.connectTimeout = std::chrono::milliseconds(200);
        GatewayApi client(silent.origin(), store.reader(), store.writer(), options);
        const ApiException error =
            expectApiError(client.publicBoardGet(QStringLiteral("boards/faq")));
        EXPECT_EQ(error.code(), "network_unavailable");
    }
    {
        auto options = test::testOptions(server);
        options.openTimeout = std::chrono::milliseconds(200);
        GatewayApi client(silent.origin(), store.reader(), store.writer(), options);
        const ApiException error =
            expectApiError(client.publicBoardGet(QStringLiteral("boards/faq")));
        EXPECT_EQ(error.code(), "network_timeout");
    }
}

// Starts a request that the server holds, and hands back its eventual error.
struct HeldRequest {
    std::optional<ApiException> error;
    bool finished = false;
};

QCoro::Task<void> runHeld(GatewayApi* api, HeldRequest* held) {
    try {
        co_await api->publicBoardGet(QStringLiteral("boards/qna"));
    } catch (const ApiException& error) {
        held->error = error;
    }
    held->finished = true;
}

TEST_F(GatewayApiTransport, ResetTransportCutsOffRequestsInFlight) {
    server.neverAnswer("GET", prefixed("boards/qna"));
    HeldRequest first, second;
    auto a = runHeld(api.get(), &first);
    auto b = runHeld(api.get(), &second);
    ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() == 2; }));

    api->resetTransport();
    ASSERT_TRUE(test::waitUntil([&] { return first.finished && second.finished; }));
    for (const HeldRequest* held : {&first, &second}) {
        ASSERT_TRUE(held->error);
        EXPECT_EQ(held->error->code(), "network_unavailable");
        EXPECT_EQ(held->error->category(), QStringLiteral("api_request"));
    }

    // The fresh transport serves later requests.
    server.reply("GET", prefixed("boards/qna"), 200, R"({"posts":[]})");
    EXPECT_EQ(runTask(api->publicBoardGet(QStringLiteral("boards/qna"))).size(), 1u);
}

TEST_F(GatewayApiTransport, CloseEndsRequestsForGood) {
    server.neverAnswer("GET", prefixed("boards/qna"));
    HeldRequest held;
    auto task = runHeld(api.get(), &held);
    ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() == 1; }));
    api->close();
    ASSERT_TRUE(test::waitUntil([&] { return held.finished; }));
    EXPECT_EQ(held.error->code(), "network_unavailable");

    api->resetTransport();  // no effect once closed
    server.reply("GET", prefixed("boards/faq"), 200, "{}");
    EXPECT_EQ(expectApiError(api->publicBoardGet(QStringLiteral("boards/faq"))).code(),
              "network_unavailable");
    EXPECT_EQ(server.requestCount(prefixed("boards/faq")), 0);
}

// The window closes with requests on the wire: each waiting caller ends at once on the
// window's closing (not on a network error it would show), and its frames are freed.
TEST_F(GatewayApiTransport, DestroyedClientEndsItsWaitingRequestsAsClosed) {
    server.neverAnswer("GET", prefixed("boards/qna"));
    auto ending = std::make_shared<QString>();
    const auto ask = [](GatewayApi* client, std::shared_ptr<QString> seen) -> QCoro::Task<void> {
        try {
            co_await client->publicBoardGet(QStringLiteral("boards/qna"));
            *seen = QStringLiteral("answered");
        } catch (const ChannelClosedException&) {
            *seen = QStringLiteral("closed");
        } catch (const ApiException& error) {
            *seen = error.code();
        }
    };
    ask(api.get(), ending);
    ask(api.get(), ending);
    ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() == 2; }));
    ASSERT_EQ(ending.use_count(), 3);

    api.reset();
    EXPECT_EQ(*ending, QStringLiteral("closed"));
    EXPECT_EQ(ending.use_count(), 1);
}

// --- Guarded routes without a token ---------------------------------------------------------

TEST_F(GatewayApiTransport, SocialRoutesAreGuarded) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"social/providers?platform=macos", true},
        {"social/providers?platform=windows", true},
        {"social/challenge", true},
        {"social/complete", true},
        {"social/providers?platform=linux", false},
        {"social/providers?platform=macos&x=1", false},
        {"social/providers", false},
        {"social/links", false},
        {"social/unlink", false},
        {"social/challenge\n", false},
        {"login", false},
    };
    server.reply("GET", prefixed("social/providers"), 200, "{}");
    server.reply("POST", prefixed("social/challenge"), 200, "{}");
    server.reply("POST", prefixed("social/complete"), 200, "{}");
    for (const auto& [path, allowed] : cases) {
        SCOPED_TRACE(path);
        const QString route = QString::fromLatin1(path);
        const QString method = route.startsWith("social/providers") ? "GET" : "POST";
        if (allowed) {
            EXPECT_NO_THROW(runTask(api->socialPublic(method, route, std::nullopt)));
        } else {
            EXPECT_THROW(runTask(api->socialPublic(method, route, std::nullopt)),
                         ArgumentException);
        }
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // A POST without a body sends neither a body nor a content type.
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_FALSE(requests[2].hasHeader("Content-Type"));
    EXPECT_FALSE(requests[2].hasHeader("Authorization"));
}

TEST_F(GatewayApiTransport, AccountDeletionRoutesAreGuarded) {
    for (const char* route : {"challenge", "cancel", "request/../cancel", ""}) {
        EXPECT_THROW(
            runTask(api->accountDeletionPublic(QString::fromLatin1(route), json::object())),
            ArgumentException)
            << route;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GatewayApiTransport, PublicBoardRoutesAreGuarded) {
    const QString post = QStringLiteral("boards/faq/") + kPostId;
    const std::vector<std::pair<QString, bool>> cases = {
        {"boards/faq", true},
        {"boards/qna?page=2", true},
        {"boards/notice?page=1&q=vpn", true},
        {post, true},
        {post + "?page=3", true},
        {post + "?q=vpn", false},
        {"boards/faq?sort=new", false},
        {"boards/faq#top", false},
        {"https://evil.example/boards/faq", false},
        {"//evil.example/boards/faq", false},
        {"/boards/faq", false},
        {"boards/write", false},
        {"boards/faq/../../me", false},
        {"me", false},
    };
    server.reply("GET", prefixed("boards/faq"), 200, "{}");
    server.reply("GET", prefixed("boards/qna"), 200, "{}");
    server.reply("GET", prefixed("boards/notice"), 200, "{}");
    server.reply("GET", prefixed(post.toStdString()), 200, "{}");
    int sent = 0;
    for (const auto& [route, allowed] : cases) {
        SCOPED_TRACE(route.toStdString());
        if (allowed) {
            EXPECT_NO_THROW(runTask(api->publicBoardGet(route)));
            ++sent;
        } else {
            EXPECT_THROW(runTask(api->publicBoardGet(route)), ArgumentException);
        }
    }
    EXPECT_EQ(static_cast<int>(server.requests().size()), sent);
    EXPECT_FALSE(server.requests().back().hasHeader("Authorization"));
}

// --- Small operations ------------------------------------------------------------------------

TEST_F(GatewayApiTransport, VpnPasswordNeedsANonEmptyString) {
    signIn();
    server.reply("POST", prefixed("vpn-password/current"), 200, R"({"vpn_password":"s3cret"})");
    EXPECT_EQ(runTask(api->vpnPassword()), QStringLiteral("s3cret"));
    EXPECT_EQ(server.requests().back().body, "{}");

    server.reply("POST", prefixed("vpn-password/current"), 200, R"({"vpn_password":""})");
    const ApiException empty = expectApiError(api->vpnPassword());
    EXPECT_EQ(empty.code(), "vpn_password_unavailable");
    EXPECT_EQ(empty.status(), std::nullopt);

    server.reply("POST", prefixed("vpn-password/current"), 200, R"({"vpn_password":42})");
    EXPECT_THROW(runTask(api->vpnPassword()), nlohmann::json::exception);
    server.reply("POST", prefixed("vpn-password/current"), 200, "{}");
    EXPECT_THROW(runTask(api->vpnPassword()), nlohmann::json::exception);
}

// --- Login answered 409: the recovery offer ----------------------------------------------------

std::string recoveryAnswer(const json& token, const json& expiresIn, const json& cancelBefore) {
    json object;
    object["error"] = "account_deletion_pending";
    object["recovery_token"] = token;
    object["expires_in"] = expiresIn;
    object["cancel_before"] = cancelBefore;
    return object.dump();
}

TEST_F(GatewayApiTransport, LoginConflictBecomesARecoveryOfferOnlyWhenWellFormed) {
    const std::string token40(40, 'a');
    const std::string deadline = "2026-09-01T10:30:00+09:00";
    struct Case {
        std::string body;
        bool offer;
    };
    const std::vector<Case> cases = {
        {recoveryAnswer(token40, 300, deadline), true},
        {recoveryAnswer(token40, 300.0, deadline), true},
        {recoveryAnswer("Ab0_:.-" + std::string(33, 'z'), 300, "2026-09-01T01:30:00Z"), true},
        {recoveryAnswer(std::string(2048, 'a'), 300, "2026-09-01T01:30:00.250Z"), true},
        {recoveryAnswer(std::string(39, 'a'), 300, deadline), false},
        {recoveryAnswer(std::string(2049, 'a'), 300, deadline), false},
        {recoveryAnswer(std::string(39, 'a') + "/", 300, deadline), false},
        {recoveryAnswer(token40, 299, deadline), false},
        {recoveryAnswer(token40, "300", deadline), false},
        {recoveryAnswer(token40, 300, "2026-09-01T10:30:00"), false},
        {recoveryAnswer(token40, 300, "2026-09-01T10:30:00+0900"), false},
        {recoveryAnswer(token40, 300, "not a date Z"), false},
        {recoveryAnswer(token40, 300, 1788000000), false},
        {recoveryAnswer(42, 300, deadline), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        server.reply("POST", prefixed("login"), 409, c.body);
        try {
            runTask(api->login(QStringLiteral("user"), QStringLiteral("pw")));
            ADD_FAILURE() << "login succeeded";
        } catch (const AccountRecoveryRequired& offer) {
            EXPECT_TRUE(c.offer);
            EXPECT_EQ(offer.code(), "account_deletion_pending");
            EXPECT_EQ(offer.status(), 409);
            EXPECT_EQ(offer.category(), std::nullopt);
            EXPECT_EQ(offer.cancelBefore().timeSpec(), Qt::UTC);
            EXPECT_EQ(offer.cancelBefore().time().hour(), 1);
            EXPECT_EQ(offer.cancelBefore().time().minute(), 30);
        } catch (const ApiException& error) {
            EXPECT_FALSE(c.offer);
            EXPECT_EQ(error.code(), "invalid_response");
            EXPECT_EQ(error.status(), 409);
            EXPECT_EQ(error.category(), QStringLiteral("authentication"));
        }
    }
}

TEST_F(GatewayApiTransport, DeletionConflictOnAnotherPathIsAPlainError) {
    server.reply("POST", prefixed("account-deletion/request"), 409,
                 recoveryAnswer(std::string(40, 'a'), 300, "2026-09-01T01:30:00Z"));
    try {
        runTask(api->accountDeletionPublic(QStringLiteral("request"), json::object()));
        ADD_FAILURE() << "succeeded";
    } catch (const AccountRecoveryRequired&) {
        ADD_FAILURE() << "recovery offer outside login";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), "account_deletion_pending");
        EXPECT_EQ(error.status(), 409);
        EXPECT_EQ(error.category(), QStringLiteral("account_deletion"));
    }
}

}  // namespace
}  // namespace kivo
