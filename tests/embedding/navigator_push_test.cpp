// What a push resolves with: the result its page was popped with, nothing when the page was
// dropped or deleted, and an end on WindowClosedException when the navigator goes away while
// the push waits (a frame that is never resumed is never freed, and the views its caller would
// touch may already be gone).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <QStackedWidget>
#include <QWidget>

#include "embedding/channel_errors.h"
#include "embedding/navigator.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::drainEvents;

namespace {

struct Outcome {
    enum class Ending { waiting, resolved, stackClosed, otherError };
    Ending ending = Ending::waiting;
    QVariant result;
    bool ranOnAfterThePush = false;
};

// A caller of the shape the screens have: a middle frame that goes on after the push.
QCoro::Task<QVariant> openPage(Navigator* navigator, QWidget* page, Outcome* outcome) {
    QVariant result = co_await navigator->push(page);
    outcome->ranOnAfterThePush = true;
    co_return result;
}

QCoro::Task<void> openAndRecord(Navigator* navigator, QWidget* page,
                                std::shared_ptr<Outcome> outcome) {
    try {
        outcome->result = co_await openPage(navigator, page, outcome.get());
        outcome->ending = Outcome::Ending::resolved;
    } catch (const ChannelClosedException&) {
        outcome->ending = Outcome::Ending::stackClosed;
    } catch (...) {
        outcome->ending = Outcome::Ending::otherError;
    }
}

struct Fixture {
    Fixture() { navigator->setRoot(new QWidget); }
    // The stack goes first, as in the host's window: its children are built before the engine.
    std::unique_ptr<QStackedWidget> stack = std::make_unique<QStackedWidget>();
    std::unique_ptr<Navigator> navigator = std::make_unique<Navigator>(stack.get());
};

TEST(NavigatorPush, ResolvesWithThePopResultOnceThePopHasReturned) {
    Fixture f;
    auto outcome = std::make_shared<Outcome>();
    auto* page = new QWidget;
    openAndRecord(f.navigator.get(), page, outcome);
    ASSERT_EQ(f.navigator->top(), page);
    f.navigator->pop(page, QStringLiteral("post-7"));
    EXPECT_EQ(outcome->ending, Outcome::Ending::waiting);
    drainEvents();
    EXPECT_EQ(outcome->ending, Outcome::Ending::resolved);
    EXPECT_EQ(outcome->result.toString(), QStringLiteral("post-7"));
}

// Each way a page leaves without a result of its own resolves its push with nothing, and a page
// above a popped one closes with it.
TEST(NavigatorPush, PagesLeavingWithoutAResultResolveWithNothing) {
    Fixture f;
    auto lower = std::make_shared<Outcome>();
    auto upper = std::make_shared<Outcome>();
    auto* lowerPage = new QWidget;
    openAndRecord(f.navigator.get(), lowerPage, lower);
    openAndRecord(f.navigator.get(), new QWidget, upper);
    f.navigator->pop(lowerPage, 1);
    drainEvents();
    EXPECT_EQ(lower->result.toInt(), 1);
    EXPECT_EQ(upper->ending, Outcome::Ending::resolved);
    EXPECT_FALSE(upper->result.isValid());

    auto dropped = std::make_shared<Outcome>();
    openAndRecord(f.navigator.get(), new QWidget, dropped);
    f.navigator->setRoot(new QWidget);
    drainEvents();
    EXPECT_EQ(dropped->ending, Outcome::Ending::resolved);
    EXPECT_FALSE(dropped->result.isValid());

    auto deleted = std::make_shared<Outcome>();
    auto* page = new QWidget;
    openAndRecord(f.navigator.get(), page, deleted);
    delete page;
    drainEvents();
    EXPECT_EQ(deleted->ending, Outcome::Ending::resolved);
    EXPECT_FALSE(deleted->result.isValid());
}

enum class Moment { pageShown, popDeliveryQueued };

class NavigatorTeardown : public ::testing::TestWithParam<Moment> {};

TEST_P(NavigatorTeardown, EndsTheWaitingPushWithoutRunningItsCaller) {
    Fixture f;
    auto outcome = std::make_shared<Outcome>();
    auto* page = new QWidget;
    openAndRecord(f.navigator.get(), page, outcome);
    if (GetParam() == Moment::popDeliveryQueued)
        f.navigator->pop(page, QStringLiteral("late"));
    ASSERT_EQ(outcome->ending, Outcome::Ending::waiting);

    f.stack.reset();
    f.navigator.reset();
    EXPECT_EQ(outcome->ending, Outcome::Ending::stackClosed);
    EXPECT_FALSE(outcome->ranOnAfterThePush);
    // The frames are gone: only this test still holds the outcome.
    EXPECT_EQ(outcome.use_count(), 1);
    drainEvents();
    EXPECT_EQ(outcome->ending, Outcome::Ending::stackClosed);
}

INSTANTIATE_TEST_SUITE_P(EveryMoment, NavigatorTeardown,
                         ::testing::Values(Moment::pageShown, Moment::popDeliveryQueued));

}  // namespace
