// libFuzzer target for route normalisation: whatever it accepts must be canonical (normalising
// again changes nothing) and must name the same network as the input, checked against inet_pton.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/normalize_route_fuzz/, replayed by the test suite.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/errors.h"
#include "client/vpn_routing.h"

namespace {

struct Network {
    std::array<unsigned char, 16> bytes{};
    int length = 0;
    int prefix = 0;
};

// Reads "address/prefix" with the system parser and clears the host bits.
bool parseNetwork(const QString& text, Network& network) {
    const qsizetype slash = text.indexOf('/');
    if (slash < 0)
        return false;
    const QByteArray address = text.left(slash).toLatin1();
    bool ok = false;
    network.prefix = text.mid(slash + 1).toInt(&ok);
    if (!ok)
        return false;
    const bool v6 = address.contains(':');
    network.length = v6 ? 16 : 4;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.constData(), network.bytes.data()) != 1)
        return false;
    for (int i = 0; i < network.length; ++i) {
        const int keep = std::min(8, std::max(0, network.prefix - 8 * i));
        network.bytes[i] &= keep == 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QString route;
    try {
        route = kivo::VpnRoutingPolicy::normalizeRoute(input);
    } catch (const kivo::FormatException&) {
        return 0;
    }
    if (kivo::VpnRoutingPolicy::normalizeRoute(route) != route)
        __builtin_trap();
    if (route != route.toLower() || route.contains('.') == route.contains(':'))
        __builtin_trap();
    Network given, canonical;
    if (!parseNetwork(input.trimmed(), given) || !parseNetwork(route, canonical))
        __builtin_trap();
    if (given.length != canonical.length || given.prefix != canonical.prefix ||
        given.bytes != canonical.bytes || canonical.prefix < 1 ||
        canonical.prefix > 8 * canonical.length) {
        __builtin_trap();
    }
    // An IPv6 result spells its address as the system would, except that it never uses a dotted
    // tail and never compresses a single zero group.
    if (canonical.length == 16) {
        char system[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, canonical.bytes.data(), system, sizeof system);
        const QString address = route.left(route.indexOf('/'));
        if (!QString::fromLatin1(system).contains('.') && address != QString::fromLatin1(system))
            __builtin_trap();
    }
    return 0;
}
