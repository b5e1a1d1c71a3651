// The storage plug-in against a real gnome-keyring session (see scripts/with-keyring.sh).
#include <glib.h>

#include <gtest/gtest.h>

#include <QUuid>
#include <optional>
#include <vector>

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
        registerSecureStoragePlugin(
            &messenger, "kivo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    BinaryMessenger messenger;
    SecureStorage storage{&messenger};
};

// Starts two writes and a read at once, then two reads and a listing at once. (The texts come
// in as arguments: GCC 12 cannot keep a string literal's array in a coroutine frame.)
QCoro::Task<QStringList> callsStartedTogether(const SecureStorage* storage, QStringList keys,
                                              QStringList values, QString missingKey,
                                              QString none) {
    auto writeA = storage->write(keys[0], values[0]);
    auto writeB = storage->write(keys[1], values[1]);
    auto missing = storage->read(missingKey);
    co_await std::move(writeA);
    co_await std::move(writeB);
    QStringList answers;
    answers.append((co_await std::move(missing)).value_or(none));
    auto readA = storage->read(keys[0]);
    auto readB = storage->read(keys[1]);
    auto listing = storage->keys();
    answers.append((co_await std::move(readA)).value_or(none));
    answers.append((co_await std::move(readB)).value_or(none));
    QStringList listed = co_await std::move(listing);
    listed.sort();
    co_return answers + listed;
}

// Calls started together share one service and one transfer session; each still answers its
// own question. (The first test of the process: nothing is connected yet.)
TEST_F(SecureStorageTest, CallsStartedTogetherEachAnswerTheirOwn) {
    EXPECT_EQ(runTask(callsStartedTogether(&storage, {"kivo.a", "kivo.b"}, {"첫째", "둘째"},
                                           "kivo.missing", "<none>")),
              (QStringList{"<none>", "첫째", "둘째", "kivo.a", "kivo.b"}));
}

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
    registerSecureStoragePlugin(&other,
                                "kivo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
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

// Starts every deletion twice, a read of each key and then a listing, all at once, as an
// account's clean-up does while other calls still run: the listing and the reads meet items
// that were deleted after they were found. Returns the listing and every read that found a value.
QCoro::Task<QStringList> listAndReadWhileDeleting(const SecureStorage* storage, QStringList keys) {
    std::vector<QCoro::Task<void>> deletions;
    std::vector<QCoro::Task<std::optional<QString>>> reads;
    for (const QString& key : keys) {
        deletions.push_back(storage->remove(key));
        deletions.push_back(storage->remove(key));
    }
    for (const QString& key : keys)
        reads.push_back(storage->read(key));
    auto listing = storage->keys();
    for (auto& deletion : deletions)
        co_await std::move(deletion);
    QStringList seen = co_await std::move(listing);
    for (auto& read : reads)
        if (auto value = co_await std::move(read))
            seen.append(*value);
    co_return seen;
}

// Items deleted between being found and being read are simply gone: nothing fails, and the
// listing names only keys that were there.
TEST_F(SecureStorageTest, ItemsDeletedWhileFoundAreGoneNotFailures) {
    QStringList keys;
    for (int i = 0; i < 12; ++i) {
        keys.append(QStringLiteral("kivo.lease.%1").arg(i));
        runTask(storage.write(keys.back(), keys.back()));
    }
    // libsecret reports an operation completed twice as a GIO critical; none may appear.
    int criticals = 0;
    const guint handler = g_log_set_handler(
        "GLib-GIO", G_LOG_LEVEL_CRITICAL,
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
            ++*static_cast<int*>(count);
        },
        &criticals);
    QStringList seen;
    EXPECT_NO_THROW(seen = runTask(listAndReadWhileDeleting(&storage, keys)));
    g_log_remove_handler("GLib-GIO", handler);
    EXPECT_EQ(criticals, 0);
    for (const QString& key : seen)
        EXPECT_TRUE(keys.contains(key)) << key.toStdString();
    EXPECT_TRUE(runTask(storage.keys()).isEmpty());
}

}  // namespace
