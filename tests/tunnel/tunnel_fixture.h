// Shared pieces of the tunnel extension's tests: a lease as the host hands it over, and the
// host's messages.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <nlohmann/json.hpp>

namespace kivo::tunnel::test {

using Json = nlohmann::ordered_json;

inline const QString kLeaseId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
inline const QString kNonce = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// A lease document; "protocol" is written only for the proxies, as the host does.
Json leaseDocument(const QString& protocol, Json remainingAccessMs);
// The three start options: "lease" (bytes), "protocol", "nonce".
QVariantMap startOptions(const QString& protocol = QStringLiteral("wireguard"),
                         Json remainingAccessMs = 60000);
// A message of the host for the given identity.
Json hostMessage(const char* method, const QString& protocol = QStringLiteral("wireguard"),
                 const QString& leaseId = kLeaseId, const QString& nonce = kNonce);
QByteArray bytes(const Json& json);
Json parse(const QByteArray& bytes);

}  // namespace kivo::tunnel::test
