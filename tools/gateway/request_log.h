// The bounded log of requests the client API received, for tests to assert on. Secret members
// of bodies (passwords, refresh and recovery tokens, verifiers, client keys) are kept only as
// short digests, so a test can compare them without the log holding them in the clear.
#pragma once

#include "tools/gateway/service_clock.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <optional>
#include <string>

namespace kivo::gateway {

using Json = nlohmann::ordered_json;

struct LoggedRequest {
    TimePoint time;
    std::string method;
    std::string path;   // relative to the API prefix when under it, else the full path
    std::string query;  // raw query text, without "?"
    Json body;          // redacted JSON, the raw text when not JSON, or null without a body
    bool bearer = false;
    int status = 0;       // 0: no answer was delivered
    std::string fault;    // kind of the fault applied, if any
    std::string refusal;  // why the request was refused, when the service says why
};

// Replaces secret members, at any depth, by "sha256:" and the first 16 digest digits.
Json redactSecrets(const Json& body);

class RequestLog {
public:
    void record(LoggedRequest entry);
    Json toJson(const std::optional<std::string>& path) const;
    void clear() { entries_.clear(); }

private:
    std::deque<std::pair<long long, LoggedRequest>> entries_;
    long long nextSequence_ = 1;
};

}  // namespace kivo::gateway
