#include "client/signup_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <array>

#include "client/app_theme.h"
#include "client/gateway_api.h"
#include "client/password_screen.h"

namespace kivo {
namespace {

constexpr int kContentWidth = 480;
constexpr int kMaxEmailLength = 254;
constexpr int kCodeLength = 6;

constexpr std::array<CodeText, 11> kSignupMessages = {{
    {"invalid_email", "이메일 주소를 확인해 주세요. + 별칭 주소는 사용할 수 없습니다."},
    {"invalid_code", "인증번호가 올바르지 않거나 만료되었습니다. 다시 확인해 주세요."},
    {"invalid_verification_proof", "인증 시간이 지났습니다. 인증번호를 다시 받아 주세요."},
    {"email_taken", "이미 가입된 이메일입니다. 로그인 화면에서 로그인해 주세요."},
    {"weak_password", "추측하기 어려운 12자 이상의 비밀번호를 사용해 주세요."},
    {"rate_limited", "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
    {"email_unavailable", "현재 인증 메일을 보낼 수 없습니다. 잠시 후 다시 시도해 주세요."},
    {"network_timeout", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
    {"network_unavailable", "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
    {"secure_storage_unavailable",
     "가입 응답을 받았지만 로그인을 안전하게 저장하지 못했습니다. 로그인 화면에서 다시 로그인해 "
     "주세요."},
    {"session_changed", "로그인 상태가 바뀌었습니다. 로그인 화면으로 돌아가 주세요."},
}};

const QRegularExpression& signupEmailPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@+]+@[^\\s@]+\\.[^\\s@]+")));
    return pattern;
}

void setAnnounced(QLabel* label, const QString& text) {
    label->setVisible(!text.isEmpty());
    if (theme::plainText(label) == text)
        return;
    theme::setBodyText(label, text);
    if (!text.isEmpty())
        theme::announceNameChange(label);
}

theme::TextField* hiddenField(const QString& label, QWidget* parent) {
    auto* field = new theme::TextField(label, parent);
    field->edit()->setEchoMode(QLineEdit::Password);
    field->edit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                       Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return field;
}

}  // namespace

std::optional<QString> signupEmailError(const QString& email) {
    const QString trimmed = email.trimmed();
    if (email.size() <= kMaxEmailLength && signupEmailPattern().match(trimmed).hasMatch())
        return std::nullopt;
    return QStringLiteral("원래 이메일 주소를 입력해 주세요. + 별칭은 사용할 수 없습니다.");
}

std::optional<QString> signupCodeError(const QString& code) {
    static const QRegularExpression sixDigits(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{6}")));
    if (sixDigits.match(code).hasMatch())
        return std::nullopt;
    return QStringLiteral("6자리 인증번호를 입력해 주세요.");
}

// The same rule as a new password on the password page.
std::optional<QString> signupPasswordError(const QString& password) {
    return newPasswordError(password);
}

std::optional<QString> passwordConfirmationError(const QString& password,
                                                 const QString& confirmation) {
    if (password == confirmation)
        return std::nullopt;
    return QStringLiteral("비밀번호가 일치하지 않습니다.");
}

QString signupMessageForCode(const std::optional<QString>& code) {
    return textForCode(kSignupMessages, code)
        .value_or(QStringLiteral("가입을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));
}

QString signupMessage(const std::exception_ptr& error) {
    return signupMessageForCode(apiCodeOf(error));
}

SignupScreen::SignupScreen(GatewayApi* api, QWidget* parent)
    : QWidget(parent), api_(api), _epoch(api->generation()) {
    setProperty("kivoRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* bar = new theme::TitleBar(QStringLiteral("계정 만들기"), this);
    back_ = bar->addBackButton();
    connect(back_, &QToolButton::clicked, this, &SignupScreen::leave);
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
    heading_ = theme::headingLabel(QString(), theme::kTitleTextSize, content);
    instruction_ = theme::bodyLabel(QString(), content);
    column->addWidget(heading_);
    column->addWidget(instruction_);

    addressRow_ = new QWidget(content);
    auto* address = new QHBoxLayout(addressRow_);
    address->setContentsMargins(0, 0, 0, 0);
    addressLabel_ = theme::bodyLabel(QString(), addressRow_);
    addressLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    changeEmailButton_ = theme::textButton(QStringLiteral("이메일 변경"), addressRow_);
    connect(changeEmailButton_, &QPushButton::clicked, this, &SignupScreen::changeEmail);
    address->addWidget(addressLabel_, 1);
    address->addWidget(changeEmailButton_);
    column->addWidget(addressRow_);

    noticeLabel_ = theme::bodyLabel(QString(), content);
    errorLabel_ = theme::bodyLabel(QString(), content);
    theme::setStyleRole(errorLabel_, "errorText");
    column->addWidget(noticeLabel_);
    column->addWidget(errorLabel_);

    emailField_ = new theme::TextField(QStringLiteral("이메일"), content);
    emailField_->setObjectName(QStringLiteral("signup-email"));
    emailField_->edit()->setMaxLength(kMaxEmailLength);
    emailField_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                             Qt::ImhNoPredictiveText);
    codeField_ = new theme::TextField(QStringLiteral("6자리 인증번호"), content);
    codeField_->setObjectName(QStringLiteral("signup-code"));
    codeField_->edit()->setMaxLength(kCodeLength);
    codeField_->edit()->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,6}")), codeField_->edit()));
    codeField_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
    passwordField_ = hiddenField(QStringLiteral("비밀번호 (12자 이상)"), content);
    passwordField_->setObjectName(QStringLiteral("signup-password"));
    confirmationField_ = hiddenField(QStringLiteral("비밀번호 확인"), content);
    confirmationField_->setObjectName(QStringLiteral("signup-confirmation"));
    for (auto* field : {emailField_, codeField_, passwordField_, confirmationField_})
        column->addWidget(field);
    // "Done" on the last field of a step submits it; the password moves on to its confirmation.
    for (auto* field : {emailField_, codeField_, confirmationField_}) {
        connect(field->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
    }
    connect(passwordField_->edit(), &QLineEdit::returnPressed, confirmationField_->edit(),
            qOverload<>(&QWidget::setFocus));

    resendButton_ = theme::textButton(QStringLiteral("인증번호 다시 받기"), content);
    connect(resendButton_, &QPushButton::clicked, this, [this] { submit(true); });
    column->addWidget(resendButton_, 0, Qt::AlignLeft);
    mainButton_ = theme::filledButton(QString(), content);
    mainButton_->setFixedHeight(theme::kFilledButtonHeight);
    connect(mainButton_, &QPushButton::clicked, this, [this] { submit(); });
    column->addWidget(mainButton_);
    leaveButton_ = theme::textButton(QStringLiteral("로그인 화면으로 돌아가기"), content);
    connect(leaveButton_, &QPushButton::clicked, this, &SignupScreen::leave);
    column->addWidget(leaveButton_);
    column->addStretch(1);
    render();
}

SignupScreen::Step SignupScreen::step() const {
    if (!email_)
        return Step::email;
    return proof_ ? Step::password : Step::code;
}

void SignupScreen::leave() {
    if (!busy_)
        Q_EMIT closed(false);
}

void SignupScreen::changeEmail() {
    if (busy_)
        return;
    backToFirstStep();
    render();
    emailField_->edit()->setFocus();
}

void SignupScreen::backToFirstStep() {
    email_.reset();
    proof_.reset();
    codeField_->edit()->clear();
    passwordField_->edit()->clear();
    confirmationField_->edit()->clear();
    for (auto* field : {emailField_, codeField_, passwordField_, confirmationField_})
        field->setError(std::nullopt);
    error_.clear();
    notice_.clear();
}

bool SignupScreen::validate(Step step) {
    // Only the fields of the step on show are checked.
    std::optional<QString> email, code, password, confirmation;
    switch (step) {
        case Step::email:
            email = signupEmailError(emailField_->text());
            break;
        case Step::code:
            code = signupCodeError(codeField_->text());
            break;
        case Step::password:
            password = signupPasswordError(passwordField_->text());
            confirmation =
                passwordConfirmationError(passwordField_->text(), confirmationField_->text());
            break;
    }
    emailField_->setError(email);
    codeField_->setError(code);
    passwordField_->setError(password);
    confirmationField_->setError(confirmation);
    return !email && !code && !password && !confirmation;
}

void SignupScreen::checkSession() const {
    if (!api_ || api_->session() || api_->generation() != _epoch)
        throw ApiException(QStringLiteral("session_changed"));
}

QCoro::Task<void> SignupScreen::submit(bool resend) {
    if (busy_)
        co_return;
    // A resend asks again for the address already on record; there is nothing to validate.
    if (resend && step() != Step::code)
        co_return;
    const Step current = step();
    if (!resend && !validate(current))
        co_return;
    co_await runStep(current, resend);
}

QCoro::Task<void> SignupScreen::runStep(Step step, bool resend) {
    QPointer<SignupScreen> self(this);
    error_.clear();
    notice_.clear();
    const bool requesting = resend || step == Step::email;
    setBusy(true, requesting           ? QStringLiteral("인증번호를 요청하는 중입니다")
                  : step == Step::code ? QStringLiteral("인증번호를 확인하는 중입니다")
                                       : QStringLiteral("계정을 만드는 중입니다"));
    std::exception_ptr failure;
    try {
        checkSession();
        if (requesting) {
            const QString address = resend ? *email_ : emailField_->text().trimmed();
            const bool queued = co_await api_->requestSignupCode(address);
            if (!self)
                co_return;
            checkSession();
            email_ = address;
            proof_.reset();
            codeField_->edit()->clear();
            notice_ =
                queued ? QStringLiteral("발송을 요청했습니다. 받은편지함과 스팸함을 확인해 주세요.")
                       : QStringLiteral("60초 뒤 인증번호를 다시 요청할 수 있습니다.");
        } else if (step == Step::code) {
            const QString proof = co_await api_->verifySignupCode(*email_, codeField_->text());
            if (!self)
                co_return;
            checkSession();
            proof_ = proof;
            codeField_->edit()->clear();
        } else {
            co_await api_->signup(*email_, passwordField_->text(), *proof_);
            if (!self)
                co_return;
            setBusy(false);
            Q_EMIT closed(true);
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const std::optional<QString> code = apiCodeOf(failure);
        if (code == QLatin1String("invalid_verification_proof") ||
            code == QLatin1String("email_taken")) {
            backToFirstStep();
        }
        error_ = signupMessageForCode(code);
    }
    setBusy(false);
}

void SignupScreen::setBusy(bool busy, const QString& progress) {
    busy_ = busy;
    progress_ = busy ? progress : QString();
    // The back gesture of the page is blocked while a step runs.
    setProperty("kivoBackBlocked", busy);
    render();
}

void SignupScreen::render() {
    const Step current = step();
    progressBar_->setVisible(busy_);
    progressLabel_->setVisible(busy_);
    if (busy_ && progressLabel_->text() != progress_) {
        progressLabel_->setText(progress_);
        theme::announceNameChange(progressLabel_);
    }
    switch (current) {
        case Step::email:
            heading_->setText(QStringLiteral("1 / 3 · 이메일 입력"));
            theme::setBodyText(instruction_, QStringLiteral("사용할 이메일 주소를 입력해 주세요."));
            mainButton_->setText(QStringLiteral("인증번호 받기"));
            break;
        case Step::code:
            heading_->setText(QStringLiteral("2 / 3 · 이메일 인증"));
            theme::setBodyText(instruction_,
                               QStringLiteral("이메일로 받은 인증번호를 입력해 주세요."));
            mainButton_->setText(QStringLiteral("인증번호 확인"));
            break;
        case Step::password:
            heading_->setText(QStringLiteral("3 / 3 · 비밀번호 설정"));
            theme::setBodyText(instruction_,
                               QStringLiteral("12자 이상의 비밀번호를 설정해 주세요."));
            mainButton_->setText(QStringLiteral("가입 완료"));
            break;
    }
    mainButton_->setAccessibleName(mainButton_->text());
    addressRow_->setVisible(current != Step::email);
    theme::setBodyText(addressLabel_, email_.value_or(QString()));
    setAnnounced(noticeLabel_, notice_);
    setAnnounced(errorLabel_, error_);

    emailField_->setVisible(current == Step::email);
    codeField_->setVisible(current == Step::code);
    passwordField_->setVisible(current == Step::password);
    confirmationField_->setVisible(current == Step::password);
    resendButton_->setVisible(current == Step::code);
    for (QWidget* control : std::initializer_list<QWidget*>{
             emailField_, codeField_, passwordField_, confirmationField_, changeEmailButton_,
             resendButton_, mainButton_, leaveButton_, back_}) {
        control->setEnabled(!busy_);
    }
}

}  // namespace kivo
