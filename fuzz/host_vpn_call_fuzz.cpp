// libFuzzer target for the host's VPN channel: any bytes as one message on the channel, decoded
// by the standard codec and dispatched by the VPN controller as the window does ("connect" of
// every protocol, the lease extensions, "state", "disconnect", the capability queries).
// The system services run over a throwaway state folder: no tunnel program is installed, the
// provider preparation reports the extension ready, and no Secret Service is reachable, so no
// call can start a real tunnel or touch a keyring.
// Rules checked: every message is answered, within the limit, exactly once, with an envelope the
// codec reads (or the empty "not implemented" answer).
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/host_vpn_call_fuzz/, replayed by the tests.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"
#include "embedding/standard_codec.h"
#include "fuzz_support.h"
#include "host/apple_vpn_controller.h"
#include "host/host_environment.h"
#include "host/main_window.h"
#include "host/vpn_reply.h"
#include "platform/continuous_clock.h"
#include "platform/system_vpn_service.h"

namespace {

using namespace std::chrono_literals;
using kivo::fuzz::check;

struct Host {
    QString folder;
    kivo::platform::ManualContinuousClock clock;
    std::unique_ptr<kivo::platform::SystemVpnService> service;
    kivo::BinaryMessenger messenger;
    std::unique_ptr<kivo::host::AppleVpnController> controller;
    std::unique_ptr<kivo::MethodChannel> channel;

    Host() {
        folder = QDir::tempPath() + QStringLiteral("/kivo-fuzz-host-%1").arg(::getpid());
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        const QString info = folder + QStringLiteral("/Info.json");
        QFile flags(info);
        check(flags.open(QIODevice::WriteOnly));
        flags.write(R"({"KIVOWireGuardEnabled":"YES","KIVOAmneziaWGEnabled":"YES",)"
                    R"("KIVOProxyEnabled":"YES","KIVOIkev2Enabled":"YES"})");
        flags.close();

        kivo::platform::SystemVpnService::Options options;
        options.stateFolder = folder + QStringLiteral("/vpn");
        options.tunnelProgram = folder + QStringLiteral("/no-tunnel-program");
        // The system's answers stay asynchronous, as callers must expect, but come within a
        // millisecond: the run spends its time on the arguments, not on waiting.
        options.completionDelay = 1ms;
        options.consentDelay = 1ms;
        options.tunnelLaunchTimeout = 20ms;
        options.ikev2Handshake = 5ms;
        options.ikev2Teardown = 5ms;
        options.keychainService = QStringLiteral("kivo-fuzz-unused");
        service = std::make_unique<kivo::platform::SystemVpnService>(options);

        kivo::host::VpnEnvironment environment{service.get(), &clock, info,
                                               QStringLiteral("kivo-fuzz-unused.ikev2"),
                                               kivo::host::VpnTimings{20ms, 10ms}};
        controller = std::make_unique<kivo::host::AppleVpnController>(
            environment, [](kivo::host::AppleWireGuardController::ProviderCompletion done) {
                done(std::nullopt);
            });
        channel = std::make_unique<kivo::MethodChannel>(&messenger,
                                                        kivo::host::MainWindow::vpnChannelName());
        kivo::host::AppleVpnController* target = controller.get();
        channel->setMethodCallHandler(
            [target](const kivo::MethodCall& call, const kivo::MethodResult& result) {
                target->handle(call, kivo::host::VpnReply::toChannel(result));
            });
    }
};

Host& host() {
    kivo::fuzz::application();
    static Host* made = new Host;
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    Host& h = host();
    int answers = 0;
    std::optional<QByteArray> answer;
    h.messenger.send(kivo::host::MainWindow::vpnChannelName(),
                     QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
                     [&answers, &answer](const QByteArray& reply) {
                         ++answers;
                         answer = reply;
                     });
    check(kivo::fuzz::runUntil([&answers] { return answers > 0; }, 5s));
    kivo::fuzz::drainEvents();
    check(answers == 1);
    if (!answer->isEmpty()) {
        try {
            kivo::StandardCodec::decodeEnvelope(*answer);
        } catch (const kivo::CodecException&) {
            check(false);
        }
    }
    // Time moves on between calls, so deadlines the inputs set are reached too.
    h.clock.advance(1000);
    return 0;
}
