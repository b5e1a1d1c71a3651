#include "host/wireguard_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include "common/lazy_crypto.h"

#include "embedding/channel_errors.h"

namespace kivo::host {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

namespace {

constexpr std::size_t kKeyBytes = 32;
using RawKey = std::array<unsigned char, kKeyBytes>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { crypto::EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail() {
    throw PlatformException(QStringLiteral("engine_failure"));
}

Pkey newX25519Key() {
    EVP_PKEY* key = crypto::EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key) {
        fail();
    }
    return Pkey(key);
}

std::string base64(const RawKey& raw) {
    std::array<unsigned char, 4 * ((kKeyBytes + 2) / 3) + 1> text{};
    const int length =
        crypto::EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(text.data()),
                       static_cast<std::size_t>(length));
}

// Wipes the raw private bytes however this scope is left.
struct CleansedKey {
    RawKey bytes{};
    ~CleansedKey() { crypto::OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

WireGuardKeyPair generateWireGuardKeyPair() {
    const Pkey key = newX25519Key();
    CleansedKey privateKey;
    RawKey publicKey{};
    std::size_t privateLength = privateKey.bytes.size();
    std::size_t publicLength = publicKey.size();
    if (crypto::EVP_PKEY_get_raw_private_key(key.get(), privateKey.bytes.data(), &privateLength) !=
            1 ||
        crypto::EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &publicLength) != 1 ||
        privateLength != kKeyBytes || publicLength != kKeyBytes) {
        fail();
    }
    return {base64(privateKey.bytes), base64(publicKey)};
}

Value generateWireGuardKey() {
    const WireGuardKeyPair pair = generateWireGuardKeyPair();
    Value::Map answer;
    answer.emplace_back(Value("private_key"), Value(QString::fromStdString(pair.privateKey)));
    answer.emplace_back(Value("public_key"), Value(QString::fromStdString(pair.publicKey)));
    return Value(std::move(answer));
}

}  // namespace kivo::host
