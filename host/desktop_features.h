// The host's end of the app channel on a Linux desktop: start at login through an XDG
// autostart entry, connect after an automatic start, and the tray menu whose actions go to the
// client. The host has no update path of its own (the package manager updates the program), so
// it reports no update support and answers none of the update methods.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "embedding/method_channel.h"
#include "host/desktop_preferences.h"
#include "host/startup_entry.h"

namespace kivo::host {

class DesktopTray;

struct DesktopEnvironment {
    // The user's configuration folder (the autostart entry and the preferences live there);
    // empty: none known, and start at login cannot be changed.
    QString configHome;
    // The absolute path of kivo_vpn that the autostart entry starts.
    QString program;
    // This run was started by the autostart entry.
    bool startupLaunch = false;
};

class DesktopFeatures : public QObject {
    Q_OBJECT
public:
    DesktopFeatures(BinaryMessenger* messenger, DesktopEnvironment environment,
                    QObject* parent = nullptr);
    ~DesktopFeatures() override;

    // The application identifier followed by "/app"; the client's calls arrive here.
    static QString appChannelName();
    // Where the host's calls to the client go: the app channel followed by "/host".
    static QString hostCallChannelName();

    // The app channel's call handler.
    void handleCall(const MethodCall& call, const MethodResult& result);
    // Hands a desktop action to the client ("connect", "disconnect", "settings", "exit", ...).
    void sendAction(const QString& action);

    DesktopTray* tray() const { return tray_; }
    const StartupEntry& startupEntry() const { return startup_; }
    const DesktopPreferences& preferences() const { return preferences_; }

signals:
    void showWindowRequested();
    // The client asked the application to end ("exit").
    void exitRequested();

private:
    void setSetting(const MethodCall& call, const MethodResult& result);
    void setDesktopState(const MethodCall& call, const MethodResult& result);

    QPointer<BinaryMessenger> messenger_;
    MethodChannel channel_;
    MethodChannel hostCalls_;
    DesktopEnvironment environment_;
    StartupEntry startup_;
    DesktopPreferences preferences_;
    DesktopTray* tray_;
};

}  // namespace kivo::host
