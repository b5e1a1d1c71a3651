#include "tools/gateway/request_contract.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

namespace kivo::gateway {
namespace {

// Who may send the bearer token. `whenLinking`: the social sign-in endpoints take it only while
// linking a provider to a signed-in account, which their handlers know from the body or the
// attempt.
enum class Token { none, required, optional, whenLinking };

constexpr MemberType kText = MemberType::string;

struct Endpoint {
    const char* method;
    // Literal segments, or "{...}" for a segment the handler checks (a board, a post).
    const char* route;
    Token token;
    std::vector<const char*> queryKeys;
    std::vector<MemberRule> members;  // the body's members (POST only)
};

MemberRule optionalMember(const char* name, MemberType type) {
    return {name, type, false};
}

const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> table = {
        // Signing in and out.
        {"POST",
         "login",
         Token::none,
         {},
         {{"username", kText},
          {"password", kText},
          {"device_platform", kText},
          {"device_label", kText}}},
        {"POST", "token/refresh", Token::none, {}, {{"refresh_token", kText}}},
        {"POST", "logout", Token::none, {}, {{"refresh_token", kText}}},
        {"POST",
         "account-deletion/cancel",
         Token::none,
         {},
         {{"recovery_token", kText}, {"confirmation", kText}}},
        // Sign-up and passwords.
        {"POST", "signup/code/request", Token::none, {}, {{"email", kText}}},
        {"POST", "signup/code/verify", Token::none, {}, {{"email", kText}, {"code", kText}}},
        {"POST",
         "signup",
         Token::none,
         {},
         {{"username", kText},
          {"email", kText},
          {"password", kText},
          {"verification_proof", kText}}},
        {"POST",
         "password",
         Token::required,
         {},
         {{"current_password", kText}, {"new_password", kText}}},
        {"POST", "password/reset/request", Token::none, {}, {{"email", kText}}},
        // Social sign-in and linked accounts.
        {"GET", "social/providers", Token::none, {"platform"}, {}},
        {"POST",
         "social/challenge",
         Token::whenLinking,
         {},
         {{"provider", kText},
          {"platform", kText},
          {"purpose", kText},
          {"mode", kText},
          {"code_challenge", kText},
          optionalMember("password", kText)}},
        {"POST",
         "social/complete",
         Token::whenLinking,
         {},
         {{"state", kText}, {"code_verifier", kText}}},
        {"GET", "social/links", Token::required, {}, {}},
        {"POST", "social/unlink", Token::required, {}, {{"provider", kText}, {"password", kText}}},
        // Login sessions and e-mail verification.
        {"GET", "me", Token::required, {}, {}},
        {"POST", "email/verification", Token::required, {}, {}},
        {"GET", "login-sessions", Token::required, {}, {}},
        {"POST", "login-sessions/revoke", Token::required, {}, {{"session_id", kText}}},
        // Account deletion.
        {"POST",
         "account-deletion/challenge",
         Token::required,
         {},
         {{"request_id", kText}, {"current_password", kText}}},
        {"POST",
         "account-deletion/request",
         Token::none,
         {},
         {{"challenge_token", kText}, {"confirmation", kText}}},
        {"POST", "account-deletion/status", Token::none, {}, {{"status_token", kText}}},
        // Configuration, devices, leases, the IKEv2 password and usage.
        {"GET", "client-config", Token::required, {}, {}},
        {"GET", "client-devices", Token::required, {"cursor"}, {}},
        {"POST",
         "client-devices/register",
         Token::required,
         {},
         {{"account_id", kText}, {"device_id", kText}, {"platform", kText}, {"public_key", kText}}},
        {"POST",
         "client-leases/reserve",
         Token::required,
         {},
         {{"account_id", kText},
          {"device_id", kText},
          {"protocol", kText},
          {"request_key", kText},
          optionalMember("client_key", kText),
          optionalMember("wireguard_transport", kText)}},
        {"GET", "client-leases", Token::required, {"lease_id"}, {}},
        {"POST",
         "client-leases/renew",
         Token::required,
         {},
         {{"account_id", kText}, {"lease_id", kText}}},
        {"POST",
         "client-leases/revoke",
         Token::required,
         {},
         {{"account_id", kText}, {"lease_id", kText}}},
        {"POST", "vpn-password/current", Token::required, {}, {}},
        {"GET", "usage", Token::required, {"chart", "unit", "at"}, {}},
        // Boards: read with a token or without one, written only with one.
        {"GET", "boards/{board}", Token::optional, {"page", "q"}, {}},
        {"GET", "boards/{board}/{post}", Token::optional, {"page"}, {}},
        {"POST",
         "boards/write",
         Token::required,
         {},
         {{"action", kText},
          optionalMember("target", kText),
          {"title", kText},
          {"body", kText},
          {"idempotency_key", kText}}},
    };
    return table;
}

std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos)
            return segments;
        start = slash + 1;
    }
}

bool routeMatches(std::string_view pattern, std::string_view route) {
    if (pattern.find('{') == std::string_view::npos)
        return pattern == route;
    const auto wanted = segmentsOf(pattern);
    const auto given = segmentsOf(route);
    if (wanted.size() != given.size())
        return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const bool placeholder = wanted[i].starts_with('{');
        if (placeholder ? given[i].empty() : wanted[i] != given[i])
            return false;
    }
    return true;
}

// The endpoint of a method and route; none for routes the table does not know and for a known
// route under another method (the handlers answer both).
const Endpoint* endpointOf(const ApiRequest& request) {
    const auto& table = endpoints();
    const auto it = std::find_if(table.begin(), table.end(), [&](const Endpoint& endpoint) {
        return endpoint.method == request.method && routeMatches(endpoint.route, request.route);
    });
    return it == table.end() ? nullptr : &*it;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmedView(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(trimmedView(text.substr(start, end - start)));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// A parameter "name=value" of a media type, the value unquoted; none when malformed.
std::optional<std::pair<std::string, std::string>> parameterOf(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    std::string_view value = trimmedView(text.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::pair{lowerCase(trimmedView(text.substr(0, equals))), std::string(value)};
}

// The Accept header lists "application/json" (any case) with a weight above zero.
bool acceptsJson(const std::string& accept) {
    for (const std::string_view range : split(accept, ',')) {
        const auto parts = split(range, ';');
        if (lowerCase(parts.front()) != "application/json")
            continue;
        bool refused = false;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const auto parameter = parameterOf(parts[i]);
            if (parameter && parameter->first == "q" &&
                parameter->second.find_first_not_of("0.") == std::string::npos) {
                refused = true;
            }
        }
        if (!refused)
            return true;
    }
    return false;
}

// Exactly "application/json" with the one parameter "charset=utf-8" (names and the charset in
// any case, the value quoted or not).
bool isUtf8Json(const std::string& contentType) {
    const auto parts = split(contentType, ';');
    if (lowerCase(parts.front()) != "application/json" || parts.size() != 2)
        return false;
    const auto parameter = parameterOf(parts[1]);
    return parameter && parameter->first == "charset" && lowerCase(parameter->second) == "utf-8";
}

ApiReply refusal(const ApiError& error) {
    return {error.status(), error.body(), error.reason()};
}

}  // namespace

std::optional<ApiReply> refuseRequestHeaders(const ApiRequest& request,
                                             const RequestHeaders& headers) {
    const Endpoint* endpoint = endpointOf(request);
    if (!endpoint)
        return std::nullopt;
    if (!headers.accept || !acceptsJson(*headers.accept)) {
        return refusal(ApiError(406, "not_acceptable")
                           .because("the Accept header does not name application/json"));
    }
    if (endpoint->token == Token::none && headers.authorization) {
        return refusal(ApiError(400, "unexpected_authorization")
                           .because("an Authorization header on a request that takes no token"));
    }
    const bool post = request.method == "POST";
    if (post && (!headers.contentType || !isUtf8Json(*headers.contentType))) {
        return refusal(ApiError(415, "unsupported_media_type")
                           .because("the Content-Type is not application/json; charset=utf-8"));
    }
    if (!post && (headers.contentType || request.body)) {
        return refusal(badRequest().because("a GET request carries a body or a Content-Type"));
    }
    return std::nullopt;
}

void enforceRequestShape(const ApiRequest& request) {
    const Endpoint* endpoint = endpointOf(request);
    if (!endpoint)
        return;
    std::set<std::string> seen;
    for (const auto& entry : request.query) {
        // A named reference, not a structured binding: clang 14 cannot capture those.
        const std::string& key = entry.first;
        const bool known = std::any_of(endpoint->queryKeys.begin(), endpoint->queryKeys.end(),
                                       [&](const char* name) { return key == name; });
        if (!known)
            throw badRequest("invalid_query")
                .because("query key \"" + key.substr(0, 64) + "\" is not taken here");
        if (!seen.insert(key).second)
            throw badRequest("invalid_query").because("query key \"" + key + "\" is repeated");
    }
    if (request.method != "POST")
        return;
    if (!request.body)
        throw badRequest().because("a POST request without a JSON body");
    requireMemberSet(*request.body, endpoint->members);
}

}  // namespace kivo::gateway
