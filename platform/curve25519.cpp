/*
 * Implements X25519 key agreement on top of OpenSSL, reached through the lazy crypto wrappers.
 * Keys live as raw 32-byte arrays, and an OpenSSL key object is built from them only for the
 * length of one call, then freed by a unique_ptr deleter. Private key bytes are wiped when a key
 * is destroyed, and the stack copy of a derived secret is wiped before it is returned. A size
 * mismatch or a step OpenSSL refuses throws CryptoKitError.
 */
#include "platform/curve25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include "common/lazy_crypto.h"

namespace kivo::platform::Curve25519::KeyAgreement {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

namespace {

void freeKey(EVP_PKEY* key) {
    crypto::EVP_PKEY_free(key);
}

void freeContext(EVP_PKEY_CTX* context) {
    crypto::EVP_PKEY_CTX_free(context);
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&freeKey)>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&freeContext)>;

// Any raw key that is not exactly kKeySize bytes is refused before the copy, so the copy always
// fills the array exactly; for example, a 31-byte input throws here.
std::array<unsigned char, kKeySize> checkedBytes(const QByteArray& raw) {
    if (raw.size() != kKeySize)
        throw CryptoKitError("incorrect key size");
    std::array<unsigned char, kKeySize> bytes{};
    std::copy(raw.begin(), raw.end(), bytes.begin());
    return bytes;
}

PKey privateKeyObject(const std::array<unsigned char, kKeySize>& bytes) {
    PKey key(
        crypto::EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()),
        &freeKey);
    if (!key)
        throw CryptoKitError("invalid private key");
    return key;
}

PKey publicKeyObject(const std::array<unsigned char, kKeySize>& bytes) {
    PKey key(
        crypto::EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()),
        &freeKey);
    if (!key)
        throw CryptoKitError("invalid public key");
    return key;
}

QByteArray toByteArray(const std::array<unsigned char, kKeySize>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), kKeySize);
}

}  // namespace

PublicKey PublicKey::fromRawRepresentation(const QByteArray& raw) {
    const auto bytes = checkedBytes(raw);
    // The OpenSSL object is built only to test the bytes and is freed at once; only the plain
    // array is kept.
    publicKeyObject(bytes);  // refuses what OpenSSL cannot take
    return PublicKey(bytes);
}

QByteArray PublicKey::rawRepresentation() const {
    return toByteArray(bytes_);
}

PrivateKey::PrivateKey() {
    // RAND_bytes returns 1 only on success, so any other result makes construction fail instead of
    // yielding a key.
    if (crypto::RAND_bytes(bytes_.data(), kKeySize) != 1)
        throw CryptoKitError("no secure random bytes");
}

// Only the size is checked here; OpenSSL is first handed these bytes when publicKey() or
// sharedSecretFromKeyAgreement() runs.
PrivateKey PrivateKey::fromRawRepresentation(const QByteArray& raw) {
    return PrivateKey(checkedBytes(raw));
}

// OPENSSL_cleanse is not optimised away as a plain memset on dying memory can be, so the key bytes
// do not linger after release.
PrivateKey::~PrivateKey() {
    crypto::OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

QByteArray PrivateKey::rawRepresentation() const {
    return toByteArray(bytes_);
}

PublicKey PrivateKey::publicKey() const {
    const PKey key = privateKeyObject(bytes_);
    std::array<unsigned char, kKeySize> bytes{};
    // The length goes in as the buffer's capacity and comes back as the number of bytes written;
    // anything other than 32 counts as a failure.
    size_t length = bytes.size();
    if (crypto::EVP_PKEY_get_raw_public_key(key.get(), bytes.data(), &length) != 1 ||
        length != bytes.size())
        throw CryptoKitError("public key derivation failed");
    return PublicKey(bytes);
}

QByteArray PrivateKey::sharedSecretFromKeyAgreement(const PublicKey& peer) const {
    const PKey own = privateKeyObject(bytes_);
    const PKey other = publicKeyObject(peer.bytes_);
    PKeyContext context(crypto::EVP_PKEY_CTX_new(own.get(), nullptr), &freeContext);
    std::array<unsigned char, kKeySize> secret{};
    size_t length = secret.size();
    // The steps run in order and the first failure skips the rest; a secret shorter than 32 bytes
    // is refused as well.
    if (!context || crypto::EVP_PKEY_derive_init(context.get()) != 1 ||
        crypto::EVP_PKEY_derive_set_peer(context.get(), other.get()) != 1 ||
        crypto::EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 ||
        length != secret.size())
        throw CryptoKitError("key agreement failed");
    QByteArray result = toByteArray(secret);
    // Only the local copy is wiped; the returned QByteArray still holds the secret, and the caller
    // is responsible for it.
    crypto::OPENSSL_cleanse(secret.data(), secret.size());
    return result;
}

}  // namespace kivo::platform::Curve25519::KeyAgreement
