// With no Secret Service on the bus the storage fails loudly, never as "nothing stored".
#include <gtest/gtest.h>

#include "embedding/secure_storage.h"
#include "embedding/secure_storage_plugin.h"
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
    const auto expectUnavailable = [](auto task) {
        try {
            runTask(std::move(task));
            ADD_FAILURE() << "storage call succeeded without a Secret Service";
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code(), kSecureStorageUnavailable);
        }
    };
    expectUnavailable(storage.read("kivo.session.example.com"));
    expectUnavailable(storage.write("kivo.session.example.com", "x"));
    expectUnavailable(storage.remove("kivo.session.example.com"));
    expectUnavailable(storage.keys());
}

}  // namespace
