// The service refuses what its contract does not take, the way a strict service would: bodies
// with a member too many, too few or of the wrong type, requests that do not ask for JSON or do
// not declare a UTF-8 JSON body, tokens sent where none is taken, user names the client forgot
// to trim, and logouts with a refresh token the service never issued. Each refusal is in the
// admin port's request log with its reason.
#include "gateway_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kivo::gateway::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The exact Content-Type the client sends. The header test accepts it, but refuses the same media
// type without a charset or with a charset other than UTF-8.
constexpr const char* kJsonType = "application/json; charset=utf-8";
// A fixed, well-formed UUID reused for every id-like member. In the shape tests the values only
// need the right type, and the cases do not need them to name real records.
constexpr const char* kUuid = "0d9c2c55-4f6e-4a5b-9c3d-2e1f0a9b8c7d";

// Sends exactly these header lines (with Host, and Content-Length when there is a body) over a
// fresh TLS connection: nothing is added behind the test's back, not even an Accept header.
Answer sendExactly(GatewayProcess& gateway, const std::string& method, const std::string& path,
                   const Headers& headers, const std::optional<std::string>& body = {}) {
    // `path` is appended after /api/v1/users/, so a caller can put a query string in it.
    // Connection: close asks the gateway to end the connection after this single answer.
    std::string request = method + " /api/v1/users/" + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port()) +
                          "\r\nConnection: close\r\n";
    // Header lines go out in the given order, with no checks. A name listed twice is sent as two
    // separate lines.
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    // Content-Length is sent whenever a body is given, even an empty one: "" gives
    // "Content-Length: 0", which is how the vpn-password/current case sends a bodiless POST. With
    // no body, no length line is written, as the GET cases need.
    if (body)
        request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    // The blank line ends the head. value_or("") appends nothing when there is no body.
    request += "\r\n" + body.value_or("");

    const std::string received = gateway.rawExchange(request);
    // When the reply does not start with an HTTP/1.1 status line or has no complete head, this
    // default-constructed Answer is returned with `delivered` never set.
    Answer answer;
    const auto headEnd = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
        return answer;
    answer.delivered = true;
    // The status is the three characters after the 9-character "HTTP/1.1 " prefix, so "HTTP/1.1
    // 406 Not Acceptable" gives 406.
    answer.status = std::stoi(received.substr(9, 3));
    // Everything after the blank line is taken verbatim as the body. The received Content-Length
    // and any transfer coding are not consulted.
    answer.body = received.substr(headEnd + 4);
    // The parse is made with exceptions turned off, so an answer whose body is not JSON leaves the
    // test running instead of throwing here.
    answer.json = Json::parse(answer.body, nullptr, false);
    return answer;
}

// The reason the log gives for the last request to `path`; empty when it gives none.
std::string lastRefusal(GatewayProcess& gateway, const std::string& path) {
    // The admin log is read right after the request under test, so the newest entry for `path` is
    // that request's. Any other request to the same path in between would shift which entry is
    // last.
    const Answer log = gateway.adminGet("/admin/requests?path=" + path);
    const Json& requests = log.json["requests"];
    // Returns "" in three cases: there is no request array, the array is empty, or the newest
    // entry has no string refusal. The accepted-request test relies on this.
    if (!requests.is_array() || requests.empty() || !requests.back()["refusal"].is_string())
        return {};
    return requests.back()["refusal"].get<std::string>();
}

// gtest constructs a new fixture for every TEST_F, so each test gets its own GatewayProcess
// object.
class GatewayContract : public ::testing::Test {
protected:
    GatewayProcess gateway;
};

// ---- exact member sets and types -----------------------------------------------------------

struct BodyCase {
    const char* path;
    // The value types matter more than the values. For example, signup's empty username and the
    // 43-character code_challenge only have to be strings.
    Json body;  // every member the endpoint takes, each of its type (the values need not pass)
};

// One entry per POST endpoint, each listing that endpoint's full member set. The shape test
// derives extra, missing and mistyped variants from each entry. The token test picks out the
// tokenless subset by path. The two empty-object entries can only be tested with an extra member.
std::vector<BodyCase> bodyCases() {
    return {
        {"login",
         {{"username", kDemoEmail},
          {"password", kDemoPassword},
          {"device_platform", "macos"},
          {"device_label", "KIVO macos"}}},
        {"token/refresh", {{"refresh_token", "r"}}},
        {"logout", {{"refresh_token", "r"}}},
        {"account-deletion/cancel", {{"recovery_token", "r"}, {"confirmation", "탈퇴 취소"}}},
        {"signup/code/request", {{"email", "new@kivo.test"}}},
        {"signup/code/verify", {{"email", "new@kivo.test"}, {"code", "123456"}}},
        {"signup",
         {{"username", ""},
          {"email", "new@kivo.test"},
          {"password", "a long enough password"},
          {"verification_proof", "p"}}},
        {"password", {{"current_password", "a"}, {"new_password", "b"}}},
        {"password/reset/request", {{"email", kDemoEmail}}},
        {"social/challenge",
         {{"provider", "google"},
          {"platform", "macos"},
          {"purpose", "login"},
          {"mode", "browser"},
          {"code_challenge", std::string(43, 'a')}}},
        {"social/complete", {{"state", "s"}, {"code_verifier", "v"}}},
        {"social/unlink", {{"provider", "google"}, {"password", "p"}}},
        {"email/verification", Json::object()},
        {"login-sessions/revoke", {{"session_id", kUuid}}},
        {"account-deletion/challenge", {{"request_id", kUuid}, {"current_password", "p"}}},
        {"account-deletion/request", {{"challenge_token", "t"}, {"confirmation", "탈퇴"}}},
        {"account-deletion/status", {{"status_token", "t"}}},
        {"client-devices/register",
         {{"account_id", kUuid}, {"device_id", kUuid}, {"platform", "macos"}, {"public_key", "k"}}},
        {"client-leases/reserve",
         {{"account_id", kUuid},
          {"device_id", kUuid},
          {"protocol", "wireguard"},
          {"request_key", kUuid}}},
        {"client-leases/renew", {{"account_id", kUuid}, {"lease_id", kUuid}}},
        {"client-leases/revoke", {{"account_id", kUuid}, {"lease_id", kUuid}}},
        {"vpn-password/current", Json::object()},
        {"boards/write",
         {{"action", "post"}, {"title", "t"}, {"body", "b"}, {"idempotency_key", kUuid}}},
    };
}

// Posts without a token, so even endpoints that require one are expected to report the body's
// shape with 400 invalid_request. The log reason must name the member in double quotes and contain
// `what`. For member note, it must contain "\"note\"" and "not taken".
void expectShapeRefused(GatewayProcess& gateway, const std::string& path, const Json& body,
                        const std::string& member, const std::string& what) {
    const Answer answer = gateway.post(path, body);
    EXPECT_EQ(answer.status, 400) << path << " " << body.dump();
    EXPECT_EQ(answer.error(), "invalid_request") << path << " " << body.dump();
    const std::string reason = lastRefusal(gateway, path);
    EXPECT_NE(reason.find("\"" + member + "\""), std::string::npos) << path << ": " << reason;
    EXPECT_NE(reason.find(what), std::string::npos) << path << ": " << reason;
}

// An endpoint with n members costs 1 + 5n requests: one extra, then one missing and four mistyped
// per member. Login, with 4 members, makes 21.
TEST_F(GatewayContract, EveryBodyWithAnExtraMissingOrMistypedMemberIsRefused) {
    for (const BodyCase& endpoint : bodyCases()) {
        Json extra = endpoint.body;
        // "note" is in no case's member set, so it is always an extra member.
        extra["note"] = "x";
        expectShapeRefused(gateway, endpoint.path, extra, "note", "not taken");

        for (const auto& [member, value] : endpoint.body.items()) {
            Json missing = endpoint.body;
            missing.erase(member);
            expectShapeRefused(gateway, endpoint.path, missing, member, "missing");
            // Every member in bodyCases holds a string. So each of these four non-string kinds
            // (number, null, boolean, array) must be reported as "not a string".
            for (const Json& wrong : {Json(7), Json(nullptr), Json(true), Json::array()}) {
                Json mistyped = endpoint.body;
                mistyped[member] = wrong;
                expectShapeRefused(gateway, endpoint.path, mistyped, member, "not a string");
            }
        }
    }
}

// Null is refused for an optional member just as a wrong type is. Each case has one offender:
// client_key null, wireguard_transport 1, or target null. All three must give the same "not a
// string" reason.
TEST_F(GatewayContract, OptionalMembersAreAbsentOrOfTheirTypeNeverNull) {
    const std::vector<std::pair<std::string, Json>> cases = {
        {"client-leases/reserve",
         {{"account_id", kUuid},
          {"device_id", kUuid},
          {"protocol", "shadowsocks"},
          {"request_key", kUuid},
          {"client_key", nullptr}}},
        {"client-leases/reserve",
         {{"account_id", kUuid},
          {"device_id", kUuid},
          {"protocol", "wireguard"},
          {"request_key", kUuid},
          {"wireguard_transport", 1}}},
        {"boards/write",
         {{"action", "post"},
          {"target", nullptr},
          {"title", "t"},
          {"body", "b"},
          {"idempotency_key", kUuid}}},
    };
    for (const auto& [path, body] : cases) {
        const Answer answer = gateway.post(path, body);
        EXPECT_EQ(answer.status, 400) << body.dump();
        EXPECT_EQ(answer.error(), "invalid_request") << body.dump();
        EXPECT_NE(lastRefusal(gateway, path).find("not a string"), std::string::npos);
    }
}

// The reserve body carries the signed-in account's id and access token, so neither shape nor
// authorization can be the cause. The expected error is invalid_transport, not invalid_request.
TEST_F(GatewayContract, MembersTheContractSendsOnlyInOneCaseAreRefusedInTheOther) {
    const Tokens tokens = gateway.login();
    const std::string accountId = gateway.accountIdOf(tokens);
    // Plain WireGuard is the absence of a transport, never the transport named.
    Json reserve = {{"account_id", accountId},
                    {"device_id", kUuid},
                    {"protocol", "wireguard"},
                    {"request_key", kUuid},
                    {"wireguard_transport", "wireguard"}};
    const Answer plain = gateway.post("client-leases/reserve", reserve, tokens.access);
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.error(), "invalid_transport");
    EXPECT_FALSE(lastRefusal(gateway, "client-leases/reserve").empty());

    // A login challenge carries no password; a link challenge must.
    Json challenge = {{"provider", "google"},
                      {"platform", "macos"},
                      {"purpose", "login"},
                      {"mode", "browser"},
                      {"code_challenge", std::string(43, 'a')},
                      {"password", kDemoPassword}};
    // The challenge body is then changed in place, so the link request keeps every other member
    // unchanged.
    EXPECT_EQ(gateway.post("social/challenge", challenge).status, 400);
    EXPECT_NE(lastRefusal(gateway, "social/challenge").find("password"), std::string::npos);
    challenge["purpose"] = "link";
    challenge.erase("password");
    // The link purpose is sent with the access token, so the refusal checked here is about the
    // missing password.
    EXPECT_EQ(gateway.post("social/challenge", challenge, tokens.access).status, 400);
    EXPECT_NE(lastRefusal(gateway, "social/challenge").find("password"), std::string::npos);
}

TEST_F(GatewayContract, APostWithoutABodyAndQueryKeysAnEndpointDoesNotTakeAreRefused) {
    const Tokens tokens = gateway.login();
    const Headers post = {{"Accept", "application/json"},
                          {"Content-Type", kJsonType},
                          {"Authorization", "Bearer " + tokens.access}};
    // With "" as the body, sendExactly writes Content-Length: 0. This endpoint's contract body is
    // an empty object, yet the bare POST must still be refused.
    const Answer empty = sendExactly(gateway, "POST", "vpn-password/current", post, "");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.error(), "invalid_request");
    EXPECT_NE(lastRefusal(gateway, "vpn-password/current").find("without a JSON body"),
              std::string::npos);

    // Each pair gives the full target and the bare path, because lastRefusal looks the log up by
    // path without the query. The two cursor values differ in their first character, so the HTTP
    // library cannot fold them into one key.
    const std::vector<std::pair<std::string, std::string>> queries = {
        {"client-config?verbose=1", "client-config"},
        // (The HTTP library folds a key repeated with the same value into one.)
        {"client-devices?cursor=" + std::string(kUuid) +
             "&cursor=1d9c2c55-4f6e-4a5b-9c3d-2e1f0a9b8c7d",
         "client-devices"},
        {"me?account_id=" + std::string(kUuid), "me"},
    };
    for (const auto& [target, path] : queries) {
        const Answer answer = gateway.get(target, tokens.access);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(answer.error(), "invalid_query") << target;
        EXPECT_NE(lastRefusal(gateway, path).find("query key"), std::string::npos) << target;
    }
    // The same member in the body does not make the query key acceptable. Only the error code is
    // checked here, not the status or the log.
    const Answer posted = gateway.post("logout?refresh_token=x", {{"refresh_token", "x"}});
    EXPECT_EQ(posted.error(), "invalid_query");
}

// ---- headers -------------------------------------------------------------------------------

struct HeaderCase {
    const char* name;
    Headers headers;
    // The status expected for this header set: 200 when accepted, otherwise 406 or 415.
    int status;
    const char* error;  // empty: accepted
};

// The login body is serialized once, so every case sends identical bytes and only the headers
// vary. Case two shows that matching ignores case and allows spaces, a quoted charset, and JSON
// anywhere in an Accept list. A wildcard Accept and q=0 both count as not naming JSON.
TEST_F(GatewayContract, AcceptAndContentTypeMustNameJsonInUtf8) {
    const std::string login = Json{
        {"username", kDemoEmail},
        {"password", kDemoPassword},
        {"device_platform", "macos"},
        {"device_label",
         "KIVO macos"}}.dump();
    const std::vector<HeaderCase> cases = {
        {"as the client sends it",
         {{"Accept", "application/json"}, {"Content-Type", kJsonType}},
         200,
         ""},
        {"in any case, quoted",
         {{"Accept", "text/html, Application/JSON"},
          {"Content-Type", "Application/Json ; Charset=\"UTF-8\""}},
         200,
         ""},
        {"no Accept", {{"Content-Type", kJsonType}}, 406, "not_acceptable"},
        {"Accept anything",
         {{"Accept", "*/*"}, {"Content-Type", kJsonType}},
         406,
         "not_acceptable"},
        {"Accept HTML",
         {{"Accept", "text/html"}, {"Content-Type", kJsonType}},
         406,
         "not_acceptable"},
        {"JSON refused by weight",
         {{"Accept", "application/json;q=0, text/html"}, {"Content-Type", kJsonType}},
         406,
         "not_acceptable"},
        {"no Content-Type", {{"Accept", "application/json"}}, 415, "unsupported_media_type"},
        {"JSON without charset",
         {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
         415,
         "unsupported_media_type"},
        {"JSON in Latin-1",
         {{"Accept", "application/json"}, {"Content-Type", "application/json; charset=latin1"}},
         415,
         "unsupported_media_type"},
        {"a form",
         {{"Accept", "application/json"},
          {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
         415,
         "unsupported_media_type"},
        {"text",
         {{"Accept", "application/json"}, {"Content-Type", "text/plain; charset=utf-8"}},
         415,
         "unsupported_media_type"},
    };
    for (const HeaderCase& c : cases) {
        const Answer answer = sendExactly(gateway, "POST", "login", c.headers, login);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // An empty `error` marks an accepted case. For those, only the status is compared and the
        // log is not read.
        if (*c.error) {
            EXPECT_EQ(answer.error(), c.error) << c.name;
            EXPECT_FALSE(lastRefusal(gateway, "login").empty()) << c.name;
        }
    }
}

TEST_F(GatewayContract, AGetCarriesNeitherBodyNorContentType) {
    const Tokens tokens = gateway.login();
    const Headers plain = {{"Accept", "application/json"},
                           {"Authorization", "Bearer " + tokens.access}};
    // With no body argument, the GET carries neither Content-Length nor Content-Type and must
    // succeed.
    EXPECT_EQ(sendExactly(gateway, "GET", "client-config", plain).status, 200);

    // `typed` copies the accepted headers and adds only Content-Type, so that header alone causes
    // the first refusal.
    Headers typed = plain;
    typed.emplace_back("Content-Type", kJsonType);
    const Answer withType = sendExactly(gateway, "GET", "client-config", typed);
    EXPECT_EQ(withType.status, 400);
    EXPECT_EQ(withType.error(), "invalid_request");
    // Adding "{}" also sends Content-Length: 2. Only this second refusal's log reason is checked,
    // since it is the last request to client-config.
    const Answer withBody = sendExactly(gateway, "GET", "client-config", typed, "{}");
    EXPECT_EQ(withBody.status, 400);
    EXPECT_NE(lastRefusal(gateway, "client-config").find("GET"), std::string::npos);
}

// ---- tokens --------------------------------------------------------------------------------

TEST_F(GatewayContract, EndpointsThatTakeNoTokenRefuseOne) {
    const Tokens tokens = gateway.login();
    // Three Authorization values: a real access token, a made-up bearer, and a Basic credential.
    // All must be refused alike, so what is refused is the header being present, not its validity.
    for (const std::string& authorization :
         {"Bearer " + tokens.access, std::string("Bearer forged"), std::string("Basic ZGVtbzp4")}) {
        for (const BodyCase& endpoint : bodyCases()) {
            const std::string path = endpoint.path;
            // rfind(prefix, 0) == 0 is a starts-with test covering all three signup paths. That
            // makes ten tokenless paths, or 30 requests across the three headers.
            const bool tokenless =
                path == "login" || path == "token/refresh" || path == "logout" ||
                path == "account-deletion/cancel" || path.rfind("signup", 0) == 0 ||
                path == "password/reset/request" || path == "account-deletion/request" ||
                path == "account-deletion/status";
            if (!tokenless)
                continue;
            const Headers headers = {{"Accept", "application/json"},
                                     {"Content-Type", kJsonType},
                                     {"Authorization", authorization}};
            // The full contract body is sent, so the Authorization header is the only thing wrong
            // with each request.
            const Answer answer = sendExactly(gateway, "POST", path, headers, endpoint.body.dump());
            EXPECT_EQ(answer.status, 400) << path << " " << authorization;
            EXPECT_EQ(answer.error(), "unexpected_authorization") << path;
            EXPECT_NE(lastRefusal(gateway, path).find("takes no token"), std::string::npos);
        }
    }
    // social/providers is a tokenless GET, so it is checked separately from the POST list.
    const Answer providers = gateway.get("social/providers?platform=macos", tokens.access);
    EXPECT_EQ(providers.error(), "unexpected_authorization");
    // Without a token the same GET succeeds, showing the earlier refusal came from the token
    // alone.
    EXPECT_EQ(gateway.get("social/providers?platform=macos").status, 200);
    // Still signed in: a refused request changes nothing.
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 200);
}

TEST_F(GatewayContract, SocialSignInTakesATokenOnlyWhenLinking) {
    const Tokens tokens = gateway.login();
    const Json login = {{"provider", "google"},
                        {"platform", "macos"},
                        {"purpose", "login"},
                        {"mode", "browser"},
                        {"code_challenge", std::string(43, 'a')}};
    // A login-purpose challenge sent with a token must be refused with its own reason, distinct
    // from the shape refusals in the member test.
    const Answer refused = gateway.post("social/challenge", login, tokens.access);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "unexpected_authorization");
    EXPECT_NE(lastRefusal(gateway, "social/challenge").find("links nothing"), std::string::npos);

    // The same challenge without a token must start, and its answer's state feeds the completion
    // attempts.
    const Answer started = gateway.post("social/challenge", login);
    ASSERT_EQ(started.status, 200) << started.body;
    const Json complete = {{"state", started.json["state"]}, {"code_verifier", "v"}};
    const Answer withToken = gateway.post("social/complete", complete, tokens.access);
    EXPECT_EQ(withToken.error(), "unexpected_authorization");
    // Without the token the same attempt goes on to the verifier check.
    EXPECT_EQ(gateway.post("social/complete", complete).error(), "invalid_code_verifier");
}

// ---- user name and logout ------------------------------------------------------------------

TEST_F(GatewayContract, TheUserNameIsTakenAsSentNotTrimmed) {
    // Each name is the demo login or a short name with leading or trailing whitespace. The body's
    // shape is valid, so the expected result is 401 invalid_credentials rather than a 400.
    for (const std::string name :
         {" demo@kivo.test", "demo@kivo.test ", "\tdemo", "demo\n", "  demo@kivo.test  "}) {
        const Answer answer = gateway.post("login", {{"username", name},
                                                     {"password", kDemoPassword},
                                                     {"device_platform", "macos"},
                                                     {"device_label", "KIVO macos"}});
        EXPECT_EQ(answer.status, 401) << "'" << name << "'";
        EXPECT_EQ(answer.error(), "invalid_credentials") << "'" << name << "'";
    }
}

TEST_F(GatewayContract, LogoutTakesOnlyARefreshTokenTheServiceIssued) {
    const Tokens tokens = gateway.login();
    // The access token was really issued but is not a refresh token. The log must still say it was
    // "never issued", just as for the made-up string.
    for (const std::string& stranger : {std::string("made-up"), tokens.access}) {
        const Answer answer = gateway.post("logout", {{"refresh_token", stranger}});
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.error(), "invalid_refresh_token");
        EXPECT_NE(lastRefusal(gateway, "logout").find("never issued"), std::string::npos);
    }
    // Those attempts ended nothing.
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 200);

    // Its own token logs out, and again after a lost answer; so does a rotated one.
    EXPECT_EQ(gateway.post("logout", {{"refresh_token", tokens.refresh}}).status, 200);
    // Repeating a logout with the same refresh token must also give 200.
    EXPECT_EQ(gateway.post("logout", {{"refresh_token", tokens.refresh}}).status, 200);
    // A second session is rotated before logout, so other.refresh is the pre-rotation token by the
    // time it is used.
    const Tokens other = gateway.login();
    const Answer rotated = gateway.post("token/refresh", {{"refresh_token", other.refresh}});
    ASSERT_EQ(rotated.status, 200);
    EXPECT_EQ(gateway.post("logout", {{"refresh_token", other.refresh}}).status, 200);
    // Logging out with the old refresh token must also end the access token the rotation produced.
    EXPECT_EQ(gateway.get("client-config", rotated.json["access_token"]).status, 401);
}

TEST_F(GatewayContract, AcceptedRequestsCarryNoRefusalInTheLog) {
    const Tokens tokens = gateway.login();
    EXPECT_EQ(gateway.get("client-config", tokens.access).status, 200);
    // The newest client-config entry is the accepted GET just made, so it must carry no refusal.
    EXPECT_EQ(lastRefusal(gateway, "client-config"), "");
    // lastRefusal also returns "" when the log has no entry for login at all, so this holds
    // however gateway.login() signs in.
    EXPECT_EQ(lastRefusal(gateway, "login"), "");
}

}  // namespace
}  // namespace kivo::gateway::test
