// The sign-up and password pages against a local HTTPS server: the field rules and error
// sentences as tables, the three sign-up steps and where each failure leaves them, a session
// change while a page is open, the reset form, and the change form with its clean-up retry.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

#include "client/app_theme.h"
#include "client/password_screen.h"
#include "client/signup_screen.h"
#include "gateway_api_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using test::HttpsServer;
using test::runTask;
using test::sessionJson;
using test::storedSession;

std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

std::string errorBody(const std::string& code) {
    return R"({"error":")" + code + R"("})";
}

std::optional<QString> none() {
    return std::nullopt;
}

// --- field rules ------------------------------------------------------------------------------

TEST(SignupFieldRules, EachFieldAcceptsAndRefusesAsItsRuleSays) {
    const QString emailError =
        QStringLiteral("원래 이메일 주소를 입력해 주세요. + 별칭은 사용할 수 없습니다.");
    const QString longLocal(242, QLatin1Char('a'));  // 242 + "@example.com" = 254
    struct Case {
        const char* name;
        std::optional<QString> actual;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"plain address", signupEmailError(QStringLiteral("me@example.com")), none()},
        {"spaces around", signupEmailError(QStringLiteral("  me@example.com \t")), none()},
        {"plus alias", signupEmailError(QStringLiteral("me+vpn@example.com")), emailError},
        {"plus in domain", signupEmailError(QStringLiteral("me@ex+ample.com")), none()},
        {"no dot", signupEmailError(QStringLiteral("me@example")), emailError},
        {"space inside", signupEmailError(QStringLiteral("m e@example.com")), emailError},
        {"two @", signupEmailError(QStringLiteral("me@x@example.com")), emailError},
        {"empty", signupEmailError(QString()), emailError},
        {"254 long", signupEmailError(longLocal + QStringLiteral("@example.com")), none()},
        {"255 long", signupEmailError(longLocal + QStringLiteral("a@example.com")), emailError},
        {"newline after", signupEmailError(QStringLiteral("me@example.com\nx")), emailError},
        {"six digits", signupCodeError(QStringLiteral("012345")), none()},
        {"five digits", signupCodeError(QStringLiteral("12345")),
         QStringLiteral("6자리 인증번호를 입력해 주세요.")},
        {"seven digits", signupCodeError(QStringLiteral("1234567")),
         QStringLiteral("6자리 인증번호를 입력해 주세요.")},
        {"letter", signupCodeError(QStringLiteral("12a456")),
         QStringLiteral("6자리 인증번호를 입력해 주세요.")},
        {"password of 11", signupPasswordError(QStringLiteral("abcdefghijk")),
         QStringLiteral("12자 이상의 비밀번호를 입력해 주세요.")},
        {"password of 12", signupPasswordError(QStringLiteral("abcdefghijkl")), none()},
        {"12 spaces are not trimmed", signupPasswordError(QString(12, QLatin1Char(' '))), none()},
        {"confirmation equal",
         passwordConfirmationError(QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefghijkl")),
         none()},
        {"confirmation differs",
         passwordConfirmationError(QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefghijk")),
         QStringLiteral("비밀번호가 일치하지 않습니다.")},
        {"reset: plus alias", resetEmailError(QStringLiteral("me+vpn@example.com")), none()},
        {"reset: spaces around", resetEmailError(QStringLiteral(" me+vpn@example.com ")), none()},
        {"reset: no dot", resetEmailError(QStringLiteral("me@example")),
         QStringLiteral("이메일 주소를 확인해 주세요.")},
        {"current: empty", currentPasswordError(QString()),
         QStringLiteral("현재 비밀번호를 입력해 주세요.")},
        {"current: any", currentPasswordError(QStringLiteral("x")), none()},
        {"new: 11", newPasswordError(QStringLiteral("abcdefghijk")),
         QStringLiteral("12자 이상의 비밀번호를 입력해 주세요.")},
        {"new: 12", newPasswordError(QStringLiteral("abcdefghijkl")), none()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(SignupMessages, EveryCodeHasItsSentence) {
    const std::pair<const char*, const char*> signup[] = {
        {"invalid_email", "이메일 주소를 확인해 주세요. + 별칭 주소는 사용할 수 없습니다."},
        {"invalid_code", "인증번호가 올바르지 않거나 만료되었습니다. 다시 확인해 주세요."},
        {"invalid_verification_proof", "인증 시간이 지났습니다. 인증번호를 다시 받아 주세요."},
        {"email_taken", "이미 가입된 이메일입니다. 로그인 화면에서 로그인해 주세요."},
        {"weak_password", "추측하기 어려운 12자 이상의 비밀번호를 사용해 주세요."},
        {"rate_limited", "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
        {"email_unavailable", "현재 인증 메일을 보낼 수 없습니다. 잠시 후 다시 시도해 주세요."},
        {"network_timeout", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {"network_unavailable", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {"secure_storage_unavailable",
         "가입 응답을 받았지만 로그인을 안전하게 저장하지 못했습니다. 로그인 화면에서 다시 "
         "로그인해 주세요."},
        {"session_changed", "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 주세요."},
        {"request_failed", "가입을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."},
        {"invalid_credentials", "가입을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."},
    };
    for (const auto& [code, text] : signup) {
        EXPECT_EQ(signupMessage(std::make_exception_ptr(ApiException(QString::fromUtf8(code)))),
                  QString::fromUtf8(text))
            << code;
    }
    EXPECT_EQ(signupMessage(std::make_exception_ptr(std::runtime_error("type error"))),
              QStringLiteral("가입을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));

    const std::pair<const char*, const char*> password[] = {
        {"invalid_credentials", "현재 비밀번호를 확인해 주세요."},
        {"weak_password", "추측하기 어려운 12자 이상의 새 비밀번호를 사용해 주세요."},
        {"session_changed",
         "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 다시 로그인해 주세요."},
        {"unauthorized",
         "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 다시 로그인해 주세요."},
        {"invalid_refresh_token",
         "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 다시 로그인해 주세요."},
        {"rate_limited", "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
        {"auth_principal_locked", "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
        {"email_unavailable", "현재 재설정 메일을 보낼 수 없습니다. 잠시 후 다시 시도해 주세요."},
        {"network_unavailable", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {"network_timeout", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {"email_taken", "요청을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."},
    };
    for (const auto& [code, text] : password) {
        EXPECT_EQ(passwordMessage(std::make_exception_ptr(ApiException(QString::fromUtf8(code)))),
                  QString::fromUtf8(text))
            << code;
    }
    EXPECT_EQ(passwordMessage(std::make_exception_ptr(std::runtime_error("x"))),
              QStringLiteral("요청을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));
}

// --- pages ------------------------------------------------------------------------------------

class AccountPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { theme::install(qApp); }

    AccountPagesTest()
        : api(std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(),
                                           test::testOptions(server))) {
        server.reply("POST", prefixed("logout"), 200, R"({"status":"ok"})");
    }

    static void type(theme::TextField* field, const QString& text) {
        field->edit()->clear();
        QTest::keyClicks(field->edit(), text);
    }

    static bool shows(QWidget* page, const QString& text) {
        for (auto* label : page->findChildren<QLabel*>()) {
            if (!label->isHidden() && theme::plainText(label) == text)
                return true;
        }
        return false;
    }

    void saveScreenshot(QWidget* page, const QString& name) {
        page->resize(420, 760);
        page->show();
        test::drainEvents();
        QDir().mkpath(QStringLiteral(KIVO_BIN_DIR "/../../screens"));
        page->grab().save(QStringLiteral(KIVO_BIN_DIR "/../../screens/") + name + ".png");
    }

    // Runs the sign-up page to its third step for "me@example.com".
    void reachPasswordStep(SignupScreen& page) {
        server.reply("POST", prefixed("signup/code/request"), 200, R"({"queued":true})");
        server.reply("POST", prefixed("signup/code/verify"), 200,
                     R"({"verification_proof":"proof-1"})");
        type(page.emailField(), QStringLiteral("me@example.com"));
        runTask(page.submit());
        type(page.codeField(), QStringLiteral("123456"));
        runTask(page.submit());
        ASSERT_EQ(page.step(), SignupScreen::Step::password);
    }

    HttpsServer server;
    test::SessionStore store;
    std::unique_ptr<GatewayApi> api;
};

TEST_F(AccountPagesTest, SignupKeepsNoSessionFromAnotherGenerationOrAMalformedAnswer) {
    server.reply("POST", prefixed("signup"), 201, sessionJson("a", "r"));
    auto late = api->signup(QStringLiteral("me@example.com"), QStringLiteral("abcdefghijkl"),
                            QStringLiteral("proof"));
    const quint64 social = api->beginSocialLogin();  // the session changes meanwhile
    EXPECT_EQ(test::expectApiError(std::move(late)).code(), QStringLiteral("session_changed"));
    EXPECT_FALSE(api->session());
    EXPECT_EQ(api->generation(), social);
    EXPECT_FALSE(store.stored);

    server.reply("POST", prefixed("signup"), 201, R"({"access_token":"a"})");
    EXPECT_THROW(runTask(api->signup(QStringLiteral("me@example.com"),
                                     QStringLiteral("abcdefghijkl"), QStringLiteral("proof"))),
                 nlohmann::json::exception);
    server.reply("POST", prefixed("signup"), 201, R"({"access_token":"","refresh_token":"r"})");
    EXPECT_THROW(runTask(api->signup(QStringLiteral("me@example.com"),
                                     QStringLiteral("abcdefghijkl"), QStringLiteral("proof"))),
                 FormatException);
    EXPECT_FALSE(api->session());
    EXPECT_EQ(api->generation(), social);
}

TEST_F(AccountPagesTest, SignupWalksThroughItsThreeStepsAndSignsIn) {
    SignupScreen page(api.get());
    QSignalSpy closed(&page, &SignupScreen::closed);
    EXPECT_EQ(page.mainButton()->text(), QStringLiteral("인증번호 받기"));
    EXPECT_TRUE(shows(&page, QStringLiteral("1 / 3 · 이메일 입력")));
    saveScreenshot(&page, QStringLiteral("signup-step1"));

    // An invalid field sends nothing.
    type(page.emailField(), QStringLiteral("me+vpn@example.com"));
    runTask(page.submit());
    EXPECT_EQ(page.emailField()->error(),
              QStringLiteral("원래 이메일 주소를 입력해 주세요. + 별칭은 사용할 수 없습니다."));
    EXPECT_TRUE(server.requests().empty());

    server.reply("POST", prefixed("signup/code/request"), 200, R"({"queued":false})");
    type(page.emailField(), QStringLiteral("  me@example.com "));
    auto request = page.submit();
    EXPECT_TRUE(page.isBusy());
    EXPECT_EQ(page.progressText(), QStringLiteral("인증번호를 요청하는 중입니다"));
    EXPECT_FALSE(page.emailField()->isEnabled());
    EXPECT_FALSE(page.mainButton()->isEnabled());
    runTask(std::move(request));
    EXPECT_EQ(server.requests().back().body, R"({"email":"me@example.com"})");
    EXPECT_EQ(page.step(), SignupScreen::Step::code);
    EXPECT_EQ(page.email(), QStringLiteral("me@example.com"));
    // "queued" false still moves on, with the 60-second notice.
    EXPECT_EQ(page.noticeText(), QStringLiteral("60초 뒤 인증번호를 다시 요청할 수 있습니다."));
    EXPECT_TRUE(page.resendButton()->isVisibleTo(&page));
    EXPECT_TRUE(page.changeEmailButton()->isVisibleTo(&page));

    // Only digits reach the code field, at most six of them.
    QTest::keyClicks(page.codeField()->edit(), QStringLiteral("12ab3456789"));
    EXPECT_EQ(page.codeField()->text(), QStringLiteral("123456"));
    server.reply("POST", prefixed("signup/code/request"), 200, R"({"queued":true})");
    runTask(page.submit(true));
    EXPECT_EQ(server.requests().back().body, R"({"email":"me@example.com"})");
    EXPECT_EQ(page.noticeText(),
              QStringLiteral("발송을 요청했습니다. 받은편지함과 스팸함을 확인해 주세요."));
    EXPECT_TRUE(page.codeField()->text().isEmpty());  // a new code makes the typed one stale
    saveScreenshot(&page, QStringLiteral("signup-step2"));

    server.reply("POST", prefixed("signup/code/verify"), 200, R"({"verification_proof":"p-1"})");
    type(page.codeField(), QStringLiteral("654321"));
    runTask(page.submit());
    EXPECT_EQ(server.requests().back().body, R"({"email":"me@example.com","code":"654321"})");
    EXPECT_EQ(page.step(), SignupScreen::Step::password);
    EXPECT_EQ(page.mainButton()->text(), QStringLiteral("가입 완료"));

    type(page.passwordField(), QStringLiteral("abcdefghijk"));
    type(page.confirmationField(), QStringLiteral("abcdefghijx"));
    runTask(page.submit());
    EXPECT_EQ(page.passwordField()->error(),
              QStringLiteral("12자 이상의 비밀번호를 입력해 주세요."));
    EXPECT_EQ(page.confirmationField()->error(), QStringLiteral("비밀번호가 일치하지 않습니다."));
    saveScreenshot(&page, QStringLiteral("signup-step3"));

    server.reply("POST", prefixed("signup"), 201, sessionJson("new-access", "new-refresh"));
    type(page.passwordField(), QStringLiteral(" long enough pw "));
    type(page.confirmationField(), QStringLiteral(" long enough pw "));
    runTask(page.submit());
    EXPECT_EQ(server.requests().back().body,
              R"({"username":"","email":"me@example.com","password":" long enough pw ",)"
              R"("verification_proof":"p-1"})");
    ASSERT_EQ(closed.size(), 1);
    EXPECT_TRUE(closed.at(0).at(0).toBool());
    ASSERT_TRUE(api->session());
    EXPECT_EQ(api->session()->accessToken, QStringLiteral("new-access"));
    EXPECT_EQ(store.stored, storedSession("new-access", "new-refresh"));
}

TEST_F(AccountPagesTest, AWrongCodeKeepsTheSecondStep) {
    SignupScreen page(api.get());
    server.reply("POST", prefixed("signup/code/request"), 200, R"({"queued":true})");
    type(page.emailField(), QStringLiteral("me@example.com"));
    runTask(page.submit());

    type(page.codeField(), QStringLiteral("12345"));
    runTask(page.submit());
    EXPECT_EQ(page.codeField()->error(), QStringLiteral("6자리 인증번호를 입력해 주세요."));

    server.reply("POST", prefixed("signup/code/verify"), 400, errorBody("invalid_code"));
    type(page.codeField(), QStringLiteral("123456"));
    runTask(page.submit());
    EXPECT_EQ(page.step(), SignupScreen::Step::code);
    EXPECT_EQ(page.email(), QStringLiteral("me@example.com"));
    EXPECT_EQ(page.errorText(),
              QStringLiteral("인증번호가 올바르지 않거나 만료되었습니다. 다시 확인해 주세요."));
    EXPECT_FALSE(page.isBusy());
    EXPECT_TRUE(page.mainButton()->isEnabled());
}

TEST_F(AccountPagesTest, AnExpiredProofOrATakenAddressStartsOverWithEmptyFields) {
    const std::pair<const char*, const char*> cases[] = {
        {"invalid_verification_proof", "인증 시간이 지났습니다. 인증번호를 다시 받아 주세요."},
        {"email_taken", "이미 가입된 이메일입니다. 로그인 화면에서 로그인해 주세요."},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        SignupScreen page(api.get());
        reachPasswordStep(page);
        server.reply("POST", prefixed("signup"), code == std::string("email_taken") ? 409 : 400,
                     errorBody(code));
        type(page.passwordField(), QStringLiteral("abcdefghijkl"));
        type(page.confirmationField(), QStringLiteral("abcdefghijkl"));
        runTask(page.submit());
        EXPECT_EQ(page.step(), SignupScreen::Step::email);
        EXPECT_FALSE(page.email());
        EXPECT_TRUE(page.codeField()->text().isEmpty());
        EXPECT_TRUE(page.passwordField()->text().isEmpty());
        EXPECT_TRUE(page.confirmationField()->text().isEmpty());
        EXPECT_TRUE(page.noticeText().isEmpty());
        EXPECT_EQ(page.errorText(), QString::fromUtf8(text));
        EXPECT_FALSE(api->session());
    }
}

TEST_F(AccountPagesTest, AWeakPasswordKeepsTheThirdStep) {
    SignupScreen page(api.get());
    reachPasswordStep(page);
    server.reply("POST", prefixed("signup"), 400, errorBody("weak_password"));
    type(page.passwordField(), QStringLiteral("password1234"));
    type(page.confirmationField(), QStringLiteral("password1234"));
    runTask(page.submit());
    EXPECT_EQ(page.step(), SignupScreen::Step::password);
    EXPECT_EQ(page.errorText(),
              QStringLiteral("추측하기 어려운 12자 이상의 비밀번호를 사용해 주세요."));
    EXPECT_EQ(page.passwordField()->text(), QStringLiteral("password1234"));
}

TEST_F(AccountPagesTest, ChangingTheAddressForgetsTheCodeStep) {
    SignupScreen page(api.get());
    reachPasswordStep(page);
    type(page.passwordField(), QStringLiteral("abcdefghijkl"));
    page.changeEmailButton()->click();
    EXPECT_EQ(page.step(), SignupScreen::Step::email);
    EXPECT_TRUE(page.passwordField()->text().isEmpty());
    EXPECT_EQ(page.mainButton()->text(), QStringLiteral("인증번호 받기"));
}

TEST_F(AccountPagesTest, ASignInElsewhereMakesTheNextStepFail) {
    const QString changed =
        QStringLiteral("로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 주세요.");
    {
        // A session appears (restored or signed in by another flow) while the page is open.
        SignupScreen page(api.get());
        store.stored = storedSession("other-access", "other-refresh");
        runTask(api->restore());
        type(page.emailField(), QStringLiteral("me@example.com"));
        runTask(page.submit());
        EXPECT_EQ(page.errorText(), changed);
        EXPECT_EQ(page.step(), SignupScreen::Step::email);
        runTask(api->logout());
    }
    {
        // A social login begins after the page reached its second step.
        SignupScreen page(api.get());
        server.reply("POST", prefixed("signup/code/request"), 200, R"({"queued":true})");
        type(page.emailField(), QStringLiteral("me@example.com"));
        runTask(page.submit());
        ASSERT_EQ(page.step(), SignupScreen::Step::code);
        api->beginSocialLogin();
        server.clearRequests();
        type(page.codeField(), QStringLiteral("123456"));
        runTask(page.submit());
        EXPECT_EQ(page.errorText(), changed);
        EXPECT_EQ(page.step(), SignupScreen::Step::code);
        EXPECT_EQ(server.requestCount(prefixed("signup/code/verify")), 0);
    }
}

TEST_F(AccountPagesTest, LeavingIsRefusedWhileAStepRuns) {
    SignupScreen page(api.get());
    QSignalSpy closed(&page, &SignupScreen::closed);
    server.neverAnswer("POST", prefixed("signup/code/request"));
    type(page.emailField(), QStringLiteral("me@example.com"));
    auto request = page.submit();
    ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() == 1; }));
    EXPECT_FALSE(page.leaveButton()->isEnabled());
    EXPECT_TRUE(page.property("kivoBackBlocked").toBool());
    page.leaveButton()->click();
    EXPECT_EQ(closed.size(), 0);
    server.releaseHeld();
    runTask(std::move(request));
    EXPECT_EQ(page.errorText(),
              QStringLiteral("서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."));
    EXPECT_FALSE(page.property("kivoBackBlocked").toBool());
    page.leaveButton()->click();
    ASSERT_EQ(closed.size(), 1);
    EXPECT_FALSE(closed.at(0).at(0).toBool());
}

TEST_F(AccountPagesTest, TheResetFormAcceptsAnAliasAndSaysWhatHappensNext) {
    PasswordScreen page(api.get());
    EXPECT_FALSE(page.isChangeMode());
    EXPECT_EQ(page.mainButton()->text(), QStringLiteral("재설정 메일 요청"));
    type(page.resetEmailField(), QStringLiteral("me@example"));
    runTask(page.submit());
    EXPECT_EQ(page.resetEmailField()->error(), QStringLiteral("이메일 주소를 확인해 주세요."));

    server.reply("POST", prefixed("password/reset/request"), 503, errorBody("email_unavailable"));
    type(page.resetEmailField(), QStringLiteral(" me+vpn@example.com "));
    runTask(page.submit());
    EXPECT_EQ(server.requests().back().body, R"({"email":"me+vpn@example.com"})");
    EXPECT_EQ(page.errorText(),
              QStringLiteral("현재 재설정 메일을 보낼 수 없습니다. 잠시 후 다시 시도해 주세요."));
    saveScreenshot(&page, QStringLiteral("password-reset-error"));

    server.reply("POST", prefixed("password/reset/request"), 200, R"({"status":"ok"})");
    runTask(page.submit());
    EXPECT_TRUE(page.resetRequested());
    EXPECT_TRUE(page.errorText().isEmpty());
    EXPECT_TRUE(shows(&page, QStringLiteral("계정이 확인되면 재설정 링크를 보냅니다. "
                                            "받은편지함과 스팸함을 확인해 주세요.")));
    EXPECT_EQ(page.mainButton()->text(), QStringLiteral("재설정 메일 다시 요청"));
}

class PasswordChangeTest : public AccountPagesTest {
protected:
    PasswordChangeTest() {
        store.stored = storedSession("access-1", "refresh-1");
        runTask(api->restore());
    }

    // Stands in for the main screen's sign-out: signs out, then fails while `failures` last.
    PasswordScreen::Cleanup cleanup() {
        return [this]() -> QCoro::Task<void> { return signOut(this); };
    }
    static QCoro::Task<void> signOut(PasswordChangeTest* self) {
        ++self->cleanups;
        co_await self->api->logout();
        if (self->failures > 0) {
            --self->failures;
            throw ApiException(QStringLiteral("local_cleanup_pending"));
        }
    }

    void fill(PasswordScreen& page, const QString& current, const QString& fresh,
              const QString& confirmation) {
        type(page.currentField(), current);
        type(page.newField(), fresh);
        type(page.confirmationField(), confirmation);
    }

    int cleanups = 0;
    int failures = 0;
};

TEST_F(PasswordChangeTest, AWrongCurrentPasswordIsSaidAndNothingIsCleanedUp) {
    PasswordScreen page(api.get(), cleanup());
    EXPECT_EQ(page.mainButton()->text(), QStringLiteral("비밀번호 변경하기"));
    fill(page, QString(), QStringLiteral("short"), QStringLiteral("other"));
    runTask(page.submit());
    EXPECT_EQ(page.currentField()->error(), QStringLiteral("현재 비밀번호를 입력해 주세요."));
    EXPECT_EQ(page.newField()->error(), QStringLiteral("12자 이상의 비밀번호를 입력해 주세요."));
    EXPECT_EQ(page.confirmationField()->error(), QStringLiteral("비밀번호가 일치하지 않습니다."));

    server.reply("POST", prefixed("password"), 401, errorBody("invalid_credentials"));
    fill(page, QStringLiteral("wrong"), QStringLiteral("new password 1"),
         QStringLiteral("new password 1"));
    runTask(page.submit());
    EXPECT_EQ(page.errorText(), QStringLiteral("현재 비밀번호를 확인해 주세요."));
    EXPECT_EQ(cleanups, 0);
    EXPECT_TRUE(api->session());
    EXPECT_FALSE(page.cleanupPending());
    saveScreenshot(&page, QStringLiteral("password-change-error"));
}

TEST_F(PasswordChangeTest, AChangeSignsOutAndCloses) {
    PasswordScreen page(api.get(), cleanup());
    QSignalSpy closed(&page, &PasswordScreen::closed);
    server.reply("POST", prefixed("password"), 200, R"({"status":"ok"})");
    fill(page, QStringLiteral("old password"), QStringLiteral("new password 1"),
         QStringLiteral("new password 1"));
    runTask(page.submit());
    EXPECT_EQ(server.requests().at(0).body,
              R"({"current_password":"old password","new_password":"new password 1"})");
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(api->session());
    ASSERT_EQ(closed.size(), 1);
    EXPECT_TRUE(closed.at(0).at(0).toBool());
}

TEST_F(PasswordChangeTest, AFailedSignOutLeavesOnlyTheRetry) {
    PasswordScreen page(api.get(), cleanup());
    QSignalSpy closed(&page, &PasswordScreen::closed);
    failures = 1;
    server.reply("POST", prefixed("password"), 200, R"({"status":"ok"})");
    fill(page, QStringLiteral("old password"), QStringLiteral("new password 1"),
         QStringLiteral("new password 1"));
    runTask(page.submit());
    EXPECT_TRUE(page.cleanupPending());
    EXPECT_EQ(page.errorText(),
              QStringLiteral("비밀번호는 변경되었지만 연결 또는 로그인 정리가 끝나지 않았습니다. "
                             "정리를 다시 시도해 주세요."));
    EXPECT_EQ(page.mainButton()->text(), QStringLiteral("연결 및 로그인 정리 다시 시도"));
    EXPECT_FALSE(page.currentField()->isVisibleTo(&page));
    EXPECT_TRUE(page.currentField()->text().isEmpty());
    EXPECT_TRUE(page.newField()->text().isEmpty());
    EXPECT_EQ(closed.size(), 0);
    saveScreenshot(&page, QStringLiteral("password-change-cleanup-retry"));

    // The retry runs the sign-out alone, under the signed-out generation it left behind.
    runTask(page.submit());
    EXPECT_EQ(server.requestCount(prefixed("password")), 1);
    EXPECT_EQ(cleanups, 2);
    ASSERT_EQ(closed.size(), 1);
    EXPECT_TRUE(closed.at(0).at(0).toBool());
}

TEST_F(PasswordChangeTest, ASessionThatEndedBeforeTheChangeIsSaid) {
    PasswordScreen page(api.get(), cleanup());
    runTask(api->logout());
    fill(page, QStringLiteral("old password"), QStringLiteral("new password 1"),
         QStringLiteral("new password 1"));
    runTask(page.submit());
    EXPECT_EQ(
        page.errorText(),
        QStringLiteral("로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 다시 로그인해 주세요."));
    EXPECT_EQ(server.requestCount(prefixed("password")), 0);
    EXPECT_EQ(cleanups, 0);
}

}  // namespace
}  // namespace kivo
