#include "host/lease_document.h"

#include <QStringList>

#include "host/channel_json.h"
#include "host/lease_validation.h"
#include "host/vpn_reply.h"

namespace kivo::host {

using namespace vpn_error;

namespace {

using Json = nlohmann::ordered_json;

const QStringList kLeaseKeys{"protocol", "lease_id", "remaining_access_ms", "configuration",
                             "credentials"};
const QStringList kRoutingPolicyKey{"routing_policy"};

const Value* member(const Value& map, const char* key) {
    return map.isMap() ? map.find(QString::fromLatin1(key)) : nullptr;
}

// The lease document: the lease as the arguments carry it, plus "protocol" for the proxies and
// the routing policy when one came.
std::optional<Json> leaseDocument(const Value& arguments, const QString& protocol) {
    Json document = Json::object();
    for (const char* key : {"lease_id", "remaining_access_ms", "configuration", "credentials"}) {
        auto converted = toJson(*member(arguments, key));
        if (!converted)
            return std::nullopt;
        document[key] = std::move(*converted);
    }
    if (protocol != QLatin1String("wireguard"))
        document["protocol"] = protocol.toStdString();
    if (const Value* policy = member(arguments, "routing_policy")) {
        auto converted = toJson(*policy);
        if (!converted)
            return std::nullopt;
        document["routing_policy"] = std::move(*converted);
    }
    return document;
}

QString leaseErrorCode(LeaseError error) {
    return error == LeaseError::invalidRoutingPolicy ? kUnsupportedRoutingPolicy
                                                     : kInvalidConfiguration;
}

template <typename Lease>
std::variant<CheckedLease, QString> accepted(const LeaseCheck<Lease>& lease, Json document) {
    if (!lease)
        return leaseErrorCode(lease.error());
    CheckedLease checked;
    checked.document = std::move(document);
    checked.leaseID = lease.value().id;
    checked.milliseconds = lease.value().milliseconds;
    return checked;
}

}  // namespace

std::variant<CheckedLease, QString> checkLeaseArguments(const Value& arguments,
                                                        const QString& protocol) {
    if (!hasExactKeys(arguments, kLeaseKeys, kRoutingPolicyKey))
        return kInvalidConfiguration;
    auto document = leaseDocument(arguments, protocol);
    if (!document)
        return kInvalidConfiguration;
    if (protocol != QLatin1String("wireguard")) {
        const auto lease = checkProxyLease(*document);
        return accepted(lease, std::move(*document));
    }
    // toJson refuses what a JSON reader would (a repeated key, broken text, a number that is
    // not finite), so the built document is checked as it is: no round trip through text.
    const auto lease = checkWireGuardObjectTransportFirst(*document);
    auto result = accepted(lease, std::move(*document));
    if (auto* checked = std::get_if<CheckedLease>(&result))
        checked->amneziaWG = lease.value().amneziaWG.has_value();
    return result;
}

}  // namespace kivo::host
