// libFuzzer target for reading a gateway lease answer against the intent that asked for it, and
// for reading a saved lease intent.
// Input: one selector byte (bits 0-1 protocol: WireGuard, Shadowsocks, VLESS-REALITY, Hysteria 2;
// bit 2 AmneziaWG transport; bit 3 the intent already names a lease), then the JSON text.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/client_lease_fuzz/, replayed by the test suite.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/errors.h"
#include "client/wireguard_transport.h"

namespace {

using Json = nlohmann::ordered_json;

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

kivo::LeaseIntent intentFor(std::uint8_t selector) {
    static constexpr kivo::VpnProtocol kProtocols[] = {
        kivo::VpnProtocol::wireguard, kivo::VpnProtocol::shadowsocks,
        kivo::VpnProtocol::vlessReality, kivo::VpnProtocol::hysteria2};
    kivo::LeaseIntent intent;
    intent.accountId = QStringLiteral("0b7a5f64-3c2e-4d1a-9f00-5e6d7c8b9a01");
    intent.deviceId = QStringLiteral("1c8b6e75-4d3f-4e2b-a011-6f7e8d9cab12");
    intent.protocol = kProtocols[selector & 3];
    intent.requestKey = QStringLiteral("4fbe91a8-7062-4b5e-9344-92a1b0cfde45");
    switch (intent.protocol) {
        case kivo::VpnProtocol::shadowsocks:
            intent.clientKey = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ==");
            break;
        case kivo::VpnProtocol::vlessReality:
            intent.clientKey = QStringLiteral("3ead8097-6f51-4a4d-8233-8190afbecd34");
            break;
        case kivo::VpnProtocol::hysteria2:
            intent.clientKey = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
            break;
        default:
            break;
    }
    if (intent.protocol == kivo::VpnProtocol::wireguard && (selector & 4) != 0) {
        intent.wireguardTransport = QStringLiteral("amneziawg_3_1");
    }
    if ((selector & 8) != 0)
        intent.leaseId = QStringLiteral("2d9c7f86-5e40-4f3c-b122-708f9eadbc23");
    return intent;
}

void readLease(const Json& answer, const kivo::LeaseIntent& intent) {
    kivo::ClientLease lease;
    try {
        lease = kivo::ClientLease::_fromJson(answer, intent);
    } catch (const kivo::ApiException& error) {
        check(error.code() == QStringLiteral("invalid_response"));
        return;
    }
    // Whatever is accepted belongs to the intent and has the protocol's exact shape.
    check(kivo::isLowerUuidV4(lease.leaseId));
    check(!intent.leaseId || *intent.leaseId == lease.leaseId);
    check(lease.deviceId == intent.deviceId && lease.protocol == intent.protocol);
    check(lease.expiresAt.isValid());
    if (!lease.configuration)
        return;
    check(lease.state == kivo::LeaseState::active && lease._validConfiguration());
    const Json& configuration = *lease.configuration;
    if (lease.protocol == kivo::VpnProtocol::wireguard) {
        check(kivo::_sameWgConfiguration(configuration, configuration));
        if (configuration.contains("transport")) {
            check(kivo::validWireGuardTransport(configuration.at("transport")));
        }
    } else {
        check(kivo::_sameClientKeyConfiguration(configuration, configuration));
    }
}

void readIntent(const Json& stored) {
    kivo::LeaseIntent intent;
    try {
        intent = kivo::LeaseIntent::fromJson(stored);
    } catch (const kivo::FormatException&) {
        return;
    } catch (const Json::exception&) {
        return;
    }
    // What is accepted is written back in a form that reads as the same intent.
    check(kivo::LeaseIntent::fromJson(intent.toJson()) == intent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Json parsed;
    try {
        parsed = Json::parse(text);
    } catch (const Json::exception&) {
        return 0;
    }
    readLease(parsed, intentFor(data[0]));
    readIntent(parsed);
    // The transport check on its own, for any value in that place.
    kivo::validWireGuardTransport(parsed);
    kivo::sameWireGuardTransport(parsed, parsed);
    return 0;
}
