#include "tools/gateway/password_hasher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kivo::gateway {
namespace {

Bytes derive(std::string_view password, const Bytes& salt, int iterations) {
    Bytes out(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return out;
}

}  // namespace

PasswordHash hashPassword(std::string_view password, int iterations) {
    PasswordHash hash;
    hash.salt = randomBytes(16);
    hash.iterations = iterations;
    hash.digest = derive(password, hash.salt, iterations);
    return hash;
}

bool verifyPassword(const PasswordHash& hash, std::string_view password) {
    if (hash.digest.empty() || hash.iterations <= 0)
        return false;
    const Bytes candidate = derive(password, hash.salt, hash.iterations);
    return candidate.size() == hash.digest.size() &&
           CRYPTO_memcmp(candidate.data(), hash.digest.data(), candidate.size()) == 0;
}

}  // namespace kivo::gateway
