// The client's view of the secure key-value storage plug-in: string values under string keys,
// kept by the platform keychain (the Secret Service here).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

#include "embedding/channel_errors.h"
#include "embedding/method_channel.h"

namespace kivo {

// Error codes of the storage plug-in's PlatformException.
inline constexpr const char* kSecureStorageUnavailable = "secure_storage_unavailable";
inline constexpr const char* kSecureStorageLocked = "secure_storage_locked";

class SecureStorage {
public:
    explicit SecureStorage(BinaryMessenger* messenger);

    QCoro::Task<std::optional<QString>> read(const QString& key) const;
    QCoro::Task<void> write(const QString& key, const QString& value) const;
    QCoro::Task<void> remove(const QString& key) const;
    QCoro::Task<QStringList> keys() const;

    static QString channelName();

private:
    MethodChannel channel_;
};

}  // namespace kivo
