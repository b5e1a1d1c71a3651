#include "client/account_key_erasure.h"

#include <optional>

#include "client/errors.h"
#include "client/storage_keys.h"

namespace kivo {

QCoro::Task<void> eraseAccountKeys(QString accountId, QUrl baseUrl, KeyDeleter deleteKey,
                                   KeyLister listKeys) {
    if (!isLowerUuidV4(accountId))
        throw ApiException(QStringLiteral("invalid_response"));
    const QString encoded = encodedOrigin(baseUrl);
    const QStringList targets = {
        QStringLiteral("kivo.wireguard.%1.%2").arg(encoded, accountId),
        QStringLiteral("kivo.routing.%1.%2").arg(encoded, accountId),
    };
    const QString leasePrefix = QStringLiteral("kivo.lease.%1.%2.").arg(encoded, accountId);

    std::optional<QStringList> keys;
    try {
        keys = co_await listKeys();
    } catch (...) {
    }
    if (!keys)
        throw ApiException(QStringLiteral("secure_storage_unavailable"));

    for (const QString& key : *keys) {
        if (!targets.contains(key) && !key.startsWith(leasePrefix))
            continue;
        bool deleted = false;
        try {
            co_await deleteKey(key);
            deleted = true;
        } catch (...) {
        }
        if (!deleted)
            throw ApiException(QStringLiteral("secure_storage_unavailable"));
    }
}

}  // namespace kivo
