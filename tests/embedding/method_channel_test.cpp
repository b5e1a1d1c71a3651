#include <gtest/gtest.h>

#include "embedding/channel_errors.h"
#include "embedding/method_channel.h"
#include "embedding/standard_codec.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::drainEvents;
using kivo::test::runTask;

namespace {

QCoro::Task<Value> callAndMark(const MethodChannel& channel, QString method, bool* returned) {
    auto task = channel.invokeMethod(method, Value("ping"));
    *returned = true;  // reached before any answer can have been delivered
    co_return co_await std::move(task);
}

TEST(MethodChannel, AnswersLaterOnTheEventLoop) {
    BinaryMessenger messenger;
    MethodChannel host(&messenger, "kr.kivo.vpn/vpn");
    bool handled = false;
    host.setMethodCallHandler([&](const MethodCall& call, const MethodResult& result) {
        handled = true;
        Value::Map echo;
        echo.emplace_back("method", call.method);
        echo.emplace_back("args", call.arguments);
        result.success(Value(std::move(echo)));
    });
    MethodChannel client(&messenger, "kr.kivo.vpn/vpn");
    bool returned = false;
    auto task = callAndMark(client, "state", &returned);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(handled) << "the handler ran inside the caller's stack";
    const Value answer = runTask(std::move(task));
    EXPECT_EQ(*answer.find("method"), Value("state"));
    EXPECT_EQ(*answer.find("args"), Value("ping"));
}

TEST(MethodChannel, ValuesAreCopiedNotShared) {
    BinaryMessenger messenger;
    MethodChannel host(&messenger, "c");
    Value seen;
    host.setMethodCallHandler([&](const MethodCall& call, const MethodResult& result) {
        seen = call.arguments;
        result.success(Value());
    });
    Value argument(Value::List{Value("a")});
    auto task = MethodChannel(&messenger, "c").invokeMethod("m", argument);
    argument.toList().emplace_back("changed after the call");
    runTask(std::move(task));
    EXPECT_EQ(seen, Value(Value::List{Value("a")}));
}

TEST(MethodChannel, MissingHandlerAndUnknownMethodAreNotImplemented) {
    BinaryMessenger messenger;
    MethodChannel nobody(&messenger, "kr.kivo.vpn/app");
    EXPECT_THROW(runTask(nobody.invokeMethod("desktopSettings")), NotImplementedException);

    MethodChannel host(&messenger, "kr.kivo.vpn/vpn");
    host.setMethodCallHandler(
        [](const MethodCall&, const MethodResult& result) { result.notImplemented(); });
    EXPECT_THROW(runTask(MethodChannel(&messenger, "kr.kivo.vpn/vpn").invokeMethod("Connect")),
                 NotImplementedException);

    host.setMethodCallHandler({});
    EXPECT_THROW(runTask(MethodChannel(&messenger, "kr.kivo.vpn/vpn").invokeMethod("state")),
                 NotImplementedException);
}

TEST(MethodChannel, ErrorAnswersBecomePlatformErrors) {
    BinaryMessenger messenger;
    MethodChannel host(&messenger, "c");
    host.setMethodCallHandler([](const MethodCall&, const MethodResult& result) {
        Value::Map details;
        details.emplace_back("state", "connected");
        result.error("engine_busy", "", Value(std::move(details)));
    });
    try {
        runTask(MethodChannel(&messenger, "c").invokeMethod("connect"));
        FAIL() << "no error";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), "engine_busy");
        EXPECT_EQ(*e.details().find("state"), Value("connected"));
    }
}

TEST(MethodChannel, EachCallIsAnsweredExactlyOnce) {
    BinaryMessenger messenger;
    MethodChannel host(&messenger, "c");
    std::optional<MethodResult> kept;
    host.setMethodCallHandler([&](const MethodCall&, const MethodResult& result) {
        result.success(Value(1));
        result.error("late");  // ignored
        kept = result;
    });
    int answers = 0;
    messenger.send("c", StandardCodec::encodeMethodCall({"m", Value()}),
                   [&](const QByteArray&) { ++answers; });
    drainEvents();
    ASSERT_TRUE(kept);
    kept->success(Value(2));  // a copy shares the answered state
    drainEvents();
    EXPECT_EQ(answers, 1);
}

TEST(MethodChannel, UndecodableCallIsRefusedNotCrashed) {
    BinaryMessenger messenger;
    bool called = false;
    MethodChannel(&messenger, "c")
        .setMethodCallHandler([&](const MethodCall&, const MethodResult& r) {
            called = true;
            r.success();
        });
    QByteArray reply;
    messenger.send("c", QByteArray("\x63\x01", 2), [&](const QByteArray& r) { reply = r; });
    drainEvents();
    EXPECT_FALSE(called);
    EXPECT_FALSE(StandardCodec::decodeEnvelope(reply).ok);
}

}  // namespace
