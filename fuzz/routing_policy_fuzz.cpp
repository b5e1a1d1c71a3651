// libFuzzer target for the reader of a stored routing policy.
// Build (from the repository root, after a CMake configure into build/<dir>; clang 14 cannot
// emit UBSan's function-type check in coroutine code, hence -fno-sanitize=function):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize=function \
//     -fPIC -I. -Ibuild/<dir>/generated -I/usr/include/qcoro6 -I/usr/include/qcoro6/qcoro \
//     $(pkg-config --cflags Qt6Core) fuzz/routing_policy_fuzz.cpp client/vpn_routing.cpp \
//     embedding/asset_bundle.cpp $(pkg-config --libs Qt6Core) -lQCoro6Core \
//     -o build/routing_policy_fuzz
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
