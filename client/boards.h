// The client of the board endpoints: list pages and posts (with or without a session), and the
// writes of questions and answers with their idempotency key. Each board page makes its own
// object when it opens, bound to the account that was signed in then.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/board_fields.h"
#include "client/wireguard_transport.h"

namespace kivo {

class GatewayApi;

// The six things "boards/write" does.
enum class BoardAction {
    post,       // a new question
    editPost,   // change a question
    hidePost,   // take a question off the public list
    reply,      // an answer to a question
    editReply,  // change an answer
    hideReply,  // take an answer off the public list
};

// "post", "edit_post", "hide_post", "reply", "edit_reply", "hide_reply".
QString boardActionName(BoardAction action);
std::optional<BoardAction> boardActionFromName(const QString& name);
bool isHideAction(BoardAction action);
// "post" and "edit_post": the ones with a title.
bool isPostAction(BoardAction action);
// The longest body the action takes, in code points.
int bodyLimit(BoardAction action);

class Boards : public QObject {
    Q_OBJECT

public:
    // Remembers the API client's generation and whether it has a session now.
    explicit Boards(GatewayApi* api, RandomBytes random = secureRandomBytes,
                    QObject* parent = nullptr);

    // The account is the one this object was made under.
    bool sameAccount() const;
    // ApiException("session_changed") when it is not; the pending write is dropped then.
    void checkAccount();
    bool madeWithSession() const { return hadSession_; }

    QCoro::Task<BoardPage> list(BoardKind kind, int page, QString query);
    QCoro::Task<BoardDetail> detail(BoardKind kind, QString postId, int page);
    // The post the gateway reports. `action` is one of the six names; `postId` names the question
    // of an answer action; `target` is what the action works on.
    QCoro::Task<QString> write(QString action, QString body, std::optional<QString> postId,
                               std::optional<QString> target, QString title);

    // A write whose outcome is unknown: its body and key are kept for a retry.
    bool hasPendingWrite() const { return pending_.has_value(); }
    // The pending request body with its key, for tests and the retry text.
    std::optional<nlohmann::ordered_json> pendingWrite() const;
    void dropPendingWrite() { pending_.reset(); }
    bool isWriting() const { return busy_; }

signals:
    // A write started or ended, or the pending write changed.
    void writeStateChanged();

private:
    struct PendingWrite {
        nlohmann::ordered_json body;  // without the key
        QString idempotencyKey;
    };

    QCoro::Task<nlohmann::ordered_json> read(QString route);
    nlohmann::ordered_json pendingFor(const nlohmann::ordered_json& body);
    void settleFailure(const std::exception_ptr& failure);

    QPointer<GatewayApi> api_;
    RandomBytes random_;
    const quint64 generation_;
    const bool hadSession_;
    std::optional<PendingWrite> pending_;
    bool busy_ = false;
};

}  // namespace kivo
