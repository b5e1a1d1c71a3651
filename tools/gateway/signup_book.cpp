#include "tools/gateway/signup_book.h"

#include "tools/gateway/secrets.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace kivo::gateway {
namespace {

void dropBefore(std::deque<TimePoint>& times, TimePoint limit) {
    while (!times.empty() && times.front() <= limit)
        times.pop_front();
}

bool sameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

SignupBook::Admission SignupBook::admitMail(const std::string& kind, const std::string& email,
                                            TimePoint now) {
    auto& times = mailTimes_[kind + " " + email];
    dropBefore(times, now - kMailWindow);
    if (!times.empty() && now - times.back() < kMailResendInterval)
        return Admission::tooSoon;
    if (static_cast<int>(times.size()) >= kMaxMailsPerWindow)
        return Admission::rateLimited;
    times.push_back(now);
    bound(mailTimes_);
    return Admission::send;
}

std::string SignupBook::issueCode(const std::string& email, TimePoint now) {
    // Six digits from the secure generator; the modulo bias of 2^32 over 10^6 is negligible.
    const Bytes random = randomBytes(4);
    const unsigned value = (unsigned(random[0]) << 24) | (unsigned(random[1]) << 16) |
                           (unsigned(random[2]) << 8) | unsigned(random[3]);
    char code[7];
    std::snprintf(code, sizeof code, "%06u", value % 1000000u);
    codes_[email] = {sha256Hex(email + " " + code), now + kSignupCodeTtl, 0};
    bound(codes_);
    return code;
}

SignupBook::CodeCheck SignupBook::checkCode(const std::string& email, const std::string& code,
                                            TimePoint now) {
    const auto it = codes_.find(email);
    if (it == codes_.end())
        return CodeCheck::unknown;
    if (it->second.expiresAt <= now) {
        codes_.erase(it);
        return CodeCheck::unknown;
    }
    if (sameDigest(it->second.digest, sha256Hex(email + " " + code))) {
        codes_.erase(it);
        return CodeCheck::matched;
    }
    if (++it->second.failures >= kMaxCodeFailures) {
        codes_.erase(it);
        return CodeCheck::burned;
    }
    return CodeCheck::wrong;
}

std::string SignupBook::issueProof(const std::string& email, TimePoint now) {
    const std::string proof = "svp." + newToken();
    proofs_[sha256Hex(proof)] = {email, now + kVerificationProofTtl};
    bound(proofs_);
    return proof;
}

std::optional<std::string> SignupBook::proofEmail(const std::string& proof, TimePoint now) {
    const auto it = proofs_.find(sha256Hex(proof));
    if (it == proofs_.end())
        return std::nullopt;
    if (it->second.expiresAt <= now) {
        proofs_.erase(it);
        return std::nullopt;
    }
    return it->second.email;
}

void SignupBook::spendProof(const std::string& proof) {
    proofs_.erase(sha256Hex(proof));
}

bool SignupBook::passwordLocked(const std::string& accountId, TimePoint now) {
    const auto it = failures_.find(accountId);
    if (it == failures_.end())
        return false;
    dropBefore(it->second, now - kCredentialLockTime);
    return static_cast<int>(it->second.size()) >= kMaxPasswordFailures;
}

void SignupBook::notePasswordFailure(const std::string& accountId, TimePoint now) {
    failures_[accountId].push_back(now);
    bound(failures_);
}

}  // namespace kivo::gateway
