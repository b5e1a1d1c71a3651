// The tray icon and its menu: the connection state as the client last published it, and the
// actions a person takes from there (open the window, connect or disconnect, the settings
// page, quit). The icon appears only where the desktop has a system tray; the menu exists
// either way.
#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kivo::host {

class DesktopTray : public QObject {
    Q_OBJECT
public:
    explicit DesktopTray(QObject* parent = nullptr);
    ~DesktopTray() override;

    // What the client says its menu may offer now.
    void setState(bool canConnect, bool canDisconnect, bool connected);

    QMenu* menu() const { return menu_; }
    // The icon in the tray, or null where the desktop has none.
    QSystemTrayIcon* icon() const { return icon_; }
    bool iconShown() const;

    QAction* stateAction() const { return state_; }
    QAction* showAction() const { return show_; }
    QAction* connectAction() const { return connect_; }
    QAction* disconnectAction() const { return disconnect_; }
    QAction* settingsAction() const { return settings_; }
    QAction* quitAction() const { return quit_; }

signals:
    void showWindowRequested();
    // A desktop action for the client: "connect", "disconnect", "settings" or "exit".
    void actionRequested(const QString& action);

private:
    QMenu* menu_;
    QSystemTrayIcon* icon_ = nullptr;
    QAction* state_;
    QAction* show_;
    QAction* connect_;
    QAction* disconnect_;
    QAction* settings_;
    QAction* quit_;
    bool connected_ = false;
};

}  // namespace kivo::host
