// The e-mails the service would send to confirm an account's address. Nothing leaves the
// machine: each mail is a record that the admin port lists, and the admin port plays the user
// opening its link. Sending is limited per account so a client cannot flood an inbox.
#pragma once

#include "tools/gateway/service_clock.h"

#include <deque>
#include <string>
#include <vector>

namespace kivo::gateway {

struct VerificationMail {
    std::string accountId;
    std::string email;
    TimePoint sentAt;
};

class VerificationMails {
public:
    // Mails per account within kVerificationMailWindow.
    static constexpr std::size_t kPerWindow = 3;

    // Records a mail; 429 "rate_limited" when the account already had kPerWindow recently.
    const VerificationMail& send(const std::string& accountId, const std::string& email,
                                 TimePoint now);
    std::vector<const VerificationMail*> to(const std::string& email) const;
    void forget(const std::string& accountId);

private:
    std::deque<VerificationMail> mails_;
};

}  // namespace kivo::gateway
