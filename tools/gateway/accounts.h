// The service's accounts: login identity, password hash, access period, IKEv2 password,
// linked social identities and a pending deletion with its recovery grants.
#pragma once

#include "tools/gateway/password_hasher.h"
#include "tools/gateway/service_clock.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::gateway {

struct AccessPeriod {
    TimePoint startsAt;
    TimePoint endsAt;
    int connectionLimit = 3;

    bool activeAt(TimePoint now) const { return startsAt <= now && now < endsAt; }
};

struct PendingDeletion {
    TimePoint cancelBefore;
    bool recoverable = true;                 // false: cancel answers "account_recovery_unavailable"
    bool loginRequiredAfterRestore = false;  // true: cancel restores without opening a session
    // Requested by the user: the account is removed for good once `cancelBefore` passes.
    // (Deletions the admin port scripts stay, so tests can meet a lapsed one.)
    bool purgeWhenDue = false;
};

struct Account {
    std::string id;
    std::string email;      // lower case
    std::string loginName;  // optional second identifier, lower case
    PasswordHash password;
    AccessPeriod access;
    std::string vpnPassword;
    std::optional<PendingDeletion> deletion;
    std::map<std::string, std::string> socialLinks;  // provider -> subject at the provider
    bool emailVerified = false;
};

struct NewAccount {
    std::string email;
    std::string loginName;
    std::string password;
    AccessPeriod access;
    std::optional<PendingDeletion> deletion;
    std::map<std::string, std::string> socialLinks;
};

class AccountBook {
public:
    // Fails with 409 "account_exists" or 503 "capacity_exceeded".
    Account& create(const NewAccount& fresh);
    Account* byId(const std::string& id);
    // E-mail or login name, compared without regard to case.
    Account* byLogin(const std::string& identifier);
    Account* bySocial(const std::string& provider, const std::string& subject);
    std::size_t size() const { return accounts_.size(); }
    // Removes the account for good (its recovery grants go with it).
    void erase(const std::string& id);
    // Accounts due for removal at `now` (see PendingDeletion::purgeWhenDue).
    std::vector<std::string> deletionsDue(TimePoint now) const;

    // A recovery token for an account awaiting deletion; only its digest is kept.
    std::string issueRecovery(const std::string& accountId, TimePoint now);
    // The account the token was issued for, when the token is known and unexpired. The token is
    // spent either way.
    Account* redeemRecovery(const std::string& token, TimePoint now);

private:
    struct RecoveryGrant {
        std::string accountId;
        TimePoint expiresAt;
    };
    void dropExpiredRecoveries(TimePoint now);

    std::map<std::string, std::unique_ptr<Account>> accounts_;
    std::map<std::string, RecoveryGrant> recoveries_;  // token digest -> grant
};

std::string lowerCase(std::string text);

}  // namespace kivo::gateway
