// kivo-tunnel: the stand-in packet-tunnel extension. The system's VPN service starts it as a
// process of its own that outlives the application, and talks to it over a local socket.
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "tools/tunnel/packet_tunnel_provider.h"
#include "tools/tunnel/start_record.h"
#include "tools/tunnel/tunnel_control_server.h"
#include "tools/tunnel/tunnel_options.h"

namespace {

// Written by the signal handler, read by the event loop: the one safe way out of a handler.
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(terminationPipe[1], &byte, 1);
}

void watchTerminationSignals() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Like a system extension, the tunnel belongs to no terminal session of the application.
    setsid();
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);

    kivo::tunnel::TunnelOptions options;
    try {
        options = kivo::tunnel::parseTunnelOptions(app.arguments());
    } catch (const kivo::tunnel::UsageError& error) {
        std::fprintf(stderr, "kivo-tunnel: %s\n", error.what());
        return 2;
    }

    kivo::tunnel::PacketTunnelProvider provider(
        options.timing, &kivo::tunnel::PacketTunnelProvider::bootTimeMilliseconds);
    kivo::tunnel::TunnelControlServer server(&provider, options.replies, options.testControl);
    if (!server.listen(options.socketPath))
        return 1;

    QObject::connect(&provider, &kivo::tunnel::PacketTunnelProvider::stateChanged, &app,
                     [&server](kivo::tunnel::TunnelState state) {
                         if (state != kivo::tunnel::TunnelState::Disconnected)
                             return;
                         // Let the last status reach the clients before the process ends.
                         QTimer::singleShot(0, qApp, [&server] {
                             server.shutDown();
                             QCoreApplication::quit();
                         });
                     });
    if (!options.startRecordPath.isEmpty()) {
        QObject::connect(
            &provider, &kivo::tunnel::PacketTunnelProvider::startAccepted, &app,
            [path = options.startRecordPath](const QVariantMap& accepted) {
                if (!kivo::tunnel::writeStartRecord(path, kivo::tunnel::startRecord(accepted)))
                    std::fprintf(stderr, "kivo-tunnel: cannot write %s\n", qPrintable(path));
            });
    }
    QTimer::singleShot(options.startTimeout, &provider, [&provider] {
        if (provider.state() == kivo::tunnel::TunnelState::Idle)
            provider.stopTunnel();
    });

    watchTerminationSignals();
    QSocketNotifier termination(terminationPipe[0], QSocketNotifier::Read);
    termination.setEnabled(terminationPipe[0] >= 0);
    QObject::connect(&termination, &QSocketNotifier::activated, &provider, [&provider] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(terminationPipe[0], &byte, 1);
        provider.stopTunnel();
    });

    return app.exec();
}
