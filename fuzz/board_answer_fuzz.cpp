// libFuzzer target for the board list and post answers of the gateway.
// Input: one selector byte (bit 0: a post answer instead of a list; bits 1-2: the board, 3 is
// read as the question board; bit 3: read with a session; bits 4-7: the page asked for minus 1),
// then the JSON text of the answer.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/board_answer_fuzz/ (a list and a post answer of each board, as the gateway writes
// them), replayed by the test suite.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/board_fields.h"
#include "client/errors.h"

namespace {

using Json = nlohmann::ordered_json;

const QString kPostId = QStringLiteral("6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f");

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

kivo::BoardKind kindOf(std::uint8_t selector) {
    switch ((selector >> 1) & 3) {
        case 0:
            return kivo::BoardKind::faq;
        case 1:
            return kivo::BoardKind::notice;
        default:
            return kivo::BoardKind::qna;
    }
}

// What every accepted post holds, whatever the answer looked like.
void checkPost(const kivo::BoardPost& post, kivo::BoardKind kind, bool detail) {
    check(kivo::board_rules::isIdentifier(post.id));
    check(post.kind == kind);
    check(!post.title.isEmpty() && !kivo::isBlank(post.title));
    check(kivo::codePointCount(post.title) <= kivo::kBoardTitleLimit);
    check(kivo::codePointCount(post.text) <=
          (detail ? kivo::kBoardPostBodyLimit : kivo::kBoardExcerptLimit));
    check(post.createdAt.isValid() && post.createdAt.timeSpec() == Qt::UTC);
    check(post.replyCount >= 0 && (!detail || post.replyCount == 0));
    check(!post.canEdit || (kind == kivo::BoardKind::qna && post.authorLabel != "운영자"));
}

void readList(const Json& answer, kivo::BoardKind kind, int asked) {
    kivo::BoardPage page;
    try {
        page = kivo::parseBoardPage(answer, kind, asked);
    } catch (const kivo::ApiException& error) {
        check(error.code() == QStringLiteral("invalid_response"));
        return;
    }
    check(page.page >= 1 && page.page <= asked);
    check(page.posts.size() <= kivo::kBoardPostsPerPage);
    for (qsizetype i = 0; i < page.posts.size(); ++i) {
        checkPost(page.posts[i], kind, false);
        check(!page.posts[i].canEdit);
        for (qsizetype j = 0; j < i; ++j)
            check(page.posts[j].id != page.posts[i].id);
    }
}

void readDetail(const Json& answer, kivo::BoardKind kind, int asked, bool withSession) {
    kivo::BoardDetail detail;
    try {
        detail = kivo::parseBoardDetail(answer, kind, kPostId, asked, withSession);
    } catch (const kivo::ApiException& error) {
        check(error.code() == QStringLiteral("invalid_response"));
        return;
    }
    checkPost(detail.post, kind, true);
    check(detail.post.id == kPostId);
    check(withSession || !detail.post.canEdit);
    check(detail.page >= 1 && detail.page <= asked);
    check(detail.replies.size() <= kivo::kBoardRepliesPerPage);
    check(kind == kivo::BoardKind::qna || detail.replies.isEmpty());
    for (qsizetype i = 0; i < detail.replies.size(); ++i) {
        const kivo::BoardReply& reply = detail.replies[i];
        check(kivo::board_rules::isIdentifier(reply.id));
        check(kivo::codePointCount(reply.body) <= kivo::kBoardReplyBodyLimit);
        check(reply.createdAt.isValid() && reply.createdAt.timeSpec() == Qt::UTC);
        check(withSession || !reply.canEdit);
        check(!reply.canEdit || reply.authorLabel != "운영자");
        for (qsizetype j = 0; j < i; ++j)
            check(detail.replies[j].id != reply.id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    Json answer;
    try {
        answer = Json::parse(data + 1, data + size);
    } catch (const Json::exception&) {
        return 0;
    }
    const kivo::BoardKind kind = kindOf(selector);
    const int asked = 1 + (selector >> 4);
    if ((selector & 1) == 0) {
        readList(answer, kind, asked);
    } else {
        readDetail(answer, kind, asked, (selector & 8) != 0);
    }
    return 0;
}
