// Leases of the lease-based protocols (WireGuard, Shadowsocks, VLESS-REALITY, Hysteria 2):
// reserving, reading, renewing and revoking them at the gateway service, with a lease intent in
// secure storage per account, device and protocol so that an interrupted reservation is repeated
// with the same request key and a lease the client no longer uses can still be released.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "client/client_config.h"
#include "client/wireguard_devices.h"
#include "client/wireguard_transport.h"

namespace kivo {

class GatewayApi;

class ClientLeases {
public:
    // How the store waits between the reads that follow a lease of another protocol until it
    // closes. Tests hand in a shorter or scripted wait.
    using Wait = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    // Reads of a released lease before the release counts as pending, and the pause before each.
    static constexpr int kReleaseReads = 15;
    static constexpr std::chrono::milliseconds kReleasePause{1000};

    // `api` must outlive the store. Without `wait`, waits on a timer of the event loop.
    ClientLeases(GatewayApi& api, StorageRead read, StorageWriteOrDelete write, Wait wait = {});

    // Releases what the device holds for the other lease-based protocols, then reserves a lease
    // for `protocol` with the stored intent (made and written first when there is none; a stored
    // intent keeps its own transport). `transport` is "wireguard" or, for WireGuard only,
    // "amneziawg_3_1". The lease may still be "reserved"; a "closed" answer is ApiException
    // "lease_closed".
    QCoro::Task<ClientLease> reserve(QString accountId, QString deviceId, VpnProtocol protocol,
                                     QString transport);
    QCoro::Task<ClientLease> read(QString accountId, QString deviceId, VpnProtocol protocol);
    QCoro::Task<ClientLease> renew(QString accountId, QString deviceId, VpnProtocol protocol);
    QCoro::Task<ClientLease> revoke(QString accountId, QString deviceId, VpnProtocol protocol);

    // The client key stored for `lease`, which must be an active client-key lease of the device
    // with its configuration.
    QCoro::Task<QString> activeClientKeyFor(QString accountId, QString deviceId, ClientLease lease);

private:
    enum class Action { read, renew, revoke };

    QString _storageKey(const QString& accountId, const QString& deviceId,
                        VpnProtocol protocol) const;
    QCoro::Task<std::optional<LeaseIntent>> _read(QString key, QString accountId, QString deviceId,
                                                  VpnProtocol protocol);
    QCoro::Task<void> _write(QString key, std::optional<LeaseIntent> intent);
    QCoro::Task<ClientLease> _submitReservation(QString key, LeaseIntent intent);
    QCoro::Task<ClientLease> _action(QString accountId, QString deviceId, VpnProtocol protocol,
                                     Action action);
    // A lease record being read.
    using LeaseRecordRead = QCoro::Task<std::optional<LeaseIntent>>;
    // `records` holds a read of every lease protocol's record, in the order of the releases.
    QCoro::Task<void> _releaseOtherProtocol(QString accountId, QString deviceId,
                                            VpnProtocol protocol,
                                            std::vector<LeaseRecordRead>* records);
    // Releases the lease `intent` (read from the protocol's record) stands for, if any.
    QCoro::Task<void> _release(QString accountId, QString deviceId, VpnProtocol protocol,
                               std::optional<LeaseIntent> intent);
    QCoro::Task<ClientLease> _reserveNow(QString accountId, QString deviceId, VpnProtocol protocol,
                                         QString transport);
    QCoro::Task<QString> _activeClientKeyNow(QString accountId, QString deviceId,
                                             ClientLease lease);

    GatewayApi& api_;
    StorageRead readStorage_;
    StorageWriteOrDelete writeStorage_;
    Wait wait_;
    QString encodedOrigin_;
    SerialChain chain_;
};

}  // namespace kivo
