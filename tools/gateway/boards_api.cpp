#include "tools/gateway/boards_api.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"
#include "tools/gateway/secrets.h"

#include <regex>
#include <set>

namespace kivo::gateway {
namespace {

constexpr std::size_t kTitleLimit = 160;
constexpr std::size_t kExcerptLimit = 160;
constexpr std::size_t kPostBodyLimit = 10000;
constexpr std::size_t kReplyBodyLimit = 5000;
constexpr std::size_t kQueryLimit = 100;
constexpr int kPageLimit = 1000000;
// New questions one member may write within a minute.
constexpr int kPostsPerMinute = 5;

enum class Action { post, editPost, hidePost, reply, editReply, hideReply };

std::optional<Action> actionFromName(const std::string& name) {
    static const std::pair<const char*, Action> names[] = {
        {"post", Action::post},
        {"edit_post", Action::editPost},
        {"hide_post", Action::hidePost},
        {"reply", Action::reply},
        {"edit_reply", Action::editReply},
        {"hide_reply", Action::hideReply},
    };
    for (const auto& [text, action] : names) {
        if (name == text)
            return action;
    }
    return std::nullopt;
}

bool isHide(Action action) {
    return action == Action::hidePost || action == Action::hideReply;
}

bool hasTitle(Action action) {
    return action == Action::post || action == Action::editPost;
}

bool validUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Not blank, at most `limit` code points, no NUL.
bool writable(const std::string& text, std::size_t limit) {
    return !isBlankText(text) && codePoints(text) <= limit && !hasNul(text);
}

class BoardsApi {
public:
    BoardsApi(GatewayState& state, const ApiRequest& request)
        : state_(state), request_(request), now_(state.clock.now()) {}

    ApiReply dispatch() {
        static const std::regex listRoute("^boards/([a-z]+)$");
        static const std::regex postRoute("^boards/([a-z]+)/([^/]+)$");
        std::smatch match;
        if (request_.route == "boards/write") {
            requireMethod("POST");
            return {200, write()};
        }
        if (std::regex_match(request_.route, match, listRoute)) {
            const Board board = boardOf(match[1]);
            requireMethod("GET");
            return {200, list(board)};
        }
        if (std::regex_match(request_.route, match, postRoute)) {
            const Board board = boardOf(match[1]);
            requireMethod("GET");
            return {200, detail(board, match[2])};
        }
        throw notFound("not_found");
    }

private:
    void requireMethod(const char* method) const {
        if (request_.method != method)
            throw ApiError(405, "method_not_allowed");
    }

    static Board boardOf(const std::string& name) {
        const auto board = boardFromName(name);
        if (!board)
            throw notFound("board_not_found");
        return *board;
    }

    // The account behind the bearer token; none without one. A token that is sent must be good.
    const Account* reader() {
        if (request_.bearer.empty())
            return nullptr;
        return &signedIn();
    }

    const Account& signedIn() {
        if (request_.bearer.empty())
            throw unauthorized();
        const LoginSession& session = state_.tokens.authenticate(request_.bearer, now_);
        const Account* account = state_.accounts.byId(session.accountId);
        if (!account || account->deletion)
            throw unauthorized();
        return *account;
    }

    // Only the query keys a route knows, each at most once.
    void allowQueryKeys(const std::set<std::string>& allowed) const {
        std::set<std::string> seen;
        for (const auto& [key, value] : request_.query) {
            if (!allowed.count(key) || !seen.insert(key).second)
                throw badRequest("invalid_query");
        }
    }

    int pageOfQuery() const {
        static const std::regex decimal("^[1-9][0-9]{0,6}$");
        const auto it = request_.query.find("page");
        if (it == request_.query.end() || !std::regex_match(it->second, decimal))
            throw badRequest("invalid_page");
        const int page = std::stoi(it->second);
        if (page > kPageLimit)
            throw badRequest("invalid_page");
        return page;
    }

    std::string authorLabel(const std::string& authorId, bool byOperator) const {
        if (byOperator)
            return "운영자";
        const Account* account = state_.accounts.byId(authorId);
        if (state_.boards.isWithdrawn(authorId) || (account && account->deletion))
            return "탈퇴 회원";
        return "회원 " + sha256Hex("board-author:" + authorId).substr(0, 8);
    }

    static bool ownedBy(const std::string& authorId, bool byOperator, const Account* account) {
        return account && !byOperator && authorId == account->id;
    }

    Json postJson(const StoredPost& post, bool detail, const Account* account) const {
        Json out = {{"id", post.id}, {"kind", boardName(post.board)}, {"title", post.title}};
        if (detail) {
            out["body"] = post.body;
        } else {
            out["excerpt"] = excerptOf(post.body, kExcerptLimit);
        }
        out["author_label"] = authorLabel(post.authorId, post.byOperator);
        out["by_operator"] = post.byOperator;
        out["is_pinned"] = post.pinned;
        if (detail) {
            out["can_edit"] =
                post.board == Board::qna && ownedBy(post.authorId, post.byOperator, account);
        } else {
            out["reply_count"] = state_.boards.visibleReplyCount(post);
        }
        out["created_at"] = formatTime(post.createdAt);
        out["updated_at"] = formatTime(post.updatedAt);
        return out;
    }

    Json replyJson(const StoredReply& reply, const Account* account) const {
        return {{"id", reply.id},
                {"body", reply.body},
                {"author_label", authorLabel(reply.authorId, reply.byOperator)},
                {"by_operator", reply.byOperator},
                {"can_edit", ownedBy(reply.authorId, reply.byOperator, account)},
                {"created_at", formatTime(reply.createdAt)},
                {"updated_at", formatTime(reply.updatedAt)}};
    }

    Json list(Board board) {
        const Account* account = reader();
        allowQueryKeys({"page", "q"});
        const int page = pageOfQuery();
        std::string query;
        if (const auto it = request_.query.find("q"); it != request_.query.end()) {
            query = it->second;
            if (!validUtf8(query) || codePoints(query) > kQueryLimit || hasNul(query))
                throw badRequest("invalid_query");
        }
        const Slice<StoredPost> slice = state_.boards.list(board, page, query);
        Json posts = Json::array();
        for (const StoredPost* post : slice.items)
            posts.push_back(postJson(*post, false, account));
        return {{"kind", boardName(board)},
                {"posts", posts},
                {"page", slice.page},
                {"has_older", slice.hasOlder}};
    }

    Json detail(Board board, const std::string& id) {
        const Account* account = reader();
        if (!isUuid4(id))
            throw notFound("post_not_found");
        allowQueryKeys({"page"});
        const int page = pageOfQuery();
        const StoredPost* post = state_.boards.post(id);
        if (!post || post->hidden || post->board != board)
            throw notFound("post_not_found");
        const Slice<StoredReply> slice = state_.boards.replies(*post, page);
        Json replies = Json::array();
        for (const StoredReply* reply : slice.items)
            replies.push_back(replyJson(*reply, account));
        return {{"post", postJson(*post, true, account)},
                {"replies", replies},
                {"page", slice.page},
                {"has_older", slice.hasOlder}};
    }

    // ---- writes ----

    struct WriteRequest {
        Action action = Action::post;
        std::optional<std::string> target;
        std::string title;
        std::string body;
        std::string key;
        std::string canonical;  // the request without its key
    };

    WriteRequest writeRequest() const {
        const Json& body = requireObject(request_.body);
        WriteRequest write;
        const auto action = actionFromName(requireString(body, "action", 32));
        if (!action)
            throw badRequest("invalid_action");
        write.action = *action;
        if (body.contains("target")) {
            if (write.action == Action::post)
                throw badRequest("invalid_action");
            write.target = requireString(body, "target", 64);
            if (!isUuid4(*write.target))
                throw badRequest("invalid_target");
        } else if (write.action != Action::post) {
            throw badRequest("invalid_target");
        }
        write.title = requireString(body, "title", kTitleLimit * 4, true);
        write.body = requireString(body, "body", kPostBodyLimit * 4, true);
        write.key = requireString(body, "idempotency_key", 64);
        if (!isUuid4(write.key))
            throw badRequest("invalid_idempotency_key");

        if (hasTitle(write.action) ? !writable(write.title, kTitleLimit) : !write.title.empty())
            throw badRequest("invalid_title");
        const std::size_t limit = hasTitle(write.action) ? kPostBodyLimit : kReplyBodyLimit;
        if (isHide(write.action) ? !write.body.empty() : !writable(write.body, limit))
            throw badRequest("invalid_body");

        Json canonical = {{"action", body.at("action")}};
        if (write.target)
            canonical["target"] = *write.target;
        canonical["title"] = write.title;
        canonical["body"] = write.body;
        write.canonical = canonical.dump();
        return write;
    }

    Json write() {
        const Account& account = signedIn();
        const WriteRequest request = writeRequest();
        if (const WriteRecord* earlier = state_.boards.recorded(account.id, request.key)) {
            // A retry of a processed write gets the same answer; another request under the
            // same key is refused rather than guessed at.
            if (earlier->request != request.canonical)
                throw conflict("idempotency_key_reused");
            return {{"post_id", earlier->postId}};
        }
        const std::string postId = apply(account, request);
        state_.boards.record(account.id, request.key, {request.canonical, postId});
        return {{"post_id", postId}};
    }

    // A question of this member that is still shown.
    StoredPost& ownQuestion(const Account& account, const std::string& id) {
        StoredPost* post = state_.boards.post(id);
        if (!post || post->hidden || post->board != Board::qna ||
            !ownedBy(post->authorId, post->byOperator, &account)) {
            throw notFound("post_not_found");
        }
        return *post;
    }

    // An answer of this member under a question that is still shown.
    StoredReply& ownReply(const Account& account, const std::string& id) {
        StoredReply* reply = state_.boards.reply(id);
        const StoredPost* post = reply ? state_.boards.post(reply->postId) : nullptr;
        if (!reply || reply->hidden || !post || post->hidden ||
            !ownedBy(reply->authorId, reply->byOperator, &account)) {
            throw notFound("not_found");
        }
        return *reply;
    }

    std::string apply(const Account& account, const WriteRequest& request) {
        switch (request.action) {
            case Action::post: {
                if (state_.boards.postsSince(account.id, now_ - std::chrono::minutes(1)) >=
                    kPostsPerMinute) {
                    throw ApiError(429, "too_many_posts");
                }
                StoredPost post;
                post.board = Board::qna;
                post.authorId = account.id;
                post.title = request.title;
                post.body = request.body;
                post.createdAt = now_;
                post.updatedAt = now_;
                return state_.boards.addPost(std::move(post)).id;
            }
            case Action::editPost: {
                StoredPost& post = ownQuestion(account, *request.target);
                post.title = request.title;
                post.body = request.body;
                post.updatedAt = now_;
                return post.id;
            }
            case Action::hidePost: {
                StoredPost& post = ownQuestion(account, *request.target);
                post.hidden = true;
                post.updatedAt = now_;
                return post.id;
            }
            case Action::reply: {
                StoredPost* post = state_.boards.post(*request.target);
                if (!post || post->hidden)
                    throw notFound("post_not_found");
                if (post->board != Board::qna)
                    throw forbidden("replies_not_allowed");
                StoredReply reply;
                reply.authorId = account.id;
                reply.body = request.body;
                reply.createdAt = now_;
                reply.updatedAt = now_;
                state_.boards.addReply(*post, std::move(reply));
                return post->id;
            }
            case Action::editReply: {
                StoredReply& reply = ownReply(account, *request.target);
                reply.body = request.body;
                reply.updatedAt = now_;
                return reply.postId;
            }
            case Action::hideReply: {
                StoredReply& reply = ownReply(account, *request.target);
                reply.hidden = true;
                reply.updatedAt = now_;
                return reply.postId;
            }
        }
        throw badRequest("invalid_action");
    }

    GatewayState& state_;
    const ApiRequest& request_;
    const TimePoint now_;
};

}  // namespace

bool isBoardRoute(const std::string& route) {
    return route.rfind("boards/", 0) == 0;
}

ApiReply handleBoardRequest(GatewayState& state, const ApiRequest& request) {
    try {
        return BoardsApi(state, request).dispatch();
    } catch (const ApiError& error) {
        return {error.status(), error.body(), error.reason()};
    } catch (const nlohmann::json::exception&) {
        return {400, {{"error", "invalid_request"}}};
    }
}

}  // namespace kivo::gateway
