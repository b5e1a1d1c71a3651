// libFuzzer target for the client's readers of the host's answers on the VPN channel ("state",
// "generate_wireguard_key", "installed_applications"), fed standard-codec values.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/native_vpn_answers_fuzz/, replayed by the
// tests.
#include <cstddef>
#include <cstdint>

#include "client/errors.h"
#include "client/native_vpn.h"
#include "embedding/channel_errors.h"
#include "embedding/standard_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo::Value answer;
    try {
        answer = kivo::StandardCodec::decodeValue(
            QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    } catch (const kivo::CodecException&) {
        return 0;
    }
    try {
        const kivo::NativeStatus status = kivo::readStatus(answer);
        if (status.phase && status.state != kivo::VpnState::connecting)
            __builtin_trap();
    } catch (const kivo::PlatformException&) {
    }
    try {
        const kivo::WireGuardKeyPair pair = kivo::readKeyPair(answer);
        if (pair.privateKey.size() != 44 || pair.publicKey.size() != 44)
            __builtin_trap();
    } catch (const kivo::PlatformException&) {
    }
    try {
        const QList<kivo::RoutingApplication> apps = kivo::readApplications(answer);
        for (qsizetype i = 1; i < apps.size(); ++i) {
            if (apps[i].name.size() > 512)
                __builtin_trap();
        }
    } catch (const kivo::PlatformException&) {
    }
    return 0;
}
