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
#include <QTemporaryDir>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "gateway/gateway_fixture.h"
#include "host/desktop_tray.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "product_window_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::UiDriver;
using kivo::test::waitUntil;

namespace {

class DesktopProduct : public ::testing::Test, protected test::ProductWindow {
protected:
    void SetUp() override { KIVO_REQUIRE_KEYRING(); }
    void TearDown() override { stopProduct(); }
    void startWindow(bool startupLaunch) {
        Options options;
        options.keychainService = QStringLiteral("kivo-test-desktop");
        options.environment = [this, startupLaunch](host::HostEnvironment& environment) {
            environment.desktopFeatures = true;
            environment.configHome = config.path();
            environment.program = QStringLiteral(KIVO_BIN_DIR "/kivo_vpn");
            environment.startupLaunch = startupLaunch;
        };
        startProduct(gateway, options);
    }
    host::DesktopTray* tray() const { return window->desktopFeatures()->tray(); }
    QString error() const {
        const auto text = home() ? home()->controller()->errorText() : std::nullopt;
        return text.value_or(QString());
    }
    void passFirstRunAndSignIn() {
        passFirstRun();
        ASSERT_TRUE(
            ui().type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test")));
        ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), QStringLiteral("kivo-demo-pass")));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    }
    QString entryPath() const {
        return config.filePath(QStringLiteral("autostart/kr.kivo.vpn.desktop"));
    }

    QTemporaryDir config;
    gateway::test::GatewayProcess gateway{
        {QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("100"),
         QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("100")}};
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
    ASSERT_NE(home(), nullptr);
    // Once the screen is ready, an automatic start would already be connecting.
    QSignalSpy ready(home(), &ConnectionScreen::ready);
    ASSERT_TRUE(ready.wait(20000));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    EXPECT_TRUE(ui().showsText(QStringLiteral("연결되지 않음")));
    EXPECT_EQ(home()->controller()->tunnelState(), VpnState::disconnected);
}

}  // namespace
