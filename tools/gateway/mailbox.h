// The service's outgoing mail, kept as records instead of being delivered: sign-up codes and
// password-reset links, listed on the admin port the way a person reads an inbox. An outage
// switch makes every send fail, as when the mail provider is down.
#pragma once

#include "tools/gateway/service_clock.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <optional>
#include <string>

namespace kivo::gateway {

// Mails kept at most; the oldest give way first.
inline constexpr std::size_t kMaxMails = 1000;

struct Mail {
    std::string kind;        // "signup_code" or "password_reset"
    std::string to;          // lower case
    std::string code;        // the six digits of a sign-up code, else empty
    std::string resetToken;  // the secret of a reset link, else empty
    TimePoint sentAt;
};

class Mailbox {
public:
    // Whether sending is down (the admin's outage switch).
    bool down() const { return down_; }
    void setDown(bool down) { down_ = down; }

    void deliver(Mail mail);
    // Every kept mail, oldest first; only those to `to` when given (compared in lower case).
    nlohmann::ordered_json toJson(const std::optional<std::string>& to) const;
    void clear() { mails_.clear(); }

private:
    std::deque<Mail> mails_;
    bool down_ = false;
};

}  // namespace kivo::gateway
