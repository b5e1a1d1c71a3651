#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include "platform/info_dictionary.h"

namespace kivo::platform {
namespace {

class InfoDictionaryTest : public ::testing::Test {
protected:
    void write(const QByteArray& contents) {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }
    QString path() const { return folder_.filePath(QStringLiteral("Info.json")); }

    QTemporaryDir folder_;
};

TEST_F(InfoDictionaryTest, FlagIsOnOnlyForTheExactTextYes) {
    write(R"({"yes": "YES", "lower": "yes", "padded": "YES ", "boolean": true, "number": 1,
              "no": "NO", "list": ["YES"]})");
    const InfoDictionary info(path());
    const std::pair<const char*, bool> cases[] = {
        {"yes", true},     {"lower", false}, {"padded", false}, {"boolean", false},
        {"number", false}, {"no", false},    {"list", false},   {"missing", false},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(info.isYes(QString::fromLatin1(key)), expected) << key;
}

TEST_F(InfoDictionaryTest, ReadsTheFileAgainAtEveryUse) {
    write(R"({"KIVOWireGuardEnabled": "YES"})");
    const InfoDictionary info(path());
    EXPECT_TRUE(info.isYes(QStringLiteral("KIVOWireGuardEnabled")));
    write(R"({"KIVOWireGuardEnabled": "NO"})");
    EXPECT_FALSE(info.isYes(QStringLiteral("KIVOWireGuardEnabled")));
    QFile::remove(path());
    EXPECT_FALSE(info.isYes(QStringLiteral("KIVOWireGuardEnabled")));
}

TEST_F(InfoDictionaryTest, ChangeOfTheSameSizeRightAfterAReadIsSeen) {
    // Within one tick of the file system's clock, with the size unchanged.
    const InfoDictionary info(path());
    const InfoDictionary copy = info;
    for (const char* value : {"YES", "yes", "YES", "NO!", "YES"}) {
        write(QByteArray(R"({"KIVOIkev2Enabled": ")") + value + QByteArray(R"("})"));
        const bool on = QByteArray(value) == "YES";
        EXPECT_EQ(info.isYes(QStringLiteral("KIVOIkev2Enabled")), on) << value;
        EXPECT_EQ(copy.isYes(QStringLiteral("KIVOIkev2Enabled")), on) << value;
    }
}

TEST_F(InfoDictionaryTest, ADictionaryOfUpToAMegabyteIsRead) {
    constexpr qsizetype kLimit = 1 << 20;
    const QByteArray flag = R"({"KIVOWireGuardEnabled": "YES"})";
    const InfoDictionary info(path());
    write(flag + QByteArray(kLimit - flag.size(), ' '));
    EXPECT_TRUE(info.isYes(QStringLiteral("KIVOWireGuardEnabled")));
    write(flag + QByteArray(kLimit - flag.size() + 1, ' '));
    EXPECT_FALSE(info.isYes(QStringLiteral("KIVOWireGuardEnabled")));
}

TEST_F(InfoDictionaryTest, TypedValues) {
    write(R"({"CFBundleIdentifier": "kr.kivo.vpn", "count": 3})");
    const InfoDictionary info(path());
    EXPECT_EQ(info.string(QStringLiteral("CFBundleIdentifier")), QStringLiteral("kr.kivo.vpn"));
    EXPECT_EQ(info.string(QStringLiteral("count")), std::nullopt);
    ASSERT_TRUE(info.object(QStringLiteral("count")).has_value());
    EXPECT_EQ(*info.object(QStringLiteral("count")), 3);
    EXPECT_EQ(info.object(QStringLiteral("absent")), std::nullopt);
}

TEST_F(InfoDictionaryTest, DamagedDictionaryTurnsEverythingOff) {
    const QByteArray damaged[] = {
        "",
        "not json",
        R"(["YES"])",
        R"({"flag": "YES")",
        // invalid UTF-8 inside a string
        "{\"flag\": \"YES\", \"x\": \"\xff\"}",
    };
    for (const QByteArray& contents : damaged) {
        write(contents);
        EXPECT_FALSE(InfoDictionary(path()).isYes(QStringLiteral("flag"))) << contents.constData();
    }
}

TEST(InfoDictionaryDefault, LivesBesideTheExecutable) {
    EXPECT_TRUE(InfoDictionary::defaultPath().endsWith(QStringLiteral("/Info.json")));
    EXPECT_EQ(InfoDictionary().path(), InfoDictionary::defaultPath());
}

}  // namespace
}  // namespace kivo::platform
