// The connection screen's routing pieces through its widgets, against a kivo-gateway process and
// a scripted host: the "VPN 패스" menu row, the "VPN 제외 설정" entry, saving from the editor, and
// the question whether a running tunnel takes the new policy now or at the next connect.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "client/connection_screen.h"
#include "client/vpn_pass_screen.h"
#include "connection_harness_fixture.h"
#include "embedding/navigator.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;
using kivo::test::UiDriver;
using kivo::test::waitUntil;

namespace {

struct ScreenUnderTest {
    explicit ScreenUnderTest(ConnectionHarness& h) {
        stack.resize(420, 760);
        ConnectionScreen::Dependencies deps;
        deps.services = ConnectionController::Services{
            h.api.get(), h.vpn.get(), h.devices.get(), h.leases.get(), h.routing.get(), {}, {}};
        deps.navigator = &navigator;
        screen = new ConnectionScreen(deps);
        navigator.setRoot(screen);
        stack.show();
        ready = waitUntil([&] { return !screen->loading(); });
    }
    VpnPassScreen* editor() const { return qobject_cast<VpnPassScreen*>(navigator.top()); }

    QStackedWidget stack;
    Navigator navigator{&stack};
    ConnectionScreen* screen = nullptr;
    bool ready = false;
};

class VpnPassFlow : public ::testing::Test {
protected:
    void SetUp() override {
        runTask(h.api->login("demo@kivo.test", "kivo-demo-pass"));
        s = std::make_unique<ScreenUnderTest>(h);
        ASSERT_TRUE(s->ready);
    }
    void TearDown() override { s.reset(); }

    UiDriver ui() const { return UiDriver(&s->stack); }

    void connectWireGuard() {
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
        ASSERT_TRUE(ui().choose(QStringLiteral("WireGuard")));
        ASSERT_TRUE(ui().click(QStringLiteral("연결")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨")));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결 해제")));
    }
    // Opens the editor from the entry below the card, lists `route` and saves.
    void saveRoute(const QString& route) {
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("VPN 제외 설정")));
        ASSERT_TRUE(ui().click(QStringLiteral("VPN 제외 설정")));
        ASSERT_TRUE(waitUntil([&] { return s->editor() != nullptr; }));
        ASSERT_TRUE(ui().click(QStringLiteral("IP 대역 추가")));
        ASSERT_TRUE(waitUntil([&] { return ui().field(QStringLiteral("IP/CIDR")) != nullptr; }));
        ASSERT_TRUE(ui().type(QStringLiteral("IP/CIDR"), route));
        const int listed = s->editor()->routes().size();
        ASSERT_TRUE(ui().click(QStringLiteral("추가")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("IP 패스 · %1개").arg(listed + 1)));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("패스 설정 저장")));
        ASSERT_TRUE(ui().click(QStringLiteral("패스 설정 저장")));
        ASSERT_TRUE(waitUntil([&] { return s->editor() == nullptr; })) << "the editor stayed open";
    }
    VpnRoutingPolicy stored() {
        const auto& config = s->screen->controller()->configuration();
        return runTask(
            h.routing->load(config ? config->accountId().value_or(QString()) : QString()));
    }

    ConnectionHarness h{{QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("0"),
                         QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("0")}};
    std::unique_ptr<ScreenUnderTest> s;
};

TEST_F(VpnPassFlow, MenuRowComesFirstWithItsSubtitleAndOpensTheEditor) {
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    ASSERT_TRUE(s->screen->menuOpen());
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("VPN 패스")));
    QAbstractButton* first = nullptr;
    for (auto* button : s->screen->menuPanel()->findChildren<QAbstractButton*>()) {
        if (button->isVisible()) {
            first = button;
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text(), "VPN 패스");
    EXPECT_TRUE(ui().showsText(QStringLiteral("예외 없음")));
    EXPECT_EQ(first->accessibleDescription(), "예외 없음");
    QDir().mkpath(QStringLiteral(KIVO_SOURCE_DIR "/build/screens"));
    EXPECT_TRUE(s->stack.grab().save(
        QStringLiteral(KIVO_SOURCE_DIR "/build/screens/vpn_pass_menu_row.png")));
    ASSERT_TRUE(ui().click(QStringLiteral("VPN 패스")));
    ASSERT_TRUE(waitUntil([&] { return s->editor() != nullptr; }));
    // IKEv2 is selected at start: no split routing for it.
    EXPECT_TRUE(ui().showsText(QStringLiteral("IKEv2 · 다음 연결부터 적용")));
    EXPECT_TRUE(
        ui().showsText(QStringLiteral("이 기기와 프로토콜에서는 IP 패스를 지원하지 않습니다.")));
    EXPECT_FALSE(s->editor()->chinaSwitch()->isEnabled());
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));
    ASSERT_TRUE(waitUntil([&] { return s->editor() == nullptr; }));
    EXPECT_EQ(s->navigator.depth(), 1);
}

TEST_F(VpnPassFlow, SavingWhileDisconnectedStoresThePolicyWithoutAQuestion) {
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
    ASSERT_TRUE(ui().choose(QStringLiteral("WireGuard")));
    saveRoute(QStringLiteral("10.1.2.3/8"));
    test::drainEvents();
    EXPECT_TRUE(s->stack.grab().save(
        QStringLiteral(KIVO_SOURCE_DIR "/build/screens/vpn_pass_connection_entry.png")));
    EXPECT_EQ(s->screen->findChild<QMessageBox*>(), nullptr);
    const VpnRoutingPolicy expected({.routes = {"10.0.0.0/8"}});
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(s->screen->controller()->routingPolicy(), expected);
    ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
    EXPECT_TRUE(ui().showsText(QStringLiteral("앱 0개 · IP 1개")));
}

TEST_F(VpnPassFlow, ReconnectQuestionAnsweredBothWays) {
    struct Case {
        const char* answer;
        bool reconnects;
    };
    for (const Case c : {Case{"다음 연결에 적용", false}, Case{"지금 재연결", true}}) {
        SCOPED_TRACE(c.answer);
        if (s->screen->controller()->tunnelState() != VpnState::connected)
            connectWireGuard();
        h.host.calls.clear();
        ASSERT_TRUE(s->screen->controller()->wgSession());
        const QString oldLease = s->screen->controller()->wgSession()->leaseId;
        saveRoute(c.reconnects ? QStringLiteral("192.168.0.0/16") : QStringLiteral("10.0.0.0/8"));
        ASSERT_TRUE(ui().waitForButton(QStringLiteral("지금 재연결")));
        EXPECT_TRUE(ui().showsText(QStringLiteral("저장한 패스 설정을 적용할까요?")));
        ASSERT_TRUE(ui().click(QString::fromUtf8(c.answer)));
        ConnectionController* controller = s->screen->controller();
        if (c.reconnects) {
            ASSERT_TRUE(
                waitUntil([&] { return h.host.count("connect") == 1 && !controller->busy(); },
                          std::chrono::seconds(30)));
        } else {
            ASSERT_TRUE(waitUntil([&] { return s->screen->findChild<QMessageBox*>() == nullptr; }));
            test::drainEvents();
        }
        ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨")));
        EXPECT_FALSE(s->screen->controller()->errorText())
            << s->screen->controller()->errorText()->toStdString();
        if (!c.reconnects) {
            EXPECT_EQ(h.host.count("disconnect"), 0);
            EXPECT_EQ(h.host.count("connect"), 0);
            ASSERT_TRUE(s->screen->controller()->wgSession());
            EXPECT_EQ(s->screen->controller()->wgSession()->leaseId, oldLease);
            continue;
        }
        ASSERT_EQ(h.host.count("disconnect"), 1);
        ASSERT_EQ(h.host.count("connect"), 1);
        ASSERT_TRUE(s->screen->controller()->wgSession());
        EXPECT_NE(s->screen->controller()->wgSession()->leaseId, oldLease);
        const Value* policy = h.host.last("connect")->arguments.find("routing_policy");
        ASSERT_NE(policy, nullptr);
        const Value::List expected = {Value("10.0.0.0/8"), Value("192.168.0.0/16")};
        EXPECT_EQ(policy->find("excluded_routes")->toList(), expected);
    }
}

}  // namespace
