// The usage client and page against a kivo-gateway process: what the service answers passes the
// client's checks at every granularity, anchors outside the allowed years never leave the
// client, session changes end in the sign-in sentence, and the page's navigation limits.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "client/app_theme.h"
#include "client/errors.h"
#include "client/usage.h"
#include "client/usage_screen.h"
#include "connection_harness_fixture.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;
using Json = nlohmann::ordered_json;

namespace {

QDateTime utc(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

int usageRequests(ConnectionHarness& h) {
    int count = 0;
    for (const QString& r : h.requests())
        count += r == QLatin1String("GET usage") ? 1 : 0;
    return count;
}

bool settled(UsageScreen& screen) {
    return test::waitUntil([&] { return !screen.loading(); }, std::chrono::seconds(20));
}

QString visibleError(UsageScreen& screen) {
    for (auto* label : screen.findChildren<QLabel*>()) {
        if (label->isVisible() && label->accessibleName().startsWith(QStringLiteral("오류: ")))
            return label->accessibleName();
    }
    return {};
}

QPushButton* buttonNamed(UsageScreen& screen, const QString& text) {
    for (auto* b : screen.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

TEST(UsageClient, GatewayAnswersPassTheChecksAtEveryGranularity) {
    ConnectionHarness h;
    h.signIn();
    Usage usage(h.api.get());
    for (UsageUnit unit : kAllUsageUnits) {
        SCOPED_TRACE(wireName(unit).toStdString());
        const UsageSummary current = runTask(usage.read(unit));
        ASSERT_EQ(current.points.size(), slotsPerWindow(unit));
        EXPECT_GT(current.total(), 0);  // the demo account's history
        const QDateTime previousLast = window(unit, current.points.last().at, -1);
        const UsageSummary previous = runTask(usage.read(unit, previousLast));
        EXPECT_EQ(previous.points.last().at, previousLast);
        EXPECT_EQ(previous.end, current.start);
    }
    // An anchor across a year end with the traffic the service recorded.
    ASSERT_EQ(h.gateway
                  .adminPost("/admin/usage/sessions", {{"email", "demo@kivo.test"},
                                                       {"from", "2023-12-31T23:59:00Z"},
                                                       {"to", "2024-01-01T00:01:00Z"},
                                                       {"upload_per_second", 5},
                                                       {"download_per_second", 50}})
                  .status,
              200);
    const UsageSummary minutes =
        runTask(usage.read(UsageUnit::minute, utc("2024-01-01T00:00:00Z")));
    EXPECT_EQ(minutes.start, utc("2023-12-31T23:05:00Z"));
    EXPECT_EQ(minutes.points[10].upload, 300);
    EXPECT_EQ(minutes.points[11].download, 3000);
    EXPECT_EQ(minutes.total(), 2 * (300 + 3000));
}

TEST(UsageClient, AnchorsOutsideTheYearsFailBeforeAnyRequest) {
    ConnectionHarness h;
    h.signIn();
    Usage usage(h.api.get());
    const int before = usageRequests(h);
    for (const char* at : {"1999-12-31T23:00:00Z", "9991-01-01T00:00:00Z"}) {
        try {
            runTask(usage.read(UsageUnit::hour, utc(at)));
            ADD_FAILURE() << at;
        } catch (const ApiException& error) {
            EXPECT_EQ(error.code(), QStringLiteral("invalid_period")) << at;
        }
    }
    EXPECT_EQ(usageRequests(h), before);
    EXPECT_NO_THROW(runTask(usage.read(UsageUnit::year, utc("2000-01-01T00:00:00Z"))));
}

TEST(UsageClient, ASessionChangeBeforeOrDuringTheRequestIsNoticed) {
    ConnectionHarness h;
    h.signIn();
    Usage usage(h.api.get());
    // During: the answer is held back while the user signs in again.
    h.gateway.adminPost("/admin/faults", {{"path", "usage"}, {"kind", "delay"}, {"delay_ms", 800}});
    auto pending = usage.read(UsageUnit::day);
    runTask(h.api->logout());
    runTask(h.api->login(QStringLiteral("demo@kivo.test"), QStringLiteral("kivo-demo-pass")));
    try {
        runTask(std::move(pending));
        ADD_FAILURE() << "a window of the old session was accepted";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("session_changed"));
    }
    // Before: the same person signed in again is another session.
    EXPECT_FALSE(usage.sameAccount());
    try {
        runTask(usage.read(UsageUnit::day));
        ADD_FAILURE();
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("session_changed"));
    }
    EXPECT_TRUE(Usage(h.api.get()).sameAccount());
}

TEST(UsageScreenPage, MessagesForFailures) {
    struct Row {
        const char* code;
        const char* message;
    };
    const Row rows[] = {
        {"session_changed", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요."},
        {"unauthorized", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요."},
        {"login_required", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요."},
        {"invalid_period", "조회 가능한 기간을 벗어났습니다. 현재 기간을 선택해 주세요."},
        {"invalid_response", "사용량을 불러오지 못했습니다. 다시 시도해 주세요."},
        {"network_timeout", "사용량을 불러오지 못했습니다. 다시 시도해 주세요."},
        {"", "사용량을 불러오지 못했습니다. 다시 시도해 주세요."},
    };
    for (const Row& r : rows)
        EXPECT_EQ(UsageScreen::messageFor(QString::fromLatin1(r.code)),
                  QString::fromUtf8(r.message))
            << r.code;
}

TEST(UsageScreenPage, AnEmptyWindowSaysSoAndABrokenAnswerOffersARetry) {
    ConnectionHarness h;
    h.signIn();
    ASSERT_EQ(h.gateway.adminPost("/admin/usage/clear", {{"email", "demo@kivo.test"}}).status, 200);
    UsageScreen screen(h.api.get());
    screen.resize(420, 900);
    screen.show();
    ASSERT_TRUE(settled(screen));
    ASSERT_TRUE(screen.shownSummary());
    EXPECT_EQ(screen.shownSummary()->total(), 0);
    EXPECT_FALSE(screen.chart()->isVisible());
    bool emptyShown = false;
    for (auto* label : screen.findChildren<QLabel*>())
        emptyShown |= label->isVisible() && theme::plainText(label).contains(
                                                QStringLiteral("이 기간의 사용량이 없습니다."));
    EXPECT_TRUE(emptyShown);

    h.gateway.adminPost("/admin/faults", {{"path", "usage"}, {"kind", "malformed"}, {"times", 1}});
    buttonNamed(screen, QStringLiteral("현재 기간"))->click();
    ASSERT_TRUE(settled(screen));
    EXPECT_FALSE(screen.shownSummary());
    EXPECT_EQ(visibleError(screen),
              QStringLiteral("오류: 사용량을 불러오지 못했습니다. 다시 시도해 주세요."));
    QPushButton* retry = buttonNamed(screen, QStringLiteral("다시 시도"));
    ASSERT_TRUE(retry && retry->isVisible());
    EXPECT_FALSE(buttonNamed(screen, QStringLiteral("이전 기간"))->isEnabled());
    retry->click();
    ASSERT_TRUE(settled(screen));
    EXPECT_TRUE(screen.shownSummary());
    EXPECT_TRUE(visibleError(screen).isEmpty());
}

TEST(UsageScreenPage, BackStopsAtTheYear2000AndASignOutHidesTheWindow) {
    ConnectionHarness h;
    h.signIn();
    UsageScreen screen(h.api.get());
    screen.show();
    ASSERT_TRUE(settled(screen));
    screen.chooseUnit(UsageUnit::year);
    ASSERT_TRUE(settled(screen));
    QPushButton* back = buttonNamed(screen, QStringLiteral("이전 기간"));
    QPushButton* forward = buttonNamed(screen, QStringLiteral("다음 기간"));
    EXPECT_FALSE(forward->isEnabled());
    int steps = 0;
    while (back->isEnabled() && steps < 10) {
        back->click();
        ASSERT_TRUE(settled(screen));
        ASSERT_TRUE(screen.shownSummary());
        ++steps;
    }
    // Windows of five years back from now: the first one starting before 2001 ends the walk.
    EXPECT_LT(screen.shownSummary()->start.date().year(), 2001);
    EXPECT_GE(screen.shownSummary()->start.date().year(), 1996);
    EXPECT_TRUE(forward->isEnabled());
    screen.move(-1);  // not offered, so nothing happens
    EXPECT_FALSE(screen.loading());

    runTask(h.api->logout());
    EXPECT_EQ(visibleError(screen), QStringLiteral("오류: 로그인 상태 변경"));
    bool sentence = false;
    for (auto* label : screen.findChildren<QLabel*>())
        sentence |= label->isVisible() &&
                    theme::plainText(label).contains(QStringLiteral("이 화면을 닫아 주세요."));
    EXPECT_TRUE(sentence);
    EXPECT_FALSE(screen.chart()->isVisible());
}

}  // namespace
