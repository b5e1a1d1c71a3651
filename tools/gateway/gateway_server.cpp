#include "tools/gateway/gateway_server.h"

#include "tools/gateway/admin_api.h"
#include "tools/gateway/connection_guard.h"
#include "tools/gateway/request_contract.h"
#include "tools/gateway/request_limits.h"
#include "tools/gateway/user_api.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <regex>
#include <stdexcept>

namespace kivo::gateway {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kLoopbackV4 = "127.0.0.1";
constexpr const char* kLoopbackV6 = "::1";

std::string dumpJson(const Json& body) {
    // Replacement instead of an exception: an answer is always sent, never a crash.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(dumpJson(body), kJsonType);
}

std::string errorCodeForStatus(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 404:
            return "not_found";
        case 405:
            return "method_not_allowed";
        case 413:
            return "payload_too_large";
        case 414:
            return "uri_too_long";
        case 416:
            return "range_not_satisfiable";
        case 431:
            return "request_header_fields_too_large";
        default:
            return status >= 500 ? "internal_error" : "request_failed";
    }
}

std::multimap<std::string, std::string> queryOf(const httplib::Request& request) {
    return {request.params.begin(), request.params.end()};
}

std::string rawQuery(const httplib::Request& request) {
    const auto mark = request.target.find('?');
    return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

std::string bearerOf(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    if (header.size() <= 7)
        return {};
    std::string scheme = header.substr(0, 7);
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "bearer " ? header.substr(7) : std::string();
}

std::optional<std::string> headerOf(const httplib::Request& request, const char* name) {
    if (!request.has_header(name))
        return std::nullopt;
    return request.get_header_value(name);
}

// Ends the TLS connection under the request without an answer; the library's attempt to write
// one then fails and it closes the socket.
void dropConnection(const httplib::Request& request) {
    if (request.ssl)
        ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
}

Json logBody(const std::string& raw, const std::optional<Json>& parsed) {
    if (raw.empty())
        return nullptr;
    if (parsed && !parsed->is_discarded())
        return redactSecrets(*parsed);
    return raw.substr(0, 1024);
}

}  // namespace

GatewayServer::GatewayServer(const GatewayOptions& options, const TlsMaterial& tls)
    : options_(options), tls_(tls), state_(options.authHosts, ServerProfile::generate()) {
    state_.settings.leaseActivationDelay = options.leaseActivationDelay;
    state_.settings.leaseRevokeDelay = options.leaseRevokeDelay;
    state_.settings.leaseTtl = std::chrono::seconds(options.leaseTtlSeconds);

    const std::string localPart = options.demoEmail.substr(0, options.demoEmail.find('@'));
    Json demo = {{"email", options.demoEmail},
                 {"login_name", localPart},
                 {"password", options.demoPassword},
                 {"access_days", 30},
                 {"connection_limit", 3},
                 {"social_links",
                  {{"google", "demo-google"},
                   {"apple", "demo-apple"},
                   {"wechat", "demo-wechat"},
                   {"alipay", "demo-alipay"}}}};
    const Json created = createAccount(state_, demo);
    state_.boards.seedDemo(state_.clock.now());
    recordDemoHistory(state_.usage, created.at("account_id").get<std::string>(),
                      state_.clock.now());
}

GatewayServer::~GatewayServer() {
    stop();
}

void GatewayServer::start() {
    watchdog_ = std::make_unique<RequestWatchdog>(kMaxRequestHeadBytes, kMaxRequestReadTime);
    https_ = std::make_unique<httplib::SSLServer>(tls_.serverCertificate.c_str(),
                                                  tls_.serverKey.c_str());
    if (!https_->is_valid())
        throw std::runtime_error("the server certificate could not be loaded");
    configureUserServer(*https_);
    watchdog_->watch(https_->ssl_context());
    port_ = options_.port == 0
                ? https_->bind_to_any_port(kLoopbackV4)
                : (https_->bind_to_port(kLoopbackV4, options_.port) ? options_.port : -1);
    if (port_ <= 0) {
        throw std::runtime_error("cannot listen on " + std::string(kLoopbackV4) + ":" +
                                 std::to_string(options_.port));
    }

    admin_ = std::make_unique<httplib::Server>();
    configureAdminServer(*admin_);
    adminPort_ =
        options_.adminPort == 0
            ? admin_->bind_to_any_port(kLoopbackV4)
            : (admin_->bind_to_port(kLoopbackV4, options_.adminPort) ? options_.adminPort : -1);
    if (adminPort_ <= 0) {
        throw std::runtime_error("cannot listen on " + std::string(kLoopbackV4) + ":" +
                                 std::to_string(options_.adminPort) + " (admin)");
    }

    // The same port on ::1 when the machine has IPv6 loopback; without it, IPv4 serves alone.
    https6_ = std::make_unique<httplib::SSLServer>(tls_.serverCertificate.c_str(),
                                                   tls_.serverKey.c_str());
    configureUserServer(*https6_);
    if (https6_->is_valid())
        watchdog_->watch(https6_->ssl_context());
    servesIpv6_ = https6_->is_valid() && https6_->bind_to_port(kLoopbackV6, port_);
    if (!servesIpv6_)
        https6_.reset();

    for (httplib::Server* server : {static_cast<httplib::Server*>(https_.get()),
                                    static_cast<httplib::Server*>(https6_.get()), admin_.get()}) {
        if (server)
            threads_.emplace_back([server] { server->listen_after_bind(); });
    }
    // A server stopped before its loop runs would start serving afterwards and never end; so
    // the start is complete only once every loop runs.
    for (httplib::Server* server :
         {static_cast<httplib::Server*>(https_.get()), static_cast<httplib::Server*>(https6_.get()),
          static_cast<httplib::Server*>(admin_.get())}) {
        while (server && !server->is_running())
            std::this_thread::sleep_for(Millis(1));
    }
}

void GatewayServer::stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    for (httplib::Server* server :
         {static_cast<httplib::Server*>(https_.get()), static_cast<httplib::Server*>(https6_.get()),
          static_cast<httplib::Server*>(admin_.get())}) {
        if (server)
            server->stop();
    }
    for (auto& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    threads_.clear();
}

bool GatewayServer::waitFor(Millis delay) {
    std::unique_lock lock(stopMutex_);
    return !stopSignal_.wait_for(lock, delay, [this] { return stopping_; });
}

void GatewayServer::limitClients(httplib::Server& server) {
    server.new_task_queue = [] { return new WorkerPool(kMaxWorkers); };
    server.set_read_timeout(kIdleSeconds, 0);
    server.set_keep_alive_timeout(kIdleSeconds);
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (request.ssl)
                watchdog_->headRead(request.ssl);
            if (request.headers.size() <= kMaxHeaderCount)
                return httplib::Server::HandlerResponse::Unhandled;
            if (request.ssl)
                watchdog_->requestRead(request.ssl);
            response.set_header("Connection", "close");
            sendJson(response, 431, {{"error", errorCodeForStatus(431)}});
            return httplib::Server::HandlerResponse::Handled;
        });
}

void GatewayServer::configureUserServer(httplib::Server& server) {
    server.set_payload_max_length(kMaxRequestBody);
    limitClients(server);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        serveUser(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            serveLibraryError(request, response);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            sendJson(response, 500, {{"error", "internal_error"}});
        });
}

void GatewayServer::configureAdminServer(httplib::Server& server) {
    server.set_payload_max_length(kMaxRequestBody);
    limitClients(server);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        serveAdmin(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            sendJson(response, response.status, {{"error", errorCodeForStatus(response.status)}});
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            sendJson(response, 500, {{"error", "internal_error"}});
        });
}

std::string GatewayServer::originOf(const httplib::Request& request) const {
    // The callback address must be the origin the client itself addressed; fall back to the
    // IPv4 listener when the Host header is not a plain host and port.
    static const std::regex hostShape("^(\\[[0-9a-f:.]+\\]|[a-z0-9.-]+)(:[0-9]{1,5})?$");
    std::string host = request.get_header_value("Host");
    for (auto& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.empty() || host.size() > 300 || !std::regex_match(host, hostShape)) {
        host = std::string(kLoopbackV4) + ":" + std::to_string(port_);
    }
    return "https://" + host;
}

void GatewayServer::serveUser(const httplib::Request& request, httplib::Response& response) {
    if (request.ssl)
        watchdog_->requestRead(request.ssl);
    const std::string prefix = kApiPrefix;
    const bool underPrefix = request.path.rfind(prefix, 0) == 0;
    const std::optional<Json> parsed = parseRequestBody(request.body);

    LoggedRequest entry;
    entry.method = request.method;
    entry.path = underPrefix ? request.path.substr(prefix.size()) : request.path;
    entry.query = rawQuery(request);
    entry.body = logBody(request.body, parsed);
    entry.bearer = !bearerOf(request).empty();

    std::optional<Fault> fault;
    if (underPrefix) {
        std::lock_guard lock(stateMutex_);
        fault = state_.faults.take(request.method, entry.path);
    }
    if (fault)
        entry.fault = faultKindName(fault->kind);
    if (fault && fault->delay.count() > 0 && !waitFor(fault->delay)) {
        dropConnection(request);
        return;
    }

    auto finish = [&](int status) {
        std::lock_guard lock(stateMutex_);
        entry.time = state_.clock.now();
        entry.status = status;
        state_.log.record(entry);
    };

    if (fault && fault->kind == FaultKind::drop) {
        finish(0);
        dropConnection(request);
        return;
    }
    if (fault && (fault->kind == FaultKind::status || fault->kind == FaultKind::malformed ||
                  fault->kind == FaultKind::oversized || fault->kind == FaultKind::redirect)) {
        finish(fault->status);
        response.status = fault->status;
        if (fault->kind == FaultKind::redirect)
            response.set_header("Location", fault->location);
        response.set_content(fault->replacementBody(), kJsonType);
        return;
    }

    ApiReply reply;
    const ApiRequest api{request.method, entry.path,        queryOf(request),
                         parsed,         bearerOf(request), originOf(request)};
    const RequestHeaders headers{headerOf(request, "Authorization"), headerOf(request, "Accept"),
                                 headerOf(request, "Content-Type")};
    if (!underPrefix) {
        reply = {404, {{"error", "not_found"}}};
    } else if (auto refused = refuseRequestHeaders(api, headers)) {
        reply = *refused;
    } else if (parsed && parsed->is_discarded()) {
        reply = {400, {{"error", "invalid_json"}}, "the body is not JSON, or nests too deep"};
    } else {
        std::lock_guard lock(stateMutex_);
        reply = handleUserRequest(state_, api);
    }
    if (fault && fault->kind == FaultKind::lostAnswer) {
        finish(0);
        dropConnection(request);
        return;
    }
    entry.refusal = reply.refusal;
    finish(reply.status);
    sendJson(response, reply.status, reply.body);
}

void GatewayServer::serveLibraryError(const httplib::Request& request,
                                      httplib::Response& response) {
    // Requests the library refused before routing (too large, malformed): still one JSON object,
    // and still in the log.
    if (request.ssl)
        watchdog_->requestRead(request.ssl);
    const int status = response.status;
    sendJson(response, status, {{"error", errorCodeForStatus(status)}});
    LoggedRequest entry;
    entry.method = request.method;
    entry.path = request.path;
    entry.status = status;
    std::lock_guard lock(stateMutex_);
    entry.time = state_.clock.now();
    state_.log.record(entry);
}

void GatewayServer::serveAdmin(const httplib::Request& request, httplib::Response& response) {
    const std::optional<Json> parsed = parseRequestBody(request.body);
    if (parsed && parsed->is_discarded()) {
        sendJson(response, 400, {{"error", "invalid_json"}});
        return;
    }
    AdminRequest admin{request.method, request.path, queryOf(request), parsed};
    ApiReply reply;
    {
        std::lock_guard lock(stateMutex_);
        reply = handleAdminRequest(state_, admin);
    }
    sendJson(response, reply.status, reply.body);
}

}  // namespace kivo::gateway
