// Two devices signed in to one account, each a whole client with its own storage, against one
// kivo-gateway process: the login-sessions page lists both with this device marked; revoking
// the other signs that device out at its next request; revoking this device's own session
// stops its tunnel and signs it out. Also the e-mail page before and after the address is
// verified on the admin port.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QPushButton>

#include "client/account_email_verification.h"
#include "client/auth_sessions_screen.h"
#include "client_instance_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using gateway::test::GatewayProcess;
using gateway::test::kDemoEmail;
using gateway::test::kDemoPassword;
using test::ClientInstance;
using test::waitUntil;

QString screenshotPath(const QString& name) {
    QDir().mkpath(QStringLiteral(KIVO_SOURCE_DIR "/build/screens"));
    return QStringLiteral(KIVO_SOURCE_DIR "/build/screens/") + name;
}

// The confirmation dialog the page opened, once it is on show.
RevokeSessionDialog* openDialog(QWidget* root) {
    RevokeSessionDialog* found = nullptr;
    waitUntil([&] {
        for (auto* dialog : root->findChildren<RevokeSessionDialog*>()) {
            if (dialog->isVisible())
                found = dialog;
        }
        return found != nullptr;
    });
    return found;
}

int requestsTo(GatewayProcess& gateway, const std::string& path) {
    return static_cast<int>(
        gateway.adminGet("/admin/requests?path=" + path).json["requests"].size());
}

class LoginSessionsGateway : public ::testing::Test {
protected:
    GatewayProcess gateway;
};

TEST_F(LoginSessionsGateway, TwoDevicesRevokeEachOther) {
    ClientInstance laptop(gateway, QStringLiteral("macos"));
    ClientInstance desktop(gateway, QStringLiteral("windows"));
    ASSERT_TRUE(laptop.signIn(kDemoEmail, kDemoPassword));
    ASSERT_TRUE(desktop.signIn(kDemoEmail, kDemoPassword));

    // The laptop's tunnel runs.
    ASSERT_TRUE(laptop.ui().click(QStringLiteral("연결")));
    ASSERT_TRUE(laptop.ui().waitForText(QStringLiteral("연결됨")));

    ASSERT_TRUE(laptop.choose(QStringLiteral("로그인 기기")));
    ASSERT_TRUE(laptop.ui().waitForText(QStringLiteral("로그인 기기 2개 · 최대 10개")));
    EXPECT_TRUE(laptop.ui().waitForText(QStringLiteral("KIVO macos · 현재 로그인")));
    EXPECT_TRUE(laptop.ui().waitForText(QStringLiteral("KIVO windows")));
    EXPECT_FALSE(laptop.ui().showsText(QStringLiteral("KIVO windows · 현재 로그인")));
    EXPECT_TRUE(laptop.ui().waitForText(QStringLiteral("최근 로그인 확인: ")));
    EXPECT_TRUE(laptop.ui().screenshot(screenshotPath("login_sessions.png")));

    // Revoke the desktop's session.
    ASSERT_TRUE(laptop.ui().click(QStringLiteral("로그인 해제")));
    RevokeSessionDialog* dialog = openDialog(&laptop.stack);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(laptop.ui().showsText(QStringLiteral("이 로그인을 해제할까요?")));
    EXPECT_TRUE(dialog->grab().save(screenshotPath("login_sessions_revoke_dialog.png")));
    dialog->revokeButton()->click();
    ASSERT_TRUE(laptop.ui().waitForText(QStringLiteral("로그인 기기 1개 · 최대 10개")));
    EXPECT_FALSE(laptop.ui().showsText(QStringLiteral("KIVO windows")));

    // The desktop's next request fails and signs it out.
    ASSERT_TRUE(desktop.choose(QStringLiteral("로그인 기기")));
    ASSERT_TRUE(
        desktop.ui().waitForText(QStringLiteral("로그인이 만료되었습니다. 다시 로그인해 주세요.")));
    EXPECT_FALSE(desktop.api->session());
    EXPECT_FALSE(desktop.storage->contains(QStringLiteral("session")));
    ASSERT_TRUE(desktop.ui().click(QStringLiteral("뒤로")));
    EXPECT_TRUE(desktop.ui().waitForText(QStringLiteral("키본 계정으로 로그인")));

    // Revoking its own session stops the laptop's tunnel before it signs out.
    bool signedInAtDisconnect = false;
    int logoutsAtDisconnect = -1;
    laptop.host.onCall = [&](const MethodCall& call) {
        if (call.method == QLatin1String("disconnect")) {
            signedInAtDisconnect = laptop.api->session() != nullptr;
            logoutsAtDisconnect = requestsTo(gateway, "logout");
        }
    };
    ASSERT_TRUE(laptop.ui().click(QStringLiteral("이 기기 로그아웃")));
    dialog = openDialog(&laptop.stack);
    ASSERT_NE(dialog, nullptr);
    dialog->revokeButton()->click();
    ASSERT_TRUE(laptop.ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
    EXPECT_EQ(laptop.host.count(QStringLiteral("disconnect")), 1);
    EXPECT_TRUE(signedInAtDisconnect);
    EXPECT_EQ(logoutsAtDisconnect, 0);
    EXPECT_EQ(requestsTo(gateway, "logout"), 1);
    EXPECT_EQ(laptop.host.state, QStringLiteral("disconnected"));
    EXPECT_FALSE(laptop.api->session());
    EXPECT_EQ(laptop.navigator.depth(), 1);  // the page closed itself
    laptop.host.onCall = nullptr;
}

TEST_F(LoginSessionsGateway, EmailPageBeforeAndAfterTheAddressIsVerified) {
    ClientInstance device(gateway, QStringLiteral("macos"));
    ASSERT_TRUE(device.signIn(kDemoEmail, kDemoPassword));
    ASSERT_TRUE(device.choose(QStringLiteral("이메일 인증")));
    ASSERT_TRUE(device.ui().waitForText(
        QStringLiteral("메일의 인증 링크를 연 뒤 아래에서 인증 상태를 확인해 주세요.")));
    EXPECT_TRUE(device.ui().showsText(QString::fromLatin1(kDemoEmail)));
    EXPECT_TRUE(device.ui().screenshot(screenshotPath("email_verification_unverified.png")));

    ASSERT_TRUE(device.ui().click(QStringLiteral("인증 메일 요청")));
    ASSERT_TRUE(device.ui().waitForText(
        QStringLiteral("인증 메일 발송을 요청했습니다. 받은편지함과 스팸함을 확인해 주세요.")));
    EXPECT_EQ(gateway.adminGet(std::string("/admin/mails/verification?email=") + kDemoEmail)
                  .json["mails"]
                  .size(),
              1u);

    // The service refuses further mails for a while: the page says so.
    ASSERT_TRUE(device.ui().waitForEnabledButton(QStringLiteral("인증 메일 다시 요청")));
    ASSERT_TRUE(device.ui().click(QStringLiteral("인증 메일 다시 요청")));
    ASSERT_TRUE(device.ui().waitForEnabledButton(QStringLiteral("인증 메일 다시 요청")));
    ASSERT_TRUE(device.ui().click(QStringLiteral("인증 메일 다시 요청")));
    ASSERT_TRUE(device.ui().waitForEnabledButton(QStringLiteral("인증 메일 다시 요청")));
    ASSERT_TRUE(device.ui().click(QStringLiteral("인증 메일 다시 요청")));
    ASSERT_TRUE(device.ui().waitForText(
        QStringLiteral("요청이 너무 많습니다. 잠시 후 다시 시도해 주세요.")));
    EXPECT_TRUE(device.ui().screenshot(screenshotPath("email_verification_refused.png")));

    // The user opened the link: the admin port marks the address, and the page shows it.
    gateway.adminPost("/admin/accounts/email-verified",
                      {{"email", kDemoEmail}, {"verified", true}});
    ASSERT_TRUE(device.ui().click(QStringLiteral("인증 상태 다시 확인")));
    ASSERT_TRUE(device.ui().waitForText(QStringLiteral("이메일 인증이 완료되었습니다.")));
    EXPECT_EQ(device.ui().button(QStringLiteral("인증 메일 다시 요청")), nullptr);
    EXPECT_TRUE(device.ui().screenshot(screenshotPath("email_verification_verified.png")));

    // Leaving the page reloads the access period on the main screen.
    const int configsBefore = requestsTo(gateway, "client-config");
    ASSERT_TRUE(device.ui().click(QStringLiteral("뒤로")));
    EXPECT_TRUE(
        waitUntil([&] { return requestsTo(gateway, "client-config") == configsBefore + 1; }));
}

}  // namespace
}  // namespace kivo
