// Shared seams for the device and lease store tests (unit and end-to-end): an in-memory secure
// storage with switchable failures, a host key generator on a test VPN channel that answers with
// real X25519 pairs, and a signed-in GatewayApi for a given origin. Header-only, so the
// end-to-end tests can use it too.
#pragma once

#include <openssl/evp.h>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "client/gateway_api.h"
#include "client/native_vpn.h"
#include "client/wireguard_devices.h"
#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"
#include "support/run_task.h"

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

// A GatewayApi signed in with a stored test session, trusting the CAs of the PEM text `caPem`.
std::unique_ptr<GatewayApi> signedInApi(const QUrl& origin, const QByteArray& caPem);

// ---- implementation ----

inline StorageRead MemoryStorage::reader() {
    return [this](QString key) { return read(std::move(key)); };
}

inline StorageWriteOrDelete MemoryStorage::writer() {
    return [this](QString key, std::optional<QString> value) {
        return write(std::move(key), std::move(value));
    };
}

inline std::optional<QString> MemoryStorage::value(const QString& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<QString>(it->second);
}

inline QCoro::Task<std::optional<QString>> MemoryStorage::read(QString key) {
    ++reads;
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (failReads)
        throw std::runtime_error("keychain locked");
    co_return value(key);
}

inline QCoro::Task<void> MemoryStorage::write(QString key, std::optional<QString> value) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (failWrites)
        throw std::runtime_error("keychain locked");
    changes_.append(key);
    if (value) {
        values_[key] = *value;
    } else {
        values_.erase(key);
    }
}

inline WireGuardKeyPair x25519KeyPair() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (key == nullptr)
        throw std::runtime_error("X25519 key generation failed");
    QByteArray privateKey(32, '\0');
    QByteArray publicKey(32, '\0');
    size_t privateSize = 32;
    size_t publicSize = 32;
    const bool ok =
        EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(privateKey.data()),
                                     &privateSize) == 1 &&
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()),
                                    &publicSize) == 1;
    EVP_PKEY_free(key);
    if (!ok || privateSize != 32 || publicSize != 32) {
        throw std::runtime_error("X25519 key export failed");
    }
    return {QString::fromLatin1(privateKey.toBase64()), QString::fromLatin1(publicKey.toBase64())};
}

inline HostKeyGenerator::HostKeyGenerator(BinaryMessenger* messenger)
    : channel_(messenger, NativeVpn::channelName()) {
    answer_ = [] {
        const WireGuardKeyPair pair = x25519KeyPair();
        Value::Map map;
        map.emplace_back(Value("private_key"), Value(pair.privateKey));
        map.emplace_back(Value("public_key"), Value(pair.publicKey));
        return Value(std::move(map));
    };
    channel_.setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
        if (call.method != u"generate_wireguard_key") {
            result.notImplemented();
            return;
        }
        ++calls_;
        result.success(answer_());
    });
}

inline HostKeyGenerator::~HostKeyGenerator() {
    channel_.setMethodCallHandler({});
}

inline nlohmann::ordered_json leaseConfiguration(VpnProtocol protocol, bool amnezia) {
    using Json = nlohmann::ordered_json;
    switch (protocol) {
        case VpnProtocol::shadowsocks:
            return {{"server", "203.0.113.20"},
                    {"server_port", 8388},
                    {"method", "2022-blake3-aes-128-gcm"}};
        case VpnProtocol::hysteria2:
            return {{"server", "203.0.113.30"},
                    {"server_port", 443},
                    {"server_name", "hy.example.com"}};
        case VpnProtocol::vlessReality:
            return {{"server", "vless.example.com"},
                    {"server_port", 443},
                    {"server_name", "www.example.com"},
                    {"reality_public_key", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"},
                    {"short_id", "0123456789abcdef"}};
        case VpnProtocol::wireguard:
        case VpnProtocol::ikev2:
            break;
    }
    Json configuration = {{"addresses", {"10.64.0.2/32"}},
                          {"dns", {"10.64.0.1"}},
                          {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                          {"endpoint", "203.0.113.10:51820"},
                          {"server_public_key", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="}};
    if (amnezia) {
        configuration["transport"] = Json::parse(R"({"type": "amneziawg", "version": "3.1",
            "parameters": {"jc": 4, "jmin": 40, "jmax": 70, "s1": 15, "s2": 68, "s3": 32,
            "s4": 16, "h1": "100000-199999", "h2": "200000-299999", "h3": "300000-399999",
            "h4": "400000-499999",
            "header_protection_key": "+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8="}})");
    }
    return configuration;
}

inline std::unique_ptr<GatewayApi> signedInApi(const QUrl& origin, const QByteArray& caPem) {
    GatewayApi::Options options;
    options.extraCaPem = caPem;
    auto api = std::make_unique<GatewayApi>(
        origin,
        []() -> QCoro::Task<std::optional<QString>> {
            co_return QStringLiteral(
                R"({"access_token":"test-access","refresh_token":"test-refresh"})");
        },
        [](std::optional<QString>) -> QCoro::Task<void> { co_return; }, options);
    runTask(api->restore());
    if (!api->session())
        throw std::runtime_error("test session was not restored");
    return api;
}

}  // namespace kivo::test
