// The failure of one request to the gateway: an HTTP status, a lower_snake_case code and, for a
// few answers (the login recovery offer), extra members that travel beside "error". A refusal
// may also carry a reason in plain words: it goes to the admin port's request log only, never
// into the answer.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace kivo::gateway {

class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string code, nlohmann::ordered_json extra = nlohmann::ordered_json())
        : std::runtime_error(code),
          status_(status),
          code_(std::move(code)),
          extra_(std::move(extra)) {}

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::string& reason() const { return reason_; }

    // The same refusal, explained for the request log.
    ApiError because(std::string reason) const {
        ApiError explained = *this;
        explained.reason_ = std::move(reason);
        return explained;
    }

    // The answer body: {"error": code} followed by the extra members, if any.
    nlohmann::ordered_json body() const {
        nlohmann::ordered_json out = {{"error", code_}};
        if (extra_.is_object()) {
            for (const auto& [key, value] : extra_.items())
                out[key] = value;
        }
        return out;
    }

private:
    int status_;
    std::string code_;
    nlohmann::ordered_json extra_;
    std::string reason_;
};

// Shorthands for the statuses the service answers with.
inline ApiError badRequest(std::string code = "invalid_request") {
    return ApiError(400, std::move(code));
}
inline ApiError unauthorized(std::string code = "unauthorized") {
    return ApiError(401, std::move(code));
}
inline ApiError forbidden(std::string code) {
    return ApiError(403, std::move(code));
}
inline ApiError notFound(std::string code) {
    return ApiError(404, std::move(code));
}
inline ApiError conflict(std::string code) {
    return ApiError(409, std::move(code));
}

}  // namespace kivo::gateway
