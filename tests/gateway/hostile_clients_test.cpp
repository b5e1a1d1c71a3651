// Clients that try to knock the service over: bodies nested too deep to walk, request heads too
// large to hold, and connections that sit idle or trickle a header now and then. The service
// refuses them and keeps answering everyone else.
#include "gateway_fixture.h"

#include <QFile>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kivo::gateway::test {
namespace {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One TLS connection to the client API, written to by hand.
class TlsConnection {
public:
    TlsConnection(int port, const std::string& caFile) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        fd_ = connectTo(port);
        if (fd_ < 0)
            return;
        timeval timeout{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        open_ = SSL_connect(ssl_) == 1;
    }
    ~TlsConnection() {
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
        SSL_CTX_free(context_);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool isOpen() const { return open_; }
    bool write(const std::string& bytes) {
        open_ = open_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
        return open_;
    }
    // Everything the service sends until it closes the connection.
    std::string readToEnd() {
        std::string received;
        char buffer[4096];
        int count = 0;
        while (open_ && (count = SSL_read(ssl_, buffer, sizeof buffer)) > 0)
            received.append(buffer, count);
        return received;
    }

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool open_ = false;
};

// The peak resident memory of a process, in KiB.
long peakMemoryKib(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}

// An object holding arrays, `depth` levels deep in all: {"email":[[...]]}.
std::string nested(int depth) {
    return "{\"email\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

const std::string kRequestHead = "POST /api/v1/users/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";

class HostileClients : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    GatewayProcess gateway;

    // A real sign-in goes through (the fixture fails the test when it does not).
    void expectServing() { EXPECT_FALSE(gateway.login().access.empty()); }
};

TEST_F(HostileClients, BodiesNestedTooDeepAreRefusedOnBothPorts) {
    struct Case {
        int depth;
        bool refused;
    };
    for (const Case& c : {Case{64, false}, Case{65, true}, Case{20'000, true}}) {
        const Answer user = gateway.postRaw("/api/v1/users/login", nested(c.depth));
        EXPECT_EQ(user.status, 400) << c.depth;
        EXPECT_EQ(user.error() == "invalid_json", c.refused) << c.depth << " " << user.body;

        httplib::Client admin("http://127.0.0.1:" + std::to_string(gateway.adminPort()));
        const auto answer = admin.Post("/admin/accounts", nested(c.depth), "application/json");
        ASSERT_TRUE(answer) << c.depth;
        EXPECT_EQ(answer->status, 400) << c.depth;
        EXPECT_EQ(answer->body.find("invalid_json") != std::string::npos, c.refused)
            << c.depth << " " << answer->body;
    }
    // The refused body is still in the request log, as its text.
    const Answer log = gateway.adminGet("/admin/requests");
    ASSERT_EQ(log.status, 200) << log.body;
    const Json& last = log.json["requests"].back();
    EXPECT_EQ(last["status"], 400);
    EXPECT_EQ(last["body"], nested(20'000).substr(0, 1024));
    expectServing();
}

TEST_F(HostileClients, TooManyHeadersAreRefused) {
    std::string request = kRequestHead;
    for (int i = 0; i < 101; ++i)
        request += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    request += "Content-Length: 2\r\n\r\n{}";
    const std::string answer = gateway.rawExchange(request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
    EXPECT_NE(answer.find("request_header_fields_too_large"), std::string::npos) << answer;
    expectServing();
}

TEST_F(HostileClients, OversizedHeaderBlocksAreCutOffAndMemoryStaysBounded) {
    const long before = peakMemoryKib(gateway.processId());
    ASSERT_GT(before, 0);
    constexpr std::size_t kAttempted = 20 * 1024 * 1024;
    const std::string line = "X-Filler: " + std::string(8000, 'a') + "\r\n";
    std::vector<std::size_t> sent(8, 0);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        clients.emplace_back([&, i] {
            TlsConnection connection(gateway.port(), gateway.caFile());
            if (!connection.write(kRequestHead))
                return;
            while (sent[i] < kAttempted && connection.write(line))
                sent[i] += line.size();
        });
    }
    for (auto& client : clients)
        client.join();
    for (std::size_t bytes : sent)
        EXPECT_LT(bytes, kAttempted);
    const long after = peakMemoryKib(gateway.processId());
    EXPECT_LT(after - before, 64 * 1024)
        << "peak grew from " << before << " to " << after << " KiB";
    expectServing();
}

TEST_F(HostileClients, IdleAndTricklingConnectionsDoNotStarveRealRequests) {
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(gateway.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Eight clients that send a header every two seconds, for at most forty seconds.
    std::atomic<int> cutOff = 0;
    std::vector<std::thread> tricklers;
    for (int i = 0; i < 8; ++i) {
        tricklers.emplace_back([&, i] {
            TlsConnection connection(gateway.port(), gateway.caFile());
            if (!connection.write(kRequestHead))
                return;
            for (int line = 0; line < 20; ++line) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                if (!connection.write("X-Slow-" + std::to_string(i) + ": " + std::to_string(line) +
                                      "\r\n")) {
                    ++cutOff;
                    return;
                }
            }
        });
    }
    for (int i = 0; i < 5; ++i)
        expectServing();
    for (auto& trickler : tricklers)
        trickler.join();
    EXPECT_EQ(cutOff.load(), 8) << "a trickling request was allowed to go on for 40 s";
    for (int fd : idle)
        ::close(fd);
    expectServing();
}

}  // namespace
}  // namespace kivo::gateway::test
