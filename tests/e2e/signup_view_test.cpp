// The ways into sign-up and the password page from the connection screen, against kivo-gateway
// and a scripted host: "회원가입" on the introduction's last page, the account made there ending
// on the connection view, and a password change whose sign-out fails once and is retried.
#include <gtest/gtest.h>

#include <QStackedWidget>

#include "client/connection_screen.h"
#include "client/first_run.h"
#include "client/password_screen.h"
#include "client/signup_screen.h"
#include "connection_harness_fixture.h"
#include "embedding/navigator.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;
using kivo::test::UiDriver;

namespace {

QCoro::Task<std::optional<QString>> storedStep(std::optional<QString> value) {
    co_return value;
}
QCoro::Task<bool> noPriorData() {
    co_return false;
}
QCoro::Task<void> keep(QStringList* saved, QString value) {
    saved->append(value);
    co_return;
}

// A connection screen inside a page stack like the product's, over the stored first-run
// progress `firstRunStep` ("done": the introduction is not due).
struct ScreenUnderTest {
    ScreenUnderTest(ConnectionHarness& h, std::optional<QString> firstRunStep)
        : firstRun([firstRunStep] { return storedStep(firstRunStep); },
                   [] { return noPriorData(); },
                   [this](QString value) { return keep(&saved, value); }) {
        stack.resize(420, 760);
        ConnectionScreen::Dependencies deps;
        deps.services = ConnectionController::Services{
            h.api.get(), h.vpn.get(), h.devices.get(), h.leases.get(), h.routing.get(), {}, {}};
        deps.navigator = &navigator;
        deps.firstRun = &firstRun;
        screen = new ConnectionScreen(deps);
        navigator.setRoot(screen);
        stack.show();
        ready = test::waitUntil([&] { return !screen->loading(); });
    }
    UiDriver ui() { return UiDriver(&stack); }
    template <typename Page>
    Page* top() {
        return qobject_cast<Page*>(navigator.top());
    }

    QStringList saved;
    FirstRunStore firstRun;
    QStackedWidget stack;
    Navigator navigator{&stack};
    ConnectionScreen* screen = nullptr;
    bool ready = false;
};

QString mailedCode(ConnectionHarness& h, const std::string& email) {
    const auto answer = h.gateway.adminGet("/admin/mail?email=" + email);
    QString code;
    for (const auto& mail : answer.json.at("mails")) {
        if (mail.at("code").is_string())
            code = QString::fromStdString(mail.at("code").get<std::string>());
    }
    return code;
}

int exactRequests(ConnectionHarness& h, const QString& methodAndPath) {
    return static_cast<int>(h.requests().count(methodAndPath));
}

TEST(SignupView, TheIntroductionsSignupChoiceOpensSignupAndEndsOnTheConnectionView) {
    ConnectionHarness h;
    ScreenUnderTest s(h, QStringLiteral("2"));
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(s.screen->currentView(), QStringLiteral("first_run"));
    ASSERT_TRUE(s.ui().click(QStringLiteral("회원가입")));
    ASSERT_TRUE(s.ui().waitForText(QStringLiteral("1 / 3 · 이메일 입력")));
    ASSERT_NE(s.top<SignupScreen>(), nullptr);
    EXPECT_EQ(s.saved.value(0), QStringLiteral("done"));
    EXPECT_EQ(s.screen->currentView(), QStringLiteral("sign_in"));  // under the page

    ASSERT_TRUE(s.ui().type(QStringLiteral("이메일"), QStringLiteral("view.user@kivo.test")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("인증번호 받기")));
    ASSERT_TRUE(s.ui().waitForText(QStringLiteral("2 / 3 · 이메일 인증")));
    ASSERT_TRUE(
        s.ui().type(QStringLiteral("6자리 인증번호"), mailedCode(h, "view.user@kivo.test")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("인증번호 확인")));
    ASSERT_TRUE(s.ui().waitForText(QStringLiteral("3 / 3 · 비밀번호 설정")));
    ASSERT_TRUE(
        s.ui().type(QStringLiteral("비밀번호 (12자 이상)"), QStringLiteral("view password 1")));
    ASSERT_TRUE(s.ui().type(QStringLiteral("비밀번호 확인"), QStringLiteral("view password 1")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("가입 완료")));

    // The page closes and the main screen loads the new account's configuration.
    ASSERT_TRUE(s.ui().waitForEnabledButton(QStringLiteral("이용권 확인하기")));
    EXPECT_EQ(s.navigator.depth(), 1);
    EXPECT_EQ(s.screen->currentView(), QStringLiteral("connection"));
    ASSERT_TRUE(s.screen->controller()->signedIn());
    ASSERT_TRUE(s.screen->controller()->configuration());
    EXPECT_FALSE(s.screen->controller()->configuration()->active());
    EXPECT_EQ(exactRequests(h, QStringLiteral("GET client-config")), 1);
}

TEST(SignupView, TheSignInViewLeadsToBothPagesAndTheirBackButtonsReturn) {
    ConnectionHarness h;
    ScreenUnderTest s(h, QStringLiteral("done"));
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(s.ui().click(QStringLiteral("이메일로 계정 만들기")));
    auto* signup = s.top<SignupScreen>();
    ASSERT_NE(signup, nullptr);

    // While a step runs, the host's back gesture does not leave the page.
    const auto slow = h.gateway.adminPost(
        "/admin/faults",
        {{"path", "signup/code/request"}, {"kind", "delay"}, {"delay_ms", 1000}, {"times", 1}});
    ASSERT_EQ(slow.status, 200) << slow.body;
    ASSERT_TRUE(s.ui().type(QStringLiteral("이메일"), QStringLiteral("slow@kivo.test")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("인증번호 받기")));
    ASSERT_TRUE(s.ui().waitForText(QStringLiteral("인증번호를 요청하는 중입니다")));
    s.screen->_featureAction(QStringLiteral("back"));
    test::drainEvents();
    EXPECT_EQ(s.top<SignupScreen>(), signup);
    ASSERT_TRUE(s.ui().waitForText(QStringLiteral("2 / 3 · 이메일 인증")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("로그인 화면으로 돌아가기")));
    ASSERT_TRUE(test::waitUntil([&] { return s.navigator.depth() == 1; }));

    ASSERT_TRUE(s.ui().click(QStringLiteral("비밀번호를 잊으셨나요?")));
    auto* reset = s.top<PasswordScreen>();
    ASSERT_NE(reset, nullptr);
    EXPECT_FALSE(reset->isChangeMode());
    ASSERT_TRUE(
        s.ui().type(QStringLiteral("가입한 이메일"), QStringLiteral("demo+alias@kivo.test")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("재설정 메일 요청")));
    ASSERT_TRUE(s.ui().waitForButton(QStringLiteral("재설정 메일 다시 요청")));
    // The back gesture of the host leaves the page when it is idle.
    s.screen->_featureAction(QStringLiteral("back"));
    EXPECT_TRUE(test::waitUntil([&] { return s.navigator.depth() == 1; }));
}

TEST(SignupView, AFailedSignOutAfterAChangeLeavesOnlyTheRetry) {
    ConnectionHarness h;
    runTask(h.api->login(QStringLiteral("demo@kivo.test"), QStringLiteral("kivo-demo-pass")));
    ScreenUnderTest s(h, QStringLiteral("done"));
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(s.ui().waitForEnabledButton(QStringLiteral("메뉴")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(s.ui().waitForEnabledButton(QStringLiteral("비밀번호 변경")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("비밀번호 변경")));
    auto* page = s.top<PasswordScreen>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isChangeMode());

    // The service does not take the sign-out the first time.
    const auto fault =
        h.gateway.adminPost("/admin/faults", {{"path", "logout"},
                                              {"kind", "status"},
                                              {"status", 500},
                                              {"body", R"({"error":"internal_error"})"},
                                              {"times", 1}});
    ASSERT_EQ(fault.status, 200) << fault.body;
    ASSERT_TRUE(s.ui().type(QStringLiteral("현재 비밀번호"), QStringLiteral("kivo-demo-pass")));
    ASSERT_TRUE(s.ui().type(QStringLiteral("새 비밀번호 (12자 이상)"),
                            QStringLiteral("changed password 1")));
    ASSERT_TRUE(
        s.ui().type(QStringLiteral("새 비밀번호 확인"), QStringLiteral("changed password 1")));
    ASSERT_TRUE(s.ui().click(QStringLiteral("비밀번호 변경하기")));
    ASSERT_TRUE(s.ui().waitForEnabledButton(QStringLiteral("연결 및 로그인 정리 다시 시도")));
    EXPECT_TRUE(
        s.ui().showsText(QStringLiteral("비밀번호는 변경되었지만 연결 또는 로그인 정리가 끝나지 "
                                        "않았습니다. 정리를 다시 시도해 주세요.")));
    EXPECT_EQ(s.ui().field(QStringLiteral("현재 비밀번호")), nullptr);  // the form is gone
    EXPECT_EQ(s.top<PasswordScreen>(), page);
    EXPECT_FALSE(h.api->session());
    EXPECT_TRUE(h.api->logoutPending());
    EXPECT_EQ(h.host.count(QStringLiteral("disconnect")), 1);

    ASSERT_TRUE(s.ui().click(QStringLiteral("연결 및 로그인 정리 다시 시도")));
    ASSERT_TRUE(
        s.ui().waitForText(QStringLiteral("비밀번호가 변경되었습니다. 다시 로그인해 주세요.")));
    EXPECT_EQ(s.navigator.depth(), 1);
    EXPECT_FALSE(h.api->logoutPending());
    EXPECT_EQ(s.screen->currentView(), QStringLiteral("sign_in"));
    EXPECT_TRUE(s.ui().showsText(QStringLiteral("키본 계정으로 로그인")));
    EXPECT_FALSE(s.ui().showsText(QStringLiteral("로그아웃 정리가 끝나지 않았습니다.")));
    // The retry ran the sign-out alone: one change, two sign-outs.
    EXPECT_EQ(exactRequests(h, QStringLiteral("POST password")), 1);
    EXPECT_EQ(exactRequests(h, QStringLiteral("POST logout")), 2);
    EXPECT_EQ(h.host.count(QStringLiteral("disconnect")), 2);
    h.gateway.login("demo@kivo.test", "changed password 1");
}

}  // namespace
