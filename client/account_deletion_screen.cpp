#include "client/account_deletion_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/app_theme.h"
#include "client/errors.h"
#include "client/gateway_api.h"
#include "embedding/navigator.h"

namespace kivo {
namespace {

constexpr int kMaxWidth = 600;
const char kConfirmationWord[] = "탈퇴";

constexpr CodeText kCodeTexts[] = {
    {"invalid_credentials",
     "현재 비밀번호를 확인해 주세요. 소셜 로그인만 사용했다면 먼저 이메일로 로그인 비밀번호를 "
     "재설정해 주세요."},
    {"rate_limited", "요청이 많습니다. 잠시 후 다시 시도해 주세요."},
    {"session_changed", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요."},
    {"unauthorized", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요."},
    {"invalid_deletion_proof",
     "본인 확인의 유효 시간이 지났거나 계정 정보가 바뀌었습니다. 처리 상태를 확인한 뒤 다시 "
     "로그인해 주세요."},
};

QFrame* noticeCard(const QString& title, const QString& text, QWidget* parent) {
    QFrame* card = theme::card(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(6);
    column->addWidget(theme::headingLabel(title, theme::kBodyTextSize, card));
    column->addWidget(theme::bodyLabel(text, card));
    return card;
}

QPushButton* dangerButton(const QString& text, QWidget* parent) {
    QPushButton* button = theme::filledButton(text, parent);
    const auto& c = theme::colors();
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; }"
                                         "QPushButton:disabled { background: %3; color: %4; }")
                              .arg(c.error.name(), c.onError.name(), c.disabledContainer.name(),
                                   c.onDisabled.name()));
    return button;
}

}  // namespace

QString accountDeletionMessage(const std::exception_ptr& error, bool cleanupPending,
                               bool outcomeUnknown) {
    if (auto text = textForCode(kCodeTexts, apiCodeOf(error)))
        return *text;
    if (cleanupPending) {
        return QStringLiteral(
            "이 기기의 연결·로그인 정리를 완료하지 못했습니다. 기기 정리만 다시 시도해 주세요.");
    }
    if (outcomeUnknown) {
        return QStringLiteral(
            "탈퇴 접수 결과가 불명확합니다. 먼저 처리 상태를 확인해 주세요. "
            "자동으로 다시 접수하지 않습니다.");
    }
    return QStringLiteral("처리하지 못했습니다. 잠시 후 다시 시도해 주세요.");
}

AccountDeletionScreen::AccountDeletionScreen(GatewayApi* api,
                                             ClearDeletedAccount clearDeletedAccount,
                                             std::optional<QString> accountId,
                                             AccountDeletion::Clock clock, QWidget* parent)
    : QWidget(parent),
      api_(api),
      clearDeletedAccount_(std::move(clearDeletedAccount)),
      model_(new AccountDeletion(api, std::move(accountId), std::move(clock), this)) {
    setProperty("kivoRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("계정 탈퇴"), this);
    auto* back = bar->addBackButton();
    connect(back, &QToolButton::clicked, this, [this] {
        if (!running_)
            emit backRequested();
    });
    back_ = back;
    outer->addWidget(bar);
    progress_ = theme::busyBar(this);
    progress_->setAccessibleName(QStringLiteral("요청을 처리하고 있습니다"));
    outer->addWidget(progress_);

    outer->addWidget(theme::centredColumn(this, kMaxWidth, true, buildContent()).view, 1);
    render();
}

QWidget* AccountDeletionScreen::buildContent() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    heading_ = theme::headingLabel(QString(), theme::kHeadingTextSize, content);
    column->addWidget(heading_);
    column->addWidget(noticeCard(
        QStringLiteral("30일 동안 취소 가능"),
        QStringLiteral("탈퇴 요청 후 30일 동안 다시 로그인하여 탈퇴를 취소할 수 있습니다."),
        content));
    column->addWidget(noticeCard(
        QStringLiteral("접수 후 달라지는 내용"),
        QStringLiteral("접수하면 로그인과 새 VPN 연결을 차단합니다. 30일이 지난 후 실제 VPN 연결 "
                       "종료를 확인하고 계정·로그인/VPN 자격증명·기기 및 일반 이용 기록을 영구 "
                       "삭제합니다. 관리자 복구는 영구 삭제가 시작되기 전까지 가능합니다."),
        content));
    column->addWidget(noticeCard(
        QStringLiteral("삭제·보관되는 정보"),
        QStringLiteral("거래·서비스 공급 기록은 약관의 5년, 관리자가 분쟁으로 표시한 상담만 3년 "
                       "보관 대상으로 분리합니다. 일반 상담은 삭제합니다. 공개 글·답변은 “탈퇴 "
                       "회원”으로 남습니다. 본문에 개인정보를 적었다면 탈퇴 전에 수정해 주세요. "
                       "재접속을 막는 최소한의 복구 식별값은 원래 계정명을 제거해 유지합니다."),
        content));
    column->addWidget(theme::divider(content));

    identityStep_ = new QWidget(content);
    auto* identity = new QVBoxLayout(identityStep_);
    identity->setContentsMargins(0, 0, 0, 0);
    identity->setSpacing(10);
    identity->addWidget(
        theme::headingLabel(QStringLiteral("1. 본인 확인"), theme::kTitleTextSize, identityStep_));
    password_ = new theme::TextField(QStringLiteral("현재 로그인 비밀번호"), identityStep_);
    password_->edit()->setEchoMode(QLineEdit::Password);
    connect(password_->edit(), &QLineEdit::returnPressed, this, [this] { verify(); });
    identity->addWidget(password_);
    verifyButton_ = theme::filledButton(QStringLiteral("본인 확인"), identityStep_);
    connect(verifyButton_, &QPushButton::clicked, this, [this] { verify(); });
    identity->addWidget(verifyButton_);
    column->addWidget(identityStep_);

    requestStep_ = new QWidget(content);
    auto* request = new QVBoxLayout(requestStep_);
    request->setContentsMargins(0, 0, 0, 0);
    request->setSpacing(10);
    request->addWidget(
        theme::headingLabel(QStringLiteral("2. 탈퇴 접수"), theme::kTitleTextSize, requestStep_));
    request->addWidget(theme::bodyLabel(
        QStringLiteral("본인 확인을 마쳤습니다. 5분 안에 내용을 확인하고 직접 “탈퇴”를 입력해 "
                       "주세요."),
        requestStep_));
    // The sentence wraps beside the box (a check box's own text never wraps); the box carries
    // it as its name, and a click on the sentence ticks the box too.
    const QString acknowledgement =
        QStringLiteral("이용 중단·기록 보관·공개 글 유지 내용을 확인했습니다.");
    auto* acknowledgeRow = new QHBoxLayout;
    acknowledge_ = new QCheckBox(requestStep_);
    acknowledge_->setAccessibleName(acknowledgement);
    connect(acknowledge_, &QCheckBox::toggled, this, [this] { render(); });
    auto* acknowledgeText = theme::bodyLabel(acknowledgement, requestStep_);
    acknowledgeText->installEventFilter(this);
    acknowledgeText_ = acknowledgeText;
    acknowledgeRow->addWidget(acknowledge_, 0, Qt::AlignTop);
    acknowledgeRow->addWidget(acknowledgeText, 1);
    request->addLayout(acknowledgeRow);
    confirmation_ = new theme::TextField(QStringLiteral("확인 문구: 탈퇴"), requestStep_);
    connect(confirmation_->edit(), &QLineEdit::textChanged, this, [this] { render(); });
    request->addWidget(confirmation_);
    submitButton_ = dangerButton(QStringLiteral("계정 탈퇴 접수"), requestStep_);
    connect(submitButton_, &QPushButton::clicked, this, [this] { submit(); });
    request->addWidget(submitButton_);
    column->addWidget(requestStep_);

    resultBox_ = new QWidget(content);
    auto* result = new QVBoxLayout(resultBox_);
    result->setContentsMargins(0, 0, 0, 0);
    result->setSpacing(8);
    resultLine_ = theme::headingLabel(QString(), theme::kBodyTextSize, resultBox_);
    result->addWidget(resultLine_);
    result->addWidget(theme::bodyLabel(
        QStringLiteral("이 화면에서 처리 상태를 확인할 수 있습니다. 화면을 닫아도 접수된 서버 "
                       "처리는 계속되며, 확인용 증명은 기기에 따로 저장하지 않습니다."),
        resultBox_));
    column->addWidget(resultBox_);

    backToLogin_ = theme::outlinedButton(QStringLiteral("로그인 화면으로 돌아가기"), content);
    connect(backToLogin_, &QPushButton::clicked, this, [this] {
        if (!running_)
            emit backRequested();
    });
    statusButton_ = theme::outlinedButton(QStringLiteral("처리 상태 확인"), content);
    connect(statusButton_, &QPushButton::clicked, this, [this] { refresh(); });
    cleanupButton_ = theme::outlinedButton(QStringLiteral("이 기기 정리 재시도"), content);
    connect(cleanupButton_, &QPushButton::clicked, this, [this] { retryCleanup(); });
    resubmitButton_ = theme::outlinedButton(QStringLiteral("확인한 같은 요청 다시 접수"), content);
    connect(resubmitButton_, &QPushButton::clicked, this, [this] { submit(); });
    for (QPushButton* button : {backToLogin_, statusButton_, cleanupButton_, resubmitButton_})
        column->addWidget(button);

    errorLabel_ = theme::bodyLabel(QString(), content);
    theme::setStyleRole(errorLabel_, "errorText");
    column->addWidget(errorLabel_);
    column->addStretch(1);
    return content;
}

bool AccountDeletionScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == acknowledgeText_ && event->type() == QEvent::MouseButtonRelease &&
        acknowledge_->isEnabled()) {
        acknowledge_->toggle();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QString AccountDeletionScreen::heading() const {
    return model_->submitted() || cleanupDone_ ? QStringLiteral("탈퇴 처리 상태")
                                               : QStringLiteral("탈퇴 전 확인해 주세요");
}

QString AccountDeletionScreen::resultText() const {
    if (!model_->submitted() && !cleanupDone_)
        return {};
    switch (model_->state()) {
        case DeletionState::completed:
            return QStringLiteral("서버에서 계정의 영구 삭제가 완료되었습니다.");
        case DeletionState::cancelled:
            return QStringLiteral("탈퇴가 취소되었습니다. 다시 로그인해 주세요.");
        default:
            break;
    }
    if (model_->outcomeUnknown())
        return QStringLiteral("접수 결과 확인 필요");
    return QStringLiteral(
        "탈퇴가 접수되었습니다. 30일 이내에 다시 로그인하면 탈퇴를 취소할 수 있습니다.");
}

QCoro::Task<void> AccountDeletionScreen::verify() {
    co_await run([this] { return verifySteps(); });
}

QCoro::Task<void> AccountDeletionScreen::submit() {
    if (!acknowledge_->isChecked() ||
        confirmation_->edit()->text() != QString::fromUtf8(kConfirmationWord))
        co_return;
    co_await run([this] { return submitSteps(); });
}

QCoro::Task<void> AccountDeletionScreen::refresh() {
    co_await run([this] { return model_->refresh(); });
}

QCoro::Task<void> AccountDeletionScreen::retryCleanup() {
    co_await run([this] { return _cleanup(); });
}

QCoro::Task<void> AccountDeletionScreen::run(std::function<QCoro::Task<void>()> action) {
    if (running_)
        co_return;
    QPointer<AccountDeletionScreen> self(this);
    running_ = true;
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
    error_.reset();
    render();
    try {
        co_await action();
    } catch (...) {
        if (self) {
            error_ = accountDeletionMessage(std::current_exception(), cleanupPending_,
                                            model_->outcomeUnknown());
        }
    }
    if (!self)
        co_return;
    running_ = false;
    render();
}

QCoro::Task<void> AccountDeletionScreen::verifySteps() {
    QPointer<AccountDeletionScreen> self(this);
    co_await model_->verify(password_->edit()->text());
    if (self)
        password_->edit()->clear();
}

QCoro::Task<void> AccountDeletionScreen::submitSteps() {
    QPointer<AccountDeletionScreen> self(this);
    std::exception_ptr failure;
    try {
        co_await model_->submit(confirmation_->edit()->text());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Whatever the answer, a request that may have taken effect signs this device out.
    if (model_->submitted() && !cleanupDone_) {
        try {
            co_await _cleanup();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AccountDeletionScreen::_cleanup() {
    QPointer<AccountDeletionScreen> self(this);
    cleanupPending_ = true;
    render();
    std::exception_ptr failure;
    try {
        if (api_ && api_->session())
            model_->checkAccount();
        if (!model_->accountId())
            throw ApiException(QStringLiteral("session_changed"));
        co_await clearDeletedAccount_(*model_->accountId());
        if (self) {
            cleanupDone_ = true;
            cleanupPending_ = false;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (api_ && !api_->session() && !model_->signedOutBinding())
        model_->bindLocalLogout();
    if (failure)
        std::rethrow_exception(failure);
}

void AccountDeletionScreen::render() {
    const AccountDeletion& m = *model_;
    const bool busy = running_;
    progress_->setVisible(busy);
    heading_->setText(heading());
    identityStep_->setVisible(!m.hasChallenge());
    requestStep_->setVisible(m.hasChallenge() && m.state() == DeletionState::notRequested &&
                             !m.outcomeUnknown() && !cleanupDone_);
    const bool showResult = m.submitted() || cleanupDone_;
    resultBox_->setVisible(showResult);
    if (showResult)
        resultLine_->setText(resultText());
    backToLogin_->setVisible(cleanupDone_ && m.state() == DeletionState::pending &&
                             !m.outcomeUnknown());
    statusButton_->setVisible(m.hasChallenge());
    cleanupButton_->setVisible(cleanupPending_);
    resubmitButton_->setVisible(cleanupDone_ && m.state() == DeletionState::notRequested &&
                                !m.outcomeUnknown());
    const bool confirmed = acknowledge_->isChecked() &&
                           confirmation_->edit()->text() == QString::fromUtf8(kConfirmationWord);
    for (QWidget* control :
         std::initializer_list<QWidget*>{password_, verifyButton_, acknowledge_, confirmation_,
                                         backToLogin_, statusButton_, cleanupButton_, back_}) {
        control->setEnabled(!busy);
    }
    submitButton_->setEnabled(!busy && confirmed);
    resubmitButton_->setEnabled(!busy && confirmed);
    errorLabel_->setVisible(error_.has_value());
    if (error_ && errorLabel_->accessibleName() != QStringLiteral("오류: ") + *error_) {
        theme::setBodyText(errorLabel_, *error_);
        errorLabel_->setAccessibleName(QStringLiteral("오류: ") + *error_);
        theme::announceNameChange(errorLabel_);
    } else if (!error_) {
        errorLabel_->setAccessibleName(QString());
    }
}

QCoro::Task<void> openAccountDeletion(Navigator* navigator, GatewayApi* api,
                                      AccountDeletionScreen::ClearDeletedAccount clear,
                                      std::optional<QString> accountId) {
    if (!navigator || !api)
        co_return;
    auto* screen = new AccountDeletionScreen(api, std::move(clear), std::move(accountId), {},
                                             navigator->container());
    QPointer<Navigator> nav(navigator);
    QObject::connect(screen, &AccountDeletionScreen::backRequested, navigator, [nav, screen] {
        if (nav)
            nav->pop(screen);
    });
    co_await navigator->push(screen);
}

}  // namespace kivo
