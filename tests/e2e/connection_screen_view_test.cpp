// The connection screen's view rules against a kivo-gateway process and a scripted host.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QStackedWidget>

#include "client/access_screen.h"
#include "client/connection_screen.h"
#include "connection_harness_fixture.h"
#include "embedding/navigator.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;
using kivo::test::UiDriver;

namespace {

// A connection screen over the harness's services, inside a page stack like the product's.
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
        ready = test::waitUntil([&] { return !screen->loading(); });
    }
    QStringList pickerEntries() const {
        QStringList out;
        QComboBox* picker = UiDriver(const_cast<QStackedWidget*>(&stack)).picker();
        for (int i = 0; picker && i < picker->count(); ++i)
            out << picker->itemText(i);
        return out;
    }
    QStackedWidget stack;
    Navigator navigator{&stack};
    ConnectionScreen* screen = nullptr;
    bool ready = false;
};

TEST(ConnectionScreenView, HostWithoutProtocolsOffersNothing) {
    ConnectionHarness h;
    h.host.protocols.clear();
    runTask(h.api->login("demo@kivo.test", "kivo-demo-pass"));
    ScreenUnderTest s(h);
    ASSERT_TRUE(s.ready);
    const UiDriver ui(&s.stack);
    ASSERT_TRUE(ui.waitForText(QStringLiteral("이 기기에서 사용할 수 있는 VPN 엔진이 없습니다.")));
    for (const QString& entry : s.pickerEntries())
        EXPECT_TRUE(entry.endsWith(" · 기기에서 미지원")) << entry.toStdString();
    ASSERT_NE(ui.button(QStringLiteral("연결")), nullptr);
    EXPECT_FALSE(ui.button(QStringLiteral("연결"))->isEnabled());
    EXPECT_EQ(ui.button(QStringLiteral("이용권 확인하기")), nullptr);
}

TEST(ConnectionScreenView, ProtocolsTheServiceWithdrewAreMarked) {
    ConnectionHarness h;
    h.gateway.adminPost("/admin/protocols", {{"id", "shadowsocks"}, {"enabled", false}});
    h.host.protocols.removeAll("hysteria2");
    runTask(h.api->login("demo@kivo.test", "kivo-demo-pass"));
    ScreenUnderTest s(h);
    ASSERT_TRUE(s.ready);
    const QStringList entries = s.pickerEntries();
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries[0], "IKEv2");
    EXPECT_EQ(entries[2], "Shadowsocks · 서버에서 미제공");
    EXPECT_EQ(entries[4], "Hysteria 2 · 기기에서 미지원");
    EXPECT_TRUE(UiDriver(&s.stack).waitForEnabledButton(QStringLiteral("연결")));
}

TEST(ConnectionScreenView, PasswordToggleShowsAndHidesTheTypedText) {
    ConnectionHarness h;
    ScreenUnderTest s(h);
    ASSERT_TRUE(s.ready);
    const UiDriver ui(&s.stack);
    ASSERT_TRUE(ui.type(QStringLiteral("비밀번호"), QStringLiteral("secret")));
    QLineEdit* password = ui.field(QStringLiteral("비밀번호"));
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    const QIcon hiddenIcon = ui.button(QStringLiteral("비밀번호 보기"))->icon();
    ASSERT_TRUE(ui.click(QStringLiteral("비밀번호 보기")));
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    ASSERT_NE(ui.button(QStringLiteral("비밀번호 숨기기")), nullptr);
    EXPECT_EQ(ui.button(QStringLiteral("비밀번호 숨기기"))->toolTip(), "비밀번호 숨기기");
    // The icon follows: a struck-through eye while the text is shown.
    EXPECT_NE(ui.button(QStringLiteral("비밀번호 숨기기"))->icon().pixmap(24).toImage(),
              hiddenIcon.pixmap(24).toImage());
    ASSERT_TRUE(ui.click(QStringLiteral("비밀번호 숨기기")));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->text(), "secret");
}

TEST(ConnectionScreenView, AccessPageAfterASignOutAsksToReopen) {
    ConnectionHarness h;
    runTask(h.api->login("demo@kivo.test", "kivo-demo-pass"));
    ScreenUnderTest s(h);
    ASSERT_TRUE(s.ready);
    const UiDriver ui(&s.stack);
    ASSERT_TRUE(ui.waitForEnabledButton(QStringLiteral("연결")));
    QCoro::Task<void> accessOpen = s.screen->_openAccess();
    ASSERT_TRUE(ui.waitForText(QStringLiteral("이용권 사용 가능")));
    runTask(h.api->logout());
    runTask(s.screen->controller()->_poll());  // the page redraws on the next tick
    EXPECT_TRUE(ui.waitForText(QStringLiteral("로그인 상태가 바뀌었습니다. 다시 열어 주세요.")));
    // Going back closes the page, and the screen's wait for it ends.
    ASSERT_TRUE(ui.click(QStringLiteral("뒤로")));
    runTask(std::move(accessOpen));
    EXPECT_TRUE(ui.waitForText(QStringLiteral("키본 계정으로 로그인")));
}

TEST(ConnectionScreenView, ExpiryLabelIsLocalTimeWithTwoDigitFields) {
    const QDateTime end(QDate(2026, 3, 3), QTime(9, 5), Qt::LocalTime);
    EXPECT_EQ(_expiryLabel(end), "2026.03.03 09:05");
    EXPECT_EQ(_expiryLabel(end.toUTC()), "2026.03.03 09:05");
}

}  // namespace
