// libFuzzer target for kivo-gateway's reading of request bodies: the JSON reader with its depth
// limit, the redaction of the request log, and the client API's handlers behind it. The first
// byte picks the route, the rest is the body.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/gateway_body_fuzz/, replayed by the tests.
#include <cstddef>
#include <cstdint>

#include "tools/gateway/gateway_state.h"
#include "tools/gateway/request_limits.h"
#include "tools/gateway/user_api.h"

namespace {

int depthOf(const nlohmann::ordered_json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value)
            deepest = std::max(deepest, depthOf(item));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivo::gateway;
    if (size < 1)
        return 0;
    static const char* const routes[] = {"login",
                                         "token/refresh",
                                         "logout",
                                         "client-devices/register",
                                         "client-leases/reserve",
                                         "client-leases/renew",
                                         "social/challenge",
                                         "social/complete"};
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::optional<Json> parsed = parseRequestBody(body);
    if (!parsed)
        return 0;
    if (parsed->is_discarded())
        return 0;
    if (depthOf(*parsed) > kMaxJsonDepth)
        __builtin_trap();
    (void)redactSecrets(*parsed).dump(-1, ' ', false, Json::error_handler_t::replace);
    static GatewayState state({}, ServerProfile::generate());
    ApiRequest request{"POST", routes[data[0] & 7], {}, parsed, "", "https://127.0.0.1:1"};
    const ApiReply reply = handleUserRequest(state, request);
    if (reply.status < 200 || reply.status > 599)
        __builtin_trap();
    return 0;
}
