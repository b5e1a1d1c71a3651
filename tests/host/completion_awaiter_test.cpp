// Waiting for a platform completion handler: the value comes back on the main loop, a second
// call changes nothing, and a handler the platform drops without calling ends the wait on the
// window's closing instead of leaving the frame suspended for ever. Waiting for an engine's
// answer, which comes from the main queue already: the waiter goes on inside the answer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "embedding/channel_errors.h"
#include "host/completion_awaiter.h"
#include "support/run_task.h"

using namespace kivo;
using namespace kivo::host;
using kivo::test::drainEvents;

namespace {

using Done = CompletionAwaiter<int>::Done;

struct Seen {
    std::optional<int> value;
    bool closed = false;
    int endings = 0;
};

QCoro::Task<void> waitFor(std::function<void(Done)> start, std::shared_ptr<Seen> seen) {
    try {
        auto answered = awaitCompletion<int>(std::move(start));
        seen->value = co_await answered;
    } catch (const ChannelClosedException&) {
        seen->closed = true;
    }
    ++seen->endings;
}

TEST(CompletionAwaiter, AnswersOnceFromTheMainLoop) {
    std::optional<Done> held;
    auto seen = std::make_shared<Seen>();
    waitFor([&](Done done) { held = std::move(done); }, seen);
    ASSERT_TRUE(held.has_value());
    (*held)(7);
    (*held)(8);
    EXPECT_EQ(seen->endings, 0);  // not inside the platform's own call
    drainEvents();
    EXPECT_EQ(seen->value, 7);
    EXPECT_EQ(seen->endings, 1);
    held.reset();
    drainEvents();
    EXPECT_EQ(seen->endings, 1);
}

TEST(CompletionAwaiter, AHandlerDroppedUnansweredEndsTheWaitAsClosed) {
    // Dropped later, by whatever held it going away.
    std::optional<Done> held;
    auto later = std::make_shared<Seen>();
    waitFor([&](Done done) { held = std::move(done); }, later);
    EXPECT_EQ(later->endings, 0);
    held.reset();
    EXPECT_TRUE(later->closed);
    EXPECT_EQ(later->endings, 1);
    EXPECT_EQ(later.use_count(), 1);  // the frame is gone

    // Dropped before the platform's call even returned.
    auto atOnce = std::make_shared<Seen>();
    waitFor([](Done) {}, atOnce);
    EXPECT_TRUE(atOnce->closed);
    EXPECT_EQ(atOnce->endings, 1);
    EXPECT_EQ(atOnce.use_count(), 1);
}

QCoro::Task<void> waitForAnswer(std::function<void(Done)> start, std::shared_ptr<Seen> seen) {
    try {
        auto answered = awaitAnswer<int>(std::move(start));
        seen->value = co_await answered;
    } catch (const ChannelClosedException&) {
        seen->closed = true;
    }
    ++seen->endings;
}

TEST(CompletionAwaiter, AnEngineAnswerResumesInsideTheAnswerOnce) {
    std::optional<Done> held;
    auto seen = std::make_shared<Seen>();
    waitForAnswer([&](Done done) { held = std::move(done); }, seen);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(seen->endings, 0);
    (*held)(7);
    EXPECT_EQ(seen->value, 7);  // no trip through the event loop
    EXPECT_EQ(seen->endings, 1);
    (*held)(8);
    drainEvents();
    EXPECT_EQ(seen->value, 7);
    EXPECT_EQ(seen->endings, 1);
    held.reset();
    EXPECT_EQ(seen->endings, 1);
    EXPECT_EQ(seen.use_count(), 1);  // the frame is gone

    // Answered before the asking call returned: the waiter does not suspend at all.
    auto atOnce = std::make_shared<Seen>();
    waitForAnswer([](Done done) { done(3); }, atOnce);
    EXPECT_EQ(atOnce->value, 3);
    EXPECT_FALSE(atOnce->closed);
    EXPECT_EQ(atOnce->endings, 1);
    EXPECT_EQ(atOnce.use_count(), 1);

    // Dropped unanswered, later or at once: the wait ends as closed.
    auto dropped = std::make_shared<Seen>();
    waitForAnswer([&](Done done) { held = std::move(done); }, dropped);
    held.reset();
    EXPECT_TRUE(dropped->closed);
    auto droppedAtOnce = std::make_shared<Seen>();
    waitForAnswer([](Done) {}, droppedAtOnce);
    EXPECT_TRUE(droppedAtOnce->closed);
    EXPECT_EQ(droppedAtOnce.use_count(), 1);
}

}  // namespace
