// kivo_vpn: the application. Closing its window ends the process; a running tunnel is left
// to the system, as the tunnel extension outlives the app.
#include <QApplication>
#include <QDir>
#include <cstdio>

#include "host/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KIVO VPN"));
    QApplication::setQuitOnLastWindowClosed(true);

    auto* window = new kivo::host::MainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    const QString library = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libApp.so"));
    if (const auto failure = window->viewController()->loadApp(library)) {
        std::fprintf(stderr, "kivo_vpn: %s\n", qPrintable(*failure));
        delete window;
        return 1;
    }
    window->show();
    return app.exec();
}
