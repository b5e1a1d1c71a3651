// What the boards are made of (kinds, posts, replies, pages) and the field checks every board
// answer of the gateway passes before anything of it is shown. Pure functions over JSON, so the
// checks are tested and fuzzed without a network.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

enum class BoardKind {
    faq,     // frequently asked questions, written by operators
    notice,  // notices, written by operators
    qna,     // members' questions with operators' and members' answers
};

inline constexpr BoardKind kAllBoardKinds[] = {BoardKind::faq, BoardKind::notice, BoardKind::qna};

// "faq", "notice", "qna".
QString boardWireName(BoardKind kind);
// "FAQ", "공지", "질문답변".
QString boardLabel(BoardKind kind);
std::optional<BoardKind> boardKindFromWireName(const QString& name);

// Longest texts the boards carry, in code points.
inline constexpr int kBoardTitleLimit = 160;
inline constexpr int kBoardExcerptLimit = 160;
inline constexpr int kBoardPostBodyLimit = 10000;
inline constexpr int kBoardReplyBodyLimit = 5000;
inline constexpr int kBoardQueryLimit = 100;
inline constexpr int kBoardPageLimit = 1000000;
inline constexpr int kBoardPostsPerPage = 20;
inline constexpr int kBoardRepliesPerPage = 30;

struct BoardPost {
    QString id;
    BoardKind kind = BoardKind::faq;
    QString title;
    // The excerpt in a list, the whole body in a detail.
    QString text;
    QString authorLabel;
    bool pinned = false;
    bool canEdit = false;
    QDateTime createdAt;  // UTC
    int replyCount = 0;   // always 0 in a detail

    // Throws ApiException("invalid_response") on any breach of the field rules.
    static BoardPost fromJson(const nlohmann::ordered_json& value, bool detail);
};

struct BoardReply {
    QString id;
    QString body;
    QString authorLabel;
    bool canEdit = false;
    QDateTime createdAt;  // UTC

    static BoardReply fromJson(const nlohmann::ordered_json& value);
};

struct BoardPage {
    QList<BoardPost> posts;
    int page = 1;
    bool hasOlder = false;
};

struct BoardDetail {
    BoardPost post;
    QList<BoardReply> replies;
    int page = 1;
    bool hasOlder = false;
};

// The field rules, one function each; none (or false) for a value that breaks the rule.
namespace board_rules {

// A lower-case version-4 UUID.
bool isIdentifier(const QString& text);
std::optional<QString> identifier(const nlohmann::ordered_json& value);
// A string of at most `limit` code points; when not empty it holds something besides white
// space. `required` also refuses the empty string.
std::optional<QString> text(const nlohmann::ordered_json& value, int limit, bool required = false);
// An ISO 8601 date and time with "Z" or a numeric offset (at most 64 code points), in UTC.
std::optional<QDateTime> time(const nlohmann::ordered_json& value);
// "author_label" and "by_operator" of an object: the label when both hold and agree.
struct Author {
    QString label;
    bool byOperator = false;
};
std::optional<Author> author(const nlohmann::ordered_json& object);
// "page" of an answer: an integer from 1 to the page asked for.
std::optional<int> page(const nlohmann::ordered_json& value, int asked);

}  // namespace board_rules

// Counting and blank checks shared with the write checks and the editor.
int codePointCount(const QString& text);
bool isBlank(const QString& text);

// The whole answer of a list request; throws ApiException("invalid_response").
BoardPage parseBoardPage(const nlohmann::ordered_json& answer, BoardKind kind, int askedPage);
// The whole answer of a post request; `withSession` tells whether it was read signed in (an
// answer read without a session may mark nothing editable).
BoardDetail parseBoardDetail(const nlohmann::ordered_json& answer, BoardKind kind,
                             const QString& postId, int askedPage, bool withSession);

}  // namespace kivo
