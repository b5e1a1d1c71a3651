// A fenced label is placed, and drawn, exactly as the same label without the fence, whatever its
// text does; a text of the same height stays inside the fence and lays nothing else out again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <functional>

#include "client/app_theme.h"
#include "client/layout_fence.h"
#include "support/run_task.h"

namespace kivo::theme {
namespace {

using test::drainEvents;

// Counts the layout requests a widget receives.
class LayoutRequestCounter : public QObject {
public:
    explicit LayoutRequestCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest)
            ++count;
        return false;
    }
};

// The connection view's shape: a page that scrolls, a centred column and a card holding a
// heading, a status text and a button.
struct Page {
    QWidget window;
    QWidget* view = nullptr;
    QFrame* card = nullptr;
    QLabel* heading = nullptr;
    QLabel* status = nullptr;

    explicit Page(bool fenced) {
        auto* root = new QVBoxLayout(&window);
        root->setContentsMargins(0, 0, 0, 0);
        const CentredColumn column = centredColumn(&window, 620, false);
        view = column.view;
        root->addWidget(view);
        auto* content = new QVBoxLayout(column.content);
        card = theme::card(column.content);
        auto* inner = new QVBoxLayout(card);
        inner->setContentsMargins(20, 20, 20, 20);
        heading = headingLabel(QStringLiteral("연결되지 않음"), kDisplayTextSize, card);
        status = bodyLabel(QStringLiteral("연결 방식을 확인하고 시작하세요."), card);
        for (QLabel* label : {heading, status})
            inner->addWidget(fenced ? static_cast<QWidget*>(new LayoutFence(label, card)) : label);
        inner->addWidget(filledButton(QStringLiteral("연결"), card));
        content->addWidget(card);
        content->addWidget(outlinedButton(QStringLiteral("도움받기"), column.content));
        content->addStretch(1);
        // Which of the two windows has the focus is no part of the comparison.
        for (QPushButton* button : window.findChildren<QPushButton*>())
            button->setFocusPolicy(Qt::NoFocus);
        window.resize(420, 760);
        window.show();
        drainEvents();
    }

    QList<QRect> placesOf(const QList<QWidget*>& widgets) const {
        QList<QRect> places;
        for (QWidget* widget : widgets)
            places << QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        return places;
    }
    QList<QRect> places() const {
        QList<QWidget*> widgets{card, heading, status};
        for (QPushButton* button : window.findChildren<QPushButton*>())
            widgets << button;
        return placesOf(widgets);
    }
};

class LayoutFenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedPalette_ = QApplication::palette();
        savedFont_ = QApplication::font();
        install(qApp);
    }
    void TearDown() override {
        qApp->setStyleSheet(QString());
        QApplication::setPalette(savedPalette_);
        QApplication::setFont(savedFont_);
    }

    // Does the same to both pages and checks they still look the same.
    void expectAlike(const char* step, const std::function<void(Page&)>& change) {
        change(plain_);
        change(fenced_);
        drainEvents();
        EXPECT_EQ(fenced_.places(), plain_.places()) << step;
        EXPECT_EQ(fenced_.window.grab().toImage(), plain_.window.grab().toImage()) << step;
    }

    Page plain_{false};
    Page fenced_{true};

private:
    QPalette savedPalette_;
    QFont savedFont_;
};

TEST(LayoutFenceHints, AWidthBelowTheOneGivenChangesNoPlace) {
    using Hints = LayoutFence::Hints;
    const QSizePolicy wrapping = [] {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        return policy;
    }();
    const Hints before{QSize(200, 24), QSize(60, 24), 24, wrapping};
    struct Case {
        const char* what;
        Hints after;
        bool alike;
    };
    const Case cases[] = {
        {"same hints", before, true},
        {"narrower and wider text, both below the width",
         {{150, 24}, {80, 24}, 24, wrapping},
         true},
        {"hint reaches the width", {{300, 24}, {60, 24}, 24, wrapping}, false},
        {"longest word reaches the width", {{200, 24}, {300, 24}, 24, wrapping}, false},
        {"another line at this width", {{200, 24}, {60, 24}, 48, wrapping}, false},
        {"taller hint", {{200, 30}, {60, 24}, 24, wrapping}, false},
        {"taller minimum", {{200, 24}, {60, 30}, 24, wrapping}, false},
        {"another policy", {{200, 24}, {60, 24}, 24, QSizePolicy()}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LayoutFence::placesAlike(before, c.after, 300), c.alike) << c.what;
    // A hint that already was the widget's width may have decided it.
    EXPECT_FALSE(LayoutFence::placesAlike({{300, 24}, {60, 24}, 24, wrapping},
                                          {{200, 24}, {60, 24}, 24, wrapping}, 300));
}

TEST_F(LayoutFenceTest, TextOfTheSameHeightRepaintsAloneAndLooksTheSame) {
    drainEvents();  // what showing the window left to do
    LayoutRequestCounter card(fenced_.card);
    expectAlike("a progress text", [](Page& page) {
        setBodyText(page.status, QStringLiteral("서버 설정을 확인하는 중입니다"));
    });
    expectAlike("the next one", [](Page& page) {
        setBodyText(page.status, QStringLiteral("연결 정보를 안전하게 불러오는 중입니다"));
    });
    expectAlike("a new state",
                [](Page& page) { page.heading->setText(QStringLiteral("연결 중")); });
    EXPECT_EQ(card.count, 0) << "the card was laid out again for texts of the same height";
}

TEST_F(LayoutFenceTest, TextOfAnotherHeightIsLaidOutAsWithoutTheFence) {
    LayoutRequestCounter card(fenced_.card);
    const QString longText = QStringLiteral(
        "서버에서 연결을 준비하는 중입니다. 잠시만 기다려 주세요. 이 작업은 몇 초 정도 걸릴 수 "
        "있으며 창을 닫아도 연결은 계속 준비됩니다.");
    expectAlike("two lines and more", [&](Page& page) { setBodyText(page.status, longText); });
    EXPECT_GT(card.count, 0);
    expectAlike("one line again", [](Page& page) {
        setBodyText(page.status, QStringLiteral("VPN 연결을 확인하는 중입니다"));
    });
    expectAlike("no text", [](Page& page) { setBodyText(page.status, QString()); });
}

TEST_F(LayoutFenceTest, ResizedWindowsLookTheSameAfterHeldChanges) {
    // The first change is held by the fence; the layouts around then meet other widths.
    expectAlike("held change", [](Page& page) {
        setBodyText(page.status, QStringLiteral("연결 권한을 요청하는 중입니다"));
    });
    for (const int width : {260, 200, 150, 420, 260, 700}) {
        expectAlike("resized", [width](Page& page) { page.window.resize(width, 600); });
        expectAlike("text at that width", [](Page& page) {
            setBodyText(page.status,
                        plainText(page.status) == QStringLiteral("연결 권한을 요청하는 중입니다")
                            ? QStringLiteral("이 기기의 연결 정보를 준비하는 중입니다")
                            : QStringLiteral("연결 권한을 요청하는 중입니다"));
        });
    }
}

TEST_F(LayoutFenceTest, ChangesWhileHiddenShowWhenTheViewIsBack) {
    expectAlike("view hidden", [](Page& page) { page.view->hide(); });
    expectAlike("long text while hidden", [](Page& page) {
        setBodyText(page.status,
                    QStringLiteral("현재 상태를 확인한 뒤 다시 연결하세요. 연결이 끝나지 않으면 "
                                   "잠시 후 다시 시도해 주세요. 문제가 계속되면 도움받기를 "
                                   "눌러 주세요."));
    });
    expectAlike("view back", [](Page& page) { page.view->show(); });
    expectAlike("label hidden", [](Page& page) { page.status->hide(); });
    EXPECT_FALSE(fenced_.status->parentWidget()->isVisible());
    expectAlike("label back", [](Page& page) { page.status->show(); });
    EXPECT_TRUE(fenced_.status->parentWidget()->isVisible());
}

TEST_F(LayoutFenceTest, SettledLayoutsAreTheOnesTheEventLoopWouldReach) {
    // A change of height in the card moves everything below it, level by level.
    const QString longText = QStringLiteral(
        "현재 상태를 확인한 뒤 다시 연결하세요. 연결이 끝나지 않으면 잠시 후 다시 시도해 주세요.");
    setBodyText(plain_.status, longText);
    drainEvents();
    setBodyText(fenced_.status, longText);
    settleLayouts();
    // Nothing else ran: the fenced page is already where the plain one got through the loop.
    EXPECT_EQ(fenced_.places(), plain_.places());
    drainEvents();
    EXPECT_EQ(fenced_.places(), plain_.places());
}

}  // namespace
}  // namespace kivo::theme
