/*
 * Checks that the WireGuard key generator yields X25519 pairs as padded standard Base64 texts,
 * that repeated calls differ, and that the channel answer wraps the two texts in a map with two
 * entries. strictBase64 and publicKeyOf give the tests their own strict decoder and their own
 * OpenSSL derivation of the public key. The generator is therefore checked against code it does
 * not share.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <QByteArray>
#include <memory>
#include <set>
#include <string>

#include "host/wireguard_keys.h"

namespace kivo::host {
namespace {

// AbortOnBase64DecodingErrors makes any bad character yield an empty array, so a malformed key
// fails the size assertions instead of decoding to partial bytes.
QByteArray strictBase64(const std::string& text) {
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

// The X25519 public key of a raw private key, derived independently of the generator.
QByteArray publicKeyOf(const QByteArray& privateKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(privateKey.data()),
                                     static_cast<std::size_t>(privateKey.size())),
        &EVP_PKEY_free);
    // A private key of the wrong size gives no key here, and the empty result can never equal a
    // 32-byte public key.
    if (!key) {
        return {};
    }
    QByteArray publicKey(32, '\0');
    std::size_t length = 32;
    // length goes in as the buffer size and comes back as the count written, and any count other
    // than 32 is treated as failure.
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                    &length) != 1 ||
        length != 32) {
        return {};
    }
    return publicKey;
}

TEST(WireGuardKeys, EachPairIsAMatchingX25519PairInCanonicalBase64) {
    const WireGuardKeyPair pair = generateWireGuardKeyPair();
    // 32 bytes make 11 Base64 groups of 4 characters, the last ending in one '=' pad, so 44
    // characters.
    ASSERT_EQ(pair.privateKey.size(), 44u);
    ASSERT_EQ(pair.publicKey.size(), 44u);
    const QByteArray privateKey = strictBase64(pair.privateKey);
    const QByteArray publicKey = strictBase64(pair.publicKey);
    ASSERT_EQ(privateKey.size(), 32);
    ASSERT_EQ(publicKey.size(), 32);
    // Re-encoding must give back the exact text, which also rejects spellings that decode to the
    // same bytes but are not the canonical form.
    EXPECT_EQ(privateKey.toBase64().toStdString(), pair.privateKey);
    EXPECT_EQ(publicKey.toBase64().toStdString(), pair.publicKey);
    EXPECT_EQ(publicKeyOf(privateKey), publicKey);
}

TEST(WireGuardKeys, EveryCallMakesANewPair) {
    std::set<std::string> privateKeys, publicKeys;
    for (int i = 0; i < 16; ++i) {
        const WireGuardKeyPair pair = generateWireGuardKeyPair();
        privateKeys.insert(pair.privateKey);
        publicKeys.insert(pair.publicKey);
    }
    // The sets drop duplicates, so a size of 16 means none of the 16 calls repeated a key.
    EXPECT_EQ(privateKeys.size(), 16u);
    EXPECT_EQ(publicKeys.size(), 16u);
}

TEST(WireGuardKeys, ChannelAnswerIsAMapOfTheTwoTexts) {
    const Value answer = generateWireGuardKey();
    ASSERT_TRUE(answer.isMap());
    ASSERT_EQ(answer.toMap().size(), 2u);
    const Value* privateKey = answer.find(QStringLiteral("private_key"));
    const Value* publicKey = answer.find(QStringLiteral("public_key"));
    ASSERT_TRUE(privateKey && privateKey->isString());
    ASSERT_TRUE(publicKey && publicKey->isString());
    const QByteArray privateBytes = strictBase64(privateKey->toString().toStdString());
    ASSERT_EQ(privateBytes.size(), 32);
    EXPECT_EQ(publicKeyOf(privateBytes), strictBase64(publicKey->toString().toStdString()));
    // A second call must give a different map, because its keys are fresh.
    EXPECT_NE(generateWireGuardKey(), answer);
}

}  // namespace
}  // namespace kivo::host
