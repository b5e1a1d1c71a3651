#include "client/password_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <array>

#include "client/app_theme.h"
#include "client/gateway_api.h"
#include "client/signup_screen.h"

namespace kivo {
namespace {

constexpr int kContentWidth = 480;
constexpr int kMaxEmailLength = 254;
constexpr int kMinPasswordLength = 12;

constexpr std::array<CodeText, 10> kPasswordMessages = {{
    {"invalid_credentials", "현재 비밀번호를 확인해 주세요."},
    {"weak_password", "추측하기 어려운 12자 이상의 새 비밀번호를 사용해 주세요."},
    {"session_changed", "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 다시 로그인해 주세요."},
    {"unauthorized", "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 다시 로그인해 주세요."},
    {"invalid_refresh_token",
     "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 다시 로그인해 주세요."},
    {"rate_limited", "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
    {"auth_principal_locked", "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
    {"email_unavailable", "현재 재설정 메일을 보낼 수 없습니다. 잠시 후 다시 시도해 주세요."},
    {"network_unavailable", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
    {"network_timeout", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
}};

const char kCleanupFailed[] =
    "비밀번호는 변경되었지만 연결 또는 로그인 정리가 끝나지 않았습니다. 정리를 다시 시도해 "
    "주세요.";

theme::TextField* hiddenField(const QString& label, QWidget* parent) {
    auto* field = new theme::TextField(label, parent);
    field->edit()->setEchoMode(QLineEdit::Password);
    field->edit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                       Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return field;
}

void setAnnounced(QLabel* label, const QString& text) {
    label->setVisible(!text.isEmpty());
    if (theme::plainText(label) == text)
        return;
    theme::setBodyText(label, text);
    if (!text.isEmpty())
        theme::announceNameChange(label);
}

}  // namespace

std::optional<QString> resetEmailError(const QString& email) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@]+@[^\\s@]+\\.[^\\s@]+")));
    if (email.size() <= kMaxEmailLength && pattern.match(email.trimmed()).hasMatch())
        return std::nullopt;
    return QStringLiteral("이메일 주소를 확인해 주세요.");
}

std::optional<QString> currentPasswordError(const QString& password) {
    if (!password.isEmpty())
        return std::nullopt;
    return QStringLiteral("현재 비밀번호를 입력해 주세요.");
}

std::optional<QString> newPasswordError(const QString& password) {
    if (password.size() >= kMinPasswordLength)
        return std::nullopt;
    return QStringLiteral("12자 이상의 비밀번호를 입력해 주세요.");
}

QString passwordMessageForCode(const std::optional<QString>& code) {
    return textForCode(kPasswordMessages, code)
        .value_or(QStringLiteral("요청을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));
}

QString passwordMessage(const std::exception_ptr& error) {
    return passwordMessageForCode(apiCodeOf(error));
}

PasswordScreen::PasswordScreen(GatewayApi* api, Cleanup cleanup, QWidget* parent)
    : QWidget(parent), api_(api), cleanup_(std::move(cleanup)), _epoch(api->generation()) {
    setProperty("kivoRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    const bool change = isChangeMode();
    auto* bar = new theme::TitleBar(
        change ? QStringLiteral("비밀번호 변경") : QStringLiteral("비밀번호 찾기"), this);
    back_ = bar->addBackButton();
    connect(back_, &QToolButton::clicked, this, &PasswordScreen::leave);
    page->addWidget(bar);

    const theme::CentredColumn centred = theme::centredColumn(this, kContentWidth, true);
    page->addWidget(centred.view, 1);
    QWidget* content = centred.content;

    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);
    progressBar_ = theme::busyBar(content);
    progressLabel_ = theme::captionLabel(QString(), content);
    column->addWidget(progressBar_);
    column->addWidget(progressLabel_);
    column->addWidget(theme::bodyLabel(
        change
            ? QStringLiteral("변경 후 모든 기기에서 로그아웃되고 이 기기의 VPN 연결이 해제됩니다.")
            : QStringLiteral("가입한 이메일로 재설정 링크를 요청하세요. 메일의 재설정 링크에서 "
                             "변경한 뒤 다시 로그인해 주세요."),
        content));
    noticeLabel_ = theme::bodyLabel(QString(), content);
    errorLabel_ = theme::bodyLabel(QString(), content);
    theme::setStyleRole(errorLabel_, "errorText");
    column->addWidget(noticeLabel_);
    column->addWidget(errorLabel_);

    form_ = new QWidget(content);
    auto* fields = new QVBoxLayout(form_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(12);
    if (change) {
        current_ = hiddenField(QStringLiteral("현재 비밀번호"), form_);
        current_->setObjectName(QStringLiteral("password-current"));
        new_ = hiddenField(QStringLiteral("새 비밀번호 (12자 이상)"), form_);
        new_->setObjectName(QStringLiteral("password-new"));
        confirmation_ = hiddenField(QStringLiteral("새 비밀번호 확인"), form_);
        confirmation_->setObjectName(QStringLiteral("password-confirmation"));
        for (auto* field : {current_, new_, confirmation_})
            fields->addWidget(field);
        connect(current_->edit(), &QLineEdit::returnPressed, new_->edit(),
                qOverload<>(&QWidget::setFocus));
        connect(new_->edit(), &QLineEdit::returnPressed, confirmation_->edit(),
                qOverload<>(&QWidget::setFocus));
        connect(confirmation_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
    } else {
        resetEmail_ = new theme::TextField(QStringLiteral("가입한 이메일"), form_);
        resetEmail_->setObjectName(QStringLiteral("reset-email"));
        resetEmail_->edit()->setMaxLength(kMaxEmailLength);
        resetEmail_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly |
                                                 Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
        fields->addWidget(resetEmail_);
        connect(resetEmail_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
    }
    column->addWidget(form_);
    mainButton_ = theme::filledButton(QString(), content);
    mainButton_->setFixedHeight(theme::kFilledButtonHeight);
    connect(mainButton_, &QPushButton::clicked, this, [this] { submit(); });
    column->addWidget(mainButton_);
    column->addStretch(1);
    render();
}

QString PasswordScreen::progressText() const {
    if (!busy_)
        return QString();
    if (cleanupPending_)
        return QStringLiteral("연결과 로그인을 정리하는 중입니다");
    return isChangeMode() ? QStringLiteral("비밀번호를 변경하는 중입니다")
                          : QStringLiteral("재설정 메일을 요청하는 중입니다");
}

void PasswordScreen::leave() {
    if (!busy_)
        Q_EMIT closed(false);
}

bool PasswordScreen::validate() {
    if (!isChangeMode()) {
        const auto email = resetEmailError(resetEmail_->text());
        resetEmail_->setError(email);
        return !email;
    }
    const auto current = currentPasswordError(current_->text());
    const auto fresh = newPasswordError(new_->text());
    const auto confirmation = passwordConfirmationError(new_->text(), confirmation_->text());
    current_->setError(current);
    new_->setError(fresh);
    confirmation_->setError(confirmation);
    return !current && !fresh && !confirmation;
}

void PasswordScreen::checkEpoch() const {
    if (!api_ || api_->generation() != _epoch)
        throw ApiException(QStringLiteral("session_changed"));
}

QCoro::Task<void> PasswordScreen::submit() {
    if (busy_)
        co_return;
    if (!cleanupPending_ && !validate())
        co_return;
    QPointer<PasswordScreen> self(this);
    error_.clear();
    setBusy(true);
    std::exception_ptr failure;
    try {
        checkEpoch();
        if (isChangeMode()) {
            co_await changeAndSignOut();
            if (self && !cleanupPending_)
                co_return;  // closed
        } else {
            co_await api_->requestPasswordReset(resetEmail_->text().trimmed());
            if (!self)
                co_return;
            checkEpoch();
            resetRequested_ = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        error_ = cleanupPending_ ? QString::fromUtf8(kCleanupFailed) : passwordMessage(failure);
    }
    setBusy(false);
}

QCoro::Task<void> PasswordScreen::changeAndSignOut() {
    QPointer<PasswordScreen> self(this);
    if (!cleanupPending_) {
        if (!api_->session())
            throw ApiException(QStringLiteral("unauthorized"), 401);
        co_await api_->changePassword(current_->text(), new_->text());
        if (!self)
            co_return;
        checkEpoch();
        cleanupPending_ = true;
        current_->edit()->clear();
        new_->edit()->clear();
        confirmation_->edit()->clear();
        render();
    }
    std::exception_ptr cleanupFailure;
    try {
        co_await cleanup_();
    } catch (...) {
        cleanupFailure = std::current_exception();
    }
    if (!self)
        co_return;
    // Signed out now: a retry of the clean-up belongs to the new, signed-out generation.
    if (api_ && !api_->session())
        _epoch = api_->generation();
    if (cleanupFailure)
        std::rethrow_exception(cleanupFailure);
    cleanupPending_ = false;
    setBusy(false);
    Q_EMIT closed(true);
}

void PasswordScreen::setBusy(bool busy) {
    busy_ = busy;
    setProperty("kivoBackBlocked", busy);
    render();
}

void PasswordScreen::render() {
    progressBar_->setVisible(busy_);
    progressLabel_->setVisible(busy_);
    const QString progress = progressText();
    if (busy_ && progressLabel_->text() != progress) {
        progressLabel_->setText(progress);
        theme::announceNameChange(progressLabel_);
    }
    setAnnounced(noticeLabel_, resetRequested_
                                   ? QStringLiteral("계정이 확인되면 재설정 링크를 보냅니다. "
                                                    "받은편지함과 스팸함을 확인해 주세요.")
                                   : QString());
    setAnnounced(errorLabel_, error_);
    form_->setVisible(!cleanupPending_);
    form_->setEnabled(!busy_);
    QString label;
    if (cleanupPending_) {
        label = QStringLiteral("연결 및 로그인 정리 다시 시도");
    } else if (isChangeMode()) {
        label = QStringLiteral("비밀번호 변경하기");
    } else {
        label = resetRequested_ ? QStringLiteral("재설정 메일 다시 요청")
                                : QStringLiteral("재설정 메일 요청");
    }
    mainButton_->setText(label);
    mainButton_->setAccessibleName(label);
    mainButton_->setEnabled(!busy_);
    back_->setEnabled(!busy_);
}

}  // namespace kivo
