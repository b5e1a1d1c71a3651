#include "client/compatibility_dialog.h"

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

QString compatibilityText(const PlatformInfo& info) {
    const bool systemIpsec = info.systemIpsec.value_or(false);
    const bool systemEngine = info.ikev2Engine == QStringLiteral("android_system");
    return QStringLiteral("Android API ") + QString::number(info.androidSdk.value_or(0)) +
           QStringLiteral("\n시스템 IPsec: ") +
           (systemIpsec ? QStringLiteral("지원") : QStringLiteral("미지원")) +
           QStringLiteral("\n") +
           (systemEngine ? QStringLiteral("IKEv2: 시스템 IPsec (API 33 이상)")
                         : QStringLiteral("IKEv2: 앱 내부 IPsec (API 24 이상)")) +
           QStringLiteral("\n앱·WG·SS: API 24 이상 / arm32·arm64·x64 CPU.");
}

CompatibilityDialog::CompatibilityDialog(const PlatformInfo& info, QWidget* parent)
    : QDialog(parent) {
    const QString title = QStringLiteral("기기 호환성 정보");
    setWindowTitle(title);
    setModal(true);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addWidget(theme::headingLabel(title, theme::kTitleTextSize, content));
    auto* text = new QLabel(compatibilityText(info), content);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(text);
    column->addStretch();

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);

    close_ = theme::textButton(QStringLiteral("닫기"), this);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addLayout(buttons);
    close_->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> showCompatibilityDialog(QWidget* parent, PlatformInfo info) {
    QPointer<CompatibilityDialog> dialog = new CompatibilityDialog(info, parent);
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog)
        dialog->deleteLater();
}

}  // namespace kivo
