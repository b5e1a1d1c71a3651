// kivo-gateway: starts the local gateway service, tells where it listens (and the demo account
// and CA file a client build needs), and serves until SIGINT or SIGTERM.
#include "tools/gateway/gateway_server.h"
#include "tools/gateway/options.h"
#include "tools/gateway/tls_material.h"

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>

namespace {

using kivo::gateway::GatewayOptions;
using kivo::gateway::GatewayServer;

constexpr std::chrono::milliseconds kStopGrace{300};

void writeReadyFile(const std::filesystem::path& path, const GatewayServer& server,
                    const std::filesystem::path& caFile) {
    const nlohmann::ordered_json ready = {
        {"port", server.port()},
        {"admin_port", server.adminPort()},
        {"ca_file", std::filesystem::absolute(caFile).string()},
        {"base_url", "https://127.0.0.1:" + std::to_string(server.port())},
        {"admin_url", "http://127.0.0.1:" + std::to_string(server.adminPort())},
        {"ipv6", server.servesIpv6()},
        {"pid", static_cast<long>(::getpid())}};
    // Renamed into place, so a reader polling for the file never sees it half written.
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << ready.dump(2) << "\n";
        if (!out.flush())
            throw std::runtime_error("cannot write the ready file " + path.string());
    }
    std::filesystem::rename(temporary, path);
}

void printBanner(const GatewayOptions& options, const GatewayServer& server,
                 const kivo::gateway::TlsMaterial& tls) {
    std::cout << "kivo-gateway listening on https://127.0.0.1:" << server.port();
    if (server.servesIpv6())
        std::cout << " and https://[::1]:" << server.port();
    std::cout << "\nadmin API on http://127.0.0.1:" << server.adminPort()
              << "\nCA certificate: " << std::filesystem::absolute(tls.caCertificate).string()
              << (tls.created ? " (new)" : " (reused)") << "\ndemo account: " << options.demoEmail
              << " / " << options.demoPassword << "\n"
              << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed =
        kivo::gateway::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* error = std::get_if<kivo::gateway::OptionsError>(&parsed)) {
        std::cerr << "kivo-gateway: " << error->message << " (see --help)\n";
        return 2;
    }
    const GatewayOptions& options = std::get<GatewayOptions>(parsed);
    if (options.help) {
        std::cout << kivo::gateway::helpText();
        return 0;
    }

    // Broken connections are answered by error returns, not by a signal; and the stop signals
    // are taken by sigwait below, not by whichever listener thread happens to run.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        const auto tls = kivo::gateway::ensureTlsMaterial(options.stateDir / "tls");
        GatewayServer server(options, tls);
        server.start();
        printBanner(options, server, tls);
        if (options.readyFile)
            writeReadyFile(*options.readyFile, server, tls.caCertificate);

        int received = 0;
        sigwait(&stopSignals, &received);
        if (options.readyFile)
            std::filesystem::remove(*options.readyFile);
        // The listeners wait out idle keep-alive connections (seconds); nothing is kept on disk
        // beyond the certificates, so after a short grace the process simply ends.
        auto stopped = std::async(std::launch::async, [&server] { server.stop(); });
        if (stopped.wait_for(kStopGrace) != std::future_status::ready) {
            std::cout << std::flush;
            std::_Exit(0);
        }
    } catch (const std::exception& error) {
        std::cerr << "kivo-gateway: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
