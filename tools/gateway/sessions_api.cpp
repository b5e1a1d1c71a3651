// Login sessions and e-mail verification of the signed-in account, and the admin routes that
// read the verification mails and play the user opening one.
#include "tools/gateway/account_routes.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"
#include "tools/gateway/secrets.h"

namespace kivo::gateway {
namespace {

std::int64_t epochSeconds(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

Json sessionJson(const LoginSession& session, const std::string& currentId) {
    return {{"session_id", session.id},
            {"label", session.label},
            {"platform", session.platform},
            {"current", session.id == currentId},
            {"created_at", epochSeconds(session.createdAt)},
            {"last_used_at", epochSeconds(session.lastUsedAt)},
            {"expires_at", epochSeconds(session.refreshExpiresAt)}};
}

Json listSessions(GatewayState& state, const LoginSession& current) {
    Json sessions = Json::array();
    for (const LoginSession* session : state.tokens.listOf(current.accountId))
        sessions.push_back(sessionJson(*session, current.id));
    return {{"max_sessions", state.settings.maxLoginSessions}, {"sessions", sessions}};
}

Json revokeSession(GatewayState& state, const ApiRequest& request, const LoginSession& current) {
    const std::string sessionId = requireString(requireObject(request.body), "session_id", 64);
    if (!isUuid4(sessionId))
        throw badRequest("invalid_session_id");
    const bool own = sessionId == current.id;
    const std::string accountId = current.accountId;  // `current` goes with its session
    if (!state.tokens.revokeSession(accountId, sessionId))
        throw notFound("session_not_found");
    return {{"revoked", true}, {"current", own}};
}

Json meJson(const Account& account) {
    return {{"account_id", account.id},
            {"email", account.email.empty() ? Json(nullptr) : Json(account.email)},
            {"email_verified", account.emailVerified && !account.email.empty()}};
}

Json sendVerification(GatewayState& state, const ApiRequest& request, Account& account,
                      TimePoint now) {
    requireObject(request.body);
    if (account.email.empty())
        throw badRequest("email_required");
    if (account.emailVerified)
        return {{"status", "ok"}, {"already_verified", true}};
    state.verificationMails.send(account.id, account.email, now);
    return {{"status", "ok"}, {"already_verified", false}};
}

Account& namedAccount(GatewayState& state, const AdminRequest& request) {
    std::optional<std::string> id, email;
    if (request.method == "GET") {
        const auto byId = request.query.find("account_id");
        const auto byEmail = request.query.find("email");
        if (byId != request.query.end())
            id = byId->second;
        if (byEmail != request.query.end())
            email = byEmail->second;
    } else {
        id = optionalString(requireObject(request.body), "account_id", 64);
        email = optionalString(requireObject(request.body), "email", 254);
    }
    Account* account =
        id ? state.accounts.byId(*id) : (email ? state.accounts.byLogin(*email) : nullptr);
    if (!account)
        throw notFound("account_not_found");
    return *account;
}

}  // namespace

const LoginSession& authenticateBearer(GatewayState& state, const ApiRequest& request,
                                       TimePoint now) {
    if (request.bearer.empty())
        throw unauthorized();
    const LoginSession& session = state.tokens.authenticate(request.bearer, now);
    const Account* account = state.accounts.byId(session.accountId);
    if (!account || account->deletion)
        throw unauthorized();
    return session;
}

std::optional<Json> handleSessionsRoute(GatewayState& state, const ApiRequest& request,
                                        TimePoint now) {
    const auto is = [&](const char* method, const char* route) {
        if (request.route != route)
            return false;
        if (request.method != method)
            throw ApiError(405, "method_not_allowed");
        return true;
    };
    if (is("GET", "login-sessions"))
        return listSessions(state, authenticateBearer(state, request, now));
    if (is("POST", "login-sessions/revoke"))
        return revokeSession(state, request, authenticateBearer(state, request, now));
    if (is("GET", "me")) {
        const LoginSession& session = authenticateBearer(state, request, now);
        return meJson(*state.accounts.byId(session.accountId));
    }
    if (is("POST", "email/verification")) {
        const LoginSession& session = authenticateBearer(state, request, now);
        return sendVerification(state, request, *state.accounts.byId(session.accountId), now);
    }
    return std::nullopt;
}

std::optional<Json> handleAccountAdminRoute(GatewayState& state, const AdminRequest& request) {
    if (request.path == "/admin/mails/verification" && request.method == "GET") {
        Account& account = namedAccount(state, request);
        Json mails = Json::array();
        for (const VerificationMail* mail : state.verificationMails.to(account.email)) {
            mails.push_back({{"account_id", mail->accountId},
                             {"email", mail->email},
                             {"sent_at", formatTime(mail->sentAt)}});
        }
        return Json{{"mails", mails}};
    }
    if (request.path == "/admin/accounts/email-verified" && request.method == "POST") {
        Account& account = namedAccount(state, request);
        account.emailVerified = requireBool(requireObject(request.body), "verified");
        return meJson(account);
    }
    if (request.path == "/admin/accounts/email" && request.method == "POST") {
        // An empty address plays an account that signed up without one (a social login).
        Account& account = namedAccount(state, request);
        const std::string email =
            requireString(requireObject(request.body), "new_email", 254, true);
        if (!email.empty() &&
            (email.find('@') == std::string::npos || (state.accounts.byLogin(email) != nullptr &&
                                                      state.accounts.byLogin(email) != &account))) {
            throw badRequest("invalid_email");
        }
        account.email = lowerCase(email);
        account.emailVerified = false;
        return meJson(account);
    }
    return std::nullopt;
}

}  // namespace kivo::gateway
