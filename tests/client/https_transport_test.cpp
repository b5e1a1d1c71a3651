// The HTTPS exchanges under the gateway client and the downloads: one send per request however
// the connection ends, the order of their signals, the trust they take, the proxy they take
// from the environment, and request headers that cannot smuggle in another header.
#include <gtest/gtest.h>

#include <QCoro/QCoroSignal>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/https_transport.h"
#include "gateway_api_fixture.h"
#include "https_server_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using test::HttpsServer;
using test::runTask;
using test::TestCertificates;

HttpsRequest requestTo(const HttpsServer& server, const char* method, const std::string& path,
                       std::optional<QByteArray> body = std::nullopt) {
    HttpsRequest request;
    request.method = method;
    request.url = server.origin();
    request.url.setPath(QString::fromStdString(path));
    request.body = std::move(body);
    request.maxBody = 65536;
    request.connectTimeout = std::chrono::milliseconds(3000);
    return request;
}

// Runs an exchange to its end and answers the names of its signals in the order they came.
std::vector<std::string> runToEnd(HttpsExchange* exchange) {
    std::vector<std::string> seen;
    QObject::connect(exchange, &HttpsExchange::sending, [&seen] { seen.push_back("sending"); });
    QObject::connect(exchange, &HttpsExchange::headReceived, [&seen] { seen.push_back("head"); });
    QObject::connect(exchange, &HttpsExchange::bodyReceived, [&seen] {
        if (seen.empty() || seen.back() != "body")
            seen.push_back("body");
    });
    QObject::connect(exchange, &HttpsExchange::finished, [&seen] { seen.push_back("finished"); });
    EXPECT_TRUE(
        test::waitUntil([&] { return exchange->state() != HttpsExchange::State::running; }));
    return seen;
}

TEST(HttpsTransport, ARequestWhoseConnectionEndsWithoutAnAnswerIsSentOnce) {
    struct Case {
        const char* method;
        std::optional<QByteArray> body;
    };
    const std::vector<Case> cases = {
        {"GET", std::nullopt}, {"POST", QByteArray(R"({"a":1})")}, {"POST", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.body ? " with body" : " without body"));
        HttpsServer server;
        server.resetConnection(c.method, "/cut");
        HttpsClient client(HttpsTrust::only(server.caPem()));
        QObject owner;
        HttpsExchange* exchange = client.start(requestTo(server, c.method, "/cut", c.body), &owner);
        runToEnd(exchange);
        EXPECT_EQ(exchange->state(), HttpsExchange::State::failed);
        // Anything resent would be in by now: the next request on the same client comes after.
        server.reply("GET", "/after", 200, "{}");
        runToEnd(client.start(requestTo(server, "GET", "/after"), &owner));
        EXPECT_EQ(server.requestCount("/cut"), 1);
        EXPECT_EQ(server.requestCount("/after"), 1);
    }
}

TEST(HttpsTransport, SignalsComeInOrderAndTheAnswerIsKept) {
    HttpsServer server;
    server.reply("POST", "/echo", 201, R"({"made":true})");
    HttpsClient client(HttpsTrust::only(server.caPem()));
    QObject owner;
    HttpsRequest request = requestTo(server, "POST", "/echo", QByteArray(R"({"x":"한"})"));
    request.headers.emplaceBack("content-type", "application/json; charset=utf-8");
    request.headers.emplaceBack("accept", "application/json");
    HttpsExchange* exchange = client.start(request, &owner);
    EXPECT_EQ(runToEnd(exchange),
              (std::vector<std::string>{"sending", "head", "body", "finished"}));
    EXPECT_EQ(exchange->state(), HttpsExchange::State::answered);
    EXPECT_EQ(exchange->status(), 201);
    EXPECT_EQ(exchange->announcedLength(), 13);
    EXPECT_EQ(exchange->body(), QByteArray(R"({"made":true})"));

    const auto received = server.requests().at(0);
    EXPECT_EQ(received.body, R"({"x":"한"})");
    EXPECT_EQ(received.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(received.header("Accept"), "application/json");
    EXPECT_FALSE(received.hasHeader("Expect"));
    EXPECT_FALSE(received.hasHeader("Cookie"));
    EXPECT_EQ(received.header("Connection"), "close");
}

TEST(HttpsTransport, AnEmptyPostAnnouncesItsEmptyBodyAndNoType) {
    HttpsServer server;
    server.reply("POST", "/empty", 200, "{}");
    HttpsClient client(HttpsTrust::only(server.caPem()));
    QObject owner;
    runToEnd(client.start(requestTo(server, "POST", "/empty"), &owner));
    const auto received = server.requests().at(0);
    EXPECT_EQ(received.header("Content-Length"), "0");
    EXPECT_FALSE(received.hasHeader("Content-Type"));
}

TEST(HttpsTransport, TrustIsTheSystemStoreAndTheExtraCertificatesOnly) {
    HttpsServer server;
    server.reply("GET", "/t", 200, "{}");
    QObject owner;
    {
        HttpsClient client(HttpsTrust::systemAnd({}));
        HttpsExchange* exchange = client.start(requestTo(server, "GET", "/t"), &owner);
        runToEnd(exchange);
        EXPECT_EQ(exchange->state(), HttpsExchange::State::failed);
    }
    {
        HttpsClient client(HttpsTrust::systemAnd(server.caPem()));
        HttpsExchange* exchange = client.start(requestTo(server, "GET", "/t"), &owner);
        runToEnd(exchange);
        EXPECT_EQ(exchange->state(), HttpsExchange::State::answered);
    }
    EXPECT_EQ(server.requestCount("/t"), 1);
}

// A client prepares its trust once and every connection checks against it: a server whose
// certificate another CA issued is refused on each of its connections, before and after one
// that passed.
TEST(HttpsTransport, EveryConnectionOfAClientChecksItsTrust) {
    HttpsServer server;
    HttpsServer stranger(HttpsServer::Certificate::untrusted);
    server.reply("GET", "/t", 200, "{}");
    stranger.reply("GET", "/t", 200, "{}");
    QObject owner;
    for (const HttpsTrust& trust :
         {HttpsTrust::only(server.caPem()), HttpsTrust::systemAnd(server.caPem())}) {
        HttpsClient client(trust);
        std::vector<HttpsExchange::State> states;
        for (HttpsServer* target : {&stranger, &server, &stranger, &server}) {
            HttpsExchange* exchange = client.start(requestTo(*target, "GET", "/t"), &owner);
            runToEnd(exchange);
            states.push_back(exchange->state());
        }
        EXPECT_EQ(states, (std::vector<HttpsExchange::State>{
                              HttpsExchange::State::failed, HttpsExchange::State::answered,
                              HttpsExchange::State::failed, HttpsExchange::State::answered}));
    }
    EXPECT_EQ(stranger.requestCount("/t"), 0);
    EXPECT_EQ(server.requestCount("/t"), 4);
}

// Each request has a connection of its own; the later ones of a client resume its TLS session
// instead of a full handshake. A new client (a new trust, or the fresh one after a change of
// network) starts over.
TEST(HttpsTransport, LaterConnectionsOfAClientResumeItsTlsSession) {
    HttpsServer server;
    server.reply("GET", "/r", 200, "{}");
    QObject owner;
    const auto runTwice = [&] {
        HttpsClient client(HttpsTrust::only(server.caPem()));
        for (int i = 0; i < 2; ++i) {
            HttpsExchange* exchange = client.start(requestTo(server, "GET", "/r"), &owner);
            runToEnd(exchange);
            EXPECT_EQ(exchange->state(), HttpsExchange::State::answered);
        }
    };
    runTwice();
    runTwice();
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ((std::vector<bool>{received[0].resumedSession, received[1].resumedSession,
                                 received[2].resumedSession, received[3].resumedSession}),
              (std::vector<bool>{false, true, false, true}));
    for (const auto& request : received)
        EXPECT_EQ(request.header("Connection"), "close");
}

// A resumed session speaks only for the server that earned it with a full check: another server
// answering later at the same address is checked in full, and refused, whether another CA issued
// its certificate or the certificate names another host; every request, resumed or not, comes
// on a connection of its own.
TEST(HttpsTransport, AResumedSessionVouchesForNoOtherServerAtItsAddress) {
    const auto genuine = std::make_shared<const TestCertificates>();
    struct Case {
        const char* impostor;
        std::shared_ptr<const TestCertificates> certificates;
        // The impostor's CA is trusted too: only its certificate's name is wrong.
        bool caTrusted;
    };
    const std::vector<Case> cases = {
        {"another CA", std::make_shared<const TestCertificates>(), false},
        {"another host name", std::make_shared<const TestCertificates>("DNS:elsewhere.test"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.impostor);
        QByteArray trusted = genuine->caPem();
        if (c.caTrusted)
            trusted += c.certificates->caPem();
        HttpsClient client(HttpsTrust::only(trusted));
        QObject owner;
        const auto run = [&](const HttpsServer& server) {
            HttpsExchange* exchange = client.start(requestTo(server, "GET", "/r"), &owner);
            runToEnd(exchange);
            return exchange->state();
        };
        int port = 0;
        {
            HttpsServer server(genuine, 0);
            server.reply("GET", "/r", 200, "{}");
            port = server.port();
            EXPECT_EQ(run(server), HttpsExchange::State::answered);
            EXPECT_EQ(run(server), HttpsExchange::State::answered);
            const auto received = server.requests();
            ASSERT_EQ(received.size(), 2u);
            EXPECT_TRUE(received[1].resumedSession);
            EXPECT_NE(received[0].remotePort, received[1].remotePort);
        }
        HttpsServer impostor(c.certificates, port);
        impostor.reply("GET", "/r", 200, "{}");
        EXPECT_EQ(run(impostor), HttpsExchange::State::failed);
        EXPECT_TRUE(impostor.requests().empty());
    }
}

TEST(HttpsTransport, HeadersCannotCarryAnotherHeader) {
    HttpsServer server;
    HttpsClient client(HttpsTrust::only(server.caPem()));
    QObject owner;
    for (const QByteArray& value :
         {QByteArray("a\r\nx-injected: 1"), QByteArray("a\nb"), QByteArray("a\0b", 3)}) {
        HttpsRequest request = requestTo(server, "GET", "/h");
        request.headers.emplaceBack("authorization", value);
        EXPECT_THROW(client.start(request, &owner), ArgumentException);
    }
    HttpsRequest named = requestTo(server, "GET", "/h");
    named.headers.emplaceBack("x: y", "z");
    EXPECT_THROW(client.start(named, &owner), ArgumentException);
    EXPECT_TRUE(server.requests().empty());
}

// A plain TCP listener standing in for a proxy: records the first line it is sent.
class ProxyListener {
public:
    ProxyListener() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    firstLine = socket->readLine().trimmed().toStdString();
                    socket->abort();
                });
            }
        });
    }
    QByteArray address() const {
        return "http://127.0.0.1:" + QByteArray::number(server_.serverPort());
    }
    std::string firstLine;

private:
    QTcpServer server_;
};

TEST(HttpsTransport, TheEnvironmentsProxyIsTakenAsQtTakesIt) {
    HttpsServer server;
    server.reply("GET", "/p", 200, "{}");
    ProxyListener proxy;
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
    struct Case {
        const char* variable;
        bool viaProxy;
    };
    const std::vector<Case> cases = {
        {"https_proxy", true}, {"http_proxy", true}, {"all_proxy", false}, {"HTTPS_PROXY", false}};
    QObject owner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        proxy.firstLine.clear();
        qputenv(c.variable, proxy.address());
        HttpsClient client(HttpsTrust::only(server.caPem()));
        HttpsExchange* exchange = client.start(requestTo(server, "GET", "/p"), &owner);
        runToEnd(exchange);
        qunsetenv(c.variable);
        EXPECT_EQ(exchange->state(),
                  c.viaProxy ? HttpsExchange::State::failed : HttpsExchange::State::answered);
        EXPECT_EQ(proxy.firstLine, c.viaProxy ? target : std::string());
    }
    // Hosts named in no_proxy are reached directly.
    qputenv("https_proxy", proxy.address());
    qputenv("no_proxy", "127.0.0.1");
    HttpsClient client(HttpsTrust::only(server.caPem()));
    HttpsExchange* exchange = client.start(requestTo(server, "GET", "/p"), &owner);
    runToEnd(exchange);
    qunsetenv("https_proxy");
    qunsetenv("no_proxy");
    EXPECT_EQ(exchange->state(), HttpsExchange::State::answered);
}

TEST(HttpsTransport, ClosingTheClientFailsWhatIsStillRunning) {
    HttpsServer server;
    server.neverAnswer("GET", "/held");
    QObject owner;
    auto client = std::make_unique<HttpsClient>(HttpsTrust::only(server.caPem()));
    HttpsExchange* exchange = client->start(requestTo(server, "GET", "/held"), &owner);
    bool finished = false;
    QObject::connect(exchange, &HttpsExchange::finished, [&finished] { finished = true; });
    ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() == 1; }));
    client.reset();
    EXPECT_TRUE(finished);
    EXPECT_EQ(exchange->state(), HttpsExchange::State::failed);
}

// The build's extra CA file is trusted besides the system store; what else the file holds is
// left aside, and a file without a certificate is refused at construction.
TEST(HttpsTransport, TheExtraCaFileIsTrustedBesidesTheSystemStore) {
    HttpsServer server;
    server.reply("GET", "/api/v1/users/boards/faq", 200, R"({"posts":[]})");
    QTemporaryDir dir;
    const auto write = [&dir](const QString& name, const QByteArray& text) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return file.fileName();
    };
    const QByteArray ca = server.caPem();
    const QString withNotes =
        write(QStringLiteral("ca.pem"),
              "a note before\n" + ca + "-----BEGIN X-----\nAA==\n-----END X-----\n");
    const QString none = write(QStringLiteral("none.pem"), "no certificate here\n");

    test::SessionStore store;
    GatewayApi::Options options = test::testOptions(server);
    options.extraCaPem.clear();
    options.extraCaFile = withNotes;
    GatewayApi api(server.origin(), store.reader(), store.writer(), options);
    EXPECT_EQ(runTask(api.publicBoardGet(QStringLiteral("boards/faq"))).size(), 1u);

    options.extraCaFile = none;
    EXPECT_THROW(GatewayApi(server.origin(), store.reader(), store.writer(), options),
                 ArgumentException);
}

// The same holds for PEM text given in the options: notes around the certificate are left
// aside, text without one is refused at construction rather than trusting nothing more.
TEST(HttpsTransport, ExtraCaTextIsTrustedBesidesTheSystemStore) {
    HttpsServer server;
    server.reply("GET", "/api/v1/users/boards/faq", 200, R"({"posts":[]})");
    test::SessionStore store;
    GatewayApi::Options options = test::testOptions(server);
    options.extraCaPem = "a note before\n" + server.caPem() + "a note after\n";
    GatewayApi api(server.origin(), store.reader(), store.writer(), options);
    EXPECT_EQ(runTask(api.publicBoardGet(QStringLiteral("boards/faq"))).size(), 1u);

    for (const QByteArray& text :
         {QByteArray("no certificate here\n"),
          QByteArray("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n")}) {
        options.extraCaPem = text;
        EXPECT_THROW(GatewayApi(server.origin(), store.reader(), store.writer(), options),
                     ArgumentException)
            << text.toStdString();
    }
}

}  // namespace
}  // namespace kivo
