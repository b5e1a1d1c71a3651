// Social sign-in: the four identity providers with their published authorization hosts, and
// the browser attempts in progress. The provider's answer never reaches this stand-in; the admin
// port plays the provider's callback and settles an attempt.
#pragma once

#include "tools/gateway/service_clock.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::gateway {

struct SocialProvider {
    std::string name;               // "google", "apple", "wechat", "alipay"
    std::string host;               // published authorization host
    std::string path;               // authorization path on that host
    std::string clientIdParameter;  // query key that carries the client id
    std::string clientId;
    bool browserEnabled = true;
};

struct SocialHosts {
    std::string google = "accounts.google.com";
    std::string apple = "appleid.apple.com";
    std::string wechat = "open.weixin.qq.com";
    std::string alipay = "openauth.alipay.com";
};

// Ordered from waiting to settled.
enum class SocialOutcome {
    pending,   // the user has not finished at the provider yet
    approved,  // the provider vouched for `subject`
    denied,    // the user cancelled at the provider
};

struct SocialAttempt {
    std::string state;
    std::string provider;
    bool linking = false;
    std::string accountId;  // the account being linked; empty for a login
    std::string codeChallenge;
    std::string nonce;
    std::string platform;
    TimePoint expiresAt;
    SocialOutcome outcome = SocialOutcome::pending;
    std::string subject;
    std::string authorizationUrl;
};

class SocialBook {
public:
    explicit SocialBook(const SocialHosts& hosts);

    const std::vector<SocialProvider>& providers() const { return providers_; }
    SocialProvider* provider(const std::string& name);

    // Starts an attempt; 503 "capacity_exceeded" when too many are open. `origin` is the
    // https origin the client addressed, which its callback address is built on.
    SocialAttempt& start(const SocialProvider& provider, bool linking, const std::string& accountId,
                         const std::string& codeChallenge, const std::string& platform,
                         const std::string& origin, TimePoint now, std::chrono::seconds ttl);
    SocialAttempt* byState(const std::string& state);
    void finish(const std::string& state);
    std::vector<const SocialAttempt*> attempts() const;

private:
    void prune(TimePoint now);

    std::vector<SocialProvider> providers_;
    std::map<std::string, SocialAttempt> attempts_;  // state -> attempt
};

// Percent-encodes everything but the unreserved characters.
std::string percentEncode(const std::string& text);

}  // namespace kivo::gateway
