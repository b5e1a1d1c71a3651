// Random identifiers, tokens, keys and digests the service hands out or compares, all from
// OpenSSL's secure generator; plus the exact-spelling checks for the key texts clients send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::gateway {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t count);

std::string base64(const Bytes& bytes);
std::string base64Url(const Bytes& bytes);  // without "=" padding
// Strict standard base64 with padding; none for any other spelling or alphabet.
std::optional<Bytes> decodeBase64(std::string_view text);

Bytes sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// A lower-case version-4 UUID from 16 random bytes.
std::string newUuid4();
bool isUuid4(std::string_view text);

// An opaque bearer secret: 32 random bytes, base64url.
std::string newToken();

// Exact standard-base64 spelling of `size` bytes; `nonZero` also refuses all-zero bytes.
bool isCanonicalKey(std::string_view text, std::size_t size, bool nonZero);

// Public half of a fresh X25519 key pair (the private half is discarded: this stand-in only
// needs to publish a well-formed server key).
Bytes newX25519PublicKey();

}  // namespace kivo::gateway
