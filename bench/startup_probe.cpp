// kivo-startup-probe: starts the product (host window, client library, session restore) and exits
// as soon as the first real view is on show. The start-up benchmark runs it as a child process and
// times it beside kivo-minimal-window-probe.
// `--prepare` marks the introduction as seen in the secure storage, so that the timed runs open
// on the sign-in view as a returning user's start does.
// `--first-paint` exits at the window's first paint instead (the loading view, while the start
// still waits for the host and the keyring).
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

enum class Mode { prepare, firstPaint, firstView };

Mode modeOf(int argc, char** argv) {
    if (flag(argc, argv, "--prepare"))
        return Mode::prepare;
    return flag(argc, argv, "--first-paint") ? Mode::firstPaint : Mode::firstView;
}

bool isSignInHeading(QObject* object) {
    const auto* label = qobject_cast<QLabel*>(object);
    return label && label->text() == QStringLiteral("키본 계정으로 로그인");
}

int runProduct(QApplication& app, Mode mode) {
    const bool prepare = mode == Mode::prepare;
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
    int exitCode = 0;
    // The window's first paint (any of its widgets), or the sign-in view's heading, which is
    // painted first when that view is on show (the view is built while the start waits).
    std::function<bool(QObject*)> watched = isSignInHeading;
    if (mode == Mode::firstPaint)
        watched = [&window](QObject* object) { return object == &window; };
    const kivo::bench::FirstPaintWatch watch(watched, [&exitCode, client, mode] {
        // Anything else on show means the run measured something else.
        const QString expected =
            mode == Mode::firstPaint ? QStringLiteral("loading") : QStringLiteral("sign_in");
        if (client->home()->currentView() != expected)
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
    return runProduct(app, modeOf(argc, argv));
}
