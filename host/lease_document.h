// The lease document of a packet-tunnel "connect": built from the decoded channel arguments and
// checked before anything is touched. The packet-tunnel controller calls this; so do the
// benchmarks, so what they time is what a connect runs.
#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "embedding/value.h"

namespace kivo::host {

// A lease that passed every check, with what the controller needs of it.
struct CheckedLease {
    // The lease as the arguments carry it, plus "protocol" for the proxies and the routing
    // policy when one came; the tunnel extension gets it as JSON text at the start.
    nlohmann::ordered_json document;
    std::string leaseID;
    uint64_t milliseconds = 0;
    // The lease asks for the AmneziaWG transport (WireGuard only).
    bool amneziaWG = false;
};

// `protocol` is the arguments' "protocol", already found enabled. Fails with the channel error
// code: "invalid_configuration" (wrong argument keys, a value JSON cannot carry, a failed check)
// or "unsupported_routing_policy" (the routing policy failed its check).
std::variant<CheckedLease, QString> checkLeaseArguments(const Value& arguments,
                                                        const QString& protocol);

}  // namespace kivo::host
