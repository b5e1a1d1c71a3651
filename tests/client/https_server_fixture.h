// A local HTTPS server on loopback for client tests: routes with handlers, a request log, and
// the misbehaviours a client must survive (never answering, a reset connection, an endless
// body, a certificate nobody trusts). Its certificate is issued at run time by a test CA that the
// client under test is told to trust.
//
// The server parts are inline on purpose: only the tests that include this header need
// cpp-httplib at link time; the certificate helpers live in https_server_fixture.cpp.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif

#include <httplib.h>
#include <sys/socket.h>
#include <QByteArray>
#include <QList>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::test {

// A CA and a server certificate that it signed, made with OpenSSL: by default for 127.0.0.1 /
// localhost, or for the names of `subjectAltName` (OpenSSL's extension text).
class TestCertificates {
public:
    explicit TestCertificates(const char* subjectAltName = "IP:127.0.0.1,DNS:localhost");
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // Borrowed; live as long as this object.
    X509* serverCertificate() const { return serverCert_; }
    EVP_PKEY* serverKey() const { return serverKey_; }
    QByteArray caPem() const;

private:
    EVP_PKEY* caKey_ = nullptr;
    X509* caCert_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* serverCert_ = nullptr;
};

// A loopback TCP port on which nothing listens (connections are refused).
int refusedLoopbackPort();

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, with the query
    std::string body;
    httplib::Headers headers;
    // The TLS handshake resumed an earlier session (no certificate was sent).
    bool resumedSession = false;
    // The client's end of the connection the request came on.
    int remotePort = 0;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class HttpsServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    enum class Certificate {
        trusted,    // issued by caPem()
        untrusted,  // issued by another CA that nobody is told about
    };

    explicit HttpsServer(Certificate certificate = Certificate::trusted)
        : HttpsServer(
              std::make_shared<TestCertificates>(),
              certificate == Certificate::trusted ? nullptr : std::make_shared<TestCertificates>(),
              0) {}

    // Presents `certificates` (which the test may also trust) on `port` of 127.0.0.1 (0: a free
    // one), e.g. in place of another server that answered there before.
    HttpsServer(std::shared_ptr<const TestCertificates> certificates, int port)
        : HttpsServer(std::move(certificates), nullptr, port) {}

    ~HttpsServer() {
        releaseHeld();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }

    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:<port>"
    QUrl origin() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port_)); }
    int port() const { return port_; }
    // The CA the client must trust to accept a trusted server, as PEM text.
    QByteArray caPem() const { return trusted_->caPem(); }

    // Answers requests of `method` to exactly `path` (query not included). Handlers run on the
    // server's threads. A later route for the same method and path replaces the earlier one.
    void route(const std::string& method, const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[{method, path}] = std::move(handler);
    }

    // A fixed answer.
    void reply(const std::string& method, const std::string& path, int status, std::string body,
               std::string contentType = "application/json") {
        route(method, path,
              [status, body = std::move(body), contentType = std::move(contentType)](
                  const httplib::Request&, httplib::Response& res) {
                  res.status = status;
                  res.set_content(body, contentType);
              });
    }

    // Reads the request and never answers it (until releaseHeld or the server's end, when the
    // connection is dropped without an answer).
    void neverAnswer(const std::string& method, const std::string& path) {
        route(method, path, [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++held_;
            heldChanged_.notify_all();
            const auto release = releases_;
            heldChanged_.wait(lock, [&] { return releases_ != release || stopping_; });
            --held_;
            lock.unlock();
            abortConnection(req, res);
        });
    }

    // Reads the request, then resets the connection (TCP RST) without an answer.
    void resetConnection(const std::string& method, const std::string& path) {
        route(method, path, [](const httplib::Request& req, httplib::Response& res) {
            abortConnection(req, res);
        });
    }

    // Answers 200 with a chunked body that never ends, until the client goes away. Sent
    // uncompressed (a compressor would hold back output and turn it into a zip bomb).
    void streamEndless(const std::string& method, const std::string& path) {
        route(method, path, [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this](std::size_t, httplib::DataSink& sink) {
                    static const std::string chunk(16384, ' ');
                    if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) {
                        return false;
                    }
                    endlessBytes_ += chunk.size();
                    return true;
                },
                [this](bool) { endlessEnded_ = true; });
        });
    }

    // Lets every request held by neverAnswer go (each connection is dropped).
    void releaseHeld() {
        std::lock_guard lock(mutex_);
        ++releases_;
        heldChanged_.notify_all();
    }
    // How many requests neverAnswer holds right now.
    int heldCount() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

    // The endless body's connection was closed (by the client, since the server never ends it).
    bool endlessStreamEnded() const { return endlessEnded_; }
    std::size_t endlessBytesSent() const { return endlessBytes_; }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    int requestCount(const std::string& path) const {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& r : log_)
            count += r.path == path ? 1 : 0;
        return count;
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

private:
    HttpsServer(std::shared_ptr<const TestCertificates> trusted,
                std::shared_ptr<const TestCertificates> presented, int port)
        : trusted_(std::move(trusted)), presented_(std::move(presented)) {
        // Writing to a connection the client already dropped must not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        const TestCertificates& shown = presented_ ? *presented_ : *trusted_;
        server_ =
            std::make_unique<httplib::SSLServer>(shown.serverCertificate(), shown.serverKey());
        server_->set_keep_alive_timeout(1);
        server_->Get(".*",
                     [this](const httplib::Request& q, httplib::Response& s) { serve(q, s); });
        server_->Post(".*",
                      [this](const httplib::Request& q, httplib::Response& s) { serve(q, s); });
        if (port == 0) {
            port_ = server_->bind_to_any_port("127.0.0.1");
        } else if (server_->bind_to_port("127.0.0.1", port)) {
            port_ = port;
        } else {
            throw std::runtime_error("the test server could not listen on its port");
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() only ends an accept loop that is already running.
        while (!server_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            log_.push_back(RecordedRequest{req.method, req.path, req.target, req.body, req.headers,
                                           req.ssl != nullptr && SSL_session_reused(req.ssl) == 1,
                                           req.remote_port});
            auto it = routes_.find({req.method, req.path});
            if (it != routes_.end())
                handler = it->second;
        }
        if (!handler) {
            res.status = 404;
            res.set_content(R"({"error":"not_found"})", "application/json");
            return;
        }
        handler(req, res);
    }

    // An abortive close: linger 0 makes the server's close send RST, and a body provider that
    // fails at once makes the server close the connection right after the request.
    static void abortConnection(const httplib::Request& req, httplib::Response& res) {
        if (req.ssl != nullptr) {
            const int fd = SSL_get_fd(req.ssl);
            linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        res.set_content_provider(
            1024, "application/json",
            [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }

    std::shared_ptr<const TestCertificates> trusted_;
    std::shared_ptr<const TestCertificates> presented_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable heldChanged_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::vector<RecordedRequest> log_;
    int held_ = 0;
    unsigned releases_ = 0;
    bool stopping_ = false;
    std::atomic<std::size_t> endlessBytes_{0};
    std::atomic<bool> endlessEnded_{false};
};

}  // namespace kivo::test
