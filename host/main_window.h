// The host's one window: it holds the embedded client view and is the native end of the
// channels the client calls (secure storage, URL opener, VPN). It owns the tunnel extension's
// activation and, from the first VPN call that needs it, the VPN controller.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>

#include "embedding/engine.h"
#include "embedding/method_channel.h"
#include "host/apple_vpn_controller.h"
#include "host/desktop_features.h"
#include "host/host_environment.h"
#include "host/system_extension_activation.h"
#include "platform/continuous_clock.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"

namespace kivo::host {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The product's window, on the system's own services.
    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(HostEnvironment environment, QWidget* parent = nullptr);
    ~MainWindow() override;

    ViewController* viewController() const { return viewController_; }
    static QString vpnChannelName();

    SystemExtensionActivation* extensionActivation() const { return extensionActivation_; }
    // The VPN controller, or null before the first call routed to it.
    AppleVpnController* vpn() const { return vpn_; }
    // The app channel's desktop features, or null when the window serves no app channel.
    DesktopFeatures* desktopFeatures() const { return desktop_; }
    // Brings the window back from the tray or from behind other windows.
    void showFromTray();

    // The VPN channel's call handler. Answers key generation and unknown names at once; every
    // tunnel call goes to the VPN controller, which answers later.
    void handleVpnCall(const MethodCall& call, const MethodResult& result);

signals:
    // The client asked the application to end (the app channel's "exit").
    void exitRequested();

protected:
    // With a tray icon the window only hides: the application lives on in the tray.
    void closeEvent(QCloseEvent* event) override;

private:
    void registerChannels();
    void registerDesktopFeatures(const HostEnvironment& environment);
    AppleVpnController* vpnController();

    // The services the window made itself when the environment named none (the product).
    std::unique_ptr<platform::SystemContinuousClock> ownClock_;
    std::unique_ptr<platform::SystemVpnService> ownVpnService_;
    std::unique_ptr<platform::SystemExtensionService> ownExtensionService_;
    VpnEnvironment vpnEnvironment_;

    SystemExtensionActivation* extensionActivation_;
    AppleVpnController* vpn_ = nullptr;
    DesktopFeatures* desktop_ = nullptr;
    ViewController* viewController_;
};

}  // namespace kivo::host
