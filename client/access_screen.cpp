#include "client/access_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/app_theme.h"
#include "client/connection_controller.h"

namespace kivo {

QString _expiryLabel(const QDateTime& expiresAt) {
    return expiresAt.toLocalTime().toString(QStringLiteral("yyyy.MM.dd HH:mm"));
}

AccessScreen::AccessScreen(ConnectionController* ticks, SnapshotReader snapshot, Refresh refresh,
                           QWidget* parent)
    : QWidget(parent), snapshot_(std::move(snapshot)), refresh_(std::move(refresh)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new theme::TitleBar(QStringLiteral("이용권"));
    auto* back = bar->addBackButton();
    connect(back, &QToolButton::clicked, this, &AccessScreen::backRequested);
    refreshButton_ = theme::iconButton(theme::symbolIcon(theme::Symbol::refresh),
                                       QStringLiteral("이용권 새로고침"));
    connect(refreshButton_, &QToolButton::clicked, this, [this] { runRefresh(); });
    bar->addTrailing(refreshButton_);
    column->addWidget(bar);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 16, 20, 20);
    body->setSpacing(12);
    QFrame* card = theme::card();
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(20, 20, 20, 20);
    icon_ = new QLabel;
    heading_ = theme::headingLabel(QString(), theme::kTitleTextSize);
    details_ = theme::bodyLabel(QString());
    inner->addWidget(icon_);
    inner->addWidget(heading_);
    inner->addWidget(details_);
    body->addWidget(card);
    error_ = theme::bodyLabel(QString());
    theme::setStyleRole(error_, "errorText");
    body->addWidget(error_);
    progress_ = theme::busyBar();
    progressText_ = theme::captionLabel(QString());
    body->addWidget(progress_);
    body->addWidget(progressText_);
    retryButton_ = theme::filledButton(QStringLiteral("이용권 다시 확인"));
    connect(retryButton_, &QPushButton::clicked, this, [this] { runRefresh(); });
    body->addWidget(retryButton_);
    body->addStretch(1);
    column->addLayout(body, 1);

    if (ticks)
        connect(ticks, &ConnectionController::ticked, this, &AccessScreen::render);
    if (ticks)
        connect(ticks, &ConnectionController::changed, this, &AccessScreen::render);
    render();
}

QString AccessScreen::detailsText() const {
    return theme::plainText(details_);
}

QCoro::Task<void> AccessScreen::runRefresh() {
    if (running_ || snapshot_().busy)
        co_return;
    QPointer<AccessScreen> self(this);
    running_ = true;
    ownError_.reset();
    render();
    try {
        co_await refresh_();
    } catch (...) {
        if (self)
            self->ownError_ = QStringLiteral("요청을 완료하지 못했습니다. 다시 시도해 주세요.");
    }
    if (!self)
        co_return;
    running_ = false;
    render();
}

void AccessScreen::render() {
    const AccessSnapshot s = snapshot_();
    const bool busy = s.busy || running_;
    const auto& c = theme::colors();
    const bool badge = s.configuration && s.hasAccess;
    icon_->setPixmap(theme::symbolPixmap(badge ? theme::Symbol::shieldCheck : theme::Symbol::shield,
                                         36, c.primary, devicePixelRatioF()));
    theme::markAsImage(icon_, badge ? QStringLiteral("이용권 확인됨") : QStringLiteral("이용권"));

    QString heading;
    QString details;
    if (!s.configuration) {
        heading = QStringLiteral("이용권 확인 필요");
        details = QStringLiteral("현재 이용 상태를 다시 확인해 주세요.");
    } else if (!s.hasAccess) {
        heading = QStringLiteral("이용권이 필요합니다");
        details = QStringLiteral("VPN을 연결하려면 이용권이 필요합니다.");
    } else {
        heading = QStringLiteral("이용권 사용 가능");
        details = QStringLiteral("이용 종료일\n%1까지\n동시에 %2대 연결 가능")
                      .arg(_expiryLabel(s.configuration->expiresAt()))
                      .arg(s.configuration->connectionLimit());
    }
    heading_->setText(heading);
    theme::setBodyText(details_, details);

    const std::optional<QString> error = s.errorText ? s.errorText : ownError_;
    error_->setVisible(error.has_value());
    if (error)
        theme::setBodyText(error_, *error);
    progress_->setVisible(busy);
    progressText_->setVisible(busy);
    progressText_->setText(running_ ? QStringLiteral("이용권을 확인하는 중입니다")
                                    : QStringLiteral("작업을 처리하는 중입니다"));
    refreshButton_->setEnabled(!busy);
    retryButton_->setVisible(!s.configuration);
    retryButton_->setEnabled(!busy);
}

}  // namespace kivo
