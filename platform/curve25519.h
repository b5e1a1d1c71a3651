// Curve25519 key-agreement keys (X25519) with their raw 32-byte representations, as WireGuard
// uses them.
#pragma once

#include <QByteArray>
#include <array>
#include <stdexcept>

namespace kivo::platform::Curve25519::KeyAgreement {

inline constexpr int kKeySize = 32;

// A raw representation of the wrong size, or a key OpenSSL refuses.
class CryptoKitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PublicKey {
public:
    static PublicKey fromRawRepresentation(const QByteArray& raw);
    QByteArray rawRepresentation() const;

private:
    explicit PublicKey(std::array<unsigned char, kKeySize> bytes) : bytes_(bytes) {}
    friend class PrivateKey;

    std::array<unsigned char, kKeySize> bytes_;
};

class PrivateKey {
public:
    // A fresh key from the system's secure random source.
    PrivateKey();
    static PrivateKey fromRawRepresentation(const QByteArray& raw);
    ~PrivateKey();
    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;

    QByteArray rawRepresentation() const;
    PublicKey publicKey() const;
    // The raw X25519 shared secret with a peer's public key.
    QByteArray sharedSecretFromKeyAgreement(const PublicKey& peer) const;

private:
    explicit PrivateKey(std::array<unsigned char, kKeySize> bytes) : bytes_(bytes) {}

    std::array<unsigned char, kKeySize> bytes_{};
};

}  // namespace kivo::platform::Curve25519::KeyAgreement
