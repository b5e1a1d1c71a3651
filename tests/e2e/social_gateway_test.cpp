// Social login of the real client objects against a kivo-gateway process, whose admin port
// plays the provider's callback: signing in, linking and unlinking, an attempt that survives a
// restart of the client, and the answers that keep or end an attempt.
#include <gtest/gtest.h>
#include <QUrl>
#include <memory>
#include <string>

#include "client/gateway_api.h"
#include "client/social_auth.h"
#include "client/social_auth_fixture.h"
#include "gateway/gateway_fixture.h"
#include "kivo_settings.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using gateway::test::GatewayProcess;
using gateway::test::Json;
using test::expectApiError;
using test::runTask;

const char kLinkerEmail[] = "linker@kivo.test";
const char kLinkerPassword[] = "linker-password";

// The gateway hands out addresses on the hosts this build checks for.
QStringList authorizationHosts() {
    return {QStringLiteral("--google-auth-host"), QString::fromUtf8(settings::kGoogleAuthHost),
            QStringLiteral("--apple-auth-host"),  QString::fromUtf8(settings::kAppleAuthHost),
            QStringLiteral("--wechat-auth-host"), QString::fromUtf8(settings::kWeChatAuthHost),
            QStringLiteral("--alipay-auth-host"), QString::fromUtf8(settings::kAlipayAuthHost)};
}

class SocialGatewayTest : public ::testing::Test {
protected:
    SocialGatewayTest() : gateway(authorizationHosts()) { startClient(); }

    // The client objects as the product makes them; called again for a restart, over the same
    // storage.
    void startClient(std::chrono::milliseconds responseTimeout = std::chrono::seconds(10)) {
        auth.reset();
        GatewayApi::Options options;
        options.extraCaFile = QString::fromStdString(gateway.caFile());
        options.responseTimeout = responseTimeout;
        api = std::make_unique<GatewayApi>(
            QUrl(QStringLiteral("https://127.0.0.1:%1").arg(gateway.port())), sessions.reader(),
            sessions.writer(), options);
        auth = std::make_unique<SocialAuth>(api.get(), browser.opener(), QStringLiteral("macos"),
                                            attempts.reader(), attempts.writer());
    }

    // Plays the provider's callback for the current attempt.
    void settle(Json members) {
        ASSERT_TRUE(auth->attempt());
        members["state"] = auth->attempt()->state.toStdString();
        const auto answer = gateway.adminPost("/admin/social/complete", members);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    void fault(Json spec) {
        spec["path"] = "social/complete";
        const auto answer = gateway.adminPost("/admin/faults", spec);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    GatewayProcess gateway;
    test::SessionStore sessions;
    test::AttemptStore attempts;
    test::BrowserRecorder browser;
    std::unique_ptr<GatewayApi> api;
    std::unique_ptr<SocialAuth> auth;
};

TEST_F(SocialGatewayTest, ALoginCompletedAtTheProviderEndsSignedIn) {
    const SocialProviderMap providers = runTask(auth->available());
    for (SocialProvider provider : kSocialProviders) {
        EXPECT_TRUE(providers.count(provider) && providers.at(provider))
            << socialProviderName(provider).toStdString();
    }

    runTask(auth->start(SocialProvider::google));
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened.front().host(), QString::fromUtf8(settings::kGoogleAuthHost));
    EXPECT_FALSE(runTask(auth->poll()));  // the user is still at the provider
    EXPECT_TRUE(auth->attempt());

    settle({{"email", gateway::test::kDemoEmail}});
    EXPECT_TRUE(runTask(auth->poll()));
    ASSERT_TRUE(api->session());
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(attempts.stored);
    EXPECT_TRUE(sessions.stored);
    // The new session serves token requests.
    const Json me =
        runTask(api->authorized(QStringLiteral("GET"), QStringLiteral("client-config")));
    EXPECT_TRUE(me.is_object());
}

TEST_F(SocialGatewayTest, EveryProvidersAddressPassesTheClientsCheck) {
    for (SocialProvider provider : kSocialProviders) {
        SCOPED_TRACE(socialProviderName(provider).toStdString());
        runTask(auth->start(provider));
        EXPECT_EQ(browser.opened.back().host(), socialAuthorizationHost(provider));
        runTask(auth->cancel());
    }
    EXPECT_EQ(browser.opened.size(), 4u);
}

TEST_F(SocialGatewayTest, LinkAndUnlinkWhileSignedIn) {
    gateway.createAccount({{"email", kLinkerEmail}, {"password", kLinkerPassword}});
    const QString accountId =
        QString::fromStdString(gateway.accountIdOf(gateway.login(kLinkerEmail, kLinkerPassword)));
    runTask(api->login(QString::fromLatin1(kLinkerEmail), QString::fromLatin1(kLinkerPassword)));
    ASSERT_TRUE(api->session());

    const SocialProviderMap before = runTask(auth->links());
    EXPECT_FALSE(before.at(SocialProvider::apple));

    EXPECT_EQ(
        expectApiError(auth->start(SocialProvider::apple, accountId, "wrong password")).code(),
        QStringLiteral("invalid_credentials"));
    EXPECT_FALSE(auth->attempt());

    const quint64 generation = api->generation();
    runTask(auth->start(SocialProvider::apple, accountId, QString::fromLatin1(kLinkerPassword)));
    EXPECT_FALSE(runTask(auth->poll(accountId)));
    settle({{"subject", "apple-subject-of-linker"}});
    EXPECT_TRUE(runTask(auth->poll(accountId)));
    EXPECT_EQ(api->generation(), generation);  // linking keeps the session
    EXPECT_TRUE(runTask(auth->links()).at(SocialProvider::apple));

    EXPECT_EQ(expectApiError(auth->unlink(SocialProvider::apple, QStringLiteral("wrong"))).code(),
              QStringLiteral("invalid_credentials"));
    runTask(auth->unlink(SocialProvider::apple, QString::fromLatin1(kLinkerPassword)));
    EXPECT_FALSE(runTask(auth->links()).at(SocialProvider::apple));
}

TEST_F(SocialGatewayTest, AStoredAttemptSurvivesARestartOfTheClient) {
    runTask(auth->start(SocialProvider::wechat));
    const QString state = auth->attempt()->state;
    ASSERT_TRUE(attempts.stored);

    startClient();
    EXPECT_FALSE(auth->attempt());
    runTask(auth->restore());
    ASSERT_TRUE(auth->attempt());
    EXPECT_EQ(auth->attempt()->state, state);
    EXPECT_EQ(auth->attempt()->provider, SocialProvider::wechat);

    EXPECT_FALSE(runTask(auth->poll()));
    settle({{"email", gateway::test::kDemoEmail}});
    EXPECT_TRUE(runTask(auth->poll()));
    EXPECT_TRUE(api->session());
    EXPECT_FALSE(attempts.stored);
}

TEST_F(SocialGatewayTest, RateLimitsAndTimeoutsKeepTheAttemptAndServiceExpiryEndsIt) {
    startClient(std::chrono::milliseconds(500));
    runTask(auth->start(SocialProvider::alipay));

    fault({{"kind", "status"},
           {"status", 429},
           {"body", R"({"error":"rate_limited"})"},
           {"times", 1}});
    EXPECT_EQ(expectApiError(auth->poll()).code(), QStringLiteral("rate_limited"));
    EXPECT_TRUE(auth->attempt());

    fault({{"kind", "delay"}, {"delay_ms", 1500}, {"times", 1}});
    EXPECT_EQ(expectApiError(auth->poll()).code(), QStringLiteral("network_timeout"));
    EXPECT_TRUE(auth->attempt());
    EXPECT_TRUE(attempts.stored);

    EXPECT_FALSE(runTask(auth->poll()));  // pending, and still there

    // The service's clock passes the attempt's end while ours has not.
    gateway.adminPost("/admin/clock", {{"advance_ms", 301'000}});
    EXPECT_EQ(expectApiError(auth->poll()).code(), QStringLiteral("social_challenge_expired"));
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(attempts.stored);
}

TEST_F(SocialGatewayTest, AnIdentityThatIsNotLinkedEndsTheAttempt) {
    runTask(auth->start(SocialProvider::apple));
    settle({{"subject", "somebody-unknown"}});
    const ApiException error = expectApiError(auth->poll());
    EXPECT_EQ(error.code(), QStringLiteral("social_account_not_linked"));
    EXPECT_EQ(socialAuthMessageForCode(error.code()),
              QStringLiteral(
                  "기존 KIVO 계정으로 로그인한 뒤 연결한 로그인 계정에서 먼저 연결해 주세요."));
    EXPECT_FALSE(auth->attempt());
    EXPECT_FALSE(api->session());
}

}  // namespace
}  // namespace kivo
