#include "tools/gateway/board_store.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/secrets.h"

#include <algorithm>
#include <array>

namespace kivo::gateway {
namespace {

using namespace std::chrono_literals;

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8: it came through the JSON parser).
char32_t decodeAt(const std::string& text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    char32_t value = extra == 3   ? byte & 0x07
                     : extra == 2 ? byte & 0x0F
                     : extra == 1 ? byte & 0x1F
                                  : byte;
    ++i;
    while (extra-- > 0 && i < text.size()) {
        value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        ++i;
    }
    return value;
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string asciiLower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool matches(const StoredPost& post, const std::string& loweredQuery) {
    if (loweredQuery.empty())
        return true;
    return asciiLower(post.title).find(loweredQuery) != std::string::npos ||
           asciiLower(post.body).find(loweredQuery) != std::string::npos;
}

// The page asked for, or the last one when it lies past the end (never below 1).
int answeredPage(int asked, std::size_t total, int perPage) {
    const int pages = std::max<int>(1, static_cast<int>((total + perPage - 1) / perPage));
    return std::clamp(asked, 1, pages);
}

template <typename T>
Slice<T> sliceOf(const std::vector<const T*>& all, int asked, int perPage) {
    Slice<T> slice;
    slice.page = answeredPage(asked, all.size(), perPage);
    const std::size_t first = static_cast<std::size_t>(slice.page - 1) * perPage;
    const std::size_t end = std::min(all.size(), first + perPage);
    for (std::size_t i = first; i < end; ++i)
        slice.items.push_back(all[i]);
    slice.hasOlder = end < all.size();
    return slice;
}

// ---- demo content ----

constexpr std::array<const char*, 15> kFaqTopics = {
    "결제 후 이용권은 언제 적용되나요?",  "환불은 어떻게 신청하나요?",
    "동시에 몇 대까지 연결할 수 있나요?", "연결 방식은 어떤 것을 고르면 좋나요?",
    "WireGuard 연결이 자주 끊겨요",       "IKEv2 연결에 비밀번호를 물어봐요",
    "VPN 패스에서 앱을 제외하고 싶어요",  "중국 IP 우회는 무엇인가요?",
    "로그인 기기를 정리하고 싶어요",      "비밀번호를 잊어버렸어요",
    "이메일 인증 메일이 오지 않아요",     "계정 탈퇴 후 다시 가입할 수 있나요?",
    "사용량은 어디에서 보나요?",          "앱 업데이트는 어떻게 하나요?",
    "속도가 느릴 때 확인할 것",
};

constexpr std::array<const char*, 10> kNoticeTopics = {
    "서버 증설 안내",          "신규 연결 방식 추가 안내", "결제 수단 변경 안내",
    "고객센터 운영 시간 안내", "앱 새 버전 배포 안내",     "개인정보 처리방침 개정 안내",
    "연휴 기간 상담 안내",     "보안 업데이트 안내",       "이용권 가격 안내",
    "네트워크 점검 결과 안내",
};

constexpr std::array<const char*, 12> kQuestionTopics = {
    "회사 와이파이에서 연결이 안 됩니다", "연결은 되는데 일부 사이트가 열리지 않아요",
    "이용권 만료일이 이상하게 보여요",    "맥북을 바꿨는데 기기 등록은 어떻게 하나요?",
    "Hysteria 2로 연결하면 빨라지나요?",  "야간에 속도가 느려집니다",
    "앱을 켜면 로그인이 풀려 있어요",     "결제 영수증을 받을 수 있을까요?",
    "VLESS 연결이 실패한다고 나옵니다",   "가족과 이용권을 나눠 쓸 수 있나요?",
    "해외 출장 중에도 쓸 수 있나요?",     "연결 해제 버튼이 눌리지 않아요",
};

std::string faqBody(int index) {
    return std::string("안녕하세요, KIVO 고객지원팀입니다.\n\n") +
           kFaqTopics[index % kFaqTopics.size()] +
           " 에 대한 안내입니다. 앱의 메뉴에서 관련 화면을 열어 현재 상태를 먼저 확인해 주세요. "
           "문제가 계속되면 질문답변 게시판에 기기 종류와 연결 방식을 함께 남겨 주세요." +
           (index % 7 == 3 ? "\n\n환불 규정은 결제일로부터 7일 이내 미사용 이용권에 적용됩니다."
                           : "");
}

std::string longBody() {
    const std::string paragraph =
        "제1조(목적) 이 약관은 KIVO VPN 서비스의 이용 조건과 절차, 회사와 회원의 권리와 의무를 "
        "정합니다. 회원은 서비스를 이용하기 전에 이 약관을 읽고 동의해야 합니다.\n";
    std::string body;
    while (codePoints(body) < 10000)
        body += paragraph;
    return firstCodePoints(body, 10000);
}

StoredPost operatorPost(Board board, std::string title, std::string body, TimePoint at,
                        bool pinned = false) {
    StoredPost post;
    post.board = board;
    post.byOperator = true;
    post.title = std::move(title);
    post.body = std::move(body);
    post.pinned = pinned;
    post.createdAt = at;
    post.updatedAt = at;
    return post;
}

StoredReply replyBy(std::string authorId, std::string body, TimePoint at) {
    StoredReply reply;
    reply.byOperator = authorId.empty();
    reply.authorId = std::move(authorId);
    reply.body = std::move(body);
    reply.createdAt = at;
    reply.updatedAt = at;
    return reply;
}

}  // namespace

std::optional<Board> boardFromName(const std::string& name) {
    if (name == "faq")
        return Board::faq;
    if (name == "notice")
        return Board::notice;
    if (name == "qna")
        return Board::qna;
    return std::nullopt;
}

std::string boardName(Board board) {
    switch (board) {
        case Board::faq:
            return "faq";
        case Board::notice:
            return "notice";
        case Board::qna:
            return "qna";
    }
    return "qna";
}

std::size_t codePoints(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool isBlankText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isWhiteSpace(decodeAt(text, i)))
            return false;
    }
    return true;
}

std::string firstCodePoints(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit)
                return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

std::string excerptOf(const std::string& body, std::size_t limit) {
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t next = start;
        if (!isWhiteSpace(decodeAt(body, next)))
            break;
        start = next;
    }
    return firstCodePoints(body.substr(start), limit);
}

StoredPost& BoardStore::addPost(StoredPost post) {
    if (posts_.size() >= kMaxBoardPosts)
        throw ApiError(503, "capacity_exceeded");
    if (post.id.empty())
        post.id = newUuid4();
    const std::string id = post.id;
    return posts_.insert_or_assign(id, std::move(post)).first->second;
}

StoredReply& BoardStore::addReply(StoredPost& post, StoredReply reply) {
    if (post.replyIds.size() >= kMaxRepliesPerPost)
        throw ApiError(503, "capacity_exceeded");
    if (reply.id.empty())
        reply.id = newUuid4();
    reply.postId = post.id;
    post.replyIds.push_back(reply.id);
    const std::string id = reply.id;
    return replies_.insert_or_assign(id, std::move(reply)).first->second;
}

StoredPost* BoardStore::post(const std::string& id) {
    const auto it = posts_.find(id);
    return it == posts_.end() ? nullptr : &it->second;
}

StoredReply* BoardStore::reply(const std::string& id) {
    const auto it = replies_.find(id);
    return it == replies_.end() ? nullptr : &it->second;
}

Slice<StoredPost> BoardStore::list(Board board, int page, const std::string& query) const {
    const std::string lowered = asciiLower(query);
    std::vector<const StoredPost*> shown;
    for (const auto& [id, post] : posts_) {
        if (post.board == board && !post.hidden && matches(post, lowered))
            shown.push_back(&post);
    }
    std::sort(shown.begin(), shown.end(), [](const StoredPost* a, const StoredPost* b) {
        if (a->pinned != b->pinned)
            return a->pinned;
        if (a->createdAt != b->createdAt)
            return a->createdAt > b->createdAt;
        return a->id < b->id;
    });
    return sliceOf(shown, page, kBoardPostsPerPage);
}

Slice<StoredReply> BoardStore::replies(const StoredPost& post, int page) const {
    std::vector<const StoredReply*> shown;
    for (auto it = post.replyIds.rbegin(); it != post.replyIds.rend(); ++it) {
        const StoredReply& reply = replies_.at(*it);
        if (!reply.hidden)
            shown.push_back(&reply);
    }
    return sliceOf(shown, page, kBoardRepliesPerPage);
}

int BoardStore::visibleReplyCount(const StoredPost& post) const {
    return static_cast<int>(
        std::count_if(post.replyIds.begin(), post.replyIds.end(),
                      [this](const std::string& id) { return !replies_.at(id).hidden; }));
}

const WriteRecord* BoardStore::recorded(const std::string& accountId,
                                        const std::string& key) const {
    const auto it = writes_.find({accountId, key});
    return it == writes_.end() ? nullptr : &it->second;
}

void BoardStore::record(const std::string& accountId, const std::string& key, WriteRecord record) {
    // The oldest records go first; a key is only ever retried shortly after its first use.
    while (writes_.size() >= kMaxWriteRecords && !writeOrder_.empty()) {
        writes_.erase(writeOrder_.front());
        writeOrder_.pop_front();
    }
    writes_.insert_or_assign({accountId, key}, std::move(record));
    writeOrder_.emplace_back(accountId, key);
}

int BoardStore::postsSince(const std::string& accountId, TimePoint since) const {
    return static_cast<int>(std::count_if(posts_.begin(), posts_.end(), [&](const auto& entry) {
        return !entry.second.byOperator && entry.second.authorId == accountId &&
               entry.second.createdAt >= since;
    }));
}

void BoardStore::seedDemo(TimePoint now) {
    // FAQ: three pages, two pinned.
    for (int i = 0; i < 45; ++i) {
        const std::string title = std::string(kFaqTopics[i % kFaqTopics.size()]) +
                                  (i < 15 ? "" : " (" + std::to_string(i / 15 + 1) + ")");
        addPost(operatorPost(Board::faq, title, faqBody(i), now - std::chrono::hours(24 * (i + 1)),
                             i < 2));
    }
    // Notices: two pages, one pinned, one long terms text.
    addPost(operatorPost(Board::notice, "정기 서버 점검 안내",
                         "매주 화요일 오전 4시부터 30분 동안 서버 점검이 진행됩니다.\n점검 중에는 "
                         "연결이 잠시 끊길 수 있습니다.",
                         now - 2h, true));
    addPost(operatorPost(Board::notice, "이용약관 개정 안내", longBody(), now - 3h));
    for (int i = 0; i < 28; ++i) {
        const std::string title = std::string(kNoticeTopics[i % kNoticeTopics.size()]) + " " +
                                  std::to_string(i + 1) + "호";
        addPost(operatorPost(Board::notice, title,
                             title + "\n\n자세한 내용은 앱의 도움말과 공지를 참고해 주세요.",
                             now - std::chrono::hours(24 * (i + 2))));
    }
    // Questions of members, each answered by an operator.
    const std::string leaver = newUuid4();
    markWithdrawn(leaver);
    for (int i = 0; i < 24; ++i) {
        const std::string member = i == 5 ? leaver : newUuid4();
        StoredPost question;
        question.board = Board::qna;
        question.authorId = member;
        question.title = kQuestionTopics[i % kQuestionTopics.size()];
        question.body = question.title + "\n사용 중인 기기는 macOS이고 연결 방식은 자동입니다.";
        question.createdAt = now - std::chrono::hours(6 * (i + 1));
        question.updatedAt = question.createdAt + 10min;
        StoredPost& stored = addPost(std::move(question));
        addReply(stored, replyBy({},
                                 "문의 주셔서 감사합니다. 앱을 최신 버전으로 업데이트한 뒤 다른 "
                                 "연결 방식으로 다시 시도해 주세요.",
                                 stored.createdAt + 1h));
    }
    // One busy question whose answers fill more than one page.
    StoredPost busy;
    busy.board = Board::qna;
    busy.authorId = newUuid4();
    busy.title = "여러 분의 경험을 듣고 싶어요: 가장 안정적인 연결 방식";
    busy.body = "어떤 연결 방식이 가장 안정적이었는지 알려 주세요.";
    busy.createdAt = now - 1h;
    busy.updatedAt = busy.createdAt;
    StoredPost& thread = addPost(std::move(busy));
    for (int i = 0; i < 35; ++i) {
        addReply(thread, replyBy(i % 5 == 0 ? std::string() : newUuid4(),
                                 "답변 " + std::to_string(i + 1) +
                                     ": 저는 WireGuard가 가장 안정적이었습니다.",
                                 thread.createdAt + std::chrono::minutes(i + 1)));
    }
}

}  // namespace kivo::gateway
