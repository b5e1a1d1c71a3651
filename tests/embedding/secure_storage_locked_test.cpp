// A locked default collection is refused with "secure_storage_locked", never read as "nothing
// stored" and never unlocked by a prompt. The test runs its own bus and gnome-keyring, so locking
// the collection disturbs no other test.
// GLib's headers use "signals" as a name, so they come before any Qt header.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <optional>
#include <vector>

#include "embedding/secure_storage.h"
#include "embedding/secure_storage_plugin.h"
#include "embedding/storage_failure_check.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::runTask;

namespace {

// A session bus and an unlocked gnome-keyring of this test's own.
class PrivateKeyring {
public:
    bool start() {
        if (!home_.isValid())
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        env.insert("XDG_RUNTIME_DIR", home_.path());
        env.insert("XDG_DATA_HOME", home_.path() + "/data");
        env.insert("XDG_CONFIG_HOME", home_.path() + "/config");
        // Not the keyring of the session the test suite runs in.
        env.remove("GNOME_KEYRING_CONTROL");
        bus_.setProcessEnvironment(env);
        bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus_.waitForStarted() || !bus_.waitForReadyRead(10000))
            return false;
        address_ = QString::fromUtf8(bus_.readLine().trimmed());
        if (address_.isEmpty())
            return false;
        env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
        keyring_.setProcessEnvironment(env);
        keyring_.start("gnome-keyring-daemon",
                       {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring_.waitForStarted())
            return false;
        keyring_.write("kivo-locked-test-password");
        keyring_.waitForBytesWritten(5000);
        keyring_.closeWriteChannel();
        return serviceOwned();
    }

    const QString& address() const { return address_; }

    ~PrivateKeyring() {
        for (QProcess* process : {&keyring_, &bus_}) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

private:
    // Waits until the daemon owns the Secret Service name (asking earlier would have the bus
    // start a second daemon without an unlocked collection).
    bool serviceOwned() const {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.toUtf8().constData(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            g_clear_error(&error);
            return false;
        }
        bool owned = false;
        for (int attempt = 0; attempt < 200 && !owned; ++attempt) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (reply) {
                gboolean has = FALSE;
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
                owned = has;
            }
            g_clear_error(&error);
            if (!owned)
                g_usleep(50 * 1000);
        }
        g_object_unref(connection);
        return owned;
    }

    QTemporaryDir home_;
    QProcess bus_;
    QProcess keyring_;
    QString address_;
};

// Locks the default collection of the bus this process uses.
bool lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return false;
    }
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (collection) {
        GList* objects = g_list_append(nullptr, collection);
        secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        g_list_free(objects);
        locked = !error && secret_collection_get_locked(collection);
        g_object_unref(collection);
    }
    g_clear_error(&error);
    g_object_unref(service);
    return locked;
}

// Reads started at once (as the lease records are read): each answer, or each failure's code,
// in the order of `keys`. (The keys come in as an argument: GCC 12 cannot keep a string
// literal's array in a coroutine frame.)
QCoro::Task<QStringList> readTogether(const SecureStorage* storage, QStringList keys) {
    std::vector<QCoro::Task<std::optional<QString>>> reads;
    for (const QString& key : keys)
        reads.push_back(storage->read(key));
    QStringList answers;
    for (auto& read : reads) {
        try {
            answers.append((co_await std::move(read)).value_or(QStringLiteral("<none>")));
        } catch (const PlatformException& e) {
            answers.append(e.code());
        }
    }
    co_return answers;
}

TEST(SecureStorageLocked, EveryOperationIsRefusedWhileTheCollectionIsLocked) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.start()) << "dbus-daemon and gnome-keyring-daemon are needed";
    qputenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().toUtf8());

    BinaryMessenger messenger;
    registerSecureStoragePlugin(&messenger, "kivo-test-locked");
    SecureStorage storage(&messenger);
    // Stored while the collection is open, so a lookup would have something to find.
    runTask(storage.write("kivo.session.example.com", "{\"token\":\"t\"}"));
    ASSERT_EQ(runTask(storage.read("kivo.session.example.com")), QString("{\"token\":\"t\"}"));
    const QStringList keys = {"kivo.lease.a", "kivo.session.example.com", "kivo.lease.b",
                              "kivo.lease.c"};
    EXPECT_EQ(runTask(readTogether(&storage, keys)),
              (QStringList{"<none>", "{\"token\":\"t\"}", "<none>", "<none>"}));
    ASSERT_TRUE(lockDefaultCollection());

    // Reads that find nothing at once share their lock check: each is still refused.
    const QString locked = QString::fromLatin1(kSecureStorageLocked);
    EXPECT_EQ(runTask(readTogether(&storage, keys)), (QStringList{locked, locked, locked, locked}));

    kivo::test::expectEveryCallFailsWith(storage, QString::fromLatin1(kSecureStorageLocked),
                                         "on a locked collection");
}

}  // namespace
