// The running service: the HTTPS listeners of the client API (127.0.0.1, and ::1 when the
// machine has it) and the plain-HTTP admin listener, each on a thread of its own, all sharing
// the one in-memory state behind one mutex. Faults and the request log are applied here.
#pragma once

#include "tools/gateway/gateway_state.h"
#include "tools/gateway/options.h"
#include "tools/gateway/tls_material.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace kivo::gateway {

class RequestWatchdog;

class GatewayServer {
public:
    // Builds the state and seeds the demo account; nothing listens yet.
    GatewayServer(const GatewayOptions& options, const TlsMaterial& tls);
    ~GatewayServer();
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // Binds every listener and starts serving; throws std::runtime_error when a port is taken.
    void start();
    // Stops serving and waits for the listener threads; cuts injected delays short.
    void stop();

    int port() const { return port_; }
    int adminPort() const { return adminPort_; }
    bool servesIpv6() const { return servesIpv6_; }

private:
    void configureUserServer(httplib::Server& server);
    void configureAdminServer(httplib::Server& server);
    void limitClients(httplib::Server& server);
    void serveUser(const httplib::Request& request, httplib::Response& response);
    void serveAdmin(const httplib::Request& request, httplib::Response& response);
    void serveLibraryError(const httplib::Request& request, httplib::Response& response);
    std::string originOf(const httplib::Request& request) const;
    // Waits out an injected delay; false when the service is stopping.
    bool waitFor(Millis delay);

    GatewayOptions options_;
    TlsMaterial tls_;

    std::mutex stateMutex_;
    GatewayState state_;

    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;

    // Declared before the listeners: it outlives every connection they serve.
    std::unique_ptr<RequestWatchdog> watchdog_;
    std::unique_ptr<httplib::SSLServer> https_;
    std::unique_ptr<httplib::SSLServer> https6_;
    std::unique_ptr<httplib::Server> admin_;
    std::vector<std::thread> threads_;
    int port_ = 0;
    int adminPort_ = 0;
    bool servesIpv6_ = false;
};

}  // namespace kivo::gateway
