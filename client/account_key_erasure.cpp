#include "client/account_key_erasure.h"

#include <QRegularExpression>
#include <optional>

#include "client/errors.h"

namespace kivo {
namespace {

bool isAccountId(const QString& id) {
    static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    return uuid.match(id).hasMatch();
}

// Percent-encoding of one URI component: letters, digits and - _ . ! ~ * ' ( ) stay.
QString uriComponent(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

}  // namespace

QCoro::Task<void> eraseAccountKeys(QString accountId, QUrl baseUrl, KeyDeleter deleteKey,
                                   KeyLister listKeys) {
    if (!isAccountId(accountId))
        throw ApiException(QStringLiteral("invalid_response"));
    const QString encoded = uriComponent(baseUrl.toString(QUrl::FullyEncoded | QUrl::RemovePath));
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
