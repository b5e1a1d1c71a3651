// Helpers for the social login tests: an in-memory attempt store with switchable failures, a
// browser opener that records what it was asked to open, a clock the test moves, and a local
// gateway stand-in whose challenge answers are built correctly from the request and can be
// bent case by case.
#pragma once

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/gateway_api.h"
#include "client/social_auth.h"
#include "embedding/channel_errors.h"
#include "gateway_api_fixture.h"
#include "https_server_fixture.h"
#include "kivo_settings.h"
#include "support/run_task.h"

namespace kivo::test {

// Stands in for the secure storage behind the social reader and writer; like the real storage
// it answers later on the event loop.
class AttemptStore {
public:
    std::optional<QString> stored;
    bool failReads = false;
    bool failWrites = false;
    int reads = 0;
    // Every write in the order it reached the storage (none for a delete).
    std::vector<std::optional<QString>> writes;

    SocialAuth::AttemptReader reader() {
        return [this] { return read(this); };
    }
    SocialAuth::AttemptWriter writer() {
        return [this](std::optional<QString> text) { return write(this, std::move(text)); };
    }

    nlohmann::ordered_json storedJson() const {
        return stored ? nlohmann::ordered_json::parse(stored->toStdString())
                      : nlohmann::ordered_json();
    }

private:
    static QCoro::Task<std::optional<QString>> read(AttemptStore* store) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        ++store->reads;
        if (store->failReads)
            throw PlatformException(QStringLiteral("secure_storage_locked"));
        co_return store->stored;
    }
    static QCoro::Task<void> write(AttemptStore* store, std::optional<QString> text) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (store->failWrites)
            throw PlatformException(QStringLiteral("secure_storage_locked"));
        store->writes.push_back(text);
        store->stored = std::move(text);
    }
};

// The browser: records every URL; refuses when told to, as a desktop without a browser does.
class BrowserRecorder {
public:
    std::vector<QUrl> opened;
    bool unavailable = false;

    SocialAuth::UrlOpenerFunction opener() {
        return [this](QUrl url) { return open(this, std::move(url)); };
    }

private:
    static QCoro::Task<void> open(BrowserRecorder* browser, QUrl url) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (browser->unavailable)
            throw PlatformException(QStringLiteral("browser_unavailable"));
        browser->opened.push_back(std::move(url));
    }
};

// A stopwatch and a UTC clock that move only when the test says so.
struct ManualClock {
    std::chrono::milliseconds elapsed{100000};
    QDateTime utc = QDateTime(QDate(2030, 5, 1), QTime(9, 0), Qt::UTC);

    void advance(std::chrono::milliseconds step) {
        elapsed += step;
        utc = utc.addMSecs(step.count());
    }
    SocialAuth::Clock clock() {
        return {[this] { return elapsed; }, [this] { return utc; }};
    }
};

inline const char kAccountId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const char kState[] = "app_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
inline const char kNonce[] = "nOnCe_0123456789-abcdefghijklmnopqrstuvwxyz";

// The parts of an authorization address, so a case can bend one of them.
struct AuthorizationUrl {
    std::string scheme = "https";
    std::string userInfo;
    std::string host;
    std::string port;  // empty: the default
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> fragment;

    std::string text() const {
        std::string url = scheme + "://" + (userInfo.empty() ? "" : userInfo + "@") + host +
                          (port.empty() ? "" : ":" + port) + path;
        char separator = '?';
        for (const auto& [key, value] : query) {
            url += separator + key + "=" + value;
            separator = '&';
        }
        if (fragment)
            url += "#" + *fragment;
        return url;
    }
    void set(const std::string& key, const std::string& value) {
        for (auto& item : query) {
            if (item.first == key)
                item.second = value;
        }
    }
    void remove(const std::string& key) {
        std::erase_if(query, [&](const auto& item) { return item.first == key; });
    }
};

inline std::string percentEncoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// The address a correct service hands out for this provider and attempt.
inline AuthorizationUrl goodAuthorizationUrl(SocialProvider provider, const QUrl& origin,
                                             const std::string& codeChallenge,
                                             const std::string& clientId = "client-1") {
    AuthorizationUrl url;
    const std::string name = socialProviderName(provider).toStdString();
    url.host = socialAuthorizationHost(provider).toStdString();
    const std::string redirect =
        percentEncoded(origin.toString().toStdString() + "/auth/social/" + name + "/callback");
    switch (provider) {
        case SocialProvider::google:
            url.path = "/o/oauth2/v2/auth";
            url.query = {{"response_type", "code"},
                         {"client_id", clientId},
                         {"redirect_uri", redirect},
                         {"scope", "openid%20email"},
                         {"state", kState},
                         {"nonce", kNonce},
                         {"code_challenge", codeChallenge},
                         {"code_challenge_method", "S256"}};
            break;
        case SocialProvider::apple:
            url.path = "/auth/authorize";
            url.query = {{"response_type", "code"},  {"client_id", clientId},
                         {"redirect_uri", redirect}, {"response_mode", "form_post"},
                         {"state", kState},          {"nonce", kNonce}};
            break;
        case SocialProvider::wechat:
            url.path = "/connect/qrconnect";
            url.query = {{"appid", clientId},
                         {"redirect_uri", redirect},
                         {"response_type", "code"},
                         {"scope", "snsapi_login"},
                         {"state", kState}};
            url.fragment = "wechat_redirect";
            break;
        case SocialProvider::alipay:
            url.path = "/oauth2/publicAppAuthorize.htm";
            url.query = {{"app_id", clientId},
                         {"scope", "auth_user"},
                         {"redirect_uri", redirect},
                         {"state", kState}};
            break;
    }
    return url;
}

inline std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

// A local service for the social endpoints. The challenge answer is built from the request's
// provider and code challenge; `bend` may change the address or the answer before it goes out.
class SocialServer {
public:
    using Bend = std::function<void(AuthorizationUrl&, nlohmann::ordered_json& answer)>;

    HttpsServer server;

    SocialServer() { answerChallenges(); }

    void answerChallenges(Bend bend = {}, int expiresIn = 300) {
        const QUrl origin = server.origin();
        server.route(
            "POST", prefixed("social/challenge"),
            [origin, bend, expiresIn](const httplib::Request& req, httplib::Response& res) {
                const auto body = nlohmann::ordered_json::parse(req.body);
                const auto provider = socialProviderFromName(
                    QString::fromStdString(body.at("provider").get<std::string>()));
                AuthorizationUrl url = goodAuthorizationUrl(
                    *provider, origin, body.at("code_challenge").get<std::string>());
                nlohmann::ordered_json answer;
                answer["state"] = kState;
                answer["nonce"] = kNonce;
                answer["client_id"] = "client-1";
                answer["expires_in"] = expiresIn;
                if (bend)
                    bend(url, answer);
                if (!answer.contains("authorization_url")) {
                    answer["authorization_url"] = url.text();
                }
                res.status = 200;
                res.set_content(answer.dump(), "application/json");
            });
    }

    void answerComplete(int status, const std::string& body) {
        server.reply("POST", prefixed("social/complete"), status, body);
    }

    // The challenge request bodies received so far.
    std::vector<nlohmann::ordered_json> challengeBodies() const {
        std::vector<nlohmann::ordered_json> bodies;
        for (const auto& request : server.requests()) {
            if (request.path == prefixed("social/challenge")) {
                bodies.push_back(nlohmann::ordered_json::parse(request.body));
            }
        }
        return bodies;
    }
};

inline std::string tokensJson(const std::string& access = "social-access",
                              const std::string& refresh = "social-refresh") {
    return sessionJson(access, refresh);
}

}  // namespace kivo::test
