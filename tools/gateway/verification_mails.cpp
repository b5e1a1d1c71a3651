#include "tools/gateway/verification_mails.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/service_settings.h"

#include <algorithm>

namespace kivo::gateway {
namespace {

constexpr std::chrono::minutes kVerificationMailWindow{10};
constexpr std::size_t kMaxMails = 1000;

}  // namespace

const VerificationMail& VerificationMails::send(const std::string& accountId,
                                                const std::string& email, TimePoint now) {
    const auto recent = std::count_if(mails_.begin(), mails_.end(), [&](const auto& mail) {
        return mail.accountId == accountId && now - mail.sentAt < kVerificationMailWindow;
    });
    if (static_cast<std::size_t>(recent) >= kPerWindow)
        throw ApiError(429, "rate_limited");
    mails_.push_back({accountId, email, now});
    while (mails_.size() > kMaxMails)
        mails_.pop_front();
    return mails_.back();
}

std::vector<const VerificationMail*> VerificationMails::to(const std::string& email) const {
    std::vector<const VerificationMail*> out;
    for (const auto& mail : mails_) {
        if (mail.email == email)
            out.push_back(&mail);
    }
    return out;
}

void VerificationMails::forget(const std::string& accountId) {
    std::erase_if(mails_, [&](const auto& mail) { return mail.accountId == accountId; });
}

}  // namespace kivo::gateway
