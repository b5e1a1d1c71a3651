// The product with the host's desktop features, driven as a person would against kivo-gateway:
// start at login switched on and off from the settings page (the autostart entry appears and
// goes in a temporary configuration folder), connect and disconnect from the tray menu, and a
// later start at login that connects by itself.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "gateway/gateway_fixture.h"
#include "host/desktop_tray.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::UiDriver;
using kivo::test::waitUntil;

namespace {

class DesktopProduct : public ::testing::Test {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        platform::SystemVpnService::Options options;
        options.stateFolder = state.path();
        options.tunnelProgram = QStringLiteral(KIVO_BIN_DIR "/kivo-tunnel");
        options.tunnelArguments = {QStringLiteral("--handshake-ms"), QStringLiteral("100")};
        options.ikev2Handshake = std::chrono::milliseconds(100);
        options.ikev2Teardown = std::chrono::milliseconds(50);
        options.keychainService = QStringLiteral("kivo-test-desktop");
        vpnService = std::make_unique<platform::SystemVpnService>(options);
    }
    void TearDown() override {
        if (window) {
            ui().click(QStringLiteral("연결 해제"));
            waitUntil([&] { return ui().showsText(QStringLiteral("연결되지 않음")); },
                      std::chrono::seconds(5));
        }
        window.reset();
    }
    void startWindow(bool startupLaunch) {
        host::HostEnvironment environment;
        environment.vpnService = vpnService.get();
        environment.extensionManager = extensions.sharedManager();
        environment.ikev2KeychainService = QStringLiteral("kivo-test-desktop.ikev2");
        environment.desktopFeatures = true;
        environment.configHome = config.path();
        environment.program = QStringLiteral(KIVO_BIN_DIR "/kivo_vpn");
        environment.startupLaunch = startupLaunch;
        window = std::make_unique<host::MainWindow>(environment);
        window->resize(420, 760);
        window->show();
        GatewayApiOptions api;
        api.extraCaCertificates =
            QSslCertificate::fromPath(QString::fromStdString(gateway.caFile()));
        startClient(*window->viewController()->engine(),
                    QUrl(QStringLiteral("https://127.0.0.1:%1").arg(gateway.port())), api);
    }
    UiDriver ui() const { return UiDriver(window.get()); }
    host::DesktopTray* tray() const { return window->desktopFeatures()->tray(); }
    ConnectionScreen* screen() const {
        auto* app =
            qobject_cast<ClientApp*>(window->viewController()->engine()->navigator()->root());
        return app ? app->home() : nullptr;
    }
    QString error() const {
        const auto text = screen() ? screen()->controller()->errorText() : std::nullopt;
        return text.value_or(QString());
    }
    void passFirstRunAndSignIn() {
        ASSERT_TRUE(waitUntil([&] {
            return ui().button(QStringLiteral("다음")) ||
                   ui().showsText(QStringLiteral("키본 계정으로 로그인"));
        }));
        if (ui().button(QStringLiteral("다음"))) {
            ASSERT_TRUE(ui().click(QStringLiteral("다음")));
            ASSERT_TRUE(ui().waitForButton(QStringLiteral("이전")));
            ASSERT_TRUE(ui().click(QStringLiteral("다음")));
            ASSERT_TRUE(ui().waitForButton(QStringLiteral("로그인")));
            ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
            ASSERT_TRUE(ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
        }
        ASSERT_TRUE(
            ui().type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test")));
        ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), QStringLiteral("kivo-demo-pass")));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    }
    QString entryPath() const {
        return config.filePath(QStringLiteral("autostart/kr.kivo.vpn.desktop"));
    }

    QTemporaryDir state;
    QTemporaryDir config;
    gateway::test::GatewayProcess gateway{
        {QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("100"),
         QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("100")}};
    platform::SystemExtensionService extensions;
    std::unique_ptr<platform::SystemVpnService> vpnService;
    std::unique_ptr<host::MainWindow> window;
};

TEST_F(DesktopProduct, StartAtLoginTrayConnectAndAnAutomaticStartThatConnects) {
    startWindow(false);
    passFirstRunAndSignIn();

    // Start at login from the settings page: the autostart entry comes and goes.
    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("앱 설정 / 업데이트")));
    ASSERT_TRUE(ui().click(QStringLiteral("앱 설정 / 업데이트")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("Windows 로그인 시 자동 실행")));
    ASSERT_TRUE(ui().click(QStringLiteral("Windows 로그인 시 자동 실행")));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(entryPath()); }));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("자동 실행 후 VPN 연결")));
    EXPECT_TRUE(ui().button(QStringLiteral("Windows 로그인 시 자동 실행"))->isChecked());
    ASSERT_TRUE(ui().click(QStringLiteral("Windows 로그인 시 자동 실행")));
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(entryPath()); }));
    ASSERT_TRUE(waitUntil(
        [&] { return !ui().button(QStringLiteral("Windows 로그인 시 자동 실행"))->isChecked(); }));
    // On again, with auto-connect, for the automatic start below.
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("Windows 로그인 시 자동 실행")));
    ASSERT_TRUE(ui().click(QStringLiteral("Windows 로그인 시 자동 실행")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("자동 실행 후 VPN 연결")));
    ASSERT_TRUE(ui().click(QStringLiteral("자동 실행 후 VPN 연결")));
    ASSERT_TRUE(waitUntil([&] { return window->desktopFeatures()->preferences().autoConnect(); }));
    ASSERT_TRUE(QFile::exists(entryPath()));
    QDir().mkpath(QStringLiteral(KIVO_BIN_DIR "/../screens"));
    ui().screenshot(QStringLiteral(KIVO_BIN_DIR "/../screens/app-settings-product.png"));
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));

    // Connect from the tray.
    ASSERT_TRUE(waitUntil([&] { return ui().choose(QStringLiteral("WireGuard")); }));
    ASSERT_TRUE(waitUntil([&] { return tray()->connectAction()->isEnabled(); }));
    tray()->connectAction()->trigger();
    ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30)))
        << error().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] { return tray()->stateAction()->text() == QStringLiteral("KIVO VPN · 연결됨"); }));
    ASSERT_TRUE(waitUntil([&] { return tray()->disconnectAction()->isEnabled(); }));
    EXPECT_FALSE(tray()->connectAction()->isEnabled());
    tray()->menu()->adjustSize();
    tray()->menu()->grab().save(QStringLiteral(KIVO_BIN_DIR "/../screens/tray-menu-connected.png"));
    ui().screenshot(QStringLiteral(KIVO_BIN_DIR "/../screens/tray-connected-window.png"));

    // And disconnect from there.
    tray()->disconnectAction()->trigger();
    ASSERT_TRUE(ui().waitForText(QStringLiteral("연결되지 않음"), std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return tray()->connectAction()->isEnabled(); }));
    EXPECT_EQ(tray()->stateAction()->text(), QStringLiteral("KIVO VPN · 연결되지 않음"));

    // A later start through the autostart entry finds the saved sign-in and connects by itself.
    window.reset();
    startWindow(true);
    ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨"), std::chrono::seconds(40)))
        << error().toStdString();
}

TEST_F(DesktopProduct, AManualStartDoesNotConnectByItself) {
    startWindow(false);
    passFirstRunAndSignIn();
    ASSERT_NO_THROW(window->desktopFeatures()->preferences().setAutoConnect(true));
    window->desktopFeatures()->startupEntry().setEnabled(true);
    window.reset();
    startWindow(false);
    ASSERT_NE(screen(), nullptr);
    // Once the screen is ready, an automatic start would already be connecting.
    QSignalSpy ready(screen(), &ConnectionScreen::ready);
    ASSERT_TRUE(ready.wait(20000));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    EXPECT_TRUE(ui().showsText(QStringLiteral("연결되지 않음")));
    EXPECT_EQ(screen()->controller()->tunnelState(), VpnState::disconnected);
}

}  // namespace
