// The admin API (plain JSON over HTTP on its own loopback port) through which tests and the
// demo script the service: accounts and their access, offered protocols, lease timing, leases,
// devices, social completions, faults and the request log.
#pragma once

#include "tools/gateway/gateway_state.h"
#include "tools/gateway/user_api.h"

#include <map>
#include <optional>
#include <string>

namespace kivo::gateway {

struct AdminRequest {
    std::string method;
    std::string path;  // full path, "/admin/..."
    std::multimap<std::string, std::string> query;
    std::optional<Json> body;
};

ApiReply handleAdminRequest(GatewayState& state, const AdminRequest& request);

// Creates an account from the admin form ({"email", "password", ...}); the demo account is
// seeded through the same path. Answers the account's admin view.
Json createAccount(GatewayState& state, const Json& spec);

// One line per admin route, for --help and the README.
const char* adminRoutesHelp();

}  // namespace kivo::gateway
