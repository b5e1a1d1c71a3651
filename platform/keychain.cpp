// glib names a member "signals", which Qt defines as a keyword: keep Qt's macro out of its way.
#pragma push_macro("signals")
#undef signals
// The search reads item paths and items one by one (libsecret's path API, marked unstable but
// unchanged since 0.7).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/keychain.h"

#include "common/lazy_crypto.h"

#include <openssl/rand.h>
#include <memory>
#include <utility>
#include <vector>

namespace kivo::platform {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

namespace {

// libsecret (with GIO and GObject) is opened by the first keychain call, not at start-up.
namespace lib {

// The library that secretService checks with load() before the first call; each entry below is
// then reached through lib::.
constexpr auto secret = ::kivo::lazy::libsecret;

// Only these entry points go through the lazy library; the g_hash_table, g_list, g_strfreev and
// g_free calls in this file are used directly.
KIVO_LAZY_FUNCTION(secret, secret_collection_for_alias_sync)
KIVO_LAZY_FUNCTION(secret, secret_collection_get_locked)
KIVO_LAZY_FUNCTION(secret, secret_item_delete_sync)
KIVO_LAZY_FUNCTION(secret, secret_item_get_attributes)
KIVO_LAZY_FUNCTION(secret, secret_item_get_label)
KIVO_LAZY_FUNCTION(secret, secret_item_get_locked)
KIVO_LAZY_FUNCTION(secret, secret_item_get_secret)
KIVO_LAZY_FUNCTION(secret, secret_item_load_secret_sync)
KIVO_LAZY_FUNCTION(secret, secret_item_new_for_dbus_path_sync)
KIVO_LAZY_FUNCTION(secret, secret_service_get_sync)
KIVO_LAZY_FUNCTION(secret, secret_service_search_for_dbus_paths_sync)
KIVO_LAZY_FUNCTION(secret, secret_service_store_sync)
KIVO_LAZY_FUNCTION(secret, secret_service_unlock_sync)
KIVO_LAZY_FUNCTION(secret, secret_value_get)
KIVO_LAZY_FUNCTION(secret, secret_value_new)
KIVO_LAZY_FUNCTION(secret, secret_value_unref)
KIVO_LAZY_FUNCTION(secret, g_object_ref)
KIVO_LAZY_FUNCTION(secret, g_object_unref)
KIVO_LAZY_FUNCTION(secret, g_dbus_error_quark)

}  // namespace lib

// Adds a reference so that an item can sit in a second list while the first list drops its own, as
// in Session::search's label filter.
gpointer refObject(gpointer object) {
    return (lib::g_object_ref)(object);
}

// The release function for g_list_free_full over item lists: it drops the one reference that each
// node holds.
void unrefObject(gpointer object) {
    lib::g_object_unref(object);
}

// An item of a libsecret list (the checked cast macro would bind libsecret's type function at
// load time).
SecretItem* asItem(gpointer object) {
    return static_cast<SecretItem*>(object);
}

// A persistent reference: the item class tag followed by the item's random reference number.
constexpr char kReferenceTag[] = "genp";
// A reference is 20 bytes: the 4 tag bytes, then the 16 random bytes made by SecItemAdd, which the
// item keeps as 32 hex digits in its persistent_ref attribute.
constexpr int kReferenceTagSize = 4;
constexpr int kReferenceNumberSize = 16;

// One static schema for every item; the entry with a null name ends libsecret's attribute list,
// and since every attribute is a string, booleans are stored as "1" or "0" and enums by name.
const SecretSchema* itemSchema() {
    static const SecretSchema schema = {
        .name = "kr.kivo.platform.Keychain",
        .flags = SECRET_SCHEMA_NONE,
        .attributes = {{"class", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {"keychain", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {"persistent_ref", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        .reserved = 0,
        .reserved1 = nullptr,
        .reserved2 = nullptr,
        .reserved3 = nullptr,
        .reserved4 = nullptr,
        .reserved5 = nullptr,
        .reserved6 = nullptr,
        .reserved7 = nullptr,
    };
    return &schema;
}

// Pairs each accessibility class with the text kept in an item's accessible attribute; both
// lookups below walk this table.
const std::pair<SecAttrAccessible, const char*> kAccessibleNames[] = {
    {SecAttrAccessible::WhenUnlocked, "when_unlocked"},
    {SecAttrAccessible::AfterFirstUnlock, "after_first_unlock"},
    {SecAttrAccessible::WhenUnlockedThisDeviceOnly, "when_unlocked_this_device_only"},
    {SecAttrAccessible::AfterFirstUnlockThisDeviceOnly, "after_first_unlock_this_device_only"},
    {SecAttrAccessible::WhenPasscodeSetThisDeviceOnly, "when_passcode_set_this_device_only"},
};

// A value missing from the table falls back to when_unlocked, the same default that SecItemAdd
// uses.
const char* accessibleName(SecAttrAccessible accessible) {
    for (const auto& [value, name] : kAccessibleNames)
        if (value == accessible)
            return name;
    return "when_unlocked";
}

// A missing attribute reads as an empty name, which matches no entry, so such an item reports
// WhenUnlocked.
SecAttrAccessible accessibleFromName(const QByteArray& name) {
    for (const auto& [value, text] : kAccessibleNames)
        if (name == text)
            return value;
    return SecAttrAccessible::WhenUnlocked;
}

// libsecret's attribute table over strings this object keeps alive.
class AttributeTable {
public:
    // Keys are borrowed, and every caller in this file passes a literal; values are copied to
    // UTF-8 and kept here, so the pointers in a built table stay valid while this object lives
    // unchanged.
    void set(const char* key, const QString& value) { values_.emplace_back(key, value.toUtf8()); }

    // Builds a fresh table on each call with no destroy functions: it only borrows the strings, so
    // it must not outlive this AttributeTable.
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table() const {
        std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table(
            g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
        // g_hash_table_insert replaces the value of a key already present, so if a key was set
        // twice, the later value wins.
        for (const auto& [key, value] : values_)
            g_hash_table_insert(table.get(), const_cast<char*>(key),
                                const_cast<char*>(value.constData()));
        return table;
    }

private:
    std::vector<std::pair<const char*, QByteArray>> values_;
};

// Owns a list of SecretItem references.
struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    // Each node holds one reference; a move leaves the source empty so that only one destructor
    // frees the list, and copies and assignments are deleted to keep that single owner.
    ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ItemList& operator=(ItemList&&) = delete;
    // Freeing a null list does nothing, so an empty or moved-from list is fine here.
    ~ItemList() { g_list_free_full(items, unrefObject); }
};

// True when an item found a moment ago is no longer there: someone deleted it in between.
// gnome-keyring answers UnknownMethod for a removed item's path; other services UnknownObject.
bool itemVanished(const GError* error) {
    return error && error->domain == lib::g_dbus_error_quark() &&
           (error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
            error->code == G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// Frees whatever GError a call left in it when the scope ends; each call gets its own holder,
// because a GError must be null before it is set.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
};

// Returns null when the library cannot be opened or the service cannot be reached; the error is
// dropped, and the caller owns the returned reference, which Session releases.
SecretService* secretService() {
    ErrorHolder holder;
    // libsecret keeps one shared proxy per process; this hands out a new reference to it. The
    // transfer session (a key agreement with the service) is opened by libsecret when a secret
    // first travels, not for searches and deletions.
    if (!lib::secret().load())
        return nullptr;
    return lib::secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &holder.error);
}

// Turns a 20-byte reference into the 32 hex digits stored on the item; any other length or tag is
// no reference at all.
std::optional<QString> referenceNumber(const QByteArray& reference) {
    if (reference.size() != kReferenceTagSize + kReferenceNumberSize ||
        !reference.startsWith(kReferenceTag))
        return std::nullopt;
    return QString::fromLatin1(reference.mid(kReferenceTagSize).toHex());
}

// The inverse of referenceNumber, applied to numbers made in SecItemAdd or read from an item's
// persistent_ref attribute.
QByteArray referenceFromNumber(const QString& number) {
    return QByteArray(kReferenceTag) + QByteArray::fromHex(number.toLatin1());
}

// Each call fetches a new copy of the item's attribute table and releases it; a missing key gives
// a null QString, which never equals "1" or "data-protection".
QString attributeValue(SecretItem* item, const char* key) {
    GHashTable* attributes = lib::secret_item_get_attributes(item);
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    QString text = value ? QString::fromUtf8(value) : QString();
    g_hash_table_unref(attributes);
    return text;
}

// A null label reads as an empty text.
QString itemLabel(SecretItem* item) {
    gchar* label = lib::secret_item_get_label(item);
    QString text = QString::fromUtf8(label ? label : "");
    g_free(label);
    return text;
}

// The booleans follow the text encoding used by searchAttributes and SecItemAdd: only "1" is
// synchronizable, and only "data-protection" marks the data-protection keychain.
SecItemAttributes itemAttributes(SecretItem* item) {
    SecItemAttributes attributes;
    attributes.service = attributeValue(item, "service");
    attributes.account = attributeValue(item, "account");
    attributes.label = itemLabel(item);
    attributes.accessible = accessibleFromName(attributeValue(item, "accessible").toLatin1());
    attributes.synchronizable = attributeValue(item, "synchronizable") == QLatin1String("1");
    attributes.dataProtectionKeychain =
        attributeValue(item, "keychain") == QLatin1String("data-protection");
    return attributes;
}

// Interaction is allowed unless a context is given and that context forbids it; a query without a
// context may prompt.
bool interactionAllowed(const SecItemQuery& query) {
    return !(query.authenticationContext && query.authenticationContext->interactionNotAllowed);
}

// Makes a locked keyring object usable, as the user would by unlocking it, unless the caller
// forbade interaction.
OSStatus unlockIfNeeded(SecretService* service, gpointer object, bool locked,
                        const SecItemQuery& query) {
    if (!locked)
        return errSecSuccess;
    if (!interactionAllowed(query))
        return errSecInteractionNotAllowed;
    // A one-node list on the stack, because the unlock call takes a list; only the returned list
    // of unlocked objects is freed here.
    GList objects{object, nullptr, nullptr};
    GList* unlocked = nullptr;
    ErrorHolder holder;
    const int count =
        lib::secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &holder.error);
    g_list_free_full(unlocked, unrefObject);
    // The count is of the objects actually unlocked; zero, or -1 on an error, is reported as
    // errSecAuthFailed.
    return count > 0 ? errSecSuccess : errSecAuthFailed;
}

// Holds one service reference for the length of one keychain call; service() is null when
// libsecret or the service is unavailable, and every public call checks that before it searches.
class Session {
public:
    Session() : service_(secretService()) {}
    ~Session() {
        if (service_)
            lib::g_object_unref(service_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SecretService* service() const { return service_; }

    // Items matching the table and, when given, the label; their secrets are loaded only when a
    // caller asks for them (fillResult).
    std::optional<ItemList> search(const AttributeTable& attributes,
                                   const std::optional<QString>& label) const {
        ErrorHolder holder;
        const auto table = attributes.table();
        ItemList found;
        if (!findItems(table.get(), &found))
            return std::nullopt;
        // The label is not a schema attribute, so it is matched here after the search: each match
        // gets an extra reference in a new list, and the full list is then released, leaving every
        // kept item with exactly one reference.
        if (label) {
            GList* kept = nullptr;
            for (GList* node = found.items; node; node = node->next) {
                auto* item = asItem(node->data);
                if (itemLabel(item) == *label)
                    kept = g_list_append(kept, refObject(item));
            }
            g_list_free_full(found.items, unrefObject);
            found.items = kept;
        }
        return found;
    }

private:
    // libsecret's own search fails as a whole when an item it found is deleted before it is
    // read, and another program may delete at any moment; a keychain lookup does not fail for
    // that. Each found item is read here and those gone are skipped.
    bool findItems(GHashTable* table, ItemList* found) const {
        ErrorHolder holder;
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        // Matches come back as object paths, split into unlocked and locked; locked ones are kept
        // too, and unlocking is left to fillResult or SecItemDelete for when a secret or a
        // deletion needs it.
        if (!lib::secret_service_search_for_dbus_paths_sync(service_, itemSchema(), table, nullptr,
                                                            &unlocked, &locked, &holder.error))
            return false;
        const std::unique_ptr<gchar*, decltype(&g_strfreev)> keepUnlocked(unlocked, g_strfreev);
        const std::unique_ptr<gchar*, decltype(&g_strfreev)> keepLocked(locked, g_strfreev);
        // Unlocked paths come first, so when any matched item is unlocked, SecItemCopyMatching's
        // first item is an unlocked one.
        for (gchar** paths : {unlocked, locked}) {
            for (gchar** path = paths; path && *path; ++path) {
                ErrorHolder itemError;
                SecretItem* item = lib::secret_item_new_for_dbus_path_sync(
                    service_, *path, SECRET_ITEM_NONE, nullptr, &itemError.error);
                // The new item's single reference passes to the list.
                if (item)
                    found->items = g_list_append(found->items, item);
                else if (!itemVanished(itemError.error))
                    return false;
            }
        }
        return true;
    }

    SecretService* service_;
};

}  // namespace

Keychain::Keychain(QString defaultService) : defaultService_(std::move(defaultService)) {}

// The name of the schema built by itemSchema, shared by every item that this class stores.
const char* Keychain::schemaName() {
    return itemSchema()->name;
}

namespace {

// Attributes a query narrows the search by; none when the query itself is malformed.
std::optional<AttributeTable> searchAttributes(const SecItemQuery& query,
                                               const QString& defaultService) {
    AttributeTable attributes;
    // The class attribute is always genp, the same text as the reference tag.
    attributes.set("class", QStringLiteral("genp"));
    if (query.valuePersistentRef) {
        // A persistent reference names one item wherever it is kept; only attributes the query
        // states narrow it further.
        const auto number = referenceNumber(*query.valuePersistentRef);
        // A malformed reference makes the calling method return errSecParam.
        if (!number)
            return std::nullopt;
        attributes.set("persistent_ref", *number);
        if (query.service)
            attributes.set("service", *query.service);
        if (query.account)
            attributes.set("account", *query.account);
        // Only Yes narrows here: No and Any both leave synchronizable open, and no keychain
        // attribute is set, so a reference finds its item in either keychain.
        if (query.synchronizable == SecAttrSynchronizable::Yes)
            attributes.set("synchronizable", QStringLiteral("1"));
        if (query.accessible)
            attributes.set("accessible", QString::fromLatin1(accessibleName(*query.accessible)));
        return attributes;
    }
    // Without a reference the service is always set, falling back to the default; with the default
    // synchronizable of No, "0" is added, so only unsynchronizable items match unless the query
    // asks otherwise.
    attributes.set("service", query.service.value_or(defaultService));
    if (query.account)
        attributes.set("account", *query.account);
    if (query.synchronizable != SecAttrSynchronizable::Any)
        attributes.set("synchronizable", query.synchronizable == SecAttrSynchronizable::Yes
                                             ? QStringLiteral("1")
                                             : QStringLiteral("0"));
    if (query.accessible)
        attributes.set("accessible", QString::fromLatin1(accessibleName(*query.accessible)));
    // The keychain attribute is always set, so a query sees only items of its own keychain.
    attributes.set("keychain", query.useDataProtectionKeychain ? QStringLiteral("data-protection")
                                                               : QStringLiteral("file"));
    return attributes;
}

OSStatus fillResult(SecretService* service, SecretItem* item, const SecItemQuery& query,
                    SecItemResult* result) {
    SecItemResult filled;
    // Only returnData touches the secret, so only then can a locked item need unlocking.
    if (query.returnData) {
        if (const OSStatus status =
                unlockIfNeeded(service, item, lib::secret_item_get_locked(item), query);
            status != errSecSuccess)
            return status;
        SecretValue* value = lib::secret_item_get_secret(item);
        // findItems reads items without loading their secrets, so the secret is loaded here on
        // demand.
        if (!value) {
            ErrorHolder holder;
            if (!lib::secret_item_load_secret_sync(item, nullptr, &holder.error))
                return errSecIO;
            value = lib::secret_item_get_secret(item);
        }
        if (!value)
            return errSecIO;
        gsize length = 0;
        const gchar* bytes = lib::secret_value_get(value, &length);
        // The bytes are copied before the value's reference is dropped.
        filled.data = QByteArray(bytes, static_cast<qsizetype>(length));
        lib::secret_value_unref(value);
    }
    // Rebuilds the 20-byte reference from the 32 stored hex digits: the tag followed by 16 bytes.
    if (query.returnPersistentRef)
        filled.persistentRef = referenceFromNumber(attributeValue(item, "persistent_ref"));
    if (query.returnAttributes)
        filled.attributes = itemAttributes(item);
    // result is written only on success, and a null result still lets the call report its status.
    if (result)
        *result = std::move(filled);
    return errSecSuccess;
}

// New items go to the default collection, which may be locked; it is unlocked, or refused when
// interaction is not allowed, before anything is written, and a missing default collection is
// errSecNotAvailable.
OSStatus defaultCollectionReady(SecretService* service, const SecItemQuery& query) {
    ErrorHolder holder;
    SecretCollection* collection = lib::secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &holder.error);
    if (!collection)
        return errSecNotAvailable;
    const OSStatus status =
        unlockIfNeeded(service, collection, lib::secret_collection_get_locked(collection), query);
    lib::g_object_unref(collection);
    return status;
}

}  // namespace

// Requires a secret, forbids a reference, and needs a definite synchronizable kind, because it is
// stored as "1" or "0".
OSStatus Keychain::SecItemAdd(const SecItemQuery& attributes, SecItemResult* result) const {
    if (!attributes.valueData || attributes.valuePersistentRef ||
        attributes.synchronizable == SecAttrSynchronizable::Any)
        return errSecParam;
    const Session session;
    if (!session.service())
        return errSecNotAvailable;

    // The duplicate check leaves out accessible, so items that differ only in it still collide,
    // and a missing account becomes empty, so an account-less item collides with other
    // account-less ones.
    SecItemQuery identity = attributes;
    identity.account = attributes.account.value_or(QString());
    identity.accessible.reset();
    const auto identityAttributes = searchAttributes(identity, defaultService_);
    // searchAttributes cannot fail here because a reference was refused above; no label is passed,
    // so the label plays no part in the duplicate check.
    const auto existing = session.search(*identityAttributes, std::nullopt);
    if (!existing)
        return errSecNotAvailable;
    if (existing->items)
        return errSecDuplicateItem;
    // The collection is readied only after the duplicate check, so a duplicate is reported without
    // any prompt.
    if (const OSStatus status = defaultCollectionReady(session.service(), attributes);
        status != errSecSuccess)
        return status;

    // 16 random bytes become the item's reference number, kept as 32 hex digits; if the random
    // source fails, nothing is stored.
    unsigned char number[kReferenceNumberSize];
    if (crypto::RAND_bytes(number, sizeof number) != 1)
        return errSecIO;
    const QString reference = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(number), sizeof number).toHex());
    const SecAttrAccessible accessible =
        attributes.accessible.value_or(SecAttrAccessible::WhenUnlocked);
    // The stored attributes are the identity plus accessible and persistent_ref, so the item
    // carries every attribute that a later query or persistent reference can match.
    AttributeTable stored = *identityAttributes;
    stored.set("accessible", QString::fromLatin1(accessibleName(accessible)));
    stored.set("persistent_ref", reference);

    const QString service = attributes.service.value_or(defaultService_);
    // Without a label, the item is labelled with its service.
    const QByteArray label = attributes.label.value_or(service).toUtf8();
    SecretValue* value =
        lib::secret_value_new(attributes.valueData->constData(), attributes.valueData->size(),
                              "application/octet-stream");
    ErrorHolder holder;
    const auto table = stored.table();
    const bool saved = lib::secret_service_store_sync(session.service(), itemSchema(), table.get(),
                                                      SECRET_COLLECTION_DEFAULT, label.constData(),
                                                      value, nullptr, &holder.error);
    // The value is released here whether or not the store succeeded.
    lib::secret_value_unref(value);
    if (!saved)
        return errSecIO;

    // The result is built from the call's own inputs; nothing is read back from the service.
    if (result) {
        SecItemResult filled;
        if (attributes.returnPersistentRef)
            filled.persistentRef = referenceFromNumber(reference);
        if (attributes.returnData)
            filled.data = *attributes.valueData;
        if (attributes.returnAttributes)
            filled.attributes =
                SecItemAttributes{service,
                                  identity.account.value_or(QString()),
                                  QString::fromUtf8(label),
                                  accessible,
                                  attributes.synchronizable == SecAttrSynchronizable::Yes,
                                  attributes.useDataProtectionKeychain};
        *result = std::move(filled);
    }
    return errSecSuccess;
}

OSStatus Keychain::SecItemCopyMatching(const SecItemQuery& query, SecItemResult* result) const {
    // A query that carries a secret is refused, and so is one whose reference is malformed.
    if (query.valueData)
        return errSecParam;
    const auto attributes = searchAttributes(query, defaultService_);
    if (!attributes)
        return errSecParam;
    const Session session;
    if (!session.service())
        return errSecNotAvailable;
    const auto found = session.search(*attributes, query.label);
    if (!found)
        return errSecNotAvailable;
    if (!found->items)
        return errSecItemNotFound;
    // Only the first found item is returned, an unlocked one when any matched; further matches are
    // ignored.
    return fillResult(session.service(), asItem(found->items->data), query, result);
}

OSStatus Keychain::SecItemDelete(const SecItemQuery& query) const {
    if (query.valueData)
        return errSecParam;
    const auto attributes = searchAttributes(query, defaultService_);
    if (!attributes)
        return errSecParam;
    const Session session;
    if (!session.service())
        return errSecNotAvailable;
    const auto found = session.search(*attributes, query.label);
    if (!found)
        return errSecNotAvailable;
    if (!found->items)
        return errSecItemNotFound;
    // Each item is unlocked and deleted in turn; a failure stops the loop and returns its status,
    // and the items before it stay deleted.
    for (GList* node = found->items; node; node = node->next) {
        auto* item = asItem(node->data);
        if (const OSStatus status =
                unlockIfNeeded(session.service(), item, lib::secret_item_get_locked(item), query);
            status != errSecSuccess)
            return status;
        ErrorHolder holder;
        // Deleted by someone else since the search: gone all the same.
        if (!lib::secret_item_delete_sync(item, nullptr, &holder.error) &&
            !itemVanished(holder.error))
            return errSecIO;
    }
    return errSecSuccess;
}

}  // namespace kivo::platform
