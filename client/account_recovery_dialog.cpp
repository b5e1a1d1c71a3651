#include "client/account_recovery_dialog.h"

#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/app_theme.h"

namespace kivo {
namespace {

QLabel* paragraph(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

QString recoveryDeadlineText(const QDateTime& cancelBefore) {
    const QDateTime local = cancelBefore.toLocalTime();
    const QDate date = local.date();
    const QTime time = local.time();
    return QStringLiteral("%1년 %2월 %3일 %4:%5")
        .arg(date.year())
        .arg(date.month())
        .arg(date.day())
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(time.minute(), 2, 10, QLatin1Char('0'));
}

AccountRecoveryDialog::AccountRecoveryDialog(const QDateTime& cancelBefore, QWidget* parent)
    : QDialog(parent) {
    const QString title = QStringLiteral("계정을 다시 이용하시겠어요?");
    setWindowTitle(title);
    setModal(true);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* heading = paragraph(title, content);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    column->addWidget(heading);
    column->addWidget(paragraph(
        QStringLiteral("탈퇴가 접수된 계정입니다. 로그인만으로 탈퇴가 취소되지는 않습니다."),
        content));
    column->addWidget(paragraph(QStringLiteral("취소 가능 기한"), content));
    column->addWidget(paragraph(
        QStringLiteral("%1 전까지 · 기기 시간 기준").arg(recoveryDeadlineText(cancelBefore)),
        content));
    column->addWidget(paragraph(
        QStringLiteral("이용권의 원래 만료일은 유지됩니다. VPN은 다시 연결해 주세요."), content));
    column->addStretch();

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);

    keep_ = theme::textButton(QStringLiteral("탈퇴 유지"), this);
    recover_ = theme::filledButton(QStringLiteral("탈퇴 취소하고 로그인"), this);
    connect(keep_, &QPushButton::clicked, this, &QDialog::reject);
    connect(recover_, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(keep_);
    buttons->addWidget(recover_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addLayout(buttons);
}

void AccountRecoveryDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The safe answer has the focus, so a stray Enter keeps the deletion.
    keep_->setDefault(true);
    keep_->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<bool> confirmAccountRecovery(QWidget* parent, QDateTime cancelBefore) {
    QPointer<AccountRecoveryDialog> dialog = new AccountRecoveryDialog(cancelBefore, parent);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    const bool accepted = result == QDialog::Accepted;
    if (dialog)
        dialog->deleteLater();
    co_return accepted;
}

}  // namespace kivo
