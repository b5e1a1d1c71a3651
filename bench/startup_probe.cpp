// kivo-startup-probe: starts either the product (host window, client library, session restore)
// or a minimal Qt Widgets window with Korean text, and exits as soon as the first real view is on
// show. The start-up benchmark runs it as a child process and times it.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstring>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "host/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool minimal = argc > 1 && std::strcmp(argv[1], "--minimal") == 0;
    if (minimal) {
        QLabel window(QStringLiteral("KIVO VPN 로그인"));
        window.resize(420, 760);
        window.show();
        QTimer::singleShot(0, &app, [&window] {
            window.grab();  // one full paint, as the product's first view gets
            QCoreApplication::quit();
        });
        return app.exec();
    }
    kivo::host::MainWindow window;
    window.resize(420, 760);
    window.show();
    if (window.viewController()->loadApp(QCoreApplication::applicationDirPath() + QStringLiteral("/libApp.so")))
        return 2;
    auto* client = qobject_cast<kivo::ClientApp*>(window.viewController()->engine()->navigator()->root());
    if (!client) return 3;
    QObject::connect(client->home(), &kivo::ConnectionScreen::ready, &app, [&window] {
        window.grab();
        QCoreApplication::quit();
    });
    return app.exec();
}
