// The storage plug-in against a real gnome-keyring session (see scripts/with-keyring.sh).
#include <gtest/gtest.h>

#include <QUuid>

#include "embedding/secure_storage.h"
#include "embedding/secure_storage_plugin.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::runTask;

namespace {

class SecureStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        // A service name of its own per test, so runs never see each other's items.
        registerSecureStoragePlugin(&messenger, "kivo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    BinaryMessenger messenger;
    SecureStorage storage{&messenger};
};

TEST_F(SecureStorageTest, WritesReadsListsAndDeletes) {
    EXPECT_EQ(runTask(storage.read("kivo.session.example.com")), std::nullopt);
    runTask(storage.write("kivo.session.example.com", "{\"token\":\"첫 번째\"}"));
    runTask(storage.write("kivo.onboarding.v1.example.com", "done"));
    runTask(storage.write("kivo.session.example.com", "{\"token\":\"second\"}"));  // replaces

    EXPECT_EQ(runTask(storage.read("kivo.session.example.com")), QString("{\"token\":\"second\"}"));
    QStringList keys = runTask(storage.keys());
    keys.sort();
    EXPECT_EQ(keys, QStringList({"kivo.onboarding.v1.example.com", "kivo.session.example.com"}));

    runTask(storage.remove("kivo.session.example.com"));
    runTask(storage.remove("kivo.never.written"));  // deleting nothing is not an error
    EXPECT_EQ(runTask(storage.read("kivo.session.example.com")), std::nullopt);
    EXPECT_EQ(runTask(storage.keys()), QStringList({"kivo.onboarding.v1.example.com"}));
}

TEST_F(SecureStorageTest, ServicesDoNotSeeEachOthersItems) {
    runTask(storage.write("kivo.a", "1"));
    BinaryMessenger other;
    registerSecureStoragePlugin(&other, "kivo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    EXPECT_EQ(runTask(SecureStorage(&other).read("kivo.a")), std::nullopt);
    EXPECT_TRUE(runTask(SecureStorage(&other).keys()).isEmpty());
}

TEST_F(SecureStorageTest, RefusesCallsWithoutStringArguments) {
    MethodChannel raw(&messenger, SecureStorage::channelName());
    Value::Map args;
    args.emplace_back("key", 5);
    try {
        runTask(raw.invokeMethod("read", Value(std::move(args))));
        FAIL() << "accepted a non-string key";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), "invalid_argument");
    }
}

}  // namespace
