// A new account made through the product's widgets against kivo-gateway and real kivo-tunnel
// processes: the code read from the admin port's mailbox, access granted as the service would
// after a purchase, a WireGuard connection, a password change that signs the device out, a
// sign-in with the new password, and a reset mail.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "gateway/gateway_fixture.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "product_window_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::UiDriver;

namespace {

const QString kEmail = QStringLiteral("fresh.user@kivo.test");
const QString kPassword = QStringLiteral("first password 1");
const QString kNewPassword = QStringLiteral("second password 2");

QString screenPath(const QString& name) {
    const QString folder = QStringLiteral(KIVO_BIN_DIR "/../../screens");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name + QStringLiteral(".png");
}

class SignupProduct : public ::testing::Test, protected test::ProductWindow {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        Options options;
        options.keychainService = QStringLiteral("kivo-test-signup");
        startProduct(gateway, options);
    }
    void TearDown() override { stopProduct(); }
    std::string errorOfScreen() const {
        const auto& error = home()->controller()->errorText();
        return error ? error->toStdString() : std::string();
    }

    // The introduction's last page offers "회원가입"; an installation whose keyring already
    // holds data of ours starts on the sign-in view, which offers "이메일로 계정 만들기".
    void openSignup() {
        ASSERT_TRUE(test::waitUntil([&] {
            return ui().button(QStringLiteral("다음")) ||
                   ui().showsText(QStringLiteral("키본 계정으로 로그인"));
        }));
        if (ui().button(QStringLiteral("다음"))) {
            ASSERT_TRUE(ui().click(QStringLiteral("다음")));
            ASSERT_TRUE(ui().waitForButton(QStringLiteral("이전")));
            ASSERT_TRUE(ui().click(QStringLiteral("다음")));
            ASSERT_TRUE(ui().waitForButton(QStringLiteral("회원가입")));
            ASSERT_TRUE(ui().click(QStringLiteral("회원가입")));
        } else {
            ASSERT_TRUE(ui().click(QStringLiteral("이메일로 계정 만들기")));
        }
        ASSERT_TRUE(ui().waitForText(QStringLiteral("1 / 3 · 이메일 입력")));
    }

    // The newest code the service mailed to the address.
    QString mailedCode() {
        const auto answer = gateway.adminGet("/admin/mail?email=" + kEmail.toStdString());
        EXPECT_EQ(answer.status, 200) << answer.body;
        QString code;
        for (const auto& mail : answer.json.at("mails")) {
            if (mail.at("kind") == "signup_code")
                code = QString::fromStdString(mail.at("code").get<std::string>());
        }
        return code;
    }

    // What the service does once the account bought access on its web pages.
    void grantAccess() {
        const QString end = QDateTime::currentDateTimeUtc().addDays(30).toString(Qt::ISODateWithMs);
        const auto answer =
            gateway.adminPost("/admin/accounts/access", {{"email", kEmail.toStdString()},
                                                         {"ends_at", end.toStdString()},
                                                         {"connection_limit", 3}});
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    void signIn(const QString& password) {
        ASSERT_TRUE(ui().type(QStringLiteral("아이디 또는 이메일"), kEmail));
        ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), password));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
    }

    gateway::test::GatewayProcess gateway{
        {QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("100"),
         QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("100")}};
};

TEST_F(SignupProduct, ANewAccountConnectsChangesItsPasswordAndAsksForAResetMail) {
    openSignup();
    ASSERT_TRUE(ui().type(QStringLiteral("이메일"), QStringLiteral("  ") + kEmail));
    ui().screenshot(screenPath(QStringLiteral("e2e-signup-step1")));
    ASSERT_TRUE(ui().click(QStringLiteral("인증번호 받기")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("2 / 3 · 이메일 인증")));
    EXPECT_TRUE(ui().showsText(
        QStringLiteral("발송을 요청했습니다. 받은편지함과 스팸함을 확인해 주세요.")));
    const QString code = mailedCode();
    ASSERT_EQ(code.size(), 6);

    // A wrong code first: the step stays, with its sentence.
    const QString wrong =
        code == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    ASSERT_TRUE(ui().type(QStringLiteral("6자리 인증번호"), wrong));
    ASSERT_TRUE(ui().click(QStringLiteral("인증번호 확인")));
    ASSERT_TRUE(ui().waitForText(
        QStringLiteral("인증번호가 올바르지 않거나 만료되었습니다. 다시 확인해 주세요.")));
    ui().screenshot(screenPath(QStringLiteral("e2e-signup-step2-error")));
    ASSERT_TRUE(ui().type(QStringLiteral("6자리 인증번호"), code));
    ASSERT_TRUE(ui().click(QStringLiteral("인증번호 확인")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("3 / 3 · 비밀번호 설정")));
    ASSERT_TRUE(ui().type(QStringLiteral("비밀번호 (12자 이상)"), kPassword));
    ASSERT_TRUE(ui().type(QStringLiteral("비밀번호 확인"), kPassword));
    ui().screenshot(screenPath(QStringLiteral("e2e-signup-step3")));
    ASSERT_TRUE(ui().click(QStringLiteral("가입 완료")));

    // Signed in with the new account, whose configuration says it has no access yet.
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("이용권 확인하기"))) << errorOfScreen();
    ASSERT_TRUE(home()->controller()->configuration());
    grantAccess();
    ASSERT_TRUE(ui().click(QStringLiteral("이용권 확인하기")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("이용권 새로고침")));
    ASSERT_TRUE(ui().click(QStringLiteral("이용권 새로고침")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("이용권 사용 가능")));
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));

    ASSERT_TRUE(test::waitUntil([&] { return ui().choose(QStringLiteral("WireGuard")); }));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    ASSERT_TRUE(ui().click(QStringLiteral("연결")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30)))
        << errorOfScreen();
    const auto leases = gateway.adminGet("/admin/leases?email=" + kEmail.toStdString());
    ASSERT_EQ(leases.json.at("leases").size(), 1u) << leases.body;
    EXPECT_EQ(leases.json.at("leases")[0].at("protocol"), "wireguard");

    // The password page from the menu: a wrong current password first.
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("비밀번호 변경")));
    ASSERT_TRUE(ui().click(QStringLiteral("비밀번호 변경")));
    ASSERT_TRUE(ui().waitForText(
        QStringLiteral("변경 후 모든 기기에서 로그아웃되고 이 기기의 VPN 연결이 해제됩니다.")));
    ASSERT_TRUE(ui().type(QStringLiteral("현재 비밀번호"), QStringLiteral("not the password")));
    ASSERT_TRUE(ui().type(QStringLiteral("새 비밀번호 (12자 이상)"), kNewPassword));
    ASSERT_TRUE(ui().type(QStringLiteral("새 비밀번호 확인"), kNewPassword));
    ASSERT_TRUE(ui().click(QStringLiteral("비밀번호 변경하기")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("현재 비밀번호를 확인해 주세요.")));
    ui().screenshot(screenPath(QStringLiteral("e2e-password-change-error")));
    ASSERT_TRUE(ui().type(QStringLiteral("현재 비밀번호"), kPassword));
    ASSERT_TRUE(ui().type(QStringLiteral("새 비밀번호 (12자 이상)"), kNewPassword));
    ASSERT_TRUE(ui().type(QStringLiteral("새 비밀번호 확인"), kNewPassword));
    ASSERT_TRUE(ui().click(QStringLiteral("비밀번호 변경하기")));

    // The device is signed out and the tunnel stopped; the notice says why.
    ASSERT_TRUE(ui().waitForText(QStringLiteral("비밀번호가 변경되었습니다. 다시 로그인해 주세요."),
                                 std::chrono::seconds(30)))
        << errorOfScreen();
    EXPECT_TRUE(ui().showsText(QStringLiteral("키본 계정으로 로그인")));
    EXPECT_FALSE(home()->controller()->signedIn());
    EXPECT_TRUE(test::waitUntil(
        [&] { return home()->controller()->tunnelState() == VpnState::disconnected; },
        std::chrono::seconds(15)));
    ui().screenshot(screenPath(QStringLiteral("e2e-password-changed-notice")));
    // It goes away by itself.
    EXPECT_TRUE(
        test::waitUntil([&] { return home()->noticeText().isEmpty(); }, std::chrono::seconds(10)));

    signIn(kPassword);
    ASSERT_TRUE(
        ui().waitForText(QStringLiteral("로그인이 필요합니다. 계정 정보를 확인해 주세요.")));
    signIn(kNewPassword);
    ASSERT_TRUE(ui().waitForButton(QStringLiteral("연결"))) << errorOfScreen();
    EXPECT_TRUE(home()->controller()->signedIn());

    // Signed out again, the reset form asks for a mail to the address.
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그아웃")));
    ASSERT_TRUE(ui().click(QStringLiteral("로그아웃")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("비밀번호를 잊으셨나요?")));
    ASSERT_TRUE(ui().click(QStringLiteral("비밀번호를 잊으셨나요?")));
    ASSERT_TRUE(ui().type(QStringLiteral("가입한 이메일"), kEmail));
    ASSERT_TRUE(ui().click(QStringLiteral("재설정 메일 요청")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("계정이 확인되면 재설정 링크를 보냅니다.")));
    EXPECT_TRUE(ui().waitForButton(QStringLiteral("재설정 메일 다시 요청")));
    ui().screenshot(screenPath(QStringLiteral("e2e-password-reset-requested")));
    const auto mail = gateway.adminGet("/admin/mail?email=" + kEmail.toStdString());
    ASSERT_EQ(mail.status, 200);
    EXPECT_EQ(mail.json.at("mails").back().at("kind"), "password_reset") << mail.body;
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));
    EXPECT_TRUE(ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
}

}  // namespace
