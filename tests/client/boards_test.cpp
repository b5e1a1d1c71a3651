// The boards client: every field rule of the gateway's answers (a passing and a failing value
// each), the requests of list, post and the six write actions, and the pending write with its
// idempotency key across retries, refusals and account changes.
#include "client/boards.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>

#include "client/errors.h"
#include "gateway_api_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::expectApiError;
using test::HttpsServer;
using test::runTask;

const char kPostId[] = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
const char kOtherId[] = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
const char kReplyId[] = "11111111-2222-4333-8444-555566667777";

json listPost(const std::string& id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee") {
    return {{"id", id},
            {"kind", "qna"},
            {"title", "연결이 안 됩니다"},
            {"excerpt", "회사 와이파이에서 연결이 안 됩니다."},
            {"author_label", "회원 0a1b2c3d"},
            {"by_operator", false},
            {"is_pinned", false},
            {"reply_count", 2},
            {"created_at", "2026-12-01T09:30:00.000Z"},
            {"updated_at", "2026-12-01T18:30:00+09:00"}};
}

json detailPost() {
    json post = listPost(kPostId);
    post.erase("excerpt");
    post.erase("reply_count");
    post["body"] = "본문";
    post["can_edit"] = true;
    return post;
}

json reply(const std::string& id = kReplyId) {
    return {{"id", id},
            {"body", "답변입니다"},
            {"author_label", "운영자"},
            {"by_operator", true},
            {"can_edit", false},
            {"created_at", "2026-12-02T01:00:00Z"},
            {"updated_at", "2026-12-02T01:00:00Z"}};
}

json listAnswer() {
    return {
        {"kind", "qna"}, {"posts", json::array({listPost()})}, {"page", 2}, {"has_older", true}};
}

json detailAnswer() {
    return {{"post", detailPost()},
            {"replies", json::array({reply()})},
            {"page", 1},
            {"has_older", false}};
}

// ---- field rules ----

struct RuleCase {
    const char* name;
    std::function<void(json&)> change;
    bool accepted;
};

void PrintTo(const RuleCase& c, std::ostream* out) {
    *out << c.name;
}

std::string repeated(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Changes of a list answer whose first post is `answer["posts"][0]`.
const RuleCase kListCases[] = {
    {"valid answer", [](json&) {}, true},
    {"identifier lower-case v4",
     [](json& a) { a["posts"][0]["id"] = "6f1c2d3e-4b5a-4c6d-ae7f-9a0b1c2d3e4f"; }, true},
    {"identifier upper case",
     [](json& a) { a["posts"][0]["id"] = "6F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F"; }, false},
    {"identifier version 1",
     [](json& a) { a["posts"][0]["id"] = "6f1c2d3e-4b5a-1c6d-8e7f-9a0b1c2d3e4f"; }, false},
    {"identifier with newline", [](json& a) { a["posts"][0]["id"] = std::string(kPostId) + "\n"; },
     false},
    {"title of 160 code points", [](json& a) { a["posts"][0]["title"] = repeated("가", 160); },
     true},
    {"title of 161 code points", [](json& a) { a["posts"][0]["title"] = repeated("가", 161); },
     false},
    {"title of 160 astral code points",
     [](json& a) { a["posts"][0]["title"] = repeated("😀", 160); }, true},
    {"title blank", [](json& a) { a["posts"][0]["title"] = " \t\u3000"; }, false},
    {"title empty", [](json& a) { a["posts"][0]["title"] = ""; }, false},
    {"title not a string", [](json& a) { a["posts"][0]["title"] = 5; }, false},
    {"excerpt empty", [](json& a) { a["posts"][0]["excerpt"] = ""; }, true},
    {"excerpt blank", [](json& a) { a["posts"][0]["excerpt"] = "   "; }, false},
    {"excerpt of 161 code points", [](json& a) { a["posts"][0]["excerpt"] = repeated("a", 161); },
     false},
    {"time with offset", [](json& a) { a["posts"][0]["created_at"] = "2026-12-01T18:30:00+09:00"; },
     true},
    {"time without zone", [](json& a) { a["posts"][0]["created_at"] = "2026-12-01T09:30:00"; },
     false},
    {"time not a date", [](json& a) { a["posts"][0]["created_at"] = "yesterdayZ"; }, false},
    {"time over 64 code points",
     [](json& a) {
         a["posts"][0]["created_at"] = "2026-12-01T09:30:00." + std::string(60, '0') + "Z";
     },
     false},
    {"updated equal to created",
     [](json& a) { a["posts"][0]["updated_at"] = "2026-12-01T09:30:00Z"; }, true},
    {"updated before created",
     [](json& a) { a["posts"][0]["updated_at"] = "2026-12-01T09:29:59Z"; }, false},
    {"author withdrawn member", [](json& a) { a["posts"][0]["author_label"] = "탈퇴 회원"; }, true},
    {"author operator",
     [](json& a) {
         a["posts"][0]["author_label"] = "운영자";
         a["posts"][0]["by_operator"] = true;
     },
     true},
    {"author operator label without flag",
     [](json& a) { a["posts"][0]["author_label"] = "운영자"; }, false},
    {"author flag without operator label", [](json& a) { a["posts"][0]["by_operator"] = true; },
     false},
    {"author member with upper-case hex",
     [](json& a) { a["posts"][0]["author_label"] = "회원 0A1B2C3D"; }, false},
    {"author other text", [](json& a) { a["posts"][0]["author_label"] = "관리자"; }, false},
    {"reply count zero", [](json& a) { a["posts"][0]["reply_count"] = 0; }, true},
    {"reply count negative", [](json& a) { a["posts"][0]["reply_count"] = -1; }, false},
    {"reply count fraction", [](json& a) { a["posts"][0]["reply_count"] = 1.5; }, false},
    {"pinned missing", [](json& a) { a["posts"][0].erase("is_pinned"); }, false},
    {"can_edit not read in a list", [](json& a) { a["posts"][0]["can_edit"] = "yes"; }, true},
    {"post of another kind", [](json& a) { a["posts"][0]["kind"] = "faq"; }, false},
    {"kind of another board", [](json& a) { a["kind"] = "faq"; }, false},
    {"page 1", [](json& a) { a["page"] = 1; }, true},
    {"page 0", [](json& a) { a["page"] = 0; }, false},
    {"page above the one asked", [](json& a) { a["page"] = 3; }, false},
    {"page as text", [](json& a) { a["page"] = "2"; }, false},
    {"has_older missing", [](json& a) { a.erase("has_older"); }, false},
    {"has_older not boolean", [](json& a) { a["has_older"] = 1; }, false},
    {"20 posts",
     [](json& a) {
         a["posts"] = json::array();
         for (int i = 0; i < 20; ++i)
             a["posts"].push_back(
                 listPost("aaaaaaaa-bbbb-4ccc-8ddd-0000000000" + std::to_string(10 + i)));
     },
     true},
    {"21 posts",
     [](json& a) {
         a["posts"] = json::array();
         for (int i = 0; i < 21; ++i)
             a["posts"].push_back(
                 listPost("aaaaaaaa-bbbb-4ccc-8ddd-0000000000" + std::to_string(10 + i)));
     },
     false},
    {"same identifier twice", [](json& a) { a["posts"].push_back(listPost()); }, false},
};

class ListRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ListRules, AnswerIsAcceptedOnlyWhenEveryRuleHolds) {
    json answer = listAnswer();
    GetParam().change(answer);
    if (GetParam().accepted) {
        const BoardPage page = parseBoardPage(answer, BoardKind::qna, 2);
        EXPECT_EQ(page.page, answer["page"].get<int>());
        EXPECT_EQ(page.posts.size(), answer["posts"].size());
    } else {
        try {
            parseBoardPage(answer, BoardKind::qna, 2);
            ADD_FAILURE() << "accepted";
        } catch (const ApiException& error) {
            EXPECT_EQ(error.code(), "invalid_response");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, ListRules, ::testing::ValuesIn(kListCases));

struct DetailCase {
    const char* name;
    std::function<void(json&)> change;
    BoardKind kind;
    bool withSession;
    bool accepted;
};

void PrintTo(const DetailCase& c, std::ostream* out) {
    *out << c.name;
}

json faqDetail() {
    json answer = detailAnswer();
    answer["post"]["kind"] = "faq";
    answer["post"]["author_label"] = "운영자";
    answer["post"]["by_operator"] = true;
    answer["post"]["can_edit"] = false;
    answer["replies"] = json::array();
    return answer;
}

const DetailCase kDetailCases[] = {
    {"valid question", [](json&) {}, BoardKind::qna, true, true},
    {"body of 10000 code points", [](json& a) { a["post"]["body"] = repeated("가", 10000); },
     BoardKind::qna, true, true},
    {"body of 10001 code points", [](json& a) { a["post"]["body"] = repeated("가", 10001); },
     BoardKind::qna, true, false},
    {"another post", [](json& a) { a["post"]["id"] = kOtherId; }, BoardKind::qna, true, false},
    {"editable without a session", [](json&) {}, BoardKind::qna, false, false},
    {"not editable without a session", [](json& a) { a["post"]["can_edit"] = false; },
     BoardKind::qna, false, true},
    {"editable reply without a session",
     [](json& a) {
         a["post"]["can_edit"] = false;
         a["replies"][0]["author_label"] = "회원 00000000";
         a["replies"][0]["by_operator"] = false;
         a["replies"][0]["can_edit"] = true;
     },
     BoardKind::qna, false, false},
    {"editable operator post",
     [](json& a) {
         a["post"]["author_label"] = "운영자";
         a["post"]["by_operator"] = true;
     },
     BoardKind::qna, true, false},
    {"editable operator reply", [](json& a) { a["replies"][0]["can_edit"] = true; }, BoardKind::qna,
     true, false},
    {"editable member reply",
     [](json& a) {
         a["replies"][0]["author_label"] = "회원 00000000";
         a["replies"][0]["by_operator"] = false;
         a["replies"][0]["can_edit"] = true;
     },
     BoardKind::qna, true, true},
    {"can_edit missing in a detail", [](json& a) { a["post"].erase("can_edit"); }, BoardKind::qna,
     true, false},
    {"reply body of 5000 code points",
     [](json& a) { a["replies"][0]["body"] = repeated("a", 5000); }, BoardKind::qna, true, true},
    {"reply body of 5001 code points",
     [](json& a) { a["replies"][0]["body"] = repeated("a", 5001); }, BoardKind::qna, true, false},
    {"reply updated before created",
     [](json& a) { a["replies"][0]["updated_at"] = "2026-12-01T00:00:00Z"; }, BoardKind::qna, true,
     false},
    {"reply identifier twice", [](json& a) { a["replies"].push_back(reply()); }, BoardKind::qna,
     true, false},
    {"30 replies",
     [](json& a) {
         a["replies"] = json::array();
         for (int i = 0; i < 30; ++i)
             a["replies"].push_back(
                 reply("11111111-2222-4333-8444-5555666677" + std::to_string(10 + i)));
     },
     BoardKind::qna, true, true},
    {"31 replies",
     [](json& a) {
         a["replies"] = json::array();
         for (int i = 0; i < 31; ++i)
             a["replies"].push_back(
                 reply("11111111-2222-4333-8444-5555666677" + std::to_string(10 + i)));
     },
     BoardKind::qna, true, false},
    {"FAQ without replies", [](json& a) { a = faqDetail(); }, BoardKind::faq, false, true},
    {"FAQ with a reply",
     [](json& a) {
         a = faqDetail();
         a["replies"].push_back(reply());
     },
     BoardKind::faq, false, false},
    {"editable FAQ post",
     [](json& a) {
         a = faqDetail();
         a["post"]["author_label"] = "회원 00000000";
         a["post"]["by_operator"] = false;
         a["post"]["can_edit"] = true;
     },
     BoardKind::faq, true, false},
    {"notice asked, FAQ answered", [](json& a) { a = faqDetail(); }, BoardKind::notice, false,
     false},
    {"page 2 when 1 was asked", [](json& a) { a["page"] = 2; }, BoardKind::qna, true, false},
    {"replies not an array", [](json& a) { a["replies"] = json::object(); }, BoardKind::qna, true,
     false},
};

class DetailRules : public ::testing::TestWithParam<DetailCase> {};

TEST_P(DetailRules, AnswerIsAcceptedOnlyWhenEveryRuleHolds) {
    json answer = detailAnswer();
    GetParam().change(answer);
    const auto parse = [&] {
        return parseBoardDetail(answer, GetParam().kind, QString::fromLatin1(kPostId), 1,
                                GetParam().withSession);
    };
    if (GetParam().accepted) {
        const BoardDetail detail = parse();
        EXPECT_EQ(detail.post.id, QString::fromLatin1(kPostId));
        EXPECT_EQ(detail.replies.size(), answer["replies"].size());
    } else {
        try {
            parse();
            ADD_FAILURE() << "accepted";
        } catch (const ApiException& error) {
            EXPECT_EQ(error.code(), "invalid_response");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, DetailRules, ::testing::ValuesIn(kDetailCases));

TEST(BoardFields, TimesAreKeptInUtcAndOnlyTheCreationTimeIsKept) {
    const BoardPost post = BoardPost::fromJson(listPost(), false);
    EXPECT_EQ(post.createdAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(post.createdAt, QDateTime(QDate(2026, 12, 1), QTime(9, 30), Qt::UTC));
    json shifted = listPost();
    shifted["created_at"] = "2026-12-01T18:30:00+09:00";
    EXPECT_EQ(BoardPost::fromJson(shifted, false).createdAt, post.createdAt);
    // A detail post reads no reply count; a list post no editability.
    EXPECT_EQ(BoardPost::fromJson(detailPost(), true).replyCount, 0);
    EXPECT_FALSE(BoardPost::fromJson(listPost(), false).canEdit);
}

// ---- requests ----

std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

class BoardsClient : public ::testing::Test {
protected:
    BoardsClient()
        : api(std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(),
                                           test::testOptions(server))) {
        server.reply("POST", prefixed("logout"), 200, R"({"status":"ok"})");
    }

    void signIn() {
        store.stored = test::storedSession("access-1", "refresh-1");
        runTask(api->restore());
        ASSERT_TRUE(api->session());
    }

    void answerWrite(int status, const json& body) {
        server.reply("POST", prefixed("boards/write"), status, body.dump());
    }

    std::vector<json> writeBodies() const {
        std::vector<json> bodies;
        for (const auto& request : server.requests()) {
            if (request.path == prefixed("boards/write"))
                bodies.push_back(json::parse(request.body));
        }
        return bodies;
    }

    HttpsServer server;
    test::SessionStore store;
    std::unique_ptr<GatewayApi> api;
};

TEST_F(BoardsClient, ListWithoutSessionSendsThePublicRouteWithoutCredentials) {
    server.reply("GET", prefixed("boards/qna"), 200, listAnswer().dump());
    Boards boards(api.get());
    const BoardPage page =
        runTask(boards.list(BoardKind::qna, 2, QStringLiteral("  와이파이 & +1  ")));
    EXPECT_EQ(page.page, 2);
    EXPECT_TRUE(page.hasOlder);
    ASSERT_EQ(page.posts.size(), 1);
    EXPECT_EQ(page.posts[0].replyCount, 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
              prefixed("boards/qna?page=2&q=%EC%99%80%EC%9D%B4%ED%8C%8C%EC%9D%B4%20%26%20%2B1"));
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
}

TEST_F(BoardsClient, ListWithSessionIsAuthorisedAndABlankQuerySendsNoQ) {
    signIn();
    json answer = listAnswer();
    answer["page"] = 1;
    server.reply("GET", prefixed("boards/qna"), 200, answer.dump());
    Boards boards(api.get());
    runTask(boards.list(BoardKind::qna, 1, QStringLiteral(" \t ")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, prefixed("boards/qna?page=1"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
}

TEST_F(BoardsClient, BadQueriesAndPagesFailWithoutARequest) {
    Boards boards(api.get());
    EXPECT_EQ(expectApiError(boards.list(BoardKind::faq, 1, QString(101, QLatin1Char('a')))).code(),
              "invalid_query");
    EXPECT_EQ(
        expectApiError(boards.list(BoardKind::faq, 1, QStringLiteral("a") + QChar(u'\0'))).code(),
        "invalid_query");
    EXPECT_EQ(expectApiError(boards.list(BoardKind::faq, 0, QString())).code(), "invalid_page");
    EXPECT_EQ(expectApiError(boards.list(BoardKind::faq, 1000001, QString())).code(),
              "invalid_page");
    EXPECT_EQ(expectApiError(boards.detail(BoardKind::faq, QStringLiteral("not-an-id"), 1)).code(),
              "invalid_response");
    EXPECT_TRUE(server.requests().empty());
    // 100 code points of an astral character (200 UTF-16 units) is still a valid query.
    json answer = listAnswer();
    answer["kind"] = "faq";
    answer["posts"] = json::array();
    answer["page"] = 1;
    server.reply("GET", prefixed("boards/faq"), 200, answer.dump());
    QString astral;
    for (int i = 0; i < 100; ++i)
        astral += QString::fromUtf8("😀");
    EXPECT_NO_THROW(runTask(boards.list(BoardKind::faq, 1, astral)));
}

TEST_F(BoardsClient, DetailSendsOnlyThePageAndChecksEditabilityAgainstTheSession) {
    json answer = detailAnswer();
    server.reply("GET", prefixed(std::string("boards/qna/") + kPostId), 200, answer.dump());
    Boards signedOut(api.get());
    // The answer marks the post editable, which no reader without a session may see.
    EXPECT_EQ(
        expectApiError(signedOut.detail(BoardKind::qna, QString::fromLatin1(kPostId), 1)).code(),
        "invalid_response");
    EXPECT_EQ(server.requests().back().target,
              prefixed(std::string("boards/qna/") + kPostId + "?page=1"));
    signIn();
    Boards signedIn(api.get());
    const BoardDetail detail =
        runTask(signedIn.detail(BoardKind::qna, QString::fromLatin1(kPostId), 1));
    EXPECT_TRUE(detail.post.canEdit);
    ASSERT_EQ(detail.replies.size(), 1);
    EXPECT_EQ(detail.replies[0].authorLabel, "운영자");
}

TEST_F(BoardsClient, AccountChangeAroundAReadEndsInSessionChanged) {
    server.reply("GET", prefixed("boards/faq"), 200, listAnswer().dump());
    Boards boards(api.get());
    signIn();
    EXPECT_FALSE(boards.sameAccount());
    EXPECT_EQ(expectApiError(boards.list(BoardKind::faq, 1, QString())).code(), "session_changed");
    EXPECT_TRUE(server.requests().empty());
}

struct WriteCase {
    const char* action;
    std::optional<std::string> postId;
    std::optional<std::string> target;
    const char* title;
    const char* body;
    json expected;  // without the key
    std::string answeredPost;
};

TEST_F(BoardsClient, EachActionSendsItsBodyInOrderAndChecksThePostOfTheAnswer) {
    signIn();
    const WriteCase cases[] = {
        {"post",
         std::nullopt,
         std::nullopt,
         "제목",
         "내용",
         {{"action", "post"}, {"title", "제목"}, {"body", "내용"}},
         kOtherId},
        {"edit_post",
         std::nullopt,
         kPostId,
         "새 제목",
         "새 내용",
         {{"action", "edit_post"}, {"target", kPostId}, {"title", "새 제목"}, {"body", "새 내용"}},
         kPostId},
        {"hide_post",
         std::nullopt,
         kPostId,
         "무시되는 제목",
         "무시되는 내용",
         {{"action", "hide_post"}, {"target", kPostId}, {"title", ""}, {"body", ""}},
         kPostId},
        {"reply",
         std::nullopt,
         kPostId,
         "질문 제목",
         "답변",
         {{"action", "reply"}, {"target", kPostId}, {"title", ""}, {"body", "답변"}},
         kPostId},
        {"edit_reply",
         kPostId,
         kReplyId,
         "",
         "고친 답변",
         {{"action", "edit_reply"}, {"target", kReplyId}, {"title", ""}, {"body", "고친 답변"}},
         kPostId},
        {"hide_reply",
         kPostId,
         kReplyId,
         "",
         "",
         {{"action", "hide_reply"}, {"target", kReplyId}, {"title", ""}, {"body", ""}},
         kPostId},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.action);
        server.clearRequests();
        answerWrite(200, {{"post_id", c.answeredPost}});
        Boards boards(api.get());
        const auto optional = [](const std::optional<std::string>& s) {
            return s ? std::optional<QString>(QString::fromStdString(*s)) : std::nullopt;
        };
        const QString reported = runTask(
            boards.write(QString::fromLatin1(c.action), QString::fromUtf8(c.body),
                         optional(c.postId), optional(c.target), QString::fromUtf8(c.title)));
        EXPECT_EQ(reported.toStdString(), c.answeredPost);
        EXPECT_FALSE(boards.hasPendingWrite());
        const auto bodies = writeBodies();
        ASSERT_EQ(bodies.size(), 1u);
        json sent = bodies[0];
        ASSERT_TRUE(sent.contains("idempotency_key"));
        EXPECT_TRUE(board_rules::isIdentifier(
            QString::fromStdString(sent["idempotency_key"].get<std::string>())));
        EXPECT_EQ(sent.items().begin().key(), "action");
        EXPECT_EQ(std::prev(sent.end()).key(), "idempotency_key");
        sent.erase("idempotency_key");
        EXPECT_EQ(sent, c.expected);
        EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer access-1");
    }
}

TEST_F(BoardsClient, BadWritesFailBeforeAnyRequest) {
    Boards signedOut(api.get());
    EXPECT_EQ(
        expectApiError(signedOut.write("post", "내용", std::nullopt, std::nullopt, "제목")).code(),
        "login_required");
    signIn();
    Boards boards(api.get());
    const QString post = QString::fromLatin1(kPostId);
    struct Case {
        QString action;
        QString body;
        std::optional<QString> postId;
        std::optional<QString> target;
        QString title;
        const char* code;
    };
    const Case cases[] = {
        {"delete", "내용", std::nullopt, post, "", "invalid_action"},
        {"post", "내용", std::nullopt, post, "제목", "invalid_action"},
        {"reply", "내용", std::nullopt, std::nullopt, "", "invalid_response"},
        {"reply", "내용", std::nullopt, post.toUpper(), "", "invalid_response"},
        {"edit_reply", "내용", std::nullopt, QString::fromLatin1(kReplyId), "", "invalid_response"},
        {"reply", " \n ", std::nullopt, post, "", "invalid_body"},
        {"reply", QString(5001, QLatin1Char('a')), std::nullopt, post, "", "invalid_body"},
        {"edit_post", QString(10001, QLatin1Char('a')), std::nullopt, post, "제목", "invalid_body"},
        {"post", QStringLiteral("a") + QChar(u'\0'), std::nullopt, std::nullopt, "제목",
         "invalid_body"},
        {"post", "내용", std::nullopt, std::nullopt, "  ", "invalid_title"},
        {"post", "내용", std::nullopt, std::nullopt, QString(161, QLatin1Char('t')),
         "invalid_title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.toStdString() + " " + c.code);
        EXPECT_EQ(
            expectApiError(boards.write(c.action, c.body, c.postId, c.target, c.title)).code(),
            c.code);
    }
    // Limits that are met exactly pass.
    answerWrite(200, {{"post_id", kPostId}});
    EXPECT_NO_THROW(runTask(boards.write("edit_post", QString(10000, QLatin1Char('a')),
                                         std::nullopt, post, QString(160, QLatin1Char('t')))));
    EXPECT_EQ(writeBodies().size(), 1u);
}

TEST_F(BoardsClient, ARetryAfterATimeoutSendsTheSameKeyAndChangedTextIsRefused) {
    signIn();
    GatewayApi::Options options = test::testOptions(server);
    options.responseTimeout = std::chrono::milliseconds(300);
    api = std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(), options);
    runTask(api->restore());
    Boards boards(api.get());
    const QString post = QString::fromLatin1(kPostId);
    server.neverAnswer("POST", prefixed("boards/write"));
    EXPECT_EQ(expectApiError(boards.write("reply", "답변", std::nullopt, post, "")).code(),
              "network_timeout");
    server.releaseHeld();
    ASSERT_TRUE(boards.hasPendingWrite());
    EXPECT_FALSE(boards.isWriting());

    // While the first is unsettled, different text is not sent at all.
    EXPECT_EQ(expectApiError(boards.write("reply", "다른 답변", std::nullopt, post, "")).code(),
              "board_write_pending");
    EXPECT_TRUE(boards.hasPendingWrite());

    answerWrite(200, {{"post_id", kPostId}});
    EXPECT_EQ(runTask(boards.write("reply", "답변", std::nullopt, post, "")), post);
    const auto bodies = writeBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_FALSE(boards.hasPendingWrite());
}

TEST_F(BoardsClient, ClientErrorsDropThePendingWriteButRateLimitsAndServerErrorsKeepIt) {
    signIn();
    Boards boards(api.get());
    const QString post = QString::fromLatin1(kPostId);
    const auto key = [&](std::size_t i) { return writeBodies().at(i)["idempotency_key"]; };

    answerWrite(429, {{"error", "too_many_posts"}});
    EXPECT_EQ(expectApiError(boards.write("reply", "답변", std::nullopt, post, "")).code(),
              "too_many_posts");
    EXPECT_TRUE(boards.hasPendingWrite());
    answerWrite(503, {{"error", "maintenance"}});
    expectApiError(boards.write("reply", "답변", std::nullopt, post, ""));
    EXPECT_TRUE(boards.hasPendingWrite());
    answerWrite(400, {{"error", "invalid_body"}});
    expectApiError(boards.write("reply", "답변", std::nullopt, post, ""));
    EXPECT_FALSE(boards.hasPendingWrite());
    answerWrite(200, {{"post_id", kPostId}});
    runTask(boards.write("reply", "답변", std::nullopt, post, ""));
    EXPECT_EQ(key(0), key(1));
    EXPECT_EQ(key(1), key(2));
    EXPECT_NE(key(2), key(3));
}

TEST_F(BoardsClient, AnAnswerNamingAnotherPostIsRefusedAndKeepsThePendingWrite) {
    signIn();
    Boards boards(api.get());
    answerWrite(200, {{"post_id", kOtherId}});
    EXPECT_EQ(expectApiError(
                  boards.write("reply", "답변", std::nullopt, QString::fromLatin1(kPostId), ""))
                  .code(),
              "invalid_response");
    EXPECT_TRUE(boards.hasPendingWrite());
    answerWrite(200, {{"post_id", "not-an-id"}});
    EXPECT_EQ(
        expectApiError(boards.write("post", "내용", std::nullopt, std::nullopt, "제목")).code(),
        "board_write_pending");
}

TEST_F(BoardsClient, SigningOutDropsThePendingWriteAndEveryLaterCallFails) {
    signIn();
    Boards boards(api.get());
    answerWrite(503, {{"error", "maintenance"}});
    expectApiError(boards.write("post", "내용", std::nullopt, std::nullopt, "제목"));
    ASSERT_TRUE(boards.hasPendingWrite());
    runTask(api->logout());
    EXPECT_EQ(
        expectApiError(boards.write("post", "내용", std::nullopt, std::nullopt, "제목")).code(),
        "session_changed");
    EXPECT_FALSE(boards.hasPendingWrite());
    EXPECT_EQ(expectApiError(boards.list(BoardKind::faq, 1, QString())).code(), "session_changed");
}

}  // namespace
}  // namespace kivo
