// The board pages: the list of a board with search and paging, and one post with its answers.
// Each page makes its own Boards object when it opens, so a sign-in, sign-out or account change
// while it is open shows the sign-in message instead of another account's content.
#pragma once

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <optional>

#include "client/board_fields.h"

class QComboBox;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kivo {

class Boards;
class GatewayApi;
class Navigator;

namespace theme {
class TextField;
}

// The sentence the list and post pages show for a failed load.
QString boardLoadMessage(const std::exception_ptr& failure);
// The sentence shown when the account changed since the page opened.
QString boardAccountChangedText();
// A creation time as the pages show it: local "YYYY-MM-DD HH:MM".
QString boardTimeLabel(const QDateTime& time);

// A plain-text label that shows at most `maxLines` lines of its text at its width, the last one
// cut with an ellipsis.
class ClampedLabel : public QLabel {
    Q_OBJECT
public:
    ClampedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void clampTo(int width);

    QString full_;
    int maxLines_;
    int clampedWidth_ = -1;
};

class BoardsScreen : public QWidget {
    Q_OBJECT
public:
    // Loads page 1 of the FAQ when it opens.
    BoardsScreen(GatewayApi* api, Navigator* navigator, QWidget* parent = nullptr);
    ~BoardsScreen() override;

    // Loads `page` of `board` (the current board when none) with `query` (the current one when
    // none). Ignored while loading or after the page closed.
    QCoro::Task<void> load(std::optional<BoardKind> board = std::nullopt, int page = 1,
                           std::optional<QString> query = std::nullopt);
    QCoro::Task<void> openPost(BoardKind kind, QString postId);
    QCoro::Task<void> newQuestion();

    BoardKind board() const { return board_; }
    int pageNumber() const { return pageNumber_; }
    bool isLoading() const { return loading_; }
    const std::optional<BoardPage>& loadedPage() const { return page_; }
    Boards* boards() const { return boards_; }

signals:
    void backRequested();

private:
    void build();
    void render();
    void rebuildPosts();
    QWidget* postCard(const BoardPost& post);
    void search();
    // Opens the post's page and reloads the current page when it closes.
    QCoro::Task<void> showPost(BoardKind kind, QString postId);

    QPointer<GatewayApi> api_;
    QPointer<Navigator> navigator_;
    Boards* boards_;
    BoardKind board_ = BoardKind::faq;
    int pageNumber_ = 1;
    QString query_;
    std::optional<BoardPage> page_;
    bool loading_ = false;
    std::optional<QString> error_;
    bool postsShown_ = false;

    QToolButton* refresh_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QComboBox* selector_ = nullptr;
    theme::TextField* searchField_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* compose_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* posts_ = nullptr;
    QVBoxLayout* postList_ = nullptr;
    QWidget* pager_ = nullptr;
    QPushButton* previous_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    QPushButton* next_ = nullptr;
};

// One post with its page of answers, as the post page shows it while the account is the same.
// The buttons ask the page for their action.
class BoardPostView : public QWidget {
    Q_OBJECT
public:
    // `canAnswer`: "답변 작성" is offered (a session of the same account exists).
    BoardPostView(const BoardDetail& detail, BoardKind kind, int page, bool canAnswer,
                  QWidget* parent = nullptr);

signals:
    // One of the six write actions; `replyIndex` names the answer of the answer actions.
    void actionRequested(const QString& action, int replyIndex);
    void pageRequested(int page);

private:
    QWidget* replyCard(const BoardReply& reply, int index);
};

class BoardDetailScreen : public QWidget {
    Q_OBJECT
public:
    // Loads answer page 1 when it opens.
    BoardDetailScreen(GatewayApi* api, Navigator* navigator, BoardKind kind, QString postId,
                      QWidget* parent = nullptr);
    ~BoardDetailScreen() override;

    QCoro::Task<void> load(int page = 1);
    // `replyIndex` names the answer of the answer actions.
    QCoro::Task<void> openEditor(QString action, std::optional<int> replyIndex = std::nullopt);

    bool isLoading() const { return loading_; }
    int pageNumber() const { return pageNumber_; }
    const std::optional<BoardDetail>& loadedDetail() const { return detail_; }
    Boards* boards() const { return boards_; }

signals:
    void backRequested();

private:
    void build();
    void render();
    void rebuildContent();

    QPointer<GatewayApi> api_;
    QPointer<Navigator> navigator_;
    Boards* boards_;
    const BoardKind kind_;
    const QString postId_;
    int pageNumber_ = 1;
    std::optional<BoardDetail> detail_;
    bool loading_ = false;
    std::optional<QString> error_;
    bool contentShown_ = false;

    QToolButton* refresh_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* retry_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
};

}  // namespace kivo
