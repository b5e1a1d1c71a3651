// The host's desktop features: the autostart entry and the auto-connect preference in a
// temporary configuration folder, the app channel's answers, and the tray menu's actions.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "embedding/channel_errors.h"
#include "host/desktop_features.h"
#include "host/desktop_tray.h"
#include "host/main_window.h"
#include "support/run_task.h"

using namespace kivo;
using namespace kivo::host;
using kivo::test::runTask;
using kivo::test::waitUntil;

namespace {

QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A configuration folder and an executable program inside a temporary folder.
struct Folders {
    QTemporaryDir root;
    QString config = root.filePath(QStringLiteral("config"));
    QString program = QStringLiteral(KIVO_BIN_DIR "/kivo_vpn");
};

TEST(StartupEntry, WrittenAndRemovedInTheConfigurationFolder) {
    Folders f;
    const StartupEntry entry(f.config, f.program);
    EXPECT_EQ(entry.path(), f.config + "/autostart/kr.kivo.vpn.desktop");
    EXPECT_TRUE(entry.available());
    EXPECT_FALSE(entry.enabled());

    entry.setEnabled(true);
    EXPECT_TRUE(entry.enabled());
    const QString text = readFile(entry.path());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=\"" + f.program + "\" --autostart\n")) << text.toStdString();
    // Writing again keeps one entry.
    entry.setEnabled(true);
    EXPECT_EQ(QDir(f.config + "/autostart").entryList(QDir::Files).size(), 1);

    entry.setEnabled(false);
    EXPECT_FALSE(QFile::exists(entry.path()));
    EXPECT_FALSE(entry.enabled());
    // Removing what is not there is not an error.
    EXPECT_NO_THROW(entry.setEnabled(false));
}

TEST(StartupEntry, AnEntryTheDesktopWasToldToSkipIsOff) {
    Folders f;
    const StartupEntry entry(f.config, f.program);
    const QByteArray cases[] = {
        "[Desktop Entry]\nType=Application\nHidden=true\n",
        "[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=false\n",
    };
    for (const QByteArray& text : cases) {
        writeFile(entry.path(), text);
        EXPECT_FALSE(entry.enabled()) << text.toStdString();
    }
    // The keys count only in the entry's own group.
    writeFile(entry.path(), "[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(entry.enabled());
}

TEST(StartupEntry, ALinkAtTheEntryNameIsReplacedNotWrittenThrough) {
    Folders f;
    const StartupEntry entry(f.config, f.program);
    const QString victim = f.root.filePath(QStringLiteral("victim.txt"));
    writeFile(victim, "keep me\n");
    QDir().mkpath(f.config + "/autostart");
    ASSERT_TRUE(QFile::link(victim, entry.path()));
    entry.setEnabled(true);
    EXPECT_EQ(readFile(victim), "keep me\n");
    EXPECT_FALSE(QFileInfo(entry.path()).isSymLink());
    EXPECT_TRUE(entry.enabled());
}

TEST(StartupEntry, UnavailableWithoutAFolderOrAProgram) {
    Folders f;
    const StartupEntry cases[] = {
        StartupEntry(QString(), f.program),
        StartupEntry(f.config, QStringLiteral("kivo_vpn")),
        StartupEntry(f.config, f.root.filePath(QStringLiteral("missing"))),
    };
    for (const StartupEntry& entry : cases) {
        EXPECT_FALSE(entry.available());
        try {
            entry.setEnabled(true);
            ADD_FAILURE() << "written without a place";
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code(), "startup_unavailable");
        }
    }
    EXPECT_FALSE(QDir(f.config).exists());
}

TEST(StartupEntry, ExecArgumentsCannotAddArgumentsOrFieldCodes) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/opt/kivo/kivo_vpn", R"("/opt/kivo/kivo_vpn")"},
        {"/home/a b/kivo_vpn", R"("/home/a b/kivo_vpn")"},
        {"/x/\"q\"/kivo_vpn", R"("/x/\\"q\\"/kivo_vpn")"},
        {"/x/$HOME/`id`/kivo_vpn", R"("/x/\\$HOME/\\`id\\`/kivo_vpn")"},
        {"/x/100%u/kivo_vpn", R"("/x/100%%u/kivo_vpn")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StartupEntry::execArgument(QString::fromUtf8(c.path)), c.exec) << c.path;
}

TEST(StartupEntry, ConfigurationFolderFromTheEnvironment) {
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    struct Case {
        const char* xdg;
        const char* home;
        const char* folder;
    };
    const Case cases[] = {
        {"/tmp/cfg", "/home/u", "/tmp/cfg"},
        {"/tmp/cfg/../other/", "/home/u", "/tmp/other"},
        // A relative value is not a configuration folder.
        {"relative/cfg", "/home/u", "/home/u/.config"},
        {"", "/home/u", "/home/u/.config"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        qputenv("XDG_CONFIG_HOME", c.xdg);
        qputenv("HOME", c.home);
        EXPECT_EQ(StartupEntry::configHomeFromEnvironment(), c.folder) << c.xdg;
    }
    qputenv("XDG_CONFIG_HOME", savedXdg);
    qputenv("HOME", savedHome);
    if (savedXdg.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
}

TEST(DesktopPreferences, KeepsAutoConnectAndDistrustsOtherContent) {
    Folders f;
    const DesktopPreferences prefs(f.config);
    EXPECT_FALSE(prefs.autoConnect());
    prefs.setAutoConnect(true);
    EXPECT_TRUE(prefs.autoConnect());
    EXPECT_EQ(prefs.path(), f.config + "/kr.kivo.vpn/desktop.json");
    prefs.setAutoConnect(false);
    EXPECT_FALSE(prefs.autoConnect());
    const QByteArray broken[] = {"{\"autoConnect\": true, \"x\": 1}", "{\"autoConnect\": 1}",
                                 "[true]", "{\"autoConnect\": tru"};
    for (const QByteArray& text : broken) {
        writeFile(prefs.path(), text);
        EXPECT_FALSE(prefs.autoConnect()) << text.toStdString();
    }
    EXPECT_THROW(DesktopPreferences(QString()).setAutoConnect(true), PlatformException);
}

// --- The app channel -------------------------------------------------------------------------

Value args(std::initializer_list<std::pair<const char*, Value>> members) {
    Value::Map map;
    for (const auto& [key, value] : members)
        map.emplace_back(Value(key), value);
    return Value(std::move(map));
}

struct ChannelUnderTest {
    explicit ChannelUnderTest(bool startupLaunch = false)
        : features(&messenger, DesktopEnvironment{folders.config, folders.program, startupLaunch}),
          app(&messenger, DesktopFeatures::appChannelName()) {}
    Value call(const char* method, Value arguments = {}) {
        return runTask(app.invokeMethod(QString::fromLatin1(method), arguments));
    }
    QString errorOf(const char* method, Value arguments = {}) {
        try {
            call(method, std::move(arguments));
        } catch (const PlatformException& e) {
            return e.code();
        } catch (const NotImplementedException&) {
            return QStringLiteral("not_implemented");
        }
        return QStringLiteral("<answered>");
    }
    Folders folders;
    BinaryMessenger messenger;
    DesktopFeatures features;
    MethodChannel app;
};

TEST(DesktopFeatures, OffersDesktopFeaturesAndNoUpdates) {
    ChannelUnderTest c(true);
    const Value caps = c.call("capabilities");
    EXPECT_EQ(*caps.find("desktop"), Value(true));
    EXPECT_EQ(*caps.find("updates"), Value(false));
    const Value settings = c.call("desktopSettings");
    EXPECT_EQ(*settings.find("startup"), Value(false));
    EXPECT_EQ(*settings.find("autoConnect"), Value(false));
    EXPECT_EQ(*settings.find("startupLaunch"), Value(true));
    EXPECT_EQ(*settings.find("available"), Value(true));
    for (const char* method : {"installedVersion", "installUpdate", "updateCheck", "updateStatus",
                               "updateDownload", "updateInstall", "SetStartup"})
        EXPECT_EQ(c.errorOf(method), "not_implemented") << method;
}

TEST(DesktopFeatures, SettingsChangeTheFilesAndAreReadBack) {
    ChannelUnderTest c;
    c.call("setStartup", args({{"enabled", true}}));
    c.call("setAutoConnect", args({{"enabled", true}}));
    EXPECT_TRUE(QFile::exists(c.folders.config + "/autostart/kr.kivo.vpn.desktop"));
    Value settings = c.call("desktopSettings");
    EXPECT_EQ(*settings.find("startup"), Value(true));
    EXPECT_EQ(*settings.find("autoConnect"), Value(true));
    c.call("setStartup", args({{"enabled", false}}));
    EXPECT_FALSE(QFile::exists(c.folders.config + "/autostart/kr.kivo.vpn.desktop"));
    settings = c.call("desktopSettings");
    EXPECT_EQ(*settings.find("startup"), Value(false));
    // Auto-connect keeps its value while start at login is off.
    EXPECT_EQ(*settings.find("autoConnect"), Value(true));
}

TEST(DesktopFeatures, ArgumentsAreCheckedExactly) {
    ChannelUnderTest c;
    const Value bad[] = {
        Value(),
        Value(true),
        args({{"enabled", 1}}),
        args({{"enabled", "true"}}),
        args({{"enabled", true}, {"extra", true}}),
        args({{"Enabled", true}}),
    };
    for (const Value& arguments : bad) {
        EXPECT_EQ(c.errorOf("setStartup", arguments), "invalid_arguments");
        EXPECT_EQ(c.errorOf("setAutoConnect", arguments), "invalid_arguments");
    }
    EXPECT_FALSE(QDir(c.folders.config).exists());
    EXPECT_EQ(c.errorOf("desktopState", args({{"canConnect", true}, {"connected", false}})),
              "invalid_arguments");
}

TEST(DesktopFeatures, TheTrayShowsThePublishedStateAndSendsItsActions) {
    ChannelUnderTest c;
    DesktopTray* tray = c.features.tray();
    EXPECT_FALSE(tray->connectAction()->isEnabled());
    EXPECT_FALSE(tray->disconnectAction()->isEnabled());
    c.call("desktopState",
           args({{"canConnect", true}, {"canDisconnect", false}, {"connected", false}}));
    EXPECT_TRUE(tray->connectAction()->isEnabled());
    EXPECT_FALSE(tray->disconnectAction()->isEnabled());
    EXPECT_TRUE(tray->connectAction()->isVisible());
    EXPECT_FALSE(tray->disconnectAction()->isVisible());
    EXPECT_EQ(tray->stateAction()->text(), "KIVO VPN · 연결되지 않음");
    c.call("desktopState",
           args({{"canConnect", false}, {"canDisconnect", true}, {"connected", true}}));
    EXPECT_FALSE(tray->connectAction()->isEnabled());
    EXPECT_TRUE(tray->disconnectAction()->isEnabled());
    EXPECT_FALSE(tray->connectAction()->isVisible());
    EXPECT_TRUE(tray->disconnectAction()->isVisible());
    EXPECT_EQ(tray->stateAction()->text(), "KIVO VPN · 연결됨");

    // The client listens on the host-call channel.
    QStringList received;
    MethodChannel client(&c.messenger, DesktopFeatures::hostCallChannelName());
    client.setMethodCallHandler([&](const MethodCall& call, const MethodResult& result) {
        if (call.method == QLatin1String("action") && call.arguments.isString())
            received << call.arguments.toString();
        result.success();
    });
    QSignalSpy shows(&c.features, &DesktopFeatures::showWindowRequested);
    tray->disconnectAction()->trigger();
    tray->settingsAction()->trigger();
    tray->quitAction()->trigger();
    tray->showAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (QStringList{"disconnect", "settings", "exit"}));
    EXPECT_EQ(shows.count(), 2);  // the settings page and the window itself

    // "exit" from the client ends the application.
    QSignalSpy exits(&c.features, &DesktopFeatures::exitRequested);
    c.call("exit");
    EXPECT_EQ(exits.count(), 1);
    client.setMethodCallHandler({});
}

TEST(DesktopFeatures, AnActionBeforeTheClientListensIsDropped) {
    ChannelUnderTest c;
    c.features.sendAction(QStringLiteral("connect"));
    test::drainEvents();
    SUCCEED();
}

TEST(DesktopFeatures, TheWindowServesTheAppChannelWhenAsked) {
    Folders f;
    HostEnvironment environment;
    environment.desktopFeatures = true;
    environment.configHome = f.config;
    environment.program = f.program;
    MainWindow window(environment);
    ASSERT_NE(window.desktopFeatures(), nullptr);
    MethodChannel app(window.viewController()->messenger(), QStringLiteral("kr.kivo.vpn/app"));
    const Value caps = runTask(app.invokeMethod("capabilities"));
    EXPECT_EQ(*caps.find("desktop"), Value(true));
    // Offscreen there is no tray: the window closes as before.
    EXPECT_FALSE(window.desktopFeatures()->tray()->iconShown());
}

TEST(DesktopTray, MenuScreenshot) {
    DesktopTray tray;
    tray.setState(false, true, true);
    QDir().mkpath(QStringLiteral(KIVO_BIN_DIR "/../screens"));
    tray.menu()->ensurePolished();
    tray.menu()->adjustSize();
    const QImage shot = tray.menu()->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QStringLiteral(KIVO_BIN_DIR "/../screens/tray-menu.png")));
}

}  // namespace
