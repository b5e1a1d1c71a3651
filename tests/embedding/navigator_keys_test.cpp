// The page stack's keyboard conventions: the first control of a pushed page has the focus,
// Escape leaves a page through its back control (and not while that control is off), and the
// focus goes back to where it was when the page closes.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include "embedding/navigator.h"
#include "support/run_task.h"

using namespace kivo;

namespace {

// A page with a back button, a title and one more control.
struct Page {
    Page() : widget(new QWidget) {
        auto* column = new QVBoxLayout(widget);
        back = new QPushButton(QStringLiteral("뒤로"));
        back->setProperty(kBackControlProperty, true);
        column->addWidget(new QLabel(QStringLiteral("이용권")));
        column->addWidget(back);
        field = new QLineEdit;
        column->addWidget(field);
    }
    QWidget* widget;
    QPushButton* back;
    QLineEdit* field;
};

struct Stack {
    Stack() {
        auto* root = new QWidget;
        auto* column = new QVBoxLayout(root);
        opener = new QPushButton(QStringLiteral("내 이용권"));
        column->addWidget(new QPushButton(QStringLiteral("연결")));
        column->addWidget(opener);
        navigator.setRoot(root);
        stack.resize(300, 300);
        stack.show();
        stack.activateWindow();
        active = QTest::qWaitForWindowActive(&stack);
        opener->setFocus();
    }
    void escape() {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &stack,
                        Qt::Key_Escape);
    }
    QStackedWidget stack;
    Navigator navigator{&stack};
    QPushButton* opener = nullptr;
    bool active = false;
};

TEST(NavigatorKeys, EscapeLeavesAPageThroughItsBackControlAndReturnsTheFocus) {
    Stack s;
    ASSERT_TRUE(s.active);
    Page page;
    int backs = 0;
    QObject::connect(page.back, &QPushButton::clicked, [&] {
        ++backs;
        s.navigator.pop(page.widget);
    });
    auto pushed = s.navigator.push(page.widget);
    // The page's first control, not the page itself, has the focus.
    EXPECT_EQ(QApplication::focusWidget(), page.back);
    // Escape from a field of the page, which does not use it.
    page.field->setFocus();
    s.escape();
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(s.navigator.depth(), 1);
    EXPECT_EQ(QApplication::focusWidget(), s.opener);
    test::runTask(std::move(pushed));
    // Escape on the root page does nothing.
    s.escape();
    EXPECT_EQ(s.navigator.depth(), 1);
}

TEST(NavigatorKeys, ABusyPageWhoseBackControlIsOffStaysOpen) {
    Stack s;
    ASSERT_TRUE(s.active);
    Page page;
    QObject::connect(page.back, &QPushButton::clicked, [&] { s.navigator.pop(page.widget); });
    auto pushed = s.navigator.push(page.widget);
    page.back->setEnabled(false);
    s.escape();
    EXPECT_EQ(s.navigator.depth(), 2);
    EXPECT_FALSE(s.navigator.back());
    page.back->setEnabled(true);
    // A page may also refuse while its back control stays on.
    page.widget->setProperty(kBackBlockedProperty, true);
    s.escape();
    EXPECT_EQ(s.navigator.depth(), 2);
    page.widget->setProperty(kBackBlockedProperty, false);
    EXPECT_TRUE(s.navigator.back());
    EXPECT_EQ(s.navigator.depth(), 1);
    test::runTask(std::move(pushed));
}

TEST(NavigatorKeys, APageWithoutBackControlIsPoppedAndAMarkedControlStartsTheFocus) {
    Stack s;
    ASSERT_TRUE(s.active);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* first = new QPushButton(QStringLiteral("취소"));
    auto* main = new QPushButton(QStringLiteral("저장"));
    main->setProperty(kInitialFocusProperty, true);
    column->addWidget(first);
    column->addWidget(main);
    auto pushed = s.navigator.push(page);
    EXPECT_EQ(QApplication::focusWidget(), main);
    s.escape();
    EXPECT_EQ(s.navigator.depth(), 1);
    EXPECT_FALSE(test::runTask(std::move(pushed)).isValid());
    EXPECT_EQ(QApplication::focusWidget(), s.opener);
}

// As in the host's window, the stack may go before its navigator: its teardown events reach the
// navigator's key filter while it is only a QWidget any more (the sanitizer build checks that the
// filter does not treat it as a stack then).
TEST(NavigatorKeys, StackDestroyedBeforeItsNavigator) {
    auto stack = std::make_unique<QStackedWidget>();
    Navigator navigator(stack.get());
    navigator.setRoot(new QWidget);
    ASSERT_EQ(navigator.depth(), 1);
    stack.reset();
    EXPECT_EQ(navigator.container(), nullptr);
}

TEST(NavigatorKeys, FirstFocusableSkipsHiddenDisabledAndUnfocusableWidgets) {
    QWidget view;
    auto* column = new QVBoxLayout(&view);
    auto* hidden = new QPushButton(QStringLiteral("숨김"));
    hidden->hide();
    auto* off = new QPushButton(QStringLiteral("꺼짐"));
    off->setEnabled(false);
    auto* label = new QLabel(QStringLiteral("글"));
    auto* target = new QPushButton(QStringLiteral("연결"));
    for (QWidget* w : std::initializer_list<QWidget*>{hidden, off, label, target})
        column->addWidget(w);
    EXPECT_EQ(firstFocusableChild(&view), target);
    target->setEnabled(false);
    EXPECT_EQ(firstFocusableChild(&view), nullptr);
    EXPECT_FALSE(focusFirstControl(&view));
}

}  // namespace
