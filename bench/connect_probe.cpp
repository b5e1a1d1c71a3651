// kivo-connect-probe: the whole product (host window on the platform stand-ins, client library)
// against a running kivo-gateway, driven as a person would. It signs in with the demo account,
// connects and disconnects once (the tunnel configuration is then saved, so its status can be
// watched), and then times one connect:
//   pressed   the "연결" button is pressed,
//   tunnel_up the tunnel's session reports it is connected (the floor of what the view can do),
//   shown     the state on screen reads "연결됨",
// with the process's CPU time (all threads, and the main thread alone) across the connect and,
// as its floor, across as long a time of doing nothing right after it.
// With --stay it then keeps running connected with its window shown until SIGTERM, so that the
// connect benchmark can sample its idle cost from outside; with --floor it shows a plain window
// and does nothing at all (the idle floor). Lines of "name=value" go to standard output.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QLabel>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "host/main_window.h"
#include "platform/ne_tunnel_provider_manager.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

namespace {

using Managers = QList<std::shared_ptr<kivo::platform::NETunnelProviderManager>>;

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU time of the whole process (every thread) and of the calling (main) thread, in seconds.
struct CpuReading {
    double process = 0;
    double mainThread = 0;

    static CpuReading now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        timespec thread{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
                static_cast<double>(thread.tv_sec) + static_cast<double>(thread.tv_nsec) / 1e9};
    }
};

void report(const char* name, double value) {
    std::printf("%s=%.6f\n", name, value);
    std::fflush(stdout);
}

int fail(const char* step) {
    std::fprintf(stderr, "kivo-connect-probe: stopped at: %s\n", step);
    return 1;
}

// The loop the probe waits in; ended early by SIGTERM. QApplication::exec is not used: its end
// tells the product that the application is quitting.
QPointer<QEventLoop> waiting;

void endWaiting() {
    if (waiting)
        waiting->quit();
}

// Runs the event loop until endWaiting(), or for at most `limit`, without anything of the
// probe's own waking it.
void waitFor(std::chrono::milliseconds limit) {
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
}

void idleFor(std::chrono::milliseconds duration) {
    waitFor(duration);
}

// Signs in (through the introduction when it shows) unless the session was restored; `shoot`
// takes a picture of the sign-in view.
bool signIn(const kivo::test::UiDriver& ui, const std::function<void(const char*)>& shoot) {
    const bool ready = kivo::test::waitUntil(
        [&] {
            return ui.button(QStringLiteral("건너뛰기")) ||
                   ui.showsText(QStringLiteral("키본 계정으로 로그인")) ||
                   ui.button(QStringLiteral("연결"));
        },
        std::chrono::seconds(30));
    if (!ready)
        return false;
    if (ui.button(QStringLiteral("건너뛰기"))) {
        ui.click(QStringLiteral("건너뛰기"));
        if (!ui.waitForButton(QStringLiteral("로그인")) || !ui.click(QStringLiteral("로그인")))
            return false;
    }
    if (ui.showsText(QStringLiteral("키본 계정으로 로그인"))) {
        shoot("sign-in");
        if (!ui.type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test")) ||
            !ui.type(QStringLiteral("비밀번호"), QStringLiteral("kivo-demo-pass")) ||
            !ui.click(QStringLiteral("로그인")))
            return false;
    }
    return ui.waitForButton(QStringLiteral("연결"), std::chrono::seconds(30));
}

// `shoot` takes a picture of the view while the connect runs.
bool connectOnce(const kivo::test::UiDriver& ui, const std::function<void(const char*)>& shoot) {
    if (!ui.waitForEnabledButton(QStringLiteral("연결")) || !ui.click(QStringLiteral("연결")))
        return false;
    shoot("connection-connecting");
    return ui.waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30));
}

bool disconnectOnce(const kivo::test::UiDriver& ui) {
    return ui.waitForEnabledButton(QStringLiteral("연결 해제"), std::chrono::seconds(30)) &&
           ui.click(QStringLiteral("연결 해제")) &&
           ui.waitForText(QStringLiteral("연결되지 않음"), std::chrono::seconds(30)) &&
           ui.waitForEnabledButton(QStringLiteral("연결"));
}

QLabel* labelShowing(QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == text)
            return label;
    }
    return nullptr;
}

// The saved tunnel configurations, with their connections bound to the running sessions.
std::optional<Managers> loadManagers(kivo::platform::SystemVpnService* service) {
    std::optional<Managers> loaded;
    bool done = false;
    kivo::platform::NETunnelProviderManager::loadAllFromPreferences(
        service, [&](Managers managers, std::optional<kivo::platform::NSError> error) {
            if (!error)
                loaded = std::move(managers);
            done = true;
        });
    kivo::test::waitUntil([&] { return done; }, std::chrono::seconds(10));
    return loaded;
}

// How many requests the gateway has seen, from its admin port's request log; none when it
// cannot tell.
std::optional<int> gatewayRequests(int adminPort) {
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/admin/requests").arg(adminPort))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(std::chrono::seconds(10), &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!json.is_object() || !json.contains("requests") || !json["requests"].is_array())
        return std::nullopt;
    return static_cast<int>(json["requests"].size());
}

// Counts the paint events each kind of widget receives while it is installed (--trace).
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType())
            ++counts_[QString::fromLatin1(watched->metaObject()->className())];
        return false;
    }
    void print() const {
        for (auto it = counts_.begin(); it != counts_.end(); ++it)
            std::fprintf(stderr, "trace paints %3d %s\n", it.value(), qPrintable(it.key()));
    }

private:
    QMap<QString, int> counts_;
};

int plainWindow() {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QLabel(QStringLiteral("연결됨"), &window));
    window.resize(420, 760);
    window.show();
    std::printf("idle_ready=1\n");
    std::fflush(stdout);
    waitFor(std::chrono::hours(24));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KIVO VPN"));
    std::signal(SIGTERM, [](int) { QMetaObject::invokeMethod(qApp, endWaiting); });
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
    const QCommandLineOption protocol(QStringLiteral("protocol"),
                                      QStringLiteral("Protocol entry to choose."),
                                      QStringLiteral("label"), QStringLiteral("WireGuard"));
    const QCommandLineOption screens(QStringLiteral("screens"),
                                     QStringLiteral("Folder for pictures of the views."),
                                     QStringLiteral("dir"));
    const QCommandLineOption stay(QStringLiteral("stay"),
                                  QStringLiteral("Stay connected until SIGTERM."));
    const QCommandLineOption adminPort(QStringLiteral("admin-port"),
                                       QStringLiteral("The gateway's admin port (request log)."),
                                       QStringLiteral("port"));
    const QCommandLineOption trace(QStringLiteral("trace"),
                                   QStringLiteral("Print each step of the timed connect."));
    const QCommandLineOption floor(QStringLiteral("floor"),
                                   QStringLiteral("A plain window that does nothing."));
    parser.addOptions(
        {baseUrl, caFile, state, tunnel, protocol, screens, stay, adminPort, trace, floor});
    parser.process(app);
    if (parser.isSet(floor))
        return plainWindow();
    if (!parser.isSet(baseUrl) || !parser.isSet(state) || !parser.isSet(tunnel)) {
        std::fprintf(stderr,
                     "kivo-connect-probe: --base-url, --state-dir and --tunnel are needed\n");
        return 2;
    }

    kivo::platform::SystemVpnService::Options options;
    options.stateFolder = parser.value(state);
    options.tunnelProgram = parser.value(tunnel);
    options.tunnelArguments = {QStringLiteral("--handshake-ms"), QStringLiteral("100")};
    options.keychainService = QStringLiteral("kivo-connect-probe");
    kivo::platform::SystemVpnService vpnService(options);
    // The system keeps what it knows about extensions beside the VPN configurations: the
    // tunnel starts only once its extension is activated there.
    kivo::platform::SystemExtensionService extensions(
        kivo::platform::SystemExtensionService::Options{.stateFolder = options.stateFolder});
    kivo::host::HostEnvironment environment;
    environment.vpnService = &vpnService;
    environment.extensionManager = extensions.sharedManager();
    environment.ikev2KeychainService = QStringLiteral("kivo-connect-probe.ikev2");

    kivo::host::MainWindow window(environment);
    window.resize(420, 760);
    window.show();
    kivo::GatewayApiOptions api;
    if (parser.isSet(caFile))
        api.extraCaFile = parser.value(caFile);
    kivo::startClient(*window.viewController()->engine(), QUrl(parser.value(baseUrl)), api);
    const kivo::test::UiDriver ui(&window);
    const auto shoot = [&](const char* name) {
        if (parser.isSet(screens))
            ui.screenshot(parser.value(screens) + QLatin1Char('/') + QLatin1String(name) +
                          QStringLiteral(".png"));
    };

    if (!signIn(ui, shoot))
        return fail("sign in");
    if (!kivo::test::waitUntil([&] { return ui.choose(parser.value(protocol)); }))
        return fail("choose the protocol");
    if (!connectOnce(ui, shoot) || !disconnectOnce(ui))
        return fail("first connect and disconnect");
    const std::optional<Managers> managers = loadManagers(&vpnService);
    if (!managers || managers->isEmpty())
        return fail("load the tunnel configurations");
    QLabel* stateLabel = labelShowing(&window, QStringLiteral("연결되지 않음"));
    auto* client =
        qobject_cast<kivo::ClientApp*>(window.viewController()->engine()->navigator()->root());
    if (!stateLabel || !client || !client->home())
        return fail("find the state text");
    shoot("connection-disconnected");
    // What the first connect left behind (its poll, the keyring) settles first.
    idleFor(std::chrono::milliseconds(2500));

    std::optional<double> tunnelUp;
    for (const auto& manager : *managers) {
        QObject::connect(
            manager->connection(), &kivo::platform::NEVPNConnection::statusDidChange, &app,
            [&tunnelUp](kivo::platform::NEVPNConnection* connection) {
                if (!tunnelUp && connection->status() == kivo::platform::NEVPNStatus::Connected)
                    tunnelUp = monotonicSeconds();
            });
    }
    std::optional<double> shown;
    CpuReading cpuShown;
    // The screen redraws on the controller's change before this slot runs (it connected first).
    QObject::connect(client->home()->controller(), &kivo::ConnectionController::changed, &app, [&] {
        if (shown || stateLabel->text() != QStringLiteral("연결됨"))
            return;
        shown = monotonicSeconds();
        cpuShown = CpuReading::now();
        QTimer::singleShot(0, qApp, endWaiting);
    });

    if (!ui.waitForEnabledButton(QStringLiteral("연결")))
        return fail("wait for the connect button");
    const std::optional<int> requestsBefore =
        parser.isSet(adminPort) ? gatewayRequests(parser.value(adminPort).toInt()) : std::nullopt;
    const CpuReading cpuPressed = CpuReading::now();
    const double pressed = monotonicSeconds();
    if (parser.isSet(trace)) {
        // Where the connect spends its time: each step's progress text with the clock and the
        // CPU time since the press.
        QObject::connect(
            client->home()->controller(), &kivo::ConnectionController::changed, &app,
            [&, controller = client->home()->controller()] {
                const CpuReading cpu = CpuReading::now();
                std::fprintf(
                    stderr, "trace %7.1f ms cpu %5.1f ms main %5.1f ms  %s\n",
                    (monotonicSeconds() - pressed) * 1000,
                    (cpu.process - cpuPressed.process) * 1000,
                    (cpu.mainThread - cpuPressed.mainThread) * 1000,
                    qPrintable(controller->statusText().value_or(controller->stateLabel())));
            });
    }
    PaintCounter paints;
    if (parser.isSet(trace))
        app.installEventFilter(&paints);
    if (!ui.click(QStringLiteral("연결")))
        return fail("press connect");
    waitFor(std::chrono::seconds(30));
    app.removeEventFilter(&paints);
    paints.print();
    if (!shown || !tunnelUp)
        return fail("see the tunnel up and the state shown");

    // The floor: as long a time right after, doing nothing.
    const double connectSeconds = *shown - pressed;
    const CpuReading cpuBefore = CpuReading::now();
    idleFor(std::chrono::milliseconds(static_cast<int>(connectSeconds * 1000)));
    const CpuReading cpuAfter = CpuReading::now();

    // The network's share: as many requests as the connect sent, each a configuration reload
    // (one HTTPS exchange with a fresh connection, as every request of the client is).
    if (requestsBefore) {
        const std::optional<int> requestsAfter = gatewayRequests(parser.value(adminPort).toInt());
        if (!requestsAfter)
            return fail("read the gateway's request log");
        const int requests = *requestsAfter - *requestsBefore;
        kivo::ConnectionController* controller = client->home()->controller();
        const CpuReading networkStart = CpuReading::now();
        for (int i = 0; i < requests; ++i)
            kivo::test::runTask(controller->_reload());
        const CpuReading networkEnd = CpuReading::now();
        report("requests", requests);
        report("network_cpu_s", networkEnd.process - networkStart.process);
        report("network_main_cpu_s", networkEnd.mainThread - networkStart.mainThread);
    }
    report("pressed_monotonic_s", pressed);
    report("tunnel_up_s", *tunnelUp - pressed);
    report("shown_s", connectSeconds);
    report("shown_after_tunnel_up_s", *shown - *tunnelUp);
    report("connect_cpu_s", cpuShown.process - cpuPressed.process);
    report("connect_main_cpu_s", cpuShown.mainThread - cpuPressed.mainThread);
    report("idle_cpu_s", cpuAfter.process - cpuBefore.process);
    shoot("connection-connected");

    if (parser.isSet(stay)) {
        std::printf("idle_ready=1\n");
        std::fflush(stdout);
        waitFor(std::chrono::hours(24));
    }
    if (!disconnectOnce(ui))
        return fail("disconnect");
    return 0;
}
