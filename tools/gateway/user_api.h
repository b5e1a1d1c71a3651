// The client API under "/api/v1/users/": one request in, one JSON object out. Transport
// concerns (TLS, faults, the request log) stay in the server; this is the contract itself.
#pragma once

#include "tools/gateway/gateway_state.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace kivo::gateway {

using Json = nlohmann::ordered_json;

inline constexpr const char* kApiPrefix = "/api/v1/users/";

struct ApiRequest {
    std::string method;  // "GET" or "POST"
    std::string route;   // path after the prefix, without query
    std::multimap<std::string, std::string> query;
    std::optional<Json> body;  // none when the request had no body
    std::string bearer;        // token of the Authorization header, or empty
    std::string origin;        // the https origin the client addressed
};

struct ApiReply {
    ApiReply() = default;
    ApiReply(int status, Json body, std::string refusal = {})
        : status(status), body(std::move(body)), refusal(std::move(refusal)) {}

    int status = 200;
    Json body;
    std::string refusal;  // why the request was refused, for the request log; empty otherwise
};

// Never throws for anything a client can send: every failure is an error answer.
ApiReply handleUserRequest(GatewayState& state, const ApiRequest& request);

}  // namespace kivo::gateway
