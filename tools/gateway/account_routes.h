// The account endpoints kept apart from the core client API: login sessions and e-mail
// verification (sessions_api.cpp), account deletion (deletion_api.cpp), and their admin
// counterparts. Each handler answers none for a route that is not its own and throws ApiError
// for every refusal.
#pragma once

#include "tools/gateway/admin_api.h"
#include "tools/gateway/gateway_state.h"
#include "tools/gateway/user_api.h"

#include <optional>

namespace kivo::gateway {

// The signed-in session behind the request's bearer token, marked as used; 401 "unauthorized"
// when there is none or its account cannot be used (deleted or awaiting deletion).
const LoginSession& authenticateBearer(GatewayState& state, const ApiRequest& request,
                                       TimePoint now);

std::optional<Json> handleSessionsRoute(GatewayState& state, const ApiRequest& request,
                                        TimePoint now);
std::optional<Json> handleDeletionRoute(GatewayState& state, const ApiRequest& request,
                                        TimePoint now);
std::optional<Json> handleAccountAdminRoute(GatewayState& state, const AdminRequest& request);

// Removes for good every account whose 30 days to cancel its deletion have passed, with its
// sessions, devices, leases and mails.
void purgeDeletedAccounts(GatewayState& state, TimePoint now);

}  // namespace kivo::gateway
