// kivo_vpn: the application. Closing its window ends the process, unless the window went to
// the tray; a running tunnel is left to the system, as the tunnel extension outlives the app.
// Started with the autostart entry's argument, the run counts as a start at login.
#include <QApplication>
#include <QDir>
#include <cstdio>

#include "host/desktop_tray.h"
#include "host/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KIVO VPN"));
    QApplication::setQuitOnLastWindowClosed(true);

    kivo::host::HostEnvironment environment;
    environment.startupLaunch = QCoreApplication::arguments().contains(
        QString::fromLatin1(kivo::host::StartupEntry::kStartupArgument));
    auto* window = new kivo::host::MainWindow(environment);
    window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(window, &kivo::host::MainWindow::exitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    const QString library =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libApp.so"));
    if (const auto failure = window->viewController()->loadApp(library)) {
        std::fprintf(stderr, "kivo_vpn: %s\n", qPrintable(*failure));
        delete window;
        return 1;
    }
    const bool inTray = window->desktopFeatures() && window->desktopFeatures()->tray()->iconShown();
    // With a tray icon the application stays when the window closes; a start at login then
    // begins in the tray.
    QApplication::setQuitOnLastWindowClosed(!inTray);
    if (!(inTray && environment.startupLaunch))
        window->show();
    return app.exec();
}
