// The usage and help pages of the whole product, driven through the widgets: the real host
// window, the client library and a kivo-gateway process whose demo account has a usage history.
// The browser is a recording opener behind the real URL-opener channel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "client/client_app.h"
#include "client/connection_screen.h"
#include "client/help_screen.h"
#include "client/usage.h"
#include "client/usage_screen.h"
#include "embedding/license_page.h"
#include "embedding/url_opener.h"
#include "gateway/gateway_fixture.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "product_window_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::UiDriver;
using Json = nlohmann::ordered_json;

namespace {

QString screensDir() {
    const QString dir = QStringLiteral(KIVO_BIN_DIR "/../screens");
    QDir().mkpath(dir);
    return dir;
}

class UsageHelpUi : public ::testing::Test, protected test::ProductWindow {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        Options options;
        options.keychainService = QStringLiteral("kivo-test-usage-ui");
        options.size = QSize(420, 860);
        // The browser of this machine is not opened: a recorder answers the plug-in instead.
        options.beforeClient = [this](host::MainWindow& window) {
            registerUrlOpenerPlugin(window.viewController()->messenger(), [this](const QUrl& url) {
                opened << url;
                return browserWorks;
            });
        };
        startProduct(gateway, options);
    }
    void TearDown() override { window.reset(); }

    Navigator* navigator() const { return window->viewController()->engine()->navigator(); }
    template <typename Page>
    Page* top() const {
        return qobject_cast<Page*>(navigator()->top());
    }

    void signIn() {
        ASSERT_TRUE(test::waitUntil([&] {
            return ui().button(QStringLiteral("다음")) ||
                   ui().showsText(QStringLiteral("키본 계정으로 로그인"));
        }));
        while (ui().button(QStringLiteral("다음"))) {
            ASSERT_TRUE(ui().click(QStringLiteral("다음")));
            test::drainEvents(2);
        }
        if (ui().button(QStringLiteral("로그인")) &&
            !ui().field(QStringLiteral("아이디 또는 이메일"))) {
            ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
        }
        ASSERT_TRUE(ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
        ASSERT_TRUE(
            ui().type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test")));
        ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), QStringLiteral("kivo-demo-pass")));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
        ASSERT_TRUE(ui().waitForButton(QStringLiteral("도움받기")));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("메뉴")));
    }

    void openFromMenu(const QString& entry) {
        ASSERT_TRUE(test::waitUntil([&] {
            auto* home = qobject_cast<ClientApp*>(navigator()->root())->home();
            return !home->controller()->busy() && !home->controller()->polling();
        }));
        ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
        ASSERT_TRUE(ui().waitForEnabledButton(entry));
        ASSERT_TRUE(ui().click(entry));
    }

    // What a screen reader hears of the chart.
    static QString spokenDescription(QWidget* widget) {
        QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(widget);
        return chart ? chart->text(QAccessible::Description) : QString();
    }

    // Waits until no load runs and a window is shown.
    bool waitForLoad(UsageScreen* screen) {
        return test::waitUntil(
            [&] { return !screen->loading() && screen->shownSummary().has_value(); },
            std::chrono::seconds(20));
    }

    // The same window as the service answers it to a client of its own.
    Json serviceWindow(UsageUnit unit, const QDateTime& last) {
        const std::string path = usagePath(unit, last).toStdString();
        const auto answer = gateway.get(path, serviceTokens.access);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json;
    }

    gateway::test::GatewayProcess gateway;
    gateway::test::Tokens serviceTokens = gateway.login();
    QList<QUrl> opened;
    bool browserWorks = true;
};

TEST_F(UsageHelpUi, UsageStepsThroughEveryGranularityAndBack) {
    signIn();
    openFromMenu(QStringLiteral("사용량"));
    ASSERT_TRUE(test::waitUntil([&] { return top<UsageScreen>() != nullptr; }));
    UsageScreen* screen = top<UsageScreen>();
    ASSERT_TRUE(waitForLoad(screen));
    EXPECT_EQ(screen->unit(), UsageUnit::hour);  // the page opens on the current hour window

    for (UsageUnit unit : kAllUsageUnits) {
        SCOPED_TRACE(wireName(unit).toStdString());
        ASSERT_TRUE(ui().choose(label(unit)));
        ASSERT_TRUE(waitForLoad(screen));
        ASSERT_EQ(screen->unit(), unit);
        EXPECT_FALSE(screen->anchor().has_value());
        const UsageSummary current = *screen->shownSummary();

        // The numbers are the service's own for that window.
        const Json service = serviceWindow(unit, current.points.last().at);
        EXPECT_EQ(service.at("upload").get<qint64>(), current.upload);
        EXPECT_EQ(service.at("download").get<qint64>(), current.download);
        ASSERT_GT(current.total(), 0);

        // The chart's text alternative names the period, the total and the busiest slot.
        ASSERT_TRUE(screen->chart()->isVisible());
        const QString spoken = spokenDescription(screen->chart());
        EXPECT_TRUE(spoken.startsWith(usageStampText(current.start) + QStringLiteral(" ~ ") +
                                      usageStampText(current.end) + QStringLiteral(" 미만 (UTC)")))
            << spoken.toStdString();
        EXPECT_TRUE(spoken.contains(QStringLiteral("합계 ") + usageSizeText(current.total())))
            << spoken.toStdString();
        EXPECT_TRUE(spoken.contains(QStringLiteral("가장 많은 구간 "))) << spoken.toStdString();
        EXPECT_EQ(QAccessible::queryAccessibleInterface(screen->chart())->role(),
                  QAccessible::Chart);
        EXPECT_TRUE(ui().showsText(QStringLiteral("합계 ") + usageSizeText(current.total())));
        if (unit == UsageUnit::hour || unit == UsageUnit::month)
            ui().screenshot(screensDir() + QStringLiteral("/usage_%1.png").arg(wireName(unit)));

        // One window back, then forward again: the current window, with no anchor.
        ASSERT_FALSE(ui().button(QStringLiteral("다음 기간"))->isEnabled());
        ASSERT_TRUE(ui().click(QStringLiteral("이전 기간")));
        ASSERT_TRUE(waitForLoad(screen));
        EXPECT_EQ(screen->shownSummary()->points.last().at,
                  kivo::window(unit, current.points.last().at, -1));
        EXPECT_EQ(screen->shownSummary()->end, current.start);
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("다음 기간")));
        ASSERT_TRUE(ui().click(QStringLiteral("다음 기간")));
        ASSERT_TRUE(waitForLoad(screen));
        EXPECT_FALSE(screen->anchor().has_value());
        EXPECT_GE(screen->shownSummary()->points.last().at, current.points.last().at);
    }

    // The arrow keys on the chart move between periods too.
    screen->chart()->setFocus();
    QTest::keyClick(screen->chart(), Qt::Key_Left);
    ASSERT_TRUE(waitForLoad(screen));
    ASSERT_TRUE(screen->anchor().has_value());
    QTest::keyClick(screen->chart(), Qt::Key_Right);
    ASSERT_TRUE(waitForLoad(screen));
    EXPECT_FALSE(screen->anchor().has_value());

    // The detail list opens with one row per slot.
    ASSERT_TRUE(ui().click(QStringLiteral("세부 사용량 (UTC)")));
    const UsagePoint& last = screen->shownSummary()->points.last();
    EXPECT_TRUE(ui().showsText(last.label(UsageUnit::year)));
    EXPECT_TRUE(ui().showsText(
        QStringLiteral("다운로드 %1 (%2 B)").arg(usageSizeText(last.download)).arg(last.download)));

    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));
    EXPECT_TRUE(ui().waitForButton(QStringLiteral("도움받기")));
}

TEST_F(UsageHelpUi, HelpOpensResolvedLinksAndTheLicences) {
    signIn();
    ASSERT_TRUE(ui().click(QStringLiteral("도움받기")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("1. 홈페이지와 같은 계정으로 로그인")));

    ASSERT_TRUE(ui().click(QStringLiteral("해지 안내")));
    ASSERT_TRUE(test::waitUntil([&] {
        return opened.size() == 1 && ui().button(QStringLiteral("해지 안내"))->isEnabled();
    }));
    EXPECT_EQ(opened.last(),
              QUrl(baseUrl.toString() + QStringLiteral("/terms/payment#cancellation")));

    // A browser that does not open: the message and the full address under that link.
    browserWorks = false;
    ASSERT_TRUE(ui().click(QStringLiteral("개인정보 안내")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("브라우저를 열지 못했습니다.")));
    EXPECT_TRUE(ui().showsText(baseUrl.toString() + QStringLiteral("/privacy")));
    browserWorks = true;
    ASSERT_TRUE(ui().click(QStringLiteral("홈페이지 연결 안내")));
    ASSERT_TRUE(
        test::waitUntil([&] { return opened.size() == 3 && !top<HelpScreen>()->opening(); }));
    EXPECT_EQ(opened.last(), QUrl(baseUrl.toString() + QStringLiteral("/setup-guide")));
    EXPECT_FALSE(ui().showsText(QStringLiteral("브라우저를 열지 못했습니다.")));

    // The licence page lists every registered notice; the China list's carries its attribution.
    ASSERT_TRUE(ui().click(QStringLiteral("오픈소스 라이선스")));
    ASSERT_TRUE(test::waitUntil([&] { return top<LicensePage>() != nullptr; }));
    const QStringList labels = window->viewController()->engine()->licenses()->labels();
    EXPECT_GE(labels.size(), 9);
    for (const QString& label : labels)
        EXPECT_TRUE(ui().button(label)) << label.toStdString();
    EXPECT_TRUE(ui().showsText(QStringLiteral("KIVO VPN")));
    ui().screenshot(screensDir() + QStringLiteral("/licenses.png"));
    ASSERT_TRUE(ui().click(QStringLiteral("China IPv4 routes (chnroutes2)")));
    const QString text = top<LicensePage>()->openText();
    EXPECT_TRUE(text.contains(QStringLiteral("adapted from\nchnroutes2 by Misaka Network, Inc.")))
        << text.left(400).toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("CC BY-SA 4.0")));
    EXPECT_TRUE(text.contains(QStringLiteral("Attribution-ShareAlike 4.0 International")));
    ui().screenshot(screensDir() + QStringLiteral("/license_china.png"));
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));  // to the list
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));  // to the help page
    ASSERT_TRUE(test::waitUntil([&] { return top<HelpScreen>() != nullptr; }));
    ui().screenshot(screensDir() + QStringLiteral("/help.png"));
}

}  // namespace
