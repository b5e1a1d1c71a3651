#include "tools/gateway/secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <stdexcept>

namespace kivo::gateway {

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return out;
}

std::string base64(const Bytes& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string base64Url(const Bytes& bytes) {
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::optional<Bytes> decodeBase64(std::string_view text) {
    static const std::regex shape("^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
    if (!std::regex_match(text.begin(), text.end(), shape))
        return std::nullopt;
    Bytes out(text.size() / 4 * 3 + 3);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (written < 0)
        return std::nullopt;
    // EVP_DecodeBlock keeps the bytes that the padding stands for; drop them.
    std::size_t size = static_cast<std::size_t>(written);
    if (text.size() >= 1 && text.back() == '=')
        --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    // A spelling with stray bits in the last character decodes too; only the canonical one counts.
    if (base64(out) != text)
        return std::nullopt;
    return out;
}

Bytes sha256(std::string_view data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

std::string sha256Hex(std::string_view data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : sha256(data)) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string newUuid4() {
    Bytes bytes = randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

bool isUuid4(std::string_view text) {
    static const std::regex pattern(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(text.begin(), text.end(), pattern);
}

std::string newToken() {
    return base64Url(randomBytes(32));
}

bool isCanonicalKey(std::string_view text, std::size_t size, bool nonZero) {
    const auto bytes = decodeBase64(text);
    if (!bytes || bytes->size() != size)
        return false;
    if (nonZero && std::all_of(bytes->begin(), bytes->end(), [](auto b) { return b == 0; })) {
        return false;
    }
    return true;
}

Bytes newX25519PublicKey() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("X25519 key generation failed");
    Bytes out(32);
    std::size_t size = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != 32) {
        throw std::runtime_error("X25519 public key unavailable");
    }
    return out;
}

}  // namespace kivo::gateway
