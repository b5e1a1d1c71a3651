#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/app_theme.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::drainEvents;

namespace {

QString accessibleName(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
}

QAccessible::Role accessibleRole(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->role() : QAccessible::NoRole;
}

// The themed application, restored afterwards so other tests see Qt's defaults.
class ThemedApp : public ::testing::Test {
protected:
    void SetUp() override {
        savedPalette_ = QApplication::palette();
        savedFont_ = QApplication::font();
        theme::install(qApp);
    }
    void TearDown() override {
        qApp->setStyleSheet(QString());
        QApplication::setPalette(savedPalette_);
        QApplication::setFont(savedFont_);
    }

private:
    QPalette savedPalette_;
    QFont savedFont_;
};

double hueDegrees(const QColor& c) {
    return c.toHsl().hslHueF() * 360.0;
}

TEST(ThemeColors, TheSchemeIsGeneratedFromTheSeed) {
    const theme::Colors& c = theme::colors();
    EXPECT_EQ(c.seed, QColor("#2F66C5"));
    // The primary family keeps the seed's blue and orders its tones: a dark primary with white
    // text, a pale container with near-black text.
    for (const QColor& color : {c.primary, c.primaryContainer, c.onPrimaryContainer}) {
        EXPECT_NEAR(hueDegrees(color), hueDegrees(c.seed), 15.0) << color.name().toStdString();
    }
    EXPECT_LT(c.primary.lightnessF(), 0.5);
    EXPECT_GT(c.primaryContainer.lightnessF(), 0.85);
    EXPECT_LT(c.onPrimaryContainer.lightnessF(), 0.2);
    // The fixed colours of the look.
    EXPECT_EQ(c.background, QColor("#F4F6FA"));
    EXPECT_EQ(c.surface, QColor("#FFFFFF"));
    EXPECT_EQ(c.onSurface, QColor("#1C2738"));
    EXPECT_EQ(c.cardBorder, QColor("#DFE5EE"));
    EXPECT_EQ(c.fieldBorder, QColor("#B8C4D8"));
    // Every colour is opaque.
    for (const QColor& color : {c.primary, c.disabledContainer, c.onDisabled, c.hoverOverlay}) {
        EXPECT_EQ(color.alpha(), 255);
    }
}

TEST(ThemeColors, TonesOutsideTheGamutLoseChromaNotHue) {
    const QColor seed("#2F66C5");
    // Far more chroma than sRGB can show at these tones.
    const QColor dark = theme::tonalColor(seed, 10, 200);
    const QColor light = theme::tonalColor(seed, 95, 200);
    EXPECT_NEAR(hueDegrees(light), hueDegrees(seed), 15.0);
    EXPECT_LT(dark.lightnessF(), light.lightnessF());
    EXPECT_EQ(theme::tonalColor(seed, 100, 48), QColor(255, 255, 255));
    EXPECT_EQ(theme::tonalColor(seed, 0, 48), QColor(0, 0, 0));
}

TEST(ThemeStyleSheet, EveryPlaceholderIsFilled) {
    const QString css = theme::styleSheet();
    EXPECT_FALSE(css.contains(QLatin1Char('%'))) << css.toStdString();
    EXPECT_TRUE(css.contains("border-radius: 18px"));
    EXPECT_TRUE(css.contains("#dfe5ee"));
}

TEST_F(ThemedApp, ControlsKeepTheirMinimumSizesInALayout) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    column->setSpacing(0);
    auto* filled = theme::filledButton("다음");
    auto* outlined = theme::outlinedButton("로그인");
    auto* text = theme::textButton("이전");
    auto* icon = theme::iconButton(theme::symbolIcon(theme::Symbol::menu), "메뉴");
    for (QWidget* w : std::initializer_list<QWidget*>{filled, outlined, text, icon}) {
        column->addWidget(w);
    }
    column->addStretch();
    page.resize(420, 400);
    page.show();
    drainEvents();
    EXPECT_GE(filled->height(), theme::kFilledButtonHeight);
    EXPECT_GE(outlined->height(), theme::kOutlinedButtonHeight);
    EXPECT_GE(text->height(), theme::kTextButtonHeight);
    EXPECT_GE(icon->height(), theme::kIconButtonSize);
    EXPECT_GE(icon->width(), theme::kIconButtonSize);
    // Buttons are named by their text, the icon button by its tooltip.
    EXPECT_EQ(accessibleName(filled), "다음");
    EXPECT_EQ(accessibleName(icon), "메뉴");
    EXPECT_EQ(icon->toolTip(), "메뉴");
}

TEST_F(ThemedApp, HeadingsAndImagesHaveTheirRoles) {
    QWidget page;
    auto* heading = theme::headingLabel("키본 계정으로 로그인", 24, &page);
    auto* picture = new QWidget(&page);
    theme::markAsImage(picture, "방패");
    auto* body = theme::bodyLabel("첫 줄 <b>그대로</b>\n둘째 줄", &page);
    EXPECT_EQ(accessibleRole(heading), QAccessible::Heading);
    EXPECT_EQ(accessibleName(heading), "키본 계정으로 로그인");
    // The size and weight come from the application's style sheet once the label is polished.
    heading->ensurePolished();
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pixelSize(), 24);
    // A size outside the theme's set is still shown at that size.
    auto* odd = theme::headingLabel("메뉴", 31, &page);
    odd->ensurePolished();
    EXPECT_EQ(odd->font().pixelSize(), 31);
    EXPECT_TRUE(odd->font().bold());
    EXPECT_EQ(accessibleRole(picture), QAccessible::Graphic);
    EXPECT_EQ(accessibleName(picture), "방패");
    // Body text is shown as written, markup included, while carrying its line height.
    EXPECT_EQ(theme::plainText(body), "첫 줄 <b>그대로</b>\n둘째 줄");
    EXPECT_EQ(accessibleName(body), "첫 줄 <b>그대로</b>\n둘째 줄");
    theme::setBodyText(body, "바뀐 글");
    EXPECT_EQ(accessibleName(body), "바뀐 글");
}

TEST_F(ThemedApp, TextFieldIsNamedByItsLabelAndShowsAnError) {
    theme::TextField field("아이디 또는 이메일");
    field.resize(400, 200);
    field.show();
    drainEvents();
    EXPECT_EQ(accessibleName(field.edit()), "아이디 또는 이메일");
    EXPECT_EQ(field.error(), std::nullopt);
    EXPECT_FALSE(field.errorLabel()->isVisible());

    field.setError(QStringLiteral("아이디 또는 이메일을 입력해 주세요."));
    EXPECT_EQ(field.error(), "아이디 또는 이메일을 입력해 주세요.");
    EXPECT_TRUE(field.errorLabel()->isVisible());
    EXPECT_TRUE(field.edit()->property("kivoError").toBool());
    // A long error is cut at three lines.
    const int lineSpacing = QFontMetrics(field.errorLabel()->font()).lineSpacing();
    field.setError(QString(400, QChar(u'가')));
    drainEvents();
    EXPECT_LE(field.errorLabel()->height(), 3 * lineSpacing);

    field.setError(std::nullopt);
    EXPECT_EQ(field.error(), std::nullopt);
    EXPECT_FALSE(field.edit()->property("kivoError").toBool());
}

TEST_F(ThemedApp, TitleBarHoldsTitleAndActions) {
    theme::TitleBar bar("KIVO VPN");
    auto* back = theme::iconButton(theme::symbolIcon(theme::Symbol::back), "뒤로");
    auto* menu = theme::iconButton(theme::symbolIcon(theme::Symbol::menu), "메뉴");
    bar.setLeading(back);
    bar.addTrailing(menu);
    bar.resize(420, theme::kTitleBarHeight);
    bar.show();
    drainEvents();
    EXPECT_EQ(bar.height(), theme::kTitleBarHeight);
    EXPECT_LT(back->x(), bar.title()->x());
    EXPECT_GT(menu->x(), bar.title()->x());
    QPointer<QToolButton> replaced(back);
    bar.setLeading(nullptr);
    EXPECT_TRUE(kivo::test::waitUntil([&] { return replaced.isNull(); }));
    EXPECT_EQ(bar.findChildren<QToolButton*>(), QList<QToolButton*>{menu});
}

// A screen reader reads a scroll area's children by index after asking how many there are; a
// scroll bar that goes away in between (the view got shorter) must not leave an index that
// points past the children.
TEST_F(ThemedApp, ScrollAreaChildrenDoNotDependOnItsScrollBars) {
    QScrollArea scroll;
    scroll.resize(300, 200);
    auto* content = new QWidget;
    content->setMinimumHeight(1000);
    scroll.setWidget(content);
    scroll.setWidgetResizable(true);
    scroll.show();
    test::drainEvents();
    ASSERT_TRUE(scroll.verticalScrollBar()->isVisible());
    QAccessibleInterface* area = QAccessible::queryAccessibleInterface(&scroll);
    ASSERT_NE(area, nullptr);
    const int withScrollBar = area->childCount();
    ASSERT_GT(withScrollBar, 0);

    content->setMinimumHeight(10);
    test::drainEvents();
    ASSERT_FALSE(scroll.verticalScrollBar()->isVisible());
    ASSERT_EQ(area->childCount(), withScrollBar);
    for (int i = 0; i < withScrollBar; ++i) {
        QAccessibleInterface* child = area->child(i);
        ASSERT_NE(child, nullptr) << i;
        EXPECT_EQ(child->object()->parent(), &scroll) << i;
    }
    EXPECT_EQ(area->child(withScrollBar), nullptr);
    EXPECT_EQ(area->child(-1), nullptr);
}

TEST(ThemeSymbols, EverySymbolDrawsSomething) {
    for (theme::Symbol s :
         {theme::Symbol::city, theme::Symbol::power, theme::Symbol::account, theme::Symbol::shield,
          theme::Symbol::shieldCheck, theme::Symbol::menu, theme::Symbol::back,
          theme::Symbol::refresh, theme::Symbol::visibility, theme::Symbol::visibilityOff}) {
        const QImage image = theme::symbolPixmap(s, 48, Qt::black, 2.0)
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(image.width(), 96);
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
        }
        EXPECT_GT(inked, 96 * 96 / 20) << static_cast<int>(s);
        EXPECT_LT(inked, 96 * 96 * 3 / 4) << static_cast<int>(s);
    }
}

}  // namespace
