// Widgets of the usage and help pages on their own: the chart's drawing on the device-pixel grid
// and its keys, and the help links while a browser opens or fails to.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCoro/QCoroSignal>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSet>
#include <QTest>

#include "client/app_theme.h"
#include "client/help_screen.h"
#include "client/usage.h"
#include "client/usage_screen.h"
#include "embedding/channel_errors.h"
#include "support/run_task.h"

using namespace kivo;

namespace {

QDateTime utc(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

UsageSummary daySummary() {
    UsageSummary s;
    s.unit = UsageUnit::day;
    s.start = utc("2024-02-10T00:00:00Z");
    for (int k = 0; k < 31; ++k) {
        const qint64 up = (k % 7) * 1000;
        const qint64 down = (k % 5) * 7777;
        s.points.append({step(UsageUnit::day, s.start, k), up, down});
        s.upload += up;
        s.download += down;
    }
    s.end = step(UsageUnit::day, s.start, 31);
    return s;
}

TEST(UsageChartWidget, BarsSitOnWholeDevicePixelsAtEveryScale) {
    UsageChart chart;
    chart.setSummary(daySummary());
    for (qreal ratio : {1.0, 1.25, 1.5, 2.0, 3.0}) {
        SCOPED_TRACE(ratio);
        chart.resize(333, chart.sizeHint().height());
        QImage image(chart.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        chart.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // no window background
        // Inside the bar area there is nothing but the two bar colours and empty space: no
        // blended edge pixels.
        const QSet<QRgb> allowed = {qRgba(0, 0, 0, 0), theme::colors().primary.rgba(),
                                    theme::tonalColor(theme::colors().seed, 40, 16).rgba()};
        QSet<QRgb> seen;
        const int barRows = int(UsageChart::kBarAreaHeight * ratio) - 1;
        for (int y = 0; y < barRows; ++y) {
            for (int x = 0; x < image.width(); ++x)
                seen.insert(image.pixel(x, y));
        }
        for (QRgb colour : seen)
            EXPECT_TRUE(allowed.contains(colour)) << std::hex << colour;
        EXPECT_EQ(seen.size(), 3);  // both series are drawn
    }
}

TEST(UsageChartWidget, SpeaksItsWindowAndMovesWithTheKeys) {
    UsageChart chart;
    chart.setSummary(daySummary());
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(&chart);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->role(), QAccessible::Chart);
    EXPECT_EQ(
        spoken->text(QAccessible::Name),
        QStringLiteral(
            "기간별 업로드와 다운로드 그래프. 정확한 수치는 세부 사용량에서 확인할 수 있습니다."));
    // Slot 19, the leap day, moves the most: 5000 + 4 x 7777 bytes.
    EXPECT_EQ(spoken->text(QAccessible::Description),
              QStringLiteral("2024-02-10 00:00 ~ 2024-03-12 00:00 미만 (UTC), 합계 %1, 가장 많은 "
                             "구간 2024-02-29 (%2)")
                  .arg(usageSizeText(daySummary().total()), usageSizeText(5000 + 4 * 7777)));

    int back = 0, forward = 0, current = 0;
    QObject::connect(&chart, &UsageChart::previousRequested, [&] { ++back; });
    QObject::connect(&chart, &UsageChart::nextRequested, [&] { ++forward; });
    QObject::connect(&chart, &UsageChart::currentRequested, [&] { ++current; });
    for (auto key : {Qt::Key_Left, Qt::Key_PageUp, Qt::Key_Right, Qt::Key_Home, Qt::Key_Up})
        QTest::keyClick(&chart, key);
    EXPECT_EQ(back, 2);
    EXPECT_EQ(forward, 1);
    EXPECT_EQ(current, 1);
}

TEST(HelpLinks, ResolveAgainstTheOriginAndKeepTheirFragments) {
    const QUrl base(QStringLiteral("https://kivo.example:8443"));
    QStringList resolved;
    for (const HelpLink& link : helpLinks())
        resolved << resolveHelpLink(base, link.path).toString();
    EXPECT_EQ(resolved, QStringList({"https://kivo.example:8443/setup-guide",
                                     "https://kivo.example:8443/terms/payment",
                                     "https://kivo.example:8443/terms/payment#cancellation",
                                     "https://kivo.example:8443/terms/payment#refunds",
                                     "https://kivo.example:8443/privacy"}));
    EXPECT_EQ(helpLinks().front().title, QStringLiteral("홈페이지 연결 안내"));
}

// A browser that answers when the test says so.
struct SlowBrowser : QObject {
    Q_OBJECT
public:
    QList<QUrl> asked;
    bool works = true;
    HelpScreen::UrlOpener opener() {
        return [this](QUrl url) { return open(this, url); };
    }
    void answer() { emit answered(); }

signals:
    void answered();

private:
    static QCoro::Task<void> open(SlowBrowser* browser, QUrl url) {
        browser->asked << url;
        co_await qCoro(browser, &SlowBrowser::answered);
        if (!browser->works)
            throw PlatformException(QStringLiteral("browser_unavailable"));
    }
};

QAbstractButton* link(HelpScreen& screen, const QString& title) {
    for (auto* b : screen.findChildren<QAbstractButton*>())
        if (b->text() == title)
            return b;
    return nullptr;
}

bool showsText(HelpScreen& screen, const QString& text) {
    for (auto* l : screen.findChildren<QLabel*>())
        if (l->isVisible() && theme::plainText(l).contains(text))
            return true;
    return false;
}

TEST(HelpScreenLinks, OneOpensAtATimeAndAFailureShowsItsAddress) {
    SlowBrowser browser;
    HelpScreen screen(QUrl(QStringLiteral("https://kivo.example")), browser.opener(), nullptr,
                      nullptr);
    screen.resize(420, 900);
    screen.show();
    link(screen, QStringLiteral("환불 안내"))->click();
    ASSERT_TRUE(screen.opening());
    EXPECT_TRUE(showsText(screen, QStringLiteral("브라우저를 여는 중입니다")));
    for (const HelpLink& l : helpLinks())
        EXPECT_FALSE(link(screen, l.title)->isEnabled()) << l.title.toStdString();
    screen.openLink(QStringLiteral("개인정보 안내"));  // ignored while one opens
    browser.works = false;
    browser.answer();
    ASSERT_TRUE(test::waitUntil([&] { return !screen.opening(); }));
    EXPECT_EQ(browser.asked,
              QList<QUrl>({QUrl(QStringLiteral("https://kivo.example/terms/payment#refunds"))}));
    EXPECT_TRUE(showsText(screen, QStringLiteral("브라우저를 열지 못했습니다.")));
    EXPECT_TRUE(showsText(screen, QStringLiteral("https://kivo.example/terms/payment#refunds")));
    bool selectable = false;
    for (auto* l : screen.findChildren<QLabel*>()) {
        if (l->isVisible() &&
            l->text() == QStringLiteral("https://kivo.example/terms/payment#refunds"))
            selectable = l->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
    }
    EXPECT_TRUE(selectable);
    for (const HelpLink& l : helpLinks())
        EXPECT_TRUE(link(screen, l.title)->isEnabled());

    // Opening another link clears the failure.
    browser.works = true;
    link(screen, QStringLiteral("개인정보 안내"))->click();
    EXPECT_FALSE(showsText(screen, QStringLiteral("브라우저를 열지 못했습니다.")));
    browser.answer();
    ASSERT_TRUE(test::waitUntil([&] { return !screen.opening(); }));
    EXPECT_FALSE(screen.lastFailure().has_value());
    EXPECT_EQ(browser.asked.last(), QUrl(QStringLiteral("https://kivo.example/privacy")));
}

}  // namespace

#include "usage_help_widgets_test.moc"
