// What the client API accepts of a request before any handler sees it, as one table: for each
// endpoint its method, whether it takes a bearer token, the query keys it knows and the exact
// members of its JSON body. A request outside the table's rules is refused with an error answer
// whose reason names the rule, for the request log.
#pragma once

#include "tools/gateway/user_api.h"

#include <optional>
#include <string>

namespace kivo::gateway {

// The headers the contract checks, as sent (absent: none).
struct RequestHeaders {
    std::optional<std::string> authorization;
    std::optional<std::string> accept;
    std::optional<std::string> contentType;
};

// The headers of a request to a known endpoint: the Accept header must name JSON, a POST must
// declare a UTF-8 JSON body and a GET must carry no body, and an endpoint that takes no token
// must get no Authorization header. None when they hold (and for unknown routes, which the
// handlers answer).
std::optional<ApiReply> refuseRequestHeaders(const ApiRequest& request,
                                             const RequestHeaders& headers);

// The query keys and body members of a request to a known endpoint: throws ApiError (with its
// reason) when a key is unknown or repeated, a member is missing, extra or of the wrong type,
// or a POST has no body. Unknown routes pass (the handlers answer them).
void enforceRequestShape(const ApiRequest& request);

}  // namespace kivo::gateway
