#include <gtest/gtest.h>

#include "host/channel_json.h"

using kivo::Value;
using kivo::host::toJson;

namespace {

TEST(ChannelJson, MapsKeepTheirOrderAndRefuseWhatJsonCannotCarry) {
    Value::Map map;
    map.emplace_back("z", 1);
    map.emplace_back("a", Value::List{Value("x"), Value(2.5)});
    const auto json = toJson(Value(map));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->dump(), R"({"z":1,"a":["x",2.5]})");

    Value::Map repeated = map;
    repeated.emplace_back("z", 2);
    EXPECT_FALSE(toJson(Value(repeated)));
    Value::Map numberKey;
    numberKey.emplace_back(Value(7), 1);
    EXPECT_FALSE(toJson(Value(numberKey)));
    EXPECT_FALSE(toJson(Value(QByteArray("b"))));
}

TEST(ChannelJson, AWideMapConvertsWholeAndInOrder) {
    // A hostile "connect" may carry tens of thousands of members; each must still be converted
    // once, in order, and a repeat at the very end still refuses the map.
    constexpr int kMembers = 40000;
    Value::Map map;
    for (int i = 0; i < kMembers; ++i)
        map.emplace_back(QStringLiteral("k%1").arg(i), i);
    const auto json = toJson(Value(map));
    ASSERT_TRUE(json);
    ASSERT_EQ(json->size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(json->begin().key(), "k0");
    EXPECT_EQ((*json)["k39999"], 39999);

    map.emplace_back(QStringLiteral("k0"), 0);
    EXPECT_FALSE(toJson(Value(map)));
}

}  // namespace
