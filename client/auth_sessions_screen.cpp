#include "client/auth_sessions_screen.h"

#include <QCoro/QCoroSignal>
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
namespace {

const QString kLoadingText = QStringLiteral("로그인 기기를 확인하는 중입니다");

QCoro::Task<bool> confirmRevoke(QWidget* parent, QString displayLabel) {
    QPointer<RevokeSessionDialog> dialog = new RevokeSessionDialog(displayLabel, parent);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog)
        dialog->deleteLater();
    co_return result == QDialog::Accepted;
}

}  // namespace

QString authSessionsMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        static const QStringList expired = {QStringLiteral("unauthorized"),
                                            QStringLiteral("session_changed"),
                                            QStringLiteral("login_required")};
        if (expired.contains(e.code()))
            return QStringLiteral("로그인이 만료되었습니다. 다시 로그인해 주세요.");
        if (e.status() == 404)
            return QStringLiteral("로그인 기기 정보를 사용할 수 없습니다. 새로고침해 주세요.");
    } catch (...) {
    }
    return QStringLiteral("로그인 정보를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요.");
}

RevokeSessionDialog::RevokeSessionDialog(const QString& displayLabel, QWidget* parent)
    : QDialog(parent) {
    const QString title = QStringLiteral("이 로그인을 해제할까요?");
    setWindowTitle(title);
    setModal(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->addWidget(theme::headingLabel(title, theme::kTitleTextSize, this));
    auto* text = theme::bodyLabel(
        displayLabel +
            QStringLiteral("\n해당 로그인 권한을 회수합니다. 다시 이용하려면 로그인해야 합니다."),
        this);
    column->addWidget(text);
    cancel_ = theme::textButton(QStringLiteral("취소"), this);
    revoke_ = theme::filledButton(QStringLiteral("로그인 해제"), this);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(revoke_, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(revoke_);
    column->addLayout(buttons);
    setMinimumWidth(360);
}

AuthSessionsScreen::AuthSessionsScreen(GatewayApi* api, Logout logout, QWidget* parent)
    : QWidget(parent),
      api_(api),
      logout_(std::move(logout)),
      client_(*api),
      _epoch(api->generation()) {
    setProperty("kivoRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("로그인 기기"), this);
    auto* back = bar->addBackButton();
    connect(back, &QToolButton::clicked, this, [this] {
        if (!busy_)
            emit backRequested();
    });
    refresh_ =
        theme::iconButton(theme::symbolIcon(theme::Symbol::refresh), QStringLiteral("새로고침"));
    connect(refresh_, &QToolButton::clicked, this, [this] { load(); });
    bar->addTrailing(refresh_);
    outer->addWidget(bar);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    content->setProperty("kivoRole", QStringLiteral("page"));
    content->setAttribute(Qt::WA_StyledBackground);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 20);
    column->setSpacing(12);
    progressBar_ = theme::busyBar(content);
    progressText_ = theme::captionLabel(QString(), content);
    column->addWidget(progressBar_);
    column->addWidget(progressText_);
    heading_ = theme::headingLabel(QString(), theme::kTitleTextSize, content);
    column->addWidget(heading_);
    column->addWidget(theme::bodyLabel(
        QStringLiteral("한도를 넘으면 오래된 로그인부터 해제됩니다. VPN 동시 접속 한도와는 "
                       "별도입니다."),
        content));
    error_label_ = theme::bodyLabel(QString(), content);
    theme::setStyleRole(error_label_, "errorText");
    column->addWidget(error_label_);
    cards_ = new QVBoxLayout;
    cards_->setSpacing(12);
    column->addLayout(cards_);
    column->addStretch(1);
    render();
    load();
}

QString AuthSessionsScreen::heading() const {
    const int count = list_ ? static_cast<int>(list_->sessions.size()) : 0;
    const int max = list_ ? list_->maxSessions : LoginSessionList::kMaxSessions;
    return QStringLiteral("로그인 기기 %1개 · 최대 %2개").arg(count).arg(max);
}

bool AuthSessionsScreen::isCurrent() const {
    return api_ && api_->session() && api_->generation() == _epoch;
}

void AuthSessionsScreen::checkCurrent() const {
    if (!isCurrent())
        throw ApiException(QStringLiteral("session_changed"));
}

QCoro::Task<void> AuthSessionsScreen::load() {
    co_await run([this] { return loadSteps(); }, kLoadingText);
}

QCoro::Task<void> AuthSessionsScreen::revoke(QString sessionId, QString displayLabel) {
    if (busy_ || closing_)
        co_return;
    QPointer<AuthSessionsScreen> self(this);
    const bool confirmed = co_await confirmRevoke(this, displayLabel);
    if (!self || !confirmed)
        co_return;
    const QString progress = QStringLiteral("선택한 로그인을 해제하는 중입니다");
    std::function<QCoro::Task<void>()> steps = [this, sessionId] { return revokeSteps(sessionId); };
    co_await run(steps, progress);
}

QCoro::Task<void> AuthSessionsScreen::run(std::function<QCoro::Task<void>()> operation,
                                          QString progress) {
    if (busy_ || closing_)
        co_return;
    QPointer<AuthSessionsScreen> self(this);
    busy_ = true;
    error_.reset();
    progress_ = progress;
    render();
    try {
        co_await operation();
    } catch (...) {
        if (self) {
            if (isCurrent()) {
                error_ = authSessionsMessage(std::current_exception());
            } else {
                // Signed out or signed in again meanwhile (a refused refresh ends the session
                // with its own code): whatever the code, this login has ended.
                list_.reset();
                rebuildCards();
                error_ = authSessionsMessage(
                    std::make_exception_ptr(ApiException(QStringLiteral("session_changed"))));
            }
        }
    }
    if (!self)
        co_return;
    busy_ = false;
    render();
    if (closing_)
        emit closeRequested();
}

QCoro::Task<void> AuthSessionsScreen::loadSteps() {
    QPointer<AuthSessionsScreen> self(this);
    checkCurrent();
    LoginSessionList list = co_await client_.read();
    if (!self)
        co_return;
    checkCurrent();
    list_ = std::move(list);
    rebuildCards();
}

QCoro::Task<void> AuthSessionsScreen::revokeSteps(QString sessionId) {
    QPointer<AuthSessionsScreen> self(this);
    checkCurrent();
    const bool own = co_await client_.revoke(sessionId);
    if (!self)
        co_return;
    checkCurrent();
    if (own) {
        // This device's login is gone at the service: sign out here too, tunnel first.
        progress_ = QStringLiteral("로그아웃하는 중입니다");
        render();
        if (logout_)
            co_await logout_();
        if (self)
            closing_ = true;
        co_return;
    }
    co_await loadSteps();
}

void AuthSessionsScreen::rebuildCards() {
    while (QLayoutItem* item = cards_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();  // gone from view at once, deleted once its signals are done
            widget->deleteLater();
        }
        delete item;
    }
    cardButtons_.clear();
    if (!list_)
        return;
    for (const LoginSession& session : list_->sessions) {
        QFrame* card = theme::card();
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(16, 12, 12, 8);
        column->setSpacing(4);
        QString name = session.displayLabel();
        if (session.current)
            name += QStringLiteral(" · 현재 로그인");
        auto* title = theme::headingLabel(name, theme::kBodyTextSize, card);
        title->setTextFormat(Qt::PlainText);
        column->addWidget(title);
        column->addWidget(theme::captionLabel(
            QStringLiteral("로그인: ") + sessionTimeLabel(session.createdAt), card));
        column->addWidget(theme::captionLabel(
            QStringLiteral("최근 로그인 확인: ") + sessionTimeLabel(session.lastUsedAt), card));
        auto* action = theme::textButton(
            session.current ? QStringLiteral("이 기기 로그아웃") : QStringLiteral("로그인 해제"),
            card);
        connect(
            action, &QPushButton::clicked, this,
            [this, id = session.sessionId, label = session.displayLabel()] { revoke(id, label); });
        column->addWidget(action, 0, Qt::AlignRight);
        cards_->addWidget(card);
        cardButtons_.append(action);
    }
}

void AuthSessionsScreen::render() {
    progressBar_->setVisible(busy_);
    progressText_->setVisible(busy_);
    if (progressText_->text() != progress_) {
        progressText_->setText(progress_);
        theme::announceNameChange(progressText_);
    }
    heading_->setText(heading());
    error_label_->setVisible(error_.has_value());
    if (error_ && error_label_->accessibleName() != QStringLiteral("오류: ") + *error_) {
        theme::setBodyText(error_label_, *error_);
        // Read out with what it is, so the sentence is not mistaken for ordinary text.
        error_label_->setAccessibleName(QStringLiteral("오류: ") + *error_);
        theme::announceNameChange(error_label_);
    } else if (!error_) {
        error_label_->setAccessibleName(QString());
    }
    refresh_->setEnabled(!busy_);
    for (QPushButton* button : cardButtons_)
        button->setEnabled(!busy_);
}

QCoro::Task<void> openAuthSessions(Navigator* navigator, GatewayApi* api,
                                   AuthSessionsScreen::Logout logout) {
    if (!navigator || !api)
        co_return;
    auto* screen = new AuthSessionsScreen(api, std::move(logout), navigator->container());
    QPointer<Navigator> nav(navigator);
    const auto close = [nav, screen] {
        if (nav)
            nav->pop(screen);
    };
    QObject::connect(screen, &AuthSessionsScreen::backRequested, navigator, close);
    QObject::connect(screen, &AuthSessionsScreen::closeRequested, navigator, close);
    co_await navigator->push(screen);
}

}  // namespace kivo
