#include "tunnel_fixture.h"

namespace kivo::tunnel::test {

Json leaseDocument(const QString& protocol, Json remainingAccessMs) {
    Json lease{{"lease_id", kLeaseId.toStdString()},
               {"remaining_access_ms", std::move(remainingAccessMs)},
               {"configuration", Json{{"endpoint", "192.0.2.1:51820"}}},
               {"credentials", Json{{"private_key", "x"}}}};
    if (protocol != QLatin1String("wireguard"))
        lease["protocol"] = protocol.toStdString();
    return lease;
}

QVariantMap startOptions(const QString& protocol, Json remainingAccessMs) {
    return QVariantMap{
        {QStringLiteral("lease"), bytes(leaseDocument(protocol, std::move(remainingAccessMs)))},
        {QStringLiteral("protocol"), protocol},
        {QStringLiteral("nonce"), kNonce},
    };
}

Json hostMessage(const char* method, const QString& protocol, const QString& leaseId,
                 const QString& nonce) {
    return Json{{"protocol", protocol.toStdString()},
                {"lease_id", leaseId.toStdString()},
                {"nonce", nonce.toStdString()},
                {"method", method}};
}

QByteArray bytes(const Json& json) {
    return QByteArray::fromStdString(json.dump());
}

Json parse(const QByteArray& bytes) {
    return Json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

}  // namespace kivo::tunnel::test
