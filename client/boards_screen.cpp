#include "client/boards_screen.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>

#include "client/app_theme.h"
#include "client/board_editor.h"
#include "client/boards.h"
#include "client/errors.h"
#include "client/gateway_api.h"
#include "embedding/navigator.h"

namespace kivo {
namespace {

constexpr int kExcerptLines = 3;
constexpr int kPinSize = 18;

const char kSignInChanged[] = "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 열어 주세요.";

const CodeText kLoadMessages[] = {
    {"session_changed", kSignInChanged},
    {"unauthorized", kSignInChanged},
    {"login_required", kSignInChanged},
    {"invalid_query", "검색어의 길이·문자를 확인해 주세요."},
    {"post_not_found",
     "게시글을 찾을 수 없습니다. 숨김 또는 삭제된 글인지 목록에서 확인해 주세요."},
};

const char kLoadFailed[] = "게시판을 불러오지 못했습니다. 잠시 후 다시 시도해 주세요.";

QString loadingText() {
    return QStringLiteral("게시글을 불러오는 중입니다");
}

// Service text is shown as it is written: never interpreted as markup.
QLabel* plainLabel(const QString& text, QWidget* parent, int size = theme::kBodyTextSize) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    theme::setTextSize(label, size);
    return label;
}

// Long selectable text. A layout pass asks a label for its height at several widths, and a
// label lays its whole text out again for each (its minimum size even at width 0, one line per
// character): with a 10,000-character body and 30 long answers that held the window up for
// seconds. The text never changes, so each width is laid out once, and the size hints ask for
// one width only.
class LongTextLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override {
        return {fontMetrics().averageCharWidth() * kMinimumColumns, fontMetrics().lineSpacing()};
    }
    QSize sizeHint() const override {
        const int width = fontMetrics().averageCharWidth() * kPreferredColumns;
        return {width, heightForWidth(width)};
    }

    int heightForWidth(int width) const override {
        const auto known = heights_.find(width);
        if (known != heights_.end())
            return known->second;
        if (heights_.size() >= kRememberedWidths)
            heights_.clear();
        const int height = QLabel::heightForWidth(width);
        heights_.emplace(width, height);
        return height;
    }

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            heights_.clear();
        QLabel::changeEvent(event);
    }

private:
    static constexpr std::size_t kRememberedWidths = 16;
    static constexpr int kMinimumColumns = 8;
    static constexpr int kPreferredColumns = 40;
    mutable std::map<int, int> heights_;
};

QLabel* selectableText(const QString& text, QWidget* parent) {
    auto* label = new LongTextLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    theme::setTextSize(label, theme::kBodyTextSize);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel* errorLabel(QWidget* parent) {
    auto* label = plainLabel(QString(), parent);
    theme::setStyleRole(label, "errorText");
    label->hide();
    return label;
}

// Shows `text` (hidden when empty) and has it announced when it changed.
void showAnnounced(QLabel* label, const QString& text) {
    const bool changed = label->text() != text || label->isHidden() == !text.isEmpty();
    label->setText(text);
    label->setVisible(!text.isEmpty());
    if (changed && !text.isEmpty())
        theme::announceNameChange(label);
}

void showProgress(QProgressBar* bar, QLabel* label, bool loading) {
    bar->setVisible(loading);
    bar->setAccessibleName(loading ? loadingText() : QString());
    showAnnounced(label, loading ? loadingText() : QString());
}

QPixmap pinPixmap(qreal ratio) {
    QPixmap pixmap(QSize(kPinSize, kPinSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = theme::colors().primary;
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(9, 9), QPointF(9, 16.5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QPointF(9, 6.5), 5, 5);
    return pixmap;
}

QWidget* pinIcon(QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setPixmap(pinPixmap(parent ? parent->devicePixelRatioF() : 1.0));
    icon->setFixedSize(kPinSize, kPinSize);
    theme::markAsImage(icon, QStringLiteral("고정글"));
    return icon;
}

// A button whose face is its own layout of labels (a post card): sized by that layout.
class CardButton : public QPushButton {
public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override {
        return layout() ? layout()->sizeHint() : QPushButton::sizeHint();
    }
    QSize minimumSizeHint() const override {
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override {
        return layout() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
    }
};

void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
}

QWidget* titleBar(QWidget* page, const QString& title, const QString& refreshTip,
                  QToolButton** refresh) {
    auto* bar = new theme::TitleBar(title, page);
    bar->title()->setTextFormat(Qt::PlainText);
    auto* back = bar->addBackButton();
    *refresh = theme::iconButton(theme::symbolIcon(theme::Symbol::refresh), refreshTip);
    bar->addTrailing(*refresh);
    QObject::connect(back, &QToolButton::clicked, page,
                     [page] { QMetaObject::invokeMethod(page, "backRequested"); });
    return bar;
}

// A page: the title bar above a scrolling column.
QWidget* scrollingPage(QWidget* page, QWidget* bar, QWidget* content) {
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(bar);
    column->addWidget(scroll, 1);
    return scroll;
}

QString metaLine(const QString& author, const QDateTime& created) {
    return author + QStringLiteral(" · ") + boardTimeLabel(created);
}

// A pushed page closes itself when it asks to go back.
template <typename Page>
void popOnBack(Page* page, Navigator* navigator) {
    QPointer<Navigator> nav(navigator);
    QObject::connect(page, &Page::backRequested, page, [nav, page] {
        if (nav)
            nav->pop(page);
    });
}

}  // namespace

QString boardLoadMessage(const std::exception_ptr& failure) {
    return textForCode(kLoadMessages, apiCodeOf(failure)).value_or(QString::fromUtf8(kLoadFailed));
}

QString boardAccountChangedText() {
    return QStringLiteral("로그인 상태가 바뀌었습니다. 화면을 다시 열어 주세요.");
}

QString boardTimeLabel(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// --- ClampedLabel ----------------------------------------------------------------------------

ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), full_(text), maxLines_(maxLines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
    setAccessibleDescription(text);
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    clampTo(event->size().width());
}

void ClampedLabel::clampTo(int width) {
    if (width <= 0 || width == clampedWidth_)
        return;
    clampedWidth_ = width;
    QString flowing = full_;
    flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flowing, font());
    layout.beginLayout();
    QStringList lines;
    bool cut = false;
    for (int count = 0;; ++count) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (count == maxLines_ - 1) {
            QString rest = flowing.mid(line.textStart());
            const bool more = line.textStart() + line.textLength() < flowing.size();
            if (more) {
                rest.replace(QChar::LineSeparator, QLatin1Char(' '));
                lines << fontMetrics().elidedText(rest + QStringLiteral("…"), Qt::ElideRight,
                                                  width);
                cut = true;
            } else {
                lines << rest;
            }
            break;
        }
        lines << flowing.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    const QString shown = cut ? lines.join(QLatin1Char('\n')) : full_;
    if (shown != text())
        setText(shown);
}

// --- BoardsScreen -----------------------------------------------------------------------------

BoardsScreen::BoardsScreen(GatewayApi* api, Navigator* navigator, QWidget* parent)
    : QWidget(parent),
      api_(api),
      navigator_(navigator),
      boards_(new Boards(api, secureRandomBytes, this)) {
    build();
    popOnBack(this, navigator);
    connect(api, &GatewayApi::generationChanged, this, [this] { render(); });
    connect(api, &GatewayApi::sessionChanged, this, [this] { render(); });
    render();
    load(BoardKind::faq, 1, QString());
}

BoardsScreen::~BoardsScreen() = default;

void BoardsScreen::build() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 24);
    column->setSpacing(12);
    QWidget* bar =
        titleBar(this, QStringLiteral("고객 게시판"), QStringLiteral("게시판 새로고침"), &refresh_);
    connect(refresh_, &QToolButton::clicked, this,
            [this] { load(std::nullopt, pageNumber_, std::nullopt); });

    progress_ = theme::busyBar(content);
    progressText_ = theme::captionLabel(QString(), content);
    column->addWidget(progress_);
    column->addWidget(progressText_);

    auto* selectorLabel = theme::captionLabel(QStringLiteral("게시판"), content);
    selector_ = new QComboBox(content);
    selector_->setAccessibleDescription(QStringLiteral("게시판"));
    selectorLabel->setBuddy(selector_);
    for (BoardKind kind : kAllBoardKinds)
        selector_->addItem(boardLabel(kind), static_cast<int>(kind));
    connect(selector_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        const auto kind = static_cast<BoardKind>(selector_->itemData(index).toInt());
        load(kind, 1, searchField_->text());
    });
    column->addWidget(selectorLabel);
    column->addWidget(selector_);

    auto* searchRow = new QHBoxLayout;
    searchField_ = new theme::TextField(QStringLiteral("제목·내용 검색"), content);
    searchField_->edit()->setMaxLength(kBoardQueryLimit);
    connect(searchField_->edit(), &QLineEdit::returnPressed, this, &BoardsScreen::search);
    searchButton_ = theme::outlinedButton(QStringLiteral("검색"), content);
    searchButton_->setToolTip(QStringLiteral("게시판 검색"));
    searchButton_->setAccessibleName(QStringLiteral("게시판 검색"));
    connect(searchButton_, &QPushButton::clicked, this, &BoardsScreen::search);
    searchRow->addWidget(searchField_, 1);
    searchRow->addWidget(searchButton_, 0, Qt::AlignBottom);
    column->addLayout(searchRow);

    errorLabel_ = errorLabel(content);
    column->addWidget(errorLabel_);
    retry_ = theme::outlinedButton(QStringLiteral("게시판 다시 확인"), content);
    connect(retry_, &QPushButton::clicked, this,
            [this] { load(std::nullopt, pageNumber_, std::nullopt); });
    column->addWidget(retry_, 0, Qt::AlignLeft);
    compose_ = theme::filledButton(QStringLiteral("질문 작성"), content);
    connect(compose_, &QPushButton::clicked, this, [this] { newQuestion(); });
    column->addWidget(compose_);

    empty_ = theme::bodyLabel(QStringLiteral("게시글이 없습니다."), content);
    column->addWidget(empty_);
    posts_ = new QWidget(content);
    postList_ = new QVBoxLayout(posts_);
    postList_->setContentsMargins(0, 0, 0, 0);
    postList_->setSpacing(10);
    column->addWidget(posts_);

    pager_ = new QWidget(content);
    auto* pagerRow = new QHBoxLayout(pager_);
    pagerRow->setContentsMargins(0, 0, 0, 0);
    previous_ = theme::textButton(QStringLiteral("이전 게시글"), pager_);
    pageLabel_ = theme::bodyLabel(QString(), pager_);
    next_ = theme::textButton(QStringLiteral("다음 게시글"), pager_);
    connect(previous_, &QPushButton::clicked, this,
            [this] { load(std::nullopt, pageNumber_ - 1, std::nullopt); });
    connect(next_, &QPushButton::clicked, this,
            [this] { load(std::nullopt, pageNumber_ + 1, std::nullopt); });
    pagerRow->addWidget(previous_);
    pagerRow->addStretch(1);
    pagerRow->addWidget(pageLabel_);
    pagerRow->addStretch(1);
    pagerRow->addWidget(next_);
    column->addWidget(pager_);
    column->addStretch(1);

    scrollingPage(this, bar, content);
}

void BoardsScreen::search() {
    if (loading_)
        return;
    load(std::nullopt, 1, searchField_->text());
}

QCoro::Task<void> BoardsScreen::load(std::optional<BoardKind> board, int page,
                                     std::optional<QString> query) {
    if (loading_)
        co_return;
    QPointer<BoardsScreen> self(this);
    loading_ = true;
    error_.reset();
    page_.reset();
    board_ = board.value_or(board_);
    pageNumber_ = page;
    query_ = query.value_or(query_);
    rebuildPosts();
    render();
    std::optional<BoardPage> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await boards_->list(board_, pageNumber_, query_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (loaded) {
        pageNumber_ = loaded->page;
        page_ = std::move(loaded);
    } else {
        error_ = boardLoadMessage(failure);
    }
    loading_ = false;
    rebuildPosts();
    render();
}

QCoro::Task<void> BoardsScreen::openPost(BoardKind kind, QString postId) {
    if (loading_)
        co_return;
    co_await showPost(kind, std::move(postId));
}

QCoro::Task<void> BoardsScreen::showPost(BoardKind kind, QString postId) {
    if (!navigator_ || !api_)
        co_return;
    QPointer<BoardsScreen> self(this);
    auto* detail = new BoardDetailScreen(api_, navigator_, kind, postId, navigator_->container());
    co_await navigator_->push(detail);
    if (self)
        co_await load(std::nullopt, pageNumber_, std::nullopt);
}

QCoro::Task<void> BoardsScreen::newQuestion() {
    if (loading_ || !navigator_ || !api_ || !boards_->sameAccount() || !api_->session())
        co_return;
    QPointer<BoardsScreen> self(this);
    BoardEditor::Inputs inputs;
    inputs.action = QStringLiteral("post");
    auto* editor = new BoardEditor(api_, navigator_, inputs, navigator_->container());
    const QVariant result = co_await navigator_->push(editor);
    const QString postId = result.toString();
    if (!self || postId.isEmpty())
        co_return;
    // The list catches up underneath while the new question is shown.
    load(std::nullopt, 1, std::nullopt);
    co_await showPost(BoardKind::qna, postId);
}

QWidget* BoardsScreen::postCard(const BoardPost& post) {
    auto* card = new CardButton(posts_);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    card->setSizePolicy(policy);
    card->setObjectName(QStringLiteral("boardPostCard"));
    card->setAccessibleName(post.title);
    card->setCursor(Qt::PointingHandCursor);
    card->setStyleSheet(
        QStringLiteral("#boardPostCard { background: %1; border: 1px solid %2; border-radius: %3px;"
                       " text-align: left; padding: 0; }"
                       "#boardPostCard:hover { border-color: %4; }")
            .arg(theme::colors().surface.name(), theme::colors().cardBorder.name())
            .arg(theme::kCardRadius)
            .arg(theme::colors().primary.name()));
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(16, 12, 16, 12);
    inner->setSpacing(4);
    auto* head = new QHBoxLayout;
    if (post.pinned)
        head->addWidget(pinIcon(card), 0, Qt::AlignTop);
    QLabel* title = plainLabel(post.title, card, 18);
    theme::setTextWeight(title, 600);
    head->addWidget(title, 1);
    inner->addLayout(head);
    inner->addWidget(
        plainLabel(metaLine(post.authorLabel, post.createdAt), card, theme::kSmallTextSize));
    if (!post.text.isEmpty())
        inner->addWidget(new ClampedLabel(post.text, kExcerptLines, card));
    if (post.kind == BoardKind::qna) {
        inner->addWidget(plainLabel(QStringLiteral("답변 %1개").arg(post.replyCount), card,
                                    theme::kSmallTextSize));
    }
    for (auto* child : card->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    const BoardKind kind = post.kind;
    const QString id = post.id;
    connect(card, &QPushButton::clicked, this, [this, kind, id] { openPost(kind, id); });
    return card;
}

void BoardsScreen::rebuildPosts() {
    clearLayout(postList_);
    postsShown_ = page_.has_value();
    if (!page_)
        return;
    for (const BoardPost& post : page_->posts)
        postList_->addWidget(postCard(post));
}

void BoardsScreen::render() {
    const bool same = boards_->sameAccount();
    refresh_->setEnabled(!loading_);
    showProgress(progress_, progressText_, loading_);
    selector_->setEnabled(!loading_);
    selector_->setCurrentIndex(selector_->findData(static_cast<int>(board_)));
    searchField_->edit()->setEnabled(!loading_);
    searchButton_->setEnabled(!loading_);

    QString message = error_.value_or(QString());
    if (!same && message.isEmpty())
        message = boardAccountChangedText();
    showAnnounced(errorLabel_, message);
    retry_->setVisible(!loading_ && error_.has_value());
    compose_->setVisible(board_ == BoardKind::qna && api_ && api_->session() && same);
    compose_->setEnabled(!loading_);

    const bool shown = page_.has_value() && same;
    empty_->setVisible(shown && page_->posts.isEmpty());
    posts_->setVisible(shown);
    pager_->setVisible(shown);
    if (shown) {
        previous_->setEnabled(!loading_ && pageNumber_ > 1);
        next_->setEnabled(!loading_ && page_->hasOlder);
        theme::setBodyText(pageLabel_, QStringLiteral("%1페이지").arg(pageNumber_));
    }
}

// --- BoardDetailScreen ------------------------------------------------------------------------

BoardDetailScreen::BoardDetailScreen(GatewayApi* api, Navigator* navigator, BoardKind kind,
                                     QString postId, QWidget* parent)
    : QWidget(parent),
      api_(api),
      navigator_(navigator),
      boards_(new Boards(api, secureRandomBytes, this)),
      kind_(kind),
      postId_(std::move(postId)) {
    build();
    popOnBack(this, navigator);
    connect(api, &GatewayApi::generationChanged, this, [this] {
        rebuildContent();
        render();
    });
    connect(api, &GatewayApi::sessionChanged, this, [this] {
        rebuildContent();
        render();
    });
    render();
    load(1);
}

BoardDetailScreen::~BoardDetailScreen() = default;

void BoardDetailScreen::build() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 24);
    column->setSpacing(12);
    QWidget* bar = titleBar(this, boardLabel(kind_), QStringLiteral("게시글 새로고침"), &refresh_);
    connect(refresh_, &QToolButton::clicked, this, [this] { load(pageNumber_); });

    progress_ = theme::busyBar(content);
    progressText_ = theme::captionLabel(QString(), content);
    column->addWidget(progress_);
    column->addWidget(progressText_);
    errorLabel_ = errorLabel(content);
    column->addWidget(errorLabel_);
    retry_ = theme::outlinedButton(QStringLiteral("게시글 다시 확인"), content);
    connect(retry_, &QPushButton::clicked, this, [this] { load(pageNumber_); });
    column->addWidget(retry_, 0, Qt::AlignLeft);

    content_ = new QWidget(content);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(12);
    column->addWidget(content_);
    column->addStretch(1);
    scrollingPage(this, bar, content);
}

QCoro::Task<void> BoardDetailScreen::load(int page) {
    if (loading_)
        co_return;
    QPointer<BoardDetailScreen> self(this);
    loading_ = true;
    error_.reset();
    detail_.reset();
    pageNumber_ = page;
    rebuildContent();
    render();
    std::optional<BoardDetail> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await boards_->detail(kind_, postId_, pageNumber_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (loaded) {
        pageNumber_ = loaded->page;
        detail_ = std::move(loaded);
    } else {
        error_ = boardLoadMessage(failure);
    }
    loading_ = false;
    rebuildContent();
    render();
}

QCoro::Task<void> BoardDetailScreen::openEditor(QString actionName, std::optional<int> replyIndex) {
    const auto action = boardActionFromName(actionName);
    if (!action || !detail_ || loading_ || !boards_->sameAccount() || !navigator_ || !api_)
        co_return;
    const bool answerAction =
        *action == BoardAction::editReply || *action == BoardAction::hideReply;
    if (answerAction &&
        (!replyIndex || *replyIndex < 0 || *replyIndex >= int(detail_->replies.size())))
        co_return;
    BoardEditor::Inputs inputs;
    inputs.action = actionName;
    inputs.initialTitle = detail_->post.title;
    if (answerAction) {
        const BoardReply& reply = detail_->replies[*replyIndex];
        inputs.target = reply.id;
        inputs.postId = detail_->post.id;
        inputs.initialBody = reply.body;
    } else {
        inputs.target = detail_->post.id;
        inputs.initialBody = *action == BoardAction::reply ? QString() : detail_->post.text;
    }
    QPointer<BoardDetailScreen> self(this);
    auto* editor = new BoardEditor(api_, navigator_, inputs, navigator_->container());
    const QVariant result = co_await navigator_->push(editor);
    if (!self || result.toString().isEmpty())
        co_return;
    if (*action == BoardAction::hidePost) {
        if (navigator_)
            navigator_->pop(this);
        co_return;
    }
    co_await load(pageNumber_);
}

// --- BoardPostView -------------------------------------------------------------------------

BoardPostView::BoardPostView(const BoardDetail& detail, BoardKind kind, int page, bool canAnswer,
                             QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const BoardPost& post = detail.post;
    QLabel* title = plainLabel(post.title, this, theme::kHeadingTextSize);
    theme::setTextWeight(title, 700);
    column->addWidget(title);
    column->addWidget(
        plainLabel(metaLine(post.authorLabel, post.createdAt) + QStringLiteral(" (기기 시간)"),
                   this, theme::kSmallTextSize));
    column->addWidget(selectableText(post.text, this));
    if (post.canEdit) {
        auto* row = new QHBoxLayout;
        auto* edit = theme::outlinedButton(QStringLiteral("질문 수정"), this);
        auto* hide = theme::outlinedButton(QStringLiteral("질문 숨기기"), this);
        connect(edit, &QPushButton::clicked, this,
                [this] { emit actionRequested(QStringLiteral("edit_post"), -1); });
        connect(hide, &QPushButton::clicked, this,
                [this] { emit actionRequested(QStringLiteral("hide_post"), -1); });
        row->addWidget(edit);
        row->addWidget(hide);
        row->addStretch(1);
        column->addLayout(row);
    }
    if (kind != BoardKind::qna)
        return;
    column->addWidget(theme::headingLabel(QStringLiteral("답변"), theme::kTitleTextSize, this));
    if (canAnswer) {
        auto* write = theme::filledButton(QStringLiteral("답변 작성"), this);
        connect(write, &QPushButton::clicked, this,
                [this] { emit actionRequested(QStringLiteral("reply"), -1); });
        column->addWidget(write);
    }
    if (detail.replies.isEmpty())
        column->addWidget(theme::bodyLabel(QStringLiteral("아직 답변이 없습니다."), this));
    for (int i = 0; i < int(detail.replies.size()); ++i)
        column->addWidget(replyCard(detail.replies[i], i));
    auto* row = new QHBoxLayout;
    auto* previous = theme::textButton(QStringLiteral("이전 답변"), this);
    auto* next = theme::textButton(QStringLiteral("다음 답변"), this);
    previous->setEnabled(page > 1);
    next->setEnabled(detail.hasOlder);
    connect(previous, &QPushButton::clicked, this, [this, page] { emit pageRequested(page - 1); });
    connect(next, &QPushButton::clicked, this, [this, page] { emit pageRequested(page + 1); });
    row->addWidget(previous);
    row->addStretch(1);
    row->addWidget(theme::bodyLabel(QStringLiteral("%1페이지").arg(page), this));
    row->addStretch(1);
    row->addWidget(next);
    column->addLayout(row);
}

QWidget* BoardPostView::replyCard(const BoardReply& reply, int index) {
    QFrame* card = theme::card(this);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(16, 12, 16, 12);
    inner->setSpacing(6);
    inner->addWidget(
        plainLabel(metaLine(reply.authorLabel, reply.createdAt), card, theme::kSmallTextSize));
    inner->addWidget(selectableText(reply.body, card));
    if (reply.canEdit) {
        auto* row = new QHBoxLayout;
        auto* edit = theme::textButton(QStringLiteral("답변 수정"), card);
        auto* hide = theme::textButton(QStringLiteral("답변 숨기기"), card);
        connect(edit, &QPushButton::clicked, this,
                [this, index] { emit actionRequested(QStringLiteral("edit_reply"), index); });
        connect(hide, &QPushButton::clicked, this,
                [this, index] { emit actionRequested(QStringLiteral("hide_reply"), index); });
        row->addWidget(edit);
        row->addWidget(hide);
        row->addStretch(1);
        inner->addLayout(row);
    }
    return card;
}

void BoardDetailScreen::rebuildContent() {
    clearLayout(contentLayout_);
    const bool shown = detail_.has_value() && boards_->sameAccount();
    contentShown_ = shown;
    if (!shown)
        return;
    auto* view = new BoardPostView(*detail_, kind_, pageNumber_, api_ && api_->session(), content_);
    connect(view, &BoardPostView::actionRequested, this, [this](const QString& action, int index) {
        openEditor(action, index >= 0 ? std::optional<int>(index) : std::nullopt);
    });
    connect(view, &BoardPostView::pageRequested, this, [this](int page) { load(page); });
    contentLayout_->addWidget(view);
}

void BoardDetailScreen::render() {
    const bool same = boards_->sameAccount();
    refresh_->setEnabled(!loading_);
    showProgress(progress_, progressText_, loading_);
    QString message = error_.value_or(QString());
    if (!same && message.isEmpty())
        message = boardAccountChangedText();
    showAnnounced(errorLabel_, message);
    retry_->setVisible(!loading_ && error_.has_value());
    content_->setVisible(contentShown_);
}

}  // namespace kivo
