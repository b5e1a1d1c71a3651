#include "tools/gateway/social_book.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/secrets.h"
#include "tools/gateway/service_settings.h"

#include <utility>

namespace kivo::gateway {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

Query authorizationQuery(const SocialProvider& provider, const SocialAttempt& attempt,
                         const std::string& redirectUri) {
    const std::pair<std::string, std::string> clientId{provider.clientIdParameter,
                                                       provider.clientId};
    if (provider.name == "google") {
        return {{"response_type", "code"},
                clientId,
                {"redirect_uri", redirectUri},
                {"scope", "openid email"},
                {"state", attempt.state},
                {"nonce", attempt.nonce},
                {"code_challenge", attempt.codeChallenge},
                {"code_challenge_method", "S256"}};
    }
    if (provider.name == "apple") {
        return {{"response_type", "code"},      clientId,           {"redirect_uri", redirectUri},
                {"response_mode", "form_post"}, {"scope", "email"}, {"state", attempt.state},
                {"nonce", attempt.nonce}};
    }
    if (provider.name == "wechat") {
        return {clientId,
                {"redirect_uri", redirectUri},
                {"response_type", "code"},
                {"scope", "snsapi_login"},
                {"state", attempt.state}};
    }
    return {
        clientId, {"scope", "auth_user"}, {"redirect_uri", redirectUri}, {"state", attempt.state}};
}

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

SocialBook::SocialBook(const SocialHosts& hosts) {
    providers_ = {
        {"google", hosts.google, "/o/oauth2/v2/auth", "client_id",
         "kivo-gateway-demo.apps.googleusercontent.com", true},
        {"apple", hosts.apple, "/auth/authorize", "client_id", "kr.kivo.vpn.signin", true},
        {"wechat", hosts.wechat, "/connect/qrconnect", "appid", "wxkivogatewaydemo", true},
        {"alipay", hosts.alipay, "/oauth2/publicAppAuthorize.htm", "app_id", "2021000000000000",
         true},
    };
}

SocialProvider* SocialBook::provider(const std::string& name) {
    for (auto& provider : providers_) {
        if (provider.name == name)
            return &provider;
    }
    return nullptr;
}

SocialAttempt& SocialBook::start(const SocialProvider& provider, bool linking,
                                 const std::string& accountId, const std::string& codeChallenge,
                                 const std::string& platform, const std::string& origin,
                                 TimePoint now, std::chrono::seconds ttl) {
    prune(now);
    if (attempts_.size() >= kMaxSocialAttempts)
        throw ApiError(503, "capacity_exceeded");
    SocialAttempt attempt;
    attempt.state = "app_" + newToken();
    attempt.provider = provider.name;
    attempt.linking = linking;
    attempt.accountId = accountId;
    attempt.codeChallenge = codeChallenge;
    attempt.nonce = newToken();
    attempt.platform = platform;
    attempt.expiresAt = now + ttl;

    const std::string redirectUri = origin + "/auth/social/" + provider.name + "/callback";
    std::string url = "https://" + provider.host + provider.path;
    char separator = '?';
    for (const auto& [key, value] : authorizationQuery(provider, attempt, redirectUri)) {
        url += separator + percentEncode(key) + "=" + percentEncode(value);
        separator = '&';
    }
    if (provider.name == "wechat")
        url += "#wechat_redirect";
    attempt.authorizationUrl = url;
    return attempts_[attempt.state] = std::move(attempt);
}

SocialAttempt* SocialBook::byState(const std::string& state) {
    const auto it = attempts_.find(state);
    return it == attempts_.end() ? nullptr : &it->second;
}

void SocialBook::finish(const std::string& state) {
    attempts_.erase(state);
}

std::vector<const SocialAttempt*> SocialBook::attempts() const {
    std::vector<const SocialAttempt*> out;
    for (const auto& [state, attempt] : attempts_)
        out.push_back(&attempt);
    return out;
}

void SocialBook::prune(TimePoint now) {
    // Expired attempts stay a while so a late poll learns "expired" rather than "unknown".
    std::erase_if(attempts_, [now](const auto& entry) {
        return entry.second.expiresAt + std::chrono::minutes(10) <= now;
    });
}

}  // namespace kivo::gateway
