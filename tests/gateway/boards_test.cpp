// The board endpoints of kivo-gateway: the seeded boards with paging and search, reads with and
// without a token, questions and answers written through "boards/write" with their idempotency
// key, hiding, the edit rights of members, and strict requests.
#include "gateway_fixture.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <set>

namespace kivo::gateway::test {
namespace {

// Builds a fresh random UUID without braces, so each write carries an idempotency key that no
// earlier request to this gateway has used; a reused key would instead answer the earlier post or
// be refused with 409.
std::string newKey() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

class GatewayBoards : public ::testing::Test {
protected:
    GatewayProcess gateway;
    // Member initialisers run in declaration order, so gateway must stay declared before member,
    // which logs in through it as the fixture is built.
    Tokens member = gateway.login();

    // Creates a second account and logs it in; a second call in the same test would ask to create
    // the same email again, and the code here does not check that result.
    Tokens secondMember() {
        gateway.createAccount({{"email", "second@kivo.test"}, {"password", "second-password"}});
        return gateway.login("second@kivo.test", "second-password");
    }

    // Every board change goes through the one "boards/write" endpoint with the access token as
    // bearer; the action member of the body selects what happens.
    Answer write(const Json& body, const Tokens& tokens) {
        return gateway.post("boards/write", body, tokens.access);
    }

    // A new question of `tokens`' account; answers its id.
    std::string ask(const Tokens& tokens, const std::string& title = "질문 제목") {
        const Answer answer = write({{"action", "post"},
                                     {"title", title},
                                     {"body", "질문 내용"},
                                     {"idempotency_key", newKey()}},
                                    tokens);
        // A failed write is recorded but the test continues; the missing post_id then makes this
        // return an empty string, which later calls use as an id.
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.value("post_id", "");
    }

    // An empty bearer reads anonymously, which is how tests see can_edit false without a token;
    // page selects the page of replies.
    Json detail(const std::string& board, const std::string& id, const std::string& bearer = {},
                int page = 1) {
        const Answer answer =
            gateway.get("boards/" + board + "/" + id + "?page=" + std::to_string(page), bearer);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json;
    }
};

// Walks the listing upward until has_older is false; the set of ids makes any post that shows up
// on two pages fail the insert check.
TEST_F(GatewayBoards, SeededFaqPagesPinnedFirstUntilNoOlderPostsRemain) {
    std::set<std::string> seen;
    int page = 1;
    // page outlives the loop, so after the break it holds the last page number, which the
    // past-the-end check below compares against.
    for (;; ++page) {
        const Answer answer = gateway.get("boards/faq?page=" + std::to_string(page));
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.json["kind"], "faq");
        EXPECT_EQ(answer.json["page"], page);
        const Json& posts = answer.json["posts"];
        ASSERT_LE(posts.size(), 20u);
        for (const Json& post : posts) {
            EXPECT_TRUE(seen.insert(post["id"].get<std::string>()).second);
            EXPECT_EQ(post["author_label"], "운영자");
            EXPECT_EQ(post["by_operator"], true);
            // Listings carry no body and no can_edit flag; those come only from the detail read.
            EXPECT_FALSE(post.contains("body"));
            EXPECT_FALSE(post.contains("can_edit"));
        }
        // The seed pins exactly two FAQ posts, and they lead page 1 with the third post already
        // unpinned; this needs page 1 to hold at least three posts.
        if (page == 1) {
            EXPECT_EQ(posts[0]["is_pinned"], true);
            EXPECT_EQ(posts[1]["is_pinned"], true);
            EXPECT_EQ(posts[2]["is_pinned"], false);
        }
        if (!answer.json["has_older"].get<bool>())
            break;
    }
    // At least three pages of at most 20 posts means the seed has more than 40 FAQ posts.
    EXPECT_GE(page, 3);
    // A page past the end answers the last page.
    const Answer beyond = gateway.get("boards/faq?page=99");
    // Page 99 is clamped: if the loop stopped on page 3, this answer reports page 3 and no older
    // posts.
    EXPECT_EQ(beyond.json["page"], page);
    EXPECT_EQ(beyond.json["has_older"], false);
}

TEST_F(GatewayBoards, SearchLooksAtTitleAndBody) {
    const Answer byTitle = gateway.get("boards/faq?page=1&q=%ED%99%98%EB%B6%88");  // "환불"
    ASSERT_EQ(byTitle.status, 200);
    bool titleHit = false;
    bool bodyOnlyHit = false;
    // Each hit must match in its title or, failing that, in its full body read through detail; the
    // test needs at least one hit of each kind.
    for (const Json& post : byTitle.json["posts"]) {
        const std::string title = post["title"];
        if (title.find("환불") != std::string::npos) {
            titleHit = true;
        } else {
            const Json full = detail("faq", post["id"]);
            EXPECT_NE(full["post"]["body"].get<std::string>().find("환불"), std::string::npos);
            bodyOnlyHit = true;
        }
    }
    EXPECT_TRUE(titleHit);
    EXPECT_TRUE(bodyOnlyHit);
    // ASCII letters match in any case.
    const Answer anyCase = gateway.get("boards/faq?page=1&q=wireGUARD");
    EXPECT_FALSE(anyCase.json["posts"].empty());
    const Answer none = gateway.get("boards/faq?page=1&q=zzzz-nothing");
    EXPECT_TRUE(none.json["posts"].empty());
    // A search with no hits is still a normal page 1 with an empty list, not an error.
    EXPECT_EQ(none.json["page"], 1);
}

TEST_F(GatewayBoards, QueriesAreStrict) {
    // Each path must get 400: no page, a page below 1 or above 1000000, a leading zero, a repeated
    // page, an unknown parameter, a NUL in q, and q on a detail read.
    const char* refused[] = {
        "boards/faq",  // no page
        "boards/faq?page=0",
        "boards/faq?page=1000001",
        "boards/faq?page=01",
        "boards/faq?page=1&page=2",
        "boards/faq?page=1&sort=new",
        "boards/faq?page=1&q=%00",
        "boards/notice/6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f?page=1&q=x",
    };
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(gateway.get(path).status, 400);
    }
    // A query of 101 characters is refused with its own error code rather than a bare 400.
    const std::string tooLong = "boards/faq?page=1&q=" + std::string(101, 'a');
    EXPECT_EQ(gateway.get(tooLong).error(), "invalid_query");
    EXPECT_EQ(gateway.get("boards/news?page=1").error(), "board_not_found");
    // The board path is read-only; writes go to "boards/write" instead.
    EXPECT_EQ(gateway.post("boards/faq", Json::object()).status, 405);
    // A bad bearer is refused even on a read that works with no token at all.
    EXPECT_EQ(gateway.get("boards/faq?page=1", "not-a-token").status, 401);
}

TEST_F(GatewayBoards, QuestionsWithAnswersPageNewestFirst) {
    const Answer list = gateway.get("boards/qna?page=1");
    // Relies on the seeded Q&A board listing first a question with 35 answers.
    const Json& busy = list.json["posts"][0];
    EXPECT_EQ(busy["reply_count"], 35);
    const Json first = detail("qna", busy["id"]);
    // Replies come 30 to a page, newest first: page 1 starts with answer 35 and holds 35 down to
    // 6, page 2 the last 5 with has_older false; rfind(prefix, 0) == 0 checks the body starts with
    // the prefix.
    EXPECT_EQ(first["replies"].size(), 30u);
    EXPECT_EQ(first["has_older"], true);
    EXPECT_EQ(first["replies"][0]["body"].get<std::string>().rfind("답변 35", 0), 0u);
    const Json second = detail("qna", busy["id"], {}, 2);
    EXPECT_EQ(second["replies"].size(), 5u);
    EXPECT_EQ(second["has_older"], false);
    // Seeded posts of withdrawn accounts stay listed under their own label; the first two pages
    // are scanned for one.
    bool withdrawn = false;
    for (int page = 1; page <= 2; ++page) {
        const Answer answer = gateway.get("boards/qna?page=" + std::to_string(page));
        for (const Json& post : answer.json["posts"])
            withdrawn = withdrawn || post["author_label"] == "탈퇴 회원";
    }
    EXPECT_TRUE(withdrawn);
}

TEST_F(GatewayBoards, MembersWriteEditAndHideTheirOwnQuestionsAndAnswers) {
    const std::string post = ask(member, "내 질문");
    Json read = detail("qna", post, member.access);
    EXPECT_EQ(read["post"]["can_edit"], true);
    EXPECT_EQ(read["post"]["by_operator"], false);
    // The two Hangul syllables take 3 UTF-8 bytes each, so the first 7 bytes are them plus the
    // following space.
    EXPECT_EQ(read["post"]["author_label"].get<std::string>().substr(0, 7), "회원 ");
    // Without a token nothing is editable.
    EXPECT_EQ(detail("qna", post)["post"]["can_edit"], false);

    // A reply sends an empty title, and the write answers with the id of the question it belongs
    // to, not the reply.
    Answer answer = write({{"action", "reply"},
                           {"target", post},
                           {"title", ""},
                           {"body", "제 답변"},
                           {"idempotency_key", newKey()}},
                          member);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json["post_id"], post);
    read = detail("qna", post, member.access);
    ASSERT_EQ(read["replies"].size(), 1u);
    // The reply's own id is only found through the detail read.
    const std::string reply = read["replies"][0]["id"];
    EXPECT_EQ(read["replies"][0]["can_edit"], true);

    answer = write({{"action", "edit_reply"},
                    {"target", reply},
                    {"title", ""},
                    {"body", "고친 답변"},
                    {"idempotency_key", newKey()}},
                   member);
    EXPECT_EQ(answer.json["post_id"], post);
    EXPECT_EQ(detail("qna", post)["replies"][0]["body"], "고친 답변");
    answer = write({{"action", "edit_post"},
                    {"target", post},
                    {"title", "고친 질문"},
                    {"body", "고친 내용"},
                    {"idempotency_key", newKey()}},
                   member);
    EXPECT_EQ(answer.status, 200);
    read = detail("qna", post);
    EXPECT_EQ(read["post"]["title"], "고친 질문");
    // Timestamps are compared as text, which orders correctly only while both use the same ISO
    // format.
    EXPECT_GE(read["post"]["updated_at"].get<std::string>(),
              read["post"]["created_at"].get<std::string>());

    answer = write({{"action", "hide_reply"},
                    {"target", reply},
                    {"title", ""},
                    {"body", ""},
                    {"idempotency_key", newKey()}},
                   member);
    EXPECT_EQ(answer.json["post_id"], post);
    // The hidden reply is gone from an anonymous read of the question.
    EXPECT_TRUE(detail("qna", post)["replies"].empty());
    answer = write({{"action", "hide_post"},
                    {"target", post},
                    {"title", ""},
                    {"body", ""},
                    {"idempotency_key", newKey()}},
                   member);
    EXPECT_EQ(answer.json["post_id"], post);
    // Hiding the question makes a later read answer post_not_found.
    EXPECT_EQ(gateway.get("boards/qna/" + post + "?page=1").error(), "post_not_found");
}

TEST_F(GatewayBoards, NobodyChangesWhatIsNotTheirs) {
    const std::string post = ask(member);
    write({{"action", "reply"},
           {"target", post},
           {"title", ""},
           {"body", "답변"},
           {"idempotency_key", newKey()}},
          member);
    // Reply ids are visible to an anonymous read.
    const std::string reply = detail("qna", post)["replies"][0]["id"];
    const Tokens other = secondMember();
    EXPECT_EQ(detail("qna", post, other.access)["post"]["can_edit"], false);
    // The idempotency keys are added in the loop so each attempt is a new request.
    const Json attempts[] = {
        {{"action", "edit_post"}, {"target", post}, {"title", "x"}, {"body", "x"}},
        {{"action", "hide_post"}, {"target", post}, {"title", ""}, {"body", ""}},
        {{"action", "edit_reply"}, {"target", reply}, {"title", ""}, {"body", "x"}},
        {{"action", "hide_reply"}, {"target", reply}, {"title", ""}, {"body", ""}},
    };
    // attempt is a copy so the key can be added; every change by the other account is answered
    // 404, the same status as a target that does not exist.
    for (Json attempt : attempts) {
        SCOPED_TRACE(attempt.dump());
        attempt["idempotency_key"] = newKey();
        EXPECT_EQ(write(attempt, other).status, 404);
    }
    // Operators' posts and answers are nobody's to change through the client API.
    const Json faq = gateway.get("boards/faq?page=1").json["posts"][0];
    EXPECT_EQ(write({{"action", "edit_post"},
                     {"target", faq["id"]},
                     {"title", "x"},
                     {"body", "x"},
                     {"idempotency_key", newKey()}},
                    member)
                  .status,
              404);
    // An FAQ post takes no replies, refused with its own code rather than 404.
    EXPECT_EQ(write({{"action", "reply"},
                     {"target", faq["id"]},
                     {"title", ""},
                     {"body", "x"},
                     {"idempotency_key", newKey()}},
                    member)
                  .error(),
              "replies_not_allowed");
    // None of the refused attempts altered the reply list.
    EXPECT_EQ(detail("qna", post)["replies"].size(), 1u);
}

TEST_F(GatewayBoards, TheSameKeyAndBodyGiveTheSamePostAndAnotherBodyIsRefused) {
    const Json body = {{"action", "post"},
                       {"title", "한 번만"},
                       {"body", "같은 요청"},
                       {"idempotency_key", newKey()}};
    const Answer first = write(body, member);
    // The same key with the same body answers the post already made instead of a second one.
    const Answer again = write(body, member);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(again.json["post_id"], first.json["post_id"]);
    Json changed = body;
    changed["body"] = "다른 요청";
    // The same key with a different body is refused with 409.
    const Answer refused = write(changed, member);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error(), "idempotency_key_reused");
    // Counts listed posts with that title on the first search page, proving the repeat created
    // nothing new.
    int mine = 0;
    const Answer found = gateway.get("boards/qna?page=1&q=%ED%95%9C%20%EB%B2%88%EB%A7%8C");
    for (const Json& post : found.json["posts"])
        mine += post["title"] == "한 번만" ? 1 : 0;
    EXPECT_EQ(mine, 1);
    // Another account's identical key is its own.
    EXPECT_NE(write(body, secondMember()).json["post_id"], first.json["post_id"]);
}

TEST_F(GatewayBoards, WritesAreStrictAboutTheirMembers) {
    const std::string post = ask(member);
    struct Case {
        Json body;
        const char* code;
    };
    // Expected codes: no key or an unknown or wrongly typed member is invalid_request, a key of
    // "x" invalid_idempotency_key, an unknown action or a target on a new post invalid_action, a
    // missing or malformed target invalid_target, a title on a reply or a blank or 161-character
    // title invalid_title, a whitespace-only body, a 5001-character reply or a body on a hide
    // invalid_body.
    const Case cases[] = {
        {{{"action", "post"}, {"title", "t"}, {"body", "b"}}, "invalid_request"},
        {{{"action", "post"}, {"title", "t"}, {"body", "b"}, {"idempotency_key", "x"}},
         "invalid_idempotency_key"},
        {{{"action", "post"}, {"title", "t"}, {"body", "b"}, {"kind", "qna"}}, "invalid_request"},
        {{{"action", "delete"}, {"title", ""}, {"body", ""}}, "invalid_action"},
        {{{"action", "post"}, {"target", post}, {"title", "t"}, {"body", "b"}}, "invalid_action"},
        {{{"action", "reply"}, {"title", ""}, {"body", "b"}}, "invalid_target"},
        {{{"action", "reply"}, {"target", "X"}, {"title", ""}, {"body", "b"}}, "invalid_target"},
        {{{"action", "reply"}, {"target", post}, {"title", "t"}, {"body", "b"}}, "invalid_title"},
        {{{"action", "post"}, {"title", " "}, {"body", "b"}}, "invalid_title"},
        {{{"action", "post"}, {"title", std::string(161, 't')}, {"body", "b"}}, "invalid_title"},
        {{{"action", "post"}, {"title", "t"}, {"body", "\u3000\n"}}, "invalid_body"},
        {{{"action", "reply"}, {"target", post}, {"title", ""}, {"body", std::string(5001, 'b')}},
         "invalid_body"},
        {{{"action", "hide_post"}, {"target", post}, {"title", ""}, {"body", "b"}}, "invalid_body"},
        {{{"action", "post"}, {"title", 5}, {"body", "b"}}, "invalid_request"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.body.dump());
        // Cases expecting invalid_request are sent as they stand, so the keyless case stays
        // keyless; every other case without a key gets a fresh one so the key check cannot mask
        // the code under test.
        if (!c.body.contains("idempotency_key") && std::string(c.code) != "invalid_request")
            c.body["idempotency_key"] = newKey();
        const Answer answer = write(c.body, member);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.error(), c.code);
    }
    // A valid body without a token is refused with 401.
    EXPECT_EQ(
        gateway
            .post(
                "boards/write",
                {{"action", "post"}, {"title", "t"}, {"body", "b"}, {"idempotency_key", newKey()}})
            .status,
        401);
    // A body of exactly 10000 code points is taken.
    EXPECT_EQ(write({{"action", "post"},
                     {"title", std::string(160, 't')},
                     {"body",
                      [] {
                          // 10000 three-byte syllables make 30000 UTF-8 bytes; with the
                          // 160-character title, one under the refused 161, the post is still
                          // taken.
                          std::string s;
                          for (int i = 0; i < 10000; ++i)
                              s += "가";
                          return s;
                      }()},
                     {"idempotency_key", newKey()}},
                    member)
                  .status,
              200);
}

TEST_F(GatewayBoards, AnExcerptIsNeverBlankEvenWhenTheBodyStartsWithSpace) {
    // 200 ASCII spaces, then an ideographic space and a newline: the excerpt must skip every kind
    // of leading whitespace and start at the text.
    const std::string body = std::string(200, ' ') + "\u3000\n본문은 여기부터";
    const Answer answer = write({{"action", "post"},
                                 {"title", "공백으로 시작"},
                                 {"body", body},
                                 {"idempotency_key", newKey()}},
                                member);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Answer list = gateway.get("boards/qna?page=1");
    // Listings are newest first, so the new post leads page 1.
    ASSERT_EQ(list.json["posts"][0]["id"], answer.json["post_id"]);
    EXPECT_EQ(list.json["posts"][0]["excerpt"], "본문은 여기부터");
}

TEST_F(GatewayBoards, NewQuestionsAreLimitedPerMinute) {
    // Five questions are taken; a sixth in the same minute is refused with 429.
    for (int i = 0; i < 5; ++i)
        ask(member);
    const Answer limited = write(
        {{"action", "post"}, {"title", "t"}, {"body", "b"}, {"idempotency_key", newKey()}}, member);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.error(), "too_many_posts");
}

}  // namespace
}  // namespace kivo::gateway::test
