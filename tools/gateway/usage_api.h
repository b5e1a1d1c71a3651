// The usage endpoint ("usage?chart=1&unit=...[&at=...]"): one window of equal UTC slots with the
// account's traffic, and the admin routes under "/admin/usage" that script that traffic.
#pragma once

#include "tools/gateway/admin_api.h"
#include "tools/gateway/gateway_state.h"
#include "tools/gateway/user_api.h"

#include <string>

namespace kivo::gateway {

// The answer for the signed-in account; ApiError for a request that breaks a rule:
// 400 "invalid_request" (unknown, repeated or missing keys, "chart" other than "1", a body),
// 400 "invalid_unit", 400 "invalid_at" (not a zoned time, or not the start of a slot),
// 400 "invalid_period" (an anchor before 2000, after 9990 or after the current slot).
Json usageAnswer(GatewayState& state, const std::string& accountId, const ApiRequest& request,
                 TimePoint now);

bool isUsageAdminPath(const std::string& path);
ApiReply handleUsageAdmin(GatewayState& state, const AdminRequest& request);
const char* usageAdminRoutesHelp();

}  // namespace kivo::gateway
