#include "tools/gateway/request_log.h"

#include "tools/gateway/secrets.h"
#include "tools/gateway/service_settings.h"

#include <array>
#include <string_view>

namespace kivo::gateway {
namespace {

bool isSecretMember(std::string_view key) {
    static constexpr std::array<std::string_view, 14> secrets = {
        "password",   "refresh_token",      "access_token",    "recovery_token",   "code_verifier",
        "client_key", "private_key",        "vpn_password",    "current_password", "new_password",
        "code",       "verification_proof", "challenge_token", "status_token"};
    for (auto secret : secrets) {
        if (key == secret)
            return true;
    }
    return false;
}

}  // namespace

Json redactSecrets(const Json& body) {
    if (body.is_array()) {
        Json out = Json::array();
        for (const auto& item : body)
            out.push_back(redactSecrets(item));
        return out;
    }
    if (!body.is_object())
        return body;
    Json out = Json::object();
    for (const auto& [key, value] : body.items()) {
        if (isSecretMember(key) && value.is_string()) {
            out[key] = "sha256:" + sha256Hex(value.get<std::string>()).substr(0, 16);
        } else {
            out[key] = redactSecrets(value);
        }
    }
    return out;
}

void RequestLog::record(LoggedRequest entry) {
    entries_.emplace_back(nextSequence_++, std::move(entry));
    while (entries_.size() > kRequestLogSize)
        entries_.pop_front();
}

Json RequestLog::toJson(const std::optional<std::string>& path) const {
    Json list = Json::array();
    for (const auto& [sequence, entry] : entries_) {
        if (path && entry.path != *path)
            continue;
        list.push_back({{"sequence", sequence},
                        {"time", formatTime(entry.time)},
                        {"method", entry.method},
                        {"path", entry.path},
                        {"query", entry.query},
                        {"body", entry.body},
                        {"bearer", entry.bearer},
                        {"status", entry.status},
                        {"fault", entry.fault.empty() ? Json(nullptr) : Json(entry.fault)},
                        {"refusal", entry.refusal.empty() ? Json(nullptr) : Json(entry.refusal)}});
    }
    return {{"requests", list}};
}

}  // namespace kivo::gateway
