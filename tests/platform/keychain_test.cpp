#include <gtest/gtest.h>
#include <QUuid>

#include "platform/keychain.h"
#include "support/run_task.h"

namespace kivo::platform {
namespace {

// Every test works under a service of its own, so parallel runs and leftovers never meet.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override { KIVO_REQUIRE_KEYRING(); }
    void TearDown() override {
        for (const bool dataProtection : {false, true}) {
            SecItemQuery query = base();
            query.account.reset();
            query.useDataProtectionKeychain = dataProtection;
            query.synchronizable = SecAttrSynchronizable::Any;
            keychain_.SecItemDelete(query);
        }
    }

    SecItemQuery base() const {
        SecItemQuery query;
        query.service = service_;
        query.account = QStringLiteral("active");
        query.useDataProtectionKeychain = true;
        query.authenticationContext = LAContext{true};
        return query;
    }

    SecItemQuery item(const QByteArray& secret) const {
        SecItemQuery query = base();
        query.accessible = SecAttrAccessible::WhenUnlockedThisDeviceOnly;
        query.valueData = secret;
        query.returnPersistentRef = true;
        return query;
    }

    const QString service_ =
        QStringLiteral("kr.kivo.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Keychain keychain_{service_ + QStringLiteral(".default")};
};

TEST_F(KeychainTest, AddedItemIsReadThroughItsPersistentReferenceAndDeleted) {
    SecItemResult added;
    ASSERT_EQ(keychain_.SecItemAdd(item("pässword"), &added), errSecSuccess);
    ASSERT_TRUE(added.persistentRef.has_value());
    EXPECT_FALSE(added.persistentRef->isEmpty());

    // The system's VPN client only has the reference.
    SecItemQuery byReference;
    byReference.valuePersistentRef = added.persistentRef;
    byReference.returnData = true;
    byReference.returnAttributes = true;
    SecItemResult found;
    ASSERT_EQ(keychain_.SecItemCopyMatching(byReference, &found), errSecSuccess);
    EXPECT_EQ(found.data, QByteArray("pässword"));
    ASSERT_TRUE(found.attributes.has_value());
    EXPECT_EQ(found.attributes->service, service_);
    EXPECT_EQ(found.attributes->account, QStringLiteral("active"));
    EXPECT_EQ(found.attributes->accessible, SecAttrAccessible::WhenUnlockedThisDeviceOnly);
    EXPECT_TRUE(found.attributes->dataProtectionKeychain);
    EXPECT_FALSE(found.attributes->synchronizable);

    ASSERT_EQ(keychain_.SecItemDelete(base()), errSecSuccess);
    EXPECT_EQ(keychain_.SecItemCopyMatching(byReference, &found), errSecItemNotFound);
    EXPECT_EQ(keychain_.SecItemDelete(base()), errSecItemNotFound);
}

TEST_F(KeychainTest, SecondItemWithTheSameIdentityIsADuplicate) {
    ASSERT_EQ(keychain_.SecItemAdd(item("one")), errSecSuccess);
    EXPECT_EQ(keychain_.SecItemAdd(item("two")), errSecDuplicateItem);
    // Another account, or the other keychain, is another item.
    SecItemQuery otherAccount = item("three");
    otherAccount.account = QStringLiteral("standby");
    EXPECT_EQ(keychain_.SecItemAdd(otherAccount), errSecSuccess);
    SecItemQuery fileKeychain = item("four");
    fileKeychain.useDataProtectionKeychain = false;
    EXPECT_EQ(keychain_.SecItemAdd(fileKeychain), errSecSuccess);

    SecItemQuery query = base();
    query.returnData = true;
    SecItemResult found;
    ASSERT_EQ(keychain_.SecItemCopyMatching(query, &found), errSecSuccess);
    EXPECT_EQ(found.data, QByteArray("one"));
}

TEST_F(KeychainTest, QueriesSeeOnlyTheirOwnKeychainAndSynchronizableKind) {
    ASSERT_EQ(keychain_.SecItemAdd(item("secret")), errSecSuccess);
    SecItemResult found;

    SecItemQuery fileKeychain = base();
    fileKeychain.useDataProtectionKeychain = false;
    EXPECT_EQ(keychain_.SecItemCopyMatching(fileKeychain, &found), errSecItemNotFound);

    SecItemQuery synchronizable = base();
    synchronizable.synchronizable = SecAttrSynchronizable::Yes;
    EXPECT_EQ(keychain_.SecItemCopyMatching(synchronizable, &found), errSecItemNotFound);
    synchronizable.synchronizable = SecAttrSynchronizable::Any;
    EXPECT_EQ(keychain_.SecItemCopyMatching(synchronizable, &found), errSecSuccess);

    SecItemQuery wrongLabel = base();
    wrongLabel.label = QStringLiteral("someone else");
    EXPECT_EQ(keychain_.SecItemCopyMatching(wrongLabel, &found), errSecItemNotFound);
}

TEST_F(KeychainTest, ItemsWithoutAServiceUseTheDefaultService) {
    SecItemQuery query = item("default");
    query.service.reset();
    SecItemResult added;
    ASSERT_EQ(keychain_.SecItemAdd(query, &added), errSecSuccess);
    SecItemQuery byReference;
    byReference.valuePersistentRef = added.persistentRef;
    byReference.returnAttributes = true;
    SecItemResult found;
    ASSERT_EQ(keychain_.SecItemCopyMatching(byReference, &found), errSecSuccess);
    EXPECT_EQ(found.attributes->service, keychain_.defaultService());
    query.valueData.reset();
    query.returnPersistentRef = false;
    EXPECT_EQ(keychain_.SecItemDelete(query), errSecSuccess);
}

TEST_F(KeychainTest, MalformedCallsAreParameterErrors) {
    SecItemResult result;
    SecItemQuery noData = base();
    EXPECT_EQ(keychain_.SecItemAdd(noData, &result), errSecParam);
    SecItemQuery anyKind = item("x");
    anyKind.synchronizable = SecAttrSynchronizable::Any;
    EXPECT_EQ(keychain_.SecItemAdd(anyKind, &result), errSecParam);

    SecItemQuery badReference;
    badReference.valuePersistentRef = QByteArray("not a reference");
    EXPECT_EQ(keychain_.SecItemCopyMatching(badReference, &result), errSecParam);
    EXPECT_EQ(keychain_.SecItemDelete(badReference), errSecParam);

    // Well formed but naming nothing.
    SecItemQuery unknownReference;
    unknownReference.valuePersistentRef = QByteArray("genp") + QByteArray(16, '\x01');
    EXPECT_EQ(keychain_.SecItemCopyMatching(unknownReference, &result), errSecItemNotFound);
}

TEST(KeychainSchema, IsNotTheClientSecureStorageSchema) {
    EXPECT_STRNE(Keychain::schemaName(), "kr.kivo.SecureStorage");
}

}  // namespace
}  // namespace kivo::platform
