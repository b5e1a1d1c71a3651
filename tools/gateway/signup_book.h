// What sign-up and the password endpoints remember between requests: the e-mailed codes (kept
// as digests) with their wrong guesses, the verification proofs a matched code earns, how often
// mail went to each address, and wrong current passwords per account.
#pragma once

#include "tools/gateway/service_clock.h"

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace kivo::gateway {

inline constexpr std::chrono::seconds kSignupCodeTtl{600};
inline constexpr std::chrono::seconds kVerificationProofTtl{900};
// A second mail of the same kind to the same address within this time is not sent.
inline constexpr std::chrono::seconds kMailResendInterval{60};
// Mails of one kind to one address within kMailWindow; more are refused as "rate_limited".
inline constexpr int kMaxMailsPerWindow = 5;
inline constexpr std::chrono::seconds kMailWindow{3600};
// Wrong guesses that burn a code.
inline constexpr int kMaxCodeFailures = 5;
// Wrong current passwords that lock password changes of an account for kCredentialLockTime.
inline constexpr int kMaxPasswordFailures = 5;
inline constexpr std::chrono::seconds kCredentialLockTime{900};
// Addresses and proofs kept at most; the oldest give way first.
inline constexpr std::size_t kMaxSignupEntries = 1000;

class SignupBook {
public:
    enum class Admission { send, tooSoon, rateLimited };
    // Whether a mail of `kind` may go to `email` now; a mail that may go is counted.
    Admission admitMail(const std::string& kind, const std::string& email, TimePoint now);

    // A new six-digit code for the address; an older one stops counting.
    std::string issueCode(const std::string& email, TimePoint now);

    enum class CodeCheck { matched, wrong, unknown, burned };
    // A matched code is spent; the kMaxCodeFailures-th wrong guess burns it.
    CodeCheck checkCode(const std::string& email, const std::string& code, TimePoint now);

    std::string issueProof(const std::string& email, TimePoint now);
    // The address a live proof was issued for.
    std::optional<std::string> proofEmail(const std::string& proof, TimePoint now);
    void spendProof(const std::string& proof);

    bool passwordLocked(const std::string& accountId, TimePoint now);
    void notePasswordFailure(const std::string& accountId, TimePoint now);
    void clearPasswordFailures(const std::string& accountId) { failures_.erase(accountId); }

private:
    struct PendingCode {
        std::string digest;
        TimePoint expiresAt;
        int failures = 0;
    };
    struct Proof {
        std::string email;
        TimePoint expiresAt;
    };

    template <typename Map>
    static void bound(Map& map) {
        while (map.size() > kMaxSignupEntries)
            map.erase(map.begin());
    }

    std::map<std::string, std::deque<TimePoint>> mailTimes_;  // kind + address -> send times
    std::map<std::string, PendingCode> codes_;                // address -> code
    std::map<std::string, Proof> proofs_;                     // proof digest -> proof
    std::map<std::string, std::deque<TimePoint>> failures_;   // account -> wrong passwords
};

}  // namespace kivo::gateway
