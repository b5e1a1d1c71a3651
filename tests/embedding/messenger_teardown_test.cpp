// A window that closes while calls are in flight: the messenger goes away, and every call still
// waiting on it ends at once with ChannelClosedException instead of waiting forever (a frame
// that is never resumed is never freed).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "embedding/channel_errors.h"
#include "embedding/method_channel.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::drainEvents;

namespace {

// What the detached caller saw when it ended.
enum class Ending { none, answered, closed, otherError };

QCoro::Task<Value> askState(MethodChannel channel) {
    // A middle frame, as the client's own calls have, so the whole chain must unwind.
    co_return co_await channel.invokeMethod(QStringLiteral("state"));
}

QCoro::Task<void> pollState(MethodChannel channel, std::shared_ptr<Ending> ending) {
    try {
        co_await askState(channel);
        *ending = Ending::answered;
    } catch (const ChannelClosedException&) {
        *ending = Ending::closed;
    } catch (...) {
        *ending = Ending::otherError;
    }
}

enum class Moment {
    beforeDelivery,     // the call is still queued towards the handler
    handlerHoldsReply,  // the handler took it and has not answered
    answerQueued,       // the handler answered; the answer waits on the event loop
};

class MessengerTeardown : public ::testing::TestWithParam<Moment> {};

TEST_P(MessengerTeardown, EndsTheWaitingCallWithoutAnAnswer) {
    auto messenger = std::make_unique<BinaryMessenger>();
    MethodChannel host(messenger.get(), QStringLiteral("kr.kivo.vpn/vpn"));
    std::optional<MethodResult> held;
    const Moment moment = GetParam();
    host.setMethodCallHandler(
        [&](const MethodCall&, const MethodResult& result) { held = result; });
    auto ending = std::make_shared<Ending>(Ending::none);
    pollState(MethodChannel(messenger.get(), QStringLiteral("kr.kivo.vpn/vpn")), ending);
    if (moment != Moment::beforeDelivery) {
        QCoreApplication::sendPostedEvents(messenger.get());  // delivers the call
        ASSERT_TRUE(held.has_value());
    }
    if (moment == Moment::answerQueued) {
        held->success(Value(QStringLiteral("connected")));  // queued, not yet delivered
        held.reset();
    }
    EXPECT_EQ(*ending, Ending::none);

    messenger.reset();
    EXPECT_EQ(*ending, Ending::closed);

    // A host that answers after the window closed changes nothing and reaches nothing.
    if (held)
        held->success(Value(QStringLiteral("connected")));
    drainEvents();
    EXPECT_EQ(*ending, Ending::closed);
}

INSTANTIATE_TEST_SUITE_P(EveryMoment, MessengerTeardown,
                         ::testing::Values(Moment::beforeDelivery, Moment::handlerHoldsReply,
                                           Moment::answerQueued));

TEST(MessengerTeardownAnswered, AnAnsweredCallIsNotEndedAgain) {
    auto messenger = std::make_unique<BinaryMessenger>();
    MethodChannel host(messenger.get(), QStringLiteral("c"));
    host.setMethodCallHandler(
        [](const MethodCall&, const MethodResult& result) { result.success(Value(1)); });
    auto ending = std::make_shared<Ending>(Ending::none);
    pollState(MethodChannel(messenger.get(), QStringLiteral("c")), ending);
    drainEvents();
    ASSERT_EQ(*ending, Ending::answered);
    messenger.reset();
    EXPECT_EQ(*ending, Ending::answered);
}

}  // namespace
