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

}  // namespace
