// GLib's headers use "signals" as a name, so they come before any Qt header.
#include <libsecret/secret.h>

#include "embedding/secure_storage_plugin.h"

#include <memory>
#include <vector>

#include "embedding/method_channel.h"
#include "embedding/secure_storage.h"
#include "kivo_settings.h"

namespace kivo {
namespace {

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

struct Operation;

// The Secret Service as the calls of one channel reach it. Calls that start together would each
// make their own service object and open their own transfer session (a key agreement); they
// share the first service reached and wait for the one session opened on it.
struct ServiceLink {
    SecretService* service = nullptr;
    bool openingSession = false;
    std::vector<Operation*> waitingForSession;

    ServiceLink() = default;
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;
    ~ServiceLink() {
        if (service)
            g_object_unref(service);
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

void onLookup(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(SECRET_SERVICE(source), res, &error);
    const gchar* text = value ? secret_value_get_text(value) : nullptr;
    if (error) {
        op->fail(kSecureStorageUnavailable, error);
    } else if (!text) {
        op->result.success(Value());
    } else {
        op->result.success(Value(QString::fromUtf8(text)));
    }
    if (value)
        secret_value_unref(value);
    finish(op);
}

void onStore(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    if (!secret_service_store_finish(SECRET_SERVICE(source), res, &error)) {
        op->fail(kSecureStorageUnavailable, error);
    } else {
        op->result.success(Value());
    }
    finish(op);
}

void onClear(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    // false with no error: nothing was stored
    secret_service_clear_finish(SECRET_SERVICE(source), res, &error);
    if (error) {
        op->fail(kSecureStorageUnavailable, error);
    } else {
        op->result.success(Value());
    }
    finish(op);
}

void onSearch(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    GList* items = secret_service_search_finish(SECRET_SERVICE(source), res, &error);
    if (error) {
        op->fail(kSecureStorageUnavailable, error);
        finish(op);
        return;
    }
    Value::List keys;
    for (GList* l = items; l; l = l->next) {
        GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(l->data));
        if (const auto* key = static_cast<const char*>(g_hash_table_lookup(attributes, "key"))) {
            keys.emplace_back(QString::fromUtf8(key));
        }
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    op->result.success(Value(std::move(keys)));
    finish(op);
}

void runOperation(Operation* op) {
    // Every call but the listing names one item.
    GHashTable* attributes = op->attributes(op->method != QLatin1String("keys"));
    if (op->method == QLatin1String("read")) {
        secret_service_lookup(op->link->service, storageSchema(), attributes, nullptr, onLookup,
                              op);
    } else if (op->method == QLatin1String("write")) {
        const QByteArray label = "KIVO VPN: " + op->key;
        SecretValue* value =
            secret_value_new(op->value.constData(), op->value.size(), "text/plain");
        secret_service_store(op->link->service, storageSchema(), attributes,
                             SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr, onStore,
                             op);
        secret_value_unref(value);
    } else if (op->method == QLatin1String("delete")) {
        secret_service_clear(op->link->service, storageSchema(), attributes, nullptr, onClear, op);
    } else {
        secret_service_search(op->link->service, storageSchema(), attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, onSearch,
                              op);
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

void onDefaultCollection(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(res, &error);
    if (error || !collection) {
        op->fail(kSecureStorageUnavailable, error);
    } else if (secret_collection_get_locked(collection)) {
        // A locked collection answers lookups with "nothing" and no error: refuse before asking.
        op->fail(kSecureStorageLocked);
    }
    if (collection)
        g_object_unref(collection);
    stepDone(op);
}

void onSessionOpened(GObject* source, GAsyncResult* res, gpointer data) {
    const std::unique_ptr<ServiceLinkPtr> link(static_cast<ServiceLinkPtr*>(data));
    GError* error = nullptr;
    // A failure is not reported here: the call itself then tries to open one and says why not.
    secret_service_ensure_session_finish(SECRET_SERVICE(source), res, &error);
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
    if (secret_service_get_session_algorithms(op->link->service)) {
        stepDone(op);
        return;
    }
    ServiceLink& link = *op->link;
    link.waitingForSession.push_back(op);
    if (link.openingSession)
        return;
    link.openingSession = true;
    secret_service_ensure_session(op->link->service, nullptr, onSessionOpened,
                                  new ServiceLinkPtr(op->link));
}

void proceed(OperationPtr op);

void onService(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    SecretService* reached = secret_service_get_finish(res, &error);
    if (error || !reached) {
        op->fail(kSecureStorageUnavailable, error);
        finish(op);
        return;
    }
    if (!op->link->service)
        op->link->service = SECRET_SERVICE(g_object_ref(reached));
    g_object_unref(reached);
    proceed(op);
}

// Checks the lock and opens the session, then runs the call, on the channel's one service.
void proceed(OperationPtr op) {
    const bool carriesSecret =
        op->method == QLatin1String("read") || op->method == QLatin1String("write");
    op->stepsLeft = carriesSecret ? 2 : 1;
    secret_collection_for_alias(op->link->service, SECRET_COLLECTION_DEFAULT,
                                SECRET_COLLECTION_NONE, nullptr, onDefaultCollection, op);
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
    } else {
        secret_service_get(SECRET_SERVICE_NONE, nullptr, onService, op.release());
    }
}

void onServiceReached(GObject*, GAsyncResult* res, gpointer data) {
    const std::unique_ptr<ServiceLinkPtr> link(static_cast<ServiceLinkPtr*>(data));
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(res, &error);
    // A failure here is reported by the first real call, which asks again.
    if (error)
        g_error_free(error);
    if (service && !(*link)->service)
        (*link)->service = SECRET_SERVICE(g_object_ref(service));
    if (service)
        g_object_unref(service);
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
    // Connecting to the session bus and the Secret Service runs mostly on GLib's worker thread;
    // it starts now, while the window is built, instead of in the first call.
    secret_service_get(SECRET_SERVICE_NONE, nullptr, onServiceReached, new ServiceLinkPtr(link));
}

}  // namespace kivo
