// libFuzzer target for the bridge's readers of the host's answers that native_vpn_answers_fuzz
// does not reach: the reply envelope itself and the answers to "protocols", "platform_info",
// "routing_capabilities", "pick_application", "disconnect" and the lease extensions, each read
// through NativeVpn as the client calls it.
// Input: one selector byte (which call), then the host's reply bytes as they come off the
// channel.
// Rules checked: every call ends with a value or one of the bridge's own errors (the host's
// error, not implemented, an undecodable or ill-formed answer); what comes back holds the
// documented ranges.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/native_vpn_bridge_fuzz/, replayed by the
// tests.
#include <QRegularExpression>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "client/errors.h"
#include "client/native_vpn.h"
#include "embedding/binary_messenger.h"
#include "embedding/channel_errors.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::check;
using kivo::fuzz::runTask;

// Only the bridge's own errors may come out of a call.
void checkError(const std::exception_ptr& error) {
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const kivo::PlatformException&) {
    } catch (const kivo::NotImplementedException&) {
    } catch (const kivo::CodecException&) {
    } catch (const kivo::FormatException&) {
    } catch (...) {
        check(false);
    }
}

void protocols(const kivo::NativeVpn& vpn) {
    const auto outcome = runTask(vpn.protocols());
    checkError(outcome.error);
    if (!outcome.value)
        return;
    const QList<kivo::VpnProtocol>& list = *outcome.value;
    for (qsizetype i = 1; i < list.size(); ++i)
        check(list[i - 1] < list[i]);
}

void platformInfo(const kivo::NativeVpn& vpn) {
    const auto outcome = runTask(vpn.platformInfo());
    checkError(outcome.error);
    if (!outcome.value)
        return;
    const kivo::PlatformInfo& info = *outcome.value;
    check(!info.androidSdk || (*info.androidSdk >= 1 && *info.androidSdk <= 99));
    if (info.wireguardTransports) {
        for (const QString& transport : *info.wireguardTransports)
            check(transport == QLatin1String("wireguard") ||
                  transport == QLatin1String("amneziawg_3_1"));
    }
}

void routingCapabilities(const kivo::NativeVpn& vpn) {
    const auto outcome = runTask(vpn.routingCapabilities());
    checkError(outcome.error);
    if (!outcome.value)
        return;
    for (const auto& [protocol, support] : *outcome.value)
        check(!support.appPicker || support.apps);
}

template <typename T>
void ends(QCoro::Task<T> task) {
    checkError(runTask(std::move(task)).error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536)
        return 0;
    kivo::fuzz::application();
    static QByteArray reply;
    static auto* messenger = [] {
        auto* made = new kivo::BinaryMessenger;
        made->setMessageHandler(
            kivo::NativeVpn::channelName(),
            [](const QByteArray&, kivo::BinaryMessenger::Reply answer) { answer(reply); });
        return made;
    }();
    static const kivo::NativeVpn vpn(messenger);
    reply = QByteArray(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    const QString lease = QStringLiteral("3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f");
    const auto remaining = std::chrono::milliseconds(60000);
    switch (data[0] % 8) {
        case 0:
            protocols(vpn);
            break;
        case 1:
            platformInfo(vpn);
            break;
        case 2:
            routingCapabilities(vpn);
            break;
        case 3:
            ends(vpn.pickApplication());
            break;
        case 4:
            ends(vpn.disconnect());
            break;
        case 5:
            ends(vpn.extendWireGuardLease(lease, remaining));
            break;
        case 6:
            ends(vpn.extendShadowsocksLease(lease, remaining));
            break;
        default:
            ends(vpn.extendProxyLease(lease, kivo::VpnProtocol::hysteria2, remaining));
            break;
    }
    return 0;
}
