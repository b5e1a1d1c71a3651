// The stored session read at launch: the session reader takes that read once, a session write
// made after it is never hidden by it, and its failure reaches the reader.
#include <gtest/gtest.h>
#include <QUrl>
#include <map>
#include <memory>
#include <optional>

#include "client/main.h"
#include "client/storage_keys.h"
#include "embedding/channel_errors.h"
#include "embedding/method_channel.h"
#include "embedding/secure_storage.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using test::runTask;
using test::waitUntil;

const QUrl kBaseUrl(QStringLiteral("https://127.0.0.1:8443"));

// Secure storage in memory behind the storage channel, counting the reads it serves.
class MemoryStorage {
public:
    std::map<QString, QString> items;
    int reads = 0;
    bool failReads = false;

    explicit MemoryStorage(BinaryMessenger* messenger) {
        MethodChannel(messenger, SecureStorage::channelName())
            .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
                handle(call, result);
            });
    }

private:
    void handle(const MethodCall& call, const MethodResult& result) {
        const Value* key = call.arguments.find(QStringLiteral("key"));
        if (call.method == QLatin1String("read")) {
            ++reads;
            if (failReads) {
                result.error(QString::fromLatin1(kSecureStorageUnavailable));
                return;
            }
            const auto found = items.find(key->toString());
            result.success(found == items.end() ? Value() : Value(found->second));
        } else if (call.method == QLatin1String("write")) {
            items[key->toString()] = call.arguments.find(QStringLiteral("value"))->toString();
            result.success();
        } else if (call.method == QLatin1String("delete")) {
            items.erase(key->toString());
            result.success();
        } else {
            result.notImplemented();
        }
    }
};

class SessionReadAheadTest : public ::testing::Test {
protected:
    BinaryMessenger messenger;
    MemoryStorage memory{&messenger};
    StorageCallbacks callbacks = StorageCallbacks::over(
        std::make_shared<const SecureStorage>(&messenger), kBaseUrl, nullptr);
    const QString session = sessionKey(kBaseUrl);
};

// The reader hands back what was stored when the read began, without reading again.
TEST_F(SessionReadAheadTest, ReaderTakesTheReadStartedAhead) {
    memory.items[session] = QStringLiteral("stored at launch");
    callbacks.readSessionAhead();
    ASSERT_TRUE(waitUntil([this] { return memory.reads == 1; }));
    memory.items[session] = QStringLiteral("changed by someone else");

    EXPECT_EQ(runTask(callbacks.sessionReader()), QStringLiteral("stored at launch"));
    EXPECT_EQ(memory.reads, 1);
    EXPECT_TRUE(*callbacks.sessionFound);
    // Taken once: the next reader call reads the storage.
    EXPECT_EQ(runTask(callbacks.sessionReader()), QStringLiteral("changed by someone else"));
    EXPECT_EQ(memory.reads, 2);
}

// A write (or deletion) of the session after the read began wins over what that read found.
TEST_F(SessionReadAheadTest, SessionWriteDiscardsTheReadAhead) {
    struct Case {
        const char* name;
        std::optional<QString> written;
    };
    const Case cases[] = {{"write", QStringLiteral("written later")}, {"delete", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory.items[session] = QStringLiteral("stored at launch");
        callbacks.readSessionAhead();
        runTask(callbacks.sessionWriter(c.written));
        EXPECT_EQ(runTask(callbacks.sessionReader()), c.written);
        EXPECT_EQ(*callbacks.sessionFound, c.written.has_value());
    }
}

TEST_F(SessionReadAheadTest, NothingStoredIsFoundAsNothing) {
    *callbacks.sessionFound = true;
    callbacks.readSessionAhead();
    EXPECT_EQ(runTask(callbacks.sessionReader()), std::nullopt);
    EXPECT_FALSE(*callbacks.sessionFound);
}

// A keyring that fails the read is not mistaken for "no session".
TEST_F(SessionReadAheadTest, FailedReadAheadReachesTheReader) {
    memory.failReads = true;
    callbacks.readSessionAhead();
    try {
        runTask(callbacks.sessionReader());
        FAIL() << "the failed read was taken as a result";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), QString::fromLatin1(kSecureStorageUnavailable));
    }
    EXPECT_EQ(memory.reads, 1);
}

}  // namespace
}  // namespace kivo
