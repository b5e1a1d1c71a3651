// Every call reaches the gateway once, even when the connection closes after the request was
// sent and before its answer arrived: the gateway dropped it unprocessed ("drop") or processed it
// and the answer was lost ("lost_answer"). The caller gets the network error and, where a screen
// shows it, the user reads the sentence for it. The gateway's own request log is the witness.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connection_controller.h"
#include "client/social_auth.h"
#include "client/social_auth_fixture.h"
#include "connection_harness_fixture.h"
#include "kivo_settings.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using gateway::test::Json;
using test::ConnectionHarness;
using test::runTask;

const QString kNetworkSentence =
    QStringLiteral("서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요.");
const QString kLogoutSentence = QStringLiteral(
    "기기의 로그인 정보는 삭제했지만 서버 로그아웃을 확인하지 못했습니다. 앱을 닫기 전에 인터넷 "
    "연결을 확인한 뒤 정리를 다시 시도해 주세요.");

QStringList authorizationHosts() {
    return {
        QStringLiteral("--google-auth-host"),          QString::fromUtf8(settings::kGoogleAuthHost),
        QStringLiteral("--apple-auth-host"),           QString::fromUtf8(settings::kAppleAuthHost),
        QStringLiteral("--wechat-auth-host"),          QString::fromUtf8(settings::kWeChatAuthHost),
        QStringLiteral("--alipay-auth-host"),          QString::fromUtf8(settings::kAlipayAuthHost),
        QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("0")};
}

// The product's objects against one gateway, plus the social login the screens own.
struct Scene {
    ConnectionHarness h{authorizationHosts()};
    test::AttemptStore attempts;
    test::BrowserRecorder browser;
    std::unique_ptr<SocialAuth> social =
        std::make_unique<SocialAuth>(h.api.get(), browser.opener(), QStringLiteral("macos"),
                                     attempts.reader(), attempts.writer());

    ~Scene() { social->dispose(); }

    QString deviceId() const {
        if (h.controller->wgSession())
            return h.controller->wgSession()->deviceId;
        return h.controller->clientKeySession()->deviceId;
    }
    void connectWireGuard() {
        h.signIn();
        h.controller->setSelectedProtocol(VpnProtocol::wireguard);
        runTask(h.controller->_connect());
        ASSERT_FALSE(h.controller->errorText()) << h.controller->errorText()->toStdString();
        ASSERT_TRUE(h.controller->wgSession());
    }
};

// What reached the caller: the error code and, where a screen shows it, the text the user reads.
struct Outcome {
    QString code;
    std::optional<QString> category;
    std::optional<QString> shown;
};

// A screen's operation: the text is the first line of the error text, the code that of its
// diagnostic line.
Outcome shownByConnectionScreen(Scene& s) {
    const auto& text = s.h.controller->errorText();
    if (!text)
        return {};
    return {s.h.errorCode(), std::nullopt, text->section(QLatin1Char('\n'), 0, 0)};
}

template <typename T>
Outcome apiError(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const ApiException& error) {
        return {error.code(), error.category(), std::nullopt};
    }
    return {};
}

struct Call {
    const char* name;
    const char* path;  // the request the call sends, as the gateway logs it
    std::function<void(Scene&)> prepare;
    std::function<Outcome(Scene&)> call;
    Outcome expected;
};

const std::vector<Call>& calls() {
    static const std::vector<Call> table = {
        {"login",
         "login",
         [](Scene&) {},
         [](Scene& s) {
             runTask(s.h.controller->_perform(
                 [&s] {
                     return s.h.api->login(QString::fromLatin1(gateway::test::kDemoEmail),
                                           QString::fromLatin1(gateway::test::kDemoPassword));
                 },
                 QStringLiteral("로그인하는 중입니다")));
             return shownByConnectionScreen(s);
         },
         {"network_unavailable", std::nullopt, kNetworkSentence}},
        {"logout",
         "logout",
         [](Scene& s) { s.h.signIn(); },
         [](Scene& s) {
             runTask(s.h.controller->_logout());
             return shownByConnectionScreen(s);
         },
         {"logout_server_cleanup_failed", std::nullopt, kLogoutSentence}},
        {"device registration",
         "client-devices/register",
         [](Scene& s) {
             s.h.signIn();
             s.h.controller->setSelectedProtocol(VpnProtocol::wireguard);
         },
         [](Scene& s) {
             runTask(s.h.controller->_connect());
             return shownByConnectionScreen(s);
         },
         {"network_unavailable", std::nullopt, kNetworkSentence}},
        {"lease reservation",
         "client-leases/reserve",
         [](Scene& s) {
             s.h.signIn();
             runTask(s.h.devices->registerDevice(s.h.accountId()));
             s.h.controller->setSelectedProtocol(VpnProtocol::hysteria2);
         },
         [](Scene& s) {
             runTask(s.h.controller->_connect());
             return shownByConnectionScreen(s);
         },
         {"network_unavailable", std::nullopt, kNetworkSentence}},
        {"lease renewal",
         "client-leases/renew",
         [](Scene& s) { s.connectWireGuard(); },
         [](Scene& s) {
             return apiError(
                 s.h.leases->renew(s.h.accountId(), s.deviceId(), VpnProtocol::wireguard));
         },
         {"network_unavailable", QStringLiteral("lease_renewal"), std::nullopt}},
        {"lease revocation",
         "client-leases/revoke",
         [](Scene& s) { s.connectWireGuard(); },
         [](Scene& s) {
             return apiError(
                 s.h.leases->revoke(s.h.accountId(), s.deviceId(), VpnProtocol::wireguard));
         },
         {"network_unavailable", QStringLiteral("lease_release"), std::nullopt}},
        {"social completion",
         "social/complete",
         [](Scene& s) {
             runTask(s.social->start(SocialProvider::google));
             ASSERT_TRUE(s.social->attempt());
             const auto settled = s.h.gateway.adminPost(
                 "/admin/social/complete", {{"state", s.social->attempt()->state.toStdString()},
                                            {"email", gateway::test::kDemoEmail}});
             ASSERT_EQ(settled.status, 200) << settled.body;
         },
         [](Scene& s) {
             Outcome outcome = apiError(s.social->poll());
             outcome.shown = socialAuthMessageForCode(outcome.code);
             return outcome;
         },
         {"network_unavailable", QStringLiteral("social_authentication"), kNetworkSentence}},
    };
    return table;
}

std::string textOf(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The log entries of one path, one line each, for failure messages and the record.
std::string excerpt(const Json& requests) {
    std::string text;
    for (const Json& r : requests) {
        text += "  #" + r.value("sequence", Json(0)).dump() + " " + textOf(r, "time") + " " +
                textOf(r, "method") + " " + textOf(r, "path") +
                " status=" + r.value("status", Json(-1)).dump() + " fault=" + textOf(r, "fault") +
                "\n";
    }
    return text;
}

TEST(SingleSend, EveryCallIsSentOnceWhenItsConnectionClosesBeforeTheAnswer) {
    for (const char* fault : {"drop", "lost_answer"}) {
        for (const Call& c : calls()) {
            SCOPED_TRACE(std::string(c.name) + " / " + fault);
            Scene scene;
            c.prepare(scene);
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_EQ(scene.h.gateway.adminPost("/admin/requests/clear", Json::object()).status,
                      200);
            // Still armed for any resend, so a second copy would be cut off and logged too.
            const auto armed = scene.h.gateway.adminPost(
                "/admin/faults",
                {{"path", c.path}, {"method", "POST"}, {"kind", fault}, {"times", 10}});
            ASSERT_EQ(armed.status, 200) << armed.body;

            const Outcome outcome = c.call(scene);

            const auto log =
                scene.h.gateway.adminGet(std::string("/admin/requests?path=") + c.path);
            ASSERT_EQ(log.status, 200) << log.body;
            const Json& requests = log.json.at("requests");
            // Kept in the test report (--gtest_output=xml) as the record of what was sent.
            ::testing::Test::RecordProperty(std::string(c.path) + " " + fault, excerpt(requests));
            EXPECT_EQ(requests.size(), 1u) << "gateway log of " << c.path << ":\n"
                                           << excerpt(requests);
            if (!requests.empty()) {
                EXPECT_EQ(textOf(requests[0], "fault"), fault);
                EXPECT_EQ(requests[0].value("status", Json(-1)), 0);
            }
            EXPECT_EQ(outcome.code, c.expected.code);
            if (c.expected.category) {
                EXPECT_EQ(outcome.category, c.expected.category);
            }
            EXPECT_EQ(outcome.shown, c.expected.shown);
        }
    }
}

}  // namespace
}  // namespace kivo
