// The keyboard conventions of the theme: the focus ring on every kind of control, Enter on
// buttons, containers without a focus stop of their own, the parking of the focus while a
// control is off, and the focus trap of a panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "client/app_theme.h"
#include "client/keyboard_focus.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::drainEvents;

namespace {

double luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool near(const QColor& a, const QColor& b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A themed window of the given surface colour, restored to Qt's defaults afterwards.
class KeyboardTheme : public ::testing::Test {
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
    void showActive(QWidget& w) {
        w.show();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    }

private:
    QPalette savedPalette_;
    QFont savedFont_;
};

TEST(FocusRingColour, StandsOutFromEveryLightSurface) {
    const theme::Colors& c = theme::colors();
    for (const QColor& surface : {c.surface, c.background, c.primaryContainer, c.cardBorder}) {
        EXPECT_GE(contrast(focus::ringColor(), surface), 3.0) << surface.name().toStdString();
    }
    EXPECT_GE(focus::kRingWidth, 2);
    // The text field's focused border is drawn in the same colour, 2 px wide.
    EXPECT_TRUE(
        theme::styleSheet().contains(QStringLiteral("border: 2px solid %1").arg(c.primary.name())));
}

TEST_F(KeyboardTheme, EveryKindOfControlGetsARingWhenFocusedByTheKeyboard) {
    for (const QColor& surface : {theme::colors().surface, theme::colors().background}) {
        SCOPED_TRACE(surface.name().toStdString());
        QWidget page;
        page.setAutoFillBackground(true);
        QPalette palette = page.palette();
        palette.setColor(QPalette::Window, surface);
        page.setPalette(palette);
        page.setStyleSheet(QStringLiteral("QWidget#page { background: %1; }").arg(surface.name()));
        page.setObjectName("page");
        page.setAttribute(Qt::WA_StyledBackground);
        auto* column = new QVBoxLayout(&page);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(16);
        auto* combo = new QComboBox;
        combo->addItems({"IKEv2", "WireGuard"});
        QWidget* controls[] = {theme::filledButton("다음"),
                               theme::outlinedButton("로그인"),
                               theme::textButton("이전"),
                               theme::iconButton(theme::symbolIcon(theme::Symbol::menu), "메뉴"),
                               combo,
                               new QCheckBox("기억하기")};
        for (QWidget* w : controls)
            column->addWidget(w, 0, Qt::AlignLeft);
        page.resize(360, 520);
        showActive(page);
        for (QWidget* control : controls) {
            SCOPED_TRACE(control->metaObject()->className());
            control->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(test::waitUntil([&] { return focus::visibleRing(&page) != nullptr; }));
            drainEvents();
            const QImage shot = page.grab().toImage();
            // Left of the control, in its middle: the gap (surface), then the ring of at least
            // 2 px in the ring colour, which stands out from the surface by 3:1 or more.
            const QPoint edge = control->mapTo(&page, QPoint(0, control->height() / 2));
            const int ringStart = edge.x() - focus::kRingGap - focus::kRingWidth;
            int ringPixels = 0;
            for (int x = ringStart; x < edge.x() - focus::kRingGap; ++x)
                ringPixels += near(shot.pixelColor(x, edge.y()), focus::ringColor()) ? 1 : 0;
            EXPECT_GE(ringPixels, 2);
            EXPECT_TRUE(near(shot.pixelColor(ringStart - 2, edge.y()), surface));
            EXPECT_GE(contrast(focus::ringColor(), shot.pixelColor(ringStart - 2, edge.y())), 3.0);
        }
        // A pointer click hides it: the ring is for the keyboard.
        QTest::mouseClick(controls[0], Qt::LeftButton);
        EXPECT_EQ(focus::visibleRing(&page), nullptr);
        // The next key brings it back.
        QTest::keyClick(controls[0], Qt::Key_Tab);
        EXPECT_NE(focus::visibleRing(&page), nullptr);
    }
}

TEST_F(KeyboardTheme, RingFollowsScrollingAndStaysInsideTheScrolledArea) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* holder = new QWidget;
    auto* inner = new QVBoxLayout(holder);
    QList<QPushButton*> buttons;
    for (int i = 0; i < 12; ++i) {
        buttons << theme::filledButton(QStringLiteral("버튼 %1").arg(i));
        inner->addWidget(buttons.last());
    }
    scroll->setWidget(holder);
    column->addWidget(scroll);
    page.resize(300, 300);
    showActive(page);
    // The scrolled container itself is no stop.
    EXPECT_EQ(scroll->focusPolicy(), Qt::NoFocus);
    buttons.last()->setFocus(Qt::TabFocusReason);
    scroll->ensureWidgetVisible(buttons.last());
    ASSERT_TRUE(test::waitUntil([&] {
        QWidget* ring = focus::visibleRing(&page);
        return ring && ring->geometry().contains(
                           buttons.last()->mapTo(&page, buttons.last()->rect().center()));
    }));
    QWidget* ring = focus::visibleRing(&page);
    const QRect port(scroll->viewport()->mapTo(&page, QPoint(0, 0)), scroll->viewport()->size());
    EXPECT_TRUE(port.contains(ring->geometry()));
    // Scrolled out of sight, the ring goes too.
    scroll->ensureWidgetVisible(buttons.first());
    EXPECT_TRUE(test::waitUntil([&] { return focus::visibleRing(&page) == nullptr; }));
}

TEST_F(KeyboardTheme, EnterPressesTheFocusedButtonButKeepsItsMeaningInAField) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* field = new QLineEdit;
    auto* push = theme::filledButton("로그인");
    auto* tool = theme::iconButton(theme::symbolIcon(theme::Symbol::menu), "메뉴");
    auto* off = theme::outlinedButton("연결");
    off->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{field, push, tool, off})
        column->addWidget(w);
    showActive(page);
    QSignalSpy pushed(push, &QPushButton::clicked);
    QSignalSpy tooled(tool, &QToolButton::clicked);
    QSignalSpy submitted(field, &QLineEdit::returnPressed);

    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        push->setFocus();
        QTest::keyClick(push, key);
        tool->setFocus();
        QTest::keyClick(tool, key);
        field->setFocus();
        QTest::keyClick(field, key);
    }
    EXPECT_EQ(pushed.count(), 2);
    EXPECT_EQ(tooled.count(), 2);
    EXPECT_EQ(submitted.count(), 2);
    // Space still works, and a held Enter presses once: its repeats are no new presses.
    push->setFocus();
    QTest::keyClick(push, Qt::Key_Space);
    QTest::keyPress(push, Qt::Key_Return);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(push, &repeat);
    QApplication::sendEvent(push, &repeat);
    QTest::keyRelease(push, Qt::Key_Return);
    EXPECT_EQ(pushed.count(), 4);
    // Ctrl+Enter is not a press, and a disabled button is not pressed.
    QTest::keyClick(push, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(pushed.count(), 4);
    QSignalSpy offPressed(off, &QPushButton::clicked);
    QTest::keyClick(off, Qt::Key_Return);
    EXPECT_EQ(offPressed.count(), 0);
}

TEST_F(KeyboardTheme, DialogsCloseWithEscapeAndEnterPressesTheFocusedAnswer) {
    QWidget parent;
    showActive(parent);
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        QDialog dialog(&parent);
        auto* row = new QHBoxLayout(&dialog);
        auto* cancel = theme::outlinedButton("취소");
        auto* confirm = theme::filledButton("초기화");
        confirm->setDefault(true);
        QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
        QObject::connect(confirm, &QPushButton::clicked, &dialog, &QDialog::accept);
        row->addWidget(cancel);
        row->addWidget(confirm);
        dialog.open();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        cancel->setFocus();
        QTest::keyClick(cancel, key);
        // Escape rejects; Enter presses the focused "취소", not the default button.
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
}

TEST_F(KeyboardTheme, AControlSwitchedOffParksTheFocusAndGetsItBack) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* status = new QLabel("연결되지 않음");
    auto* power = theme::filledButton("연결");
    auto* other = theme::outlinedButton("내 이용권");
    column->addWidget(status);
    column->addWidget(power);
    column->addWidget(other);
    showActive(page);
    power->setFocus();

    focus::setEnabledKeepingFocus(power, false, status);
    // Not the next control: the status text holds the focus and is no Tab stop of its own.
    EXPECT_EQ(QApplication::focusWidget(), status);
    EXPECT_EQ(status->focusPolicy(), Qt::NoFocus);
    focus::setEnabledKeepingFocus(power, true, status);
    EXPECT_EQ(QApplication::focusWidget(), power);

    // A user who moved on meanwhile keeps their place.
    focus::setEnabledKeepingFocus(power, false, status);
    other->setFocus();
    focus::setEnabledKeepingFocus(power, true, status);
    EXPECT_EQ(QApplication::focusWidget(), other);

    // A control that cannot take the focus yet gets it when it can.
    power->setEnabled(false);
    focus::focusOrPark(power, status);
    EXPECT_EQ(QApplication::focusWidget(), status);
    focus::setEnabledKeepingFocus(power, true, status);
    EXPECT_EQ(QApplication::focusWidget(), power);
}

TEST_F(KeyboardTheme, TrapKeepsTabAndArrowsInsideThePanelUntilReleased) {
    QWidget page;
    auto* row = new QHBoxLayout(&page);
    auto* opener = theme::iconButton(theme::symbolIcon(theme::Symbol::menu), "메뉴");
    auto* behind = theme::outlinedButton("내 이용권");
    auto* panel = new QWidget;
    auto* column = new QVBoxLayout(panel);
    auto* first = theme::textButton("이용권");
    auto* off = theme::textButton("사용량");
    off->setEnabled(false);
    auto* last = theme::textButton("로그아웃");
    for (QWidget* w : std::initializer_list<QWidget*>{first, off, last})
        column->addWidget(w);
    row->addWidget(opener);
    row->addWidget(behind);
    row->addWidget(panel);
    showActive(page);
    int escapes = 0;
    focus::FocusTrap trap(panel, [&] { ++escapes; });
    opener->setFocus();
    trap.activate(opener);
    EXPECT_EQ(QApplication::focusWidget(), first);

    const auto press = [](Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, mods);
        return QApplication::focusWidget();
    };
    // Disabled entries are skipped; the ends wrap around instead of leaving the panel.
    EXPECT_EQ(press(Qt::Key_Tab), last);
    EXPECT_EQ(press(Qt::Key_Tab), first);
    EXPECT_EQ(press(Qt::Key_Tab, Qt::ShiftModifier), last);
    EXPECT_EQ(press(Qt::Key_Backtab), first);
    EXPECT_EQ(press(Qt::Key_Up), last);
    EXPECT_EQ(press(Qt::Key_Down), first);
    EXPECT_EQ(press(Qt::Key_Right), last);
    EXPECT_EQ(press(Qt::Key_Left), first);
    press(Qt::Key_Escape);
    EXPECT_EQ(escapes, 1);
    EXPECT_TRUE(trap.active());

    trap.release();
    EXPECT_EQ(QApplication::focusWidget(), opener);
    // Released, Tab goes through the whole window again.
    EXPECT_EQ(press(Qt::Key_Tab), behind);
}

}  // namespace
