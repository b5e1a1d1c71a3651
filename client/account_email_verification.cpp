#include "client/account_email_verification.h"

#include <QHBoxLayout>
#include <QLabel>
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

using json = nlohmann::ordered_json;

namespace {

constexpr int kMaxWidth = 480;
constexpr qsizetype kMaxEmail = 254;
constexpr int kIconSize = 48;

[[noreturn]] void invalid() {
    throw ApiException(QStringLiteral("invalid_response"));
}

bool isAddressText(const QString& text) {
    if (text.isEmpty() || text.size() > kMaxEmail)
        return false;
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

struct MessageRow {
    const char* codes[2];
    const char* sending;
    const char* loading;
};

constexpr MessageRow kMessages[] = {
    {{"unauthorized", "invalid_refresh_token"},
     "로그인이 만료되었습니다. 화면을 닫고 다시 로그인해 주세요.",
     "로그인이 만료되었습니다. 화면을 닫고 다시 로그인해 주세요."},
    {{"rate_limited", nullptr},
     "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요.",
     "요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."},
    {{"email_required", nullptr},
     "현재 등록된 주소로 인증 메일을 보낼 수 없습니다. 홈페이지 고객상담으로 문의해 주세요.",
     "현재 등록된 주소로 인증 메일을 보낼 수 없습니다. 홈페이지 고객상담으로 문의해 주세요."},
    {{"email_unavailable", nullptr},
     "현재 인증 메일을 보낼 수 없습니다. 잠시 후 다시 요청해 주세요.",
     "현재 인증 메일을 보낼 수 없습니다. 잠시 후 다시 요청해 주세요."},
    {{"network_timeout", "network_unavailable"},
     "요청 결과를 확인하지 못했습니다. 받은편지함과 스팸함을 확인한 뒤 다시 시도해 주세요.",
     "인증 상태를 불러오지 못했습니다. 인터넷 연결을 확인한 뒤 다시 조회해 주세요."},
};

}  // namespace

EmailVerificationState EmailVerificationState::fromJson(const json& object) {
    if (!object.is_object())
        invalid();
    const auto verified = object.find("email_verified");
    if (verified == object.end() || !verified->is_boolean())
        invalid();
    EmailVerificationState state;
    state.verified = verified->get<bool>();
    const auto email = object.find("email");
    if (email != object.end() && !email->is_null()) {
        if (!email->is_string())
            invalid();
        const QString text = QString::fromStdString(email->get<std::string>());
        if (!isAddressText(text))
            invalid();
        state.email = text;
    }
    if (state.verified && !state.email)
        invalid();
    return state;
}

bool alreadyVerifiedOf(const json& object) {
    const auto status = object.find("status");
    const auto already = object.find("already_verified");
    if (status == object.end() || !status->is_string() || status->get<std::string>() != "ok" ||
        already == object.end() || !already->is_boolean()) {
        invalid();
    }
    return already->get<bool>();
}

QString emailVerificationMessage(const std::exception_ptr& error, EmailVerificationRun run) {
    const bool sending = run == EmailVerificationRun::sending;
    QString code;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        code = e.code();
    } catch (...) {
    }
    for (const MessageRow& row : kMessages) {
        for (const char* known : row.codes) {
            if (known && code == QLatin1String(known))
                return QString::fromUtf8(sending ? row.sending : row.loading);
        }
    }
    return sending ? QStringLiteral(
                         "발송 요청 결과를 확인하지 못했습니다. 받은편지함과 스팸함을 "
                         "확인해 주세요.")
                   : QStringLiteral("이메일 인증 상태를 확인하지 못했습니다. 다시 확인해 주세요.");
}

AccountEmailVerificationScreen::AccountEmailVerificationScreen(GatewayApi* api, QWidget* parent)
    : QWidget(parent), api_(api), _epoch(api->generation()) {
    setProperty("kivoRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("이메일 인증"), this);
    auto* back = bar->addBackButton();
    connect(back, &QToolButton::clicked, this, [this] {
        if (!busy())
            emit backRequested();
    });
    outer->addWidget(bar);

    const theme::CentredColumn centred = theme::centredColumn(this, kMaxWidth, true);
    outer->addWidget(centred.view, 1);
    QWidget* content = centred.content;

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    progressBar_ = theme::busyBar(content);
    progressText_ = theme::captionLabel(QString(), content);
    address_ = theme::headingLabel(QString(), theme::kTitleTextSize, content);
    address_->setTextFormat(Qt::PlainText);
    icon_ = new QLabel(content);
    icon_->setPixmap(theme::symbolPixmap(theme::Symbol::shieldCheck, kIconSize,
                                         theme::colors().primary, devicePixelRatioF()));
    theme::markAsImage(icon_, QStringLiteral("인증됨"));
    verifiedText_ = theme::bodyLabel(QStringLiteral("이메일 인증이 완료되었습니다."), content);
    noAddress_ = theme::bodyLabel(
        QStringLiteral("등록된 이메일이 없습니다. 홈페이지 고객상담으로 문의해 주세요."), content);
    instructions_ = theme::bodyLabel(
        QStringLiteral("메일의 인증 링크를 연 뒤 아래에서 인증 상태를 확인해 주세요."), content);
    send_ = theme::filledButton(QStringLiteral("인증 메일 요청"), content);
    send_->setFixedHeight(theme::kFilledButtonHeight);
    connect(send_, &QPushButton::clicked, this, [this] { send(); });
    requestedText_ = theme::bodyLabel(
        QStringLiteral("인증 메일 발송을 요청했습니다. 받은편지함과 스팸함을 확인해 주세요."),
        content);
    errorLabel_ = theme::bodyLabel(QString(), content);
    theme::setStyleRole(errorLabel_, "errorText");
    reload_ = theme::outlinedButton(QStringLiteral("인증 상태 다시 확인"), content);
    reload_->setFixedHeight(theme::kOutlinedButtonHeight);
    connect(reload_, &QPushButton::clicked, this, [this] { load(); });
    for (QWidget* widget : std::initializer_list<QWidget*>{
             progressBar_, progressText_, address_, icon_, verifiedText_, noAddress_, instructions_,
             send_, requestedText_, errorLabel_, reload_}) {
        column->addWidget(widget);
    }
    column->addStretch(1);
    render();
    load();
}

bool AccountEmailVerificationScreen::isCurrent() const {
    return api_ && api_->session() && api_->generation() == _epoch;
}

void AccountEmailVerificationScreen::checkCurrent() const {
    if (!isCurrent())
        throw ApiException(QStringLiteral("session_changed"));
}

QCoro::Task<void> AccountEmailVerificationScreen::load() {
    co_await run(EmailVerificationRun::loading);
}

QCoro::Task<void> AccountEmailVerificationScreen::send() {
    if (!state_ || state_->verified || !state_->email)
        co_return;
    co_await run(EmailVerificationRun::sending);
}

QCoro::Task<void> AccountEmailVerificationScreen::run(EmailVerificationRun kind) {
    if (busy_)
        co_return;
    QPointer<AccountEmailVerificationScreen> self(this);
    busy_ = kind;
    error_.reset();
    render();
    try {
        if (kind == EmailVerificationRun::loading) {
            co_await loadSteps();
        } else {
            co_await sendSteps();
        }
    } catch (...) {
        if (self) {
            if (!isCurrent()) {
                state_.reset();
                error_ =
                    QStringLiteral("로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요.");
            } else {
                error_ = emailVerificationMessage(std::current_exception(), kind);
            }
        }
    }
    if (!self)
        co_return;
    busy_.reset();
    render();
}

QCoro::Task<void> AccountEmailVerificationScreen::loadSteps() {
    QPointer<AccountEmailVerificationScreen> self(this);
    state_.reset();
    render();
    checkCurrent();
    const json answer = co_await api_->me();
    if (!self)
        co_return;
    checkCurrent();
    state_ = EmailVerificationState::fromJson(answer);
}

QCoro::Task<void> AccountEmailVerificationScreen::sendSteps() {
    QPointer<AccountEmailVerificationScreen> self(this);
    checkCurrent();
    const json answer = co_await api_->requestEmailVerification();
    if (!self)
        co_return;
    checkCurrent();
    const bool already = alreadyVerifiedOf(answer);
    if (state_) {
        state_->verified = already;
        if (!already)
            requested_ = true;
    }
}

void AccountEmailVerificationScreen::render() {
    progressBar_->setVisible(busy_.has_value());
    progressText_->setVisible(busy_.has_value());
    if (busy_) {
        const QString text = *busy_ == EmailVerificationRun::sending
                                 ? QStringLiteral("인증 메일을 요청하는 중입니다")
                                 : QStringLiteral("인증 상태를 확인하는 중입니다");
        if (progressText_->text() != text) {
            progressText_->setText(text);
            theme::announceNameChange(progressText_);
        }
    }
    const bool current = isCurrent();
    const bool known = state_.has_value();
    const bool verified = known && state_->verified;
    const bool hasAddress = known && state_->email.has_value();
    address_->setVisible(current && hasAddress);
    if (hasAddress)
        address_->setText(*state_->email);
    icon_->setVisible(verified);
    verifiedText_->setVisible(verified);
    noAddress_->setVisible(known && !verified && !hasAddress);
    instructions_->setVisible(known && !verified && hasAddress);
    send_->setVisible(known && !verified && hasAddress);
    send_->setText(requested_ ? QStringLiteral("인증 메일 다시 요청")
                              : QStringLiteral("인증 메일 요청"));
    send_->setAccessibleName(send_->text());
    send_->setEnabled(!busy_);
    requestedText_->setVisible(known && !verified && requested_);
    errorLabel_->setVisible(error_.has_value());
    if (error_ && errorLabel_->accessibleName() != QStringLiteral("오류: ") + *error_) {
        theme::setBodyText(errorLabel_, *error_);
        errorLabel_->setAccessibleName(QStringLiteral("오류: ") + *error_);
        theme::announceNameChange(errorLabel_);
    } else if (!error_) {
        errorLabel_->setAccessibleName(QString());
    }
    reload_->setEnabled(!busy_ && current);
}

QCoro::Task<void> openEmailVerification(Navigator* navigator, GatewayApi* api,
                                        std::function<QCoro::Task<void>()> afterClose) {
    if (!navigator || !api)
        co_return;
    auto* screen = new AccountEmailVerificationScreen(api, navigator->container());
    QPointer<Navigator> nav(navigator);
    QObject::connect(screen, &AccountEmailVerificationScreen::backRequested, navigator,
                     [nav, screen] {
                         if (nav)
                             nav->pop(screen);
                     });
    co_await navigator->push(screen);
    if (afterClose)
        co_await afterClose();
}

}  // namespace kivo
