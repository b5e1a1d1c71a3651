#include "client/boards.h"

#include <QUrl>
#include <exception>

#include "client/errors.h"
#include "client/gateway_api.h"

namespace kivo {

using json = nlohmann::ordered_json;

namespace {

struct ActionRow {
    BoardAction action;
    const char* name;
};

const ActionRow kActions[] = {
    {BoardAction::post, "post"},
    {BoardAction::editPost, "edit_post"},
    {BoardAction::hidePost, "hide_post"},
    {BoardAction::reply, "reply"},
    {BoardAction::editReply, "edit_reply"},
    {BoardAction::hideReply, "hide_reply"},
};

[[noreturn]] void raise(const char* code) {
    throw ApiException(QString::fromLatin1(code));
}

bool validPage(int page) {
    return page >= 1 && page <= kBoardPageLimit;
}

bool hasNul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

// Not blank, at most `limit` code points, no NUL.
bool writableText(const QString& text, int limit) {
    return !isBlank(text) && codePointCount(text) <= limit && !hasNul(text);
}

// The post an answer to the write must name: none for a new question.
std::optional<QString> concernedPost(BoardAction action, const std::optional<QString>& postId,
                                     const std::optional<QString>& target) {
    switch (action) {
        case BoardAction::post:
            return std::nullopt;
        case BoardAction::editPost:
        case BoardAction::hidePost:
        case BoardAction::reply:
            return target;
        case BoardAction::editReply:
        case BoardAction::hideReply:
            return postId;
    }
    return std::nullopt;
}

}  // namespace

QString boardActionName(BoardAction action) {
    for (const auto& row : kActions) {
        if (row.action == action)
            return QString::fromLatin1(row.name);
    }
    return {};
}

std::optional<BoardAction> boardActionFromName(const QString& name) {
    for (const auto& row : kActions) {
        if (name == QLatin1String(row.name))
            return row.action;
    }
    return std::nullopt;
}

bool isHideAction(BoardAction action) {
    return action == BoardAction::hidePost || action == BoardAction::hideReply;
}

bool isPostAction(BoardAction action) {
    return action == BoardAction::post || action == BoardAction::editPost;
}

int bodyLimit(BoardAction action) {
    return isPostAction(action) ? kBoardPostBodyLimit : kBoardReplyBodyLimit;
}

Boards::Boards(GatewayApi* api, RandomBytes random, QObject* parent)
    : QObject(parent),
      api_(api),
      random_(std::move(random)),
      generation_(api->generation()),
      hadSession_(api->session() != nullptr) {}

bool Boards::sameAccount() const {
    return api_ && api_->generation() == generation_ && (api_->session() != nullptr) == hadSession_;
}

void Boards::checkAccount() {
    if (sameAccount())
        return;
    if (pending_) {
        pending_.reset();
        emit writeStateChanged();
    }
    raise("session_changed");
}

std::optional<json> Boards::pendingWrite() const {
    if (!pending_)
        return std::nullopt;
    json body = pending_->body;
    body["idempotency_key"] = pending_->idempotencyKey.toStdString();
    return body;
}

QCoro::Task<json> Boards::read(QString route) {
    checkAccount();
    QPointer<Boards> self(this);
    GatewayApi* api = api_;
    json answer;
    if (hadSession_) {
        answer = co_await api->authorized(QStringLiteral("GET"), route);
    } else {
        answer = co_await api->publicBoardGet(route);
    }
    if (!self)
        raise("session_changed");
    checkAccount();
    co_return answer;
}

QCoro::Task<BoardPage> Boards::list(BoardKind kind, int page, QString query) {
    if (!validPage(page))
        raise("invalid_page");
    const QString trimmed = query.trimmed();
    if (codePointCount(trimmed) > kBoardQueryLimit || hasNul(trimmed))
        raise("invalid_query");
    QString route = QStringLiteral("boards/%1?page=%2").arg(boardWireName(kind)).arg(page);
    if (!trimmed.isEmpty())
        route += QStringLiteral("&q=") + QString::fromLatin1(QUrl::toPercentEncoding(trimmed));
    const json answer = co_await read(route);
    co_return parseBoardPage(answer, kind, page);
}

QCoro::Task<BoardDetail> Boards::detail(BoardKind kind, QString postId, int page) {
    if (!board_rules::isIdentifier(postId))
        raise("invalid_response");
    if (!validPage(page))
        raise("invalid_page");
    const QString route =
        QStringLiteral("boards/%1/%2?page=%3").arg(boardWireName(kind), postId).arg(page);
    const bool withSession = hadSession_;
    const json answer = co_await read(route);
    co_return parseBoardDetail(answer, kind, postId, page, withSession);
}

json Boards::pendingFor(const json& body) {
    if (pending_) {
        for (const auto& [key, value] : body.items()) {
            const auto kept = pending_->body.find(key);
            if (kept == pending_->body.end() || *kept != value)
                raise("board_write_pending");
        }
    } else {
        pending_ = PendingWrite{body, newUuid4(random_)};
    }
    json sent = pending_->body;
    sent["idempotency_key"] = pending_->idempotencyKey.toStdString();
    return sent;
}

void Boards::settleFailure(const std::exception_ptr& failure) {
    bool drop = !sameAccount();
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& error) {
        const auto status = error.status();
        // A definitive refusal: the next attempt is a new request with a new key.
        if (status && *status >= 400 && *status <= 499 && *status != 429)
            drop = true;
    } catch (...) {
    }
    if (drop)
        pending_.reset();
}

QCoro::Task<QString> Boards::write(QString actionName, QString body, std::optional<QString> postId,
                                   std::optional<QString> target, QString title) {
    checkAccount();
    if (!hadSession_)
        raise("login_required");
    if (busy_)
        raise("board_busy");
    const auto action = boardActionFromName(actionName);
    if (!action || (*action == BoardAction::post && target))
        raise("invalid_action");
    if (*action != BoardAction::post && (!target || !board_rules::isIdentifier(*target)))
        raise("invalid_response");
    const bool answerAction =
        *action == BoardAction::editReply || *action == BoardAction::hideReply;
    if (answerAction && (!postId || !board_rules::isIdentifier(*postId)))
        raise("invalid_response");
    if (!isHideAction(*action) && !writableText(body, bodyLimit(*action)))
        raise("invalid_body");
    if (isPostAction(*action) && !writableText(title, kBoardTitleLimit))
        raise("invalid_title");

    json request = json::object();
    request["action"] = actionName.toStdString();
    if (target)
        request["target"] = target->toStdString();
    request["title"] = isPostAction(*action) ? title.toStdString() : std::string();
    request["body"] = isHideAction(*action) ? std::string() : body.toStdString();
    const json sent = pendingFor(request);
    const std::optional<QString> concerned = concernedPost(*action, postId, target);

    busy_ = true;
    emit writeStateChanged();
    QPointer<Boards> self(this);
    GatewayApi* api = api_;
    std::exception_ptr failure;
    QString reported;
    try {
        const json answer =
            co_await api->authorized(QStringLiteral("POST"), QStringLiteral("boards/write"), sent);
        if (!self)
            raise("session_changed");
        checkAccount();
        const auto it = answer.find("post_id");
        const auto postIdOfAnswer =
            it == answer.end() ? std::nullopt : board_rules::identifier(*it);
        if (!postIdOfAnswer || (concerned && *postIdOfAnswer != *concerned))
            raise("invalid_response");
        reported = *postIdOfAnswer;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        std::rethrow_exception(
            failure ? failure
                    : std::make_exception_ptr(ApiException(QStringLiteral("session_changed"))));
    if (failure) {
        settleFailure(failure);
    } else {
        pending_.reset();
    }
    busy_ = false;
    emit writeStateChanged();
    if (failure)
        std::rethrow_exception(failure);
    co_return reported;
}

}  // namespace kivo
