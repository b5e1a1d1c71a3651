// Shared seams for the device and lease store tests: an in-memory secure storage with
// switchable failures, a host key generator on a test VPN channel that answers with real X25519
// pairs, and a signed-in GatewayApi for a given origin.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "client/gateway_api.h"
#include "client/native_vpn.h"
#include "client/wireguard_devices.h"
#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"

namespace kivo::test {

// Secure storage in memory. Every operation yields to the event loop once before it acts, as
// the real storage does, so concurrent callers can interleave.
class MemoryStorage {
public:
    StorageRead reader();
    StorageWriteOrDelete writer();

    std::optional<QString> value(const QString& key) const;
    void set(const QString& key, const QString& value) { values_[key] = value; }
    const std::map<QString, QString>& values() const { return values_; }
    // Keys written or deleted, in order.
    const QList<QString>& changes() const { return changes_; }

    bool failReads = false;
    bool failWrites = false;
    // Reads attempted so far.
    int reads = 0;

private:
    QCoro::Task<std::optional<QString>> read(QString key);
    QCoro::Task<void> write(QString key, std::optional<QString> value);

    std::map<QString, QString> values_;
    QList<QString> changes_;
};

// A fresh Curve25519 key pair made with OpenSSL, as standard base64 texts.
WireGuardKeyPair x25519KeyPair();

// Answers "generate_wireguard_key" on the VPN channel of a test messenger; every other method
// is not implemented. By default each call answers a new real key pair.
class HostKeyGenerator {
public:
    explicit HostKeyGenerator(BinaryMessenger* messenger);
    ~HostKeyGenerator();

    // Replaces the answer (for malformed key answers).
    void answerWith(std::function<Value()> answer) { answer_ = std::move(answer); }
    int calls() const { return calls_; }

private:
    MethodChannel channel_;
    std::function<Value()> answer_;
    int calls_ = 0;
};

// A lease configuration of the protocol's exact shape, as a service would issue it; with
// `amnezia`, a WireGuard configuration carries the AmneziaWG transport object.
nlohmann::ordered_json leaseConfiguration(VpnProtocol protocol, bool amnezia = false);

// A GatewayApi signed in with a stored test session, trusting `caCertificates`.
std::unique_ptr<GatewayApi> signedInApi(const QUrl& origin,
                                        const QList<QSslCertificate>& caCertificates);

}  // namespace kivo::test
