// kivo-keyboard-app: the whole product (host window, VPN controllers on the platform stand-ins,
// client library) against a given kivo-gateway, on whatever display and accessibility bus the
// environment names. The AT-SPI keyboard pass starts it and drives it from outside, as a person
// with a screen reader would; it runs until its window is closed or it is terminated.
#include <QApplication>
#include <QCommandLineParser>
#include <csignal>
#include <cstdio>

#include "client/client_app.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KIVO VPN"));
    // SIGTERM ends the event loop, so the window and its controllers are torn down in order.
    std::signal(SIGTERM, [](int) { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit); });
    QCommandLineParser parser;
    const QCommandLineOption baseUrl(QStringLiteral("base-url"), QStringLiteral("Gateway origin."),
                                     QStringLiteral("url"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"), QStringLiteral("Gateway CA (PEM)."),
                                    QStringLiteral("path"));
    const QCommandLineOption state(QStringLiteral("state-dir"),
                                   QStringLiteral("State folder of the VPN stand-in."),
                                   QStringLiteral("dir"));
    const QCommandLineOption tunnel(QStringLiteral("tunnel"),
                                    QStringLiteral("kivo-tunnel program."), QStringLiteral("path"));
    // The account the stand-in IKEv2 server accepts (the pass gives the demo account a VPN
    // password of its own at the gateway).
    const QCommandLineOption ikev2Server(QStringLiteral("ikev2-server"),
                                         QStringLiteral("IKEv2 server name."),
                                         QStringLiteral("name"));
    const QCommandLineOption ikev2User(QStringLiteral("ikev2-user"),
                                       QStringLiteral("IKEv2 user name."), QStringLiteral("name"));
    const QCommandLineOption ikev2Password(QStringLiteral("ikev2-password"),
                                           QStringLiteral("IKEv2 password."),
                                           QStringLiteral("text"));
    parser.addOptions({baseUrl, caFile, state, tunnel, ikev2Server, ikev2User, ikev2Password});
    parser.process(app);
    if (!parser.isSet(baseUrl) || !parser.isSet(state) || !parser.isSet(tunnel)) {
        std::fprintf(stderr,
                     "kivo-keyboard-app: --base-url, --state-dir and --tunnel are needed\n");
        return 2;
    }

    kivo::platform::SystemVpnService::Options options;
    options.stateFolder = parser.value(state);
    options.tunnelProgram = parser.value(tunnel);
    options.tunnelArguments = {QStringLiteral("--handshake-ms"), QStringLiteral("100")};
    options.ikev2Handshake = std::chrono::milliseconds(100);
    options.ikev2Teardown = std::chrono::milliseconds(50);
    options.keychainService = QStringLiteral("kivo-keyboard-pass");
    kivo::platform::SystemVpnService vpnService(options);
    if (parser.isSet(ikev2Server) &&
        !vpnService.acceptIkev2Account(parser.value(ikev2Server), parser.value(ikev2User),
                                       parser.value(ikev2Password))) {
        std::fprintf(stderr, "kivo-keyboard-app: cannot set up the IKEv2 server's account\n");
        return 1;
    }
    kivo::platform::SystemExtensionService extensions(
        kivo::platform::SystemExtensionService::Options{.stateFolder = options.stateFolder});
    kivo::host::HostEnvironment environment;
    environment.vpnService = &vpnService;
    environment.extensionManager = extensions.sharedManager();
    environment.ikev2KeychainService = QStringLiteral("kivo-keyboard-pass.ikev2");

    int code = 0;
    {
        kivo::host::MainWindow window(environment);
        window.resize(420, 760);
        window.show();
        // The bare X server of the pass has no window manager to give the window the keyboard.
        window.activateWindow();
        kivo::GatewayApiOptions api;
        if (parser.isSet(caFile))
            api.extraCaFile = parser.value(caFile);
        kivo::startClient(*window.viewController()->engine(), QUrl(parser.value(baseUrl)), api);
        code = QApplication::exec();
    }
    return code;
}
