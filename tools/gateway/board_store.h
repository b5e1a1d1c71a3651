// The three public boards: posts and their replies in memory, paged and searched; the record of
// board writes by idempotency key; and the demo content the service starts with.
#pragma once

#include "tools/gateway/service_clock.h"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::gateway {

enum class Board { faq, notice, qna };

std::optional<Board> boardFromName(const std::string& name);
std::string boardName(Board board);

inline constexpr int kBoardPostsPerPage = 20;
inline constexpr int kBoardRepliesPerPage = 30;
inline constexpr std::size_t kMaxBoardPosts = 5000;
inline constexpr std::size_t kMaxRepliesPerPost = 500;
inline constexpr std::size_t kMaxWriteRecords = 20000;

struct StoredReply {
    std::string id;
    std::string postId;
    std::string authorId;  // empty for an operator
    bool byOperator = false;
    std::string body;
    TimePoint createdAt;
    TimePoint updatedAt;
    bool hidden = false;
};

struct StoredPost {
    std::string id;
    Board board = Board::qna;
    std::string authorId;  // empty for an operator
    bool byOperator = false;
    std::string title;
    std::string body;
    bool pinned = false;
    TimePoint createdAt;
    TimePoint updatedAt;
    bool hidden = false;
    std::vector<std::string> replyIds;  // oldest first, hidden ones included
};

// One page of something, and whether older entries follow.
template <typename T>
struct Slice {
    std::vector<const T*> items;
    int page = 1;
    bool hasOlder = false;
};

// A processed write: what was asked, and the post it concerned.
struct WriteRecord {
    std::string request;  // the request body without its key, as compact JSON
    std::string postId;
};

class BoardStore {
public:
    // Fails with 503 "capacity_exceeded" when the boards are full.
    StoredPost& addPost(StoredPost post);
    StoredReply& addReply(StoredPost& post, StoredReply reply);

    StoredPost* post(const std::string& id);
    StoredReply* reply(const std::string& id);

    // Visible posts of a board whose title or body contains `query` (ignoring ASCII case),
    // pinned first, then newest first. A page past the end answers the last page.
    Slice<StoredPost> list(Board board, int page, const std::string& query) const;
    // Visible replies of a post, newest first.
    Slice<StoredReply> replies(const StoredPost& post, int page) const;
    int visibleReplyCount(const StoredPost& post) const;

    const WriteRecord* recorded(const std::string& accountId, const std::string& key) const;
    void record(const std::string& accountId, const std::string& key, WriteRecord record);

    // Posts written by an account since `since`.
    int postsSince(const std::string& accountId, TimePoint since) const;

    // Seeded authors that stand for members who have left.
    void markWithdrawn(const std::string& authorId) { withdrawn_.insert(authorId); }
    bool isWithdrawn(const std::string& authorId) const { return withdrawn_.count(authorId) > 0; }

    // The FAQ and notices over several pages, and questions with answers.
    void seedDemo(TimePoint now);

private:
    std::map<std::string, StoredPost> posts_;
    std::map<std::string, StoredReply> replies_;
    std::map<std::pair<std::string, std::string>, WriteRecord> writes_;
    std::deque<std::pair<std::string, std::string>> writeOrder_;
    std::set<std::string> withdrawn_;
};

// UTF-8 helpers of the board texts.
std::size_t codePoints(const std::string& text);
// Empty, or nothing but white space.
bool isBlankText(const std::string& text);
// The first `limit` code points.
std::string firstCodePoints(const std::string& text, std::size_t limit);
// The first `limit` code points after the leading white space: never blank unless empty.
std::string excerptOf(const std::string& body, std::size_t limit);

}  // namespace kivo::gateway
