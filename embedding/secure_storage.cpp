/*
 * Client of the secure storage channel: each method sends one call on the channel named by
 * channelName with a map argument, and checks the answer's shape. Error answers raised by
 * invokeMethod pass through unchanged; an answer of the wrong shape throws PlatformException with
 * kSecureStorageUnavailable.
 */
#include "embedding/secure_storage.h"

#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo {

SecureStorage::SecureStorage(BinaryMessenger* messenger) : channel_(messenger, channelName()) {}

QString SecureStorage::channelName() {
    // The plug-in registers its handler under this same name, so both sides must build it
    // identically.
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral("/secure_storage");
}

namespace {
// The {"key": key} map shared by read, write and delete.
Value keyArgument(const QString& key) {
    Value::Map args;
    args.emplace_back("key", key);
    return Value(std::move(args));
}
}  // namespace

QCoro::Task<std::optional<QString>> SecureStorage::read(const QString& key) const {
    const Value answer = co_await channel_.invokeMethod(QStringLiteral("read"), keyArgument(key));
    if (answer.isNull())
        co_return std::nullopt;
    if (!answer.isString())
        throw PlatformException(kSecureStorageUnavailable, "unexpected answer");
    co_return answer.toString();
}

QCoro::Task<void> SecureStorage::write(const QString& key, const QString& value) const {
    Value args = keyArgument(key);
    // The plug-in answers invalid_argument when the key or value contains a NUL.
    args.set(QStringLiteral("value"), value);
    co_await channel_.invokeMethod(QStringLiteral("write"), args);
}

QCoro::Task<void> SecureStorage::remove(const QString& key) const {
    // The wire name is "delete", not "remove".
    co_await channel_.invokeMethod(QStringLiteral("delete"), keyArgument(key));
}

QCoro::Task<QStringList> SecureStorage::keys() const {
    const Value answer = co_await channel_.invokeMethod(QStringLiteral("keys"));
    if (!answer.isList())
        throw PlatformException(kSecureStorageUnavailable, "unexpected answer");
    QStringList keys;
    // One non-string item fails the whole listing rather than being skipped.
    for (const Value& item : answer.toList()) {
        if (!item.isString())
            throw PlatformException(kSecureStorageUnavailable, "unexpected answer");
        keys << item.toString();
    }
    co_return keys;
}

}  // namespace kivo
