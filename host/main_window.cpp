#include "host/main_window.h"

#include "embedding/secure_storage_plugin.h"
#include "embedding/url_opener.h"
#include "kivo_settings.h"

namespace kivo::host {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), viewController_(new ViewController(this)) {
    setWindowTitle(QStringLiteral("KIVO VPN"));
    // Keep the size the window is created with, then install the client's view.
    const QSize frame(420, 760);
    setCentralWidget(viewController_);
    resize(frame);
    registerChannels();
}

MainWindow::~MainWindow() = default;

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

void MainWindow::handleVpnCall(const MethodCall&, const MethodResult& result) {
    result.notImplemented();
}

}  // namespace kivo::host
