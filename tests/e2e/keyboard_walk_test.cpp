// The client used with the keyboard alone, against a kivo-gateway process and a scripted host:
// each view walked by Tab and Shift+Tab (order, names, no unnamed stop), Escape on the menu, a
// pushed page and the introduction, the menu's focus trap, the focus after view changes and
// through connect and disconnect, and pictures of a focused button on each view.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>

#include "client/access_screen.h"
#include "client/app_theme.h"
#include "client/connection_screen.h"
#include "client/first_run.h"
#include "client/keyboard_focus.h"
#include "client/social_auth.h"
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

QCoro::Task<std::optional<QString>> nothingStored() {
    co_return std::nullopt;
}
QCoro::Task<bool> noPriorData() {
    co_return false;
}
QCoro::Task<void> ignoreWrite(QString) {
    co_return;
}
QCoro::Task<void> ignoreAttempt(std::optional<QString>) {
    co_return;
}
QCoro::Task<void> openNothing(QUrl) {
    co_return;
}

QString nameOf(QWidget* w) {
    QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return a ? a->text(QAccessible::Name) : QString();
}

// The client as the product builds it (social login panel and introduction included), in a page
// stack of its own, with the theme and its keyboard conventions installed.
struct KeyboardClient {
    explicit KeyboardClient(ConnectionHarness& h, bool introduction) {
        theme::install(qApp);
        stack.resize(420, 760);
        social = std::make_unique<SocialAuth>(h.api.get(), openNothing, QStringLiteral("macos"),
                                              nothingStored, ignoreAttempt);
        firstRun = std::make_unique<FirstRunStore>(
            introduction ? FirstRunStore::Reader(nothingStored)
                         : FirstRunStore::Reader([]() -> QCoro::Task<std::optional<QString>> {
                               co_return QStringLiteral("done");
                           }),
            noPriorData, ignoreWrite);
        ConnectionScreen::Dependencies deps;
        deps.services = ConnectionController::Services{
            h.api.get(), h.vpn.get(), h.devices.get(), h.leases.get(), h.routing.get(), {}, {}};
        deps.navigator = &navigator;
        deps.social = social.get();
        deps.firstRun = firstRun.get();
        screen = new ConnectionScreen(deps);
        navigator.setRoot(screen);
        stack.show();
        stack.activateWindow();
        ready = QTest::qWaitForWindowActive(&stack) &&
                waitUntil([&] { return !screen->loading(); }, std::chrono::seconds(20));
    }
    // The screen goes first: its teardown disposes the social login it was given.
    ~KeyboardClient() { delete screen; }

    QWidget* focused() const { return stack.focusWidget(); }
    QString focusedName() const { return nameOf(focused()); }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &stack;
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
        test::drainEvents(3);
    }
    bool waitForFocus(const QString& name,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitUntil([&] { return focusedName() == name; }, limit);
    }
    // The names of the stops Tab reaches from the focus now until it comes back, the focus
    // now first; an empty list when it does not come back.
    QStringList walk(bool forward) {
        QStringList names;
        QWidget* start = focused();
        for (int i = 0; i < 40; ++i) {
            names << focusedName();
            press(forward ? Qt::Key_Tab : Qt::Key_Backtab);
            if (focused() == start)
                return names;
        }
        return {};
    }
    void screenshot(const QString& name) {
        const QString dir = QStringLiteral(KIVO_BIN_DIR "/../screens");
        QDir().mkpath(dir);
        UiDriver(&stack).screenshot(dir + QStringLiteral("/keyboard-") + name + ".png");
    }

    QStackedWidget stack;
    Navigator navigator{&stack};
    std::unique_ptr<SocialAuth> social;
    std::unique_ptr<FirstRunStore> firstRun;
    ConnectionScreen* screen = nullptr;
    bool ready = false;
};

QStringList reversedFromStart(const QStringList& forward) {
    QStringList out{forward.first()};
    for (qsizetype i = forward.size() - 1; i > 0; --i)
        out << forward[i];
    return out;
}

// Walks from the focus now both ways and checks the order, the names, and that nothing else
// (no unnamed container) is a stop.
void expectWalk(KeyboardClient& c, const QStringList& expected) {
    const QStringList forward = c.walk(true);
    EXPECT_EQ(forward.join(" | ").toStdString(), expected.join(" | ").toStdString());
    EXPECT_EQ(c.walk(false).join(" | ").toStdString(),
              reversedFromStart(expected).join(" | ").toStdString());
    for (const QString& name : forward)
        EXPECT_FALSE(name.isEmpty()) << forward.join(" | ").toStdString();
}

void signInWithKeys(KeyboardClient& c) {
    ASSERT_TRUE(c.waitForFocus(QStringLiteral("아이디 또는 이메일")));
    QTest::keyClicks(c.focused(), QStringLiteral("demo@kivo.test"));
    c.press(Qt::Key_Return);  // on to the password
    ASSERT_EQ(c.focusedName(), QStringLiteral("비밀번호"));
    QTest::keyClicks(c.focused(), QStringLiteral("kivo-demo-pass"));
    c.press(Qt::Key_Return);  // submits the form
}

// clang-format off
const QStringList kSignInStops = {
    "아이디 또는 이메일", "비밀번호", "비밀번호 보기", "로그인",
    "비밀번호를 잊으셨나요?", "이메일로 계정 만들기",
    "Google로 로그인", "Apple로 로그인", "위챗으로 로그인", "Alipay로 로그인",
    "메뉴"};
// clang-format on

TEST(KeyboardUse, IntroductionWalkEscapeAndTheSignInView) {
    ConnectionHarness h;
    KeyboardClient c(h, true);
    ASSERT_TRUE(c.ready);
    ASSERT_EQ(c.screen->currentView(), "first_run");
    // The introduction's focus starts on its main action.
    EXPECT_EQ(c.focusedName(), "다음");
    EXPECT_NE(focus::visibleRing(&c.stack), nullptr);
    c.screenshot("first-run");
    expectWalk(c, {"다음", "이미 계정이 있어요 · 로그인", "건너뛰기"});

    c.press(Qt::Key_Return);  // Enter presses "다음"
    ASSERT_EQ(c.screen->firstRunStep(), 1);
    EXPECT_EQ(c.focusedName(), "다음");
    expectWalk(c, {"다음", "이미 계정이 있어요 · 로그인", "이전", "건너뛰기"});
    c.press(Qt::Key_Escape);  // steps back
    EXPECT_EQ(c.screen->firstRunStep(), 0);
    c.press(Qt::Key_Escape);  // nothing before the first page
    EXPECT_EQ(c.screen->firstRunStep(), 0);
    EXPECT_EQ(c.screen->currentView(), "first_run");

    // "이전" leaving with its step gives the focus to the main action.
    c.press(Qt::Key_Return);
    ASSERT_EQ(c.screen->firstRunStep(), 1);
    c.press(Qt::Key_Tab);
    c.press(Qt::Key_Tab);
    ASSERT_EQ(c.focusedName(), "이전");
    c.press(Qt::Key_Space);
    EXPECT_EQ(c.screen->firstRunStep(), 0);
    EXPECT_EQ(c.focusedName(), "다음");

    c.press(Qt::Key_Tab);  // "이미 계정이 있어요 · 로그인"
    c.press(Qt::Key_Return);
    ASSERT_EQ(c.screen->currentView(), "sign_in");
    ASSERT_TRUE(c.waitForFocus("아이디 또는 이메일"));
    // The social panel fills in its providers once it is shown.
    ASSERT_TRUE(waitUntil([&] { return UiDriver(&c.stack).button("Alipay로 로그인"); }));
    expectWalk(c, kSignInStops);
    c.press(Qt::Key_Tab);
    c.press(Qt::Key_Tab);
    c.press(Qt::Key_Tab);
    ASSERT_EQ(c.focusedName(), "로그인");
    EXPECT_NE(focus::visibleRing(&c.stack), nullptr);
    c.screenshot("sign-in");
}

TEST(KeyboardUse, SignInConnectDisconnectMenuAccessPageAndSignOut) {
    ConnectionHarness h;
    KeyboardClient c(h, false);
    ASSERT_TRUE(c.ready);
    ASSERT_EQ(c.screen->currentView(), "sign_in");
    QStringList focusTrail;
    QObject trailWatch;  // ends before the trail does
    QObject::connect(qApp, &QApplication::focusChanged, &trailWatch,
                     [&](QWidget*, QWidget* now) { focusTrail << nameOf(now); });
    signInWithKeys(c);
    // The connection view's power button gets the focus once the sign-in's reload lets it.
    ASSERT_TRUE(c.waitForFocus("연결"));
    EXPECT_FALSE(focusTrail.contains("내 이용권")) << focusTrail.join(" | ").toStdString();
    expectWalk(c, {"연결", "VPN 제외 설정", "내 이용권", "도움받기", "메뉴", "IKEv2"});
    c.screenshot("connection");

    // Connect and disconnect with Enter: the focus stays with the power button throughout.
    focusTrail.clear();
    c.press(Qt::Key_Return);
    ASSERT_TRUE(UiDriver(&c.stack).waitForText("연결됨"));
    ASSERT_TRUE(c.waitForFocus("연결 해제"));
    c.press(Qt::Key_Return);
    ASSERT_TRUE(UiDriver(&c.stack).waitForText("연결되지 않음"));
    ASSERT_TRUE(c.waitForFocus("연결"));
    EXPECT_FALSE(focusTrail.contains("내 이용권")) << focusTrail.join(" | ").toStdString();
    EXPECT_EQ(h.host.count("connect"), 1);
    EXPECT_EQ(h.host.count("disconnect"), 1);

    // F10 opens the menu; Tab, Shift+Tab and the arrows stay inside it.
    c.press(Qt::Key_F10);
    ASSERT_TRUE(c.screen->menuOpen());
    ASSERT_TRUE(c.waitForFocus("VPN 패스"));
    expectWalk(c,
               {"VPN 패스", "이용권", "사용량", "로그인 기기", "연결한 로그인 계정", "이메일 인증",
                "비밀번호 변경", "고객 게시판", "도움말 및 약관", "로그아웃", "계정 탈퇴"});
    c.press(Qt::Key_Down);
    EXPECT_EQ(c.focusedName(), "이용권");
    c.press(Qt::Key_Up);
    c.press(Qt::Key_Up);
    EXPECT_EQ(c.focusedName(), "계정 탈퇴");
    c.press(Qt::Key_Up);
    EXPECT_EQ(c.focusedName(), "로그아웃");
    EXPECT_NE(focus::visibleRing(&c.stack), nullptr);
    c.screenshot("menu");
    // Escape closes it and the menu button has the focus again.
    c.press(Qt::Key_Escape);
    EXPECT_FALSE(c.screen->menuOpen());
    EXPECT_EQ(c.focusedName(), "메뉴");
    // The Menu key opens it too, and so does Enter on the menu button.
    c.press(Qt::Key_Menu);
    ASSERT_TRUE(c.screen->menuOpen());
    c.press(Qt::Key_Escape);
    c.press(Qt::Key_Return);
    ASSERT_TRUE(c.screen->menuOpen());

    // The access page: its first control has the focus, Escape leaves it, and the focus
    // returns to the menu button it was opened from.
    ASSERT_EQ(c.focusedName(), "VPN 패스");
    c.press(Qt::Key_Down);
    ASSERT_EQ(c.focusedName(), "이용권");
    c.press(Qt::Key_Return);
    ASSERT_EQ(c.navigator.depth(), 2);
    ASSERT_TRUE(UiDriver(&c.stack).waitForText("이용권 사용 가능"));
    EXPECT_EQ(c.focusedName(), "뒤로");
    expectWalk(c, {"뒤로", "이용권 새로고침"});
    EXPECT_NE(focus::visibleRing(&c.stack), nullptr);
    c.screenshot("access");
    c.press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return c.navigator.depth() == 1; }));
    EXPECT_EQ(c.focusedName(), "메뉴");

    // Sign out from the menu: the sign-in view's first field has the focus.
    c.press(Qt::Key_Return);
    ASSERT_TRUE(c.screen->menuOpen());
    c.press(Qt::Key_Up);
    c.press(Qt::Key_Up);
    ASSERT_EQ(c.focusedName(), "로그아웃");
    c.press(Qt::Key_Return);
    ASSERT_TRUE(UiDriver(&c.stack).waitForText("키본 계정으로 로그인"));
    EXPECT_TRUE(c.waitForFocus("아이디 또는 이메일"));
}

TEST(KeyboardUse, AFailedSignInReturnsTheFocusToWhereItWas) {
    ConnectionHarness h;
    KeyboardClient c(h, false);
    ASSERT_TRUE(c.ready);
    ASSERT_TRUE(c.waitForFocus(QStringLiteral("아이디 또는 이메일")));
    QTest::keyClicks(c.focused(), QStringLiteral("demo@kivo.test"));
    c.press(Qt::Key_Return);
    QTest::keyClicks(c.focused(), QStringLiteral("wrong-password"));
    c.press(Qt::Key_Return);
    ASSERT_TRUE(UiDriver(&c.stack).waitForText("로그인이 필요합니다. 계정 정보를 확인해 주세요."));
    EXPECT_TRUE(c.waitForFocus("비밀번호"));
    EXPECT_TRUE(c.focused()->isEnabled());
}

// A menu opened while an operation runs shows its entries off, so the heading holds the focus;
// when the operation ends the focus moves on to the first entry, not to the power button the
// connect began from.
TEST(KeyboardUse, AMenuOpenedDuringAnOperationFocusesItsFirstEntryWhenTheEntriesAreBack) {
    ConnectionHarness h;
    KeyboardClient c(h, false);
    ASSERT_TRUE(c.ready);
    signInWithKeys(c);
    ASSERT_TRUE(c.waitForFocus("연결"));
    ASSERT_EQ(h.gateway
                  .adminPost("/admin/faults", {{"path", "vpn-password/current"},
                                               {"kind", "delay"},
                                               {"delay_ms", 1500},
                                               {"times", 1}})
                  .status,
              200);
    c.press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return c.screen->controller()->busy(); }));
    c.press(Qt::Key_F10);
    ASSERT_TRUE(c.screen->menuOpen());
    EXPECT_EQ(c.focusedName(), "메뉴");
    EXPECT_NE(c.focused(), nullptr);
    EXPECT_TRUE(c.screen->menuPanel()->isAncestorOf(c.focused()));
    ASSERT_TRUE(UiDriver(&c.stack).waitForText("연결됨"));
    EXPECT_TRUE(c.waitForFocus("VPN 패스"));
    EXPECT_TRUE(c.screen->menuOpen());
    c.press(Qt::Key_Down);
    EXPECT_EQ(c.focusedName(), "이용권");
}

}  // namespace
