// Salted password hashes (PBKDF2-HMAC-SHA256): the only form in which the service keeps a
// password, compared in constant time.
#pragma once

#include "tools/gateway/secrets.h"

#include <string_view>

namespace kivo::gateway {

struct PasswordHash {
    Bytes salt;
    Bytes digest;
    int iterations = 0;
};

// Iterations of a new hash: enough to make a stolen table costly, few enough that the
// demo account is ready within the start-up budget.
inline constexpr int kPasswordIterations = 100'000;

PasswordHash hashPassword(std::string_view password, int iterations = kPasswordIterations);
bool verifyPassword(const PasswordHash& hash, std::string_view password);

}  // namespace kivo::gateway
