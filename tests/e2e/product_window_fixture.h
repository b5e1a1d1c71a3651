// The whole product in one window, as kivo_vpn builds it: the host's window over the platform
// stand-ins (a state folder of its own, kivo-tunnel with short handshakes) and the client started
// against a kivo-gateway process. Test fixtures of the end-to-end tests that drive the widgets
// derive from it beside ::testing::Test.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <memory>

#include "client/connection_screen.h"
#include "gateway/gateway_fixture.h"
#include "host/host_environment.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "ui_driver_fixture.h"

namespace kivo::test {

class ProductWindow {
public:
    struct Options {
        // The keychain service of the platform stand-in; ".ikev2" after it names the host's.
        QString keychainService;
        QStringList tunnelArguments = {QStringLiteral("--handshake-ms"), QStringLiteral("100")};
        QSize size{420, 760};
        // Runs on the host's environment before the window is made (desktop features, …).
        std::function<void(host::HostEnvironment&)> environment;
        // Runs on the window before the client starts in it (plug-ins of the test's own).
        std::function<void(host::MainWindow&)> beforeClient;
    };

    virtual ~ProductWindow() = default;

    // Opens the window and starts the client; the system VPN service is made at the first start
    // and kept, so a second start finds what the first left running. The first start also gives
    // the demo account a VPN password of the test's own at the gateway and makes the stand-in
    // IKEv2 server accept it, as the service's real servers accept what it issues.
    void startProduct(gateway::test::GatewayProcess& gateway, const Options& options);
    // Disconnects a running tunnel (waiting up to 5 s) and closes the window.
    void stopProduct();

    UiDriver ui() const { return UiDriver(window.get()); }
    // The connection screen, once the client is running.
    ConnectionScreen* home() const;
    // The origin the client was started with.
    QUrl baseUrl;
    // From the introduction (shown when this keyring holds no data of ours) to the sign-in view.
    void passFirstRun();

    QTemporaryDir state;
    // The system keeps what it knows about extensions beside the VPN configurations.
    platform::SystemExtensionService extensions{
        platform::SystemExtensionService::Options{.stateFolder = state.path()}};
    std::unique_ptr<platform::SystemVpnService> vpnService;
    std::unique_ptr<host::MainWindow> window;
};

}  // namespace kivo::test
