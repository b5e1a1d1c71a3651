#include "host/desktop_tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "host/app_icon.h"

namespace kivo::host {
namespace {

QString stateText(bool connected) {
    return connected ? QStringLiteral("KIVO VPN · 연결됨")
                     : QStringLiteral("KIVO VPN · 연결되지 않음");
}

}  // namespace

DesktopTray::DesktopTray(QObject* parent) : QObject(parent), menu_(new QMenu) {
    menu_->setAccessibleName(QStringLiteral("KIVO VPN"));
    state_ = menu_->addAction(stateText(false));
    state_->setEnabled(false);
    menu_->addSeparator();
    show_ = menu_->addAction(QStringLiteral("창 열기"));
    connect_ = menu_->addAction(QStringLiteral("연결"));
    disconnect_ = menu_->addAction(QStringLiteral("연결 해제"));
    settings_ = menu_->addAction(QStringLiteral("설정"));
    menu_->addSeparator();
    quit_ = menu_->addAction(QStringLiteral("종료"));
    // Until the client says otherwise, nothing can be started from here.
    connect_->setEnabled(false);
    disconnect_->setEnabled(false);
    disconnect_->setVisible(false);

    connect(show_, &QAction::triggered, this, &DesktopTray::showWindowRequested);
    connect(connect_, &QAction::triggered, this,
            [this] { emit actionRequested(QStringLiteral("connect")); });
    connect(disconnect_, &QAction::triggered, this,
            [this] { emit actionRequested(QStringLiteral("disconnect")); });
    connect(settings_, &QAction::triggered, this, [this] {
        emit showWindowRequested();
        emit actionRequested(QStringLiteral("settings"));
    });
    connect(quit_, &QAction::triggered, this,
            [this] { emit actionRequested(QStringLiteral("exit")); });

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        icon_ = new QSystemTrayIcon(appIcon(false), this);
        icon_->setToolTip(stateText(false));
        icon_->setContextMenu(menu_);
        connect(icon_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason why) {
                    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                        emit showWindowRequested();
                });
        icon_->show();
    }
}

DesktopTray::~DesktopTray() {
    delete icon_;
    icon_ = nullptr;
    delete menu_;
}

bool DesktopTray::iconShown() const {
    return icon_ && icon_->isVisible();
}

void DesktopTray::setState(bool canConnect, bool canDisconnect, bool connected) {
    // One of the two at a time: "연결 해제" while there is a tunnel to bring down, else
    // "연결" (greyed while it cannot be used).
    connect_->setVisible(!canDisconnect);
    connect_->setEnabled(canConnect);
    disconnect_->setVisible(canDisconnect);
    disconnect_->setEnabled(canDisconnect);
    state_->setText(stateText(connected));
    if (icon_) {
        icon_->setToolTip(stateText(connected));
        if (connected != connected_)
            icon_->setIcon(appIcon(connected));
    }
    connected_ = connected;
}

}  // namespace kivo::host
