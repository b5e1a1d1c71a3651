// libFuzzer target for the reader of a stored routing policy.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/routing_policy_fuzz/, replayed by the test suite.
#include <cstddef>
#include <cstdint>

#include "client/errors.h"
#include "client/vpn_routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (json.is_discarded())
        return 0;
    try {
        const kivo::VpnRoutingPolicy policy = kivo::VpnRoutingPolicy::fromJson(json);
        if (policy.routes().size() > kivo::VpnRoutingPolicy::kMaxRoutes ||
            policy.applications().size() > size_t(kivo::VpnRoutingPolicy::kMaxApplications)) {
            __builtin_trap();
        }
        for (const QString& route : policy.routes()) {
            if (kivo::VpnRoutingPolicy::normalizeRoute(route) != route)
                __builtin_trap();
        }
        if (QStringList(policy.routes()).removeDuplicates() != 0)
            __builtin_trap();
        // The stored form reads back as the same policy, also through its text.
        const nlohmann::ordered_json stored = policy.toJson();
        if (!(kivo::VpnRoutingPolicy::fromJson(stored) == policy))
            __builtin_trap();
        if (!(kivo::VpnRoutingPolicy::fromJson(nlohmann::ordered_json::parse(stored.dump())) ==
              policy))
            __builtin_trap();
    } catch (const kivo::FormatException&) {
    }
    return 0;
}
