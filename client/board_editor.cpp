#include "client/board_editor.h"

#include <QCoro/QCoroSignal>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/app_theme.h"
#include "client/board_fields.h"
#include "client/boards.h"
#include "client/errors.h"
#include "client/gateway_api.h"
#include "embedding/navigator.h"

namespace kivo {
namespace {

constexpr int kMinBodyLines = 6;
constexpr int kMaxBodyLines = 12;
constexpr int kHidePreviewLimit = 160;

const char kSignInChanged[] = "로그인 상태가 바뀌었습니다. 초안을 정리한 뒤 다시 로그인해 주세요.";
const char kCheckText[] = "제목과 내용의 길이·문자를 확인해 주세요.";
const char kWaitAndRetry[] = "연속 작성은 잠시 기다린 뒤 같은 내용으로 다시 시도해 주세요.";
const char kNotFound[] = "글을 찾을 수 없거나 수정 권한이 없습니다. 목록에서 상태를 확인해 주세요.";
const char kUnknownOutcome[] =
    "저장 결과를 확인하지 못했습니다. 같은 내용으로 다시 시도하거나 목록에서 확인해 주세요.";

const CodeText kSaveMessages[] = {
    {"session_changed", kSignInChanged},
    {"unauthorized", kSignInChanged},
    {"login_required", kSignInChanged},
    {"invalid_body", kCheckText},
    {"invalid_title", kCheckText},
    {"too_many_posts", kWaitAndRetry},
    {"rate_limited", kWaitAndRetry},
    {"post_not_found", kNotFound},
    {"not_found", kNotFound},
};

QString firstCodePoints(const QString& text, int limit) {
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (count == limit)
            return text.left(i);
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++count;
    }
    return text;
}

QLabel* plainLabel(const QString& text, QWidget* parent, int size = theme::kBodyTextSize) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    theme::setTextSize(label, size);
    return label;
}

void showAnnounced(QLabel* label, const QString& text) {
    const bool changed = label->text() != text || label->isHidden() == !text.isEmpty();
    label->setText(text);
    label->setVisible(!text.isEmpty());
    if (changed && !text.isEmpty())
        theme::announceNameChange(label);
}

QLabel* errorText(QWidget* parent) {
    QLabel* label = plainLabel(QString(), parent);
    theme::setStyleRole(label, "errorText");
    label->hide();
    return label;
}

}  // namespace

QString boardSaveMessage(const std::exception_ptr& failure) {
    return textForCode(kSaveMessages, apiCodeOf(failure))
        .value_or(QString::fromUtf8(kUnknownOutcome));
}

std::optional<QString> boardFieldError(const QString& text, int limit) {
    if (isBlank(text))
        return QStringLiteral("내용을 입력해 주세요.");
    if (codePointCount(text) > limit || text.contains(QChar(u'\0')))
        return QStringLiteral("%1자 이내의 내용을 확인해 주세요.").arg(limit);
    return std::nullopt;
}

BoardEditor::BoardEditor(GatewayApi* api, Navigator* navigator, Inputs inputs, QWidget* parent)
    : QWidget(parent),
      api_(api),
      navigator_(navigator),
      boards_(new Boards(api, secureRandomBytes, this)),
      inputs_(std::move(inputs)) {
    build();
    connect(boards_, &Boards::writeStateChanged, this, &BoardEditor::render);
    connect(api, &GatewayApi::generationChanged, this, &BoardEditor::render);
    connect(api, &GatewayApi::sessionChanged, this, &BoardEditor::render);
    render();
}

BoardEditor::~BoardEditor() = default;

bool BoardEditor::isHideEditor() const {
    return inputs_.action.startsWith(QLatin1String("hide_"));
}

bool BoardEditor::isPostType() const {
    return inputs_.action == QLatin1String("post") || inputs_.action == QLatin1String("edit_post");
}

bool BoardEditor::isDirty() const {
    if (isHideEditor())
        return false;
    const bool titleChanged = isPostType() && titleField_->text() != inputs_.initialTitle;
    return titleChanged || bodyField_->toPlainText() != inputs_.initialBody;
}

QString BoardEditor::titleText() const {
    if (isHideEditor())
        return QStringLiteral("숨기기");
    const QString subject = isPostType() ? QStringLiteral("질문") : QStringLiteral("답변");
    const QString verb = inputs_.action.startsWith(QLatin1String("edit_")) ? QStringLiteral("수정")
                                                                           : QStringLiteral("작성");
    return subject + QLatin1Char(' ') + verb;
}

void BoardEditor::build() {
    auto* bar = new theme::TitleBar(titleText(), this);
    closeButton_ =
        theme::iconButton(theme::symbolIcon(theme::Symbol::back), QStringLiteral("작성창 닫기"));
    bar->setLeading(closeButton_);
    connect(closeButton_, &QToolButton::clicked, this, [this] { requestClose(); });

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 24);
    column->setSpacing(12);
    progress_ = theme::busyBar(content);
    progressText_ = theme::captionLabel(QString(), content);
    column->addWidget(progress_);
    column->addWidget(progressText_);
    column->addWidget(theme::captionLabel(
        isHideEditor()
            ? QStringLiteral("공개 목록에서 숨깁니다. 관련 기록은 보존됩니다.")
            : QStringLiteral("공개 게시글입니다. 비밀번호·인증번호·개인 연락처는 적지 마세요."),
        content));

    if (isHideEditor()) {
        QLabel* title = plainLabel(inputs_.initialTitle, content, theme::kHeadingTextSize);
        theme::setTextWeight(title, 700);
        column->addWidget(title);
        column->addWidget(
            plainLabel(firstCodePoints(inputs_.initialBody, kHidePreviewLimit), content));
    }
    const bool answer =
        inputs_.action == QLatin1String("reply") || inputs_.action == QLatin1String("edit_reply");
    if (answer && !inputs_.initialTitle.isEmpty())
        column->addWidget(plainLabel(QStringLiteral("질문: ") + inputs_.initialTitle, content));

    if (isPostType()) {
        titleField_ = new theme::TextField(QStringLiteral("제목"), content);
        titleField_->edit()->setText(inputs_.initialTitle);
        connect(titleField_->edit(), &QLineEdit::textChanged, this, &BoardEditor::render);
        column->addWidget(titleField_);
    }
    if (!isHideEditor()) {
        auto* label = theme::captionLabel(QStringLiteral("내용"), content);
        bodyField_ = new QPlainTextEdit(content);
        bodyField_->setAccessibleName(QStringLiteral("내용"));
        bodyField_->setTabChangesFocus(true);
        bodyField_->setPlainText(inputs_.initialBody);
        const int line = bodyField_->fontMetrics().lineSpacing();
        const int frame = 2 * bodyField_->frameWidth() + 16;
        bodyField_->setMinimumHeight(kMinBodyLines * line + frame);
        bodyField_->setMaximumHeight(kMaxBodyLines * line + frame);
        label->setBuddy(bodyField_);
        connect(bodyField_, &QPlainTextEdit::textChanged, this, &BoardEditor::render);
        bodyError_ = errorText(content);
        column->addWidget(label);
        column->addWidget(bodyField_);
        column->addWidget(bodyError_);
    }
    errorLabel_ = errorText(content);
    column->addWidget(errorLabel_);
    pendingNote_ = theme::captionLabel(
        QStringLiteral("같은 내용으로 다시 시도할 수 있습니다. 앱을 닫으면 초안이 사라집니다."),
        content);
    column->addWidget(pendingNote_);
    actionButton_ = theme::filledButton(QString(), content);
    connect(actionButton_, &QPushButton::clicked, this, [this] { save(); });
    column->addWidget(actionButton_);
    column->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(bar);
    page->addWidget(scroll, 1);
}

bool BoardEditor::fieldsValid() {
    if (isHideEditor())
        return true;
    const int limit = isPostType() ? kBoardPostBodyLimit : kBoardReplyBodyLimit;
    const auto bodyError = boardFieldError(bodyField_->toPlainText(), limit);
    std::optional<QString> titleError;
    if (isPostType())
        titleError = boardFieldError(titleField_->text(), kBoardTitleLimit);
    if (validated_) {
        if (titleField_)
            titleField_->setError(titleError);
        showAnnounced(bodyError_, bodyError.value_or(QString()));
    }
    return !bodyError && !titleError;
}

void BoardEditor::render() {
    const bool same = boards_->sameAccount();
    const bool pending = boards_->hasPendingWrite();
    closeButton_->setEnabled(!saving_);
    progress_->setVisible(saving_);
    const QString progress = isHideEditor() ? QStringLiteral("게시글을 숨기는 중입니다")
                                            : QStringLiteral("내용을 저장하는 중입니다");
    showAnnounced(progressText_, saving_ ? progress : QString());
    const bool readOnly = saving_ || pending || !same;
    if (titleField_)
        titleField_->edit()->setReadOnly(readOnly);
    if (bodyField_)
        bodyField_->setReadOnly(readOnly);
    fieldsValid();
    QString message = error_.value_or(QString());
    if (!same && message.isEmpty())
        message = QString::fromUtf8(kSignInChanged);
    showAnnounced(errorLabel_, message);
    pendingNote_->setVisible(pending);
    actionButton_->setText(pending          ? QStringLiteral("같은 내용으로 다시 시도")
                           : isHideEditor() ? QStringLiteral("숨기기 확인")
                                            : QStringLiteral("저장"));
    actionButton_->setAccessibleName(actionButton_->text());
    actionButton_->setEnabled(!saving_ && same);
}

QCoro::Task<void> BoardEditor::save() {
    if (saving_)
        co_return;
    validated_ = true;
    if (!fieldsValid()) {
        render();
        co_return;
    }
    QPointer<BoardEditor> self(this);
    saving_ = true;
    error_.reset();
    render();
    const QString body = isHideEditor() ? QString() : bodyField_->toPlainText();
    const QString title = isPostType() ? titleField_->text() : QString();
    QString postId;
    std::exception_ptr failure;
    try {
        postId =
            co_await boards_->write(inputs_.action, body, inputs_.postId, inputs_.target, title);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    saving_ = false;
    if (!failure) {
        closeWith(postId);
        co_return;
    }
    error_ = boardSaveMessage(failure);
    render();
}

QCoro::Task<void> BoardEditor::requestClose() {
    if (saving_ || dialogOpen_)
        co_return;
    const bool pending = boards_->hasPendingWrite();
    if (closing_ || (!isDirty() && !pending)) {
        closeWith(QVariant());
        co_return;
    }
    QPointer<BoardEditor> self(this);
    QPointer<QMessageBox> box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("작성한 내용을 버릴까요?"),
        pending
            ? QStringLiteral("저장 결과를 확인하지 못했습니다. 이미 저장되었을 수 있으니 목록을 "
                             "확인해 주세요. 이 화면의 초안을 버릴까요?")
            : QStringLiteral("닫으면 이 화면의 초안이 사라집니다."),
        QMessageBox::NoButton, this);
    box->addButton(QStringLiteral("계속 작성"), QMessageBox::RejectRole);
    QPushButton* discard = box->addButton(QStringLiteral("초안 버리기"), QMessageBox::AcceptRole);
    dialogOpen_ = true;
    box->open();
    // Deleted here, not on close: the wait must see the box's answer before it goes.
    co_await qCoro(box.data(), &QDialog::finished);
    const bool discarded = box && box->clickedButton() == discard;
    if (box)
        box->deleteLater();
    if (!self)
        co_return;
    dialogOpen_ = false;
    if (discarded)
        closeWith(QVariant());
}

void BoardEditor::closeWith(const QVariant& result) {
    closing_ = true;
    boards_->dropPendingWrite();
    if (navigator_)
        navigator_->pop(this, result);
}

void BoardEditor::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        requestClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace kivo
