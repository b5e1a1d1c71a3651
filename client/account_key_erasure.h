// Removes an account's device-local secrets (device key, routing policy, leases) from secure
// storage once the account is gone.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

namespace kivo {

using KeyDeleter = std::function<QCoro::Task<void>(QString key)>;
using KeyLister = std::function<QCoro::Task<QStringList>()>;

// Deletes "kivo.wireguard.{E}.{account}", "kivo.routing.{E}.{account}" and every key under
// "kivo.lease.{E}.{account}.", where E is the origin's text ("https://host[:port]", no
// trailing slash) percent-encoded as one URI component. An account id that is not a lower-case
// version-4 UUID throws ApiException "invalid_response" before anything is touched; a failure to
// list or delete throws "secure_storage_unavailable" (keys already deleted stay deleted).
QCoro::Task<void> eraseAccountKeys(QString accountId, QUrl baseUrl, KeyDeleter deleteKey,
                                   KeyLister listKeys);

}  // namespace kivo
