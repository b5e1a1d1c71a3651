// GLib's headers use "signals" as a name, so they come before any Qt header. The item-path
// calls (search for paths, secret of a path) are marked unstable by libsecret but have not
// changed since they came: they read an item in two round trips, without the proxy objects that
// the stable calls make for every collection and item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "embedding/secure_storage_plugin.h"

#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/lazy_library.h"
#include "embedding/method_channel.h"
#include "embedding/secure_storage.h"
#include "kivo_settings.h"

namespace kivo {
namespace {

// libsecret (with GIO and GObject) is opened by the first storage call, not at start-up.
namespace lib {

constexpr auto secret = ::kivo::lazy::libsecret;

KIVO_LAZY_FUNCTION(secret, secret_collection_for_alias)
KIVO_LAZY_FUNCTION(secret, secret_collection_for_alias_finish)
KIVO_LAZY_FUNCTION(secret, secret_collection_get_locked)
KIVO_LAZY_FUNCTION(secret, secret_item_get_attributes)
KIVO_LAZY_FUNCTION(secret, secret_item_new_for_dbus_path)
KIVO_LAZY_FUNCTION(secret, secret_item_new_for_dbus_path_finish)
KIVO_LAZY_FUNCTION(secret, secret_service_delete_item_dbus_path)
KIVO_LAZY_FUNCTION(secret, secret_service_delete_item_dbus_path_finish)
KIVO_LAZY_FUNCTION(secret, secret_service_ensure_session)
KIVO_LAZY_FUNCTION(secret, secret_service_ensure_session_finish)
KIVO_LAZY_FUNCTION(secret, secret_service_get)
KIVO_LAZY_FUNCTION(secret, secret_service_get_finish)
KIVO_LAZY_FUNCTION(secret, secret_service_get_secret_for_dbus_path)
KIVO_LAZY_FUNCTION(secret, secret_service_get_secret_for_dbus_path_finish)
KIVO_LAZY_FUNCTION(secret, secret_service_get_session_algorithms)
KIVO_LAZY_FUNCTION(secret, secret_service_search_for_dbus_paths)
KIVO_LAZY_FUNCTION(secret, secret_service_search_for_dbus_paths_finish)
KIVO_LAZY_FUNCTION(secret, secret_service_store)
KIVO_LAZY_FUNCTION(secret, secret_service_store_finish)
KIVO_LAZY_FUNCTION(secret, secret_value_get_text)
KIVO_LAZY_FUNCTION(secret, secret_value_new)
KIVO_LAZY_FUNCTION(secret, secret_value_unref)
KIVO_LAZY_FUNCTION(secret, g_object_ref)
KIVO_LAZY_FUNCTION(secret, g_object_unref)
KIVO_LAZY_FUNCTION(secret, g_dbus_error_quark)
KIVO_LAZY_FUNCTION(secret, g_dbus_connection_call)
KIVO_LAZY_FUNCTION(secret, g_dbus_connection_call_finish)
KIVO_LAZY_FUNCTION(secret, g_dbus_proxy_get_connection)
KIVO_LAZY_FUNCTION(secret, g_dbus_proxy_get_name)

}  // namespace lib

gpointer refObject(gpointer object) {
    return (lib::g_object_ref)(object);
}

// The source object of a libsecret call on the service (the checked cast macro would bind
// libsecret's type function at load time).
SecretService* asService(gpointer object) {
    return static_cast<SecretService*>(object);
}

const SecretSchema* storageSchema() {
    static const SecretSchema schema = {"kr.kivo.SecureStorage",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// True when an item found a moment ago is no longer there: someone deleted it in between.
// gnome-keyring answers UnknownMethod for a removed item's path; other services UnknownObject.
bool itemVanished(const GError* error) {
    return error && error->domain == lib::g_dbus_error_quark() &&
           (error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
            error->code == G_DBUS_ERROR_UNKNOWN_OBJECT);
}

struct Operation;

// The Secret Service as the calls of one channel reach it. Calls that start together would each
// make their own service object and open their own transfer session (a key agreement); they
// share the first service reached and wait for the one session opened on it.
struct ServiceLink {
    SecretService* service = nullptr;
    bool openingSession = false;
    std::vector<Operation*> waitingForSession;
    // Reads whose search has not answered yet.
    int searchesInFlight = 0;
    // Reads that found nothing and wait for the lock check they share (see checkLockAfterSearch).
    std::vector<Operation*> waitingForLock;
    bool lockCheckQueued = false;
    bool lockCheckDeadlineSet = false;

    ServiceLink() = default;
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;
    ~ServiceLink() {
        if (service)
            lib::g_object_unref(service);
    }
};
using ServiceLinkPtr = std::shared_ptr<ServiceLink>;

// One storage call in flight: what was asked and where the answer goes. libsecret's callbacks
// run on the default GLib context, which Qt's event loop drives.
struct Operation {
    QString method;
    QByteArray service;
    QByteArray key;
    QByteArray value;
    MethodResult result;
    ServiceLinkPtr link;
    // What must end before the call itself runs: the lock check and, for calls that carry a
    // secret, the transfer session.
    int stepsLeft = 0;
    bool failed = false;

    void fail(const char* code, GError* error = nullptr) {
        failed = true;
        result.error(QString::fromUtf8(code),
                     error ? QString::fromUtf8(error->message) : QString());
        if (error)
            g_error_free(error);
    }
    // The item's attributes; the table borrows this operation's bytes.
    GHashTable* attributes(bool withKey) const {
        GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char*>("service"),
                            const_cast<char*>(service.constData()));
        if (withKey)
            g_hash_table_insert(table, const_cast<char*>("key"),
                                const_cast<char*>(key.constData()));
        return table;
    }
};

using OperationPtr = Operation*;

void finish(OperationPtr op) {
    delete op;
}

void onSecret(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    SecretValue* value =
        lib::secret_service_get_secret_for_dbus_path_finish(asService(source), res, &error);
    const gchar* text = value ? lib::secret_value_get_text(value) : nullptr;
    // Deleted between the search and the fetch: nothing is stored any more.
    if (itemVanished(error))
        g_clear_error(&error);
    if (error) {
        op->fail(kSecureStorageUnavailable, error);
    } else if (!text) {
        op->result.success(Value());
    } else {
        op->result.success(Value(QString::fromUtf8(text)));
    }
    if (value)
        lib::secret_value_unref(value);
    finish(op);
}

// The default collection's lock, read afresh in one call on the service's own connection.
// libsecret's collection object would cost a lookup of the alias, a proxy that loads every
// property and a signal subscription with the bus, at every call. `done` receives each operation
// and whether the collection is locked; a failure to tell fails the operations.
using LockAnswer = void (*)(Operation* op, bool locked);

struct LockQuery {
    std::vector<Operation*> ops;
    LockAnswer done;
};

void onDefaultCollectionLock(GObject* source, GAsyncResult* res, gpointer data) {
    const std::unique_ptr<LockQuery> query(static_cast<LockQuery*>(data));
    GError* error = nullptr;
    // The checked cast would look GIO's type up, and GIO is opened only with libsecret.
    GVariant* reply =
        lib::g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), res, &error);
    // No reply: no default collection (gnome-keyring: no object at the alias) or no service.
    std::optional<bool> locked;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            locked = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    for (Operation* op : query->ops) {
        if (!locked)
            op->fail(kSecureStorageUnavailable, error ? g_error_copy(error) : nullptr);
        query->done(op, locked.value_or(false));
    }
    if (error)
        g_error_free(error);
}

void readDefaultCollectionLock(const ServiceLinkPtr& link, std::vector<Operation*> ops,
                               LockAnswer done) {
    // A secret service is a D-Bus proxy (its first member).
    GDBusProxy* service = &link->service->parent;
    lib::g_dbus_connection_call(
        lib::g_dbus_proxy_get_connection(service), lib::g_dbus_proxy_get_name(service),
        "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onDefaultCollectionLock,
        new LockQuery{std::move(ops), done});
}

void readDefaultCollectionLock(Operation* op, LockAnswer done) {
    readDefaultCollectionLock(op->link, {op}, done);
}

// Nothing matched the key: stored nothing, unless the collection is locked (a locked one may
// hide its items from a search).
void onAbsentChecked(Operation* op, bool locked) {
    if (!op->failed) {
        if (locked)
            op->fail(kSecureStorageLocked);
        else
            op->result.success(Value());
    }
    finish(op);
}

// Reads started together (the lease records of every protocol) mostly find nothing: the lock is
// read once for all of them, once no other read's search is still out (so that those finding
// nothing too join), on the next turn of the event loop. It is sent after the search of every
// read that waits for it answered, so each learns the lock as it is after its own search, as a
// check of its own would. A search that takes long holds the others up for a moment at most.
constexpr std::chrono::milliseconds kLockCheckLongestWait{20};

void sendSharedLockCheck(const ServiceLinkPtr& link) {
    if (!link->waitingForLock.empty())
        readDefaultCollectionLock(link, std::exchange(link->waitingForLock, {}), onAbsentChecked);
}

void queueSharedLockCheck(const ServiceLinkPtr& link) {
    if (link->waitingForLock.empty() || link->searchesInFlight > 0 || link->lockCheckQueued)
        return;
    link->lockCheckQueued = true;
    QTimer::singleShot(0, [link] {
        link->lockCheckQueued = false;
        if (link->searchesInFlight == 0)
            sendSharedLockCheck(link);
    });
}

void checkLockAfterSearch(Operation* op) {
    const ServiceLinkPtr link = op->link;
    link->waitingForLock.push_back(op);
    if (!link->lockCheckDeadlineSet) {
        link->lockCheckDeadlineSet = true;
        QTimer::singleShot(kLockCheckLongestWait, [link] {
            link->lockCheckDeadlineSet = false;
            sendSharedLockCheck(link);
        });
    }
    queueSharedLockCheck(link);
}

// A read is one search for the item and one fetch of its secret. A locked match is refused at
// once: it is never unlocked by a prompt, and never read as "nothing stored".
void onReadSearched(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    const ServiceLinkPtr link = op->link;
    --link->searchesInFlight;
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    lib::secret_service_search_for_dbus_paths_finish(asService(source), res, &unlocked, &locked,
                                                     &error);
    if (error) {
        op->fail(kSecureStorageUnavailable, error);
        finish(op);
    } else if (locked && locked[0]) {
        op->fail(kSecureStorageLocked);
        finish(op);
    } else if (unlocked && unlocked[0]) {
        lib::secret_service_get_secret_for_dbus_path(op->link->service, unlocked[0], nullptr,
                                                     onSecret, op);
    } else {
        checkLockAfterSearch(op);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    // The last search out lets the reads that found nothing have their lock check.
    queueSharedLockCheck(link);
}

void onStore(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    if (!lib::secret_service_store_finish(asService(source), res, &error)) {
        op->fail(kSecureStorageUnavailable, error);
    } else {
        op->result.success(Value());
    }
    finish(op);
}

// One call's work on the items its search found: how many item steps still run, what they
// gathered and the first real failure. libsecret's own clear and search fail as a whole,
// and then complete a second time, when an item they found is deleted before they use it; another
// program, or another call of ours, may delete at any moment. Here each found item is used one by
// one and an item gone in between counts as not there.
struct ItemBatch {
    Operation* op = nullptr;
    int pending = 0;
    Value::List keys;
    GError* failure = nullptr;

    // Keeps the first failure that is not an item that vanished; frees the rest.
    void note(GError* error) {
        if (error && !failure && !itemVanished(error))
            failure = error;
        else if (error)
            g_error_free(error);
    }
};

void batchDone(ItemBatch* batch) {
    Operation* op = batch->op;
    if (batch->failure) {
        op->fail(kSecureStorageUnavailable, batch->failure);
    } else if (op->method == QLatin1String("keys")) {
        op->result.success(Value(std::move(batch->keys)));
    } else {
        op->result.success(Value());
    }
    delete batch;
    finish(op);
}

void itemStepDone(ItemBatch* batch) {
    if (--batch->pending == 0)
        batchDone(batch);
}

void onListedItem(GObject*, GAsyncResult* res, gpointer data) {
    auto* batch = static_cast<ItemBatch*>(data);
    GError* error = nullptr;
    if (SecretItem* item = lib::secret_item_new_for_dbus_path_finish(res, &error)) {
        GHashTable* attributes = lib::secret_item_get_attributes(item);
        if (const auto* key = static_cast<const char*>(g_hash_table_lookup(attributes, "key")))
            batch->keys.emplace_back(QString::fromUtf8(key));
        g_hash_table_unref(attributes);
        lib::g_object_unref(item);
    }
    batch->note(error);
    itemStepDone(batch);
}

void onDeletedItem(GObject* source, GAsyncResult* res, gpointer data) {
    auto* batch = static_cast<ItemBatch*>(data);
    GError* error = nullptr;
    lib::secret_service_delete_item_dbus_path_finish(asService(source), res, &error);
    batch->note(error);
    itemStepDone(batch);
}

// Starts the call's step on each item found: reads its key for a listing, deletes it for a
// deletion.
void onFoundPaths(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    auto* service = asService(source);
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!lib::secret_service_search_for_dbus_paths_finish(service, res, &unlocked, &locked,
                                                          &error)) {
        op->fail(kSecureStorageUnavailable, error);
        finish(op);
        return;
    }
    std::vector<const gchar*> paths;
    for (gchar** list : {unlocked, locked})
        for (gchar** path = list; path && *path; ++path)
            paths.push_back(*path);
    auto* batch = new ItemBatch;
    batch->op = op;
    // Counted before any step starts, so that no answer finds the count at zero early.
    batch->pending = static_cast<int>(paths.size()) + 1;
    for (const gchar* path : paths) {
        if (op->method == QLatin1String("keys"))
            lib::secret_item_new_for_dbus_path(service, path, SECRET_ITEM_NONE, nullptr,
                                               onListedItem, batch);
        else
            lib::secret_service_delete_item_dbus_path(service, path, nullptr, onDeletedItem, batch);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    itemStepDone(batch);
}

void runOperation(Operation* op) {
    // Every call but the listing names one item.
    GHashTable* attributes = op->attributes(op->method != QLatin1String("keys"));
    if (op->method == QLatin1String("read")) {
        ++op->link->searchesInFlight;
        lib::secret_service_search_for_dbus_paths(op->link->service, storageSchema(), attributes,
                                                  nullptr, onReadSearched, op);
    } else if (op->method == QLatin1String("write")) {
        const QByteArray label = "KIVO VPN: " + op->key;
        SecretValue* value =
            lib::secret_value_new(op->value.constData(), op->value.size(), "text/plain");
        lib::secret_service_store(op->link->service, storageSchema(), attributes,
                                  SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr,
                                  onStore, op);
        lib::secret_value_unref(value);
    } else {
        lib::secret_service_search_for_dbus_paths(op->link->service, storageSchema(), attributes,
                                                  nullptr, onFoundPaths, op);
    }
    g_hash_table_unref(attributes);
}

// Ends one of the steps before the call; after the last, the call runs unless a step failed.
void stepDone(OperationPtr op) {
    if (--op->stepsLeft > 0)
        return;
    if (op->failed) {
        finish(op);
    } else {
        runOperation(op);
    }
}

void onDefaultCollection(Operation* op, bool locked) {
    // A locked collection answers lookups with "nothing" and no error: refuse before asking.
    if (locked)
        op->fail(kSecureStorageLocked);
    stepDone(op);
}

void onSessionOpened(GObject* source, GAsyncResult* res, gpointer data) {
    const std::unique_ptr<ServiceLinkPtr> link(static_cast<ServiceLinkPtr*>(data));
    GError* error = nullptr;
    // A failure is not reported here: the call itself then tries to open one and says why not.
    lib::secret_service_ensure_session_finish(asService(source), res, &error);
    if (error)
        g_error_free(error);
    (*link)->openingSession = false;
    const std::vector<Operation*> waiting = std::move((*link)->waitingForSession);
    (*link)->waitingForSession.clear();
    for (Operation* op : waiting)
        stepDone(op);
}

// Opens the transfer session alongside the lock check, or waits for the one being opened.
void ensureSession(OperationPtr op) {
    if (lib::secret_service_get_session_algorithms(op->link->service)) {
        stepDone(op);
        return;
    }
    ServiceLink& link = *op->link;
    link.waitingForSession.push_back(op);
    if (link.openingSession)
        return;
    link.openingSession = true;
    lib::secret_service_ensure_session(op->link->service, nullptr, onSessionOpened,
                                       new ServiceLinkPtr(op->link));
}

void proceed(OperationPtr op);

void onService(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    SecretService* reached = lib::secret_service_get_finish(res, &error);
    if (error || !reached) {
        op->fail(kSecureStorageUnavailable, error);
        finish(op);
        return;
    }
    if (!op->link->service)
        op->link->service = asService(refObject(reached));
    lib::g_object_unref(reached);
    proceed(op);
}

// Checks the lock and opens the session, then runs the call, on the channel's one service. A
// read checks the lock through its own search (see onReadSearched).
void proceed(OperationPtr op) {
    const bool read = op->method == QLatin1String("read");
    const bool carriesSecret = read || op->method == QLatin1String("write");
    op->stepsLeft = (read ? 0 : 1) + (carriesSecret ? 1 : 0);
    if (!read)
        readDefaultCollectionLock(op, onDefaultCollection);
    if (carriesSecret)
        ensureSession(op);
}

// The Secret Service keeps attributes and text secrets as C strings: a NUL would cut a key short
// (two keys, one item) or a value on its way back, so such text is refused, not stored.
bool stringArgument(const MethodCall& call, const char* name, QByteArray* out) {
    const Value* v = call.arguments.find(QString::fromUtf8(name));
    if (!v || !v->isString())
        return false;
    *out = v->toString().toUtf8();
    return !out->contains('\0');
}

// Reaches the channel's service (loading libsecret at the first call) and runs the call.
void reachService(OperationPtr op) {
    if (op->link->service) {
        proceed(op);
    } else if (!lib::secret().load()) {
        op->fail(kSecureStorageUnavailable);
        finish(op);
    } else {
        lib::secret_service_get(SECRET_SERVICE_NONE, nullptr, onService, op);
    }
}

void handleCall(const QByteArray& service, const ServiceLinkPtr& link, const MethodCall& call,
                const MethodResult& result) {
    static const QStringList kMethods = {"read", "write", "delete", "keys"};
    if (!kMethods.contains(call.method)) {
        result.notImplemented();
        return;
    }
    auto op = std::make_unique<Operation>(Operation{call.method, service, {}, {}, result, link});
    const bool needsKey = call.method != QLatin1String("keys");
    const bool needsValue = call.method == QLatin1String("write");
    if ((needsKey && !stringArgument(call, "key", &op->key)) ||
        (needsValue && !stringArgument(call, "value", &op->value))) {
        result.error(QStringLiteral("invalid_argument"),
                     QStringLiteral("key and value must be strings without NUL characters"));
        return;
    }
    if (link->service) {
        proceed(op.release());
        return;
    }
    // The first calls come while the window is being shown: the Secret Service client is loaded
    // and reached on the next turn of the event loop, after what is queued now (the window's
    // first paint), instead of holding that paint up.
    QTimer::singleShot(0, [op = op.release()] { reachService(op); });
}

}  // namespace

void registerSecureStoragePlugin(BinaryMessenger* messenger, const QString& serviceName) {
    const QByteArray service =
        (serviceName.isEmpty() ? QString::fromUtf8(settings::kKeychainService) : serviceName)
            .toUtf8();
    auto link = std::make_shared<ServiceLink>();
    MethodChannel(messenger, SecureStorage::channelName())
        .setMethodCallHandler([service, link](const MethodCall& call, const MethodResult& result) {
            handleCall(service, link, call, result);
        });
}

}  // namespace kivo
