// libFuzzer target for the host's WireGuard and proxy lease checks: any bytes as a lease document.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/host_lease_check_fuzz/, replayed by the test suite.
// The object form of the WireGuard check, which the packet-tunnel controller runs on the document
// it builds from the decoded arguments, must agree with the text form on every document.
// Seeds: well-formed WireGuard, shadowsocks, vless_reality and hysteria2 documents help it reach
// the deeper rules (routing policy, AmneziaWG transport, certificate).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/lease_validation.h"

namespace {

using kivo::host::LeaseError;

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

using Json = nlohmann::ordered_json;

bool sameOutcome(const kivo::host::LeaseCheck<kivo::host::WireGuardLease>& a,
                 const kivo::host::LeaseCheck<kivo::host::WireGuardLease>& b) {
    if (a.ok() != b.ok()) {
        return false;
    }
    return a.ok() ? a.value().id == b.value().id &&
                        a.value().excludedRoutes == b.value().excludedRoutes &&
                        a.value().amneziaWG == b.value().amneziaWG
                  : a.error() == b.error();
}

// The controller checks the document it built from the decoded arguments as an object, never
// as text: on any document without repeated keys the two must agree, outcome and failure alike.
void checkObjectAgreesWithText(std::string_view bytes) {
    const Json parsed = Json::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) {
        return;
    }
    // The reader keeps one member of a repeated key; its text has every key once.
    std::string text;
    try {
        text = parsed.dump();
    } catch (const Json::exception&) {
        return;
    }
    require(sameOutcome(kivo::host::checkWireGuardObjectTransportFirst(parsed),
                        kivo::host::checkWireGuardLeaseTransportFirst(text)));
    require(sameOutcome(kivo::host::checkWireGuardObject(parsed),
                        kivo::host::checkWireGuardLease(text)));
}

void checkWireGuard(std::string_view bytes) {
    checkObjectAgreesWithText(bytes);
    const auto lease = kivo::host::checkWireGuardLease(bytes);
    const auto transportFirst = kivo::host::checkWireGuardLeaseTransportFirst(bytes);
    // The two orders differ only in which failure they report.
    require(lease.ok() == transportFirst.ok());
    if (!lease.ok()) {
        return;
    }
    const auto& value = lease.value();
    require(value.milliseconds >= 1 && value.milliseconds <= 120000);
    require(!value.addresses.empty() && value.addresses.size() <= 16);
    require(!value.dns.empty() && value.dns.size() <= 4);
    require(value.excludedRoutes.size() <= 8192);
    require(kivo::host::isCanonicalBase64Key(value.serverKey, 32, false));
    require(kivo::host::isCanonicalBase64Key(value.privateKey, 32, false));
    require(kivo::host::checkLeaseIdentity("wireguard", value.id,
                                           "a1b2c3d4-e5f6-4a7b-9c8d-0e1f2a3b4c5d")
                .ok());
}

void checkProxy(std::string_view bytes) {
    const auto document = Json::parse(bytes, nullptr, false);
    if (document.is_discarded()) {
        return;
    }
    const auto lease = kivo::host::checkProxyLease(document);
    if (!lease.ok()) {
        return;
    }
    const auto& value = lease.value();
    require(value.milliseconds >= 1 && value.milliseconds <= 120000);
    require(value.port != 0);
    require(value.secret.size() <= 128);
    require(value.excludedRoutes.size() <= 8192);
    require(value.profile.at("protocol") == value.protocolID);
    require(kivo::host::checkLeaseIdentity(value.protocolID, value.id,
                                           "a1b2c3d4-e5f6-4a7b-9c8d-0e1f2a3b4c5d")
                .ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkWireGuard(bytes);
    checkProxy(bytes);
    return 0;
}
