// The deletion model's checks and its one-send rule against a local HTTPS server, and the
// sentences of the deletion page.
#include "client/account_deletion.h"

#include <gtest/gtest.h>
#include <QRegularExpression>

#include "client/account_deletion_screen.h"
#include "client/errors.h"
#include "gateway_api_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::expectApiError;
using test::HttpsServer;
using test::runTask;

const char kAccount[] = "5e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
const char kOtherAccount[] = "6f2a3b4c-5d6e-4f7a-9b8c-0d1e2f3a4b5c";

std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

class AccountDeletionModel : public ::testing::Test {
protected:
    AccountDeletionModel()
        : api(std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(),
                                           test::testOptions(server))) {
        store.stored = test::storedSession("access-1", "refresh-1");
        runTask(api->restore());
        // The challenge answers for whatever request id was sent.
        server.route("POST", prefixed("account-deletion/challenge"),
                     [this](const httplib::Request& req, httplib::Response& res) {
                         const json body = json::parse(req.body);
                         const json answer = {{"request_id", body["request_id"]},
                                              {"expires_in", 300},
                                              {"account_id", challengeAccount},
                                              {"challenge_token", std::string(40, 'c')},
                                              {"status_token", "dst." + std::string(40, 's')}};
                         res.set_content(answer.dump(), "application/json");
                     });
    }

    std::unique_ptr<AccountDeletion> model(std::optional<QString> expected = QString(kAccount)) {
        return std::make_unique<AccountDeletion>(api.get(), expected, [this] { return now; });
    }

    int requestsTo(const std::string& path) const {
        int count = 0;
        for (const auto& r : server.requests())
            count += r.path == prefixed(path);
        return count;
    }

    json status(const AccountDeletion& m, const char* state) const {
        return {{"request_id", m.requestId()->toStdString()},
                {"state", state},
                {"cancel_before", "2026-09-01T01:30:00Z"},
                {"can_restore", true}};
    }

    HttpsServer server;
    test::SessionStore store;
    std::unique_ptr<GatewayApi> api;
    std::string challengeAccount = kAccount;
    QDateTime now = QDateTime(QDate(2026, 8, 2), QTime(10, 0), Qt::UTC);
};

TEST_F(AccountDeletionModel, BadPasswordsAreRefusedWithoutARequest) {
    auto m = model();
    for (const QString& password : {QString(), QString(1025, QLatin1Char('a')),
                                    QStringLiteral("pass") + QChar(0) + QStringLiteral("word")}) {
        EXPECT_EQ(expectApiError(m->verify(password)).code(), "invalid_password");
    }
    EXPECT_EQ(requestsTo("account-deletion/challenge"), 0);
    // 1024 code points outside the basic plane are 2048 UTF-16 units and still accepted.
    QString astral;
    for (int i = 0; i < 1024; ++i)
        astral += QString::fromUcs4(U"😀", 1);
    ASSERT_EQ(astral.size(), 2048);
    runTask(m->verify(astral));
    EXPECT_TRUE(m->hasChallenge());
    EXPECT_EQ(m->accountId(), QString(kAccount));
    EXPECT_EQ(*m->challengeDeadline(), now.addSecs(300));
    EXPECT_FALSE(m->busy());
    // The request id is a lower-case version-4 UUID, kept for every identity check.
    const QString id = *m->requestId();
    EXPECT_TRUE(QRegularExpression(
                    QRegularExpression::anchoredPattern(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
                    .match(id)
                    .hasMatch());
    const json sent = json::parse(server.requests().back().body);
    EXPECT_EQ(sent["request_id"], id.toStdString());
}

TEST_F(AccountDeletionModel, AnotherAccountsProofIsASessionChange) {
    challengeAccount = kOtherAccount;
    auto m = model();
    EXPECT_EQ(expectApiError(m->verify("password")).code(), "session_changed");
    EXPECT_FALSE(m->hasChallenge());
    EXPECT_FALSE(m->busy());
    // Without a configured account the service's answer is taken.
    auto unbound = model(std::nullopt);
    runTask(unbound->verify("password"));
    EXPECT_EQ(unbound->accountId(), QString(kOtherAccount));
}

TEST_F(AccountDeletionModel, ConfirmationWordAndProofLifetimeAreCheckedBeforeSending) {
    auto m = model();
    runTask(m->verify("password"));
    EXPECT_EQ(expectApiError(m->submit("탈퇴 ")).code(), "confirmation_required");
    EXPECT_EQ(expectApiError(m->submit("삭제")).code(), "confirmation_required");
    now = now.addSecs(300);
    EXPECT_EQ(expectApiError(m->submit("탈퇴")).code(), "invalid_deletion_proof");
    EXPECT_EQ(requestsTo("account-deletion/request"), 0);
    EXPECT_FALSE(m->submitted());
}

TEST_F(AccountDeletionModel, AnUnknownOutcomeIsNeverSentAgainAndARefusalMakesItKnown) {
    auto m = model();
    runTask(m->verify("password"));
    server.neverAnswer("POST", prefixed("account-deletion/request"));
    EXPECT_EQ(expectApiError(m->submit("탈퇴")).code(), "network_timeout");
    EXPECT_TRUE(m->outcomeUnknown());
    EXPECT_TRUE(m->submitted());
    EXPECT_EQ(expectApiError(m->submit("탈퇴")).code(), "deletion_busy");
    EXPECT_EQ(expectApiError(m->verify("password")).code(), "deletion_busy");
    EXPECT_EQ(requestsTo("account-deletion/request"), 1);

    server.releaseHeld();
    // The state read back settles it.
    server.reply("POST", prefixed("account-deletion/status"), 200, status(*m, "pending").dump());
    runTask(m->refresh());
    EXPECT_FALSE(m->outcomeUnknown());
    EXPECT_EQ(m->state(), DeletionState::pending);

    // A fresh model whose request is refused outright (409): known, and not submitted.
    auto refused = model();
    runTask(refused->verify("password"));
    server.reply("POST", prefixed("account-deletion/request"), 409,
                 R"({"error":"deletion_request_conflict"})");
    EXPECT_EQ(expectApiError(refused->submit("탈퇴")).code(), "deletion_request_conflict");
    EXPECT_FALSE(refused->outcomeUnknown());
    EXPECT_FALSE(refused->submitted());

    // 429 and 5xx leave it unknown.
    for (const char* answer : {R"({"error":"rate_limited"})", R"({"error":"server_error"})"}) {
        auto busy = model();
        runTask(busy->verify("password"));
        server.reply("POST", prefixed("account-deletion/request"),
                     std::string(answer).find("rate") != std::string::npos ? 429 : 503, answer);
        expectApiError(busy->submit("탈퇴"));
        EXPECT_TRUE(busy->outcomeUnknown()) << answer;
    }
}

TEST_F(AccountDeletionModel, StatusObjectsAreCheckedWhole) {
    auto m = model();
    runTask(m->verify("password"));
    const auto code = [&](json answer) {
        try {
            m->readStatus(answer);
        } catch (const ApiException& error) {
            return error.code();
        }
        return QStringLiteral("accepted");
    };
    json other = status(*m, "pending");
    other["request_id"] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    EXPECT_EQ(code(other), "invalid_response");
    EXPECT_EQ(code(status(*m, "deleted")), "invalid_response");
    json zoneless = status(*m, "pending");
    zoneless["cancel_before"] = "2026-09-01T01:30:00";
    EXPECT_EQ(code(zoneless), "invalid_response");
    json restoreText = status(*m, "pending");
    restoreText["can_restore"] = "yes";
    EXPECT_EQ(code(restoreText), "invalid_response");
    json bare = {{"request_id", m->requestId()->toStdString()}, {"state", "pending"}};
    EXPECT_EQ(code(bare), "accepted");
    EXPECT_EQ(code(status(*m, "completed")), "accepted");
    // A final state does not turn back.
    EXPECT_EQ(code(status(*m, "pending")), "invalid_response");
    EXPECT_EQ(m->state(), DeletionState::completed);
}

TEST_F(AccountDeletionModel, SignedOutBindingKeepsStatusQueriesWorking) {
    auto m = model();
    runTask(m->verify("password"));
    EXPECT_THROW(m->bindLocalLogout(), ApiException);  // still signed in
    server.reply("POST", prefixed("logout"), 200, R"({"logged_out":true})");
    runTask(api->logout());
    EXPECT_THROW(m->checkAccount(), ApiException);
    m->bindLocalLogout();
    server.reply("POST", prefixed("account-deletion/status"), 200, status(*m, "pending").dump());
    runTask(m->refresh());
    EXPECT_EQ(m->state(), DeletionState::pending);
}

TEST(AccountDeletionMessages, FirstMatchingRowWins) {
    const auto fail = [](const char* code) {
        return std::make_exception_ptr(ApiException(QString::fromLatin1(code)));
    };
    EXPECT_EQ(accountDeletionMessage(fail("invalid_credentials"), true, true),
              "현재 비밀번호를 확인해 주세요. 소셜 로그인만 사용했다면 먼저 이메일로 로그인 "
              "비밀번호를 재설정해 주세요.");
    EXPECT_EQ(accountDeletionMessage(fail("rate_limited"), false, false),
              "요청이 많습니다. 잠시 후 다시 시도해 주세요.");
    EXPECT_EQ(accountDeletionMessage(fail("unauthorized"), false, false),
              "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요.");
    EXPECT_EQ(accountDeletionMessage(fail("invalid_deletion_proof"), false, true),
              "본인 확인의 유효 시간이 지났거나 계정 정보가 바뀌었습니다. 처리 상태를 확인한 뒤 "
              "다시 로그인해 주세요.");
    EXPECT_EQ(accountDeletionMessage(fail("local_cleanup_pending"), true, true),
              "이 기기의 연결·로그인 정리를 완료하지 못했습니다. 기기 정리만 다시 시도해 주세요.");
    EXPECT_EQ(accountDeletionMessage(fail("network_timeout"), false, true),
              "탈퇴 접수 결과가 불명확합니다. 먼저 처리 상태를 확인해 주세요. 자동으로 다시 "
              "접수하지 않습니다.");
    EXPECT_EQ(accountDeletionMessage(fail("confirmation_required"), false, false),
              "처리하지 못했습니다. 잠시 후 다시 시도해 주세요.");
}

}  // namespace
}  // namespace kivo
