// The product under a screen reader: the real host window and client on an X display of their
// own with Qt's accessibility bridge on, while an assistive-technology client (kivo-a11y-walker,
// another process) reads the whole widget tree again and again and answers every event by
// reading its source. The views switch many times (sign-in, connection, and windows made anew)
// and nothing may crash.
//
// This program has its own entry: the display and the accessibility bus must exist before the
// QApplication is made, so it starts them (Xvfb, and at-spi-bus-launcher on the session bus of
// the test run) and ends them after the tests. Defining main here keeps the shared test entry
// out of the link.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "gateway/gateway_fixture.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using namespace std::chrono_literals;
using kivo::test::UiDriver;

namespace {

constexpr const char* kBusLaunchers[] = {"/usr/libexec/at-spi-bus-launcher",
                                         "/usr/lib/at-spi2-core/at-spi-bus-launcher"};

// Process groups this program started, for the crash handler (plain values: it runs in a
// signal handler).
pid_t startedGroups[4] = {};

void rememberGroup(pid_t group) {
    for (pid_t& slot : startedGroups) {
        if (slot == 0) {
            slot = group;
            return;
        }
    }
}

void forgetGroup(pid_t group) {
    for (pid_t& slot : startedGroups)
        if (slot == group)
            slot = 0;
}

// A child process of this program in a process group of its own, so that what it starts in turn
// (the bus daemon starts the accessibility registry) ends with it.
class ChildGroup {
public:
    ChildGroup() = default;
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;
    ~ChildGroup() { end(); }

    // Starts `argv` with `extraEnvironment` (NAME=VALUE) added, keeping `keepOpen` open in the
    // child; the child's output goes to `logPath`.
    bool start(const std::vector<std::string>& argv,
               const std::vector<std::string>& extraEnvironment, int keepOpen,
               const std::string& logPath) {
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            setpgid(0, 0);
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
            }
            const int devNull = open("/dev/null", O_RDONLY);
            if (devNull >= 0)
                dup2(devNull, STDIN_FILENO);
            if (keepOpen >= 0)
                fcntl(keepOpen, F_SETFD, 0);
            for (const std::string& variable : extraEnvironment)
                putenv(const_cast<char*>(variable.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        rememberGroup(pid_);
        return true;
    }

    // Ends the whole group: politely, then for sure.
    void end() {
        if (pid_ <= 0)
            return;
        forgetGroup(pid_);
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                kill(-pid_, SIGTERM);  // what the leader started may still run
                pid_ = -1;
                return;
            }
            usleep(20000);
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Reads one line from `fd` within `limit`, or nothing.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char c = 0;
        if (read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

// Xvfb and a private accessibility bus, started before the application and ended after it.
class AccessibleDesktop {
public:
    AccessibleDesktop() {
        char folder[] = "/tmp/kivo-a11y-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            failure_ = "no temporary folder";
            return;
        }
        folder_ = folder;
        // A display number another server takes at the same moment is tried again.
        bool display = false;
        for (int attempt = 0; attempt < 3 && !display; ++attempt) {
            display_.end();
            failure_.clear();
            display = startDisplay();
        }
        if (display)
            startBus();
    }
    ~AccessibleDesktop() {
        bus_.end();
        display_.end();
        if (!folder_.empty()) {
            unlink((folder_ + "/xvfb.log").c_str());
            unlink((folder_ + "/bus.log").c_str());
            rmdir(folder_.c_str());
        }
    }

    bool started() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& display() const { return displayName_; }

private:
    bool startDisplay() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            failure_ = "no pipe";
            return false;
        }
        const bool launched =
            display_.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-ac",
                            "-screen", "0", "1024x768x24"},
                           {}, fds[1], folder_ + "/xvfb.log");
        close(fds[1]);
        const auto number = launched ? readLine(fds[0], 10s) : std::nullopt;
        close(fds[0]);
        if (!number || number->empty()) {
            failure_ = "Xvfb did not start";
            return false;
        }
        displayName_ = ":" + *number;
        // The server must take a client, not just have named its display.
        for (int i = 0; i < 100; ++i) {
            xcb_connection_t* client = xcb_connect(displayName_.c_str(), nullptr);
            const bool reached = xcb_connection_has_error(client) == 0;
            xcb_disconnect(client);
            if (reached)
                return true;
            usleep(20000);
        }
        failure_ = "Xvfb takes no connections on " + displayName_;
        return false;
    }

    // The accessibility bus launcher, on the session bus the application already uses (the
    // toolkit finds the accessibility bus through the launcher's name there). It starts the bus
    // daemon and the registry, in its process group.
    bool startBus() {
        if (qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) {
            failure_ = "no session bus";
            return false;
        }
        const char* launcher = nullptr;
        for (const char* candidate : kBusLaunchers) {
            if (access(candidate, X_OK) == 0) {
                launcher = candidate;
                break;
            }
        }
        if (launcher == nullptr) {
            failure_ = "at-spi-bus-launcher is not installed";
            return false;
        }
        if (!bus_.start({launcher, "--launch-immediately"}, {"DISPLAY=" + displayName_}, -1,
                        folder_ + "/bus.log")) {
            failure_ = "at-spi-bus-launcher did not start";
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            if (busAnswers())
                return true;
            usleep(50000);
        }
        failure_ = "the accessibility bus did not come up";
        return false;
    }

    // Whether the launcher owns its name on the session bus yet. Asked without naming the
    // launcher as destination, which would have the bus start another one of its own.
    static bool busAnswers() {
        FILE* answer = popen(
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null",
            "r");
        if (answer == nullptr)
            return false;
        std::string text;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, answer) != nullptr)
            text += buffer;
        pclose(answer);
        return text.find("boolean true") != std::string::npos;
    }

    std::string folder_;
    std::string failure_;
    std::string displayName_;
    ChildGroup display_;
    ChildGroup bus_;
};

const AccessibleDesktop* desktop = nullptr;

// What the assistive-technology client did until it was stopped.
struct Reading {
    long reads = 0;
    long walks = 0;
    long events = 0;
    long failures = 0;
};

class AccessibilityStress : public ::testing::Test {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        if (desktop == nullptr || !desktop->started())
            GTEST_SKIP() << "no accessible desktop: "
                         << (desktop ? desktop->failure() : std::string("not started"));
        platform::SystemVpnService::Options options;
        options.stateFolder = state.path();
        options.tunnelProgram = QStringLiteral(KIVO_BIN_DIR "/kivo-tunnel");
        options.keychainService = QStringLiteral("kivo-test-a11y");
        vpnService = std::make_unique<platform::SystemVpnService>(options);
    }
    void TearDown() override {
        window.reset();
        if (walker.state() != QProcess::NotRunning) {
            walker.kill();
            walker.waitForFinished(5000);
        }
    }

    void openWindow() {
        host::HostEnvironment environment;
        environment.vpnService = vpnService.get();
        environment.extensionManager = extensions.sharedManager();
        environment.ikev2KeychainService = QStringLiteral("kivo-test-a11y.ikev2");
        window = std::make_unique<host::MainWindow>(environment);
        window->resize(420, 760);
        window->show();
        GatewayApiOptions api;
        api.extraCaFile = QString::fromStdString(gateway.caFile());
        startClient(*window->viewController()->engine(),
                    QUrl(QStringLiteral("https://127.0.0.1:%1").arg(gateway.port())), api);
    }
    UiDriver ui() const { return UiDriver(window.get()); }
    QString view() const {
        auto* app =
            qobject_cast<ClientApp*>(window->viewController()->engine()->navigator()->root());
        return app && app->home() ? app->home()->currentView() : QString();
    }
    bool waitForView(const QString& name) {
        if (test::waitUntil([&] { return view() == name; }, 30s))
            return true;
        auto* app =
            qobject_cast<ClientApp*>(window->viewController()->engine()->navigator()->root());
        const auto error =
            app && app->home() ? app->home()->controller()->errorText() : std::optional<QString>();
        const auto status =
            app && app->home() ? app->home()->controller()->statusText() : std::optional<QString>();
        ADD_FAILURE() << "waited for " << name.toStdString() << ", shows " << view().toStdString()
                      << (error ? " with " + error->toStdString() : "")
                      << (status ? " while " + status->toStdString() : "")
                      << (app && app->home() && app->home()->controller()->busy() ? " busy" : "");
        return false;
    }

    void startWalker() {
        walker.setProgram(QStringLiteral(KIVO_BIN_DIR "/kivo-a11y-walker"));
        walker.setArguments({QString::number(QCoreApplication::applicationPid())});
        walker.setProcessChannelMode(QProcess::SeparateChannels);
        walker.start();
        ASSERT_TRUE(walker.waitForStarted(5000)) << "kivo-a11y-walker did not start";
        ASSERT_TRUE(test::waitUntil(
            [&] { return walker.canReadLine() || walker.state() == QProcess::NotRunning; }, 30s));
        ASSERT_EQ(walker.readLine().trimmed().toStdString(), "ready")
            << "the accessibility client never found the window: "
            << walker.readAllStandardError().toStdString();
    }
    Reading stopWalker() {
        ::kill(static_cast<pid_t>(walker.processId()), SIGTERM);
        // The loop keeps turning: a read in flight is answered before the client sees the stop.
        EXPECT_TRUE(test::waitUntil([&] { return walker.state() == QProcess::NotRunning; }, 10s));
        Reading r;
        const std::string last = walker.readAllStandardOutput().trimmed().toStdString();
        EXPECT_EQ(std::sscanf(last.c_str(), "reads=%ld walks=%ld events=%ld failures=%ld", &r.reads,
                              &r.walks, &r.events, &r.failures),
                  4)
            << last;
        EXPECT_EQ(walker.exitStatus(), QProcess::NormalExit);
        return r;
    }

    // Keys reach the fields only after the accessibility bus has offered them to the assistive
    // technology (as with a screen reader), so the typed text is awaited.
    void typeInto(const QString& label, const QString& text) {
        ASSERT_TRUE(ui().type(label, text));
        ASSERT_TRUE(test::waitUntil([&] {
            const QLineEdit* field = ui().field(label);
            return field && field->text() == text;
        })) << "typing into "
            << label.toStdString();
    }
    void signIn() {
        typeInto(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test"));
        typeInto(QStringLiteral("비밀번호"), QStringLiteral("kivo-demo-pass"));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
    }
    void signOut() {
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("메뉴")));
        ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그아웃")));
        ASSERT_TRUE(ui().click(QStringLiteral("로그아웃")));
        ASSERT_TRUE(waitForView(QStringLiteral("sign_in")));
        ASSERT_TRUE(test::waitUntil(
            [&] { return ui().field(QStringLiteral("아이디 또는 이메일")) != nullptr; }, 30s))
            << (ui().showsText(QStringLiteral("로그아웃 정리가 끝나지 않았습니다."))
                    ? "the sign-out was not cleaned up"
                    : "no sign-in form");
    }
    // The introduction comes first on an installation without data of ours.
    void passFirstRun() {
        ASSERT_TRUE(
            test::waitUntil([&] { return view() == "first_run" || view() == "sign_in"; }, 30s));
        if (view() == "sign_in")
            return;
        ASSERT_TRUE(ui().click(QStringLiteral("건너뛰기")));
        ASSERT_TRUE(ui().waitForButton(QStringLiteral("로그인")));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
        ASSERT_TRUE(waitForView(QStringLiteral("sign_in")));
    }

    QTemporaryDir state;
    gateway::test::GatewayProcess gateway;
    platform::SystemExtensionService extensions{
        platform::SystemExtensionService::Options{.stateFolder = state.path()}};
    std::unique_ptr<platform::SystemVpnService> vpnService;
    std::unique_ptr<host::MainWindow> window;
    QProcess walker;
};

TEST_F(AccessibilityStress, ViewsSwitchManyTimesWhileTheTreeIsRead) {
    constexpr int kWindows = 8;
    constexpr int kRoundsPerWindow = 3;
    QElapsedTimer clock;
    clock.start();
    openWindow();
    startWalker();
    passFirstRun();
    int switches = 0;
    for (int w = 0; w < kWindows; ++w) {
        SCOPED_TRACE("window " + std::to_string(w + 1));
        if (w > 0) {
            // The next start of the app: its connection view is built anew, after the session
            // restore or a sign-in (a session whose save was still under way when the window
            // closed is not restored).
            window.reset();
            openWindow();
            ASSERT_TRUE(test::waitUntil(
                [&] { return view() == "connection" || view() == "sign_in"; }, 30s));
            if (view() == "sign_in") {
                ASSERT_TRUE(test::waitUntil(
                    [&] { return ui().field(QStringLiteral("아이디 또는 이메일")) != nullptr; },
                    30s));
                signIn();
            }
        } else {
            signIn();
        }
        ASSERT_TRUE(waitForView(QStringLiteral("connection")));
        ++switches;
        for (int round = 0; round < kRoundsPerWindow; ++round) {
            SCOPED_TRACE("round " + std::to_string(round + 1));
            signOut();
            ASSERT_TRUE(waitForView(QStringLiteral("sign_in")));
            signIn();
            ASSERT_TRUE(waitForView(QStringLiteral("connection")));
            switches += 2;
        }
        ASSERT_EQ(walker.state(), QProcess::Running) << "the accessibility client ended early";
    }
    const Reading reading = stopWalker();
    const double seconds = clock.elapsed() / 1000.0;
    std::printf(
        "accessibility stress: %d view switches in %d windows, %ld accessible reads in "
        "%ld tree walks, %ld events answered, %ld reads of objects already gone, "
        "%.1f s\n",
        switches, kWindows, reading.reads, reading.walks, reading.events, reading.failures,
        seconds);
    RecordProperty("view_switches", switches);
    RecordProperty("accessible_reads", static_cast<int>(reading.reads));
    RecordProperty("tree_walks", static_cast<int>(reading.walks));
    RecordProperty("events", static_cast<int>(reading.events));
    // The client really read the window all along, not just once.
    EXPECT_GE(reading.walks, 2);
    EXPECT_GT(reading.reads, switches * 20L);
}

}  // namespace

// A crash of the product is what this test looks for: it prints where it happened and ends the
// display and the bus, which would otherwise outlive the test.
void onCrash(int sig) {
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    for (const pid_t group : startedGroups)
        if (group > 0)
            kill(-group, SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

int main(int argc, char** argv) {
    for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
        signal(sig, onCrash);
    // Listing the tests (as the build does to register them) needs no desktop.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    std::optional<AccessibleDesktop> started;
    if (!listing)
        started.emplace();
    if (started && started->started()) {
        qputenv("DISPLAY", QByteArray::fromStdString(started->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        qunsetenv("WAYLAND_DISPLAY");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    desktop = started ? &*started : nullptr;
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
