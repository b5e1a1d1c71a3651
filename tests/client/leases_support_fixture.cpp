/*
 * Test support for the client lease tests: an in-memory async key/value store, a local X25519
 * key-pair generator, a fake host-side handler for the WireGuard key method, canned lease
 * configurations per protocol, and a gateway API already restored to a signed-in session.
 * MemoryStorage hands out reader and writer callables that call back into the same object, so the
 * storage must outlive them. HostKeyGenerator generates a fresh key pair on each accepted call and
 * counts those calls.
 */
#include "leases_support_fixture.h"

#include <openssl/evp.h>
#include <QCoro/QCoroTimer>
#include <chrono>
#include <stdexcept>

#include "support/run_task.h"

namespace kivo::test {

StorageRead MemoryStorage::reader() {
    // The callable captures this, so it is only valid while this storage is alive.
    return [this](QString key) { return read(std::move(key)); };
}

StorageWriteOrDelete MemoryStorage::writer() {
    return [this](QString key, std::optional<QString> value) {
        return write(std::move(key), std::move(value));
    };
}

std::optional<QString> MemoryStorage::value(const QString& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<QString>(it->second);
}

QCoro::Task<std::optional<QString>> MemoryStorage::read(QString key) {
    // Counted before the yield and failure check, so failed reads are counted too.
    ++reads;
    // A zero-length sleep still suspends, so a read never completes synchronously, as a real store
    // wouldn't.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (failReads)
        throw std::runtime_error("keychain locked");
    co_return value(key);
}

QCoro::Task<void> MemoryStorage::write(QString key, std::optional<QString> value) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // A failed write throws before anything is recorded, leaving values_ and changes_ untouched.
    if (failWrites)
        throw std::runtime_error("keychain locked");
    // Every successful write and every delete is logged, including repeats of the same key.
    changes_.append(key);
    // An empty value means delete; erasing a missing key is a no-op.
    if (value) {
        values_[key] = *value;
    } else {
        values_.erase(key);
    }
}

WireGuardKeyPair x25519KeyPair() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (key == nullptr)
        throw std::runtime_error("X25519 key generation failed");
    QByteArray privateKey(32, '\0');
    QByteArray publicKey(32, '\0');
    // These are in/out: the buffer capacity going in and the bytes written coming out.
    size_t privateSize = 32;
    size_t publicSize = 32;
    const bool ok =
        EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(privateKey.data()),
                                     &privateSize) == 1 &&
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()),
                                    &publicSize) == 1;
    // Freed before the checks so the key is not leaked when export fails.
    EVP_PKEY_free(key);
    if (!ok || privateSize != 32 || publicSize != 32) {
        throw std::runtime_error("X25519 key export failed");
    }
    // 32 raw bytes encode to 44 Base64 characters, the last of which is '='.
    return {QString::fromLatin1(privateKey.toBase64()), QString::fromLatin1(publicKey.toBase64())};
}

HostKeyGenerator::HostKeyGenerator(BinaryMessenger* messenger)
    : channel_(messenger, NativeVpn::channelName()) {
    // Set before the handler is installed, so an incoming call never sees an empty answer_.
    answer_ = [] {
        const WireGuardKeyPair pair = x25519KeyPair();
        Value::Map map;
        map.emplace_back(Value("private_key"), Value(pair.privateKey));
        map.emplace_back(Value("public_key"), Value(pair.publicKey));
        return Value(std::move(map));
    };
    channel_.setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
        if (call.method != u"generate_wireguard_key") {
            // Any other method name gets notImplemented and is not counted.
            result.notImplemented();
            return;
        }
        ++calls_;
        result.success(answer_());
    });
}

HostKeyGenerator::~HostKeyGenerator() {
    // The handler captures this; clearing it stops the channel calling into a destroyed object.
    channel_.setMethodCallHandler({});
}

nlohmann::ordered_json leaseConfiguration(VpnProtocol protocol, bool amnezia) {
    using Json = nlohmann::ordered_json;
    // Shadowsocks, Hysteria2 and VLESS Reality return early; WireGuard and IKEv2 both fall through
    // to the same WireGuard-shaped configuration.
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
    // The amnezia flag only affects the WireGuard-shaped path; the earlier protocols ignore it.
    if (amnezia) {
        configuration["transport"] = Json::parse(R"({"type": "amneziawg", "version": "3.1",
            "parameters": {"jc": 4, "jmin": 40, "jmax": 70, "s1": 15, "s2": 68, "s3": 32,
            "s4": 16, "h1": "100000-199999", "h2": "200000-299999", "h3": "300000-399999",
            "h4": "400000-499999",
            "header_protection_key": "+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8="}})");
    }
    return configuration;
}

std::unique_ptr<GatewayApi> signedInApi(const QUrl& origin,
                                        const QList<QSslCertificate>& caCertificates) {
    GatewayApi::Options options;
    options.extraCaCertificates = caCertificates;
    auto api = std::make_unique<GatewayApi>(
        origin,
        []() -> QCoro::Task<std::optional<QString>> {
            // The reader always returns this stored session, so restore() has tokens to load.
            co_return QStringLiteral(
                R"({"access_token":"test-access","refresh_token":"test-refresh"})");
        },
        [](std::optional<QString>) -> QCoro::Task<void> { co_return; }, options);
    runTask(api->restore());
    // Throws rather than return an API with no session.
    if (!api->session())
        throw std::runtime_error("test session was not restored");
    return api;
}

}  // namespace kivo::test
