// kivo-startup-probe: starts the product (host window, client library, session restore) and exits
// as soon as the first real view is on show. The start-up benchmark runs it as a child process and
// times it beside kivo-minimal-window-probe.
// `--prepare` marks the introduction as seen in the secure storage, so that the timed runs open
// on the sign-in view as a returning user's start does.
#include <QApplication>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <cstdio>
#include <cstring>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "client/first_run.h"
#include "client/storage_keys.h"
#include "embedding/secure_storage.h"
#include "first_paint_watch.h"
#include "host/main_window.h"
#include "kivo_settings.h"

namespace {

bool flag(int argc, char** argv, const char* name) {
    return argc > 1 && std::strcmp(argv[1], name) == 0;
}

QCoro::Task<void> markIntroductionSeen(kivo::BinaryMessenger* messenger, int* exitCode) {
    const kivo::SecureStorage storage(messenger);
    const QUrl baseUrl(QString::fromUtf8(kivo::settings::kBaseUrl));
    try {
        co_await storage.write(kivo::firstRunKey(baseUrl),
                               QString::fromLatin1(kivo::kFirstRunDone));
        *exitCode = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivo-startup-probe: the secure storage refused the write: %s\n",
                     e.what());
        *exitCode = 4;
    }
    QCoreApplication::quit();
}

int runProduct(QApplication& app, bool prepare) {
    kivo::host::MainWindow window;
    if (prepare) {
        int exitCode = 1;
        markIntroductionSeen(window.viewController()->messenger(), &exitCode);
        app.exec();
        return exitCode;
    }
    // The same order as kivo_vpn's main: the client is loaded before the window is shown.
    if (window.viewController()->loadApp(QCoreApplication::applicationDirPath() +
                                         QStringLiteral("/libApp.so")))
        return 2;
    auto* client =
        qobject_cast<kivo::ClientApp*>(window.viewController()->engine()->navigator()->root());
    if (!client)
        return 3;
    // The sign-in view's heading is painted first when that view is on show.
    QLabel* heading = nullptr;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("키본 계정으로 로그인"))
            heading = label;
    }
    if (!heading)
        return 6;
    int exitCode = 0;
    const kivo::bench::FirstPaintWatch watch(heading, [&exitCode, client] {
        // Anything but the sign-in view means the run measured something else.
        if (client->home()->currentView() != QLatin1String("sign_in"))
            exitCode = 5;
    });
    window.resize(420, 760);
    window.show();
    app.exec();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return runProduct(app, flag(argc, argv, "--prepare"));
}
