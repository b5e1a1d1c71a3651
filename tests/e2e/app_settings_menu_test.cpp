// The menu row "앱 설정 / 업데이트" and the host's "settings" and "back" actions, on the
// connection screen against kivo-gateway and a scripted app channel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLayout>
#include <QPointer>
#include <QStackedWidget>

#include "client/app_channel_fixture.h"
#include "client/app_settings_screen.h"
#include "client/connection_screen.h"
#include "connection_harness_fixture.h"
#include "embedding/navigator.h"
#include "featured_screen_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::AppChannelScript;
using kivo::test::ConnectionHarness;
using kivo::test::map;
using kivo::test::runTask;
using kivo::test::UiDriver;
using kivo::test::waitUntil;

namespace {

struct MenuUnderTest : test::FeaturedScreen {
    using FeaturedScreen::FeaturedScreen;
    // The position of a menu row among the menu's rows, or -1 when it is not shown.
    int row(const QString& text) const {
        screen->openMenu();
        // The panel's column: the heading, then the rows.
        QLayout* rows = screen->menuPanel()->layout()->itemAt(1)->layout();
        for (auto* b : screen->menuPanel()->findChildren<QAbstractButton*>()) {
            if (b->text() == text && b->isVisibleTo(screen->menuPanel()))
                return rows->indexOf(b);
        }
        return -1;
    }
    void hostAction(const QString& action) {
        MethodChannel(messenger, AppFeatures::hostCallChannelName())
            .invokeMethod(QStringLiteral("action"), Value(action));
    }
};

TEST(AppSettingsMenu, HiddenWhenTheHostServesNoAppChannel) {
    ConnectionHarness h;
    runTask(h.api->login("demo@kivo.test", "kivo-demo-pass"));
    MenuUnderTest m(h, false);
    ASSERT_TRUE(m.ready);
    EXPECT_GE(m.row(QStringLiteral("비밀번호 변경")), 0);
    EXPECT_EQ(m.row(QStringLiteral("앱 설정 / 업데이트")), -1);
}

TEST(AppSettingsMenu, ShownBetweenPasswordAndSignOutAndOpensThePage) {
    ConnectionHarness h;
    runTask(h.api->login("demo@kivo.test", "kivo-demo-pass"));
    MenuUnderTest m(h, true);
    ASSERT_TRUE(m.ready);
    const int password = m.row(QStringLiteral("비밀번호 변경"));
    const int settings = m.row(QStringLiteral("앱 설정 / 업데이트"));
    const int signOut = m.row(QStringLiteral("로그아웃"));
    ASSERT_GE(settings, 0);
    EXPECT_LT(password, settings);
    EXPECT_LT(settings, signOut);

    const UiDriver ui(&m.stack);
    ASSERT_TRUE(ui.click(QStringLiteral("앱 설정 / 업데이트")));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<AppSettingsScreen*>(m.navigator.top()); }));
    EXPECT_FALSE(m.screen->menuOpen());
    ASSERT_NE(ui.button(QStringLiteral("Windows 로그인 시 자동 실행")), nullptr);
    // Signed in with access: connecting after an automatic start can be chosen once start at
    // login is on; here it is off.
    EXPECT_FALSE(ui.button(QStringLiteral("자동 실행 후 VPN 연결"))->isEnabled());

    // The host's "back" leaves the page, its "settings" opens it once however often it comes.
    m.hostAction(QStringLiteral("back"));
    ASSERT_TRUE(waitUntil([&] { return m.navigator.depth() == 1; }));
    m.hostAction(QStringLiteral("settings"));
    m.hostAction(QStringLiteral("settings"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<AppSettingsScreen*>(m.navigator.top()); }));
    test::drainEvents();
    EXPECT_EQ(m.navigator.depth(), 2);
    ASSERT_TRUE(ui.click(QStringLiteral("뒤로")));
    EXPECT_TRUE(waitUntil([&] { return m.navigator.depth() == 1; }));
}

TEST(AppSettingsMenu, ShownSignedOutToo) {
    ConnectionHarness h;
    MenuUnderTest m(h, true);
    ASSERT_TRUE(m.ready);
    EXPECT_GE(m.row(QStringLiteral("앱 설정 / 업데이트")), 0);
    EXPECT_EQ(m.row(QStringLiteral("로그아웃")), -1);
}

}  // namespace
