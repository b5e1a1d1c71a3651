// Erasing an account's device-local keys: exactly the account's keys under this origin, nothing
// else; refusals and storage failures.
#include "client/account_key_erasure.h"

#include <gtest/gtest.h>
#include <QUuid>
#include <map>
#include <memory>
#include <stdexcept>

#include "client/errors.h"
#include "client/main.h"
#include "embedding/secure_storage.h"
#include "embedding/secure_storage_plugin.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using test::runTask;

const QString kAccount = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const QString kOtherAccount = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
const QUrl kBaseUrl(QStringLiteral("https://127.0.0.1:8443"));
// The base URL's text as one URI component.
const QString kEncoded = QStringLiteral("https%3A%2F%2F127.0.0.1%3A8443");

// Secure storage in memory, with failures on request.
class MemoryKeys {
public:
    std::map<QString, QString> items;
    bool failListing = false;
    QString failDeleting;
    int listings = 0;
    QStringList deleted;

    KeyLister lister() {
        return [this] { return list(this); };
    }
    KeyDeleter deleter() {
        return [this](QString key) { return remove(this, std::move(key)); };
    }

private:
    static QCoro::Task<QStringList> list(MemoryKeys* keys) {
        ++keys->listings;
        if (keys->failListing)
            throw std::runtime_error("locked");
        QStringList names;
        for (const auto& [key, value] : keys->items)
            names << key;
        co_return names;
    }
    static QCoro::Task<void> remove(MemoryKeys* keys, QString key) {
        if (key == keys->failDeleting)
            throw std::runtime_error("locked");
        keys->items.erase(key);
        keys->deleted << key;
        co_return;
    }
};

QStringList accountKeys(const QString& encoded, const QString& account) {
    return {
        "kivo.wireguard." + encoded + "." + account,
        "kivo.routing." + encoded + "." + account,
        "kivo.lease." + encoded + "." + account + ".0f8fad5b-d9cb-469f-a165-70867728950e.wireguard",
        "kivo.lease." + encoded + "." + account + ".1f8fad5b-d9cb-469f-a165-70867728950e.hysteria2",
    };
}

QStringList keptKeys() {
    return {
        "kivo.session.127.0.0.1:8443",
        "kivo.onboarding.v1.127.0.0.1:8443",
        "kivo.social.127.0.0.1:8443",
        // Another account under this origin.
        "kivo.wireguard." + kEncoded + "." + kOtherAccount,
        "kivo.lease." + kEncoded + "." + kOtherAccount +
            ".0f8fad5b-d9cb-469f-a165-70867728950e.wireguard",
        // The same account under another origin.
        "kivo.routing.https%3A%2F%2Fother.example." + kAccount,
        // Near misses of the targets.
        "kivo.lease." + kEncoded + "." + kAccount,
        "kivo.wireguard." + kEncoded + "." + kAccount + ".old",
        "other.wireguard." + kEncoded + "." + kAccount,
    };
}

TEST(AccountKeyErasure, DeletesExactlyTheAccountsKeys) {
    for (const QUrl& base : {kBaseUrl, QUrl(QStringLiteral("https://127.0.0.1:8443/"))}) {
        SCOPED_TRACE(base.toString().toStdString());
        MemoryKeys keys;
        for (const QString& key : accountKeys(kEncoded, kAccount) + keptKeys()) {
            keys.items[key] = QStringLiteral("v");
        }
        runTask(eraseAccountKeys(kAccount, base, keys.deleter(), keys.lister()));

        QStringList remaining;
        for (const auto& [key, value] : keys.items)
            remaining << key;
        QStringList expected = keptKeys();
        expected.sort();
        EXPECT_EQ(remaining, expected);
        EXPECT_EQ(keys.deleted.size(), 4);
    }
}

TEST(AccountKeyErasure, RefusesAnythingButALowerCaseV4Uuid) {
    for (const QString& id :
         {kAccount.toUpper(), QStringLiteral("7c9e6679-7425-10de-944b-e07fc1f90ae7"),
          QStringLiteral("7c9e6679742540de944be07fc1f90ae7"), QString(), kAccount + "\n",
          QStringLiteral("*")}) {
        SCOPED_TRACE(id.toStdString());
        MemoryKeys keys;
        keys.items["kivo.wireguard." + kEncoded + "." + kAccount] = QStringLiteral("v");
        try {
            runTask(eraseAccountKeys(id, kBaseUrl, keys.deleter(), keys.lister()));
            ADD_FAILURE() << "accepted";
        } catch (const ApiException& error) {
            EXPECT_EQ(error.code(), "invalid_response");
        }
        EXPECT_EQ(keys.listings, 0);
        EXPECT_TRUE(keys.deleted.isEmpty());
    }
}

TEST(AccountKeyErasure, StorageFailuresAreSecureStorageUnavailable) {
    MemoryKeys keys;
    keys.failListing = true;
    try {
        runTask(eraseAccountKeys(kAccount, kBaseUrl, keys.deleter(), keys.lister()));
        ADD_FAILURE() << "listing failure ignored";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), "secure_storage_unavailable");
    }

    MemoryKeys partly;
    const QStringList targets = accountKeys(kEncoded, kAccount);
    for (const QString& key : targets)
        partly.items[key] = QStringLiteral("v");
    partly.failDeleting = "kivo.routing." + kEncoded + "." + kAccount;
    try {
        runTask(eraseAccountKeys(kAccount, kBaseUrl, partly.deleter(), partly.lister()));
        ADD_FAILURE() << "delete failure ignored";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), "secure_storage_unavailable");
    }
    // Deleted before the failure stays deleted.
    for (const QString& key : partly.deleted)
        EXPECT_EQ(partly.items.count(key), 0u);
    EXPECT_EQ(partly.items.count(partly.failDeleting), 1u);
}

TEST(AccountKeyErasure, WorksOnTheSecretService) {
    KIVO_REQUIRE_KEYRING();
    BinaryMessenger messenger;
    registerSecureStoragePlugin(&messenger,
                                "kivo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    SecureStorage storage(&messenger);
    for (const QString& key : accountKeys(kEncoded, kAccount) + keptKeys()) {
        runTask(storage.write(key, QStringLiteral("secret")));
    }
    KeyLister lister = [&storage] { return storage.keys(); };
    KeyDeleter deleter = [&storage](QString key) { return storage.remove(key); };
    runTask(eraseAccountKeys(kAccount, kBaseUrl, deleter, lister));

    QStringList remaining = runTask(storage.keys());
    remaining.sort();
    QStringList expected = keptKeys();
    expected.sort();
    EXPECT_EQ(remaining, expected);
    for (const QString& key : keptKeys())
        runTask(storage.remove(key));
}

// The erasure the application runs: afterwards the storage is held exactly as before. (GCC 12
// destroyed the closures made inside the erasure's co_await twice, letting go of the storage
// twice, and the application freed it while still using it.)
TEST(AccountKeyErasure, TheApplicationsErasureKeepsItsStorageHeld) {
    KIVO_REQUIRE_KEYRING();
    BinaryMessenger messenger;
    registerSecureStoragePlugin(&messenger,
                                "kivo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    const auto storage = std::make_shared<const SecureStorage>(&messenger);
    for (const QString& key : accountKeys(kEncoded, kAccount))
        runTask(storage->write(key, QStringLiteral("secret")));
    const StorageCallbacks callbacks = StorageCallbacks::over(storage, kBaseUrl, nullptr);
    const long held = storage.use_count();
    runTask(callbacks.eraseAccountData(kAccount));
    EXPECT_EQ(storage.use_count(), held);
    EXPECT_TRUE(runTask(storage->keys()).isEmpty());
}

}  // namespace
}  // namespace kivo
