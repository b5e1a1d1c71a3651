// The board endpoints of the client API: list pages and posts of the FAQ, notice and question
// boards (with or without a bearer token) and "boards/write" for questions and answers.
#pragma once

#include "tools/gateway/gateway_state.h"
#include "tools/gateway/user_api.h"

#include <string>

namespace kivo::gateway {

// Routes under "boards/".
bool isBoardRoute(const std::string& route);

// Never throws for anything a client can send: every failure is an error answer.
ApiReply handleBoardRequest(GatewayState& state, const ApiRequest& request);

}  // namespace kivo::gateway
