#include "tools/gateway/signup_api.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"
#include "tools/gateway/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <set>
#include <string_view>

namespace kivo::gateway {
namespace {

constexpr std::size_t kMaxEmailLength = 254;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMinPasswordCodePoints = 12;

// Passwords long enough but guessed first by anyone who tries.
constexpr std::array<std::string_view, 12> kCommonPasswords = {
    "password1234", "123456789012", "1234567890123", "qwerty123456",
    "qwertyuiop12", "iloveyou1234", "password123!",  "abcdefghijkl",
    "111111111111", "000000000000", "kivovpn12345",  "letmein12345"};

// An address of the form local@domain.tld without spaces; `allowAlias` lets "+" into it.
bool isMailAddress(const std::string& text, bool allowAlias) {
    static const std::regex plain(R"([^\s@+]+@[^\s@]+\.[^\s@]+)");
    static const std::regex alias(R"([^\s@]+@[^\s@]+\.[^\s@]+)");
    return text.size() <= kMaxEmailLength && std::regex_match(text, allowAlias ? alias : plain);
}

std::string addressOfBody(const Json& body, bool allowAlias) {
    const Json& value = body.at("email");
    if (!value.is_string())
        throw badRequest();
    const std::string& email = value.get_ref<const std::string&>();
    if (!isMailAddress(email, allowAlias))
        throw badRequest("invalid_email");
    return lowerCase(email);
}

std::size_t codePoints(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

bool isWeakPassword(const std::string& password, const std::string& email) {
    if (codePoints(password) < kMinPasswordCodePoints)
        return true;
    const std::string lowered = lowerCase(password);
    if (std::find(kCommonPasswords.begin(), kCommonPasswords.end(), lowered) !=
        kCommonPasswords.end())
        return true;
    const bool oneCharacter = std::all_of(password.begin(), password.end(),
                                          [&](char c) { return c == password.front(); });
    return oneCharacter || lowered == email || lowered == email.substr(0, email.find('@'));
}

// A password member: a string of at most kMaxPasswordBytes (empty allowed, it is weak).
std::string passwordOfBody(const Json& body, const char* key) {
    return requireString(body, key, kMaxPasswordBytes, true);
}

Json sessionAnswer(const IssuedTokens& tokens) {
    return {{"access_token", tokens.accessToken},
            {"refresh_token", tokens.refreshToken},
            {"token_type", "Bearer"},
            {"expires_in", tokens.accessTtl.count()}};
}

class SignupApi {
public:
    SignupApi(GatewayState& state, const ApiRequest& request)
        : state_(state), request_(request), now_(state.clock.now()) {}

    std::optional<ApiReply> dispatch() {
        using Handler = ApiReply (SignupApi::*)();
        struct Route {
            const char* path;
            Handler handler;
        };
        static const Route routes[] = {
            {"signup/code/request", &SignupApi::requestCode},
            {"signup/code/verify", &SignupApi::verifyCode},
            {"signup", &SignupApi::signup},
            {"password", &SignupApi::changePassword},
            {"password/reset/request", &SignupApi::requestReset},
        };
        for (const auto& route : routes) {
            if (request_.route != route.path)
                continue;
            if (request_.method != "POST")
                throw ApiError(405, "method_not_allowed");
            return (this->*route.handler)();
        }
        return std::nullopt;
    }

private:
    const Json& body() const { return requireObject(request_.body); }

    void requireMailService() const {
        if (state_.mail.down())
            throw ApiError(503, "email_unavailable");
    }

    // Counts a mail to `email`; false when one went out too recently to send another.
    bool admitMail(const char* kind, const std::string& email) {
        switch (state_.signups.admitMail(kind, email, now_)) {
            case SignupBook::Admission::send:
                return true;
            case SignupBook::Admission::tooSoon:
                return false;
            case SignupBook::Admission::rateLimited:
                break;
        }
        throw ApiError(429, "rate_limited");
    }

    ApiReply requestCode() {
        const std::string email = addressOfBody(body(), false);
        if (state_.accounts.byLogin(email))
            throw conflict("email_taken");
        requireMailService();
        if (!admitMail("signup_code", email))
            return {200, {{"queued", false}}};
        const std::string code = state_.signups.issueCode(email, now_);
        state_.mail.deliver({"signup_code", email, code, "", now_});
        return {200, {{"queued", true}}};
    }

    ApiReply verifyCode() {
        const std::string email = addressOfBody(body(), false);
        static const std::regex sixDigits("[0-9]{6}");
        const std::string code = requireString(body(), "code", 16, true);
        if (!std::regex_match(code, sixDigits))
            throw badRequest("invalid_code");
        switch (state_.signups.checkCode(email, code, now_)) {
            case SignupBook::CodeCheck::matched:
                return {200, {{"verification_proof", state_.signups.issueProof(email, now_)}}};
            case SignupBook::CodeCheck::burned:
                throw ApiError(429, "rate_limited");
            case SignupBook::CodeCheck::wrong:
            case SignupBook::CodeCheck::unknown:
                break;
        }
        throw badRequest("invalid_code");
    }

    ApiReply signup() {
        requireString(body(), "username", 0, true);  // always the empty string
        const std::string email = addressOfBody(body(), false);
        const std::string password = passwordOfBody(body(), "password");
        const std::string proof = requireString(body(), "verification_proof", 256);
        const auto proven = state_.signups.proofEmail(proof, now_);
        if (!proven || *proven != email)
            throw badRequest("invalid_verification_proof");
        if (state_.accounts.byLogin(email))
            throw conflict("email_taken");
        if (isWeakPassword(password, email))
            throw badRequest("weak_password");

        // A new account has no access yet: it is bought on the service's web pages.
        NewAccount fresh;
        fresh.email = email;
        fresh.password = password;
        fresh.access = {now_, now_, 3};
        const Account& account = state_.accounts.create(fresh);
        state_.signups.spendProof(proof);
        return {201, sessionAnswer(
                         state_.tokens.open(account.id, "unknown", "", now_, state_.settings))};
    }

    Account& signedInAccount() {
        if (request_.bearer.empty())
            throw unauthorized();
        const LoginSession& session = state_.tokens.authenticate(request_.bearer, now_);
        Account* account = state_.accounts.byId(session.accountId);
        if (!account || account->deletion)
            throw unauthorized();
        return *account;
    }

    ApiReply changePassword() {
        Account& account = signedInAccount();
        const std::string current = passwordOfBody(body(), "current_password");
        const std::string fresh = passwordOfBody(body(), "new_password");
        if (state_.signups.passwordLocked(account.id, now_))
            throw ApiError(429, "auth_principal_locked");
        if (!verifyPassword(account.password, current)) {
            state_.signups.notePasswordFailure(account.id, now_);
            throw unauthorized("invalid_credentials");
        }
        if (isWeakPassword(fresh, account.email) || fresh == current)
            throw badRequest("weak_password");
        account.password = hashPassword(fresh);
        state_.signups.clearPasswordFailures(account.id);
        // Every device signs in again with the new password.
        state_.tokens.revokeAccount(account.id);
        return {200, {{"status", "ok"}}};
    }

    ApiReply requestReset() {
        const std::string email = addressOfBody(body(), true);
        requireMailService();
        // The same answer for every address, so it does not tell which ones have an account.
        if (admitMail("password_reset", email) && state_.accounts.byLogin(email)) {
            state_.mail.deliver({"password_reset", email, "", newToken(), now_});
        }
        return {200, {{"status", "ok"}}};
    }

    GatewayState& state_;
    const ApiRequest& request_;
    const TimePoint now_;
};

}  // namespace

std::optional<ApiReply> handleSignupRequest(GatewayState& state, const ApiRequest& request) {
    try {
        return SignupApi(state, request).dispatch();
    } catch (const ApiError& error) {
        return ApiReply{error.status(), error.body(), error.reason()};
    } catch (const nlohmann::json::exception&) {
        return ApiReply{
            400, {{"error", "invalid_request"}}, "a member the handler read was malformed"};
    }
}

std::optional<ApiReply> handleMailAdminRequest(GatewayState& state, const AdminRequest& request) {
    try {
        if (request.path == "/admin/mail" && request.method == "GET") {
            const auto it = request.query.find("email");
            return ApiReply{
                200, state.mail.toJson(it == request.query.end() ? std::nullopt
                                                                 : std::optional(it->second))};
        }
        if (request.path == "/admin/mail/outage" && request.method == "POST") {
            state.mail.setDown(requireBool(requireObject(request.body), "down"));
            return ApiReply{200, {{"down", state.mail.down()}}};
        }
        if (request.path == "/admin/mail/clear" && request.method == "POST") {
            state.mail.clear();
            return ApiReply{200, state.mail.toJson(std::nullopt)};
        }
        if (request.path == "/admin/mail" || request.path == "/admin/mail/outage" ||
            request.path == "/admin/mail/clear")
            throw ApiError(405, "method_not_allowed");
        return std::nullopt;
    } catch (const ApiError& error) {
        return ApiReply{error.status(), error.body()};
    }
}

const char* mailAdminRoutesHelp() {
    return R"(  GET  /admin/mail?email=                mails the service sent (sign-up codes, password-reset
                                         links), oldest first, and whether sending is down
  POST /admin/mail/outage                {"down"}: every mail fails with 503 "email_unavailable"
  POST /admin/mail/clear                 forget the mails sent so far
)";
}

}  // namespace kivo::gateway
