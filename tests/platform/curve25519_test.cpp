/*
 * Tests the X25519 agreement wrapper against the RFC 7748 example keys and shared secret. It also
 * checks that fresh keys are random, agree in both directions and survive a raw round trip. Wrong
 * sizes and a low-order point must raise CryptoKitError.
 */
#include <gtest/gtest.h>

#include "platform/curve25519.h"

namespace kivo::platform::Curve25519::KeyAgreement {
namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// RFC 7748, section 6.1.
const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// The space inside this text is stripped before decoding, in the comparison below.
const char* kShared = "4a5d9d5b a4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(Curve25519Test, PublicKeyAndAgreementMatchTheReferenceVectors) {
    const auto alice = PrivateKey::fromRawRepresentation(hex(kAlicePrivate));
    const auto bob = PrivateKey::fromRawRepresentation(hex(kBobPrivate));
    EXPECT_EQ(alice.publicKey().rawRepresentation(), hex(kAlicePublic));
    EXPECT_EQ(bob.publicKey().rawRepresentation(), hex(kBobPublic));
    // Alice's private key combined with Bob's public key must give the published shared secret.
    EXPECT_EQ(alice.sharedSecretFromKeyAgreement(bob.publicKey()),
              QByteArray::fromHex(QByteArray(kShared).replace(' ', "")));
    // The raw bytes given in must come back unchanged.
    EXPECT_EQ(alice.rawRepresentation(), hex(kAlicePrivate));
}

TEST(Curve25519Test, FreshKeysAreDistinctAndAgree) {
    // Default construction makes a fresh random key.
    const PrivateKey first;
    const PrivateKey second;
    EXPECT_EQ(first.rawRepresentation().size(), 32);
    EXPECT_EQ(first.publicKey().rawRepresentation().size(), 32);
    EXPECT_NE(first.rawRepresentation(), second.rawRepresentation());
    EXPECT_NE(first.publicKey().rawRepresentation(), second.publicKey().rawRepresentation());
    EXPECT_EQ(first.sharedSecretFromKeyAgreement(second.publicKey()),
              second.sharedSecretFromKeyAgreement(first.publicKey()));
    // A key rebuilt from its raw bytes must derive the same public key as the original.
    const auto restored = PrivateKey::fromRawRepresentation(first.rawRepresentation());
    EXPECT_EQ(restored.publicKey().rawRepresentation(), first.publicKey().rawRepresentation());
}

TEST(Curve25519Test, RawRepresentationsOfTheWrongSizeAreRefused) {
    // Empty input, one byte short, one byte over and double size must each throw from both
    // factories.
    for (const int size : {0, 31, 33, 64}) {
        EXPECT_THROW(PrivateKey::fromRawRepresentation(QByteArray(size, 'a')), CryptoKitError);
        EXPECT_THROW(PublicKey::fromRawRepresentation(QByteArray(size, 'a')), CryptoKitError);
    }
}

TEST(Curve25519Test, AgreementWithALowOrderPointFails) {
    // The all-zero point gives an all-zero secret, which OpenSSL refuses.
    const PrivateKey key;
    // Building a public key from 32 zero bytes is accepted, and only the agreement throws.
    const auto zero = PublicKey::fromRawRepresentation(QByteArray(32, '\0'));
    EXPECT_THROW(key.sharedSecretFromKeyAgreement(zero), CryptoKitError);
}

}  // namespace
}  // namespace kivo::platform::Curve25519::KeyAgreement
