#include "product_window_fixture.h"

#include <gtest/gtest.h>

#include "client/client_app.h"
#include "embedding/engine.h"
#include "support/run_task.h"

namespace kivo::test {

void ProductWindow::startProduct(gateway::test::GatewayProcess& gateway, const Options& options) {
    if (!vpnService) {
        platform::SystemVpnService::Options service;
        service.stateFolder = state.path();
        service.tunnelProgram = QStringLiteral(KIVO_BIN_DIR "/kivo-tunnel");
        service.tunnelArguments = options.tunnelArguments;
        service.ikev2Handshake = std::chrono::milliseconds(100);
        service.ikev2Teardown = std::chrono::milliseconds(50);
        service.keychainService = options.keychainService;
        vpnService = std::make_unique<platform::SystemVpnService>(service);
        const std::string password = "e2e-ikev2-" + std::to_string(gateway.port());
        const auto set =
            gateway.adminPost("/admin/accounts/vpn-password",
                              {{"email", gateway::test::kDemoEmail}, {"vpn_password", password}});
        EXPECT_EQ(set.status, 200) << set.body;
        EXPECT_TRUE(vpnService->acceptIkev2Account(QStringLiteral("ikev2.example.net"),
                                                   QString::fromLatin1(gateway::test::kDemoEmail),
                                                   QString::fromStdString(password)));
    }
    host::HostEnvironment environment;
    environment.vpnService = vpnService.get();
    environment.extensionManager = extensions.sharedManager();
    environment.ikev2KeychainService = options.keychainService + QStringLiteral(".ikev2");
    if (options.environment)
        options.environment(environment);
    window = std::make_unique<host::MainWindow>(environment);
    window->resize(options.size);
    window->show();
    if (options.beforeClient)
        options.beforeClient(*window);
    GatewayApiOptions api;
    api.extraCaFile = QString::fromStdString(gateway.caFile());
    // Each run keeps its data under an origin of its own: the gateway's port differs.
    baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(gateway.port()));
    startClient(*window->viewController()->engine(), baseUrl, api);
}

void ProductWindow::stopProduct() {
    if (window && ui().button(QStringLiteral("연결 해제"))) {
        ui().click(QStringLiteral("연결 해제"));
        waitUntil([&] { return ui().showsText(QStringLiteral("연결되지 않음")); },
                  std::chrono::seconds(5));
    }
    window.reset();
}

ConnectionScreen* ProductWindow::home() const {
    auto* app = qobject_cast<ClientApp*>(window->viewController()->engine()->navigator()->root());
    return app ? app->home() : nullptr;
}

void ProductWindow::passFirstRun() {
    ASSERT_TRUE(waitUntil([&] {
        return ui().button(QStringLiteral("다음")) ||
               ui().showsText(QStringLiteral("키본 계정으로 로그인"));
    }));
    if (!ui().button(QStringLiteral("다음")))
        return;
    ASSERT_TRUE(ui().click(QStringLiteral("다음")));
    ASSERT_TRUE(ui().waitForButton(QStringLiteral("이전")));
    ASSERT_TRUE(ui().click(QStringLiteral("다음")));
    ASSERT_TRUE(ui().waitForButton(QStringLiteral("로그인")));
    ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
}

}  // namespace kivo::test
