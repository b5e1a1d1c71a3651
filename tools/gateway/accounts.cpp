#include "tools/gateway/accounts.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/secrets.h"
#include "tools/gateway/service_settings.h"

#include <algorithm>
#include <cctype>

namespace kivo::gateway {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Account& AccountBook::create(const NewAccount& fresh) {
    const std::string email = lowerCase(fresh.email);
    const std::string loginName = lowerCase(fresh.loginName);
    if (byLogin(email) || (!loginName.empty() && byLogin(loginName))) {
        throw conflict("account_exists");
    }
    if (accounts_.size() >= kMaxAccounts)
        throw ApiError(503, "capacity_exceeded");
    auto account = std::make_unique<Account>();
    account->id = newUuid4();
    account->email = email;
    account->loginName = loginName;
    account->password = hashPassword(fresh.password);
    account->access = fresh.access;
    account->vpnPassword = base64Url(randomBytes(18));
    account->deletion = fresh.deletion;
    account->socialLinks = fresh.socialLinks;
    auto& stored = *account;
    accounts_.emplace(account->id, std::move(account));
    return stored;
}

Account* AccountBook::byId(const std::string& id) {
    const auto it = accounts_.find(id);
    return it == accounts_.end() ? nullptr : it->second.get();
}

void AccountBook::erase(const std::string& id) {
    accounts_.erase(id);
    std::erase_if(recoveries_, [&id](const auto& entry) { return entry.second.accountId == id; });
}

std::vector<std::string> AccountBook::deletionsDue(TimePoint now) const {
    std::vector<std::string> due;
    for (const auto& [id, account] : accounts_) {
        if (account->deletion && account->deletion->purgeWhenDue &&
            account->deletion->cancelBefore <= now)
            due.push_back(id);
    }
    return due;
}

Account* AccountBook::byLogin(const std::string& identifier) {
    const std::string wanted = lowerCase(identifier);
    if (wanted.empty())
        return nullptr;
    for (auto& [id, account] : accounts_) {
        if (account->email == wanted || account->loginName == wanted)
            return account.get();
    }
    return nullptr;
}

Account* AccountBook::bySocial(const std::string& provider, const std::string& subject) {
    for (auto& [id, account] : accounts_) {
        const auto link = account->socialLinks.find(provider);
        if (link != account->socialLinks.end() && link->second == subject)
            return account.get();
    }
    return nullptr;
}

std::string AccountBook::issueRecovery(const std::string& accountId, TimePoint now) {
    dropExpiredRecoveries(now);
    // Bounded like everything else: the oldest grants give way first.
    while (recoveries_.size() >= kMaxAccounts)
        recoveries_.erase(recoveries_.begin());
    const std::string token = "rcv." + newToken();
    recoveries_[sha256Hex(token)] = {accountId, now + kRecoveryTokenTtl};
    return token;
}

Account* AccountBook::redeemRecovery(const std::string& token, TimePoint now) {
    dropExpiredRecoveries(now);
    const auto it = recoveries_.find(sha256Hex(token));
    if (it == recoveries_.end())
        return nullptr;
    const std::string accountId = it->second.accountId;
    recoveries_.erase(it);
    return byId(accountId);
}

void AccountBook::dropExpiredRecoveries(TimePoint now) {
    std::erase_if(recoveries_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
}

}  // namespace kivo::gateway
