// The answer checks of the login-session and e-mail pages, their sentences, and the two pages'
// states against a local HTTPS server.
#include "client/auth_sessions.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <functional>

#include "client/account_email_verification.h"
#include "client/app_theme.h"
#include "client/auth_sessions_screen.h"
#include "client/errors.h"
#include "gateway_api_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::HttpsServer;
using test::runTask;
using test::waitUntil;

const char kSessionA[] = "3f2b8c1d-4e5a-4b6c-9d7e-8f9a0b1c2d3e";
const char kSessionB[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

json sessionEntry(const char* id, bool current = false) {
    return {{"session_id", id},        {"label", "KIVO macos"},    {"platform", "macos"},
            {"current", current},      {"created_at", 1700000000}, {"last_used_at", 1700000600},
            {"expires_at", 1702592000}};
}

json listAnswer(json sessions, json max = 5) {
    return {{"max_sessions", std::move(max)}, {"sessions", std::move(sessions)}};
}

QString codeOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const ApiException& error) {
        return error.code();
    }
    return QStringLiteral("accepted");
}

TEST(LoginSessionList, AWellFormedListIsKept) {
    const LoginSessionList list = LoginSessionList::fromJson(
        listAnswer({sessionEntry(kSessionA, true), sessionEntry(kSessionB)}));
    EXPECT_EQ(list.maxSessions, 5);
    ASSERT_EQ(list.sessions.size(), 2);
    EXPECT_TRUE(list.sessions[0].current);
    EXPECT_EQ(list.sessions[0].createdAt.toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(list.sessions[1].lastUsedAt.toSecsSinceEpoch(), 1700000600);
    EXPECT_TRUE(LoginSessionList::fromJson(listAnswer(json::array(), 1)).sessions.isEmpty());
}

// One bad entry, or a bad list, refuses the whole answer.
TEST(LoginSessionList, AnyBreachRefusesTheWholeList) {
    struct Case {
        const char* what;
        std::function<json()> answer;
    };
    const auto withEntry = [](std::function<void(json&)> change) {
        return [change] {
            json bad = sessionEntry(kSessionB);
            change(bad);
            return listAnswer({sessionEntry(kSessionA, true), bad});
        };
    };
    json eleven = json::array();
    for (int i = 0; i < 11; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c%02d", i);
        eleven.push_back(sessionEntry(id));
    }
    const Case cases[] = {
        {"eleven sessions", [eleven] { return listAnswer(eleven, 10); }},
        {"two current",
         [] {
             return listAnswer({sessionEntry(kSessionA, true), sessionEntry(kSessionB, true)});
         }},
        {"repeated id",
         [] {
             return listAnswer({sessionEntry(kSessionA), sessionEntry(kSessionA)});
         }},
        {"max 0", [] { return listAnswer(json::array(), 0); }},
        {"max 11", [] { return listAnswer(json::array(), 11); }},
        {"max as text", [] { return listAnswer(json::array(), "5"); }},
        {"sessions not a list",
         [] {
             return json{{"max_sessions", 5}, {"sessions", json::object()}};
         }},
        {"label of 81", withEntry([](json& e) { e["label"] = std::string(81, 'x'); })},
        {"label with a line break", withEntry([](json& e) { e["label"] = "KIVO\nmacos"; })},
        {"label with DEL", withEntry([](json& e) { e["label"] = "KIVO\x7f"; })},
        {"upper-case id",
         withEntry([](json& e) { e["session_id"] = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"; })},
        {"version 1 id",
         withEntry([](json& e) { e["session_id"] = "a1b2c3d4-e5f6-1a7b-8c9d-0e1f2a3b4c5d"; })},
        {"unknown platform", withEntry([](json& e) { e["platform"] = "linux"; })},
        {"current as text", withEntry([](json& e) { e["current"] = "false"; })},
        {"used before created", withEntry([](json& e) { e["last_used_at"] = 1699999999; })},
        {"expires at creation", withEntry([](json& e) { e["expires_at"] = 1700000000; })},
        {"time 0", withEntry([](json& e) { e["created_at"] = 0; })},
        {"time after 3000", withEntry([](json& e) { e["expires_at"] = 32503680001LL; })},
        {"time as float", withEntry([](json& e) { e["created_at"] = 1700000000.0; })},
        {"missing expiry", withEntry([](json& e) { e.erase("expires_at"); })},
        {"entry not an object",
         [] {
             return listAnswer({sessionEntry(kSessionA), 7});
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { LoginSessionList::fromJson(c.answer()); }), "invalid_response")
            << c.what;
    }
    // The bounds themselves are accepted: 80 characters (UTF-16), the year-3000 limit.
    json edge = sessionEntry(kSessionB);
    edge["label"] = QString(80, QChar(0xAC00)).toStdString();
    edge["expires_at"] = 32503680000LL;
    edge["last_used_at"] = 1700000000;
    EXPECT_EQ(codeOf([&] { LoginSessionList::fromJson(listAnswer({edge}, 10)); }), "accepted");
}

TEST(LoginSession, DisplayLabelFallsBackToThePlatform) {
    const std::pair<const char*, const char*> rows[] = {
        {"android", "Android"}, {"ios", "iPhone · iPad"}, {"macos", "Mac"},
        {"windows", "Windows"}, {"web", "웹 브라우저"},   {"unknown", "로그인 세션"}};
    for (const auto& [platform, label] : rows) {
        LoginSession session;
        session.platform = QString::fromLatin1(platform);
        EXPECT_EQ(session.displayLabel(), QString::fromUtf8(label)) << platform;
        session.label = QStringLiteral("내 노트북");
        EXPECT_EQ(session.displayLabel(), QStringLiteral("내 노트북"));
    }
    const QDateTime local(QDate(2026, 3, 3), QTime(9, 5), Qt::LocalTime);
    EXPECT_EQ(sessionTimeLabel(local.toUTC()), "2026-03-03 09:05");
}

TEST(LoginSession, RevokeAnswerNeedsRevokedTrueAndABooleanCurrent) {
    EXPECT_TRUE(AuthSessions::revokedCurrent({{"revoked", true}, {"current", true}}));
    EXPECT_FALSE(AuthSessions::revokedCurrent({{"revoked", true}, {"current", false}}));
    for (const json& bad :
         {json{{"revoked", false}, {"current", false}}, json{{"revoked", true}},
          json{{"revoked", "true"}, {"current", true}}, json{{"revoked", true}, {"current", 1}}}) {
        EXPECT_EQ(codeOf([&] { AuthSessions::revokedCurrent(bad); }), "invalid_response")
            << bad.dump();
    }
}

TEST(EmailVerificationState, AddressAndFlagFollowTheirRules) {
    const auto state = EmailVerificationState::fromJson(
        {{"email", "user@kivo.test"}, {"email_verified", true}, {"account_id", "x"}});
    EXPECT_EQ(state.email, QStringLiteral("user@kivo.test"));
    EXPECT_TRUE(state.verified);
    EXPECT_FALSE(EmailVerificationState::fromJson({{"email", nullptr}, {"email_verified", false}})
                     .email.has_value());
    EXPECT_FALSE(EmailVerificationState::fromJson({{"email_verified", false}}).email.has_value());
    for (const json& bad :
         {json{{"email_verified", true}},
          json{{"email", "a b@kivo.test"}, {"email_verified", false}},
          json{{"email", ""}, {"email_verified", false}},
          json{{"email", std::string(255, 'a')}, {"email_verified", false}},
          json{{"email", "a\x7f@kivo.test"}, {"email_verified", false}},
          json{{"email", 7}, {"email_verified", false}}, json{{"email", "a@kivo.test"}},
          json{{"email", "a@kivo.test"}, {"email_verified", "true"}}}) {
        EXPECT_EQ(codeOf([&] { EmailVerificationState::fromJson(bad); }), "invalid_response")
            << bad.dump();
    }
    EXPECT_FALSE(alreadyVerifiedOf({{"status", "ok"}, {"already_verified", false}}));
    EXPECT_EQ(codeOf([] {
                  alreadyVerifiedOf({{"status", "sent"}, {"already_verified", false}});
              }),
              "invalid_response");
    EXPECT_EQ(codeOf([] { alreadyVerifiedOf({{"status", "ok"}}); }), "invalid_response");
}

std::exception_ptr failure(const char* code, std::optional<int> status = std::nullopt) {
    return std::make_exception_ptr(ApiException(QString::fromLatin1(code), status));
}

TEST(AccountPagesMessages, EachCodeHasItsSentence) {
    const QString expired = QStringLiteral("로그인이 만료되었습니다. 다시 로그인해 주세요.");
    EXPECT_EQ(authSessionsMessage(failure("unauthorized", 401)), expired);
    EXPECT_EQ(authSessionsMessage(failure("session_changed")), expired);
    EXPECT_EQ(authSessionsMessage(failure("login_required")), expired);
    EXPECT_EQ(authSessionsMessage(failure("not_found", 404)),
              "로그인 기기 정보를 사용할 수 없습니다. 새로고침해 주세요.");
    EXPECT_EQ(authSessionsMessage(failure("invalid_response")),
              "로그인 정보를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요.");
    EXPECT_EQ(authSessionsMessage(std::make_exception_ptr(std::runtime_error("x"))),
              "로그인 정보를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요.");

    const auto sending = EmailVerificationRun::sending;
    const auto loading = EmailVerificationRun::loading;
    struct Row {
        const char* code;
        const char* whenSending;
        const char* whenLoading;
    };
    const Row rows[] = {
        {"invalid_refresh_token", "로그인이 만료되었습니다. 화면을 닫고 다시 로그인해 주세요.",
         "로그인이 만료되었습니다. 화면을 닫고 다시 로그인해 주세요."},
        {"rate_limited", "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요.",
         "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
        {"email_required",
         "현재 등록된 주소로 인증 메일을 보낼 수 없습니다. 홈페이지 고객상담으로 문의해 주세요.",
         "현재 등록된 주소로 인증 메일을 보낼 수 없습니다. 홈페이지 고객상담으로 문의해 주세요."},
        {"email_unavailable", "현재 인증 메일을 보낼 수 없습니다. 잠시 후 다시 요청해 주세요.",
         "현재 인증 메일을 보낼 수 없습니다. 잠시 후 다시 요청해 주세요."},
        {"network_unavailable",
         "요청 결과를 확인하지 못했습니다. 받은편지함과 스팸함을 확인한 뒤 다시 시도해 주세요.",
         "인증 상태를 불러오지 못했습니다. 인터넷 연결을 확인한 뒤 다시 조회해 주세요."},
        {"invalid_response",
         "발송 요청 결과를 확인하지 못했습니다. 받은편지함과 스팸함을 확인해 주세요.",
         "이메일 인증 상태를 확인하지 못했습니다. 다시 확인해 주세요."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(emailVerificationMessage(failure(row.code), sending),
                  QString::fromUtf8(row.whenSending))
            << row.code;
        EXPECT_EQ(emailVerificationMessage(failure(row.code), loading),
                  QString::fromUtf8(row.whenLoading))
            << row.code;
    }
}

std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

// Both pages over an API client signed in against a local server.
class AccountPages : public ::testing::Test {
protected:
    AccountPages()
        : api(std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(),
                                           test::testOptions(server))) {
        theme::install(qobject_cast<QApplication*>(QCoreApplication::instance()));
        server.reply("POST", prefixed("logout"), 200, R"({"logged_out":true})");
        store.stored = test::storedSession("access-1", "refresh-1");
        runTask(api->restore());
    }

    static bool showsText(QWidget* root, const QString& text) {
        for (auto* label : root->findChildren<QLabel*>()) {
            if (label->isVisible() && theme::plainText(label).contains(text))
                return true;
        }
        return false;
    }
    static QAbstractButton* buttonNamed(QWidget* root, const QString& name) {
        for (auto* button : root->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && button->text() == name)
                return button;
        }
        return nullptr;
    }

    HttpsServer server;
    test::SessionStore store;
    std::unique_ptr<GatewayApi> api;
};

TEST_F(AccountPages, SessionsPageListsMarksAndRevokesAnotherSession) {
    json answer = listAnswer({sessionEntry(kSessionA, true), sessionEntry(kSessionB)}, 5);
    answer["sessions"][1]["label"] = "";
    answer["sessions"][1]["platform"] = "ios";
    server.reply("GET", prefixed("login-sessions"), 200, answer.dump());
    server.reply("POST", prefixed("login-sessions/revoke"), 200,
                 R"({"revoked":true,"current":false})");
    int loggedOut = 0;
    AuthSessionsScreen screen(api.get(), [&loggedOut]() -> QCoro::Task<void> {
        ++loggedOut;
        co_return;
    });
    screen.resize(420, 760);
    screen.show();
    // Before the first answer: nothing loaded, the default limit.
    EXPECT_EQ(screen.heading(), "로그인 기기 0개 · 최대 10개");
    ASSERT_TRUE(waitUntil([&] { return buttonNamed(&screen, "로그인 해제") && !screen.busy(); }));
    EXPECT_EQ(screen.heading(), "로그인 기기 2개 · 최대 5개");
    EXPECT_TRUE(showsText(&screen, "KIVO macos · 현재 로그인"));
    EXPECT_TRUE(showsText(&screen, "iPhone · iPad"));
    EXPECT_TRUE(showsText(
        &screen, "로그인: " + sessionTimeLabel(QDateTime::fromSecsSinceEpoch(1700000000))));
    ASSERT_NE(buttonNamed(&screen, "이 기기 로그아웃"), nullptr);

    // Revoking the other one asks first; cancelling sends nothing.
    buttonNamed(&screen, "로그인 해제")->click();
    RevokeSessionDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = screen.findChild<RevokeSessionDialog*>()); }));
    EXPECT_TRUE(showsText(dialog, "iPhone · iPad\n해당 로그인 권한을 회수합니다."));
    dialog->cancelButton()->click();
    test::drainEvents();
    ASSERT_TRUE(waitUntil([&] { return buttonNamed(&screen, "로그인 해제") != nullptr; }));
    buttonNamed(&screen, "로그인 해제")->click();
    ASSERT_TRUE(waitUntil([&] {
        dialog = screen.findChild<RevokeSessionDialog*>();
        return dialog && dialog->isVisible();
    }));
    dialog->revokeButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        int revokes = 0, reads = 0;
        for (const auto& r : server.requests()) {
            revokes += r.path == prefixed("login-sessions/revoke");
            reads += r.path == prefixed("login-sessions");
        }
        return revokes == 1 && reads == 2 && !screen.busy();
    }));
    const auto requests = server.requests();
    for (const auto& r : requests) {
        if (r.path == prefixed("login-sessions/revoke")) {
            EXPECT_EQ(json::parse(r.body), json({{"session_id", kSessionB}}));
        }
    }
    EXPECT_EQ(loggedOut, 0);
    EXPECT_TRUE(api->session());
}

TEST_F(AccountPages, SessionsPageErrorsAndADroppedListAfterSignOut) {
    server.reply("GET", prefixed("login-sessions"), 404, R"({"error":"not_found"})");
    AuthSessionsScreen screen(api.get(), {});
    screen.show();
    ASSERT_TRUE(waitUntil([&] { return screen.errorText().has_value(); }));
    EXPECT_EQ(*screen.errorText(), "로그인 기기 정보를 사용할 수 없습니다. 새로고침해 주세요.");
    EXPECT_TRUE(showsText(&screen, "로그인 기기 정보를 사용할 수 없습니다."));

    // A list with two current sessions is refused whole.
    server.reply("GET", prefixed("login-sessions"), 200,
                 listAnswer({sessionEntry(kSessionA, true), sessionEntry(kSessionB, true)}).dump());
    runTask(screen.load());
    EXPECT_EQ(*screen.errorText(),
              "로그인 정보를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요.");
    EXPECT_FALSE(screen.sessions());

    server.reply("GET", prefixed("login-sessions"), 200,
                 listAnswer({sessionEntry(kSessionA, true)}).dump());
    runTask(screen.load());
    ASSERT_TRUE(screen.sessions());
    // Signed out elsewhere: the next run drops what the page showed.
    runTask(api->logout());
    runTask(screen.load());
    EXPECT_FALSE(screen.sessions());
    EXPECT_EQ(*screen.errorText(), "로그인이 만료되었습니다. 다시 로그인해 주세요.");
    EXPECT_EQ(screen.heading(), "로그인 기기 0개 · 최대 10개");
}

TEST_F(AccountPages, RevokingThisDevicesSessionSignsOutAndCloses) {
    server.reply("GET", prefixed("login-sessions"), 200,
                 listAnswer({sessionEntry(kSessionA, true)}).dump());
    server.reply("POST", prefixed("login-sessions/revoke"), 200,
                 R"({"revoked":true,"current":true})");
    GatewayApi* client = api.get();
    bool closed = false;
    AuthSessionsScreen screen(api.get(),
                              [client]() -> QCoro::Task<void> { co_await client->logout(); });
    QObject::connect(&screen, &AuthSessionsScreen::closeRequested, [&] { closed = true; });
    screen.show();
    ASSERT_TRUE(
        waitUntil([&] { return buttonNamed(&screen, "이 기기 로그아웃") && !screen.busy(); }));
    buttonNamed(&screen, "이 기기 로그아웃")->click();
    RevokeSessionDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = screen.findChild<RevokeSessionDialog*>()); }));
    dialog->revokeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_FALSE(api->session());
    EXPECT_FALSE(store.stored);
}

TEST_F(AccountPages, EmailPageStatesAndTheSendButton) {
    server.reply("GET", prefixed("me"), 200,
                 R"({"email":"user@kivo.test","email_verified":false})");
    server.reply("POST", prefixed("email/verification"), 200,
                 R"({"status":"ok","already_verified":false})");
    AccountEmailVerificationScreen screen(api.get());
    screen.resize(420, 700);
    screen.show();
    ASSERT_TRUE(waitUntil([&] { return screen.state() && !screen.busy(); }));
    EXPECT_TRUE(showsText(&screen, "user@kivo.test"));
    EXPECT_TRUE(showsText(&screen, "메일의 인증 링크를 연 뒤 아래에서 인증 상태를 확인해 주세요."));
    EXPECT_EQ(screen.sendButton()->text(), "인증 메일 요청");
    EXPECT_EQ(screen.sendButton()->height(), theme::kFilledButtonHeight);

    screen.sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen.requested() && !screen.busy(); }));
    EXPECT_EQ(screen.sendButton()->text(), "인증 메일 다시 요청");
    EXPECT_TRUE(
        showsText(&screen, "인증 메일 발송을 요청했습니다. 받은편지함과 스팸함을 확인해 주세요."));

    // The service refuses the next one: the sending sentence for its code.
    server.reply("POST", prefixed("email/verification"), 503, R"({"error":"email_unavailable"})");
    runTask(screen.send());
    EXPECT_EQ(*screen.errorText(),
              "현재 인증 메일을 보낼 수 없습니다. 잠시 후 다시 요청해 주세요.");

    // Verified: the badge and its sentence, no send button.
    server.reply("GET", prefixed("me"), 200, R"({"email":"user@kivo.test","email_verified":true})");
    screen.reloadButton()->click();
    ASSERT_TRUE(
        waitUntil([&] { return screen.state() && screen.state()->verified && !screen.busy(); }));
    EXPECT_TRUE(showsText(&screen, "이메일 인증이 완료되었습니다."));
    EXPECT_FALSE(screen.sendButton()->isVisible());

    // No address: the help sentence and no send button.
    server.reply("GET", prefixed("me"), 200, R"({"email":null,"email_verified":false})");
    runTask(screen.load());
    EXPECT_TRUE(
        showsText(&screen, "등록된 이메일이 없습니다. 홈페이지 고객상담으로 문의해 주세요."));
    EXPECT_FALSE(screen.sendButton()->isVisible());

    // A verified state without an address is a broken answer.
    server.reply("GET", prefixed("me"), 200, R"({"email_verified":true})");
    runTask(screen.load());
    EXPECT_EQ(*screen.errorText(), "이메일 인증 상태를 확인하지 못했습니다. 다시 확인해 주세요.");
    EXPECT_FALSE(screen.state());

    // Signed out meanwhile: the state is dropped and the page asks to close.
    server.reply("GET", prefixed("me"), 200,
                 R"({"email":"user@kivo.test","email_verified":false})");
    runTask(screen.load());
    runTask(api->logout());
    runTask(screen.load());
    EXPECT_FALSE(screen.state());
    EXPECT_EQ(*screen.errorText(), "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요.");
    EXPECT_FALSE(screen.reloadButton()->isEnabled());
}

}  // namespace
}  // namespace kivo
