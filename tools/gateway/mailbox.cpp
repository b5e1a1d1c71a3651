#include "tools/gateway/mailbox.h"

#include "tools/gateway/accounts.h"

namespace kivo::gateway {

void Mailbox::deliver(Mail mail) {
    mails_.push_back(std::move(mail));
    while (mails_.size() > kMaxMails)
        mails_.pop_front();
}

nlohmann::ordered_json Mailbox::toJson(const std::optional<std::string>& to) const {
    const std::optional<std::string> wanted = to ? std::optional(lowerCase(*to)) : std::nullopt;
    auto list = nlohmann::ordered_json::array();
    for (const Mail& mail : mails_) {
        if (wanted && mail.to != *wanted)
            continue;
        list.push_back(
            {{"kind", mail.kind},
             {"to", mail.to},
             {"code", mail.code.empty() ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json(mail.code)},
             {"reset_token", mail.resetToken.empty() ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(mail.resetToken)},
             {"sent_at", formatTime(mail.sentAt)}});
    }
    return {{"down", down_}, {"mails", list}};
}

}  // namespace kivo::gateway
