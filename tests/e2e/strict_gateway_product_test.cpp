// The product against a gateway that refuses whatever its contract does not take: a person's
// whole session (a name typed with spaces around it, a connection, a sign-out) must not send one
// request the gateway refuses, and the name reaches it trimmed.
#include <gtest/gtest.h>

#include "gateway/gateway_fixture.h"
#include "product_window_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;

namespace {

class StrictGatewayProduct : public ::testing::Test, protected test::ProductWindow {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        Options options;
        options.keychainService = QStringLiteral("kivo-test-strict-gateway");
        startProduct(gateway, options);
    }
    void TearDown() override { stopProduct(); }

    gateway::test::GatewayProcess gateway{
        {QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("100"),
         QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("100")}};
};

TEST_F(StrictGatewayProduct, ASessionSendsNothingTheGatewayRefusesAndTheNameGoesTrimmed) {
    passFirstRun();
    ASSERT_TRUE(
        ui().type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("  demo@kivo.test \t")));
    ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), QStringLiteral("kivo-demo-pass")));
    ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));

    ASSERT_TRUE(test::waitUntil([&] { return ui().choose(QStringLiteral("WireGuard")); }));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    ASSERT_TRUE(ui().click(QStringLiteral("연결")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30)));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결 해제")));
    ASSERT_TRUE(ui().click(QStringLiteral("연결 해제")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("연결되지 않음"), std::chrono::seconds(30)));

    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그아웃")));
    ASSERT_TRUE(ui().click(QStringLiteral("로그아웃")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
    // The sign-out's revocation reached the service before the log is read.
    ASSERT_TRUE(test::waitUntil(
        [&] { return !gateway.adminGet("/admin/requests?path=logout").json["requests"].empty(); }));

    const auto logins = gateway.adminGet("/admin/requests?path=login").json.at("requests");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].at("body").at("username"), "demo@kivo.test");
    const auto requests = gateway.adminGet("/admin/requests").json.at("requests");
    EXPECT_GT(requests.size(), 5u);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.at("refusal").is_null()) << request.dump();
        EXPECT_LT(request.at("status").get<int>(), 400) << request.dump();
    }
}

}  // namespace
