// With no Secret Service on the bus the storage fails loudly, never as "nothing stored".
#include <gtest/gtest.h>

#include "embedding/secure_storage.h"
#include "embedding/secure_storage_plugin.h"
#include "embedding/storage_failure_check.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::runTask;

namespace {

TEST(SecureStorageUnavailable, EveryOperationFailsWithThePlatformError) {
    // This process has a session bus of its own that does not exist.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus");
    BinaryMessenger messenger;
    registerSecureStoragePlugin(&messenger, "kivo-test-unavailable");
    SecureStorage storage(&messenger);
    kivo::test::expectEveryCallFailsWith(storage, QString::fromLatin1(kSecureStorageUnavailable),
                                         "without a Secret Service");
}

// The Secret Service reads keys and text secrets as C strings: "a\0b" would be the item of "a",
// and a value would come back cut at its NUL. Such text is refused before any storage is asked.
TEST(SecureStorageUnavailable, TextWithANulIsRefusedAsAnArgument) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus");
    BinaryMessenger messenger;
    registerSecureStoragePlugin(&messenger, "kivo-test-unavailable");
    SecureStorage storage(&messenger);
    const QString nulKey = QStringLiteral("kivo.session") + QChar(0) + QStringLiteral("x");
    const QString nulValue = QStringLiteral("token") + QChar(0) + QStringLiteral("rest");
    const auto codeOf = [](auto task) {
        try {
            runTask(std::move(task));
        } catch (const PlatformException& e) {
            return e.code();
        }
        return QStringLiteral("succeeded");
    };
    EXPECT_EQ(codeOf(storage.read(nulKey)), "invalid_argument");
    EXPECT_EQ(codeOf(storage.write(nulKey, QStringLiteral("v"))), "invalid_argument");
    EXPECT_EQ(codeOf(storage.write(QStringLiteral("kivo.session"), nulValue)), "invalid_argument");
    EXPECT_EQ(codeOf(storage.remove(nulKey)), "invalid_argument");
    // Text without a NUL still goes to the storage (here: none on the bus).
    EXPECT_EQ(codeOf(storage.write(QStringLiteral("kivo.session"), QStringLiteral("token"))),
              QString::fromLatin1(kSecureStorageUnavailable));
}

}  // namespace
