#include "client/board_fields.h"

#include <QRegularExpression>
#include <QSet>

#include "client/errors.h"

namespace kivo {

using json = nlohmann::ordered_json;

namespace {

struct KindRow {
    BoardKind kind;
    const char* wireName;
    const char* label;
};

const KindRow kKinds[] = {
    {BoardKind::faq, "faq", "FAQ"},
    {BoardKind::notice, "notice", "공지"},
    {BoardKind::qna, "qna", "질문답변"},
};

const KindRow& rowOf(BoardKind kind) {
    for (const auto& row : kKinds) {
        if (row.kind == kind)
            return row;
    }
    return kKinds[0];
}

[[noreturn]] void refuse() {
    throw ApiException(QStringLiteral("invalid_response"));
}

QRegularExpression wholeMatch(const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

const json* memberOf(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json& required(const json& object, const char* key) {
    const json* value = memberOf(object, key);
    if (!value)
        refuse();
    return *value;
}

bool requireBool(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_boolean())
        refuse();
    return value.get<bool>();
}

template <typename T>
T orRefuse(std::optional<T> value) {
    if (!value)
        refuse();
    return std::move(*value);
}

// "created_at" and "updated_at", updated not before created; the creation time is kept.
QDateTime creationTime(const json& object) {
    const QDateTime created = orRefuse(board_rules::time(required(object, "created_at")));
    const QDateTime updated = orRefuse(board_rules::time(required(object, "updated_at")));
    if (updated < created)
        refuse();
    return created;
}

// An integer from 0 to INT32_MAX.
std::optional<int> count(const json& value) {
    if (!value.is_number_integer())
        return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT32_MAX))
            return std::nullopt;
        return static_cast<int>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < 0 || number > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(number);
}

}  // namespace

QString boardWireName(BoardKind kind) {
    return QString::fromLatin1(rowOf(kind).wireName);
}

QString boardLabel(BoardKind kind) {
    return QString::fromUtf8(rowOf(kind).label);
}

std::optional<BoardKind> boardKindFromWireName(const QString& name) {
    for (const auto& row : kKinds) {
        if (name == QLatin1String(row.wireName))
            return row.kind;
    }
    return std::nullopt;
}

int codePointCount(const QString& text) {
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is one code point; a lone surrogate counts on its own.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

bool isBlank(const QString& text) {
    for (const QChar c : text) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

namespace board_rules {

bool isIdentifier(const QString& text) {
    static const QRegularExpression pattern = wholeMatch(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    return pattern.match(text).hasMatch();
}

std::optional<QString> identifier(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value.get_ref<const std::string&>());
    if (!isIdentifier(text))
        return std::nullopt;
    return text;
}

std::optional<QString> text(const json& value, int limit, bool requiredText) {
    if (!value.is_string())
        return std::nullopt;
    const std::string& bytes = value.get_ref<const std::string&>();
    // Every code point takes at least one byte: a longer text is refused before it is decoded.
    if (bytes.size() > static_cast<std::size_t>(limit) * 4)
        return std::nullopt;
    QString decoded = QString::fromStdString(bytes);
    if (codePointCount(decoded) > limit)
        return std::nullopt;
    if (decoded.isEmpty() ? requiredText : isBlank(decoded))
        return std::nullopt;
    return decoded;
}

std::optional<QDateTime> time(const json& value) {
    static const QRegularExpression zone(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
    const auto written = text(value, 64);
    if (!written || !zone.match(*written).hasMatch())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(*written, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toUTC();
}

std::optional<Author> author(const json& object) {
    static const QRegularExpression pattern =
        wholeMatch(QStringLiteral("운영자|탈퇴 회원|회원 [0-9a-f]{8}"));
    const json* label = memberOf(object, "author_label");
    const json* byOperator = memberOf(object, "by_operator");
    if (!label || !byOperator || !byOperator->is_boolean())
        return std::nullopt;
    const auto written = text(*label, 32);
    if (!written || !pattern.match(*written).hasMatch())
        return std::nullopt;
    const bool operatorLabel = *written == QStringLiteral("운영자");
    if (operatorLabel != byOperator->get<bool>())
        return std::nullopt;
    return Author{*written, operatorLabel};
}

std::optional<int> page(const json& value, int asked) {
    const auto number = count(value);
    if (!number || *number < 1 || *number > asked)
        return std::nullopt;
    return number;
}

}  // namespace board_rules

BoardPost BoardPost::fromJson(const json& value, bool detail) {
    if (!value.is_object())
        refuse();
    BoardPost post;
    const json& kind = required(value, "kind");
    if (!kind.is_string())
        refuse();
    post.kind =
        orRefuse(boardKindFromWireName(QString::fromStdString(kind.get_ref<const std::string&>())));
    const board_rules::Author author = orRefuse(board_rules::author(value));
    post.authorLabel = author.label;
    post.createdAt = creationTime(value);
    post.canEdit = detail ? requireBool(value, "can_edit") : false;
    if (!detail) {
        post.replyCount = orRefuse(count(required(value, "reply_count")));
    }
    post.id = orRefuse(board_rules::identifier(required(value, "id")));
    post.title = orRefuse(board_rules::text(required(value, "title"), kBoardTitleLimit, true));
    post.text = detail
                    ? orRefuse(board_rules::text(required(value, "body"), kBoardPostBodyLimit))
                    : orRefuse(board_rules::text(required(value, "excerpt"), kBoardExcerptLimit));
    post.pinned = requireBool(value, "is_pinned");
    // Only a member's question can be changed by its writer.
    if (post.canEdit && (author.byOperator || post.kind != BoardKind::qna))
        refuse();
    return post;
}

BoardReply BoardReply::fromJson(const json& value) {
    if (!value.is_object())
        refuse();
    BoardReply reply;
    reply.createdAt = creationTime(value);
    const board_rules::Author author = orRefuse(board_rules::author(value));
    reply.canEdit = requireBool(value, "can_edit");
    if (reply.canEdit && author.byOperator)
        refuse();
    reply.id = orRefuse(board_rules::identifier(required(value, "id")));
    reply.body = orRefuse(board_rules::text(required(value, "body"), kBoardReplyBodyLimit));
    reply.authorLabel = author.label;
    return reply;
}

BoardPage parseBoardPage(const json& answer, BoardKind kind, int askedPage) {
    if (!answer.is_object())
        refuse();
    const json& wireKind = required(answer, "kind");
    if (!wireKind.is_string() ||
        QString::fromStdString(wireKind.get_ref<const std::string&>()) != boardWireName(kind)) {
        refuse();
    }
    const json& posts = required(answer, "posts");
    if (!posts.is_array() || posts.size() > static_cast<std::size_t>(kBoardPostsPerPage))
        refuse();
    BoardPage page;
    QSet<QString> seen;
    for (const json& item : posts) {
        BoardPost post = BoardPost::fromJson(item, false);
        if (post.kind != kind || seen.contains(post.id))
            refuse();
        seen.insert(post.id);
        page.posts.append(std::move(post));
    }
    page.page = orRefuse(board_rules::page(required(answer, "page"), askedPage));
    page.hasOlder = requireBool(answer, "has_older");
    return page;
}

BoardDetail parseBoardDetail(const json& answer, BoardKind kind, const QString& postId,
                             int askedPage, bool withSession) {
    if (!answer.is_object())
        refuse();
    const json& post = required(answer, "post");
    if (!post.is_object())
        refuse();
    BoardDetail detail;
    detail.post = BoardPost::fromJson(post, true);
    if (detail.post.id != postId || detail.post.kind != kind)
        refuse();
    if (!withSession && detail.post.canEdit)
        refuse();
    const json& replies = required(answer, "replies");
    if (!replies.is_array() || replies.size() > static_cast<std::size_t>(kBoardRepliesPerPage))
        refuse();
    if (kind != BoardKind::qna && !replies.empty())
        refuse();
    QSet<QString> seen;
    for (const json& item : replies) {
        BoardReply reply = BoardReply::fromJson(item);
        if ((!withSession && reply.canEdit) || seen.contains(reply.id))
            refuse();
        seen.insert(reply.id);
        detail.replies.append(std::move(reply));
    }
    detail.page = orRefuse(board_rules::page(required(answer, "page"), askedPage));
    detail.hasOlder = requireBool(answer, "has_older");
    return detail;
}

}  // namespace kivo
