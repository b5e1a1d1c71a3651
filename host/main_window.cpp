#include "host/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>

#include "embedding/channel_errors.h"
#include "embedding/secure_storage_plugin.h"
#include "embedding/url_opener.h"
#include "host/desktop_tray.h"
#include "host/wireguard_keys.h"
#include "kivo_settings.h"

namespace kivo::host {

namespace {

// Methods the VPN controller answers; every other name but key generation is not served here.
bool isRoutedToVpn(const QString& method) {
    static const QStringList routed{
        "protocols",         "platform_info", "routing_capabilities",   "state",
        "disconnect",        "connect",       "extend_wireguard_lease", "extend_shadowsocks_lease",
        "extend_proxy_lease"};
    return routed.contains(method);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : MainWindow(HostEnvironment(), parent) {}

MainWindow::MainWindow(HostEnvironment environment, QWidget* parent) : QMainWindow(parent) {
    if (!environment.clock) {
        ownClock_ = std::make_unique<platform::SystemContinuousClock>();
        environment.clock = ownClock_.get();
    }
    if (!environment.vpnService) {
        ownVpnService_ = std::make_unique<platform::SystemVpnService>(
            platform::SystemVpnService::defaultOptions());
        environment.vpnService = ownVpnService_.get();
    }
    if (!environment.extensionManager) {
        // The system keeps what it knows about extensions beside the VPN configurations.
        platform::SystemExtensionService::Options extensions;
        extensions.stateFolder = environment.vpnService->options().stateFolder;
        ownExtensionService_ = std::make_unique<platform::SystemExtensionService>(extensions);
        environment.extensionManager = ownExtensionService_->sharedManager();
    }
    vpnEnvironment_ =
        VpnEnvironment{environment.vpnService, environment.clock, environment.infoDictionaryPath,
                       environment.ikev2KeychainService, environment.timings};
    extensionActivation_ = new SystemExtensionActivation(
        environment.extensionManager, SystemExtensionActivation::tunnelExtensionIdentifier(),
        environment.activationGuard, this);

    viewController_ = new ViewController(this);
    setWindowTitle(QStringLiteral("KIVO VPN"));
    // Keep the size the window is created with, then install the client's view.
    const QSize frame(420, 760);
    setCentralWidget(viewController_);
    resize(frame);
    registerChannels();
    if (environment.desktopFeatures)
        registerDesktopFeatures(environment);
}

MainWindow::~MainWindow() {
    // The controllers go before the services they use.
    delete vpn_;
    vpn_ = nullptr;
}

QString MainWindow::vpnChannelName() {
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral("/vpn");
}

void MainWindow::registerChannels() {
    BinaryMessenger* messenger = viewController_->messenger();
    registerSecureStoragePlugin(messenger);
    registerUrlOpenerPlugin(messenger);
    MethodChannel(messenger, vpnChannelName())
        .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
            handleVpnCall(call, result);
        });
}

void MainWindow::registerDesktopFeatures(const HostEnvironment& environment) {
    DesktopEnvironment desktop;
    desktop.configHome = environment.configHome.isEmpty()
                             ? StartupEntry::configHomeFromEnvironment()
                             : environment.configHome;
    desktop.program = environment.program.isEmpty() ? QCoreApplication::applicationFilePath()
                                                    : environment.program;
    desktop.startupLaunch = environment.startupLaunch;
    desktop_ = new DesktopFeatures(viewController_->messenger(), desktop, this);
    connect(desktop_, &DesktopFeatures::showWindowRequested, this, &MainWindow::showFromTray);
    connect(desktop_, &DesktopFeatures::exitRequested, this, &MainWindow::exitRequested);
}

void MainWindow::showFromTray() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (desktop_ && desktop_->tray()->iconShown()) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

AppleVpnController* MainWindow::vpnController() {
    if (!vpn_) {
        const QPointer<SystemExtensionActivation> activation = extensionActivation_;
        auto prepareProvider = [activation](AppleWireGuardController::ProviderCompletion done) {
            if (activation)
                activation->activate(std::move(done));
            else
                done(QStringLiteral("system_extension_unavailable"));
        };
        vpn_ = new AppleVpnController(vpnEnvironment_, std::move(prepareProvider), this);
    }
    return vpn_;
}

void MainWindow::handleVpnCall(const MethodCall& call, const MethodResult& result) {
    const QString& method = call.method;
    if (method == QLatin1String("wireguard_key_generation")) {
        result.success(Value(true));
    } else if (method == QLatin1String("generate_wireguard_key")) {
        try {
            result.success(generateWireGuardKey());
        } catch (const PlatformException& failure) {
            result.error(failure.code());
        }
    } else if (isRoutedToVpn(method)) {
        vpnController()->handle(call, VpnReply::toChannel(result));
    } else {
        result.notImplemented();
    }
}

}  // namespace kivo::host
