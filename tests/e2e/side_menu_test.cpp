// The side menu as a whole: for each state of the screen, the rows it shows in order, with their
// dividers and which entries are on. Against kivo-gateway, a scripted VPN host and, where the
// case asks for desktop features, a scripted app channel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>

#include "client/app_channel_fixture.h"
#include "client/compatibility_dialog.h"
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

enum class Account { signedOut, signedIn, connected, busy, policyUnreadable, noAccount };

struct Case {
    const char* name;
    Account account;
    bool desktop;
    bool androidSdk;
    // Shown rows top to bottom: "—" a divider, an entry by its text with " (off)" when disabled.
    QStringList rows;
};

struct MenuUnderTest : test::FeaturedScreen {
    using FeaturedScreen::FeaturedScreen;
    QStringList shownRows() const {
        screen->openMenu();
        test::drainEvents();
        QWidget* panel = screen->menuPanel();
        QLayout* rows = panel->layout()->itemAt(1)->layout();
        QStringList out;
        for (int i = 0; i < rows->count(); ++i) {
            QWidget* row = rows->itemAt(i)->widget();
            if (!row || !row->isVisibleTo(panel))
                continue;
            auto* button = qobject_cast<QPushButton*>(row);
            if (!button)
                button = row->findChild<QPushButton*>();
            if (!button) {
                out << QStringLiteral("—");
                continue;
            }
            out << button->text() + (button->isEnabled() ? QString() : QStringLiteral(" (off)"));
        }
        return out;
    }
};

QStringList signedInRows(const QStringList& lower, const char* suffix = "") {
    const QString s = QString::fromUtf8(suffix);
    QStringList rows = {
        "VPN 패스" + s,    "이용권" + s,        "—", "사용량" + s, "—", "로그인 기기" + s,
        "이메일 인증" + s, "비밀번호 변경" + s, "—"};
    for (const QString& row : lower)
        rows << row + s;
    rows << "—"
         << "로그아웃" + s << "계정 탈퇴" + s;
    return rows;
}

TEST(SideMenu, EveryStateShowsItsRowsInOrder) {
    const QStringList boardsAndHelp = {"고객 게시판", "도움말 및 약관"};
    QStringList withSettings = {"앱 설정 / 업데이트"};
    withSettings << boardsAndHelp;
    QStringList withCompatibility = boardsAndHelp;
    withCompatibility << "기기 호환성 정보";
    QStringList withoutAccount = signedInRows(boardsAndHelp);
    withoutAccount[0] = QStringLiteral("VPN 패스 (off)");
    QStringList unreadable = signedInRows(boardsAndHelp);
    unreadable[0] = QStringLiteral("VPN 패스 (off)");
    unreadable.insert(1, QStringLiteral("패스 설정 초기화"));

    const std::vector<Case> cases = {
        {"signed out", Account::signedOut, false, false, {"—", "고객 게시판", "도움말 및 약관"}},
        {"signed out, desktop features",
         Account::signedOut,
         true,
         false,
         {"—", "앱 설정 / 업데이트", "고객 게시판", "도움말 및 약관"}},
        {"signed out, android_sdk",
         Account::signedOut,
         false,
         true,
         {"—", "고객 게시판", "도움말 및 약관", "기기 호환성 정보"}},
        {"signed in, disconnected", Account::signedIn, false, false, signedInRows(boardsAndHelp)},
        {"signed in, desktop features", Account::signedIn, true, false, signedInRows(withSettings)},
        {"signed in, android_sdk", Account::signedIn, false, true, signedInRows(withCompatibility)},
        {"connected", Account::connected, false, false, signedInRows(boardsAndHelp)},
        {"busy", Account::busy, false, false, signedInRows(boardsAndHelp, " (off)")},
        {"policy not loaded", Account::policyUnreadable, false, false, unreadable},
        // No account to keep a policy for: nothing to reset, and the editor stays off.
        {"configuration without an account", Account::noAccount, false, false, withoutAccount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        if (c.androidSdk) {
            h.host.platformInfo.emplace_back("android_sdk", 34);
            h.host.platformInfo.emplace_back("system_ipsec", true);
        }
        if (c.account != Account::signedOut)
            h.signIn();
        if (c.account == Account::noAccount) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            const gateway::test::Json config = {
                {"schema_version", 1},
                {"account_id", nullptr},
                {"access",
                 {{"active", true},
                  {"expires_at", now.addDays(30).toString(Qt::ISODate).toStdString()},
                  {"connection_limit", 3}}},
                {"server_time", now.toString(Qt::ISODate).toStdString()},
                {"protocols",
                 {{{"id", "ikev2"}, {"enabled", true}, {"configuration", nullptr}},
                  {{"id", "wireguard"}, {"enabled", true}, {"configuration", nullptr}}}}};
            const gateway::test::Json fault = {{"path", "client-config"},
                                               {"kind", "status"},
                                               {"status", 200},
                                               {"body", config.dump()},
                                               {"times", 1000}};
            ASSERT_EQ(h.gateway.adminPost("/admin/faults", fault).status, 200);
        }
        if (c.account == Account::policyUnreadable) {
            const QString key = h.routing->storageKey(h.accountId());
            h.storage->insert(key, QStringLiteral("{not a policy"));
        }
        MenuUnderTest m(h, c.desktop);
        ASSERT_TRUE(m.ready);
        const UiDriver ui(&m.stack);
        if (c.account == Account::connected) {
            ASSERT_TRUE(ui.click(QStringLiteral("연결")));
            ASSERT_TRUE(ui.waitForText(QStringLiteral("연결됨")));
        }
        if (c.account == Account::busy) {
            // The deletion page keeps the main screen busy until it closes.
            m.screen->openMenu();
            ASSERT_TRUE(ui.click(QStringLiteral("계정 탈퇴")));
            ASSERT_TRUE(waitUntil([&] { return m.navigator.depth() == 2; }));
        }
        EXPECT_EQ(m.shownRows().join(" | ").toStdString(), c.rows.join(" | ").toStdString());
        const QString dir = QStringLiteral(KIVO_BIN_DIR "/../screens");
        QDir().mkpath(dir);
        ui.screenshot(dir + QStringLiteral("/menu-") +
                      QString::fromUtf8(c.name).replace(' ', '-').remove(',') +
                      QStringLiteral(".png"));
        if (c.account == Account::busy) {
            // End what the case started before the screen goes: the page and the busy wait.
            m.screen->closeMenu();
            m.navigator.back();
            ASSERT_TRUE(waitUntil([&] { return m.navigator.depth() == 1; }));
            ASSERT_TRUE(waitUntil([&] { return !m.screen->controller()->busy(); }));
        }
    }
}

TEST(SideMenu, TheCompatibilityEntryOpensItsDialogAfterClosingTheMenu) {
    ConnectionHarness h;
    h.host.platformInfo.emplace_back("android_sdk", 33);
    h.host.platformInfo.emplace_back("ikev2_engine", "android_system");
    h.host.platformInfo.emplace_back("system_ipsec", false);
    MenuUnderTest m(h, false);
    ASSERT_TRUE(m.ready);
    m.screen->openMenu();
    ASSERT_TRUE(UiDriver(&m.stack).click(QStringLiteral("기기 호환성 정보")));
    EXPECT_FALSE(m.screen->menuOpen());
    CompatibilityDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = m.screen->findChild<CompatibilityDialog*>();
        return dialog && dialog->isVisible();
    }));
    PlatformInfo info;
    info.androidSdk = 33;
    info.ikev2Engine = QStringLiteral("android_system");
    info.systemIpsec = false;
    QStringList texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(compatibilityText(info))) << texts.join(" / ").toStdString();
    dialog->closeButton()->click();
    EXPECT_TRUE(waitUntil([&] { return m.screen->findChild<CompatibilityDialog*>() == nullptr; }));
}

}  // namespace
