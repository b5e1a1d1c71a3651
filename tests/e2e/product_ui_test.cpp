// The whole product driven through its widgets as a person would: the real host window with its
// VPN controllers on the platform stand-ins (a temporary state folder, real kivo-tunnel
// processes), the client library, and a kivo-gateway process.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "client/vpn_routing.h"
#include "embedding/asset_bundle.h"
#include "gateway/gateway_fixture.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "product_window_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::UiDriver;

namespace {

class ProductUi : public ::testing::Test, protected test::ProductWindow {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        Options options;
        // One IKEv2 password item per test process: tests running side by side share a keyring.
        options.keychainService =
            QStringLiteral("kivo-test-ui-%1").arg(QCoreApplication::applicationPid());
        options.tunnelArguments << QStringLiteral("--start-record") << startRecordPath();
        startProduct(gateway, options);
    }
    void TearDown() override { stopProduct(); }
    // A picture of a window for a person to look at, under build/screens.
    static void saveScreen(QWidget* window, const char* name) {
        const QString dir = QStringLiteral(KIVO_SOURCE_DIR "/build/screens");
        QDir().mkpath(dir);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(dir + QLatin1Char('/') + QLatin1String(name) + ".png"));
    }
    // What the running tunnel was started with, as kivo-tunnel records it.
    QString startRecordPath() const { return state.filePath(QStringLiteral("tunnel-start.json")); }
    void signIn(const QString& password = QStringLiteral("kivo-demo-pass")) {
        ASSERT_TRUE(
            ui().type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test")));
        ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), password));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
    }

    gateway::test::GatewayProcess gateway{
        {QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("100"),
         QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("100")}};
};

TEST_F(ProductUi, SignInConnectEveryProtocolAndSignOut) {
    passFirstRun();
    signIn();
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    const QStringList protocols = {"IKEv2", "WireGuard", "Shadowsocks", "VLESS + REALITY",
                                   "Hysteria 2"};
    for (const QString& protocol : protocols) {
        SCOPED_TRACE(protocol.toStdString());
        ASSERT_TRUE(test::waitUntil([&] { return ui().choose(protocol); }));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
        ASSERT_TRUE(ui().click(QStringLiteral("연결")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30)))
            << (home()->controller()->errorText() ? home()->controller()->errorText()->toStdString()
                                                  : "");
        EXPECT_FALSE(ui().picker()->isEnabled());  // the picker is locked while connected
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결 해제")));
        ASSERT_TRUE(ui().click(QStringLiteral("연결 해제")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("연결되지 않음"), std::chrono::seconds(30)));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    }
    // Every lease the client took was released at the service.
    const auto leases = gateway.adminGet("/admin/leases?email=demo@kivo.test").json.at("leases");
    EXPECT_EQ(leases.size(), 4u);
    for (const auto& lease : leases)
        EXPECT_EQ(lease.at("state"), "closed") << lease.dump();

    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().click(QStringLiteral("이용권")));
    EXPECT_TRUE(ui().waitForText(QStringLiteral("이용권 사용 가능")));
    EXPECT_TRUE(ui().waitForText(QStringLiteral("동시에 3대 연결 가능")));
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));
    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그아웃")));
    ASSERT_TRUE(ui().click(QStringLiteral("로그아웃")));
    EXPECT_TRUE(ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
}

TEST_F(ProductUi, FailedSignInShowsTheErrorBoxWithItsDiagnosticLine) {
    passFirstRun();
    signIn(QStringLiteral("not-the-password"));
    ASSERT_TRUE(
        ui().waitForText(QStringLiteral("로그인이 필요합니다. 계정 정보를 확인해 주세요.")));
    // The details are collapsed until asked for.
    ASSERT_TRUE(ui().click(QStringLiteral("오류 상세")));
    EXPECT_TRUE(ui().waitForText(QStringLiteral("로그인 확인 · invalid_credentials / HTTP 401")));
    EXPECT_TRUE(ui().field(QStringLiteral("비밀번호"))->text().isEmpty());
}

// The service issues a VPN password its IKEv2 servers do not know (yet): the system's IKEv2
// client is refused after the handshake, and the person reads why.
TEST_F(ProductUi, RefusedIkev2SignInShowsTheAuthenticationSentence) {
    passFirstRun();
    signIn();
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    const auto changed = gateway.adminPost(
        "/admin/accounts/vpn-password",
        {{"email", "demo@kivo.test"}, {"vpn_password", "issued-but-unknown-to-the-server"}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    ASSERT_TRUE(test::waitUntil([&] { return ui().choose(QStringLiteral("IKEv2")); }));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    ASSERT_TRUE(ui().click(QStringLiteral("연결")));
    ASSERT_TRUE(ui().waitForText(
        QStringLiteral("IKEv2 인증에 실패했습니다. 다시 로그인한 뒤 연결해 주세요."),
        std::chrono::seconds(30)));
    EXPECT_TRUE(ui().waitForText(QStringLiteral("연결되지 않음")));
    EXPECT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    saveScreen(window.get(), "ikev2_authentication_refused");
}

// A sign-in the gateway processed but whose answer was lost goes out once, and the person reads
// the network sentence with the failed step in the details.
TEST_F(ProductUi, SignInWhoseAnswerIsLostIsSentOnceAndShowsTheNetworkSentence) {
    passFirstRun();
    const gateway::test::Json lost = {{"path", "login"}, {"kind", "lost_answer"}, {"times", 10}};
    ASSERT_EQ(gateway.adminPost("/admin/faults", lost).status, 200);
    signIn();
    ASSERT_TRUE(ui().waitForText(
        QStringLiteral("서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요.")));
    ASSERT_TRUE(ui().click(QStringLiteral("오류 상세")));
    EXPECT_TRUE(ui().waitForText(QStringLiteral("로그인 확인 · network_unavailable")));
    QDir().mkpath(QStringLiteral(KIVO_BIN_DIR "/../../screens"));
    EXPECT_TRUE(
        ui().screenshot(QStringLiteral(KIVO_BIN_DIR "/../../screens/sign_in_answer_lost.png")));
    const auto log = gateway.adminGet("/admin/requests?path=login");
    EXPECT_EQ(log.json.at("requests").size(), 1u) << log.body;
    EXPECT_TRUE(ui().button(QStringLiteral("로그인")));
}

TEST_F(ProductUi, SavedPassSettingsReachTheTunnelAfterReconnectingNow) {
    passFirstRun();
    signIn();
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    ASSERT_TRUE(test::waitUntil([&] { return ui().choose(QStringLiteral("WireGuard")); }));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    ASSERT_TRUE(ui().click(QStringLiteral("연결")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30)));
    const QString firstLease = home()->controller()->wgSession()->leaseId;

    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("VPN 제외 설정")));
    ASSERT_TRUE(ui().click(QStringLiteral("VPN 제외 설정")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("IP 대역 추가")));
    ASSERT_TRUE(ui().click(QStringLiteral("IP 대역 추가")));
    ASSERT_TRUE(test::waitUntil([&] { return ui().field(QStringLiteral("IP/CIDR")) != nullptr; }));
    // "/0" is refused inside the dialog, which stays open with its error.
    ASSERT_TRUE(ui().type(QStringLiteral("IP/CIDR"), QStringLiteral("10.0.0.0/0")));
    ASSERT_TRUE(ui().click(QStringLiteral("추가")));
    ASSERT_TRUE(ui().waitForText(
        QStringLiteral("IPv4/IPv6 주소와 /대역을 입력하세요. /0은 사용할 수 없습니다.")));
    saveScreen(ui().field(QStringLiteral("IP/CIDR"))->window(), "vpn_pass_add_route_error");
    // Not 10.0.0.0/8: it holds the stand-in service's tunnel address (10.77.x.x) and resolver
    // (10.77.0.1), and the host rightly refuses a bypass that would take those out of the tunnel.
    ASSERT_TRUE(ui().type(QStringLiteral("IP/CIDR"), QStringLiteral("172.16.0.0/12")));
    ASSERT_TRUE(ui().click(QStringLiteral("추가")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("IP 패스 · 1개")));
    ASSERT_TRUE(ui().click(QStringLiteral("중국 IP 패스")));
    ASSERT_TRUE(ui().button(QStringLiteral("중국 IP 패스"))->isChecked());
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("패스 설정 저장")));
    saveScreen(window.get(), "vpn_pass_editor_china_on");
    ASSERT_TRUE(ui().click(QStringLiteral("패스 설정 저장")));
    ASSERT_TRUE(ui().waitForButton(QStringLiteral("지금 재연결")));
    saveScreen(ui().button(QStringLiteral("지금 재연결"))->window(), "vpn_pass_reconnect_question");
    ASSERT_TRUE(ui().click(QStringLiteral("지금 재연결")));

    // A new tunnel for a new lease, up again with the saved policy.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto& session = home()->controller()->wgSession();
            return session && session->leaseId != firstLease && !home()->controller()->busy() &&
                   ui().showsText(QStringLiteral("연결됨"));
        },
        std::chrono::seconds(60)))
        << (home()->controller()->errorText() ? home()->controller()->errorText()->toStdString()
                                              : "");
    QFile file(startRecordPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto record = nlohmann::ordered_json::parse(file.readAll().toStdString());
    EXPECT_EQ(record.at("protocol"), "wireguard");
    EXPECT_EQ(record.at("lease_id"), home()->controller()->wgSession()->leaseId.toStdString());

    // The host form: the China list in file order, then the own route; no switch of its own.
    const QByteArray list = *AssetBundle::load(QString::fromLatin1(kChinaListAsset));
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    for (const QByteArray& line : list.split('\n'))
        if (!line.isEmpty())
            routes.push_back(line.toStdString());
    ASSERT_EQ(routes.size(), size_t(3912));
    routes.push_back("172.16.0.0/12");
    const nlohmann::ordered_json expected = {
        {"schema_version", 1},
        {"excluded_applications", nlohmann::ordered_json::array()},
        {"excluded_routes", routes}};
    EXPECT_EQ(record.at("routing_policy"), expected);
}

}  // namespace
