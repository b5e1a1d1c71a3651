// Account deletion: the identity check of the signed-in user, the request that blocks the
// account for the 30 days in which logging in again can cancel it, the state query, and the
// removal of accounts whose 30 days have passed. (The cancellation itself answers on
// "account-deletion/cancel" with the login's recovery token.)
#include "tools/gateway/account_routes.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"
#include "tools/gateway/secrets.h"

namespace kivo::gateway {
namespace {

constexpr const char* kConfirmation = "탈퇴";
// Passwords are at most 1024 code points, so at most 4096 UTF-8 bytes.
constexpr std::size_t kPasswordBytes = 4096;
constexpr std::size_t kTokenBytes = 2048;

ApiError invalidProof() {
    return unauthorized("invalid_deletion_proof");
}

const char* stateOf(GatewayState& state, const DeletionRequest& request) {
    if (!request.cancelBefore)
        return "not_requested";
    const Account* account = state.accounts.byId(request.accountId);
    if (!account)
        return "completed";
    if (account->deletion && account->deletion->cancelBefore == *request.cancelBefore)
        return "pending";
    return "cancelled";
}

Json statusJson(GatewayState& state, const DeletionRequest& request) {
    const std::string current = stateOf(state, request);
    Json out = {{"request_id", request.requestId}, {"state", current}};
    out["cancel_before"] =
        request.cancelBefore ? Json(formatTime(*request.cancelBefore)) : Json(nullptr);
    out["can_restore"] = current == "pending";
    return out;
}

Json challenge(GatewayState& state, const ApiRequest& request, TimePoint now) {
    const LoginSession& session = authenticateBearer(state, request, now);
    const Json& body = requireObject(request.body);
    const std::string requestId = requireString(body, "request_id", 64);
    const std::string password = requireString(body, "current_password", kPasswordBytes, true);
    if (!isUuid4(requestId))
        throw badRequest("invalid_request_id");
    Account& account = *state.accounts.byId(session.accountId);
    if (!verifyPassword(account.password, password))
        throw unauthorized("invalid_credentials");
    const DeletionProof proof = state.deletions.issue(requestId, account.id, now);
    return {{"request_id", requestId},
            {"expires_in", kDeletionChallengeTtl.count()},
            {"account_id", account.id},
            {"challenge_token", proof.challengeToken},
            {"status_token", proof.statusToken}};
}

Json submit(GatewayState& state, const ApiRequest& request, TimePoint now) {
    const Json& body = requireObject(request.body);
    const std::string token = requireString(body, "challenge_token", kTokenBytes);
    if (requireString(body, "confirmation", 64) != kConfirmation)
        throw badRequest("confirmation_required");
    DeletionRequest* deletion = state.deletions.byChallenge(token, now);
    if (!deletion)
        throw invalidProof();
    if (deletion->cancelBefore)  // the same proof again: the request stands as it was
        return statusJson(state, *deletion);
    Account* account = state.accounts.byId(deletion->accountId);
    if (!account || account->deletion)
        throw invalidProof();
    account->deletion = PendingDeletion{now + kDeletionGracePeriod, true, false, true};
    deletion->cancelBefore = account->deletion->cancelBefore;
    // Blocked at once: every login ends and no tunnel keeps running on a lease.
    state.tokens.revokeAccount(account->id);
    const std::string accountId = account->id;
    state.leases.revokeWhere([&](const Lease& lease) { return lease.accountId == accountId; }, now,
                             state.settings.leaseRevokeDelay);
    return statusJson(state, *deletion);
}

Json status(GatewayState& state, const ApiRequest& request, TimePoint now) {
    const std::string token =
        requireString(requireObject(request.body), "status_token", kTokenBytes);
    const DeletionRequest* deletion = state.deletions.byStatus(token, now);
    if (!deletion)
        throw invalidProof();
    return statusJson(state, *deletion);
}

}  // namespace

std::optional<Json> handleDeletionRoute(GatewayState& state, const ApiRequest& request,
                                        TimePoint now) {
    using Handler = Json (*)(GatewayState&, const ApiRequest&, TimePoint);
    struct Route {
        const char* path;
        Handler handler;
    };
    static const Route routes[] = {
        {"account-deletion/challenge", &challenge},
        {"account-deletion/request", &submit},
        {"account-deletion/status", &status},
    };
    for (const auto& route : routes) {
        if (request.route != route.path)
            continue;
        if (request.method != "POST")
            throw ApiError(405, "method_not_allowed");
        return route.handler(state, request, now);
    }
    return std::nullopt;
}

void purgeDeletedAccounts(GatewayState& state, TimePoint now) {
    for (const std::string& id : state.accounts.deletionsDue(now)) {
        state.tokens.revokeAccount(id);
        state.leases.revokeWhere([&](const Lease& lease) { return lease.accountId == id; }, now,
                                 state.settings.leaseRevokeDelay);
        for (const Device* device : state.devices.ofAccount(id)) {
            if (Device* owned = state.devices.byId(device->id))
                owned->revoked = true;
        }
        state.verificationMails.forget(id);
        state.accounts.erase(id);
    }
}

}  // namespace kivo::gateway
