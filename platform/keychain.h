// The keychain: generic-password items with persistent references, kept by the Secret Service
// (libsecret) under a schema of their own. Shaped like the Security framework's item calls: a
// query of attributes in, a status out.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kivo::platform {

using OSStatus = qint32;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;

enum class SecClass { GenericPassword };

enum class SecAttrAccessible {
    WhenUnlocked,
    AfterFirstUnlock,
    WhenUnlockedThisDeviceOnly,
    AfterFirstUnlockThisDeviceOnly,
    WhenPasscodeSetThisDeviceOnly,
};

// A query matches items of one synchronizable kind unless it asks for any.
enum class SecAttrSynchronizable { No, Yes, Any };

// The authentication context of a keychain call. With interaction not allowed, an item that would
// need the user (a locked keyring) fails with errSecInteractionNotAllowed instead of prompting.
struct LAContext {
    bool interactionNotAllowed = false;
};

// The attributes and options of one keychain call; unset attributes match anything.
struct SecItemQuery {
    SecClass itemClass = SecClass::GenericPassword;
    // Without a service the keychain's own default service is used.
    std::optional<QString> service;
    std::optional<QString> account;
    std::optional<QString> label;
    SecAttrSynchronizable synchronizable = SecAttrSynchronizable::No;
    // For SecItemAdd; the default is WhenUnlocked. In a query it narrows the match.
    std::optional<SecAttrAccessible> accessible;
    // Items of the data-protection keychain are invisible to calls without this flag and the other
    // way round, as on the real system.
    bool useDataProtectionKeychain = false;
    std::optional<LAContext> authenticationContext;
    // The secret of a new item (SecItemAdd only).
    std::optional<QByteArray> valueData;
    // Names one item by the reference SecItemAdd returned (queries only). The item is found in
    // either keychain and under any service; only attributes the query states narrow the match.
    std::optional<QByteArray> valuePersistentRef;
    bool returnData = false;
    bool returnPersistentRef = false;
    bool returnAttributes = false;
};

struct SecItemAttributes {
    QString service;
    QString account;
    QString label;
    SecAttrAccessible accessible = SecAttrAccessible::WhenUnlocked;
    bool synchronizable = false;
    bool dataProtectionKeychain = false;
};

// What a call hands back, as its query's return flags asked.
struct SecItemResult {
    std::optional<QByteArray> data;
    std::optional<QByteArray> persistentRef;
    std::optional<SecItemAttributes> attributes;
};

class Keychain {
public:
    // Items whose query names no service are kept under `defaultService`.
    explicit Keychain(QString defaultService);

    const QString& defaultService() const { return defaultService_; }

    // Adds one item; errSecDuplicateItem when an item with the same class, service, account,
    // synchronizable kind and keychain exists.
    OSStatus SecItemAdd(const SecItemQuery& attributes, SecItemResult* result = nullptr) const;
    // The first matching item.
    OSStatus SecItemCopyMatching(const SecItemQuery& query, SecItemResult* result) const;
    // Removes every matching item; errSecItemNotFound when there was none.
    OSStatus SecItemDelete(const SecItemQuery& query) const;

    // The libsecret schema name of the items (distinct from the client's secure storage).
    static const char* schemaName();

private:
    QString defaultService_;
};

}  // namespace kivo::platform
