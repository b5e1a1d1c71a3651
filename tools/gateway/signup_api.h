// Sign-up by e-mailed code, password change and password-reset mail: the five client endpoints
// under "/api/v1/users/" and the admin routes of the mailbox ("/admin/mail...").
#pragma once

#include "tools/gateway/admin_api.h"
#include "tools/gateway/user_api.h"

#include <optional>

namespace kivo::gateway {

// The answer when the route is one of the five; none for every other route.
std::optional<ApiReply> handleSignupRequest(GatewayState& state, const ApiRequest& request);

// The answer when the route is one of the mailbox's admin routes; none for every other route.
std::optional<ApiReply> handleMailAdminRequest(GatewayState& state, const AdminRequest& request);

// Help lines of the mailbox's admin routes.
const char* mailAdminRoutesHelp();

}  // namespace kivo::gateway
