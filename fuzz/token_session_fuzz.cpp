// libFuzzer target for the readers of the service's token answers and of the session read back
// from storage (both are {"access_token", "refresh_token"}).
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/token_session_fuzz/, replayed by the tests.
#include <cstddef>
#include <cstdint>

#include "client/errors.h"
#include "client/gateway_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (json.is_discarded())
        return 0;
    try {
        const kivo::TokenSession session = kivo::TokenSession::fromJson(json);
        if (session.accessToken.isEmpty() || session.refreshToken.isEmpty())
            __builtin_trap();
        // What is stored is read back the same.
        const kivo::TokenSession again = kivo::TokenSession::fromJson(session.toJson());
        if (again.accessToken != session.accessToken || again.refreshToken != session.refreshToken)
            __builtin_trap();
    } catch (const kivo::FormatException&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
