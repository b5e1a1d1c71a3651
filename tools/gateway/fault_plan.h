// Faults that tests switch on for a path of the client API: a delay, a chosen status and body,
// a dropped connection, an oversized or malformed body, a redirect, or an answer that is
// processed but never delivered.
#pragma once

#include "tools/gateway/service_clock.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kivo::gateway {

using Json = nlohmann::ordered_json;

enum class FaultKind {
    delay,       // answer normally after `delay`
    status,      // answer `status` with `body`, without processing
    drop,        // close the connection without an answer, without processing
    oversized,   // answer 200 with a JSON object of `size` bytes, without processing
    malformed,   // answer `status` with a body that is not a JSON object, without processing
    redirect,    // answer `status` (3xx) with a Location and a JSON body, without processing
    lostAnswer,  // process the request, then close the connection without the answer
};

struct Fault {
    int id = 0;
    std::string method;  // empty: any method
    std::string path;    // relative to the API prefix, without query
    FaultKind kind = FaultKind::delay;
    Millis delay{0};  // applies before every kind
    int status = 0;
    std::string body;
    std::size_t size = 0;
    std::string location;
    std::optional<int> remaining;  // none: until cleared

    // 400 "invalid_fault" for anything it cannot carry out.
    static Fault fromJson(const Json& spec);
    Json toJson() const;
    // The answer body of the kinds that replace the answer.
    std::string replacementBody() const;
};

std::string faultKindName(FaultKind kind);

class FaultPlan {
public:
    int add(Fault fault);
    // The first fault that applies to the request, counted as used.
    std::optional<Fault> take(const std::string& method, const std::string& path);
    void clear() { faults_.clear(); }
    Json toJson() const;

private:
    std::vector<Fault> faults_;
    int nextId_ = 1;
};

}  // namespace kivo::gateway
