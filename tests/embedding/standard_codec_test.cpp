#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "embedding/method_channel.h"
#include "embedding/standard_codec.h"

using kivo::CodecException;
using kivo::StandardCodec;
using kivo::Value;

namespace {

Value nestedSample() {
    Value::Map inner;
    inner.emplace_back("lease_id", "0f8fad5b-d9cb-469f-a165-70867728950e");
    inner.emplace_back(Value(7), Value::List{Value(1), Value("two"), Value()});
    inner.emplace_back("empty", Value::Map{});
    Value::Map outer;
    outer.emplace_back("inner", Value(std::move(inner)));
    outer.emplace_back("list", Value::List{Value::List{Value::List{}}, Value(false)});
    return Value(std::move(outer));
}

TEST(StandardCodec, RoundTripsEveryValueKind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Value> cases = {
        Value(),
        Value(true),
        Value(false),
        Value(0),
        Value(-1),
        Value(std::numeric_limits<int32_t>::max()),
        Value(static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1),
        Value(std::numeric_limits<int64_t>::max()),
        Value(std::numeric_limits<int64_t>::min()),
        Value(3.25),
        Value(-0.0),
        Value(nan),
        Value(std::numeric_limits<double>::infinity()),
        Value(-std::numeric_limits<double>::infinity()),
        Value(""),
        Value(QStringLiteral("연결됨 ✓ 𝄞 \u0000 end")),
        Value(QStringLiteral("\uFEFFstate")),  // a leading byte-order mark is text too
        Value(QStringLiteral("\uFEFF")),
        Value(QString(300, QLatin1Char('x'))),    // two-byte size
        Value(QString(70000, QLatin1Char('y'))),  // four-byte size
        Value(QByteArray()),
        Value(QByteArray(1024 * 1024, '\xab')),  // 1 MiB
        Value(Value::List{}),
        nestedSample(),
    };
    for (const Value& v : cases) {
        SCOPED_TRACE(v.debugString().left(80).toStdString());
        EXPECT_EQ(StandardCodec::decodeValue(StandardCodec::encodeValue(v)), v);
    }
}

TEST(StandardCodec, KeepsMapOrderAndNonStringKeys) {
    Value::Map map;
    map.emplace_back("z", 1);
    map.emplace_back("a", 2);
    map.emplace_back(Value(5), "five");
    const Value decoded = StandardCodec::decodeValue(StandardCodec::encodeValue(Value(map)));
    ASSERT_TRUE(decoded.isMap());
    ASSERT_EQ(decoded.toMap().size(), 3u);
    EXPECT_EQ(decoded.toMap()[0].first, Value("z"));
    EXPECT_EQ(decoded.toMap()[1].first, Value("a"));
    EXPECT_EQ(decoded.toMap()[2].first, Value(5));
}

TEST(StandardCodec, DoublesAreAlignedAfterOtherValues) {
    const Value v(Value::List{Value("abc"), Value(1.5), Value(true), Value(2.5)});
    const QByteArray bytes = StandardCodec::encodeValue(v);
    EXPECT_EQ(StandardCodec::decodeValue(bytes), v);
}

QByteArray bytesOf(std::initializer_list<int> list) {
    QByteArray out;
    for (int b : list)
        out.append(static_cast<char>(b));
    return out;
}

TEST(StandardCodec, RefusesMalformedInput) {
    QByteArray deep;
    for (int i = 0; i < 100000; ++i)
        deep.append(char(12)).append(char(1));  // list of list of …
    deep.append(char(0));
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"unknown tag", bytesOf({99})},
        {"typed list tag not supported", bytesOf({9, 0})},
        {"truncated int32", bytesOf({3, 1, 2})},
        {"truncated int64", bytesOf({4, 1, 2, 3, 4})},
        {"truncated double padding", bytesOf({6, 0, 0})},
        {"string longer than message", bytesOf({7, 10, 'a', 'b'})},
        {"two-byte size cut", bytesOf({7, 254, 1})},
        {"four-byte huge size", bytesOf({8, 255, 0xff, 0xff, 0xff, 0x7f})},
        {"list size past end", bytesOf({12, 255, 0xff, 0xff, 0xff, 0xff})},
        {"map size past end", bytesOf({13, 200, 0, 0})},
        {"map missing value", bytesOf({13, 1, 0})},
        {"invalid utf-8", bytesOf({7, 2, 0xc3, 0x28})},
        {"trailing bytes", bytesOf({0, 0})},
        {"nested absurdly deep", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(StandardCodec::decodeValue(c.bytes), CodecException);
    }
}

TEST(StandardCodec, MethodCallsAndEnvelopes) {
    const kivo::MethodCall call{QStringLiteral("connect"), nestedSample()};
    const kivo::MethodCall back =
        StandardCodec::decodeMethodCall(StandardCodec::encodeMethodCall(call));
    EXPECT_EQ(back.method, call.method);
    EXPECT_EQ(back.arguments, call.arguments);
    const kivo::MethodCall marked{QStringLiteral("\uFEFFstate"), Value()};
    EXPECT_EQ(StandardCodec::decodeMethodCall(StandardCodec::encodeMethodCall(marked)).method,
              marked.method);

    const auto ok = StandardCodec::decodeEnvelope(StandardCodec::encodeSuccessEnvelope(Value(42)));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, Value(42));

    const auto err = StandardCodec::decodeEnvelope(
        StandardCodec::encodeErrorEnvelope("engine_busy", QString(), nestedSample()));
    EXPECT_FALSE(err.ok);
    EXPECT_EQ(err.code, "engine_busy");
    EXPECT_TRUE(err.message.isEmpty());
    EXPECT_EQ(err.details, nestedSample());

    EXPECT_THROW(StandardCodec::decodeMethodCall(bytesOf({3, 1, 0, 0, 0, 0})), CodecException);
    EXPECT_THROW(StandardCodec::decodeEnvelope(bytesOf({2, 0})), CodecException);
    EXPECT_THROW(StandardCodec::decodeEnvelope(bytesOf({1, 3, 1, 0, 0, 0, 0, 0})), CodecException);
}

TEST(StandardCodec, RefusesToEncodeWhatCouldNotBeReadBack) {
    Value v;
    for (int i = 0; i < StandardCodec::kMaxDepth + 2; ++i)
        v = Value(Value::List{v});
    EXPECT_THROW(StandardCodec::encodeValue(v), CodecException);
}

}  // namespace
