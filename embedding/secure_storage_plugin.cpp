// GLib's headers use "signals" as a name, so they come before any Qt header.
#include <libsecret/secret.h>

#include "embedding/secure_storage_plugin.h"

#include <memory>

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

// One storage call in flight: what was asked and where the answer goes. libsecret's callbacks
// run on the default GLib context, which Qt's event loop drives.
struct Operation {
    QString method;
    QByteArray service;
    QByteArray key;
    QByteArray value;
    MethodResult result;
    SecretService* secretService = nullptr;

    ~Operation() {
        if (secretService)
            g_object_unref(secretService);
    }
    void fail(const char* code, GError* error = nullptr) {
        result.error(QString::fromUtf8(code),
                     error ? QString::fromUtf8(error->message) : QString());
        if (error)
            g_error_free(error);
    }
};

using OperationPtr = Operation*;

void finish(OperationPtr op) {
    delete op;
}

void onLookup(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_finish(res, &error);
    if (error) {
        op->fail(kSecureStorageUnavailable, error);
    } else if (!secret) {
        op->result.success(Value());
    } else {
        op->result.success(Value(QString::fromUtf8(secret)));
        secret_password_free(secret);
    }
    finish(op);
}

void onStore(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    if (!secret_password_store_finish(res, &error)) {
        op->fail(kSecureStorageUnavailable, error);
    } else {
        op->result.success(Value());
    }
    finish(op);
}

void onClear(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    secret_password_clear_finish(res, &error);  // false with no error: nothing was stored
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
    const char* service = op->service.constData();
    const char* key = op->key.constData();
    if (op->method == QLatin1String("read")) {
        secret_password_lookup(storageSchema(), nullptr, onLookup, op, "service", service, "key",
                               key, nullptr);
    } else if (op->method == QLatin1String("write")) {
        const QByteArray label = "KIVO VPN: " + op->key;
        secret_password_store(storageSchema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                              op->value.constData(), nullptr, onStore, op, "service", service,
                              "key", key, nullptr);
    } else if (op->method == QLatin1String("delete")) {
        secret_password_clear(storageSchema(), nullptr, onClear, op, "service", service, "key", key,
                              nullptr);
    } else {
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service));
        secret_service_search(op->secretService, storageSchema(), attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, onSearch,
                              op);
        g_hash_table_unref(attributes);
    }
}

void onDefaultCollection(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(res, &error);
    if (error || !collection) {
        op->fail(kSecureStorageUnavailable, error);
        finish(op);
        return;
    }
    // A locked collection answers lookups with "nothing" and no error: refuse before asking.
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) {
        op->fail(kSecureStorageLocked);
        finish(op);
        return;
    }
    runOperation(op);
}

void onService(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Operation*>(data);
    GError* error = nullptr;
    op->secretService = secret_service_get_finish(res, &error);
    if (error || !op->secretService) {
        op->fail(kSecureStorageUnavailable, error);
        finish(op);
        return;
    }
    secret_collection_for_alias(op->secretService, SECRET_COLLECTION_DEFAULT,
                                SECRET_COLLECTION_NONE, nullptr, onDefaultCollection, op);
}

bool stringArgument(const MethodCall& call, const char* name, QByteArray* out) {
    const Value* v = call.arguments.find(QString::fromUtf8(name));
    if (!v || !v->isString())
        return false;
    *out = v->toString().toUtf8();
    return true;
}

void handleCall(const QByteArray& service, const MethodCall& call, const MethodResult& result) {
    static const QStringList kMethods = {"read", "write", "delete", "keys"};
    if (!kMethods.contains(call.method)) {
        result.notImplemented();
        return;
    }
    auto op = std::make_unique<Operation>(Operation{call.method, service, {}, {}, result});
    const bool needsKey = call.method != QLatin1String("keys");
    const bool needsValue = call.method == QLatin1String("write");
    if ((needsKey && !stringArgument(call, "key", &op->key)) ||
        (needsValue && !stringArgument(call, "value", &op->value))) {
        result.error(QStringLiteral("invalid_argument"),
                     QStringLiteral("key and value must be strings"));
        return;
    }
    secret_service_get(SECRET_SERVICE_NONE, nullptr, onService, op.release());
}

void onServiceReached(GObject*, GAsyncResult* res, gpointer) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(res, &error);
    // A failure here is reported by the first real call, which asks again.
    if (error)
        g_error_free(error);
    if (service)
        g_object_unref(service);
}

}  // namespace

void registerSecureStoragePlugin(BinaryMessenger* messenger, const QString& serviceName) {
    const QByteArray service =
        (serviceName.isEmpty() ? QString::fromUtf8(settings::kKeychainService) : serviceName)
            .toUtf8();
    MethodChannel(messenger, SecureStorage::channelName())
        .setMethodCallHandler([service](const MethodCall& call, const MethodResult& result) {
            handleCall(service, call, result);
        });
    // Connecting to the session bus and the Secret Service runs mostly on GLib's worker thread;
    // it starts now, while the window is built, instead of in the first call. libsecret keeps
    // the service it made for every later call.
    secret_service_get(SECRET_SERVICE_NONE, nullptr, onServiceReached, nullptr);
}

}  // namespace kivo
