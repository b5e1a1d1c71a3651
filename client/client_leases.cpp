#include "client/client_leases.h"

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/storage_keys.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const char* code) {
    throw ApiException(QString::fromLatin1(code));
}

// The order in which the leases of other protocols are released before a reservation.
constexpr std::array<VpnProtocol, 4> kLeaseProtocols = {
    VpnProtocol::wireguard, VpnProtocol::shadowsocks, VpnProtocol::vlessReality,
    VpnProtocol::hysteria2};

bool transportAllowed(VpnProtocol protocol, const QString& transport) {
    if (transport == QLatin1String(kWireGuardTransport))
        return true;
    return protocol == VpnProtocol::wireguard && transport == QLatin1String(kAmneziaWgTransport);
}

Json reservationBody(const LeaseIntent& intent) {
    Json body = Json::object();
    body["account_id"] = intent.accountId.toStdString();
    body["device_id"] = intent.deviceId.toStdString();
    body["protocol"] = apiId(intent.protocol).toStdString();
    body["request_key"] = intent.requestKey.toStdString();
    if (intent.clientKey)
        body["client_key"] = intent.clientKey->toStdString();
    if (intent.wireguardTransport != QLatin1String(kWireGuardTransport)) {
        body["wireguard_transport"] = intent.wireguardTransport.toStdString();
    }
    return body;
}

LeaseIntent parseIntent(const QString& text) {
    try {
        return LeaseIntent::fromJson(Json::parse(text.toStdString()));
    } catch (const std::exception&) {
        // Damaged or foreign: kept as it is, so the same error repeats until the account's data
        // is erased, rather than silently forgetting a lease the service may still hold.
        fail("lease_key_unavailable");
    }
}

// The place of `protocol` in kLeaseProtocols.
size_t leaseIndex(VpnProtocol protocol) {
    const auto* found = std::find(kLeaseProtocols.begin(), kLeaseProtocols.end(), protocol);
    if (found == kLeaseProtocols.end())
        fail("invalid_lease_request");
    return static_cast<size_t>(found - kLeaseProtocols.begin());
}

QCoro::Task<void> sleepOnTimer(std::chrono::milliseconds duration) {
    co_await QCoro::sleepFor(duration);
}

}  // namespace

ClientLeases::ClientLeases(GatewayApi& api, StorageRead read, StorageWriteOrDelete write, Wait wait)
    : api_(api),
      readStorage_(std::move(read)),
      writeStorage_(std::move(write)),
      wait_(wait ? std::move(wait) : Wait(sleepOnTimer)),
      encodedOrigin_(encodedOrigin(api.baseUrl())) {}

// ---- public operations: one serialised action each ----

QCoro::Task<ClientLease> ClientLeases::reserve(QString accountId, QString deviceId,
                                               VpnProtocol protocol, QString transport) {
    return chain_.run<ClientLease>([this, accountId, deviceId, protocol, transport] {
        return _reserveNow(accountId, deviceId, protocol, transport);
    });
}

QCoro::Task<ClientLease> ClientLeases::read(QString accountId, QString deviceId,
                                            VpnProtocol protocol) {
    return chain_.run<ClientLease>([this, accountId, deviceId, protocol] {
        return _action(accountId, deviceId, protocol, Action::read);
    });
}

QCoro::Task<ClientLease> ClientLeases::renew(QString accountId, QString deviceId,
                                             VpnProtocol protocol) {
    return chain_.run<ClientLease>([this, accountId, deviceId, protocol] {
        return _action(accountId, deviceId, protocol, Action::renew);
    });
}

QCoro::Task<ClientLease> ClientLeases::revoke(QString accountId, QString deviceId,
                                              VpnProtocol protocol) {
    return chain_.run<ClientLease>([this, accountId, deviceId, protocol] {
        return _action(accountId, deviceId, protocol, Action::revoke);
    });
}

QCoro::Task<QString> ClientLeases::activeClientKeyFor(QString accountId, QString deviceId,
                                                      ClientLease lease) {
    return chain_.run<QString>([this, accountId, deviceId, lease] {
        return _activeClientKeyNow(accountId, deviceId, lease);
    });
}

// ---- storage ----

QString ClientLeases::_storageKey(const QString& accountId, const QString& deviceId,
                                  VpnProtocol protocol) const {
    if (!isLowerUuidV4(accountId) || !isLowerUuidV4(deviceId) || protocol == VpnProtocol::ikev2) {
        fail("invalid_lease_request");
    }
    return QStringLiteral("kivo.lease.") + encodedOrigin_ + u'.' + accountId + u'.' + deviceId +
           u'.' + apiId(protocol);
}

QCoro::Task<std::optional<LeaseIntent>> ClientLeases::_read(QString key, QString accountId,
                                                            QString deviceId,
                                                            VpnProtocol protocol) {
    std::optional<QString> text;
    try {
        text = co_await readStorage_(key);
    } catch (...) {
        fail("secure_storage_unavailable");
    }
    if (!text)
        co_return std::nullopt;
    LeaseIntent intent = parseIntent(*text);
    if (intent.accountId != accountId || intent.deviceId != deviceId ||
        intent.protocol != protocol) {
        fail("lease_key_unavailable");
    }
    co_return intent;
}

QCoro::Task<void> ClientLeases::_write(QString key, std::optional<LeaseIntent> intent) {
    std::optional<QString> text;
    if (intent)
        text = QString::fromStdString(intent->toJson().dump());
    try {
        co_await writeStorage_(key, std::move(text));
    } catch (...) {
        fail("secure_storage_unavailable");
    }
}

// ---- service calls ----

QCoro::Task<ClientLease> ClientLeases::_submitReservation(QString key, LeaseIntent intent) {
    const Json body = reservationBody(intent);
    const Json answer = co_await api_.authorized(QStringLiteral("POST"),
                                                 QStringLiteral("client-leases/reserve"), body);
    const ClientLease lease = ClientLease::_fromJson(answer, intent);
    if (lease.isClosed()) {
        co_await _write(key, std::nullopt);
    } else if (!intent.leaseId) {
        intent.leaseId = lease.leaseId;
        co_await _write(key, intent);
    }
    co_return lease;
}

QCoro::Task<ClientLease> ClientLeases::_action(QString accountId, QString deviceId,
                                               VpnProtocol protocol, Action action) {
    const QString key = _storageKey(accountId, deviceId, protocol);
    const std::optional<LeaseIntent> intent = co_await _read(key, accountId, deviceId, protocol);
    if (!intent || !intent->leaseId)
        fail("lease_not_found");

    Json answer;
    if (action == Action::read) {
        answer = co_await api_.authorized(
            QStringLiteral("GET"), QStringLiteral("client-leases?lease_id=") + *intent->leaseId,
            std::nullopt);
    } else {
        Json body = Json::object();
        body["account_id"] = accountId.toStdString();
        body["lease_id"] = intent->leaseId->toStdString();
        const QString path = action == Action::renew ? QStringLiteral("client-leases/renew")
                                                     : QStringLiteral("client-leases/revoke");
        answer = co_await api_.authorized(QStringLiteral("POST"), path, body);
    }

    const ClientLease lease = ClientLease::_fromJson(answer, *intent);
    if (lease.isClosed())
        co_await _write(key, std::nullopt);
    co_return lease;
}

// ---- reservation ----

QCoro::Task<ClientLease> ClientLeases::_reserveNow(QString accountId, QString deviceId,
                                                   VpnProtocol protocol, QString transport) {
    if (!transportAllowed(protocol, transport))
        fail("protocol_unavailable");
    const QString key = _storageKey(accountId, deviceId, protocol);
    const size_t own = leaseIndex(protocol);
    // Every lease record the reservation looks at is asked for at once: the secure storage then
    // answers the records it does not hold (mostly all but one) with one lock check for all of
    // them instead of one each. The records are still taken one after the other, in the order of
    // the releases, and only this store (one action at a time) writes them.
    std::vector<LeaseRecordRead> records;
    for (VpnProtocol each : kLeaseProtocols)
        records.push_back(_read(_storageKey(accountId, deviceId, each), accountId, deviceId, each));
    co_await _releaseOtherProtocol(accountId, deviceId, protocol, &records);

    std::optional<LeaseIntent> intent = co_await std::move(records[own]);
    if (!intent) {
        LeaseIntent fresh;
        fresh.accountId = accountId;
        fresh.deviceId = deviceId;
        fresh.protocol = protocol;
        fresh.requestKey = newUuid4();
        if (usesClientKey(protocol))
            fresh.clientKey = _newClientKey(protocol);
        fresh.wireguardTransport = transport;
        // Written before the request, so a lost answer is repeated with the same key.
        co_await _write(key, fresh);
        intent = fresh;
    }

    const ClientLease lease = co_await _submitReservation(key, *intent);
    if (lease.isClosed())
        fail("lease_closed");
    co_return lease;
}

QCoro::Task<void> ClientLeases::_releaseOtherProtocol(QString accountId, QString deviceId,
                                                      VpnProtocol protocol,
                                                      std::vector<LeaseRecordRead>* records) {
    for (size_t i = 0; i < kLeaseProtocols.size(); ++i) {
        if (kLeaseProtocols[i] == protocol)
            continue;
        std::optional<LeaseIntent> intent = co_await std::move((*records)[i]);
        co_await _release(accountId, deviceId, kLeaseProtocols[i], std::move(intent));
    }
}

QCoro::Task<void> ClientLeases::_release(QString accountId, QString deviceId, VpnProtocol protocol,
                                         std::optional<LeaseIntent> intent) {
    if (!intent)
        co_return;
    const QString key = _storageKey(accountId, deviceId, protocol);

    // Without a lease id the answer to the reservation was lost: repeating it with the same
    // request key finds the lease it made (or makes it), so that it can be released.
    ClientLease lease;
    if (intent->leaseId) {
        lease = co_await _action(accountId, deviceId, protocol, Action::read);
    } else {
        lease = co_await _submitReservation(key, *intent);
    }
    if (lease.isClosed())
        co_return;
    if (lease.state != LeaseState::revoking) {
        lease = co_await _action(accountId, deviceId, protocol, Action::revoke);
    }
    for (int read = 0; read < kReleaseReads && !lease.isClosed(); ++read) {
        co_await wait_(kReleasePause);
        lease = co_await _action(accountId, deviceId, protocol, Action::read);
    }
    if (!lease.isClosed())
        fail("device_release_pending");
}

// ---- client keys ----

QCoro::Task<QString> ClientLeases::_activeClientKeyNow(QString accountId, QString deviceId,
                                                       ClientLease lease) {
    if (!usesClientKey(lease.protocol) || lease.deviceId != deviceId || !lease.isUsable()) {
        fail("protocol_unavailable");
    }
    const QString key = _storageKey(accountId, deviceId, lease.protocol);
    const std::optional<LeaseIntent> intent =
        co_await _read(key, accountId, deviceId, lease.protocol);
    if (!intent || intent->leaseId != lease.leaseId || !intent->clientKey) {
        fail("lease_key_unavailable");
    }
    co_return *intent->clientKey;
}

}  // namespace kivo
